// The code set's index of containers: nodes that grow by doubling as
// containers join them and split in two when full, through bulk building
// and through insertions at the front, the back and anywhere; what the
// index costs (a small set pays for the entries it has); and an insertion
// whose node must grow or split, failing at each of its allocations, leaves
// the set as it was.
// Standalone: prints "N passed, M failed".
#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/code_set.hpp"
#include "failing_new.hpp"

using quadrel::CodeSet;
using u64 = std::uint64_t;
namespace containers = quadrel::containers;

namespace {

using Ref = std::vector<u64>;

bool same(const CodeSet& s, const Ref& ref) {
    return s.check_invariants() && s.size() == ref.size() && std::equal(s.begin(), s.end(), ref.begin(), ref.end());
}

// Bytes of the index: what the set holds beyond its containers.
std::size_t index_bytes(const CodeSet& s) {
    std::size_t held = 0;
    s.for_each_container([&](const CodeSet::Container& c) { held += containers::memory_bytes(c); });
    return s.memory_bytes() - held;
}

// The index of sets built in bulk: a set of one container, of a few, of
// many nodes. Each entry costs 16 bytes, a node's room at most twice its
// entries (the last node) plus a header; the top level three vectors.
void test_bulk_sizes() {
    std::mt19937_64 rng(3);
    for (const std::size_t codes : {std::size_t{1}, std::size_t{200}, std::size_t{16 * 256}, std::size_t{40 * 256 + 3},
                                    std::size_t{300 * 256}, std::size_t{1000 * 256}}) {
        std::vector<u64> v(codes);
        for (u64& c : v) c = rng();
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        const CodeSet s = CodeSet::from_sorted_unique(v.data(), v.size());
        CHECK(same(s, v));
        const std::size_t n = s.container_count(), nodes = (n + CodeSet::kFanout - 1) / CodeSet::kFanout;
        const std::size_t last = n - (nodes - 1) * CodeSet::kFanout;
        const std::size_t last_room = std::max<std::size_t>(4, std::bit_ceil(last));
        // Nodes: header (16) and 16 bytes an entry of room; top level: a
        // code, a pointer and the fences (128) a node, room doubling from one.
        const std::size_t want = (nodes - 1) * (16 + 16 * CodeSet::kFanout) + 16 + 16 * last_room +
                                 (16 + 128) * std::bit_ceil(nodes);
        CHECK(index_bytes(s) <= want);
        if (n <= 16) CHECK(index_bytes(s) <= 16 + 16 * 16 + 16 + 128);  // far from a fixed node of 128 entries
    }
    ++check::passed;
}

// Insertions that make containers one after another at the back (codes
// ascending, far apart enough to fill sparse containers), at the front
// (descending), and anywhere (random order): the nodes grow from 4 entries
// and split when full, the invariants hold after every step that adds a
// container, and the codes are the model's.
void test_growth_by_insertion() {
    std::mt19937_64 rng(9);
    for (int order = 0; order < 3; ++order) {
        std::vector<u64> v(70000);
        for (u64& c : v) c = rng();
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        std::vector<u64> feed = v;
        if (order == 1) std::reverse(feed.begin(), feed.end());
        if (order == 2) std::shuffle(feed.begin(), feed.end(), rng);
        CodeSet s;
        std::size_t containers_before = 0;
        bool split_seen = false;
        for (std::size_t i = 0; i < feed.size(); ++i) {
            CHECK(s.insert(feed[i]));
            const std::size_t now = s.container_count();
            if (now != containers_before) {
                CHECK(s.check_invariants());
                if (now > CodeSet::kFanout) split_seen = true;
                containers_before = now;
            }
        }
        CHECK(!s.insert(feed[0]) && same(s, v) && split_seen);
        // An index for many containers costs about what their entries do
        // (nodes split in halves hold 64 entries or more: a node's fences
        // and top entries, room for twice as many, are 4.5 bytes an entry).
        CHECK(index_bytes(s) <= s.container_count() * 16 * 2 + 64 * 16 + 1024 +
                                    2 * (16 + 128) * (s.container_count() / 64 + 1));
    }
    ++check::passed;
}

// Each allocation of an insertion that needs a new container in a node
// with no room (so the node grows, or splits) fails in turn: the set is
// left as it was, until one succeeds.
void test_allocation_failure() {
    if (!failure_injection_works()) return;
    std::mt19937_64 rng(4);
    // Codes in ascending order: each new container goes at the back, and
    // the last node grows 4, 8, ... then splits at kFanout.
    std::vector<u64> v(CodeSet::kFanout * 260 + 17);
    for (u64& c : v) c = rng() >> 1;
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    CodeSet s;
    Ref ref;
    std::size_t failures = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The next code, or one between two held codes (a container may split).
        const u64 code = i % 5 == 4 && ref.size() > 2 ? ref[rng() % (ref.size() - 1)] + 1 : v[i];
        for (long fail_at = 1;; ++fail_at) {
            const std::size_t before = s.container_count();
            g_fail_countdown = fail_at;
            try {
                const bool added = s.insert(code);
                g_fail_countdown = 0;
                const bool fresh = !std::binary_search(ref.begin(), ref.end(), code);
                if (fresh) ref.insert(std::lower_bound(ref.begin(), ref.end(), code), code);
                CHECK(added == fresh);
                break;
            } catch (const std::bad_alloc&) {
                g_fail_countdown = 0;
                ++failures;
                CHECK(s.container_count() == before && s.check_invariants() && s.size() == ref.size());
            }
        }
        if (i % 997 == 0) CHECK(same(s, ref));
    }
    CHECK(same(s, ref) && failures > 1000 && s.container_count() > CodeSet::kFanout);
    ++check::passed;
}

}  // namespace

