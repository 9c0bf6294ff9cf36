// The C++ floor: what the pure components cost per item with no interpreter
// in the way. bench/compare.py divides each Python-level figure by the
// matching figure here.
//
// Built by `make bench-compare` and run by compare.py. By hand, from the
// top of the tree:
//   g++ -std=c++20 -O2 -DNDEBUG -ffp-contract=off -Isrc bench/floor/floor.cpp
//       src/spatial/code_set.cpp src/spatial/walk.cpp -o build/floor/floor
//       -lbenchmark -lpthread
//   build/floor/floor --points=FILE --benchmark_format=json
//
// --points=FILE: little-endian doubles, (longitude, latitude) pairs, the
// coordinates the Python side encodes (compare.py writes the world cities
// there). Without it, uniformly spread points are used.
//
// A result set is destroyed outside the timed span, as compare.py frees a
// Python result outside it. Every benchmark reports items_per_second; one item is what the Python
// figure it is compared with is counted in (a point, a code, a produced code,
// an input code of a set operation). The sizes below must match compare.py,
// which checks the `codes` counters against its own.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/codec.hpp"
#include "core/code_set.hpp"
#include "core/walk.hpp"

namespace {

using u64 = std::uint64_t;
using quadrel::CodeSet;

constexpr u64 kCodecLevel = 21;
constexpr quadrel::Rectangle kWalkRect{116.0, 39.75, 116.25, 40.0};
constexpr u64 kWalkLevel = 20;
constexpr std::size_t kSetSize = 1'000'000;

std::vector<std::pair<double, double>> g_points;

void no_poll() {}

// Ends the timed span of one iteration with the destruction of `s` left out.
void drop_untimed(benchmark::State& state, CodeSet& s) {
    state.PauseTiming();
    CodeSet dead = std::move(s);
    dead.clear();
    state.ResumeTiming();
}

void load_points(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::perror(path);
        std::exit(2);
    }
    double pair[2];
    while (std::fread(pair, sizeof(double), 2, f) == 2) g_points.emplace_back(pair[0], pair[1]);
    std::fclose(f);
}

void default_points() {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> lng(-180.0, 180.0), lat(-90.0, 90.0);
    for (int i = 0; i < 32768; ++i) g_points.emplace_back(lng(rng), lat(rng));
}

std::vector<u64> point_codes() {
    std::vector<u64> codes;
    codes.reserve(g_points.size());
    for (const auto& [lng, lat] : g_points) codes.push_back(quadrel::codec::grid_encode(lng, lat, kCodecLevel));
    return codes;
}

// n distinct random 62-bit codes, in random order.
std::vector<u64> random_codes(std::size_t n, u64 seed) {
    std::mt19937_64 rng(seed);
    std::vector<u64> v;
    v.reserve(n + n / 64);
    while (v.size() < n) {
        v.resize(n);
        for (u64& x : v) x = rng() >> 2;
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
    }
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}

