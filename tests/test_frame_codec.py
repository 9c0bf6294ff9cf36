"""The call frame as seen through the eight codec functions.

Covers argument matching and its messages, the conversions of doubles and
unsigned integers with the "argument 'NAME': " prefix for conversion
TypeErrors, the text signatures and documentation texts, module identity
on re-import, refusal in a sub-interpreter, and reference-count hygiene.
"""

import contextlib
import gc
import inspect
import io
import re
import subprocess
import sys
import textwrap
import tracemalloc
import types
from decimal import Decimal
from fractions import Fraction

import pytest

import quadrel

CODEC_NAMES = [
    "get_code",
    "decode_by_mortix",
    "dec2code",
    "code2dec",
    "split_by_bits",
    "to_string",
    "un_magic_bits",
    "merge_by_bits",
]

GRID = 339638376531246140  # get_code(76.233, 27.688, 32)
LNG_CODE = 639358566  # dec2code(76.233, 32)


def call(name, *args, **kwargs):
    return getattr(quadrel, name)(*args, **kwargs)


# --------------------------------------------------------------------------
# Argument matching
# --------------------------------------------------------------------------

# (function, positional args, keyword args, exact TypeError message)
MATCHING_ERRORS = {
    # missing arguments: singular, two joined by "and", three with ", and"
    "missing-1": ("dec2code", (1.0,), {}, "dec2code() missing 1 required positional argument: 'precision'"),
    "missing-2": ("dec2code", (), {}, "dec2code() missing 2 required positional arguments: 'dec' and 'precision'"),
    "missing-3": ("get_code", (), {}, "get_code() missing 3 required positional arguments: 'lng', 'lat', and 'precision'"),
    "missing-2-of-3": ("get_code", (1.0,), {}, "get_code() missing 2 required positional arguments: 'lat' and 'precision'"),
    "missing-after-keyword": ("get_code", (1.0,), {"lat": 2.0}, "get_code() missing 1 required positional argument: 'precision'"),
    "missing-first-and-last": ("get_code", (), {"lat": 1.0}, "get_code() missing 2 required positional arguments: 'lng' and 'precision'"),
    "missing-in-declaration-order": ("get_code", (), {"precision": 1}, "get_code() missing 2 required positional arguments: 'lng' and 'lat'"),
    "missing-to_string-2": ("to_string", (), {}, "to_string() missing 2 required positional arguments: 'code' and 'level'"),
    "missing-to_string-code": ("to_string", (), {"level": 1}, "to_string() missing 1 required positional argument: 'code'"),
    "missing-code2dec": ("code2dec", (), {}, "code2dec() missing 1 required positional argument: 'x'"),
    "missing-split_by_bits": ("split_by_bits", (), {}, "split_by_bits() missing 1 required positional argument: 'a'"),
    "missing-merge_by_bits": ("merge_by_bits", (), {}, "merge_by_bits() missing 1 required positional argument: 'm'"),
    "missing-un_magic_bits": ("un_magic_bits", (), {}, "un_magic_bits() missing 1 required positional argument: 'm'"),
    "missing-decode_by_mortix": ("decode_by_mortix", (), {}, "decode_by_mortix() missing 1 required positional argument: 'code'"),
    # matching comes before conversion: an unconvertible value is not looked at
    "missing-before-conversion": ("dec2code", ("not a number",), {}, "dec2code() missing 1 required positional argument: 'precision'"),
    # too many positional arguments; "arguments" stays plural for one parameter
    "too-many-1-param": ("code2dec", (1, 2), {}, "code2dec() takes 1 positional arguments but 2 were given"),
    "too-many-1-param-3": ("split_by_bits", (1, 2, 3), {}, "split_by_bits() takes 1 positional arguments but 3 were given"),
    "too-many-2-params": ("to_string", (1, 2, 3), {}, "to_string() takes 2 positional arguments but 3 were given"),
    "too-many-3-params": ("get_code", (1.0, 2.0, 3, 4), {}, "get_code() takes 3 positional arguments but 4 were given"),
    "too-many-decode_by_mortix": ("decode_by_mortix", (1, 2), {}, "decode_by_mortix() takes 1 positional arguments but 2 were given"),
    "too-many-unconvertible": ("merge_by_bits", ("a", "b"), {}, "merge_by_bits() takes 1 positional arguments but 2 were given"),
    # the positional count is checked before any keyword
    "count-before-duplicate-keyword": ("dec2code", (1.0, 32, 5), {"precision": 5}, "dec2code() takes 2 positional arguments but 3 were given"),
    "count-before-unknown-keyword": ("dec2code", (1.0, 32, 5), {"level": 5}, "dec2code() takes 2 positional arguments but 3 were given"),
    "count-before-keyword-code2dec": ("code2dec", (1, 2), {"x": 1}, "code2dec() takes 1 positional arguments but 2 were given"),
    # a keyword for a parameter filled by position
    "multiple-last": ("dec2code", (1.0, 32), {"precision": 5}, "dec2code() got multiple values for argument 'precision'"),
    "multiple-first": ("dec2code", (1.0,), {"dec": 2.0}, "dec2code() got multiple values for argument 'dec'"),
    "multiple-get_code": ("get_code", (1.0, 2.0), {"lng": 3.0}, "get_code() got multiple values for argument 'lng'"),
    "multiple-to_string": ("to_string", (1,), {"code": 1, "level": 2}, "to_string() got multiple values for argument 'code'"),
    # keyword names that match no parameter
    "unexpected": ("dec2code", (1.0, 32), {"level": 3}, "dec2code() got an unexpected keyword argument 'level'"),
    "unexpected-after-valid": ("get_code", (), {"lng": 1, "lat": 2, "precision": 3, "x": 4}, "get_code() got an unexpected keyword argument 'x'"),
    "unexpected-before-missing": ("get_code", (), {"x": 4, "lng": 1}, "get_code() got an unexpected keyword argument 'x'"),
    "unexpected-non-ascii": ("code2dec", (), {"über": 1}, "code2dec() got an unexpected keyword argument 'über'"),
    "unexpected-wrong-case": ("code2dec", (), {"X": 1}, "code2dec() got an unexpected keyword argument 'X'"),
    # keywords are taken in the caller's order: the first failing one wins
    "first-keyword-fails-multiple": ("dec2code", (1.0,), {"dec": 2.0, "level": 3}, "dec2code() got multiple values for argument 'dec'"),
    "first-keyword-fails-unexpected": ("dec2code", (1.0,), {"level": 3, "dec": 2.0}, "dec2code() got an unexpected keyword argument 'level'"),
}


