// The dispatch of kinds.hpp: what every kind can do, switched on the kind,
// and the choice of the cheapest kind for a chunk's members.
#include "core/containers/kinds.hpp"

#include "core/containers/bitmap_ops.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace quadrel::containers {

namespace {

// Turns the bits, positions or packed words of one chunk into a container, and answers lookups,
// counts, range cuts and merges on a container of any kind. The three from_ builders all weigh a
// single full stretch, a product, spans and the dense kinds against each other, and those starting
// from positions or packed words fall back on from_bits where bits decide better. The queries
// first clamp to lo and hi, answer from the header where that is enough, then turn codes into
// positions and switch on the kind. add_members is the common path by which any container is
// poured into a chunk's bitmap. kTop, the largest code, ends its walk before x + 1 could wrap.
constexpr u64 kTop = ~u64{0};

// The smallest position whose code is >= code (limit when none), and the
// largest whose code is <= code (false when none). Codes between the
// chunk's first and last code share its bits above the positions.
u32 ceil_position(const Chunk& ch, u64 code) noexcept {
    // Outside the chunk's own stretch of codes the answer is an end value, because position()
    // looks only at a code's position bits and would map a code of another chunk to some unrelated
    // position.
    if (code <= ch.first_code()) return 0;
    if (code > ch.last_code()) return ch.limit();
    // The code may lie between two codes of the lattice. With k = 1, residue 1 and codes 1, 5, 9,
    // .., code 6 gives q = 1, whose code 5 is too small, so the answer is 2. The step cannot pass
    // the last position, since the last code is >= `code` here.
    const u32 q = ch.position(code);
    return ch.code(q) >= code ? q : q + 1;
}

// The mirror of ceil_position: with codes 1, 5, 9, .., code 8 falls on q = 2, whose code 9 is too
// large, so p is 1. p is written only when the result is true.
bool floor_position(const Chunk& ch, u64 code, u32& p) noexcept {
    if (code < ch.first_code()) return false;
    if (code >= ch.last_code()) {
        p = ch.limit() - 1;
        return true;
    }
    const u32 q = ch.position(code);
    if (ch.code(q) <= code) {
        p = q;
        return true;
    }
    if (q == 0) return false;
    p = q - 1;
    return true;
}

// [p0, p1]: the positions of `ch` whose codes lie in [from, to]; false when none.
bool position_range(const Chunk& ch, u64 from, u64 to, u32& p0, u32& p1) noexcept {
    // The two ends are rounded inwards, so they can cross when no code lies between them: with
    // codes 1, 5, 9, .., the range [6, 8] gives p0 = 2 and p1 = 1, and the last comparison reports
    // it as empty. p0 and p1 mean nothing after false.
    p0 = ceil_position(ch, from);
    if (p0 >= ch.limit() || !floor_position(ch, to, p1)) return false;
    return p0 <= p1;
}

// Index of the first sparse code > x.
u32 sparse_upper(const Container& c, u64 x) noexcept {
    // Codes are distinct, so stepping over one equal code is enough. The result is c.n when no
    // code is greater, and subtracting a lower bound from it gives the number of codes in an
    // inclusive range.
    u32 i = sparse::lower_bound(c, x);
    if (i < c.n && c.codes()[i] == x) ++i;
    return i;
}

// The same for positions: the index of the first one > p, or c.n.
u32 array_upper(const Container& c, u32 p) noexcept {
    u32 i = array::lower_bound(c, p);
    if (i < c.n && c.positions()[i] == p) ++i;
    return i;
}

// Sets the member positions (no hole) of [p0, p1]; returns how many were new.
u64 fill_members(u64* words, const ChunkHoles& holes, u32 p0, u32 p1) noexcept {
    // Needs p0 <= p1, both inclusive. A chunk of nothing but holes has no member to set, whatever
    // the range.
    if (holes.all()) return 0;
    const u32 w0 = p0 >> 6, w1 = p1 >> 6;
    u64 added = 0;
    for (u32 w = w0; w <= w1; ++w) {
        u64 m = ~u64{0};
        // Only the first and last word are cut. For [70, 130] word 1 keeps bits 6 and up, and word
        // 2 keeps bits 0 to 2. A last position on bit 63 needs no cut, and is left out because it
        // would shift by 64, which is undefined.
        if (w == w0) m &= ~u64{0} << (p0 & 63);
        if (w == w1 && (p1 & 63) != 63) m &= (u64{1} << ((p1 & 63) + 1)) - 1;
        if (holes.any()) m &= ~holes.word(w);
        // New bits are counted before they are merged in; after the |= below, the difference would
        // always be zero.
        added += lattice::ones(m & ~words[w]);
        words[w] |= m;
    }
    return added;
}

// The spans of the set positions, hole positions bridged (spans never hold
// a hole position; `holes` has the chunk's hole words): how many, counting
// stopped past `limit` (limit + 1 then), or kHoleSet when a hole position
// is set.
constexpr u32 kHoleSet = ~u32{0};

u32 span_count(const u64* words, const u64* holes, u32 limit) noexcept {
    // Holes are looked for over the whole chunk before any span is counted, so a set hole is
    // reported even where the count would have stopped early at the limit. kHoleSet is the largest
    // u32, so callers must test for it before reading the result as a number of spans.
    u64 set_holes = 0;
    for (u32 w = 0; w < kWords; ++w) set_holes |= words[w] & holes[w];
    if (set_holes != 0) return kHoleSet;
    const u32 n = bitops::span_starts(words, holes, limit);
    return n <= limit ? n : limit + 1;
}

// The spans themselves (span_count of them), their starts found as
// bitops::span_starts counts them; a span ends at the last set position
// before the next one starts.
void span_list(const u64* words, const u64* holes, Span* out) noexcept {
    // `out` must have room for every span that span_count found, with no hole position set. A
    // span's end is known only when the next one starts: with bits 3 to 5 and 9 set and no holes,
    // the start at 9 closes the first span at 5, and the line after the loop closes the second at
    // 9.
    u32 n = 0;
    u32 last_set = 0;  // the last set position of the words before
    u64 carry = 0;
    for (u32 w = 0; w < kWords; ++w) {
        const u64 m = words[w];
        const auto top = [w](u64 bits) { return (w << 6) | (63u - static_cast<u32>(std::countl_zero(bits))); };
        for (u64 starts = bitops::span_start_bits(m, holes[w], carry); starts != 0; starts &= starts - 1) {
            const unsigned bit = static_cast<unsigned>(std::countr_zero(starts));
            if (n != 0) {
                // The span before ends at the highest set bit under this start, or, if this word
                // has none there, at the last set position of an earlier word.
                const u64 below = m & ((u64{1} << bit) - 1);
                out[n - 1].last = static_cast<u16>(below != 0 ? top(below) : last_set);
            }
            out[n++] = Span{static_cast<u16>((w << 6) | bit), 0};
        }
        // Updated only after the word's starts are handled, so that inside the loop above last_set
        // still refers to earlier words.
        if (m != 0) last_set = top(m);
    }
    if (n != 0) out[n - 1].last = static_cast<u16>(last_set);
}

// The positions of the bits set in `words`, ascending (count of them).
std::vector<u16> positions_of(const u64* words, u64 count) {
    // The vector is sized from `count` and filled without a bounds check, so count must be exactly
    // the number of bits set.
    std::vector<u16> p(static_cast<std::size_t>(count));
    std::size_t i = 0;
    for (u32 w = 0; w < kWords; ++w)
        for (u64 bits = words[w]; bits != 0; bits &= bits - 1)
            p[i++] = static_cast<u16>((w << 6) | static_cast<u32>(std::countr_zero(bits)));
    return p;
}

// first and last must be the lowest and highest set positions; they are not checked here and
// become lo and hi, on which the queries rely.
Owned copy_bits(const Chunk& chunk, const u64* words, u64 count, u32 first, u32 last) {
    Owned c = make(Kind::bitmap, kWords);
    std::memcpy(c->words(), words, sizeof(u64) * kWords);
    c->n = kWords;
    c->count = count;
    c->key = chunk.key;
    c->k = static_cast<std::uint8_t>(chunk.k);
    c->lo = chunk.code(first);
    c->hi = chunk.code(last);
    return c;
}

}  // namespace

