// The codec over runs of array elements: the loops behind the array module.
// Pure C++, no interpreter types.
//
// A run is n elements of each operand, one pointer and one byte stride per
// operand (a stride of 0 repeats one value: a broadcast scalar). Elements
// are read and written with memcpy, so a run may be unaligned. When every
// operand of a run is contiguous and aligned, the loops switch to plain
// typed loops, and for encode and decode to code compiled for the widest
// vector instructions the processor has (chosen once, at first use).
//
// Every element equals what the scalar codec gives for it, bit for bit.
// The vector encode computes the common range (|coordinate| below
// 4294967295 degrees) branch-free and recomputes the few other elements
// (NaN, infinities, huge magnitudes) with the scalar codec afterwards; that
// pass is also where the policy for coordinates that are not finite acts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/codec.hpp"

namespace quadrel::arrays {

// ---------------------------------------------------------------------------
// Instruction sets.

enum class Isa : int { portable = 0, avx2 = 1, avx512 = 2 };

// The widest set this processor runs (the portable loops are plain C++).
Isa detected_isa() noexcept;
// The set the loops use: the detected one unless lowered by use_isa.
Isa active_isa() noexcept;
// Lowers (or restores, up to the detected set) the set the loops use, for
// instance to check the vector loops against the portable ones. Returns the
// set now in use.
Isa use_isa(Isa isa) noexcept;
const char* isa_name(Isa isa) noexcept;

// ---------------------------------------------------------------------------
// Runs.

template <std::size_t K>
struct Run {
    std::array<char*, K> p;
    std::array<std::ptrdiff_t, K> s;
    std::size_t n;
};

template <class T>
inline T load(const char* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline void store(char* p, T v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

// Where element i of operand k is (strides may be negative).
template <std::size_t K>
inline char* at(const Run<K>& r, std::size_t k, std::size_t i) noexcept {
    return r.p[k] + static_cast<std::ptrdiff_t>(i) * r.s[k];
}

// Operand k of the run holds contiguous, aligned elements of type T.
template <class T, std::size_t K>
inline bool dense(const Run<K>& r, std::size_t k) noexcept {
    return r.s[k] == static_cast<std::ptrdiff_t>(sizeof(T)) &&
           reinterpret_cast<std::uintptr_t>(r.p[k]) % alignof(T) == 0;
}

// Operand k repeats one value for the whole run.
template <std::size_t K>
inline bool constant(const Run<K>& r, std::size_t k) noexcept {
    return r.s[k] == 0 || r.n <= 1;
}

// ---------------------------------------------------------------------------
// Coordinates that are not finite numbers. NaN and the infinities name no
// place, yet the codec's arithmetic gives them codes (NaN that of 0, the
// cell at the corner of the Gulf of Guinea), which a caller would take for
// cells. The encoders therefore take a policy for a point with such a
// coordinate, and under every policy return the index in the run of the
// first such point (the run's length when there is none), the same on every
// instruction set. Finite values of any magnitude keep the codec's
// arithmetic: only NaN and +-inf count here.

enum class NonFinite : int {
    encode = 0,  // the scalar codec's value, as for any other input
    mark = 1,    // NO_GRID_CODE (NO_AXIS_CODE) in its place
    stop = 2,    // stop there: it and the elements after it are left unspecified
};

// All bits set: never a cell (its minute fields read 63). Finite values
// beyond 2^32 degrees can still encode to it: the mark says "no cell",
// not "the input was NaN".
inline constexpr std::uint64_t NO_GRID_CODE = ~std::uint64_t{0};
inline constexpr std::uint32_t NO_AXIS_CODE = ~std::uint32_t{0};

inline constexpr std::uint64_t ABS_MASK = 0x7FFFFFFFFFFFFFFFull;
// The bits of +inf: with the sign cleared, every NaN and infinity is at
// least this (the exponent all ones), every finite double below.
inline constexpr std::uint64_t BITS_INFINITY = 0x7FF0000000000000ull;

inline bool non_finite(double v) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & ABS_MASK) >= BITS_INFINITY;
}

// ---------------------------------------------------------------------------
// The kernels. Operands in the order of the parameter names; outputs last.

// lng, lat (double), precision (uint64) -> grid code (uint64). Returns the
// index of the first point with a coordinate that is not finite, or r.n.
std::size_t grid_encode_run(const Run<4>& r, NonFinite policy = NonFinite::encode) noexcept;
// code (uint64) -> lng, lat (double)
void grid_decode_run(const Run<3>& r) noexcept;
// dec (double), precision (uint64) -> axis code (uint32); returns as
// grid_encode_run does.
std::size_t axis_encode_run(const Run<3>& r, NonFinite policy = NonFinite::encode) noexcept;
// lng, lat (double): the index of the first element where either is not
// finite, or r.n. Writes nothing.
std::size_t non_finite_run(const Run<2>& r) noexcept;
// x (uint32) -> degrees (double)
void axis_decode_run(const Run<2>& r) noexcept;
// a (uint32) -> spread (uint64)
void spread_run(const Run<2>& r) noexcept;
// m (uint64) -> gathered even bits (uint32)
void gather_run(const Run<2>& r) noexcept;
// m (uint64) -> longitude, latitude axis codes (uint32)
void grid_split_run(const Run<3>& r) noexcept;

// code (uint64), level (uint64) -> text, as `width` UCS-4 cells per element
// (uint32 each, `cell_stride` bytes apart), zero-padded. Returns false,
// writing nothing more, at the first text longer than `width`.
bool code_text_run(const Run<3>& r, std::size_t width, std::ptrdiff_t cell_stride) noexcept;

using codec::code_text_length;

// Grid codes of n points, contiguous; returns as grid_encode_run does.
std::size_t grid_encode_dense(const double* lng, const double* lat, std::uint64_t precision, std::uint64_t* out,
                              std::size_t n, NonFinite policy = NonFinite::encode) noexcept;

// ---------------------------------------------------------------------------
// The common-range axis encode, branch-free so that it vectorises. For
// |dec| below 4294967295 (NaN excluded) it equals codec::axis_encode; for
// any other input it returns some value, and `exotic(dec)` is true.
//
// Why it agrees: below 4294967295 degrees the scalar codec takes its
// integer path (the rounded minutes t lie in [0.5, 60000000.5], m >= 0 so
// h = +0.5); the steps here are the same ones, with the comparisons done on
// the bit pattern (for non-negative doubles, integer order is numeric
// order) and the truncation to 32 bits done in two signed halves, which is
// what vector instructions offer.

inline constexpr std::uint64_t BITS_2_31 = 0x41E0000000000000ull;           // 2147483648.0
inline constexpr std::uint64_t BITS_COMMON_LIMIT = 0x41EFFFFFFFE00000ull;  // 4294967295.0

inline bool exotic(double dec) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &dec, sizeof bits);
    return (bits & ABS_MASK) >= BITS_COMMON_LIMIT;  // NaN bit patterns lie above too
}

