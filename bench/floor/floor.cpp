// The C++ floor: what quadrel's pure components cost per item with no
// interpreter in the way, so that a Python-level figure can be read against
// the same work done natively. The benchmark driver (bench/quadrel_bench)
// runs this binary once per run and adds each figure as a "C++ floor" row to
// the operation it matches.
//
// CMake builds it as the `floor` target, linked to the same quadrel_core
// object library as the extension, when configured with
// -DQUADREL_BENCH_FLOOR=ON (it needs Google Benchmark); `make bench` does
// that into build/floor:
//   build/floor/floor --points=FILE --walk=116,39.75,116.25,40,20
//                     --set-size=1000000 --benchmark_format=json
//
// The driver hands over what it measures in Python, so that both sides do
// the same work:
//   --points=FILE   little-endian doubles, (longitude, latitude) pairs: the
//                   points the Python side encodes (uniform points without it)
//   --walk=A,B,C,D,L  the rectangle (min lng, min lat, max lng, max lat) and
//                   level of the walk
//   --set-size=N    the size of the code sets (two sets sharing half)
// The `codes` counters report the sizes actually used, for the driver to
// check against its own.
//
// Every benchmark reports items_per_second, one item being what the Python
// figure is counted in (a point, a code, a produced code, an input code of a
// set operation). A result set is destroyed outside the timed span, as the
// driver frees a Python result outside it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "core/code_set.hpp"
#include "core/codec.hpp"
#include "core/poll.hpp"
#include "core/region.hpp"
#include "core/walk.hpp"

namespace {

using u64 = std::uint64_t;
using quadrel::CodeSet;

constexpr u64 kCodecLevel = 21;

std::vector<std::pair<double, double>> g_points;
quadrel::Rectangle g_walk_rect{116.0, 39.75, 116.25, 40.0};
u64 g_walk_level = 20;
std::size_t g_set_size = 1'000'000;

void no_check(void*) {}
// The extension's cadence, with a check that never interrupts.
const quadrel::Poll kNoPoll{no_check, nullptr, std::size_t{1} << 20};

// Ends the timed span of one iteration with the destruction of `s` left out.
void drop_untimed(benchmark::State& state, CodeSet& s) {
    state.PauseTiming();
    CodeSet dead = std::move(s);
    dead.clear();
    state.ResumeTiming();
}

[[noreturn]] void usage(const char* arg) {
    std::fprintf(stderr, "floor: cannot read %s\n", arg);
    std::exit(2);
}

void load_points(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) usage(path);
    double pair[2];
    while (std::fread(pair, sizeof(double), 2, f) == 2) g_points.emplace_back(pair[0], pair[1]);
    std::fclose(f);
}

