// The outline of a region's cells, piece by piece, against brute force:
// - the line of keys of each axis (axis_line.hpp) against the cell edges
//   themselves (axis_edges): which cells hold points, where boxes leave
//   room between neighbours, the degrees of each key, the runs of keys of
//   a stretch of cells; every index of the coarse levels, and windows
//   around the places where the format bends at the fine ones;
// - the outline of rectangles (rect_outline.hpp) against the rules drawn
//   cell by cell on a small grid, as the first outline of to_geojson drew
//   them: edges between covered and uncovered squares, a walk turning left
//   at corners, cut where it passes a corner twice, corners only, holes
//   with the smallest exterior around them by an even-odd test;
// - region_outline on code sets against the same model on their cells.

#include <algorithm>
#include <bit>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "core/axis_line.hpp"
#include "core/cell_box.hpp"
#include "core/code_set.hpp"
#include "core/codec.hpp"
#include "core/rect_outline.hpp"
#include "core/region_outline.hpp"

using namespace quadrel;
using outline::Point;
using outline::Rect;

// ---------------------------------------------------------------------------
// The line of keys

static bool edges(const AxisLine& line, std::uint64_t i, double& lo, double& hi) {
    return axis_edges(static_cast<std::uint32_t>(i << line.lowest_bit()), line.level(), lo, hi);
}

