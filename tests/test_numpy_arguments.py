"""How quadrel_numpy reads its arguments: coordinates that are not finite
(NaN, the infinities, and the missing values of pandas columns, object
arrays and masked arrays) under the `nan=` policies, in every instruction
set and layout; missing values in integer columns; and the messages that
name the argument and what it takes."""

import numpy as np
import pytest

import quadrel
import quadrel_numpy as qn
from quadrel import QuadrelRegion
from quadrel_numpy import _native
from support import NAN, INF, U32_MAX, U64_MAX, raises_exactly

pd = pytest.importorskip("pandas")

ISAS = {"portable": 0, "avx2": 1, "avx512": 2}


@pytest.fixture(params=list(ISAS))
def isa(request):
    _native.use_isa(ISAS[request.param])
    yield request.param
    _native.use_isa(2)


def finite(*values):
    return all(np.isfinite(v) for v in values)


# ---------------------------------------------------------------------------
# The policies, element by element, against the scalar codec: a point with
# a coordinate that is not finite gets no cell (2**64 - 1, 2**32 - 1, left
# out, False), every other point the scalar codec's arithmetic, finite
# values far off the map included.

# Non-finite values at the edges of the vector loops' batches (2048) and in
# the middle, beside finite values the vector loops recompute too.
def points_with_holes(n=5000, seed=1):
    rng = np.random.default_rng(seed)
    lng, lat = rng.uniform(-180, 180, n), rng.uniform(-90, 90, n)
    for i, v in zip([0, 7, 2047, 2048, 2049, 4999], [NAN, INF, -INF, -NAN, NAN, INF]):
        lng[i] = v
        lat[(i * 3 + 1) % n] = v
    lng[100], lat[100] = 1e300, -1e300      # finite, far off the map: 2**64 - 1 at level 32
    lng[101], lat[101] = 4294967295.5, 300.5
    return lng, lat


