// The edges of cell boxes along one axis, for the descent over aligned
// blocks of cells: the interval of degrees that the boxes of a range of
// axis codes cover (a block's extent on that axis), equal edge for edge to
// axis_bounds (core/cell_box.hpp).
//
// Which cells have a box at all follows from the encoder (codec.hpp): a
// minute field reads 0 to 59, or 60 when rounding carries a point within
// half a millionth of a minute below the next degree (then second and
// fraction are 0); a second field reads 0 to 59. So at a level, a cell's
// code (its kept bits, the rest zero) has a box when
//   - the level keeps no minute bit (levels 1 to 9); or
//   - the level keeps some minute bits but no second bit (10 to 15) and
//     the minute range of the cell starts at 60 or below; or
//   - the minute is 59 or below and the second range starts at 59 or
//     below; or the minute is 60 and every kept second and fraction bit
//     is 0 (levels 16 and up).
// Every other code (minute 61 to 63, or 60 with a later second, or second
// 60 to 63) is a hole of the code set's lattices (lattice.hpp), and so is
// the minute-60 cell itself from level 13 on, where the level's minute
// bits single it out.
//
// An edge is found as cell_box finds it, as the first magnitude whose code
// reaches the cell in the encoder's order (axis_order_key), but in two
// short searches instead of one bisection over all doubles: within a
// degree the code depends on the magnitude only through the minutes
// rounded to millionths (an integer M, whose seconds and fraction follow
// by integer arithmetic), so the first M that reaches the cell is searched
// for, then the first magnitude whose minutes round to it. Both searches
// gallop outward from a guess a few units off, and the results are cached
// by the key asked for, since neighbouring blocks share edges.
#pragma once

#include <cstdint>
#include <vector>

#include "core/geo/predicates.hpp"
#include "core/quadtree.hpp"

namespace quadrel::geo {

class AxisEdges {
public:
    explicit AxisEdges(std::uint64_t level);

    // [lo, hi]: the union of the boxes of the cells whose axis codes lie in
    // [first, last], both of one sign and on the level's lattice. False
    // when none of them has a box.
    bool span(std::uint32_t first, std::uint32_t last, double& lo, double& hi);

    // Whether some point encodes to the axis code (on the level's lattice).
    bool has_box(std::uint32_t code) const noexcept;
    // Whether [first, last] holds a hole code that has a box: the minute-60
    // cell of some degree (levels 13 and up).
    bool holds_boxed_hole(std::uint32_t first, std::uint32_t last) const noexcept;

    std::uint64_t level() const noexcept { return level_; }

    // The first code in [c, ...) with a box, or false; the last in (..., c]
    // (c and the answer with the sign bit of c).
    bool next_with_box(std::uint32_t& c) const noexcept;
    bool prev_with_box(std::uint32_t& c) const noexcept;
    // The smallest magnitude whose order key reaches `target` (256 when
    // none does); cached. A cell c's magnitudes span [reach(2c), reach(2c + 1)].
    double reach(std::uint64_t target);
    // Whether the magnitude just below `magnitude` is in a lost-carry
    // sliver, which belongs to no cell's box.
    bool sliver_before(double magnitude) const noexcept;

private:
    double search(std::uint64_t target) const noexcept;
    std::uint64_t key_of(std::uint32_t degree, std::uint32_t M) const noexcept;

    std::uint64_t level_;
    std::uint32_t mask_;
    std::uint32_t step_;  // the lattice step of axis codes at this level
    // Cache: target + 1 -> magnitude, direct-mapped.
    std::vector<std::uint64_t> keys_;
    std::vector<double> values_;
};

// The extents of the blocks of a descent, each derived from its parent's
// (given just before, one depth up): a child shares one end of each axis
// with its parent, and the ends where the parent splits are found once for
// its four children. From level 22 on the two ends at a split differ (the
// lost-carry slivers between cells belong to no box); up to level 21 the
// boxes of consecutive cells with boxes meet, so one search serves both.
class BlockExtents {
public:
    explicit BlockExtents(std::uint64_t level) : axes_(level) {}

    // The extent of b, a block below the whole grid (top < 32) whose parent
    // was the last block of depth top + 1 given here (the parent of a
    // child of the whole grid need not be given); false when no cell of b
    // has a box.
    bool of(const quadtree::Block& b, Rect& r);

    AxisEdges& axes() noexcept { return axes_; }

private:
    // One axis of a block: its first and last codes with boxes, and their
    // magnitudes' span; the ends at its split, found on first need.
    struct Range {
        bool any = false;
        std::uint32_t first = 0, last = 0;
        double start = 0, end = 0;  // magnitudes
        bool split_known = false;
        bool lower_any = false, upper_any = false;
        std::uint32_t lower_last = 0, upper_first = 0;
        double lower_end = 0, upper_start = 0;
    };

    void whole(std::uint32_t first, std::uint32_t last, Range& out);
    void half(Range& parent, std::uint32_t first, std::uint32_t last, unsigned top, Range& out);
    static void to_coordinates(const Range& r, std::uint32_t code, double& lo, double& hi) noexcept;

    AxisEdges axes_;
    Range x_[33], y_[33];
};

}  // namespace quadrel::geo
