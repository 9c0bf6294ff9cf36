"""quadrel_geo.ZoneIndex against shapely.STRtree.query(points,
predicate="within"): every (point, zone) pair where the point lies in the
zone's interior, for random points and for points placed exactly on
vertices and edges (which lie in no zone they bound), with overlapping
zones, holes, multipolygons, zones at the ends of the ranges, at every
kind of level; and label() as the lowest zone of each point's pairs."""

import math
import pickle

import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

np = pytest.importorskip("numpy")
shapely = pytest.importorskip("shapely")

import quadrel_geo  # noqa: E402
from shapely.geometry import LineString, MultiPolygon, Point, Polygon, box  # noqa: E402
from exact_geometry import in_interior  # noqa: E402
from support import examples, raises_exactly  # noqa: E402


def pairs(zones, lng, lat):
    """shapely's pairs, sorted by point then zone."""
    tree = shapely.STRtree(np.asarray(zones, dtype=object))
    which, zone = tree.query(shapely.points(lng, lat), predicate="within")
    order = np.lexsort((zone, which))
    return which[order], zone[order]


def lowest(which, zone, n):
    out = np.full(n, -1, dtype=np.int64)
    first = np.r_[True, which[1:] != which[:-1]] if len(which) else np.zeros(0, bool)
    out[which[first]] = zone[first]
    return out


def assert_matches(index, zones, lng, lat):
    lng, lat = np.asarray(lng, dtype=float), np.asarray(lat, dtype=float)
    want_which, want_zone = pairs(zones, lng, lat)
    got_which, got_zone = index.query(lng, lat)
    assert got_which.dtype == got_zone.dtype == np.int64
    # Where shapely and the index disagree, exact rational arithmetic
    # decides: GEOS's orientation test is not exact for every input, so a
    # point an ulp off an edge between inexact vertices can be taken to lie
    # on it.
    want = set(zip(want_which.tolist(), want_zone.tolist()))
    got = set(zip(got_which.tolist(), got_zone.tolist()))
    wrong = [(w, z) for w, z in sorted(want ^ got)
             if in_interior(zones[z], lng[w], lat[w]) != ((w, z) in got)]
    assert not wrong, f"level {index.level}: {len(wrong)} pairs wrong, e.g. {wrong[:3]}"
    assert list(zip(got_which.tolist(), got_zone.tolist())) == sorted(got)
    labels = index.label(lng, lat)
    assert labels.dtype == np.int64
    assert np.array_equal(labels, lowest(got_which, got_zone, len(lng)))


# ---------------------------------------------------------------------------
# Drawn zones and points on their boundaries

GRID = 1 / 64  # vertices on a dyadic grid: midpoints of edges are exact


def _clip(value, limit):
    return min(max(value, -limit), limit)


@st.composite
def zone_sets(draw):
    cx = draw(st.sampled_from([0.0, 116.25, -43.5, 179.5, -0.75]))
    cy = draw(st.sampled_from([0.0, 39.75, -22.5, 89.5, 0.25]))
    scale = draw(st.sampled_from([GRID, 8 * GRID, 64 * GRID]))
    zones = []
    for _ in range(draw(st.integers(1, 6))):
        n = draw(st.integers(3, 8))
        pts = {(_clip(cx + scale * draw(st.integers(-16, 16)), 180.0), _clip(cy + scale * draw(st.integers(-16, 16)), 90.0))
               for _ in range(n)}
        pts = sorted(pts)
        if len(pts) < 3:
            continue
        mx = sum(p[0] for p in pts) / len(pts)
        my = sum(p[1] for p in pts) / len(pts)
        ring = sorted(pts, key=lambda p: math.atan2(p[1] - my, p[0] - mx))
        polygon = Polygon(ring)
        if draw(st.booleans()):
            polygon = polygon.difference(polygon.buffer(-scale * 2, join_style="mitre").buffer(0))
        if polygon.geom_type in ("Polygon", "MultiPolygon") and polygon.is_valid and not polygon.is_empty:
            zones.append(polygon)
    assume(zones)
    level = draw(st.sampled_from([None, 1, 4, 9, 12, 15, 18, 21]))
    return zones, level


def boundary_points(zones):
    """Every vertex, and the midpoint of every edge (exact on the grid)."""
    xs, ys = [], []
    for zone in zones:
        for ring in shapely.get_rings(shapely.get_parts(zone)):
            c = shapely.get_coordinates(ring)
            xs.extend(c[:, 0])
            ys.extend(c[:, 1])
            xs.extend(0.5 * (c[1:, 0] + c[:-1, 0]))
            ys.extend(0.5 * (c[1:, 1] + c[:-1, 1]))
    return np.array(xs), np.array(ys)


