"""Tests of QuadrelCell: the object, its attributes, from_coords, text form,
and the hierarchy and adjacency methods. What every callable shares (argument
matching and conversion errors, signatures, documentation texts, type facts,
reference counts) is in test_call_frame.py.

The fixed tables pin down the examples worked out by hand; the properties
compare the class with the module functions (get_code, to_string) and with a
small pure-Python model of the 2-bit-digit arithmetic behind parent,
children, ancestry and adjacency.
"""

import pytest
from hypothesis import given
from hypothesis import strategies as st

import quadrel
from quadrel import QuadrelCell
from support import GRID16, GRID32, LAT, LNG, U64_MAX, Index, examples


def cell_pair(cell):
    return (cell.code, cell.level)


# --------------------------------------------------------------------------
# Construction
# --------------------------------------------------------------------------

@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        pytest.param((5, 3), {}, (5, 3), id="positional"),
        pytest.param((), {"code": 5, "level": 3}, (5, 3), id="keywords"),
        pytest.param((), {"level": 3, "code": 5}, (5, 3), id="keywords-reversed"),
        pytest.param((5,), {"level": 3}, (5, 3), id="mixed"),
        pytest.param((U64_MAX, 0), {}, (U64_MAX, 0), id="max-code-level-0"),
        pytest.param((0, U64_MAX), {}, (0, U64_MAX), id="code-0-max-level"),
        pytest.param((True, False), {}, (1, 0), id="bools"),
    ],
)
def test_construction(args, kwargs, expected):
    cell = QuadrelCell(*args, **kwargs)
    assert type(cell) is QuadrelCell
    assert cell_pair(cell) == expected
    assert type(cell.code) is int and type(cell.level) is int


def test_construction_through_index():
    assert cell_pair(QuadrelCell(Index(9), Index(2**64 - 1))) == (9, U64_MAX)


# --------------------------------------------------------------------------
# Attributes
# --------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["code", "level"])
@pytest.mark.parametrize("value", [0, 40, U64_MAX, True, Index(77)], ids=["0", "40", "max", "True", "index"])
def test_attribute_write(name, value):
    cell = QuadrelCell(5, 3)
    other = "level" if name == "code" else "code"
    before_other = getattr(cell, other)
    setattr(cell, name, value)
    assert getattr(cell, name) == int(value.__index__() if isinstance(value, Index) else value)
    assert getattr(cell, other) == before_other


def test_attribute_reads_are_fresh_ints():
    cell = QuadrelCell(U64_MAX, U64_MAX)
    assert cell.code == U64_MAX and cell.level == U64_MAX
    assert cell.code >= 0


# --------------------------------------------------------------------------
# from_coords and to_string_py
# --------------------------------------------------------------------------

@pytest.mark.parametrize(
    "level, code",
    [
        pytest.param(32, GRID32, id="level-32"),
        pytest.param(16, GRID16, id="level-16"),
        pytest.param(0, GRID32, id="level-0-keeps-all-bits"),
        pytest.param(40, GRID32, id="level-40-keeps-all-bits"),
        pytest.param(U64_MAX, GRID32, id="level-max-keeps-all-bits"),
    ],
)
def test_from_coords_examples(level, code):
    cell = QuadrelCell.from_coords(LNG, LAT, level)
    assert type(cell) is QuadrelCell
    assert cell_pair(cell) == (code, level)
    assert code == quadrel.get_code(LNG, LAT, level)


def test_from_coords_keywords():
    cell = QuadrelCell.from_coords(level=16, lat=LAT, lng=LNG)
    assert cell_pair(cell) == (GRID16, 16)


@pytest.mark.parametrize(
    "code, level",
    [(GRID32, 32), (GRID16, 16), (GRID32, 0), (GRID32, 33), (GRID32, U64_MAX), (0, 1), (U64_MAX, 32), (5, 3)],
)
def test_to_string_py_matches_module_function(code, level):
    text = QuadrelCell(code, level).to_string_py()
    assert type(text) is str
    assert text == quadrel.to_string(code, level)


@pytest.mark.parametrize("level", [0, 33, 40, U64_MAX])
def test_to_string_py_is_bare_G_outside_levels(level):
    assert QuadrelCell(GRID32, level).to_string_py() == "G"


# --------------------------------------------------------------------------
# Hierarchy and adjacency: examples
# --------------------------------------------------------------------------

def test_children_of_5_at_level_3():
    kids = QuadrelCell(5, 3).children()
    assert type(kids) is list
    assert [cell_pair(k) for k in kids] == [(20, 4), (21, 4), (22, 4), (23, 4)]
    assert all(type(k) is QuadrelCell for k in kids)


def test_children_are_new_objects_each_call():
    cell = QuadrelCell(5, 3)
    a, b = cell.children(), cell.children()
    assert a is not b
    assert all(x is not y for x, y in zip(a, b))


