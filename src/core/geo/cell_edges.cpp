// Cell edges along one axis (see cell_edges.hpp).
#include "core/geo/cell_edges.hpp"

#include <algorithm>
#include <bit>
#include <cassert>

#include "core/cell_box.hpp"
#include "core/codec.hpp"

namespace quadrel::geo {

namespace {

constexpr std::uint32_t SIGN = 0x80000000u;
constexpr double LIMIT = 256.0;
// Half-width of the bracket around a nominal edge: the encoder moves an
// edge by at most half a rounding unit of minutes (8.3e-9 degree) or of
// seconds (1.4e-8), or by the lost carry of 0.0002 second (5.6e-8).
constexpr double BRACKET = 2e-7;
constexpr std::size_t CACHE_LIMIT = std::size_t{1} << 21;  // slots; cleared when full

std::size_t slot_of(std::uint64_t key, std::size_t mask) noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
}

}  // namespace

AxisEdges::AxisEdges(std::uint64_t level)
    : level_(level), mask_(codec::precision_mask(level)), step_(mask_ & (~mask_ + 1)) {
    keys_.assign(1024, 0);
    values_.assign(1024, 0.0);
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

double AxisEdges::search(std::uint64_t target, double nominal) const noexcept {
    auto key = [&](std::uint64_t bits) { return axis_order_key(std::bit_cast<double>(bits), level_); };
    std::uint64_t lo = 0;                                    // answer in [lo, hi]
    std::uint64_t hi = std::bit_cast<std::uint64_t>(LIMIT);
    const double below = std::max(0.0, nominal - BRACKET), above = std::min(LIMIT, nominal + BRACKET);
    if (below > 0.0 && key(std::bit_cast<std::uint64_t>(below)) < target) lo = std::bit_cast<std::uint64_t>(below) + 1;
    if (above < LIMIT && key(std::bit_cast<std::uint64_t>(above)) >= target) hi = std::bit_cast<std::uint64_t>(above);
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (key(mid) >= target) hi = mid;
        else lo = mid + 1;
    }
    return std::bit_cast<double>(lo);
}

double AxisEdges::reach(std::uint64_t target, double nominal) {
    const std::uint64_t key = target + 1;
    std::size_t mask = keys_.size() - 1;
    for (std::size_t s = slot_of(key, mask);; s = (s + 1) & mask) {
        if (keys_[s] == key) return values_[s];
        if (keys_[s] == 0) break;
    }
    const double found = search(target, nominal);
    if (2 * (used_ + 1) > keys_.size()) {
        // Grow, or start afresh past the limit (the cache only saves time).
        const std::size_t size = keys_.size() >= CACHE_LIMIT ? keys_.size() : 2 * keys_.size();
        std::vector<std::uint64_t> old_keys(size, 0);
        std::vector<double> old_values(size, 0.0);
        old_keys.swap(keys_);
        old_values.swap(values_);
        used_ = 0;
        mask = keys_.size() - 1;
        if (size != old_keys.size())
            for (std::size_t i = 0; i < old_keys.size(); ++i)
                if (old_keys[i] != 0) {
                    std::size_t s = slot_of(old_keys[i], mask);
                    while (keys_[s] != 0) s = (s + 1) & mask;
                    keys_[s] = old_keys[i];
                    values_[s] = old_values[i];
                    ++used_;
                }
    }
    std::size_t s = slot_of(key, mask);
    while (keys_[s] != 0) s = (s + 1) & mask;
    keys_[s] = key;
    values_[s] = found;
    ++used_;
    return found;
}

bool AxisEdges::span(std::uint32_t first, std::uint32_t last, double& lo, double& hi) {
    assert((first & SIGN) == (last & SIGN) && first <= last);
    std::uint32_t f = first, l = last;
    if (!next_with_box(f) || f > last || !prev_with_box(l) || l < first || f > l) return false;
    const std::uint32_t vf = f & ~SIGN, vl = l & ~SIGN;
    // The nominal edges: the decoded corner of the first cell, and that of
    // the next cell with a box after the last (the next degree after a
    // minute-60 cell).
    std::uint32_t after = vl + step_;
    double nominal_end = LIMIT;
    if (after > vl && after < SIGN && next_with_box(after)) nominal_end = codec::axis_decode(after);
    const double start = reach(2 * std::uint64_t{vf}, codec::axis_decode(vf));
    const double end = reach(2 * std::uint64_t{vl} + 1, nominal_end);
    if (first & SIGN) {
        lo = -end;
        hi = -start;
    } else {
        lo = start;
        hi = end;
    }
    return true;
}

}  // namespace quadrel::geo
