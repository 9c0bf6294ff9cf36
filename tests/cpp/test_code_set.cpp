// Tests for quadrel::CodeSet: block boundaries, extremes, bulk building,
// copy/move, allocation failure, and a randomized comparison with std::set.
// Standalone: prints "N passed, 0 failed" and returns 0 when all pass; the
// first failing check prints its location and exits with status 1.
#include "core/code_set.hpp"
#include "failing_new.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <new>
#include <random>
#include <set>
#include <utility>
#include <vector>

using quadrel::CodeSet;
using u64 = std::uint64_t;

namespace {

// Seed of the randomized case in progress, printed with a failure.
long g_seed = -1;

#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::printf("%s:%d: CHECK failed: %s", __FILE__, __LINE__, #cond);            \
            if (g_seed >= 0) std::printf(" (seed %ld)", g_seed);                          \
            std::printf("\n");                                                            \
            std::exit(1);                                                                 \
        }                                                                                 \
    } while (0)

constexpr std::size_t kCap = CodeSet::kBlockCapacity;
constexpr u64 kMax = ~u64{0};

}  // namespace


namespace {

std::vector<u64> to_vector(const CodeSet& s) {
    std::vector<u64> v;
    for (u64 c : s) v.push_back(c);
    return v;
}

std::vector<u64> to_vector(const std::set<u64>& s) { return std::vector<u64>(s.begin(), s.end()); }

// Same codes, in order, by the iterator and by the block walk; and consistent.
bool same(const CodeSet& s, const std::set<u64>& ref) {
    if (!s.check_invariants() || s.size() != ref.size() || s.empty() != ref.empty()) return false;
    if (to_vector(s) != to_vector(ref)) return false;
    std::vector<u64> blocks;
    s.for_each_block([&blocks](const u64* p, std::size_t n) { blocks.insert(blocks.end(), p, p + n); });
    return blocks == to_vector(ref);
}

bool same(const CodeSet& s, std::initializer_list<u64> ref) { return same(s, std::set<u64>(ref)); }
bool same_as_values(const CodeSet& s, const std::vector<u64>& ref) { return same(s, std::set<u64>(ref.begin(), ref.end())); }

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// ---- cases -----------------------------------------------------------------

void test_empty() {
    CodeSet s;
    CHECK(s.empty() && s.size() == 0);
    CHECK(!s.contains(0) && !s.contains(kMax) && !s.contains(12345));
    CHECK(s.begin() == s.end());
    CHECK(s.block_count() == 0);
    CHECK(s.check_invariants());
    std::size_t calls = 0;
    s.for_each_block([&calls](const u64*, std::size_t) { ++calls; });
    CHECK(calls == 0);
    const CodeSet t = CodeSet::from_sorted_unique(nullptr, 0);
    CHECK(t.empty() && t.check_invariants());
    CHECK(CodeSet::from_values({}).empty());
    CodeSet::Appender ap;
    CHECK(ap.finish().empty());
    CHECK(set_union(s, t).empty() && set_intersection(s, t).empty());
    CHECK(set_difference(s, t).empty() && set_symmetric_difference(s, t).empty());
    CHECK(intersection_size(s, t) == 0 && union_size(s, t) == 0);
    CHECK(is_subset(s, t) && !intersects(s, t));
    CHECK(s == t);
    const CodeSet one = CodeSet::from_values({7});
    CHECK(is_subset(s, one) && !is_subset(one, s) && !intersects(s, one) && !intersects(one, s));
    CHECK(same(set_union(s, one), {7}) && same(set_union(one, s), {7}));
    CHECK(set_intersection(s, one).empty() && set_intersection(one, s).empty());
    CHECK(same(set_difference(one, s), {7}) && set_difference(s, one).empty());
    CHECK(same(set_symmetric_difference(s, one), {7}));
}

void test_extremes_and_duplicates() {
    CodeSet s;
    CHECK(s.insert(kMax));
    CHECK(s.insert(0));
    CHECK(!s.insert(0) && !s.insert(kMax));
    CHECK(s.size() == 2 && s.contains(0) && s.contains(kMax) && !s.contains(1) && !s.contains(kMax - 1));
    CHECK(to_vector(s) == (std::vector<u64>{0, kMax}));
    CHECK(s.insert(u64{1} << 63) && s.insert((u64{1} << 63) - 1));
    CHECK(!s.insert(u64{1} << 63));
    CHECK(to_vector(s) == (std::vector<u64>{0, (u64{1} << 63) - 1, u64{1} << 63, kMax}));
    CHECK(s.check_invariants());
    const CodeSet t = CodeSet::from_values({kMax, 0, kMax, 0, 5});
    CHECK(to_vector(t) == (std::vector<u64>{0, 5, kMax}));
    CHECK(intersection_size(s, t) == 2 && union_size(s, t) == 5);
    CHECK(same(set_symmetric_difference(s, t), {5, (u64{1} << 63) - 1, u64{1} << 63}));
}

void test_fill_one_block_exactly() {
    for (std::size_t n : {kCap - 1, kCap, kCap + 1, 2 * kCap, 2 * kCap + 1}) {
        CodeSet up, down;
        std::set<u64> ref;
        for (std::size_t i = 0; i < n; ++i) {
            CHECK(up.insert(10 * i + 3));
            CHECK(down.insert(10 * (n - 1 - i) + 3));
            ref.insert(10 * i + 3);
            CHECK(up.check_invariants() && down.check_invariants());
        }
        // Ascending and descending runs leave full blocks.
        CHECK(up.block_count() == ceil_div(n, kCap));
        CHECK(down.block_count() == ceil_div(n, kCap));
        CHECK(same(up, ref) && same(down, ref));
        CHECK(up == down);
        for (std::size_t i = 0; i < n; ++i) CHECK(up.contains(10 * i + 3) && !up.contains(10 * i + 4));
    }
}

// Starting from full blocks of even codes, insert odd codes at the front,
// middle and back of blocks: exercises sharing with siblings and splits.
void test_splits_at_positions() {
    for (std::size_t blocks : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{6}}) {
        for (int where = 0; where < 4; ++where) {
            std::vector<u64> even;
            for (std::size_t i = 0; i < blocks * kCap; ++i) even.push_back(2 * i + 2);
            CodeSet s = CodeSet::from_sorted_unique(even.data(), even.size());
            CHECK(s.block_count() == blocks);
            std::set<u64> ref(even.begin(), even.end());
            for (std::size_t round = 0; round < 3 * kCap; ++round) {
                const std::size_t b = round % blocks;
                const u64 lo = 2 * (b * kCap) + 2;       // first code of block b at the start
                const u64 hi = 2 * ((b + 1) * kCap) + 2;  // first code of the next block
                u64 code;
                switch (where) {
                    case 0: code = lo + 1 + 2 * (round / blocks % 4); break;  // near the front
                    case 1: code = (lo + hi) / 2 + 1 + 2 * (round / blocks % 8); break;  // middle
                    case 2: code = hi - 1 - 2 * (round / blocks % 4); break;  // near the back
                    default: code = (round % 2 == 0) ? 1 : hi - 1; break;     // before all / after block
                }
                if (round == 0 && where == 3) code = 1;  // below every code
                const bool fresh = ref.insert(code).second;
                CHECK(s.insert(code) == fresh);
                CHECK(s.check_invariants());
            }
            CHECK(same(s, ref));
            for (u64 c = 0; c < 2 * blocks * kCap + 8; ++c) CHECK(s.contains(c) == (ref.count(c) != 0));
        }
    }
}

