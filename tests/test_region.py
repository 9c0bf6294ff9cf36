"""Tests of QuadrelRegion: construction, attributes, queries, exports and set
algebra, plus a state machine that drives regions alongside plain Python
sets through long random sequences of operations.

The rectangle walk (from_rectangle, from_polygon) has its own file,
test_region_walk.py; the hold rules are in test_holds.py; what every
callable shares (argument matching and conversion errors, signatures,
documentation texts, type facts, reference counts) is in test_call_frame.py.
"""

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

import quadrel
from quadrel import QuadrelRegion
from support import (
    BEIJING_9, GRID16, GRID32, LAT, LNG, U64_MAX, Index, examples, raises_abort, raises_exactly, region, state,
)

BUILDING = {
    "intersection": "Cannot compute intersection of regions with different levels",
    "union": "Cannot compute union of regions with different levels",
    "difference": "Cannot compute difference of regions with different levels",
    "symmetric_difference": "Cannot compute symmetric difference of regions with different levels",
    "complement": "Cannot compute complement with different levels",
}
PREDICATES = ["is_subset", "is_superset", "intersects", "is_disjoint"]

# What each operation computes, on plain sets: (self, other) -> result.
SET_MODEL = {
    "intersection": lambda a, b: a & b,
    "union": lambda a, b: a | b,
    "difference": lambda a, b: a - b,
    "symmetric_difference": lambda a, b: a ^ b,
    "complement": lambda a, b: b - a,
    "is_subset": lambda a, b: a <= b,
    "is_superset": lambda a, b: a >= b,
    "intersects": lambda a, b: bool(a & b),
    "is_disjoint": lambda a, b: not (a & b),
}


class SetSub(set):
    pass


class FrozenSub(frozenset):
    pass


class ListSub(list):
    pass


# --------------------------------------------------------------------------
# Construction
# --------------------------------------------------------------------------

@pytest.mark.parametrize(
    "args, kwargs, level",
    [
        pytest.param((9,), {}, 9, id="positional"),
        pytest.param((), {"level": 9}, 9, id="keyword"),
        pytest.param((0,), {}, 0, id="level-0"),
        pytest.param((U64_MAX,), {}, U64_MAX, id="level-max"),
        pytest.param((True,), {}, 1, id="bool"),
        pytest.param((Index(12),), {}, 12, id="index"),
    ],
)
def test_construction(args, kwargs, level):
    r = QuadrelRegion(*args, **kwargs)
    assert type(r) is QuadrelRegion
    assert r.level == level
    assert r.codes == set()
    assert r.size() == 0 and r.is_empty() is True


# --------------------------------------------------------------------------
# from_codes
# --------------------------------------------------------------------------

@pytest.mark.parametrize(
    "codes, expected",
    [
        pytest.param([3, 1, 3, 2], {1, 2, 3}, id="list-with-duplicates"),
        pytest.param((1, 2), {1, 2}, id="tuple"),
        pytest.param(range(3), {0, 1, 2}, id="range"),
        pytest.param(range(0), set(), id="empty-range"),
        pytest.param((), set(), id="empty-tuple"),
        pytest.param([], set(), id="empty-list"),
        pytest.param(b"ab", {97, 98}, id="bytes"),
        pytest.param(bytearray(b"x"), {120}, id="bytearray"),
        pytest.param(ListSub([5, 5]), {5}, id="list-subclass"),
        pytest.param([0, U64_MAX], {0, U64_MAX}, id="range-ends"),
        pytest.param([True, Index(7)], {1, 7}, id="bool-and-index"),
        pytest.param(range(5000, -1, -1), set(range(5001)), id="descending-5001"),
    ],
)
def test_from_codes(codes, expected):
    r = QuadrelRegion.from_codes(codes, 7)
    assert type(r) is QuadrelRegion
    assert state(r) == (7, expected)
    assert r.size() == len(expected)


def test_from_codes_keywords_and_instance():
    existing = region(3, [42])
    r = existing.from_codes(level=7, codes=[1])
    assert type(r) is QuadrelRegion and r is not existing
    assert state(r) == (7, {1})
    assert state(existing) == (3, {42})


# --------------------------------------------------------------------------
# Attributes
# --------------------------------------------------------------------------

def test_codes_read_is_a_new_copy():
    r = region(7, [1, 2])
    first = r.codes
    assert type(first) is set
    first.add(99)
    assert r.codes == {1, 2}
    assert r.codes is not r.codes
    assert not r.contains(99)


