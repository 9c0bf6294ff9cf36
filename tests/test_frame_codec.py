"""The call frame as seen through the eight codec functions: which values
the double and unsigned conversions accept and refuse, results by keyword,
the order in which arguments are converted, module identity on re-import and
refusal in a sub-interpreter.

The contract shared by every callable (matching messages, the "argument
'NAME': " prefix, hooks that raise, signatures, documentation texts,
reference counts) is in test_call_frame.py.
"""

import inspect
import re
from decimal import Decimal
from fractions import Fraction

import pytest

import quadrel
from support import GRID32 as GRID
from support import LNG_CODE, Index, Real, raises_exactly, run_python


# --------------------------------------------------------------------------
# Results by keyword
# --------------------------------------------------------------------------

def call(name, *args, **kwargs):
    return getattr(quadrel, name)(*args, **kwargs)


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
    with raises_exactly(TypeError, prefix=f"argument '{param}': ") as info:
        call(name, *args, **kwargs)
    # exactly one prefix, not one per layer
    assert str(info.value).count("argument '") == 1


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
    with raises_exactly(OverflowError, message) as info:
        call(name, *args)
    text = str(info.value)
    assert "argument" not in text
    params = inspect.signature(getattr(quadrel, name)).parameters
    assert not any(f"'{p}'" in text for p in params)


def test_cause_from_raise_from_statement():
    class Chained:
        def __index__(self):
            raise TypeError("x") from KeyError("k")

    with raises_exactly(TypeError, "argument 'x': x") as info:
        quadrel.code2dec(Chained())
    assert type(info.value.__cause__) is KeyError
    assert info.value.__cause__.args == ("k",)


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

    with raises_exactly(TypeError, "argument 'lat': lat"):
        quadrel.get_code(Tracing("lng", False), Tracing("lat", True), Tracing("precision", False))
    assert seen == ["lng", "lat"]

    seen.clear()
    quadrel.get_code(precision=Tracing("precision", False), lat=Tracing("lat", False), lng=Tracing("lng", False))
    assert seen == ["lng", "lat", "precision"]


# --------------------------------------------------------------------------
# Module identity and sub-interpreters (in child processes)
# --------------------------------------------------------------------------

def test_reimport_returns_the_same_module():
    out, _ = run_python(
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
    out, _ = run_python(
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
