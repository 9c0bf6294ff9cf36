"""The call frame's contract, over every public callable of quadrel and
spatial_analysis: argument matching and its messages, the "argument 'NAME': "
prefix of conversion TypeErrors, out-of-range integers, receivers, static
methods, attribute reads, writes and deletes, text signatures, documentation
texts, the type facts of the two classes, and reference counts on the paths
of success and of every failure.

The callables, their signatures and their documentation texts come from
support.SURFACE; each callable's parameter names from its own
__text_signature__; the kind of a parameter (and so a valid value, the same
value through conversion hooks, a value of the wrong type and values out of
range) from KINDS below, by parameter name. Adding a function to the surface
means one SURFACE row and, for a parameter name not seen before, one
PARAMETER_KINDS entry.
"""

import contextlib
import ctypes
import gc
import inspect
import io
import operator
import re
import sys
import tracemalloc
import types
import weakref
from decimal import Decimal

import pytest

import quadrel
import spatial_analysis
from quadrel import QuadrelCell, QuadrelRegion
from support import (
    GRID32, LNG_CODE, SURFACE, Around, Index, Real, raises_abort, raises_exactly, raising, region,
    assert_refcounts_stable, assert_usable, lookup, parameters, run_calls, surface,
)

# --------------------------------------------------------------------------
# Parameter kinds
# --------------------------------------------------------------------------

# The interpreter's own conversions, called directly: the messages of the
# float and unsigned conversions are the interpreter's, passed on as they are
# (the unsigned one is the C `unsigned long` conversion, 64 bits here).
_AS_DOUBLE = ctypes.pythonapi.PyFloat_AsDouble
_AS_DOUBLE.argtypes, _AS_DOUBLE.restype = [ctypes.py_object], ctypes.c_double
_AS_U64 = ctypes.pythonapi.PyLong_AsUnsignedLong
_AS_U64.argtypes, _AS_U64.restype = [ctypes.py_object], ctypes.c_ulong
assert ctypes.sizeof(ctypes.c_ulong) == 8


def as_double(value):
    return _AS_DOUBLE(value)


def as_u64(value):
    return _AS_U64(value if isinstance(value, int) else operator.index(value))


def interpreter_message(convert, value):
    """The message of the exception the interpreter's conversion raises."""
    try:
        convert(value)
    except (TypeError, OverflowError) as exc:
        return str(exc)
    raise AssertionError(f"{value!r} converts")


def refused(target):
    """The frame's message for an object that is not of the wanted type."""
    return lambda value: f"'{type(value).__qualname__}' object cannot be converted to '{target}'"


U32_RANGE = "out of range integral type conversion attempted"
# A str is refused as a sequence; the name it is not extracted to is free.
NOT_FROM_STR = Around("Can't extract `str` to `", "`")


class Kind:
    """One kind of parameter.

    value()       a valid argument, a new object each time
    hooked()      the same value reached through __index__/__float__
                  (None where no conversion hook applies)
    refused(v)    the message of the TypeError for v of a wrong type
    wrong         more (value, message) pairs for TypeErrors; a message
                  may be an Around
    out_of_range  (value, message) pairs for OverflowErrors
    with_hook(h)  an argument whose conversion runs the hook object h
    """

    def __init__(self, value, hooked, refused, wrong=(), out_of_range=(), with_hook=None):
        self.value, self.hooked, self.refused, self.wrong = value, hooked, refused, list(wrong)
        self.out_of_range, self.with_hook = out_of_range, with_hook


def number(convert, value, hooked, wrong, out_of_range, extra_range=()):
    """A kind converted by the interpreter's own conversion: its messages."""
    return Kind(value, hooked, lambda v: interpreter_message(convert, v),
                [(v, interpreter_message(convert, v)) for v in wrong],
                [(v, interpreter_message(convert, v)) for v in out_of_range] + list(extra_range),
                lambda h: h)


def fresh(value):
    """A new int or float object equal to value (not a shared constant)."""
    return type(value)(str(value))


