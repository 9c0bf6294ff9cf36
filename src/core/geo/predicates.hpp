// Exact geometric predicates on double coordinates: the orientation of
// three points, and a segment against a closed or an open axis-aligned box.
//
// Every answer is the one exact real arithmetic on the given doubles would
// give; no tolerance is involved. The orientation is computed in doubles
// first, with an error bound (the one of Shewchuk's adaptive orientation
// test): when the rounded determinant is farther from zero than every
// rounding error could carry it, its sign is the exact sign. Otherwise the
// determinant is summed exactly, as a fixed-point integer wide enough for
// any product of two finite doubles (orientation.cpp), so overflow and
// underflow of the double form cannot falsify it either. The fallback is
// only reached for nearly collinear points.
//
// The box tests follow from the separating-axis test: a segment and a box
// are disjoint exactly when their extents along x or along y are disjoint,
// or the box lies wholly on one side of the segment's line. Only the two
// corners that are extreme across the line need their orientation.
#pragma once

namespace quadrel::geo {

struct Point {
    double x, y;
};

// A closed box [min_x, max_x] x [min_y, max_y] (min <= max).
struct Rect {
    double min_x, min_y, max_x, max_y;
};

// +1 when c lies to the left of the directed line a -> b (a, b, c turn
// counter-clockwise), -1 to the right, 0 on the line. Exact.
int orientation(Point a, Point b, Point c) noexcept;

// The sign of the determinant by exact summation alone; the fallback of
// orientation(), exposed for the tests.
int orientation_exact(Point a, Point b, Point c) noexcept;

// Whether the segment [a, b] has a point in common with the closed box.
bool segment_touches(Point a, Point b, const Rect& r) noexcept;

// Whether the segment [a, b] has a point in common with the open interior
// of the box (a segment along the box's edge does not).
bool segment_enters(Point a, Point b, const Rect& r) noexcept;

// Whether p lies on the closed segment [a, b].
bool on_segment(Point a, Point b, Point p) noexcept;

inline bool contains(const Rect& r, Point p) noexcept {
    return p.x >= r.min_x && p.x <= r.max_x && p.y >= r.min_y && p.y <= r.max_y;
}

}  // namespace quadrel::geo
