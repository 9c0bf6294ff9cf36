// Cell edges along one axis (see cell_edges.hpp).
#include "core/geo/cell_edges.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>

#include "core/cell_box.hpp"
#include "core/codec.hpp"

namespace quadrel::geo {

namespace {

constexpr std::uint32_t SIGN = 0x80000000u;
constexpr double LIMIT = 256.0;
constexpr std::size_t CACHE_SLOTS = std::size_t{1} << 13;

std::size_t slot_of(std::uint64_t key, std::size_t mask) noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
}

}  // namespace

AxisEdges::AxisEdges(std::uint64_t level)
    : level_(level), mask_(codec::precision_mask(level)), step_(mask_ & (~mask_ + 1)) {
    keys_.assign(CACHE_SLOTS, 0);
    values_.assign(CACHE_SLOTS, 0.0);
}

bool AxisEdges::has_box(std::uint32_t code) const noexcept {
    if (!(mask_ & (1u << 22))) return true;  // no minute bit kept
    const std::uint32_t minute = (code >> 17) & 63;
    if (!(mask_ & (1u << 16))) return minute <= 60;
    if (minute <= 59) return ((code >> 11) & 63) <= 59;
    if (minute == 60) return (code & 0x1FFFFu) == 0;
    return false;
}

bool AxisEdges::holds_boxed_hole(std::uint32_t first, std::uint32_t last) const noexcept {
    if (!(mask_ & (1u << 19))) return false;  // the level cannot single out minute 60
    if ((first >> 23) != (last >> 23)) return true;  // a whole degree (or more) inside
    const std::uint32_t hole = (first & ~0x7FFFFFu) | ((60u << 17) & mask_);
    return first <= hole && hole <= last;
}

bool AxisEdges::next_with_box(std::uint32_t& c) const noexcept {
    std::uint32_t v = c & ~SIGN;
    for (int i = 0; i < 4; ++i) {
        if (has_box(v)) {
            c = (c & SIGN) | v;
            return true;
        }
        const std::uint32_t minute = (v >> 17) & 63;
        if (minute >= 60) {
            const std::uint32_t degree = (v >> 23) + 1;
            if (degree > 255) return false;
            v = degree << 23;
        } else {
            v = ((v >> 17) + 1) << 17;  // the next minute, second 0
        }
    }
    return false;
}

bool AxisEdges::prev_with_box(std::uint32_t& c) const noexcept {
    std::uint32_t v = c & ~SIGN;
    for (int i = 0; i < 4; ++i) {
        if (has_box(v)) {
            c = (c & SIGN) | v;
            return true;
        }
        const std::uint32_t minute = (v >> 17) & 63;
        if (minute >= 60) v = (v & ~0x7FFFFFu) | ((60u << 17) & mask_);  // the minute-60 cell
        else v = (v & ~0x1FFFFu) | (((59u << 11) | 0x7FFu) & mask_);   // second 59, last fraction
    }
    return false;
}

