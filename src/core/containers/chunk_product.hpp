// The members of a chunk that are a product of axis values: every cell whose
// longitude offset is in one set and latitude offset in another (what a
// rectangle walk holds in any chunk), their bits, and the container they
// take, found from the two sets alone.
//
// A chunk is 256 x 256 cells (chunk.hpp): position bit 2i is bit i of the
// cell's longitude offset in the chunk, bit 2i + 1 that of its latitude
// offset. So a word of the chunk's bits (positions 64 w .. 64 w + 63) is an
// aligned 8 x 8 block of cells: the offsets' bits 3..7 make w, bits 0..2
// the bit within the word. Given each axis's offsets as a 256-bit mask,
// the word is the product of one byte of each mask: the eight longitude
// offsets of a byte land on word bits {0, 1, 4, 5, 16, 17, 20, 21}, the
// eight latitude offsets on {0, 2, 8, 10, 32, 34, 40, 42}, and a cell is the
// sum of its two. Every pair of those sums is distinct (it is the bits'
// interleaving), so multiplying the two spread bytes sets exactly the bits
// of the product, with no carry.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "core/codec.hpp"
#include "core/containers/chunk.hpp"
#include "core/containers/kinds.hpp"
#include "core/lattice.hpp"

namespace quadrel::containers {

namespace product_detail {

// The byte's offsets as word bits: spread(i) for longitude (shift 0),
// 2 spread(i) for latitude (shift 1).
template <unsigned Shift>
constexpr std::array<u64, 256> spread_bytes() noexcept {
    std::array<u64, 256> t{};
    for (u32 b = 0; b < 256; ++b)
        for (u32 i = 0; i < 8; ++i)
            if (b >> i & 1u) t[b] |= u64{1} << (codec::spread(i) << Shift);
    return t;
}

inline constexpr std::array<u64, 256> kLngByte = spread_bytes<0>();
inline constexpr std::array<u64, 256> kLatByte = spread_bytes<1>();

// A word's index from its block's offsets: bit i (0..4) to bit 2i.
constexpr std::array<std::uint16_t, 32> spread5_table() noexcept {
    std::array<std::uint16_t, 32> t{};
    for (u32 i = 0; i < 32; ++i) t[i] = static_cast<std::uint16_t>(codec::spread(i));
    return t;
}
inline constexpr std::array<std::uint16_t, 32> kSpread5 = spread5_table();

}  // namespace product_detail

// The offset in a chunk from the low sixteen bits of a code shifted down by
// 2k (and one more for the latitude): bits 0, 2, .., 14 to bits 0 .. 7.
constexpr u32 gather8(u64 v) noexcept {
    u32 x = static_cast<u32>(v) & 0x5555u;
    x = (x | (x >> 1)) & 0x3333u;
    x = (x | (x >> 2)) & 0x0F0Fu;
    return (x | (x >> 4)) & 0x00FFu;
}

// 256 offsets of one axis in a chunk, bit o of word o / 64.
struct AxisMask {
    u64 words[4] = {0, 0, 0, 0};
    // From the offsets of codes v[0..n) (ascending and distinct, so their
    // offsets ascend too), read by offset(v[i]), a stretch of consecutive
    // offsets at a time: offsets are consecutive from i to e exactly when
    // offset(v[e]) - offset(v[i]) == e - i, so the end of a stretch within
    // one word is found by doubling the step, then halving it (an axis's
    // seconds 0 to 59 in a word take about a dozen offsets read, not 60).
    template <class Offset>
    void set_all(const u64* v, std::size_t n, Offset offset) noexcept {
        std::size_t i = 0;
        while (i < n) {
            const u32 o = offset(v[i]);
            const std::size_t last = std::min(n - 1, i + (63u - (o & 63u)));  // the stretch stays in o's word
            const auto consecutive = [&](std::size_t e) { return offset(v[e]) - o == e - i; };
            std::size_t good = i, bad = last + 1;  // consecutive up to `good`, not at `bad`
            for (std::size_t step = 1; good < last;) {
                const std::size_t t = std::min(last, good + step);
                if (!consecutive(t)) {
                    bad = t;
                    break;
                }
                good = t;
                step *= 2;
            }
            while (bad - good > 1) {
                const std::size_t mid = good + (bad - good) / 2;
                if (consecutive(mid)) good = mid;
                else bad = mid;
            }
            const unsigned len = static_cast<unsigned>(good - i + 1);
            words[o >> 6] |= (~u64{0} >> (64 - len)) << (o & 63u);
            i = good + 1;
        }
    }
    u64 count() const noexcept {
        return u64{lattice::ones(words[0])} + lattice::ones(words[1]) + lattice::ones(words[2]) + lattice::ones(words[3]);
    }
};

// The offsets o < 256 that have every bit of `bits` (o & bits == bits), as
// a 256-bit mask: in word w when w has bits' part above the sixth, and
// there the offsets with each of bits' low six bits (a fixed pattern per
// bit, all of them together).
inline void offsets_with(u32 bits, u64* out) noexcept {
    constexpr u64 with_bit[6] = {0xAAAAAAAAAAAAAAAAull, 0xCCCCCCCCCCCCCCCCull, 0xF0F0F0F0F0F0F0F0ull,
                                 0xFF00FF00FF00FF00ull, 0xFFFF0000FFFF0000ull, 0xFFFFFFFF00000000ull};
    u64 in_word = ~u64{0};
    for (unsigned b = 0; b < 6; ++b)
        if (bits >> b & 1u) in_word &= with_bit[b];
    const u32 hi = (bits >> 6) & 3u;
    for (u32 w = 0; w < 4; ++w) out[w] = (w & hi) == hi ? in_word : 0;
}

// Byte i of a 256-bit axis mask: offsets 8 i .. 8 i + 7.
constexpr std::uint8_t axis_byte(const u64* m, u32 i) noexcept {
    return static_cast<std::uint8_t>(m[i >> 3] >> ((i & 7) * 8));
}

// The chunk's word w for the cells lng x lat (256-bit masks): w's even bits
// are the longitude block, its odd bits the latitude block.
inline u64 product_word(const u64* lng, const u64* lat, u32 w) noexcept {
    using namespace product_detail;
    return kLngByte[axis_byte(lng, gather8(w))] * kLatByte[axis_byte(lat, gather8(w >> 1))];
}

// Writes every word of `out` (kWords) with the cells of lng x lat.
inline void product_words(const u64* lng, const u64* lat, u64* out) noexcept {
    using namespace product_detail;
    u64 xs[32];
    for (u32 xb = 0; xb < 32; ++xb) xs[xb] = kLngByte[axis_byte(lng, xb)];
    for (u32 yb = 0; yb < 32; ++yb) {
        const u64 y = kLatByte[axis_byte(lat, yb)];
        u64* row = out + (u32{kSpread5[yb]} << 1);
        for (u32 xb = 0; xb < 32; ++xb) row[kSpread5[xb]] = xs[xb] * y;
    }
}

// The container from_bits chooses for the cells lng x lat (both masks not
// empty) of a chunk of 2^16 positions, found from the masks: where they
// are more than kProductMin, the product, unless none of them is a hole and
// they are every member from the first to the last (then the full
// container of that stretch); null where they are kProductMin or fewer (or
// the chunk has fewer positions).
Owned container_of_product(const Chunk& chunk, const u64* lng, const u64* lat);

// Whether some cell of lng x lat in `chunk` is a hole position.
bool product_holds_hole(const Chunk& chunk, const u64* lng, const u64* lat) noexcept;

}  // namespace quadrel::containers