static bool same_double(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Every index of [from, to) against the edges, with the cell before `from`
// found by walking back.
static void check_window(const AxisLine& line, std::uint64_t from, std::uint64_t to) {
    to = std::min(to, line.size());
    std::uint64_t prev = line.size();  // none yet
    double prev_hi = 0;
    for (std::uint64_t i = from; i < to; ++i) {
        double lo = 0, hi = 0;
        const bool holds = edges(line, i, lo, hi);
        CHECK(line.holds_points(i) == holds);
        if (!holds) continue;
        CHECK(line.next_cell(from) <= i);
        if (prev != line.size()) {
            CHECK(line.next_cell(prev + 1) == i);
            CHECK(line.prev_cell(i - 1) == prev);
            CHECK(line.room_before(i) == !same_double(prev_hi, lo));
            CHECK(same_double(line.magnitude_at(line.end_key(prev), nullptr), prev_hi));
        }
        CHECK(same_double(line.magnitude_at(2 * static_cast<std::int64_t>(i), nullptr), lo));
        prev = i;
        prev_hi = hi;
    }
}

// The runs of keys of a stretch against cell-by-cell intervals, merged
// where they touch.
static void check_pieces(const AxisLine& line, std::uint64_t i0, std::uint64_t i1, bool members_only) {
    std::vector<std::pair<std::int64_t, std::int64_t>> want, got;
    for (std::uint64_t i = i0; i <= i1; ++i) {
        if (!line.holds_points(i) || (members_only && line.is_sliver(i))) continue;
        const std::int64_t a = 2 * static_cast<std::int64_t>(i), b = line.end_key(i);
        if (!want.empty() && want.back().second == a) want.back().second = b;
        else want.push_back({a, b});
    }
    line.pieces(i0, i1, members_only, [&](std::int64_t a, std::int64_t b) { got.push_back({a, b}); });
    CHECK(got == want);
}

static void test_axis_line() {
    for (std::uint64_t level : {1, 2, 5, 9, 10, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 27, 31, 32, 0}) {
        const AxisLine line(level);
        const unsigned s0 = line.lowest_bit();
        if (line.size() <= (1u << 16)) {
            check_window(line, 0, line.size());
            check_pieces(line, 0, line.size() - 1, false);
            check_pieces(line, 0, line.size() - 1, true);
            continue;
        }
        for (std::uint32_t deg : {0u, 1u, 116u, 254u, 255u}) {
            for (std::uint32_t min : {0u, 1u, 58u, 59u, 60u}) {
                for (std::uint32_t sec : {0u, 1u, 57u, 59u}) {
                    const std::uint64_t u = (std::uint64_t{deg} << 23) | (std::uint64_t{min} << 17) | (std::uint64_t{sec} << 11);
                    const std::uint64_t i = u >> s0;
                    const std::uint64_t from = i > 3000 ? i - 3000 : 0;
                    check_window(line, from, i + 3000);
                    check_pieces(line, from, std::min(i + 3000, line.size() - 1), false);
                    check_pieces(line, from, std::min(i + 3000, line.size() - 1), true);
                }
            }
        }
    }
    ++check::passed;
}

// ---------------------------------------------------------------------------
// The model: squares of a grid, cell by cell.

using Ring = std::vector<Point>;
using Polygon = std::vector<Ring>;

static int turn_of(Point a, Point b, Point c) {
    const std::int64_t cross = (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x);
    return (cross > 0) - (cross < 0);
}

struct ByXY {
    bool operator()(const Point& a, const Point& b) const { return a.x != b.x ? a.x < b.x : a.y < b.y; }
};

static std::vector<Polygon> model(const std::set<std::pair<int, int>>& covered) {
    std::map<Point, std::vector<Point>, ByXY> out;
    auto has = [&](int i, int k) { return covered.count({i, k}) != 0; };
    for (auto [i, k] : covered) {
        if (!has(i, k - 1)) out[{i, k}].push_back({i + 1, k});
        if (!has(i + 1, k)) out[{i + 1, k}].push_back({i + 1, k + 1});
        if (!has(i, k + 1)) out[{i + 1, k + 1}].push_back({i, k + 1});
        if (!has(i - 1, k)) out[{i, k + 1}].push_back({i, k});
    }
    std::vector<Ring> rings;
    while (!out.empty()) {
        const Point start = out.begin()->first;
        Ring ring{start};
        Point prev = start, at = out[start].back();
        out[start].pop_back();
        if (out[start].empty()) out.erase(start);
        while (!(at == start)) {
            ring.push_back(at);
            auto& choices = out[at];
            std::size_t best = 0;
            for (std::size_t c = 1; c < choices.size(); ++c)
                if (turn_of(prev, at, choices[c]) > turn_of(prev, at, choices[best])) best = c;
            const Point next = choices[best];
            choices.erase(choices.begin() + static_cast<std::ptrdiff_t>(best));
            if (choices.empty()) out.erase(at);
            prev = at, at = next;
        }
        // Simple loops.
        std::vector<Point> stack;
        std::map<Point, std::size_t, ByXY> where;
        std::vector<Ring> loops;
        for (const Point& v : ring) {
            auto it = where.find(v);
            if (it == where.end()) {
                where[v] = stack.size();
                stack.push_back(v);
            } else {
                const std::size_t i = it->second;
                loops.emplace_back(stack.begin() + static_cast<std::ptrdiff_t>(i), stack.end());
                for (std::size_t k = i + 1; k < stack.size(); ++k) where.erase(stack[k]);
                stack.resize(i + 1);
            }
        }
        loops.push_back(stack);
        for (const Ring& loop : loops) {
            Ring corners;
            const std::size_t n = loop.size();
            for (std::size_t j = 0; j < n; ++j)
                if (turn_of(loop[(j + n - 1) % n], loop[j], loop[(j + 1) % n]) != 0) corners.push_back(loop[j]);
            rings.push_back(corners);
        }
    }
    auto area2 = [](const Ring& r) {
        std::int64_t a = 0;
        for (std::size_t j = 0; j < r.size(); ++j) {
            const Point& p = r[(j + r.size() - 1) % r.size()];
            a += p.x * r[j].y - r[j].x * p.y;
        }
        return a;
    };
    auto inside = [](Point probe, const Ring& r) {
        bool hit = false;
        for (std::size_t j = 0; j < r.size(); ++j) {
            const Point p = r[(j + r.size() - 1) % r.size()], q = r[j];
            const double x0 = 2.0 * p.x, y0 = 2.0 * p.y, x1 = 2.0 * q.x, y1 = 2.0 * q.y;
            if ((y0 > probe.y) != (y1 > probe.y) && probe.x < x0 + (probe.y - y0) * (x1 - x0) / (y1 - y0)) hit = !hit;
        }
        return hit;
    };
    std::vector<std::size_t> outers;
    for (std::size_t r = 0; r < rings.size(); ++r)
        if (area2(rings[r]) > 0) outers.push_back(r);
    std::sort(outers.begin(), outers.end(), [&](std::size_t a, std::size_t b) { return area2(rings[a]) < area2(rings[b]); });
    std::map<std::size_t, Polygon> polygons;
    for (std::size_t r : outers) polygons[r] = {rings[r]};
    for (const Ring& hole : rings) {
        if (area2(hole) >= 0) continue;
        const Point a = hole[0], b = hole[1];
        const int dx = (b.x > a.x) - (b.x < a.x), dy = (b.y > a.y) - (b.y < a.y);
        const Point probe{2 * a.x + dx + dy, 2 * a.y + dy - dx};
        for (std::size_t r : outers)
            if (inside(probe, rings[r])) {
                polygons[r].push_back(hole);
                break;
            }
    }
    std::vector<Polygon> result;
    for (auto& [r, p] : polygons) result.push_back(p);
    return result;
}

// Rings from their lowest-leftmost corner, holes sorted, polygons sorted.
static bool lower(const Point& p, const Point& q) { return p.y != q.y ? p.y < q.y : p.x < q.x; }
static std::vector<Polygon> normal(std::vector<Polygon> ps) {
    for (Polygon& p : ps) {
        for (Ring& r : p) std::rotate(r.begin(), std::min_element(r.begin(), r.end(), lower), r.end());
        std::sort(p.begin() + 1, p.end(), [](const Ring& a, const Ring& b) { return lower(a[0], b[0]); });
    }
    std::sort(ps.begin(), ps.end(), [](const Polygon& a, const Polygon& b) { return lower(a[0][0], b[0][0]); });
    return ps;
}

static std::vector<Polygon> polygons_of(const outline::Rings& rings) {
    std::vector<Polygon> out;
    std::size_t ring = 0, point = 0;
    for (std::size_t end : rings.polygon_end) {
        Polygon p;
        for (; ring < end; ++ring) {
            p.emplace_back(rings.points.begin() + static_cast<std::ptrdiff_t>(point),
                           rings.points.begin() + static_cast<std::ptrdiff_t>(rings.ring_end[ring]));
            point = rings.ring_end[ring];
        }
        out.push_back(p);
    }
    return out;
}

static bool same_rings(const std::vector<Polygon>& a, const std::vector<Polygon>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].size() != b[k].size()) return false;
        for (std::size_t r = 0; r < a[k].size(); ++r)
            if (a[k][r] != b[k][r]) return false;
    }
    return true;
}