[[gnu::always_inline]] inline std::uint32_t axis_encode_common(double dec, std::uint32_t mask) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &dec, sizeof bits);
    std::uint64_t abits = bits & ABS_MASK;
    abits &= 0 - static_cast<std::uint64_t>(abits < BITS_COMMON_LIMIT);  // exotic lanes compute on 0.0
    const std::uint32_t sign = static_cast<std::uint32_t>(bits >> 63) & static_cast<std::uint32_t>(abits != 0);
    double a;
    std::memcpy(&a, &abits, sizeof a);
    // deg = trunc(a) for a in [0, 2^32): the top bit apart, the rest through
    // a signed conversion of a - 2^31 or of a itself.
    const std::uint64_t high = static_cast<std::uint64_t>(abits >= BITS_2_31);
    const std::uint64_t off_bits = (0 - high) & BITS_2_31;
    double off;
    std::memcpy(&off, &off_bits, sizeof off);
    const std::int32_t low = static_cast<std::int32_t>(a - off);
    const std::uint32_t deg = static_cast<std::uint32_t>(low) | (static_cast<std::uint32_t>(high) << 31);
    const double da = static_cast<double>(low) + off;  // == double(deg)
    const double m = (a - da) * 60.0;
    const double t = m * 1000000.0 + 0.5;
    const codec::SubDegree f = codec::sub_degree_exact(static_cast<std::uint32_t>(static_cast<std::int32_t>(t)));
    const std::uint32_t code = (sign << 31) | (deg << 23) | (f.min << 17) | (f.sec << 11) | f.frac;
    return code & mask;
}

}  // namespace quadrel::arrays