SEQUENCE = refused("Sequence")
KINDS = {
    "double": number(as_double, lambda: fresh(0.25), lambda: Real(fresh(0.25)),
                     ["1", None, [1.0], 1j, Real("7")], [10**400, Index(10**400)]),
    "u64": number(as_u64, lambda: fresh(GRID32), lambda: Index(fresh(GRID32)),
                  [1.0, 1.5, "1", None, Decimal(1), Index("7")], [-1, 2**64, Index(-1)]),
    "u32": number(as_u64, lambda: fresh(LNG_CODE), lambda: Index(fresh(LNG_CODE)),
                  [1.0, None, "1"], [-1, 2**64], [(2**32, U32_RANGE), (2**64 - 1, U32_RANGE), (Index(2**32), U32_RANGE)]),
    "codes": Kind(
        lambda: [fresh(1000003), fresh(1000001)], lambda: [Index(1000003), Index(1000001)], SEQUENCE,
        [("123", NOT_FROM_STR), ("", NOT_FROM_STR), (5, SEQUENCE(5)), ({1, 2}, SEQUENCE({1})),
         (frozenset({1}), SEQUENCE(frozenset())), ({1: 2}, SEQUENCE({})), (None, SEQUENCE(None)),
         (iter([1]), SEQUENCE(iter([]))), ([1, 2.0], interpreter_message(as_u64, 2.0)),
         (["1"], interpreter_message(as_u64, "1"))],
        [([1, -1], interpreter_message(as_u64, -1)), ([2**64], interpreter_message(as_u64, 2**64))],
        lambda h: [1, h]),
    "points": Kind(
        lambda: [(fresh(0.25), fresh(0.5))], lambda: [(Real(0.25), Real(0.5))], SEQUENCE,
        [([[116.2, 39.8]], refused("PyTuple")([])), ("ab", NOT_FROM_STR), (5, SEQUENCE(5)),
         ({(1.0, 2.0)}, SEQUENCE(set())), ([("a", 1.0)], interpreter_message(as_double, "a")),
         ([(1.0, None)], interpreter_message(as_double, None)), ([None], refused("PyTuple")(None))],
        [([(10**400, 0.0)], interpreter_message(as_double, 10**400))],
        lambda h: [(0.0, h)]),
    "set": Kind(
        lambda: {fresh(1000003), fresh(1000001)}, lambda: {Index(1000003), Index(1000001)}, refused("PySet"),
        [(v, refused("PySet")(v)) for v in ([1, 2], (1,), {1: 1}, None, "12", range(3))]
        + [({1.5}, interpreter_message(as_u64, 1.5)), (frozenset({"a"}), interpreter_message(as_u64, "a"))],
        [({1, -1}, interpreter_message(as_u64, -1)), ({2**64}, interpreter_message(as_u64, 2**64))],
        lambda h: {h}),
    "region": Kind(lambda: region(9, [2, 3, 4]), None, refused("QuadrelRegion"),
                   [(v, refused("QuadrelRegion")(v)) for v in (5, None, "x", QuadrelCell(1, 10), {1}, [1, 2])]),
    "cell": Kind(lambda: QuadrelCell(21, 4), None, refused("QuadrelCell"),
                 [(v, refused("QuadrelCell")(v)) for v in (5, None, "x", QuadrelRegion(3))]),
}

PARAMETER_KINDS = {
    **dict.fromkeys(["lng", "lat", "dec", "min_lng", "min_lat", "max_lng", "max_lat"], "double"),
    **dict.fromkeys(["precision", "code", "level", "m"], "u64"),
    **dict.fromkeys(["x", "a"], "u32"),
    **dict.fromkeys(["region", "region1", "region2", "universe"], "region"),
    "codes": "codes",
    "points": "points",
}

RECEIVERS = {"QuadrelCell": lambda: QuadrelCell(5, 3), "QuadrelRegion": lambda: region(9, [1, 2, 3])}
CLASSES = {"QuadrelCell": QuadrelCell, "QuadrelRegion": QuadrelRegion}
BUILDING = ["intersection", "union", "difference", "symmetric_difference", "complement"]

# A value no parameter accepts: matching must fail before it is looked at.
UNCONVERTIBLE = object()


def kind_of(name, parameter):
    if parameter == "other":
        return "cell" if name.startswith("QuadrelCell.") else "region"
    if name == "QuadrelRegion.codes":
        return "set"  # the attribute takes a set; from_codes takes a sequence
    return PARAMETER_KINDS[parameter]


def kinds(name):
    return [KINDS[kind_of(name, p)] for p in parameters(name)]


def attribute_kind(name):
    return KINDS[kind_of(name, name.rpartition(".")[2])]


def attribute_site(name):
    """(a fresh receiver, the attribute's name, its kind)."""
    owner, _, attribute = name.rpartition(".")
    return RECEIVERS[owner](), attribute, attribute_kind(name)


def message_name(name):
    """How messages name a callable: "f()", "Class.f()", "Class.__new__()"."""
    kind = SURFACE[name][0]
    member = name.rpartition(".")[2]
    if kind == "constructor":
        return f"{name}.__new__()"
    if kind == "function":
        return f"{member}()"
    return f"{name}()"


def bind(name):
    """(callable, receiver): a fresh receiver for methods, else None."""
    kind = SURFACE[name][0]
    if kind == "method":
        owner, _, member = name.rpartition(".")
        receiver = RECEIVERS[owner]()
        return getattr(receiver, member), receiver
    return lookup(name), None


def snapshot(obj):
    """What a failed call must leave unchanged: a region's level and codes, a
    cell's code and level; containers item by item."""
    if isinstance(obj, QuadrelRegion):
        return ("region", obj.level, frozenset(obj.codes))
    if isinstance(obj, QuadrelCell):
        return ("cell", obj.code, obj.level)
    if isinstance(obj, (list, tuple)):
        return [snapshot(x) for x in obj]
    return obj