// ---- choosing a kind ------------------------------------------------------------

Owned from_bits(const Chunk& chunk, const u64* words, u64 count) {
    // An empty result is null, never a container with count 0. A non-zero count must be the exact
    // number of bits set, since it is stored as it is and decides the kind.
    if (count == 0) return nullptr;
    // The cells of a product, most often a rectangle's edge chunk: chosen
    // without counting spans where it plainly is more than one.
    u64 lng[4], lat[4];
    // The cheap conditions come first, so the axes are worked out only for more than kProductMin
    // members in a chunk that fits. lng and lat hold masks only when that last call has run, and
    // are used only when is_product is true.
    const bool is_product = count > kProductMin && product::fits(chunk) &&
                            product::axes_of_bits(words, lng, lat) == count;
    // A null here does not rule the product out: the bits may still be a single span, which the
    // span count below has to settle first.
    if (is_product)
        if (Owned c = product::make_if_apart(chunk, lng, lat)) return c;
    const u32 first = bitmap::next_set(words, 0);
    const u32 last = bitmap::prev_set(words, kWords * 64 - 1);
    const ChunkHoles holes(chunk);
    u64 hole_words[kWords];
    holes.fill_words(hole_words);
    u64 held_mask[packed::kMaskWords];
    // held_words also fills held_mask, which the packed kind needs further down.
    const Dense dense = dense_kind(count, bitops::held_words(words, held_mask));
    // Spans only where they cost less than the cheapest of those (4 bytes a
    // span), and one span is a full container, which costs nothing per code.
    const u32 bound = static_cast<u32>(std::min<u64>((dense.bytes - 1) / 4, kSpansCap));
    // (bytes - 1) / 4 is the largest number of spans that costs strictly less: were dense.bytes
    // 200, 49 spans (196 bytes) would qualify and 50 would not. With 4 bytes or fewer the bound is
    // 0, so the limit is raised to 1 to let a lone span still be recognised.
    const u32 n = span_count(words, hole_words, std::max<u32>(bound, 1));
    // Must come before the product and the dense kinds: one stretch without payload beats them
    // all. The count is handed over so that full::make need not compute it. A single member also
    // ends here.
    if (n == 1) return full::make(chunk.code(first), chunk.code(last), chunk.k, chunk.residue(), count);
    if (is_product) return product::make(chunk, lng, lat);
    // kHoleSet is tested by name because spans cannot represent a set hole position; such chunks
    // take a dense kind.
    if (n != kHoleSet && n <= bound) {
        std::vector<Span> s(n);
        span_list(words, hole_words, s.data());
        return spans::make(chunk, s.data(), n, count);
    }
    // Everything that is neither array nor packed is stored as a plain bitmap, with the ends found
    // above.
    switch (dense.kind) {
        case Kind::array: {
            const std::vector<u16> p = positions_of(words, count);
            return array::make(chunk, p.data(), static_cast<u32>(count));
        }
        case Kind::packed: return packed::make(chunk, words, count, held_mask);
        default: return copy_bits(chunk, words, count, first, last);
    }
}