def test_parent_clears_lowest_digit_in_place():
    parent = QuadrelCell(23, 4).parent()
    assert type(parent) is QuadrelCell
    assert cell_pair(parent) == (20, 3)
    assert QuadrelCell(5, 3).is_ancestor_of(QuadrelCell(23, 4))
    assert not QuadrelCell(20, 3).is_ancestor_of(QuadrelCell(23, 4))


def test_parent_is_new_object_each_call():
    cell = QuadrelCell(23, 4)
    assert cell.parent() is not cell.parent()
    assert cell_pair(cell) == (23, 4)


@pytest.mark.parametrize("level", list(range(1, 32)) + [0])
def test_parent_of_children(level):
    c = 0x9E3779B97F4A7C15
    kids = QuadrelCell(c, level).children()
    assert len(kids) == 4
    assert all(k.level == level + 1 for k in kids)
    parents = [k.parent() for k in kids]
    if level == 0:
        # The children of a level-0 cell are level-1 cells: no parent.
        assert parents == [None] * 4
    else:
        assert [cell_pair(p) for p in parents] == [((4 * c) % 2**64, level)] * 4


@pytest.mark.parametrize(
    "level, expected",
    [
        pytest.param(0, None, id="level-0"),
        pytest.param(1, None, id="level-1"),
        pytest.param(2, (4, 1), id="level-2"),
        pytest.param(U64_MAX, (4, U64_MAX - 1), id="level-max"),
    ],
)
def test_parent_by_level(level, expected):
    parent = QuadrelCell(7, level).parent()
    assert (None if parent is None else cell_pair(parent)) == expected


@pytest.mark.parametrize(
    "level, count",
    [(0, 4), (1, 4), (31, 4), (32, 0), (33, 0), (40, 0), (U64_MAX, 0)],
)
def test_children_by_level(level, count):
    kids = QuadrelCell(1, level).children()
    assert type(kids) is list
    assert len(kids) == count
    assert all(k.level == level + 1 for k in kids)


def test_children_drop_top_bits():
    kids = QuadrelCell(2**63 + 2**62 + 5, 3).children()
    assert [k.code for k in kids] == [20, 21, 22, 23]


def test_from_coords_cell_hierarchy():
    cell = QuadrelCell.from_coords(LNG, LAT, 32)
    assert cell.code == GRID32
    assert cell.children() == []
    parent = cell.parent()
    assert cell_pair(parent) == (GRID32, 31)
    assert cell_pair(parent.parent()) == (GRID32, 30)


@pytest.mark.parametrize("cell", [QuadrelCell(5, 3), QuadrelCell(0, 0), QuadrelCell(U64_MAX, 32), QuadrelCell(7, 40)],
                         ids=["5@3", "0@0", "max@32", "7@40"])
def test_cell_is_not_related_to_itself(cell):
    assert not cell.is_ancestor_of(cell)
    assert not cell.is_descendant_of(cell)
    assert not cell.is_adjacent_to(cell)


@pytest.mark.parametrize(
    "a, b, expected",
    [
        pytest.param((5, 3), (23, 4), True, id="5@3-of-23@4"),
        pytest.param((20, 3), (23, 4), False, id="20@3-not-of-23@4"),
        pytest.param((7, 0), (7, 32), True, id="difference-32-wraps-to-shift-0"),
        pytest.param((0, 0), (5, 32), False, id="0@0-not-of-5@32"),
        pytest.param((1, 0), (8, 33), False, id="difference-33-shift-2-mismatch"),
        pytest.param((1, 0), (7, 33), True, id="difference-33-wraps-to-shift-2"),
        pytest.param((0, 1), (2**62 - 1, 32), True, id="0@1-of-below-2**62"),
        pytest.param((0, 1), (0, 32), True, id="0@1-of-0@32"),
        pytest.param((0, 1), (2**62, 32), False, id="0@1-not-of-2**62"),
        pytest.param((23, 4), (5, 3), False, id="coarser-is-not-descendant"),
        pytest.param((5, 3), (5, 3), False, id="equal-levels"),
        pytest.param((1, 5), (1, 2), False, id="lower-level-other"),
        pytest.param((0, 0), (0, U64_MAX), True, id="difference-max"),
    ],
)
def test_ancestry_examples(a, b, expected):
    ca, cb = QuadrelCell(*a), QuadrelCell(*b)
    assert ca.is_ancestor_of(cb) is expected
    assert cb.is_descendant_of(ca) is expected


@pytest.mark.parametrize(
    "other, level, expected",
    [
        (21, 4, True), (22, 4, True), (24, 4, True), (28, 4, True),
        (19, 4, True), (18, 4, True), (16, 4, True), (12, 4, True),
        (20, 4, False), (23, 4, False), (17, 4, False), (25, 4, False),
        (26, 4, False), (27, 4, False), (36, 4, False), (4, 4, False),
        (21, 5, False), (21, 3, False),
    ],
    ids=lambda v: str(v),
)
def test_adjacency_examples(other, level, expected):
    a, b = QuadrelCell(20, 4), QuadrelCell(other, level)
    assert a.is_adjacent_to(b) is expected
    assert b.is_adjacent_to(a) is expected


