"""The codec of quadrel_numpy against the scalar codec of quadrel.

Every element must equal the scalar function's result for it, bit for bit
(floats compared by their bit patterns, so -0.0 and 0.0 differ), on random
and adversarial values, in every memory layout, through the vector loops
and through the portable ones; a coordinate that is not finite has no code
(test_numpy_arguments.py tests that policy on its own).
"""

import array
import math
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import quadrel
import quadrel_numpy as qn
from quadrel_numpy import _native
from support import examples, raises_exactly

# Values at the edges of each step of the axis encode.
ADVERSARIAL_DEGREES = [
    0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, float("nan"), float("-nan"),
    float("inf"), float("-inf"), 1e10, -1e10, 1.7976931348623157e308, -1.7976931348623157e308,
    76.233, -76.233, 27.688, 45.5, -0.5, 180.0, -180.0, 90.0, 255.99999999, 256.0, 300.5, -300.5,
    0.999999995, 0.99999999, 0.01638884722222222, 0.016666625, 2147483647.9999998, 2147483648.0,
    -2147483648.5, 4294967294.9999995, 4294967295.0, 4294967295.5, 4294967296.0, 9007199254740993.0,
]
PRECISIONS = [0, 1, 2, 9, 10, 15, 16, 21, 22, 23, 31, 32, 33, 64, 2**32, 2**63, 2**64 - 1]
CODES = [0, 1, 2**32 - 1, 2**32, 2**62, 2**63, 2**64 - 1, 339638376531246140, 0xAAAAAAAAAAAAAAAA,
         0x5555555555555555, 14174696431813409852]
AXIS_CODES = [0, 1, 2**31 - 1, 2**31, 2**32 - 1, 639358566, 2786842214, 7864320]


ISAS = {"portable": 0, "avx2": 1, "avx512": 2}


@pytest.fixture(params=list(ISAS))
def isa(request):
    """Runs a test through the portable loops and through each set of vector
    loops (a set the processor lacks falls back to the next narrower one)."""
    _native.use_isa(ISAS[request.param])
    yield request.param
    _native.use_isa(2)


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64)


def same_floats(got, expected):
    assert got.dtype == np.float64
    np.testing.assert_array_equal(bits(got), bits(np.asarray(expected, dtype=np.float64)))


# ---------------------------------------------------------------------------
# One table: each function with its scalar twin, element by element.


def scalar_table():
    return {
        "get_code": (qn.get_code, quadrel.get_code, np.uint64),
        "dec2code": (qn.dec2code, quadrel.dec2code, np.uint32),
        "code2dec": (qn.code2dec, quadrel.code2dec, np.float64),
        "split_by_bits": (qn.split_by_bits, quadrel.split_by_bits, np.uint64),
        "merge_by_bits": (qn.merge_by_bits, quadrel.merge_by_bits, np.uint32),
    }


# The encoders' coordinate arguments, and what nan="skip" gives for a point
# with one that is not finite (by default such a point is refused).
COORDINATES = {"get_code": (2, 2**64 - 1), "dec2code": (1, 2**32 - 1)}


def check_elementwise(name, *args):
    array_fn, scalar_fn, dtype = scalar_table()[name]
    arrays = np.broadcast_arrays(*(np.asarray(a, dtype=object) for a in args))
    items = list(zip(*(a.ravel().tolist() for a in arrays)))
    if name in COORDINATES:
        count, none = COORDINATES[name]
        holes = [not all(math.isfinite(v) for v in point[:count]) for point in items]
        expected = [none if hole else scalar_fn(*point) for point, hole in zip(items, holes)]
        got = array_fn(*args, nan="skip")
        if any(holes):
            with pytest.raises(ValueError, match="names no place"):
                array_fn(*args)
        else:
            assert np.array_equal(array_fn(*args), got)
    else:
        expected = [scalar_fn(*point) for point in items]
        got = array_fn(*args)
    assert got.dtype == dtype
    assert got.shape == arrays[0].shape
    if dtype == np.float64:
        same_floats(got.ravel(), expected)
    else:
        assert got.ravel().tolist() == expected


