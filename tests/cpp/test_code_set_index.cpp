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
// entries (the last node) plus a header; the top level two vectors.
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
        // Nodes: header (8) and 16 bytes an entry of room; top level: a
        // code and a pointer a node, room for at least 4.
        const std::size_t want = (nodes - 1) * (8 + 16 * CodeSet::kFanout) + 8 + 16 * last_room +
                                 16 * std::max<std::size_t>(4, std::bit_ceil(nodes));
        CHECK(index_bytes(s) <= want);
        if (n <= 16) CHECK(index_bytes(s) <= 8 + 16 * 16 + 16 * 4);  // far from a fixed node of 128 entries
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
        // An index for many containers costs about what their entries do.
        CHECK(index_bytes(s) <= s.container_count() * 16 * 2 + 64 * 16 + 1024);
    }
    ++check::passed;
}

// Each allocation of an insertion that needs a new container in a node
// with no room (so the node grows, or splits) fails in turn: the set is
// left as it was, until one succeeds.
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

int main() {
    test_bulk_sizes();
    test_growth_by_insertion();
    test_allocation_failure();
    return check::finish();
}