@pytest.mark.parametrize(
    "name, args, kwargs, message", MATCHING_ERRORS.values(), ids=MATCHING_ERRORS.keys()
)
def test_matching_errors(name, args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        call(name, *args, **kwargs)
    assert type(excinfo.value) is TypeError
    assert str(excinfo.value) == message


# (function, positional args, keyword args, result)
KEYWORD_CALLS = {
    "dec2code-reversed": ("dec2code", (), {"precision": 32, "dec": 76.233}, LNG_CODE),
    "dec2code-in-order": ("dec2code", (), {"dec": 76.233, "precision": 32}, LNG_CODE),
    "get_code-reversed": ("get_code", (), {"precision": 32, "lat": 27.688, "lng": 76.233}, GRID),
    "get_code-mixed": ("get_code", (76.233,), {"precision": 32, "lat": 27.688}, GRID),
    "to_string-reversed": ("to_string", (), {"level": 9, "code": GRID}, "G001023122"),
    "code2dec": ("code2dec", (), {"x": LNG_CODE}, 76.23299994574653),
    "split_by_bits": ("split_by_bits", (), {"a": LNG_CODE}, 293861272910566420),
    "merge_by_bits": ("merge_by_bits", (), {"m": GRID}, LNG_CODE),
    "un_magic_bits": ("un_magic_bits", (), {"m": GRID}, (LNG_CODE, 231900774)),
    "decode_by_mortix": ("decode_by_mortix", (), {"code": GRID}, (76.23299994574653, 27.68799994574653)),
}


@pytest.mark.parametrize(
    "name, args, kwargs, result", KEYWORD_CALLS.values(), ids=KEYWORD_CALLS.keys()
)
def test_keywords_in_any_order(name, args, kwargs, result):
    assert call(name, *args, **kwargs) == result


# --------------------------------------------------------------------------
# Conversions
# --------------------------------------------------------------------------

class Real:
    """Not a number type, but convertible with __float__."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Index:
    """Not an int, but usable as one through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatSub(float):
    pass


class IntSub(int):
    pass


class IntWithOwnIndex(int):
    """An int subclass is converted by its int value, not via __index__."""

    def __index__(self):
        return 5


# (function, args, result)
ACCEPTED = {
    "bool-as-u32": ("code2dec", (True,), 1.3563368055555556e-07),
    "false-as-u32": ("code2dec", (False,), 0.0),
    "bool-as-double": ("dec2code", (True, 32), 8388608),
    "bool-as-precision": ("dec2code", (-1.0, True), 2147483648),
    "int-as-double": ("dec2code", (1, 32), 8388608),
    "float-subclass": ("dec2code", (FloatSub(76.233), 32), LNG_CODE),
    "__float__-object": ("dec2code", (Real(76.233), 32), LNG_CODE),
    "__index__-as-double": ("dec2code", (Index(1), 32), 8388608),
    "fraction-as-double": ("dec2code", (Fraction(1, 2), 32), quadrel.dec2code(0.5, 32)),
    "decimal-as-double": ("dec2code", (Decimal("45.5"), 32), 381419520),
    "int-subclass-as-precision": ("dec2code", (76.233, IntSub(9)), 0x26000000),
    "__index__-as-precision": ("dec2code", (76.233, Index(15)), 0x261A0000),
    "int-subclass-as-u32": ("code2dec", (IntSub(LNG_CODE),), 76.23299994574653),
    "__index__-as-u32": ("split_by_bits", (Index(LNG_CODE),), 293861272910566420),
    "int-subclass-value-not-its-__index__": ("code2dec", (IntWithOwnIndex(1 << 23),), 1.0),
    "u32-max": ("code2dec", (2**32 - 1,), -256.0677776421441),
    "u64-max-code": ("merge_by_bits", (2**64 - 1,), 2**32 - 1),
    "u64-max-level": ("to_string", (GRID, 2**64 - 1), "G"),
    "u64-max-via-__index__": ("un_magic_bits", (Index(2**64 - 1),), (2**32 - 1, 2**32 - 1)),
    "u64-max-precision": ("get_code", (76.233, 27.688, 2**64 - 1), GRID),
    "nan-accepted": ("dec2code", (float("nan"), 32), 0),
    "infinity-accepted": ("get_code", (float("inf"), float("-inf"), 32), 2**64 - 1),
}


@pytest.mark.parametrize("name, args, result", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepted_argument_kinds(name, args, result):
    value = call(name, *args)
    assert type(value) is type(result)
    assert value == result


ARGUMENT_ERRORS = {
    "str-for-double": ("dec2code", ("1", 32), {}, "dec"),
    "none-for-double": ("dec2code", (None, 32), {}, "dec"),
    "list-for-double": ("dec2code", ([1.0], 32), {}, "dec"),
    "complex-for-double": ("dec2code", (1j, 32), {}, "dec"),
    "float-for-precision": ("dec2code", (1.0, 2.0), {}, "precision"),
    "str-for-precision": ("dec2code", (1.0, "3"), {}, "precision"),
    "integral-float-for-u32": ("code2dec", (1.0,), {}, "x"),
    "none-for-u32": ("split_by_bits", (None,), {}, "a"),
    "str-for-u64": ("merge_by_bits", ("1",), {}, "m"),
    "float-for-code": ("decode_by_mortix", (1.0,), {}, "code"),
    "float-for-level": ("to_string", (1, 1.5), {}, "level"),
    "decimal-for-u64": ("un_magic_bits", (Decimal(1),), {}, "m"),
    "__index__-returning-non-int": ("code2dec", (Index("7"),), {}, "x"),
    "__float__-returning-non-float": ("dec2code", (Real("7"), 32), {}, "dec"),
    # the first parameter in declaration order that fails is reported
    "first-of-three-fails": ("get_code", ("a", "b", -1), {}, "lng"),
    "second-of-three-fails": ("get_code", (1.0, "b", -1), {}, "lat"),
    "third-of-three-fails": ("get_code", (1.0, 2.0, "x"), {}, "precision"),
    "second-of-two-fails": ("to_string", (1, "x"), {}, "level"),
    "first-by-declaration-not-by-keyword-order": ("get_code", (), {"precision": "p", "lat": "b", "lng": 1.0}, "lat"),
}


@pytest.mark.parametrize(
    "name, args, kwargs, param", ARGUMENT_ERRORS.values(), ids=ARGUMENT_ERRORS.keys()
)
def test_argument_error_names_the_parameter(name, args, kwargs, param):
    with pytest.raises(TypeError) as excinfo:
        call(name, *args, **kwargs)
    assert type(excinfo.value) is TypeError
    message = str(excinfo.value)
    assert message.startswith(f"argument '{param}': ")
    assert len(message) > len(f"argument '{param}': ")
    # exactly one prefix, not one per layer
    assert message.count("argument '") == 1


OVERFLOWS = {
    "negative-precision": ("dec2code", (1.0, -1), None),
    "precision-2**64": ("dec2code", (1.0, 2**64), None),
    "negative-u32": ("code2dec", (-1,), None),
    "u32-2**32": ("code2dec", (2**32,), "out of range integral type conversion attempted"),
    "u32-2**32-split": ("split_by_bits", (2**32,), "out of range integral type conversion attempted"),
    "u32-2**64-1": ("code2dec", (2**64 - 1,), "out of range integral type conversion attempted"),
    "u32-via-__index__": ("split_by_bits", (Index(2**32),), "out of range integral type conversion attempted"),
    "u32-2**64": ("code2dec", (2**64,), None),
    "u64-2**64": ("merge_by_bits", (2**64,), None),
    "u64-negative-via-__index__": ("un_magic_bits", (Index(-1),), None),
    "code-negative": ("decode_by_mortix", (-1,), None),
    "level-negative": ("to_string", (0, -1), None),
    "int-too-large-for-double": ("dec2code", (10**400, 32), None),
    "__index__-too-large-for-double": ("get_code", (Index(10**400), 0.0, 32), None),
    # lng fails first with OverflowError, before lat's TypeError is reached
    "overflow-before-later-type-error": ("get_code", (10**400, "b", "c"), None),
}


@pytest.mark.parametrize("name, args, message", OVERFLOWS.values(), ids=OVERFLOWS.keys())
def test_out_of_range_integers_raise_overflow_without_parameter_name(name, args, message):
    with pytest.raises(OverflowError) as excinfo:
        call(name, *args)
    text = str(excinfo.value)
    assert "argument" not in text
    params = inspect.signature(getattr(quadrel, name)).parameters
    assert not any(f"'{p}'" in text for p in params)
    if message is not None:
        assert text == message


class CustomTypeError(TypeError):
    pass


def raising(kind, exc):
    """An argument whose conversion hook (__index__ or __float__) raises exc."""

    def hook(self):
        # a fresh traceback each time: re-raising an instance would otherwise
        # extend its old traceback and keep every earlier frame alive
        raise exc.with_traceback(None)

    return type("Raising", (), {kind: hook})()


# (function, which hook, argument position, parameter name)
HOOK_SITES = {
    "__index__-u32": ("code2dec", "__index__", 0, "x"),
    "__index__-u64": ("merge_by_bits", "__index__", 0, "m"),
    "__index__-precision": ("dec2code", "__index__", 1, "precision"),
    "__index__-level": ("to_string", "__index__", 1, "level"),
    "__float__-dec": ("dec2code", "__float__", 0, "dec"),
    "__float__-lat": ("get_code", "__float__", 1, "lat"),
}
GOOD_ARGS = {
    "code2dec": [1],
    "merge_by_bits": [1],
    "dec2code": [1.0, 32],
    "to_string": [1, 32],
    "get_code": [1.0, 2.0, 32],
}


def call_with_hook(name, kind, position, exc):
    args = list(GOOD_ARGS[name])
    args[position] = raising(kind, exc)
    return call(name, *args)


@pytest.mark.parametrize("name, kind, position, param", HOOK_SITES.values(), ids=HOOK_SITES.keys())
@pytest.mark.parametrize(
    "exc, message",
    [
        (TypeError("boom"), "boom"),
        (TypeError("a", "b"), "('a', 'b')"),
        (TypeError(), ""),
    ],
    ids=["message", "two-args", "empty"],
)
def test_type_error_from_hook_is_prefixed(name, kind, position, param, exc, message):
    with pytest.raises(TypeError) as excinfo:
        call_with_hook(name, kind, position, exc)
    wrapped = excinfo.value
    assert type(wrapped) is TypeError
    assert wrapped is not exc
    assert str(wrapped) == f"argument '{param}': {message}"
    assert wrapped.__cause__ is None


@pytest.mark.parametrize("name, kind, position, param", HOOK_SITES.values(), ids=HOOK_SITES.keys())
def test_wrapped_type_error_keeps_the_cause(name, kind, position, param):
    cause = KeyError("k")
    exc = TypeError("x")
    exc.__cause__ = cause  # as `raise TypeError("x") from KeyError("k")` does
    with pytest.raises(TypeError) as excinfo:
        call_with_hook(name, kind, position, exc)
    assert str(excinfo.value) == f"argument '{param}': x"
    assert excinfo.value.__cause__ is cause


def test_cause_from_raise_from_statement():
    class Chained:
        def __index__(self):
            raise TypeError("x") from KeyError("k")

    with pytest.raises(TypeError) as excinfo:
        quadrel.code2dec(Chained())
    assert str(excinfo.value) == "argument 'x': x"
    assert type(excinfo.value.__cause__) is KeyError
    assert excinfo.value.__cause__.args == ("k",)


@pytest.mark.parametrize("name, kind, position, param", HOOK_SITES.values(), ids=HOOK_SITES.keys())
@pytest.mark.parametrize(
    "exc",
    [CustomTypeError("sub"), ValueError("value"), RuntimeError("runtime"), OverflowError("over"), KeyError("key")],
    ids=["TypeError-subclass", "ValueError", "RuntimeError", "OverflowError", "KeyError"],
)
def test_other_exceptions_from_hook_pass_unchanged(name, kind, position, param, exc):
    with pytest.raises(BaseException) as excinfo:
        call_with_hook(name, kind, position, exc)
    assert excinfo.value is exc
    assert "argument" not in str(excinfo.value)


def test_conversion_stops_at_the_first_failure():
    seen = []

    class Tracing:
        def __init__(self, name, fail):
            self.name, self.fail = name, fail

        def __float__(self):
            seen.append(self.name)
            if self.fail:
                raise TypeError(self.name)
            return 1.0

        def __index__(self):
            seen.append(self.name)
            return 9

    with pytest.raises(TypeError, match=r"^argument 'lat': lat$"):
        quadrel.get_code(Tracing("lng", False), Tracing("lat", True), Tracing("precision", False))
    assert seen == ["lng", "lat"]

    seen.clear()
    quadrel.get_code(precision=Tracing("precision", False), lat=Tracing("lat", False), lng=Tracing("lng", False))
    assert seen == ["lng", "lat", "precision"]


# --------------------------------------------------------------------------
# Text signatures and documentation texts
# --------------------------------------------------------------------------

SIGNATURES = {
    "get_code": "(lng, lat, precision)",
    "decode_by_mortix": "(code)",
    "dec2code": "(dec, precision)",
    "code2dec": "(x)",
    "split_by_bits": "(a)",
    "to_string": "(code, level)",
    "un_magic_bits": "(m)",
    "merge_by_bits": "(m)",
}


@pytest.mark.parametrize("name, signature", SIGNATURES.items(), ids=SIGNATURES.keys())
def test_function_identity_and_signature(name, signature):
    fn = getattr(quadrel, name)
    assert type(fn) is types.BuiltinFunctionType
    assert fn.__name__ == name
    assert fn.__module__ == "quadrel"
    assert fn.__self__ is quadrel
    assert fn.__text_signature__ == signature
    params = inspect.signature(fn).parameters.values()
    assert "(" + ", ".join(p.name for p in params) + ")" == signature
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)


PLAIN_DOCS = {
    "get_code": "将十进制经纬度获取 mortix 值\n二维莫顿码\nMagicbits masks (2D encode)\n# 参数\n- `x`: 经度\n- `y`: 纬度\n- `precision`: 精度,取值范围 [1~32]",
    "decode_by_mortix": "将 mortix 编码转为经纬度\n# 参数\n- `code`: mortix 编码\n# 返回\n- `(float, float)`: 返回经度和纬度的元组",
    "dec2code": "将十进制经纬度值转为经纬度编码\n# 参数\n- `dec`: 经度或纬度编码\n- `precision`: 精度,取值范围 [1~32]",
    "to_string": "将 mortix 转为文本形式\n# 参数\n- `code`: mortix 编码\n- `level`: 精度等级, 取值范围 [1~32]",
    "merge_by_bits": "\n 从 mortix 值分离其中的单个 32 位编码\n# 参数\n- `m`: mortix 值\n",
}


@pytest.mark.parametrize("name, doc", PLAIN_DOCS.items(), ids=PLAIN_DOCS.keys())
def test_documentation_text(name, doc):
    assert getattr(quadrel, name).__doc__ == doc


# Documentation texts with a runnable example: the fixed text before the
# fenced block, the fixed text after it, the lines the example must print,
# and the calls (with bound arguments) it must make.
EXAMPLE_DOCS = {
    "code2dec": (
        "\n将经纬度编码转为十进制经纬度值\n# 参数\n- `x`: 经度或纬度编码\n# Example\n",
        "\n --------------------------------\n- 76.233\n- 639358566\n- 76.23299994574653",
        ["76.233", "639358566", "76.23299994574653"],
        [("dec2code", (76.233, 32)), ("code2dec", (LNG_CODE,))],
    ),
    "split_by_bits": (
        "将 32 位经纬度编码转为 64 位形式\n# 参数\n- `a`: 度分秒按位转换后的值\n# Examples\n",
        "\nsplit_by_bits 293861272910566420",
        ["split_by_bits 293861272910566420"],
        [("dec2code", (76.233, 32)), ("split_by_bits", (LNG_CODE,))],
    ),
    "un_magic_bits": (
        " 根据 mortix 分离出经度和纬度的编码\n# 参数\n- `m`: mortix 值\n# Examples\n",
        "\n--------------------------------------------------\n"
        "- Longitude: 639358566, Latitude: 231900774\n"
        "- Longitude: 76.23299994574653, Latitude: 27.68799994574653\n",
        [
            "- Longitude: 639358566, Latitude: 231900774",
            "- Longitude: 76.23299994574653, Latitude: 27.68799994574653",
        ],
        [("un_magic_bits", (GRID,)), ("code2dec", (LNG_CODE,)), ("code2dec", (231900774,))],
    ),
}


def split_example_doc(doc, prefix, suffix):
    assert doc.startswith(prefix)
    assert doc.endswith(suffix)
    middle = doc[len(prefix) : len(doc) - len(suffix)]
    match = re.fullmatch(r"```python\n(.*\n)```", middle, re.DOTALL)
    assert match, f"not one fenced python block: {middle!r}"
    return match.group(1)


def run_example(source, monkeypatch):
    """Run a documentation example against a recording stand-in for quadrel."""
    calls = []
    recorder = types.ModuleType("quadrel")
    for name in CODEC_NAMES:
        fn = getattr(quadrel, name)
        signature = inspect.signature(fn)

        def recorded(*args, _fn=fn, _name=name, _sig=signature, **kwargs):
            bound = _sig.bind(*args, **kwargs)
            calls.append((_name, tuple(bound.arguments.values())))
            return _fn(*args, **kwargs)

        setattr(recorder, name, recorded)
    recorder.__all__ = list(CODEC_NAMES)
    monkeypatch.setitem(sys.modules, "quadrel", recorder)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(source, "<documentation example>", "exec"), {"__name__": "__example__"})
    return out.getvalue(), calls


