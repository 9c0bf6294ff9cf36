// Word loops over chunk bitmaps, the inner loops of the bitmap kernels:
// combining two bitmaps, counting, finding where spans of set bits start,
// and close pairs for compactness. Each is compiled twice, for the generic
// x86-64 baseline (whose population count is a library call) and for AVX2
// processors (with the POPCNT instruction and 256-bit vectors), and the
// variant is chosen with the array codec's instruction set
// (arrays::active_isa), so that arrays::use_isa lowers both at once and the
// tests can compare them.
//
// Ranges are of words [w0, w1] of a bitmap, with m0 and m1 masking the
// first and last word (the same word when w0 == w1: both masks apply).
#pragma once

#include <cstdint>

#include "core/containers/container.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quadrel::containers::bitops {

// a + b + carry (carry 0 or 1), the carry out left in `carry`: one ADC on
// x86-64, so that a chain of words costs a cycle each.
inline u64 add_with_carry(u64 a, u64 b, u64& carry) noexcept {
#if defined(__x86_64__)
    unsigned long long sum;
    carry = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &sum);
    return sum;
#else
    const u64 t = a + b, sum = t + carry;
    carry = static_cast<u64>(t < a) | static_cast<u64>(sum < t);
    return sum;
#endif
}

// a op b of two words.
constexpr u64 apply(SetOp op, u64 a, u64 b) noexcept {
    switch (op) {
        case SetOp::union_: return a | b;
        case SetOp::intersection: return a & b;
        case SetOp::difference: return a & ~b;
        case SetOp::symmetric_difference: return a ^ b;
    }
    return 0;
}

// The set bits of word m that start spans (see span_starts), h the word's
// hole bits; `carry` passes fill from word to word (0 before the first).
inline u64 span_start_bits(u64 m, u64 h, u64& carry) noexcept {
    const u64 b = m | h;
    return m & ~(add_with_carry(m, b, carry) ^ m ^ b);
}

// out[w] = (a[w] op b[w]) & mask for w in [w0, w1]; returns the bits set,
// and how many of those words are not zero in `held`.
u64 combine(SetOp op, const u64* a, const u64* b, u64* out, u32 w0, u32 w1, u64 m0, u64 m1, u32& held) noexcept;

// Bits set in a & b in the range; with stop, 1 at the first.
u64 and_count(const u64* a, const u64* b, u32 w0, u32 w1, u64 m0, u64 m1, bool stop) noexcept;

// Bits set in the range.
u64 count(const u64* a, u32 w0, u32 w1, u64 m0, u64 m1) noexcept;

// Bits set in words [w0, w1], and how many of those words are not zero in `held`.
u64 count_held(const u64* a, u32 w0, u32 w1, u32& held) noexcept;

// out[w] = a[w] & mask for w in [w0, w1] (the first and last word masked
// as in combine); the same counts.
u64 copy_count(const u64* a, u64* out, u32 w0, u32 w1, u64 m0, u64 m1, u32& held) noexcept;

// One operand of a word loop: a bitmap's words, or a packed bitmap (whose
// words not held read as zero).
struct Bits {
    const u64* dense = nullptr;         // kWords words
    const Container* packed = nullptr;  // when dense is null
};

// out[w] = a[w] op b[w] for w in [w0, w1]; returns the bits set, and how
// many of those words are not zero in `held`.
u64 combine_bits(SetOp op, Bits a, Bits b, u64* out, u32 w0, u32 w1, u32& held) noexcept;

// The words that packed p holds, each and-ed with the same word of `other`
// (or its complement, with `invert`), into out[0, held) in p's order (out
// is a packed payload's words past its head); returns the bits set, and
// how many of those words are zero in `empty`.
u64 and_packed(const Container& p, Bits other, bool invert, u64* out, u32& empty) noexcept;

// Which words of the whole bitmap are not zero: bit w of mask[w / 64]
// (kWords / 64 mask words); returns how many.
u32 held_words(const u64* a, u64* mask) noexcept;

// The starts of spans in the whole bitmap: set bits whose last position
// below that is not a hole (bit of `holes`) is clear, so that runs of set
// bits with only holes between them are one span; counting stops once past
// `limit`. A set position starts a span when fill(i - 1) is clear, where
// fill(i) = m(i) | (h(i) & fill(i - 1)) says that the last non-hole at or
// below i is set: the carry out of bit i when adding m and m | h (a set bit
// makes a carry, a hole passes one on, any other bit stops it).
u32 span_starts(const u64* a, const u64* holes, u32 limit) noexcept;

// The starts of spans of set bits in the words a packed container holds, in
// a chunk without holes (a word not held breaks every span): a set bit
// whose position below is clear; counting stops once past `limit`.
u32 packed_span_starts(const Container& p, u32 limit) noexcept;

// Pairs of set bits at most `reach` positions apart (1 to 4).
u64 close_pairs(const u64* a, unsigned reach) noexcept;

// out[w] op= the bits of the positions p[0, n) (ascending) that lie in
// word w, for op union, difference (out minus the positions) or
// symmetric difference; returns how the bits set and the words not zero
// changed.
struct Change {
    std::int64_t bits = 0;
    std::int32_t words = 0;
};
Change apply_positions(SetOp op, const u16* p, u32 n, u64* out) noexcept;

// The positions p[0, n) whose bit in `bits` is set (keep_set) or clear
// (!keep_set), in their order, into out; returns how many. out has room
// for n + kSelectSlack positions (whole vectors are stored past the last).
inline constexpr u32 kSelectSlack = 8;
u32 select(const u16* p, u32 n, const u64* bits, bool keep_set, u16* out) noexcept;

}  // namespace quadrel::containers::bitops
