"""Tests of the hold rules and of resource handling, through hostile objects.

A region or cell is held while its method runs: shared by reads, exclusive
by add_code, add_point and attribute writes. Python code can only run inside
an argument conversion (__index__, __float__, the iteration of a sequence),
so the hostile objects below touch the very object being called from there.
The second half checks that no call, failing or not, leaks references or
memory.
"""

import gc
import operator
import os
import resource
import sys
import tracemalloc

import pytest

import spatial_analysis
from quadrel import QuadrelCell, QuadrelRegion

SANITIZED = os.environ.get("QUADREL_SANITIZED") == "1"

MUTABLY_BORROWED = "Already mutably borrowed"
BORROWED = "Already borrowed"


class Hook:
    """An int-like and float-like value whose conversion runs `action` first."""

    def __init__(self, action, value=5):
        self.action = action
        self.value = value
        self.calls = 0

    def __index__(self):
        self.calls += 1
        self.action()
        return self.value

    def __float__(self):
        self.calls += 1
        self.action()
        return float(self.value)


class Catching(Hook):
    """Like Hook, but records the action's exception instead of raising it."""

    def __init__(self, action, value=5):
        super().__init__(action, value)
        self.caught = None

    def __index__(self):
        try:
            self.action()
        except RuntimeError as exc:
            self.caught = exc
        return self.value

    __float__ = lambda self: float(self.__index__())  # noqa: E731


def assert_usable(r, probe=123456):
    """The region takes a write and a read: every hold was released."""
    r.add_code(probe)
    assert r.contains(probe)
    r.level = r.level
    assert r.codes >= {probe}


# --------------------------------------------------------------------------
# Exclusive hold of add_code / add_point against reads of the same region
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


@pytest.mark.parametrize("read", list(READS), ids=list(READS))
@pytest.mark.parametrize("mutator", ["add_code", "add_point-lng", "add_point-lat"])
def test_read_inside_exclusive_hold_fails_unchanged(read, mutator):
    r = QuadrelRegion.from_codes([10, 20], 9)
    other = QuadrelRegion.from_codes([10], 9)
    hook = Hook(lambda: READS[read](r, other))
    with pytest.raises(RuntimeError) as info:
        if mutator == "add_code":
            r.add_code(hook)
        elif mutator == "add_point-lng":
            r.add_point(hook, 0.0)
        else:
            r.add_point(0.0, hook)
    assert type(info.value) is RuntimeError
    assert str(info.value) == MUTABLY_BORROWED
    assert hook.calls == 1
    assert r.codes == {10, 20} and r.level == 9
    assert_usable(r)
    assert_usable(other)


@pytest.mark.parametrize("write", list(WRITES), ids=list(WRITES))
@pytest.mark.parametrize("mutator", ["add_code", "add_point"])
def test_write_inside_exclusive_hold_fails(write, mutator):
    r = QuadrelRegion.from_codes([10], 9)
    hook = Hook(lambda: WRITES[write](r))
    with pytest.raises(RuntimeError) as info:
        if mutator == "add_code":
            r.add_code(hook)
        else:
            r.add_point(hook, 0.0)
    assert type(info.value) is RuntimeError
    assert str(info.value) == BORROWED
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
# Shared hold of the queries
# --------------------------------------------------------------------------

@pytest.mark.parametrize("write", list(WRITES), ids=list(WRITES))
@pytest.mark.parametrize("query", ["contains", "contains_point-lng", "contains_point-lat"])
def test_write_inside_shared_hold_fails(write, query):
    r = QuadrelRegion.from_codes([10], 9)
    hook = Hook(lambda: WRITES[write](r))
    with pytest.raises(RuntimeError) as info:
        if query == "contains":
            r.contains(hook)
        elif query == "contains_point-lng":
            r.contains_point(hook, 0.0)
        else:
            r.contains_point(0.0, lat=hook)
    assert type(info.value) is RuntimeError
    assert str(info.value) == BORROWED
    assert (r.codes, r.level) == ({10}, 9)
    assert_usable(r)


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

    with pytest.raises(ValueError, match="^boom$"):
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
# Exceptions raised by conversion hooks
# --------------------------------------------------------------------------

class MyTypeError(TypeError):
    pass