// Covered squares as rectangles: rows of each run, runs repeated in the
// rows above joined (as the bitmaps are laid out), or one square each.
static std::vector<Rect> as_rects(const std::set<std::pair<int, int>>& covered, bool join, int n) {
    std::vector<Rect> out;
    if (!join) {
        for (auto [i, k] : covered) out.push_back({i, i + 1, k, k + 1});
        return out;
    }
    std::set<std::pair<int, int>> left = covered;
    while (!left.empty()) {
        auto [i, k] = *left.begin();
        int w = 1, h = 1;
        while (left.count({i + w, k})) ++w;
        for (bool grow = true; grow && k + h < n;) {
            for (int x = i; x < i + w; ++x) grow = grow && left.count({x, k + h});
            if (grow) ++h;
        }
        for (int x = i; x < i + w; ++x)
            for (int y = k; y < k + h; ++y) left.erase({x, y});
        out.push_back({i, i + w, k, k + h});
    }
    return out;
}

static void test_rectangles_against_the_model() {
    std::mt19937_64 rng(2026);
    for (int trial = 0; trial < 3000; ++trial) {
        const int n = 2 + static_cast<int>(rng() % 9);
        const double density = 0.2 + 0.7 * static_cast<double>(rng() % 100) / 100.0;
        std::set<std::pair<int, int>> covered;
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < n; ++k)
                if (static_cast<double>(rng() % 1000) / 1000.0 < density) covered.insert({i - n / 2, k - n / 2});
        if (covered.empty()) continue;
        const std::vector<Polygon> want = normal(model(covered));
        for (bool join : {false, true}) {
            Pacer pace(NO_POLL);
            const outline::Rings got = outline::outline_of(as_rects(covered, join, n), pace);
            const std::vector<Polygon> have = polygons_of(got);
            CHECK(same_rings(have, normal(have)));  // already in the documented order
            if (!same_rings(normal(have), want)) {
                std::printf("trial %d join %d: %zu polygons, the model %zu\n", trial, join, have.size(), want.size());
                CHECK(false);
            }
        }
    }
    ++check::passed;
}

// Hand-drawn cases: holes touching the exterior and each other at corners,
// squares meeting only diagonally.
static void test_corners() {
    const char* pictures[] = {
        // a ring whose hole touches the outside at a corner
        "###.\n"
        "#.##\n"
        "####\n",
        // two holes touching each other at a corner
        "#####\n"
        "#.###\n"
        "##.##\n"
        "#####\n",
        // a checkerboard: every square apart
        "#.#.\n"
        ".#.#\n"
        "#.#.\n",
        // an island in a hole, touching it at a corner
        "#####\n"
        "#...#\n"
        "#.#.#\n"
        "#..##\n"
        "#####\n",
    };
    for (const char* picture : pictures) {
        std::set<std::pair<int, int>> covered;
        int x = 0, y = 0;
        for (const char* p = picture; *p; ++p) {
            if (*p == '\n') {
                ++y, x = 0;
                continue;
            }
            if (*p == '#') covered.insert({x, -y});
            ++x;
        }
        Pacer pace(NO_POLL);
        const std::vector<Polygon> have = normal(polygons_of(outline::outline_of(as_rects(covered, true, 8), pace)));
        CHECK(same_rings(have, normal(model(covered))));
    }
    ++check::passed;
}

