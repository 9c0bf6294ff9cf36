// Tests for the runs of quadrel::CodeSet: the lattice arithmetic against
// brute force, the run and plain forms and the conversions between them,
// set algebra and compactness on mixed sets against std::set, and allocation
// failure in the building operations. Standalone: prints "N passed, M failed".
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <new>
#include <random>
#include <set>
#include <vector>

#include "check.hpp"
#include "core/code_runs.hpp"
#include "core/code_set.hpp"
#include "failing_new.hpp"
#include "core/measures.hpp"
#include "core/walk.hpp"

using quadrel::CodeSet;
using u64 = std::uint64_t;
namespace runs = quadrel::runs;


namespace {

// Codes whose hole fields are nearly full, so that lattices of every stride
// meet holes within a few thousand steps: all field bits set except a few.
const u64 kNearHoles[] = {
    0,
    runs::kAllFieldBits & ~(u64{1} << 26) & ~(u64{1} << 39),
    runs::kAllFieldBits & ~(u64{1} << 38),
    (runs::kAllFieldBits & ~runs::kFieldMask[2]) | (u64{1} << 30) | (u64{1} << 32),
    (u64{0x5A} << 48) | (runs::kFieldMask[0] & ~(u64{1} << 38)) | (runs::kFieldMask[3] & ~(u64{1} << 27)),
    ~u64{0} - (u64{1} << 40),
};

const unsigned kStrides[] = {0, 1, 2, 11, 12, 13, 14, 16, 17, 19, 20, 22, 23, 30, 31};

// Brute force over the lattice points base + i * stride, i < n.
void lattice_against_brute_force(u64 base, unsigned k, u64 r) {
    const u64 s = runs::stride_of(k);
    const std::size_t n = 3000;
    std::vector<u64> pts;
    u64 x = (base & ~runs::low_mask(k)) | r;
    for (std::size_t i = 0; i < n; ++i) {
        pts.push_back(x);
        if (x > ~u64{0} - s) break;
        x += s;
    }
    std::vector<std::size_t> before(pts.size() + 1, 0);  // members among pts[0..i)
    for (std::size_t i = 0; i < pts.size(); ++i) before[i + 1] = before[i] + !runs::is_hole(pts[i]);
    std::mt19937_64 rng(base ^ k);
    for (int t = 0; t < 200; ++t) {
        const std::size_t i = rng() % pts.size(), j = rng() % pts.size();
        const std::size_t lo = std::min(i, j), hi = std::max(i, j);
        CHECK(runs::count_members(pts[lo], pts[hi], k, r) == before[hi + 1] - before[lo]);
        // next member at or above pts[lo] (within the window, when there is one)
        std::size_t m = lo;
        while (m < pts.size() && runs::is_hole(pts[m])) ++m;
        u64 y = pts[lo];
        const bool found = runs::next_member(y, k, r);
        if (m < pts.size()) CHECK(found && y == pts[m]);
        else CHECK(!found || y > pts.back());
        // previous member at or below pts[hi]
        std::size_t q = hi + 1;
        while (q > 0 && runs::is_hole(pts[q - 1])) --q;
        u64 z = pts[hi];
        const bool found_prev = runs::prev_member(z, k, r);
        if (q > 0) CHECK(found_prev && z == pts[q - 1]);
        else CHECK(!found_prev || z < pts.front());
        // a code off the lattice finds the same members as the point below it
        if (s > 1 && pts[lo] != ~u64{0}) {
            u64 w = pts[lo] + 1, v = pts[lo];
            const bool after = runs::member_after(v, k, r);
            CHECK(after == runs::next_member(w, k, r) && (!after || v == w));
        }
    }
    ++check::passed;
}

// Members of (k, r) in [0, h], digit by digit over all 64 bits with no
// shortcut: the reference for the whole count, whose top part the windows
// above cancel out of their differences.
u64 reference_count_up_to(u64 h, unsigned k, u64 r) {
    const u64 fixed = runs::low_mask(k);
    bool alive[4] = {true, true, true, true};
    u64 total = 0;
    for (int i = 63; i >= 0; --i) {
        const u64 bit = u64{1} << i;
        const bool hb = (h & bit) != 0;
        int field = -1;
        for (int f = 0; f < 4; ++f)
            if (runs::kFieldMask[f] & bit) field = f;
        const bool is_fixed = (bit & fixed) != 0, rb = (r & bit) != 0;
        if (hb && !(is_fixed && rb)) {
            u64 ways = 1;
            for (int j = 0; j < i; ++j) {
                const u64 b = u64{1} << j;
                if (!(b & fixed) && !(b & runs::kAllFieldBits)) ways *= 2;
            }
            for (int f = 0; f < 4; ++f) {
                u64 all = 1;
                bool ones = true;
                for (int j = 0; j < i; ++j) {
                    const u64 b = u64{1} << j;
                    if (!(runs::kFieldMask[f] & b)) continue;
                    if (b & fixed) ones &= (r & b) != 0;
                    else all *= 2;
                }
                ways *= (alive[f] && f != field && ones) ? all - 1 : all;
            }
            total += ways;
        }
        if (is_fixed && rb != hb) return total;
        if (field >= 0 && !hb) alive[field] = false;
    }
    return total + (((h & fixed) == r && !runs::is_hole(h)) ? 1 : 0);
}

void test_count_against_reference() {
    std::mt19937_64 rng(11);
    for (unsigned k = 0; k < 32; ++k) {
        for (int t = 0; t < 60; ++t) {
            const u64 r = rng() & runs::low_mask(k);
            u64 h = rng() >> (rng() % 64);
            if (t % 4 == 1) h |= runs::kAllFieldBits;
            if (t % 4 == 2) h = ~u64{0};
            CHECK(runs::count_up_to(h, k, r) == reference_count_up_to(h, k, r));
        }
    }
    ++check::passed;
}

void test_lattice_arithmetic() {
    for (u64 base : kNearHoles)
        for (unsigned k : kStrides)
            for (u64 r : {u64{0}, runs::low_mask(k), runs::low_mask(k) / 3}) lattice_against_brute_force(base, k, r);
    // The extremes of the code space.
    CHECK(runs::count_members(0, ~u64{0}, 0, 0) == runs::count_up_to(~u64{0}, 0, 0));
    u64 top = ~u64{0};  // a hole (every field full): the member below it
    CHECK(runs::is_hole(top) && runs::prev_member(top, 0, 0) && !runs::is_hole(top));
    CHECK(runs::count_members(top, ~u64{0}, 0, 0) == 1);
    u64 zero = 0;
    CHECK(runs::next_member(zero, 5, 0) && zero == 0);
    u64 past = ~u64{0};
    CHECK(!runs::member_after(past, 0, 0));
    ++check::passed;
}

// ---- mixed sets against std::set ---------------------------------------------

using Ref = std::set<u64>;

bool same(const CodeSet& s, const Ref& ref) {
    if (!s.check_invariants() || s.size() != ref.size()) return false;
    if (!std::equal(s.begin(), s.end(), ref.begin(), ref.end())) return false;
    std::vector<u64> blocks;
    s.for_each_block([&blocks](const u64* p, std::size_t n) { blocks.insert(blocks.end(), p, p + n); });
    if (!std::equal(blocks.begin(), blocks.end(), ref.begin(), ref.end())) return false;
    // Pieces: runs expand to their members, plain codes as they are.
    Ref pieces;
    u64 last_first = 0;
    bool ordered = true, first_piece = true;
    s.for_each_piece(
        [&](const CodeSet::Run& r) {
            ordered &= first_piece || r.first > last_first;
            last_first = r.first, first_piece = false;
            u64 x = r.first;
            std::size_t n = 0;
            do {
                pieces.insert(x), ++n;
            } while (x != r.last && runs::member_after(x, r.k, r.residue()) && x <= r.last);
            ordered &= n == r.count;
        },
        [&](const u64* p, std::size_t n) {
            ordered &= first_piece || p[0] > last_first;
            last_first = p[0], first_piece = false;
            pieces.insert(p, p + n);
        });
    return ordered && pieces == ref && s.count_in_range(0, ~u64{0}) == ref.size();
}

// A chain of n members of lattice (k, r) from the first member at or above
// `from`, plus optional extras (hole codes, codes off the residue).
std::vector<u64> chain(u64 from, unsigned k, u64 r, std::size_t n) {
    std::vector<u64> v;
    u64 x = from;
    if (!runs::next_member(x, k, r)) return v;
    for (std::size_t i = 0; i < n; ++i) {
        v.push_back(x);
        if (!runs::member_after(x, k, r)) break;
    }
    return v;
}

struct Mixed {
    CodeSet set;
    Ref ref;
};

// Dense chains on a few lattices around a base, hole codes, stray codes.
Mixed make_mixed(std::mt19937_64& rng, u64 base) {
    std::vector<u64> v;
    const unsigned ks[] = {0, 1, 11, 13, 19};
    const int pieces = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < pieces; ++i) {
        const unsigned k = ks[rng() % 5];
        const u64 r = (rng() % 3 == 0) ? (rng() & runs::low_mask(k)) : 0;
        const u64 from = base + (rng() % 64) * runs::stride_of(k) * 37;
        const auto c = chain(from, k, r, 1 + rng() % 300);
        v.insert(v.end(), c.begin(), c.end());
    }
    for (int i = 0; i < 20; ++i) v.push_back(base + rng() % (runs::stride_of(13) * 4000));
    for (int i = 0; i < 5; ++i) v.push_back(base | runs::kFieldMask[rng() % 4]);  // hole codes
    Mixed m;
    m.ref = Ref(v.begin(), v.end());
    if (rng() % 2) {
        m.set = CodeSet::from_values(v);
    } else {
        for (u64 c : v) m.set.insert(c);  // plain only
        m.set = CodeSet::from_values(std::vector<u64>(m.ref.begin(), m.ref.end()));
        for (int i = 0; i < 10; ++i) {
            const u64 c = base + rng() % (runs::stride_of(13) * 4000);
            if (m.set.insert(c) != m.ref.insert(c).second) m.ref.clear();  // caught by same()
        }
    }
    return m;
}

