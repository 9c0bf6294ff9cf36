// Cell edges along an axis (core/geo/cell_edges) against the bisection of
// cell_box: which codes have a box, the extent of single cells and of
// aligned ranges of cells, at every level, around the places where cells
// are cut short or empty (minutes 56 to 63, seconds 56 to 63, the lost
// carry of odd seconds above level 21), on both sides of zero.
// Standalone: prints "N passed, M failed".
#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>

#include "check.hpp"
#include "core/cell_box.hpp"
#include "core/codec.hpp"
#include "core/geo/cell_edges.hpp"

using u32 = std::uint32_t;

namespace {

bool bounds_of(u32 code, unsigned level, double& lo, double& hi) {
    try {
        const auto b = quadrel::axis_bounds(code, level);
        lo = b.first;
        hi = b.second;
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

// Axis codes near the interesting fields: a random degree and sign, a
// minute and second drawn mostly from their last values.
u32 interesting_code(std::mt19937_64& rng, unsigned level) {
    const u32 sign = (rng() & 1) ? 0x80000000u : 0;
    const u32 degree = rng() % 4 == 0 ? static_cast<u32>(rng() % 256) : static_cast<u32>(rng() % 3) * 127;
    const u32 minute = rng() % 2 ? 56 + static_cast<u32>(rng() % 8) : static_cast<u32>(rng() % 64);
    const u32 second = rng() % 2 ? 56 + static_cast<u32>(rng() % 8) : static_cast<u32>(rng() % 64);
    const u32 fraction = rng() % 2 ? 2040 + static_cast<u32>(rng() % 8) : static_cast<u32>(rng() % 2048);
    const u32 code = sign | degree << 23 | minute << 17 | second << 11 | fraction;
    return code & quadrel::codec::precision_mask(level);
}

void single_cells_match_cell_box() {
    std::mt19937_64 rng(3);
    for (unsigned level = 1; level <= 32; ++level) {
        quadrel::geo::AxisEdges edges(level);
        for (int trial = 0; trial < 1500; ++trial) {
            const u32 code = interesting_code(rng, level);
            double lo, hi, want_lo, want_hi;
            const bool boxed = bounds_of(code, level, want_lo, want_hi);
            CHECK(edges.has_box(code) == boxed);
            CHECK(edges.span(code, code, lo, hi) == boxed);
            if (boxed) CHECK(lo == want_lo && hi == want_hi);
        }
    }
    ++check::passed;
}

void aligned_ranges_are_unions_of_cells() {
    std::mt19937_64 rng(4);
    for (unsigned level = 2; level <= 32; ++level) {
        const unsigned s0 = 32 - std::min(level, 32u);
        quadrel::geo::AxisEdges edges(level);
        for (int trial = 0; trial < 300; ++trial) {
            // A block of 2^k cells (k up to 6), aligned.
            const unsigned k = static_cast<unsigned>(rng() % 7);
            const unsigned top = std::min(31u, s0 + k);
            const u32 align = ~((u32{1} << top) - 1);
            const u32 first = interesting_code(rng, level) & (align | 0x80000000u);
            const u32 last = first | (((u32{1} << top) - 1) & ~((u32{1} << s0) - 1));
            double lo = 0, hi = 0, want_lo = 1e300, want_hi = -1e300;
            bool any = false;
            for (std::uint64_t c = first; c <= last; c += std::uint64_t{1} << s0) {
                double a, b;
                if (bounds_of(static_cast<u32>(c), level, a, b)) {
                    want_lo = std::min(want_lo, a);
                    want_hi = std::max(want_hi, b);
                    any = true;
                }
            }
            CHECK(edges.span(first, last, lo, hi) == any);
            if (any) CHECK(lo == want_lo && hi == want_hi);
        }
    }
    ++check::passed;
}

void boxed_holes_are_minute_sixty_cells() {
    // holds_boxed_hole: some code of the range is a run hole (minute field
    // 60-63 in its top four bits) and has a box.
    std::mt19937_64 rng(9);
    for (unsigned level = 9; level <= 32; ++level) {
        const unsigned s0 = 32 - std::min(level, 32u);
        quadrel::geo::AxisEdges edges(level);
        for (int trial = 0; trial < 200; ++trial) {
            const unsigned k = static_cast<unsigned>(rng() % 5);
            const unsigned top = std::min(30u, s0 + k);
            const u32 first = interesting_code(rng, level) & ~((u32{1} << top) - 1);
            const u32 last = first | (((u32{1} << top) - 1) & ~((u32{1} << s0) - 1));
            bool want = false;
            for (std::uint64_t c = first; c <= last; c += std::uint64_t{1} << s0) {
                const bool hole = ((c >> 19) & 15) == 15;
                double a, b;
                want = want || (hole && bounds_of(static_cast<u32>(c), level, a, b));
            }
            CHECK(edges.holds_boxed_hole(first, last) == want);
        }
    }
    ++check::passed;
}

// Extents derived from parent to child along random paths of a descent
// equal the extents computed for each block afresh.
void block_extents_follow_their_parents() {
    std::mt19937_64 rng(12);
    for (unsigned level = 1; level <= 32; ++level) {
        quadrel::geo::BlockExtents extents(level);
        quadrel::geo::AxisEdges fresh(level);
        for (int path = 0; path < 60; ++path) {
            quadrel::quadtree::Block b = quadrel::quadtree::root(level);
            // Start near interesting codes: steer the path towards one.
            const u32 tx = interesting_code(rng, level), ty = interesting_code(rng, level);
            while (!b.is_cell()) {
                const unsigned t = b.top - 1;
                const unsigned dx = rng() % 4 == 0 ? rng() & 1 : (tx >> t) & 1;
                const unsigned dy = rng() % 4 == 0 ? rng() & 1 : (ty >> t) & 1;
                b = b.child(dx, dy);
                quadrel::geo::Rect r{};
                double x0, x1, y0, y1;
                const bool want = fresh.span(b.x, b.last_x(), x0, x1) && fresh.span(b.y, b.last_y(), y0, y1);
                CHECK(extents.of(b, r) == want);
                if (!want) break;
                CHECK(r.min_x == x0 && r.max_x == x1 && r.min_y == y0 && r.max_y == y1);
            }
        }
    }
    ++check::passed;
}

}  // namespace

int main() {
    single_cells_match_cell_box();
    aligned_ranges_are_unions_of_cells();
    boxed_holes_are_minute_sixty_cells();
    block_extents_follow_their_parents();
    return check::finish();
}
