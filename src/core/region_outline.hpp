// The outline of a region's cells, the work behind to_geojson(merge=True):
// the code set is laid out as rectangles of keys (axis_line.hpp), piece by
// piece, never cell by cell where a piece describes many cells at once:
//
//   container             rectangles
//   full                  the aligned blocks of its stretch of codes: the
//                         lattice's members of a block are every cell of
//                         its longitudes times every cell of its latitudes
//                         (less the minute-60 cells, which the lattice
//                         skips), one rectangle per run of keys of each
//   array, bitmap, spans  rows of the chunk's 256 x 256 cells, runs of
//                         cells in each, runs repeated in the rows above
//                         joined into one rectangle (a bitmap word is a
//                         tile of 8 x 8 cells, turned into rows at once)
//   sparse, and pieces    one rectangle per cell
//   off the level's
//   lattice
//
// Then the union's outline (rect_outline.hpp) in keys, and each corner's
// key turned into the edge of a box in degrees: bit for bit the doubles of
// cell_box, so that the outline is that of the cells' boxes as they are.
//
// Cost: work and memory grow with the pieces of the set and with the
// rectangles they give, which the outline's size bounds where a piece
// gives many (runs of keys are cut only where the boxes leave room between
// cells or where a minute-60 cell is missing, and each cut is outline).
// The rectangles are counted first, a product of runs at a time (without
// making them): MemoryShortage, naming their number, before anything large
// is built when the outline's working memory for them is not there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/code_set.hpp"
#include "core/poll.hpp"

namespace quadrel {

// Polygons in degrees: point k is (xy[2k], xy[2k + 1]) = (longitude,
// latitude); rings and polygons as outline::Rings has them: ring r is
// points [ring_end[r - 1], ring_end[r]) without its closing repeat,
// polygon p rings [polygon_end[p - 1], polygon_end[p]), exterior first
// and counter-clockwise, holes clockwise.
struct Polygons {
    std::vector<double> xy;
    std::vector<std::size_t> ring_end;
    std::vector<std::size_t> polygon_end;
};

// Throws std::invalid_argument as cell_box does for the first code, in
// ascending order, whose box cannot be described (bits below the level, or
// no coordinate encodes to it), before any outline is drawn.
Polygons region_outline(const CodeSet& codes, std::uint64_t level, const Poll& poll);

}  // namespace quadrel