WITH_PARAMETERS = [n for n in surface("function", "constructor", "static", "method") if parameters(n)]
WITHOUT_PARAMETERS = [n for n in surface("method") if not parameters(n)]
ATTRIBUTES = surface("attribute")


# --------------------------------------------------------------------------
# Argument matching
# --------------------------------------------------------------------------

def listing(names):
    quoted = [f"'{n}'" for n in names]
    if len(quoted) <= 2:
        return " and ".join(quoted)
    return ", ".join(quoted[:-1]) + ", and " + quoted[-1]


def missing(f, names):
    s = "" if len(names) == 1 else "s"
    return f"{f} missing {len(names)} required positional argument{s}: {listing(names)}"


def matching_cases(name):
    """(id, args, kwargs, message) for every way matching fails."""
    f, params, n = message_name(name), parameters(name), len(parameters(name))
    u = UNCONVERTIBLE
    every = {p: u for p in params}
    yield "too-many", (u,) * (n + 1), {}, f"{f} takes {n} positional arguments but {n + 1} were given"
    yield ("too-many-then-keywords", (u,) * (n + 2), {params[0]: u, "bogus": u},
           f"{f} takes {n} positional arguments but {n + 2} were given")
    for given in range(n):
        yield f"missing-after-{given}-positional", (u,) * given, {}, missing(f, params[given:])
    for i, p in enumerate(params):
        others = {q: u for q in reversed(params) if q != p}
        if others:
            yield f"missing-only-{p}", (), others, missing(f, [p])
        yield f"multiple-{p}", (u,) * (i + 1), {p: u}, f"{f} got multiple values for argument '{p}'"
    if n > 1:
        yield "missing-all-but-last", (), {params[-1]: u}, missing(f, params[:-1])
    yield "unexpected", (u,) * n, {"bogus": u}, f"{f} got an unexpected keyword argument 'bogus'"
    # a parameter name of other callables is no name of this one
    foreign = next(p for p in ["other", "level", "code"] if p not in params)
    yield "unexpected-foreign", (u,) * n, {foreign: u}, f"{f} got an unexpected keyword argument '{foreign}'"
    yield "unexpected-after-valid", (), {**every, "bogus": u}, f"{f} got an unexpected keyword argument 'bogus'"
    yield "unexpected-before-missing", (), {"bogus": u}, f"{f} got an unexpected keyword argument 'bogus'"
    # keywords are taken in the caller's order: the first failing one wins
    yield ("first-failing-keyword-multiple", (u,), {params[0]: u, "bogus": u},
           f"{f} got multiple values for argument '{params[0]}'")
    yield ("first-failing-keyword-unexpected", (u,), {"bogus": u, params[0]: u},
           f"{f} got an unexpected keyword argument 'bogus'")


# The wording, written out: pins the generated messages above.
WORDING = {
    "missing-1": ("dec2code", (1.0,), {}, "dec2code() missing 1 required positional argument: 'precision'"),
    "missing-2": ("to_string", (), {}, "to_string() missing 2 required positional arguments: 'code' and 'level'"),
    "missing-3": ("get_code", (), {}, "get_code() missing 3 required positional arguments: 'lng', 'lat', and 'precision'"),
    "missing-after-keyword": ("get_code", (1.0,), {"lat": 2.0}, "get_code() missing 1 required positional argument: 'precision'"),
    "missing-first-and-last": ("get_code", (), {"lat": 1.0}, "get_code() missing 2 required positional arguments: 'lng' and 'precision'"),
    "missing-constructor": ("QuadrelCell", (), {}, "QuadrelCell.__new__() missing 2 required positional arguments: 'code' and 'level'"),
    "missing-static": ("QuadrelRegion.from_rectangle", (0.0, 0.0), {}, "QuadrelRegion.from_rectangle() missing 3 required positional arguments: 'max_lng', 'max_lat', and 'level'"),
    "missing-method": ("QuadrelRegion.contains_point", (), {}, "QuadrelRegion.contains_point() missing 2 required positional arguments: 'lng' and 'lat'"),
    "missing-second-module": ("spatial_analysis.overlap_ratio", (), {"region2": None}, "overlap_ratio() missing 1 required positional argument: 'region1'"),
    "too-many-1-parameter": ("code2dec", (1, 2), {}, "code2dec() takes 1 positional arguments but 2 were given"),
    "too-many-before-keywords": ("dec2code", (1.0, 32, 5), {"precision": 5}, "dec2code() takes 2 positional arguments but 3 were given"),
    "too-many-constructor": ("QuadrelRegion", (1, 2), {}, "QuadrelRegion.__new__() takes 1 positional arguments but 2 were given"),
    "too-many-method": ("QuadrelRegion.add_point", (1.0, 2.0, 3.0), {}, "QuadrelRegion.add_point() takes 2 positional arguments but 3 were given"),
    "multiple": ("dec2code", (1.0,), {"dec": 2.0}, "dec2code() got multiple values for argument 'dec'"),
    "multiple-method": ("QuadrelCell.is_ancestor_of", (None,), {"other": None}, "QuadrelCell.is_ancestor_of() got multiple values for argument 'other'"),
    "unexpected": ("dec2code", (1.0, 32), {"level": 3}, "dec2code() got an unexpected keyword argument 'level'"),
    "unexpected-static": ("QuadrelRegion.from_codes", ([1], 5), {"x": 1}, "QuadrelRegion.from_codes() got an unexpected keyword argument 'x'"),
    "unexpected-non-ascii": ("code2dec", (), {"über": 1}, "code2dec() got an unexpected keyword argument 'über'"),
    "unexpected-wrong-case": ("code2dec", (), {"X": 1}, "code2dec() got an unexpected keyword argument 'X'"),
    "unexpected-lone-surrogate": ("code2dec", (), {"x\ud800": 1}, "code2dec() got an unexpected keyword argument 'x\ud800'"),
    "unexpected-non-ascii-prefix": ("to_string", (), {"codé": 1}, "to_string() got an unexpected keyword argument 'codé'"),
    "unexpected-second-module": ("spatial_analysis.compactness", (), {"regions": None}, "compactness() got an unexpected keyword argument 'regions'"),
}

