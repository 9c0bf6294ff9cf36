"""What quadrel_geo takes in, and what it refuses before any work.

Coordinates are degrees: a projected or wrapped coordinate would cover or
label the wrong place (or nothing), so values outside [-180, 180] and
[-90, 90] are refused with the value and the way out (.to_crs(4326)), and
so is a GeoSeries or GeoDataFrame whose CRS is not geographic; a
GeoDataFrame stands for its active geometry column. NaN points are missing
points (in no zone); what is not a number is a TypeError. Collections
nested past MAX_DEPTH are refused before shapely parses them (its WKB
reader recurses once per level and overflows the stack), and WKB bytes are
checked for their structure first.
"""

import math
import struct
import textwrap

import pytest

np = pytest.importorskip("numpy")
shapely = pytest.importorskip("shapely")

import quadrel_geo  # noqa: E402
from shapely.geometry import GeometryCollection, LineString, MultiPolygon, Point, Polygon, box  # noqa: E402
from support import raises_exactly, run_python  # noqa: E402

REPROJECT = "(reproject projected data first, for example with .to_crs(4326))"
LIMIT = 64  # the documented depth of nested collections taken


# ---------------------------------------------------------------------------
# Coordinates in degrees

@pytest.mark.parametrize("call, message", [
    pytest.param(lambda: quadrel_geo.cover(box(0, 0, 2e5, 2e5), 9),
                 "geometry: longitude 200000.0 is outside [-180, 180]", id="projected box"),
    pytest.param(lambda: quadrel_geo.cover(box(175, 0, 185, 10), 9, mode="intersects"),
                 "geometry: longitude 185.0 is outside [-180, 180]", id="across the antimeridian"),
    pytest.param(lambda: quadrel_geo.cover(LineString([(0, 0), (10, -90.5)]), 9, mode="intersects"),
                 "geometry: latitude -90.5 is outside [-90, 90]", id="past a pole"),
    pytest.param(lambda: quadrel_geo.cover(GeometryCollection([box(0, 0, 1, 1), Point(0, 95)]), 9, mode="within"),
                 "geometry: latitude 95.0 is outside [-90, 90]", id="a point that within leaves out"),
    pytest.param(lambda: quadrel_geo.cover({"type": "Point", "coordinates": [-180.5, 0]}, 9),
                 "geometry: longitude -180.5 is outside [-180, 180]", id="GeoJSON"),
    pytest.param(lambda: quadrel_geo.cover_many([box(0, 0, 1, 1), box(0, 0, 1, 1e6)], 9),
                 "geometry 1: latitude 1000000.0 is outside [-90, 90]", id="cover_many names the position"),
    pytest.param(lambda: quadrel_geo.ZoneIndex([box(0, 0, 1, 1), box(-1.2e6, 5.1e6, -1.1e6, 5.2e6)]),
                 "zone 1: longitude -1100000.0 is outside [-180, 180]", id="projected zone"),
])
def test_coordinates_outside_degrees_are_refused(call, message):
    with raises_exactly(ValueError, f"{message}: coordinates must be degrees of longitude and latitude {REPROJECT}"):
        call()


@pytest.mark.parametrize("mode", ["center", "intersects", "within"])
def test_the_ends_of_the_ranges_are_degrees(mode):
    world = box(-180, -90, 180, 90)
    assert quadrel_geo.cover(world, 3, mode=mode).size() > 0
    assert quadrel_geo.ZoneIndex([world]).label([180.0, -180.0, 0.0], [0.0, 0.0, 90.0]).tolist() == [-1, -1, -1]


@pytest.mark.parametrize("mode", ["center", "intersects", "within"])
@pytest.mark.parametrize("wkt", [
    pytest.param("LINESTRING (0 0, NaN 1)", id="line"),
    pytest.param("POINT (Inf 0)", id="point"),
    pytest.param("GEOMETRYCOLLECTION (POLYGON ((0 0, 1 0, 1 1, 0 0)), LINESTRING (0 0, NaN 1))", id="collection"),
])
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
def test_coordinates_that_are_not_finite_are_refused_in_every_mode(wkt, mode):
    with raises_exactly(ValueError, "geometry: coordinates must be finite numbers, not NaN or infinity"):
        quadrel_geo.cover(shapely.from_wkt(wkt), 12, mode=mode)


