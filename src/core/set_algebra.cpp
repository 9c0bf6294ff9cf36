// The set algebra, counts and predicates of code_set.hpp.
//
// Both sets are walked container by container. Where both sides are at
// sparse containers, the codes of all the sparse containers that follow on
// each side are merged as two sorted runs, in one branch-free merge that
// crosses container boundaries without stopping (sets of random codes
// interleave container by container, so cutting them into segments would
// cost two searches and a short merge per few dozen codes); it stops where
// one side reaches a container of another kind or its end. The codes it
// keeps are written where the result's appender gives room for them, in
// the sparse container it fills, so that they are not copied again. Elsewhere the
// walk cuts the code line into segments where each side has at most one
// container: a segment held by one side alone is copied or dropped as a
// whole (its container cloned, or the part of it in the segment); a segment
// held by both goes to the kernel of their pair of kinds:
//   sparse and any other     each sparse code looked up in the other; where
//                            the other's members survive, the sparse codes
//                            on its lattice join it chunk by chunk through
//                            the chunk kernels, the others split it
//   full and full            one lattice: the same members (the segment lies
//                            in both ranges)
//   chunk kinds, full        one lattice: the chunk kernels of
//                            containers/chunk_kernels.hpp, by pair of kinds
//   different lattices       the side with fewer members in the segment as
//                            explicit codes against the other (rare: codes of
//                            two levels, or raw codes, in one region)
// The pacer counts a segment's work: codes merged or looked up, or one per
// container or chunk; a merge of sparse runs, its steps round by round.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/code_set.hpp"
#include "core/containers/chunk_kernels.hpp"
#include "core/memory_budget.hpp"

