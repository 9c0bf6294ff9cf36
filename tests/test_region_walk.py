"""Tests of the rectangle walk: QuadrelRegion.from_rectangle and from_polygon.

A pure-Python walk (walk_model below) samples the rectangle exactly as the
walk is defined: rows of latitude from min_lat, longitudes from min_lng on
every row, both advanced by repeated addition of the level's step, each
sample encoded with quadrel.get_code. The module must give the same set on
small random rectangles. The fixed tables pin the worked examples, the
refused walks that would never end, and the memory and interrupt behaviour
of walks too big or too long.
"""

import collections
import math
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from hypothesis import given
from hypothesis import strategies as st

import quadrel
import quadrel_io
from model import walk_step
from quadrel import QuadrelRegion
from support import (BEIJING_9, GRID32, INF, NAN, SANITIZED, U64_MAX, examples, process_main_thread_cpu_time,
                     raises_exactly, run_python)


# --------------------------------------------------------------------------
# The model
# --------------------------------------------------------------------------

class NeverEnds(Exception):
    """The model's verdict for a walk that the module must refuse."""


def _check_axis(low, high, step):
    for bound in (low, high):
        if math.isinf(bound) or bound + step == bound:
            raise NeverEnds


def walk_samples(min_lng, min_lat, max_lng, max_lat, level):
    """The sample points, in walk order."""
    step = walk_step(level)
    if not (min_lat <= max_lat):
        return []
    _check_axis(min_lat, max_lat, step)
    if not (min_lng <= max_lng):
        return []
    _check_axis(min_lng, max_lng, step)
    samples = []
    lat = min_lat
    while lat <= max_lat:
        lng = min_lng
        while lng <= max_lng:
            samples.append((lng, lat))
            lng = lng + step
        lat = lat + step
    return samples


def walk_model(min_lng, min_lat, max_lng, max_lat, level):
    return {
        quadrel.get_code(lng, lat, level)
        for lng, lat in walk_samples(min_lng, min_lat, max_lng, max_lat, level)
    }


def bounding_box(points):
    min_lng, min_lat, max_lng, max_lat = INF, INF, -INF, -INF
    for lng, lat in points:
        if lng < min_lng:
            min_lng = lng
        if lng > max_lng:
            max_lng = lng
        if lat < min_lat:
            min_lat = lat
        if lat > max_lat:
            max_lat = lat
    return min_lng, min_lat, max_lng, max_lat


@pytest.mark.parametrize(
    "level, step",
    [
        (0, 512.0), (1, 256.0), (9, 1.0), (10, 0.5333333333333333), (15, 0.016666666666666666),
        (16, 0.008888888888888889), (21, 0.0002777777777777778), (32, 1.3563368055555556e-07),
        (33, 0.001), (40, 0.001), (U64_MAX, 0.001),
    ],
)
def test_walk_step_table(level, step):
    # Pins the model's step to the values the walk is defined with.
    assert walk_step(level) == step


# --------------------------------------------------------------------------
# Worked examples
# --------------------------------------------------------------------------

def test_four_corner_samples():
    r = QuadrelRegion.from_rectangle(116.0, 39.0, 117.0, 40.0, 9)
    assert type(r) is QuadrelRegion
    assert r.level == 9
    assert r.codes == set(BEIJING_9)
    assert r.to_coordinates() == [(116.0, 39.0), (117.0, 39.0), (116.0, 40.0), (117.0, 40.0)]
    assert sorted(r.codes) == BEIJING_9
    assert walk_model(116.0, 39.0, 117.0, 40.0, 9) == set(BEIJING_9)


def test_samples_do_not_cover_the_rectangle():
    r = QuadrelRegion.from_rectangle(0.5, 0.5, 1.2, 1.2, 9)
    assert r.codes == {0}
    assert walk_samples(0.5, 0.5, 1.2, 1.2, 9) == [(0.5, 0.5)]


def test_accumulated_sum_decides_the_last_column():
    samples = walk_samples(0.0, 0.0, 1.0, 0.0, 15)
    assert len(samples) == 60
    assert samples[-1] == (0.9833333333333347, 0.0)
    r = QuadrelRegion.from_rectangle(0.0, 0.0, 1.0, 0.0, 15)
    assert r.size() == 60
    assert r.codes == {quadrel.get_code(lng, lat, 15) for lng, lat in samples}


