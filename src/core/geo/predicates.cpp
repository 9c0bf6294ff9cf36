// Orientation in doubles with an error bound, and its exact fallback: the
// determinant summed as one wide fixed-point integer (see predicates.hpp).
#include "core/geo/predicates.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace quadrel::geo {

namespace {

__extension__ typedef unsigned __int128 u128;

// A finite double is m * 2^e with an integer 0 <= m < 2^53 and
// e >= -1074, so a product of two is an integer (< 2^106) times 2^f with
// f >= -2148, and its magnitude is below 2^2048. A two's complement integer
// counting units of 2^-2148 holds every such product, and the sum of six,
// in 68 words (4352 bits > 2148 + 2048 + 3 + a sign bit).
class ExactSum {
public:
    ExactSum() noexcept { std::memset(words_, 0, sizeof words_); }

    // Adds (or subtracts) a * b.
    void add_product(double a, double b, bool subtract) noexcept {
        const Parts pa = parts(a), pb = parts(b);
        if (pa.m == 0 || pb.m == 0) return;
        const u128 m = static_cast<u128>(pa.m) * pb.m;
        const int shift = pa.e + pb.e + LOWEST;  // >= 0
        const bool negative = pa.negative != pb.negative;
        const std::uint64_t lo = static_cast<std::uint64_t>(m), hi = static_cast<std::uint64_t>(m >> 64);
        const int q = shift / 64, r = shift % 64;
        std::uint64_t v[3];
        v[0] = lo << r;
        v[1] = r == 0 ? hi : (hi << r) | (lo >> (64 - r));
        v[2] = r == 0 ? 0 : hi >> (64 - r);
        if (negative != subtract) sub_at(q, v);
        else add_at(q, v);
    }

    int sign() const noexcept {
        if (words_[WORDS - 1] >> 63) return -1;
        for (int i = WORDS - 1; i >= 0; --i)
            if (words_[i] != 0) return 1;
        return 0;
    }

private:
    static constexpr int WORDS = 68;
    static constexpr int LOWEST = 2148;  // the exponent of the lowest bit is -LOWEST

    struct Parts {
        std::uint64_t m;
        int e;
        bool negative;
    };

    static Parts parts(double d) noexcept {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
        const int field = static_cast<int>((bits >> 52) & 0x7FF);
        const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
        if (field == 0) return {fraction, -1074, (bits >> 63) != 0};
        return {fraction | (std::uint64_t{1} << 52), field - 1075, (bits >> 63) != 0};
    }

    void add_at(int q, const std::uint64_t (&v)[3]) noexcept {
        std::uint64_t carry = 0;
        for (int i = q; i < WORDS; ++i) {
            const std::uint64_t x = i - q < 3 ? v[i - q] : 0;
            if (i - q >= 3 && carry == 0) break;
            const std::uint64_t s1 = words_[i] + x;
            const std::uint64_t c1 = s1 < x;
            const std::uint64_t s2 = s1 + carry;
            const std::uint64_t c2 = s2 < carry;
            words_[i] = s2;
            carry = c1 | c2;
        }
    }

    void sub_at(int q, const std::uint64_t (&v)[3]) noexcept {
        std::uint64_t borrow = 0;
        for (int i = q; i < WORDS; ++i) {
            const std::uint64_t x = i - q < 3 ? v[i - q] : 0;
            if (i - q >= 3 && borrow == 0) break;
            const std::uint64_t w = words_[i];
            const std::uint64_t d1 = w - x;
            const std::uint64_t b1 = w < x;
            const std::uint64_t d2 = d1 - borrow;
            const std::uint64_t b2 = d1 < borrow;
            words_[i] = d2;
            borrow = b1 | b2;
        }
    }