Ref ref_op(const Ref& a, const Ref& b, int op) {
    Ref r;
    auto out = std::inserter(r, r.end());
    if (op == 0) std::set_union(a.begin(), a.end(), b.begin(), b.end(), out);
    if (op == 1) std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), out);
    if (op == 2) std::set_difference(a.begin(), a.end(), b.begin(), b.end(), out);
    if (op == 3) std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), out);
    return r;
}

CodeSet set_op(const CodeSet& a, const CodeSet& b, int op) {
    if (op == 0) return set_union(a, b);
    if (op == 1) return set_intersection(a, b);
    if (op == 2) return set_difference(a, b);
    return set_symmetric_difference(a, b);
}

double brute_compactness(const Ref& ref) {
    const std::vector<u64> v(ref.begin(), ref.end());
    const u64 n = v.size();
    if (n < 2) return 1.0;
    u64 close = 0;
    for (std::size_t i = 0; i < v.size(); ++i)
        for (std::size_t j = i + 1; j < v.size() && v[j] - v[i] < 5; ++j) ++close;
    const u64 pairs = n % 2 == 0 ? (n / 2) * (n - 1) : n * ((n - 1) / 2);
    return static_cast<double>(close) / static_cast<double>(pairs);
}

void check_pair(const Mixed& a, const Mixed& b) {
    CHECK(same(a.set, a.ref) && same(b.set, b.ref));
    for (int op = 0; op < 4; ++op) CHECK(same(set_op(a.set, b.set, op), ref_op(a.ref, b.ref, op)));
    const std::size_t common = ref_op(a.ref, b.ref, 1).size();
    CHECK(intersection_size(a.set, b.set) == common && union_size(a.set, b.set) == a.ref.size() + b.ref.size() - common);
    CHECK(intersects(a.set, b.set) == (common != 0));
    CHECK(is_subset(a.set, b.set) == std::includes(b.ref.begin(), b.ref.end(), a.ref.begin(), a.ref.end()));
    CHECK((a.set == b.set) == (a.ref == b.ref));
    for (u64 probe : {*a.ref.begin(), *a.ref.rbegin(), *b.ref.begin() + 1, *b.ref.begin() + runs::stride_of(11)})
        CHECK(a.set.contains(probe) == (a.ref.count(probe) != 0));
    CHECK(quadrel::compactness_of(a.set) == brute_compactness(a.ref));
    // Counts over ranges that cut runs, from codes of either set, +-1.
    const std::vector<u64> ends(b.ref.begin(), b.ref.end());
    for (std::size_t i = 0; i + 1 < ends.size(); i += 1 + ends.size() / 7) {
        const u64 lo = ends[i] - (i % 2), hi = ends[ends.size() - 1 - i / 2] + (i % 3 == 0);
        if (lo > hi) continue;
        const auto n = static_cast<u64>(std::distance(a.ref.lower_bound(lo), a.ref.upper_bound(hi)));
        CHECK(a.set.count_in_range(lo, hi) == n);
    }
    ++check::passed;
}