def test_adjacency_at_range_ends():
    assert not QuadrelCell(0, 7).is_adjacent_to(QuadrelCell(U64_MAX, 7))
    assert QuadrelCell(U64_MAX, 7).is_adjacent_to(QuadrelCell(U64_MAX - 8, 7))


# --------------------------------------------------------------------------
# Properties against a pure-Python model
# --------------------------------------------------------------------------

def model_parent(code, level):
    if level < 2:
        return None
    return (code & ~3 & U64_MAX, level - 1)


def model_children(code, level):
    if level >= 32:
        return []
    base = (code << 2) & U64_MAX
    return [(base + d, level + 1) for d in range(4)]


def model_is_ancestor(c, level, c2, level2):
    if level2 <= level:
        return False
    shift = (2 * (level2 - level)) % 64
    return (c2 >> shift) == c


def model_is_adjacent(c, level, c2, level2):
    return level == level2 and abs(c - c2) in (1, 2, 4, 8)


codes = st.one_of(
    st.integers(0, U64_MAX),
    st.integers(0, 64),
    st.integers(U64_MAX - 64, U64_MAX),
)
levels = st.one_of(
    st.integers(0, 40),
    st.sampled_from([63, 64, 65, 2**32, 2**63, U64_MAX - 1, U64_MAX]),
    st.integers(0, U64_MAX),
)


@st.composite
def related_pairs(draw):
    """Two cells, often in a true ancestor relation or close together."""
    c = draw(codes)
    level = draw(levels)
    kind = draw(st.sampled_from(["random", "descendant", "neighbour", "same-level"]))
    if kind == "random":
        return (c, level), (draw(codes), draw(levels))
    if kind == "descendant":
        diff = draw(st.one_of(st.integers(1, 34), st.sampled_from([32, 33, 64, 65])))
        if level + diff > U64_MAX:
            level = U64_MAX - diff
        shift = (2 * diff) % 64
        low = draw(st.integers(0, (1 << shift) - 1)) if shift else 0
        c2 = ((c << shift) | low) & U64_MAX
        return (c, level), (c2, level + diff)
    if kind == "neighbour":
        delta = draw(st.integers(-10, 10))
        c2 = min(max(c + delta, 0), U64_MAX)
        return (c, level), (c2, level)
    return (c, level), (draw(codes), level)


@examples(300)
@given(related_pairs())
def test_descendant_is_ancestor_reversed(pair):
    (c1, l1), (c2, l2) = pair
    a, b = QuadrelCell(c1, l1), QuadrelCell(c2, l2)
    for x, y in ((a, b), (b, a)):
        assert x.is_descendant_of(y) == y.is_ancestor_of(x)


@examples(300)
@given(related_pairs())
def test_hierarchy_matches_model(pair):
    (c1, l1), (c2, l2) = pair
    a, b = QuadrelCell(c1, l1), QuadrelCell(c2, l2)
    assert a.is_ancestor_of(b) is model_is_ancestor(c1, l1, c2, l2)
    assert b.is_ancestor_of(a) is model_is_ancestor(c2, l2, c1, l1)
    assert a.is_descendant_of(b) is model_is_ancestor(c2, l2, c1, l1)
    assert a.is_adjacent_to(b) is model_is_adjacent(c1, l1, c2, l2)
    assert b.is_adjacent_to(a) is model_is_adjacent(c1, l1, c2, l2)
    parent = a.parent()
    assert (None if parent is None else cell_pair(parent)) == model_parent(c1, l1)
    assert [cell_pair(k) for k in a.children()] == model_children(c1, l1)
    # Nothing above changed either cell.
    assert cell_pair(a) == (c1, l1) and cell_pair(b) == (c2, l2)


@examples(300)
@given(codes, st.integers(0, 31))
def test_children_are_descendants(code, level):
    cell = QuadrelCell(code, level)
    for kid in cell.children():
        # Shifting a child back by one digit finds the cell, unless the top
        # two bits of the code were dropped on the way down.
        assert kid.is_descendant_of(cell) is (code < 2**62)
        assert cell.is_ancestor_of(kid) is (code < 2**62)


coords = st.one_of(
    st.floats(-180.0, 180.0),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.0, -0.0, LNG, LAT, 1e-300, -1e-300, 180.0, -180.0, 90.0, -90.0]),
)


@examples(300)
@given(coords, coords, levels)
def test_from_coords_matches_get_code(lng, lat, level):
    cell = QuadrelCell.from_coords(lng, lat, level)
    assert cell_pair(cell) == (quadrel.get_code(lng, lat, level), level)
    assert cell.to_string_py() == quadrel.to_string(cell.code, level)


@examples(300)
@given(codes, levels)
def test_to_string_py_matches_to_string(code, level):
    assert QuadrelCell(code, level).to_string_py() == quadrel.to_string(code, level)