namespace quadrel {

using containers::Chunk;
using containers::ChunkRange;
using containers::Kind;
using containers::Owned;
using containers::SetOp;
using Container = CodeSet::Container;
using u64 = std::uint64_t;
using u32 = std::uint32_t;

namespace {

constexpr u64 kTop = ~u64{0};

// c ? if_true : if_false, computed with masks: compilers tend to turn a
// conditional into a branch here, which mispredicts on every other code.
inline u64 pick(bool c, u64 if_true, u64 if_false) noexcept {
    const u64 m = u64{0} - c;
    return (if_true & m) | (if_false & ~m);
}

struct Keep {
    bool a, b, both;  // codes only in a, only in b, in both
};

constexpr Keep keep_of(SetOp op) noexcept {
    switch (op) {
        case SetOp::union_: return {true, true, true};
        case SetOp::intersection: return {false, false, true};
        case SetOp::difference: return {true, false, false};
        case SetOp::symmetric_difference: return {true, true, false};
    }
    return {};
}

// The sparse codes of c in [from, to].
struct Codes {
    const u64* p;
    std::size_t n;
};

Codes sparse_in(const Container& c, u64 from, u64 to) noexcept {
    const u32 i0 = containers::sparse::lower_bound(c, from);
    u32 i1 = containers::sparse::lower_bound(c, to);
    if (i1 < c.n && c.codes()[i1] == to) ++i1;
    return {c.codes() + i0, i1 > i0 ? i1 - i0 : 0};
}

// Members of a lattice container in [from, to] as explicit codes: the
// smaller side of a segment of two lattices. The one place where the
// algebra may need memory in proportion to codes, so it is checked first.
std::vector<u64> members_in(const Container& c, u64 from, u64 to, Pacer& pace) {
    const u64 n = containers::count_in(c, from, to);
    require_memory(static_cast<double>(n) * sizeof(u64), "codes of a region written out to combine two lattices", n);
    std::vector<u64> out;
    out.reserve(static_cast<std::size_t>(n));
    u64 x;
    if (!containers::first_at_or_after(c, from, x)) return out;
    for (;;) {
        if (x > to) break;
        out.push_back(x);
        pace.advance();
        if (x == to || !containers::first_at_or_after(c, x + 1, x)) break;
    }
    return out;
}

// Whether two containers hold codes of one chunk only, the same one.
bool same_chunk(const Container& a, const Container& b) noexcept {
    if (a.kind == Kind::sparse || b.kind == Kind::sparse) return false;
    const Chunk ca = a.is_chunk_kind() ? a.chunk() : Chunk::of(a.lo, a.k);
    const Chunk cb = b.is_chunk_kind() ? b.chunk() : Chunk::of(b.lo, b.k);
    return ca == cb && ca.holds(a.hi) && cb.holds(b.hi);
}

// Whether full container f, of the lattice of chunk container c, holds
// every member of c's chunk from max(x, the chunk's first code) to its last
// code: [first, last].
bool covers_chunk(const Container& f, const Container& c, u64 x, u64& first, u64& last) noexcept {
    const Chunk ch = c.chunk();
    if (f.k != ch.k || f.key != ch.residue()) return false;
    first = std::max(x, ch.first_code());
    last = ch.last_code();
    u64 a = first, b = last;
    if (!lattice::next_member(a, ch.k, f.key) || !lattice::prev_member(b, ch.k, f.key)) return false;
    return f.lo <= a && b <= f.hi;
}

// The pacer's units for a chunk container's kernel: a product is worked
// on as its bits.
std::size_t chunk_work(const Container& c) noexcept { return c.kind == Kind::product ? containers::kWords : c.n; }

// Whether both containers lie on one lattice (k and residue).
bool same_lattice(const Container& a, const Container& b) noexcept {
    if (a.k != b.k) return false;
    const u64 ra = a.kind == Kind::full ? a.key : a.key & lattice::low_mask(a.k);
    const u64 rb = b.kind == Kind::full ? b.key : b.key & lattice::low_mask(b.k);
    return ra == rb;
}

// The residue of a lattice container's lattice.
u64 residue_of(const Container& c) noexcept { return c.kind == Kind::full ? c.key : c.key & lattice::low_mask(c.k); }

// Two containers of different lattices, neither sparse, met in a segment.
// Lattices are nested: either they share no member at all, or the coarser
// one (larger stride) lies inside the finer one. A full container of the
// finer lattice then holds every member the coarser side has in the
// segment, so its union, intersection and the coarse side's difference are
// one side's part as it is; only the fine side less the coarse one (and
// everything of two lattices that share nothing, but union them) needs
// members written out.
struct Lattices {
    const Container* fine;    // smaller stride (either, when the strides are equal)
    const Container* coarse;
    bool nested;              // the coarse lattice lies in the fine one
};

Lattices lattices_of(const Container& a, const Container& b) noexcept {
    const bool a_fine = a.k <= b.k;
    const Container& fine = a_fine ? a : b;
    const Container& coarse = a_fine ? b : a;
    return {&fine, &coarse, lattice::compatible(a.k, residue_of(a), b.k, residue_of(b))};
}

// The pacer's units for a kernel that expands both sides into one chunk's
// bits: at most a member per position on each side.
constexpr std::size_t kChunkWork = std::size_t{2} << containers::kChunkBits;

// Chunks of lattice k whose ranges meet [from, to], as a double (there may
// be more than 2^64 / 2^16 of them... never more than 2^48 + 1).
double chunks_between(u64 from, u64 to, unsigned k) noexcept {
    const unsigned shift = 2 * k + containers::kChunkBits;
    if (shift >= 64) return 1;
    return static_cast<double>((to >> shift) - (from >> shift)) + 1;
}

// What writing two lattices out takes, for the checks made before it is
// taken (the whole operation's, and each segment's): the result's bytes
// and its codes.
struct Need {
    double bytes = 0;
    u64 codes = 0;
};

// The members of full container f in [from, to] less those of c (of a
// coarser lattice nested in f's): a container for each chunk of f's
// lattice where c has members, at most a bitmap, or the spans between c's
// members where those are few, and f's stretches between them.
Need subtract_need(const Container& f, const Container& c, u64 from, u64 to) noexcept {
    const u64 removed = containers::count_in(c, from, to);
    if (removed == 0) return {};
    const unsigned apart = c.k - f.k;  // c's members lie 4^apart positions apart at most densely
    const double per_chunk = apart >= containers::kChunkBits / 2
                                 ? 1.0
                                 : std::ldexp(1.0, static_cast<int>(containers::kChunkBits - 2 * apart));
    const double chunks = std::min(static_cast<double>(removed), chunks_between(from, to, f.k));
    const double payload = std::min(static_cast<double>(containers::kWords * sizeof(u64)), 4 * (per_chunk + 1));
    return {CodeSet::bytes_for(0, 2 * chunks + 1, 0) + chunks * payload, containers::count_in(f, from, to) - removed};
}

// The members of a and b in [from, to], of two lattices that share none:
// as codes, or as chunks of the lattice that holds both where those are
// fewer bytes.
Need merge_need(const Container& a, const Container& b, u64 from, u64 to) noexcept {
    const u64 n = containers::count_in(a, from, to) + containers::count_in(b, from, to);
    if (n == 0) return {};
    const u64 differ = residue_of(a) ^ residue_of(b);
    const unsigned common_k = static_cast<unsigned>(std::countr_zero(differ)) / 2;  // both lie on (common_k, .)
    const double as_codes = CodeSet::bytes_for(static_cast<double>(n));
    const double as_chunks = CodeSet::bytes_for(0, 0, chunks_between(from, to, common_k));
    return {std::min(as_codes, as_chunks), n};
}

// What the building operation with `keep` writes out where a and b (of
// two lattices, neither sparse) meet in [from, to]; nothing elsewhere.
Need two_lattice_need(bool keep_a, bool keep_b, bool keep_both, const Container& a, const Container& b, u64 from,
                      u64 to) noexcept {
    const Lattices l = lattices_of(a, b);
    if (!l.nested) return keep_a && keep_b ? merge_need(a, b, from, to) : Need{};
    if (l.fine->kind != Kind::full || keep_both) return {};
    const bool keep_fine = l.fine == &a ? keep_a : keep_b;
    return keep_fine ? subtract_need(*l.fine, *l.coarse, from, to) : Need{};
}

// Whether `code` lies on the lattice of container d (and in its chunk).
bool on_lattice(const Container& d, u64 code) noexcept {
    return d.is_chunk_kind() ? d.chunk().holds(code) : (code & lattice::low_mask(d.k)) == d.key;
}

// The chunk of d's lattice that holds `code` (a code on it).
Chunk chunk_at(const Container& d, u64 code) noexcept {
    return d.is_chunk_kind() ? d.chunk() : Chunk::of(code, d.k);
}

// The positions of chunk ch in [from, to]; empty() when there is none.
struct Positions {
    ChunkRange r;
    bool empty;
};

Positions range_in(const Chunk& ch, u64 from, u64 to) noexcept {
    const u64 lo = std::max(from, ch.first_code()), hi = std::min(to, ch.last_code());
    if (lo > hi) return {{ch, 0, 0}, true};
    u32 p0 = ch.position(lo), p1 = ch.position(hi);
    if (ch.code(p0) < lo) ++p0;
    if (ch.code(p1) > hi) {
        if (p1 == 0) return {{ch, 0, 0}, true};
        --p1;
    }
    return {{ch, p0, p1}, p0 > p1};
}

// ---- runs of sparse containers -----------------------------------------------------------

// One side's sparse containers from the current one on, read as one sorted
// run of codes: [p, e) the codes not yet read of the container at `at`.
struct SparseRun {
    ContainerCursor at;
    const u64* p;
    const u64* e;

