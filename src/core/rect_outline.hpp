// The outline of a union of disjoint axis-aligned rectangles with integer
// corners, as polygons with holes: what to_geojson(merge=True) draws once
// the cells of a region have been laid out as rectangles of keys
// (axis_line.hpp, region_outline.hpp).
//
// The rules, those of a union of closed boxes that share edges exactly:
// - rectangles that share a stretch of edge merge; holes are kept;
// - where covered squares meet only at a corner they stay apart: a walk
//   along the outline, covered side on its left, turns left there;
// - a walk that passes a corner twice (a hole touching the exterior, two
//   holes touching) is cut there into rings that pass each corner once;
// - rings keep their corners only; exteriors run counter-clockwise and
//   holes clockwise; each hole goes with the exterior of the rectangles
//   along its edges (the smallest exterior around it: a hole is bounded by
//   the rectangles of one edge-connected piece, whose exterior is the
//   innermost ring around it).
//
// Cost: the sides of the rectangles are sorted once (4R of them); where a
// side that opens a rectangle meets a side that closes another, they
// cancel and the two rectangles are joined into one piece (union-find);
// the rest is the outline, in maximal straight segments, chained into
// rings through a sorted index of their starts: O(R log R), and memory
// linear in R. The pacer hears of every stretch of work.
//
// Order: rings start at their lowest, then leftmost corner; polygons come
// in the order of their exteriors' starts, holes in the order of theirs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/poll.hpp"

namespace quadrel::outline {

struct Point {
    std::int64_t x, y;
    friend bool operator==(const Point&, const Point&) = default;
};

// [x0, x1) x [y0, y1), x0 < x1 and y0 < y1.
struct Rect {
    std::int64_t x0, x1, y0, y1;
};

// Rings one after the other (without the closing repeat of the first
// corner); ring r is points [ring_end[r - 1], ring_end[r]) and polygon p is
// rings [polygon_end[p - 1], polygon_end[p]), its exterior first.
struct Rings {
    std::vector<Point> points;
    std::vector<std::size_t> ring_end;
    std::vector<std::size_t> polygon_end;
};

// Bytes of working memory per rectangle, at most (sides, their sort
// buffer, segments and their index, the walk's state).
inline constexpr double WORKING_BYTES_PER_RECT = 480.0;

Rings outline_of(const std::vector<Rect>& rects, Pacer& pace);

}  // namespace quadrel::outline
