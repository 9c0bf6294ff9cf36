// Building a Shape from coordinates and parts, and point location by a ray
// through one strip of edges (see shape.hpp).
#include "core/geo/shape.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace quadrel::geo {

namespace {

constexpr std::size_t MAX_STRIPS = std::size_t{1} << 20;

void refuse(const std::string& what) { throw std::invalid_argument(what); }

}  // namespace

Shape::Shape(const double* xy, std::size_t count, const std::uint64_t* parts, std::size_t part_count) {
    for (std::size_t i = 0; i < 2 * count; ++i)
        if (!std::isfinite(xy[i]))
            refuse("coordinates must be finite numbers, not " + std::string(std::isnan(xy[i]) ? "NaN" : "infinity"));
    for (std::size_t p = 0; p < part_count; ++p) {
        const std::uint64_t kind = parts[4 * p], first = parts[4 * p + 1], end = parts[4 * p + 2];
        const std::uint64_t zone = parts[4 * p + 3];
        if (kind > 3 || first > end || end > count || zone > 0xFFFFFFFEull)
            refuse("part " + std::to_string(p) + " is malformed");
        zones_ = std::max<std::uint32_t>(zones_, static_cast<std::uint32_t>(zone) + 1);
        if (kind <= 1) {
            add_ring(xy, first, end, kind == 1, static_cast<std::uint32_t>(zone));
        } else if (kind == 2) {
            std::size_t before = edges_.size();
            Point last{xy[2 * first], xy[2 * first + 1]};
            for (std::uint64_t i = first + 1; i < end; ++i) {
                const Point q{xy[2 * i], xy[2 * i + 1]};
                if (q.x == last.x && q.y == last.y) continue;
                edges_.push_back({last, q, 0, static_cast<std::uint32_t>(zone)});
                last = q;
            }
            if (edges_.size() == before && end > first) points_.push_back(last);  // a line of one point
        } else {
            for (std::uint64_t i = first; i < end; ++i) points_.push_back({xy[2 * i], xy[2 * i + 1]});
        }
    }
    // Polygon edges first: the strips and the winding number read only them.
    std::stable_partition(edges_.begin(), edges_.end(), [](const Edge& e) { return e.weight != 0; });
    polygon_edges_ = static_cast<std::size_t>(
        std::count_if(edges_.begin(), edges_.end(), [](const Edge& e) { return e.weight != 0; }));
    bool any = false;
    auto grow = [&](Point q) {
        if (!any) bounds_ = {q.x, q.y, q.x, q.y};
        bounds_ = {std::min(bounds_.min_x, q.x), std::min(bounds_.min_y, q.y), std::max(bounds_.max_x, q.x),
                   std::max(bounds_.max_y, q.y)};
        any = true;
    };
    for (const Edge& e : edges_) {
        grow(e.a);
        grow(e.b);
    }
    for (Point q : points_) grow(q);
    index_strips();
}

void Shape::add_ring(const double* xy, std::size_t first, std::size_t end, bool hole, std::uint32_t zone) {
    std::vector<Point> ring;
    ring.reserve(end - first);
    for (std::size_t i = first; i < end; ++i) {
        const Point q{xy[2 * i], xy[2 * i + 1]};
        if (!ring.empty() && ring.back().x == q.x && ring.back().y == q.y) continue;
        ring.push_back(q);
    }
    while (ring.size() > 1 && ring.back().x == ring.front().x && ring.back().y == ring.front().y) ring.pop_back();
    const std::size_t n = ring.size();
    if (n < 3) return;
    // The lowest-leftmost vertex is a convex corner of a simple ring: the
    // turn there is the ring's direction.
    std::size_t m = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (ring[i].x < ring[m].x || (ring[i].x == ring[m].x && ring[i].y < ring[m].y)) m = i;
    const bool ccw = orientation(ring[(m + n - 1) % n], ring[m], ring[(m + 1) % n]) >= 0;
    if (ccw == hole) std::reverse(ring.begin(), ring.end());
    for (std::size_t i = 0; i < n; ++i) edges_.push_back({ring[i], ring[(i + 1) % n], 1, zone});
}

