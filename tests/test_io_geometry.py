"""Tests of cell boxes and GeoJSON (quadrel_io.cell_bounds, to_geojson).

Boxes are checked against the encoder itself: points strictly inside a box
encode to its code, and the doubles right beyond each edge do not. The
GeoJSON is read back with shapely: valid geometry, the areas of the boxes,
and a merged outline equal to the union of the cells.
"""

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
