"""Tests of the codec functions: axis code, interleaved grid code, code text.

The fixed tables hold values worked out by hand from the code layout and the
floating-point steps of the encoder; each table runs against both the
extension and the pure-Python model in model.py, so that the model is pinned
to the same values before the hypothesis properties use it as an oracle.
"""

import math
import types

import pytest
from hypothesis import given
from hypothesis import strategies as st

import model
import quadrel
from support import GRID32 as GRID
from support import INF, LAT, LAT_CODE, LNG, LNG_CODE, NAN, U32_MAX, U64_MAX, examples

# One size for every property: enough examples to reach the rare rounding
# paths, few enough for the file to run in a few seconds.
PROPERTY = examples(600)

LNG_DECODED, LAT_DECODED = 76.23299994574653, 27.68799994574653

MODEL = types.SimpleNamespace(
    dec2code=model.axis_encode,
    code2dec=model.axis_decode,
    split_by_bits=model.spread,
    merge_by_bits=model.gather,
    get_code=model.grid_encode,
    un_magic_bits=model.grid_split,
    decode_by_mortix=model.grid_decode,
    to_string=model.code_text,
)


@pytest.fixture(params=["extension", "model"])
def impl(request):
    """The extension module itself, or the model with the same names."""
    return quadrel if request.param == "extension" else MODEL


def bits(x):
    """A float's exact identity: tells -0.0 from 0.0 and compares NaNs."""
    return x.hex() if not math.isnan(x) else "nan"


def same_float(a, b):
    return type(a) is float and bits(a) == bits(b)


# --------------------------------------------------------------------------
# Axis code: fixed values
# --------------------------------------------------------------------------

# (dec, precision, axis code, value it decodes to)
AXIS_CASES = {
    "76.233@32": (LNG, 32, LNG_CODE, LNG_DECODED),
    "27.688@32": (LAT, 32, LAT_CODE, LAT_DECODED),
    "76.233@9-degrees": (LNG, 9, 0x26000000, 76.0),
    "76.233@15-minutes": (LNG, 15, 0x261A0000, 76.21666666666667),
    "76.233@21-seconds": (LNG, 21, 0x261BD000, 76.23277777777778),
    "76.233@0-keeps-all": (LNG, 0, LNG_CODE, LNG_DECODED),
    "76.233@33-keeps-all": (LNG, 33, LNG_CODE, LNG_DECODED),
    "76.233@u64max-keeps-all": (LNG, U64_MAX, LNG_CODE, LNG_DECODED),
    "76.233@1-sign-only": (LNG, 1, 0, 0.0),
    "-76.233@32": (-LNG, 32, 0xA61BD666, -LNG_DECODED),
    "-1.0@1-sign-only": (-1.0, 1, 2147483648, -0.0),
    "-27.688@9": (-LAT, 9, 0x8D800000, -27.0),
    "-0.0-is-not-negative": (-0.0, 32, 0, 0.0),
    "+0.0": (0.0, 32, 0, 0.0),
    "45.5-exact": (45.5, 32, 381419520, 45.5),
    "-0.5": (-0.5, 32, 2151415808, -0.5),
    "one-degree": (1.0, 32, 8388608, 1.0),
    "256-overflows-into-sign": (256.0, 32, 2147483648, -0.0),
    "300.5-keeps-low-degree-bits": (300.5, 32, 2520514560, -44.5),
    "nan": (NAN, 32, 0, 0.0),
    "-nan": (-NAN, 32, 0, 0.0),
    "+inf-saturates": (INF, 32, U32_MAX, -256.0677776421441),
    "-inf-saturates": (-INF, 32, U32_MAX, -256.0677776421441),
    "1e10-saturates": (1e10, 32, U32_MAX, -256.0677776421441),
    "-1e10-saturates": (-1e10, 32, U32_MAX, -256.0677776421441),
    "minute-rounds-to-60": (0.999999995, 32, 7864320, 1.0),
    "fraction-2048-on-odd-second": (0.99999999, 32, 7854080, 0.9997222222222222),
    # 58.99985 s: the fraction rounds to 2048 and sets the lowest second bit,
    # turning 58 s into 59 s with fraction 0.
    "58.99985s-carries-into-even-second": (0.01638884722222222, 32, 120832, 59 / 3600),
    # 59.99985 s: the second bit is already set, so the carry is lost.
    "59.99985s-carry-lost-on-odd-second": (0.016666625, 32, 120832, 59 / 3600),
    # Near 4.37e9 degrees the degree, minute and second fields saturate
    # while the leftover "fraction" still fits in 32 bits: here it is exactly
    # 2719110856.5 units.  Rounding the tie away from zero gives ...857, whose
    # low 11 bits are 0x6C9; rounding to even would give ...856 and 0x6C8.
    "fraction-tie-rounds-away-from-zero": (4367743498.523847, 32, 0xFFFFFEC9, -256.06773559570314),
    "smallest-subnormal": (5e-324, 32, 0, 0.0),
    "negative-subnormal-keeps-sign": (-5e-324, 32, 2147483648, -0.0),
}


