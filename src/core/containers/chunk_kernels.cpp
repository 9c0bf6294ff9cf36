// The pair kernels of chunk_kernels.hpp.
#include "core/containers/chunk_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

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

constexpr u64 apply(SetOp op, u64 a, u64 b) noexcept {
    switch (op) {
        case SetOp::union_: return a | b;
        case SetOp::intersection: return a & b;
        case SetOp::difference: return a & ~b;
        case SetOp::symmetric_difference: return a ^ b;
    }
    return 0;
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
    u64 count = 0;
    for (u32 w = r.p0 >> 6; w <= (r.p1 >> 6); ++w) {
        x.words[w] = apply(op, x.words[w], y.words[w]);
        count += static_cast<u64>(std::popcount(x.words[w]));
    }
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

Owned bitmap_bitmap(SetOp op, const ChunkRange& r, const u64* a, const u64* b) {
    Owned out = make(Kind::bitmap, kWords);
    u64* o = out->words();
    const u32 w0 = r.p0 >> 6, w1 = r.p1 >> 6;
    std::memset(o, 0, sizeof(u64) * kWords);
    u64 count = 0;
    for (u32 w = w0; w <= w1; ++w) {
        const u64 m = (w == w0 || w == w1) ? range_mask(w, r.p0, r.p1) : ~u64{0};
        const u64 v = apply(op, a[w], b[w]) & m;
        o[w] = v;
        count += static_cast<u64>(std::popcount(v));
    }
    if (count == 0) return nullptr;
    // Two bitmaps rarely give few spans: only a result small enough for an
    // array (or that can become one) is looked at again.
    if (count <= kArrayCap) return from_bits(r.chunk, o, count);
    out->n = kWords;
    out->count = count;
    out->key = r.chunk.key;
    out->k = static_cast<std::uint8_t>(r.chunk.k);
    out->lo = r.chunk.code(bitmap::next_set(o, 0));
    out->hi = r.chunk.code(bitmap::prev_set(o, kWords * 64 - 1));
    return out;
}

u64 bitmap_bitmap_common(const ChunkRange& r, const u64* a, const u64* b, bool stop) {
    u64 count = 0;
    const u32 w0 = r.p0 >> 6, w1 = r.p1 >> 6;
    for (u32 w = w0; w <= w1; ++w) {
        count += static_cast<u64>(std::popcount(a[w] & b[w] & range_mask(w, r.p0, r.p1)));
        if (stop && count != 0) return 1;
    }
    return count;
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
    const bool b_minus_a = op == SetOp::difference && !a_first;
    if (op == SetOp::intersection || a_minus_b) {
        std::vector<u16> out;
        out.reserve(a.n);
        for (u32 i = 0; i < a.n; ++i)
            if (bitmap::test(b, a.p[i]) == (op == SetOp::intersection)) out.push_back(a.p[i]);
        return from_positions(r.chunk, out.data(), static_cast<u32>(out.size()));
    }
    // A copy of the bitmap's part in range, changed at the array's positions.
    ChunkBits x{};
    const u32 w0 = r.p0 >> 6, w1 = r.p1 >> 6;
    u64 count = 0;
    for (u32 w = w0; w <= w1; ++w) {
        x.words[w] = b[w] & range_mask(w, r.p0, r.p1);
        count += static_cast<u64>(std::popcount(x.words[w]));
    }
    for (u32 i = 0; i < a.n; ++i) {
        const u32 p = a.p[i];
        const bool had = bitmap::test(x.words, p);
        if (op == SetOp::union_ && !had) {
            bitmap::set(x.words, p);
            ++count;
        } else if (b_minus_a && had) {
            bitmap::clear(x.words, p);
            --count;
        } else if (op == SetOp::symmetric_difference) {
            if (had) {
                bitmap::clear(x.words, p);
                --count;
            } else {
                bitmap::set(x.words, p);
                ++count;
            }
        }
    }
    return from_bits(r.chunk, x.words, count);
}

// ---- spans ----------------------------------------------------------------------------

struct SpanList {
    std::vector<Span> s;
};

// The spans of c (spans kind, or a full container on the chunk's lattice)
// limited to the range, each snapped to members.
void spans_in(const Container& c, const ChunkRange& r, const ChunkHoles& holes, std::vector<Span>& out) {
    out.clear();
    auto add = [&](u32 s, u32 e) {
        s = std::max(s, r.p0);
        e = std::min(e, r.p1);
        if (s > e) return;
        s = holes.next_member(s, e + 1);
        if (s > e || !holes.prev_member(e) || e < s) return;
        out.push_back(Span{static_cast<u16>(s), static_cast<u16>(e)});
    };
    if (c.kind == Kind::full) {
        const Chunk& ch = r.chunk;
        const u32 s = c.lo <= ch.first_code() ? 0 : ch.position(c.lo);
        const u32 e = c.hi >= ch.last_code() ? ch.limit() - 1 : ch.position(c.hi);
        add(s, e);
        return;
    }
    for (u32 i = spans::lower_bound(c.spans(), c.n, r.p0); i < c.n && c.spans()[i].first <= r.p1; ++i)
        add(c.spans()[i].first, c.spans()[i].last);
}

// Appends [s, e] (members) to out, joining the last span when only holes lie between.
void push_span(std::vector<Span>& out, const ChunkHoles& holes, u32 s, u32 e) {
    if (!out.empty()) {
        Span& last = out.back();
        if (u32{last.last} + 1 >= s || holes.next_member(u32{last.last} + 1, s) >= s) {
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

Owned from_spans(const ChunkRange& r, const ChunkHoles& holes, const std::vector<Span>& s) {
    if (s.empty()) return nullptr;
    u64 count = 0;
    for (const Span& x : s) count += spans::members(r.chunk, holes, x.first, x.last);
    if (s.size() == 1) return full::make(r.chunk.code(s[0].first), r.chunk.code(s[0].last), r.chunk.k,
                                         r.chunk.residue(), count);
    if (4 * u64{s.size()} < std::min<u64>(2 * count, 8192))
        return spans::make(r.chunk, s.data(), static_cast<u32>(s.size()), count);
    ChunkBits bits{};
    for (const Span& x : s)
        for (u32 p = x.first; p <= x.last; ++p)
            if (!holes.any() || !holes.is_hole(p)) bitmap::set(bits.words, p);
    return from_bits(r.chunk, bits.words, count);
}

Owned spans_spans(SetOp op, const ChunkRange& r, const Container& a, const Container& b) {
    const ChunkHoles holes(r.chunk);
    std::vector<Span> x, y, out;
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
            std::vector<Span> ab, ba;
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
    std::vector<Span> x, y;
    spans_in(a, r, holes, x);
    spans_in(b, r, holes, y);
    u64 count = 0;
    std::size_t i = 0, j = 0;
    while (i < x.size() && j < y.size()) {
        const u32 s = std::max(x[i].first, y[j].first), e = std::min(x[i].last, y[j].last);
        if (s <= e) {
            count += spans::members(r.chunk, holes, s, e);
            if (stop && count != 0) return 1;
        }
        if (x[i].last < y[j].last) ++i;
        else ++j;
    }
    return count;
}

bool span_like(const Container& c, const Chunk& chunk) noexcept {
    return (c.kind == Kind::spans && own(c, chunk)) || full_on(c, chunk);
}

}  // namespace

Owned combine(SetOp op, const ChunkRange& r, const Container& a, const Container& b) {
    const Chunk& ch = r.chunk;
    const bool a_own = own(a, ch), b_own = own(b, ch);
    if (a_own && b_own) {
        if (a.kind == Kind::bitmap && b.kind == Kind::bitmap) return bitmap_bitmap(op, r, a.words(), b.words());
        if (a.kind == Kind::array && b.kind == Kind::array) return array_array(op, r, array_in(a, r), array_in(b, r));
        if (a.kind == Kind::array && b.kind == Kind::bitmap) return array_bitmap(op, r, array_in(a, r), b.words(), true);
        if (a.kind == Kind::bitmap && b.kind == Kind::array) return array_bitmap(op, r, array_in(b, r), a.words(), false);
    }
    if (span_like(a, ch) && span_like(b, ch)) return spans_spans(op, r, a, b);
    return combine_as_bits(op, r, a, b);
}

u64 count_common(const ChunkRange& r, const Container& a, const Container& b, bool stop) {
    const Chunk& ch = r.chunk;
    if (own(a, ch) && own(b, ch)) {
        if (a.kind == Kind::bitmap && b.kind == Kind::bitmap) return bitmap_bitmap_common(r, a.words(), b.words(), stop);
        if (a.kind == Kind::array && b.kind == Kind::array) return array_array_common(array_in(a, r), array_in(b, r), stop);
        if (a.kind == Kind::array || b.kind == Kind::array) {
            const Container& arr = a.kind == Kind::array ? a : b;
            const Container& other = a.kind == Kind::array ? b : a;
            const Positions p = array_in(arr, r);
            u64 count = 0;
            const ChunkHoles holes(ch);
            for (u32 i = 0; i < p.n; ++i) {
                const bool in = other.kind == Kind::bitmap ? bitmap::test(other.words(), p.p[i])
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
    return common_as_bits(r, a, b, stop);
}

}  // namespace quadrel::containers