MATCHING = {f"{name}-{case}": (name, args, kwargs, message)
            for name in WITH_PARAMETERS for case, args, kwargs, message in matching_cases(name)}


@pytest.mark.parametrize("name, args, kwargs, message", [*WORDING.values(), *MATCHING.values()],
                         ids=[*WORDING, *MATCHING])
def test_matching_errors(name, args, kwargs, message):
    call, receiver = bind(name)
    before = snapshot(receiver)
    with raises_exactly(TypeError, message):
        call(*args, **kwargs)
    assert snapshot(receiver) == before


class Name(str):
    """A keyword name of a str subclass."""


@pytest.mark.parametrize("make", [
    lambda name: "".join(list(name)),              # equal, but not the interned object
    lambda name: Name(name),                       # a str subclass
], ids=["built", "subclass"])
def test_keyword_names_made_at_run_time_fill_parameters(make):
    assert quadrel.dec2code(**{make("precision"): 32, make("dec"): 76.233}) == 639358566
    with raises_exactly(TypeError, "dec2code() got multiple values for argument 'dec'"):
        quadrel.dec2code(1.0, **{make("dec"): 2.0})


@pytest.mark.parametrize("name", WITH_PARAMETERS)
def test_positional_keyword_and_hooked_arguments_agree(name):
    """Keywords in any order, and values reached through conversion hooks,
    give what plain positional values give."""
    params = parameters(name)

    def outcome(style):
        call, receiver = bind(name)
        values = [(k.hooked or k.value)() if style == "hooked" else k.value() for k in kinds(name)]
        if style == "keywords-reversed":
            result = call(**dict(reversed(list(zip(params, values)))))
        elif style == "mixed":
            result = call(*values[:1], **dict(zip(params[1:], values[1:])))
        else:
            result = call(*values)
        return snapshot(result), snapshot(receiver)

    expected = outcome("positional")
    for style in ("keywords-reversed", "mixed", "hooked"):
        assert outcome(style) == expected, style


# --------------------------------------------------------------------------
# Conversion failures
# --------------------------------------------------------------------------

CONVERSION_SITES = [(name, i) for name in WITH_PARAMETERS for i in range(len(parameters(name)))]
SITE_IDS = [f"{name}-{parameters(name)[i]}" for name, i in CONVERSION_SITES]


def call_with(name, position, replace, keywords=False, later=None):
    """Calls name with valid values, the one at position replaced; later
    positions replaced by `later` when given. Returns (callable, receiver,
    arguments) without calling when keywords is None."""
    call, receiver = bind(name)
    values = [k.value() for k in kinds(name)]
    values[position] = replace
    if later is not None:
        values[position + 1:] = [later] * (len(values) - position - 1)
    if keywords:
        params = parameters(name)
        return lambda: call(**dict(reversed(list(zip(params, values))))), receiver, values
    return lambda: call(*values), receiver, values


@pytest.mark.parametrize("name, position", CONVERSION_SITES, ids=SITE_IDS)
@pytest.mark.parametrize("style", ["positional", "keywords-reversed", "later-ones-wrong-too"])
def test_wrong_type_names_the_parameter(name, position, style):
    param, kind = parameters(name)[position], kinds(name)[position]
    later = UNCONVERTIBLE if style == "later-ones-wrong-too" else None
    call, receiver, values = call_with(name, position, UNCONVERTIBLE, style == "keywords-reversed", later)
    before = snapshot([receiver, *values])
    with raises_exactly(TypeError, f"argument '{param}': {kind.refused(UNCONVERTIBLE)}"):
        call()
    assert snapshot([receiver, *values]) == before


def assert_message(text, expected):
    if isinstance(expected, Around):
        expected.middle(text)
    else:
        assert text == expected


