// The sparse kind: any codes, sorted, in one array of 64-bit values. It
// takes what no chunk gathers densely: random codes, scattered cells, codes
// that lie off every lattice around them.
#include <cstring>

#include "core/containers/kinds.hpp"

namespace quadrel::containers::sparse {

u32 lower_bound(const Container& c, u64 x) noexcept {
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
