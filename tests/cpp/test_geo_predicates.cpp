// The exact predicates against integer arithmetic: orientation of points
// with integer coordinates (scaled by a power of two, down to subnormal
// and up to huge magnitudes, which the double determinant cannot hold),
// near-collinear triples that the error bound leaves to the exact sum, and
// segments against closed and open boxes by exact interval clipping.
// Standalone: prints "N passed, M failed".
#include <cmath>
#include <cstdint>
#include <random>

#include "check.hpp"
#include "core/geo/predicates.hpp"

using quadrel::geo::Point;
using quadrel::geo::Rect;

namespace {

__extension__ typedef __int128 i128;

int exact_sign(std::int64_t ax, std::int64_t ay, std::int64_t bx, std::int64_t by, std::int64_t cx, std::int64_t cy) {
    const i128 d = static_cast<i128>(bx - ax) * (cy - ay) - static_cast<i128>(by - ay) * (cx - ax);
    return (d > 0) - (d < 0);
}

void orientation_matches_integers() {
    std::mt19937_64 rng(11);
    const int scales[] = {0, -1050, -600, 600, 900, -30};
    for (int scale : scales)
        for (int trial = 0; trial < 20000; ++trial) {
            const std::int64_t range = scale == -1050 ? (1 << 20) : (std::int64_t{1} << 40);
            auto draw = [&] { return static_cast<std::int64_t>(rng() % (2 * range + 1)) - range; };
            std::int64_t ax = draw(), ay = draw(), bx = draw(), by = draw(), cx, cy;
            if (trial % 2) {
                // c on or next to the line through a and b
                const std::int64_t k = static_cast<std::int64_t>(rng() % 7) - 3;
                cx = ax + k * (bx - ax) / 3 + static_cast<std::int64_t>(rng() % 3) - 1;
                cy = ay + k * (by - ay) / 3 + static_cast<std::int64_t>(rng() % 3) - 1;
                if (std::llabs(cx) > range || std::llabs(cy) > range) cx = ax, cy = ay;
            } else {
                cx = draw();
                cy = draw();
            }
            auto at = [&](std::int64_t x, std::int64_t y) {
                return Point{std::ldexp(static_cast<double>(x), scale), std::ldexp(static_cast<double>(y), scale)};
            };
            const int want = exact_sign(ax, ay, bx, by, cx, cy);
            CHECK(quadrel::geo::orientation(at(ax, ay), at(bx, by), at(cx, cy)) == want);
            CHECK(quadrel::geo::orientation_exact(at(ax, ay), at(bx, by), at(cx, cy)) == want);
        }
    ++check::passed;
}

void orientation_of_nearly_collinear_doubles() {
    // Points on the line y = x at magnitudes where the products round: the
    // double determinant is wrong for many of these; a step of one ulp off
    // the line must show.
    const Point a{0.5, 0.5}, b{12.0, 12.0};
    for (double t = 0.5; t < 24.0; t += 0.0123456789) {
        CHECK(quadrel::geo::orientation(a, b, {t, t}) == 0);
        CHECK(quadrel::geo::orientation(a, b, {t, std::nextafter(t, 100.0)}) == 1);
        CHECK(quadrel::geo::orientation(a, b, {t, std::nextafter(t, -100.0)}) == -1);
    }
    ++check::passed;
}

// A rational number p / q, q > 0, compared exactly.
struct Fraction {
    i128 p, q;
};
bool less(Fraction a, Fraction b) { return a.p * b.q < b.p * a.q; }
bool equal(Fraction a, Fraction b) { return a.p * b.q == b.p * a.q; }

// Whether some t in [0, 1] puts a + t (b - a) inside the box, closed or
// open, by intersecting the intervals of t each bound allows.
bool clips(std::int64_t ax, std::int64_t ay, std::int64_t bx, std::int64_t by, const std::int64_t (&box)[4], bool open) {
    Fraction lo{0, 1}, hi{1, 1};
    bool lo_open = false, hi_open = false;
    auto bound = [&](std::int64_t a, std::int64_t d, std::int64_t limit, bool at_least) {
        // at_least: a + t d >= limit (> when open); else a + t d <= limit (<).
        if (d == 0) return at_least ? (open ? a > limit : a >= limit) : (open ? a < limit : a <= limit);
        Fraction t{d > 0 ? limit - a : a - limit, d > 0 ? d : -d};
        const bool lower = (d > 0) == at_least;
        if (lower) {
            if (less(lo, t) || (equal(lo, t) && open)) lo = t, lo_open = open || (equal(lo, t) && lo_open);
        } else {
            if (less(t, hi) || (equal(hi, t) && open)) hi = t, hi_open = open || (equal(hi, t) && hi_open);
        }
        return true;
    };
    if (!bound(ax, bx - ax, box[0], true) || !bound(ax, bx - ax, box[2], false) || !bound(ay, by - ay, box[1], true) ||
        !bound(ay, by - ay, box[3], false))
        return false;
    if (less(lo, hi)) return true;
    return equal(lo, hi) && !lo_open && !hi_open;
}

void segments_against_boxes() {
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 200000; ++trial) {
        auto d = [&] { return static_cast<std::int64_t>(rng() % 9) - 1; };
        std::int64_t box[4] = {d(), d(), d(), d()};
        if (box[0] > box[2]) std::swap(box[0], box[2]);
        if (box[1] > box[3]) std::swap(box[1], box[3]);
        if (trial % 3 == 0 && box[0] == box[2]) ++box[2];
        const std::int64_t ax = d(), ay = d(), bx = d(), by = d();
        // Eighths: exact in doubles, and the same geometry as the integers.
        const Rect r{std::ldexp(double(box[0]), -3), std::ldexp(double(box[1]), -3), std::ldexp(double(box[2]), -3),
                     std::ldexp(double(box[3]), -3)};
        const Point a{std::ldexp(double(ax), -3), std::ldexp(double(ay), -3)};
        const Point b{std::ldexp(double(bx), -3), std::ldexp(double(by), -3)};
        CHECK(quadrel::geo::segment_touches(a, b, r) == clips(ax, ay, bx, by, box, false));
        if (box[0] < box[2] && box[1] < box[3])
            CHECK(quadrel::geo::segment_enters(a, b, r) == clips(ax, ay, bx, by, box, true));
    }
    ++check::passed;
}

void points_on_segments() {
    const Point a{-1.25, 3.5}, b{6.75, -0.5};
    CHECK(quadrel::geo::on_segment(a, b, a) && quadrel::geo::on_segment(a, b, b));
    CHECK(quadrel::geo::on_segment(a, b, {2.75, 1.5}));
    CHECK(!quadrel::geo::on_segment(a, b, {2.75, std::nextafter(1.5, 2.0)}));
    CHECK(!quadrel::geo::on_segment(a, b, {10.75, -2.5}));  // on the line, past b
    ++check::passed;
}

}  // namespace

int main() {
    orientation_matches_integers();
    orientation_of_nearly_collinear_doubles();
    segments_against_boxes();
    points_on_segments();
    return check::finish();
}
