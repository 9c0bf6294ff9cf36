"""Tests of the hold rules and of resource handling, through hostile objects.

A region or cell is held while its method runs: shared by reads, exclusive
by add_code, add_point and attribute writes. Python code can only run inside
an argument conversion (__index__, __float__, the iteration of a sequence),
so the hostile objects below touch the very object being called from there.
The last part checks that a churn of regions and cells leaks neither Python
objects nor native memory. What conversion hooks that raise leave behind, and
the reference counts of every callable's arguments, are checked with the rest
of the call frame in test_call_frame.py.
"""

import gc
import operator
import resource
import sys
import tracemalloc

import pytest

import spatial_analysis
from quadrel import QuadrelCell, QuadrelRegion
from support import SANITIZED, Catching, Flaky, Hook, assert_usable, raises_exactly

MUTABLY_BORROWED = "Already mutably borrowed"
BORROWED = "Already borrowed"


# --------------------------------------------------------------------------
# Exclusive holds (add_code, add_point) and shared ones (contains,
# contains_point) against reads and writes of the same region
# --------------------------------------------------------------------------

READS = {
    "size": lambda r, other: r.size(),
    "contains": lambda r, other: r.contains(1),
    "contains_point": lambda r, other: r.contains_point(0.0, 0.0),
    "is_empty": lambda r, other: r.is_empty(),
    "to_strings": lambda r, other: r.to_strings(),
    "to_coordinates": lambda r, other: r.to_coordinates(),
    "codes-read": lambda r, other: r.codes,
    "level-read": lambda r, other: r.level,
    "union-receiver": lambda r, other: r.union(other),
    "union-argument": lambda r, other: other.union(r),
    "is_subset-argument": lambda r, other: other.is_subset(r),
    "complement-universe": lambda r, other: other.complement(universe=r),
    "jaccard": lambda r, other: spatial_analysis.jaccard_similarity(other, r),
    "compactness": lambda r, other: spatial_analysis.compactness(r),
}

WRITES = {
    "add_code": lambda r: r.add_code(1),
    "add_point": lambda r: r.add_point(0.0, 0.0),
    "level-write": lambda r: setattr(r, "level", 3),
    "codes-write": lambda r: setattr(r, "codes", {1}),
}


# Calls that convert a hook while they hold their receiver: exclusive first,
# then shared.
HOLDING = {
    "add_code": lambda r, h: r.add_code(h),
    "add_point-lng": lambda r, h: r.add_point(h, 0.0),
    "add_point-lat": lambda r, h: r.add_point(0.0, h),
    "contains": lambda r, h: r.contains(h),
    "contains_point-lng": lambda r, h: r.contains_point(h, 0.0),
    "contains_point-lat": lambda r, h: r.contains_point(0.0, lat=h),
}
EXCLUSIVE = ["add_code", "add_point-lng", "add_point-lat"]


@pytest.mark.parametrize("read", list(READS), ids=list(READS))
@pytest.mark.parametrize("mutator", EXCLUSIVE)
def test_read_inside_exclusive_hold_fails_unchanged(read, mutator):
    r = QuadrelRegion.from_codes([10, 20], 9)
    other = QuadrelRegion.from_codes([10], 9)
    hook = Hook(lambda: READS[read](r, other))
    with raises_exactly(RuntimeError, MUTABLY_BORROWED):
        HOLDING[mutator](r, hook)
    assert hook.calls == 1
    assert r.codes == {10, 20} and r.level == 9
    assert_usable(r)
    assert_usable(other)


@pytest.mark.parametrize("write", list(WRITES), ids=list(WRITES))
@pytest.mark.parametrize("holder", list(HOLDING))
def test_write_inside_any_hold_fails(write, holder):
    r = QuadrelRegion.from_codes([10], 9)
    hook = Hook(lambda: WRITES[write](r))
    with raises_exactly(RuntimeError, BORROWED):
        HOLDING[holder](r, hook)
    assert (r.codes, r.level) == ({10}, 9)
    assert_usable(r)


def test_failed_read_caught_inside_hook_lets_the_call_finish():
    r = QuadrelRegion.from_codes([10], 9)
    hook = Catching(lambda: r.size(), value=77)
    r.add_code(hook)
    assert type(hook.caught) is RuntimeError and str(hook.caught) == MUTABLY_BORROWED
    assert r.codes == {10, 77}


