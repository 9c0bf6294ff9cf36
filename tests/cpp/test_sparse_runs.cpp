// Runs of sparse containers: the set algebra's merge of both sides' sparse
// containers as two runs of codes (crossing container boundaries, stopping
// where either side reaches a container of another kind), and the
// appender's packing of codes as they come, which must give the layout
// that building from all the codes at once gives, however they are sliced.
// Every case against a model (sorted vectors); each result's layout
// against its normalized() form where it is settled; allocation failure at
// every allocation of a merge leaves the operands as they were.
// Standalone: prints "N passed, M failed".
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <new>
#include <random>
#include <tuple>
#include <vector>

#include "check.hpp"
#include "core/code_set.hpp"
#include "core/containers/kinds.hpp"
#include "core/lattice.hpp"
#include "failing_new.hpp"

using quadrel::CodeSet;
using quadrel::containers::Kind;
using u64 = std::uint64_t;
namespace lattice = quadrel::lattice;
namespace containers = quadrel::containers;

namespace {

using Ref = std::vector<u64>;

Ref sorted(std::vector<u64> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

bool same(const CodeSet& s, const Ref& ref) {
    return s.check_invariants() && s.size() == ref.size() && std::equal(s.begin(), s.end(), ref.begin(), ref.end());
}

// The containers as (kind, lo, hi, count, payload elements): equal layouts
// give equal lists.
using Piece = std::tuple<Kind, u64, u64, u64, std::uint32_t>;
std::vector<Piece> layout(const CodeSet& s) {
    std::vector<Piece> out;
    s.for_each_container([&](const CodeSet::Container& c) { out.emplace_back(c.kind, c.lo, c.hi, c.count, c.n); });
    return out;
}

bool kinds_seen[containers::kKinds] = {};

void note_kinds(const CodeSet& s) {
    s.for_each_container([](const CodeSet::Container& c) { kinds_seen[static_cast<int>(c.kind)] = true; });
}

// n members of lattice (k, r) from the first at or above `from`.
std::vector<u64> chain(u64 from, unsigned k, u64 r, std::size_t n) {
    std::vector<u64> v;
    u64 x = from;
    if (!lattice::next_member(x, k, r)) return v;
    for (std::size_t i = 0; i < n; ++i) {
        v.push_back(x);
        if (!lattice::member_after(x, k, r)) break;
    }
    return v;
}

// Pieces of each kind that bulk building makes, placed at `at`: a few
// codes scattered over one chunk at uneven steps (array), three stretches of one chunk
// (spans), most of a chunk at random (bitmap), a lattice stretch across
// chunks (full), a box of level-32 cells inside one chunk (product), two
// thirds of a chunk's first quarter at random (packed).
std::vector<u64> piece(int kind, u64 at, std::mt19937_64& rng) {
    std::vector<u64> v;
    at &= ~lattice::kAllFieldBits;  // a chunk with no hole positions
    switch (kind % 6) {
        case 0:
            at &= ~u64{0xFFFF};
            for (u64 i = 0; i < 200; ++i) v.push_back(at + 300 * i + rng() % 5);
            break;
        case 1:
            at &= ~u64{0xFFFF};
            for (u64 i = 0; i < 9000; ++i) v.push_back(at + i + 10 * (i / 3000));
            break;
        case 2:
            for (u64 i = 0; i < 65536; ++i)
                if (rng() % 3 != 0) v.push_back((at & ~u64{0xFFFF}) + i);
            break;
        case 3: v = chain(at & ~lattice::low_mask(11), 11, 0, 70000); break;
        case 5:
            for (u64 i = 0; i < 16384; ++i)
                if (rng() % 3 != 0) v.push_back((at & ~u64{0xFFFF}) + i);
            break;
        default:
            // Cells 3..40 of both axes of a level-32 chunk: every code whose
            // even and odd bits (the two axes' offsets) both lie in a range.
            for (u64 p = 0; p < 65536; ++p) {
                u64 x = 0, y = 0;
                for (unsigned b = 0; b < 8; ++b) {
                    x |= ((p >> (2 * b)) & 1) << b;
                    y |= ((p >> (2 * b + 1)) & 1) << b;
                }
                if (x >= 3 && x < 40 && y >= 5 && y < 30) v.push_back((at & ~u64{0xFFFF}) + p);
            }
            break;
    }
    return v;
}

std::vector<u64> random_codes(std::mt19937_64& rng, std::size_t n) {
    std::vector<u64> v(n);
    for (u64& c : v) c = rng();
    return v;
}

CodeSet build(const Ref& v) { return CodeSet::from_sorted_unique(v.data(), v.size()); }

CodeSet set_op(const CodeSet& a, const CodeSet& b, int op) {
    if (op == 0) return set_union(a, b);
    if (op == 1) return set_intersection(a, b);
    if (op == 2) return set_difference(a, b);
    return set_symmetric_difference(a, b);
}

Ref ref_op(const Ref& a, const Ref& b, int op) {
    Ref r;
    auto out = std::back_inserter(r);
    if (op == 0) std::set_union(a.begin(), a.end(), b.begin(), b.end(), out);
    if (op == 1) std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), out);
    if (op == 2) std::set_difference(a.begin(), a.end(), b.begin(), b.end(), out);
    if (op == 3) std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), out);
    return r;
}

