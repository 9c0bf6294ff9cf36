// Sorting codes given in any order, repeats dropped: the first step of
// building a region from an array or a list of codes.
//
// Most significant bits first: one pass finds whether the codes are sorted
// already and the highest bit in which any two differ; the codes are then
// counted and dealt into up to 2^11 buckets by the bits from that one down
// (into a scratch array, which is where they stay); each bucket, which then
// fits in the cache, is sorted the same way in place, with the matching
// stretch of the input as its scratch, down to a few dozen codes that
// insertion sorts; the last pass copies them back, repeats dropped. Random
// 64-bit codes and the codes of one city at level 21 alike spread over the
// buckets, because the bits used are those where the codes actually differ.
// The pacer is told of every chunk of codes passed over, so a long sort can
// be abandoned (its check throws); the input's contents are then unspecified.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/poll.hpp"

namespace quadrel {

namespace code_sort_detail {

using u64 = std::uint64_t;

inline constexpr unsigned kTopBits = 11;   // buckets of a deal, at most 2^11
inline constexpr std::size_t kSmall = 32;  // up to this many, insertion sort
inline constexpr std::size_t kChunk = std::size_t{1} << 16;

// Runs f(lo, hi) over [0, n) in chunks, telling the pacer after each.
template <class F>
inline void in_chunks(std::size_t n, Pacer& pace, F&& f) {
    for (std::size_t lo = 0; lo < n; lo += kChunk) {
        const std::size_t hi = lo + kChunk < n ? lo + kChunk : n;
        f(lo, hi);
        pace.advance(hi - lo);
    }
}

inline void insertion_sort(u64* v, std::size_t n) noexcept {
    for (std::size_t i = 1; i < n; ++i) {
        const u64 x = v[i];
        std::size_t j = i;
        while (j > 0 && v[j - 1] > x) {
            v[j] = v[j - 1];
            --j;
        }
        v[j] = x;
    }
}

// The highest bit in which some code of v[0, n) differs from v[0]
// (0 when all are equal; callers test `differ` first).
inline unsigned top_bit(u64 differ) noexcept { return 63u - static_cast<unsigned>(std::countl_zero(differ)); }

// Deals v[0, n) into t[0, n) by the `bits` bits above `shift`, writing
// the start of each bucket to start[0, 2^bits].
inline void deal(const u64* __restrict v, u64* __restrict t, std::size_t n, unsigned bits, unsigned shift,
                 std::size_t* __restrict start, Pacer& pace) {
    const std::size_t buckets = std::size_t{1} << bits;
    const u64 mask = buckets - 1;
    std::size_t at[std::size_t{1} << kTopBits];
    std::fill(at, at + buckets, std::size_t{0});
    in_chunks(n, pace, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) ++at[(v[i] >> shift) & mask];
    });
    std::size_t sum = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        start[b] = sum;
        sum += at[b];
        at[b] = start[b];
    }
    start[buckets] = sum;
    in_chunks(n, pace, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const u64 x = v[i];
            t[at[(x >> shift) & mask]++] = x;
        }
    });
}

// How many bits to deal n codes by: enough buckets for a handful of codes
// each, at least two buckets and at most 2^11, and no more than the bits
// that differ (so the shift below them stays under 64).
inline unsigned deal_bits(std::size_t n, unsigned top) noexcept {
    const unsigned by_size = std::max(1u, static_cast<unsigned>(std::bit_width(n / 4)));
    const unsigned want = by_size < kTopBits ? by_size : kTopBits;
    return top + 1 < want ? top + 1 : want;
}

// Sorts v[0, n) in place, using t[0, n) as scratch.
inline void sort_range(u64* v, u64* t, std::size_t n, Pacer& pace) {
    if (n <= kSmall) {
        insertion_sort(v, n);
        return;
    }
    u64 differ = 0;
    const u64 first = v[0];
    in_chunks(n, pace, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) differ |= v[i] ^ first;
    });
    if (differ == 0) return;  // all equal
    const unsigned top = top_bit(differ);
    const unsigned bits = deal_bits(n, top);
    const unsigned shift = top + 1 - bits;
    std::size_t start[(std::size_t{1} << kTopBits) + 1];
    deal(v, t, n, bits, shift, start, pace);
    std::copy(t, t + n, v);
    if (shift == 0) return;  // the buckets hold one value each
    const std::size_t buckets = std::size_t{1} << bits;
    for (std::size_t b = 0; b < buckets; ++b) {
        const std::size_t lo = start[b], m = start[b + 1] - lo;
        if (m > 1) sort_range(v + lo, t + lo, m, pace);
    }
}

}  // namespace code_sort_detail

// Sorts v[0, n), drops the repeats and returns how many codes remain, in
// v[0, count).
inline std::size_t sort_unique(std::uint64_t* v, std::size_t n, Pacer& pace) {
    using namespace code_sort_detail;
    if (n == 0) return 0;
    bool sorted = true;
    u64 differ = 0;
    const u64 first = v[0];
    in_chunks(n, pace, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) differ |= v[i] ^ first;
        if (sorted) sorted = std::is_sorted(v + (lo == 0 ? 0 : lo - 1), v + hi);
    });
    // Repeats dropped, chunk by chunk, from `from` into v (which may be
    // `from` itself).
    auto unique_into_v = [&](const u64* from) {
        std::size_t w = 0;
        in_chunks(n, pace, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i)
                if (w == 0 || from[i] != v[w - 1]) v[w++] = from[i];
        });
        return w;
    };
    if (sorted || differ == 0) return unique_into_v(v);
    // Left uninitialised: its pages are first touched while dealing, which
    // polls, not all at once here.
    const std::unique_ptr<u64[]> scratch(new u64[n]);
    u64* t = scratch.get();
    const unsigned top = top_bit(differ);
    const unsigned bits = deal_bits(n, top);
    const unsigned shift = top + 1 - bits;
    std::size_t start[(std::size_t{1} << kTopBits) + 1];
    deal(v, t, n, bits, shift, start, pace);
    if (shift != 0) {
        const std::size_t buckets = std::size_t{1} << bits;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::size_t lo = start[b], m = start[b + 1] - lo;
            if (m > 1) sort_range(t + lo, v + lo, m, pace);
        }
    }
    return unique_into_v(t);
}

inline void sort_unique(std::vector<std::uint64_t>& v, Pacer& pace) { v.resize(sort_unique(v.data(), v.size(), pace)); }

}  // namespace quadrel
