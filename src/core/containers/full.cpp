// The full kind: every member of a lattice from lo to hi, across any number
// of chunks, with no payload. A whole aligned block of cells, a rectangle's
// interior, the stretch of a degree square between its never-encoded minute
// values: each is one full container, its count computed from its ends.
#include "core/containers/kinds.hpp"

namespace quadrel::containers::full {

bool contains(const Container& c, u64 code) noexcept {
    return code >= c.lo && code <= c.hi && lattice::is_member(code, c.k, c.key);
}

Owned make(u64 lo, u64 hi, unsigned k, u64 r, u64 count) {
    u64 first = lo, last = hi;
    if (!lattice::next_member(first, k, r) || first > hi) return nullptr;
    lattice::prev_member(last, k, r);  // exists: first is one
    Owned c = containers::make(Kind::full, 0);
    c->lo = first;
    c->hi = last;
    c->k = static_cast<std::uint8_t>(k);
    c->key = r;
    c->count = count != 0 ? count : lattice::count_members(first, last, k, r);
    return c;
}

}  // namespace quadrel::containers::full