// Growth past one node: ascending, descending, and random, with node splits.
void test_many_blocks_and_nodes() {
    const std::size_t per_node = CodeSet::kNodeFanout * kCap;
    {
        CodeSet up;
        for (u64 i = 0; i < 3 * per_node + 17; ++i) CHECK(up.insert(3 * i));
        CHECK(up.check_invariants() && up.size() == 3 * per_node + 17);
        CHECK(up.block_count() == ceil_div(3 * per_node + 17, kCap));
        CodeSet down;
        for (u64 i = 3 * per_node + 17; i-- > 0;) CHECK(down.insert(3 * i));
        CHECK(down.check_invariants() && down == up);
        CHECK(down.block_count() == up.block_count());
    }
    std::mt19937_64 rng(99);
    CodeSet s;
    std::set<u64> ref;
    for (std::size_t i = 0; i < 4 * per_node; ++i) {
        const u64 code = (i % 3 == 0) ? rng() : (rng() % (8 * per_node));
        CHECK(s.insert(code) == ref.insert(code).second);
        if (i % 1024 == 0) CHECK(s.check_invariants());
    }
    CHECK(same(s, ref));
    for (int i = 0; i < 20000; ++i) {
        const u64 code = rng() % (8 * per_node);
        CHECK(s.contains(code) == (ref.count(code) != 0));
    }
    // Fill from random insertion stays reasonable.
    CHECK(s.memory_bytes() < 14 * s.size());
}

