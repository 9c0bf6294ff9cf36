"""Tests of cell boxes and GeoJSON (quadrel_io.cell_bounds, to_geojson).

Boxes are checked against the encoder itself: points strictly inside a box
encode to its code, and the doubles right beyond each edge do not. The
GeoJSON is read back with shapely: valid geometry, the areas of the boxes,
and a merged outline equal to the union of the cells.
"""

import json
import math
import random

import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

from quadrel import QuadrelCell, QuadrelRegion, dec2code, get_code, split_by_bits
from quadrel_io import cell_bounds, to_geojson

shapely = pytest.importorskip("shapely")
from shapely.geometry import box as shapely_box  # noqa: E402
from shapely.geometry import shape  # noqa: E402
from shapely.ops import unary_union  # noqa: E402

U64_MAX = 2**64 - 1

coordinate = st.floats(-255.99, 255.99, allow_nan=False)
levels = st.integers(1, 32)


def axis_code(code, odd):
    """The longitude (odd=0) or latitude (odd=1) axis code of a grid code."""
    v = 0
    for i in range(32):
        v |= ((code >> (2 * i + odd)) & 1) << i
    return v


def in_lost_carry_sliver(x, level, code):
    """Points in the last 0.0002 second of an odd second encode to the first
    cell of that second at levels finer than 21, outside its box."""
    if level <= 21:
        return False
    fraction_bits = code & 0x7FF
    second = (code >> 11) & 0x3F
    seconds = (abs(x) * 3600) % 60
    return fraction_bits == 0 and second % 2 == 1 and int(seconds) == second and seconds % 1 > 0.9997


def check_axis(x, level):
    """The interval of the axis code of x: x lies in it, points inside
    encode alike, the doubles right beyond its edges do not."""
    code = dec2code(x, level)
    lo, hi = cell_bounds(split_by_bits(code), level)[0::2]
    assert lo < hi
    if in_lost_carry_sliver(x, level, code):
        assert not lo <= x <= hi  # left out of the box, as documented
        return
    assert lo <= x <= hi
    for t in (0.001, 0.25, 0.5, 0.75, 0.999):
        inside = lo + (hi - lo) * t
        if lo < inside < hi:
            assert dec2code(inside, level) == code
    for beyond in (math.nextafter(lo, -math.inf), math.nextafter(hi, math.inf)):
        if abs(beyond) < 256 and dec2code(beyond, level) == code:
            assert in_lost_carry_sliver(beyond, level, code), (x, level, beyond)
    # The edge toward zero belongs to the cell (except at zero itself,
    # which is never negative).
    near = lo if code < 2**31 else hi
    if near != 0:
        assert dec2code(near, level) == code


@settings(max_examples=600, deadline=None)
@given(coordinate, coordinate, levels)
def test_cell_box_against_the_encoder(lng, lat, level):
    code = get_code(lng, lat, level)
    min_lng, min_lat, max_lng, max_lat = cell_bounds(code, level)
    lng_code, lat_code = dec2code(lng, level), dec2code(lat, level)
    if not in_lost_carry_sliver(lng, level, lng_code):
        assert min_lng <= lng <= max_lng
    if not in_lost_carry_sliver(lat, level, lat_code):
        assert min_lat <= lat <= max_lat
    rng = random.Random(code ^ level)
    for _ in range(5):
        x = min_lng + (max_lng - min_lng) * rng.random()
        y = min_lat + (max_lat - min_lat) * rng.random()
        if min_lng < x < max_lng and min_lat < y < max_lat:
            assert get_code(x, y, level) == code
    check_axis(lng, level)
    check_axis(lat, level)


# Points near the edges that rounding moves: whole minutes and seconds, and
# the ends of seconds where the fraction rounds up to a whole second.
@st.composite
def near_edges(draw):
    degree = draw(st.integers(-255, 255))
    minute = draw(st.integers(0, 59))
    second = draw(st.integers(0, 59))
    offset = draw(st.sampled_from([0.0, 1e-9, -1e-9, 1e-7, -1e-7, 0.9998, 0.99985, 0.99995, 0.9999996]))
    magnitude = abs(degree) + minute / 60 + (second + offset) / 3600
    assume(0 <= magnitude < 256)
    return math.copysign(magnitude, degree if degree else draw(st.sampled_from([1, -1])))


@settings(max_examples=1500, deadline=None)
@given(near_edges(), st.integers(9, 32))
def test_axis_edges_where_rounding_moves_them(x, level):
    check_axis(x, level)


