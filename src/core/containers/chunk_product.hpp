// The members of a chunk that are a product of axis values: every cell whose
// longitude offset is in one set and latitude offset in another (what a
// rectangle walk holds in a chunk its edges cross).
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
    // From the offsets of codes v[0..n) (ascending, so each word is
    // gathered in a register), read by offset(v[i]).
    template <class Offset>
    void set_all(const u64* v, std::size_t n, Offset offset) noexcept {
        u64 acc = 0;
        u32 at = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const u32 o = offset(v[i]);
            if ((o >> 6) != at) {
                words[at] |= acc;
                acc = 0;
                at = o >> 6;
            }
            acc |= u64{1} << (o & 63);
        }
        words[at] |= acc;
    }
    std::uint8_t byte(u32 i) const noexcept { return static_cast<std::uint8_t>(words[i >> 3] >> ((i & 7) * 8)); }
    u64 count() const noexcept {
        return u64{lattice::ones(words[0])} + lattice::ones(words[1]) + lattice::ones(words[2]) + lattice::ones(words[3]);
    }
};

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

// Writes every word of `out` with the cells of lng x lat; returns their number.
inline u64 product_bits(const AxisMask& lng, const AxisMask& lat, ChunkBits& out) noexcept {
    product_words(lng.words, lat.words, out.words);
    return lng.count() * lat.count();
}

}  // namespace quadrel::containers
