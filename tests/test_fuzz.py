"""Every callable, fed any mix of hostile arguments by position and keyword,
either returns or raises an ordinary exception: nothing crashes, leaks a
hold or leaves an object unusable."""

import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quadrel
from quadrel import QuadrelCell, QuadrelRegion
from support import SURFACE, Hook, examples, lookup, parameters, raiser, surface


def touch_shared():
    SHARED_REGION.add_code(99)
    SHARED_CELL.code = 7


RAISING = Hook(raiser(KeyError("index")), on_float=raiser(ZeroDivisionError("float")))
# Converts to 1, after touching the shared region and cell.
MUTATOR = Hook(touch_shared, value=1, on_float=lambda: SHARED_REGION.contains(3))

SHARED_REGION = QuadrelRegion.from_codes([1, 2, 3], 9)
SHARED_CELL = QuadrelCell(5, 3)

VALUES = st.sampled_from([
    None, 0, 1, -1, 9, 32, 40, 2**32, 2**64 - 1, 2**64, -(2**70), True,
    0.0, -0.5, 1.5, 179.9, 1e10, 1e300, -1e300, math.nan, math.inf, -math.inf,
    "1", b"12", [], [1, 2], (1, 2), [(0.0, 0.0)], [(0.0,)], [[0.0, 0.0]], (0.5, 0.5),
    {1, 2}, frozenset({3}), {1: 2}, range(5), object(), RAISING, MUTATOR,
    "SHARED_REGION", "SHARED_CELL",
])

NAMES = sorted({p for name in SURFACE if SURFACE[name][0] != "attribute" for p in parameters(name)}) + ["bogus"]


def resolve(v):
    return {"SHARED_REGION": SHARED_REGION, "SHARED_CELL": SHARED_CELL}.get(v, v) if isinstance(v, str) else v


def callables():
    out = [lookup(name) for name in surface("function", "constructor", "static")]
    # Methods of fresh objects, and of the shared ones that MUTATOR touches
    # while their own methods convert it.
    for receiver in (QuadrelCell(1, 2), SHARED_CELL, QuadrelRegion.from_codes([1, 5], 9), SHARED_REGION):
        out += [getattr(receiver, name.rpartition(".")[2]) for name in surface("method")
                if name.startswith(type(receiver).__name__ + ".")]
    return out


CALLABLES = callables()


@settings(examples(400), suppress_health_check=list(HealthCheck))
@given(
    index=st.integers(0, len(CALLABLES) - 1),
    args=st.lists(VALUES, max_size=6),
    kwargs=st.dictionaries(st.sampled_from(NAMES), VALUES, max_size=3),
)
def test_any_arguments_raise_ordinary_exceptions(index, args, kwargs):
    fn = CALLABLES[index]
    try:
        fn(*map(resolve, args), **{k: resolve(v) for k, v in kwargs.items()})
    except (TypeError, ValueError, OverflowError, RuntimeError, MemoryError, KeyError,
            ZeroDivisionError):
        pass
    except BaseException as e:  # the level-mismatch failure of the set algebra
        assert type(e).__name__ == "AbortException", repr(e)
    # Whatever happened, the shared objects are free and usable again.
    SHARED_REGION.add_code(4)
    assert SHARED_REGION.contains(4)
    SHARED_CELL.level = 3
    assert SHARED_CELL.to_string_py() == quadrel.to_string(SHARED_CELL.code, 3)


@pytest.mark.parametrize("attribute", ["code", "level"])
@given(value=VALUES)
@examples(60)
def test_cell_attribute_writes(attribute, value):
    cell = QuadrelCell(1, 2)
    try:
        setattr(cell, attribute, resolve(value))
    except (TypeError, OverflowError, RuntimeError, KeyError):
        assert (cell.code, cell.level) == (1, 2)


@pytest.mark.parametrize("attribute", ["codes", "level"])
@given(value=VALUES)
@examples(60)
def test_region_attribute_writes(attribute, value):
    region = QuadrelRegion.from_codes([1, 2], 9)
    try:
        setattr(region, attribute, resolve(value))
    except (TypeError, OverflowError, RuntimeError, KeyError):
        assert (region.codes, region.level) == ({1, 2}, 9)
