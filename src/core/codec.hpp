// Coordinate codec: decimal degrees <-> 32-bit axis codes <-> 64-bit grid
// codes, and the text form of a grid code. Pure arithmetic, no allocation.
//
// Axis code (one coordinate), bit 31 most significant:
//
//   31 | 30 ........ 23 | 22 .... 17 | 16 .... 11 | 10 ............ 0
//  sign|  degrees 0-255 | minutes    | seconds    | fraction, 1/2048 s
//
// Grid code (a longitude/latitude pair): bit i of the longitude axis code at
// bit 2i, bit i of the latitude axis code at bit 2i+1, so each pair of bits
// (2i+1, 2i) is one quadrant digit and level n keeps the top 2n bits:
//
//   63  62 | 61 ........ 46 | 45 .... 34 | 33 .... 22 | 21 ............ 0
//  lat lng | degrees, lat   | minutes    | seconds    | fractions
//   sign   | and lng bits   | interleaved| interleaved| interleaved
//          | alternating    |            |            |
//
//   bit:  2i+1 = latitude axis bit i,  2i = longitude axis bit i
//   digit e (code text) = bits (2e+1, 2e); level n = digits 31 .. 32-n
//
// Every floating-point step below is one separately rounded IEEE double
// operation in the order written; the build forbids contraction into fused
// multiply-adds, since the published results depend on the exact roundings.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quadrel::codec {

// Keeps the top `precision` bits of an axis code. The shift count is taken
// modulo 32, so precision 0 keeps everything, like 32 and above.
constexpr std::uint32_t precision_mask(std::uint64_t precision) noexcept {
    if (precision == 0 || precision >= 32) return 0xFFFFFFFFu;
    return 0xFFFFFFFFu << (32 - precision);
}

// U(trunc(v)): the integer part of v saturated to 32 bits; NaN and v <= 0
// give 0. A truncating conversion of v itself gives the same value as
// truncating first, without a call into the maths library.
constexpr std::uint32_t trunc_u32(double v) noexcept {
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(v);
}

// U(round(v)), round halving away from zero. v - trunc(v) is exact here, so
// the half test is exact too (v + 0.5 would round 0.49999999999999994 up).
constexpr std::uint32_t round_u32(double v) noexcept {
    if (!(v > 0.0)) return 0;
    if (v >= 4294967294.5) return 0xFFFFFFFFu;
    const std::uint32_t t = static_cast<std::uint32_t>(v);
    return v - static_cast<double>(t) >= 0.5 ? t + 1 : t;
}

// trunc(v) as a double. Below 2^52 in magnitude through a 64-bit integer;
// from 2^52 up every double is already integral (and NaN and the
// infinities pass unchanged).
constexpr double trunc_double(double v) noexcept {
    if (!(v > -4503599627370496.0 && v < 4503599627370496.0)) return v;
    return std::copysign(static_cast<double>(static_cast<std::int64_t>(v)), v);
}

// trunc(x * scale + h) with h = +0.5 for x >= 0, else -0.5 (NaN included):
// a truncation of the rounded sum, not a call of a rounding function.
constexpr double round_scaled(double x, double scale) noexcept {
    const double h = (0.0 <= x) ? 0.5 : -0.5;
    return trunc_double(x * scale + h);
}

// The minute, second and fraction fields of an axis code from the minutes
// rounded to six decimals, M = trunc(m * 1e6 + h), by the written steps:
// divide, truncate, scale, round to four decimals, divide, truncate, round.
struct SubDegree {
    std::uint32_t min, sec, frac;
};

inline SubDegree sub_degree_by_steps(double M) noexcept {
    const double mr = M / 1000000.0;
    const std::uint32_t min = trunc_u32(mr);
    const double s = (mr - static_cast<double>(min)) * 60.0;
    const double sr = round_scaled(s, 10000.0) / 10000.0;  // four decimals
    const std::uint32_t sec = trunc_u32(sr);
    return {min, sec, round_u32((sr - static_cast<double>(sec)) * 2048.0)};
}

// The same fields for an integral M from 0 to 60,000,000 (every finite
// coordinate below 2^32 degrees), in integer arithmetic and without the two
// divisions that dominate the latency of the steps above. They agree because
// no step is ever near a rounding boundary:
// - M / 1e6 never rounds up to the next whole minute (it is at least 1e-6
//   below it, far more than half an ulp);
// - with r = M mod 1e6, the seconds times 1e4 are r * 0.6, whose distance to
//   the next half-integer is at least 0.1, while the rounding errors of the
//   steps stay below 1e-8;
// - with q = S mod 1e4, the fraction is q * 0.2048, and q * 2048 mod 10000
//   is a multiple of 16, so it is at least 0.0008 from a half-integer.
// A C++ test compares both forms for every M in the range.
constexpr SubDegree sub_degree_exact(std::uint32_t M) noexcept {
    const std::uint32_t r = M % 1000000u;
    const std::uint32_t S = (r * 6u + 5u) / 10u;
    const std::uint32_t q = S % 10000u;
    return {M / 1000000u, S / 10000u, (q * 2048u + 5000u) / 10000u};
}

