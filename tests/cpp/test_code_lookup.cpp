// Lookups of many probes by walks over the set (code_lookup.hpp) against
// one lookup a probe: sets of every shape (empty, one code, random codes
// over several index nodes, the kinds a rectangle walk makes, both ends of
// the code space, a mixture), probes of every shape (members and their
// neighbours, random, sorted, reversed, all equal, the ends, repeats) and
// sizes around the thresholds (insertion alone, one bucket in cache, the
// fewest probes a walk takes, a block of the walk and one past it); which
// strategy the sizes choose; and a walk abandoned by its pacer.
// Standalone: prints "N passed, M failed".
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/code_lookup.hpp"
#include "core/code_sort.hpp"
#include "core/walk.hpp"

using quadrel::CodeSet;
using quadrel::bucket_sort::Probe;
using u64 = std::uint64_t;
namespace bs = quadrel::bucket_sort;

namespace {

constexpr u64 kMax = ~u64{0};

CodeSet of(std::vector<u64> v) {
    quadrel::Pacer pace(quadrel::NO_POLL);
    quadrel::sort_unique(v, pace);
    return CodeSet::from_sorted_unique(v.data(), v.size());
}

std::vector<CodeSet> sets() {
    std::mt19937_64 rng(11);
    std::vector<CodeSet> out;
    out.emplace_back();                    // empty
    out.push_back(of({u64{1} << 40}));     // one code
    std::vector<u64> v(300000);            // random: over 1000 containers, several nodes
    for (auto& x : v) x = rng();
    out.push_back(of(v));
    out.push_back(quadrel::rectangle_walk({116.0, 39.0, 116.2, 39.2}, 21, quadrel::NO_POLL));
    out.push_back(quadrel::rectangle_walk({116.0, 39.0, 116.0001, 39.0001}, 32, quadrel::NO_POLL));
    out.push_back(of({0, 1, kMax - 1, kMax}));  // the ends
    v.resize(20000);
    out.push_back(quadrel::set_union(of(v), out[3]));  // a mixture
    return out;
}

// Probes of one shape, drawn near the set's members.
std::vector<u64> probes(const std::vector<u64>& members, int shape, std::size_t n, std::mt19937_64& rng) {
    std::vector<u64> p(n);
    auto member = [&] { return members.empty() ? rng() : members[rng() % members.size()]; };
    for (std::size_t i = 0; i < n; ++i) {
        switch (shape) {
            case 0: p[i] = rng() % 3 == 0 ? rng() : member() + rng() % 3 - 1; break;  // members, neighbours, any
            case 1: p[i] = member() ^ (rng() % 4); break;
            case 2: p[i] = members.empty() ? 5 : members[members.size() / 2]; break;  // all equal
            case 3: p[i] = rng() & 1 ? kMax : 0; break;                               // the ends
            default: p[i] = members.empty() ? i % 7 : members[(i * 7919) % std::min<std::size_t>(members.size(), 50)];
        }
    }
    if (shape == 1) std::sort(p.begin(), p.end());
    if (shape == 4) std::sort(p.rbegin(), p.rend());  // reversed, with repeats
    return p;
}

void walks_answer_as_lookups() {
    std::mt19937_64 rng(13);
    const std::size_t sizes[] = {0, 1, bs::kInsertion + 1, bs::kInCache + 1, quadrel::kWalkProbes - 1,
                                 quadrel::kWalkProbes, 100000};
    for (const CodeSet& set : sets()) {
        const std::vector<u64> members(set.begin(), set.end());
        for (std::size_t n : sizes) {
            for (int shape = 0; shape < 5; ++shape) {
                const std::vector<u64> p = probes(members, shape, n, rng);
                std::vector<Probe> items(n);
                for (std::size_t i = 0; i < n; ++i) items[i] = {p[i], i};
                std::vector<char> found(n, 2);
                quadrel::Pacer pace(quadrel::NO_POLL);
                quadrel::contains_by_walk(set, items.data(), n, reinterpret_cast<bool*>(found.data()), pace);
                std::size_t wrong = 0;
                for (std::size_t i = 0; i < n; ++i) wrong += found[i] != static_cast<char>(set.contains(p[i]));
                if (wrong != 0) std::printf("set of %zu, n=%zu shape=%d: %zu wrong\n", members.size(), n, shape, wrong);
                CHECK(wrong == 0);
            }
        }
    }
    ++check::passed;
}

// One block of the walk and a few probes past it: each block walks the set
// on its own.
void blocks_walk_on_their_own() {
    std::mt19937_64 rng(17);
    std::vector<u64> v(100000);
    for (auto& x : v) x = rng();
    const CodeSet set = of(v);
    const std::size_t n = quadrel::kWalkBlock + 3;
    std::vector<Probe> items(n);
    for (std::size_t i = 0; i < n; ++i) items[i] = {i % 2 ? v[rng() % v.size()] : rng(), i};
    // The last probes, in the second block, are below the first block's.
    for (std::size_t i = n - 3; i < n; ++i) items[i] = {v[i % 3], i};
    std::vector<u64> codes(n);
    for (std::size_t i = 0; i < n; ++i) codes[i] = items[i].code;
    std::vector<char> found(n, 2);
    quadrel::Pacer pace(quadrel::NO_POLL);
    quadrel::contains_by_walk(set, items.data(), n, reinterpret_cast<bool*>(found.data()), pace);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < n; ++i) wrong += found[i] != static_cast<char>(set.contains(codes[i]));
    CHECK(wrong == 0);
    ++check::passed;
}