@pytest.mark.parametrize("level, what, lo_nominal, hi", [
    # minute bits 111 at level 12: minutes 56 to 59 and the sliver that rounds
    # to minute 60, up to the next degree
    (12, 116 + 57 / 60, 116 + 56 / 60, 117.0),
    # seconds 56 to 59 at level 18
    (18, 116 + 57 / 3600, 116 + 56 / 3600, 116 + 1 / 60),
    # a whole degree
    (9, 116.5, 116.0, 117.0),
    # sign only at level 1
    (1, 12.0, 0.0, 256.0),
])
def test_cut_short_and_coarse_cells(level, what, lo_nominal, hi):
    lo, got_hi = cell_bounds(split_by_bits(dec2code(what, level)), level)[0::2]
    assert lo <= lo_nominal and lo_nominal - lo < 2e-8  # rounding moves edges down
    assert abs(got_hi - hi) < 2e-8 and got_hi <= hi


def test_negative_cells_extend_away_from_zero():
    code = get_code(-116.39, -39.9, 9)
    assert cell_bounds(code, 9) == (-117.0, -40.0, -116.0, -39.0)
    assert cell_bounds(get_code(-0.5, 0.5, 1), 1) == (-256.0, 0.0, -0.0, 256.0)


@pytest.mark.parametrize("code, level, message", [
    (1, 16, "code 1 at level 16: the longitude axis code 1 has bits set below level 16"),
    (split_by_bits(61 << 17), 15, "has no coordinate that encodes to it"),   # minute 61
    (split_by_bits(62 << 11) << 1, 21, "has no coordinate that encodes to it"),  # second 62
])
def test_cells_without_points_are_refused(code, level, message):
    with pytest.raises(ValueError, match=message):
        cell_bounds(code, level)


# --------------------------------------------------------------------------
# GeoJSON

def region_of(cells, level, lng0=116.0, lat0=39.0, step=1.0):
    """A region of the cells (i, j) of a grid at a level whose cell edge is
    `step` degrees."""
    return QuadrelRegion.from_codes(
        [get_code(lng0 + (i + 0.5) * step, lat0 + (j + 0.5) * step, level) for i, j in cells], level)


def boxes_union(region):
    return unary_union([shapely_box(*cell_bounds(c, region.level)) for c in region.codes])


def test_cells_as_polygons():
    region = QuadrelRegion.from_rectangle(116.0, 39.0, 116.1, 39.1, 15)
    collection = to_geojson(region)
    assert collection["type"] == "FeatureCollection"
    features = collection["features"]
    assert [f["properties"]["code"] for f in features] == sorted(region.codes)
    for feature in features:
        polygon = shape(feature["geometry"])
        assert polygon.is_valid and polygon.exterior.is_ccw
        box = cell_bounds(feature["properties"]["code"], 15)
        assert polygon.bounds == box
        assert math.isclose(polygon.area, (box[2] - box[0]) * (box[3] - box[1]))


def test_each_cell_carries_its_code_as_decimal_text():
    # JSON readers that hold numbers as doubles (JavaScript) keep integers
    # exactly only up to 2**53; codes south of the equator are 2**63 and
    # more, and at level 27 about half of them are not doubles.
    step = 1 / 3600 / 64  # a level-27 cell
    region = QuadrelRegion.from_rectangle(-43.2105, -22.9519, -43.2105 + 22.5 * step, -22.9519 + 22.5 * step, 27)
    codes = sorted(region.codes)
    read = json.loads(json.dumps(to_geojson(region)), parse_int=float)["features"]
    assert len(read) == 529
    assert sum(int(f["properties"]["code"]) != code for f, code in zip(read, codes)) == 276
    assert [int(f["properties"]["code_decimal"]) for f in read] == codes
    assert set(read[0]["properties"]) == {"code", "code_decimal", "level"}


def test_a_cell_alone():
    cell = QuadrelCell.from_coords(-73.98, 40.75, 16)
    (feature,) = to_geojson(cell)["features"]
    assert shape(feature["geometry"]).bounds == cell_bounds(cell.code, 16)
    (merged,) = to_geojson(cell, merge=True)["features"]
    assert shape(merged["geometry"]).equals(shape(feature["geometry"]))


def test_empty_region():
    assert to_geojson(QuadrelRegion(9))["features"] == []
    (merged,) = to_geojson(QuadrelRegion(9), merge=True)["features"]
    assert shape(merged["geometry"]).is_empty


def test_wrong_kind_of_object():
    with pytest.raises(TypeError, match="QuadrelRegion or a QuadrelCell"):
        to_geojson([1, 2, 3])