@examples(150)
@given(zone_sets(), st.integers(0, 2**32 - 1))
def test_pairs_and_labels_match_shapely(case, seed):
    zones, level = case
    index = quadrel_geo.ZoneIndex(zones, level=level)
    rng = np.random.default_rng(seed)
    min_x, min_y, max_x, max_y = shapely.total_bounds(zones)
    pad = 0.1 * (max_x - min_x + max_y - min_y)
    lng = np.clip(rng.uniform(min_x - pad, max_x + pad, 2000), -180.0, 180.0)
    lat = np.clip(rng.uniform(min_y - pad, max_y + pad, 2000), -90.0, 90.0)
    on_x, on_y = boundary_points(zones)
    # Points on cell lines too: the grid's own values.
    grid_x = np.round(lng[:300] / GRID) * GRID
    grid_y = np.round(lat[:300] / GRID) * GRID
    assert_matches(index, zones, np.r_[lng, on_x, grid_x], np.r_[lat, on_y, grid_y])


def test_a_point_an_ulp_off_an_edge_between_inexact_vertices():
    # The midpoint of a hole's edge, rounded to doubles: exactly, it lies
    # off the edge on the polygon's side (GEOS takes it to be on the edge).
    shell = [(-0.21875, -0.015625), (0.0, 0.0625), (0.0, 0.0), (0.015625, 0.0), (0.0, -0.234375)]
    hole = [(-0.017777700788276892, -0.03125), (-0.03125, -0.03125), (-0.03125, 0.018156096546164055),
            (-0.16173510095305618, -0.028445725222784584), (-0.026599771124999633, -0.16358105505084114)]
    zone = Polygon(shell, [hole])
    x, y = -0.09416743603902791, -0.09601339013681286
    assert in_interior(zone, x, y)
    assert quadrel_geo.ZoneIndex([zone]).label([x], [y]).tolist() == [0]


def test_overlapping_zones_give_every_pair():
    zones = [box(0, 0, 2, 2), box(1, 1, 3, 3), box(0.5, 0.5, 2.5, 2.5), box(10, 10, 11, 11)]
    index = quadrel_geo.ZoneIndex(zones)
    assert_matches(index, zones, [1.5, 0.25, 2.75, 1.0, 10.5, 5.0], [1.5, 0.25, 2.75, 1.5, 10.5, 5.0])
    which, zone = index.query([1.5], [1.5])
    assert which.tolist() == [0, 0, 0] and zone.tolist() == [0, 1, 2]
    assert index.label([2.75, 3.0], [2.75, 3.0]).tolist() == [1, -1]  # (3, 3): a corner of zone 1 alone


@pytest.mark.parametrize("level", [None, 3, 9, 17, 19])
def test_holes_multipolygons_and_the_ends_of_the_ranges(level):
    zones = [
        Polygon([(-180, -90), (180, -90), (180, 90), (-180, 90)], [[(-10, -10), (10, -10), (10, 10), (-10, 10)]]),
        MultiPolygon([box(-5, -5, -1, -1), box(1, 1, 5, 5)]),
        box(179.0, 89.0, 180.0, 90.0),
        box(-0.5, -0.5, 0.5, 0.5),
    ]
    index = quadrel_geo.ZoneIndex(zones, level=level)
    rng = np.random.default_rng(7)
    lng = np.r_[rng.uniform(-180, 180, 3000), [0.0, -0.0, 180.0, -180.0, 179.5, 10.0, -10.0, 5.0, 0.5, -0.5]]
    lat = np.r_[rng.uniform(-90, 90, 3000), [0.0, 0.0, 90.0, -90.0, 89.5, 0.0, 3.0, 5.0, 0.5, 0.25]]
    assert_matches(index, zones, lng, lat)


def test_missing_points_are_in_no_zone():
    # NaN is a missing point: -1 from label, no pair from query, wherever
    # it stands among other points.
    zones = [box(-180.0, -90.0, 180.0, 90.0), box(-45.0, 4.0, -44.0, 6.0)]
    index = quadrel_geo.ZoneIndex(zones)
    lng = [math.nan, -44.5, math.nan, 10.0, -44.5]
    lat = [5.0, 5.0, math.nan, math.nan, 5.0]
    assert index.label(lng, lat).tolist() == [-1, 0, -1, -1, 0]
    assert [a.tolist() for a in index.query(lng, lat)] == [[1, 1, 4, 4], [0, 1, 0, 1]]


def test_no_zones_and_empty_zones():
    assert quadrel_geo.ZoneIndex([]).label([1.0], [2.0]).tolist() == [-1]
    index = quadrel_geo.ZoneIndex([Polygon(), box(0, 0, 1, 1), MultiPolygon()])
    assert index.label([0.5, 2.0], [0.5, 2.0]).tolist() == [1, -1]


def test_label_broadcasts_and_keeps_the_shape():
    index = quadrel_geo.ZoneIndex([box(0, 0, 1, 1), box(2, 0, 3, 1)])
    labels = index.label([[0.5, 2.5, 5.0], [0.25, 2.25, 1.5]], 0.5)
    assert labels.shape == (2, 3) and labels.tolist() == [[0, 1, -1], [0, 1, -1]]
    which, zone = index.query([[0.5, 2.5]], [0.5])
    assert which.tolist() == [0, 1] and zone.tolist() == [0, 1]


