// The outline of a union of disjoint rectangles (see rect_outline.hpp).
#include "core/rect_outline.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <numeric>
#include <utility>

#include "core/paced_sort.hpp"

namespace quadrel::outline {

namespace {

constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
constexpr std::int64_t END = std::numeric_limits<std::int64_t>::max();

// One side of a rectangle on the line `at` (x for the left and right
// sides, y for the bottom and top ones), from `from` to `to` along it.
// An opening side has its rectangle after the line (right of it, above
// it), a closing side before it.
struct Side {
    std::int64_t at, from, to;
    std::uint32_t rect;
    bool closes;
};

bool side_less(const Side& a, const Side& b) noexcept {
    if (a.at != b.at) return a.at < b.at;
    if (a.closes != b.closes) return b.closes;
    return a.from < b.from;
}

// A directed stretch of the outline, its covered side on its left, and a
// rectangle along it on that side.
struct Segment {
    Point a, b;
    std::uint32_t rect;
};

bool start_less(const Segment& s, const Segment& t) noexcept {
    return s.a.x != t.a.x ? s.a.x < t.a.x : s.a.y < t.a.y;
}

class Pieces {
public:
    explicit Pieces(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), std::uint32_t{0}); }
    std::uint32_t find(std::uint32_t x) noexcept {
        while (parent_[x] != x) x = parent_[x] = parent_[parent_[x]];
        return x;
    }
    void join(std::uint32_t a, std::uint32_t b) noexcept {
        a = find(a), b = find(b);
        if (a != b) parent_[a < b ? b : a] = a < b ? a : b;
    }

private:
    std::vector<std::uint32_t> parent_;
};

// The sides on one line: where an opening and a closing side overlap they
// cancel (their rectangles touch along it, and join); the rest is outline,
// merged into maximal stretches of one direction.
void outline_on_line(const Side* open, std::size_t na, const Side* close, std::size_t nb, bool vertical,
                     Pieces& pieces, std::vector<Segment>& out) {
    const std::int64_t at = (na ? open : close)[0].at;
    std::size_t i = 0, j = 0;
    bool in_a = false, in_b = false;
    auto next_a = [&] { return i < na ? (in_a ? open[i].to : open[i].from) : END; };
    auto next_b = [&] { return j < nb ? (in_b ? close[j].to : close[j].from) : END; };
    // The stretch being extended: kind 1 for an opening side alone, 2 for a closing one.
    int kind = 0;
    std::int64_t from = 0, to = 0;
    std::uint32_t rect = 0;
    auto flush = [&] {
        if (kind == 0) return;
        // Covered after the line: a vertical stretch runs south, a horizontal
        // one east; covered before it: north, west.
        Point p, q;
        if (vertical) {
            p = {at, kind == 1 ? to : from};
            q = {at, kind == 1 ? from : to};
        } else {
            p = {kind == 1 ? from : to, at};
            q = {kind == 1 ? to : from, at};
        }
        out.push_back({p, q, rect});
        kind = 0;
    };
    std::int64_t y = std::min(next_a(), next_b());
    while (y != END) {
        while (next_a() == y) {
            if (in_a) ++i;
            in_a = !in_a;
        }
        while (next_b() == y) {
            if (in_b) ++j;
            in_b = !in_b;
        }
        const std::int64_t y2 = std::min(next_a(), next_b());
        if (y2 == END) break;
        const int k = in_a && in_b ? 3 : in_a ? 1 : in_b ? 2 : 0;
        if (k == 3) pieces.join(open[i].rect, close[j].rect);
        if (k != kind) {
            flush();
            if (k == 1 || k == 2) {
                kind = k;
                from = y;
                rect = k == 1 ? open[i].rect : close[j].rect;
            }
        }
        to = y2;
        y = y2;
    }
    flush();
}

// The outline of every line of one orientation: sides sorted by line.
void outline_of_sides(std::vector<Side>& sides, bool vertical, Pieces& pieces, std::vector<Segment>& out,
                      Pacer& pace) {
    paced_sort(sides, pace, side_less);
    std::size_t g = 0;
    while (g < sides.size()) {
        std::size_t mid = g;
        while (mid < sides.size() && sides[mid].at == sides[g].at && !sides[mid].closes) ++mid;
        std::size_t end = mid;
        while (end < sides.size() && sides[end].at == sides[g].at) ++end;
        outline_on_line(sides.data() + g, mid - g, sides.data() + mid, end - mid, vertical, pieces, out);
        pace.advance(end - g);
        g = end;
    }
}

int sign(std::int64_t v) noexcept { return (v > 0) - (v < 0); }

// 1 for a left turn from direction (a to b) into (b to c), -1 right, 0 none.
int turn(const Point& a, const Point& b, const Point& c) noexcept {
    const std::int64_t ax = sign(b.x - a.x), ay = sign(b.y - a.y), bx = sign(c.x - b.x), by = sign(c.y - b.y);
    return sign(ax * by - ay * bx);
}

bool lower(const Point& p, const Point& q) noexcept { return p.y != q.y ? p.y < q.y : p.x < q.x; }

struct Ring {
    std::size_t begin, end;  // in the points found
    std::uint32_t piece;
    bool exterior;
};

}  // namespace