    // From the first code >= x of the (sparse) container at c.
    SparseRun(ContainerCursor c, u64 x) noexcept : at(c) {
        const Container& s = *c.get();
        p = s.codes() + (x <= s.lo ? 0 : containers::sparse::lower_bound(s, x));
        e = s.codes() + s.n;
    }
    std::size_t left() const noexcept { return static_cast<std::size_t>(e - p); }
    // Whether codes are left: in this container, or in the next one when
    // it is sparse too (the run moves on to it).
    bool more() noexcept {
        if (p != e) return true;
        const Container* next = at.peek_next();
        if (next == nullptr || next->kind != Kind::sparse) return false;
        at.advance();
        p = next->codes();
        e = p + next->n;
        return true;
    }
    // Where the walk goes on after the run: the first code not read (in
    // this container, or the first of the next); false at the set's end.
    bool resume(u64& x) noexcept {
        if (p != e) {
            x = *p;
            return true;
        }
        const Container* next = at.peek_next();
        if (next == nullptr) return false;
        x = next->lo;
        return true;
    }
};

// Steps of a merge of a and b, `steps` of them, none past the end of
// either (each step reads at most one code of each): a step compares the
// heads x and y and calls on(x, y, lt, gt), then moves on the side or
// sides whose head was not above the other's. Branch-free: the next code of
// each side is read before the comparison is known and chosen with pick(),
// so one comparison waits for the last by a few register operations, not a
// load; as that reads one code ahead, the last step is done apart.
template <class On>
inline void merge_steps(const u64*& a, const u64*& b, std::size_t steps, On on) noexcept {
    const u64* pa = a;
    const u64* pb = b;
    u64 x = *pa, y = *pb;
    for (; steps > 1; --steps) {
        const u64 xn = pa[1], yn = pb[1];
        const bool lt = x < y, gt = y < x;
        on(x, y, lt, gt);
        pa += !gt;
        pb += !lt;
        x = pick(!gt, xn, x);
        y = pick(!lt, yn, y);
    }
    const bool lt = x < y, gt = y < x;
    on(x, y, lt, gt);
    a = pa + !gt;
    b = pb + !lt;
}

// ---- building ------------------------------------------------------------------------

class Build {
public:
    Build(SetOp op, Pacer& pace) : op_(op), keep_(keep_of(op)), pace_(pace) {}

    bool only_a(const Container& a, u64 from, u64 to) {
        if (keep_.a) copy(a, from, to);
        return true;
    }
    bool only_b(const Container& b, u64 from, u64 to) {
        if (keep_.b) copy(b, from, to);
        return true;
    }
    bool both(const Container& a, const Container& b, u64 from, u64 to) {
        // (Two sparse containers never meet here: their runs are merged.)
        const bool sa = a.kind == Kind::sparse, sb = b.kind == Kind::sparse;
        if (sa) {
            explicit_against(sparse_in(a, from, to), true, b, from, to);
        } else if (sb) {
            explicit_against(sparse_in(b, from, to), false, a, from, to);
        } else if (same_lattice(a, b)) {
            if (a.kind == Kind::full && b.kind == Kind::full) {
                full_full(a, b, from, to);
            } else {
                const Container& chunky = a.is_chunk_kind() ? a : b;
                pace_.advance(chunk_work(chunky));
                const Positions at = range_in(chunky.chunk(), from, to);
                if (!at.empty) out_.append_container(containers::combine(op_, at.r, a, b));
            }
        } else {
            two_lattices(a, b, from, to);
        }
        return true;
    }

    // Both sides at sparse containers: their sparse runs merged until one
    // ends (the walk goes on from where they stopped).
    bool sparse_runs(SparseRun& a, SparseRun& b) {
        switch (op_) {
            case SetOp::union_: merge_runs<true, true, true>(a, b); break;
            case SetOp::intersection: merge_runs<false, false, true>(a, b); break;
            case SetOp::difference: merge_runs<true, false, false>(a, b); break;
            case SetOp::symmetric_difference: merge_runs<true, true, false>(a, b); break;
        }
        return true;
    }

    CodeSet finish() { return out_.finish(); }

private:
    // Codes a merge of runs keeps are written where the appender would
    // copy them to, the room it gives in its sparse container (out_ at
    // w_[0, used_), room_ of them); where it gives none, to run_ (one
    // appender call per room_ codes, at most kRun: within the first-level
    // cache).
    static constexpr std::size_t kRun = 1024;

    void flush_run() {
        if (w_ == nullptr) return;
        if (w_ == run_.data()) out_.append_sorted(run_.data(), used_);
        else out_.commit_sorted(used_);
        w_ = nullptr;
        used_ = 0;
    }