def check_pairs(array_fn, scalar_fn, arg, dtype):
    lng, lat = array_fn(arg)
    flat = np.asarray(arg, dtype=object).ravel().tolist()
    expected = [scalar_fn(v) for v in flat]
    assert lng.shape == lat.shape == np.shape(arg)
    assert lng.dtype == lat.dtype == dtype
    if dtype == np.float64:
        same_floats(lng.ravel(), [e[0] for e in expected])
        same_floats(lat.ravel(), [e[1] for e in expected])
    else:
        assert list(zip(lng.ravel().tolist(), lat.ravel().tolist())) == expected


def test_adversarial_degrees_at_every_precision(isa):
    lng = np.array(ADVERSARIAL_DEGREES * 3)  # long enough for the vector loops
    lat = np.roll(lng, 7)
    for p in PRECISIONS:
        check_elementwise("get_code", lng, lat, p)
        check_elementwise("dec2code", lng, p)


def test_precisions_as_an_array(isa):
    lng = np.array(ADVERSARIAL_DEGREES)
    prec = np.array([PRECISIONS[i % len(PRECISIONS)] for i in range(len(lng))], dtype=np.uint64)
    check_elementwise("get_code", lng, lng[::-1].copy(), prec)
    check_elementwise("dec2code", lng, prec)


def test_adversarial_codes(isa):
    codes = np.array(CODES, dtype=np.uint64)
    check_elementwise("merge_by_bits", codes)
    check_pairs(qn.decode_by_mortix, quadrel.decode_by_mortix, codes, np.float64)
    check_pairs(qn.un_magic_bits, quadrel.un_magic_bits, codes, np.uint32)
    axis = np.array(AXIS_CODES, dtype=np.uint32)
    check_elementwise("code2dec", axis)
    check_elementwise("split_by_bits", axis)


def test_one_exotic_value_in_a_long_batch_of_common_ones(isa):
    # The vector encode computes the common range and recomputes the
    # exotic elements afterwards: they must land at their own positions.
    rng = np.random.default_rng(1)
    lng = rng.uniform(-180, 180, 5000)
    lat = rng.uniform(-90, 90, 5000)
    for i, v in zip([0, 7, 2047, 2048, 4999], [np.nan, np.inf, 1e300, -4294967295.0, 4294967294.5]):
        lng[i] = v
        lat[(i * 3) % 5000] = v
    check_elementwise("get_code", lng, lat, 21)
    check_elementwise("dec2code", lat, 17)


finite = st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True)
any_degrees = st.one_of(finite, st.sampled_from(ADVERSARIAL_DEGREES),
                        st.floats(-400, 400), st.floats(-5e9, 5e9))
any_precision = st.one_of(st.sampled_from(PRECISIONS), st.integers(0, 40), st.integers(0, 2**64 - 1))
any_code = st.integers(0, 2**64 - 1)


@examples(60)
@given(st.lists(st.tuples(any_degrees, any_degrees), min_size=0, max_size=80), any_precision,
       st.sampled_from(list(ISAS)))
def test_encode_matches_the_scalar_codec(points, precision, path):
    _native.use_isa(ISAS[path])
    try:
        lng = np.array([p[0] for p in points], dtype=np.float64)
        lat = np.array([p[1] for p in points], dtype=np.float64)
        check_elementwise("get_code", lng, lat, precision)
        check_elementwise("dec2code", lng, precision)
    finally:
        _native.use_isa(2)


@examples(60)
@given(st.lists(any_code, max_size=80), st.lists(st.integers(0, 2**32 - 1), max_size=80),
       st.sampled_from(list(ISAS)))
def test_decode_matches_the_scalar_codec(codes, axis, path):
    _native.use_isa(ISAS[path])
    try:
        codes = np.array(codes, dtype=np.uint64)
        check_pairs(qn.decode_by_mortix, quadrel.decode_by_mortix, codes, np.float64)
        check_pairs(qn.un_magic_bits, quadrel.un_magic_bits, codes, np.uint32)
        check_elementwise("merge_by_bits", codes)
        axis = np.array(axis, dtype=np.uint32)
        check_elementwise("code2dec", axis)
        check_elementwise("split_by_bits", axis)
    finally:
        _native.use_isa(2)


