// The packed kind: a chunk's bitmap without its empty words. A chunk that
// its members fill only in part (the edge of a square of scattered cells,
// a cluster of a few thousand codes) leaves whole words of 64 positions
// empty; a packed container keeps the others, and a mask that says which
// they are:
//
//   payload word   0 .. 15       16 .. 19              20 ..
//                  which words   ranks: u16 r[16],     the words that hold a
//                  hold members  r[i] = words held     member, in position
//                  (bit w)       in mask words < i     order
//
// so word w is stored at 20 + r[w / 64] + (bits of mask word w / 64 below
// bit w % 64). It costs 160 bytes and 8 a word held, against a bitmap's
// 8 KiB: it is chosen where that is less (kinds.cpp).
#include <bit>
#include <cstring>

#include "core/containers/bitmap_ops.hpp"
#include "core/containers/kinds.hpp"

namespace quadrel::containers::packed {

namespace {

constexpr u64 below(u32 bit) noexcept { return (u64{1} << bit) - 1; }

}  // namespace

u32 index_of(const Container& c, u32 w) noexcept {
    const u64 m = mask(c)[w >> 6];
    return kHead + ranks(c)[w >> 6] + static_cast<u32>(std::popcount(m & below(w & 63)));
}

u64 word(const Container& c, u32 w) noexcept {
    const u64 m = mask(c)[w >> 6];
    return (m >> (w & 63)) & 1 ? c.words()[index_of(c, w)] : 0;
}

bool contains(const Container& c, u32 p) noexcept { return (word(c, p >> 6) >> (p & 63)) & 1; }

u32 next_word(const Container& c, u32 w) noexcept {
    if (w >= kWords) return kWords;
    u32 i = w >> 6;
    u64 m = mask(c)[i] & (~u64{0} << (w & 63));
    while (m == 0) {
        if (++i == kMaskWords) return kWords;
        m = mask(c)[i];
    }
    return (i << 6) | static_cast<u32>(std::countr_zero(m));
}

bool prev_word(const Container& c, u32& w) noexcept {
    u32 i = w >> 6;
    u64 m = mask(c)[i] & ((w & 63) == 63 ? ~u64{0} : below((w & 63) + 1));
    while (m == 0) {
        if (i == 0) return false;
        m = mask(c)[--i];
    }
    w = (i << 6) | (63u - static_cast<u32>(std::countl_zero(m)));
    return true;
}

void expand(const Container& c, u64* words) noexcept {
    std::memset(words, 0, sizeof(u64) * kWords);
    for_each_run(c, 0, kWords - 1, [&](u32 w, const u64* p, u32 n) { std::memcpy(words + w, p, sizeof(u64) * n); });
}

Owned make(const Chunk& chunk, const u64* words, u64 count, const u64* held_mask) {
    u32 held = 0;
    for (u32 i = 0; i < kMaskWords; ++i) held += static_cast<u32>(std::popcount(held_mask[i]));
    Owned c = containers::make(Kind::packed, kHead + held);
    u64* out = c->words();
    std::memcpy(out, held_mask, sizeof(u64) * kMaskWords);
    u16* rank = reinterpret_cast<u16*>(out + kMaskWords);
    for (u32 i = 0, r = 0; i < kMaskWords; ++i) {
        rank[i] = static_cast<u16>(r);
        r += static_cast<u32>(std::popcount(held_mask[i]));
    }
    // The runs of the mask, copied from where they lie in `words` (the
    // runs walk reads no payload word, only the place it would be).
    u64* next = out + kHead;
    for_each_run(held_mask, next, 0, kWords - 1, [&](u32 w, const u64*, u32 n) {
        std::memcpy(next, words + w, sizeof(u64) * n);
        next += n;
    });
    c->n = kHead + held;
    c->count = count;
    c->key = chunk.key;
    c->k = static_cast<std::uint8_t>(chunk.k);
    const u32 first = next_word(*c, 0);
    u32 last = kWords - 1;
    prev_word(*c, last);
    c->lo = chunk.code((first << 6) | static_cast<u32>(std::countr_zero(words[first])));
    c->hi = chunk.code((last << 6) | (63u - static_cast<u32>(std::countl_zero(words[last]))));
    return c;
}

u64 count_range(const Container& c, u32 p0, u32 p1) noexcept {
    u64 n = 0;
    const u32 w0 = p0 >> 6, w1 = p1 >> 6;
    for_each_word(c, w0, w1, [&](u32 w, u64 m) {
        if (w == w0) m &= ~u64{0} << (p0 & 63);
        if (w == w1 && (p1 & 63) != 63) m &= below((p1 & 63) + 1);
        n += static_cast<u64>(std::popcount(m));
    });
    return n;
}

}  // namespace quadrel::containers::packed