// Every operation, count and predicate of a and b against the model; a
// settled result has the layout a fresh build of its codes gives.
void check_pair(const Ref& ra, const Ref& rb) {
    const CodeSet a = build(ra), b = build(rb);
    CHECK(same(a, ra) && same(b, rb));
    note_kinds(a);
    note_kinds(b);
    for (int op = 0; op < 4; ++op) {
        const CodeSet r = set_op(a, b, op);
        const Ref want = ref_op(ra, rb, op);
        CHECK(same(r, want));
        if (r.settled()) CHECK(layout(r) == layout(build(want)));
    }
    const std::size_t common = ref_op(ra, rb, 1).size();
    CHECK(intersection_size(a, b) == common);
    CHECK(intersects(a, b) == (common != 0));
    CHECK(is_subset(a, b) == (common == ra.size()));
    CHECK(is_subset(b, a) == (common == rb.size()));
    CHECK((a == b) == (ra == rb));
    ++check::passed;
}

// Two sets of random codes spread over many sparse containers, sharing
// about half, with pieces of every other kind placed among them on either
// side (inside the range of the other side's sparse containers, or over
// the same codes on both sides); codes at both ends of the code space;
// sets of one code.
void test_merges() {
    std::mt19937_64 rng(7);
    for (int mix = 0; mix < 36; ++mix) {
        std::vector<u64> shared = random_codes(rng, 1500 + rng() % 3000);
        std::vector<u64> va = random_codes(rng, 2000), vb = random_codes(rng, 2000 + rng() % 500);
        va.insert(va.end(), shared.begin(), shared.end());
        vb.insert(vb.end(), shared.begin(), shared.end());
        // Pieces of another kind: on a only, b only, or both (the same, or
        // one of them moved within its chunk).
        const u64 at = rng();
        const std::vector<u64> p = piece(mix, at, rng), q = piece(mix / 5 + mix, at + (mix % 3) * 40, rng);
        if (mix % 4 != 3) va.insert(va.end(), p.begin(), p.end());
        if (mix % 4 != 0) vb.insert(vb.end(), q.begin(), q.end());
        if (mix % 6 == 5) {
            // The ends of the code space.
            for (u64 c : {u64{0}, u64{1}, u64{2}, ~u64{0}, ~u64{0} - 1}) {
                va.push_back(c);
                if (c % 2 == 0) vb.push_back(c);
            }
        }
        check_pair(sorted(va), sorted(vb));
    }
    std::vector<u64> many = random_codes(rng, 5000);
    many.push_back(0);
    many.push_back(~u64{0});
    const Ref big = sorted(many);
    for (const u64 one : {u64{0}, ~u64{0}, big[2500], big[2500] + 1}) {
        check_pair({one}, big);
        check_pair(big, {one});
        check_pair({one}, {one});
        check_pair({one}, {one ^ 1});
    }
    check_pair({}, big);
    check_pair(big, {});
    // One side's sparse run ends in a container of another kind while the
    // other side's goes on: a dense chunk in the middle of a's codes only.
    {
        std::vector<u64> va = random_codes(rng, 3000), vb = random_codes(rng, 3000);
        const Ref mid = sorted(va);
        const std::vector<u64> p = piece(1, mid[1500], rng);
        va.insert(va.end(), p.begin(), p.end());
        check_pair(sorted(va), sorted(vb));
    }
    CHECK(std::all_of(std::begin(kinds_seen), std::end(kinds_seen), [](bool seen) { return seen; }));
    ++check::passed;
}

// The sorted codes `base` and, after three of them (by rank, `at`):
// `first` codes of one chunk (lattice 0), 12 more of one chunk (fewer than
// a stretch), and 16 in a chunk of lattice 11; all sorted.
Ref with_stretches(const Ref& base, u64 first, const std::array<std::size_t, 3>& at) {
    std::vector<u64> v = base;
    for (u64 i = 0; i < first; ++i) v.push_back(base[at[0]] + 1 + 3 * i);
    for (u64 i = 0; i < 12; ++i) v.push_back(base[at[1]] + 1 + 5 * i);
    for (u64 i = 0; i < 16; ++i) v.push_back((base[at[2]] & ~lattice::low_mask(11)) + lattice::stride_of(11) * (1 + 7 * i));
    return sorted(v);
}