void test_appender() {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, kCap - 1, kCap, kCap + 1, 2 * kCap, 2 * kCap + 1,
                          CodeSet::kNodeFanout * kCap, CodeSet::kNodeFanout * kCap + 1}) {
        std::vector<u64> v;
        for (std::size_t i = 0; i < n; ++i) v.push_back(i * i + 7 * i);
        CodeSet::Appender ap;
        for (u64 c : v) ap.push_back(c);
        CHECK(ap.size() == n);
        const CodeSet a = ap.finish();
        CHECK(same_as_values(a, v));
        CHECK(a.block_count() == ceil_div(n, kCap));
        CHECK(ap.size() == 0 && ap.finish().empty());  // reusable after finish
        // Runs and single codes mixed.
        CodeSet::Appender mix;
        std::size_t i = 0;
        while (i < n) {
            const std::size_t run = std::min<std::size_t>(n - i, (i % 5 == 0) ? 1 : 97);
            if (run == 1) {
                mix.push_back(v[i]);
            } else {
                mix.append_sorted(v.data() + i, run);
            }
            i += run;
        }
        const CodeSet b = mix.finish();
        CHECK(same_as_values(b, v) && a == b && b.block_count() == ceil_div(n, kCap));
        const CodeSet c = CodeSet::from_sorted_unique(v.data(), v.size());
        CHECK(c == a && c.block_count() == ceil_div(n, kCap));
    }
}

void test_from_values() {
    std::mt19937_64 rng(5);
    std::vector<u64> v;
    for (int i = 0; i < 5000; ++i) v.push_back(rng() % 3000);
    CHECK(same_as_values(CodeSet::from_values(v), v));
    std::vector<u64> sorted(v);
    std::sort(sorted.begin(), sorted.end());
    CHECK(same_as_values(CodeSet::from_values(sorted), v));
    std::vector<u64> reversed(sorted.rbegin(), sorted.rend());
    CHECK(same_as_values(CodeSet::from_values(reversed), v));
    std::vector<u64> nearly(sorted);
    for (int i = 0; i < 20; ++i) std::swap(nearly[rng() % nearly.size()], nearly[rng() % nearly.size()]);
    CHECK(same_as_values(CodeSet::from_values(nearly), v));
    CHECK(same(CodeSet::from_values({kMax, kMax, 0}), {0, kMax}));
}

void test_copy_move() {
    std::vector<u64> v;
    for (u64 i = 0; i < 3 * kCap + 5; ++i) v.push_back(i * 11);
    CodeSet a = CodeSet::from_sorted_unique(v.data(), v.size());
    a.insert(4);
    CodeSet b(a);
    CHECK(b == a && b.check_invariants());
    CHECK(b.insert(5) && !a.contains(5) && b.contains(5));
    CHECK(!(a == b));
    CodeSet c;
    c = a;
    CHECK(c == a);
    c = c;  // self-assignment
    CHECK(c == a && c.check_invariants());
    CodeSet d(std::move(c));
    CHECK(d == a && c.empty() && c.check_invariants() && c.begin() == c.end());
    CHECK(c.insert(1) && c.size() == 1);  // a moved-from set is usable
    CodeSet e;
    e = std::move(d);
    CHECK(e == a && d.empty() && d.check_invariants());
    e = CodeSet();
    CHECK(e.empty() && e.check_invariants());
    CodeSet f(e);
    CHECK(f.empty());
    a.swap(f);
    CHECK(a.empty() && f.size() == v.size() + 1);
    f.clear();
    CHECK(f.empty() && f.check_invariants() && f.insert(3) && f.size() == 1);
}

