// Code sets of an arithmetic progression (the items of a range), built
// from the progression's ends rather than code by code.
//
// A step of 4^k puts every code on one lattice (k, first mod 4^k), holes
// and members alike. Stretches without holes are full containers; a chunk
// of the lattice that holds holes takes all its positions in the range
// (members and holes, which only chunk containers hold): the cells of
// every offset, a product, where the range covers it whole, else its bits.
// The appender is handed those pieces in order, so the containers are the
// ones it builds from the same codes one by one. What they take is known
// before any is made: the chunks that hold holes are counted from the
// chunk keys (the hole fields above a chunk's positions all ones), by
// inclusion and exclusion over the four fields.
//
// Any other step goes to the appender as codes, a block at a time, after
// a check of what its containers will take (dense chunks, or sparse
// codes, by how many codes a chunk holds).
#include <algorithm>
#include <bit>
#include <memory>

#include "core/code_set.hpp"
#include "core/containers/chunk_product.hpp"
#include "core/memory_budget.hpp"

namespace quadrel {

using containers::Chunk;
using containers::ChunkHoles;
using u64 = std::uint64_t;
using u32 = std::uint32_t;

namespace {

// Values c in [0, x] whose bits include m: digit by digit from the top,
// where x has a one that c may clear (m leaves it free), every completion
// below with m's bits set is counted at once.
u64 supersets_up_to(u64 x, u64 m) noexcept {
    u64 total = 0;
    for (int i = 63; i >= 0; --i) {
        const u64 bit = u64{1} << i;
        const u64 below = bit - 1;
        if (x & bit) {
            const auto free_below = static_cast<unsigned>(i) - static_cast<unsigned>(std::popcount(m & below));
            if (!(m & bit)) total += u64{1} << free_below;
        } else if (m & bit) {
            return total;
        }
    }
    return total + 1;
}

// The smallest value >= u whose bits include m, below 2^width; false when
// there is none. It keeps u's bits above some bit i where u has a zero,
// sets bit i and then only m's bits below (or is u | m itself): the least
// of those candidates.
bool next_superset(u64 u, u64 m, unsigned width, u64& out) noexcept {
    const u64 room = width >= 64 ? ~u64{0} : (u64{1} << width) - 1;
    if ((m & ~room) != 0 || (u & ~room) != 0) return false;
    if ((u & m) == m) {
        out = u;
        return true;
    }
    u64 best = u | m;
    for (unsigned i = 0; i < width; ++i) {
        if ((u >> i) & 1) continue;
        const u64 c = (((u >> i) | 1) << i) | m;
        best = std::min(best, c);
    }
    out = best;
    return (best & ~room) == 0;
}

// The hole fields that can make holes on lattice (k, r): those whose bits
// below the stride are ones in r.
int fields_of(unsigned k, u64 r, u64* masks) noexcept {
    int n = 0;
    for (const u64 m : lattice::kFieldMask) {
        const u64 low = m & lattice::low_mask(k);
        if ((r & low) == low) masks[n++] = m;
    }
    return n;
}

// The first hole of lattice (k, r) at or above x (a code of the lattice).
bool next_hole(u64 x, unsigned k, u64 r, u64& out) noexcept {
    u64 masks[4];
    const int n = fields_of(k, r, masks);
    bool found = false;
    for (int f = 0; f < n; ++f) {
        u64 u;
        if (!next_superset(x >> (2 * k), masks[f] >> (2 * k), 64 - 2 * k, u)) continue;
        const u64 y = (u << (2 * k)) | r;
        if (!found || y < out) out = y;
        found = true;
    }
    return found;
}

// Chunks of lattice (k, r) from the one of lo to the one of hi that hold holes.
u64 hole_chunks(u64 lo, u64 hi, unsigned k, u64 r) noexcept {
    u64 masks[4];
    const int n = fields_of(k, r, masks);
    const unsigned shift = 2 * k + containers::kChunkBits;
    if (shift >= 64) {
        // One chunk: holes or not.
        return ChunkHoles(Chunk::of(lo, k)).any() ? 1 : 0;
    }
    const u64 c_lo = lo >> shift, c_hi = hi >> shift;
    u64 total = 0;
    for (u32 subset = 1; subset < (u32{1} << n); ++subset) {
        u64 m = 0;
        for (int f = 0; f < n; ++f)
            if (subset >> f & 1) m |= masks[f];
        m >>= shift;
        const u64 count = supersets_up_to(c_hi, m) - (c_lo == 0 ? 0 : supersets_up_to(c_lo - 1, m));
        total = std::popcount(subset) % 2 == 1 ? total + count : total - count;
    }
    return total;
}

void set_positions(containers::ChunkBits& bits, u32 p0, u32 p1) noexcept {
    for (u32 p = p0; p <= p1;) {
        const u32 w = p >> 6;
        const u32 last = std::min(p1, (w << 6) | 63);
        const u32 len = last - p + 1;
        bits.words[w] |= (len == 64 ? ~u64{0} : ((u64{1} << len) - 1)) << (p & 63);
        p = last + 1;
    }
}

// The members of (k, r) from x to stop (no hole among them) as a stretch,
// but for fewer than kMinChunk of them in its first or last chunk: given
// one by one, those stay codes, as they do when the appender packs them.
void run(CodeSet::Appender& out, u64 x, u64 stop, unsigned k, u64 r) {
    constexpr u64 kMinChunk = 16;
    const u64 s = lattice::stride_of(k);
    auto codes = [&](u64 from, u64 to) {
        for (u64 y = from;; y += s) {
            out.push_back(y);
            if (y == to) break;
        }
    };
    const u64 head_end = std::min(stop, Chunk::of(x, k).last_code());
    if ((head_end - x) / s + 1 < kMinChunk) {
        codes(x, head_end);
        if (head_end == stop) return;
        x = head_end + s;
    }
    const u64 tail_start = std::max(x, Chunk::of(stop, k).first_code());
    if ((stop - tail_start) / s + 1 < kMinChunk) {
        if (tail_start > x) out.append_run(x, tail_start - s, k, r, (tail_start - s - x) / s + 1);
        codes(tail_start, stop);
        return;
    }
    out.append_run(x, stop, k, r, (stop - x) / s + 1);
}

CodeSet lattice_progression(u64 lo, u64 hi, unsigned k, u64 count, const Poll& poll) {
    const u64 s = lattice::stride_of(k), r = lo & lattice::low_mask(k);
    // What the containers take: a product (or a chunk's bits at the
    // coarsest lattices, whose chunks take no product) per chunk with
    // holes, the bits of the two chunks at the ends, a full container
    // between any two.
    const double with_holes = static_cast<double>(hole_chunks(lo, hi, k, r));
    const double entry = CodeSet::bytes_for(0, 1, 0);
    const double per_chunk = k <= 24 ? entry + containers::kProductWords * sizeof(u64) : CodeSet::bytes_for(0, 0, 1);
    require_memory(with_holes * per_chunk + 2 * CodeSet::bytes_for(0, 0, 1) + (with_holes + 1) * entry,
                   "codes of a range", count);

    Pacer pace(poll);
    CodeSet::Appender out;
    std::unique_ptr<containers::ChunkBits> bits;
    u64 all[4] = {~u64{0}, ~u64{0}, ~u64{0}, ~u64{0}};
    u64 x = lo;
    for (;;) {
        pace.advance();
        const Chunk ch = Chunk::of(x, k);
        const u64 end = std::min(hi, ch.last_code());
        if (ChunkHoles(ch).any()) {
            const u32 p0 = ch.position(x), p1 = ch.position(end);
            if (p0 == 0 && p1 == ch.limit() - 1 && containers::product::fits(ch)) {
                out.append_product(ch, all, all);
            } else {
                if (!bits) bits = std::make_unique<containers::ChunkBits>();
                std::fill(std::begin(bits->words), std::end(bits->words), u64{0});
                set_positions(*bits, p0, p1);
                pace.advance(containers::kWords);
                out.append_chunk(ch, *bits, u64{p1} - p0 + 1);
            }
            if (end == hi) break;
            x = end + s;
            continue;
        }
        // No hole from here to the chunk of the next one: all members.
        u64 h = 0, stop = hi;
        if (next_hole(x, k, r, h) && h <= hi) stop = Chunk::of(h, k).first_code() - s;
        run(out, x, stop, k, r);
        if (stop == hi) break;
        x = stop + s;
    }
    return out.finish();
}

CodeSet other_progression(u64 first, u64 step, u64 count, const Poll& poll) {
    // Codes a chunk of the coarsest lattice they share holds: 2^16 over
    // the step in that lattice's units. Sixteen or more make chunk
    // containers (2 bytes a code, at most a bitmap); fewer stay sparse.
    const unsigned k = std::min(31u, static_cast<unsigned>(std::countr_zero(step)) / 2);
    const double apart = static_cast<double>(step >> (2 * k));
    const double per_chunk = 65536.0 / apart;
    double bytes = CodeSet::bytes_for(static_cast<double>(count));
    if (per_chunk >= 16) {
        const double chunks = static_cast<double>(count) / per_chunk + 2;
        bytes = std::min(bytes, chunks * (CodeSet::bytes_for(0, 1, 0) +
                                          std::min<double>(containers::kWords * sizeof(u64), 2 * per_chunk)));
    }
    require_memory(bytes, "codes of a range", count);
    Pacer pace(poll);
    CodeSet::Appender out;
    constexpr std::size_t kBlock = 4096;
    u64 buf[kBlock];
    u64 next = first;
    for (u64 left = count; left != 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<u64>(left, kBlock));
        for (std::size_t i = 0; i < n; ++i, next += step) buf[i] = next;  // wraps only past the last
        out.append_sorted(buf, n);
        pace.advance(n);
        left -= n;
    }
    return out.finish();
}

}  // namespace

CodeSet CodeSet::from_progression(u64 first, u64 step, u64 count, const Poll& poll) {
    if (count == 0) return {};
    if (count == 1 || step == 0) {
        CodeSet::Appender one;
        one.push_back(first);
        return one.finish();
    }
    const u64 last = first + (count - 1) * step;
    if (std::has_single_bit(step) && std::countr_zero(step) % 2 == 0)
        return lattice_progression(first, last, static_cast<unsigned>(std::countr_zero(step)) / 2, count, poll);
    return other_progression(first, step, count, poll);
}

}  // namespace quadrel