def _ascending_set(codes):
    out = set()
    for c in sorted(codes):
        out.add(c)
    return out


# The set is made by adding the codes in ascending order, each entry of its
# table asked for some codes ahead: the same set as adding them one by one,
# iteration order included, at every size around that distance and across
# the table's growth, for codes below and above the modulus of int hashes
# (2**61 - 1) and at the top of the code space.
@pytest.mark.parametrize(
    "codes",
    [
        pytest.param([], id="empty"),
        pytest.param([5], id="one"),
        pytest.param(list(range(3, 3 + 16 * 7, 7)), id="16"),
        pytest.param(list(range(3, 3 + 17 * 7, 7)), id="17"),
        pytest.param([2**61 - 2, 2**61 - 1, 2**61, 2**62 + 1, 2**64 - 1, 0, 1], id="hash-modulus"),
        pytest.param([(i * 0x9E3779B97F4A7C15) % 2**64 for i in range(1, 5000)], id="5000-spread"),
        pytest.param([(i * 0x9E3779B97F4A7C15) % 2**62 for i in range(1, 200_000)], id="200000-random"),
    ],
)
def test_codes_read_order(codes):
    got = region(32, codes).codes
    want = _ascending_set(codes)
    assert got == want
    assert list(got) == list(want)


@pytest.mark.parametrize(
    "value, expected",
    [
        pytest.param({1, 2}, {1, 2}, id="set"),
        pytest.param(frozenset({3}), {3}, id="frozenset"),
        pytest.param(SetSub({4, 5}), {4, 5}, id="set-subclass"),
        pytest.param(FrozenSub({6}), {6}, id="frozenset-subclass"),
        pytest.param(set(), set(), id="empty"),
        pytest.param({0, U64_MAX, True}, {0, 1, U64_MAX}, id="ends-and-bool"),
        pytest.param(set(range(3000)), set(range(3000)), id="3000-codes"),
    ],
)
def test_codes_write(value, expected):
    r = region(7, [100, 200])
    r.codes = value
    assert state(r) == (7, expected)
    assert r.size() == len(expected)
    # A later change of the written set does not reach the region.
    if isinstance(value, set):
        value.add(12345)
        assert 12345 not in r.codes


def test_level_write_keeps_codes():
    r = region(7, [1, 2, 3])
    r.level = 15
    assert state(r) == (15, {1, 2, 3})
    r.codes = {9}
    assert state(r) == (15, {9})


# --------------------------------------------------------------------------
# add_code, add_point
# --------------------------------------------------------------------------

@pytest.mark.parametrize(
    "codes, expected",
    [
        pytest.param([5, 5], {5}, id="twice"),
        pytest.param([U64_MAX], {U64_MAX}, id="max"),
        pytest.param([0], {0}, id="zero"),
        pytest.param([Index(8), True], {8, 1}, id="index-bool"),
        pytest.param([GRID32 + 3], {GRID32 + 3}, id="unmasked"),
    ],
)
def test_add_code(codes, expected):
    r = QuadrelRegion(9)
    for code in codes:
        assert r.add_code(code) is None
    assert state(r) == (9, expected)


def test_add_code_keyword():
    r = QuadrelRegion(9)
    r.add_code(code=3)
    assert r.codes == {3}


@pytest.mark.parametrize("level, code", [(32, GRID32), (16, GRID16), (0, GRID32), (40, GRID32)])
def test_add_point(level, code):
    r = QuadrelRegion(level)
    assert r.add_point(LNG, LAT) is None
    assert state(r) == (level, {code})


def test_add_point_uses_current_level():
    r = QuadrelRegion(32)
    r.add_point(LNG, LAT)
    r.level = 16
    r.add_point(lat=LAT, lng=LNG)
    assert state(r) == (16, {GRID32, GRID16})


@pytest.mark.parametrize("lng, lat", [(float("nan"), 0.0), (float("inf"), -float("inf")), (500.0, -100.0)])
def test_add_point_accepts_out_of_range(lng, lat):
    r = QuadrelRegion(12)
    r.add_point(lng, lat)
    assert r.codes == {quadrel.get_code(lng, lat, 12)}


# --------------------------------------------------------------------------
# Queries and exports
# --------------------------------------------------------------------------

def test_empty_region_queries():
    r = QuadrelRegion(9)
    assert r.size() == 0
    assert r.is_empty() is True
    assert r.to_strings() == []
    assert r.to_coordinates() == []
    assert r.contains(0) is False
    assert r.contains_point(0.0, 0.0) is False


