// Chunks: the unit in which the code set stores dense codes. A chunk is 2^16
// consecutive positions of one lattice (stride 4^k, residue r; lattice.hpp):
//
//   code = base | p << 2k | r        p = 0 .. 2^16 - 1 (fewer when 2k > 48)
//
//   code bit   63 ........ 2k+16 | 2k+15 ....... 2k | 2k-1 ..... 0
//              base (the key)    | position p       | residue r
//
// so a chunk is one aligned block of the hierarchy, 256 x 256 cells of the
// level whose lattice it is (k = 32 - level): a chunk of level-32 codes is
// 256 x 256 1/2048-second cells, one of level-21 codes 256 x 256 seconds.
// Position order is code order.
//
// Holes (lattice.hpp) inside a chunk: a code is a hole when one of four
// 4-bit fields is all ones. The bits of a field that lie above the chunk's
// positions are fixed by the base (or below, by the residue); those inside
// are bits of p. So the holes of a chunk are the positions p with
// p & P == P for one of at most four position masks P, each applying only
// when the field's fixed bits are ones (ChunkHoles).
#pragma once

#include <bit>
#include <cstdint>

#include "core/lattice.hpp"

namespace quadrel::containers {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

inline constexpr u32 kChunkBits = 16;
inline constexpr u32 kWords = (u32{1} << kChunkBits) / 64;  // bitmap words of a chunk

struct Chunk {
    u64 key;     // base | r: the bits of every code of the chunk outside its positions
    unsigned k;  // lattice exponent: stride 4^k

    // Bits 2k .. 2k+15 (or to 63): the positions.
    static constexpr u64 position_mask(unsigned k) noexcept {
        const unsigned shift = 2 * k;
        const u64 width = shift + kChunkBits >= 64 ? ~u64{0} >> shift : (u64{1} << kChunkBits) - 1;
        return width << shift;
    }
    // The chunk of lattice k holding `code` (its residue is code's low bits).
    static constexpr Chunk of(u64 code, unsigned k) noexcept { return {code & ~position_mask(k), k}; }

    constexpr u64 residue() const noexcept { return key & lattice::low_mask(k); }
    constexpr u64 code(u32 p) const noexcept { return key | (u64{p} << (2 * k)); }
    constexpr u32 position(u64 code) const noexcept { return static_cast<u32>((code & position_mask(k)) >> (2 * k)); }
    // Whether `code` is one of the chunk's positions.
    constexpr bool holds(u64 code) const noexcept { return (code & ~position_mask(k)) == key; }
    // Positions the chunk has: 2^16, fewer for very coarse lattices.
    constexpr u32 limit() const noexcept {
        return 2 * k + kChunkBits > 64 ? u32{1} << (64 - 2 * k) : u32{1} << kChunkBits;
    }
    constexpr u64 first_code() const noexcept { return code(0); }
    constexpr u64 last_code() const noexcept { return code(limit() - 1); }
    friend constexpr bool operator==(const Chunk&, const Chunk&) = default;
};

// The hole positions of one chunk, from its four hole fields.
class ChunkHoles {
public:
    constexpr explicit ChunkHoles(const Chunk& c) noexcept {
        const unsigned shift = 2 * c.k;
        const u64 pos_mask = Chunk::position_mask(c.k);
        for (int f = 0; f < 4; ++f) {
            const u64 m = lattice::kFieldMask[f];
            // The field's bits outside the positions must be ones in the key.
            if ((c.key & (m & ~pos_mask)) != (m & ~pos_mask)) continue;
            const u32 p = static_cast<u32>((m & pos_mask) >> shift);
            patterns_[n_] = pattern(p & 63u);
            masks_[n_++] = p;
            if (p == 0) always_ = true;  // the whole chunk is holes
        }
    }
    constexpr bool any() const noexcept { return n_ != 0; }
    constexpr bool all() const noexcept { return always_; }
    constexpr bool is_hole(u32 p) const noexcept {
        for (int i = 0; i < n_; ++i)
            if ((p & masks_[i]) == masks_[i]) return true;
        return false;
    }
    // Bit j set when position 64 w + j is a hole.
    constexpr u64 word(u32 w) const noexcept {
        u64 out = 0;
        for (int i = 0; i < n_; ++i) {
            const u32 hi = masks_[i] & ~u32{63};
            if (((w << 6) & hi) == hi) out |= patterns_[i];
        }
        return out;
    }