void test_mixed_sets() {
    for (long seed = 1; seed <= 150; ++seed) {
        std::mt19937_64 rng(static_cast<u64>(seed));
        const u64 base = kNearHoles[seed % 6] & ~runs::low_mask(19);
        const Mixed a = make_mixed(rng, base), b = make_mixed(rng, base);
        check_pair(a, b);
        check_pair(b, a);
        check_pair(a, a);
    }
}

// Runs appended in pieces: touching pieces merge, short runs become plain
// codes, codes inside a run's range stay plain, codes that continue it join.
void test_appender_runs() {
    const unsigned k = 11;
    const u64 s = runs::stride_of(k);
    const auto c = chain(u64{116} << 46, k, 0, 100);
    {
        CodeSet::Appender ap;
        ap.append_run(c[0], c[39], k, 0);
        ap.push_back(c[39] + 1);  // off the lattice, inside the range once merged
        ap.append_run(c[40], c[69], k, 0, 30);
        ap.push_back(c[70]);  // continues the run
        const CodeSet out = ap.finish();
        CHECK(out.check_invariants() && out.runs().size() == 1 && out.plain_size() == 1);
        CHECK(out.runs()[0].first == c[0] && out.runs()[0].last == c[70] && out.size() == 72);
    }
    {
        CodeSet::Appender ap;
        ap.push_back(c[0]);
        ap.push_back(c[1]);
        ap.append_run(c[2], c[9], k, 0);  // joins the two codes before it
        ap.append_run(c[20], c[22], k, 0);  // three members: plain
        const CodeSet out = ap.finish();
        CHECK(out.check_invariants() && out.runs().size() == 1 && out.runs()[0].first == c[0]);
        CHECK(out.plain_size() == 3 && out.size() == 13);
    }
    {
        CodeSet::Appender ap;
        ap.append_run(c[0] + 1, c[0] + s - 1, k, 0);  // no member in range: nothing
        ap.append_run(c[5], c[5], k, 0);               // one member: a plain code
        const CodeSet out = ap.finish();
        CHECK(out.check_invariants() && out.runs().empty() && out.size() == 1 && out.contains(c[5]));
    }
    // Insertion next to and inside runs.
    CodeSet set = CodeSet::from_sorted_unique(c.data(), c.size());
    CHECK(set.runs().size() == 1 && set.plain_size() == 0);
    CHECK(!set.insert(c[50]) && set.insert(c[50] + 1) && set.insert(c[99] + s));
    CHECK(set.check_invariants() && set.size() == 102 && set.contains(c[50] + 1) && !set.contains(c[50] + 2));
    // A copy keeps the runs.
    const CodeSet copy(set);
    CHECK(copy == set && copy.runs().size() == 1 && copy.check_invariants());
    ++check::passed;
}

