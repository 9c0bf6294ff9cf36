// The rectangle walk against a model of its definition: every sample of
// both axes by repeated addition of the step, each encoded on its own, the
// codes the product of the distinct values of the two axes. The walk must
// give exactly those codes, and exactly the containers of their one layout
// (what the appender makes of them chunk by chunk, and what normalized()
// rebuilds from the walk's own containers), marked settled; where the codes are too many to list, the layout that
// normalized() rebuilds from the walk's own containers, the size and the
// codes at the corners. The table
// puts rectangles on the lines where layouts change: chunk edges, whole
// degrees, minutes and seconds (the minute of 60 that rounding gives),
// zero, the antimeridian and the poles, at every level from 1 to 32 and
// beyond. Standalone: prints "N passed, M failed".
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "check.hpp"
#include "core/codec.hpp"
#include "core/code_set.hpp"
#include "core/containers/kinds.hpp"
#include "core/lattice.hpp"
#include "core/quadtree.hpp"
#include "core/walk.hpp"

using quadrel::CodeSet;
using quadrel::Rectangle;
using u64 = std::uint64_t;
using u32 = std::uint32_t;

namespace {

// The distinct axis codes of min, min + s, ... <= max, ascending.
std::vector<u32> model_axis(double min, double max, double step, u64 level) {
    std::vector<u32> out;
    for (double x = min; x <= max; x = x + step) out.push_back(quadrel::codec::axis_encode(x, level));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

struct Model {
    std::vector<u32> xs, ys;
    double size() const { return double(xs.size()) * double(ys.size()); }
    std::vector<u64> codes() const {
        std::vector<u64> out;
        out.reserve(xs.size() * ys.size());
        for (u32 y : ys)
            for (u32 x : xs) out.push_back(quadrel::codec::interleave(x, y));
        std::sort(out.begin(), out.end());
        return out;
    }
};

Model model(const Rectangle& r, u64 level) {
    const double step = quadrel::walk_step(level);
    Model m;
    if (!(r.min_lat <= r.max_lat) || !(r.min_lng <= r.max_lng)) return m;
    m.xs = model_axis(r.min_lng, r.max_lng, step, level);
    m.ys = model_axis(r.min_lat, r.max_lat, step, level);
    return m;
}

// Everything a container is: header fields and payload.
std::vector<u64> layout(const CodeSet& s) {
    std::vector<u64> out;
    s.for_each_container([&](const CodeSet::Container& c) {
        out.insert(out.end(), {static_cast<u64>(c.kind), c.lo, c.hi, c.count, c.key, c.k, c.n});
        const std::size_t bytes = quadrel::containers::element_size(c.kind) * c.n;  // none for a full one
        const auto* payload = reinterpret_cast<const unsigned char*>(&c + 1);
        for (std::size_t i = 0; i < bytes; i += 8) {
            u64 w = 0;
            std::memcpy(&w, payload + i, std::min<std::size_t>(8, bytes - i));
            out.push_back(w);
        }
    });
    return out;
}

// The set's layout of ascending codes, each chunk of lattice k handed to
// the appender as its bits: the pieces the layout is made of (the
// appender chooses each chunk's container and joins touching stretches),
// found without the walk's runs and products.
CodeSet chunk_by_chunk(const std::vector<u64>& codes, unsigned k) {
    namespace ct = quadrel::containers;
    CodeSet::Appender out;
    auto bits = std::make_unique<ct::ChunkBits>();
    for (std::size_t i = 0; i < codes.size();) {
        const ct::Chunk ch = ct::Chunk::of(codes[i], k);
        std::memset(bits->words, 0, sizeof bits->words);
        std::size_t j = i;
        for (; j < codes.size() && ch.holds(codes[j]); ++j) ct::bitmap::set(bits->words, ch.position(codes[j]));
        out.append_chunk(ch, *bits, j - i);
        i = j;
    }
    return out.finish();
}

struct Case {
    double min_lng, min_lat, max_lng, max_lat;
    u64 level;
};

// Rectangles listed code by code where they are small enough, and the
// layout compared with that of the listed codes.
void walk_matches_model(const Case& c) {
    const Rectangle r{c.min_lng, c.min_lat, c.max_lng, c.max_lat};
    const Model m = model(r, c.level);
    const CodeSet walked = quadrel::rectangle_walk(r, c.level, quadrel::NO_POLL);
    if (m.size() > 4e6) {
        // Too many to list: the size, the corners and the layout of the
        // set rebuilt from its own containers.
        CHECK(double(walked.size()) == m.size());
        for (u32 x : {m.xs.front(), m.xs.back()})
            for (u32 y : {m.ys.front(), m.ys.back()}) CHECK(walked.contains(quadrel::codec::interleave(x, y)));
        CHECK(walked.settled() && walked.check_invariants());
        CHECK(layout(walked) == layout(walked.normalized()));
        ++check::passed;
        return;
    }
    const std::vector<u64> codes = m.codes();
    const CodeSet afresh = chunk_by_chunk(codes, quadrel::lattice::lattice_of_level(c.level));
    std::vector<u64> got;
    got.reserve(codes.size());
    walked.for_each_block([&](const u64* p, std::size_t n) { got.insert(got.end(), p, p + n); });
    if (got != codes) {
        std::printf("codes differ: walk(%.17g, %.17g, %.17g, %.17g, %llu): %zu against %zu\n", c.min_lng, c.min_lat,
                    c.max_lng, c.max_lat, static_cast<unsigned long long>(c.level), got.size(), codes.size());
    }
    CHECK(got == codes);
    CHECK(walked.settled() && walked.check_invariants());
    if (layout(walked) != layout(afresh)) {
        std::printf("layouts differ: walk(%.17g, %.17g, %.17g, %.17g, %llu): %zu against %zu containers\n", c.min_lng,
                    c.min_lat, c.max_lng, c.max_lat, static_cast<unsigned long long>(c.level),
                    walked.container_count(), afresh.container_count());
    }
    CHECK(layout(walked) == layout(afresh));
    CHECK(layout(walked) == layout(walked.normalized()));
    ++check::passed;
}

// The table: per level, rectangles of a few sizes in steps (a single cell,
// a line, one and a half chunks, a few chunks) at anchors on the lines
// where the layout changes, nudged by a fraction of a step either way.
std::vector<Case> table() {
    std::vector<Case> out;
    const double anchors[][2] = {
        {116.0, 39.0},                      // whole degrees
        {116.0 + 59.0 / 60, 39.0 + 59.0 / 60},  // the last minute of a degree: the minute of 60 beside it
        {10.0 + 4.0 / 60, 20.0 + 8.0 / 60},  // minute lines (a level-21 chunk is four minutes)
        {7.0 + 30.0 / 3600, 3.0 + 59.0 / 3600},  // second lines
        {-0.001, -0.001},                   // both signs
        {179.99, 89.99},                    // the antimeridian and the pole
        {-180.0, -90.0},
        {255.99, 0.5},                      // the degree field's end
    };
    for (u64 level = 1; level <= 33; ++level) {
        const double s = quadrel::walk_step(level);
        // A cell, a row, a column, one and a half chunks by a few rows and
        // columns: each nudged a third of a step either way.
        const double sizes[][2] = {{0, 0}, {300 * s, 0}, {0, 300 * s}, {1.5 * 256 * s, 40 * s}, {40 * s, 1.5 * 256 * s}};
        for (const auto& a : anchors) {
            for (const auto& size : sizes)
                for (const double nudge : {0.0, -s / 3, s / 3}) {
                    const double x = a[0] + nudge, y = a[1] - nudge;
                    out.push_back({x, y, x + size[0], y + size[1], level});
                }
            // Across three chunk columns and two chunk rows.
            out.push_back({a[0], a[1], a[0] + 2 * 256 * s + s / 3, a[1] + 256 * s + 40 * s, level});
        }
    }
    // Whole degrees at level 21 and its neighbours: every stretch breaks
    // at the minute of 60 of each degree line inside, on both axes.
    for (const u64 level : {13, 19, 20, 21, 22, 24}) {
        out.push_back({116.0, 39.0, 117.0, 40.0, level});
        out.push_back({116.0, 39.0, 118.0, 41.0, level});
        out.push_back({-1.0, -1.0, 1.0, 1.0, level});
        out.push_back({116.5, 39.5, 117.25, 40.01, level});
    }
    // Large: listed only through their sizes, corners and layouts.
    out.push_back({116.0, 39.0, 120.0, 43.0, 21});
    out.push_back({0.0, 0.0, 10.0, 10.0, 21});
    out.push_back({-5.5, -5.5, 5.5, 5.5, 20});
    out.push_back({179.0, 80.0, 180.0, 90.0, 18});
    out.push_back({116.0, 39.0, 116.05, 39.05, 32});
    return out;
}

void walks_match_the_model() {
    for (const Case& c : table()) walk_matches_model(c);
}

// The bounds the memory check works from: the least must not exceed what
// the result takes (a walk that fits is never refused), the most must not
// be below what the dry run counts (a walk built without the dry run is
// one the dry run would pass). The table, and walks where cells are
// narrower than the step (at level 32 near 0.10215 degrees the walk skips
// about one column in six) or far apart (the thousandths of level 40).
void bounds_hold(const Case& c) {
    // Below level 8 a chunk is larger than the grid: no bounds, and results
    // too small to be checked.
    if (quadrel::quadtree::lowest_kept_bit(c.level) + quadrel::containers::kChunkBits / 2 > 32) return;
    const Rectangle r{c.min_lng, c.min_lat, c.max_lng, c.max_lat};
    const quadrel::WalkBytes b = quadrel::rectangle_walk_bytes(r, c.level, quadrel::NO_POLL);
    const CodeSet walked = quadrel::rectangle_walk(r, c.level, quadrel::NO_POLL);
    const double held = double(walked.memory_bytes());
    const bool ok = b.least <= held && b.counted <= b.most * (1 + 1e-9);
    if (!ok)
        std::printf("bounds fail: walk(%.17g, %.17g, %.17g, %.17g, %llu): least %.6g, held %.6g, counted %.6g, most %.6g\n",
                    c.min_lng, c.min_lat, c.max_lng, c.max_lat, static_cast<unsigned long long>(c.level), b.least, held,
                    b.counted, b.most);
    CHECK(ok);
    if (std::getenv("WALK_BOUNDS")) std::printf("%.17g %.17g %.17g %.17g %llu: least %.6g held %.6g counted %.6g most %.6g\n", c.min_lng, c.min_lat, c.max_lng, c.max_lat, static_cast<unsigned long long>(c.level), b.least, held, b.counted, b.most);
    ++check::passed;
}

void memory_bounds_hold() {
    std::vector<Case> cases = table();
    for (const double origin : {0.10215, 0.2, -0.10215, 45.0001})
        for (const double size : {0.0001, 0.001, 0.003})
            cases.push_back({origin, origin, origin + size, origin + size * 0.7, 32});
    cases.push_back({0.10215, 0.2, 0.11215, 0.21, 32});
    cases.push_back({0.2, 0.10215, 0.21, 0.11215, 32});
    cases.push_back({0.0, 0.0, 1.0, 1.0, 40});
    cases.push_back({10.0, -3.0, 10.5, 0.0, 33});
    for (const Case& c : cases) bounds_hold(c);
}

}  // namespace

int main() {
    walks_match_the_model();
    memory_bounds_hold();
    return check::finish();
}