def test_degenerate_rectangle():
    r = QuadrelRegion.from_rectangle(76.233, 27.688, 76.233, 27.688, 32)
    assert r.codes == {GRID32}


def test_level_40_uses_thousandths():
    samples = walk_samples(0.0, 0.0, 0.01, 0.0, 40)
    assert len(samples) == 10
    r = QuadrelRegion.from_rectangle(0.0, 0.0, 0.01, 0.0, 40)
    assert r.size() == 10
    assert r.codes == {quadrel.get_code(lng, 0.0, 40) for lng, _ in samples}
    assert r.to_strings() == ["G"] * 10
    assert len(set(r.to_coordinates())) == 10


@pytest.mark.parametrize(
    "bounds",
    [
        pytest.param((1.0, 0.0, 0.0, 1.0), id="longitudes-inverted"),
        pytest.param((0.0, 1.0, 1.0, 0.0), id="latitudes-inverted"),
        pytest.param((NAN, 0.0, 1.0, 1.0), id="nan-min_lng"),
        pytest.param((0.0, NAN, 1.0, 1.0), id="nan-min_lat"),
        pytest.param((0.0, 0.0, NAN, 1.0), id="nan-max_lng"),
        pytest.param((0.0, 0.0, 1.0, NAN), id="nan-max_lat"),
        pytest.param((NAN, NAN, NAN, NAN), id="all-nan"),
        # No row is walked, so the infinite longitude is never looked at.
        pytest.param((0.0, 1.0, INF, 0.0), id="no-row-infinite-longitude"),
        pytest.param((0.0, 1.0, 1e300, 0.0), id="no-row-huge-longitude"),
        # Loops that do not start are not checked.
        pytest.param((INF, 0.0, 0.0, 0.0), id="inverted-infinite-min_lng"),
        pytest.param((0.0, INF, 0.0, 0.0), id="inverted-infinite-min_lat"),
        pytest.param((0.0, 0.0, -INF, 0.0), id="inverted-infinite-max_lng"),
        pytest.param((NAN, 0.0, INF, 0.0), id="nan-with-infinite-longitude"),
        pytest.param((0.0, NAN, 0.0, INF), id="nan-with-infinite-latitude"),
    ],
)
def test_walks_without_samples_give_empty_regions(bounds):
    r = QuadrelRegion.from_rectangle(*bounds, 9)
    assert type(r) is QuadrelRegion
    assert r.level == 9
    assert r.codes == set()
    assert walk_model(*bounds, 9) == set()


def test_through_an_existing_region():
    existing = QuadrelRegion.from_codes([7], 3)
    r = existing.from_rectangle(0.0, 0.0, 0.0, 0.0, 9)
    assert type(r) is QuadrelRegion and r is not existing
    assert r.codes == {quadrel.get_code(0.0, 0.0, 9)} and r.level == 9
    assert existing.codes == {7} and existing.level == 3
    p = existing.from_polygon(points=[(0.0, 0.0)], level=9)
    assert p.codes == r.codes and p is not existing


def test_keywords():
    r = QuadrelRegion.from_rectangle(level=9, max_lat=40.0, max_lng=117.0, min_lat=39.0, min_lng=116.0)
    assert r.codes == set(BEIJING_9)


# --------------------------------------------------------------------------
# from_polygon
# --------------------------------------------------------------------------

def test_empty_polygon():
    r = QuadrelRegion.from_polygon([], 9)
    assert type(r) is QuadrelRegion
    assert (r.level, r.codes) == (9, set())


def test_triangle_uses_its_bounding_box():
    points = [(116.2, 39.8), (116.5, 39.9), (116.3, 40.1)]
    r = QuadrelRegion.from_polygon(points, 9)
    assert r.codes == QuadrelRegion.from_rectangle(116.2, 39.8, 116.5, 40.1, 9).codes
    assert r.codes == {526498943937282048}


Point = collections.namedtuple("Point", "lng lat")