WRONG = [(name, i, value, message) for name, i in CONVERSION_SITES for value, message in kinds(name)[i].wrong]


@pytest.mark.parametrize("name, position, value, message", WRONG,
                         ids=[f"{n}-{parameters(n)[i]}-{v!r:.20}" for n, i, v, _ in WRONG])
def test_wrong_values_name_the_parameter(name, position, value, message):
    param = parameters(name)[position]
    call, receiver, _ = call_with(name, position, value)
    before = snapshot(receiver)
    with raises_exactly(TypeError, prefix=f"argument '{param}': ") as info:
        call()
    assert_message(str(info.value).removeprefix(f"argument '{param}': "), message)
    assert snapshot(receiver) == before


OUT_OF_RANGE = [(name, i, value, message) for name, i in CONVERSION_SITES
                for value, message in kinds(name)[i].out_of_range]


@pytest.mark.parametrize("name, position, value, message", OUT_OF_RANGE,
                         ids=[f"{n}-{parameters(n)[i]}-{v!r:.20}" for n, i, v, _ in OUT_OF_RANGE])
def test_out_of_range_raises_overflow_without_parameter_name(name, position, value, message):
    call, receiver, _ = call_with(name, position, value)
    before = snapshot(receiver)
    with raises_exactly(OverflowError, message) as info:
        call()
    assert not any(f"'{p}'" in str(info.value) for p in parameters(name))
    assert snapshot(receiver) == before


class CustomTypeError(TypeError):
    pass


HOOK_SITES = [(name, i) for name, i in CONVERSION_SITES if kinds(name)[i].with_hook] + [
    (name, None) for name in ATTRIBUTES]
HOOK_IDS = [f"{n}-{parameters(n)[i]}" if i is not None else n for n, i in HOOK_SITES]


def call_with_hook(name, position, hook):
    """(call, receiver, parameter name) for a call whose argument at position
    (or, for an attribute, whose written value) converts through hook."""
    if position is None:
        receiver, attribute, kind = attribute_site(name)
        return lambda: setattr(receiver, attribute, kind.with_hook(hook)), receiver, attribute
    kind = kinds(name)[position]
    call, receiver, _ = call_with(name, position, kind.with_hook(hook))
    return call, receiver, parameters(name)[position]


@pytest.mark.parametrize("name, position", HOOK_SITES, ids=HOOK_IDS)
@pytest.mark.parametrize(
    "exc, message",
    [(TypeError("boom"), "boom"), (TypeError("a", "b"), "('a', 'b')"), (TypeError(), "")],
    ids=["message", "two-args", "empty"],
)
def test_type_error_from_a_hook_is_prefixed(name, position, exc, message):
    call, receiver, param = call_with_hook(name, position, raising(exc))
    before = snapshot(receiver)
    with raises_exactly(TypeError, f"argument '{param}': {message}") as info:
        call()
    assert info.value is not exc
    assert info.value.__cause__ is None
    assert snapshot(receiver) == before
    assert_usable(receiver)


@pytest.mark.parametrize("name, position", HOOK_SITES, ids=HOOK_IDS)
def test_prefixed_type_error_keeps_the_cause(name, position):
    cause = KeyError("k")
    exc = TypeError("x")
    exc.__cause__ = cause  # as `raise TypeError("x") from KeyError("k")` does
    call, receiver, param = call_with_hook(name, position, raising(exc))
    with raises_exactly(TypeError, f"argument '{param}': x") as info:
        call()
    assert info.value.__cause__ is cause
    assert_usable(receiver)


@pytest.mark.parametrize("name, position", HOOK_SITES, ids=HOOK_IDS)
@pytest.mark.parametrize(
    "exc",
    [CustomTypeError("sub"), ValueError("value"), RuntimeError("runtime"), OverflowError("over"),
     KeyError("key"), ZeroDivisionError("zero")],
    ids=["TypeError-subclass", "ValueError", "RuntimeError", "OverflowError", "KeyError", "ZeroDivisionError"],
)
def test_other_exceptions_from_a_hook_pass_unchanged(name, position, exc):
    call, receiver, _ = call_with_hook(name, position, raising(exc))
    before = snapshot(receiver)
    with pytest.raises(BaseException) as info:
        call()
    assert info.value is exc
    assert "argument" not in str(info.value)
    assert snapshot(receiver) == before
    assert_usable(receiver)


# --------------------------------------------------------------------------
# Receivers and static methods
# --------------------------------------------------------------------------

@pytest.mark.parametrize("name", surface("method"))
@pytest.mark.parametrize("foreign", ["int", "other-class"])
def test_method_refuses_a_foreign_receiver(name, foreign):
    owner, _, member = name.rpartition(".")
    other = next(c for c in RECEIVERS if c != owner)
    receiver = 5 if foreign == "int" else RECEIVERS[other]()
    with raises_exactly(TypeError):
        getattr(CLASSES[owner], member)(receiver, *[k.value() for k in kinds(name)])


