"""Tests of QuadrelCell: the object, its attributes, from_coords, text form,
and the hierarchy and adjacency methods.

The fixed tables pin down the examples worked out by hand; the properties
compare the class with the module functions (get_code, to_string) and with a
small pure-Python model of the 2-bit-digit arithmetic behind parent,
children, ancestry and adjacency.
"""

import weakref

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quadrel
from quadrel import QuadrelCell, QuadrelRegion

U64_MAX = 2**64 - 1
NAN = float("nan")
INF = float("inf")

PROPERTY = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])

# The running example: 76.233 E, 27.688 N.
LNG, LAT = 76.233, 27.688
GRID32 = 339638376531246140
GRID16 = 339638373020860416

METHOD_NAMES = [
    "from_coords",
    "to_string_py",
    "parent",
    "children",
    "is_ancestor_of",
    "is_descendant_of",
    "is_adjacent_to",
]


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


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_construction_through_index():
    assert cell_pair(QuadrelCell(Index(9), Index(2**64 - 1))) == (9, U64_MAX)


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        pytest.param((-1, 3), {}, OverflowError, None, id="negative-code"),
        pytest.param((2**64, 3), {}, OverflowError, None, id="code-2**64"),
        pytest.param((3, -1), {}, OverflowError, None, id="negative-level"),
        pytest.param((3, 2**64), {}, OverflowError, None, id="level-2**64"),
        pytest.param((1.5, 3), {}, TypeError, "argument 'code': ", id="float-code"),
        pytest.param((2.0, 3), {}, TypeError, "argument 'code': ", id="integral-float-code"),
        pytest.param(("5", 3), {}, TypeError, "argument 'code': ", id="str-code"),
        pytest.param((None, 3), {}, TypeError, "argument 'code': ", id="none-code"),
        pytest.param((5, 1.0), {}, TypeError, "argument 'level': ", id="float-level"),
        # code is converted first: level is not looked at.
        pytest.param((1.5, "x"), {}, TypeError, "argument 'code': ", id="code-checked-first"),
        pytest.param(
            (), {}, TypeError,
            "QuadrelCell.__new__() missing 2 required positional arguments: 'code' and 'level'",
            id="no-arguments",
        ),
        pytest.param(
            (5,), {}, TypeError,
            "QuadrelCell.__new__() missing 1 required positional argument: 'level'",
            id="missing-level",
        ),
        pytest.param(
            (1, 2, 3), {}, TypeError,
            "QuadrelCell.__new__() takes 2 positional arguments but 3 were given",
            id="too-many",
        ),
        pytest.param(
            (1,), {"code": 2}, TypeError,
            "QuadrelCell.__new__() got multiple values for argument 'code'",
            id="duplicate",
        ),
        pytest.param(
            (1, 2), {"x": 3}, TypeError,
            "QuadrelCell.__new__() got an unexpected keyword argument 'x'",
            id="unexpected-keyword",
        ),
    ],
)
def test_construction_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        QuadrelCell(*args, **kwargs)
    assert type(info.value) is exc
    text = str(info.value)
    if exc is OverflowError:
        assert "code" not in text and "level" not in text
    elif message.endswith(": "):
        assert text.startswith(message)
    else:
        assert text == message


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


@pytest.mark.parametrize("name", ["code", "level"])
@pytest.mark.parametrize(
    "value, exc, prefix",
    [
        pytest.param(-1, OverflowError, None, id="negative"),
        pytest.param(2**64, OverflowError, None, id="2**64"),
        pytest.param(1.0, TypeError, "argument '{}': ", id="float"),
        pytest.param("1", TypeError, "argument '{}': ", id="str"),
        pytest.param(None, TypeError, "argument '{}': ", id="none"),
    ],
)
def test_failed_attribute_write_keeps_old_value(name, value, exc, prefix):
    cell = QuadrelCell(5, 3)
    with pytest.raises(exc) as info:
        setattr(cell, name, value)
    assert type(info.value) is exc
    if prefix is not None:
        assert str(info.value).startswith(prefix.format(name))
    else:
        assert name not in str(info.value)
    assert cell_pair(cell) == (5, 3)


@pytest.mark.parametrize("name", ["code", "level"])
def test_delete_attribute(name):
    cell = QuadrelCell(5, 3)
    with pytest.raises(AttributeError, match=r"^can't delete attribute$"):
        delattr(cell, name)
    assert cell_pair(cell) == (5, 3)