// p must be ascending and without duplicates: n is taken as the member count, and the word and gap
// counts below compare neighbours only.
Owned from_positions(const Chunk& chunk, const u16* p, u32 n) {
    if (n == 0) return nullptr;
    // More positions than an array may hold go through the bits, where the same choice is made
    // with a bitmap among the options.
    if (n > kArrayCap) {
        ChunkBits bits{};
        for (u32 i = 0; i < n; ++i) bitmap::set(bits.words, p[i]);
        return from_bits(chunk, bits.words, n);
    }
    const ChunkHoles holes(chunk);
    bool hole_set = false;
    u32 nspans = 1, held = 1;
    // Since positions ascend, each change of word index is a new word: 5, 70, 71, 200 lie in words
    // 0, 1, 1, 3, so three words are held.
    for (u32 i = 1; i < n; ++i) held += (p[i] >> 6) != (p[i - 1] >> 6);
    if (!holes.any()) {
        // Without holes every gap starts a span: counted without a branch
        // (scattered positions would mispredict every other one).
        for (u32 i = 1; i < n; ++i) nspans += u32{p[i]} != u32{p[i - 1]} + 1;
    } else {
        for (u32 i = 0; i < n; ++i) {
            if (holes.is_hole(p[i])) hole_set = true;
            // A gap splits a span only if a member is missing in it. When all positions between
            // two neighbours are holes, next_member finds nothing before p[i] and the span goes
            // on.
            if (i > 0 && u32{p[i]} != u32{p[i - 1]} + 1 && holes.next_member(u32{p[i - 1]} + 1, p[i]) < p[i]) ++nspans;
        }
    }
    // The single stretch is tried before the product, as in from_bits, so the product needs no
    // separate check for being one span.
    if (!hole_set && nspans == 1) return full::make(chunk.code(p[0]), chunk.code(p[n - 1]), chunk.k, chunk.residue(), n);
    if (u64 lng[4], lat[4]; n > kProductMin && product::fits(chunk) && product::axes_of_positions(p, n, lng, lat) == n)
        return product::make(chunk, lng, lat);
    const Dense dense = dense_kind(n, held);
    if (!hole_set) {
        // nspans is exact here, not cut off at a limit, so the costs are compared directly.
        if (4 * u64{nspans} < dense.bytes) {
            std::vector<Span> s;
            s.reserve(nspans);
            Span cur{p[0], p[0]};
            for (u32 i = 1; i < n; ++i) {
                // The same rule as in the counting loop above, written from the other side; both
                // must agree, or the cost comparison would have used a different number of spans
                // than is stored.
                const bool joins = u32{p[i]} == u32{cur.last} + 1 ||
                                   (holes.any() && holes.next_member(u32{cur.last} + 1, p[i]) >= p[i]);
                if (joins) {
                    cur.last = p[i];
                } else {
                    s.push_back(cur);
                    cur = Span{p[i], p[i]};
                }
            }
            // The loop pushes a span only when the next one begins, so the last is still open
            // here.
            s.push_back(cur);
            return spans::make(chunk, s.data(), static_cast<u32>(s.size()), n);
        }
    }
    if (dense.kind == Kind::array) return array::make(chunk, p, n);
    // What remains is stored packed, which is built from bits. The number of words held is known
    // already, so held_words is called only for its mask.
    ChunkBits bits{};
    for (u32 i = 0; i < n; ++i) bitmap::set(bits.words, p[i]);
    u64 held_mask[packed::kMaskWords];
    bitops::held_words(bits.words, held_mask);
    return packed::make(chunk, bits.words, n, held_mask);
}

