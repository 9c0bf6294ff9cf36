// Cell edges by bisection over the encoder (see cell_box.hpp).
#include "core/cell_box.hpp"

#include <bit>
#include <cassert>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/codec.hpp"

namespace quadrel {

namespace {

constexpr std::uint32_t SIGN = 0x80000000u;
constexpr double LIMIT = 256.0;  // magnitudes from here up wrap into the sign bit

}  // namespace

// Twice the masked axis code of a magnitude in [0, 256), or one less than
// twice the masked code of the next second for a lost carry at a level that
// keeps fraction bits. The fields are those of codec::axis_encode, step by
// step; the assert below keeps the two in step.
std::uint64_t axis_order_key(double a, std::uint64_t level) noexcept {
    using namespace codec;
    const std::uint32_t mask = precision_mask(level);
    const std::uint32_t deg = trunc_u32(a);
    const double m = (a - static_cast<double>(deg)) * 60.0;
    const double t = m * 1000000.0 + ((0.0 <= m) ? 0.5 : -0.5);
    const SubDegree f = (t >= 0.0 && t < 60000001.0) ? sub_degree_exact(static_cast<std::uint32_t>(t))
                                                     : sub_degree_by_steps(trunc_double(t));
    const std::uint32_t code = (deg << 23) | (f.min << 17) | (f.sec << 11) | f.frac;
    assert(code == axis_encode(a, 0));
    const bool lost_carry = f.frac == 2048 && (f.sec & 1u);
    if (lost_carry && (mask & 0x400u)) {
        const std::uint32_t next_second = (deg << 23) | (f.min << 17) | ((f.sec + 1) << 11);
        return 2 * std::uint64_t{next_second & mask} - 1;
    }
    return 2 * std::uint64_t{code & mask};
}

namespace {

// The smallest magnitude in [0, 256] whose key is at least `target`
// (256 when none below it is).
double first_reaching(std::uint64_t target, std::uint64_t level) noexcept {
    std::uint64_t lo = 0;                               // bits of 0.0
    std::uint64_t hi = std::bit_cast<std::uint64_t>(LIMIT);  // answer is in [lo, hi]
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (axis_order_key(std::bit_cast<double>(mid), level) >= target) hi = mid;
        else lo = mid + 1;
    }
    return std::bit_cast<double>(lo);
}

}  // namespace

std::pair<double, double> axis_bounds(std::uint32_t axis_code, std::uint64_t level) {
    const std::uint32_t mask = codec::precision_mask(level);
    char text[160];
    if (axis_code & ~mask) {
        std::snprintf(text, sizeof text, "axis code %u has bits set below level %llu", axis_code,
                      static_cast<unsigned long long>(level));
        throw std::invalid_argument(text);
    }
    const std::uint64_t v = axis_code & ~SIGN;
    const double start = first_reaching(2 * v, level);
    const double end = first_reaching(2 * v + 1, level);
    // A negative cell has no point at magnitude zero (-0.0 is not negative).
    const bool negative = axis_code & SIGN;
    if (!(start < end) || (negative && end == 0.0)) {
        std::snprintf(text, sizeof text, "axis code %u has no coordinate that encodes to it at level %llu", axis_code,
                      static_cast<unsigned long long>(level));
        throw std::invalid_argument(text);
    }
    if (negative) return {-end, -start};
    return {start, end};
}

Box cell_box(std::uint64_t code, std::uint64_t level) {
    const auto [lng_code, lat_code] = codec::grid_split(code);
    auto axis = [&](std::uint32_t axis_code, const char* name) {
        try {
            return axis_bounds(axis_code, level);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument("code " + std::to_string(code) + " at level " + std::to_string(level) +
                                        ": the " + name + " " + e.what());
        }
    };
    const auto [min_lng, max_lng] = axis(lng_code, "longitude");
    const auto [min_lat, max_lat] = axis(lat_code, "latitude");
    return {min_lng, min_lat, max_lng, max_lat};
}

}  // namespace quadrel
