// The pair kernels of chunk_kernels.hpp.
#include "core/containers/chunk_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "core/containers/bitmap_ops.hpp"
#include "core/containers/chunk_product.hpp"

namespace quadrel::containers {

namespace {

constexpr u64 head_mask(u32 p0) noexcept { return ~u64{0} << (p0 & 63); }
constexpr u64 tail_mask(u32 p1) noexcept { return (p1 & 63) == 63 ? ~u64{0} : (u64{1} << ((p1 & 63) + 1)) - 1; }

// The mask of word w within [p0, p1].
constexpr u64 range_mask(u32 w, u32 p0, u32 p1) noexcept {
    u64 m = ~u64{0};
    if (w == (p0 >> 6)) m &= head_mask(p0);
    if (w == (p1 >> 6)) m &= tail_mask(p1);
    return m;
}

// Whether the container is a full one whose members in the chunk are the
// chunk's own member positions (its lattice is the chunk's).
bool full_on(const Container& c, const Chunk& chunk) noexcept {
    return c.kind == Kind::full && c.k == chunk.k && c.key == chunk.residue();
}

bool own(const Container& c, const Chunk& chunk) noexcept { return c.is_chunk_kind() && c.chunk() == chunk; }

// ---- the shared form ---------------------------------------------------------------

Owned combine_as_bits(SetOp op, const ChunkRange& r, const Container& a, const Container& b) {
    ChunkBits x{}, y{};
    add_members(a, r.chunk, r.from(), r.to(), x);
    add_members(b, r.chunk, r.from(), r.to(), y);
    for (u32 w = r.p0 >> 6; w <= (r.p1 >> 6); ++w) x.words[w] = bitops::apply(op, x.words[w], y.words[w]);
    const u64 count = bitops::count(x.words, r.p0 >> 6, r.p1 >> 6, ~u64{0}, ~u64{0});
    return from_bits(r.chunk, x.words, count);
}

u64 common_as_bits(const ChunkRange& r, const Container& a, const Container& b, bool stop) {
    ChunkBits x{}, y{};
    add_members(a, r.chunk, r.from(), r.to(), x);
    add_members(b, r.chunk, r.from(), r.to(), y);
    u64 count = 0;
    for (u32 w = r.p0 >> 6; w <= (r.p1 >> 6); ++w) {
        count += static_cast<u64>(std::popcount(x.words[w] & y.words[w]));
        if (stop && count != 0) return 1;
    }
    return count;
}

// ---- bitmap and bitmap ---------------------------------------------------------------

// The result of a bitmap kernel: `out`, a bitmap of the chunk with `count`
// members in `held` words (none outside the range), or a cheaper kind where
// there is one.
Owned bitmap_result(const ChunkRange& r, Owned out, u64 count, u32 held, bool look_for_spans) {
    if (count == 0) return nullptr;
    // Two bitmaps rarely give few spans: only a result small enough for an
    // array (or that can become one), or the cells of a product (two
    // pieces of a rectangle's chunk put together), is looked at again.
    u64 lng[4], lat[4];
    if (count <= kArrayCap || look_for_spans || product::axes_of_bits(out->words(), lng, lat) == count)
        return from_bits(r.chunk, out->words(), count);
    if (dense_kind(count, held).kind == Kind::packed) {
        u64 held_mask[packed::kMaskWords];
        bitops::held_words(out->words(), held_mask);
        return packed::make(r.chunk, out->words(), count, held_mask);
    }
    out->n = kWords;
    out->count = count;
    out->key = r.chunk.key;
    out->k = static_cast<std::uint8_t>(r.chunk.k);
    out->lo = r.chunk.code(bitmap::next_set(out->words(), r.p0));
    out->hi = r.chunk.code(bitmap::prev_set(out->words(), r.p1));
    return out;
}

// A bitmap container whose words outside [w0, w1] are zero.
Owned fresh_bitmap(const ChunkRange& r) {
    Owned out = make(Kind::bitmap, kWords);
    u64* o = out->words();
    const u32 w0 = r.p0 >> 6, w1 = r.p1 >> 6;
    if (w0 > 0) std::memset(o, 0, sizeof(u64) * w0);
    if (w1 + 1 < kWords) std::memset(o + w1 + 1, 0, sizeof(u64) * (kWords - w1 - 1));
    return out;
}

Owned bitmap_bitmap(SetOp op, const ChunkRange& r, const u64* a, const u64* b) {
    Owned out = fresh_bitmap(r);
    u32 held;
    const u64 count =
        bitops::combine(op, a, b, out->words(), r.p0 >> 6, r.p1 >> 6, head_mask(r.p0), tail_mask(r.p1), held);
    return bitmap_result(r, std::move(out), count, held, false);
}

u64 bitmap_bitmap_common(const ChunkRange& r, const u64* a, const u64* b, bool stop) {
    return bitops::and_count(a, b, r.p0 >> 6, r.p1 >> 6, head_mask(r.p0), tail_mask(r.p1), stop);
}

// ---- packed bitmaps -----------------------------------------------------------------

// A bitmap or a packed bitmap as an operand of the word loops.
bitops::Bits bits_of(const Container& c) noexcept {
    return c.kind == Kind::bitmap ? bitops::Bits{c.words(), nullptr} : bitops::Bits{nullptr, &c};
}

// The chunk's bits of a bitmap or a packed bitmap: a bitmap's own words, a
// packed one expanded into `scratch`.
const u64* dense_words(const Container& c, ChunkBits& scratch) noexcept {
    if (c.kind == Kind::bitmap) return c.words();
    packed::expand(c, scratch.words);
    return scratch.words;
}

// The words of packed p and-ed with the chunk's bits d (or their
// complement): a result that p's mask holds, built in place of p's words
// when the range holds all of p's members (else `done` is false, and the
// caller combines them as bitmaps). Words that come out empty are dropped.
Owned packed_masked(const ChunkRange& r, const Container& p, bitops::Bits other, bool invert, bool& done) {
    done = r.from() <= p.lo && p.hi <= r.to();
    if (!done) return nullptr;
    Owned out = make(Kind::packed, p.n);
    u64* o = out->words();
    std::memcpy(o, p.words(), sizeof(u64) * packed::kHead);
    u32 empty;
    const u64 count = bitops::and_packed(p, other, invert, o + packed::kHead, empty);
    if (count == 0) return nullptr;
    out->n = p.n;
    out->count = count;
    if (empty != 0) {
        // Drop the words that came out empty: the mask and the ranks again,
        // the words kept moved down in place.
        u64* mask = o;
        u16* rank = reinterpret_cast<u16*>(o + packed::kMaskWords);
        u64* words = o + packed::kHead;
        u32 from = 0, to = 0;
        for (u32 i = 0; i < packed::kMaskWords; ++i) {
            rank[i] = static_cast<u16>(to);
            u64 kept = 0;
            for (u64 m = mask[i]; m != 0; m &= m - 1, ++from) {
                // Written either way, kept when not empty (to <= from).
                const u64 v = words[from];
                words[to] = v;
                kept |= v != 0 ? m & (0 - m) : 0;
                to += v != 0;
            }
            mask[i] = kept;
        }
        out->n = packed::kHead + to;
    }
    return from_packed(r.chunk, std::move(out), false);
}

// a op b where one of them is packed and the other a bitmap or packed.
Owned packed_pair(SetOp op, const ChunkRange& r, const Container& a, const Container& b) {
    const u32 w0 = r.p0 >> 6, w1 = r.p1 >> 6;
    if (op == SetOp::intersection || (op == SetOp::difference && a.kind == Kind::packed)) {
        // Within the packed side's words (a's, if both are packed).
        const Container& p = op == SetOp::difference || a.kind == Kind::packed ? a : b;
        bool done;
        Owned out = packed_masked(r, p, bits_of(&p == &a ? b : a), op == SetOp::difference, done);
        if (done) return out;
    }
    Owned out = fresh_bitmap(r);
    u64* o = out->words();
    u32 held;
    u64 count = bitops::combine_bits(op, bits_of(a), bits_of(b), o, w0, w1, held);
    // The range's first and last words, cut to it.
    for (const u32 w : {w0, w1}) {
        const u64 cut = o[w] & head_mask(w == w0 ? r.p0 : w << 6) & tail_mask(w == w1 ? r.p1 : (w << 6) | 63);
        count -= static_cast<u64>(std::popcount(o[w] ^ cut));
        held -= o[w] != 0 && cut == 0;
        o[w] = cut;
        if (w0 == w1) break;
    }
    return bitmap_result(r, std::move(out), count, held, false);
}

// ---- arrays ---------------------------------------------------------------------------

struct Positions {
    const u16* p;
    u32 n;
};

Positions array_in(const Container& c, const ChunkRange& r) noexcept {
    const u32 i0 = array::lower_bound(c, r.p0);
    u32 i1 = array::lower_bound(c, r.p1);
    if (i1 < c.n && c.positions()[i1] == r.p1) ++i1;
    return {c.positions() + i0, i1 > i0 ? i1 - i0 : 0};
}

Owned array_array(SetOp op, const ChunkRange& r, Positions a, Positions b) {
    std::vector<u16> out;
    out.reserve(op == SetOp::intersection ? std::min(a.n, b.n) : op == SetOp::difference ? a.n : a.n + b.n);
    u32 i = 0, j = 0;
    const bool keep_a = op != SetOp::intersection, keep_b = op == SetOp::union_ || op == SetOp::symmetric_difference,
               keep_both = op == SetOp::union_ || op == SetOp::intersection;
    while (i < a.n && j < b.n) {
        const u16 x = a.p[i], y = b.p[j];
        if (x < y) {
            if (keep_a) out.push_back(x);
            ++i;
        } else if (y < x) {
            if (keep_b) out.push_back(y);
            ++j;
        } else {
            if (keep_both) out.push_back(x);
            ++i;
            ++j;
        }
    }
    if (keep_a) out.insert(out.end(), a.p + i, a.p + a.n);
    if (keep_b) out.insert(out.end(), b.p + j, b.p + b.n);
    return from_positions(r.chunk, out.data(), static_cast<u32>(out.size()));
}

u64 array_array_common(Positions a, Positions b, bool stop) {
    u64 count = 0;
    u32 i = 0, j = 0;
    while (i < a.n && j < b.n) {
        const u16 x = a.p[i], y = b.p[j];
        i += x <= y;
        j += y <= x;
        if (x == y) {
            ++count;
            if (stop) return 1;
        }
    }
    return count;
}

// a is the array, b the bitmap; `a_first` says which operand came first.
Owned array_bitmap(SetOp op, const ChunkRange& r, Positions a, const u64* b, bool a_first) {
    const bool a_minus_b = op == SetOp::difference && a_first;
    if (op == SetOp::intersection || a_minus_b) {
        // The array's positions that the bitmap has (or lacks): at most a.n
        // of them, so an array or fewer.
        thread_local std::vector<u16> out;
        out.resize(std::size_t{a.n} + bitops::kSelectSlack);
        const u32 k = bitops::select(a.p, a.n, b, op == SetOp::intersection, out.data());
        return from_positions(r.chunk, out.data(), k);
    }
    // The bitmap's part in range, counted as it is copied, then changed at
    // the array's words.
    Owned out = fresh_bitmap(r);
    u64* o = out->words();
    const u32 w0 = r.p0 >> 6, w1 = r.p1 >> 6;
    u32 held;
    u64 count = bitops::copy_count(b, o, w0, w1, head_mask(r.p0), tail_mask(r.p1), held);
    const bitops::Change change = bitops::apply_positions(op, a.p, a.n, o);
    count = static_cast<u64>(static_cast<std::int64_t>(count) + change.bits);
    held = static_cast<u32>(static_cast<std::int32_t>(held) + change.words);
    return bitmap_result(r, std::move(out), count, held, false);
}

// ---- spans ----------------------------------------------------------------------------

struct SpanList {
    std::vector<Span> s;
};

// The spans of c (spans kind, or a full container on the chunk's lattice)
// limited to the range, each snapped to members.
// Calls f(s, e) for each span of c (spans kind, or a full container on the
// chunk's lattice) limited to the range, each snapped to members.
template <class F>
void for_each_span(const Container& c, const ChunkRange& r, const ChunkHoles& holes, F&& f) {
    auto add = [&](u32 s, u32 e) {
        const bool clipped = s < r.p0 || e > r.p1;
        s = std::max(s, r.p0);
        e = std::min(e, r.p1);
        if (s > e) return;
        if (clipped && holes.any()) {
            s = holes.next_member(s, e + 1);
            if (s > e || !holes.prev_member(e) || e < s) return;
        }
        f(s, e);
    };
    if (c.kind == Kind::full) {
        const Chunk& ch = r.chunk;
        const u32 s = c.lo <= ch.first_code() ? 0 : ch.position(c.lo);
        const u32 e = c.hi >= ch.last_code() ? ch.limit() - 1 : ch.position(c.hi);
        add(s, e);
        return;
    }
    const Span* sp = c.spans();
    for (u32 i = spans::lower_bound(sp, c.n, r.p0); i < c.n && sp[i].first <= r.p1; ++i) add(sp[i].first, sp[i].last);
}

void spans_in(const Container& c, const ChunkRange& r, const ChunkHoles& holes, std::vector<Span>& out) {
    out.clear();
    out.reserve(c.kind == Kind::full ? 1 : c.n);
    for_each_span(c, r, holes, [&](u32 s, u32 e) { out.push_back(Span{static_cast<u16>(s), static_cast<u16>(e)}); });
}

// Appends [s, e] (members) to out, joining the last span when only holes lie between.
void push_span(std::vector<Span>& out, const ChunkHoles& holes, u32 s, u32 e) {
    if (!out.empty()) {
        Span& last = out.back();
        if (u32{last.last} + 1 >= s || (holes.any() && holes.next_member(u32{last.last} + 1, s) >= s)) {
            last.last = static_cast<u16>(std::max<u32>(last.last, e));
            return;
        }
    }
    out.push_back(Span{static_cast<u16>(s), static_cast<u16>(e)});
}

// a − b, spans of members.
void subtract_spans(const std::vector<Span>& a, const std::vector<Span>& b, const ChunkHoles& holes,
                    std::vector<Span>& out) {
    std::size_t j = 0;
    for (const Span& x : a) {
        u32 cur = x.first;
        const u32 end = x.last;
        bool open = true;
        while (j < b.size() && b[j].last < cur) ++j;
        for (std::size_t q = j; q < b.size() && b[q].first <= end; ++q) {
            if (b[q].first > cur) {
                u32 e = b[q].first - 1;
                if (holes.prev_member(e) && e >= cur) push_span(out, holes, cur, e);
            }
            if (b[q].last >= end) {
                open = false;
                break;
            }
            cur = holes.next_member(u32{b[q].last} + 1, end + 1);
            if (cur > end) {
                open = false;
                break;
            }
        }
        if (open) push_span(out, holes, cur, end);
    }
}

// The member bits of span [s, e] set into `to` by op against bitmap b:
// o = b or the empty bitmap beforehand, as the operation keeps b or not.
template <SetOp op, bool bitmap_first, bool holes_any>
void span_into(u64* o, const u64* b, const ChunkHoles& holes, u32 s, u32 e) {
    const u32 w0 = s >> 6, w1 = e >> 6;
    for (u32 w = w0; w <= w1; ++w) {
        u64 m = ~u64{0};
        if (w == w0) m &= head_mask(s);
        if (w == w1) m &= tail_mask(e);
        if constexpr (holes_any) m &= ~holes.word(w);
        if constexpr (op == SetOp::union_) o[w] |= m;
        else if constexpr (op == SetOp::intersection) o[w] |= b[w] & m;
        else if constexpr (op == SetOp::difference && bitmap_first) o[w] &= ~m;
        else if constexpr (op == SetOp::difference) o[w] |= m & ~b[w];
        else o[w] ^= m;
    }
}

Owned from_spans(const ChunkRange& r, const ChunkHoles& holes, const std::vector<Span>& s) {
    if (s.empty()) return nullptr;
    u64 count = 0;
    for (const Span& x : s) count += spans::members(holes, x.first, x.last);
    if (s.size() == 1) return full::make(r.chunk.code(s[0].first), r.chunk.code(s[0].last), r.chunk.k,
                                         r.chunk.residue(), count);
    // Spans that are a product (a rectangle's cells) are held as one, as
    // from_bits would choose: that takes their bits.
    const bool maybe_product = count > kProductMin && product::fits(r.chunk);
    if (!maybe_product && 4 * u64{s.size()} < std::min<u64>(2 * count, 8192))
        return spans::make(r.chunk, s.data(), static_cast<u32>(s.size()), count);
    ChunkBits bits{};
    for (const Span& x : s) span_into<SetOp::union_, true, true>(bits.words, nullptr, holes, x.first, x.last);
    return from_bits(r.chunk, bits.words, count);
}

Owned spans_spans(SetOp op, const ChunkRange& r, const Container& a, const Container& b) {
    const ChunkHoles holes(r.chunk);
    // Scratch space kept between calls (spans of one chunk: a few KiB).
    thread_local std::vector<Span> x, y, out, ab, ba;
    out.clear();
    ab.clear();
    ba.clear();
    spans_in(a, r, holes, x);
    spans_in(b, r, holes, y);
    switch (op) {
        case SetOp::union_: {
            std::size_t i = 0, j = 0;
            while (i < x.size() || j < y.size()) {
                const Span& s = (j == y.size() || (i < x.size() && x[i].first <= y[j].first)) ? x[i++] : y[j++];
                push_span(out, holes, s.first, s.last);
            }
            break;
        }
        case SetOp::intersection: {
            std::size_t i = 0, j = 0;
            while (i < x.size() && j < y.size()) {
                const u32 s = std::max(x[i].first, y[j].first), e = std::min(x[i].last, y[j].last);
                if (s <= e) out.push_back(Span{static_cast<u16>(s), static_cast<u16>(e)});
                if (x[i].last < y[j].last) ++i;
                else ++j;
            }
            break;
        }
        case SetOp::difference: subtract_spans(x, y, holes, out); break;
        case SetOp::symmetric_difference: {
            subtract_spans(x, y, holes, ab);
            subtract_spans(y, x, holes, ba);
            std::size_t i = 0, j = 0;
            while (i < ab.size() || j < ba.size()) {
                const Span& s = (j == ba.size() || (i < ab.size() && ab[i].first <= ba[j].first)) ? ab[i++] : ba[j++];
                push_span(out, holes, s.first, s.last);
            }
            break;
        }
    }
    return from_spans(r, holes, out);
}

u64 spans_spans_common(const ChunkRange& r, const Container& a, const Container& b, bool stop) {
    const ChunkHoles holes(r.chunk);
    thread_local std::vector<Span> x, y;
    spans_in(a, r, holes, x);
    spans_in(b, r, holes, y);
    u64 count = 0;
    std::size_t i = 0, j = 0;
    while (i < x.size() && j < y.size()) {
        const u32 s = std::max(x[i].first, y[j].first), e = std::min(x[i].last, y[j].last);
        if (s <= e) {
            count += spans::members(holes, s, e);
            if (stop && count != 0) return 1;
        }
        if (x[i].last < y[j].last) ++i;
        else ++j;
    }
    return count;
}

// ---- a bitmap and spans ------------------------------------------------------------

// Calls f(w, m) for each word w that span [s, e] reaches, m its member bits.
template <class F>
void span_words(const ChunkHoles& holes, u32 s, u32 e, F f) {
    const u32 w0 = s >> 6, w1 = e >> 6;
    for (u32 w = w0; w <= w1; ++w) {
        u64 m = ~u64{0};
        if (w == w0) m &= head_mask(s);
        if (w == w1) m &= tail_mask(e);
        if (holes.any()) m &= ~holes.word(w);
        f(w, m);
    }
}

// The bitmap b against the spans of x (a spans container or a full one of
// the chunk's lattice), word by word; `bitmap_first` says which operand
// came first.
template <SetOp op, bool bitmap_first>
Owned bitmap_spans_as(const ChunkRange& r, const u64* b, const Container& x) {
    const ChunkHoles holes(r.chunk);
    Owned out = fresh_bitmap(r);
    u64* o = out->words();
    const u32 w0 = r.p0 >> 6, w1 = r.p1 >> 6;
    constexpr bool keep_bitmap =
        op == SetOp::union_ || op == SetOp::symmetric_difference || (op == SetOp::difference && bitmap_first);
    if constexpr (keep_bitmap) {
        std::memcpy(o + w0, b + w0, sizeof(u64) * (w1 - w0 + 1));
        o[w0] &= head_mask(r.p0);
        o[w1] &= tail_mask(r.p1);
    } else {
        std::memset(o + w0, 0, sizeof(u64) * (w1 - w0 + 1));
    }
    if (holes.any())
        for_each_span(x, r, holes, [&](u32 s, u32 e) { span_into<op, bitmap_first, true>(o, b, holes, s, e); });
    else
        for_each_span(x, r, holes, [&](u32 s, u32 e) { span_into<op, bitmap_first, false>(o, b, holes, s, e); });
    u32 held;
    const u64 count = bitops::count_held(o, w0, w1, held);
    return bitmap_result(r, std::move(out), count, held, true);
}

// The bitmap b against the spans of x (a spans container or a full one of
// the chunk's lattice), word by word; `bitmap_first` says which operand
// came first.
Owned bitmap_spans(SetOp op, const ChunkRange& r, const u64* b, const Container& x, bool bitmap_first) {
    switch (op) {
        case SetOp::union_: return bitmap_spans_as<SetOp::union_, true>(r, b, x);
        case SetOp::intersection: return bitmap_spans_as<SetOp::intersection, true>(r, b, x);
        case SetOp::difference:
            return bitmap_first ? bitmap_spans_as<SetOp::difference, true>(r, b, x)
                                : bitmap_spans_as<SetOp::difference, false>(r, b, x);
        case SetOp::symmetric_difference: return bitmap_spans_as<SetOp::symmetric_difference, true>(r, b, x);
    }
    return nullptr;
}

u64 bitmap_spans_common(const ChunkRange& r, const u64* b, const Container& x, bool stop) {
    const ChunkHoles holes(r.chunk);
    u64 count = 0;
    bool done = false;
    for_each_span(x, r, holes, [&](u32 s, u32 e) {
        if (done) return;
        const u32 w0 = s >> 6, w1 = e >> 6;
        if (!holes.any()) {
            count += bitops::count(b, w0, w1, head_mask(s), tail_mask(e));
        } else {
            span_words(holes, s, e, [&](u32 w, u64 m) { count += static_cast<u64>(std::popcount(b[w] & m)); });
        }
        done = stop && count != 0;
    });
    return stop ? count != 0 : count;
}

bool span_like(const Container& c, const Chunk& chunk) noexcept {
    return (c.kind == Kind::spans && own(c, chunk)) || full_on(c, chunk);
}

// ---- products ------------------------------------------------------------------------

// A product is cells lng x lat; the pairs below work on those sets when the
// range holds all of the product's members (so it is not cut in position
// order, which would leave no product).
bool whole(const Container& c, const ChunkRange& r) noexcept { return r.from() <= c.lo && c.hi <= r.to(); }

struct Axis {
    u64 m[4];
};

Axis axis(const u64* p) noexcept { return {{p[0], p[1], p[2], p[3]}}; }
template <class F>
Axis zip(const u64* a, const u64* b, F f) noexcept {
    return {{f(a[0], b[0]), f(a[1], b[1]), f(a[2], b[2]), f(a[3], b[3])}};
}
u64 both(u64 x, u64 y) noexcept { return x & y; }
u64 either(u64 x, u64 y) noexcept { return x | y; }
u64 but(u64 x, u64 y) noexcept { return x & ~y; }
u64 other(u64 x, u64 y) noexcept { return x ^ y; }
bool none(const Axis& a) noexcept { return (a.m[0] | a.m[1] | a.m[2] | a.m[3]) == 0; }
bool same(const u64* a, const u64* b) noexcept { return std::equal(a, a + 4, b); }
bool within(const u64* a, const u64* b) noexcept { return none(zip(a, b, but)); }
bool apart(const u64* a, const u64* b) noexcept { return none(zip(a, b, both)); }

// The cells lng x lat in the kind that building them afresh would choose:
// a product, unless they are few enough for an array or every member of
// the chunk between their first and last (one span, so a full container)
// might be among them; those go through the bits.
Owned product_result(const Chunk& ch, const Axis& lng, const Axis& lat) {
    if (none(lng) || none(lat)) return nullptr;
    if (Owned c = product::make_if_apart(ch, lng.m, lat.m)) return c;
    ChunkBits bits;
    product_words(lng.m, lat.m, bits.words);
    return from_bits(ch, bits.words, product::cells(lng.m, lat.m));
}

// a op b for two whole products; `done` false where the result is no
// product (the caller then combines them as bits).
Owned product_product(SetOp op, const Chunk& ch, const Container& a, const Container& b, bool& done) {
    const u64 *ax = product::lng(a), *ay = product::lat(a), *bx = product::lng(b), *by = product::lat(b);
    done = true;
    switch (op) {
        case SetOp::intersection: return product_result(ch, zip(ax, bx, both), zip(ay, by, both));
        case SetOp::union_:
            if (same(ay, by)) return product_result(ch, zip(ax, bx, either), axis(ay));
            if (same(ax, bx)) return product_result(ch, axis(ax), zip(ay, by, either));
            if (within(ax, bx) && within(ay, by)) return clone(b);
            if (within(bx, ax) && within(by, ay)) return clone(a);
            break;
        case SetOp::difference:
            if (apart(ax, bx) || apart(ay, by)) return clone(a);
            if (within(ay, by)) return product_result(ch, zip(ax, bx, but), axis(ay));
            if (within(ax, bx)) return product_result(ch, axis(ax), zip(ay, by, but));
            break;
        case SetOp::symmetric_difference:
            // Along shared rows (or columns) the cells that differ are the
            // offsets that differ on the other axis.
            if (same(ay, by)) return product_result(ch, zip(ax, bx, other), axis(ay));
            if (same(ax, bx)) return product_result(ch, axis(ax), zip(ay, by, other));
            break;
    }
    done = false;
    return nullptr;
}

// A whole product p against a full container f of the chunk's lattice that
// covers the range, in a chunk without holes (where f's members in the
// range are every position of it); `p_first` when p is the left operand.
Owned product_full(SetOp op, const ChunkRange& r, const Container& p, const Container& f, bool p_first, bool& done) {
    done = true;
    switch (op) {
        case SetOp::intersection: return clone(p);
        case SetOp::union_: return restrict(f, r.from(), r.to());
        case SetOp::difference:
        case SetOp::symmetric_difference: {
            // (p lies inside f: their symmetric difference is f minus p.)
            if (p_first && op == SetOp::difference) return nullptr;
            if (r.p0 != 0 || r.p1 != r.chunk.limit() - 1) break;
            // Every cell of the chunk but lng x lat: a product where one
            // of them is a whole axis.
            const u64 every[4] = {~u64{0}, ~u64{0}, ~u64{0}, ~u64{0}};
            if (same(product::lat(p), every)) return product_result(r.chunk, zip(every, product::lng(p), but), axis(every));
            if (same(product::lng(p), every)) return product_result(r.chunk, axis(every), zip(every, product::lat(p), but));
            break;
        }
    }
    done = false;
    return nullptr;
}

// Whether c is a full container of the chunk's lattice holding every
// position of the range, in a chunk without holes.
bool covers(const Container& c, const ChunkRange& r) noexcept {
    return full_on(c, r.chunk) && c.lo <= r.from() && r.to() <= c.hi && !ChunkHoles(r.chunk).any();
}

}  // namespace

Owned combine(SetOp op, const ChunkRange& r, const Container& a, const Container& b) {
    const Chunk& ch = r.chunk;
    const bool a_own = own(a, ch), b_own = own(b, ch);
    if (a_own && b_own) {
        if (a.kind == Kind::bitmap && b.kind == Kind::bitmap) return bitmap_bitmap(op, r, a.words(), b.words());
        const bool a_bits = a.kind == Kind::bitmap || a.kind == Kind::packed;
        const bool b_bits = b.kind == Kind::bitmap || b.kind == Kind::packed;
        if (a_bits && b_bits) return packed_pair(op, r, a, b);
        thread_local ChunkBits scratch;
        if (a.kind == Kind::array && b.kind == Kind::packed)
            return array_bitmap(op, r, array_in(a, r), dense_words(b, scratch), true);
        if (a.kind == Kind::packed && b.kind == Kind::array)
            return array_bitmap(op, r, array_in(b, r), dense_words(a, scratch), false);
        if (a.kind == Kind::array && b.kind == Kind::array) return array_array(op, r, array_in(a, r), array_in(b, r));
        if (a.kind == Kind::array && b.kind == Kind::bitmap) return array_bitmap(op, r, array_in(a, r), b.words(), true);
        if (a.kind == Kind::bitmap && b.kind == Kind::array) return array_bitmap(op, r, array_in(b, r), a.words(), false);
    }
    const bool a_product = a_own && a.kind == Kind::product && whole(a, r);
    const bool b_product = b_own && b.kind == Kind::product && whole(b, r);
    if (a_product || b_product) {
        bool done = false;
        Owned out;
        if (a_product && b_product) out = product_product(op, ch, a, b, done);
        else if (a_product && covers(b, r)) out = product_full(op, r, a, b, true, done);
        else if (b_product && covers(a, r)) out = product_full(op, r, b, a, false, done);
        if (done) return out;
    }
    if (span_like(a, ch) && span_like(b, ch)) return spans_spans(op, r, a, b);
    if (a_own && a.kind == Kind::bitmap && span_like(b, ch)) return bitmap_spans(op, r, a.words(), b, true);
    if (b_own && b.kind == Kind::bitmap && span_like(a, ch)) return bitmap_spans(op, r, b.words(), a, false);
    return combine_as_bits(op, r, a, b);
}

u64 count_common(const ChunkRange& r, const Container& a, const Container& b, bool stop) {
    const Chunk& ch = r.chunk;
    const bool a_product = own(a, ch) && a.kind == Kind::product && whole(a, r);
    const bool b_product = own(b, ch) && b.kind == Kind::product && whole(b, r);
    if (a_product && b_product) {
        const u64 n = product::cells(zip(product::lng(a), product::lng(b), both).m,
                                     zip(product::lat(a), product::lat(b), both).m);
        return stop ? n != 0 : n;
    }
    if ((a_product && covers(b, r)) || (b_product && covers(a, r))) return stop ? 1 : (a_product ? a : b).count;
    if (own(a, ch) && own(b, ch)) {
        const bool a_bits = a.kind == Kind::bitmap || a.kind == Kind::packed;
        const bool b_bits = b.kind == Kind::bitmap || b.kind == Kind::packed;
        if (a_bits && b_bits) {
            thread_local ChunkBits x, y;
            return bitmap_bitmap_common(r, dense_words(a, x), dense_words(b, y), stop);
        }
        if (a.kind == Kind::array && b.kind == Kind::array) return array_array_common(array_in(a, r), array_in(b, r), stop);
        if ((a.kind == Kind::array || b.kind == Kind::array) && a.kind != Kind::product && b.kind != Kind::product) {
            const Container& arr = a.kind == Kind::array ? a : b;
            const Container& other = a.kind == Kind::array ? b : a;
            const Positions p = array_in(arr, r);
            u64 count = 0;
            const ChunkHoles holes(ch);
            for (u32 i = 0; i < p.n; ++i) {
                const bool in = other.kind == Kind::bitmap   ? bitmap::test(other.words(), p.p[i])
                                : other.kind == Kind::packed ? packed::contains(other, p.p[i])
                                                             : spans::contains(other, holes, p.p[i]);
                if (in) {
                    ++count;
                    if (stop) return 1;
                }
            }
            return count;
        }
    }
    if (span_like(a, ch) && span_like(b, ch)) return spans_spans_common(r, a, b, stop);
    if (own(a, ch) && a.kind == Kind::bitmap && span_like(b, ch)) return bitmap_spans_common(r, a.words(), b, stop);
    if (own(b, ch) && b.kind == Kind::bitmap && span_like(a, ch)) return bitmap_spans_common(r, b.words(), a, stop);
    return common_as_bits(r, a, b, stop);
}

}  // namespace quadrel::containers