@pytest.mark.parametrize(
    "dec, precision, code, decoded", AXIS_CASES.values(), ids=AXIS_CASES.keys()
)
def test_axis_code_values(impl, dec, precision, code, decoded):
    assert impl.dec2code(dec, precision) == code
    assert same_float(impl.code2dec(code), decoded)


# (axis code, decimal degrees)
DECODE_CASES = {
    "zero": (0, 0.0),
    "all-fields-max": (2147483647, 256.0677776421441),
    "all-bits": (U32_MAX, -256.0677776421441),
    "sign-only-is-negative-zero": (2147483648, -0.0),
    "one-degree": (1 << 23, 1.0),
    "one-minute": (1 << 17, 1 / 60),
    "one-second": (1 << 11, 1 / 3600),
    "lowest-fraction-bit": (1, 1.3563368055555556e-07),
    "minute-field-60": (60 << 17, 1.0),
    "masked-level-9": (0x26000000, 76.0),
}


@pytest.mark.parametrize("code, value", DECODE_CASES.values(), ids=DECODE_CASES.keys())
def test_axis_decode_values(impl, code, value):
    assert same_float(impl.code2dec(code), value)


# Axis encode of +infinity fills every field, so at any precision it shows
# the precision mask itself.
MASK_CASES = {
    "0-keeps-all": (0, 0xFFFFFFFF),
    "1": (1, 0x80000000),
    "2": (2, 0xC0000000),
    "9": (9, 0xFF800000),
    "10": (10, 0xFFC00000),
    "15": (15, 0xFFFE0000),
    "21": (21, 0xFFFFF800),
    "31": (31, 0xFFFFFFFE),
    "32": (32, 0xFFFFFFFF),
    "33": (33, 0xFFFFFFFF),
    "64": (64, 0xFFFFFFFF),
    "2**32": (2**32, 0xFFFFFFFF),
    "2**32+1-not-modulo": (2**32 + 1, 0xFFFFFFFF),
    "u64-max": (U64_MAX, 0xFFFFFFFF),
}


@pytest.mark.parametrize("precision, mask", MASK_CASES.values(), ids=MASK_CASES.keys())
def test_precision_mask(impl, precision, mask):
    assert impl.dec2code(INF, precision) == mask
    assert model.precision_mask(precision) == mask


@pytest.mark.parametrize("precision", list(range(0, 34)) + [2**63, U64_MAX])
def test_precision_keeps_the_leading_bits_of_the_full_code(precision):
    mask = model.precision_mask(precision)
    for dec in (LNG, -LAT, 0.99999999, 300.5, 179.99999999999997):
        assert quadrel.dec2code(dec, precision) == quadrel.dec2code(dec, 32) & mask


def test_results_are_plain_python_values():
    assert type(quadrel.dec2code(LNG, 32)) is int
    assert type(quadrel.code2dec(LNG_CODE)) is float
    assert type(quadrel.split_by_bits(LNG_CODE)) is int
    assert type(quadrel.merge_by_bits(GRID)) is int
    assert type(quadrel.get_code(LNG, LAT, 32)) is int
    pair = quadrel.un_magic_bits(GRID)
    assert type(pair) is tuple and [type(v) for v in pair] == [int, int]
    point = quadrel.decode_by_mortix(GRID)
    assert type(point) is tuple and [type(v) for v in point] == [float, float]
    assert type(quadrel.to_string(GRID, 32)) is str


# --------------------------------------------------------------------------
# Interleaved code: fixed values
# --------------------------------------------------------------------------

