// One grid cell: a grid code read at a level, and the hierarchy and
// adjacency arithmetic between cells.
//
// The arithmetic reads a code as a string of 2-bit digits with the digit of
// the cell's own level in the two lowest bits: one level down appends a
// digit (shift left by two, add 0..3), d levels up is a right shift by 2d.
// It is applied to every code as it stands, whatever bits are set, and it
// never consults the codec (only building a cell from a point and its text
// do).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/codec.hpp"

namespace quadrel {

struct Cell {
    std::uint64_t code;
    std::uint64_t level;
};

constexpr Cell make_cell(std::uint64_t code, std::uint64_t level) noexcept { return {code, level}; }

// The cell of a point: its grid code at `level`, and the level as given.
inline Cell cell_from_coords(double lng, double lat, std::uint64_t level) noexcept {
    return {codec::grid_encode(lng, lat, level), level};
}

inline codec::CodeText cell_text(const Cell& c) noexcept { return codec::code_text(c.code, c.level); }

// None at levels 0 and 1. Otherwise the two lowest bits are cleared in place
// (not shifted out), one level up: so the parent of a child of c has code
// 4c, not c, and is not the ancestor that is_ancestor_of recognises.
constexpr std::optional<Cell> parent(const Cell& c) noexcept {
    if (c.level < 2) return std::nullopt;
    return Cell{c.code & ~std::uint64_t{3}, c.level - 1};
}

// The four cells one level down, codes 4c .. 4c+3 (the two highest bits of c
// are shifted out); none at level 32 and above.
inline std::vector<Cell> children(const Cell& c) {
    if (c.level >= 32) return {};
    const std::uint64_t base = c.code << 2;
    return {{base, c.level + 1}, {base + 1, c.level + 1}, {base + 2, c.level + 1}, {base + 3, c.level + 1}};
}

// `a` is an ancestor of `b`: b is deeper and b's code shifted up by the
// level difference equals a's. The shift distance is taken modulo 64, so a
// difference of 32 levels shifts by nothing.
constexpr bool is_ancestor_of(const Cell& a, const Cell& b) noexcept {
    if (b.level <= a.level) return false;
    const unsigned shift = static_cast<unsigned>((2 * (b.level - a.level)) % 64);
    return (b.code >> shift) == a.code;
}

constexpr bool is_descendant_of(const Cell& a, const Cell& b) noexcept { return is_ancestor_of(b, a); }

// Same level and codes 1, 2, 4 or 8 apart (no wrap-around).
constexpr bool is_adjacent_to(const Cell& a, const Cell& b) noexcept {
    if (a.level != b.level) return false;
    const std::uint64_t d = a.code > b.code ? a.code - b.code : b.code - a.code;
    return d == 1 || d == 2 || d == 4 || d == 8;
}

}  // namespace quadrel
