"""quadrel_geo.cover against shapely on exact cell boxes.

For every cell of a window around the geometry (every axis code of the
level whose box, quadrel_io's axis bounds, meets the geometry's bounds
widened by a few cells, the minute-60 cells included), the cover must hold
the cell exactly when shapely says so for the cell's box: intersects_xy of
its centre (0.5 * (min + max) on each axis) for "center", intersects of the
box for "intersects", covers of the box for "within". Geometries are drawn
with vertices on cell edges, at centres, one ulp off an edge and anywhere
between, at coarse and fine levels, on both sides of zero and at the ends
of the coordinate ranges: polygons with holes, slivers, shapes smaller than
a cell, lines, points, and their multi forms and collections.
"""

import math

import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

np = pytest.importorskip("numpy")
shapely = pytest.importorskip("shapely")

import quadrel  # noqa: E402
import quadrel_geo  # noqa: E402
import quadrel_io  # noqa: E402
from shapely.geometry import (  # noqa: E402
    GeometryCollection,
    LineString,
    MultiLineString,
    MultiPoint,
    MultiPolygon,
    Point,
    Polygon,
    box,
)
from exact_geometry import exactly  # noqa: E402
from support import examples, raises_exactly  # noqa: E402

MODES = ("center", "intersects", "within")
_axis_bounds = quadrel_io._native.axis_bounds


# ---------------------------------------------------------------------------
# The oracle


def _mask(level):
    return (0xFFFFFFFF << (32 - level)) & 0xFFFFFFFF if level < 32 else 0xFFFFFFFF


def _bounds(code, level):
    try:
        return _axis_bounds(code, level)
    except ValueError:
        return None  # no point encodes to it


def axis_cells(lo, hi, level):
    """Every axis code of the level whose box meets [lo, hi]: the codes of
    samples a quarter cell apart, their neighbours on the lattice, and the
    minute-60 cell of every whole degree passed."""
    step = 1 << (32 - level) if level < 32 else 1
    width = _nominal_width(level)
    count = int(min((hi - lo) / (width / 4), 20000)) + 2
    samples = set(np.linspace(lo, hi, count).tolist()) | {lo, hi}
    codes = set()
    for v in samples:
        c = quadrel.dec2code(v, level)
        sign, magnitude = c & 0x80000000, c & 0x7FFFFFFF
        for k in (-2, -1, 0, 1, 2):
            m = magnitude + k * step
            if 0 <= m <= 0x7FFFFFFF:
                codes.add(sign | m)
    if level >= 13:
        for d in range(max(0, math.floor(min(abs(lo), abs(hi))) - 1), min(255, math.ceil(max(abs(lo), abs(hi)))) + 1):
            for sign in (0, 0x80000000):
                codes.add((sign | d << 23 | 60 << 17) & _mask(level))
    out = {}
    for c in codes:
        b = _bounds(c, level)
        if b is not None and b[1] >= lo and b[0] <= hi:
            out[c] = b
    return out


def _nominal_width(level):
    if level <= 9:
        return 2.0 ** (9 - level)
    if level <= 15:
        return 2.0 ** (15 - level) / 60
    return 2.0 ** (21 - level) / 3600


def expected(geometry, level, mode, margin_cells=2):
    """The cells the mode accepts, by shapely on every box of the window."""
    min_x, min_y, max_x, max_y = geometry.bounds
    pad = margin_cells * _nominal_width(level)
    xs = axis_cells(max(min_x - pad, -255.9), min(max_x + pad, 255.9), level)
    ys = axis_cells(max(min_y - pad, -255.9), min(max_y + pad, 255.9), level)
    codes, boxes = [], []
    for x, (x0, x1) in xs.items():
        for y, (y0, y1) in ys.items():
            codes.append(quadrel.split_by_bits(x) | quadrel.split_by_bits(y) << 1)
            boxes.append((x0, y0, x1, y1))
    if not codes:
        return set(), set()
    b = np.array(boxes)
    if mode == "within" and geometry.geom_type == "GeometryCollection":
        # Only area holds a box. GEOS 3.14 relates a collection that holds a
        # point apart from its polygons as if boxes inside the polygons met
        # its exterior, so covers() is asked of the polygons alone.
        geometry = shapely.union_all([g for g in shapely.get_parts(geometry) if g.geom_type == "Polygon"])
    if mode == "center":
        ok = shapely.intersects_xy(geometry, 0.5 * (b[:, 0] + b[:, 2]), 0.5 * (b[:, 1] + b[:, 3]))
    else:
        cells = shapely.box(b[:, 0], b[:, 1], b[:, 2], b[:, 3])
        ok = shapely.intersects(geometry, cells) if mode == "intersects" else shapely.covers(geometry, cells)
    window = set(codes)
    return {c for c, keep in zip(codes, ok) if keep}, window