// ---------------------------------------------------------------------------
// Code sets: the model on their cells' positions, and the degrees of each
// corner against the cells' boxes.

static void test_code_sets() {
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        const std::uint64_t level = std::vector<std::uint64_t>{13, 15, 18, 21, 22, 24, 32}[rng() % 7];
        const AxisLine line(level);
        const unsigned s0 = line.lowest_bit();
        // Cells around a corner where the format bends, on either side of zero.
        const std::uint32_t bends[] = {0u, (1u << 23) - (1u << 17) * 3, (116u << 23) | (59u << 17) | (58u << 11)};
        const std::uint32_t bx = bends[rng() % 3], by = bends[rng() % 3];
        const bool nx = rng() % 2, ny = rng() % 2;
        std::vector<std::uint64_t> codes;
        std::set<std::pair<int, int>> covered;
        for (int k = 0; k < 40; ++k) {
            const int dx = static_cast<int>(rng() % 12) - 4, dy = static_cast<int>(rng() % 12) - 4;
            const std::int64_t ix = static_cast<std::int64_t>(bx >> s0) + dx, iy = static_cast<std::int64_t>(by >> s0) + dy;
            if (ix < 0 || iy < 0 || !line.holds_points(static_cast<std::uint64_t>(ix)) ||
                !line.holds_points(static_cast<std::uint64_t>(iy)))
                continue;
            const auto x = static_cast<std::uint32_t>((nx ? 0x80000000u : 0u) | static_cast<std::uint32_t>(ix << s0));
            const auto y = static_cast<std::uint32_t>((ny ? 0x80000000u : 0u) | static_cast<std::uint32_t>(iy << s0));
            codes.push_back(codec::interleave(x, y));
        }
        std::sort(codes.begin(), codes.end());
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
        if (codes.empty()) continue;
        // The model: each cell's box edges as grid lines (distinct doubles).
        std::vector<Box> boxes;
        std::set<double> xs, ys;
        for (std::uint64_t c : codes) {
            boxes.push_back(cell_box(c, level));
            xs.insert({boxes.back().min_lng, boxes.back().max_lng});
            ys.insert({boxes.back().min_lat, boxes.back().max_lat});
        }
        auto index = [](const std::set<double>& s, double v) { return static_cast<int>(std::distance(s.begin(), s.find(v))); };
        for (const Box& b : boxes) covered.insert({index(xs, b.min_lng), index(ys, b.min_lat)});
        std::vector<Polygon> want = normal(model(covered));
        const CodeSet set = CodeSet::from_sorted_unique(codes.data(), codes.size());
        const Polygons got = region_outline(set, level, NO_POLL);
        // Back to grid indices through the doubles.
        std::vector<Polygon> have;
        std::size_t ring = 0, point = 0;
        for (std::size_t end : got.polygon_end) {
            Polygon p;
            for (; ring < end; ++ring) {
                Ring r;
                for (; point < got.ring_end[ring]; ++point) {
                    const double x = got.xy[2 * point], y = got.xy[2 * point + 1];
                    CHECK(xs.count(x) && ys.count(y));
                    r.push_back({index(xs, x), index(ys, y)});
                }
                p.push_back(r);
            }
            have.push_back(p);
        }
        CHECK(same_rings(have, normal(have)));
        if (!same_rings(normal(have), want)) {
            std::printf("code set trial %d level %llu\n", trial, static_cast<unsigned long long>(level));
            CHECK(false);
        }
    }
    ++check::passed;
}

static void test_refusals() {
    // A code with bits below the level: cell_box's refusal, for the first
    // such code in ascending order.
    const std::uint64_t codes[] = {codec::interleave(116u << 23, 39u << 23), codec::interleave((116u << 23) | 1u, 39u << 23),
                                   codec::interleave((117u << 23) | 3u, 39u << 23)};
    const CodeSet set = CodeSet::from_sorted_unique(codes, 3);
    std::string want;
    try {
        cell_box(codes[1], 9);
    } catch (const std::invalid_argument& e) {
        want = e.what();
    }
    CHECK(!want.empty());
    try {
        region_outline(set, 9, NO_POLL);
        CHECK(false);
    } catch (const std::invalid_argument& e) {
        CHECK(want == e.what());
    }
    ++check::passed;
}

int main() {
    test_axis_line();
    test_rectangles_against_the_model();
    test_corners();
    test_code_sets();
    test_refusals();
    return check::finish();
}