    void take_room() {
        w_ = out_.sorted_room(room_);
        if (w_ == nullptr) {
            w_ = run_.data();
            room_ = std::clamp<std::size_t>(room_, 1, kRun);
        }
    }

    // kA, kB, kBoth: whether codes only in a, only in b, in both are kept.
    // A container's codes left that all lie below the other side's head go
    // on (or not) in one piece; elsewhere rounds of merge steps, each as
    // long as both containers and run_ allow.
    template <bool kA, bool kB, bool kBoth>
    void merge_runs(SparseRun& a, SparseRun& b) {
        while (a.more() && b.more()) {
            if (a.e[-1] < *b.p || b.e[-1] < *a.p) {
                const bool below_a = a.e[-1] < *b.p;
                SparseRun& r = below_a ? a : b;
                pace_.advance(r.left());
                if (below_a ? kA : kB) {
                    flush_run();
                    out_.append_sorted(r.p, r.left());
                }
                r.p = r.e;
                continue;
            }
            if (used_ == room_) flush_run();
            if (w_ == nullptr) take_room();
            const std::size_t steps = std::min({a.left(), b.left(), room_ - used_});
            pace_.advance(steps);
            u64* w = w_ + used_;
            merge_steps(a.p, b.p, steps, [&w](u64 x, u64 y, bool lt, bool gt) {
                *w = pick(lt, x, y);
                w += (kA & lt) | (kB & gt) | (kBoth & !(lt | gt));
            });
            used_ = static_cast<std::size_t>(w - w_);
        }
        flush_run();
    }

    void copy(const Container& c, u64 from, u64 to) {
        if (c.kind == Kind::sparse) {
            const Codes s = sparse_in(c, from, to);
            pace_.advance(s.n);
            out_.append_sorted(s.p, s.n);
            return;
        }
        pace_.advance(c.kind == Kind::full ? 1 : c.n);
        out_.append_container(from <= c.lo && to >= c.hi ? containers::clone(c) : containers::restrict(c, from, to));
    }

    // Two overlapping stretches of one lattice: every member from the
    // lower start to the higher end is in one of them, those from the
    // higher start to the lower end in both.
    void full_full(const Container& a, const Container& b, u64 from, u64 to) {
        pace_.advance();
        const unsigned k = a.k;
        const u64 r = a.key;
        const u64 lo_both = std::max({a.lo, b.lo, from}), hi_both = std::min({a.hi, b.hi, to});
        auto run = [&](u64 lo, u64 hi) {
            if (lo <= hi) out_.append_run(lo, hi, k, r);
        };
        const Container& first = a.lo <= b.lo ? a : b;  // the one that starts lower
        const Container& last = a.hi >= b.hi ? a : b;   // the one that ends higher
        const bool keep_first = &first == &a ? keep_.a : keep_.b;
        const bool keep_last = &last == &a ? keep_.a : keep_.b;
        if (keep_.both && keep_first && keep_last) {  // the union
            run(std::max(from, first.lo), std::min(to, last.hi));
            return;
        }
        if (keep_first && first.lo < lo_both) run(std::max(from, first.lo), lo_both - 1);
        if (keep_.both) run(lo_both, hi_both);
        if (keep_last && last.hi > hi_both) run(hi_both + 1, std::min(to, last.hi));
    }

    // a and b of two lattices, neither sparse, in the segment [from, to].
    void two_lattices(const Container& a, const Container& b, u64 from, u64 to) {
        const Lattices l = lattices_of(a, b);
        const Container& fine = *l.fine;
        const Container& coarse = *l.coarse;
        const bool fine_is_a = &fine == &a;
        if (!l.nested) {
            // No member in common: each side's part as it is, or both
            // written out in one ascending stream.
            pace_.advance();
            if (keep_.a && keep_.b) merge_members(a, b, from, to);
            else if (keep_.a) copy(a, from, to);
            else if (keep_.b) copy(b, from, to);
            return;
        }
        if (fine.kind != Kind::full) {
            // The segment lies in the fine side's one chunk: the kernels
            // take the coarse side's members there as bits.
            pace_.advance(kChunkWork);
            const Positions at = range_in(fine.chunk(), from, to);
            if (!at.empty) out_.append_container(containers::combine(op_, at.r, a, b));
            return;
        }
        // The fine side is full: every coarse member here is one of its members.
        pace_.advance();
        const bool keep_fine = fine_is_a ? keep_.a : keep_.b;
        if (keep_.both) {
            // Union: the fine side; intersection: the coarse side.
            copy(keep_fine ? fine : coarse, from, to);
            return;
        }
        // The fine side less the coarse one (a difference or the symmetric
        // one); the coarse side less the fine one is empty.
        if (keep_fine) subtract_coarse(fine, coarse, from, to);
    }

