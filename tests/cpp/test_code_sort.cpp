// The sort of codes against std::sort and std::unique, through both entry
// points (in place, and from a source only read into another array): a
// table of shapes (random codes, codes that share their high bits, repeats,
// the ends of the code space, sorted, reversed, all equal, keys that differ
// only in their low bits or in bit 0 alone, one bucket holding most codes) over sizes around
// every threshold of the bucket sort (insertion alone, one bucket in cache,
// a deal through memory, buckets too large for the caches); and a sort
// abandoned by its pacer stops at its next check.
// Standalone: prints "N passed, M failed".
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/bucket_sort.hpp"
#include "core/code_sort.hpp"

using u64 = std::uint64_t;
namespace bs = quadrel::bucket_sort;

namespace {

std::vector<u64> reference(std::vector<u64> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

constexpr u64 kMax = ~u64{0};

// Code i of n codes of each shape.
u64 shaped(int shape, std::size_t i, std::size_t n, std::mt19937_64& rng) {
    const u64 r = rng();
    switch (shape) {
        case 0: return r;                                              // any value
        case 1: return (u64{0x4B6A} << 48) | ((r & 0xFFFF) << 22);     // one city at level 21
        case 2: return r % 1000;                                       // many repeats
        case 3: return (r % 3) * (kMax / 2) + (r % 3 == 2);            // 0, 2^63 - 1 and 2^64 - 1
        case 4: return i * 7;                                          // sorted
        case 5: return (n - i) << 40;                                  // reversed
        case 6: return 0x5555AAAA5555AAAAull;                          // all equal
        case 7: return (i / 3) << 20;                                  // sorted, repeats
        case 8: return (r & 0x3F) | (i % 97 == 0 ? r & ~u64{0xFFF} : 0);  // crowded sub-buckets
        case 9:  // one bucket holds most, and one bucket of it most of those
            return i % 10 == 0 ? r : i % 10 == 1 ? (u64{0x77} << 56) | (r >> 8) : (u64{0x77} << 56) | (u64{0x12345} << 20) | (r >> 44);
        case 10: return (r % 5000) * 0x9E3779B97F4A7C15ull;           // 5000 values spread, repeated
        case 11: return r & 1 ? kMax : 0;                              // only the two ends
        default: return (u64{1} << 40) | (r & 1);                      // keys that differ in bit 0 alone
    }
}
constexpr int kShapes = 13;

void against_std_sort() {
    std::mt19937_64 rng(3);
    const std::size_t cache = bs::kInCache, small = bs::kInsertion;
    // Around insertion alone, one bucket in cache, the first deal through
    // memory; buckets of the deal past the cache (shape 9 from 4 cache's
    // worth on, a whole deal of them at the largest).
    const std::size_t sizes[] = {0,         1,         2,         small - 1, small,      small + 1, 100,
                                 cache - 1, cache,     cache + 1, 3 * cache, 70000,      300000,    2100000};
    for (std::size_t n : sizes) {
        for (int shape = 0; shape < kShapes; ++shape) {
            std::vector<u64> v(n);
            for (std::size_t i = 0; i < n; ++i) v[i] = shaped(shape, i, n, rng);
            const std::vector<u64> expected = reference(v);
            quadrel::Pacer pace(quadrel::NO_POLL);
            std::vector<u64> in_place = v;
            quadrel::sort_unique(in_place, pace);
            std::vector<u64> into(n + 1, 0xDEAD);
            into.resize(quadrel::sort_unique_into(v.data(), n, into.data(), pace));
            if (in_place != expected || into != expected)
                std::printf("n=%zu shape=%d: in place %d, into %d\n", n, shape, in_place == expected, into == expected);
            CHECK(in_place == expected);
            CHECK(into == expected);
        }
    }
    ++check::passed;
}

// The source of sort_unique_into is left as it was.
void the_source_is_only_read() {
    std::mt19937_64 rng(5);
    std::vector<u64> v(50000);
    for (auto& x : v) x = rng() >> (rng() % 40);
    const std::vector<u64> before = v;
    std::vector<u64> out(v.size());
    quadrel::Pacer pace(quadrel::NO_POLL);
    quadrel::sort_unique_into(v.data(), v.size(), out.data(), pace);
    CHECK(v == before);
    ++check::passed;
}

// The bucket sort of probes (codes with their positions): every probe
// comes out once, in order of codes.
void probes_keep_their_positions() {
    std::mt19937_64 rng(7);
    for (std::size_t n : {std::size_t{1}, std::size_t{17}, bs::kInCache + 1, std::size_t{200000}}) {
        for (int shape : {0, 2, 6, 9}) {
            std::vector<bs::Probe> v(n);
            for (std::size_t i = 0; i < n; ++i) v[i] = {shaped(shape, i, n, rng), i};
            std::vector<bs::Probe> got;
            auto emit = [&](const bs::Probe* p, std::size_t m) { got.insert(got.end(), p, p + m); };
            quadrel::Pacer pace(quadrel::NO_POLL);
            bs::Sorter<bs::Probe> sorter(pace);
            sorter.run(v.data(), n, nullptr, false, emit);
            CHECK(got.size() == n);
            std::vector<bool> seen(n, false);
            for (std::size_t i = 0; i < n; ++i) {
                CHECK(i == 0 || got[i - 1].code <= got[i].code);
                CHECK(got[i].at < n && !seen[got[i].at] && v[got[i].at].code == got[i].code);
                seen[got[i].at] = true;
            }
        }
    }
    ++check::passed;
}

void abandoned_sort_stops_at_its_check() {
    std::mt19937_64 rng(9);
    std::vector<u64> v(300000);
    for (auto& x : v) x = rng();
    for (int into = 0; into < 2; ++into) {
        int polls = 0;
        auto check = [&] {
            if (++polls == 3) throw 1;
        };
        quadrel::Pacer pace(quadrel::Poll::calling(check, 1u << 16));
        bool stopped = false;
        std::vector<u64> out(v.size());
        try {
            if (into) quadrel::sort_unique_into(v.data(), v.size(), out.data(), pace);
            else quadrel::sort_unique(v, pace);
        } catch (int) {
            stopped = true;
        }
        CHECK(stopped && polls == 3);
    }
    ++check::passed;
}

}  // namespace

int main() {
    against_std_sort();
    the_source_is_only_read();
    probes_keep_their_positions();
    abandoned_sort_stops_at_its_check();
    return check::finish();
}