def test_zones_from_every_form():
    geopandas = pytest.importorskip("geopandas")
    zones = [box(0, 0, 1, 1), Polygon([(2, 0), (3, 0), (2.5, 1)])]
    forms = [zones, np.array(zones, dtype=object), geopandas.GeoSeries(zones),
             [shapely.geometry.mapping(z) for z in zones], [shapely.to_wkb(z) for z in zones]]
    lng, lat = [0.5, 2.5, 2.9, 1.5], [0.5, 0.5, 0.9, 0.5]
    for form in forms:
        assert quadrel_geo.ZoneIndex(form).label(lng, lat).tolist() == [0, 1, -1, -1]


def test_the_level_is_picked_or_kept():
    zones = [box(0, 0, 1, 1)]
    assert 1 <= quadrel_geo.ZoneIndex(zones).level <= 21
    assert quadrel_geo.ZoneIndex(zones, level=7).level == 7


@pytest.mark.parametrize("level", [None, 5, 16])
def test_an_index_pickles(level):
    zones = [box(0, 0, 1, 1), MultiPolygon([box(2, 0, 3, 1), box(4, 0, 5, 1)]), box(0.5, 0.5, 4.5, 0.75)]
    index = quadrel_geo.ZoneIndex(zones, level=level)
    copy = pickle.loads(pickle.dumps(index))
    assert type(copy) is quadrel_geo.ZoneIndex and copy.level == index.level
    rng = np.random.default_rng(1)
    lng, lat = rng.uniform(-1, 6, 5000), rng.uniform(-1, 2, 5000)
    assert np.array_equal(copy.label(lng, lat), index.label(lng, lat))
    assert all(np.array_equal(a, b) for a, b in zip(copy.query(lng, lat), index.query(lng, lat)))


# ---------------------------------------------------------------------------
# Errors

@pytest.mark.parametrize("zones, level, kind, message", [
    ([box(0, 0, 1, 1), LineString([(0, 0), (1, 1)])], None, ValueError,
     "zone 1 is a LineString, not a Polygon or MultiPolygon"),
    ([Point(0, 0)], None, ValueError, "zone 0 is a Point, not a Polygon or MultiPolygon"),
    ([box(0, 0, 1, 1), None], None, ValueError, "zone 1 is None, not a Polygon or MultiPolygon"),
    ([Polygon([(0, 0), (1, 1), (1, 0), (0, 1)])], None, ValueError,
     "zone 0 is not a valid polygon: Self-intersection[0.5 0.5]"),
    ([box(0, 0, 1, 1)], 0, ValueError, "level must be 1 to 21, not 0"),
    ([box(0, 0, 1, 1)], 22, ValueError, "level must be 1 to 21, not 22"),
    ([box(0, 0, 1, 1)], "9", TypeError, "level must be an integer, not 'str'"),
    ([box(0, 0, 1, 1), 7], None, TypeError,
     "expected a shapely geometry, a GeoJSON-like mapping, an object with __geo_interface__ or WKB bytes, not 'int'"),
    (box(0, 0, 1, 1), None, TypeError, "expected a sequence of geometries, not 'Polygon'"),
])
def test_errors(zones, level, kind, message):
    with raises_exactly(kind, message):
        quadrel_geo.ZoneIndex(zones, level=level)


def test_zone_coordinates_must_be_finite():
    with pytest.raises(ValueError, match="^zone 0"):
        quadrel_geo.ZoneIndex([{"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [math.inf, 1], [0, 0]]]}])


def test_unaligned_and_strided_arrays():
    # Arrays at an odd offset into a buffer, and with strides, give what
    # the same values in plain arrays give.
    index = quadrel_geo.ZoneIndex([box(0, 0, 1, 1), box(2, 0, 3, 1)])
    values = np.array([0.5, 2.5, 5.0, 0.25], dtype=np.float64)
    raw = bytearray(1 + 8 * len(values))
    raw[1:] = values.tobytes()
    odd = np.frombuffer(raw, dtype=np.float64, offset=1)
    assert odd.ctypes.data % 8 != 0
    wide = np.zeros(8)[::2]
    wide[:] = values
    for lng in (odd, wide):
        assert index.label(lng, 0.5).tolist() == [0, 1, -1, 0]
        assert [a.tolist() for a in index.query(lng, 0.5)] == [[0, 1, 3], [0, 1, 0]]
    xy, parts = index._xy, index._parts
    shifted = bytearray(1 + xy.nbytes)
    shifted[1:] = xy.tobytes()
    copy = quadrel_geo._restore_zone_index(np.frombuffer(shifted, np.float64, offset=1), parts, 2, index.level)
    assert copy.label(values, 0.5).tolist() == [0, 1, -1, 0]
