"""A plain-Python model of the quadrel codec, used as the oracle of the tests.

Everything here is written for readability rather than speed: the axis
encoder follows the floating-point steps one by one in the order the
extension performs them, and the bit interleaving is done with simple loops
instead of the shift-and-mask ladders of the C++ code, so that the two are
independent ways of computing the same thing.

Python floats are IEEE 754 doubles and CPython evaluates every operation
separately (there is no fused multiply-add), so each line below rounds
exactly as the corresponding C++ operation does.

Layout of an axis code (bit 31 is the most significant):

    31      sign (1 when the coordinate was below zero)
    30..23  whole degrees        (8 bits)
    22..17  whole minutes        (6 bits; 60 can appear through rounding)
    16..11  whole seconds        (6 bits)
    10..0   fraction of a second in 1/2048 s units (11 bits)

A grid code interleaves two axis codes: longitude bit i at bit 2*i,
latitude bit i at bit 2*i + 1.
"""

import math

U32_MAX = 0xFFFFFFFF
U64_MAX = 0xFFFFFFFFFFFFFFFF


# --------------------------------------------------------------------------
# Axis code
# --------------------------------------------------------------------------

def saturate_u32(v):
    """Saturating float -> unsigned 32-bit conversion.

    NaN and anything <= 0 give 0, anything >= 2**32 - 1 gives 2**32 - 1,
    otherwise the integer part.
    """
    if math.isnan(v) or v <= 0:
        return 0
    if v >= U32_MAX:
        return U32_MAX
    return int(v)


def trunc_float(x):
    """Round toward zero, staying a float (NaN and infinities pass through)."""
    if not math.isfinite(x):
        return x
    return float(math.trunc(x))


def round_half_away(x):
    """C's round(): nearest integer, halves away from zero, as a float.

    Python's round() rounds halves to even, and floor(x + 0.5) is wrong for
    values such as 0.49999999999999994, whose sum with 0.5 rounds up to 1.0
    in double precision.  Taking the fractional part of |x| is exact, so the
    comparison with 0.5 below decides the rounding without any error.
    """
    if not math.isfinite(x):
        return x
    a = abs(x)
    whole = math.floor(a)
    result = float(whole + 1) if a - whole >= 0.5 else float(whole)
    return math.copysign(result, x)


def _decimal_round(v, scale):
    """trunc(v * scale + h) with h = +0.5 for v >= 0, else -0.5 (NaN too).

    This is how minutes (scale 1e6) and seconds (scale 1e4) are rounded:
    a truncation of the rounded sum, not a rounding function.
    """
    h = 0.5 if 0 <= v else -0.5
    return trunc_float(v * scale + h)


def precision_mask(precision):
    """Mask keeping the top `precision` bits; 0 and >= 32 keep all 32 bits."""
    if precision == 0 or precision >= 32:
        return U32_MAX
    return (U32_MAX << (32 - precision)) & U32_MAX


def axis_encode(dec, precision):
    """Decimal degrees -> axis code, cut by the precision mask."""
    sign = 1 if dec < 0 else 0
    a = abs(dec)
    deg = saturate_u32(trunc_float(a))
    m = (a - float(deg)) * 60.0
    minutes_rounded = _decimal_round(m, 1000000.0)
    mr = minutes_rounded / 1000000.0
    minute = saturate_u32(trunc_float(mr))
    s = (mr - float(minute)) * 60.0
    seconds_rounded = _decimal_round(s, 10000.0)
    sr = seconds_rounded / 10000.0
    sec = saturate_u32(trunc_float(sr))
    frac = saturate_u32(round_half_away((sr - float(sec)) * 2048.0))
    # The fields are OR-ed unmasked in 32-bit arithmetic: a degree of 256 or
    # more reaches the sign bit, and a fraction of 2048 lands on the lowest
    # second bit instead of carrying.
    code = ((sign << 31) | (deg << 23) | (minute << 17) | (sec << 11) | frac) & U32_MAX
    return code & precision_mask(precision)


def axis_fields(x):
    """(sign, degrees, minutes, seconds, fraction) of an axis code."""
    return (x >> 31) & 1, (x >> 23) & 0xFF, (x >> 17) & 0x3F, (x >> 11) & 0x3F, x & 0x7FF


def axis_decode(x):
    """Axis code -> decimal degrees; the precision plays no part."""
    sign, deg, minute, sec, frac = axis_fields(x)
    v = (frac * 0.00048828125 + sec) / 3600.0 + (minute / 60.0 + deg)
    return -v if sign else v


# --------------------------------------------------------------------------
# Interleaved two-axis code
# --------------------------------------------------------------------------

def spread(x):
    """Bit i of a 32-bit value to bit 2*i."""
    out = 0
    for i in range(32):
        if (x >> i) & 1:
            out |= 1 << (2 * i)
    return out


def gather(m):
    """Bit 2*i of a 64-bit value to bit i; odd bits are ignored."""
    out = 0
    for i in range(32):
        if (m >> (2 * i)) & 1:
            out |= 1 << i
    return out


def grid_encode(lng, lat, precision):
    return spread(axis_encode(lng, precision)) | (spread(axis_encode(lat, precision)) << 1)


def grid_split(m):
    """Grid code -> (longitude axis code, latitude axis code)."""
    return gather(m), gather(m >> 1)


def grid_decode(m):
    """Grid code -> (longitude, latitude) in decimal degrees."""
    lng_code, lat_code = grid_split(m)
    return axis_decode(lng_code), axis_decode(lat_code)


# --------------------------------------------------------------------------
# Code text
# --------------------------------------------------------------------------

def code_text(code, level):
    """'G' and one quadrant digit per level, with '-', '-', '.' separators.

    The separators follow the digits of axis bits 23 (end of the degrees),
    17 (end of the minutes) and 11 (end of the seconds), but only when at
    least two more digits follow.  The bounds are computed modulo 2**64 the
    way the unsigned C++ arithmetic does, so level 0 and every level above 32
    give "G" alone.
    """
    low = (32 - level) % (1 << 64)
    sep = (33 - level) % (1 << 64)
    parts = ["G"]
    e = 31
    while e >= low:
        parts.append(str((code >> (2 * e)) & 3))
        if e > sep:
            if e in (23, 17):
                parts.append("-")
            elif e == 11:
                parts.append(".")
        e -= 1
    return "".join(parts)


# --------------------------------------------------------------------------
# Rectangle sampling (used by the region tests)
# --------------------------------------------------------------------------

def walk_step(level):
    """Sampling distance in degrees: the edge of one cell of that level."""
    if level <= 9:
        return 2.0 ** (9.0 - float(level))
    if level <= 15:
        return 2.0 ** (15.0 - float(level)) / 60.0
    if level <= 32:
        return 2.0 ** (21.0 - float(level)) / 3600.0
    return 0.001


def rectangle_walk(min_lng, min_lat, max_lng, max_lat, level):
    """Sorted distinct grid codes of the sample points of a rectangle.

    Both coordinates advance by repeated addition of the step (never as
    min + k * step), and the longitude restarts from min_lng on every row,
    so which edge samples are taken depends on the accumulated sums.
    """
    step = walk_step(level)
    codes = set()
    lat = min_lat
    while lat <= max_lat:
        lng = min_lng
        while lng <= max_lng:
            codes.add(grid_encode(lng, lat, level))
            lng = lng + step
        lat = lat + step
    return sorted(codes)
