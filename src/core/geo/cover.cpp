// The coverer: a classifier of aligned blocks for the quadtree emitter,
// and the memory check around it (see cover.hpp).
#include "core/geo/cover.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "core/code_set.hpp"
#include "core/containers/kinds.hpp"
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

    // The same hole codes, counted: a cell of the block is one when both
    // its axis codes have boxes and one of them is a minute-60 code, so
    // their number follows from each axis's counts; in a block of whole
    // chunks, so does the number of chunks that hold them.
    template <class Sink>
    void count_holes(const Block& b, Sink& out) {
        pace_.advance();
        const AxisEdges& axes = extents_.axes();
        if (!axes.holds_boxed_hole(b.x, b.last_x()) && !axes.holds_boxed_hole(b.y, b.last_y())) return;
        if (b.top < b.s0 + containers::kChunkBits / 2) {
            holes(b, out);  // a part of one chunk: at most its 2^16 cells
            return;
        }
        const AxisHoles x = axis_holes(axes, b.x, b.last_x(), b), y = axis_holes(axes, b.y, b.last_y(), b);
        const double codes = (x.members + x.holes) * (y.members + y.holes) - x.members * y.members;
        const double chunks = x.hole_chunks * y.chunks + x.chunks * y.hole_chunks - x.hole_chunks * y.hole_chunks;
        out.add_holes(b, codes, chunks);
    }

private:
    // One axis of an aligned block (bits top-1 .. s0 free), at a level that
    // singles out minute 60 (13 and up): its members (codes of no hole
    // field, each with a box), its minute-60 codes (one a degree, each with
    // a box), and when the block holds whole chunks (256 codes of the axis),
    // its chunks holding codes with boxes and those holding minute-60 codes.
    struct AxisHoles {
        double members = 0, holes = 0, chunks = 0, hole_chunks = 0;
    };
    static AxisHoles axis_holes(const AxisEdges& axes, std::uint32_t first, std::uint32_t last,
                                const Block& b) noexcept {
        constexpr unsigned kDegreeBit = 23;      // the lowest bit of an axis code's degrees
        constexpr unsigned kMinuteHoleBit = 19;  // the lowest bit of the minute's hole field (60 to 63)
        const int free_top = static_cast<int>(b.top) - 1;
        AxisHoles a;
        a.members = static_cast<double>(quadtree::valid_axis_values(first, free_top, b.s0));
        a.holes = b.top >= kDegreeBit ? std::ldexp(1.0, static_cast<int>(b.top - kDegreeBit))
                                      : static_cast<double>(axes.holds_boxed_hole(first, last));
        const unsigned c = b.s0 + containers::kChunkBits / 2;  // the lowest axis bit above a chunk
        if (b.top < c) return a;
        const double all = std::ldexp(1.0, static_cast<int>(b.top - c));
        // A chunk of more than a degree holds minute-60 codes; one of less
        // holds at most one, a degree's.
        a.hole_chunks = c > kDegreeBit ? all : a.holes;
        // A chunk that reaches below the minute's hole field holds minutes
        // below 60 or the minute-60 code; of the finer ones, those wholly in
        // minutes 60 to 63 or seconds 60 to 63 are hole values of the
        // chunks' own lattice, and among them only the minute-60 code's
        // chunk has a code with a box.
        a.chunks = c > kMinuteHoleBit
                       ? all
                       : static_cast<double>(quadtree::valid_axis_values(first, free_top, c)) + a.hole_chunks;
        return a;
    }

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

// Counts what the emitter would store, priced as the appender stores it;
// refuses once the bytes pass the budget. The pieces of whole chunks: a
// run as a full container; a chunk of an inside block's minute-60 cells as
// a product container and one piece more of the run it splits. The pieces
// inside one chunk (cells, blocks smaller than a chunk, their minute-60
// cells), which the descent gives one chunk after the other, are set as
// the chunk's bits, which become the container the appender chooses for
// them (made and priced, then dropped), or sparse codes when they are fewer
// than 16. A count may take the pieces of whole chunks only or those
// inside chunks only (`Part`), so that the first, a descent that stops at
// chunks, can refuse before the second goes down to single cells.
class CountingSink {
public:
    enum class Part : std::uint8_t { whole_chunks, inside_chunks, all };

    CountingSink(std::uint64_t level, double budget, Part part, const Pieces& start = {})
        : k_(quadtree::lowest_kept_bit(level)), budget_(budget), part_(part), pieces_(start) {
        if (part_ != Part::whole_chunks) bits_ = std::make_unique<containers::ChunkBits>();
    }

