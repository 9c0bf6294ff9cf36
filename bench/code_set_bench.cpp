// Timings for quadrel::CodeSet: bulk build, single insertions, iteration,
// set algebra, and memory per code. Standalone; build with -O2, e.g.
//   g++ -std=c++20 -O2 -DNDEBUG -I src bench/code_set_bench.cpp src/spatial/code_set.cpp
// (without NDEBUG every insertion also runs its debug consistency checks).
// Each figure is the best of a few runs.
#include "core/code_set.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

using quadrel::CodeSet;
using u64 = std::uint64_t;

namespace {

volatile u64 g_sink;  // keeps results alive


std::vector<u64> random_codes(std::size_t n, u64 seed) {
    std::mt19937_64 rng(seed);
    std::vector<u64> v(n);
    for (u64& x : v) x = rng();
    return v;
}

struct Timing {
    double first;
    double best;
};

template <class F>
Timing timed(int runs, F f) {
    Timing t{0, 1e30};
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        const double s = std::chrono::duration<double>(t1 - t0).count();
        if (r == 0) t.first = s;
        t.best = std::min(t.best, s);
    }
    return t;
}

void report(const char* what, double seconds, double per) {
    std::printf("%-52s %8.2f ns/code\n", what, seconds * 1e9 / per);
}
void report(const char* what, Timing t, double per) { report(what, t.best, per); }