    // The members of full container f in [from, to] less those of c, of a
    // coarser lattice nested in f's: f's stretches between the chunks of
    // f's lattice where c has members go on as they are; each such chunk is
    // combined as bits. The chunks that take containers are counted and
    // their bytes checked before the first is made (each takes at most a
    // bitmap, or the spans between c's members where those are few).
    void subtract_coarse(const Container& f, const Container& c, u64 from, u64 to) {
        const Need need = subtract_need(f, c, from, to);
        if (need.bytes == 0) {
            copy(f, from, to);
            return;
        }
        require_memory(need.bytes, "codes of a region left after removing those of a coarser lattice", need.codes);
        u64 cur = from, x;
        while (cur <= to && containers::first_at_or_after(c, cur, x) && x <= to) {
            const Positions at = range_in(Chunk::of(x, f.k), cur, to);
            if (at.r.from() > cur) copy(f, cur, at.r.from() - 1);
            pace_.advance(kChunkWork);
            out_.append_container(containers::combine(SetOp::difference, at.r, f, c));
            if (at.r.to() >= to) return;
            cur = at.r.to() + 1;
        }
        if (cur <= to) copy(f, cur, to);
    }

    // The members of a and b in [from, to], of two lattices that share
    // none, in one ascending stream of codes: unavoidable, as no container
    // holds two lattices' members apart from codes and chunk bits. The
    // result's bytes are checked first (as codes, or as chunks of the
    // lattice that holds both where those are fewer bytes), and the stream
    // goes to the result a block at a time, the pacer told of every block.
    void merge_members(const Container& a, const Container& b, u64 from, u64 to) {
        const Need need = merge_need(a, b, from, to);
        if (need.codes == 0) return;
        require_memory(need.bytes, "codes of two lattices written out to combine them", need.codes);
        constexpr std::size_t kBlock = 4096;
        buf_.resize(kBlock);
        u64 xa = 0, xb = 0;
        bool ha = containers::first_at_or_after(a, from, xa) && xa <= to;
        bool hb = containers::first_at_or_after(b, from, xb) && xb <= to;
        auto next = [to](const Container& c, u64& x) {
            return x != kTop && containers::first_at_or_after(c, x + 1, x) && x <= to;
        };
        std::size_t used = 0;
        while (ha || hb) {
            const bool take_a = ha && (!hb || xa < xb);
            if (take_a) {
                buf_[used++] = xa;
                ha = next(a, xa);
            } else {
                buf_[used++] = xb;
                hb = next(b, xb);
            }
            if (used == kBlock) {
                pace_.advance(kBlock);
                out_.append_sorted(buf_.data(), used);
                used = 0;
            }
        }
        if (used != 0) out_.append_sorted(buf_.data(), used);
    }

    // Two sorted arrays merged branch-free: each step writes the smaller
    // head and moves the output on when that code is kept.
    void merge(Codes a, Codes b) {
        pace_.advance(a.n + b.n);
        buf_.resize(a.n + b.n);
        u64* w = buf_.data();
        std::size_t i = 0, j = 0;
        while (i < a.n && j < b.n) {
            const u64 x = a.p[i], y = b.p[j];
            const bool lt = x < y, gt = y < x;
            *w = pick(lt, x, y);
            w += (keep_.a & lt) | (keep_.b & gt) | (keep_.both & !(lt | gt));
            i += !gt;
            j += !lt;
        }
        // (An empty side may have no codes at all: nothing copied then.)
        if (keep_.a && i < a.n) {
            std::memcpy(w, a.p + i, (a.n - i) * sizeof(u64));
            w += a.n - i;
        }
        if (keep_.b && j < b.n) {
            std::memcpy(w, b.p + j, (b.n - j) * sizeof(u64));
            w += b.n - j;
        }
        out_.append_sorted(buf_.data(), static_cast<std::size_t>(w - buf_.data()));
    }

    // Explicit codes e (side a when e_is_a) against lattice container d, in
    // the segment [from, to].
    void explicit_against(Codes e, bool e_is_a, const Container& d, u64 from, u64 to) {
        const bool keep_e = e_is_a ? keep_.a : keep_.b;
        const bool keep_d = e_is_a ? keep_.b : keep_.a;
        pace_.advance(e.n * 8);
        if (!keep_d) {
            buf_.clear();
            for (std::size_t i = 0; i < e.n; ++i)
                if (containers::contains(d, e.p[i]) ? keep_.both : keep_e) buf_.push_back(e.p[i]);
            out_.append_sorted(buf_.data(), buf_.size());
            return;
        }
        // Where d holds not many more members than e has codes, both go as
        // codes through one merge (splitting d at every code of e off its
        // lattice would cost a container each).
        if (const u64 nd = containers::count_in(d, from, to); nd <= 8 * u64{e.n} + 64) {
            const std::vector<u64> dm = members_in(d, from, to, pace_);
            const Codes dc{dm.data(), dm.size()};
            if (e_is_a) merge(e, dc);
            else merge(dc, e);
            return;
        }
        // d's members go on, joined by e's codes on its lattice chunk by
        // chunk, split at e's codes off it.
        u64 cur = from;
        bool done = false;
        std::vector<std::uint16_t> pos;
        std::size_t i = 0;
        while (i < e.n && !done) {
            const u64 x = e.p[i];
            const Chunk ch = chunk_at(d, x);
            if (!on_lattice(d, x)) {
                if (x > cur) copy(d, cur, x - 1);
                if (keep_e) out_.push_back(x);
                if (x == kTop) done = true;
                cur = x + 1;
                ++i;
                continue;
            }
            std::size_t j = i;
            pos.clear();
            while (j < e.n && ch.holds(e.p[j])) pos.push_back(static_cast<std::uint16_t>(ch.position(e.p[j++])));
            // Up to the next code of e that the chunk does not hold (off the
            // lattice: it splits d there; or beyond the chunk).
            const u64 upto = j < e.n ? std::min(to, e.p[j] - 1) : to;
            const ChunkRange r = range_in(ch, cur, upto).r;  // holds the codes in pos
            if (r.from() > cur) copy(d, cur, r.from() - 1);
            Owned t = containers::from_positions(ch, pos.data(), static_cast<u32>(pos.size()));
            out_.append_container(e_is_a ? containers::combine(op_, r, *t, d) : containers::combine(op_, r, d, *t));
            if (r.to() >= to) done = true;
            else cur = r.to() + 1;
            i = j;
        }
        if (!done && cur <= to) copy(d, cur, to);
    }