SPREAD_CASES = {
    "running-example": (LNG_CODE, 293861272910566420),
    "zero": (0, 0),
    "one": (1, 1),
    "bit-1-to-bit-2": (2, 4),
    "all-ones": (U32_MAX, 0x5555555555555555),
    "top-bit-to-bit-62": (2147483648, 4611686018427387904),
    "alternating": (0xAAAAAAAA, 0x4444444444444444),
    "low-half": (0x0000FFFF, 0x0000000055555555),
    "high-half": (0xFFFF0000, 0x5555555500000000),
}


@pytest.mark.parametrize("a, spread", SPREAD_CASES.values(), ids=SPREAD_CASES.keys())
def test_spread_and_gather_values(impl, a, spread):
    assert impl.split_by_bits(a) == spread
    assert impl.merge_by_bits(spread) == a


GATHER_CASES = {
    "grid-gives-longitude-code": (GRID, LNG_CODE),
    "grid-shifted-gives-latitude-code": (GRID >> 1, LAT_CODE),
    "literal-shifted-grid": (169819188265623070, LAT_CODE),
    "all-ones": (U64_MAX, U32_MAX),
    "odd-bits-only": (0xAAAAAAAAAAAAAAAA, 0),
    "bit-62": (1 << 62, 1 << 31),
    "bit-63-is-odd": (1 << 63, 0),
}


@pytest.mark.parametrize("m, gathered", GATHER_CASES.values(), ids=GATHER_CASES.keys())
def test_gather_values(impl, m, gathered):
    assert impl.merge_by_bits(m) == gathered


# (lng, lat, precision, grid code)
GRID_CASES = {
    "level-32": (LNG, LAT, 32, GRID),
    "level-0-keeps-all": (LNG, LAT, 0, GRID),
    "level-33-keeps-all": (LNG, LAT, 33, GRID),
    "level-u64max-keeps-all": (LNG, LAT, U64_MAX, GRID),
    "level-1-sign-only": (LNG, LAT, 1, 0),
    "level-9": (LNG, LAT, 9, 339599559401406464),
    "level-15": (LNG, LAT, 15, 339638368725893120),
    "level-21": (LNG, LAT, 21, 339638376527298560),
    "both-negative": (-LNG, -LAT, 32, 14174696431813409852),
    "negative-longitude": (-LNG, LAT, 32, 4951324394958634044),
    "negative-latitude": (LNG, -LAT, 32, GRID | (1 << 63)),
    "both-negative-level-1": (-LNG, -LAT, 1, 0xC000000000000000),
    "nan-longitude": (NAN, 0.0, 32, 0),
    "nan-both": (NAN, NAN, 32, 0),
    "infinities": (INF, -INF, 32, U64_MAX),
}


@pytest.mark.parametrize(
    "lng, lat, precision, code", GRID_CASES.values(), ids=GRID_CASES.keys()
)
def test_grid_encode_values(impl, lng, lat, precision, code):
    assert impl.get_code(lng, lat, precision) == code


def test_level_n_clears_every_bit_below_its_top_2n_bits():
    for level in range(1, 32):
        code = quadrel.get_code(-179.99999999999997, -89.99999999999999, level)
        assert code >> (64 - 2 * level) != 0
        assert code & ((1 << (64 - 2 * level)) - 1) == 0


# (grid code, axis codes, decoded point)
SPLIT_CASES = {
    "running-example": (GRID, (LNG_CODE, LAT_CODE), (LNG_DECODED, LAT_DECODED)),
    "level-9": (339599559401406464, (0x26000000, 0x0D800000), (76.0, 27.0)),
    "both-negative": (
        14174696431813409852,
        (0xA61BD666, 0x8DD28666),
        (-LNG_DECODED, -LAT_DECODED),
    ),
    "negative-longitude-only": (
        4951324394958634044,
        (0xA61BD666, LAT_CODE),
        (-LNG_DECODED, LAT_DECODED),
    ),
    "zero": (0, (0, 0), (0.0, 0.0)),
    "longitude-sign-bit-62": (1 << 62, (1 << 31, 0), (-0.0, 0.0)),
    "latitude-sign-bit-63": (1 << 63, (0, 1 << 31), (0.0, -0.0)),
    "all-ones": (U64_MAX, (U32_MAX, U32_MAX), (-256.0677776421441, -256.0677776421441)),
}


@pytest.mark.parametrize("m, axes, point", SPLIT_CASES.values(), ids=SPLIT_CASES.keys())
def test_grid_split_and_decode_values(impl, m, axes, point):
    assert impl.un_magic_bits(m) == axes
    lng, lat = impl.decode_by_mortix(m)
    assert same_float(lng, point[0]) and same_float(lat, point[1])


