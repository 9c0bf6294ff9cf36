// The cells of one axis at a level laid out on a line of integer keys, so
// that the union of cell boxes becomes a union of integer intervals: two
// cells whose boxes share an edge (equal doubles) get touching intervals,
// two whose boxes do not get intervals with room between them.
//
// Magnitudes. The axis code without its sign, shifted down by the level's
// lowest kept bit s0, is the magnitude index i (0 .. n-1, n = 2^(31-s0)).
// Boxes of positive codes follow the index: a larger index lies further
// from zero. Some indices hold no point at all (a minute or second field
// wholly past 59, AxisCells::holds_points): they have no extent and are
// bridged. One index that the lattice calls a hole is a real cell: minute
// 60 with nothing below it, the sliver that rounds up to the next degree.
//
// Keys. The cell of magnitude index i covers the keys [2i, end(i)), where
// end(i) = 2j for the next cell j that holds points, or 2j - 1 when the
// boxes of i and j do not meet: at levels that keep the half-second bit
// (22 and finer), the last 0.0002 second of every odd second encodes to
// the first cell of that second and belongs to no box, so before each cell
// that starts an even second (second 0 of a minute included, but not the
// first cell of a degree) a key of room is left. A negative code of
// magnitude index i covers the mirrored keys [-end(i), -2i): negative cells
// extend away from zero, and key 0 is the edge both cells at zero share.
//
//   key    ...  2i-1 | 2i ...... end(i) | ...
//   box         room | cell i           | next cell, or room before it
//
// The double of a key is the edge of the box it stands for: 2i the low
// edge of cell i, 2j - 1 the high edge of the cell before j, 2n the high
// edge of the last cell (256 degrees). Key 0 is 0.0 or -0.0; the caller
// says which (the set of box edges keeps the first it met).
#pragma once

#include <cstdint>

#include "core/cell_box.hpp"
#include "core/cell_steps.hpp"
#include "core/codec.hpp"

namespace quadrel {

class AxisLine {
public:
    explicit AxisLine(std::uint64_t level) noexcept;

    std::uint64_t level() const noexcept { return level_; }
    unsigned lowest_bit() const noexcept { return s0_; }
    std::uint64_t size() const noexcept { return n_; }  // magnitude indices

    // The magnitude index of an axis code of the level (its sign dropped).
    std::uint64_t index_of(std::uint32_t axis_code) const noexcept {
        return (axis_code & 0x7FFFFFFFu) >> s0_;
    }
    // Whether some coordinate encodes to the (positive) cell of index i.
    bool holds_points(std::uint64_t i) const noexcept {
        return i < n_ && cells_.holds_points(static_cast<std::uint32_t>(i << s0_));
    }
    // The cell of minute 60: holds points, yet is a hole of the lattice.
    bool is_sliver(std::uint64_t i) const noexcept;
    // The first index >= i that holds points (n when none).
    std::uint64_t next_cell(std::uint64_t i) const noexcept;
    // The last index <= i that holds points; i < n and some index <= i holds points.
    std::uint64_t prev_cell(std::uint64_t i) const noexcept;
    // Whether the box of cell i (or the end, i == n) does not meet the box
    // of the cell before it.
    bool room_before(std::uint64_t i) const noexcept;
    // The key past cell i (which holds points).
    std::int64_t end_key(std::uint64_t i) const noexcept {
        const std::uint64_t j = next_cell(i + 1);
        return 2 * static_cast<std::int64_t>(j) - (room_before(j) ? 1 : 0);
    }

    // The key intervals [a, b) covered by the cells of magnitude indices
    // i0..i1 (i0 <= i1 < n) that hold points, on the positive side: cut
    // where room is left between two cells, and, when `members_only`, with
    // the minute-60 cells left out (the members of a lattice stretch skip
    // them). f(a, b) for each, ascending.
    template <class F>
    void pieces(std::uint64_t i0, std::uint64_t i1, bool members_only, F&& f) const;

    // The magnitude in degrees of a non-negative key.
    double magnitude_at(std::int64_t key, EdgeMemo* memo) const noexcept;

private:
    // The first cell after i that has room before it or, when
    // `members_only`, is a minute-60 cell (n when none).
    std::uint64_t next_break(std::uint64_t i, bool members_only) const noexcept;

    std::uint64_t level_;
    unsigned s0_;
    std::uint64_t n_;
    AxisCells cells_;
};

template <class F>
void AxisLine::pieces(std::uint64_t i0, std::uint64_t i1, bool members_only, F&& f) const {
    std::uint64_t v = next_cell(i0);
    if (members_only && v < n_ && is_sliver(v)) v = next_cell(v + 1);
    while (v <= i1 && v < n_) {
        const std::uint64_t b = next_break(v, members_only);
        const std::uint64_t last = prev_cell(b > i1 ? i1 : b - 1);
        f(2 * static_cast<std::int64_t>(v), end_key(last));
        if (b > i1) return;
        v = b;
        if (members_only && is_sliver(v)) v = next_cell(v + 1);
    }
}

}  // namespace quadrel