std::vector<u64> sorted(std::vector<u64> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Two sets of kSetSize codes sharing half of them, as compare.py builds.
struct Pair {
    CodeSet a, b;
};

const Pair& set_pair() {
    static const Pair pair = [] {
        const std::vector<u64> pool = random_codes(kSetSize * 3 / 2, 11);
        const std::vector<u64> a = sorted({pool.begin(), pool.begin() + kSetSize});
        const std::vector<u64> b = sorted({pool.begin() + kSetSize / 2, pool.end()});
        return Pair{CodeSet::from_sorted_unique(a.data(), a.size()), CodeSet::from_sorted_unique(b.data(), b.size())};
    }();
    return pair;
}

void BM_grid_encode(benchmark::State& state) {
    const auto& pts = g_points;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& [lng, lat] = pts[i];
        benchmark::DoNotOptimize(quadrel::codec::grid_encode(lng, lat, kCodecLevel));
        if (++i == pts.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_grid_decode(benchmark::State& state) {
    const std::vector<u64> codes = point_codes();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(quadrel::codec::grid_decode(codes[i]));
        if (++i == codes.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_code_text(benchmark::State& state) {
    const std::vector<u64> codes = point_codes();
    std::size_t i = 0;
    for (auto _ : state) {
        const quadrel::codec::CodeText t = quadrel::codec::code_text(codes[i], kCodecLevel);
        benchmark::DoNotOptimize(t);
        if (++i == codes.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_rectangle_walk(benchmark::State& state) {
    std::size_t produced = 0;
    for (auto _ : state) {
        CodeSet s = quadrel::rectangle_walk(kWalkRect, kWalkLevel, quadrel::Poll{no_poll, std::size_t{1} << 20});
        produced = s.size();
        benchmark::DoNotOptimize(s);
        drop_untimed(state, s);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * produced));
    state.counters["codes"] = static_cast<double>(produced);
}

void BM_from_sorted_unique(benchmark::State& state) {
    const std::vector<u64> v = sorted(random_codes(kSetSize, 3));
    for (auto _ : state) {
        CodeSet s = CodeSet::from_sorted_unique(v.data(), v.size());
        benchmark::DoNotOptimize(s);
        drop_untimed(state, s);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * v.size()));
    state.counters["codes"] = static_cast<double>(v.size());
}

template <CodeSet (*Op)(const CodeSet&, const CodeSet&)>
void BM_set_op(benchmark::State& state) {
    const Pair& p = set_pair();
    for (auto _ : state) {
        CodeSet s = Op(p.a, p.b);
        benchmark::DoNotOptimize(s);
        drop_untimed(state, s);
    }
    // Items are the input codes, |a| + |b|.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (p.a.size() + p.b.size())));
    state.counters["codes"] = static_cast<double>(p.a.size());
}

void BM_insert(benchmark::State& state) {
    const std::vector<u64> v = random_codes(kSetSize, 5);
    for (auto _ : state) {
        CodeSet s;
        for (u64 c : v) s.insert(c);
        benchmark::DoNotOptimize(s);
        drop_untimed(state, s);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * v.size()));
    state.counters["codes"] = static_cast<double>(v.size());
}

void BM_contains(benchmark::State& state) {
    const Pair& p = set_pair();
    // Probes: half members of a, half codes of b outside a, shuffled.
    std::vector<u64> probes;
    for (u64 c : p.a) {
        if (probes.size() == 10'000) break;
        probes.push_back(c);
    }
    for (u64 c : p.b)
        if (!p.a.contains(c) && (probes.size() < 20'000)) probes.push_back(c);
    std::shuffle(probes.begin(), probes.end(), std::mt19937_64(9));
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.a.contains(probes[i]));
        if (++i == probes.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["codes"] = static_cast<double>(p.a.size());
}

void BM_iterate(benchmark::State& state) {
    const Pair& p = set_pair();
    for (auto _ : state) {
        u64 sum = 0;
        for (u64 c : p.a) sum += c;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * p.a.size()));
    state.counters["codes"] = static_cast<double>(p.a.size());
}

}  // namespace

BENCHMARK(BM_grid_encode);
BENCHMARK(BM_grid_decode);
BENCHMARK(BM_code_text);
BENCHMARK(BM_rectangle_walk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_from_sorted_unique)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_set_op<quadrel::set_union>)->Name("BM_set_union")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_set_op<quadrel::set_intersection>)->Name("BM_set_intersection")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_set_op<quadrel::set_difference>)->Name("BM_set_difference")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_contains);
BENCHMARK(BM_iterate)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], "--points=", 9) == 0)
            load_points(argv[i] + 9);
        else
            rest.push_back(argv[i]);
    }
    if (g_points.empty()) default_points();
    // Freed memory stays with the process, as it mostly does in a Python
    // process: otherwise each iteration would refault the pages of a result
    // the previous one handed back to the system.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