// Takes over a packed container whose payload, n and count are already filled in, with at least
// one word held. The header's key, k, lo and hi are not read but set at the end, if the container
// is kept; on any other path it is freed and a new one returned.
Owned from_packed(const Chunk& chunk, Owned c, bool look_for_spans) {
    // The payload begins with kHead elements for the mask and the ranks; the words held follow in
    // ascending order.
    const u64* held = c->words() + packed::kHead;
    const u32 nheld = c->n - packed::kHead;
    const u64 count = c->count;
    // A quick filter: every word of a product is itself a product of one byte from each axis mask,
    // so if the first or last word held is not, the whole cannot be. Passing proves nothing yet,
    // and from_bits decides.
    const bool maybe_product = count > kProductMin && product::fits(chunk) &&
                               product::word_is_product(held[0]) && product::word_is_product(held[nheld - 1]);
    if (maybe_product || ChunkHoles(chunk).any()) {
        // What from_bits makes of the bits themselves.
        ChunkBits bits;
        packed::expand(*c, bits.words);
        return from_bits(chunk, bits.words, count);
    }
    // No holes: a span starts at each set bit whose position below is
    // clear, across the words held (a word not held breaks every span).
    const Dense dense = dense_kind(count, nheld);
    const u32 bound = static_cast<u32>(std::min<u64>((dense.bytes - 1) / 4, kSpansCap));
    const u32 spans =
        look_for_spans || count <= kArrayCap ? bitops::packed_span_starts(*c, std::max<u32>(bound, 1)) : ~u32{0};
    // One span is tested separately because the bound may be 0 for very few members. from_bits
    // then counts again and builds the full or spans container.
    if (spans == 1 || spans <= bound) {
        ChunkBits bits;
        packed::expand(*c, bits.words);
        return from_bits(chunk, bits.words, count);
    }
    if (dense.kind == Kind::array) {
        // The positions are read straight from the words held, with no need to expand the chunk.
        std::vector<u16> p(static_cast<std::size_t>(count));
        std::size_t i = 0;
        packed::for_each_word(*c, 0, kWords - 1, [&](u32 w, u64 m) {
            for (; m != 0; m &= m - 1) p[i++] = static_cast<u16>((w << 6) | static_cast<u32>(std::countr_zero(m)));
        });
        return array::make(chunk, p.data(), static_cast<u32>(count));
    }
    if (dense.kind == Kind::bitmap) {
        ChunkBits bits;
        packed::expand(*c, bits.words);
        return copy_bits(chunk, bits.words, count, bitmap::next_set(bits.words, 0),
                         bitmap::prev_set(bits.words, kWords * 64 - 1));
    }
    // Packed is the cheapest form, so the allocation passed in is kept and only its header
    // completed.
    c->key = chunk.key;
    c->k = static_cast<std::uint8_t>(chunk.k);
    const u32 first = packed::next_word(*c, 0);
    u32 last = kWords - 1;
    packed::prev_word(*c, last);
    // The ends come from the lowest bit of the first word held and the highest bit of the last: if
    // the first is word 3 with lowest bit 5, lo is the code of position 3 * 64 + 5 = 197.
    c->lo = chunk.code((first << 6) | static_cast<u32>(std::countr_zero(held[0])));
    c->hi = chunk.code((last << 6) | (63u - static_cast<u32>(std::countl_zero(held[nheld - 1]))));
    return c;
}

// ---- dispatch -----------------------------------------------------------------------

bool contains(const Container& c, u64 code) noexcept {
    // For chunk kinds holds() must come before position(): a code from another chunk can have the
    // same position bits as a member and would otherwise be found. Sparse and full compare whole
    // codes and need no such test.
    switch (c.kind) {
        case Kind::sparse: return sparse::contains(c, code);
        case Kind::array: return c.chunk().holds(code) && array::contains(c, c.chunk().position(code));
        case Kind::bitmap: return c.chunk().holds(code) && bitmap::test(c.words(), c.chunk().position(code));
        case Kind::spans: {
            const Chunk ch = c.chunk();
            return ch.holds(code) && spans::contains(c, ChunkHoles(ch), ch.position(code));
        }
        case Kind::full: return full::contains(c, code);
        case Kind::product: return c.chunk().holds(code) && product::contains(c, c.chunk().position(code));
        case Kind::packed: return c.chunk().holds(code) && packed::contains(c, c.chunk().position(code));
    }
    return false;
}

// Both ends are inclusive and may lie outside the container or between members. A range covering
// the container is answered from the stored count without touching the payload.
u64 count_in(const Container& c, u64 from, u64 to) noexcept {
    from = std::max(from, c.lo);
    to = std::min(to, c.hi);
    if (from > to) return 0;
    if (from == c.lo && to == c.hi) return c.count;
    switch (c.kind) {
        case Kind::sparse: return sparse_upper(c, to) - sparse::lower_bound(c, from);
        case Kind::full: {
            u64 a = from, b = to;
            const unsigned k = c.k;
            // The ends are moved inwards to members before counting; a range falling between two
            // members leaves a > b and counts 0.
            if (!lattice::next_member(a, k, c.key) || a > b) return 0;
            lattice::prev_member(b, k, c.key);
            return a <= b ? lattice::count_members(a, b, k, c.key) : 0;
        }
        default: break;
    }
    const Chunk ch = c.chunk();
    u32 p0, p1;
    if (!position_range(ch, from, to, p0, p1)) return 0;
    switch (c.kind) {
        case Kind::array: return array_upper(c, p1) - array::lower_bound(c, p0);
        case Kind::bitmap: return bitmap::count_range(c.words(), p0, p1);
        case Kind::product: return product::count_range(c, p0, p1);
        case Kind::packed: return packed::count_range(c, p0, p1);
        case Kind::spans: {
            const ChunkHoles holes(ch);
            u64 n = 0;
            // The spans at the edges are clipped to [p0, p1] and holes inside are not counted: of
            // a span [10, 20] and a range from 15 on, a chunk without holes counts 6.
            for (u32 i = spans::lower_bound(c.spans(), c.n, p0); i < c.n && c.spans()[i].first <= p1; ++i)
                n += spans::members(holes, std::max<u32>(c.spans()[i].first, p0),
                                    std::min<u32>(c.spans()[i].last, p1));
            return n;
        }
        default: return 0;
    }
}