# --------------------------------------------------------------------------
# Code text: fixed values
# --------------------------------------------------------------------------

TEXT_CASES = {
    "level-0": (GRID, 0, "G"),
    "level-1": (GRID, 1, "G0"),
    "level-2": (GRID, 2, "G00"),
    "level-9": (GRID, 9, "G001023122"),
    "level-10-no-dash-before-last-digit": (GRID, 10, "G0010231222"),
    "level-11": (GRID, 11, "G001023122-20"),
    "level-15": (GRID, 15, "G001023122-203103"),
    "level-16-one-dash": (GRID, 16, "G001023122-2031031"),
    "level-17": (GRID, 17, "G001023122-203103-13"),
    "level-21": (GRID, 21, "G001023122-203103-131010"),
    "level-22-no-dot": (GRID, 22, "G001023122-203103-1310103"),
    "level-23": (GRID, 23, "G001023122-203103-131010.33"),
    "level-24": (GRID, 24, "G001023122-203103-131010.330"),
    "level-32": (GRID, 32, "G001023122-203103-131010.33003300330"),
    "level-33": (GRID, 33, "G"),
    "level-u64max": (GRID, U64_MAX, "G"),
    "level-2**63": (GRID, 2**63, "G"),
    "zero-code-level-32": (0, 32, "G000000000-000000-000000.00000000000"),
    "all-ones-level-32": (U64_MAX, 32, "G333333333-333333-333333.33333333333"),
    "longitude-sign-only": (1 << 62, 1, "G1"),
    "latitude-sign-only": (1 << 63, 1, "G2"),
    "both-signs": (3 << 62, 1, "G3"),
    "lowest-digit-only": (3, 32, "G000000000-000000-000000.00000000003"),
    "bits-below-level-ignored": (GRID | (1 << 46) - 1, 9, "G001023122"),
}


@pytest.mark.parametrize("code, level, text", TEXT_CASES.values(), ids=TEXT_CASES.keys())
def test_code_text_values(impl, code, level, text):
    assert impl.to_string(code, level) == text


def test_code_text_ignores_bits_below_the_level():
    assert quadrel.to_string(GRID, 9) == quadrel.to_string(339599559401406464, 9)


# Text shapes by level: (levels, the separators in the order they appear)
SHAPE_CASES = {
    "1-to-10": (range(1, 11), ""),
    "11-to-16": (range(11, 17), "-"),
    "17-to-22": (range(17, 23), "--"),
    "23-to-32": (range(23, 33), "--."),
}


@pytest.mark.parametrize("levels, separators", SHAPE_CASES.values(), ids=SHAPE_CASES.keys())
def test_code_text_shape(levels, separators):
    for level in levels:
        text = quadrel.to_string(U64_MAX, level)
        assert len(text) == 1 + level + len(separators)
        assert "".join(ch for ch in text if ch in "-.") == separators
        # a separator never ends the text nor stands before the last digit
        assert text[-1] not in "-." and text[-2] not in "-."


# --------------------------------------------------------------------------
# Properties against the model
# --------------------------------------------------------------------------

u32s = st.integers(0, U32_MAX)
u64s = st.integers(0, U64_MAX)

precisions = st.one_of(
    st.just(0),
    st.integers(1, 31),
    st.just(32),
    st.just(33),
    st.just(U64_MAX),
    u64s,
)

SPECIAL_DOUBLES = [
    NAN, -NAN, 0.0, -0.0, INF, -INF,
    5e-324, -5e-324, 2.2250738585072014e-308, 1e-300,
    0.49999999999999994, 0.5, 1.0, 59 / 60, 3599 / 3600,
    179.99999999999997, 180.0, 255.99999999999997, 256.0, 300.5, 511.0, 512.0,
    4294967295.0, 4294967296.0, 4367743498.523847, 1e10, 2.0**52, 2.0**53, 1e300, 1.7976931348623157e308,
]

# Denominators of the unit boundaries (a minute, a second, a fraction step)
# and of the rounding boundaries the encoder places halfway between its
# decimal units (1e-6 minute, 1e-4 second).
BOUNDARY_UNITS = [60, 3600, 3600 * 2048, 60 * 1000000, 3600 * 10000]


