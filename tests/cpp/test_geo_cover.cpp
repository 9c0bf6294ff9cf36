// Covers against a brute force over every cell of a window: each cell's
// box from cell_box, judged by the same exact predicates one cell at a
// time. The descent (block extents, runs of inside blocks, the minute-60
// cells emitted after them, single cells on the boundary) must give the
// same codes. Triangles and boxes across whole degrees (where the minute-60
// cells are) and across zero, in the three modes.
// Standalone: prints "N passed, M failed".
#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "failing_new.hpp"
#include "core/cell_box.hpp"
#include "core/codec.hpp"
#include "core/failure.hpp"
#include "core/geo/cover.hpp"

using quadrel::geo::Mode;
using quadrel::geo::Point;
using quadrel::geo::Rect;
using u64 = std::uint64_t;
using u32 = std::uint32_t;

namespace {

quadrel::geo::Shape polygon(const std::vector<Point>& ring) {
    std::vector<double> xy;
    for (Point p : ring) xy.insert(xy.end(), {p.x, p.y});
    xy.insert(xy.end(), {ring[0].x, ring[0].y});
    const u64 parts[4] = {0, 0, ring.size() + 1, 0};
    return quadrel::geo::Shape(xy.data(), xy.size() / 2, parts, 1);
}

// Axis codes of a level whose boxes meet [lo, hi].
std::vector<std::pair<u32, std::pair<double, double>>> axis_cells(double lo, double hi, unsigned level) {
    std::set<u32> codes;
    const double step = (hi - lo) / 400;
    const u32 unit = u32{1} << (32 - level);
    for (double v = lo; v <= hi; v += step) {
        const u32 c = quadrel::codec::axis_encode(v, level);
        for (int k = -2; k <= 2; ++k) codes.insert((c & 0x80000000u) | ((c & 0x7FFFFFFFu) + k * unit));
    }
    std::vector<std::pair<u32, std::pair<double, double>>> out;
    for (u32 c : codes) {
        try {
            const auto b = quadrel::axis_bounds(c, level);
            if (b.second >= lo && b.first <= hi) out.push_back({c, b});
        } catch (const std::invalid_argument&) {
        }
    }
    // The minute-60 cells of the degrees passed.
    for (int d = static_cast<int>(std::floor(lo)) - 1; d <= static_cast<int>(std::ceil(hi)) + 1; ++d) {
        const u32 c = (d < 0 ? 0x80000000u | static_cast<u32>(-d - 1) << 23 : static_cast<u32>(d) << 23) |
                      ((60u << 17) & quadrel::codec::precision_mask(level));
        try {
            const auto b = quadrel::axis_bounds(c, level);
            if (b.second >= lo && b.first <= hi &&
                std::none_of(out.begin(), out.end(), [&](const auto& e) { return e.first == c; }))
                out.push_back({c, b});
        } catch (const std::invalid_argument&) {
        }
    }
    return out;
}

bool accepts(const quadrel::geo::Shape& s, const Rect& r, Mode mode) {
    const Point c{0.5 * (r.min_x + r.max_x), 0.5 * (r.min_y + r.max_y)};
    switch (mode) {
        case Mode::center:
            return s.locate(c) != quadrel::geo::Where::outside;
        case Mode::intersects:
            for (const auto& e : s.edges())
                if (quadrel::geo::segment_touches(e.a, e.b, r)) return true;
            return s.locate(c) == quadrel::geo::Where::inside;
        case Mode::within:
            for (const auto& e : s.edges())
                if (quadrel::geo::segment_enters(e.a, e.b, r)) return false;
            return s.locate(c) == quadrel::geo::Where::inside;
    }
    return false;
}

void covers_match_brute_force() {
    std::mt19937_64 rng(21);
    const unsigned levels[] = {12, 13, 14, 15, 16};
    for (int trial = 0; trial < 60; ++trial) {
        const unsigned level = levels[trial % 5];
        const double cx = static_cast<double>(static_cast<int>(rng() % 7) - 3), cy = static_cast<double>(static_cast<int>(rng() % 5) - 2);
        std::uniform_real_distribution<double> off(-0.4, 0.4);
        std::vector<Point> ring = {{cx + off(rng), cy + off(rng)}, {cx + off(rng), cy + off(rng)}, {cx + off(rng), cy + off(rng)}};
        if (trial % 3 == 0) ring = {{cx - 0.3, cy - 0.2}, {cx + 0.25, cy - 0.2}, {cx + 0.25, cy + 0.3}, {cx - 0.3, cy + 0.3}};
        const double o = quadrel::geo::orientation(ring[0], ring[1], ring[2]);
        if (o == 0) continue;
        const quadrel::geo::Shape s = polygon(ring);
        const Rect b = s.bounds();
        const auto xs = axis_cells(b.min_x - 0.05, b.max_x + 0.05, level);
        const auto ys = axis_cells(b.min_y - 0.05, b.max_y + 0.05, level);
        for (Mode mode : {Mode::center, Mode::intersects, Mode::within}) {
            std::vector<u64> want;
            for (const auto& [x, bx] : xs)
                for (const auto& [y, by] : ys)
                    if (accepts(s, {bx.first, by.first, bx.second, by.second}, mode))
                        want.push_back(quadrel::codec::interleave(x, y));
            std::sort(want.begin(), want.end());
            const quadrel::Region got = quadrel::geo::cover(s, level, mode, quadrel::NO_POLL);
            std::vector<u64> codes(got.codes.begin(), got.codes.end());
            CHECK(codes == want);
        }
    }
    ++check::passed;
}

void counting_agrees_with_the_bound() {
    // The bound is an upper bound of what the counting descent finds.
    const quadrel::geo::Shape s = polygon({{0.1, 0.1}, {1.7, 0.3}, {0.9, 1.9}});
    for (unsigned level : {9u, 13u, 17u, 20u}) {
        for (Mode mode : {Mode::center, Mode::intersects, Mode::within}) {
            const auto bound = quadrel::geo::cover_bound(s, level, mode);
            const auto counted = quadrel::geo::count_cover(s, level, mode, 1e18, quadrel::NO_POLL);
            CHECK(counted.runs <= bound.runs && counted.bytes <= bound.bytes);
        }
    }
    ++check::passed;
}

quadrel::geo::Shape rectangle(double x0, double y0, double x1, double y1) {
    return polygon({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
}

void counting_finds_every_code_and_prices_the_result() {
    // The count takes the minute-60 cells of inside blocks from the blocks'
    // axis ranges: with the codes of its runs, every code of the cover. Its
    // bytes are those of the region built, within the room of partly
    // filled index nodes (which the code set's figures leave out) and the
    // pieces it prices at most.
    const quadrel::geo::Shape shapes[] = {
        polygon({{0.1, 0.1}, {3.7, 0.3}, {1.9, 2.9}}),
        rectangle(-2.5, -1.5, 2.5, 1.5),
        rectangle(0.99, 0.99, 1.01, 1.01),
        rectangle(-0.02, -0.03, 0.03, 0.02),
    };
    for (const auto& s : shapes) {
        for (unsigned level : {9u, 13u, 14u, 15u, 16u, 17u, 19u, 20u, 21u, 22u, 24u}) {
            if (level > 21 && s.bounds().max_x - s.bounds().min_x > 1) continue;
            for (Mode mode : {Mode::center, Mode::intersects, Mode::within}) {
                const auto counted = quadrel::geo::count_cover(s, level, mode, 1e18, quadrel::NO_POLL);
                const quadrel::Region got = quadrel::geo::cover(s, level, mode, quadrel::NO_POLL);
                CHECK(counted.codes + counted.members == static_cast<double>(got.codes.size()));
                const double bytes = static_cast<double>(got.codes.memory_bytes());
                CHECK(counted.bytes <= 2 * bytes + 4096 && (bytes < 65536 || counted.bytes >= 0.7 * bytes));
            }
        }
    }
    ++check::passed;
}

void memory_that_runs_out_while_a_cover_is_built_is_reported_with_its_size() {
    // The n-th allocation of the build fails, for every n up to a build
    // that succeeds: a MemoryShortage that names the size, never a bare
    // bad_alloc.
    if (!failure_injection_works()) return;
    const quadrel::geo::Shape s = rectangle(-2.5, -1.5, 2.5, 1.5);
    for (long n = 1;; ++n) {
        g_fail_countdown = n;
        bool built = false;
        try {
            const quadrel::Region got = quadrel::geo::cover(s, 21, Mode::center, quadrel::NO_POLL);
            built = true;
        } catch (const quadrel::MemoryShortage& e) {
            CHECK(std::string(e.what()).starts_with("a cover of about "));
        } catch (const std::bad_alloc&) {
            CHECK(!"a bare bad_alloc");
        }
        g_fail_countdown = 0;
        if (built) break;
    }
    ++check::passed;
}

}  // namespace

int main() {
    covers_match_brute_force();
    counting_agrees_with_the_bound();
    counting_finds_every_code_and_prices_the_result();
    memory_that_runs_out_while_a_cover_is_built_is_reported_with_its_size();
    return check::finish();
}