@pytest.mark.parametrize("name", WITHOUT_PARAMETERS)
@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((None,), {}), ((), {"x": 1})], ids=["int", "None", "keyword"])
def test_method_without_parameters_refuses_arguments(name, args, kwargs):
    call, receiver = bind(name)
    before = snapshot(receiver)
    with raises_exactly(TypeError):
        call(*args, **kwargs)
    assert snapshot(receiver) == before


@pytest.mark.parametrize("name", surface("static"))
def test_static_method_through_an_instance(name):
    owner, _, member = name.rpartition(".")
    cls = CLASSES[owner]
    assert isinstance(vars(cls)[member], staticmethod)
    instance = RECEIVERS[owner]()
    before = snapshot(instance)
    through_class = getattr(cls, member)(*[k.value() for k in kinds(name)])
    through_instance = getattr(instance, member)(*[k.value() for k in kinds(name)])
    assert type(through_instance) is cls and through_instance is not instance
    assert snapshot(through_instance) == snapshot(through_class)
    assert snapshot(instance) == before


# --------------------------------------------------------------------------
# Attributes
# --------------------------------------------------------------------------

@pytest.mark.parametrize("name", ATTRIBUTES)
@pytest.mark.parametrize("style", ["plain", "hooked"])
def test_attribute_write_then_read(name, style):
    receiver, attribute, kind = attribute_site(name)
    value = kind.value()
    written = kind.hooked() if style == "hooked" else value
    owner = name.rpartition(".")[0]
    others = [a.rpartition(".")[2] for a in ATTRIBUTES if a.startswith(owner + ".") and a != name]
    kept = {a: getattr(receiver, a) for a in others}
    setattr(receiver, attribute, written)
    read = getattr(receiver, attribute)
    assert type(read) is type(value)
    assert read == value
    if isinstance(read, set):  # a new set on every read, not a view
        read.add(12345)
        assert getattr(receiver, attribute) == value
    assert {a: getattr(receiver, a) for a in others} == kept
    assert_usable(receiver)


ATTRIBUTE_WRONG = [(name, value, message) for name in ATTRIBUTES for value, message in [
    (UNCONVERTIBLE, attribute_kind(name).refused(UNCONVERTIBLE)), *attribute_kind(name).wrong]]


@pytest.mark.parametrize("name, value, message", ATTRIBUTE_WRONG,
                         ids=[f"{n}-{v!r:.20}" for n, v, _ in ATTRIBUTE_WRONG])
def test_attribute_write_of_the_wrong_type_changes_nothing(name, value, message):
    receiver, attribute, kind = attribute_site(name)
    before = snapshot(receiver)
    with raises_exactly(TypeError, prefix=f"argument '{attribute}': ") as info:
        setattr(receiver, attribute, value)
    assert_message(str(info.value).removeprefix(f"argument '{attribute}': "), message)
    assert snapshot(receiver) == before


ATTRIBUTE_RANGES = [(name, value, message) for name in ATTRIBUTES for value, message in attribute_kind(name).out_of_range]


@pytest.mark.parametrize("name, value, message", ATTRIBUTE_RANGES,
                         ids=[f"{n}-{v!r:.20}" for n, v, _ in ATTRIBUTE_RANGES])
def test_attribute_write_out_of_range_changes_nothing(name, value, message):
    receiver, attribute, _ = attribute_site(name)
    before = snapshot(receiver)
    with raises_exactly(OverflowError, message):
        setattr(receiver, attribute, value)
    assert snapshot(receiver) == before


@pytest.mark.parametrize("name", ATTRIBUTES)
def test_attribute_delete_is_refused(name):
    receiver, attribute, _ = attribute_site(name)
    before = snapshot(receiver)
    with raises_exactly(AttributeError, "can't delete attribute"):
        delattr(receiver, attribute)
    assert snapshot(receiver) == before


# --------------------------------------------------------------------------
# Text signatures, documentation texts, the modules
# --------------------------------------------------------------------------

@pytest.mark.parametrize("name", list(SURFACE))
def test_signature_and_documentation_text(name):
    kind, signature, doc = SURFACE[name]
    obj = lookup(name)
    text = (obj.__doc__ or "") if kind == "attribute" else obj.__doc__
    if isinstance(doc, Around):
        doc.middle(text)
    else:
        assert text == doc
    if kind == "attribute":
        return
    assert obj.__text_signature__ == signature
    shown = list(inspect.signature(bind(name)[0]).parameters.values())
    assert [p.name for p in shown] == parameters(name)
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in shown)