bool first_at_or_after(const Container& c, u64 x, u64& out) noexcept {
    // Past these two tests x lies strictly between lo and hi, so an answer exists (hi at the
    // latest). That is why the sparse and array cases may index the result of lower_bound without
    // testing for the end.
    if (x > c.hi) return false;
    if (x <= c.lo) {
        out = c.lo;
        return true;
    }
    switch (c.kind) {
        case Kind::sparse: out = c.codes()[sparse::lower_bound(c, x)]; return true;
        case Kind::full: {
            u64 y = x;
            if (!lattice::next_member(y, c.k, c.key) || y > c.hi) return false;
            out = y;
            return true;
        }
        default: break;
    }
    const Chunk ch = c.chunk();
    const u32 p0 = ceil_position(ch, x);
    switch (c.kind) {
        case Kind::array: out = ch.code(c.positions()[array::lower_bound(c, p0)]); return true;
        case Kind::bitmap: out = ch.code(bitmap::next_set(c.words(), p0)); return true;
        case Kind::packed: {
            // The first word held from p0's on, its bits from p0's on; if
            // none, the next word held (x <= c.hi, so there is one).
            u32 w = packed::next_word(c, p0 >> 6);
            u64 m = w < kWords ? c.words()[packed::index_of(c, w)] : 0;
            // The cut applies only when the word found is p0's own; a later word counts whole.
            // With p0 = 70 and only bit 2 held in word 1, the cut leaves nothing and the search
            // goes on from word 2.
            if (w == (p0 >> 6)) m &= ~u64{0} << (p0 & 63);
            if (m == 0) {
                w = packed::next_word(c, (p0 >> 6) + 1);
                if (w >= kWords) return false;
                m = c.words()[packed::index_of(c, w)];
            }
            out = ch.code((w << 6) | static_cast<u32>(std::countr_zero(m)));
            return true;
        }
        case Kind::product:
            // Each word is computed from the two masks as it is needed, which avoids expanding the
            // whole chunk for one lookup.
            for (u32 w = p0 >> 6; w < kWords; ++w) {
                u64 m = product::word(c, w);
                if (w == (p0 >> 6)) m &= ~u64{0} << (p0 & 63);
                if (m != 0) {
                    out = ch.code((w << 6) | static_cast<u32>(std::countr_zero(m)));
                    return true;
                }
            }
            return false;
        case Kind::spans: {
            const ChunkHoles holes(ch);
            for (u32 i = spans::lower_bound(c.spans(), c.n, p0); i < c.n; ++i) {
                const Span s = c.spans()[i];
                // The clipped start may be a hole, so the first member from there on is looked up;
                // a result past s.last means the span has none left.
                const u32 p = holes.next_member(std::max<u32>(s.first, p0), u32{s.last} + 1);
                if (p <= s.last) {
                    out = ch.code(p);
                    return true;
                }
            }
            return false;
        }
        default: return false;
    }
}

// The mirror of first_at_or_after: after the two tests x is above lo, so at least one member lies
// below it and the `- 1` in the sparse and array cases cannot go under zero.
bool last_at_or_before(const Container& c, u64 x, u64& out) noexcept {
    if (x < c.lo) return false;
    if (x >= c.hi) {
        out = c.hi;
        return true;
    }
    switch (c.kind) {
        case Kind::sparse: out = c.codes()[sparse_upper(c, x) - 1]; return true;
        case Kind::full: {
            u64 y = x;
            if (!lattice::prev_member(y, c.k, c.key) || y < c.lo) return false;
            out = y;
            return true;
        }
        default: break;
    }
    const Chunk ch = c.chunk();
    u32 p1;
    if (!floor_position(ch, x, p1)) return false;
    switch (c.kind) {
        case Kind::array: out = ch.code(c.positions()[array_upper(c, p1) - 1]); return true;
        case Kind::bitmap: out = ch.code(bitmap::prev_set(c.words(), p1)); return true;
        case Kind::packed: {
            u32 w = p1 >> 6;
            if (!packed::prev_word(c, w)) return false;
            u64 m = c.words()[packed::index_of(c, w)];
            if (w == (p1 >> 6) && (p1 & 63) != 63) m &= (u64{1} << ((p1 & 63) + 1)) - 1;
            if (m == 0) {
                if (w == 0) return false;
                // The word just cut to nothing has to be left behind first, or prev_word would
                // return it again. Word 0 is tested before, as w is unsigned.
                --w;
                if (!packed::prev_word(c, w)) return false;
                m = c.words()[packed::index_of(c, w)];
            }
            out = ch.code((w << 6) | (63u - static_cast<u32>(std::countl_zero(m))));
            return true;
        }
        case Kind::product:
            // The loop has no condition of its own: w is unsigned and would wrap below 0, so the
            // end is tested in the body once word 0 has been looked at.
            for (u32 w = p1 >> 6;; --w) {
                u64 m = product::word(c, w);
                if (w == (p1 >> 6) && (p1 & 63) != 63) m &= (u64{1} << ((p1 & 63) + 1)) - 1;
                if (m != 0) {
                    out = ch.code((w << 6) | (63u - static_cast<u32>(std::countl_zero(m))));
                    return true;
                }
                if (w == 0) return false;
            }
        case Kind::spans: {
            const ChunkHoles holes(ch);
            u32 i = spans::lower_bound(c.spans(), c.n, p1);
            if (i == c.n || c.spans()[i].first > p1) --i;  // c.lo <= x, so a span starts at or below p1
            for (;; --i) {
                const Span s = c.spans()[i];
                u32 p = std::min<u32>(s.last, p1);
                // prev_member moves p down off a hole and may carry it below the span, hence the
                // second comparison; the search then goes on in the span before.
                if (p >= s.first && holes.prev_member(p) && p >= s.first) {
                    out = ch.code(p);
                    return true;
                }
                if (i == 0) return false;
            }
        }
        default: return false;
    }
}

