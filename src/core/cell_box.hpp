// The box of a cell: the longitudes and latitudes whose points encode to a
// grid code at a level, found with the encoder itself.
//
// Along one axis, the points that encode to an axis code at a level form an
// interval, but not the one a reading of the fields suggests:
// - the encoder rounds minutes to six decimals and seconds to four, so each
//   edge sits up to half a rounding unit before the nominal one;
// - minutes and seconds end at 59, so a cell whose field range passes 59
//   is cut short (a level-12 cell with minute bits 111 covers minutes 56
//   to 59, plus the sliver that rounds to minute 60, up to the next degree),
//   and a cell wholly past 59 (minutes 61-63, seconds 60-63) holds no point;
// - a negative coordinate sets the sign bit and encodes its magnitude, so a
//   negative cell extends from the decoded corner away from zero;
// - a fraction that rounds up to a whole second is added by OR: on an even
//   second it carries, on an odd second it is lost and the point encodes to
//   the first fraction of that same second. At levels 21 and coarser that
//   merely moves an edge by 0.0002 second; at finer levels it leaves a
//   sliver (the last 0.0002 second of each odd second) outside the box of
//   the cell it encodes to, which the box does not include.
//
// So the edges are searched for: over the non-negative doubles, which are
// ordered as their bit patterns, a bisection finds the first magnitude
// whose code reaches the cell and the first past it. Coordinates from 256
// degrees up wrap around in the code and are not described.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace quadrel {

// (min, max) in degrees of the points whose axis code at `level` is
// `axis_code`: every value strictly between encodes to it. Throws
// std::invalid_argument when the code has bits below the level or when no
// coordinate encodes to it.
std::pair<double, double> axis_bounds(std::uint32_t axis_code, std::uint64_t level);

// (min_lng, min_lat, max_lng, max_lat) of a grid code at a level: the two
// axis intervals, with the refusal naming the code and the axis.
struct Box {
    double min_lng, min_lat, max_lng, max_lat;
};
Box cell_box(std::uint64_t code, std::uint64_t level);

// The same interval without a search over all doubles, for work over many
// cells (the array functions): the rounded minutes M that the encoder
// computes from a magnitude are found first, by integer arithmetic from the
// target fields, then the first double of the degree whose M reaches them,
// each by a guess checked against the encoder's own steps (and corrected by
// a galloping search when the guess is off). Equal to axis_bounds bit for
// bit; false, with lo and hi untouched, where axis_bounds throws.
//
// Within degree d an edge found by search is d + x, where x depends on the
// target (the cell's fields and which of its two edges), the level and the
// binade of d (a - d is exact there, and the doubles of a binade are evenly
// spaced), not on d itself. An EdgeMemo remembers x for work over many
// cells of one level up to level 21, where there are few such offsets (at
// most 4,096 cells of a degree, two edges each, nine binades): a table
// indexed by them, 590 KB. Finer levels have millions and do not use it,
// nor do cells of a level other than the first one it met.
struct EdgeMemo {
    static constexpr std::size_t PER_BINADE = 8192;
    EdgeMemo();
    std::vector<double> offsets;  // NaN until found
    std::uint32_t mask = 0;       // the level's precision mask; 0 until the first use
};
bool axis_edges(std::uint32_t axis_code, std::uint64_t level, double& lo, double& hi,
                EdgeMemo* memo = nullptr) noexcept;

// An ordering of magnitudes that agrees with the masked axis code except
// on the lost-carry slivers (see above), which sort between the second
// they encode to and the next one. Exposed for the tests.
std::uint64_t axis_order_key(double magnitude, std::uint64_t level) noexcept;

}  // namespace quadrel
