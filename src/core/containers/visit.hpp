// Visiting the members of a container in ascending order (the template half
// of kinds.hpp, included by it).
#pragma once

#include <bit>

#include "core/containers/kinds.hpp"

namespace quadrel::containers {

// Calls f with each member's code, lowest first, until f returns false. The result is false
// exactly when f stopped the walk, so a container with no entries gives true.
template <class F>
bool visit(const Container& c, F&& f) {
    switch (c.kind) {
        case Kind::sparse: {
            const u64* p = c.codes();
            for (u32 i = 0; i < c.n; ++i)
                if (!f(p[i])) return false;
            return true;
        }
        case Kind::array: {
            const Chunk ch = c.chunk();
            const u16* p = c.positions();
            for (u32 i = 0; i < c.n; ++i)
                if (!f(ch.code(p[i]))) return false;
            return true;
        }
        case Kind::packed: {
            const Chunk ch = c.chunk();
            // The callback returns nothing and so cannot end the word walk: once f refuses, go
            // stays false and the remaining words pass without a call to f.
            bool go = true;
            packed::for_each_word(c, 0, kWords - 1, [&](u32 w, u64 bits) {
                for (; go && bits != 0; bits &= bits - 1)
                    go = f(ch.code((w << 6) | static_cast<u32>(std::countr_zero(bits))));
            });
            return go;
        }
        case Kind::bitmap:
        case Kind::product: {
            const Chunk ch = c.chunk();
            // Clearing the lowest set bit each time keeps the order: in word 2, bits 0b10100 give
            // positions 130 and 132.
            for (u32 i = 0; i < kWords; ++i)
                for (u64 bits = bits_word(c, i); bits != 0; bits &= bits - 1)
                    if (!f(ch.code((i << 6) | static_cast<u32>(std::countr_zero(bits))))) return false;
            return true;
        }
        case Kind::spans: {
            const Chunk ch = c.chunk();
            const ChunkHoles holes(ch);
            const Span* s = c.spans();
            for (u32 i = 0; i < c.n; ++i) {
                // Both end and p are 32 bits wide: a span whose last is 65535 has end 65536, which
                // a 16-bit p would never reach.
                const u32 end = u32{s[i].last} + 1;
                for (u32 p = s[i].first; p < end; ++p) {
                    if (holes.any()) {
                        p = holes.next_member(p, end);
                        // Only holes were left in this span; later spans still follow, hence break
                        // and not return.
                        if (p == end) break;
                    }
                    if (!f(ch.code(p))) return false;
                }
            }
            return true;
        }
        case Kind::full: {
            const unsigned k = c.k;
            const u64 r = c.key;
            u64 x = c.lo;
            for (;;) {
                if (!f(x)) return false;
                // Equality is tested before the step, so x never advances from hi; x > c.hi ends
                // the walk if a step jumps over it.
                if (x == c.hi || !lattice::member_after(x, k, r) || x > c.hi) return true;
            }
        }
    }
    return true;
}

}  // namespace quadrel::containers