# ---------------------------------------------------------------------------
# Points

ZONES = quadrel_geo.ZoneIndex([box(-170, 50, -160, 60), box(0, 0, 1, 1)])


@pytest.mark.parametrize("lng, lat, message", [
    pytest.param(195.0, 55.0, "lng[0] is 195.0, outside [-180, 180]", id="wrapped longitude"),
    pytest.param([0.5, 0.5, 0.5], [0.5, 0.5, 91.0], "lat[2] is 91.0, outside [-90, 90]", id="latitude"),
    pytest.param(np.r_[np.full(9000, 0.5), -180.5], 0.5, "lng[9000] is -180.5, outside [-180, 180]",
                 id="past the first chunk"),
    pytest.param([[0.5, 0.5], [math.inf, 0.5]], 0.5, "lng[2] is inf, outside [-180, 180]", id="infinity, 2-d"),
    pytest.param(np.array([1.1e6]), np.array([6.8e6]), "lng[0] is 1100000.0, outside [-180, 180]", id="projected"),
])
@pytest.mark.parametrize("method", ["label", "query"])
def test_points_outside_degrees_are_refused(method, lng, lat, message):
    with raises_exactly(ValueError, f"{message}: points must be degrees of longitude and latitude {REPROJECT}"):
        getattr(ZONES, method)(lng, lat)


def test_nan_points_are_in_no_zone():
    lng = [math.nan, -165.0, 0.5, math.nan]
    lat = [55.0, math.nan, 0.5, math.nan]
    assert ZONES.label(lng, lat).tolist() == [-1, -1, 1, -1]
    assert [a.tolist() for a in ZONES.query(lng, lat)] == [[2], [1]]


@pytest.mark.parametrize("lng, lat, message", [
    (None, None, "lng must be numbers (degrees), not 'NoneType'"),
    (0.5, None, "lat must be numbers (degrees), not 'NoneType'"),
    ([0.5, None], 0.5, "lng must be numbers (degrees), not an array holding 'NoneType'"),
    ("0.5", 0.5, "lng must be numbers (degrees), not 'str'"),
    (np.array(["0.5"]), 0.5, "lng must be numbers (degrees), not an array of dtype <U3"),
    (0.5, True, "lat must be numbers (degrees), not 'bool'"),
    (np.array([0.5 + 1j]), 0.5, "lng must be numbers (degrees), not an array of dtype complex128"),
])
@pytest.mark.parametrize("method", ["label", "query"])
def test_points_that_are_not_numbers_are_a_type_error(method, lng, lat, message):
    with raises_exactly(TypeError, message):
        getattr(ZONES, method)(lng, lat)


def test_points_of_other_number_types():
    assert ZONES.label(np.array([-165, -165], np.int16), np.array([55, 0], np.uint32)).tolist() == [0, -1]
    assert ZONES.label(np.array([0.5], np.float32), np.array([0.5], np.float16)).tolist() == [1]
    assert ZONES.label(np.array([0.5, -165], dtype=object), 55).tolist() == [-1, 0]


# ---------------------------------------------------------------------------
# GeoSeries and GeoDataFrame

geopandas = pytest.importorskip("geopandas")

SHAPES = [box(0, 0, 1, 1), box(0.5, 0.5, 2, 2), Polygon([(3, 0), (4, 0), (3.5, 1)])]


def frame(crs=4326):
    gdf = geopandas.GeoDataFrame(
        {"name": ["a", "b", "c"], "n": [1, 2, 3], "other": geopandas.GeoSeries([Point(9, 9)] * 3)},
        geometry=geopandas.GeoSeries(SHAPES), crs=crs)
    return gdf.rename_geometry("zones")


def test_a_geodataframe_is_its_active_geometry_column():
    gdf = frame()
    assert [r.size() for r in quadrel_geo.cover_many(gdf, 12)] == [quadrel_geo.cover(s, 12).size() for s in SHAPES]
    lng, lat = [0.75, 1.5, 3.5, 9.0], [0.75, 1.5, 0.25, 9.0]
    assert quadrel_geo.ZoneIndex(gdf).label(lng, lat).tolist() == [0, 1, 2, -1]
    assert quadrel_geo.ZoneIndex(gdf.geometry).label(lng, lat).tolist() == [0, 1, 2, -1]