// The layout does not depend on how the codes are handed to the appender:
// in slices of any size, one by one, or all at once. The codes hold
// stretches of one chunk that cross the slices' edges, stretches that reach
// the last code handed so far, and codes that a chunk's piece appended
// after them gathers.
void test_slicing() {
    std::mt19937_64 rng(11);
    const Ref base = sorted(random_codes(rng, 3000));
    const Ref all = with_stretches(base, 20, {500, 1000, 2000});
    const std::vector<Piece> want = layout(build(all));
    for (const std::size_t slice : {std::size_t{1}, std::size_t{2}, std::size_t{14}, std::size_t{15}, std::size_t{16},
                                    std::size_t{17}, std::size_t{255}, std::size_t{256}, std::size_t{1000}}) {
        CodeSet::Appender ap;
        for (std::size_t i = 0; i < all.size(); i += slice) ap.append_sorted(all.data() + i, std::min(slice, all.size() - i));
        const CodeSet s = ap.finish();
        CHECK(same(s, all) && layout(s) == want);
    }
    {
        CodeSet::Appender ap;
        for (const u64 c : all) ap.push_back(c);
        const CodeSet s = ap.finish();
        CHECK(same(s, all) && layout(s) == want);
    }
    // A full stretch of chunk C after codes that C holds: they join its
    // container, whether they came in the same slice as the codes before
    // them or in slices of their own.
    const u64 chunk = base[1500] & ~lattice::kAllFieldBits & ~u64{0xFFFF};
    std::vector<u64> before(base.begin(), std::lower_bound(base.begin(), base.end(), chunk));
    for (u64 i = 0; i < 12; ++i) before.push_back(chunk + 2 * i);
    std::vector<Piece> first;
    for (const std::size_t slice : {before.size(), std::size_t{1}, std::size_t{7}, std::size_t{16}}) {
        CodeSet::Appender ap;
        for (std::size_t i = 0; i < before.size(); i += slice)
            ap.append_sorted(before.data() + i, std::min(slice, before.size() - i));
        ap.append_run(chunk + 100, chunk + 5000, 0, 0);
        const CodeSet s = ap.finish();
        Ref ref = before;
        for (u64 c = chunk + 100; c <= chunk + 5000; ++c) ref.push_back(c);
        CHECK(same(s, ref));
        CHECK(s.container_count() >= 2 && std::get<2>(layout(s).back()) == chunk + 5000 &&
              std::get<1>(layout(s).back()) == chunk);  // the chunk's container starts at its first gathered code
        if (first.empty()) first = layout(s);
        CHECK(layout(s) == first);
    }
    ++check::passed;
}

// Codes written in place (sorted_room, then commit_sorted) give the layout
// that append_sorted of the same codes gives: commits of none, of one, of
// fewer codes than wait to be packed, of as many and more, and of all the
// room; where the room is given (codes plainly apart so far) and where it
// is not (a small room left in the sparse container, codes of one chunk
// waiting), and commits whose codes fail the test of codes plainly apart
// (the stretches of one chunk), which go as append_sorted takes them.
void test_room() {
    std::mt19937_64 rng(12);
    const Ref all = with_stretches(sorted(random_codes(rng, 5000)), 40, {700, 1800, 3000});
    const std::vector<Piece> want = layout(build(all));
    // (A room holds at most kSparseCap - 15 codes: 241 is all of it.)
    for (const std::size_t most : {std::size_t{1}, std::size_t{14}, std::size_t{15}, std::size_t{16}, std::size_t{100},
                                   std::size_t{241}}) {
        CodeSet::Appender ap;
        std::size_t i = 0, rooms = 0, none = 0, turn = 0;
        while (i < all.size()) {
            std::size_t room = 0;
            u64* w = ap.sorted_room(room);
            if (w != nullptr && turn++ % 7 == 0) {  // the first room, and every 7th
                ap.commit_sorted(0);
                ++none;
                continue;
            }
            const std::size_t n = std::min({room, most, all.size() - i});
            if (w != nullptr) {
                std::copy(all.begin() + static_cast<std::ptrdiff_t>(i), all.begin() + static_cast<std::ptrdiff_t>(i + n), w);
                ap.commit_sorted(n);
                ++rooms;
            } else {
                ap.append_sorted(all.data() + i, n);
            }
            i += n;
        }
        const CodeSet s = ap.finish();
        CHECK(same(s, all) && layout(s) == want && rooms > 0 && none > 0);
    }
    ++check::passed;
}