@pytest.mark.parametrize(
    "name, prefix, suffix, printed, expected_calls",
    [(name, *fields) for name, fields in EXAMPLE_DOCS.items()],
    ids=EXAMPLE_DOCS.keys(),
)
def test_documentation_example_runs_and_prints_what_it_says(
    monkeypatch, name, prefix, suffix, printed, expected_calls
):
    doc = getattr(quadrel, name).__doc__
    source = split_example_doc(doc, prefix, suffix)
    output, calls = run_example(source, monkeypatch)
    assert output.splitlines() == printed
    for expected in expected_calls:
        assert expected in calls


def test_documentation_texts_leading_and_trailing_characters():
    assert quadrel.code2dec.__doc__.startswith("\n")
    assert quadrel.un_magic_bits.__doc__.startswith(" ")
    assert quadrel.merge_by_bits.__doc__.startswith("\n ")
    assert quadrel.un_magic_bits.__doc__.endswith("\n")
    assert quadrel.merge_by_bits.__doc__.endswith("\n")


def test_module_surface():
    assert quadrel.__doc__ == ""
    assert quadrel.__name__ == "quadrel"
    assert type(quadrel.__all__) is list
    assert quadrel.__all__[:8] == CODEC_NAMES
    assert len(set(quadrel.__all__)) == len(quadrel.__all__)
    for name in quadrel.__all__:
        assert hasattr(quadrel, name)