@pytest.mark.parametrize("mode", ["center", "intersects", "within"])
def test_the_cover_of_a_geoseries_is_the_union_of_its_covers(mode):
    gdf = frame()
    union = quadrel_geo.cover(SHAPES[0], 12, mode=mode)
    for shape in SHAPES[1:]:
        union = union.union(quadrel_geo.cover(shape, 12, mode=mode))
    if mode == "within":  # cells that lie within the union, not within one shape
        union = quadrel_geo.cover(shapely.union_all(SHAPES), 12, mode=mode)
    assert quadrel_geo.cover(gdf, 12, mode=mode).codes == union.codes
    with_missing = geopandas.GeoSeries([None, *SHAPES, Polygon()], crs=4326)
    assert quadrel_geo.cover(with_missing, 12, mode=mode).codes == union.codes
    assert quadrel_geo.cover(geopandas.GeoSeries([], crs=4326), 12, mode=mode).size() == 0
    assert quadrel_geo.cover(gdf.__geo_interface__, 12, mode=mode).codes == union.codes  # a FeatureCollection


@pytest.mark.parametrize("call, argument", [
    pytest.param(lambda data: quadrel_geo.cover(data, 12), "geometry", id="cover"),
    pytest.param(lambda data: quadrel_geo.cover_many(data, 12), "geometries", id="cover_many"),
    pytest.param(lambda data: quadrel_geo.ZoneIndex(data), "geometries", id="ZoneIndex"),
])
@pytest.mark.parametrize("crs, name", [(3857, "EPSG:3857"), (32631, "EPSG:32631")])
@pytest.mark.parametrize("kind", ["GeoDataFrame", "GeoSeries"])
def test_a_projected_crs_is_refused_before_any_work(call, argument, crs, name, kind):
    # Coordinates that would pass as degrees: the CRS alone decides.
    data = frame(crs) if kind == "GeoDataFrame" else frame(crs).geometry
    with raises_exactly(ValueError, f"{argument}: the CRS {name} is not geographic: "
                                    f"coordinates must be degrees of longitude and latitude {REPROJECT}"):
        call(data)


def test_an_unknown_or_other_geographic_crs_is_taken():
    for crs in (None, 4269, 4326):
        assert quadrel_geo.cover(frame(crs), 12).size() > 0


def test_geopandas_is_not_imported_by_the_module():
    out, _ = run_python("""
        import sys
        import quadrel_geo
        from shapely.geometry import box
        quadrel_geo.cover(box(0, 0, 1, 1), 9)
        quadrel_geo.ZoneIndex([box(0, 0, 1, 1)]).label(0.5, 0.5)
        print("geopandas" in sys.modules, "pyproj" in sys.modules)
        """)
    assert out.split() == ["False", "False"]


# ---------------------------------------------------------------------------
# Nesting

def nested_wkb(depth, leaf=None):
    """`depth` geometry collections, each of one member, around a point."""
    leaf = leaf or shapely.to_wkb(Point(0.5, 0.5), byte_order=1)
    return struct.pack("<BII", 1, 7, 1) * depth + leaf


def nested_geojson(depth):
    geometry = {"type": "Point", "coordinates": [0.5, 0.5]}
    for _ in range(depth):
        geometry = {"type": "GeometryCollection", "geometries": [geometry]}
    return geometry


def nested_shapely(depth):
    geometry = Point(0.5, 0.5)
    for _ in range(depth):
        geometry = GeometryCollection([geometry])
    return geometry


NESTINGS = {"WKB": nested_wkb, "GeoJSON": nested_geojson, "shapely": nested_shapely}


@pytest.mark.parametrize("form", NESTINGS)
def test_nesting_up_to_the_limit_is_taken(form):
    assert quadrel_geo.MAX_DEPTH == LIMIT
    depth = LIMIT
    assert quadrel_geo.cover(NESTINGS[form](depth), 12, mode="intersects").size() == 1
    # a MultiPolygon is a level too
    multi = MultiPolygon([box(0, 0, 1, 1)])
    inner = GeometryCollection([multi])
    for _ in range(depth - 2):
        inner = GeometryCollection([inner])
    assert quadrel_geo.cover(inner, 9).size() == quadrel_geo.cover(multi, 9).size()
    with raises_exactly(ValueError, f"geometry: collections nested more than {depth} deep"):
        quadrel_geo.cover(GeometryCollection([inner]), 9)