std::size_t Shape::strip_of(double y) const noexcept {
    // Monotone in y (a rounded difference and product of non-decreasing
    // terms), so an edge listed in the strips of its two ends' latitudes
    // and all between is listed in the strip of every latitude it spans.
    const double s = (y - strip_y0_) * strip_scale_;
    if (!(s > 0)) return 0;
    if (s >= static_cast<double>(strip_count_ - 1)) return strip_count_ - 1;
    return static_cast<std::size_t>(s);
}

void Shape::index_strips() {
    strip_start_.clear();
    strip_edges_.clear();
    strip_count_ = 0;
    if (polygon_edges_ == 0) return;
    double y0 = edges_[0].a.y, y1 = y0, heights = 0;
    for (std::size_t i = 0; i < polygon_edges_; ++i) {
        const Edge& e = edges_[i];
        y0 = std::min({y0, e.a.y, e.b.y});
        y1 = std::max({y1, e.a.y, e.b.y});
        heights += std::fabs(e.b.y - e.a.y);
    }
    // About one strip per edge, fewer when tall edges would be listed in
    // too many strips (at most about eight listings per edge).
    double strips = std::min<double>(static_cast<double>(polygon_edges_), MAX_STRIPS);
    const double span = y1 - y0;
    if (span > 0 && heights > 0) strips = std::min(strips, 8.0 * static_cast<double>(polygon_edges_) * span / heights);
    strip_count_ = span > 0 ? std::max<std::size_t>(1, static_cast<std::size_t>(strips)) : 1;
    strip_y0_ = y0;
    strip_scale_ = span > 0 ? static_cast<double>(strip_count_) / span : 0.0;
    if (!std::isfinite(strip_scale_)) {  // a span too small to divide
        strip_count_ = 1;
        strip_scale_ = 0.0;
    }
    std::vector<std::uint32_t> counts(strip_count_ + 1, 0);
    for (std::size_t i = 0; i < polygon_edges_; ++i) {
        const Edge& e = edges_[i];
        const std::size_t lo = strip_of(std::min(e.a.y, e.b.y)), hi = strip_of(std::max(e.a.y, e.b.y));
        for (std::size_t s = lo; s <= hi; ++s) ++counts[s + 1];
    }
    for (std::size_t s = 0; s < strip_count_; ++s) counts[s + 1] += counts[s];
    strip_start_ = counts;
    strip_edges_.resize(counts[strip_count_]);
    for (std::size_t i = 0; i < polygon_edges_; ++i) {
        const Edge& e = edges_[i];
        const std::size_t lo = strip_of(std::min(e.a.y, e.b.y)), hi = strip_of(std::max(e.a.y, e.b.y));
        for (std::size_t s = lo; s <= hi; ++s) strip_edges_[counts[s]++] = static_cast<std::uint32_t>(i);
    }
}

Where Shape::locate(Point p) const noexcept {
    if (strip_count_ == 0 || !(p.y >= bounds_.min_y && p.y <= bounds_.max_y)) return Where::outside;
    const std::size_t s = strip_of(p.y);
    int w = 0;
    for (std::uint32_t k = strip_start_[s]; k < strip_start_[s + 1]; ++k) {
        const Edge& e = edges_[strip_edges_[k]];
        const double lo_y = std::min(e.a.y, e.b.y), hi_y = std::max(e.a.y, e.b.y);
        if (p.y < lo_y || p.y > hi_y) continue;
        const double lo_x = std::min(e.a.x, e.b.x), hi_x = std::max(e.a.x, e.b.x);
        if (p.x > hi_x) continue;  // wholly to the left: neither on it nor crossed
        const bool up = e.a.y <= p.y && e.b.y > p.y;
        const bool down = e.b.y <= p.y && e.a.y > p.y;
        if (p.x < lo_x) {  // wholly to the right: crossed if it spans the ray
            w += up ? 1 : down ? -1 : 0;
            continue;
        }
        const int o = orientation(e.a, e.b, p);
        if (o == 0) return Where::boundary;
        if (up && o > 0) ++w;
        else if (down && o < 0) --w;
    }
    return w > 0 ? Where::inside : Where::outside;
}

}  // namespace quadrel::geo