// A walk's runs against the product of its axes, code by code.
void test_walk_runs() {
    const quadrel::Poll poll{[](void*) {}, nullptr, 1024};
    struct Case {
        quadrel::Rectangle r;
        std::uint64_t level;
    };
    const Case cases[] = {
        {{116.0, 39.0, 117.0, 40.0, }, 15}, {{116.2, 39.1, 116.7, 39.3}, 17}, {{-0.3, -0.2, 0.4, 0.3}, 16},
        {{10.0, 20.0, 10.02, 20.03}, 21}, {{0.0, 0.0, 0.9, 0.9}, 13}, {{179.5, 89.5, 181.0, 91.0}, 14},
    };
    for (const Case& t : cases) {
        const CodeSet s = quadrel::rectangle_walk(t.r, t.level, poll);
        CHECK(s.check_invariants());
        // The same codes, plain, from the iterator: rebuilt they are equal.
        const std::vector<u64> v(s.begin(), s.end());
        CHECK(std::is_sorted(v.begin(), v.end()) && std::adjacent_find(v.begin(), v.end()) == v.end());
        CHECK(v.size() == s.size());
        CodeSet plain;
        for (u64 x : v) plain.insert(x);
        CHECK(plain == s && s == plain && plain.runs().empty());
        const Ref ref(v.begin(), v.end());
        CHECK(same(set_union(plain, s), ref) && same(set_intersection(plain, s), ref));
        CHECK(set_difference(s, plain).empty() && set_symmetric_difference(plain, s).empty());
        CHECK(quadrel::compactness_of(s) == brute_compactness(ref));
    }
    // A whole degree square at level 21 is one run plus its edges.
    const CodeSet deg = quadrel::rectangle_walk({116.0, 39.0, 117.0, 40.0}, 21, poll);
    CHECK(deg.size() == 12963600 && deg.runs().size() <= 3 && deg.memory_bytes() < 12963600 / 5);
    ++check::passed;
}