// Allocation failure anywhere in a merge of sparse runs (the result's
// containers, the index nodes as they grow, the appender's buffers) throws
// std::bad_alloc and leaves both operands as they were.
void test_allocation_failure() {
    if (!failure_injection_works()) return;
    std::mt19937_64 rng(5);
    std::vector<u64> shared = random_codes(rng, 3000), va = random_codes(rng, 3000), vb = random_codes(rng, 3000);
    va.insert(va.end(), shared.begin(), shared.end());
    vb.insert(vb.end(), shared.begin(), shared.end());
    const std::vector<u64> p = piece(0, rng(), rng);
    vb.insert(vb.end(), p.begin(), p.end());
    const Ref ra = sorted(va), rb = sorted(vb);
    const CodeSet a = build(ra), b = build(rb);
    for (int op = 0; op < 4; ++op) {
        std::size_t failed = 0;
        for (long fail_at = 1;; ++fail_at) {
            g_fail_countdown = fail_at;
            try {
                const CodeSet r = set_op(a, b, op);
                g_fail_countdown = 0;
                CHECK(same(r, ref_op(ra, rb, op)));
                break;
            } catch (const std::bad_alloc&) {
                g_fail_countdown = 0;
                ++failed;
            }
        }
        CHECK(failed > 10 && same(a, ra) && same(b, rb));
    }
    ++check::passed;
}

// The layout the writer writes: the set's own, unless insertions left it
// or its codes of two lattices meet in a chunk.
std::vector<Piece> written(const CodeSet& s) {
    return layout(s.settled() && !s.mixes_lattices() ? s : s.normalized());
}

// Codes of lattices 0, 1 and 2 whose chunks share positions: a chunk of
// lattice 1 with scattered lattice-0 codes in its first lattice-0 chunk,
// lattice-2 codes among them, a stretch of lattice 1 across chunks; each
// set operation's result, and its codes inserted one by one into part of
// them, write the layout of the same codes built at once. A set of one
// lattice's chunks, and of random codes, is written as it is held.
void test_two_lattices() {
    std::mt19937_64 rng(13);
    for (int mix = 0; mix < 40; ++mix) {
        const u64 block = (rng() & ~((u64{1} << 20) - 1)) & ~lattice::kAllFieldBits;
        std::vector<u64> all;
        for (int i = 0; i < 300 + static_cast<int>(rng() % 3000); ++i) all.push_back(block + 4 * (rng() % 65536));
        for (int i = 0; i < static_cast<int>(rng() % 40); ++i) all.push_back(block + (rng() % 65536));
        for (int i = 0; i < static_cast<int>(rng() % 300); ++i) all.push_back(block + 16 * (rng() % 16384));
        if (mix % 2 == 1) {
            const std::vector<u64> run = chain(block + 4 * (rng() % 80000), 1, 0, 20000 + rng() % 100000);
            all.insert(all.end(), run.begin(), run.end());
        }
        const Ref ref = sorted(all);
        Ref ra, rb;
        for (const u64 c : ref) (rng() % 2 == 0 ? ra : rb).push_back(c);
        const std::vector<Piece> want = written(build(ref));
        const CodeSet a = build(ra), b = build(rb);
        const CodeSet u = set_union(a, b);
        CHECK(same(u, ref) && written(u) == want);
        CHECK(written(set_symmetric_difference(a, b)) == want);
        CHECK(written(set_difference(build(ref), b)) == written(build(ra)));
        CodeSet grown = build(ra);
        for (std::size_t i = 0; i < rb.size(); i += 1 + rb.size() / 2000) grown.insert(rb[i]);
        Ref grown_ref = ra;
        for (std::size_t i = 0; i < rb.size(); i += 1 + rb.size() / 2000) grown_ref.push_back(rb[i]);
        CHECK(written(grown) == written(build(sorted(grown_ref))));
    }
    for (int kind = 0; kind < 6; ++kind) {
        const std::vector<u64> p = piece(kind, rng(), rng);
        CHECK(!build(sorted(p)).mixes_lattices());
    }
    CHECK(!build(sorted(random_codes(rng, 100000))).mixes_lattices());
    // A stretch of 2^40 members of lattice 1 with lattice-0 codes in its
    // first and last chunk: rebuilt from the codes of those two chunks and
    // the stretch between them, not from its 2^40 codes.
    CodeSet::Appender big;
    const u64 lo = (u64{1} << 50) + 400, hi = lo + (u64{4} << 40) - 4;
    big.push_back(lo - 3);
    big.append_run(lo, hi, 1, 0);
    big.push_back(hi + 1);
    const CodeSet huge = big.finish();
    CHECK(huge.mixes_lattices());
    const CodeSet again = huge.normalized();
    CHECK(again.size() == huge.size() && again.size() > (u64{1} << 39));
    CHECK(again.contains(lo - 3) && again.contains(hi + 1) && again.contains(lo + 4000));
    CHECK(written(again) == layout(again));
    ++check::passed;
}

}  // namespace

int main() {
    test_merges();
    test_slicing();
    test_room();
    test_two_lattices();
    test_allocation_failure();
    return check::finish();
}
