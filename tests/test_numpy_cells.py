"""Cells over arrays (quadrel_numpy) against scalar references: boxes equal
to quadrel_io.cell_bounds bit for bit, centres from those boxes, areas
against pyproj's geodesic areas, coarser cells against encoding the same
point at the coarser level, neighbours against re-encoding coordinates
stepped cell by cell, codes read back from their text, and the int64 form
of codes through Parquet and GeoPackage. Then `out=` for every elementwise
function."""

import math

import numpy as np
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

import quadrel
import quadrel_io
import quadrel_numpy as qn
from support import examples, raises_exactly

NO_CELL = 2**64 - 1
FINE_LEVELS = st.integers(1, 32)
longitudes = st.floats(-180.0, 180.0, allow_nan=False)
latitudes = st.floats(-90.0, 90.0, allow_nan=False)
anywhere = st.floats(-255.99, 255.99, allow_nan=False)


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64).tolist()


def codes_of(points, level):
    return np.array([quadrel.get_code(x, y, level) for x, y in points], dtype=np.uint64)


# ---------------------------------------------------------------------------
# Boxes and centres


@examples(100)
@given(st.lists(st.tuples(anywhere, anywhere), min_size=1, max_size=30), st.integers(0, 40),
       st.lists(st.integers(0, 2**64 - 1), max_size=5))
def test_bounds_equal_the_scalar_boxes(points, level, others):
    codes = np.concatenate([codes_of(points, level), np.array(others, dtype=np.uint64)])
    expected = []
    for c in codes.tolist():
        try:
            expected.append(quadrel_io.cell_bounds(c, level))
        except ValueError:
            expected.append(None)
    good = np.array([e is not None for e in expected])
    got = qn.cell_bounds(codes[good], level)
    for axis in range(4):
        assert bits(got[axis]) == bits([e[axis] for e in expected if e is not None])
    lng, lat = qn.cell_centers(codes[good], level)
    assert bits(lng) == bits([0.5 * (e[0] + e[2]) for e in expected if e is not None])
    assert bits(lat) == bits([0.5 * (e[1] + e[3]) for e in expected if e is not None])
    if not good.all():
        bad = int(np.argmin(good))
        with raises_exactly(ValueError, prefix=f"element {bad}: code {codes[bad]} at level {level}"):
            qn.cell_bounds(codes, level)


def test_bounds_where_the_format_bends():
    # Cut short at 59, slivers of minute 60, zero from both sides, and the
    # lost carry of the fraction, at every level.
    places = [0.0, -0.0, 1e-12, -1e-12, 0.9999999999, 59.999 / 60, 1 - 1e-9, 179.9999999999, -179.99999999,
              89.99999999, 90.0, 12 + 56.5 / 60, 12 + (59 + 59.9999 / 60) / 60, 3 + 1.99985 / 3600]
    for level in range(0, 34):
        codes = codes_of([(x, y) for x in places for y in places[:4]], level)
        got = qn.cell_bounds(codes, np.uint8(level))
        expected = [quadrel_io.cell_bounds(c, level) for c in codes.tolist()]
        for axis in range(4):
            assert bits(got[axis]) == bits([e[axis] for e in expected]), level


def test_bounds_broadcast_and_keep_shapes():
    codes = codes_of([(116.39, 39.9), (-43.2, -22.9), (2.29, 48.85)], 21).reshape(3, 1)
    levels = np.array([9, 15, 21], dtype=np.int16)
    coarse = qn.coarsen(codes, levels)
    boxes = qn.cell_bounds(coarse, levels)
    assert all(b.shape == (3, 3) for b in boxes)
    assert boxes[0][1, 0] == quadrel_io.cell_bounds(int(coarse[1, 0]), 9)[0] == -44.0
    assert qn.cell_bounds(0, 1)[0].shape == ()
    assert qn.cell_area([], 9).shape == (0,)


