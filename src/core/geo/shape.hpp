// A geometry as the descent sees it: polygon edges, line segments and
// points in the plane of longitude and latitude degrees, with the point
// location that answers exactly whether a point lies inside, on the
// boundary of, or outside its polygons.
//
// Input form. One array of coordinates (x0, y0, x1, y1, ...) and a list of
// parts, four integers each: (kind, first, end, zone), the part being
// coordinates [first, end):
//   kind 0  the exterior ring of a polygon (closed: last point = first)
//   kind 1  an interior ring (a hole) of the polygon before it
//   kind 2  a line string
//   kind 3  points (each coordinate one point)
// `zone` labels polygon edges for the zone index; a cover ignores it.
//
// Polygon edges are stored with the interior on their left: exterior
// rings counter-clockwise, holes clockwise (a ring's direction is read
// exactly, from the orientation at its lowest-leftmost vertex, which is
// convex in a valid ring). Then the winding number of a point not on any
// edge counts the polygons holding it, so a point lies in the union of
// the polygons exactly when its winding number is positive, whether the
// polygons overlap (a collection) or not. Line segments and points only
// touch; they bound no area.
//
// Point location casts a ray to the right through the edges of one
// horizontal strip (every edge is listed in each strip its latitude range
// meets), with the half-open rule for vertices on the ray, and exact
// orientation. Repeated consecutive points are dropped; a ring that is
// left with fewer than three points bounds nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/geo/predicates.hpp"

namespace quadrel::geo {

struct Edge {
    Point a, b;
    std::int32_t weight;  // 1: a polygon edge, interior on its left; 0: a line segment
    std::uint32_t zone;
};

enum class Where : std::uint8_t { outside, boundary, inside };

class Shape {
public:
    Shape() = default;
    // Throws std::invalid_argument for malformed parts or coordinates that
    // are not finite.
    Shape(const double* xy, std::size_t points, const std::uint64_t* parts, std::size_t part_count);

    const std::vector<Edge>& edges() const noexcept { return edges_; }
    const std::vector<Point>& points() const noexcept { return points_; }
    bool empty() const noexcept { return edges_.empty() && points_.empty(); }
    bool has_area() const noexcept { return polygon_edges_ != 0; }
    const Rect& bounds() const noexcept { return bounds_; }
    std::uint32_t zone_count() const noexcept { return zones_; }

    // Where p lies against the polygons (line segments and points ignored).
    Where locate(Point p) const noexcept;

private:
    void add_ring(const double* xy, std::size_t first, std::size_t end, bool hole, std::uint32_t zone);
    void index_strips();
    std::size_t strip_of(double y) const noexcept;

    std::vector<Edge> edges_;
    std::vector<Point> points_;
    std::size_t polygon_edges_ = 0;
    std::uint32_t zones_ = 0;
    Rect bounds_{0, 0, 0, 0};
    // Strips over the polygon edges' latitudes.
    double strip_y0_ = 0, strip_scale_ = 0;
    std::size_t strip_count_ = 0;
    std::vector<std::uint32_t> strip_start_;  // strip_count_ + 1 offsets
    std::vector<std::uint32_t> strip_edges_;
};

}  // namespace quadrel::geo