    SetOp op_;
    Keep keep_;
    Pacer& pace_;
    CodeSet::Appender out_;
    std::vector<u64> buf_;
    std::vector<u64> run_ = std::vector<u64>(kRun);
    u64* w_ = nullptr;  // where the merge writes: run_ or the appender's room
    std::size_t room_ = 0, used_ = 0;
};

// ---- what writing out takes ---------------------------------------------------------

// The bytes of everything a building operation writes out where two
// lattices meet, summed over the whole walk before any of it is made: a
// result of many such segments (two regions of chunks on two lattices)
// is refused with its sizes at once, not after it has taken what there
// was. The walk reads containers only: sparse runs are passed over whole.
class Measure {
public:
    Measure(SetOp op, Pacer& pace) : keep_(keep_of(op)), pace_(pace) {}
    bool only_a(const Container&, u64, u64) { return true; }
    bool only_b(const Container&, u64, u64) { return true; }
    bool both(const Container& a, const Container& b, u64 from, u64 to) {
        pace_.advance();
        if (a.kind == Kind::sparse || b.kind == Kind::sparse || same_lattice(a, b)) return true;
        const Need n = two_lattice_need(keep_.a, keep_.b, keep_.both, a, b, from, to);
        need_.bytes += n.bytes;
        need_.codes += n.codes;
        return true;
    }
    bool sparse_runs(SparseRun& a, SparseRun& b) {
        for (SparseRun* r : {&a, &b})
            while (r->more()) {
                pace_.advance();
                r->p = r->e;
            }
        return true;
    }
    const Need& need() const noexcept { return need_; }

private:
    Keep keep_;
    Pacer& pace_;
    Need need_;
};

// ---- counting --------------------------------------------------------------------------

// Codes common to a and b, segment by segment; with stop, 1 at the first.
class Common {
public:
    Common(bool stop, Pacer& pace) : stop_(stop), pace_(pace) {}

    bool only_a(const Container&, u64, u64) { return true; }
    bool only_b(const Container&, u64, u64) { return true; }
    bool both(const Container& a, const Container& b, u64 from, u64 to) {
        count_ += common(a, b, from, to);
        return !(stop_ && count_ != 0);
    }
    u64 count() const noexcept { return count_; }

    // Both sides at sparse containers: the codes their runs share, counted
    // until one run ends; with stop, until the first.
    bool sparse_runs(SparseRun& a, SparseRun& b) {
        // With stop, the first steps look at each code (a common code of
        // two overlapping sets is most often among them), then rounds start
        // short and double.
        std::size_t most = containers::kSparseCap;
        if (stop_) {
            most = 32;
            pace_.advance(16);
            for (int i = 0; i < 16 && a.p != a.e && b.p != b.e; ++i) {
                const u64 x = *a.p, y = *b.p;
                if (x == y) {
                    count_ = 1;
                    return false;
                }
                a.p += x < y;
                b.p += y < x;
            }
        }
        while (a.more() && b.more()) {
            if (a.e[-1] < *b.p || b.e[-1] < *a.p) {
                SparseRun& r = a.e[-1] < *b.p ? a : b;
                pace_.advance(r.left());
                r.p = r.e;
                continue;
            }
            const std::size_t steps = std::min({a.left(), b.left(), most});
            most = std::min<std::size_t>(2 * most, containers::kSparseCap);
            pace_.advance(steps);
            u64 n = 0;
            merge_steps(a.p, b.p, steps, [&n](u64, u64, bool lt, bool gt) { n += !(lt | gt); });
            count_ += n;
            // With stop, the round's count is only looked at when it ends:
            // a branch in the steps would cost more than the rest of a round.
            if (stop_ && count_ != 0) {
                count_ = 1;
                return false;
            }
        }
        return true;
    }

    u64 common(const Container& a, const Container& b, u64 from, u64 to) {
        // (Two sparse containers never meet here: their runs are merged.)
        const bool sa = a.kind == Kind::sparse, sb = b.kind == Kind::sparse;
        if (sa) return lookups(sparse_in(a, from, to), b);
        if (sb) return lookups(sparse_in(b, from, to), a);
        if (same_lattice(a, b)) {
            if (a.kind == Kind::full && b.kind == Kind::full) {
                pace_.advance();
                return containers::count_in(a, std::max(from, b.lo), std::min(to, b.hi));
            }
            const Container& chunky = a.is_chunk_kind() ? a : b;
            pace_.advance(chunk_work(chunky));
            const Positions at = range_in(chunky.chunk(), from, to);
            return at.empty ? 0 : containers::count_common(at.r, a, b, stop_);
        }
        // Two lattices: nothing in common unless nested; then the coarse
        // side's members where the fine side is full, else within the
        // fine side's one chunk, as bits.
        const Lattices l = lattices_of(a, b);
        pace_.advance();
        if (!l.nested) return 0;
        if (l.fine->kind == Kind::full) {
            const u64 n = containers::count_in(*l.coarse, from, to);
            return stop_ ? n != 0 : n;
        }
        pace_.advance(kChunkWork);
        const Positions at = range_in(l.fine->chunk(), from, to);
        return at.empty ? 0 : containers::count_common(at.r, a, b, stop_);
    }

private:
    u64 lookups(Codes e, const Container& d) {
        pace_.advance(e.n * 8);
        u64 n = 0;
        for (std::size_t i = 0; i < e.n; ++i) {
            if (containers::contains(d, e.p[i])) {
                if (stop_) return 1;
                ++n;
            }
        }
        return n;
    }