Owned clone(const Container& c) {
    // The copy is allocated for the elements in use, so its capacity can be smaller than the
    // source's.
    const u32 n = c.kind == Kind::bitmap ? kWords : c.n;
    Owned copy = make(c.kind, n);
    const u32 cap = copy->cap;
    std::memcpy(copy.get(), &c, sizeof(Container));
    // The header copy has just overwritten cap with the source's value. It must be put back,
    // because memory_bytes computes the size of the allocation from it.
    copy->cap = cap;
    std::memcpy(copy.get() + 1, &c + 1, element_size(c.kind) * n);
    return copy;
}

// Keeps the members in [from, to], both ends inclusive, as a new container, or null when there are
// none. The kind is chosen anew where few members may remain: a cut bitmap can come back as an
// array or a full container.
Owned restrict(const Container& c, u64 from, u64 to) {
    from = std::max(from, c.lo);
    to = std::min(to, c.hi);
    if (from > to) return nullptr;
    if (from == c.lo && to == c.hi) return clone(c);
    switch (c.kind) {
        case Kind::sparse: {
            const u32 i0 = sparse::lower_bound(c, from), i1 = sparse_upper(c, to);
            return i0 < i1 ? sparse::make(c.codes() + i0, i1 - i0) : nullptr;
        }
        // The ends need not be members: full::make moves them inwards, counts, and returns null if
        // nothing is left.
        case Kind::full: return full::make(from, to, c.k, c.key);
        default: break;
    }
    const Chunk ch = c.chunk();
    u32 p0, p1;
    if (!position_range(ch, from, to, p0, p1)) return nullptr;
    switch (c.kind) {
        case Kind::array: {
            const u32 i0 = array::lower_bound(c, p0), i1 = array_upper(c, p1);
            return i0 < i1 ? from_positions(ch, c.positions() + i0, i1 - i0) : nullptr;
        }
        case Kind::bitmap:
        case Kind::product:
        case Kind::packed: {
            ChunkBits bits;
            if (c.kind == Kind::bitmap) std::memcpy(bits.words, c.words(), sizeof bits.words);
            else if (c.kind == Kind::product) product::expand(c, bits.words);
            else packed::expand(c, bits.words);
            // The bits must be clipped before from_bits sees them, since the count passed with
            // them covers only [p0, p1] and has to match the bits set.
            bitmap::clip(bits.words, p0, p1);
            return from_bits(ch, bits.words, bitmap::count_range(bits.words, p0, p1));
        }
        case Kind::spans: {
            const ChunkHoles holes(ch);
            std::vector<Span> out;
            u64 count = 0;
            for (u32 i = spans::lower_bound(c.spans(), c.n, p0); i < c.n && c.spans()[i].first <= p1; ++i) {
                // Cutting can leave an end on a hole, while stored spans start and end on members,
                // so both ends are moved inwards; a piece with only holes is dropped.
                u32 s = holes.next_member(std::max<u32>(c.spans()[i].first, p0), u32{c.spans()[i].last} + 1);
                u32 e = std::min<u32>(c.spans()[i].last, p1);
                if (s > e || !holes.prev_member(e) || e < s) continue;
                out.push_back(Span{static_cast<u16>(s), static_cast<u16>(e)});
                count += spans::members(holes, s, e);
            }
            if (out.empty()) return nullptr;
            // A spans container has at least two spans (check requires it), so a single one left
            // becomes a full container.
            if (out.size() == 1)
                return full::make(ch.code(out[0].first), ch.code(out[0].last), ch.k, ch.residue(), count);
            return spans::make(ch, out.data(), static_cast<u32>(out.size()), count);
        }
        default: return nullptr;
    }
}

