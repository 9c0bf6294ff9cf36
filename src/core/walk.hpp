// The rectangle walk: sample points one walk step apart from the minimum
// corner of a longitude/latitude rectangle, encode each at a level, and
// collect the distinct grid codes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/code_set.hpp"
#include "core/poll.hpp"

namespace quadrel {

// Sampling distance in degrees, the edge of a cell of that level on both
// axes: 2^(9-L) degrees for levels 0..9, 2^(15-L) minutes for 10..15,
// 2^(21-L) seconds for 16..32, and 0.001 degree above 32.
double walk_step(std::uint64_t level) noexcept;

struct Rectangle {
    double min_lng, min_lat, max_lng, max_lat;
};

// Bounds folded left to right over the points; a NaN never wins a
// comparison, so an axis with only NaN keeps (+inf, -inf) and walks nothing.
Rectangle bounding_box(const std::vector<std::pair<double, double>>& points) noexcept;

// The codes of every sample (lng, lat) with lat = min_lat, min_lat + s, ...
// while lat <= max_lat and lng likewise, both sums accumulated by repeated
// addition, emitted as runs where whole blocks of the level's lattice are
// there and chunk by chunk elsewhere, each chunk's codes the product of the
// two axes' offsets in it. Memory follows the distinct codes, not
// the samples. Throws std::invalid_argument for a walk that would never end
// and MemoryShortage, before any code is emitted, for one whose result
// cannot be held even as runs: at once when the codes its axes surely
// yield cannot be held, while an axis is gathered as soon as its codes so
// far cannot, and once the axes are known when the least that their chunks
// take cannot (bounds found from the axes chunk by chunk, both ways: a
// dry run of the emitter decides only between them).
CodeSet rectangle_walk(const Rectangle& r, std::uint64_t level, const Poll& poll);

// What the memory check of a walk works from: the least bytes its result
// takes and the most that a dry run of its emitter counts, both found from
// the chunks' axis values (0 where the level's chunks are larger than the
// grid), and what the dry run counts (a whole chunk a product, a single
// code a sparse one, a run a full container: the set packs them into no
// more). For tests.
struct WalkBytes {
    double least = 0, most = 0, counted = 0;
};
WalkBytes rectangle_walk_bytes(const Rectangle& r, std::uint64_t level, const Poll& poll);

}  // namespace quadrel