// Lookups through the top level's fences: sets built in bulk and by
// insertions, of one container to thousands (nodes of a few entries, of
// partly filled slices of 8, full ones), each holding the extreme codes 0
// and ~0, whose fence comparisons are at the bounds (the fences past a
// node's last entry are ~0 too): every member is found, the codes beside
// each are not, and an insertion beside the extremes goes where a lookup
// then finds it.
void test_lookups_through_fences() {
    std::mt19937_64 rng(11);
    const u64 top = ~u64{0};
    for (const std::size_t codes : {std::size_t{0}, std::size_t{3}, std::size_t{700}, std::size_t{2100},
                                    std::size_t{9000}, std::size_t{40000}}) {
        for (const bool bulk : {true, false}) {
            Ref v(codes);
            for (u64& c : v) c = rng() | 4;  // none of 0..3
            v.push_back(0);
            v.push_back(top);
            std::sort(v.begin(), v.end());
            v.erase(std::unique(v.begin(), v.end()), v.end());
            CodeSet s;
            if (bulk) {
                s = CodeSet::from_sorted_unique(v.data(), v.size());
            } else {
                Ref feed = v;
                std::shuffle(feed.begin(), feed.end(), rng);
                for (const u64 c : feed) s.insert(c);
            }
            CHECK(same(s, v));
            bool all = true;
            for (const u64 c : v) {
                all &= s.contains(c);
                if (c != top && !std::binary_search(v.begin(), v.end(), c + 1)) all &= !s.contains(c + 1);
                if (c != 0 && !std::binary_search(v.begin(), v.end(), c - 1)) all &= !s.contains(c - 1);
            }
            CHECK(all);
            const std::unique_ptr<bool[]> found(new bool[v.size()]);
            s.contains_many(v.data(), found.get(), v.size());
            CHECK(std::all_of(found.get(), found.get() + v.size(), [](bool f) { return f; }));
            for (const u64 c : {u64{1}, u64{2}, top - 1, top - 2}) {
                if (std::binary_search(v.begin(), v.end(), c)) continue;
                CHECK(s.insert(c) && !s.insert(c) && s.contains(c));
                v.insert(std::lower_bound(v.begin(), v.end(), c), c);
            }
            CHECK(same(s, v) && s.contains(0) && s.contains(top));
        }
    }
    ++check::passed;
}

int main() {
    test_lookups_through_fences();
    test_bulk_sizes();
    test_growth_by_insertion();
    test_allocation_failure();
    return check::finish();
}