ERRORS = [
    ("bits below the level", lambda: qn.cell_bounds([0, 1], 9), ValueError, "element 1: code 1 at level 9"),
    ("no point: minute 61", lambda: qn.cell_area(quadrel.split_by_bits(61 << 17), 15), ValueError,
     "has no coordinate that encodes to it"),
    ("neighbours of no point", lambda: qn.neighbors([0, 0, 2**64 - 1], 32), ValueError, "element 2"),
    ("float codes", lambda: qn.cell_bounds(np.array([1.5]), 9), TypeError, "float64"),
    ("k of -1", lambda: qn.neighbors([0], 9, -1), ValueError, "argument 'k'"),
    ("k a float", lambda: qn.neighbors([0], 9, 1.0), TypeError, "argument 'k'"),
    ("texts of bytes", lambda: qn.from_string([b"G0"]), TypeError, "reads str"),
    ("texts of other objects", lambda: qn.from_string(np.array(["G0", 5], dtype=object)), TypeError, "reads str"),
    ("a malformed text", lambda: qn.from_string(["G0", "G012345678-0"]), ValueError,
     "'G012345678-0' (element 1) is not the text of a code"),
    ("an empty text", lambda: qn.from_string([""]), ValueError, "'' (element 0)"),
    ("float values", lambda: qn.from_signed(np.array([1.0])), TypeError, "float64"),
]


