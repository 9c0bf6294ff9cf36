"""Every callable, fed any mix of hostile arguments by position and keyword,
either returns or raises an ordinary exception: nothing crashes, leaks a
hold or leaves an object unusable."""

import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quadrel
import spatial_analysis
from quadrel import QuadrelCell, QuadrelRegion


class RaisingIndex:
    def __index__(self):
        raise KeyError("index")

    def __float__(self):
        raise ZeroDivisionError("float")


class Mutator:
    """Converts to 1, after touching the shared region and cell."""

    def __index__(self):
        SHARED_REGION.add_code(99)
        SHARED_CELL.code = 7
        return 1

    def __float__(self):
        SHARED_REGION.contains(3)
        return 1.0


SHARED_REGION = QuadrelRegion.from_codes([1, 2, 3], 9)
SHARED_CELL = QuadrelCell(5, 3)

VALUES = st.sampled_from([
    None, 0, 1, -1, 9, 32, 40, 2**32, 2**64 - 1, 2**64, -(2**70), True,
    0.0, -0.5, 1.5, 179.9, 1e10, 1e300, -1e300, math.nan, math.inf, -math.inf,
    "1", b"12", [], [1, 2], (1, 2), [(0.0, 0.0)], [(0.0,)], [[0.0, 0.0]], (0.5, 0.5),
    {1, 2}, frozenset({3}), {1: 2}, range(5), object(), RaisingIndex(), Mutator(),
    "SHARED_REGION", "SHARED_CELL",
])

NAMES = ["lng", "lat", "precision", "code", "level", "dec", "x", "a", "m", "other", "universe",
         "codes", "points", "min_lng", "min_lat", "max_lng", "max_lat", "region", "region1",
         "region2", "bogus"]


def resolve(v):
    return {"SHARED_REGION": SHARED_REGION, "SHARED_CELL": SHARED_CELL}.get(v, v) if isinstance(v, str) else v


def callables():
    out = [getattr(quadrel, n) for n in quadrel.__all__[:8]]
    out += [getattr(spatial_analysis, n) for n in spatial_analysis.__all__]
    out += [QuadrelCell, QuadrelRegion]
    # Methods of fresh objects, and of the shared ones that Mutator touches
    # while their own methods convert it.
    for cell in (QuadrelCell(1, 2), SHARED_CELL):
        out += [getattr(cell, n) for n in ("from_coords", "to_string_py", "parent", "children",
                                           "is_ancestor_of", "is_descendant_of", "is_adjacent_to")]
    for region in (QuadrelRegion.from_codes([1, 5], 9), SHARED_REGION):
        out += [getattr(region, n) for n in dir(QuadrelRegion)
                if not n.startswith("_") and callable(getattr(region, n))]
    return out


CALLABLES = callables()


@settings(max_examples=400, deadline=None, suppress_health_check=list(HealthCheck))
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
@settings(max_examples=60, deadline=None)
def test_cell_attribute_writes(attribute, value):
    cell = QuadrelCell(1, 2)
    try:
        setattr(cell, attribute, resolve(value))
    except (TypeError, OverflowError, RuntimeError, KeyError):
        assert (cell.code, cell.level) == (1, 2)


@pytest.mark.parametrize("attribute", ["codes", "level"])
@given(value=VALUES)
@settings(max_examples=60, deadline=None)
def test_region_attribute_writes(attribute, value):
    region = QuadrelRegion.from_codes([1, 2], 9)
    try:
        setattr(region, attribute, resolve(value))
    except (TypeError, OverflowError, RuntimeError, KeyError):
        assert (region.codes, region.level) == ({1, 2}, 9)