@st.composite
def near_boundaries(draw):
    """Degrees next to a minute/second/fraction boundary or rounding tie."""
    deg = draw(st.integers(0, 300))
    unit = draw(st.sampled_from(BOUNDARY_UNITS))
    k = draw(st.integers(0, unit))
    offset = k / unit if draw(st.booleans()) else (2 * k + 1) / (2 * unit)
    x = deg + offset
    for _ in range(draw(st.integers(0, 4))):
        x = math.nextafter(x, draw(st.sampled_from([INF, -INF])))
    return -x if draw(st.booleans()) else x


@st.composite
def near_second_carry(draw):
    """Seconds whose rounded fraction is 0.9998 or 0.9999 (fraction 2048)."""
    deg = draw(st.integers(0, 255))
    minute = draw(st.integers(0, 59))
    second = draw(st.integers(0, 59))
    frac = draw(st.sampled_from([0.9997, 0.99975, 0.9998, 0.99985, 0.9999, 0.99995]))
    x = deg + minute / 60 + (second + frac) / 3600
    for _ in range(draw(st.integers(0, 3))):
        x = math.nextafter(x, draw(st.sampled_from([INF, -INF])))
    return x


doubles = st.one_of(
    st.sampled_from(SPECIAL_DOUBLES),
    st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True),
    st.floats(-400.0, 400.0),
    st.floats(-1e-300, 1e-300, allow_subnormal=True),
    st.floats(256.0, 1e12).flatmap(lambda v: st.sampled_from([v, -v])),
    # saturated fields but an unsaturated fraction: rounding ties happen here
    st.floats(4367742900.0, 4367743700.0),
    near_boundaries(),
    near_second_carry(),
    # just below a whole degree: the minute may round up to 60
    st.integers(0, 300).map(lambda d: d + 0.999999995),
    st.integers(0, 300).flatmap(
        lambda d: st.floats(0.0, 1e-7).map(lambda t: d + 1.0 - t)
    ),
)


@PROPERTY
@given(dec=doubles, precision=precisions)
def test_dec2code_matches_model(dec, precision):
    assert quadrel.dec2code(dec, precision) == model.axis_encode(dec, precision)


@PROPERTY
@given(x=u32s)
def test_code2dec_matches_model(x):
    assert bits(quadrel.code2dec(x)) == bits(model.axis_decode(x))


@PROPERTY
@given(
    dec=st.floats(5e-324, 1e12) | near_boundaries().map(abs).filter(lambda v: v > 0),
    precision=precisions,
)
def test_negative_coordinates_only_add_the_sign_bit(dec, precision):
    mask = model.precision_mask(precision)
    assert quadrel.dec2code(-dec, precision) == (quadrel.dec2code(dec, 32) | 1 << 31) & mask


@PROPERTY
@given(a=u32s)
def test_spread_gather_round_trip(a):
    spread = quadrel.split_by_bits(a)
    assert spread == model.spread(a)
    assert spread & 0xAAAAAAAAAAAAAAAA == 0
    assert quadrel.merge_by_bits(spread) == a
    # the odd bits play no part in gathering
    assert quadrel.merge_by_bits(spread | 0xAAAAAAAAAAAAAAAA) == a
    assert quadrel.merge_by_bits(spread << 1) == 0


@PROPERTY
@given(m=u64s)
def test_gather_split_and_decode_match_model(m):
    assert quadrel.merge_by_bits(m) == model.gather(m)
    lng_code, lat_code = quadrel.un_magic_bits(m)
    assert (lng_code, lat_code) == model.grid_split(m)
    assert quadrel.split_by_bits(lng_code) | quadrel.split_by_bits(lat_code) << 1 == m
    lng, lat = quadrel.decode_by_mortix(m)
    expected_lng, expected_lat = model.grid_decode(m)
    assert bits(lng) == bits(expected_lng) and bits(lat) == bits(expected_lat)
    assert bits(lng) == bits(quadrel.code2dec(lng_code))
    assert bits(lat) == bits(quadrel.code2dec(lat_code))


@PROPERTY
@given(lng=doubles, lat=doubles, precision=precisions)
def test_get_code_interleaves_the_two_axis_codes(lng, lat, precision):
    code = quadrel.get_code(lng, lat, precision)
    lng_code = quadrel.dec2code(lng, precision)
    lat_code = quadrel.dec2code(lat, precision)
    assert code == quadrel.split_by_bits(lng_code) | quadrel.split_by_bits(lat_code) << 1
    assert code == model.grid_encode(lng, lat, precision)
    assert quadrel.un_magic_bits(code) == (lng_code, lat_code)


