// The rectangle walk, computed without visiting every sample.
//
// A sample's grid code is spread(L) | spread(A) << 1, where L depends on the
// longitude alone and A on the latitude alone, and every row visits the same
// longitudes (each row restarts from min_lng and accumulates the same sums).
// So the walked set is exactly the product of the distinct longitude axis
// codes of one row and the distinct latitude axis codes of one column: the
// walk encodes each axis once (rows + columns encodes instead of rows x
// columns) and then emits the product in ascending code order straight into
// the code set: quadrants where both axes hold every valid value of their
// block become runs, so a rectangle costs its edges rather than its area.
#include "core/walk.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>

#include "core/code_runs.hpp"
#include "core/codec.hpp"
#include "core/failure.hpp"
#include "core/memory_budget.hpp"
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
    if (estimate * sizeof(std::uint32_t) > budget)
        require_memory(estimate * sizeof(std::uint32_t), "axis samples of the rectangle walk",
                       static_cast<std::uint64_t>(std::min(estimate, 1.8e19)));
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

// Valid axis values (no minute or second of 60..63, see code_runs.hpp) in
// the aligned block of axis bits b..0 around `base`, at a level whose lowest
// kept bit is s0 (the bits below it are zero). A field can only be full when
// its bits above b are all ones in base and its bits in the block are kept.
std::uint64_t valid_in_block(std::uint32_t base, int b, unsigned s0) noexcept {
    const int nfree = b >= static_cast<int>(s0) ? b - static_cast<int>(s0) + 1 : 0;
    std::uint64_t holes[2] = {0, 0};
    int fixed_in[2] = {0, 0};
    bool possible[2] = {true, true};
    const unsigned lowest[2] = {19, 13};  // minute and second fields, top four bits
    for (int f = 0; f < 2; ++f) {
        for (unsigned q = lowest[f]; q < lowest[f] + 4; ++q) {
            if (static_cast<int>(q) > b) {
                if (!((base >> q) & 1u)) possible[f] = false;
            } else if (q < s0) {
                possible[f] = false;
            } else {
                ++fixed_in[f];
            }
        }
        if (possible[f]) holes[f] = std::uint64_t{1} << (nfree - fixed_in[f]);
    }
    const std::uint64_t both =
        possible[0] && possible[1] ? std::uint64_t{1} << (nfree - fixed_in[0] - fixed_in[1]) : 0;
    return (std::uint64_t{1} << nfree) - holes[0] - holes[1] + both;
}

// Emits every xs[i] | ys[j] in ascending order into a sink: single codes by
// push_back, whole blocks by append_run. All xs share their bits above bit
// 2b (their even bits), all ys above bit 2b + 1 (their odd bits), so the
// codes split into four quadrants by the digit at bits (2b+1, 2b):
// (y0, x0) < (y0, x1) < (y1, x0) < (y1, x1). When both sides hold every
// valid axis value of their block, the quadrant is every member of the
// level's lattice between its first and last code: one run. With one side a
// single value the other side's order is already the code order.
// Per axis, the number of hole values (a minute of 60 from rounding) before
// each position: a block that holds one is never a run, whatever its count.
std::vector<std::uint32_t> holes_before(const std::vector<std::uint64_t>& codes, unsigned shift) {
    std::vector<std::uint32_t> h(codes.size() + 1, 0);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::uint32_t a = codec::gather(codes[i] >> shift);
        h[i + 1] = h[i] + ((((a >> 19) & 0xFu) == 0xFu) || (((a >> 13) & 0xFu) == 0xFu));
    }
    return h;
}

template <class Sink>
struct Emitter {
    Sink& out;
    const Poll& poll;
    unsigned s0;  // lowest kept axis bit; the lattice stride is 4^s0
    const std::uint64_t* x0;  // the whole axes, for their hole counts
    const std::uint64_t* y0;
    const std::vector<std::uint32_t>& hx;  // hole values before each position
    const std::vector<std::uint32_t>& hy;
    std::size_t emitted = 0;

    std::size_t holes_in(const std::uint64_t* base, const std::vector<std::uint32_t>& h, const std::uint64_t* p,
                         std::size_t n) const noexcept {
        const std::size_t i = static_cast<std::size_t>(p - base);
        return h[i + n] - h[i];
    }

    static bool axis_hole(std::uint64_t spread_code, unsigned shift) noexcept {
        const std::uint32_t a = codec::gather(spread_code >> shift);
        return ((a >> 19) & 0xFu) == 0xFu || ((a >> 13) & 0xFu) == 0xFu;
    }

    void put(std::uint64_t code) {
        out.push_back(code);
        poll.tick(++emitted);
    }