@pytest.mark.parametrize("case", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors(case):
    _, call, error, text = case
    with raises_exactly(error, containing=text):
        call()


# ---------------------------------------------------------------------------
# Areas


pyproj = pytest.importorskip("pyproj")
GEOD = pyproj.Geod(ellps="WGS84")


def geodesic_box_area(min_lng, min_lat, max_lng, max_lat):
    """pyproj's area of the box, its parallels followed closely by many
    short geodesics (a geodesic between two corners is no parallel), and
    the remaining error removed by Richardson extrapolation: the error of n
    segments falls as 1/n**2."""
    def area(n):
        xs = np.linspace(min_lng, max_lng, n + 1)
        lons = np.concatenate([xs, xs[::-1]])
        lats = np.concatenate([np.full(n + 1, min_lat), np.full(n + 1, max_lat)])
        return abs(GEOD.polygon_area_perimeter(lons, lats)[0])

    coarse, fine = area(200), area(400)
    return fine + (fine - coarse) / 3


@examples(40)
@given(longitudes, st.floats(-89.0, 89.0), st.integers(9, 21))
def test_areas_match_pyproj(lng, lat, level):
    # Down to one-second cells (some 900 square metres at the equator);
    # below that, pyproj's own rounding (about 1e-8 square metres) is more
    # than 1e-9 of the area.
    # A sliver of minute 60 (a few metres by a millimetre) is left to the
    # test by Simpson's rule below: pyproj's polygon of it is too thin.
    # Near the poles cells of one or two seconds shrink to tens of square
    # metres, where pyproj's absolute error (about 1e-7 square metres there)
    # passes 1e-9 of the area: those, too, are left to Simpson's rule.
    code = quadrel.get_code(lng, lat, level)
    box = quadrel_io.cell_bounds(code, level)
    assume(min(box[2] - box[0], box[3] - box[1]) > nominal_step(level) / 4)
    area = float(qn.cell_area(code, level))
    assume(area > 1000.0)
    assert math.isclose(area, geodesic_box_area(*box), rel_tol=1e-9)


@examples(60)
@given(longitudes, st.floats(-89.0, 89.0), st.integers(12, 32))
def test_areas_of_fine_cells_by_simpson(lng, lat, level):
    # Where pyproj cannot tell: over a fraction of a second, Simpson's rule
    # on the area element over d(sin latitude), 1 / (1 - e^2 s^2)^2, is
    # exact to far below 1e-12, and takes no difference of large values.
    code = quadrel.get_code(lng, lat, level)
    min_lng, min_lat, max_lng, max_lat = quadrel_io.cell_bounds(code, level)
    a, f = 6378137.0, 1 / 298.257223563
    b, e2 = a * (1 - f), f * (2 - f)
    s1, s2 = math.sin(math.radians(min_lat)), math.sin(math.radians(max_lat))
    # the difference of the sines from the difference of the latitudes in
    # degrees (exact), not of two rounded radians
    ds = 2 * math.cos(math.radians(min_lat + max_lat) / 2) * math.sin(math.radians(max_lat - min_lat) / 2)
    g = lambda s: 1 / (1 - e2 * s * s) ** 2  # noqa: E731
    expected = math.radians(max_lng - min_lng) * b * b * ds / 6 * (g(s1) + 4 * g((s1 + s2) / 2) + g(s2))
    assert math.isclose(float(qn.cell_area(code, level)), expected, rel_tol=1e-12)


def test_the_cells_of_the_globe_cover_its_area():
    # Level-9 cells of one degree, -180..180 by -90..90.
    lng, lat = np.meshgrid(np.arange(-179.5, 180.0), np.arange(-89.5, 90.0))
    total = qn.cell_area(qn.get_code(lng, lat, 9), 9).sum()
    # The ellipsoid's surface: 2 pi a^2 + pi b^2 / e * ln((1 + e) / (1 - e)).
    a, f = 6378137.0, 1 / 298.257223563
    b, e = a * (1 - f), math.sqrt(f * (2 - f))
    surface = 2 * math.pi * a * a + math.pi * b * b / e * math.log((1 + e) / (1 - e))
    assert math.isclose(total, surface, rel_tol=1e-12)


def test_areas_beyond_the_poles():
    beyond = quadrel.get_code(10.5, 91.5, 8)  # 90..92 degrees: no area
    across = quadrel.get_code(10.5, 64.0, 3)  # 0..64 by 64..128 degrees: the part up to 90
    got = qn.cell_area([beyond, across], [8, 3])
    assert got[0] == 0.0
    lng, lat = np.meshgrid(np.arange(0.5, 64.0), np.arange(64.5, 90.0))
    assert math.isclose(got[1], qn.cell_area(qn.get_code(lng, lat, 9), 9).sum(), rel_tol=1e-12)


# ---------------------------------------------------------------------------
# Coarser cells


@examples(100)
@given(st.lists(st.tuples(anywhere, anywhere), min_size=1, max_size=30), FINE_LEVELS, st.integers(0, 40))
def test_coarsen_is_the_code_at_the_coarser_level(points, fine, coarse):
    got = qn.coarsen(codes_of(points, fine), coarse)
    expected = [quadrel.get_code(x, y, coarse if coarse <= fine or coarse > 32 else fine) for x, y in points]
    if 0 < coarse <= fine:
        assert got.tolist() == expected
    assert got.tolist() == [c & ~((1 << (64 - 2 * coarse)) - 1) if 0 < coarse < 32 else c
                            for c in codes_of(points, fine).tolist()]


# ---------------------------------------------------------------------------
# Neighbours


def nominal_step(level):
    """The extent of a whole cell of the level, in degrees."""
    if level <= 9:
        return 2.0 ** (9 - level)
    if level <= 15:
        return 2.0 ** (15 - level) / 60
    if level <= 21:
        return 2.0 ** (21 - level) / 3600
    return 2.0 ** (32 - level) / 3600 / 2048


def axis_chain(box, steps, level, wrap):
    """The box (lo, hi) on one axis of the cell `steps` cells on from a
    cell's box, one cell at a time: the next cell east (north) is the one
    that holds the point 0.4 of a whole cell past the box's east (north)
    edge. Cells cut short at 59 keep at least half a cell, so the point
    lands in them; the slivers of minute 60 and of a lost carry are
    narrower, so it lands past them. None past a pole."""
    push = 0.4 * nominal_step(level)
    lo, hi = box
    for _ in range(abs(steps)):
        x = hi + push if steps > 0 else lo - push
        if wrap:
            x = x - 360.0 if x >= 180.0 else x + 360.0 if x < -180.0 else x
        code = quadrel.get_code(x, 0.0, level) if wrap else quadrel.get_code(0.0, x, level)
        lng_lo, lat_lo, lng_hi, lat_hi = quadrel_io.cell_bounds(code, level)
        lo, hi = (lng_lo, lng_hi) if wrap else (lat_lo, lat_hi)
        if not wrap and (lo > 90.0 or hi < -90.0):
            return None
    return lo, hi


def neighbours_by_stepping(code, level, k):
    """The neighbours re-encoded from the middles of the boxes of the
    stepped cells."""
    min_lng, min_lat, max_lng, max_lat = quadrel_io.cell_bounds(code, level)
    out = []
    for dy in range(k, -k - 1, -1):
        y = axis_chain((min_lat, max_lat), dy, level, wrap=False)
        for dx in range(-k, k + 1):
            if dx == dy == 0:
                continue
            x = axis_chain((min_lng, max_lng), dx, level, wrap=True)
            out.append(NO_CELL if y is None else quadrel.get_code(0.5 * sum(x), 0.5 * sum(y), level))
    return out


@examples(150)
@given(longitudes, latitudes, st.integers(9, 31), st.integers(1, 3))
def test_neighbours_match_stepped_coordinates(lng, lat, level, k):
    code = quadrel.get_code(lng, lat, level)
    assert qn.neighbors(code, level, k).tolist() == neighbours_by_stepping(code, level, k)


PLACES = {
    "Tiananmen": (116.3975, 39.9087, 15),
    "across zero": (-1e-9, 1e-9, 21),
    "on zero": (0.0, -0.0, 9),
    "cut short at minute 56": (12 + 57.5 / 60, 5.0, 12),
    "after the cut": (13 + 1 / 60, 5 + 58 / 60, 12),
    "second 59": (7 + (3 + 59.5 / 60) / 60, 1.0, 21),
    "east edge": (179.9999, 10.0, 15),
    "west edge": (-179.9999, -10.0, 18),
    "north pole": (30.0, 89.99, 9),
    "south pole": (30.0, -89.99, 12),
    "fine": (76.233, 27.688, 30),
}


@pytest.mark.parametrize("name", PLACES)
@pytest.mark.parametrize("k", [1, 2])
def test_neighbours_of_places(name, k):
    lng, lat, level = PLACES[name]
    code = quadrel.get_code(lng, lat, level)
    got = qn.neighbors([[code]], level, k)
    assert got.shape == (1, 1, (2 * k + 1) ** 2 - 1)
    assert got[0, 0].tolist() == neighbours_by_stepping(code, level, k)


def test_neighbours_of_a_minute_60_sliver():
    # A point within half a rounding unit of the next degree encodes to
    # minute 60: its neighbours are minute 59 to the west and minute 0 of
    # the next degree to the east.
    x = 12.99999999999
    code = quadrel.get_code(x, 5.5, 15)
    assert quadrel.to_string(code, 15).startswith("G") and quadrel.un_magic_bits(code)[0] >> 17 & 63 == 60
    west, east = qn.neighbors(code, 15)[[3, 4]].tolist()
    assert west == quadrel.get_code(12 + 59.5 / 60, 5.5, 15)
    assert east == quadrel.get_code(13 + 0.5 / 60, 5.5, 15)


def test_wrap_and_poles():
    row = qn.neighbors(quadrel.get_code(179.5, 0.5, 9), 9)
    assert qn.cell_centers(row[4], 9)[0] == -179.5  # east of the last cell before 180
    row = qn.neighbors(quadrel.get_code(-179.5, 0.5, 9), 9)
    assert qn.cell_centers(row[3], 9)[0] == 179.5
    top = qn.neighbors(quadrel.get_code(0.5, 90.0, 9), 9)  # the cell of 90 itself
    assert top[:3].tolist() == [NO_CELL] * 3 and NO_CELL not in top[3:].tolist()
    assert qn.neighbors(0, 9, 0).shape == (0,)


# ---------------------------------------------------------------------------
# Text and int64


@examples(100)
@given(st.lists(st.integers(0, 2**64 - 1), min_size=1, max_size=20), st.integers(1, 32))
def test_from_string_inverts_to_string(codes, level):
    texts = qn.to_string(np.array(codes, dtype=np.uint64), level)
    back = qn.from_string(texts)
    assert back.tolist() == [c & ~((1 << (64 - 2 * level)) - 1) if level < 32 else c for c in codes]
    assert qn.from_string(texts.tolist()).tolist() == back.tolist()
    assert qn.from_string(np.array(texts.tolist(), dtype=object)).tolist() == back.tolist()


def test_from_string_of_g_alone_and_of_shapes():
    assert qn.from_string("G").tolist() == 0
    assert qn.from_string("G12").tolist() == 6 << 60
    assert qn.from_string([["G3", "G0"]]).tolist() == [[3 << 62, 0]]
    assert qn.from_string([]).shape == (0,)


@examples(60)
@given(st.lists(st.integers(0, 2**64 - 1), max_size=30))
def test_signed_form_round_trips(codes):
    signed = qn.to_signed(codes)
    assert signed.dtype == np.int64
    assert signed.tolist() == [c - 2**64 if c >= 2**63 else c for c in codes]
    assert qn.from_signed(signed).tolist() == codes
    assert qn.from_signed(signed.tolist()).tolist() == codes
    assert qn.region_from_codes(signed, 21, signed=True).codes == set(codes)


def test_codes_south_of_the_equator_through_parquet_and_geopackage(tmp_path):
    # Bit 63 is the latitude's sign: Rio and Sydney have it, New York (west
    # of Greenwich, north of the equator) and Beijing do not. Parquet holds
    # uint64 as it is; a GeoPackage layer through pyogrio takes int64 only.
    pd = pytest.importorskip("pandas")
    geopandas = pytest.importorskip("geopandas")
    pytest.importorskip("pyogrio")
    shapely = pytest.importorskip("shapely")
    codes = qn.get_code([-43.2105, 151.2093, 116.3975, -74.006], [-22.9519, -33.8688, 39.9087, 40.7128], 21)
    assert (codes >= 2**63).tolist() == [True, True, False, False]
    pd.DataFrame({"code": codes}).to_parquet(tmp_path / "codes.parquet")
    back = pd.read_parquet(tmp_path / "codes.parquet")["code"].to_numpy()
    assert back.dtype == np.uint64 and back.tolist() == codes.tolist()
    frame = pd.DataFrame({"code": qn.to_signed(codes)})
    frame.to_parquet(tmp_path / "signed.parquet")
    back = pd.read_parquet(tmp_path / "signed.parquet")["code"].to_numpy()
    assert back.dtype == np.int64 and qn.from_signed(back).tolist() == codes.tolist()
    lng, lat = qn.cell_centers(codes, 21)
    with pytest.raises(OverflowError):
        geopandas.GeoDataFrame({"code": codes}, geometry=shapely.points(lng, lat), crs=4326).to_file(
            tmp_path / "unsigned.gpkg")
    cells = geopandas.GeoDataFrame({"code": qn.to_signed(codes)}, geometry=shapely.points(lng, lat), crs=4326)
    cells.to_file(tmp_path / "cells.gpkg")
    read = geopandas.read_file(tmp_path / "cells.gpkg")
    assert qn.region_from_codes(read["code"].to_numpy(), 21, signed=True).codes == set(codes.tolist())


# ---------------------------------------------------------------------------
# out=


CODES = qn.get_code([116.3975, -43.2105, 2.2945], [39.9087, -22.9519, 48.8584], 21)
REGION = qn.region_from_codes(CODES[:2], 21)
ELEMENTWISE = {
    "get_code": (lambda out: qn.get_code([1.0, 2.0, 3.0], 4.0, 21, out=out), [(3,)], [np.uint64]),
    "decode_by_mortix": (lambda out: qn.decode_by_mortix(CODES, out=out), [(3,)] * 2, [np.float64] * 2),
    "dec2code": (lambda out: qn.dec2code([[1.0], [2.0]], [9, 15], out=out), [(2, 2)], [np.uint32]),
    "code2dec": (lambda out: qn.code2dec([1, 2**31], out=out), [(2,)], [np.float64]),
    "split_by_bits": (lambda out: qn.split_by_bits([3, 5], out=out), [(2,)], [np.uint64]),
    "merge_by_bits": (lambda out: qn.merge_by_bits(CODES, out=out), [(3,)], [np.uint32]),
    "un_magic_bits": (lambda out: qn.un_magic_bits(CODES, out=out), [(3,)] * 2, [np.uint32] * 2),
    "to_string": (lambda out: qn.to_string(CODES, 21, out=out), [(3,)], ["U24"]),
    "region_contains": (lambda out: qn.region_contains(REGION, CODES, out=out), [(3,)], [np.bool_]),
    "region_contains_points": (lambda out: qn.region_contains_points(REGION, 116.3975, [39.9087, 0.0], out=out),
                               [(2,)], [np.bool_]),
    "cell_bounds": (lambda out: qn.cell_bounds(CODES, 21, out=out), [(3,)] * 4, [np.float64] * 4),
    "cell_centers": (lambda out: qn.cell_centers(CODES, 21, out=out), [(3,)] * 2, [np.float64] * 2),
    "cell_area": (lambda out: qn.cell_area(CODES, 21, out=out), [(3,)], [np.float64]),
    "coarsen": (lambda out: qn.coarsen(CODES, 9, out=out), [(3,)], [np.uint64]),
    "neighbors": (lambda out: qn.neighbors(CODES, 21, out=out), [(3, 8)], [np.uint64]),
    "from_string": (lambda out: qn.from_string(["G1", "G2"], out=out), [(2,)], [np.uint64]),
    "to_signed": (lambda out: qn.to_signed(CODES, out=out), [(3,)], [np.int64]),
    "from_signed": (lambda out: qn.from_signed([-1, 5], out=out), [(2,)], [np.uint64]),
}


def same(a, b):
    if isinstance(a, tuple):
        return all(same(x, y) for x, y in zip(a, b, strict=True))
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("name", ELEMENTWISE)
def test_out_is_written_and_returned(name):
    call, shapes, dtypes = ELEMENTWISE[name]
    fresh = call(None)
    outs = [np.zeros(shape, dtype) for shape, dtype in zip(shapes, dtypes)]
    given_out = outs[0] if len(outs) == 1 else tuple(outs)
    got = call(given_out)
    assert got is given_out if len(outs) == 1 else all(g is o for g, o in zip(got, outs))
    assert same(got, fresh)


@pytest.mark.parametrize("name", ELEMENTWISE)
def test_out_of_the_wrong_kind_is_refused(name):
    call, shapes, dtypes = ELEMENTWISE[name]

    def outs(change):
        made = [change(shape, dtype) for shape, dtype in zip(shapes, dtypes)]
        return made[0] if len(made) == 1 else tuple(made)

    with raises_exactly(TypeError, containing="argument 'out'"):
        call(outs(lambda shape, dtype: np.zeros(shape, np.int8)))
    with raises_exactly(ValueError, containing="shape"):
        call(outs(lambda shape, dtype: np.zeros((7,) + shape, dtype)))

    def read_only(shape, dtype):
        a = np.zeros(shape, dtype)
        a.setflags(write=False)
        return a

    with raises_exactly(ValueError, containing="read-only"):
        call(outs(read_only))
    with raises_exactly(TypeError, containing="out"):
        call([np.zeros(shape, dtype) for shape, dtype in zip(shapes, dtypes)] * 2)


def test_out_into_a_strided_view():
    base = np.zeros((3, 2), np.uint64)
    qn.get_code([1.0, 2.0, 3.0], 4.0, 21, out=base[:, 1])
    assert base[:, 1].tolist() == qn.get_code([1.0, 2.0, 3.0], 4.0, 21).tolist() and not base[:, 0].any()
    codes = CODES.copy()
    assert qn.coarsen(codes, 9, out=codes) is codes  # in place
    assert codes.tolist() == qn.coarsen(CODES, 9).tolist()