def raiser(exc):
    def action():
        raise exc
    return action


@pytest.mark.parametrize(
    "exc, expected_type, expected_message",
    [
        pytest.param(ValueError("boom"), ValueError, "boom", id="ValueError-unchanged"),
        pytest.param(KeyError("k"), KeyError, "'k'", id="KeyError-unchanged"),
        pytest.param(MyTypeError("sub"), MyTypeError, "sub", id="TypeError-subclass-unchanged"),
        pytest.param(TypeError("nope"), TypeError, "argument '{}': nope", id="TypeError-prefixed"),
        pytest.param(RuntimeError("rt"), RuntimeError, "rt", id="RuntimeError-unchanged"),
    ],
)
@pytest.mark.parametrize(
    "call, name",
    [
        (lambda r, h: r.add_point(h, 0.0), "lng"),
        (lambda r, h: r.add_point(0.0, h), "lat"),
        (lambda r, h: r.add_code(h), "code"),
        (lambda r, h: r.contains(h), "code"),
        (lambda r, h: r.contains_point(0.0, h), "lat"),
        (lambda r, h: setattr(r, "level", h), "level"),
        (lambda r, h: setattr(r, "codes", {h}), "codes"),
        (lambda r, h: QuadrelRegion.from_rectangle(0.0, 0.0, 0.0, h, 9), "max_lat"),
        (lambda r, h: QuadrelRegion.from_polygon([(0.0, h)], 9), "points"),
        (lambda r, h: QuadrelRegion.from_codes([1, h], 9), "codes"),
    ],
    ids=["add_point-lng", "add_point-lat", "add_code", "contains", "contains_point", "level-write",
         "codes-write", "from_rectangle", "from_polygon", "from_codes"],
)
def test_hook_exceptions(exc, expected_type, expected_message, call, name):
    r = QuadrelRegion.from_codes([10], 9)
    with pytest.raises(BaseException) as info:
        call(r, Hook(raiser(exc)))
    assert type(info.value) is expected_type
    assert str(info.value) == expected_message.format(name)
    if expected_type is not TypeError:
        assert info.value is exc
    assert (r.codes, r.level) == ({10}, 9)
    assert_usable(r)


def test_prefixed_type_error_keeps_the_cause():
    cause = KeyError("root")

    def action():
        raise TypeError("outer") from cause

    r = QuadrelRegion(9)
    with pytest.raises(TypeError) as info:
        r.add_point(Hook(action), 0.0)
    assert str(info.value) == "argument 'lng': outer"
    assert info.value.__cause__ is cause


# --------------------------------------------------------------------------
# Sequences passed to from_codes / from_polygon
# --------------------------------------------------------------------------

class Flaky:
    """A sequence whose item `fail_at` raises `exc`."""

    def __init__(self, items, fail_at, exc, length_exc=None):
        self.items = items
        self.fail_at = fail_at
        self.exc = exc
        self.length_exc = length_exc
        self.visited = []

    def __len__(self):
        if self.length_exc is not None:
            raise self.length_exc
        return len(self.items)

    def __getitem__(self, i):
        if i == self.fail_at:
            raise self.exc
        self.visited.append(i)
        return self.items[i]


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
    with pytest.raises(BaseException) as info:
        QuadrelRegion.from_codes(seq, 9)
    assert type(info.value) is expected_type
    assert str(info.value) == message
    assert seq.visited == [0, 1, 2]


def test_sequence_length_failure_is_ignored():
    seq = Flaky([3, 1, 2], None, None, length_exc=RuntimeError("no length"))
    r = QuadrelRegion.from_codes(seq, 9)
    assert r.codes == {1, 2, 3}


def test_polygon_sequence_failing_midway():
    seq = Flaky([(0.0, 0.0), (1.0, 1.0), (2.0, 2.0)], 1, ZeroDivisionError("zd"))
    with pytest.raises(ZeroDivisionError, match="^zd$"):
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
# Reference counts and memory
# --------------------------------------------------------------------------

class Idx:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Flt:
    def __float__(self):
        return 1.5


class BadIdx:
    def __index__(self):
        return -1