# --------------------------------------------------------------------------
# Module identity and sub-interpreters (in child processes)
# --------------------------------------------------------------------------

def run_python(code):
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_reimport_returns_the_same_module():
    out = run_python(
        """
        import importlib, sys
        import quadrel
        first, fn, names = quadrel, quadrel.get_code, list(quadrel.__all__)
        del sys.modules["quadrel"]
        import quadrel as second
        del sys.modules["quadrel"]
        third = importlib.import_module("quadrel")
        print(first is second, second is third)
        print(third.get_code is fn, third.__all__ == names)
        print(third.get_code(76.233, 27.688, 32))
        """
    )
    assert out.split() == ["True", "True", "True", "True", str(GRID)]


def test_import_from_a_sub_interpreter_is_refused():
    out = run_python(
        """
        import quadrel
        import _testcapi
        code = '''
        try:
            import quadrel
        except ImportError as e:
            print("REFUSED:", e)
        else:
            print("IMPORTED")
        '''
        import textwrap
        rc = _testcapi.run_in_subinterp(textwrap.dedent(code))
        print("rc", rc)
        print(quadrel.dec2code(76.233, 32))
        """
    )
    lines = out.splitlines()
    refused = [line for line in lines if line.startswith("REFUSED:")]
    assert len(refused) == 1, out
    assert re.search(r"sub-?interpreters?", refused[0], re.IGNORECASE)
    assert "IMPORTED" not in lines
    assert "rc 0" in lines
    # the main interpreter's module still works afterwards
    assert lines[-1] == str(LNG_CODE)


