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
// them have boxes and are emitted after it (`holes`), one by one as they
// are found.
//
// Memory: a result is a code set of runs, chunk containers and single
// codes. Before a cover is built, a bound of its bytes from the geometry's
// edges and bounds at the level (cover_bound) is checked against the memory
// this process can get; when the bound does not fit, a counting run of the
// same descent tells, refusing (MemoryShortage) as soon as its figure
// passes what can be had, before anything is allocated for the result. The
// counting run prices what the code set makes of the pieces: codes by the
// chunk they fall in (a sparse container's 8 bytes a code below 16 codes of
// one chunk, at most an array's 2 bytes a code or a bitmap above), a run
// as a full container, and the minute-60 cells of an inside block as their
// number and their chunks, worked out from the block's axis ranges instead
// of visited: in a block of whole chunks, the hole codes of a chunk are a
// product of offsets (a minute-60 column or row; with the run's members
// there, at the coarser levels, the chunk's cells with boxes), one chunk
// container that also splits the run. So its cost follows the blocks of
// the descent, not the codes, and a world-sized inside block refuses at
// once. Memory that still runs out while the result is built is reported
// with the figures.
#pragma once

#include <cstdint>

#include "core/geo/shape.hpp"
#include "core/poll.hpp"
#include "core/region.hpp"

namespace quadrel::geo {

enum class Mode : std::uint8_t { center, intersects, within };

// What a cover holds, or at most holds: `runs` runs of whole chunks;
// `codes` codes emitted one by one (boundary cells, and in a count,
// minute-60 cells); `chunks` chunks of minute-60 cells of whole inside
// chunks; `bytes` what the code set takes for them all. A count's
// `members` are the codes of its runs and of the blocks smaller than a
// chunk; a bound's `hole_codes` the minute-60 cells it allows for (not in
// `codes`).
struct Pieces {
    double runs = 0, codes = 0, chunks = 0, bytes = 0, hole_codes = 0, members = 0;
};
// An upper bound (edges touch at most so many cells of the level at each
// depth of the descent; minute-60 cells lie on the degree lines of the
// bounds).
Pieces cover_bound(const Shape& shape, std::uint64_t level, Mode mode) noexcept;

// The cover as a region of `level` (1 to 32). The pacer of `poll` counts
// blocks visited and edges tested.
Region cover(const Shape& shape, std::uint64_t level, Mode mode, const Poll& poll);

// The descent alone, into a counting sink: the pieces of the cover, or
// MemoryShortage once their bytes pass `budget`.
Pieces count_cover(const Shape& shape, std::uint64_t level, Mode mode, double budget, const Poll& poll);

}  // namespace quadrel::geo