def region_calls(r, same, other_level, cell, idx, bad_idx, flt, codes_list, point, codes_set, bad_list):
    """(name, call) pairs covering every region method, succeeding and failing."""
    abort = (BaseException,)
    return [
        ("add_code", lambda: r.add_code(idx), ()),
        ("add_code-overflow", lambda: r.add_code(bad_idx), (OverflowError,)),
        ("add_code-type", lambda: r.add_code(flt), (TypeError,)),
        ("add_point", lambda: r.add_point(flt, flt), ()),
        ("add_point-type", lambda: r.add_point(idx, codes_list), (TypeError,)),
        ("contains", lambda: r.contains(idx), ()),
        ("contains-type", lambda: r.contains(cell), (TypeError,)),
        ("contains_point", lambda: r.contains_point(flt, flt), ()),
        ("size", lambda: r.size(), ()),
        ("is_empty", lambda: r.is_empty(), ()),
        ("to_strings", lambda: r.to_strings(), ()),
        ("to_coordinates", lambda: r.to_coordinates(), ()),
        ("codes-read", lambda: r.codes, ()),
        ("codes-write", lambda: setattr(r, "codes", codes_set), ()),
        ("codes-write-list", lambda: setattr(r, "codes", codes_list), (TypeError,)),
        ("level-write", lambda: setattr(r, "level", idx), ()),
        ("level-write-bad", lambda: setattr(r, "level", bad_idx), (OverflowError,)),
        ("from_codes", lambda: QuadrelRegion.from_codes(codes_list, idx), ()),
        ("from_codes-bad", lambda: QuadrelRegion.from_codes(bad_list, idx), (OverflowError,)),
        ("from_rectangle", lambda: QuadrelRegion.from_rectangle(flt, flt, flt, flt, idx), ()),
        ("from_polygon", lambda: QuadrelRegion.from_polygon([point, point], idx), ()),
        ("from_polygon-bad", lambda: QuadrelRegion.from_polygon([point, codes_list], idx), (TypeError,)),
        *[(m, (lambda m=m: getattr(r, m)(same)), ()) for m in (
            "intersection", "union", "difference", "symmetric_difference", "complement",
            "is_subset", "is_superset", "intersects", "is_disjoint")],
        *[(m + "-level", (lambda m=m: getattr(r, m)(other_level)), abort) for m in (
            "intersection", "union", "difference", "symmetric_difference", "complement")],
        ("union-type", lambda: r.union(cell), (TypeError,)),
        ("jaccard", lambda: spatial_analysis.jaccard_similarity(r, same), ()),
        ("overlap", lambda: spatial_analysis.overlap_ratio(same, other_level), ()),
        ("compactness", lambda: spatial_analysis.compactness(same), ()),
        ("compactness-type", lambda: spatial_analysis.compactness(cell), (TypeError,)),
        ("cell-ancestor", lambda: cell.is_ancestor_of(cell), ()),
        ("cell-parent", lambda: cell.parent(), ()),
        ("cell-children", lambda: cell.children(), ()),
        ("cell-setter", lambda: setattr(cell, "code", idx), ()),
        ("cell-from_coords", lambda: QuadrelCell.from_coords(flt, flt, idx), ()),
        ("cell-adjacent-type", lambda: cell.is_adjacent_to(r), (TypeError,)),
    ]


def test_argument_refcounts_are_stable(capfd):
    r = QuadrelRegion.from_codes([1, 2, 3], 9)
    args = dict(
        same=QuadrelRegion.from_codes([2, 3, 4], 9),
        other_level=QuadrelRegion.from_codes([2], 10),
        cell=QuadrelCell(5, 3),
        idx=Idx(9),
        bad_idx=BadIdx(),
        flt=Flt(),
        codes_list=[5, 6, 7],
        point=(1.0, 2.0),
        codes_set={8, 9},
        bad_list=[1, -1],
    )
    objects = [r, *args.values()]
    calls = region_calls(r, **args)
    for _name, call, failures in calls:  # warm up caches
        try:
            call()
        except failures:
            pass
    gc.collect()
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(200):
        for name, call, failures in calls:
            try:
                call()
            except failures:
                pass
            else:
                assert not failures, name
    gc.collect()
    after = [sys.getrefcount(o) for o in objects]
    assert after == before
    capfd.readouterr()  # the reports of the level mismatches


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