# --------------------------------------------------------------------------
# References and memory
# --------------------------------------------------------------------------

def _refcount_cases():
    dec = float("76.233")  # a fresh float object, not a shared constant
    big = 2**40 + 12345
    code = GRID + 0  # an int object of our own
    text = "not a number"
    idx = Index(2**40 + 777)
    real = Real(float("27.688"))
    bad_index = Index("nope")
    cause = KeyError("k")

    class Chained:
        def __index__(self):
            raise TypeError("x") from cause

    chained = Chained()
    value_error = ValueError("v")
    raises_value = raising("__index__", value_error)
    return {
        "success-positional": (lambda: quadrel.dec2code(dec, big), [dec, big]),
        "success-keywords": (lambda: quadrel.get_code(lat=dec, lng=dec, precision=big), [dec, big]),
        "success-tuple-result": (lambda: quadrel.decode_by_mortix(code), [code]),
        "success-str-result": (lambda: quadrel.to_string(code, big), [code, big]),
        "success-__index__": (lambda: quadrel.merge_by_bits(idx), [idx, idx.value]),
        "success-__float__": (lambda: quadrel.dec2code(real, 32), [real, real.value]),
        "argument-error": (lambda: quadrel.dec2code(text, 32), [text]),
        "argument-error-second": (lambda: quadrel.dec2code(dec, text), [dec, text]),
        "argument-error-bad-__index__": (lambda: quadrel.code2dec(bad_index), [bad_index, bad_index.value]),
        "argument-error-with-cause": (lambda: quadrel.code2dec(chained), [chained, cause]),
        "unchanged-value-error": (lambda: quadrel.code2dec(raises_value), [raises_value, value_error]),
        "overflow": (lambda: quadrel.code2dec(big), [big]),
        "too-many": (lambda: quadrel.code2dec(big, dec), [big, dec]),
        "multiple-values": (lambda: quadrel.dec2code(dec, dec=dec), [dec]),
        "unexpected-keyword": (lambda: quadrel.dec2code(dec, big, level=code), [dec, big, code]),
        "missing": (lambda: quadrel.get_code(dec, lat=dec), [dec]),
    }


REFCOUNT_CASES = _refcount_cases()


@pytest.mark.parametrize("case", REFCOUNT_CASES.keys())
def test_calls_do_not_leak_references(case):
    fn, watched = REFCOUNT_CASES[case]

    def run(times):
        for _ in range(times):
            try:
                fn()
            except Exception:
                pass

    run(10)
    gc.collect()
    before = [sys.getrefcount(obj) for obj in watched]
    run(1000)
    gc.collect()
    after = [sys.getrefcount(obj) for obj in watched]
    assert after == before


def test_repeated_calls_do_not_grow_memory():
    cases = list(REFCOUNT_CASES.values())

    def run(times):
        for _ in range(times):
            for fn, _watched in cases:
                try:
                    fn()
                except Exception:
                    pass

    run(50)
    gc.collect()
    tracemalloc.start()
    try:
        run(20)
        gc.collect()
        baseline = tracemalloc.get_traced_memory()[0]
        run(2000)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - baseline
    finally:
        tracemalloc.stop()
    # 2000 rounds of 16 calls: leaking even one small object per call would
    # show as well over a megabyte
    assert grown < 64 * 1024
