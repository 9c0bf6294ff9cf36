// The coverer: a classifier of aligned blocks for the quadtree emitter,
// and the memory check around it (see cover.hpp).
#include "core/geo/cover.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/code_set.hpp"
#include "core/failure.hpp"
#include "core/geo/cell_edges.hpp"
#include "core/memory_budget.hpp"
#include "core/quadtree.hpp"

namespace quadrel::geo {

using quadtree::Block;
using quadtree::Verdict;

namespace {

// Judges blocks against the shape; lists of the edges and points that meet
// each block's extent, one per depth (index: the block's `top`).
class Coverer {
public:
    Coverer(const Shape& shape, std::uint64_t level, Mode mode, Pacer& pace)
        : shape_(shape), extents_(level), mode_(mode), pace_(pace) {}

    Verdict classify(const Block& b) {
        if (b.top >= 32) {
            fill_root();
            return Verdict::partial;  // both signs: no one extent
        }
        Rect r;
        if (!extent(b, r)) return Verdict::outside;  // no cell here has a box
        const std::vector<std::uint32_t>& pe = edges_[b.top + 1];
        const std::vector<std::uint32_t>& pp = points_[b.top + 1];
        std::vector<std::uint32_t>& ce = edges_[b.top];
        std::vector<std::uint32_t>& cp = points_[b.top];
        ce.clear();
        cp.clear();
        const std::vector<Edge>& edges = shape_.edges();
        for (std::uint32_t i : pe)
            if (segment_touches(edges[i].a, edges[i].b, r)) ce.push_back(i);
        const std::vector<Point>& points = shape_.points();
        for (std::uint32_t i : pp)
            if (contains(r, points[i])) cp.push_back(i);
        pace_.advance(pe.size() + pp.size());
        if (ce.empty() && cp.empty()) return located(centre(r)) == Where::inside ? Verdict::inside : Verdict::outside;
        if (!b.is_cell()) return Verdict::partial;
        return accepts_cell(r, ce, cp) ? Verdict::inside : Verdict::outside;
    }

    void leave(const Block&) noexcept {}

    // The hole codes of an inside block that have boxes (minute-60 cells),
    // in ascending order: the descent goes only into the blocks whose
    // longitude or latitude range holds one.
    template <class Sink>
    void holes(const Block& b, Sink& out) {
        pace_.advance();
        const AxisEdges& axes = extents_.axes();
        if (!axes.holds_boxed_hole(b.x, b.last_x()) && !axes.holds_boxed_hole(b.y, b.last_y())) return;
        if (b.is_cell()) {
            if (axes.has_box(b.x) && axes.has_box(b.y)) out.push_back(b.lo());
            return;
        }
        for (unsigned dy = 0; dy < 2; ++dy)
            for (unsigned dx = 0; dx < 2; ++dx) holes(b.child(dx, dy), out);
    }

private:
    void fill_root() {
        std::vector<std::uint32_t>& e = edges_[32];
        std::vector<std::uint32_t>& p = points_[32];
        e.clear();
        p.clear();
        const std::size_t usable = mode_ == Mode::within ? polygon_edge_count() : shape_.edges().size();
        for (std::size_t i = 0; i < usable; ++i) e.push_back(static_cast<std::uint32_t>(i));
        if (mode_ != Mode::within)
            for (std::size_t i = 0; i < shape_.points().size(); ++i) p.push_back(static_cast<std::uint32_t>(i));
    }

    std::size_t polygon_edge_count() const noexcept {
        std::size_t n = 0;
        while (n < shape_.edges().size() && shape_.edges()[n].weight != 0) ++n;
        return n;
    }

    bool extent(const Block& b, Rect& r) { return extents_.of(b, r); }

    static Point centre(const Rect& r) noexcept { return {0.5 * (r.min_x + r.max_x), 0.5 * (r.min_y + r.max_y)}; }

    Where located(Point p) {
        pace_.advance();
        return shape_.locate(p);
    }

    bool accepts_cell(const Rect& r, const std::vector<std::uint32_t>& ce, const std::vector<std::uint32_t>& cp) {
        const std::vector<Edge>& edges = shape_.edges();
        switch (mode_) {
            case Mode::intersects:
                return true;  // an edge or a point meets the box
            case Mode::center: {
                const Point c = centre(r);
                for (std::uint32_t i : ce)
                    if (on_segment(edges[i].a, edges[i].b, c)) return true;
                for (std::uint32_t i : cp)
                    if (shape_.points()[i].x == c.x && shape_.points()[i].y == c.y) return true;
                return located(c) != Where::outside;
            }
            case Mode::within:
                for (std::uint32_t i : ce)
                    if (segment_enters(edges[i].a, edges[i].b, r)) return false;
                return located(centre(r)) == Where::inside;
        }
        return false;
    }