def test_small_region_queries():
    r = region(7, [5, 1, 3])
    assert r.size() == 3
    assert r.is_empty() is False
    assert r.contains(3) is True
    assert r.contains(4) is False
    assert r.contains(code=1) is True
    assert r.to_strings() == [quadrel.to_string(c, 7) for c in (1, 3, 5)]
    assert r.to_coordinates() == [quadrel.decode_by_mortix(c) for c in (1, 3, 5)]


def test_range_ends():
    r = region(10, [U64_MAX, 0])
    assert r.to_strings() == [quadrel.to_string(0, 10), quadrel.to_string(U64_MAX, 10)]
    assert r.to_coordinates()[0] == quadrel.decode_by_mortix(0)
    assert r.contains(U64_MAX) is True
    with raises_exactly(OverflowError):
        r.contains(-1)
    with raises_exactly(TypeError, prefix="argument 'code': "):
        r.contains(1.0)


def test_rectangle_region_queries():
    r = QuadrelRegion.from_rectangle(116.0, 39.0, 117.0, 40.0, 9)
    assert r.size() == 4
    assert r.to_coordinates() == [(116.0, 39.0), (117.0, 39.0), (116.0, 40.0), (117.0, 40.0)]
    assert r.contains_point(116.5, 39.5) is True
    assert r.contains_point(lng=116.0, lat=39.0) is True
    assert r.contains_point(118.0, 39.0) is False
    assert r.to_strings() == [quadrel.to_string(c, 9) for c in BEIJING_9]


def test_contains_point_follows_level_changes():
    r = region(32, [GRID32])
    assert r.to_coordinates() == [(76.23299994574653, 27.68799994574653)]
    assert r.contains_point(LNG, LAT) is True
    r.level = 16
    assert r.contains_point(LNG, LAT) is False
    assert r.contains(GRID32) is True


def test_contains_point_is_not_geometric():
    r = QuadrelRegion(16)
    r.add_code(GRID32)
    assert r.contains_point(LNG, LAT) is False
    assert r.contains(GRID32) is True


def test_exports_in_ascending_unsigned_order_across_hemispheres():
    points = [(-1.5, -2.5), (1.5, 2.5), (1.5, -2.5), (-1.5, 2.5)]
    r = QuadrelRegion(9)
    for p in points:
        r.add_point(*p)
    assert r.to_coordinates() == [(1.0, 2.0), (-1.0, 2.0), (1.0, -2.0), (-1.0, -2.0)]
    codes = sorted(r.codes)
    assert codes[-1] >= 2**63  # the latitude sign bit sorts last
    assert r.to_strings() == [quadrel.to_string(c, 9) for c in codes]


@pytest.mark.parametrize("level", [0, 33, 40, U64_MAX])
def test_to_strings_bare_G_outside_levels(level):
    r = region(level, [1, GRID32, U64_MAX])
    assert r.to_strings() == ["G", "G", "G"]
    assert len(set(r.to_coordinates())) == 3


def test_exports_are_new_lists():
    r = region(7, [1, 2])
    a, b = r.to_strings(), r.to_strings()
    assert a is not b
    a.clear()
    c, d = r.to_coordinates(), r.to_coordinates()
    assert c is not d
    d.append(None)
    assert r.to_strings() == b and r.to_coordinates() == c and r.size() == 2
    assert all(type(t) is tuple and len(t) == 2 and all(type(v) is float for v in t) for t in c)


# --------------------------------------------------------------------------
# Set algebra
# --------------------------------------------------------------------------

A = (10, {1, 2, 3})
B = (10, {2, 3, 4})