inline std::uint32_t axis_encode(double dec, std::uint64_t precision) noexcept {
    const std::uint32_t sign = dec < 0.0 ? 1u : 0u;  // -0.0 and NaN are not negative
    const double a = std::fabs(dec);
    const std::uint32_t deg = trunc_u32(a);
    const double m = (a - static_cast<double>(deg)) * 60.0;
    const double t = m * 1000000.0 + ((0.0 <= m) ? 0.5 : -0.5);  // minutes to six decimals
    const SubDegree f = (t >= 0.0 && t < 60000001.0) ? sub_degree_exact(static_cast<std::uint32_t>(t))
                                                     : sub_degree_by_steps(trunc_double(t));
    // The fields are OR-ed unmasked. Degrees of 256 and more spill into the
    // sign bit; a fraction that rounds to 2048 is bit 11, the lowest second
    // bit, so on an even second it reads as the next second and on an odd
    // second the carry is lost. Both are part of the format.
    const std::uint32_t code = (sign << 31) | (deg << 23) | (f.min << 17) | (f.sec << 11) | f.frac;
    return code & precision_mask(precision);
}

inline double axis_decode(std::uint32_t x) noexcept {
    const double frac = static_cast<double>(x & 0x7FFu);
    const double sec = static_cast<double>((x >> 11) & 0x3Fu);
    const double min = static_cast<double>((x >> 17) & 0x3Fu);
    const double deg = static_cast<double>((x >> 23) & 0xFFu);
    const double v = (frac * 0.00048828125 + sec) / 3600.0 + (min / 60.0 + deg);
    return (x >> 31) ? -v : v;
}

// Bit i of x to bit 2i: each step doubles the gap between groups of bits.
constexpr std::uint64_t spread(std::uint32_t x) noexcept {
    std::uint64_t v = x;
    v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;
    v = (v | (v << 8)) & 0x00FF00FF00FF00FFull;
    v = (v | (v << 4)) & 0x0F0F0F0F0F0F0F0Full;
    v = (v | (v << 2)) & 0x3333333333333333ull;
    v = (v | (v << 1)) & 0x5555555555555555ull;
    return v;
}

// Bit 2i of m to bit i; the odd bits are dropped. The inverse of spread.
constexpr std::uint32_t gather(std::uint64_t m) noexcept {
    std::uint64_t v = m & 0x5555555555555555ull;
    v = (v | (v >> 1)) & 0x3333333333333333ull;
    v = (v | (v >> 2)) & 0x0F0F0F0F0F0F0F0Full;
    v = (v | (v >> 4)) & 0x00FF00FF00FF00FFull;
    v = (v | (v >> 8)) & 0x0000FFFF0000FFFFull;
    return static_cast<std::uint32_t>((v | (v >> 16)) & 0xFFFFFFFFull);
}

constexpr std::uint64_t interleave(std::uint32_t lng_code, std::uint32_t lat_code) noexcept {
    return spread(lng_code) | (spread(lat_code) << 1);
}

inline std::uint64_t grid_encode(double lng, double lat, std::uint64_t precision) noexcept {
    return interleave(axis_encode(lng, precision), axis_encode(lat, precision));
}

// (longitude axis code, latitude axis code)
constexpr std::pair<std::uint32_t, std::uint32_t> grid_split(std::uint64_t m) noexcept {
    return {gather(m), gather(m >> 1)};
}

// (longitude, latitude) in decimal degrees
inline std::pair<double, double> grid_decode(std::uint64_t m) noexcept {
    return {axis_decode(gather(m)), axis_decode(gather(m >> 1))};
}

// Text of a grid code: "G", then one quadrant digit per level from the most
// significant pair down, with "-" after the degree digits (e = 23), "-" after
// the minute digits (e = 17) and "." after the second digits (e = 11) when at
// least two more digits follow. Level 0 and levels above 32 give "G".
inline constexpr std::size_t CODE_TEXT_MAX = 36;  // G + 32 digits + 3 separators

struct CodeText {
    char data[CODE_TEXT_MAX];
    std::size_t size;
};

namespace detail {

// The four quadrant digits of one byte of a grid code, most significant first.
inline constexpr auto BYTE_DIGITS = [] {
    std::array<std::array<char, 4>, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned k = 0; k < 4; ++k) t[b][k] = static_cast<char>('0' + ((b >> (6 - 2 * k)) & 3u));
    return t;
}();

}  // namespace detail

// The length of the text of a code at a level: 'G', one digit a level, and
// the three separators that have two more digits after them ('G' alone for
// level 0 and above 32).
constexpr std::size_t code_text_length(std::uint64_t level) noexcept {
    if (level == 0 || level > 32) return 1;
    return 1 + level + (level > 10) + (level > 16) + (level > 22);
}

// Written as: all 32 digits of the code with every separator in place, then
// the first n - 1 digits of that (with the separators between them) followed
// by digit n. A separator after digit n - 1 is thereby never written, which
// is the rule that a separator needs two more digits after it.
inline CodeText code_text(std::uint64_t code, std::uint64_t level) noexcept {
    CodeText t{{'G'}, 1};
    if (level == 0 || level > 32) return t;
    char digits[32];
    for (unsigned i = 0; i < 8; ++i)
        std::memcpy(digits + 4 * i, detail::BYTE_DIGITS[(code >> (56 - 8 * i)) & 0xFFu].data(), 4);
    // G ddddddddd - dddddd - dddddd . ddddddddddd
    char full[CODE_TEXT_MAX];
    full[0] = 'G';
    std::memcpy(full + 1, digits, 9);
    full[10] = '-';
    std::memcpy(full + 11, digits + 9, 6);
    full[17] = '-';
    std::memcpy(full + 18, digits + 15, 6);
    full[24] = '.';
    std::memcpy(full + 25, digits + 21, 11);
    const std::size_t prefix = code_text_length(level) - 1;
    std::memcpy(t.data, full, prefix);
    t.data[prefix] = digits[level - 1];
    t.size = prefix + 1;
    return t;
}

}  // namespace quadrel::codec