@pytest.mark.parametrize(
    "points, bbox",
    [
        pytest.param([(116.0, 39.0), (NAN, 45.0), (117.0, 40.0)], (116.0, 39.0, 117.0, 45.0), id="nan-longitude"),
        pytest.param([(116.0, NAN), (117.0, 40.0), (116.5, 39.0)], (116.0, 39.0, 117.0, 40.0), id="nan-latitude"),
        pytest.param([(NAN, NAN), (1.0, 2.0)], (1.0, 2.0, 1.0, 2.0), id="nan-point"),
        pytest.param([Point(1.0, 2.0), Point(3.0, 4.0)], (1.0, 2.0, 3.0, 4.0), id="namedtuples"),
        pytest.param(((3.0, 4.0), (1.0, 2.0)), (1.0, 2.0, 3.0, 4.0), id="tuple-of-tuples"),
        pytest.param([(1, True), (2, 0)], (1.0, 0.0, 2.0, 1.0), id="ints-and-bools"),
    ],
)
def test_polygon_bounding_box(points, bbox):
    assert bounding_box(points) == bbox
    r = QuadrelRegion.from_polygon(points, 9)
    assert r.codes == QuadrelRegion.from_rectangle(*bbox, 9).codes
    assert r.codes == walk_model(*bbox, 9)
    assert r.codes


@pytest.mark.parametrize(
    "points",
    [
        pytest.param([(NAN, 1.0), (NAN, 2.0)], id="all-longitudes-nan"),
        pytest.param([(1.0, NAN), (2.0, NAN)], id="all-latitudes-nan"),
        pytest.param([(NAN, NAN)], id="single-nan-point"),
    ],
)
def test_polygon_with_an_all_nan_axis_is_empty(points):
    r = QuadrelRegion.from_polygon(points, 9)
    assert (r.level, r.codes) == (9, set())


@pytest.mark.parametrize(
    "points, length",
    [
        pytest.param([(1.0, 2.0, 3.0)], 3, id="three-items"),
        pytest.param([(1.0, 2.0), (1.0,)], 1, id="one-item"),
        pytest.param([()], 0, id="empty-tuple"),
    ],
)
def test_polygon_point_of_another_length(points, length):
    # Not a TypeError: no parameter name (the refused types are in test_call_frame.py).
    with raises_exactly(ValueError, f"expected tuple of length 2, but got tuple of length {length}"):
        QuadrelRegion.from_polygon(points, 9)


@pytest.mark.parametrize(
    "args, exc, prefix",
    [
        pytest.param((0.0, 0.0, 1.0, "x", -1), TypeError, "argument 'max_lat': ", id="bounds-before-level"),
        # A bad level is found before the walk, which would refuse the infinite bound.
        pytest.param((0.0, 0.0, INF, 1.0, -1), OverflowError, None, id="level-before-walk"),
    ],
)
def test_rectangle_arguments_are_converted_before_the_walk(args, exc, prefix):
    with raises_exactly(exc, prefix=prefix) as info:
        QuadrelRegion.from_rectangle(*args)
    if not prefix:
        assert "argument" not in str(info.value)


# --------------------------------------------------------------------------
# Walks that would never end
# --------------------------------------------------------------------------

@pytest.mark.parametrize(
    "bounds, level, pattern",
    [
        pytest.param((-INF, 0.0, 1.0, 1.0), 9, r"^min_lng is infinite: ", id="min_lng-infinite"),
        pytest.param((0.0, -INF, 1.0, 1.0), 9, r"^min_lat is infinite: ", id="min_lat-infinite"),
        pytest.param((0.0, 0.0, INF, 1.0), 9, r"^max_lng is infinite: ", id="max_lng-infinite"),
        pytest.param((0.0, 0.0, 1.0, INF), 9, r"^max_lat is infinite: ", id="max_lat-infinite"),
        pytest.param((INF, 0.0, INF, 0.0), 9, r"^min_lng is infinite: ", id="both-longitudes-infinite"),
        pytest.param((0.0, -INF, 0.0, INF), 20, r"^min_lat is infinite: ", id="latitude-infinite-level-20"),
        pytest.param((0.0, 0.0, 1.0, 1e300), 9,
                     r"^adding the walk step 1 to max_lat = \S+ leaves it unchanged: ", id="max_lat-1e300"),
        pytest.param((0.0, -1e300, 1.0, 0.0), 9,
                     r"^adding the walk step 1 to min_lat = \S+ leaves it unchanged: ", id="min_lat-minus-1e300"),
        pytest.param((0.0, 0.0, 1e17, 0.0), 9,
                     r"^adding the walk step 1 to max_lng = \S+ leaves it unchanged: ", id="max_lng-1e17"),
        pytest.param((-1e17, 0.0, 0.0, 0.0), 9,
                     r"^adding the walk step 1 to min_lng = \S+ leaves it unchanged: ", id="min_lng-minus-1e17"),
        pytest.param((0.0, 0.0, 1e14, 0.0), 40,
                     r"^adding the walk step \S+ to max_lng = \S+ leaves it unchanged: ", id="max_lng-1e14-level-40"),
        pytest.param((1e300, 1e300, 1e300, 1e300), 0,
                     r"^adding the walk step 512 to min_lat = \S+ leaves it unchanged: ", id="level-0-degenerate"),
    ],
)
def test_walk_that_never_ends_is_refused(bounds, level, pattern):
    with pytest.raises(NeverEnds):
        walk_samples(*bounds, level)
    start = time.monotonic()
    with pytest.raises(ValueError, match=pattern):
        QuadrelRegion.from_rectangle(*bounds, level)
    assert time.monotonic() - start < 1.0


