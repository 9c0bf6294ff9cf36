// What every container kind can do, dispatched on its kind: membership,
// counting and visiting the members of a range, copying a range out, and
// building the cheapest container for a chunk's members. One file per kind
// implements its part (sparse.cpp, array.cpp, bitmap.cpp, spans.cpp,
// full.cpp, product.cpp, packed.cpp); this header declares them and does
// the dispatch.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "core/containers/container.hpp"

namespace quadrel::containers {

// ---- per kind -----------------------------------------------------------------

namespace sparse {
bool contains(const Container& c, u64 code) noexcept;
// Index of the first code >= x (n when none). Inline: an insertion's
// search is a few rounds, which a call would add to.
inline u32 lower_bound(const Container& c, u64 x) noexcept;
Owned make(const u64* codes, u32 n);  // ascending, n >= 1
}  // namespace sparse

namespace array {
bool contains(const Container& c, u32 p) noexcept;
u32 lower_bound(const Container& c, u32 p) noexcept;
Owned make(const Chunk& chunk, const u16* positions, u32 n);  // ascending, n >= 1
}  // namespace array

namespace bitmap {
inline bool test(const u64* words, u32 p) noexcept { return (words[p >> 6] >> (p & 63)) & 1; }
inline void set(u64* words, u32 p) noexcept { words[p >> 6] |= u64{1} << (p & 63); }
inline void clear(u64* words, u32 p) noexcept { words[p >> 6] &= ~(u64{1} << (p & 63)); }
// Members with positions in [p0, p1].
u64 count_range(const u64* words, u32 p0, u32 p1) noexcept;
// The first set position >= p (or `none`), the last set position <= p (or `none`).
inline constexpr u32 kNone = 0xFFFFFFFFu;
u32 next_set(const u64* words, u32 p) noexcept;
u32 prev_set(const u64* words, u32 p) noexcept;
// Clears the positions outside [p0, p1].
void clip(u64* words, u32 p0, u32 p1) noexcept;
}  // namespace bitmap

namespace spans {
bool contains(const Container& c, const ChunkHoles& holes, u32 p) noexcept;
// Index of the first span whose last position is >= p.
u32 lower_bound(const Span* s, u32 n, u32 p) noexcept;
Owned make(const Chunk& chunk, const Span* s, u32 n, u64 count);
// Members of the chunk in [s, e] (both members or not).
u64 members(const ChunkHoles& holes, u32 s, u32 e) noexcept;
}  // namespace spans

namespace full {
bool contains(const Container& c, u64 code) noexcept;
// Every member of (k, r) in [lo, hi]; null when there is none. `count`
// when known, else 0 (counted here).
Owned make(u64 lo, u64 hi, unsigned k, u64 r, u64 count = 0);
}  // namespace full

namespace product {
// Payload: words 0..3 the longitude offsets, 4..7 the latitude offsets, bit
// o of word o / 64; a position's offsets are its even and its odd bits
// (chunk_product.hpp). Only chunks of 2^16 positions (k <= 24) take one.
inline const u64* lng(const Container& c) noexcept { return c.words(); }
inline const u64* lat(const Container& c) noexcept { return c.words() + 4; }
bool fits(const Chunk& chunk) noexcept;
bool contains(const Container& c, u32 p) noexcept;
// The chunk's bits of positions 64 w .. 64 w + 63, as a bitmap would hold them.
u64 word(const Container& c, u32 w) noexcept;
// Every word (kWords of them).
void expand(const Container& c, u64* words) noexcept;
// The cells lng x lat of `chunk` (both masks not empty).
Owned make(const Chunk& chunk, const u64* lng, const u64* lat);
// The same, when they are more than kProductMin and plainly more than one
// span (fewer than the chunk's members from the first to the last): the
// kind from_bits chooses for them; else null, and from_bits decides.
Owned make_if_apart(const Chunk& chunk, const u64* lng, const u64* lat);
// Of those cells: how many, the first position and the last.
u64 cells(const u64* lng, const u64* lat) noexcept;
u32 first_position(const u64* lng, const u64* lat) noexcept;
u32 last_position(const u64* lng, const u64* lat) noexcept;
// The offsets that the set positions of `words` (or positions p[0, n))
// have on each axis, into lng[4] and lat[4]; returns |lng| * |lat|, which
// equals the number of positions exactly when they are that product (or 0
// where they show early that they are none).
u64 axes_of_bits(const u64* words, u64* lng, u64* lat) noexcept;
u64 axes_of_positions(const u16* p, u32 n, u64* lng, u64* lat) noexcept;
// Members in [p0, p1].
u64 count_range(const Container& c, u32 p0, u32 p1) noexcept;
// Whether a word's cells are the product of their own offsets: every word
// of a product is. Scattered members fail it at the first word.
bool word_is_product(u64 m) noexcept;
}  // namespace product

namespace packed {
// Payload (packed.cpp): words 0..15 the mask of the words held, words
// 16..19 the ranks (u16 each), then the words held.
inline constexpr u32 kMaskWords = kWords / 64;
inline constexpr u32 kHead = kMaskWords + kMaskWords / 4;
inline const u64* mask(const Container& c) noexcept { return c.words(); }
inline const u16* ranks(const Container& c) noexcept { return reinterpret_cast<const u16*>(c.words() + kMaskWords); }
// The payload bytes of a packed container holding `held` words, against a
// bitmap's 8 KiB.
constexpr u64 bytes_for(u32 held) noexcept { return 8 * (u64{kHead} + held); }
// Where word w is stored (w held), and word w (0 when not held).
u32 index_of(const Container& c, u32 w) noexcept;
u64 word(const Container& c, u32 w) noexcept;
bool contains(const Container& c, u32 p) noexcept;
// The first word held at or above w (kWords when none); the last held at or
// below w, into w (false when none).
u32 next_word(const Container& c, u32 w) noexcept;
bool prev_word(const Container& c, u32& w) noexcept;
// Runs of consecutive words held: f(w, words, n) for each of words w to
// w + n - 1 held in [w0, w1] and lying one after the other in both the
// chunk and the payload (`words` points at the first), ascending; so a
// kernel's loop over a run is a loop over contiguous memory. `held` is
// where the words of mask word w0 / 64 start.
template <class F>
void for_each_run(const u64* mask, const u64* held, u32 w0, u32 w1, F&& f) {
    u32 start = 0, n = 0;  // the run being gathered
    const u64* at = held;
    for (u32 i = w0 >> 6; i <= (w1 >> 6); ++i) {
        u64 m = mask[i];
        if (i == (w0 >> 6)) {
            at += std::popcount(m & ((u64{1} << (w0 & 63)) - 1));
            m &= ~u64{0} << (w0 & 63);
        }
        if (i == (w1 >> 6) && (w1 & 63) != 63) m &= (u64{1} << ((w1 & 63) + 1)) - 1;
        while (m != 0) {
            const u32 s = static_cast<u32>(std::countr_zero(m));
            const u64 rest = ~(m >> s);
            const u32 len = rest == 0 ? 64 - s : static_cast<u32>(std::countr_zero(rest));
            const u32 w = (i << 6) | s;
            if (n != 0 && start + n == w) {
                n += len;
            } else {
                if (n != 0) f(start, at - n, n);
                start = w;
                n = len;
            }
            at += len;
            m = len + s == 64 ? 0 : m & (~u64{0} << (s + len));
        }
    }
    if (n != 0) f(start, at - n, n);
}
template <class F>
void for_each_run(const Container& c, u32 w0, u32 w1, F&& f) {
    for_each_run(mask(c), c.words() + kHead + ranks(c)[w0 >> 6], w0, w1, f);
}
// f(w, word) for each word held in [w0, w1], ascending.
template <class F>
void for_each_word(const Container& c, u32 w0, u32 w1, F&& f) {
    for_each_run(c, w0, w1, [&](u32 w, const u64* p, u32 n) {
        for (u32 j = 0; j < n; ++j) f(w + j, p[j]);
    });
}
// The whole chunk's bits (kWords words).
void expand(const Container& c, u64* words) noexcept;
// A packed container of the chunk's bits `words` (all kWords of them,
// `count` members; `held_mask` as bitops::held_words gives it).
Owned make(const Chunk& chunk, const u64* words, u64 count, const u64* held_mask);
// Members in [p0, p1].
u64 count_range(const Container& c, u32 p0, u32 p1) noexcept;
}  // namespace packed

// The cheapest form of `count` members of a chunk that lie in `held` of its
// words, among an array (up to kArrayCap members, 2 bytes each), a packed
// bitmap and a bitmap (8 KiB): its kind and payload bytes. Ties go to the
// array, then to the packed bitmap. Spans, full containers and products
// are weighed against this by the builders (from_bits, from_positions).
struct Dense {
    Kind kind;
    u64 bytes;
};
constexpr Dense dense_kind(u64 count, u32 held) noexcept {
    const u64 bitmap = sizeof(u64) * kWords, packed = packed::bytes_for(held);
    const u64 least = packed < bitmap ? packed : bitmap;
    if (count <= kArrayCap && 2 * count <= least) return {Kind::array, 2 * count};
    return packed < bitmap ? Dense{Kind::packed, packed} : Dense{Kind::bitmap, bitmap};
}

// Word w of the bits of a bitmap, a product or a packed bitmap (stored, or expanded).
inline u64 bits_word(const Container& c, u32 w) noexcept {
    switch (c.kind) {
        case Kind::bitmap: return c.words()[w];
        case Kind::product: return product::word(c, w);
        default: return packed::word(c, w);
    }
}

// ---- dispatch ---------------------------------------------------------------------

bool contains(const Container& c, u64 code) noexcept;

// The members of c in [from, to], as a new container of the kind that suits
// them (its own, or a cheaper one); null when there is none.
Owned restrict(const Container& c, u64 from, u64 to);

// A copy of c (payload trimmed to its size).
Owned clone(const Container& c);

// Members of c in [from, to].
u64 count_in(const Container& c, u64 from, u64 to) noexcept;

// Calls f(code) for every member in ascending order; f returns false to stop
// (then so does visit, returning false).
template <class F>
bool visit(const Container& c, F&& f);

// The first (or last) member of c that is >= x (<= x); false when none.
bool first_at_or_after(const Container& c, u64 x, u64& out) noexcept;
bool last_at_or_before(const Container& c, u64 x, u64& out) noexcept;

// Every invariant of one container (for tests and debug builds).
bool check(const Container& c);

// ---- chunk contents -------------------------------------------------------------------

// The members of a chunk as positions in a bitmap (the form every chunk kind
// and a full container's part in a chunk can be expanded to). Holes are
// expanded only where they are members (arrays and bitmaps).
struct ChunkBits {
    u64 words[kWords];
};

// Adds the members of c that lie in `chunk` (c a chunk container of that
// chunk, or a full container of its lattice), limited to [from, to], to
// `bits`; returns how many it added.
u64 add_members(const Container& c, const Chunk& chunk, u64 from, u64 to, ChunkBits& bits);

// The cheapest container for the members in `words` (`count` of them), all
// positions of `chunk`; null when count is 0. `words` may be reused as the
// new bitmap's storage when that is chosen (it is then consumed: pass a
// container made by make(Kind::bitmap, kWords) as `scratch` to avoid a copy).
Owned from_bits(const Chunk& chunk, const u64* words, u64 count);
// The same from ascending positions.
Owned from_positions(const Chunk& chunk, const u16* positions, u32 n);
// The same for the members of `c`, a packed container of `chunk` whose
// mask, ranks, words and count are in place (every word held not empty;
// count not 0): c itself, its header completed, where that is the kind
// chosen. Costs the words held, where the chunk has no holes and the first
// and last word held are not a product's. Without `look_for_spans`, spans
// are weighed only for members few enough for an array, as the kernels of
// two bitmaps do (their results rarely have few spans).
Owned from_packed(const Chunk& chunk, Owned c, bool look_for_spans = true);

// ---- inline -------------------------------------------------------------------

inline u32 sparse::lower_bound(const Container& c, u64 x) noexcept {
    // Branch-free, a quarter at a time: the three probes of a round are
    // independent loads, so a container that is not in the caches costs
    // four rounds of misses (256 codes) where halving costs eight. After a
    // round, every code before `base` is below x and every code from
    // base + n on is not: with q = n / 4, the probes at q, 2q and 3q that
    // are below x move base on by q each, and 4q <= n keeps the second
    // true when fewer than three are.
    const u64* a = c.codes();
    u32 n = c.n;
    if (n == 0) return 0;
    const u64* base = a;
    while (n >= 4) {
        const u32 q = n / 4;
        const u32 below = u32{base[q] < x} + u32{base[2 * q] < x} + u32{base[3 * q] < x};
        base += below * q;
        n -= 3 * q;
    }
    while (n > 1) {
        const u32 half = n / 2;
        base = base[half] < x ? base + half : base;
        n -= half;
    }
    return static_cast<u32>(base - a) + (*base < x);
}

}  // namespace quadrel::containers

#include "core/containers/visit.hpp"