def assert_exact(geometry, level, mode):
    want, window = expected(geometry, level, mode)
    got = quadrel_geo.cover(geometry, level, mode=mode)
    assert got.level == level
    codes = got.codes
    assert codes <= window, f"{len(codes - window)} cells outside the window, e.g. {sorted(codes - window)[:3]}"
    # Where shapely and the cover disagree, exact rational arithmetic
    # decides: GEOS rounds the points where edges cross to doubles, so an
    # edge that crosses a box's edge within an ulp of its corner can be
    # taken to touch it instead (and slivers an ulp wide to be empty).
    disputed = (want - codes) | (codes - want)
    wrong = [c for c in sorted(disputed) if exactly(geometry, quadrel_io.cell_bounds(c, level), mode) != (c in codes)]
    assert not wrong, (
        f"{mode} at level {level}: {len(wrong)} cells wrong, e.g. "
        f"{[(quadrel_io.cell_bounds(c, level), c in codes) for c in wrong[:2]]}")


# ---------------------------------------------------------------------------
# Geometries on and around cell lines

LEVELS = st.sampled_from([1, 4, 9, 10, 12, 13, 14, 15, 16, 19, 21, 22, 27, 32])

# Places: anywhere, around zero, near whole degrees (where minute-60 cells
# are), and at the ends of the ranges.
PLACES = st.one_of(
    st.tuples(st.floats(-179, 179, allow_subnormal=False), st.floats(-89, 89, allow_subnormal=False)),
    st.tuples(st.floats(-0.01, 0.01, allow_subnormal=False), st.floats(-0.01, 0.01, allow_subnormal=False)),
    st.tuples(st.integers(-179, 179).map(float), st.integers(-89, 89).map(float)),
    st.tuples(st.sampled_from([-180.0, 180.0, 179.99, -179.99]), st.sampled_from([-90.0, 90.0, 89.99, -89.99])),
)


@st.composite
def lattices(draw):
    """A level, and for each axis the coordinates a vertex may take near a
    place: cell edges, centres, an ulp either side of an edge, points
    between; spanning a few cells."""
    level = draw(LEVELS)
    lng, lat = draw(PLACES)
    width = _nominal_width(level)
    span = draw(st.sampled_from([0.3, 1.0, 3.0, 6.0]))
    values = []
    for centre, limit in ((lng, 180.0), (lat, 90.0)):
        lo, hi = centre - span * width, centre + span * width
        lo, hi = max(lo, -limit), min(hi, limit)
        edges = sorted({e for b in axis_cells(lo, hi, level).values() for e in b if lo - width <= e <= hi + width})
        pool = set(edges) | {0.5 * (a + b) for a, b in zip(edges, edges[1:])}
        pool |= {math.nextafter(e, math.inf) for e in edges} | {math.nextafter(e, -math.inf) for e in edges}
        pool |= {lo, hi, centre}
        # Not the subnormal neighbours of zero: shapely's orientation test
        # underflows there (a vertex at -5e-324 counts as lying on 0.0).
        values.append(sorted(v for v in pool if -limit <= v <= limit and (v == 0 or abs(v) > 1e-300)))
    return level, values[0], values[1]


def _coordinate(draw, values):
    if draw(st.integers(0, 3)) == 0:
        return draw(st.floats(values[0], values[-1], allow_subnormal=False))
    return draw(st.sampled_from(values))


def _star(draw, xs, ys, n):
    """A star-shaped ring around a centre: simple when valid."""
    points = [(_coordinate(draw, xs), _coordinate(draw, ys)) for _ in range(n)]
    cx = sum(p[0] for p in points) / n
    cy = sum(p[1] for p in points) / n
    return sorted(set(points), key=lambda p: math.atan2(p[1] - cy, p[0] - cx))