void test_iterator() {
    static_assert(std::forward_iterator<CodeSet::const_iterator>);
    const CodeSet s = CodeSet::from_values({5, 1, 3});
    auto it = s.begin();
    CHECK(*it == 1);
    auto old = it++;
    CHECK(*old == 1 && *it == 3);
    ++it;
    CHECK(*it == 5);
    ++it;
    CHECK(it == s.end());
    CHECK(std::distance(s.begin(), s.end()) == 3);
    CHECK(std::is_sorted(s.begin(), s.end()));
}

// Allocation failure during insert and bulk work: insert leaves the set as
// it was; the bulk builders throw and leak nothing (checked under ASan).
bool injection_works() {
    g_fail_countdown = 1;
    bool threw = false;
    try {
        ::operator delete(::operator new(16));
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    g_fail_countdown = 0;
    return threw;
}

void test_allocation_failure() {
    if (!injection_works()) {  // e.g. under valgrind, which supplies its own operator new
        std::printf("note: operator new is not ours here; allocation failures not exercised\n");
        return;
    }
    std::mt19937_64 rng(17);
    CodeSet s;
    std::set<u64> ref;
    std::size_t failures = 0;
    for (int i = 0; i < 60000; ++i) {
        const u64 code = rng() % 200000;
        for (long fail_at = 1;; ++fail_at) {
            g_fail_countdown = fail_at;
            bool threw = false;
            bool added = false;
            try {
                added = s.insert(code);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            const bool injected = g_fail_countdown == 0;
            g_fail_countdown = 0;
            if (threw) {
                CHECK(injected);
                ++failures;
                CHECK(s.size() == ref.size() && s.contains(code) == (ref.count(code) != 0));
                if (failures % 64 == 0) CHECK(same(s, ref));
                continue;
            }
            CHECK(added == ref.insert(code).second);
            break;
        }
    }
    CHECK(failures > 100);
    CHECK(same(s, ref));

    // Bulk work on smaller sets: fail each allocation in turn until the
    // operation gets through; the inputs never change.
    std::vector<u64> va, vb;
    for (u64 i = 0; i < 20 * kCap; ++i) (i % 3 ? va : vb).push_back(i * 7);
    const CodeSet a = CodeSet::from_sorted_unique(va.data(), va.size());
    const CodeSet b = CodeSet::from_values(vb);
    const std::set<u64> ra(va.begin(), va.end()), rb(vb.begin(), vb.end());
    const std::vector<CodeSet (*)(const CodeSet&, const CodeSet&)> ops = {
        [](const CodeSet& x, const CodeSet& y) { return set_union(x, y); },
        [](const CodeSet& x, const CodeSet& y) { return set_intersection(set_union(x, y), x); },
        [](const CodeSet& x, const CodeSet& y) { return set_difference(x, y); },
        [](const CodeSet& x, const CodeSet& y) { return set_symmetric_difference(x, y); },
        [](const CodeSet& x, const CodeSet&) { return CodeSet(x); },
        [](const CodeSet& x, const CodeSet& y) {
            CodeSet z;
            z = y;
            z = x;
            return z;
        },
    };
    for (auto op : ops) {
        std::size_t failed = 0;
        for (long fail_at = 1;; ++fail_at) {
            g_fail_countdown = fail_at;
            try {
                const CodeSet r = op(a, b);
                g_fail_countdown = 0;
                CHECK(r.check_invariants());
                break;
            } catch (const std::bad_alloc&) {
                g_fail_countdown = 0;
                ++failed;
            }
        }
        CHECK(failed > 0);
        CHECK(same(a, ra) && same(b, rb));
    }
}

// ---- randomized comparison with std::set -----------------------------------

struct Gen {
    std::mt19937_64 rng;
    int mode;
    u64 range;
    u64 next() {
        switch (mode) {
            case 0: return rng() % range;                                  // dense, many repeats
            case 1: return rng();                                          // spread over 64 bits
            case 2: return (rng() % 8) * (kMax / 8) + rng() % range;       // clusters
            default: return (rng() % 2) ? rng() % range : kMax - rng() % range;  // both ends
        }
    }
};

std::set<u64> ref_union(const std::set<u64>& a, const std::set<u64>& b) {
    std::set<u64> r;
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::inserter(r, r.end()));
    return r;
}
std::set<u64> ref_intersection(const std::set<u64>& a, const std::set<u64>& b) {
    std::set<u64> r;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(r, r.end()));
    return r;
}
std::set<u64> ref_difference(const std::set<u64>& a, const std::set<u64>& b) {
    std::set<u64> r;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(r, r.end()));
    return r;
}
std::set<u64> ref_symmetric(const std::set<u64>& a, const std::set<u64>& b) {
    std::set<u64> r;
    std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(r, r.end()));
    return r;
}

