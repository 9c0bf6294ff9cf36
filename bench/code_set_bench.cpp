// Timings for quadrel::CodeSet: bulk build, single insertions, iteration,
// set algebra, and memory per code. Standalone; build with -O2, e.g.
//   g++ -std=c++20 -O2 -I src bench/code_set_bench.cpp src/spatial/code_set.cpp
// Each figure is the best of a few runs.
#include "spatial/code_set.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

using quadrel::CodeSet;
using u64 = std::uint64_t;

namespace {

volatile u64 g_sink;  // keeps results alive

template <class F>
double best_seconds(int runs, F f) {
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

std::vector<u64> random_codes(std::size_t n, u64 seed) {
    std::mt19937_64 rng(seed);
    std::vector<u64> v(n);
    for (u64& x : v) x = rng();
    return v;
}

void report(const char* what, double seconds, double per) {
    std::printf("%-52s %8.2f ns/code\n", what, seconds * 1e9 / per);
}

// Average cost of inserting `n` random codes into an empty set.
double random_insert_ns(std::size_t n, int runs, std::size_t* bytes = nullptr) {
    const std::vector<u64> v = random_codes(n, 42 + n);
    CodeSet keep;
    const double s = best_seconds(runs, [&] {
        CodeSet set;
        for (u64 x : v) set.insert(x);
        g_sink = set.size();
        keep = std::move(set);
    });
    if (bytes != nullptr) *bytes = keep.memory_bytes();
    return s * 1e9 / static_cast<double>(n);
}

}  // namespace

int main() {
    constexpr std::size_t kBig = 10'000'000;
    std::vector<u64> asc(kBig);
    {
        std::mt19937_64 rng(1);
        u64 x = 0;
        for (u64& c : asc) c = (x += 1 + rng() % 1000);
    }

    CodeSet big;
    report("bulk build, 10M ascending (from_sorted_unique)", best_seconds(3, [&] {
               big = CodeSet();
               big = CodeSet::from_sorted_unique(asc.data(), asc.size());
           }), kBig);
    report("bulk build, 10M ascending (Appender::push_back)", best_seconds(3, [&] {
               CodeSet::Appender ap;
               for (u64 c : asc) ap.push_back(c);
               g_sink = ap.finish().size();
           }), kBig);
    report("from_values, 10M already sorted", best_seconds(3, [&] { g_sink = CodeSet::from_values(asc).size(); }),
           kBig);

    report("iterate 10M (range-for)", best_seconds(5, [&] {
               u64 sum = 0;
               for (u64 c : big) sum += c;
               g_sink = sum;
           }), kBig);
    report("iterate 10M (for_each_block)", best_seconds(5, [&] {
               u64 sum = 0;
               big.for_each_block([&sum](const u64* p, std::size_t n) {
                   for (std::size_t i = 0; i < n; ++i) sum += p[i];
               });
               g_sink = sum;
           }), kBig);
    {
        const std::vector<u64> probe = random_codes(1'000'000, 7);
        report("contains, 1M random probes into 10M", best_seconds(3, [&] {
                   std::size_t hits = 0;
                   for (u64 x : probe) hits += big.contains(x);
                   g_sink = hits;
               }), 1'000'000);
    }

    const double ins_10k = random_insert_ns(10'000, 200);
    const double ins_100k = random_insert_ns(100'000, 10);
    std::size_t bytes_1m = 0;
    const double ins_1m = random_insert_ns(1'000'000, 3, &bytes_1m);
    std::size_t bytes_10m = 0;
    const double ins_10m = random_insert_ns(10'000'000, 1, &bytes_10m);
    std::printf("%-52s %8.2f ns/code\n", "random inserts, 10k into empty", ins_10k);
    std::printf("%-52s %8.2f ns/code\n", "random inserts, 100k into empty", ins_100k);
    std::printf("%-52s %8.2f ns/code\n", "random inserts, 1M into empty", ins_1m);
    std::printf("%-52s %8.2f ns/code\n", "random inserts, 10M into empty", ins_10m);
    std::printf("%-52s %8.2f\n", "  ratio 1M / 10k", ins_1m / ins_10k);

    {
        // Two sets of 1M random codes sharing half of them.
        const std::vector<u64> pool = random_codes(1'500'000, 9);
        const CodeSet a = CodeSet::from_values(std::vector<u64>(pool.begin(), pool.begin() + 1'000'000));
        const CodeSet b = CodeSet::from_values(std::vector<u64>(pool.begin() + 500'000, pool.end()));
        const double in = static_cast<double>(a.size() + b.size());
        report("union, 2 x 1M random sharing half (per input)", best_seconds(5, [&] {
                   g_sink = set_union(a, b).size();
               }), in);
        report("intersection, same (per input)", best_seconds(5, [&] { g_sink = set_intersection(a, b).size(); }),
               in);
        report("difference, same (per input)", best_seconds(5, [&] { g_sink = set_difference(a, b).size(); }), in);
        report("symmetric difference, same (per input)",
               best_seconds(5, [&] { g_sink = set_symmetric_difference(a, b).size(); }), in);
        report("intersection_size, same (per input)", best_seconds(5, [&] { g_sink = intersection_size(a, b); }),
               in);
        const CodeSet u = set_union(a, b);
        report("is_subset(a, a ∪ b) (per input)", best_seconds(5, [&] { g_sink = is_subset(a, u); }),
               static_cast<double>(a.size() + u.size()));
        std::vector<u64> v1(pool.begin(), pool.begin() + 1'000'000), v2(pool.begin() + 500'000, pool.end());
        std::sort(v1.begin(), v1.end());
        std::sort(v2.begin(), v2.end());
        std::vector<u64> out;
        out.reserve(2'000'000);
        report("  reference: std::set_union of sorted vectors", best_seconds(5, [&] {
                   out.clear();
                   std::set_union(v1.begin(), v1.end(), v2.begin(), v2.end(), std::back_inserter(out));
                   g_sink = out.size();
               }), in);
        const CodeSet small = CodeSet::from_values(random_codes(10'000, 11));
        report("intersection, 10k vs 10M (per small code)", best_seconds(5, [&] {
                   g_sink = set_intersection(small, big).size();
               }), 10'000);
        report("union, 10k into 10M (per output code)", best_seconds(3, [&] {
                   g_sink = set_union(small, big).size();
               }), kBig);
    }

    std::printf("%-52s %8.2f bytes/code\n", "memory, 10M bulk", static_cast<double>(big.memory_bytes()) / kBig);
    std::printf("%-52s %8.2f bytes/code\n", "memory, 1M random inserts", static_cast<double>(bytes_1m) / 1e6);
    std::printf("%-52s %8.2f bytes/code\n", "memory, 10M random inserts", static_cast<double>(bytes_10m) / 1e7);
    return 0;
}