def test_region_with_codes_below_its_level_is_refused():
    with pytest.raises(ValueError, match="bits set below level"):
        to_geojson(QuadrelRegion.from_codes([get_code(116.30017, 39.90031, 32)], 16))


MERGED = {
    # name: (cells on a 1-degree grid, polygons, holes in all)
    "one square": ([(0, 0), (1, 0), (0, 1), (1, 1)], 1, 0),
    "ring with a hole": ([(i, j) for i in range(3) for j in range(3) if (i, j) != (1, 1)], 1, 1),
    "corner to corner": ([(0, 0), (1, 1)], 2, 0),
    "two holes touching at a corner": (
        [(i, j) for i in range(4) for j in range(4) if (i, j) not in {(1, 1), (2, 2)}], 1, 2),
    "island in a hole": (
        [(i, j) for i in range(5) for j in range(5) if not (1 <= i <= 3 and 1 <= j <= 3)] + [(2, 2)], 2, 1),
}


@pytest.mark.parametrize("name", MERGED)
def test_merged_outline_shapes(name):
    cells, polygons, holes = MERGED[name]
    region = region_of(cells, 9)
    (feature,) = to_geojson(region, merge=True)["features"]
    assert feature["geometry"]["type"] == "MultiPolygon"
    merged = shape(feature["geometry"])
    assert merged.is_valid
    assert len(merged.geoms) == polygons
    assert sum(len(p.interiors) for p in merged.geoms) == holes
    assert merged.equals(boxes_union(region))
    assert math.isclose(merged.area, len(cells))


@settings(max_examples=150, deadline=None)
@given(st.sets(st.tuples(st.integers(0, 6), st.integers(0, 6)), max_size=49), st.sampled_from([9, 15, 21, 26]),
       st.sampled_from([(116.0, 39.0), (-74.5, 40.2), (-0.02, -0.02), (151.1, -33.9)]))
def test_merged_outline_equals_the_union_of_the_cells(cells, level, origin):
    step = {9: 1.0, 15: 1 / 60, 21: 1 / 3600, 26: 1 / 3600 / 32}[level]
    region = region_of(cells, level, *origin, step)
    (feature,) = to_geojson(region, merge=True)["features"]
    merged = shape(feature["geometry"])
    assert merged.is_valid
    union = boxes_union(region)
    assert merged.symmetric_difference(union).area <= 1e-12 * max(union.area, 1e-300)
    assert math.isclose(merged.area, sum(shape(f["geometry"]).area for f in to_geojson(region)["features"]),
                        rel_tol=1e-9)
    for polygon in merged.geoms:
        assert polygon.exterior.is_ccw and not any(ring.is_ccw for ring in polygon.interiors)


def test_longitude_comes_first():
    region = QuadrelRegion.from_codes([get_code(116.5, 39.5, 9)], 9)
    ring = to_geojson(region)["features"][0]["geometry"]["coordinates"][0]
    assert {tuple(p) for p in ring} == {(116.0, 39.0), (117.0, 39.0), (117.0, 40.0), (116.0, 40.0)}


def test_geopandas_reads_both_forms():
    geopandas = pytest.importorskip("geopandas")
    region = region_of([(i, j) for i in range(3) for j in range(3) if (i, j) != (1, 1)], 9)
    cells = geopandas.GeoDataFrame.from_features(to_geojson(region))
    assert len(cells) == 8 and sorted(cells["code"]) == sorted(region.codes)
    assert set(cells["level"]) == {9} and math.isclose(cells.geometry.area.sum(), 8.0)
    merged = geopandas.GeoDataFrame.from_features(to_geojson(region, merge=True))
    assert len(merged) == 1 and merged.geometry.iloc[0].geom_type == "MultiPolygon"
    assert merged.geometry.iloc[0].equals(unary_union(list(cells.geometry)))
    assert int(merged["cells"].iloc[0]) == 8


# ---------------------------------------------------------------------------
# The merged outline against the square-by-square model (outline_model.py):
# the same polygons and rings, corner for corner and double for double, in
# the documented order (polygons by the lowest-then-leftmost corner of
# their exteriors, holes likewise, each ring starting there).

import outline_model  # noqa: E402


def merged(region):
    (feature,) = to_geojson(region, merge=True)["features"]
    assert feature["properties"] == {"level": region.level, "cells": region.size()}
    return feature["geometry"]["coordinates"]


def lowest(ring):
    return min((y, x) for x, y in ring[:-1])