void parse_walk(const char* text) {
    double v[5];
    if (std::sscanf(text, "%lf,%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3], &v[4]) != 5) usage(text);
    g_walk_rect = {v[0], v[1], v[2], v[3]};
    g_walk_level = static_cast<u64>(v[4]);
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

// Two sets of g_set_size codes sharing half of them, as the driver builds.
struct Pair {
    CodeSet a, b;
};

const Pair& set_pair() {
    static const Pair pair = [] {
        const std::vector<u64> pool = random_codes(g_set_size * 3 / 2, 11);
        const std::vector<u64> a = sorted({pool.begin(), pool.begin() + g_set_size});
        const std::vector<u64> b = sorted({pool.begin() + g_set_size / 2, pool.end()});
        return Pair{CodeSet::from_sorted_unique(a.data(), a.size()), CodeSet::from_sorted_unique(b.data(), b.size())};
    }();
    return pair;
}

// One call of `f` per item of `inputs`, cycled: the per-call benchmarks.
template <class T, class F>
void per_call(benchmark::State& state, const std::vector<T>& inputs, F f) {
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f(inputs[i]));
        if (++i == inputs.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// `make()` builds a set per iteration; items are `items` per set.
template <class F>
void per_set(benchmark::State& state, std::size_t items, std::size_t codes, F make) {
    for (auto _ : state) {
        CodeSet s = make();
        benchmark::DoNotOptimize(s);
        drop_untimed(state, s);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
    state.counters["codes"] = static_cast<double>(codes);
}

void BM_grid_encode(benchmark::State& state) {
    per_call(state, g_points, [](const std::pair<double, double>& p) {
        return quadrel::codec::grid_encode(p.first, p.second, kCodecLevel);
    });
}

void BM_grid_decode(benchmark::State& state) {
    per_call(state, point_codes(), [](u64 c) { return quadrel::codec::grid_decode(c); });
}

void BM_code_text(benchmark::State& state) {
    per_call(state, point_codes(), [](u64 c) { return quadrel::codec::code_text(c, kCodecLevel); });
}

void BM_axis_encode(benchmark::State& state) {
    std::vector<double> lngs;
    for (const auto& p : g_points) lngs.push_back(p.first);
    per_call(state, lngs, [](double x) { return quadrel::codec::axis_encode(x, kCodecLevel); });
}

void BM_axis_decode(benchmark::State& state) {
    std::vector<std::uint32_t> axis;
    for (const auto& p : g_points) axis.push_back(quadrel::codec::axis_encode(p.first, kCodecLevel));
    per_call(state, axis, [](std::uint32_t x) { return quadrel::codec::axis_decode(x); });
}

void BM_rectangle_walk(benchmark::State& state) {
    const std::size_t produced = quadrel::rectangle_walk(g_walk_rect, g_walk_level, kNoPoll).size();
    per_set(state, produced, produced, [] { return quadrel::rectangle_walk(g_walk_rect, g_walk_level, kNoPoll); });
}

void BM_from_sorted_unique(benchmark::State& state) {
    const std::vector<u64> v = sorted(random_codes(g_set_size, 3));
    per_set(state, v.size(), v.size(), [&v] { return CodeSet::from_sorted_unique(v.data(), v.size()); });
}

// Codes in random order, built as from_codes builds them from a fresh array
// (the Python side converts its list into one): one radix sort, the set.
void BM_from_codes(benchmark::State& state) {
    const std::vector<u64> v = random_codes(g_set_size, 3);
    per_set(state, v.size(), v.size(), [&v] { return quadrel::code_set_from(v, kNoPoll); });
}

template <CodeSet (*Op)(const CodeSet&, const CodeSet&, const quadrel::Poll&)>
void BM_set_op(benchmark::State& state) {
    const Pair& p = set_pair();
    // Items are the input codes, |a| + |b|.
    per_set(state, p.a.size() + p.b.size(), p.a.size(), [&p] { return Op(p.a, p.b, kNoPoll); });
}

void BM_insert(benchmark::State& state) {
    const std::vector<u64> v = random_codes(g_set_size, 5);
    per_set(state, v.size(), v.size(), [&v] {
        CodeSet s;
        for (u64 c : v) s.insert(c);
        return s;
    });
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
    per_call(state, probes, [&p](u64 c) { return p.a.contains(c); });
    state.counters["codes"] = static_cast<double>(p.a.size());
}

}  // namespace

BENCHMARK(BM_grid_encode);
BENCHMARK(BM_grid_decode);
BENCHMARK(BM_code_text);
BENCHMARK(BM_axis_encode);
BENCHMARK(BM_axis_decode);
BENCHMARK(BM_rectangle_walk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_from_sorted_unique)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_from_codes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_set_op<quadrel::set_union>)->Name("BM_set_union")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_set_op<quadrel::set_intersection>)->Name("BM_set_intersection")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_set_op<quadrel::set_difference>)->Name("BM_set_difference")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_contains);

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], "--points=", 9) == 0)
            load_points(argv[i] + 9);
        else if (i > 0 && std::strncmp(argv[i], "--walk=", 7) == 0)
            parse_walk(argv[i] + 7);
        else if (i > 0 && std::strncmp(argv[i], "--set-size=", 11) == 0)
            g_set_size = std::strtoull(argv[i] + 11, nullptr, 10);
        else
            rest.push_back(argv[i]);
    }
    if (g_points.empty()) default_points();
    if (g_set_size < 2) usage("--set-size");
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