// Adds to what `bits` already holds and returns only how many bits were new: adding 8, 9, 10 where
// 9 is set returns 2. The results of several calls on the same bits can thus be summed into the
// exact count that from_bits needs.
u64 add_members(const Container& c, const Chunk& chunk, u64 from, u64 to, ChunkBits& bits) {
    from = std::max({from, c.lo, chunk.first_code()});
    to = std::min({to, c.hi, chunk.last_code()});
    if (from > to) return 0;
    u64 added = 0;
    auto set = [&](u32 p) {
        const u64 bit = u64{1} << (p & 63);
        added += (bits.words[p >> 6] & bit) == 0;
        bits.words[p >> 6] |= bit;
    };
    // Positions can be used directly only when lattice and key both match; the same position in
    // another chunk is a different code. Chunk kinds of other chunks take the walk at the end.
    if (c.is_chunk_kind() && c.chunk() == chunk) {
        u32 p0, p1;
        if (!position_range(chunk, from, to, p0, p1)) return 0;
        switch (c.kind) {
            case Kind::array:
                for (u32 i = array::lower_bound(c, p0); i < c.n && c.positions()[i] <= p1; ++i) set(c.positions()[i]);
                return added;
            case Kind::packed: {
                const u32 w0 = p0 >> 6, w1 = p1 >> 6;
                packed::for_each_word(c, w0, w1, [&](u32 w, u64 m) {
                    if (w == w0) m &= ~u64{0} << (p0 & 63);
                    if (w == w1 && (p1 & 63) != 63) m &= (u64{1} << ((p1 & 63) + 1)) - 1;
                    added += static_cast<u64>(std::popcount(m & ~bits.words[w]));
                    bits.words[w] |= m;
                });
                return added;
            }
            case Kind::bitmap:
            case Kind::product: {
                // A product is expanded on the stack first, while a bitmap's words are read in
                // place; the masking and counting after that are the same for both.
                u64 expanded[kWords];
                const u64* words = c.words();
                if (c.kind == Kind::product) {
                    product::expand(c, expanded);
                    words = expanded;
                }
                for (u32 w = p0 >> 6; w <= (p1 >> 6); ++w) {
                    u64 m = words[w];
                    if (w == (p0 >> 6)) m &= ~u64{0} << (p0 & 63);
                    if (w == (p1 >> 6) && (p1 & 63) != 63) m &= (u64{1} << ((p1 & 63) + 1)) - 1;
                    added += static_cast<u64>(std::popcount(m & ~bits.words[w]));
                    bits.words[w] |= m;
                }
                return added;
            }
            case Kind::spans: {
                const ChunkHoles holes(chunk);
                for (u32 i = spans::lower_bound(c.spans(), c.n, p0); i < c.n && c.spans()[i].first <= p1; ++i)
                    added += fill_members(bits.words, holes, std::max<u32>(c.spans()[i].first, p0),
                                          std::min<u32>(c.spans()[i].last, p1));
                return added;
            }
            default: break;
        }
    }
    if (c.kind == Kind::full && lattice::compatible(c.k, c.key, chunk.k, chunk.residue()) && c.k <= chunk.k) {
        // Every position of the chunk in range is on c's lattice (which is
        // as fine or finer), so c holds exactly the member positions.
        u32 p0, p1;
        if (!position_range(chunk, from, to, p0, p1)) return 0;
        return fill_members(bits.words, ChunkHoles(chunk), p0, p1);
    }
    // Anything else: the members in range, one by one, where the chunk has them.
    // (A sparse container's codes, or a lattice coarser than the chunk's:
    // at most one member per position either way.)
    u64 x;
    if (!first_at_or_after(c, from, x)) return 0;
    // Lattices with no code in common are ruled out here, before a walk over a possibly very long
    // full container that could add nothing.
    if (c.kind == Kind::full && !lattice::compatible(c.k, c.key, chunk.k, chunk.residue())) return 0;
    for (;;) {
        if (x > to) break;
        // The walk goes through c's members in order, and holds() drops those that are not codes
        // of the chunk's lattice.
        if (chunk.holds(x)) set(chunk.position(x));
        // Without this stop, x + 1 would wrap to 0 after the largest code and the walk would start
        // over.
        if (x == kTop) break;
        u64 next;
        if (c.kind == Kind::full) {
            next = x;
            if (!lattice::member_after(next, c.k, c.key)) break;
        } else if (!first_at_or_after(c, x + 1, next)) {
            break;
        }
        x = next;
    }
    return added;
}

// ---- invariants ---------------------------------------------------------------------

