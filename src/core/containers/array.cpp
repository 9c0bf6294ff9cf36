// The array kind: the positions of a chunk's members, sorted, two bytes
// each; chosen while a chunk holds at most kArrayCap of them and they do not
// form few enough spans.
#include <cstring>

#include "core/containers/kinds.hpp"

namespace quadrel::containers::array {

u32 lower_bound(const Container& c, u32 p) noexcept {
    const u16* a = c.positions();
    u32 n = c.n;
    if (n == 0) return 0;
    const u16* base = a;
    while (n > 1) {
        const u32 half = n / 2;
        base = base[half] < p ? base + half : base;
        n -= half;
    }
    return static_cast<u32>(base - a) + (*base < p);
}

bool contains(const Container& c, u32 p) noexcept {
    const u32 i = lower_bound(c, p);
    return i < c.n && c.positions()[i] == p;
}

Owned make(const Chunk& chunk, const u16* positions, u32 n) {
    Owned c = containers::make(Kind::array, n);
    std::memcpy(c->positions(), positions, std::size_t{n} * sizeof(u16));
    c->n = n;
    c->count = n;
    c->key = chunk.key;
    c->k = static_cast<std::uint8_t>(chunk.k);
    c->lo = chunk.code(positions[0]);
    c->hi = chunk.code(positions[n - 1]);
    return c;
}

}  // namespace quadrel::containers::array