@pytest.mark.parametrize(
    "left, method, right, expected",
    [
        pytest.param(A, "intersection", B, {2, 3}, id="A-intersection-B"),
        pytest.param(A, "union", B, {1, 2, 3, 4}, id="A-union-B"),
        pytest.param(A, "difference", B, {1}, id="A-difference-B"),
        pytest.param(B, "difference", A, {4}, id="B-difference-A"),
        pytest.param(A, "symmetric_difference", B, {1, 4}, id="A-symmetric_difference-B"),
        pytest.param(A, "intersects", B, True, id="A-intersects-B"),
        pytest.param(A, "is_disjoint", B, False, id="A-is_disjoint-B"),
        pytest.param(A, "is_subset", B, False, id="A-is_subset-B"),
        pytest.param(A, "is_superset", B, False, id="A-is_superset-B"),
        pytest.param((10, {2, 9}), "complement", (10, {1, 2, 3}), {1, 3}, id="R-complement-U"),
        pytest.param((10, {1, 2, 3}), "complement", (10, {2, 9}), {9}, id="U-complement-R"),
        pytest.param((10, set()), "is_subset", A, True, id="E-is_subset-A"),
        pytest.param(A, "is_superset", (10, set()), True, id="A-is_superset-E"),
        pytest.param((10, set()), "intersects", A, False, id="E-intersects-A"),
        pytest.param((10, set()), "is_disjoint", A, True, id="E-is_disjoint-A"),
        pytest.param((10, set()), "union", A, {1, 2, 3}, id="E-union-A"),
        pytest.param((10, set()), "is_subset", (10, set()), True, id="E-is_subset-E"),
        pytest.param((10, set()), "is_superset", (10, set()), True, id="E-is_superset-E"),
        pytest.param((10, set()), "is_disjoint", (10, set()), True, id="E-is_disjoint-E"),
        pytest.param((10, set()), "intersects", (10, set()), False, id="E-intersects-E"),
        pytest.param((10, {U64_MAX}), "union", (10, {0}), {0, U64_MAX}, id="range-ends-union"),
        pytest.param((10, {0, U64_MAX}), "intersection", (10, {U64_MAX}), {U64_MAX}, id="range-ends-intersection"),
        pytest.param((10, {0, 5}), "is_subset", (10, {0, 5, U64_MAX}), True, id="subset-with-max"),
        pytest.param((10, {1, 2, 3}), "is_subset", (10, {1, 2}), False, id="larger-not-subset"),
        pytest.param((10, {1, 2}), "is_superset", (10, {1, 2, 3}), False, id="smaller-not-superset"),
    ],
)
def test_set_algebra_examples(left, method, right, expected):
    a, b = region(*left), region(*right)
    result = getattr(a, method)(b)
    if method in BUILDING:
        assert type(result) is QuadrelRegion
        assert result is not a and result is not b
        assert state(result) == (10, expected)
    else:
        assert result is expected
    assert state(a) == (left[0], left[1]) and state(b) == (right[0], right[1])


@pytest.mark.parametrize("method", list(SET_MODEL))
def test_set_algebra_by_keyword(method):
    a, b = region(10, [1, 2, 3]), region(10, [2, 3, 4])
    keyword = "universe" if method == "complement" else "other"
    by_position = getattr(a, method)(b)
    by_keyword = getattr(a, method)(**{keyword: b})
    if method in BUILDING:
        assert by_position.codes == by_keyword.codes == SET_MODEL[method]({1, 2, 3}, {2, 3, 4})
    else:
        assert by_position is by_keyword is SET_MODEL[method]({1, 2, 3}, {2, 3, 4})


@pytest.mark.parametrize(
    "method, expected",
    [
        ("union", {1, 2}), ("intersection", {1, 2}), ("difference", set()), ("symmetric_difference", set()),
        ("complement", set()), ("is_subset", True), ("is_superset", True), ("intersects", True),
        ("is_disjoint", False),
    ],
)
def test_same_object_on_both_sides(method, expected):
    r = region(10, [1, 2])
    result = getattr(r, method)(r)
    if method in BUILDING:
        assert type(result) is QuadrelRegion and result is not r
        assert state(result) == (10, expected)
    else:
        assert result is expected
    assert state(r) == (10, {1, 2})


@pytest.mark.parametrize("method, message", list(BUILDING.items()))
@pytest.mark.parametrize("codes", [(), (5,)], ids=["empty", "both-hold-5"])
def test_level_mismatch_aborts(method, message, codes, capfd):
    a, c = region(10, codes), region(11, codes)
    exc = raises_abort(lambda: getattr(a, method)(c))
    assert type(exc).__bases__ == (BaseException,)
    assert not isinstance(exc, Exception)
    assert exc.args == (message,)
    assert str(exc) == message
    assert message in capfd.readouterr().err
    # Both operands unchanged and usable.
    assert state(a) == (10, set(codes)) and state(c) == (11, set(codes))
    a.add_code(77)
    c.add_code(78)
    assert a.contains(77) and c.contains(78)


def test_each_abort_is_a_new_instance_of_one_class():
    a, c = QuadrelRegion(1), QuadrelRegion(2)
    first = raises_abort(lambda: a.union(c))
    second = raises_abort(lambda: a.union(c))
    third = raises_abort(lambda: a.complement(universe=c))
    assert first is not second
    assert type(first) is type(second) is type(third)
    assert issubclass(type(first), BaseException) and not issubclass(type(first), Exception)