    void product(const std::uint64_t* xs, std::size_t nx, const std::uint64_t* ys, std::size_t ny, int b) {
        if (nx == 0 || ny == 0) return;
        // A block whose valid values are all there on both axes is one run;
        // values with a minute of 60 (from rounding) add hole codes, which
        // lie above the run's first code and are written after it.
        const std::size_t nhx = holes_in(x0, hx, xs, nx), nhy = holes_in(y0, hy, ys, ny);
        if (nx - nhx >= 2 && ny - nhy >= 2 && nx - nhx == valid_in_block(codec::gather(xs[0]), b, s0) &&
            ny - nhy == valid_in_block(codec::gather(ys[0] >> 1), b, s0)) {
            std::size_t fx = 0, lx = nx - 1, fy = 0, ly = ny - 1;
            while (axis_hole(xs[fx], 0)) ++fx;
            while (axis_hole(xs[lx], 0)) --lx;
            while (axis_hole(ys[fy], 1)) ++fy;
            while (axis_hole(ys[ly], 1)) --ly;
            out.append_run(xs[fx] | ys[fy], xs[lx] | ys[ly], s0, 0, std::uint64_t{nx - nhx} * (ny - nhy));
            poll.tick(++emitted);
            if (nhx + nhy != 0) {
                // Every code with a hole value on either side: the hole
                // values are few (one per rounding), so they are listed first.
                std::vector<std::uint64_t> hole_ys, extra;
                for (std::size_t j = 0; j < ny; ++j)
                    if (axis_hole(ys[j], 1)) hole_ys.push_back(ys[j]);
                for (std::size_t i = 0; i < nx; ++i) {
                    if (axis_hole(xs[i], 0)) {
                        for (std::size_t j = 0; j < ny; ++j) extra.push_back(xs[i] | ys[j]);
                    } else {
                        for (const std::uint64_t y : hole_ys) extra.push_back(xs[i] | y);
                    }
                }
                std::sort(extra.begin(), extra.end());
                for (const std::uint64_t c : extra) put(c);
            }
            return;
        }
        if constexpr (requires { out.charge_codes(nx); }) {
            if (nx == 1 || ny == 1) {
                out.charge_codes(nx * ny);
                return;
            }
        }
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

// How many of the axis values lie in a block of two lattice steps (the
// lowest kept digit) that holds every valid value: only codes made of two
// such values can belong to a run, every other code is plain.
std::uint64_t paired(const std::vector<std::uint64_t>& codes, unsigned shift, unsigned s0) noexcept {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < codes.size();) {
        const std::uint32_t a = codec::gather(codes[i] >> shift);
        std::size_t j = i + 1;
        while (j < codes.size() && (codec::gather(codes[j] >> shift) >> (s0 + 1)) == (a >> (s0 + 1))) ++j;
        if (j - i >= 2 && j - i == valid_in_block(a, static_cast<int>(s0), s0)) n += j - i;
        i = j;
    }
    return n;
}

// The memory a walk's result will take, counted by a dry run of the
// emitter: every block run at its full size and every single code as plain
// (the appender can only merge them into less). Stops as soon as the budget
// is exceeded.
struct SizeCounter {
    double budget;
    std::uint64_t codes;  // what the walk yields, for the message
    double bytes = 0;
    void charge(double b) {
        bytes += b;
        if (bytes > budget) {
            char text[256];
            std::snprintf(text, sizeof text,
                          "the rectangle walk yields %llu codes, which need more than %.3g bytes even as runs, "
                          "more than the %.3g bytes this process can hold",
                          static_cast<unsigned long long>(codes), budget, budget);
            throw MemoryShortage(text);
        }
    }
    void push_back(std::uint64_t) { charge(8.25); }
    void charge_codes(std::size_t n) { charge(8.25 * static_cast<double>(n)); }
    void append_run(std::uint64_t, std::uint64_t, unsigned, std::uint64_t, std::uint64_t) {
        charge(sizeof(CodeSet::Run));
    }
};

}  // namespace

CodeSet rectangle_walk(const Rectangle& r, std::uint64_t level, const Poll& poll) {
    const double step = walk_step(level);
    if (!(r.min_lat <= r.max_lat)) return {};  // no row (a NaN bound included)
    check_axis(r.min_lat, r.max_lat, step, "min_lat", "max_lat");
    if (!(r.min_lng <= r.max_lng)) return {};  // rows without samples
    check_axis(r.min_lng, r.max_lng, step, "min_lng", "max_lng");

    // The result costs its runs, not its codes, so the sample count alone
    // decides nothing; but the two axes must be held while the walk runs.
    const double budget = memory_budget();
    const double samples_x = std::floor((r.max_lng - r.min_lng) / step) + 2.0;
    const double samples_y = std::floor((r.max_lat - r.min_lat) / step) + 2.0;
    if ((samples_x + samples_y) * (sizeof(std::uint32_t) + sizeof(std::uint64_t)) > budget)
        require_memory((samples_x + samples_y) * (sizeof(std::uint32_t) + sizeof(std::uint64_t)),
                       "axis samples of the rectangle walk", static_cast<std::uint64_t>(samples_x + samples_y));

    const auto xs = axis_codes(r.min_lng, r.max_lng, step, level, 0, budget, poll);
    const auto ys = axis_codes(r.min_lat, r.max_lat, step, level, 1, budget, poll);
    const unsigned s0 = runs::lattice_of_level(level);
    const double codes = double(xs.size()) * double(ys.size());
    if (codes * 8.25 > budget) {
        const std::uint64_t count = static_cast<std::uint64_t>(std::min(codes, 1.8e19));
        // Codes that cannot be in a run decide at once; otherwise a dry run.
        if (s0 < 31) {
            const double plain = codes - double(paired(xs, 0, s0)) * double(paired(ys, 1, s0));
            require_memory(plain * 8.25, "codes of the rectangle walk (of which most cannot form runs)", count);
        }
    }
    const auto hx = holes_before(xs, 0);
    const auto hy = holes_before(ys, 1);
    if (codes * 8.25 > budget) {
        SizeCounter counter{budget, static_cast<std::uint64_t>(std::min(codes, 1.8e19))};
        Emitter<SizeCounter>{counter, poll, s0, xs.data(), ys.data(), hx, hy}.product(xs.data(), xs.size(),
                                                                                      ys.data(), ys.size(), 31);
    }

    CodeSet::Appender out;
    Emitter<CodeSet::Appender>{out, poll, s0, xs.data(), ys.data(), hx, hy}.product(xs.data(), xs.size(),
                                                                                    ys.data(), ys.size(), 31);
    return out.finish();
}

}  // namespace quadrel