def test_polygon_that_never_ends_is_refused():
    with pytest.raises(ValueError, match=r"^max_lat is infinite: "):
        QuadrelRegion.from_polygon([(0.0, 0.0), (1.0, INF)], 9)


def test_walk_stuck_between_its_bounds_is_refused():
    # Neither bound is stuck, but a value reached on the way is: with a step
    # of 1 and a spacing of 2 between doubles, ties round to even mantissas.
    low, high = float(2**53 + 2), float(2**53 + 6)
    assert low + 1.0 != low and high + 1.0 != high
    assert (low + 1.0) + 1.0 == low + 1.0
    with pytest.raises(ValueError, match="leaves it unchanged"):
        QuadrelRegion.from_rectangle(low, 0.0, high, 0.0, 9)


# --------------------------------------------------------------------------
# Property: the module against the model
# --------------------------------------------------------------------------

LEVEL_CLASSES = st.one_of(
    st.just(0),
    st.integers(1, 9),
    st.integers(10, 15),
    st.integers(16, 32),
    st.just(33),
    st.just(40),
    st.just(U64_MAX),
)

ORIGINS = st.one_of(
    st.floats(-200.0, 200.0, allow_nan=False),
    st.sampled_from([0.0, -0.0, 116.0, -116.0, 39.0, -39.0, 179.9, -89.9]),
)


@st.composite
def rectangles(draw):
    """Bounds a few walk steps apart, sometimes inverted or NaN, crossing 0."""
    level = draw(LEVEL_CLASSES)
    step = walk_step(level)
    bounds = []
    for _axis in ("lng", "lat"):
        if draw(st.booleans()):
            # Straddle zero: start a few steps below it.
            low = -draw(st.integers(0, 3)) * step - draw(st.floats(0.0, step, allow_nan=False))
        else:
            low = draw(ORIGINS)
        if draw(st.integers(0, 7)) == 0:  # inverted
            extent = -draw(st.integers(0, 2)) * step - draw(st.floats(0.0, step, allow_nan=False, exclude_min=True))
        else:
            extent = draw(st.integers(0, 4)) * step + draw(st.floats(0.0, step, allow_nan=False))
        high = low + extent
        if draw(st.integers(0, 15)) == 0:
            low, high = draw(st.sampled_from([(NAN, high), (low, NAN), (NAN, NAN)]))
        bounds.append((low, high))
    (min_lng, max_lng), (min_lat, max_lat) = bounds
    return min_lng, min_lat, max_lng, max_lat, level


@examples(300)
@given(rectangles())
def test_walk_matches_model(rect):
    expected = walk_model(*rect)
    r = QuadrelRegion.from_rectangle(*rect)
    assert type(r) is QuadrelRegion
    assert r.level == rect[4]
    assert r.codes == expected
    assert r.size() == len(expected)


@st.composite
def polygons(draw):
    level = draw(LEVEL_CLASSES)
    step = walk_step(level)
    lng0, lat0 = draw(ORIGINS), draw(ORIGINS)
    offsets = st.floats(-2.5 * step, 2.5 * step, allow_nan=False)
    coordinate = lambda base: st.one_of(offsets.map(lambda o: base + o), st.just(NAN))  # noqa: E731
    points = draw(st.lists(st.tuples(coordinate(lng0), coordinate(lat0)), max_size=6))
    return points, level


