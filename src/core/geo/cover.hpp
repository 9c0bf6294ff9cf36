// Exact coverage of a geometry by the cells of one level, in three modes,
// defined on each cell's box (cell_box.hpp) in the plane of degrees:
//   center      the box's centre, 0.5 * (min + max) on each axis, lies in
//               the geometry, its boundary included;
//   intersects  the closed box shares a point with the geometry;
//   within      the closed box lies within the closed geometry.
//
// The cells come from the quadtree emitter (quadtree.hpp): a block whose
// extent (the union of its cells' boxes, from cell_edges.hpp) meets no
// edge and no point of the geometry lies wholly inside a polygon or wholly
// outside, which the location of its centre tells; it becomes one run or
// nothing. Blocks that meet the geometry descend, each keeping the edges
// and points that meet it (a stack of lists, one per depth), so single
// cells are judged against a handful of edges:
//   center      the centre on one of those edges or points, or inside;
//   intersects  any edge or point meets the box (else: the centre inside);
//   within      no polygon edge enters the open box and the centre lies
//               inside (valid polygons: every boundary point has outside
//               points near it, so a box whose interior no edge enters is
//               wholly inside or wholly outside).
// An inside block's run leaves out hole codes; the minute-60 cells among
// them have boxes and are emitted after it (`holes`).
//
// Memory: a result is a code set of runs and single codes. Before a cover
// is built, a bound of its runs and codes from the geometry's edges at the
// level (cover_bound) is checked against the memory this process can
// get; when the bound does not fit, a counting run of the same descent
// tells exactly, refusing (MemoryShortage) as soon as the count passes
// what can be had, before anything is allocated for the result.
#pragma once

#include <cstdint>

#include "core/geo/shape.hpp"
#include "core/poll.hpp"
#include "core/region.hpp"

namespace quadrel::geo {

enum class Mode : std::uint8_t { center, intersects, within };

// The bytes a code set holding `runs` runs and `codes` single codes takes:
// the one place that knows the code set's costs per run and per code.
double result_bytes(double runs, double codes) noexcept;

// An upper bound of the runs and single codes of a cover (edges touch at
// most so many cells of the level at each depth of the descent).
struct Pieces {
    double runs = 0, codes = 0;
};
Pieces cover_bound(const Shape& shape, std::uint64_t level, Mode mode) noexcept;

// The cover as a region of `level` (1 to 32). The pacer of `poll` counts
// blocks visited and edges tested.
Region cover(const Shape& shape, std::uint64_t level, Mode mode, const Poll& poll);

// The descent alone, into a counting sink: the runs and single codes of
// the cover, or MemoryShortage once they pass `budget` bytes.
Pieces count_cover(const Shape& shape, std::uint64_t level, Mode mode, double budget, const Poll& poll);

}  // namespace quadrel::geo