void test_allocation_failure() {
    g_fail_countdown = 1;
    bool works = false;
    try {
        ::operator delete(::operator new(16));
    } catch (const std::bad_alloc&) {
        works = true;
    }
    g_fail_countdown = 0;
    if (!works) return;
    std::mt19937_64 rng(7);
    const Mixed a = make_mixed(rng, kNearHoles[1] & ~runs::low_mask(19));
    const Mixed b = make_mixed(rng, kNearHoles[1] & ~runs::low_mask(19));
    for (int op = 0; op < 4; ++op) {
        std::size_t failed = 0;
        for (long fail_at = 1;; ++fail_at) {
            g_fail_countdown = fail_at;
            try {
                const CodeSet r = set_op(a.set, b.set, op);
                g_fail_countdown = 0;
                CHECK(same(r, ref_op(a.ref, b.ref, op)));
                break;
            } catch (const std::bad_alloc&) {
                g_fail_countdown = 0;
                ++failed;
            }
        }
        CHECK(failed > 0 && same(a.set, a.ref) && same(b.set, b.ref));
    }
    ++check::passed;
}

}  // namespace

int main() {
    test_lattice_arithmetic();
    test_count_against_reference();
    test_appender_runs();
    test_mixed_sets();
    test_walk_runs();
    test_allocation_failure();
    return check::finish();
}