bool check(const Container& c) {
    // Every container has at least one member; empty results are represented by null pointers.
    if (c.count == 0 || c.lo > c.hi) return false;
    switch (c.kind) {
        case Kind::sparse: {
            if (c.n == 0 || c.n > c.cap || c.count != c.n) return false;
            for (u32 i = 1; i < c.n; ++i)
                if (!(c.codes()[i - 1] < c.codes()[i])) return false;
            return c.lo == c.codes()[0] && c.hi == c.codes()[c.n - 1];
        }
        case Kind::array: {
            const Chunk ch = c.chunk();
            // Common to all chunk kinds: the key must have no bits where the positions go, or
            // codes made from key and position would be wrong.
            if (c.k > 31 || (c.key & Chunk::position_mask(c.k)) != 0) return false;
            if (c.n == 0 || c.n > c.cap || c.count != c.n || c.n > kArrayCap) return false;
            for (u32 i = 0; i < c.n; ++i)
                if ((i > 0 && !(c.positions()[i - 1] < c.positions()[i])) || c.positions()[i] >= ch.limit()) return false;
            return c.lo == ch.code(c.positions()[0]) && c.hi == ch.code(c.positions()[c.n - 1]);
        }
        case Kind::bitmap: {
            const Chunk ch = c.chunk();
            if (c.k > 31 || (c.key & Chunk::position_mask(c.k)) != 0 || c.n != kWords) return false;
            if (bitmap::count_range(c.words(), 0, kWords * 64 - 1) != c.count) return false;
            // A chunk with fewer than 2^16 positions must have no bit set past its limit. In a
            // complete chunk there is no position past the limit to look at, so the test is left
            // out.
            if (ch.limit() < kWords * 64 && bitmap::next_set(c.words(), ch.limit()) != bitmap::kNone) return false;
            return c.lo == ch.code(bitmap::next_set(c.words(), 0)) &&
                   c.hi == ch.code(bitmap::prev_set(c.words(), kWords * 64 - 1));
        }
        case Kind::spans: {
            const Chunk ch = c.chunk();
            // Fewer than two spans is invalid, as one span is always stored as a full container.
            if (c.k > 31 || (c.key & Chunk::position_mask(c.k)) != 0 || c.n < 2 || c.n > c.cap) return false;
            const ChunkHoles holes(ch);
            u64 count = 0;
            for (u32 i = 0; i < c.n; ++i) {
                const Span s = c.spans()[i];
                // Both ends of a span must be members, so that lo and hi can be read from the
                // first and last span without skipping holes.
                if (s.first > s.last || s.last >= ch.limit() || holes.is_hole(s.first) || holes.is_hole(s.last))
                    return false;
                // Apart from the span before: at least one member between.
                if (i > 0 && holes.next_member(u32{c.spans()[i - 1].last} + 1, s.first) >= s.first) return false;
                count += spans::members(holes, s.first, s.last);
            }
            return count == c.count && c.lo == ch.code(c.spans()[0].first) && c.hi == ch.code(c.spans()[c.n - 1].last);
        }
        case Kind::product: {
            const Chunk ch = c.chunk();
            if (c.k > 31 || (c.key & Chunk::position_mask(c.k)) != 0 || !product::fits(ch) || c.n != kProductWords)
                return false;
            // From the masks, as the expanded bits would say: in a chunk of
            // 2^16 positions every pair of offsets is its own cell, and the
            // first and last cells pair the first and last offsets.
            const u64* lng = product::lng(c);
            const u64* lat = product::lat(c);
            const u64 count = product::cells(lng, lat);
            return count != 0 && count == c.count && c.lo == ch.code(product::first_position(lng, lat)) &&
                   c.hi == ch.code(product::last_position(lng, lat));
        }
        case Kind::packed: {
            const Chunk ch = c.chunk();
            if (c.k > 31 || (c.key & Chunk::position_mask(c.k)) != 0 || c.n < packed::kHead + 1 || c.n > c.cap)
                return false;
            // The mask says which words are held, the ranks count them,
            // every word held has a member, and none lies past the chunk.
            u32 held = 0;
            for (u32 i = 0; i < packed::kMaskWords; ++i) {
                // ranks[i] is the number of words held before mask word i, so it is compared
                // before this mask word's own bits are added.
                if (packed::ranks(c)[i] != held) return false;
                held += static_cast<u32>(std::popcount(packed::mask(c)[i]));
            }
            if (c.n != packed::kHead + held) return false;
            u64 bits[kWords];
            packed::expand(c, bits);
            // A word is marked in the mask exactly when it has a member, so first and last member
            // can be taken from the first and last word held.
            for (u32 w = 0; w < kWords; ++w)
                if ((packed::mask(c)[w >> 6] >> (w & 63) & 1) != (bits[w] != 0)) return false;
            const u64 count = bitmap::count_range(bits, 0, kWords * 64 - 1);
            if (ch.limit() < kWords * 64 && bitmap::next_set(bits, ch.limit()) != bitmap::kNone) return false;
            return count == c.count && c.lo == ch.code(bitmap::next_set(bits, 0)) &&
                   c.hi == ch.code(bitmap::prev_set(bits, kWords * 64 - 1));
        }
        case Kind::full: {
            // The key of a full container is a residue, so it must fit below the lattice's step,
            // and the kind has no payload. Both ends must be members, and the count must be what
            // they imply.
            if (c.k > 31 || c.key > lattice::low_mask(c.k) || c.n != 0) return false;
            if (!lattice::is_member(c.lo, c.k, c.key) || !lattice::is_member(c.hi, c.k, c.key)) return false;
            return lattice::count_members(c.lo, c.hi, c.k, c.key) == c.count;
        }
    }
    return false;
}

}  // namespace quadrel::containers