// Average cost of inserting `n` random codes into an empty set.
double random_insert_ns(std::size_t n, int runs, std::size_t* bytes = nullptr) {
    const std::vector<u64> v = random_codes(n, 42 + n);
    CodeSet keep;
    const double s = timed(runs, [&] {
                         CodeSet set;
                         for (u64 x : v) set.insert(x);
                         g_sink = set.size();
                         keep = std::move(set);
                     }).best;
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

    // The first run takes its memory fresh from the kernel (page faults,
    // about 2.5 ns per 8 bytes on these machines); later runs build while the
    // previous result is still alive and reuse memory freed by the one before.
    CodeSet big;
    Timing t = timed(4, [&] {
        CodeSet s = CodeSet::from_sorted_unique(asc.data(), asc.size());
        big.swap(s);
    });
    report("bulk build, 10M ascending, from_sorted_unique", t.best, kBig);
    report("  same, first run (fresh memory)", t.first, kBig);
    CodeSet keep;
    t = timed(4, [&] {
        CodeSet::Appender ap;
        for (u64 c : asc) ap.push_back(c);
        CodeSet s = ap.finish();
        keep.swap(s);
    });
    report("bulk build, 10M ascending, Appender::push_back", t.best, kBig);
    t = timed(4, [&] {
        CodeSet s = CodeSet::from_values(asc);
        keep.swap(s);
    });
    report("from_values, 10M already sorted", t.best, kBig);
    keep = CodeSet();

    report("iterate 10M (range-for)", timed(5, [&] {
               u64 sum = 0;
               for (u64 c : big) sum += c;
               g_sink = sum;
           }), kBig);
    {
        const std::vector<u64>& v = asc;
        report("  reference: sum of a 10M std::vector", timed(5, [&] {
                   u64 sum = 0;
                   for (u64 c : v) sum += c;
                   g_sink = sum;
               }).best, kBig);
    }
    report("iterate 10M (for_each_block)", timed(5, [&] {
               u64 sum = 0;
               big.for_each_block([&sum](const u64* p, std::size_t n) {
                   for (std::size_t i = 0; i < n; ++i) sum += p[i];
               });
               g_sink = sum;
           }), kBig);
    {
        const std::vector<u64> probe = random_codes(1'000'000, 7);
        report("contains, 1M random probes into 10M", timed(3, [&] {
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
        // 10k further codes into a set of 1M: spread over the whole range
        // (every insert misses the cache), and confined to 1% of the range
        // (the touched blocks stay cached). The second shows the cost of the
        // structure itself at that size, without the memory latency.
        const std::vector<u64> base = random_codes(1'000'000, 3);
        const CodeSet start = CodeSet::from_values(base);
        const std::vector<u64> spread = random_codes(10'000, 4);
        std::vector<u64> narrow = random_codes(10'000, 5);
        for (u64& x : narrow) x %= ~u64{0} / 100;
        for (const auto& [name, codes] : {std::pair{"10k random inserts into 1M, whole range", &spread},
                                          std::pair{"10k random inserts into 1M, 1% of range", &std::as_const(narrow)}}) {
            double best = 1e30;
            for (int r = 0; r < 20; ++r) {
                CodeSet s = start;
                const auto t0 = std::chrono::steady_clock::now();
                for (u64 x : *codes) s.insert(x);
                const auto t1 = std::chrono::steady_clock::now();
                best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
                g_sink = s.size();
            }
            report(name, best, 10'000);
        }
    }

    {
        // Two sets of 1M random codes sharing half of them.
        const std::vector<u64> pool = random_codes(1'500'000, 9);
        const CodeSet a = CodeSet::from_values(std::vector<u64>(pool.begin(), pool.begin() + 1'000'000));
        const CodeSet b = CodeSet::from_values(std::vector<u64>(pool.begin() + 500'000, pool.end()));
        const double in = static_cast<double>(a.size() + b.size());
        // Each result replaces the previous one only once complete, so from
        // the third run on its blocks reuse freed memory instead of faulting
        // in fresh pages.
        CodeSet hold;
        auto keep_result = [&hold](CodeSet r) {
            hold.swap(r);
            return hold.size();
        };
        report("union, 2 x 1M random sharing half (per input)", timed(5, [&] {
                   g_sink = keep_result(set_union(a, b));
               }), in);
        report("intersection, same (per input)", timed(5, [&] { g_sink = keep_result(set_intersection(a, b)); }),
               in);
        report("difference, same (per input)", timed(5, [&] { g_sink = keep_result(set_difference(a, b)); }), in);
        report("symmetric difference, same (per input)",
               timed(5, [&] { g_sink = keep_result(set_symmetric_difference(a, b)); }), in);
        report("intersection_size, same (per input)", timed(5, [&] { g_sink = intersection_size(a, b); }),
               in);
        const CodeSet u = set_union(a, b);
        report("is_subset(a, a ∪ b) (per input)", timed(5, [&] { g_sink = is_subset(a, u); }),
               static_cast<double>(a.size() + u.size()));
        std::vector<u64> v1(pool.begin(), pool.begin() + 1'000'000), v2(pool.begin() + 500'000, pool.end());
        std::sort(v1.begin(), v1.end());
        std::sort(v2.begin(), v2.end());
        std::vector<u64> out;
        out.reserve(2'000'000);
        report("  reference: std::set_union of sorted vectors", timed(5, [&] {
                   out.clear();
                   std::set_union(v1.begin(), v1.end(), v2.begin(), v2.end(), std::back_inserter(out));
                   g_sink = out.size();
               }), in);
        // 10k codes in the range of the 10M set, half of them members.
        std::vector<u64> pick = random_codes(10'000, 11);
        for (std::size_t i = 0; i < pick.size(); ++i)
            pick[i] = (i % 2 == 0) ? asc[pick[i] % kBig] : asc.front() + pick[i] % (asc.back() - asc.front());
        const CodeSet small = CodeSet::from_values(pick);
        report("intersection, 10k vs 10M (per small code)", timed(5, [&] {
                   g_sink = keep_result(set_intersection(small, big));
               }), 10'000);
        report("union, 10k into 10M (per output code)", timed(3, [&] {
                   g_sink = keep_result(set_union(small, big));
               }), kBig);
    }

    std::printf("%-52s %8.2f bytes/code\n", "memory, 10M bulk", static_cast<double>(big.memory_bytes()) / kBig);
    std::printf("%-52s %8.2f bytes/code\n", "memory, 1M random inserts", static_cast<double>(bytes_1m) / 1e6);
    std::printf("%-52s %8.2f bytes/code\n", "memory, 10M random inserts", static_cast<double>(bytes_10m) / 1e7);
    return 0;
}