    bool stop_;
    Pacer& pace_;
    u64 count_ = 0;
};

// a ⊆ b: no member of a alone, and every segment of both has all of a's
// members in common.
class Subset {
public:
    explicit Subset(Pacer& pace) : common_(false, pace), pace_(pace) {}
    bool only_a(const Container& a, u64 from, u64 to) {
        result_ = containers::count_in(a, from, to) == 0;
        return result_;
    }
    bool only_b(const Container&, u64, u64) { return true; }
    bool both(const Container& a, const Container& b, u64 from, u64 to) {
        result_ = common_.common(a, b, from, to) == containers::count_in(a, from, to);
        return result_;
    }
    // Both sides at sparse containers: every code of a's run must meet its
    // equal in b's run; the first that b's run passes by ends the walk.
    bool sparse_runs(SparseRun& a, SparseRun& b) {
        while (a.more() && b.more()) {
            if (b.e[-1] < *a.p) {
                pace_.advance(b.left());
                b.p = b.e;
                continue;
            }
            // Every code of b before its head is below a's head or one of
            // a's codes already met: a's codes below b's head are not in b.
            if (a.e[-1] < *b.p) return result_ = false;
            // b's head moves on at every step, a's only on a match; a's
            // next code is read ahead and chosen with pick().
            const std::size_t steps = std::min(a.left(), b.left());
            pace_.advance(steps);
            const u64* pa = a.p;
            const u64* pb = b.p;
            u64 x = *pa;
            for (std::size_t i = 1; i < steps; ++i) {
                const u64 xn = pa[1], y = *pb++;
                if (x < y) return result_ = false;  // x is not in b
                const bool met = x == y;
                pa += met;
                x = pick(met, xn, x);
            }
            if (x < *pb) return result_ = false;
            a.p = pa + (x == *pb);
            b.p = pb + 1;
        }
        return true;
    }
    bool result() const noexcept { return result_; }

private:
    Common common_;
    Pacer& pace_;
    bool result_ = true;
};

// ---- the walk ---------------------------------------------------------------------------

template <class Policy>
void sweep(const CodeSet& a, const CodeSet& b, Policy& p) {
    ContainerCursor ca(a), cb(b);
    u64 x = 0;
    for (;;) {
        const Container* A = ca.get();
        const Container* B = cb.get();
        while (A != nullptr && A->hi < x) {
            ca.advance();
            A = ca.get();
        }
        while (B != nullptr && B->hi < x) {
            cb.advance();
            B = cb.get();
        }
        if (A == nullptr && B == nullptr) return;
        // Both at sparse containers: their runs merged, then on from the
        // first code either left unread.
        if (A != nullptr && B != nullptr && A->kind == Kind::sparse && B->kind == Kind::sparse) {
            SparseRun ra(ca, x), rb(cb, x);
            if (!p.sparse_runs(ra, rb)) return;
            ca = ra.at;
            cb = rb.at;
            u64 xa = 0, xb = 0;
            const bool more_a = ra.resume(xa), more_b = rb.resume(xb);
            if (!more_a && !more_b) return;
            x = !more_a ? xb : !more_b ? xa : std::min(xa, xb);
            continue;
        }
        const u64 sa = A ? std::max(A->lo, x) : 0, sb = B ? std::max(B->lo, x) : 0;
        u64 to;
        // Two overlapping containers of one chunk go to their kernel whole,
        // from the first member of either to the last of both, when nothing
        // else of either set lies in that stretch: a chunk is not cut into
        // pieces that would have to be put together again.
        if (A != nullptr && B != nullptr && A->lo <= B->hi && B->lo <= A->hi && same_chunk(*A, *B)) {
            const u64 far = std::max(A->hi, B->hi);
            const Container* na = ca.peek_next();
            const Container* nb = cb.peek_next();
            if ((na == nullptr || na->lo > far) && (nb == nullptr || nb->lo > far)) {
                if (!p.both(*A, *B, std::min(sa, sb), far)) return;
                if (far == kTop) return;
                x = far + 1;
                continue;
            }
        }
        // A chunk container inside a full stretch of its lattice that
        // covers the rest of its chunk: the chunk goes to the kernel whole
        // (after the stretch's part below it), for the same reason.
        if (A != nullptr && B != nullptr && A->lo <= B->hi && B->lo <= A->hi) {
            const bool a_full = A->kind == Kind::full;
            const Container& f = a_full ? *A : *B;
            const Container& c = a_full ? *B : *A;
            u64 first, last;
            if (f.kind == Kind::full && c.is_chunk_kind() && covers_chunk(f, c, x, first, last)) {
                const Container* after = (a_full ? cb : ca).peek_next();
                if (after == nullptr || after->lo > last) {
                    const u64 below = std::max(x, f.lo);
                    if (below < first && !(a_full ? p.only_a(f, below, first - 1) : p.only_b(f, below, first - 1))) return;
                    if (!p.both(*A, *B, first, last)) return;
                    if (last == kTop) return;
                    x = last + 1;
                    continue;
                }
            }
        }
        if (A != nullptr && (B == nullptr || sa < sb)) {
            to = B != nullptr ? std::min(A->hi, sb - 1) : A->hi;
            if (!p.only_a(*A, sa, to)) return;
        } else if (B != nullptr && (A == nullptr || sb < sa)) {
            to = A != nullptr ? std::min(B->hi, sa - 1) : B->hi;
            if (!p.only_b(*B, sb, to)) return;
        } else {
            to = std::min(A->hi, B->hi);
            if (!p.both(*A, *B, sa, to)) return;
        }
        if (to == kTop) return;
        x = to + 1;
    }
}

// Whether a set holds containers of more than one lattice, or codes of
// another lattice besides its stretches and chunks: where neither set
// does and both are on one lattice, no segment meets two lattices.
bool lattice_of(const CodeSet& s, bool& any, unsigned& k, u64& r) {
    bool one = true;
    s.for_each_container([&](const Container& c) {
        if (!one || c.kind == Kind::sparse) return;
        const u64 cr = residue_of(c);
        if (!any) {
            any = true;
            k = c.k;
            r = cr;
        } else if (c.k != k || cr != r) {
            one = false;
        }
    });
    return one;
}

CodeSet build(SetOp op, const CodeSet& a, const CodeSet& b, const Poll& poll) {
    Pacer pace(poll);
    {
        // Two lattices meet somewhere: what writing them out takes, first.
        bool any = false;
        unsigned k = 0;
        u64 r = 0;
        if (!lattice_of(a, any, k, r) || !lattice_of(b, any, k, r)) {
            Measure m(op, pace);
            sweep(a, b, m);
            require_memory(m.need().bytes, "codes of two lattices written out to combine them", m.need().codes);
        }
    }
    Build p(op, pace);
    sweep(a, b, p);
    return p.finish();
}

}  // namespace

CodeSet set_union(const CodeSet& a, const CodeSet& b, const Poll& poll) { return build(SetOp::union_, a, b, poll); }
CodeSet set_intersection(const CodeSet& a, const CodeSet& b, const Poll& poll) {
    return build(SetOp::intersection, a, b, poll);
}
CodeSet set_difference(const CodeSet& a, const CodeSet& b, const Poll& poll) {
    return build(SetOp::difference, a, b, poll);
}
CodeSet set_symmetric_difference(const CodeSet& a, const CodeSet& b, const Poll& poll) {
    return build(SetOp::symmetric_difference, a, b, poll);
}

std::uint64_t intersection_size(const CodeSet& a, const CodeSet& b, const Poll& poll) {
    Pacer pace(poll);
    Common p(false, pace);
    sweep(a, b, p);
    return p.count();
}

std::uint64_t union_size(const CodeSet& a, const CodeSet& b, const Poll& poll) {
    return a.size() + b.size() - intersection_size(a, b, poll);
}

// The first steps of a merge of the two sets' first containers (both not
// empty). For is_subset (stop_at_met false): a code of a below b's next
// one shows that a is no subset of b (Opening::apart); a's first code below
// b's is the one test made of containers that are not both sparse. For
// intersects: a code both have shows that they meet (Opening::met).
// Opening::open when the first steps tell neither. Two sets of random codes
// most often tell at once, before a walk is set up.
enum class Opening { apart, met, open };

Opening opening(const CodeSet& a, const CodeSet& b, bool stop_at_met) noexcept {
    const Container& ca = *ContainerCursor(a).get();
    const Container& cb = *ContainerCursor(b).get();
    if (ca.kind != Kind::sparse || cb.kind != Kind::sparse)
        return !stop_at_met && ca.lo < cb.lo ? Opening::apart : Opening::open;
    const u64 *pa = ca.codes(), *ea = pa + ca.n, *pb = cb.codes(), *eb = pb + cb.n;
    for (int i = 0; i < 16 && pa != ea && pb != eb; ++i) {
        if (*pa == *pb) {
            if (stop_at_met) return Opening::met;
            ++pa, ++pb;
        } else if (*pa < *pb) {
            // Every code of b before pb is below *pa: *pa is not in b.
            if (!stop_at_met) return Opening::apart;
            ++pa;
        } else {
            ++pb;
        }
    }
    return Opening::open;
}

bool is_subset(const CodeSet& a, const CodeSet& b, const Poll& poll) {
    if (a.size() > b.size()) return false;
    if (a.empty()) return true;
    if (opening(a, b, false) == Opening::apart) return false;
    Pacer pace(poll);
    Subset p(pace);
    sweep(a, b, p);
    return p.result();
}

bool intersects(const CodeSet& a, const CodeSet& b, const Poll& poll) {
    if (a.empty() || b.empty()) return false;
    if (opening(a, b, true) == Opening::met) return true;
    Pacer pace(poll);
    Common p(true, pace);
    sweep(a, b, p);
    return p.count() != 0;
}

bool operator==(const CodeSet& a, const CodeSet& b) {
    return a.size() == b.size() && is_subset(a, b);
}

}  // namespace quadrel