    const Shape& shape_;
    BlockExtents extents_;
    Mode mode_;
    Pacer& pace_;
    std::vector<std::uint32_t> edges_[33];
    std::vector<std::uint32_t> points_[33];
};

// The nominal width of a cell at a level, in degrees (cells cut short at
// minute or second 59 are at least half of it, minute-60 cells aside).
double cell_width(std::uint64_t level) noexcept {
    if (level == 0 || level > 32) level = 32;
    if (level <= 9) return std::ldexp(1.0, 9 - static_cast<int>(level));
    if (level <= 15) return std::ldexp(1.0, 15 - static_cast<int>(level)) / 60.0;
    return std::ldexp(1.0, 21 - static_cast<int>(level)) / 3600.0;
}

double clipped(double v) noexcept { return std::clamp(v, -256.0, 256.0); }

// Whole degrees strictly between or at two coordinates: the minute-60
// cells a path from one to the other can pass.
double degree_lines(double a, double b) noexcept {
    return std::floor(std::max(clipped(a), clipped(b))) - std::floor(std::min(clipped(a), clipped(b))) + 1.0;
}

// Cells of one level that a segment can touch: the columns and rows it
// crosses (cells at least half as wide as nominal, plus a minute-60 cell
// per degree line), with room for touching at corners and along lines.
double cells_touched(Point a, Point b, std::uint64_t level, double w) noexcept {
    const double slivers_x = level >= 13 ? 2 * degree_lines(a.x, b.x) : 0.0;
    const double slivers_y = level >= 13 ? 2 * degree_lines(a.y, b.y) : 0.0;
    const double cols = 2 * std::fabs(clipped(b.x) - clipped(a.x)) / w + 2 + slivers_x;
    const double rows = 2 * std::fabs(clipped(b.y) - clipped(a.y)) / w + 2 + slivers_y;
    return 3 * (cols + rows);
}

// Counts what the emitter would store; refuses once the bytes pass the
// budget.
struct CountingSink {
    Pieces pieces;
    double budget;

    void push_back(std::uint64_t) {
        pieces.codes += 1;
        check();
    }
    void append_run(std::uint64_t, std::uint64_t, unsigned, std::uint64_t, std::uint64_t) {
        pieces.runs += 1;
        check();
    }
    void check() const {
        if (result_bytes(pieces.runs, pieces.codes) > budget) refuse(pieces, budget);
    }
    [[noreturn]] static void refuse(const Pieces& p, double budget) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "a cover of at least %.0f single codes and %.0f runs needs more than the %.3g bytes this "
                      "process can still get",
                      p.codes, p.runs, budget);
        throw MemoryShortage(text);
    }
};

// The single codes an intersects cover has at least: the cells of the
// longest edge (cells are never wider than nominal).
double cover_floor(const Shape& shape, std::uint64_t level) noexcept {
    const double w = cell_width(level);
    double most = 0;
    for (const Edge& e : shape.edges())
        most = std::max({most, std::floor(std::fabs(clipped(e.b.x) - clipped(e.a.x)) / w),
                         std::floor(std::fabs(clipped(e.b.y) - clipped(e.a.y)) / w)});
    return most;
}

}  // namespace

double result_bytes(double runs, double codes) noexcept {
    // The code set's own figures: a run at most a full container, a single
    // code at most a sparse one (it packs them into less where it can).
    return CodeSet::bytes_for(codes, runs);
}

Pieces cover_bound(const Shape& shape, std::uint64_t level, Mode) noexcept {
    const std::uint64_t last = (level == 0 || level > 32) ? 32 : level;
    Pieces p;
    double touched_last = 0, touched_before = 0;
    for (std::uint64_t l = 1; l <= last; ++l) {
        const double w = cell_width(l);
        double touched = 4.0 * static_cast<double>(shape.points().size());
        for (const Edge& e : shape.edges()) touched += cells_touched(e.a, e.b, l, w);
        if (l < last) p.runs += 4 * touched;
        touched_before = touched_last;
        touched_last = touched;
    }
    p.codes = touched_last + 4 * touched_before;
    if (!shape.empty() && last >= 13) {
        // Minute-60 cells of inside blocks: one per whole degree line and
        // row (or column) of the bounds.
        const Rect& r = shape.bounds();
        const double w = cell_width(last);
        const double rows = 2 * (clipped(r.max_y) - clipped(r.min_y)) / w + 2;
        const double cols = 2 * (clipped(r.max_x) - clipped(r.min_x)) / w + 2;
        p.codes += degree_lines(r.min_x, r.max_x) * rows + degree_lines(r.min_y, r.max_y) * cols;
    }
    return p;
}

Pieces count_cover(const Shape& shape, std::uint64_t level, Mode mode, double budget, const Poll& poll) {
    Pacer pace(poll);
    Coverer coverer(shape, level, mode, pace);
    CountingSink sink{{}, budget};
    quadtree::emit(coverer, sink, pace, quadtree::root(level));
    return sink.pieces;
}

Region cover(const Shape& shape, std::uint64_t level, Mode mode, const Poll& poll) {
    if (shape.empty() || (mode == Mode::within && !shape.has_area())) return empty_region(level);
    const Pieces bound = cover_bound(shape, level, mode);
    const double wanted = result_bytes(bound.runs, bound.codes);
    if (wanted > SMALL_REQUEST) {
        const double budget = memory_budget(wanted);
        if (mode == Mode::intersects) {
            // Every cell an edge touches is a single code of the result
            // (no block an edge touches is inside), and an edge touches at
            // least one cell per cell width it spans: a lower bound that
            // refuses hopeless covers without counting.
            const double least = cover_floor(shape, level);
            if (result_bytes(0, least) > budget) CountingSink::refuse({0, least}, budget);
        }
        if (wanted > budget) {
            const Pieces exact = count_cover(shape, level, mode, budget, poll);
            require_memory(result_bytes(exact.runs, exact.codes), "single codes of a cover, with its runs,",
                           static_cast<std::uint64_t>(exact.codes));
        }
    }
    Pacer pace(poll);
    Coverer coverer(shape, level, mode, pace);
    CodeSet::Appender out;
    quadtree::emit(coverer, out, pace, quadtree::root(level));
    return {out.finish(), level};
}

}  // namespace quadrel::geo