    // word(w) for every word of the chunk, into out[0 .. kWords): a mask
    // sets its pattern in the words whose index has its bits above the
    // sixth, found by counting through the other index bits.
    void fill_words(u64* out) const noexcept {
        for (u32 w = 0; w < kWords; ++w) out[w] = 0;
        for (int i = 0; i < n_; ++i) {
            const u32 hi = masks_[i] >> 6, free = (kWords - 1) & ~hi;
            u32 sub = 0;
            do {
                out[hi | sub] |= patterns_[i];
                sub = (sub - free) & free;
            } while (sub != 0);
        }
    }
    // The first member position at or above p, or `limit` when none: from
    // a hole completed by mask M, the next position that may not complete
    // M clears M's lowest bit by adding it (the bits below set first).
    constexpr u32 next_member(u32 p, u32 limit) const noexcept {
        if (always_) return limit;
        while (p < limit) {
            const u32 m = completed(p);
            if (m == 0) return p;
            const u32 low = m & (0 - m);
            p = (p | (low - 1)) + 1;
        }
        return limit;
    }
    // The last member position at or below p; false when none: every
    // position from p down to p with M's bits below its lowest cleared
    // completes M too, so the search goes on just below that.
    constexpr bool prev_member(u32& p) const noexcept {
        if (always_) return false;
        for (;;) {
            const u32 m = completed(p);
            if (m == 0) return true;
            const u32 low = m & (0 - m);
            p = (p & ~(low - 1)) - 1;  // p & ~(low - 1) has bit `low` set: no wrap
        }
    }

    // Hole positions in [s, e] (s <= e): by inclusion and exclusion over the
    // masks, each term a count of the positions that complete a union of
    // masks, digit by digit over the sixteen bits of a position.
    constexpr u32 holes_in(u32 s, u32 e) const noexcept {
        if (n_ == 0) return 0;
        if (always_) return e - s + 1;
        u32 total = 0;
        for (u32 subset = 1; subset < (u32{1} << n_); ++subset) {
            u32 m = 0;
            for (int i = 0; i < n_; ++i)
                if (subset >> i & 1) m |= masks_[i];
            const u32 n = completing_up_to(e, m) - (s == 0 ? 0 : completing_up_to(s - 1, m));
            total = std::popcount(subset) % 2 == 1 ? total + n : total - n;
        }
        return total;
    }

private:
    // Positions p in [0, x] with p & m == m: over the ones of x | m from the
    // top, p follows x while it can; where x has a one that m leaves free,
    // p may clear it instead, and then every bit below that m leaves free is
    // free (below: the ones of m not yet passed).
    static constexpr u32 completing_up_to(u32 x, u32 m) noexcept {
        u32 total = 0;
        unsigned below = lattice::ones(m);
        for (u32 bits = x | m; bits != 0;) {
            const unsigned i = 31u - static_cast<unsigned>(std::countl_zero(bits));
            const u32 bit = u32{1} << i;
            bits ^= bit;
            if (m & bit) {
                --below;
                if (!(x & bit)) return total;  // p would need a one where x has none
            } else {
                total += u32{1} << (i - below);
            }
        }
        return total + 1;  // p = x
    }

    // A mask that position p completes, or 0 when p is no hole.
    constexpr u32 completed(u32 p) const noexcept {
        for (int i = 0; i < n_; ++i)
            if ((p & masks_[i]) == masks_[i]) return masks_[i];
        return 0;
    }
    // The positions j < 64 with j & lo == lo: for each bit b of lo, the
    // positions with bit b set (a fixed pattern), all of them together.
    static constexpr u64 pattern(u32 lo) noexcept {
        constexpr u64 with_bit[6] = {0xAAAAAAAAAAAAAAAAull, 0xCCCCCCCCCCCCCCCCull, 0xF0F0F0F0F0F0F0F0ull,
                                     0xFF00FF00FF00FF00ull, 0xFFFF0000FFFF0000ull, 0xFFFFFFFF00000000ull};
        u64 out = ~u64{0};
        for (unsigned b = 0; b < 6; ++b)
            if (lo >> b & 1u) out &= with_bit[b];
        return out;
    }

    u32 masks_[4]{};
    u64 patterns_[4]{};  // each mask's low six bits as the positions of a word they complete
    int n_ = 0;
    bool always_ = false;
};

}  // namespace quadrel::containers