# The usage examples inside three documentation texts: the lines each must
# print, and calls (with bound arguments) it must make.
EXAMPLES = {
    "code2dec": (["76.233", "639358566", "76.23299994574653"],
                 [("dec2code", (76.233, 32)), ("code2dec", (LNG_CODE,))]),
    "split_by_bits": (["split_by_bits 293861272910566420"],
                      [("dec2code", (76.233, 32)), ("split_by_bits", (LNG_CODE,))]),
    "un_magic_bits": (["- Longitude: 639358566, Latitude: 231900774",
                       "- Longitude: 76.23299994574653, Latitude: 27.68799994574653"],
                      [("un_magic_bits", (GRID32,)), ("code2dec", (LNG_CODE,)), ("code2dec", (231900774,))]),
}


def run_example(source, monkeypatch):
    """Runs a documentation example against a recording stand-in for quadrel."""
    calls = []
    recorder = types.ModuleType("quadrel")
    for name in surface("function"):
        fn = lookup(name)
        signature = inspect.signature(fn)

        def recorded(*args, _fn=fn, _name=fn.__name__, _sig=signature, **kwargs):
            bound = _sig.bind(*args, **kwargs)
            calls.append((_name, tuple(bound.arguments.values())))
            return _fn(*args, **kwargs)

        setattr(recorder, fn.__name__, recorded)
    recorder.__all__ = quadrel.__all__[:8]
    monkeypatch.setitem(sys.modules, "quadrel", recorder)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(source, "<documentation example>", "exec"), {"__name__": "__example__"})
    return out.getvalue(), calls


@pytest.mark.parametrize("name", list(EXAMPLES))
def test_documentation_example_runs_and_prints_what_it_says(monkeypatch, name):
    printed, expected_calls = EXAMPLES[name]
    middle = SURFACE[name][2].middle(lookup(name).__doc__)
    match = re.fullmatch(r"```python\n(.*\n)```", middle, re.DOTALL)
    assert match, f"not one fenced python block: {middle!r}"
    output, calls = run_example(match.group(1), monkeypatch)
    assert output.splitlines() == printed
    assert all(line in SURFACE[name][2].suffix for line in printed)  # what the text says it prints
    for expected in expected_calls:
        assert expected in calls


@pytest.mark.parametrize("name", surface("function"))
def test_functions_are_builtins_bound_to_their_module(name):
    fn = lookup(name)
    module = spatial_analysis if name.startswith("spatial_analysis.") else quadrel
    assert type(fn) is types.BuiltinFunctionType
    assert fn.__name__ == name.rpartition(".")[2]
    assert fn.__module__ == module.__name__
    assert fn.__self__ is module


@pytest.mark.parametrize("module, names", [
    (quadrel, ["get_code", "decode_by_mortix", "dec2code", "code2dec", "split_by_bits", "to_string",
               "un_magic_bits", "merge_by_bits", "QuadrelCell", "QuadrelRegion", "spatial_analysis"]),
    (spatial_analysis, ["jaccard_similarity", "overlap_ratio", "compactness"]),
], ids=["quadrel", "spatial_analysis"])
def test_module_surface(module, names):
    assert module.__name__ == ("quadrel" if module is quadrel else "spatial_analysis")
    assert module.__doc__ == ""
    assert type(module.__all__) is list
    assert module.__all__ == names
    assert all(hasattr(module, name) for name in names)
    listed = [n.rpartition(".")[2] for n in surface("function", "constructor")
              if n.startswith("spatial_analysis.") == (module is spatial_analysis)]
    assert listed == [n for n in names if n != "spatial_analysis"]
    assert quadrel.spatial_analysis is spatial_analysis


# --------------------------------------------------------------------------
# The two classes
# --------------------------------------------------------------------------

@pytest.fixture(params=list(CLASSES))
def cls(request):
    return CLASSES[request.param]


def test_type_facts(cls):
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__ and getattr(quadrel, cls.__name__) is cls
    assert cls.__bases__ == (object,)
    public = [n for n in vars(cls) if not n.startswith("__")]
    assert public == [n.rpartition(".")[2] for n in SURFACE if n.startswith(cls.__qualname__ + ".")]
    own = {n for n in vars(cls) if n.startswith("__")}
    assert "__new__" in own
    assert own <= {"__new__", "__doc__", "__module__", "__text_signature__"}


def test_no_subclass_weakref_or_instance_dict(cls):
    with raises_exactly(TypeError):
        type("Sub", (cls,), {})
    instance = RECEIVERS[cls.__qualname__]()
    with raises_exactly(TypeError):
        weakref.ref(instance)
    assert not hasattr(instance, "__dict__")
    for name in ["x", "__dict__", "__weakref__", "code" if cls is QuadrelRegion else "codes"]:
        with pytest.raises(AttributeError):
            setattr(instance, name, {1})
        assert not hasattr(instance, name)


def test_identity_semantics_and_no_operators(cls):
    a, b = RECEIVERS[cls.__qualname__](), RECEIVERS[cls.__qualname__]()
    assert a != b and not (a == b)
    assert a == a
    assert len({a, b}) == 2
    assert {a: 1, b: 2}[a] == 1
    for operation in (len, iter, lambda x: 5 in x, lambda x: x < x, lambda x: x + x):
        with raises_exactly(TypeError):
            operation(a)


