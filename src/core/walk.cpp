// The rectangle walk, computed without visiting every sample.
//
// A sample's grid code is spread(L) | spread(A) << 1, where L depends on the
// longitude alone and A on the latitude alone, and every row visits the same
// longitudes (each row restarts from min_lng and accumulates the same sums).
// So the walked set is exactly the product of the distinct longitude axis
// codes of one row and the distinct latitude axis codes of one column: the
// walk encodes each axis once (rows + columns encodes instead of rows x
// columns) and then emits the product in ascending code order straight into
// full blocks of the code set.
#include "core/walk.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>

#include "core/codec.hpp"
#include "core/memory.hpp"
#include "core/radix_sort.hpp"

namespace quadrel {

double walk_step(std::uint64_t level) noexcept {
    const double l = static_cast<double>(level);
    if (level <= 9) return std::pow(2.0, 9.0 - l);
    if (level <= 15) return std::pow(2.0, 15.0 - l) / 60.0;
    if (level <= 32) return std::pow(2.0, 21.0 - l) / 3600.0;
    return 0.001;
}

Rectangle bounding_box(const std::vector<std::pair<double, double>>& points) noexcept {
    constexpr double inf = std::numeric_limits<double>::infinity();
    Rectangle r{inf, inf, -inf, -inf};
    for (const auto& [lng, lat] : points) {
        if (lng < r.min_lng) r.min_lng = lng;
        if (lng > r.max_lng) r.max_lng = lng;
        if (lat < r.min_lat) r.min_lat = lat;
        if (lat > r.max_lat) r.max_lat = lat;
    }
    return r;
}

namespace {


[[noreturn]] void never_ends(const char* bound, double value, double step, bool infinite) {
    char text[256];
    if (infinite)
        std::snprintf(text, sizeof text, "%s is infinite: the rectangle walk would never end", bound);
    else
        std::snprintf(text, sizeof text,
                      "adding the walk step %.17g to %s = %.17g leaves it unchanged: "
                      "the rectangle walk would never end",
                      step, bound, value);
    throw std::invalid_argument(text);
}

// Refuses an axis whose loop starts but could not end.
void check_axis(double min, double max, double step, const char* min_name, const char* max_name) {
    if (std::isinf(min)) never_ends(min_name, min, step, true);
    if (std::isinf(max)) never_ends(max_name, max, step, true);
    if (min + step == min) never_ends(min_name, min, step, false);
    if (max + step == max) never_ends(max_name, max, step, false);
}

// The distinct axis codes of min, min + s, min + s + s, ... <= max, spread
// to the even bits and shifted left by `shift` (0 for longitude, 1 for
// latitude), ascending.
std::vector<std::uint64_t> axis_codes(double min, double max, double step, std::uint64_t level,
                                      unsigned shift, double budget, const Poll& poll) {
    const double estimate = std::floor((max - min) / step) + 2.0;
    if (estimate * sizeof(std::uint32_t) > budget) throw std::bad_alloc();
    std::vector<std::uint32_t> codes;
    codes.reserve(static_cast<std::size_t>(std::min(estimate, double(std::size_t{1} << 20))));
    std::size_t steps = 0;
    for (double x = min; x <= max;) {
        const std::uint32_t c = codec::axis_encode(x, level);
        if (codes.empty() || codes.back() != c) codes.push_back(c);  // neighbours mostly repeat
        const double next = x + step;
        if (next == x) never_ends("a walked coordinate", x, step, false);  // a tie that rounds back
        x = next;
        poll.tick(++steps);
    }
    // Ascending already within +-256 degrees (or descending on the negative
    // side); in any order once the degree field wraps.
    if (std::is_sorted(codes.rbegin(), codes.rend())) std::reverse(codes.begin(), codes.end());
    radix_sort(codes, poll);
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    std::vector<std::uint64_t> spread(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) spread[i] = codec::spread(codes[i]) << shift;
    return spread;
}

struct Emitter {
    CodeSet::Appender& out;
    const Poll& poll;
    std::size_t emitted = 0;

    void put(std::uint64_t code) {
        out.push_back(code);
        poll.tick(++emitted);
    }

    // Every xs[i] | ys[j] in ascending order. All xs share their bits above
    // bit 2b (their even bits), all ys above bit 2b + 1 (their odd bits), so
    // the codes split into four quadrants by the digit at bits (2b+1, 2b):
    // (y0, x0) < (y0, x1) < (y1, x0) < (y1, x1). With one side a single value
    // the other side's order is already the code order.
    void product(const std::uint64_t* xs, std::size_t nx, const std::uint64_t* ys, std::size_t ny, int b) {
        if (nx == 0 || ny == 0) return;
        if (nx == 1) {
            for (std::size_t j = 0; j < ny; ++j) put(xs[0] | ys[j]);
            return;
        }
        if (ny == 1) {
            for (std::size_t i = 0; i < nx; ++i) put(xs[i] | ys[0]);
            return;
        }
        const std::uint64_t xbit = std::uint64_t{1} << (2 * b);
        const std::uint64_t ybit = xbit << 1;
        const std::size_t px = std::partition_point(xs, xs + nx, [&](std::uint64_t v) { return !(v & xbit); }) - xs;
        const std::size_t py = std::partition_point(ys, ys + ny, [&](std::uint64_t v) { return !(v & ybit); }) - ys;
        product(xs, px, ys, py, b - 1);
        product(xs + px, nx - px, ys, py, b - 1);
        product(xs, px, ys + py, ny - py, b - 1);
        product(xs + px, nx - px, ys + py, ny - py, b - 1);
    }
};

}  // namespace

CodeSet rectangle_walk(const Rectangle& r, std::uint64_t level, const Poll& poll) {
    const double step = walk_step(level);
    if (!(r.min_lat <= r.max_lat)) return {};  // no row (a NaN bound included)
    check_axis(r.min_lat, r.max_lat, step, "min_lat", "max_lat");
    if (!(r.min_lng <= r.max_lng)) return {};  // rows without samples
    check_axis(r.min_lng, r.max_lng, step, "min_lng", "max_lng");

    // Within +-256 degrees neighbouring samples fall into distinct cells
    // (the step is the cell edge), so the sample count is close to the code
    // count and a walk far beyond the budget can be refused before the two
    // axes are even encoded. Beyond that the degree field wraps and many
    // samples share codes, so only the exact count below decides.
    const double budget = memory_budget();
    const bool plain = std::fabs(r.min_lng) < 256.0 && std::fabs(r.max_lng) < 256.0 &&
                       std::fabs(r.min_lat) < 256.0 && std::fabs(r.max_lat) < 256.0;
    const double samples = (std::floor((r.max_lng - r.min_lng) / step) + 1.0) *
                           (std::floor((r.max_lat - r.min_lat) / step) + 1.0);
    if (plain && samples * sizeof(std::uint64_t) > 4.0 * budget) throw std::bad_alloc();

    const auto xs = axis_codes(r.min_lng, r.max_lng, step, level, 0, budget, poll);
    const auto ys = axis_codes(r.min_lat, r.max_lat, step, level, 1, budget, poll);
    if (double(xs.size()) * double(ys.size()) * sizeof(std::uint64_t) > budget) throw std::bad_alloc();

    CodeSet::Appender out;
    Emitter{out, poll}.product(xs.data(), xs.size(), ys.data(), ys.size(), 31);
    return out.finish();
}

}  // namespace quadrel