@examples(300)
@given(polygons())
def test_polygon_is_rectangle_of_bounding_box(case):
    points, level = case
    bbox = bounding_box(points)
    expected = walk_model(*bbox, level) if points else set()
    r = QuadrelRegion.from_polygon(points, level)
    assert (r.level, r.codes) == (level, expected)
    if points:
        assert r.codes == QuadrelRegion.from_rectangle(*bbox, level).codes
        # Order and repetition of the points play no part.
        assert QuadrelRegion.from_polygon(points[::-1] + points, level).codes == expected


# --------------------------------------------------------------------------
# Chunks, lines and holes: the module against the model, and its layout
# --------------------------------------------------------------------------

def axis_values(low, high, level):
    """The distinct axis codes of one walked axis (the walk's codes are the
    product of the two axes', as test_hardening_walk.py checks)."""
    step, x, values = walk_step(level), low, set()
    while x <= high:
        values.add(quadrel.dec2code(x, level))
        x = x + step
    return values


def grid_code(x, y):
    return quadrel.split_by_bits(x) | quadrel.split_by_bits(y) << 1


def rebuilt(region):
    """The same codes through set algebra: its result keeps no claim to the
    set's one layout, so the byte form rebuilds that layout from it. The
    all-ones code is a hole no encoding makes, never a walk's."""
    other = QuadrelRegion.from_codes([U64_MAX], region.level)
    return region.union(other).difference(other)


# Where layouts change: whole degrees (and the minute of 60 that rounding
# gives just below them), minute and second lines, zero, the antimeridian,
# the pole and the end of the degree field; at each level a row and a
# column across a chunk edge (a chunk is 256 cells a side) and a block of
# two chunk columns, nudged off the lines by a third of a step.
EDGE_ANCHORS = [
    (116.0, 39.0),
    (116.0 + 59 / 60, 39.0 + 59 / 60),
    (10.0 + 4 / 60, 20.0 + 8 / 60),
    (7.0 + 30 / 3600, 3.0 + 59 / 3600),
    (-0.001, -0.001),
    (179.99, 89.99),
    (-180.0, -90.0),
    (255.99, 0.5),
]


def edge_rectangles():
    for level in list(range(1, 33)) + [33, 40]:
        s = walk_step(level)
        for i, (x, y) in enumerate(EDGE_ANCHORS):
            nudge = (-s / 3, 0.0, s / 3)[i % 3]
            x, y = x + nudge, y - nudge
            for w, h in ((300 * s, 2 * s), (2 * s, 300 * s), (520 * s, 40 * s)):
                yield pytest.param((x, y, x + w, y + h, level), id=f"L{level}-{i}-{round(w / s)}x{round(h / s)}")


@pytest.mark.parametrize("rect", list(edge_rectangles()))
def test_walk_across_chunk_edges_matches_the_model_and_its_layout(rect):
    lng0, lat0, lng1, lat1, level = rect
    xs, ys = axis_values(lng0, lng1, level), axis_values(lat0, lat1, level)
    region = QuadrelRegion.from_rectangle(*rect)
    assert region.codes == {grid_code(x, y) for x in xs for y in ys}
    assert quadrel_io.to_bytes(region) == quadrel_io.to_bytes(rebuilt(region))