def test_other_regions_are_free_inside_add_code():
    r = QuadrelRegion.from_codes([10], 9)
    other = QuadrelRegion.from_codes([1], 9)
    hook = Hook(lambda: (other.add_code(2), other.size(), other.union(other)))
    r.add_code(hook)
    assert r.codes == {10, 5}
    assert other.codes == {1, 2}


# --------------------------------------------------------------------------
# Reads inside a shared hold
# --------------------------------------------------------------------------

@pytest.mark.parametrize("read", list(READS), ids=list(READS))
def test_read_inside_shared_hold_succeeds(read):
    r = QuadrelRegion.from_codes([5, 10], 9)
    other = QuadrelRegion.from_codes([10], 9)
    seen = []
    hook = Hook(lambda: seen.append(READS[read](r, other)))
    assert r.contains(hook) is True
    assert r.contains(code=Hook(lambda: READS[read](r, other), value=6)) is False
    assert len(seen) == 1
    assert_usable(r)


# --------------------------------------------------------------------------
# Attribute writes convert first, then hold
# --------------------------------------------------------------------------

def test_level_write_converts_before_holding():
    r = QuadrelRegion.from_codes([1], 9)
    seen = []
    hook = Hook(lambda: (r.add_code(7), seen.append(r.level)), value=12)
    r.level = hook
    assert seen == [9]
    assert (r.codes, r.level) == ({1, 7}, 12)


def test_codes_write_converts_before_holding():
    r = QuadrelRegion.from_codes([1], 9)
    seen = []
    hook = Hook(lambda: (r.add_code(7), seen.append(r.codes)), value=40)
    r.codes = {hook, 41}
    # 7 was added during the conversion, then the whole set was replaced.
    assert seen == [{1, 7}]
    assert (r.codes, r.level) == ({40, 41}, 9)


def test_failed_codes_write_keeps_only_the_hooks_own_effects():
    r = QuadrelRegion.from_codes([1], 9)
    with pytest.raises(OverflowError):
        r.codes = {Hook(lambda: r.add_code(7), value=2**64)}
    # The conversion ran (and added 7); the write itself changed nothing.
    assert r.codes == {1, 7}


@pytest.mark.parametrize("name, other", [("code", "level"), ("level", "code")])
def test_cell_setter_converts_before_holding(name, other):
    c = QuadrelCell(5, 3)
    seen = []
    hook = Hook(lambda: (setattr(c, other, 9), seen.append((c.code, c.level))), value=11)
    setattr(c, name, hook)
    assert getattr(c, name) == 11
    assert getattr(c, other) == 9
    assert len(seen) == 1


def test_cell_setter_hook_failure_keeps_value():
    c = QuadrelCell(5, 3)

    def fail():
        raise ValueError("boom")

    with raises_exactly(ValueError, "boom"):
        c.code = Hook(fail)
    assert (c.code, c.level) == (5, 3)
    c.code = 6
    assert c.code == 6


# --------------------------------------------------------------------------
# The same object on both sides
# --------------------------------------------------------------------------

@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda r: r.union(r).codes, {1, 2}),
        (lambda r: r.intersection(other=r).codes, {1, 2}),
        (lambda r: r.difference(r).codes, set()),
        (lambda r: r.symmetric_difference(r).codes, set()),
        (lambda r: r.complement(r).codes, set()),
        (lambda r: r.is_subset(r), True),
        (lambda r: r.is_superset(r), True),
        (lambda r: r.intersects(r), True),
        (lambda r: r.is_disjoint(r), False),
        (lambda r: spatial_analysis.jaccard_similarity(r, r), 1.0),
        (lambda r: spatial_analysis.overlap_ratio(r, r), 1.0),
    ],
    ids=["union", "intersection", "difference", "symmetric_difference", "complement", "is_subset",
         "is_superset", "intersects", "is_disjoint", "jaccard", "overlap"],
)
def test_region_as_its_own_argument(call, expected):
    r = QuadrelRegion.from_codes([1, 2], 9)
    assert call(r) == expected
    assert_usable(r)