levels = st.one_of(st.integers(0, 40), st.just(U64_MAX), u64s)


@PROPERTY
@given(code=u64s, level=levels)
def test_to_string_matches_model(code, level):
    assert quadrel.to_string(code, level) == model.code_text(code, level)


@PROPERTY
@given(code=u64s, level=st.integers(1, 32))
def test_to_string_is_a_prefix_of_the_full_text(code, level):
    digits = quadrel.to_string(code, 32).replace("-", "").replace(".", "")
    text = quadrel.to_string(code, level)
    assert text.replace("-", "").replace(".", "") == digits[: level + 1]
    # digit e is (latitude bit e, longitude bit e) of the two axis codes
    lng_code, lat_code = quadrel.un_magic_bits(code)
    for position, ch in enumerate(digits[1:]):
        e = 31 - position
        assert int(ch) == ((lng_code >> e) & 1) + 2 * ((lat_code >> e) & 1)


@PROPERTY
@given(code=u64s, level=st.integers(1, 32))
def test_to_string_ignores_bits_below_the_level(code, level):
    kept = code & ~((1 << (64 - 2 * level)) - 1) & U64_MAX
    assert quadrel.to_string(code, level) == quadrel.to_string(kept, level)


# --------------------------------------------------------------------------
# The model's own helpers
# --------------------------------------------------------------------------

ROUND_CASES = {
    "just-below-half": (0.49999999999999994, 0.0),
    "half-away-from-zero": (0.5, 1.0),
    "one-and-a-half": (1.5, 2.0),
    "two-and-a-half-not-to-even": (2.5, 3.0),
    "negative-half": (-2.5, -3.0),
    "negative-below-half": (-0.49999999999999994, -0.0),
    "2047.5": (2047.5, 2048.0),
    "large-integral": (2.0**53 + 2, 2.0**53 + 2),
    "infinity": (INF, INF),
}


@pytest.mark.parametrize("x, rounded", ROUND_CASES.values(), ids=ROUND_CASES.keys())
def test_model_rounds_halves_away_from_zero(x, rounded):
    assert bits(model.round_half_away(x)) == bits(rounded)


WALK_STEP_CASES = {
    "0": (0, 512.0),
    "1": (1, 256.0),
    "9": (9, 1.0),
    "10": (10, 0.5333333333333333),
    "15": (15, 0.016666666666666666),
    "16": (16, 0.008888888888888889),
    "21": (21, 0.0002777777777777778),
    "32": (32, 1.3563368055555556e-07),
    "33": (33, 0.001),
    "u64max": (U64_MAX, 0.001),
}


@pytest.mark.parametrize("level, step", WALK_STEP_CASES.values(), ids=WALK_STEP_CASES.keys())
def test_model_walk_step(level, step):
    assert bits(model.walk_step(level)) == bits(step)


WALK_CASES = {
    "four-corners-level-9": (
        (116.0, 39.0, 117.0, 40.0, 9),
        [526498943937282048, 526569312681459712, 532550655936561152, 532621024680738816],
    ),
    "one-sample-level-9": ((0.5, 0.5, 1.2, 1.2, 9), [0]),
    "degenerate-level-32": ((LNG, LAT, LNG, LAT, 32), [GRID]),
    "inverted-longitudes": ((1.0, 0.0, 0.0, 1.0, 9), []),
    "inverted-latitudes": ((0.0, 1.0, 1.0, 0.0, 9), []),
    "nan-bound": ((NAN, 0.0, 1.0, 1.0, 9), []),
}


@pytest.mark.parametrize("bounds, codes", WALK_CASES.values(), ids=WALK_CASES.keys())
def test_model_rectangle_walk(bounds, codes):
    assert model.rectangle_walk(*bounds) == codes
    # every sampled code is what the extension gives for that point
    for code in codes:
        lng, lat = model.grid_decode(code)
        assert quadrel.get_code(lng, lat, bounds[4]) == code


def test_model_walk_accumulates_the_step():
    # sixty additions of 1/60 from 0.0 overshoot 1.0, so 60 samples, not 61
    assert len(model.rectangle_walk(0.0, 0.0, 1.0, 0.0, 15)) == 60
    # at level 40 the step is 0.001 and the eleventh value is just above 0.01
    assert len(model.rectangle_walk(0.0, 0.0, 0.01, 0.0, 40)) == 10