    void push_back(std::uint64_t code) {
        if (part_ == Part::whole_chunks) return;  // (a descent that stops at chunks has no cells)
        enter(code);
        const std::uint32_t p = chunk_.position(code);
        if (!containers::bitmap::test(bits_->words, p)) {
            containers::bitmap::set(bits_->words, p);
            ++in_chunk_;
            pieces_.codes += 1;
            note(p, p);
        }
    }
    void append_run(std::uint64_t lo, std::uint64_t hi, unsigned, std::uint64_t, std::uint64_t count) {
        if (((hi - lo) >> (2 * k_)) < kChunkCells - 1) {
            // A block smaller than a chunk: its members among the chunk's.
            if (part_ == Part::whole_chunks) return;
            enter(lo);
            const containers::Owned f = containers::full::make(lo, hi, k_, 0, count);
            if (!f) return;
            const std::uint64_t added = containers::add_members(*f, chunk_, lo, hi, *bits_);
            in_chunk_ += added;
            pieces_.members += static_cast<double>(added);
            note(chunk_.position(lo), chunk_.position(hi));
            return;
        }
        if (part_ == Part::inside_chunks) return;
        pieces_.runs += 1;
        pieces_.members += static_cast<double>(count);
        pieces_.bytes += CodeSet::bytes_for(0, 1);
        check();
    }
    void add_holes(const quadtree::Block&, double codes, double chunks) {
        if (part_ == Part::inside_chunks) return;
        pieces_.codes += codes;
        pieces_.chunks += chunks;
        pieces_.bytes += chunks * (CodeSet::bytes_for_chunk(0, true) + CodeSet::bytes_for(0, 1));
        check();
    }
    Pieces finish() {
        close();
        return pieces_;
    }

    [[noreturn]] static void refuse(const Pieces& p, double budget) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "a cover of at least %.0f single codes and %.0f runs needs more than the %.3g bytes this "
                      "process can still get (at least %.3g bytes)",
                      p.codes, p.runs, budget, p.bytes);
        throw MemoryShortage(text);
    }

private:
    static constexpr std::uint64_t kMinChunk = 16;  // fewer codes of a chunk stay sparse
    static constexpr std::uint64_t kChunkCells = std::uint64_t{1} << containers::kChunkBits;

    // Starts the chunk of `code` when it is not the one being set.
    void enter(std::uint64_t code) {
        const containers::Chunk ch = containers::Chunk::of(code, k_);
        if (in_chunk_ != 0 && ch == chunk_) return;
        close();
        chunk_ = ch;
    }
    void note(std::uint32_t p0, std::uint32_t p1) noexcept {
        first_ = std::min(first_, p0);
        last_ = std::max(last_, p1);
    }
    // The chunk's container, priced, and its bits cleared.
    void close() {
        if (in_chunk_ == 0) return;
        if (in_chunk_ < kMinChunk) {
            pieces_.bytes += CodeSet::bytes_for(static_cast<double>(in_chunk_));
        } else {
            const containers::Owned c = containers::from_bits(chunk_, bits_->words, in_chunk_);
            pieces_.bytes += static_cast<double>(containers::memory_bytes(*c)) + CodeSet::bytes_for(0, 1) -
                             static_cast<double>(sizeof(containers::Container));
        }
        for (std::uint32_t w = first_ >> 6; w <= (last_ >> 6); ++w) bits_->words[w] = 0;
        in_chunk_ = 0;
        first_ = ~std::uint32_t{0};
        last_ = 0;
        check();
    }
    void check() const {
        if (pieces_.bytes > budget_) refuse(pieces_, budget_);
    }

    unsigned k_;
    double budget_;
    Part part_;
    Pieces pieces_;
    std::unique_ptr<containers::ChunkBits> bits_;
    containers::Chunk chunk_{};
    std::uint64_t in_chunk_ = 0;  // codes set in bits_
    std::uint32_t first_ = ~std::uint32_t{0}, last_ = 0;
};