@pytest.mark.parametrize(
    "method, expected",
    [("intersects", False), ("is_disjoint", True), ("is_subset", False), ("is_superset", False)],
)
@pytest.mark.parametrize("codes", [(5,), ()], ids=["both-hold-5", "both-empty"])
def test_predicates_with_unequal_levels(method, expected, codes):
    a, d = region(10, codes), region(11, codes)
    assert getattr(a, method)(d) is expected
    assert getattr(d, method)(a) is expected


def test_building_results_are_independent():
    a, b = region(10, [1, 2]), region(10, [3])
    u = a.union(b)
    u.add_code(99)
    a.add_code(50)
    assert u.codes == {1, 2, 3, 99}
    assert a.codes == {1, 2, 50} and b.codes == {3}


# --------------------------------------------------------------------------
# State machine: regions against Python sets
# --------------------------------------------------------------------------

ANCHORS = [0, 127, 128, 255, 256, 1000, 2**32 - 500, 2**63 - 1000, 2**63, U64_MAX - 5000]
LEVELS = [10, 11]

single_codes = st.one_of(
    st.integers(0, U64_MAX),
    st.integers(0, 3000),
    st.integers(U64_MAX - 3000, U64_MAX),
    st.sampled_from([0, U64_MAX, 2**63, 2**63 - 1, 2**32, 127, 128, 129, 255, 256, 257]),
    st.builds(lambda a, o: min(a + o, U64_MAX), st.sampled_from(ANCHORS), st.integers(0, 6000)),
)


@st.composite
def code_runs(draw, low=300, high=2000):
    """A run of codes: consecutive or strided, in some order."""
    start = draw(st.builds(lambda a, o: a + o, st.sampled_from(ANCHORS), st.integers(0, 3000)))
    count = draw(st.integers(low, high))
    stride = draw(st.sampled_from([1, 1, 2, 3, 7, 64, 129]))
    start = min(start, U64_MAX - count * stride)
    run = list(range(start, start + count * stride, stride))
    order = draw(st.sampled_from(["ascending", "descending", "shuffled", "interleaved"]))
    if order == "descending":
        run.reverse()
    elif order == "shuffled":
        draw(st.randoms(use_true_random=False)).shuffle(run)
    elif order == "interleaved":
        run = run[::2] + run[1::2]
    return run


@st.composite
def scattered_codes(draw):
    """Hundreds of codes far apart after an anchor (several sparse
    containers): where both regions have such codes after one anchor, the
    set algebra merges runs of sparse containers of both sides."""
    anchor = draw(st.sampled_from(ANCHORS))
    spread = draw(st.sampled_from([2**24, 2**40, 2**64]))
    rnd = draw(st.randoms(use_true_random=False))
    codes = [min(anchor + rnd.randrange(spread), U64_MAX) for _ in range(draw(st.integers(300, 1500)))]
    return codes + draw(st.sampled_from([[], [0, U64_MAX], [anchor]]))


coordinates = st.one_of(
    st.floats(-180.0, 180.0),
    st.sampled_from([0.0, -0.0, LNG, LAT, 180.0, -90.0, float("nan")]),
)