@pytest.mark.parametrize("form, depth", [
    ("WKB", LIMIT + 1), ("WKB", 10_000),
    ("GeoJSON", LIMIT + 1), ("GeoJSON", 3000),
    ("shapely", LIMIT + 1), ("shapely", 3000),
])
def test_deeper_nesting_is_refused(form, depth):
    geometry = NESTINGS[form](depth)
    limit = LIMIT
    if form == "WKB":
        message = f"geometry: WKB collections nested more than {limit} deep (at byte {9 * limit})"
    else:
        message = f"geometry: collections nested more than {limit} deep"
    with raises_exactly(ValueError, message):
        quadrel_geo.cover(geometry, 12)
    if form != "shapely":  # a shapely collection is no zone, whatever its depth
        with raises_exactly(ValueError, message.replace("geometry", "zone 0", 1)):
            quadrel_geo.ZoneIndex([geometry])
    with raises_exactly(ValueError, message.replace("geometry", "geometry 1", 1)):
        quadrel_geo.cover_many([Point(0, 0), geometry], 12)


def test_wkb_nested_too_deep_for_the_parser_is_refused_not_a_crash():
    # 12,000 levels (108 KB) overflow the stack of shapely's recursive WKB
    # reader: a crash must end the child, never the suite.
    out, err = run_python(f"""
        import quadrel_geo
        wkb = {nested_wkb(1)!r}[:9] * 12000 + {shapely.to_wkb(Point(0.5, 0.5), byte_order=1)!r}
        try:
            quadrel_geo.cover(wkb, 12)
        except ValueError as error:
            print(error)
        """, timeout=120)
    assert out.strip() == f"geometry: WKB collections nested more than {LIMIT} deep " \
                          f"(at byte {9 * LIMIT})"


@pytest.mark.parametrize("mapping", [
    pytest.param("cycle", id="a collection that holds itself"),
    pytest.param("shared", id="one collection in two places"),
])
def test_geojson_collections_met_twice_are_refused(mapping):
    inner = {"type": "GeometryCollection", "geometries": [{"type": "Point", "coordinates": [0.5, 0.5]}]}
    if mapping == "cycle":
        inner["geometries"].append(inner)
        outer = inner
    else:
        outer = {"type": "GeometryCollection", "geometries": [inner, inner]}
    with raises_exactly(ValueError, "geometry: one GeometryCollection mapping appears twice in it "
                                    "(a cycle, or a shared member)"):
        quadrel_geo.cover(outer, 12)


def test_coordinates_nested_without_end_are_refused():
    coordinates = [0.5, 0.5]
    for _ in range(5000):
        coordinates = [coordinates]
    with raises_exactly(ValueError, prefix="geometry: not a valid GeoJSON geometry: "):
        quadrel_geo.cover({"type": "Polygon", "coordinates": coordinates}, 12)


# ---------------------------------------------------------------------------
# WKB structure

POINT = shapely.to_wkb(Point(0.5, 0.5), byte_order=1)  # 01 01000000 x y
SQUARE = shapely.to_wkb(box(0, 0, 1, 1), byte_order=1)


def _with_byte(data, at, value):
    data = bytearray(data)
    data[at] = value
    return bytes(data)


