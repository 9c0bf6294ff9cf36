// The spans kind: a chunk's members as ranges of member positions, four
// bytes each. A span bridges hole positions, so the members of a rectangle's
// edge chunk at level 21 (seconds end at 59) take one span per stretch of
// cells rather than one per stretch of consecutive codes.
#include <cstring>

#include "core/containers/kinds.hpp"

namespace quadrel::containers::spans {

u32 lower_bound(const Span* s, u32 n, u32 p) noexcept {
    u32 lo = 0;
    while (n > 0) {
        const u32 half = n / 2;
        if (s[lo + half].last < p) {
            lo += half + 1;
            n -= half + 1;
        } else {
            n = half;
        }
    }
    return lo;
}

bool contains(const Container& c, const ChunkHoles& holes, u32 p) noexcept {
    const u32 i = lower_bound(c.spans(), c.n, p);
    return i < c.n && c.spans()[i].first <= p && !holes.is_hole(p);
}

u64 members(const ChunkHoles& holes, u32 s, u32 e) noexcept {
    if (s > e) return 0;
    return u64{e} - s + 1 - holes.holes_in(s, e);
}

Owned make(const Chunk& chunk, const Span* s, u32 n, u64 count) {
    Owned c = containers::make(Kind::spans, n);
    std::memcpy(c->spans(), s, std::size_t{n} * sizeof(Span));
    c->n = n;
    c->count = count;
    c->key = chunk.key;
    c->k = static_cast<std::uint8_t>(chunk.k);
    c->lo = chunk.code(s[0].first);
    c->hi = chunk.code(s[n - 1].last);
    return c;
}

}  // namespace quadrel::containers::spans