@st.composite
def polygons(draw, lattice):
    level, xs, ys = lattice
    shell = _star(draw, xs, ys, draw(st.integers(3, 9)))
    assume(len(shell) >= 3)
    polygon = Polygon(shell)
    if draw(st.booleans()):
        hole = _star(draw, xs, ys, draw(st.integers(3, 6)))
        if len(hole) >= 3:
            with_hole = Polygon(shell, [hole])
            if with_hole.is_valid:
                polygon = with_hole
    assume(polygon.is_valid and not polygon.is_empty)
    return polygon


@st.composite
def geometries(draw):
    lattice = draw(lattices())
    level, xs, ys = lattice
    kind = draw(st.sampled_from(["polygon", "polygon", "box", "sliver", "line", "points", "multi", "collection"]))
    if kind == "polygon":
        geometry = draw(polygons(lattice))
    elif kind == "box":
        x0, x1 = sorted((_coordinate(draw, xs), _coordinate(draw, xs)))
        y0, y1 = sorted((_coordinate(draw, ys), _coordinate(draw, ys)))
        assume(x0 < x1 and y0 < y1)
        geometry = box(x0, y0, x1, y1)
    elif kind == "sliver":
        # A triangle a few ulps wide, along a cell line or across cells.
        a = (_coordinate(draw, xs), _coordinate(draw, ys))
        b = (_coordinate(draw, xs), _coordinate(draw, ys))
        assume(a != b)
        # (a few ulps towards zero at the ends of the ranges, to stay in them)
        dx, dy = math.copysign(math.inf, 179 - b[0]), math.copysign(math.inf, 89 - b[1])
        c = (math.nextafter(b[0], dx), math.nextafter(math.nextafter(b[1], dy), dy))
        geometry = Polygon([a, b, c])
        assume(geometry.is_valid and geometry.area > 0)
    elif kind == "line":
        n = draw(st.integers(2, 5))
        geometry = LineString([(_coordinate(draw, xs), _coordinate(draw, ys)) for _ in range(n)])
        assume(geometry.length > 0)
    elif kind == "points":
        n = draw(st.integers(1, 4))
        points = [(_coordinate(draw, xs), _coordinate(draw, ys)) for _ in range(n)]
        geometry = Point(points[0]) if n == 1 else MultiPoint(points)
    elif kind == "multi":
        parts = [draw(polygons(lattice)) for _ in range(2)]
        geometry = MultiPolygon(parts)
        assume(geometry.is_valid)
    else:
        geometry = GeometryCollection([
            draw(polygons(lattice)),
            LineString([(_coordinate(draw, xs), _coordinate(draw, ys)) for _ in range(2)]),
            Point(_coordinate(draw, xs), _coordinate(draw, ys)),
        ])
    return level, geometry


@examples(300)
@given(geometries(), st.sampled_from(MODES))
def test_cover_is_exact_on_every_cell(case, mode):
    level, geometry = case
    assert_exact(geometry, level, mode)


# ---------------------------------------------------------------------------
# Cases that catch real faults, one by one

def _cell(lng, lat, level):
    return quadrel_io.cell_bounds(quadrel.get_code(lng, lat, level), level)


def _degree_edge_triangle():
    # Vertices on the whole degree, where the minute-60 cell is 8e-9 wide.
    return Polygon([(9.999999, 20.0), (10.0, 20.01), (10.000001, 19.99)])


CASES = {
    "box on cell lines": box(*_cell(116.4, 39.9, 15)[:2], *_cell(116.45, 39.95, 15)[2:]),
    "box on degree lines": box(10.0, 20.0, 11.0, 21.0),
    "box around zero": box(-0.02, -0.02, 0.02, 0.02),
    "negative box on lines": box(-117.0, -40.0, -116.95, -39.95),
    "smaller than a cell": box(116.40001, 39.90001, 116.40002, 39.90002),
    "edge through a minute-60 cell": _degree_edge_triangle(),
    "polygon with hole": Polygon([(0, 0), (0.1, 0), (0.1, 0.1), (0, 0.1)],
                                 [[(0.02, 0.02), (0.05, 0.02), (0.05, 0.05), (0.02, 0.05)]]),
    "hole touching the shell": Polygon([(0, 0), (0.1, 0), (0.1, 0.1), (0, 0.1)],
                                       [[(0, 0.05), (0.05, 0.02), (0.05, 0.08)]]),
    "at the antimeridian": box(179.9, -0.05, 180.0, 0.05),
    "at the poles": box(-0.1, 89.9, 0.1, 90.0),
    "line on a cell line": LineString([(10.0, 20.0), (10.0, 20.05)]),
    "diagonal line": LineString([(-0.05, -0.03), (0.04, 0.05)]),
    "point on a corner": Point(*_cell(116.4, 39.9, 15)[:2]),
    "points": MultiPoint([(0.0, 0.0), (-0.001, 0.001), (0.011, -0.02)]),
    "overlapping collection": GeometryCollection([box(0, 0, 0.05, 0.05), box(0.02, 0.02, 0.08, 0.08)]),
    "collection sharing an edge": GeometryCollection([box(0, 0, 0.05, 0.05), box(0.05, 0, 0.1, 0.05)]),
}