@pytest.mark.parametrize("data, problem", [
    pytest.param(_with_byte(POINT, 0, 2), "a byte order must be 0 or 1 (at byte 0)", id="byte order 2"),
    pytest.param(_with_byte(POINT, 0, 7), "a byte order must be 0 or 1 (at byte 0)", id="byte order 7"),
    pytest.param(_with_byte(POINT, 0, 255), "a byte order must be 0 or 1 (at byte 0)", id="byte order 255"),
    pytest.param(struct.pack("<BII", 1, 7, 1) + _with_byte(POINT, 0, 2), "a byte order must be 0 or 1 (at byte 9)",
                 id="a member's byte order"),
    pytest.param(POINT + b"\x00", "bytes follow the geometry (at byte 21)", id="trailing byte"),
    pytest.param(_with_byte(POINT, 1, 8), "an unknown geometry type (at byte 1)", id="type 8, a curve"),
    pytest.param(_with_byte(POINT, 1, 0), "an unknown geometry type (at byte 1)", id="type 0"),
    pytest.param(struct.pack("<BI", 1, 4001) + POINT[5:], "an unknown geometry type (at byte 1)", id="type 4001"),
    pytest.param(struct.pack("<BI", 1, 0x10000001) + POINT[5:], "an unknown geometry type (at byte 1)",
                 id="an unknown flag"),
    pytest.param(POINT[:-1], "the bytes end inside a point's coordinates (at byte 5)", id="short point"),
    pytest.param(b"", "the bytes end before a geometry's byte order (at byte 0)", id="empty"),
    pytest.param(b"\x01\x03\x00", "the bytes end inside a geometry type (at byte 0)", id="short type"),
    pytest.param(struct.pack("<BII", 1, 2, 0xFFFFFFFF), "a point count exceeds the bytes left (at byte 5)",
                 id="huge point count"),
    pytest.param(struct.pack("<BII", 1, 3, 0x40000000), "a ring count exceeds the bytes left (at byte 5)",
                 id="huge ring count"),
    pytest.param(struct.pack("<BII", 1, 7, 0xFFFFFFFF) + POINT, "a member count exceeds the bytes left (at byte 5)",
                 id="huge member count"),
    pytest.param(struct.pack("<BII", 1, 7, 2) + POINT, "the bytes end before a geometry's byte order (at byte 30)",
                 id="a member missing"),
    pytest.param(struct.pack("<BII", 1, 6, 1) + POINT, "a member of a multi geometry of another type (at byte 10)",
                 id="a point in a multipolygon"),
    pytest.param(struct.pack("<BII", 1, 4, 1) + struct.pack("<BII", 1, 7, 0),
                 "a member of a multi geometry of another type (at byte 10)", id="a collection in a multipoint"),
    pytest.param(struct.pack("<BI", 1, 0x20000001) + b"\x00\x00", "the bytes end inside an SRID (at byte 5)",
                 id="short SRID"),
])
def test_corrupt_wkb_is_refused(data, problem):
    with raises_exactly(ValueError, f"geometry: corrupt WKB: {problem}"):
        quadrel_geo.cover(data, 12)
    with raises_exactly(ValueError, f"zone 0: corrupt WKB: {problem}"):
        quadrel_geo.ZoneIndex([data])


def _big_endian_collection():
    members = [shapely.to_wkb(g, byte_order=order) for g, order in ((box(0, 0, 1, 1), 0), (Point(2, 2), 1))]
    return struct.pack(">BII", 0, 7, 2) + b"".join(members)


@pytest.mark.parametrize("data", [
    pytest.param(SQUARE, id="little endian"),
    pytest.param(shapely.to_wkb(box(0, 0, 1, 1), byte_order=0), id="big endian"),
    pytest.param(shapely.to_wkb(shapely.force_3d(box(0, 0, 1, 1)), flavor="iso"), id="ISO Z"),
    pytest.param(shapely.to_wkb(shapely.force_3d(box(0, 0, 1, 1)), flavor="extended"), id="extended Z"),
    pytest.param(shapely.to_wkb(shapely.set_srid(box(0, 0, 1, 1), 4326), include_srid=True), id="with an SRID"),
    pytest.param(shapely.to_wkb(MultiPolygon([box(0, 0, 1, 1)]), byte_order=0), id="multipolygon"),
    pytest.param(_big_endian_collection(), id="members of both orders"),
    pytest.param(shapely.to_wkb(GeometryCollection()), id="empty collection"),
])
def test_well_formed_wkb_is_taken(data):
    geometry = shapely.from_wkb(data)
    want = quadrel_geo.cover(geometry, 12, mode="intersects").codes
    assert quadrel_geo.cover(data, 12, mode="intersects").codes == want


def test_measured_wkb_is_taken():
    # ISO M and ZM: a polygon ring of (x, y, m) and (x, y, z, m) doubles.
    ring = [(0, 0), (1, 0), (1, 1), (0, 1), (0, 0)]
    for code, extra in ((2003, 1), (3003, 2)):
        data = struct.pack("<BIII", 1, code, 1, len(ring))
        data += b"".join(struct.pack("<" + "d" * (2 + extra), x, y, *[7.0] * extra) for x, y in ring)
        assert quadrel_geo.cover(data, 12).codes == quadrel_geo.cover(box(0, 0, 1, 1), 12).codes