Rings outline_of(const std::vector<Rect>& rects, Pacer& pace) {
    Rings result;
    if (rects.empty()) return result;
    Pieces pieces(rects.size());
    std::vector<Segment> segments;
    for (int pass = 0; pass < 2; ++pass) {
        const bool vertical = pass == 0;
        std::vector<Side> sides;
        sides.reserve(2 * rects.size());
        for (std::uint32_t r = 0; r < rects.size(); ++r) {
            const Rect& q = rects[r];
            assert(q.x0 < q.x1 && q.y0 < q.y1);
            if (vertical) {
                sides.push_back({q.x0, q.y0, q.y1, r, false});
                sides.push_back({q.x1, q.y0, q.y1, r, true});
            } else {
                sides.push_back({q.y0, q.x0, q.x1, r, false});
                sides.push_back({q.y1, q.x0, q.x1, r, true});
            }
        }
        pace.advance(rects.size());
        outline_of_sides(sides, vertical, pieces, segments, pace);
    }

    // Chain the segments: each corner has one or two segments leaving it,
    // found by their start in the sorted array.
    paced_sort(segments, pace, start_less);
    const std::size_t m = segments.size();
    auto first_at = [&](const Point& p) {
        const auto it = std::lower_bound(segments.begin(), segments.end(), Segment{p, p, 0}, start_less);
        assert(it != segments.end() && it->a == p);
        return static_cast<std::size_t>(it - segments.begin());
    };
    std::vector<bool> used(m, false);
    std::vector<std::size_t> where(m, NONE);  // by a corner's first segment: its place on the walk's stack
    std::vector<std::size_t> stack;           // segments leaving the corners of the walk so far
    std::vector<Point> points;
    std::vector<Ring> rings;
    auto keep_loop = [&](std::size_t from) {
        const std::size_t begin = points.size();
        for (std::size_t k = from; k < stack.size(); ++k) points.push_back(segments[stack[k]].a);
        const std::size_t n = points.size() - begin;
        std::size_t low = begin;
        for (std::size_t k = begin + 1; k < points.size(); ++k)
            if (lower(points[k], points[low])) low = k;
        std::rotate(points.begin() + static_cast<std::ptrdiff_t>(begin),
                    points.begin() + static_cast<std::ptrdiff_t>(low), points.end());
        // At the lowest-leftmost corner an exterior goes on east, a hole north.
        const bool exterior = n > 1 && points[begin + 1].y == points[begin].y;
        rings.push_back({begin, points.size(), pieces.find(segments[stack[from]].rect), exterior});
    };
    for (std::size_t s = 0; s < m; ++s) {
        if (used[s]) continue;
        const Point start = segments[s].a;
        std::size_t cur = s;
        used[cur] = true;
        stack.clear();
        stack.push_back(cur);
        where[first_at(start)] = 0;
        for (;;) {
            const Point at = segments[cur].b;
            if (at == start) break;
            const std::size_t v = first_at(at);
            // Where two segments leave, the left turn keeps the covered
            // squares that meet only at this corner apart.
            std::size_t next = NONE;
            int best = -2;
            for (std::size_t c = v; c < m && segments[c].a == at; ++c) {
                if (used[c]) continue;
                const int t = turn(segments[cur].a, at, segments[c].b);
                if (t > best) best = t, next = c;
            }
            assert(next != NONE);
            used[next] = true;
            if (where[v] != NONE) {
                // A corner passed twice: the walk since then is a loop of its own.
                const std::size_t i = where[v];
                keep_loop(i);
                for (std::size_t k = i + 1; k < stack.size(); ++k) where[first_at(segments[stack[k]].a)] = NONE;
                stack.resize(i + 1);
                stack[i] = next;
            } else {
                where[v] = stack.size();
                stack.push_back(next);
            }
            cur = next;
            pace.advance();
        }
        keep_loop(0);
        for (std::size_t k : stack) where[first_at(segments[k].a)] = NONE;
    }
    std::vector<Segment>().swap(segments);
    std::vector<bool>().swap(used);
    std::vector<std::size_t>().swap(where);

    // Each piece has one exterior; its holes go with it.
    std::vector<std::size_t> exterior_of(rects.size(), NONE);
    std::vector<std::size_t> order;  // exteriors, then holes
    for (std::size_t r = 0; r < rings.size(); ++r) {
        if (!rings[r].exterior) continue;
        assert(exterior_of[rings[r].piece] == NONE);
        exterior_of[rings[r].piece] = r;
        order.push_back(r);
    }
    auto start_of = [&](std::size_t r) { return points[rings[r].begin]; };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lower(start_of(a), start_of(b)); });
    std::vector<std::size_t> rank(rings.size(), NONE);  // of each exterior
    for (std::size_t k = 0; k < order.size(); ++k) rank[order[k]] = k;
    std::vector<std::size_t> holes;
    for (std::size_t r = 0; r < rings.size(); ++r)
        if (!rings[r].exterior) holes.push_back(r);
    auto owner = [&](std::size_t h) { return rank[exterior_of[rings[h].piece]]; };
    std::sort(holes.begin(), holes.end(), [&](std::size_t a, std::size_t b) {
        const std::size_t oa = owner(a), ob = owner(b);
        return oa != ob ? oa < ob : lower(start_of(a), start_of(b));
    });
    pace.check();

    result.points.reserve(points.size());
    std::size_t h = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        auto put = [&](std::size_t r) {
            result.points.insert(result.points.end(), points.begin() + static_cast<std::ptrdiff_t>(rings[r].begin),
                                 points.begin() + static_cast<std::ptrdiff_t>(rings[r].end));
            result.ring_end.push_back(result.points.size());
        };
        put(order[k]);
        for (; h < holes.size() && owner(holes[h]) == k; ++h) put(holes[h]);
        result.polygon_end.push_back(result.ring_end.size());
        pace.advance(rings[order[k]].end - rings[order[k]].begin);
    }
    assert(h == holes.size());
    return result;
}

}  // namespace quadrel::outline