def check_against_the_model(region):
    coordinates = merged(region)
    assert outline_model.canonical(coordinates) == outline_model.canonical(outline_model.merged_coordinates(region))
    starts = []
    for polygon in coordinates:
        for ring in polygon:
            assert ring[0] == ring[-1] and (ring[0][1], ring[0][0]) == lowest(ring)
        holes = [(r[0][1], r[0][0]) for r in polygon[1:]]
        assert holes == sorted(holes)
        starts.append((polygon[0][0][1], polygon[0][0][0]))
    assert starts == sorted(starts)
    return coordinates


def codes_near(lng, lat, level, offsets, step):
    return [get_code(lng + (i + 0.5) * step, lat + (j + 0.5) * step, level) for i, j in offsets]


SECOND = 1 / 3600
PLACES = {
    # The last 0.0002 second of each odd second belongs to no box at levels
    # 22 and finer: the cells on either side do not merge, in either axis.
    "odd seconds, level 22": (116.0 + 1 * SECOND, 39.0 + 1 * SECOND, 22, SECOND / 2),
    "odd seconds, level 24": (116.0 + 0.5 * SECOND, 39.0 + 0.75 * SECOND, 24, SECOND / 8),
    "odd seconds, level 32": (116.0 + (1 - 2 / 2048) * SECOND, 39.0 + (1 - 3 / 2048) * SECOND, 32, SECOND / 2048),
    # Zero on both axes: negative cells extend away from zero.
    "zero, level 9": (-3.0, -3.0, 9, 1.0),
    "zero, level 21": (-3 * SECOND, -3 * SECOND, 21, SECOND),
    "zero, level 23": (-3 * SECOND / 4, -3 * SECOND / 4, 23, SECOND / 4),
    # Minutes and seconds that end at 59, and the minute-60 sliver.
    "minute carry, level 13": (116.0 + 52 / 60, 39.0 + 52 / 60, 13, 4 / 60),
    "minute carry, level 15": (116.0 + 56 / 60, 39.0 + 56 / 60, 15, 1 / 60),
    "second carry, level 18": (116.0 + 1 / 60 - 24 * SECOND, 39.0 + 1 / 60 - 24 * SECOND, 18, 8 * SECOND),
    "second carry, level 21": (116.0 + 59 / 60 + 56 * SECOND, 39.0 + 59 / 60 + 56 * SECOND, 21, SECOND),
    "negative carry, level 21": (-(117.0 + 4 * SECOND), -(40.0 + 4 * SECOND), 21, SECOND),
    "last degrees, level 15": (255.0 - 4 / 60 + 1.0 - 1 / 60, 12.0, 15, 1 / 60),
}

PICTURES = {
    "hole touching the exterior at a corner": "###.\n#.##\n####",
    "two holes touching at a corner": "#####\n#.###\n##.##\n#####",
    "diagonal contacts only": "#.#.\n.#.#\n#.#.",
    "island touching its hole at a corner": "#####\n#...#\n#.#.#\n#..##\n#####",
    "staircase": "#...\n##..\n.##.\n..##",
}


def picture_offsets(picture):
    return [(i, -j) for j, line in enumerate(picture.split("\n")) for i, c in enumerate(line) if c == "#"]


@pytest.mark.parametrize("picture", PICTURES)
@pytest.mark.parametrize("place", PLACES)
def test_merged_outline_at_the_places_the_format_bends(place, picture):
    lng, lat, level, step = PLACES[place]
    offsets = [(i + 2, j + 2) for i, j in picture_offsets(PICTURES[picture])]
    region = QuadrelRegion.from_codes(codes_near(lng, lat, level, offsets, step), level)
    coordinates = check_against_the_model(region)
    assert shape({"type": "MultiPolygon", "coordinates": coordinates}).equals(boxes_union(region))


def test_odd_seconds_keep_cells_apart():
    # Four half-second cells around the end of second 1: the sliver of the
    # lost carry splits them into four squares at level 22; at level 21 the
    # two seconds' cells merge.
    region = QuadrelRegion.from_codes(
        codes_near(116.0 + 1.5 * SECOND / 1, 39.0 + 1.5 * SECOND, 22, [(0, 0), (1, 0), (0, 1), (1, 1)], SECOND / 2), 22)
    assert len(check_against_the_model(region)) == 4
    region = QuadrelRegion.from_codes(
        codes_near(116.0 + 0.5 * SECOND, 39.0 + 0.5 * SECOND, 21, [(0, 0), (1, 0), (0, 1), (1, 1)], SECOND), 21)
    assert len(check_against_the_model(region)) == 1


