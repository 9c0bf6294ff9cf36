// Cells over runs of array elements (see cell_arrays.hpp).
#include "core/cell_arrays.hpp"

#include "core/cell_area.hpp"
#include "core/cell_box.hpp"
#include "core/cell_steps.hpp"
#include "core/code_parse.hpp"

namespace quadrel::arrays {

namespace {

// The edges of one axis, remembering the last axis code asked for: codes
// in order (a region's, a sorted column) repeat their axis codes often.
class AxisEdges {
public:
    // When this returns false, lo and hi carry edges left over from an earlier code, so the caller
    // must test the result before using them.
    bool get(std::uint32_t code, std::uint64_t level, double& lo, double& hi, EdgeMemo* memo) noexcept {
        // A failed lookup is never answered from memory: with valid_ false the next call computes
        // again. That also covers the first call, whatever code_ and level_ start as.
        if (code != code_ || level != level_ || !valid_) {
            code_ = code;
            level_ = level;
            valid_ = axis_edges(code, level, lo_, hi_, memo);
        }
        lo = lo_;
        hi = hi_;
        return valid_;
    }

private:
    std::uint32_t code_ = 0;
    std::uint64_t level_ = ~std::uint64_t{0};
    bool valid_ = false;
    double lo_ = 0, hi_ = 0;
};

// Each axis has its own memory, since longitude and latitude codes taking turns in one slot would
// keep evicting each other. The memo is shared by both, because edges depend on the axis code and
// level, not on which axis is meant.
struct Boxes {
    EdgeMemo* memo;
    AxisEdges lng, lat;
    bool get(std::uint64_t code, std::uint64_t level, Box& b) noexcept {
        const auto [x, y] = codec::grid_split(code);
        // A longitude without edges ends the lookup before the latitude is tried and leaves b
        // partly set; the kernels return before storing any of it.
        return lng.get(x, level, b.min_lng, b.max_lng, memo) && lat.get(y, level, b.min_lat, b.max_lat, memo);
    }
};

}  // namespace

// When it stops at index i, the boxes of elements 0 to i - 1 have been stored and nothing has been
// written for element i.
std::size_t cell_bounds_run(const Run<6>& r, EdgeMemo* memo) noexcept {
    Boxes boxes{memo, {}, {}};
    for (std::size_t i = 0; i < r.n; ++i) {
        Box b;
        if (!boxes.get(load<std::uint64_t>(at(r, 0, i)), load<std::uint64_t>(at(r, 1, i)), b)) return i;
        store(at(r, 2, i), b.min_lng);
        store(at(r, 3, i), b.min_lat);
        store(at(r, 4, i), b.max_lng);
        store(at(r, 5, i), b.max_lat);
    }
    return r.n;
}

std::size_t cell_centers_run(const Run<4>& r, EdgeMemo* memo) noexcept {
    Boxes boxes{memo, {}, {}};
    for (std::size_t i = 0; i < r.n; ++i) {
        Box b;
        if (!boxes.get(load<std::uint64_t>(at(r, 0, i)), load<std::uint64_t>(at(r, 1, i)), b)) return i;
        store(at(r, 2, i), 0.5 * (b.min_lng + b.max_lng));
        store(at(r, 3, i), 0.5 * (b.min_lat + b.max_lat));
    }
    return r.n;
}

std::size_t cell_area_run(const Run<3>& r, EdgeMemo* memo) noexcept {
    Boxes boxes{memo, {}, {}};
    for (std::size_t i = 0; i < r.n; ++i) {
        Box b;
        if (!boxes.get(load<std::uint64_t>(at(r, 0, i)), load<std::uint64_t>(at(r, 1, i)), b)) return i;
        // box_area clips latitudes to 90 degrees, so a valid box wholly beyond a pole stores 0.0
        // and does not stop the run.
        store(at(r, 2, i), box_area(b.min_lng, b.min_lat, b.max_lng, b.max_lat));
    }
    return r.n;
}

namespace {

// A level keeps the top 2 * level bits: level 1 clears the low 62, level 31 only the low 2. Level
// 0 would shift by 64, which is undefined, and above 32 the subtraction would wrap, so these
// return early.
constexpr std::uint64_t grid_mask(std::uint64_t level) noexcept {
    if (level == 0 || level >= 32) return ~std::uint64_t{0};
    return ~((std::uint64_t{1} << (64 - 2 * level)) - 1);
}

}  // namespace

void coarsen_run(const Run<3>& r) noexcept {
    // With one level for the whole run the mask is computed once, which leaves a plain typed loop;
    // otherwise each element gets its own mask.
    if (dense<std::uint64_t>(r, 0) && constant(r, 1) && dense<std::uint64_t>(r, 2)) {
        const std::uint64_t mask = grid_mask(load<std::uint64_t>(r.p[1]));
        const auto* in = reinterpret_cast<const std::uint64_t*>(r.p[0]);
        auto* out = reinterpret_cast<std::uint64_t*>(r.p[2]);
        for (std::size_t i = 0; i < r.n; ++i) out[i] = in[i] & mask;
        return;
    }
    for (std::size_t i = 0; i < r.n; ++i)
        store(at(r, 2, i), load<std::uint64_t>(at(r, 0, i)) & grid_mask(load<std::uint64_t>(at(r, 1, i))));
}

std::size_t neighbors_run(const Run<3>& r, std::uint64_t k, std::ptrdiff_t cell_stride) noexcept {
    const auto steps = static_cast<std::int64_t>(k);
    std::uint64_t level = ~std::uint64_t{0};
    AxisCells cells(32);
    for (std::size_t i = 0; i < r.n; ++i) {
        const std::uint64_t code = load<std::uint64_t>(at(r, 0, i));
        const std::uint64_t lv = load<std::uint64_t>(at(r, 1, i));
        // AxisCells is built from the level alone, so a run of equal levels builds it once.
        if (lv != level) {
            level = lv;
            cells = AxisCells(lv);
        }
        const auto [x, y] = codec::grid_split(code);
        if (!cells.holds_points(x) || !cells.holds_points(y)) return i;
        const AxisCells::From from_x = cells.position(x), from_y = cells.position(y);
        char* out = at(r, 2, i);
        // North comes first, west to east within a row: k = 1 gives NW, N, NE, W, E, SW, S, SE.
        for (std::int64_t dy = steps; dy >= -steps; --dy) {
            std::uint32_t ny = y;
            // The cell's own row needs no test, as y has just been found to hold points. Any other
            // row that fails yields 2k + 1 NO_CELL entries.
            const bool row = dy == 0 || (cells.on_the_map(AxisCells::step(from_y, dy)) &&
                                         cells.code_at(AxisCells::step(from_y, dy), ny));
            for (std::int64_t dx = -steps; dx <= steps; ++dx) {
                // The centre is skipped without advancing out, so the codes stay packed.
                if (dx == 0 && dy == 0) continue;
                std::uint32_t nx = x;
                // Only longitude steps are wrapped; a latitude step off the map has already
                // cleared row.
                const bool found = row && (dx == 0 || cells.code_at(cells.wrapped(AxisCells::step(from_x, dx)), nx));
                store(out, found ? codec::interleave(nx, ny) : NO_CELL);
                out += cell_stride;
            }
        }
    }
    return r.n;
}

std::size_t code_of_text_run(const Run<2>& r, std::size_t width, std::ptrdiff_t cell_stride) noexcept {
    std::uint32_t text[40];
    const std::size_t used = width < 40 ? width : 40;
    for (std::size_t i = 0; i < r.n; ++i) {
        const char* cells = at(r, 0, i);
        for (std::size_t k = 0; k < used; ++k) text[k] = load<std::uint32_t>(cells + static_cast<std::ptrdiff_t>(k) * cell_stride);
        // A text longer than any code text is refused by its length alone.
        std::uint64_t code = 0;
        // Cell 40 is the 41st character; with zero padding, a nonzero value there means the text
        // exceeds the buffer.
        const bool longer = width > 40 && load<std::uint32_t>(cells + 40 * cell_stride) != 0;
        if (longer || !parse_code_text(text, used, code)) return i;
        store(at(r, 1, i), code);
    }
    return r.n;
}

}  // namespace quadrel::arrays