# --------------------------------------------------------------------------
# Reference counts and memory
# --------------------------------------------------------------------------

def leak_calls(name):
    """(calls, watched objects): every path of one callable or attribute,
    with the objects it touches created once, so that a reference taken and
    not given back on any path shows in their counts."""
    kind = SURFACE[name][0]
    calls, watched = [], []

    def keep(*objects):
        watched.extend(objects)
        return objects

    if kind == "attribute":
        receiver, attribute, k = attribute_site(name)
        plain, hooked, wrong = keep(k.value(), k.hooked(), object())
        calls += [
            ("read", lambda: getattr(receiver, attribute), ()),
            ("write", lambda: setattr(receiver, attribute, plain), ()),
            ("write-hooked", lambda: setattr(receiver, attribute, hooked), ()),
            ("write-wrong", lambda: setattr(receiver, attribute, wrong), (TypeError,)),
            ("delete", lambda: delattr(receiver, attribute), (AttributeError,)),
        ]
        for value, _ in k.out_of_range:
            keep(value)
            calls.append(("write-out-of-range", lambda v=value: setattr(receiver, attribute, v), (OverflowError,)))
        (bad_hook,) = keep(k.with_hook(Index("not an int")))
        calls.append(("write-bad-hook", lambda: setattr(receiver, attribute, bad_hook), (TypeError,)))
        return calls, [receiver, *watched]

    call, receiver = bind(name)
    params, ks = parameters(name), kinds(name)
    if not params:
        (extra,) = keep(object())
        calls += [("call", call, ()), ("argument", lambda: call(extra), (TypeError,))]
        return calls, [receiver, *watched]
    plain = keep(*[k.value() for k in ks])
    hooked = keep(*[(k.hooked or k.value)() for k in ks])
    wrong = keep(object())[0]
    cause = KeyError("k")
    chained = TypeError("x")
    chained.__cause__ = cause
    passed = ValueError("v")
    keep(cause, chained, passed)
    by_name = dict(zip(params, plain))
    calls += [
        ("positional", lambda: call(*plain), ()),
        ("keywords", lambda: call(**by_name), ()),
        ("hooked", lambda: call(*hooked), ()),
        ("too-many", lambda: call(*plain, wrong), (TypeError,)),
        ("missing", lambda: call(*plain[:-1]), (TypeError,)),
        ("multiple", lambda: call(*plain, **{params[0]: wrong}), (TypeError,)),
        ("unexpected", lambda: call(*plain, bogus=wrong), (TypeError,)),
    ]
    for i, k in enumerate(ks):
        def replaced(value, i=i):
            return lambda: call(*plain[:i], value, *plain[i + 1:])

        calls.append((f"wrong-{params[i]}", replaced(wrong), (TypeError,)))
        for value, _ in k.out_of_range:
            calls.append((f"range-{params[i]}", replaced(keep(value)[0]), (OverflowError,)))
        if k.with_hook:
            with_cause, with_value_error, bad_hook = keep(
                k.with_hook(raising(chained)), k.with_hook(raising(passed)), k.with_hook(Index("not an int")))
            calls.append((f"cause-{params[i]}", replaced(with_cause), (TypeError,)))
            calls.append((f"unchanged-{params[i]}", replaced(with_value_error), (ValueError,)))
            calls.append((f"bad-hook-{params[i]}", replaced(bad_hook), (TypeError,)))
        if k is KINDS["region"]:
            # another level: the internal failure of the building methods,
            # a plain answer elsewhere
            building = name.rpartition(".")[2] in BUILDING
            calls.append((f"other-level-{params[i]}", replaced(keep(region(10, [2]))[0]),
                          (BaseException,) if building else ()))
        if receiver is not None and isinstance(receiver, type(plain[i])):
            calls.append((f"itself-{params[i]}", replaced(receiver), ()))
    return calls, [receiver, *watched] if receiver is not None else watched


@pytest.mark.parametrize("name", [*WITH_PARAMETERS, *WITHOUT_PARAMETERS, *ATTRIBUTES])
def test_no_reference_leaks(name, capfd):
    calls, watched = leak_calls(name)
    assert_refcounts_stable(calls, watched)
    capfd.readouterr()  # the reports of the internal failures


def test_repeated_calls_do_not_grow_memory(capfd):
    calls = [c for name in [*WITH_PARAMETERS, *WITHOUT_PARAMETERS, *ATTRIBUTES] for c in leak_calls(name)[0]]
    run_calls(calls, 20)
    gc.collect()
    tracemalloc.start()
    try:
        run_calls(calls, 20)
        gc.collect()
        baseline = tracemalloc.get_traced_memory()[0]
        run_calls(calls, 300)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - baseline
    finally:
        tracemalloc.stop()
    capfd.readouterr()
    # 300 rounds of some 500 calls: one small object kept by one path in
    # every call would already show as some 10 KiB, one per call as megabytes
    assert grown < 64 * 1024