@pytest.mark.parametrize("level, size", [(15, 0.4), (18, 0.06), (21, 0.004), (22, 0.003)])
def test_large_rectangle_with_random_cells(level, size):
    rng = random.Random(level)
    x0, y0 = 116.0 - size / 3, 39.0 - size / 3  # across a degree line
    rectangle = QuadrelRegion.from_rectangle(x0, y0, x0 + size, y0 + size, level)
    codes = set(rectangle.codes)
    for code in rng.sample(sorted(codes), 40):
        codes.discard(code)
    for _ in range(60):
        codes.add(get_code(x0 + rng.uniform(-0.2, 1.2) * size, y0 + rng.uniform(-0.2, 1.2) * size, level))
    check_against_the_model(rectangle)
    check_against_the_model(QuadrelRegion.from_codes(list(codes), level))


@settings(max_examples=200, deadline=None)
@given(st.sets(st.tuples(st.integers(0, 7), st.integers(0, 7)), min_size=1, max_size=40),
       st.sampled_from([9, 13, 15, 18, 21, 22, 23, 26, 32]),
       st.sampled_from([(116.0, 39.0), (-0.0001, -0.0001), (12.0 + 59 / 60, -(40 + 59 / 60)), (0.9999, 0.99999)]))
def test_merged_outline_equals_the_model(cells, level, origin):
    step = {9: 1.0, 13: 4 / 60, 15: 1 / 60, 18: 8 / 3600, 21: 1 / 3600, 22: 0.5 / 3600, 23: 0.25 / 3600,
            26: 1 / 3600 / 32, 32: 1 / 3600 / 2048}[level]
    offsets = sorted(cells)
    region = QuadrelRegion.from_codes(codes_near(origin[0] - 3 * step, origin[1] - 3 * step, level, offsets, step),
                                      level)
    check_against_the_model(region)


def grid_code(lng_code, lat_code):
    return sum(((lng_code >> i) & 1) << (2 * i) | ((lat_code >> i) & 1) << (2 * i + 1) for i in range(32))


@pytest.mark.parametrize("codes, level", [
    ([grid_code(116 << 23, 39 << 23), grid_code(116 << 23 | 1 << 9, 39 << 23),
      grid_code(117 << 23 | 3 << 9, 39 << 23)], 21),  # bits below the level, the first of two
    ([grid_code(116 << 23, 39 << 23), grid_code(116 << 23, 39 << 23 | 61 << 17)], 21),  # minute 61, latitude
    ([grid_code(1 << 23 | 60 << 11, 1 << 23), grid_code(2 << 23, 1 << 23)], 21),  # second 60, longitude
    ([grid_code(1 << 23 | 60 << 17 | 1 << 11, 1 << 23)], 32),  # minute 60 past its sliver
])
def test_refusals_name_the_first_code_as_cell_bounds_does(codes, level):
    region = QuadrelRegion.from_codes(codes, level)
    with pytest.raises(ValueError) as native:
        to_geojson(region, merge=True)
    with pytest.raises(ValueError) as model:
        outline_model.merged_coordinates(region)
    assert str(native.value) == str(model.value)


def test_merged_cell_and_wrong_types():
    cell = QuadrelCell(get_code(-0.5, 0.5, 12), 12)
    (feature,) = to_geojson(cell, merge=True)["features"]
    assert feature["properties"] == {"level": 12, "cells": 1}
    assert feature["geometry"]["coordinates"] == [[[list(p) for p in ring] for ring in
                                                   to_geojson(cell)["features"][0]["geometry"]["coordinates"]]]
    for wrong in ([1, 2, 3], None, get_code(1.0, 1.0, 9)):
        with pytest.raises(TypeError, match="QuadrelRegion or a QuadrelCell"):
            to_geojson(wrong, merge=True)


def test_a_large_region_is_drawn_from_its_pieces():
    # 1.3 billion cells: from_rectangle leaves out the minute-60 slivers,
    # so the outline is one square per degree, with the corners of the
    # cells at its corners.
    region = QuadrelRegion.from_rectangle(110.0, 30.0, 120.0, 40.0, 21)
    coordinates = merged(region)
    assert len(coordinates) == 100 and all(len(p) == 1 and len(p[0]) == 5 for p in coordinates)
    (x0, y0, _, _), (_, _, x1, y1) = (cell_bounds(get_code(lng, lat, 21), 21)
                                      for lng, lat in ((110.0, 30.0), (110.9999, 30.9999)))
    assert coordinates[0][0][:4] == [[x0, y0], [x1, y0], [x1, y1], [x0, y1]]
