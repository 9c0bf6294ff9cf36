// What every container kind can do, dispatched on its kind: membership,
// counting and visiting the members of a range, copying a range out, and
// building the cheapest container for a chunk's members. One file per kind
// implements its part (sparse.cpp, array.cpp, bitmap.cpp, spans.cpp,
// full.cpp, product.cpp); this header declares them and does the dispatch.
#pragma once

#include <cstdint>
#include <vector>

#include "core/containers/container.hpp"

namespace quadrel::containers {

// ---- per kind -----------------------------------------------------------------

namespace sparse {
bool contains(const Container& c, u64 code) noexcept;
// Index of the first code >= x (n when none).
u32 lower_bound(const Container& c, u64 x) noexcept;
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
}  // namespace product

// Word w of the bits of a bitmap or a product (stored, or expanded).
inline u64 bits_word(const Container& c, u32 w) noexcept {
    return c.kind == Kind::bitmap ? c.words()[w] : product::word(c, w);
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

}  // namespace quadrel::containers

#include "core/containers/visit.hpp"
