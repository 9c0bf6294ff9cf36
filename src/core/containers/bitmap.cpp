// The bitmap kind: one bit per position of a chunk, 8 KiB whatever the
// count; chosen when a chunk holds more members than an array or spans
// container could hold as cheaply.
#include <bit>

#include "core/containers/bitmap_ops.hpp"
#include "core/containers/kinds.hpp"

namespace quadrel::containers::bitmap {

namespace {

// Bits p0 .. 63 of a word (p0 < 64), and bits 0 .. p1.
constexpr u64 from_bit(u32 p0) noexcept { return ~u64{0} << p0; }
constexpr u64 to_bit(u32 p1) noexcept { return p1 == 63 ? ~u64{0} : (u64{1} << (p1 + 1)) - 1; }

}  // namespace

u64 count_range(const u64* words, u32 p0, u32 p1) noexcept {
    if (p0 > p1) return 0;
    return bitops::count(words, p0 >> 6, p1 >> 6, from_bit(p0 & 63), to_bit(p1 & 63));
}

u32 next_set(const u64* words, u32 p) noexcept {
    if (p >= (kWords << 6)) return kNone;
    u32 w = p >> 6;
    u64 bits = words[w] & from_bit(p & 63);
    while (bits == 0) {
        if (++w == kWords) return kNone;
        bits = words[w];
    }
    return (w << 6) | static_cast<u32>(std::countr_zero(bits));
}

u32 prev_set(const u64* words, u32 p) noexcept {
    u32 w = p >> 6;
    u64 bits = words[w] & to_bit(p & 63);
    while (bits == 0) {
        if (w == 0) return kNone;
        bits = words[--w];
    }
    return (w << 6) | (63u - static_cast<u32>(std::countl_zero(bits)));
}

void clip(u64* words, u32 p0, u32 p1) noexcept {
    if (p0 > p1) {
        for (u32 w = 0; w < kWords; ++w) words[w] = 0;
        return;
    }
    const u32 w0 = p0 >> 6, w1 = p1 >> 6;
    for (u32 w = 0; w < w0; ++w) words[w] = 0;
    for (u32 w = w1 + 1; w < kWords; ++w) words[w] = 0;
    words[w0] &= from_bit(p0 & 63);
    words[w1] &= to_bit(p1 & 63);
}

}  // namespace quadrel::containers::bitmap
