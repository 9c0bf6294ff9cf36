// Compactness of a code set: the share of unordered pairs of codes at
// distance 1 to 4 in plain code order (measures.hpp says why this rule).
//
// Codes are ascending and distinct, so only the (at most four) codes before
// a code can be closer to it than 5. Pairs are counted in two parts: inside
// each container, from its form (a stride of 16 or more has none; a span or
// a full stretch of stride 1 or 4 by its length, stretch by stretch between
// holes); and across containers, by the last four codes seen against the
// first codes of the next container.
//
// Both counts are exact at any size. A set can hold more than 2^62 codes
// (full stretches cost nothing per code), so the close pairs (up to four a
// code) and the pairs n(n - 1)/2 (up to about 2^127) are kept in 128 bits,
// and each is rounded to the nearest double once, before the one division.
// Distances are differences of a larger code and a smaller one, never a
// code plus a reach, which would wrap past the largest code.
#include <bit>
#include <cmath>

#include "core/code_set.hpp"
#include "core/containers/bitmap_ops.hpp"

namespace quadrel {

using containers::Kind;
using Container = CodeSet::Container;
using u64 = std::uint64_t;
using u32 = std::uint32_t;
__extension__ typedef unsigned __int128 u128;

namespace {

// x rounded to the nearest double, ties to even. Above 2^64 the leading 64
// bits are kept with a sticky bit for everything below them: 64 bits are
// more than a double's 53 and the two bits that decide its rounding, so
// converting them rounds as converting x would, and scaling back is exact.
double nearest_double(u128 x) noexcept {
    const u64 hi = static_cast<u64>(x >> 64);
    if (hi == 0) return static_cast<double>(static_cast<u64>(x));
    const int drop = 64 - std::countl_zero(hi);  // bits below the leading 64
    const u128 low_bits = (u128{1} << drop) - 1;
    const u64 top = static_cast<u64>(x >> drop) | ((x & low_bits) != 0 ? 1u : 0u);
    return std::ldexp(static_cast<double>(top), drop);
}

// Pairs at distances 1..4 among `len` consecutive members of stride 4^k.
u128 pairs_in_stretch(u64 len, unsigned k) noexcept {
    if (k == 0) {
        u128 pairs = 0;
        for (u64 d = 1; d <= 4; ++d) pairs += len > d ? len - d : 0;
        return pairs;
    }
    return k == 1 && len > 0 ? len - 1 : 0;
}

// Pairs inside a full stretch of stride 1 or 4. Between two holes its
// members are consecutive, and holes are aligned blocks of at least 2^26
// codes, so it is walked stretch by stretch (hole to hole), each counted by
// its length; a stretch can span up to 2^38 of them, one pacer unit each.
u128 pairs_in_full(const Container& c, Pacer& pace) {
    if (c.k >= 2) return 0;
    const unsigned k = c.k;
    const u64 r = c.key;
    u128 pairs = 0;
    u64 s = c.lo;
    for (;;) {
        pace.advance();
        // The first hole above s: for each field, the smallest code above s
        // with all its bits set.
        u64 hole = ~u64{0};
        bool any = false;
        for (int f = 0; f < 4 && s != ~u64{0}; ++f) {
            const u64 m = lattice::kFieldMask[f];
            const u64 t = s + 1;
            u64 y;
            if ((t & m) == m) {
                y = t;
            } else {
                const unsigned j = 63 - static_cast<unsigned>(std::countl_zero(m & ~t));
                const u64 above = j == 63 ? 0 : (t >> (j + 1)) << (j + 1);
                y = above | (u64{1} << j) | (m & ((u64{1} << j) - 1));
                if (y < t) continue;  // wrapped: no such code
            }
            if (!any || y < hole) hole = y;
            any = true;
        }
        const u64 e = (any && hole - 1 < c.hi) ? hole - 1 : c.hi;
        // Members from s to e, all free of holes: (e - s) / stride + 1.
        pairs += pairs_in_stretch((e - s) / lattice::stride_of(k) + 1, k);
        if (e == c.hi) return pairs;
        u64 next = e;
        if (!lattice::member_after(next, k, r) || next > c.hi) return pairs;
        s = next;
    }
}

// Pairs inside a chunk container. Chunks of stride 1 or 4 hold no hole (the
// hole fields lie above bit 25), so spans are runs of consecutive positions.
u64 pairs_in_chunk(const Container& c) {
    if (c.k >= 2) return 0;
    const u32 reach = c.k == 0 ? 4 : 1;  // positions apart that count
    u64 pairs = 0;
    switch (c.kind) {
        case Kind::array: {
            const std::uint16_t* p = c.positions();
            for (u32 i = 1; i < c.n; ++i)
                for (u32 d = 1; d <= 4 && d <= i && u32{p[i]} - p[i - d] <= reach; ++d) ++pairs;
            return pairs;
        }
        case Kind::bitmap: return containers::bitops::close_pairs(c.words(), reach);
        case Kind::product:
        case Kind::packed: {
            std::uint64_t words[containers::kWords];
            if (c.kind == Kind::product) containers::product::expand(c, words);
            else containers::packed::expand(c, words);
            return containers::bitops::close_pairs(words, reach);
        }
        case Kind::spans: {
            const containers::Span* s = c.spans();
            u32 recent[4];
            u32 nrecent = 0;
            for (u32 i = 0; i < c.n; ++i) {
                const u32 first = s[i].first, last = s[i].last;
                pairs += pairs_in_stretch(u64{last} - first + 1, c.k);
                // With the last positions of the spans before.
                for (u32 p = first; p <= last && p <= first + reach; ++p)
                    for (u32 j = 0; j < nrecent; ++j)
                        if (p - recent[j] <= reach) ++pairs;
                // Keep the four greatest positions.
                for (u32 p = last >= first + 3 ? last - 3 : first; p <= last; ++p) {
                    if (nrecent == 4) {
                        for (u32 j = 0; j < 3; ++j) recent[j] = recent[j + 1];
                        nrecent = 3;
                    }
                    recent[nrecent++] = p;
                }
            }
            return pairs;
        }
        default: return 0;
    }
}

u128 pairs_inside(const Container& c, Pacer& pace) {
    switch (c.kind) {
        case Kind::sparse: {
            pace.advance(c.n);
            const u64* p = c.codes();
            u64 pairs = 0;
            for (u32 i = 1; i < c.n; ++i)
                for (u32 d = 1; d <= 4 && d <= i && p[i] - p[i - d] < 5; ++d) ++pairs;
            return pairs;
        }
        case Kind::full: return pairs_in_full(c, pace);
        default:
            pace.advance(c.kind == Kind::bitmap || c.kind == Kind::product || c.kind == Kind::packed ? containers::kWords
                                                                                                  : c.n);
            return pairs_in_chunk(c);
    }
}

}  // namespace

double compactness_of(const CodeSet& s, const Poll& poll) {
    const u64 n = s.size();
    if (n < 2) return 1.0;
    Pacer pace(poll);
    u128 close = 0;
    u64 recent[4];  // the greatest codes seen so far, ascending
    u32 nrecent = 0;
    s.for_each_container([&](const Container& c) {
        close += pairs_inside(c, pace);
        if (nrecent != 0) {
            // This container's first codes against the last ones before it,
            // while they lie closer than 5 to the greatest of those.
            const u64 last = recent[nrecent - 1];
            u64 x = c.lo;
            for (;;) {
                if (x - last >= 5) break;
                for (u32 j = 0; j < nrecent; ++j)
                    if (x - recent[j] < 5) ++close;
                if (x == c.hi || !containers::first_at_or_after(c, x + 1, x)) break;
            }
        }
        // The four greatest codes now: this container's last ones, after
        // the earlier ones when it has fewer than four.
        u64 tail[4];
        u32 nt = 0;
        u64 y = c.hi;
        for (;;) {
            tail[nt++] = y;
            if (nt == 4 || y == c.lo || !containers::last_at_or_before(c, y - 1, y)) break;
        }
        u64 merged[8];
        u32 m = 0;
        for (u32 j = 0; j < nrecent; ++j) merged[m++] = recent[j];
        for (u32 j = nt; j-- > 0;) merged[m++] = tail[j];
        nrecent = m < 4 ? m : 4;
        for (u32 j = 0; j < nrecent; ++j) recent[j] = merged[m - nrecent + j];
    });
    const u128 pairs = u128{n} * (n - 1) / 2;
    return nearest_double(close) / nearest_double(pairs);
}

}  // namespace quadrel