class RegionMachine(RuleBasedStateMachine):
    """Two regions and their models: a level and a plain set of ints each."""

    @initialize(level=st.sampled_from(LEVELS))
    def start(self, level):
        self.regions = [QuadrelRegion(level), QuadrelRegion(level)]
        self.models = [(level, set()), (level, set())]

    def model_codes(self, i):
        return self.models[i][1]

    # -- mutations ---------------------------------------------------------

    @rule(i=st.integers(0, 1), code=single_codes)
    def add_code(self, i, code):
        self.regions[i].add_code(code)
        self.model_codes(i).add(code)

    @rule(i=st.integers(0, 1), run=code_runs())
    def add_run(self, i, run):
        add = self.regions[i].add_code
        for code in run:
            add(code)
        self.model_codes(i).update(run)

    @rule(i=st.integers(0, 1), data=st.data())
    def fill_gaps(self, i, data):
        """Adds codes between and next to existing ones: inserts inside full blocks."""
        codes = sorted(self.model_codes(i))
        if not codes:
            return
        start = data.draw(st.integers(0, len(codes) - 1))
        step = data.draw(st.sampled_from([1, 2, 5]))
        picked = codes[start:start + 1500:step]
        new = [min(c + 1, U64_MAX) for c in picked] + [max(c - 1, 0) for c in picked]
        if data.draw(st.booleans()):
            new.reverse()
        for code in new:
            self.regions[i].add_code(code)
        self.model_codes(i).update(new)

    @rule(i=st.integers(0, 1), lng=coordinates, lat=coordinates)
    def add_point(self, i, lng, lat):
        level = self.models[i][0]
        self.regions[i].add_point(lng, lat)
        self.model_codes(i).add(quadrel.get_code(lng, lat, level))

    @rule(i=st.integers(0, 1), codes=st.one_of(st.sets(single_codes, max_size=50), code_runs(500, 20000).map(set),
                                                scattered_codes().map(set)),
          frozen=st.booleans())
    def write_codes(self, i, codes, frozen):
        self.regions[i].codes = frozenset(codes) if frozen else set(codes)
        self.models[i] = (self.models[i][0], set(codes))

    @rule(i=st.integers(0, 1), codes=st.one_of(st.lists(single_codes, max_size=50), code_runs(500, 20000),
                                                scattered_codes()),
          as_tuple=st.booleans())
    def from_codes(self, i, codes, as_tuple):
        level = self.models[i][0]
        self.regions[i] = QuadrelRegion.from_codes(tuple(codes) if as_tuple else codes, level)
        self.models[i] = (level, set(codes))

    @rule(i=st.integers(0, 1), level=st.sampled_from(LEVELS))
    def write_level(self, i, level):
        self.regions[i].level = level
        self.models[i] = (level, self.model_codes(i))

    @rule(i=st.integers(0, 1), method=st.sampled_from(list(BUILDING)), keep=st.booleans())
    def build(self, i, method, keep):
        a, b = self.regions[i], self.regions[1 - i]
        (la, ma), (lb, mb) = self.models[i], self.models[1 - i]
        if la != lb:
            exc = raises_abort(lambda: getattr(a, method)(b))
            assert str(exc) == BUILDING[method]
            return
        result = getattr(a, method)(b)
        expected = SET_MODEL[method](ma, mb)
        assert type(result) is QuadrelRegion and result is not a and result is not b
        assert result.level == la
        assert result.codes == expected
        assert result.size() == len(expected)
        if keep:  # go on mutating a bulk-built set
            self.regions[i] = result
            self.models[i] = (la, set(expected))

    @rule(i=st.integers(0, 1), method=st.sampled_from(list(BUILDING)))
    def build_with_itself(self, i, method):
        r = self.regions[i]
        level, codes = self.models[i]
        assert r.level == level
        assert getattr(r, method)(r).codes == SET_MODEL[method](codes, codes)

    # -- reads ---------------------------------------------------------------

    @rule(method=st.sampled_from(PREDICATES), i=st.integers(0, 1))
    def predicate(self, method, i):
        (la, ma), (lb, mb) = self.models[i], self.models[1 - i]
        expected = SET_MODEL[method](ma, mb) if la == lb else (method == "is_disjoint")
        assert getattr(self.regions[i], method)(self.regions[1 - i]) is expected

    @rule(i=st.integers(0, 1), data=st.data())
    def contains(self, i, data):
        codes = self.model_codes(i)
        probe = data.draw(
            st.one_of(single_codes, st.sampled_from(sorted(codes)) if codes else single_codes), label="probe"
        )
        for code in (probe, max(probe - 1, 0), min(probe + 1, U64_MAX)):
            assert self.regions[i].contains(code) is (code in codes)

    @rule(i=st.integers(0, 1), lng=coordinates, lat=coordinates)
    def contains_point(self, i, lng, lat):
        level, codes = self.models[i]
        expected = quadrel.get_code(lng, lat, level) in codes
        assert self.regions[i].contains_point(lng, lat) is expected

    @precondition(lambda self: sum(len(m[1]) for m in self.models) <= 8000)
    @rule(i=st.integers(0, 1))
    def exports(self, i):
        level, codes = self.models[i]
        ordered = sorted(codes)
        assert self.regions[i].to_strings() == [quadrel.to_string(c, level) for c in ordered]
        assert self.regions[i].to_coordinates() == [quadrel.decode_by_mortix(c) for c in ordered]

    @invariant()
    def matches_model(self):
        for r, (level, codes) in zip(self.regions, self.models):
            assert r.level == level
            assert r.size() == len(codes)
            assert r.is_empty() is (not codes)
            assert r.codes == codes


RegionMachine.TestCase.settings = settings(
    examples(100),
    stateful_step_count=50,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
TestRegionMachine = RegionMachine.TestCase