@examples(60)
@given(st.lists(st.tuples(any_code, st.one_of(st.integers(0, 40), any_precision)), max_size=40))
def test_text_matches_the_scalar_codec(pairs):
    codes = np.array([c for c, _ in pairs], dtype=np.uint64)
    levels = np.array([lv for _, lv in pairs], dtype=np.uint64)
    got = qn.to_string(codes, levels)
    assert got.dtype.kind == "U"
    assert got.tolist() == [quadrel.to_string(c, lv) for c, lv in pairs]


def test_text_at_every_level():
    code = 339638376531246140
    levels = list(range(0, 40)) + [2**64 - 1]
    assert qn.to_string(code, levels).tolist() == [quadrel.to_string(code, lv) for lv in levels]
    assert qn.to_string([0, 2**64 - 1], 32).tolist() == [
        "G000000000-000000-000000.00000000000", "G333333333-333333-333333.33333333333"]


# ---------------------------------------------------------------------------
# Layouts: every memory layout gives the same elements.


def unaligned(values, dtype):
    raw = np.asarray(values, dtype=dtype).tobytes()
    return np.frombuffer(b"\0" + raw, dtype=dtype, offset=1)


LAYOUTS = {
    "contiguous": lambda a: a,
    "every-other": lambda a: np.repeat(a, 2)[::2],
    "reversed": lambda a: a[::-1].copy()[::-1],
    "2-d": lambda a: a.reshape(2, -1),
    "fortran": lambda a: np.asfortranarray(a.reshape(2, -1)),
    "transposed": lambda a: a.reshape(2, -1).T,
    "unaligned": lambda a: unaligned(a, a.dtype),
    "list": lambda a: a.tolist(),
    "array.array": lambda a: array.array("d" if a.dtype == np.float64 else "Q", a.tolist()),
    "memoryview": lambda a: memoryview(a.copy()),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_layouts(layout, isa):
    make = LAYOUTS[layout]
    rng = np.random.default_rng(7)
    lng = rng.uniform(-200, 200, 40)
    lng[3] = np.nan
    lat = rng.uniform(-100, 100, 40)
    codes = rng.integers(0, 2**64 - 1, 40, dtype=np.uint64, endpoint=True)
    ref = {id(a): np.asarray(make(a), dtype=a.dtype) for a in (lng, lat, codes)}
    check_elementwise("get_code", ref[id(lng)], ref[id(lat)], 21)
    assert (qn.get_code(make(lng), make(lat), 21, nan="skip").tolist()
            == qn.get_code(ref[id(lng)], ref[id(lat)], 21, nan="skip").tolist())
    check_pairs(qn.decode_by_mortix, quadrel.decode_by_mortix, ref[id(codes)], np.float64)
    assert qn.decode_by_mortix(make(codes))[0].tolist() == qn.decode_by_mortix(ref[id(codes)])[0].tolist()
    expected_text = [quadrel.to_string(c, 21) for c in ref[id(codes)].ravel().tolist()]
    assert qn.to_string(make(codes), 21).ravel().tolist() == expected_text

def test_broadcasting(isa):
    lng = np.linspace(-180, 180, 7).reshape(7, 1)
    lat = np.linspace(-90, 90, 5)
    check_elementwise("get_code", lng, lat, np.array([9, 21, 32, 0, 40]))
    got = qn.get_code(lng, lat, 21)
    assert got.shape == (7, 5)
    assert qn.to_string(np.uint64(5), [[1], [2]]).shape == (2, 1)


def test_scalars_give_zero_dimensional_arrays():
    got = qn.get_code(76.233, 27.688, 32)
    assert got.shape == () and got.dtype == np.uint64 and int(got) == 339638376531246140
    assert qn.to_string(339638376531246140, 9)[()] == "G001023122"
    lng, lat = qn.decode_by_mortix(339638376531246140)
    assert (float(lng), float(lat)) == (76.23299994574653, 27.68799994574653)


def test_empty_arrays():
    assert qn.get_code([], [], 21).shape == (0,)
    assert qn.to_string(np.zeros((0, 3), np.uint64), 21).shape == (0, 3)
    assert qn.decode_by_mortix(np.zeros((2, 0), np.uint64))[0].shape == (2, 0)


def test_every_integer_dtype_and_pandas():
    pd = pytest.importorskip("pandas")
    for dtype in [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64, np.bool_]:
        codes = np.array([0, 1, 1], dtype=dtype)
        assert qn.merge_by_bits(codes).tolist() == [quadrel.merge_by_bits(int(c)) for c in codes]
    series = pd.Series([76.233, -76.233])
    assert qn.get_code(series, pd.Series([27.688, -27.688]), 32).tolist() == [
        339638376531246140, 14174696431813409852]
    assert qn.dec2code(np.float32(0.5), 32) == quadrel.dec2code(float(np.float32(0.5)), 32)


# ---------------------------------------------------------------------------
# Errors: the scalar functions' exceptions, element by element.


ERRORS = [
    ("float array as codes", lambda: qn.merge_by_bits(np.array([1.0])), TypeError, "float64"),
    ("float32 array as precision", lambda: qn.get_code(1.0, 1.0, np.array([1], np.float32)), TypeError, "float32"),
    ("float as precision", lambda: qn.dec2code(1.0, 2.0), TypeError, "argument 'precision'"),
    ("float in a list of codes", lambda: qn.to_string([1, 2.5], 5), TypeError, "argument 'code'"),
    ("text as degrees", lambda: qn.dec2code("1", 32), TypeError, "argument 'dec'"),
    ("text array as degrees", lambda: qn.dec2code(np.array(["1"]), 32), TypeError, "<U1"),
    ("text in an object array", lambda: qn.get_code(np.array(["1"], object), 1.0, 5), TypeError, "argument 'lng'"),
    ("complex degrees", lambda: qn.dec2code(np.array([1j]), 32), TypeError, "complex128"),
    ("None as a code", lambda: qn.merge_by_bits(None), TypeError, "argument 'm'"),
    ("shapes that do not broadcast", lambda: qn.get_code([1.0, 2.0], [1.0, 2.0, 3.0], 5), ValueError, "broadcast"),
    ("levels that do not broadcast", lambda: qn.to_string([1, 2], [1, 2, 3]), ValueError, "broadcast"),
]


@pytest.mark.parametrize("case", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors(case):
    _, call, error, text = case
    with raises_exactly(error, containing=text):
        call()


def test_native_loops_refuse_bad_buffers():
    # The private loops check what they are given: wrong element types,
    # read-only outputs, shapes that differ.
    out = np.empty(3, np.uint64)
    with pytest.raises(TypeError, match="argument 'lng'"):
        _native.get_code(np.zeros(3, np.float32), np.zeros(3), np.zeros(3, np.uint64), out, 2)
    with pytest.raises(TypeError, match="argument 'out'"):
        _native.get_code(np.zeros(3), np.zeros(3), np.zeros(3, np.uint64), np.zeros(3, np.int64), 2)
    with pytest.raises(ValueError):
        _native.get_code(np.zeros(3), np.zeros(4), np.zeros(3, np.uint64), out, 2)
    read_only = np.zeros(3, np.uint64)
    read_only.setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):
        _native.get_code(np.zeros(3), np.zeros(3), np.zeros(3, np.uint64), read_only, 2)
    assert read_only.tolist() == [0, 0, 0]
    with pytest.raises(TypeError):
        _native.get_code([1.0], [1.0], [1], out, 2)
    with pytest.raises(ValueError):
        _native.to_string(np.zeros(2, np.uint64), np.full(2, 32, np.uint64), np.zeros((2, 5), np.uint32))
    with pytest.raises(ValueError):
        _native.to_string(np.zeros(2, np.uint64), np.full(2, 32, np.uint64), np.zeros(2, np.uint32))


def test_import_without_numpy_names_the_extra():
    # NumPy made unimportable in a fresh interpreter.
    source = "import sys; sys.modules['numpy'] = None\ntry:\n    import quadrel_numpy\nexcept ImportError as e:\n    print(e)"
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "pip install 'quadrel[numpy]'" in done.stdout
