// The sparse kind: any codes, sorted, in one array of 64-bit values. It
// takes what no chunk gathers densely: random codes, scattered cells, codes
// that lie off every lattice around them.
#include <cstring>

#include "core/containers/kinds.hpp"

namespace quadrel::containers::sparse {

// (lower_bound, the search, is inline in kinds.hpp.)

bool contains(const Container& c, u64 code) noexcept {
    const u32 i = lower_bound(c, code);
    return i < c.n && c.codes()[i] == code;
}

Owned make(const u64* codes, u32 n) {
    Owned c = containers::make(Kind::sparse, n);
    std::memcpy(c->codes(), codes, std::size_t{n} * sizeof(u64));
    c->n = n;
    c->count = n;
    c->lo = codes[0];
    c->hi = codes[n - 1];
    return c;
}

}  // namespace quadrel::containers::sparse