void check_algebra(const CodeSet& a, const std::set<u64>& ra, const CodeSet& b, const std::set<u64>& rb) {
    CHECK(same(set_union(a, b), ref_union(ra, rb)));
    CHECK(same(set_intersection(a, b), ref_intersection(ra, rb)));
    CHECK(same(set_difference(a, b), ref_difference(ra, rb)));
    CHECK(same(set_difference(b, a), ref_difference(rb, ra)));
    CHECK(same(set_symmetric_difference(a, b), ref_symmetric(ra, rb)));
    const std::size_t common = ref_intersection(ra, rb).size();
    CHECK(intersection_size(a, b) == common && intersection_size(b, a) == common);
    CHECK(union_size(a, b) == ra.size() + rb.size() - common);
    CHECK(intersects(a, b) == (common != 0) && intersects(b, a) == (common != 0));
    CHECK(is_subset(a, b) == std::includes(rb.begin(), rb.end(), ra.begin(), ra.end()));
    CHECK(is_subset(b, a) == std::includes(ra.begin(), ra.end(), rb.begin(), rb.end()));
    CHECK((a == b) == (ra == rb));
}

void randomized_case(long seed) {
    g_seed = seed;
    Gen g{std::mt19937_64(static_cast<u64>(seed)), static_cast<int>(seed % 4), 0};
    const std::size_t sizes[] = {0, 1, 3, 40, 255, 600, 2000, 5000};
    g.range = 1 + g.rng() % (seed % 3 == 0 ? 500 : 20000);
    const std::size_t na = sizes[g.rng() % 8];
    const std::size_t nb = sizes[g.rng() % 8];

    // a by single insertions (invariants after each), b in bulk.
    CodeSet a;
    std::set<u64> ra;
    for (std::size_t i = 0; i < na; ++i) {
        const u64 code = g.next();
        CHECK(a.insert(code) == ra.insert(code).second);
        CHECK(a.check_invariants() && a.size() == ra.size());
        if (i % 7 == 0) {
            const u64 probe = g.next();
            CHECK(a.contains(probe) == (ra.count(probe) != 0));
        }
    }
    CHECK(same(a, ra));
    std::vector<u64> vb;
    for (std::size_t i = 0; i < nb; ++i) vb.push_back(g.next());
    if (g.rng() % 3 == 0) {  // sometimes b overlaps a on purpose
        for (u64 c : ra)
            if (g.rng() % 2) vb.push_back(c);
    }
    CodeSet b = CodeSet::from_values(vb);
    std::set<u64> rb(vb.begin(), vb.end());
    CHECK(same(b, rb));

    check_algebra(a, ra, b, rb);
    check_algebra(b, rb, a, ra);
    check_algebra(a, ra, a, ra);

    // Subsets and lopsided pairs (lookup paths).
    std::set<u64> rsub;
    for (u64 c : rb)
        if (g.rng() % 40 == 0) rsub.insert(c);
    const CodeSet sub = CodeSet::from_values(std::vector<u64>(rsub.begin(), rsub.end()));
    CHECK(is_subset(sub, b) && (rsub.size() == rb.size() || !is_subset(b, sub)));
    check_algebra(sub, rsub, b, rb);
    CodeSet sub2 = sub;
    std::set<u64> rsub2 = rsub;
    const u64 extra = g.next();
    CHECK(sub2.insert(extra) == rsub2.insert(extra).second);
    CHECK(sub2.check_invariants());
    check_algebra(sub2, rsub2, b, rb);
    check_algebra(sub2, rsub2, a, ra);

    // Keep mutating a result and compare again.
    CodeSet u = set_union(a, b);
    std::set<u64> ru = ref_union(ra, rb);
    for (int i = 0; i < 300; ++i) {
        const u64 code = g.next();
        CHECK(u.insert(code) == ru.insert(code).second);
        CHECK(u.check_invariants());
    }
    CHECK(same(u, ru));
    check_algebra(u, ru, a, ra);
    g_seed = -1;
}