    std::uint64_t words_[WORDS];
};

// The relative error bound of the double determinant (Shewchuk's
// ccwerrboundA): |computed - exact| <= CCW_BOUND * (|left| + |right|) when
// no product underflows.
constexpr double EPSILON = 0x1p-53;
constexpr double CCW_BOUND = (3.0 + 16.0 * EPSILON) * EPSILON;
// Products at least this large are normal numbers far from underflow.
constexpr double SMALLEST_SAFE = 0x1p-960;

int sign_of(double v) noexcept { return (v > 0) - (v < 0); }

// Whether a rounded product p = x * y is exact zero or a normal number with
// a relative error of at most half an ulp.
bool product_safe(double p, double x, double y) noexcept {
    if (p == 0) return x == 0 || y == 0;
    return std::fabs(p) >= SMALLEST_SAFE && std::isfinite(p);
}

}  // namespace

int orientation_exact(Point a, Point b, Point c) noexcept {
    // (ax - cx)(by - cy) - (ay - cy)(bx - cx), multiplied out; cx*cy cancels.
    ExactSum s;
    s.add_product(a.x, b.y, false);
    s.add_product(a.x, c.y, true);
    s.add_product(c.x, b.y, true);
    s.add_product(a.y, b.x, true);
    s.add_product(a.y, c.x, false);
    s.add_product(c.y, b.x, false);
    return s.sign();
}

int orientation(Point a, Point b, Point c) noexcept {
    const double dax = a.x - c.x, dby = b.y - c.y, day = a.y - c.y, dbx = b.x - c.x;
    const double left = dax * dby, right = day * dbx;
    // A difference that is not finite, or a product that may have lost
    // bits to underflow, voids the bound: exact summation decides.
    if (!std::isfinite(dax) || !std::isfinite(dby) || !std::isfinite(day) || !std::isfinite(dbx) ||
        !product_safe(left, dax, dby) || !product_safe(right, day, dbx))
        return orientation_exact(a, b, c);
    const double det = left - right;
    double sum;
    if (left > 0) {
        if (right <= 0) return sign_of(det);
        sum = left + right;
    } else if (left < 0) {
        if (right >= 0) return sign_of(det);
        sum = -left - right;
    } else {
        return sign_of(det);
    }
    if (std::fabs(det) >= CCW_BOUND * sum) return sign_of(det);
    return orientation_exact(a, b, c);
}

namespace {

// The corners of r with the largest and the smallest cross product
// (b - a) x (corner - a): the corners on either side of the line that lie
// farthest from it.
void extreme_corners(Point a, Point b, const Rect& r, Point& most_left, Point& most_right) noexcept {
    const bool right_going = b.x > a.x, up_going = b.y > a.y;
    most_left = {up_going ? r.min_x : r.max_x, right_going ? r.max_y : r.min_y};
    most_right = {up_going ? r.max_x : r.min_x, right_going ? r.min_y : r.max_y};
}

}  // namespace

bool segment_touches(Point a, Point b, const Rect& r) noexcept {
    if (std::max(a.x, b.x) < r.min_x || std::min(a.x, b.x) > r.max_x || std::max(a.y, b.y) < r.min_y ||
        std::min(a.y, b.y) > r.max_y)
        return false;
    if (a.x == b.x || a.y == b.y) return true;  // along an axis: the extents decide
    Point left, right;
    extreme_corners(a, b, r, left, right);
    return orientation(a, b, left) >= 0 && orientation(a, b, right) <= 0;
}

bool segment_enters(Point a, Point b, const Rect& r) noexcept {
    if (!(std::max(a.x, b.x) > r.min_x && std::min(a.x, b.x) < r.max_x && std::max(a.y, b.y) > r.min_y &&
          std::min(a.y, b.y) < r.max_y))
        return false;
    if (a.x == b.x && a.y == b.y) return true;  // a point strictly inside
    if (a.x == b.x || a.y == b.y) return true;  // along an axis, strictly within the other extent
    Point left, right;
    extreme_corners(a, b, r, left, right);
    return orientation(a, b, left) > 0 && orientation(a, b, right) < 0;
}

bool on_segment(Point a, Point b, Point p) noexcept {
    if (p.x < std::min(a.x, b.x) || p.x > std::max(a.x, b.x) || p.y < std::min(a.y, b.y) ||
        p.y > std::max(a.y, b.y))
        return false;
    return orientation(a, b, p) == 0;
}

}  // namespace quadrel::geo