// A classifier that stops above cells: a block of `stop` axis bits or
// fewer above the level's (a chunk: 8) that its classifier calls partial is
// left out, so that the descent visits the boundary's blocks of that size,
// not its cells.
template <class C>
struct StopAt {
    C& c;
    unsigned stop;
    Verdict classify(const Block& b) {
        const Verdict v = c.classify(b);
        return v == Verdict::partial && b.top <= b.s0 + stop ? Verdict::outside : v;
    }
    void leave(const Block& b) { c.leave(b); }
    template <class Sink>
    void count_holes(const Block& b, Sink& out) {
        c.count_holes(b, out);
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
    p.bytes = CodeSet::bytes_for(p.codes, p.runs);
    if (!shape.empty() && last >= 13) {
        // Minute-60 cells of inside blocks: one per whole degree line and
        // row (or column) of the bounds, in chunks of 256 rows (columns)
        // of cells at least half as wide as nominal; every chunk at most.
        const Rect& r = shape.bounds();
        const double w = cell_width(last);
        const double rows = 2 * (clipped(r.max_y) - clipped(r.min_y)) / w + 2;
        const double cols = 2 * (clipped(r.max_x) - clipped(r.min_x)) / w + 2;
        const double lines_x = degree_lines(r.min_x, r.max_x), lines_y = degree_lines(r.min_y, r.max_y);
        const double side = std::ldexp(1.0, containers::kChunkBits / 2);  // cells of a chunk's side
        p.hole_codes = lines_x * rows + lines_y * cols;
        p.chunks = std::min((rows / side + 2) * (cols / side + 2),
                            lines_x * (rows / side + 2) + lines_y * (cols / side + 2));
        // A chunk of them is a product, or a piece of a block smaller than
        // a chunk (an array of its codes, shared with the boundary's).
        p.bytes += p.chunks * (CodeSet::bytes_for_chunk(2 * side) + CodeSet::bytes_for(0, 1));
    }
    return p;
}

Pieces count_cover(const Shape& shape, std::uint64_t level, Mode mode, double budget, const Poll& poll) {
    Pacer pace(poll);
    Coverer coverer(shape, level, mode, pace);
    // First the pieces of whole chunks, most of a large cover's bytes, by
    // descents that stop at blocks of 16 x 16 chunks (a sixteenth of the
    // work, and a part of those pieces that may refuse already), then at
    // chunks; then what lies inside the boundary's chunks, by one that goes
    // down to cells.
    constexpr unsigned kChunkSide = containers::kChunkBits / 2;
    StopAt<Coverer> coarser{coverer, kChunkSide + 4};
    CountingSink some(level, budget, CountingSink::Part::whole_chunks);
    quadtree::emit(coarser, some, pace, quadtree::root(level));
    StopAt<Coverer> coarse{coverer, kChunkSide};
    CountingSink whole(level, budget, CountingSink::Part::whole_chunks);
    quadtree::emit(coarse, whole, pace, quadtree::root(level));
    CountingSink inside(level, budget, CountingSink::Part::inside_chunks, whole.finish());
    quadtree::emit(coverer, inside, pace, quadtree::root(level));
    return inside.finish();
}

Region cover(const Shape& shape, std::uint64_t level, Mode mode, const Poll& poll) {
    if (shape.empty() || (mode == Mode::within && !shape.has_area())) return empty_region(level);
    const Pieces bound = cover_bound(shape, level, mode);
    double wanted = bound.bytes;
    if (wanted > SMALL_REQUEST) {
        const double budget = memory_budget(wanted);
        if (mode == Mode::intersects) {
            // Every cell an edge touches is a code of the result (no block
            // an edge touches is inside), and an edge touches at least one
            // cell per cell width it spans, in a chunk at most 256 of them
            // along its way, which cost at least a product container: a
            // lower bound that refuses hopeless covers without counting.
            const double least = cover_floor(shape, level);
            const Pieces floor{0, least, 0, std::floor(least / 256) * CodeSet::bytes_for_chunk(0, true), 0};
            if (floor.bytes > budget) CountingSink::refuse(floor, budget);
        }
        if (wanted > budget) {
            const Pieces exact = count_cover(shape, level, mode, budget, poll);
            wanted = exact.bytes;
            require_memory(exact.bytes, "single codes of a cover, with its runs,",
                           static_cast<std::uint64_t>(exact.codes));
        }
    }
    try {
        Pacer pace(poll);
        Coverer coverer(shape, level, mode, pace);
        CodeSet::Appender out;
        quadtree::emit(coverer, out, pace, quadtree::root(level));
        return {out.finish(), level};
    } catch (const MemoryShortage&) {
        throw;
    } catch (const std::bad_alloc&) {
        // What the checks above let through and the machine then did not
        // give (other processes took it meanwhile, or the figures were
        // short); the partial result is freed by now.
        char text[256];
        std::snprintf(text, sizeof text,
                      "a cover of about %.3g bytes ran out of memory while it was built (%.3g bytes can be had now)",
                      wanted, memory_budget());
        throw MemoryShortage(text);
    }
}

}  // namespace quadrel::geo