namespace {

// The smallest x in [lo, hi] with pred(x), given pred(hi) and not pred(lo - 1)
// (pred monotone), found by galloping outward from `guess`, then
// bisection: a good guess costs a few evaluations.
template <class Pred>
std::uint64_t first_true(std::uint64_t lo, std::uint64_t hi, std::uint64_t guess, Pred pred) {
    guess = std::clamp(guess, lo, hi);
    if (pred(guess)) {
        hi = guess;
        for (std::uint64_t step = 1; hi - lo >= step; step *= 2) {
            if (!pred(hi - step)) {
                lo = hi - step + 1;
                break;
            }
            hi -= step;
        }
    } else {
        lo = guess + 1;
        for (std::uint64_t step = 1; hi - lo >= step; step *= 2) {
            if (pred(lo + step - 1)) {
                hi = lo + step - 1;
                break;
            }
            lo += step;
        }
    }
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (pred(mid)) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

}  // namespace

// The order key (cell_box.cpp's axis_order_key) of the magnitudes in
// degree `degree` whose minutes, rounded to six decimals, read M millionths:
// within a degree the encoder depends on the magnitude only through M.
std::uint64_t AxisEdges::key_of(std::uint32_t degree, std::uint32_t M) const noexcept {
    const codec::SubDegree f = codec::sub_degree_exact(M);
    const std::uint32_t code = (degree << 23) | (f.min << 17) | (f.sec << 11) | f.frac;
    if (f.frac == 2048 && (f.sec & 1u) && (mask_ & 0x400u)) {
        const std::uint32_t next_second = (degree << 23) | (f.min << 17) | ((f.sec + 1) << 11);
        return 2 * std::uint64_t{next_second & mask_} - 1;
    }
    return 2 * std::uint64_t{code & mask_};
}

double AxisEdges::search(std::uint64_t target) const noexcept {
    // Degree by degree (one or two at levels from 9 on): the first degree
    // whose last magnitudes reach the target holds the answer. There, the
    // smallest M (millionths of a minute) that reaches it, then the
    // smallest magnitude whose rounded minutes read M: both monotone, both
    // found from a close guess.
    constexpr std::uint32_t WHOLE = 60000000;  // M of the minute-60 cell
    const std::uint32_t v = static_cast<std::uint32_t>(target >> 1);
    for (std::uint32_t d = v >> 23; d < 256; ++d) {
        if (key_of(d, WHOLE) < target) continue;
        if (key_of(d, 0) >= target) return static_cast<double>(d);
        // The guess: the nominal minutes of the code the target names (the
        // next code for the end of a cell), less a rounding unit or two.
        std::uint32_t u = target & 1 ? v + step_ : v;
        std::uint64_t guess = WHOLE;
        if ((u >> 23) == d) {
            const std::uint64_t sixtieths = (std::uint64_t{(u >> 11) & 63} << 11) | (u & 0x7FF);  // 1/2048 s
            guess = std::uint64_t{(u >> 17) & 63} * 1000000 + sixtieths * 1000000 / (60 * 2048);
            guess = guess > 6 ? guess - 6 : 1;
        }
        const std::uint64_t M = first_true(1, WHOLE, guess, [&](std::uint64_t m) {
            return key_of(d, static_cast<std::uint32_t>(m)) >= target;
        });
        // The magnitudes of degree d, as bits: [d, d + 1).
        const double base = static_cast<double>(d);
        const std::uint64_t lo = std::bit_cast<std::uint64_t>(base);
        const std::uint64_t hi = std::bit_cast<std::uint64_t>(std::nextafter(base + 1.0, 0.0));
        const double near = base + (static_cast<double>(M) - 0.5) / 60000000.0;
        const std::uint64_t bits = first_true(lo, hi, std::bit_cast<std::uint64_t>(std::clamp(near, base, base + 1.0)),
                                              [&](std::uint64_t b) {
            // axis_encode's own steps from the magnitude to M
            const double m = (std::bit_cast<double>(b) - base) * 60.0;
            const double t = m * 1000000.0 + 0.5;
            return static_cast<std::uint32_t>(t) >= M;
        });
        return std::bit_cast<double>(bits);
    }
    return LIMIT;
}

double AxisEdges::reach(std::uint64_t target) {
    // A direct-mapped cache: neighbouring blocks ask for the same edges
    // soon after each other, and a small table stays in the processor's
    // caches where a large one would cost a memory access per question.
    const std::uint64_t key = target + 1;
    const std::size_t s = slot_of(key, keys_.size() - 1);
    if (keys_[s] == key) return values_[s];
    const double found = search(target);
    keys_[s] = key;
    values_[s] = found;
    return found;
}

bool AxisEdges::sliver_before(double magnitude) const noexcept {
    if (!(mask_ & 0x400u) || magnitude <= 0.0) return false;  // levels up to 21 have none
    return axis_order_key(std::nextafter(magnitude, 0.0), level_) & 1u;
}

bool AxisEdges::span(std::uint32_t first, std::uint32_t last, double& lo, double& hi) {
    assert((first & SIGN) == (last & SIGN) && first <= last);
    std::uint32_t f = first, l = last;
    if (!next_with_box(f) || f > last || !prev_with_box(l) || l < first || f > l) return false;
    const double start = reach(2 * std::uint64_t{f & ~SIGN});
    const double end = reach(2 * std::uint64_t{l & ~SIGN} + 1);
    if (first & SIGN) {
        lo = -end;
        hi = -start;
    } else {
        lo = start;
        hi = end;
    }
    return true;
}

void BlockExtents::whole(std::uint32_t first, std::uint32_t last, Range& out) {
    out = Range{};
    std::uint32_t f = first, l = last;
    if (!axes_.next_with_box(f) || f > last || !axes_.prev_with_box(l) || l < first || f > l) return;
    out.any = true;
    out.first = f;
    out.last = l;
    out.start = axes_.reach(2 * std::uint64_t{f & ~SIGN});
    out.end = axes_.reach(2 * std::uint64_t{l & ~SIGN} + 1);
}

void BlockExtents::half(Range& p, std::uint32_t first, std::uint32_t last, unsigned top, Range& out) {
    out = Range{};
    if (!p.any) return;
    if (!p.split_known) {
        // The parent's codes split at bit `top`: lower half up to mid - 1.
        const std::uint32_t mid = (p.first & ~((std::uint32_t{1} << (top + 1)) - 1)) | (std::uint32_t{1} << top);
        p.lower_any = p.first < mid;
        p.upper_any = p.last >= mid;
        if (p.lower_any) {
            p.lower_last = mid - 1;
            axes_.prev_with_box(p.lower_last);
        }
        if (p.upper_any) {
            p.upper_first = mid;
            axes_.next_with_box(p.upper_first);
            p.upper_start = axes_.reach(2 * std::uint64_t{p.upper_first & ~SIGN});
        }
        // The boxes of the halves meet unless a lost-carry sliver (an odd
        // key) lies between them: then the lower one ends where it starts.
        if (p.lower_any)
            p.lower_end = p.upper_any && !axes_.sliver_before(p.upper_start)
                              ? p.upper_start
                              : axes_.reach(2 * std::uint64_t{p.lower_last & ~SIGN} + 1);
        p.split_known = true;
    }
    (void)last;
    if (!((first >> top) & 1u)) {  // the lower half
        if (!p.lower_any) return;
        out.any = true;
        out.first = p.first;
        out.last = p.lower_last;
        out.start = p.start;
        out.end = p.lower_end;
    } else {
        if (!p.upper_any) return;
        out.any = true;
        out.first = p.upper_first;
        out.last = p.last;
        out.start = p.upper_start;
        out.end = p.end;
    }
}

void BlockExtents::to_coordinates(const Range& r, std::uint32_t code, double& lo, double& hi) noexcept {
    if (code & SIGN) {
        lo = -r.end;
        hi = -r.start;
    } else {
        lo = r.start;
        hi = r.end;
    }
}

bool BlockExtents::of(const quadtree::Block& b, Rect& r) {
    const unsigned t = b.top;
    Range& x = x_[t];
    Range& y = y_[t];
    if (t >= 31) {
        whole(b.x, b.last_x(), x);
        whole(b.y, b.last_y(), y);
    } else {
        half(x_[t + 1], b.x, b.last_x(), t, x);
        half(y_[t + 1], b.y, b.last_y(), t, y);
    }
    if (!x.any || !y.any) return false;
    to_coordinates(x, b.x, r.min_x, r.max_x);
    to_coordinates(y, b.y, r.min_y, r.max_y);
    return true;
}

}  // namespace quadrel::geo