void sizes_choose_the_strategy() {
    std::mt19937_64 rng(19);
    std::vector<u64> v(5000000);
    for (auto& x : v) x = rng();
    const CodeSet large = of(v);  // about 19500 containers: two a container are more than kWalkProbes
    v.resize(quadrel::kWalkContainers * 256);
    const CodeSet fewest = of(v);  // full sparse containers of 256 codes: kWalkContainers of them
    v.resize(v.size() - 256);
    const CodeSet fewer = of(v);  // one container less
    v.resize(1000);
    const CodeSet small = of(v);  // a few
    const std::size_t containers = large.container_count();
    struct Case {
        const CodeSet* set;
        std::size_t n;
        bool walk;
    } cases[] = {
        {&large, quadrel::kWalkProbes - 1, false},  // too few probes
        {&large, 2 * containers - 1, false},        // fewer than two a container
        {&large, 2 * containers, true},
        {&large, 5000000, true},
        {&small, 1000000, false},  // a set the caches hold
        {&fewer, 1000000, false},
        {&fewest, 1000000, true},
    };
    CHECK(2 * containers > quadrel::kWalkProbes);
    CHECK(fewest.container_count() == quadrel::kWalkContainers && fewer.container_count() + 1 == quadrel::kWalkContainers);
    for (const Case& c : cases) CHECK(quadrel::walk_pays(*c.set, c.n) == c.walk);
    ++check::passed;
}

void abandoned_walk_stops_at_its_check() {
    std::mt19937_64 rng(23);
    std::vector<u64> v(100000);
    for (auto& x : v) x = rng();
    const CodeSet set = of(v);
    std::vector<Probe> items(300000);
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = {rng(), i};
    std::vector<char> found(items.size());
    int polls = 0;
    auto check = [&] {
        if (++polls == 3) throw 1;
    };
    quadrel::Pacer pace(quadrel::Poll::calling(check, 1u << 16));
    bool stopped = false;
    try {
        quadrel::contains_by_walk(set, items.data(), items.size(), reinterpret_cast<bool*>(found.data()), pace);
    } catch (int) {
        stopped = true;
    }
    CHECK(stopped && polls == 3);
    ++check::passed;
}

}  // namespace

int main() {
    walks_answer_as_lookups();
    blocks_walk_on_their_own();
    sizes_choose_the_strategy();
    abandoned_walk_stops_at_its_check();
    return check::finish();
}