LAYOUTS = {
    "contiguous": lambda a: a,
    "strided": lambda a: np.repeat(a, 2)[::2],
    "reversed": lambda a: a[::-1].copy()[::-1],
    "2-d": lambda a: a.reshape(2, -1),
    "unaligned": lambda a: np.frombuffer(b"\0" + a.tobytes(), dtype=a.dtype, offset=1),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_skip_marks_exactly_the_non_finite_points(layout, isa):
    lng, lat = points_with_holes()
    make = LAYOUTS[layout]
    for level in (32, 21, 0):
        expected = [quadrel.get_code(x, y, level) if finite(x, y) else U64_MAX
                    for x, y in zip(lng.tolist(), lat.tolist())]
        got = qn.get_code(make(lng), make(lat), level, nan="skip")
        assert got.ravel().tolist() == expected
        axis = [quadrel.dec2code(x, level) if finite(x) else U32_MAX for x in lng.tolist()]
        assert qn.dec2code(make(lng), level, nan="skip").ravel().tolist() == axis
    assert int(qn.get_code(1e300, -1e300, 32)) == U64_MAX  # a finite point keeps the arithmetic


def test_regions_leave_non_finite_points_out(isa):
    lng, lat = points_with_holes()
    keep = np.isfinite(lng) & np.isfinite(lat)
    region = qn.region_from_points(lng, lat, 32, nan="skip")
    model = QuadrelRegion(32)
    for x, y in zip(lng[keep].tolist(), lat[keep].tolist()):
        model.add_point(x, y)
    assert region.codes == model.codes
    assert U64_MAX in region.codes  # from the finite point far off the map, not from a NaN
    strided = qn.region_from_points(np.repeat(lng, 2)[::2], lat, 32, nan="skip")
    assert strided.codes == model.codes
    # Only the points with a hole: an empty region.
    assert qn.region_from_points([NAN, 1.0], [0.0, INF], 15, nan="skip").size() == 0


@pytest.mark.parametrize("count", [100, 2**15 + 1])  # looked up one by one / sorted and walked
def test_no_region_holds_a_non_finite_point(count, isa):
    rng = np.random.default_rng(count)
    lng, lat = rng.uniform(-1, 1, count), rng.uniform(-1, 1, count)
    lng[::7] = NAN
    lat[3::11] = -INF
    region = QuadrelRegion.from_codes(
        qn.get_code(lng, lat, 9, nan="skip").tolist() + [0, U64_MAX] + list(range(0, 2**40, 2**30)), 9)
    expected = [region.contains_point(x, y) and finite(x, y) for x, y in zip(lng.tolist(), lat.tolist())]
    assert qn.region_contains_points(region, lng, lat, nan="skip").tolist() == expected
    out = np.ones((count, 2), np.bool_)[:, 1]  # a strided output
    qn.region_contains_points(region, np.repeat(lng, 2)[::2], lat, out=out, nan="skip")
    assert out.tolist() == expected
    assert not qn.region_contains_points(QuadrelRegion.from_codes([0], 15), NAN, NAN, nan="skip")


# ---------------------------------------------------------------------------
# The default refuses, naming the first point (in C order of the broadcast
# shape) and the argument's own index, and a refused call writes nothing.

HOLES = {
    "NaN": (np.array([1.0, 2.0, NAN, 4.0]), "lng[2] is NaN"),
    "inf": (np.array([1.0, INF, 3.0, 4.0]), "lng[1] is inf"),
    "-inf": (np.array([-INF, 2.0, 3.0, 4.0]), "lng[0] is -inf"),
    "list with None": ([1.0, 2.0, 3.0, None], "lng[3] is None"),
    "object array with NA": (np.array([1.0, pd.NA, 3.0, 4.0], dtype=object), "lng[1] is <NA>"),
    "Float64 series with NA": (pd.Series([1.0, 2.0, None, 4.0], dtype="Float64"), "lng[2] is <NA>"),
    "Int64 series with NA": (pd.Series([1, None, 3, 4], dtype="Int64"), "lng[1] is <NA>"),
    "object series with None": (pd.Series([1.0, None, 3.0, 4.0], dtype=object), "lng[1] is None"),
    "float series with NaN": (pd.Series([1.0, 2.0, 3.0, NAN]), "lng[3] is NaN"),
    "masked array": (np.ma.masked_array([1.0, 2.0, 3.0, 4.0], mask=[0, 0, 1, 0]), "lng[2] is masked"),
    "scalar NaN": (NAN, "lng is NaN"),
    "scalar None": (None, "lng is None"),
    "scalar NA": (pd.NA, "lng is <NA>"),
}

TAIL = ": a missing or infinite coordinate names no place; drop or fill it, or pass nan='skip' to "

COORDINATE_FUNCTIONS = {
    "get_code": (lambda lng, **kw: qn.get_code(lng, 10.0, 15, **kw), "get_code() for 2**64-1 in its place"),
    "dec2code": (lambda lng, **kw: qn.dec2code(lng, 15, **kw), "dec2code() for 2**32-1 in its place"),
    "region_from_points": (lambda lng, **kw: qn.region_from_points(lng, 10.0, 15, **kw),
                           "region_from_points() to leave it out"),
    "region_contains_points": (lambda lng, **kw: qn.region_contains_points(QuadrelRegion(15), lng, 10.0, **kw),
                               "region_contains_points() for False"),
}


@pytest.mark.parametrize("function", COORDINATE_FUNCTIONS)
@pytest.mark.parametrize("hole", HOLES)
def test_missing_coordinates_are_refused_by_default(hole, function):
    call, skipped = COORDINATE_FUNCTIONS[function]
    value, head = HOLES[hole]
    message = head.replace("lng", "dec") if function == "dec2code" else head
    with raises_exactly(ValueError, message + TAIL + skipped):
        call(value)
    call(value, nan="skip")  # and taken by the other policy


@pytest.mark.parametrize("function", COORDINATE_FUNCTIONS)
def test_the_first_point_of_the_broadcast_shape_is_named(function, isa):
    call, skipped = COORDINATE_FUNCTIONS[function]
    lng = np.arange(6000, dtype=np.float64).reshape(2, 3000) / 100
    lng[1, 5] = NAN
    lng[0, 2999] = INF
    name = "dec" if function == "dec2code" else "lng"
    with raises_exactly(ValueError, name + "[0, 2999] is inf" + TAIL + skipped):
        call(lng)
    # lat broadcast along lng's rows: the first point with a hole is (0, 1).
    lat = np.array([[0.0], [INF]])
    points = np.ones((2, 3))
    points[0, 1] = NAN
    with raises_exactly(ValueError, "lng[0, 1] is NaN" + TAIL + "get_code() for 2**64-1 in its place"):
        qn.get_code(points, lat, 5)
    with raises_exactly(ValueError, "lat[1, 0] is inf" + TAIL + "region_from_points() to leave it out"):
        qn.region_from_points(np.ones(3), lat, 5)


@pytest.mark.parametrize("where", [0, 2047, 2048, 9999])
def test_a_refused_call_leaves_out_untouched(where, isa):
    lng = np.linspace(-170, 170, 10_000)
    lng[where] = NAN
    before = np.arange(10_000, dtype=np.uint64)
    out = before.copy()
    with pytest.raises(ValueError, match=rf"^lng\[{where}\] is NaN"):
        qn.get_code(lng, 1.0, 21, out=out)
    assert np.array_equal(out, before)
    axis = np.zeros(10_000, np.uint32)
    with pytest.raises(ValueError, match=rf"^dec\[{where}\] is NaN"):
        qn.dec2code(lng, 21, out=axis)
    assert not axis.any()
    answers = np.ones(10_000, np.bool_)
    with pytest.raises(ValueError, match=rf"^lng\[{where}\] is NaN"):
        qn.region_contains_points(QuadrelRegion(9), lng, 1.0, out=answers)
    assert answers.all()
    # Without a hole, out= and a new result agree, by either policy.
    lng[where] = 0.5
    for nan in ("raise", "skip"):
        assert np.array_equal(qn.get_code(lng, 1.0, 21, out=out, nan=nan), qn.get_code(lng, 1.0, 21))


def test_the_native_loops_report_the_first_non_finite_point(isa):
    lng, lat = points_with_holes()
    first = int(np.flatnonzero(~(np.isfinite(lng) & np.isfinite(lat)))[0])
    prec = np.broadcast_to(np.uint64(21), lng.shape)
    for policy in (0, 1, 2):
        out = np.zeros(lng.shape, np.uint64)
        assert _native.get_code(lng, lat, prec, out, policy) == first
    assert _native.first_non_finite(lng, lat) == first
    assert _native.first_non_finite(lng[:0], lat[:0]) == U64_MAX
    assert _native.dec2code(np.ones(3), np.ones(3, np.uint64), np.zeros(3, np.uint32), 2) == U64_MAX
    with pytest.raises(ValueError, match="nan is 0"):
        _native.get_code(lng, lat, prec, np.zeros(lng.shape, np.uint64), 3)
    with pytest.raises(ValueError, match="nan is 0"):
        _native.region_from_points(lng, lat, 5, 2)


# ---------------------------------------------------------------------------
# Messages: the argument, what it takes, and where the first element that
# is not is.

NULLABLE = pd.Series([1, 2, 3, None], dtype="UInt64")

MESSAGES = [
    # (name, call, exception type, exact message)
    ("negative level", lambda: qn.region_from_codes([1], -1), OverflowError,
     "level: expected an integer from 0 to 2**64-1, got -1"),
    ("negative precision", lambda: qn.get_code(1.0, 2.0, -1), OverflowError,
     "precision: expected an integer from 0 to 2**64-1, got -1"),
    ("level of 2**64", lambda: qn.cell_centers([0], 2**64), OverflowError,
     "level: expected an integer from 0 to 2**64-1, got 18446744073709551616"),
    ("negative code in an array", lambda: qn.merge_by_bits(np.array([1, -1])), OverflowError,
     "m: expected integers from 0 to 2**64-1, got -1 at index 1"),
    ("negative code in a list", lambda: qn.decode_by_mortix([1, -1]), OverflowError,
     "code: expected integers from 0 to 2**64-1, got -1 at index 1"),
    ("mixed list beyond int64", lambda: qn.region_contains(QuadrelRegion(5), [2**63, -1]), OverflowError,
     "codes: expected integers from 0 to 2**64-1, got -1 at index 1"),
    ("code of 2**64 in a list", lambda: qn.to_string([0, 2**64], 5), OverflowError,
     "code: expected integers from 0 to 2**64-1, got 18446744073709551616 at index 1"),
    ("negative code in 2-d", lambda: qn.coarsen(np.array([[1, 2], [3, -4]]), 9), OverflowError,
     "codes: expected integers from 0 to 2**64-1, got -4 at index (1, 1)"),
    ("axis code of 2**32", lambda: qn.code2dec(2**32), OverflowError,
     "x: axis codes are below 2**32, got 4294967296"),
    ("axis code of 2**32 in an array", lambda: qn.code2dec(np.array([2**32])), OverflowError,
     "x: axis codes are below 2**32, got 4294967296 at index 0"),
    ("axis code of 2**64-1", lambda: qn.split_by_bits([5, 2**64 - 1]), OverflowError,
     "a: axis codes are below 2**32, got 18446744073709551615 at index 1"),
    ("negative axis code", lambda: qn.split_by_bits(np.array([-1], np.int8)), OverflowError,
     "a: expected integers from 0 to 2**32-1, got -1 at index 0"),
    ("UInt64 with nulls", lambda: qn.to_signed(NULLABLE), ValueError,
     "codes holds missing values (<NA>) at index 3; drop or fill them"),
    ("Int64 level with nulls", lambda: qn.cell_area([0, 0], pd.Series([9, None], dtype="Int64")), ValueError,
     "level holds missing values (<NA>) at index 1; drop or fill them"),
    ("None among codes", lambda: qn.region_from_codes(pd.Series([5, None], dtype=object), 9), ValueError,
     "codes holds missing values (None) at index 1; drop or fill them"),
    ("masked codes", lambda: qn.merge_by_bits(np.ma.masked_array([1, 2], mask=[0, 1])), ValueError,
     "m holds missing values (masked) at index 1; drop or fill them"),
    ("signed of 2**63", lambda: qn.from_signed(2**63), OverflowError,
     "values: expected an integer from -2**63 to 2**63-1, got 9223372036854775808 "
     "(a code not yet converted by to_signed?)"),
    ("signed below -2**63", lambda: qn.from_signed([0, -(2**63) - 1]), OverflowError,
     "values: expected integers from -2**63 to 2**63-1, got -9223372036854775809 at index 1"),
    ("uint64 as signed codes", lambda: qn.region_from_codes(np.array([1, 2**63], np.uint64), 9, signed=True),
     OverflowError, "codes: expected integers from -2**63 to 2**63-1, got 9223372036854775808 at index 1 "
     "(a code not yet converted by to_signed?)"),
    ("Int64 signed codes with nulls", lambda: qn.from_signed(pd.Series([-1, None], dtype="Int64")), ValueError,
     "values holds missing values (<NA>) at index 1; drop or fill them"),
    ("an unknown policy", lambda: qn.get_code(1.0, 2.0, 5, nan="drop"), ValueError,
     "nan: expected 'raise' or 'skip', got 'drop'"),
    ("a policy that is not text", lambda: qn.region_from_points([1.0], [2.0], 5, nan=np.nan), ValueError,
     "nan: expected 'raise' or 'skip', got nan"),
]


@pytest.mark.parametrize("case", MESSAGES, ids=[m[0] for m in MESSAGES])
def test_messages(case):
    _, call, kind, message = case
    with raises_exactly(kind, message):
        call()


def test_nullable_columns_without_nulls_are_read():
    assert qn.merge_by_bits(pd.Series([1, 3], dtype="UInt64")).tolist() == [1, 1]
    assert qn.get_code(pd.Series([76.233], dtype="Float64"), 27.688, 32).tolist() == [339638376531246140]
    codes = pd.Series([339638376531246140, 2**64 - 1], dtype="UInt64")
    assert qn.to_signed(codes).tolist() == [339638376531246140, -1]