def _known_cases():
    # Level 17 only for the small shapes: the oracle judges every cell of
    # the window one by one.
    for name, geometry in CASES.items():
        min_x, min_y, max_x, max_y = geometry.bounds
        for level in (9, 14, 15, 17):
            if level < 17 or max(max_x - min_x, max_y - min_y) <= 0.2:
                yield pytest.param(name, level, id=f"{name}-{level}")


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name, level", list(_known_cases()))
def test_cover_is_exact_for_known_cases(name, level, mode):
    assert_exact(CASES[name], level, mode)


@pytest.mark.parametrize("sign", [1, -1])
@pytest.mark.parametrize("mode, side", [("within", 3601), ("center", 3601), ("intersects", 3603)])
def test_a_degree_square_at_level_21(mode, side, sign):
    # 3600 one-second cells a side plus the minute-60 cell at the far
    # degree line, which lies inside; intersects adds the cells touching
    # each outer edge. 13 million cells, as runs.
    (x0, x1), (y0, y1) = sorted((sign * 116.0, sign * 117.0)), sorted((sign * 39.0, sign * 40.0))
    square = box(x0, y0, x1, y1)
    region = quadrel_geo.cover(square, 21, mode=mode)
    assert region.size() == side * side


def test_cover_memory_follows_the_boundary():
    # A fine cover of a large square is a few runs per boundary cell and
    # the minute-60 cells along its degree lines: far below a byte per code.
    tracemalloc = pytest.importorskip("tracemalloc")
    tracemalloc.start()
    try:
        region = quadrel_geo.cover(box(100.0, 20.0, 110.0, 30.0), 21, mode="center")
        held, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert region.size() == 36010 * 36010  # 3600 cells and a minute-60 cell per degree
    assert held < 0.01 * region.size()


# ---------------------------------------------------------------------------
# Forms of input


class GeoInterface:
    def __init__(self, geometry):
        self.__geo_interface__ = shapely.geometry.mapping(geometry)


TRIANGLE = Polygon([(116.2, 39.8), (116.5, 39.9), (116.3, 40.1)])


@pytest.mark.parametrize("form", [
    pytest.param(lambda g: g, id="shapely"),
    pytest.param(lambda g: shapely.geometry.mapping(g), id="geojson geometry"),
    pytest.param(lambda g: {"type": "Feature", "properties": {}, "geometry": shapely.geometry.mapping(g)},
                 id="geojson feature"),
    pytest.param(GeoInterface, id="__geo_interface__"),
    pytest.param(lambda g: shapely.to_wkb(g), id="wkb bytes"),
    pytest.param(lambda g: bytearray(shapely.to_wkb(g)), id="wkb bytearray"),
    pytest.param(lambda g: memoryview(shapely.to_wkb(g)), id="wkb memoryview"),
])
def test_every_form_gives_the_same_cover(form):
    assert quadrel_geo.cover(form(TRIANGLE), 15).codes == quadrel_geo.cover(TRIANGLE, 15).codes


def test_cover_many_takes_sequences_arrays_and_geoseries():
    geopandas = pytest.importorskip("geopandas")
    shapes = [TRIANGLE, box(0, 0, 0.1, 0.1), None, Point(1.0, 1.0)]
    singles = [quadrel_geo.cover(s, 15, mode="intersects").codes if s is not None else set() for s in shapes]
    for given in (shapes, tuple(shapes), np.array(shapes, dtype=object), geopandas.GeoSeries(shapes)):
        regions = quadrel_geo.cover_many(given, 15, mode="intersects")
        assert [r.codes for r in regions] == singles
        assert all(r.level == 15 for r in regions)


@pytest.mark.parametrize("empty", [Polygon(), GeometryCollection(), MultiPolygon(), LineString(), Point(),
                                   {"type": "Feature", "properties": {}, "geometry": None}])