@pytest.mark.parametrize("name", ["x", "__dict__", "codes", "__weakref__"])
def test_no_other_attributes_can_be_set(name):
    cell = QuadrelCell(5, 3)
    with pytest.raises(AttributeError):
        setattr(cell, name, 1)
    assert cell_pair(cell) == (5, 3)


def test_no_instance_dict():
    assert not hasattr(QuadrelCell(5, 3), "__dict__")


def test_attribute_reads_are_fresh_ints():
    cell = QuadrelCell(U64_MAX, U64_MAX)
    assert cell.code == U64_MAX and cell.level == U64_MAX
    assert cell.code >= 0


# --------------------------------------------------------------------------
# Type facts
# --------------------------------------------------------------------------

def test_identity_semantics():
    a, b = QuadrelCell(1, 2), QuadrelCell(1, 2)
    assert a != b
    assert not (a == b)
    assert a == a
    assert len({a, b}) == 2
    assert {a: 1, b: 2}[a] == 1


def test_no_subclassing():
    with pytest.raises(TypeError):
        type("Sub", (QuadrelCell,), {})


def test_no_weakref():
    with pytest.raises(TypeError):
        weakref.ref(QuadrelCell(1, 2))


def test_type_facts():
    assert QuadrelCell.__module__ == "builtins"
    assert QuadrelCell.__qualname__ == "QuadrelCell"
    assert QuadrelCell.__bases__ == (object,)
    assert QuadrelCell.__doc__ == ""
    assert QuadrelCell.__text_signature__ == "(code, level)"
    assert quadrel.QuadrelCell is QuadrelCell


def test_member_order():
    public = [n for n in vars(QuadrelCell) if not n.startswith("__")]
    assert public == ["code", "level"] + METHOD_NAMES


def test_no_special_operations_of_its_own():
    own = {n for n in vars(QuadrelCell) if n.startswith("__")}
    assert own <= {"__new__", "__doc__", "__module__", "__text_signature__"}
    assert "__new__" in own


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("from_coords", "(lng, lat, level)", "从经纬度创建Quadrel单元"),
        ("to_string_py", "($self)", "转换为字符串表示"),
        ("parent", "($self)", "获取父级单元（降低一级精度）"),
        ("children", "($self)", "获取子级单元（增加一级精度）"),
        ("is_ancestor_of", "($self, other)", "检查是否为另一个单元的祖先"),
        ("is_descendant_of", "($self, other)", "检查是否为另一个单元的后代"),
        ("is_adjacent_to", "($self, other)", "检查两个单元是否相邻"),
    ],
)
def test_method_signature_and_doc(name, signature, doc):
    method = getattr(QuadrelCell, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


@pytest.mark.parametrize("name", ["code", "level"])
def test_attribute_descriptors_have_no_doc(name):
    assert vars(QuadrelCell)[name].__doc__ in (None, "")


def test_from_coords_is_static():
    assert isinstance(vars(QuadrelCell)["from_coords"], staticmethod)
    # Through the class or an instance: same result, the instance is ignored.
    cell = QuadrelCell(1, 1)
    a = QuadrelCell.from_coords(LNG, LAT, 32)
    b = cell.from_coords(LNG, LAT, 32)
    assert type(b) is QuadrelCell
    assert cell_pair(a) == cell_pair(b) == (GRID32, 32)
    assert cell_pair(cell) == (1, 1)
    assert b is not cell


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
    "args, kwargs, exc, message",
    [
        pytest.param(("x", LAT, 32), {}, TypeError, "argument 'lng': ", id="str-lng"),
        pytest.param((LNG, None, 32), {}, TypeError, "argument 'lat': ", id="none-lat"),
        pytest.param((LNG, LAT, 32.0), {}, TypeError, "argument 'level': ", id="float-level"),
        pytest.param((None, None, None), {}, TypeError, "argument 'lng': ", id="lng-first"),
        pytest.param((LNG, LAT, -1), {}, OverflowError, None, id="negative-level"),
        pytest.param((2**2000, LAT, 1), {}, OverflowError, None, id="int-too-big-for-double"),
        pytest.param(
            (LNG,), {}, TypeError,
            "QuadrelCell.from_coords() missing 2 required positional arguments: 'lat' and 'level'",
            id="missing-two",
        ),
        pytest.param(
            (), {}, TypeError,
            "QuadrelCell.from_coords() missing 3 required positional arguments: 'lng', 'lat', and 'level'",
            id="missing-three",
        ),
        pytest.param(
            (1, 2, 3, 4), {}, TypeError,
            "QuadrelCell.from_coords() takes 3 positional arguments but 4 were given",
            id="too-many",
        ),
    ],
)
def test_from_coords_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        QuadrelCell.from_coords(*args, **kwargs)
    assert type(info.value) is exc
    if message is None:
        assert "argument" not in str(info.value)
    elif message.endswith(": "):
        assert str(info.value).startswith(message)
    else:
        assert str(info.value) == message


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