// Sets spanning several nodes, so lookups and merges cross node boundaries.
void test_algebra_across_nodes() {
    const std::size_t per_node = CodeSet::kNodeFanout * kCap;
    std::mt19937_64 rng(2024);
    CodeSet big;
    std::set<u64> rbig;
    for (std::size_t i = 0; i < 3 * per_node; ++i) {
        const u64 code = rng() % (10 * per_node);
        CHECK(big.insert(code) == rbig.insert(code).second);
    }
    CHECK(same(big, rbig));
    std::vector<u64> v2;
    for (std::size_t i = 0; i < 2 * per_node; ++i) v2.push_back(rng() % (10 * per_node));
    const CodeSet other = CodeSet::from_values(v2);
    const std::set<u64> rother(v2.begin(), v2.end());
    check_algebra(big, rbig, other, rother);
    for (std::size_t step : {std::size_t{50}, std::size_t{997}, std::size_t{20000}}) {
        std::set<u64> rsub;
        std::size_t i = 0;
        for (u64 c : rbig)
            if (i++ % step == 0) rsub.insert(c);
        CodeSet sub = CodeSet::from_values(std::vector<u64>(rsub.begin(), rsub.end()));
        check_algebra(sub, rsub, big, rbig);
        CHECK(is_subset(sub, big));
        const u64 missing = 10 * per_node + step;  // above every code of big
        CHECK(sub.insert(missing));
        rsub.insert(missing);
        check_algebra(sub, rsub, big, rbig);
        CHECK(!is_subset(sub, big));
    }
}

void test_randomized() {
    for (long seed = 1; seed <= 240; ++seed) randomized_case(seed);
}

void test_memory() {
    std::vector<u64> v(1000000);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 5 * i + 1;
    const CodeSet s = CodeSet::from_sorted_unique(v.data(), v.size());
    CHECK(s.memory_bytes() <= 9 * s.size());
    CHECK(s.memory_bytes() >= 8 * s.size());
}

}  // namespace

int main() {
    struct Case {
        const char* name;
        void (*fn)();
    };
    const Case cases[] = {
        {"empty", test_empty},
        {"extremes_and_duplicates", test_extremes_and_duplicates},
        {"fill_one_block_exactly", test_fill_one_block_exactly},
        {"splits_at_positions", test_splits_at_positions},
        {"many_blocks_and_nodes", test_many_blocks_and_nodes},
        {"appender", test_appender},
        {"from_values", test_from_values},
        {"copy_move", test_copy_move},
        {"iterator", test_iterator},
        {"allocation_failure", test_allocation_failure},
        {"randomized", test_randomized},
        {"algebra_across_nodes", test_algebra_across_nodes},
        {"memory", test_memory},
    };
    int passed = 0;
    for (const Case& c : cases) {
        c.fn();  // a failing CHECK exits
        std::printf("ok %s\n", c.name);
        ++passed;
    }
    std::printf("%d passed, 0 failed\n", passed);
    return 0;
}