@pytest.mark.parametrize("mode", MODES)
def test_empty_geometry_gives_an_empty_region_of_the_level(empty, mode):
    region = quadrel_geo.cover(empty, 12, mode=mode)
    assert region.is_empty() and region.level == 12


@pytest.mark.parametrize("geometry", [LineString([(0, 0), (0.1, 0.1)]), Point(0.05, 0.05)])
def test_within_of_lines_and_points_is_empty(geometry):
    assert quadrel_geo.cover(geometry, 20, mode="within").is_empty()


# ---------------------------------------------------------------------------
# Errors

BOWTIE = Polygon([(0, 0), (1, 1), (1, 0), (0, 1)])


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
@pytest.mark.parametrize("call, kind, message", [
    (lambda: quadrel_geo.cover(TRIANGLE, 0), ValueError, "level must be 1 to 32, not 0"),
    (lambda: quadrel_geo.cover(TRIANGLE, 33), ValueError, "level must be 1 to 32, not 33"),
    (lambda: quadrel_geo.cover(TRIANGLE, -1), ValueError, "level must be 1 to 32, not -1"),
    (lambda: quadrel_geo.cover(TRIANGLE, 15.0), TypeError, "level must be an integer, not 'float'"),
    (lambda: quadrel_geo.cover(TRIANGLE, 15, mode="centre"), ValueError,
     "mode must be 'center', 'intersects' or 'within', not 'centre'"),
    (lambda: quadrel_geo.cover(TRIANGLE, 15, mode=None), ValueError,
     "mode must be 'center', 'intersects' or 'within', not None"),
    (lambda: quadrel_geo.cover(BOWTIE, 15), ValueError, "the geometry is not a valid polygon: Self-intersection[0.5 0.5]"),
    (lambda: quadrel_geo.cover(GeometryCollection([BOWTIE]), 15), ValueError,
     "a polygon of the collection is not a valid polygon: Self-intersection[0.5 0.5]"),
    (lambda: quadrel_geo.cover(MultiPolygon([box(0, 0, 2, 2), box(1, 1, 3, 3)]), 15), ValueError,
     "the geometry is not a valid polygon: Self-intersection[1 2]"),
    (lambda: quadrel_geo.cover(LineString([(0, 0), (math.nan, 1)]), 15), ValueError,
     "geometry: coordinates must be finite numbers, not NaN or infinity"),
    (lambda: quadrel_geo.cover(Point(math.inf, 0), 15), ValueError,
     "geometry: coordinates must be finite numbers, not NaN or infinity"),
    (lambda: quadrel_geo.cover({"type": "Point", "coordinates": [0, math.nan]}, 15), ValueError,
     "geometry: coordinates must be finite numbers, not NaN or infinity"),
    (lambda: quadrel_geo.cover(42, 15), TypeError,
     "expected a shapely geometry, a GeoJSON-like mapping, an object with __geo_interface__ or WKB bytes, not 'int'"),
    (lambda: quadrel_geo.cover("POINT (1 2)", 15), TypeError,
     "expected a shapely geometry, a GeoJSON-like mapping, an object with __geo_interface__ or WKB bytes, not 'str'"),
    (lambda: quadrel_geo.cover(None, 15), TypeError,
     "expected a shapely geometry, a GeoJSON-like mapping, an object with __geo_interface__ or WKB bytes, "
     "not 'NoneType'"),
    (lambda: quadrel_geo.cover(b"\x01\x03\x00\x00", 15), ValueError, None),
    (lambda: quadrel_geo.cover(shapely.to_wkb(TRIANGLE)[:-5], 15), ValueError, None),
    (lambda: quadrel_geo.cover({"type": "Polygon"}, 15), ValueError, None),
    (lambda: quadrel_geo.cover({"type": "Hexagon", "coordinates": []}, 15), ValueError, None),
    (lambda: quadrel_geo.cover_many(TRIANGLE, 15), TypeError, "expected a sequence of geometries, not 'Polygon'"),
    (lambda: quadrel_geo.cover_many([TRIANGLE, 7], 15), TypeError, None),
])
def test_errors(call, kind, message):
    if message is None:
        with raises_exactly(kind, prefix=""):
            call()
    else:
        with raises_exactly(kind, message):
            call()


def test_corrupt_wkb_names_the_problem():
    with raises_exactly(ValueError, prefix="geometry: corrupt WKB: "):
        quadrel_geo.cover(b"\x01\x03\x00\x00", 15)