@pytest.mark.parametrize("method", ["is_ancestor_of", "is_descendant_of", "is_adjacent_to"])
def test_predicates_by_keyword(method):
    a, b = QuadrelCell(5, 3), QuadrelCell(21, 4)
    assert getattr(a, method)(other=b) is getattr(a, method)(b)


# --------------------------------------------------------------------------
# Argument errors of the methods
# --------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["is_ancestor_of", "is_descendant_of", "is_adjacent_to"])
@pytest.mark.parametrize(
    "other, tname",
    [(5, "int"), (None, "NoneType"), ("x", "str"), (QuadrelRegion(3), "QuadrelRegion")],
    ids=["int", "None", "str", "region"],
)
def test_other_must_be_a_cell(method, other, tname):
    cell = QuadrelCell(5, 3)
    with pytest.raises(TypeError) as info:
        getattr(cell, method)(other)
    assert str(info.value) == f"argument 'other': '{tname}' object cannot be converted to 'QuadrelCell'"
    assert cell_pair(cell) == (5, 3)


@pytest.mark.parametrize("method", ["is_ancestor_of", "is_descendant_of", "is_adjacent_to"])
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        pytest.param((), {}, "QuadrelCell.{}() missing 1 required positional argument: 'other'", id="missing"),
        pytest.param(
            ("A", "B"), {}, "QuadrelCell.{}() takes 1 positional arguments but 2 were given", id="too-many"
        ),
        pytest.param(("A",), {"other": "A"}, "QuadrelCell.{}() got multiple values for argument 'other'",
                     id="duplicate"),
        pytest.param((), {"cell": "A"}, "QuadrelCell.{}() got an unexpected keyword argument 'cell'",
                     id="unexpected-keyword"),
    ],
)
def test_predicate_matching_errors(method, args, kwargs, message):
    cell = QuadrelCell(5, 3)
    sub = lambda v: cell if v == "A" else v  # noqa: E731
    with pytest.raises(TypeError) as info:
        getattr(cell, method)(*map(sub, args), **{k: sub(v) for k, v in kwargs.items()})
    assert str(info.value) == message.format(method)


@pytest.mark.parametrize("method", ["to_string_py", "parent", "children"])
@pytest.mark.parametrize(
    "args, kwargs",
    [((1,), {}), ((None,), {}), ((), {"x": 1})],
    ids=["int", "None", "keyword"],
)
def test_methods_without_arguments_refuse_any(method, args, kwargs):
    with pytest.raises(TypeError):
        getattr(QuadrelCell(5, 3), method)(*args, **kwargs)


@pytest.mark.parametrize(
    "method, args",
    [("to_string_py", ()), ("parent", ()), ("children", ()), ("is_adjacent_to", (QuadrelCell(1, 3),))],
    ids=["to_string_py", "parent", "children", "is_adjacent_to"],
)
@pytest.mark.parametrize("receiver", [QuadrelRegion(3), 5], ids=["region", "int"])
def test_methods_refuse_foreign_receiver(method, args, receiver):
    with pytest.raises(TypeError):
        getattr(QuadrelCell, method)(receiver, *args)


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


@PROPERTY
@given(related_pairs())
def test_descendant_is_ancestor_reversed(pair):
    (c1, l1), (c2, l2) = pair
    a, b = QuadrelCell(c1, l1), QuadrelCell(c2, l2)
    for x, y in ((a, b), (b, a)):
        assert x.is_descendant_of(y) == y.is_ancestor_of(x)


@PROPERTY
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


@PROPERTY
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


@PROPERTY
@given(coords, coords, levels)
def test_from_coords_matches_get_code(lng, lat, level):
    cell = QuadrelCell.from_coords(lng, lat, level)
    assert cell_pair(cell) == (quadrel.get_code(lng, lat, level), level)
    assert cell.to_string_py() == quadrel.to_string(cell.code, level)


@PROPERTY
@given(codes, levels)
def test_to_string_py_matches_to_string(code, level):
    assert QuadrelCell(code, level).to_string_py() == quadrel.to_string(code, level)