@pytest.mark.parametrize("method", ["is_ancestor_of", "is_descendant_of", "is_adjacent_to"])
def test_cell_as_its_own_argument(method):
    c = QuadrelCell(5, 3)
    assert getattr(c, method)(c) is False
    c.level = 4
    assert c.level == 4


# --------------------------------------------------------------------------
# Sequences passed to from_codes / from_polygon
# --------------------------------------------------------------------------

@pytest.mark.parametrize(
    "exc, expected_type, message",
    [
        pytest.param(ValueError("midway"), ValueError, "midway", id="ValueError"),
        pytest.param(TypeError("midway"), TypeError, "argument 'codes': midway", id="TypeError"),
        pytest.param(OverflowError("o"), OverflowError, "o", id="OverflowError"),
    ],
)
def test_sequence_failing_midway(exc, expected_type, message):
    seq = Flaky([1, 2, 3, 4, 5], 3, exc)
    with raises_exactly(expected_type, message):
        QuadrelRegion.from_codes(seq, 9)
    assert seq.visited == [0, 1, 2]


def test_sequence_length_failure_is_ignored():
    seq = Flaky([3, 1, 2], None, None, length_exc=RuntimeError("no length"))
    r = QuadrelRegion.from_codes(seq, 9)
    assert r.codes == {1, 2, 3}


def test_polygon_sequence_failing_midway():
    seq = Flaky([(0.0, 0.0), (1.0, 1.0), (2.0, 2.0)], 1, ZeroDivisionError("zd"))
    with raises_exactly(ZeroDivisionError, "zd"):
        QuadrelRegion.from_polygon(seq, 9)


@pytest.mark.parametrize(
    "mutation",
    [
        pytest.param(lambda lst: lst.append(99), id="append"),
        pytest.param(lambda lst: lst.extend([97, 98]), id="extend"),
        pytest.param(lambda lst: lst.pop(), id="pop-last"),
        pytest.param(lambda lst: lst.insert(0, 50), id="insert-front"),
        pytest.param(lambda lst: lst.clear(), id="clear"),
        pytest.param(lambda lst: lst.__setitem__(slice(None), [7, 8, 9, 10, 11]), id="replace-all"),
    ],
)
def test_list_mutated_during_iteration_behaves_like_list_iteration(mutation):
    def build():
        lst = [1, 2]
        done = []

        def once():  # a hook moved forward by the mutation is seen again
            if not done:
                done.append(True)
                mutation(lst)

        lst.insert(1, Hook(once, value=3))
        lst.append(4)
        return lst

    expected = set()
    for item in build():
        expected.add(operator.index(item))
    r = QuadrelRegion.from_codes(build(), 9)
    assert r.codes == expected


# --------------------------------------------------------------------------
# Memory
# --------------------------------------------------------------------------

def test_no_python_object_leak():
    def churn():
        for i in range(50):
            a = QuadrelRegion.from_codes(range(i * 100, i * 100 + 2000), 16)
            b = QuadrelRegion.from_rectangle(0.0, 0.0, 0.05, 0.05, 16)
            u = a.union(b)
            u.codes = set(range(500))
            u.to_strings()
            u.to_coordinates()
            for c in QuadrelCell(i, 3).children():
                c.parent()

    churn()
    gc.collect()
    tracemalloc.start()
    try:
        churn()
        gc.collect()
        first, _ = tracemalloc.get_traced_memory()
        for _ in range(5):
            churn()
        gc.collect()
        second, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert second - first < 64 * 1024


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's quarantine keeps freed memory resident")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ru_maxrss is in KiB on Linux")
def test_no_native_memory_leak():
    step = 2**-9 / 3600  # the walk step of level 30

    def build():
        r = QuadrelRegion.from_codes(range(0, 300000, 3), 9)  # 100k codes
        s = QuadrelRegion.from_rectangle(0.0, 0.0, 315 * step, 315 * step, 30)  # about 100k codes
        assert r.size() == 100000 and s.size() > 90000
        r.add_code(1)
        r.union(r).size()
        r.codes = {1, 2}

    for _ in range(5):
        build()
    baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for _ in range(200):
        build()
    growth_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - baseline
    # A leak of one region per build would be some 160 MB.
    assert growth_kib < 20 * 1024