@pytest.mark.parametrize(
    "rect, holes",
    [
        # Whole degree squares and squares across degree lines: rounding
        # puts a minute of 60 below a whole degree, on one axis or both, a
        # row or a column of hole codes that breaks the stretches.
        pytest.param((116.0, 39.0, 117.0, 40.0, 13), True, id="degree-level-13"),
        pytest.param((116.0, 39.0, 118.0, 41.0, 15), True, id="two-degrees-level-15"),
        pytest.param((116.0, 39.0, 117.0, 40.0, 21), True, id="degree-level-21"),
        pytest.param((116.0, 39.0, 120.0, 43.0, 21), True, id="four-degrees-level-21"),
        pytest.param((-1.0, -1.0, 1.0, 1.0, 20), True, id="across-zero-level-20"),
        pytest.param((116.5, 39.5, 117.25, 40.01, 22), True, id="across-a-degree-level-22"),
        pytest.param((179.0, 80.0, 180.0, 90.0, 18), True, id="antimeridian-and-pole-level-18"),
        pytest.param((116.0, 39.0, 116.05, 39.05, 32), False, id="level-32"),
        # Huge: 1.3 billion codes; every cell of the world at level 13.
        pytest.param((0.0, 0.0, 10.0, 10.0, 21), True, id="ten-degrees-level-21"),
        pytest.param((-180.0, -90.0, 180.0, 90.0, 13), True, id="world-level-13"),
    ],
)
def test_walk_over_degree_lines_keeps_its_hole_rows(rect, holes):
    # Too many codes to list: the size is the product of the axes', every
    # hole value's row and column is there (and the code beside it, which
    # no encoding makes, is not), and the layout is the set's one layout.
    lng0, lat0, lng1, lat1, level = rect
    xs, ys = axis_values(lng0, lng1, level), axis_values(lat0, lat1, level)
    region = QuadrelRegion.from_rectangle(*rect)
    assert region.size() == len(xs) * len(ys)
    holes_x = sorted(x for x in xs if (x >> 17) & 63 == 60)
    holes_y = sorted(y for y in ys if (y >> 17) & 63 == 60)
    assert bool(holes_x or holes_y) == holes
    some_x, some_y = sorted(xs)[:: max(1, len(xs) // 7)], sorted(ys)[:: max(1, len(ys) // 7)]
    # From level 15 the next axis code after a minute of 60 is still in
    # minute 60 or 61, which no encoding makes.
    beside = 1 << (32 - level if level < 32 else 0) if level >= 15 else None
    for hx in holes_x:
        assert all(region.contains(grid_code(hx, y)) for y in some_y)
        assert beside is None or not region.contains(grid_code(hx + beside, some_y[0]))
    for hy in holes_y:
        assert all(region.contains(grid_code(x, hy)) for x in some_x)
        assert beside is None or not region.contains(grid_code(some_x[0], hy + beside))
    assert quadrel_io.to_bytes(region) == quadrel_io.to_bytes(rebuilt(region))


# --------------------------------------------------------------------------
# Walks too big to hold, and long walks
# --------------------------------------------------------------------------

@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than the limit allows")
def test_walk_beyond_address_space_limit_raises_memory_error():
    out, _ = run_python(
        """
        import resource, time, quadrel
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        start = time.monotonic()
        try:
            # 4e8 codes 0.001 degree apart: none can form a run, 3.3 GB plain
            quadrel.QuadrelRegion.from_rectangle(0, 0, 20, 20, 40)
            print("built")
        except MemoryError as e:
            print("MemoryError", time.monotonic() - start, "400000000 codes" in str(e))
        r = quadrel.QuadrelRegion.from_rectangle(0.0, 0.0, 0.01, 0.01, 21)
        print("after", r.size(), len(list(range(100000))))
        """,
        timeout=60,
    )
    first, second = out.splitlines()
    verdict, seconds, names_count = first.split()
    assert verdict == "MemoryError"
    assert float(seconds) < 5.0
    assert names_count == "True"
    assert second == "after 1369 100000"


def test_walk_too_big_for_any_machine_fails_at_once():
    # Both axes alone hold more samples than any memory: 1e5 degrees at level 32.
    start = time.monotonic()
    with pytest.raises(MemoryError):
        QuadrelRegion.from_rectangle(0.0, 0.0, 1e5, 1e5, 32)
    assert time.monotonic() - start < 1.0


def test_walk_whose_runs_cannot_fit_fails_at_once():
    # 2e5 samples per axis 0.001 degree apart, 4e10 codes of which none can
    # join a run: refused once the axes are known, before any code is
    # emitted (run in a child so that a slow refusal costs a minute at
    # most: the walk itself would take hours; the bound is wide for a
    # machine that other work slows).
    try:
        out, _ = run_python(
            """
            import quadrel
            try:
                quadrel.QuadrelRegion.from_rectangle(0.0, 0.0, 200.0, 200.0, 40)
                print("built")
            except MemoryError:
                print("MemoryError")
            """,
            timeout=60.0,
        )
    except subprocess.TimeoutExpired:
        pytest.fail("no MemoryError within 60 s")
    assert out.split() == ["MemoryError"]


# Near 0.10215 degrees level-32 cells are 0.983 or 1.106 steps wide, so the
# walk skips about one column (and row) in six: every chunk of the square
# below has gaps and becomes a product of its two axes' offsets, 3.7e9 codes
# in some 10 MB. Under an address-space limit of 1 GB above what the child
# already uses, it must be built, not refused.
SKIPPING_SQUARE = (0.10215, 0.10215, 0.11215, 0.11215)


def skipping_square_probes():
    """Codes of the square (corners, the middle) and codes of the columns
    and rows it skips, each with whether the walk holds it; and the number
    of codes, the product of the two axes'."""
    xs = sorted(axis_values(SKIPPING_SQUARE[0], SKIPPING_SQUARE[2], 32))
    held = set(xs)
    skipped = [v + 1 for v in xs[:-1] if v + 1 not in held][:3]
    assert skipped
    probes = [(grid_code(x, y), True) for x in (xs[0], xs[len(xs) // 2], xs[-1]) for y in (xs[0], xs[len(xs) // 3], xs[-1])]
    probes += [(grid_code(v, xs[0]), False) for v in skipped] + [(grid_code(xs[-1], v), False) for v in skipped]
    return probes, len(xs) ** 2


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than the limit allows")
@pytest.mark.parametrize(
    "build",
    [
        pytest.param(f"QuadrelRegion.from_rectangle(*{SKIPPING_SQUARE!r}, 32)", id="from_rectangle"),
        pytest.param(
            f"QuadrelRegion.from_polygon([{SKIPPING_SQUARE[:2]!r}, (0.105, 0.11), {SKIPPING_SQUARE[2:]!r}], 32)",
            id="from_polygon",
        ),
    ],
)
def test_walk_of_skipped_columns_that_fits_is_built_under_a_limit(build):
    probes, count = skipping_square_probes()
    out, _ = run_python(
        f"""
        import resource, quadrel_io
        from quadrel import QuadrelRegion
        with open("/proc/self/status") as f:
            used = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        limit = used + (1 << 30)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        r = {build}
        print(r.size(), len(quadrel_io.to_bytes(r)))
        print([r.contains(c) for c in {[code for code, _ in probes]!r}])
        """,
        timeout=60,
    )
    first, found = out.splitlines()
    size, stored = first.split()
    assert int(size) == count == 3_727_957_249
    assert int(stored) == 5_597_986
    assert found == repr([inside for _, inside in probes])


# "N codes of the rectangle walk (...) need about B bytes, more than the A bytes this process can still get"
WALK_SHORTAGE = re.compile(
    r"^(\d+) codes of the rectangle walk .* need about ([0-9.e+]+) bytes, more than the ([0-9.e+]+) bytes this process can still get$"
)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than the limit allows")
@pytest.mark.parametrize(
    "rect, codes",
    [
        # Every chunk of a degree square with skipped columns is a product:
        # 8e8 chunks of about 128 bytes, whatever the budget.
        pytest.param((0.10215, 0.10215, 1.10215, 1.10215, 32), 6_103_164**2, id="skipped-columns-level-32"),
        # Codes a thousandth of a degree apart across the globe, each alone in its chunk.
        pytest.param((-180.0, -90.0, 180.0, 90.0, 33), 360_000 * 180_000, id="scattered-level-33"),
    ],
)
def test_walk_that_cannot_fit_is_refused_once_its_axes_are_known(rect, codes):
    # Refused with the codes and the sizes, in about the time its axes take
    # to gather (a walk of one row of the same longitudes gathers one of
    # them and builds the row), under a limit of 1 GB above what the child
    # already uses. The margin is wide, for a machine that other work slows
    # between the two calls: a dry run over the chunks takes a minute.
    row = (rect[0], rect[1], rect[2], rect[1], rect[4])
    out, _ = run_python(
        f"""
        import resource, time
        from quadrel import QuadrelRegion
        with open("/proc/self/status") as f:
            used = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        limit = used + (1 << 30)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        start = time.monotonic()
        QuadrelRegion.from_rectangle(*{row!r})
        print(time.monotonic() - start)
        start = time.monotonic()
        try:
            QuadrelRegion.from_rectangle(*{rect!r})
            print("built")
        except MemoryError as e:
            print(time.monotonic() - start)
            print(e)
        """,
        timeout=120,
    )
    row_seconds, seconds, message = out.splitlines()
    match = WALK_SHORTAGE.match(message)
    assert match, message
    assert int(match[1]) == codes
    assert float(match[2]) > float(match[3])
    assert float(match[3]) < 1 << 30
    assert float(seconds) < 10 * float(row_seconds) + 1.0


# The work below takes seconds on its own (the walk about 7 s for 1e8
# longitude samples at 0.001 degree), so an answer within 1.5 s of the
# signal can only come from the work noticing the interrupt. The time is
# the CPU time of the child's main thread, which other work sharing the
# machine does not stretch.
INTERRUPT_BUDGET = 10.0 if SANITIZED else 1.5


def interrupt_child(source, delay):
    """Runs source in a fresh interpreter, sends SIGINT `delay` seconds after
    it prints "ready", and returns the lines it printed afterwards, with the
    CPU time its main thread had run when the signal was sent."""
    # Python's own SIGINT handler first: a child of a suite started with
    # SIGINT ignored inherits that, and would never be interrupted.
    source = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n" + textwrap.dedent(source)
    proc = subprocess.Popen([sys.executable, "-c", source],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(delay)
        sent = process_main_thread_cpu_time(proc.pid)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    return out.splitlines(), sent


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")
def test_long_walk_is_interruptible():
    lines, sent = interrupt_child(
        """
        import time, quadrel

        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096

        before = resident()
        print("ready", flush=True)
        region = None
        try:
            region = quadrel.QuadrelRegion.from_rectangle(0.0, 0.0, 100000.0, 0.0, 40)
            print("finished", time.thread_time(), flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.thread_time(), flush=True)
        print("left", region is None, resident() - before, flush=True)
        r = quadrel.QuadrelRegion.from_rectangle(0.0, 0.0, 0.01, 0.0, 40)
        print("after", r.size(), flush=True)
        """,
        delay=0.5,
    )
    verdict, cpu = lines[0].split()
    assert verdict == "interrupted"
    assert float(cpu) - sent < INTERRUPT_BUDGET
    _, no_region, grown = lines[1].split()
    assert no_region == "True"
    # Whatever the walk had gathered was freed (well under the ~100 MB that
    # 0.5 s of walking gathers). The sanitizer keeps freed memory resident.
    if not SANITIZED:
        assert int(grown) < 50 * 2**20
    assert lines[2] == "after 10"


def test_long_conversion_of_codes_is_interruptible():
    # Converting a billion codes takes many seconds; the conversion loop runs
    # signal handlers as it goes. (A range's codes are known from its ends:
    # this sequence is iterated item by item, each item an int.)
    lines, sent = interrupt_child(
        """
        import itertools, time, quadrel
        class Codes:
            def __len__(self):
                return 10**9
            def __getitem__(self, i):
                return 2**62 + i
            def __iter__(self):
                return itertools.islice(itertools.count(2**62), 10**9)
        codes = Codes()
        print("ready", flush=True)
        try:
            quadrel.QuadrelRegion.from_codes(codes, 9)
            print("finished", time.thread_time(), flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.thread_time(), flush=True)
        """,
        delay=0.2,
    )
    verdict, cpu = lines[0].split()
    assert verdict == "interrupted"
    assert float(cpu) - sent < INTERRUPT_BUDGET


def test_long_set_algebra_is_interruptible():
    # Two stretches of stride 4 on different residues over the same 1.2
    # billion codes: their union lies on no lattice of either, so both are
    # written out, code by code: seconds of work, which stops at the signal
    # and leaves both regions as they were.
    lines, sent = interrupt_child(
        """
        import time
        from quadrel import QuadrelRegion
        n = 300_000_000
        even = QuadrelRegion.from_codes(range(0, 4 * n, 4), 32)
        odd = QuadrelRegion.from_codes(range(1, 4 * n, 4), 32)
        sizes = even.size(), odd.size()
        print("ready", flush=True)
        try:
            even.union(odd)
            print("finished", time.thread_time(), flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.thread_time(), flush=True)
        print("unchanged", (even.size(), odd.size()) == sizes, sizes[0] == n, flush=True)
        """,
        delay=0.3,
    )
    verdict, cpu = lines[0].split()
    assert verdict == "interrupted"
    assert float(cpu) - sent < INTERRUPT_BUDGET
    assert lines[1] == "unchanged True True"
