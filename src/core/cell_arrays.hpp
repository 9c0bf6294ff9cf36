// Cells over runs of array elements: boxes, centres, areas, coarser cells,
// the cells around on the map, and codes read from their text. The loops
// behind the cell functions of the array module; pure C++ (see
// array_codec.hpp for runs). Every element is what the scalar definitions
// give: boxes are cell_box's, bit for bit (through axis_edges).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/array_codec.hpp"
#include "core/cell_box.hpp"

namespace quadrel::arrays {

// What a neighbour is where the map ends: no code of a cell that holds a
// point (its longitude would have minute 63).
inline constexpr std::uint64_t NO_CELL = ~std::uint64_t{0};

// The kernels that can meet a code no point encodes to (or one with bits
// below its level) stop there and return its index in the run; r.n when
// every element was done. The box kernels find edges through `memo` when
// given (see EdgeMemo): one for all the runs of a call.

// code, level (uint64) -> min_lng, min_lat, max_lng, max_lat (double)
std::size_t cell_bounds_run(const Run<6>& r, EdgeMemo* memo) noexcept;
// code, level -> lng, lat: the middle of the box, 0.5 * (min + max) per axis
std::size_t cell_centers_run(const Run<4>& r, EdgeMemo* memo) noexcept;
// code, level -> the box's area in square metres on the WGS84 ellipsoid
std::size_t cell_area_run(const Run<3>& r, EdgeMemo* memo) noexcept;
// code, level -> the code of the cell of that level holding it: the code
// with the bits below the level cleared (level 0 and above 31 keep all)
void coarsen_run(const Run<3>& r) noexcept;

// The number of cells within k steps (k >= 0) around a cell: (2k + 1)^2 - 1.
constexpr std::uint64_t neighbor_count(std::uint64_t k) noexcept { return (2 * k + 1) * (2 * k + 1) - 1; }
// code, level -> neighbor_count(k) codes per element (operand 2 points at
// the first, the others `cell_stride` bytes apart): the cells dy steps
// north and dx steps east for dy from k down to -k and dx from -k to k,
// (0, 0) left out, NO_CELL past the poles (see cell_steps.hpp).
std::size_t neighbors_run(const Run<3>& r, std::uint64_t k, std::ptrdiff_t cell_stride) noexcept;

// text (`width` UCS-4 cells per element, `cell_stride` bytes apart, zero-
// padded) -> code; stops at the first text that is not a code text.
std::size_t code_of_text_run(const Run<2>& r, std::size_t width, std::ptrdiff_t cell_stride) noexcept;

}  // namespace quadrel::arrays
