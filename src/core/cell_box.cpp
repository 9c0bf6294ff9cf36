// Cell edges by bisection over the encoder (see cell_box.hpp).
#include "core/cell_box.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdio>
#include <limits>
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

// ---------------------------------------------------------------------------
// The same edges without the search over all doubles.
//
// Within degree d (a magnitude a with trunc(a) == d), the encoder depends on
// a only through the rounded minutes M = trunc((a - d) * 60 * 1e6 + 0.5), an
// integer from 0 to 60,000,000, and both M(a) and the order key as a
// function of (d, M) never decrease. So the first magnitude whose key
// reaches a target T is found in three steps: the degree, the least M of
// that degree whose key reaches T, and the least double of the degree whose
// M reaches that. Each step guesses from the fields and confirms the guess
// with the encoder's own arithmetic; a guess that is off is corrected by a
// galloping search, which is exact whatever the guess.

namespace {

constexpr std::uint32_t M_END = 60000000;  // M of the last magnitude of a degree

// axis_order_key of a magnitude of degree d whose rounded minutes are m.
std::uint64_t key_of(std::uint32_t d, std::uint32_t m, std::uint32_t mask) noexcept {
    const codec::SubDegree f = codec::sub_degree_exact(m);
    const std::uint32_t code = (d << 23) | (f.min << 17) | (f.sec << 11) | f.frac;
    if (f.frac == 2048 && (f.sec & 1u) && (mask & 0x400u)) {
        const std::uint32_t next_second = (d << 23) | (f.min << 17) | ((f.sec + 1) << 11);
        return 2 * std::uint64_t{next_second & mask} - 1;
    }
    return 2 * std::uint64_t{code & mask};
}

// The rounded minutes of a magnitude of degree d, as axis_encode computes
// them (a - d is exact, m >= 0, and t < 60000001).
std::uint32_t minutes_e6(double a, std::uint32_t d) noexcept {
    const double m = (a - static_cast<double>(d)) * 60.0;
    return static_cast<std::uint32_t>(m * 1000000.0 + 0.5);
}

// The least x in (lo, hi] with reaches(x), given !reaches(lo) and
// reaches(hi) and a guess in [lo, hi]: gallops from the guess to bracket
// the answer closely, then halves.
template <class Reaches>
std::uint64_t least_from_guess(std::uint64_t lo, std::uint64_t hi, std::uint64_t guess, Reaches reaches) noexcept {
    if (guess <= lo || guess >= hi) guess = lo + (hi - lo) / 2;
    // The guess is most often right or one short: three tests at once, with
    // no branch between them, so that the processor overlaps them.
    if (guess + 1 < hi) {
        const bool before = reaches(guess - 1), at = reaches(guess), after = reaches(guess + 1);
        if (at && !before) return guess;
        if (after && !at) return guess + 1;
    }
    std::uint64_t step = 1;
    if (reaches(guess)) {
        hi = guess;
        for (;;) {
            const std::uint64_t probe = hi - lo > step ? hi - step : lo;
            if (probe == lo || !reaches(probe)) {
                lo = probe;
                break;
            }
            hi = probe;
            step *= 2;
        }
    } else {
        lo = guess;
        for (;;) {
            const std::uint64_t probe = hi - lo > step ? lo + step : hi;
            if (probe == hi || reaches(probe)) {
                hi = probe;
                break;
            }
            lo = probe;
            step *= 2;
        }
    }
    while (hi - lo > 1) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (reaches(mid)) hi = mid;
        else lo = mid;
    }
    return hi;
}

// The M the encoder gives for the least magnitude of the fields in `sub`
// (minutes, seconds and fraction below the degree), by inverting the
// roundings of sub_degree_exact: a guess, exact for most targets.
std::uint32_t guess_minutes(std::uint32_t sub) noexcept {
    const std::uint32_t min = sub >> 17, sec = (sub >> 11) & 0x3Fu, frac = sub & 0x7FFu;
    // least q with (q * 2048 + 5000) / 10000 >= frac; least r with (6r + 5) / 10 >= S
    const std::uint32_t q = frac == 0 ? 0 : (10000 * frac - 5000 + 2047) / 2048;
    // An odd second starts early: the last fraction of the even second
    // before it rounds to 2048, whose bit 11 is that odd second.
    const std::uint32_t big_s = frac == 0 && (sec & 1u) ? (sec - 1) * 10000 + 9998 : sec * 10000 + q;
    const std::uint32_t r = big_s == 0 ? 0 : (10 * big_s - 5 + 5) / 6;
    const std::uint64_t m = std::uint64_t{min} * 1000000 + r;
    return m > M_END ? M_END : static_cast<std::uint32_t>(m);
}

double first_in_degree(std::uint64_t target, std::uint32_t mask, std::uint32_t d, std::uint64_t aimed) noexcept;

// The smallest magnitude in [0, 256] whose key is at least `target`, as
// first_reaching finds it.
double first_reaching_direct(std::uint64_t target, std::uint32_t mask, EdgeMemo* memo) noexcept {
    const std::uint32_t d = static_cast<std::uint32_t>((target / 2) >> 23);
    // The fields to aim at: those of the least code with that key, aligned
    // to the level (a power of two: rounded up by masks, not divisions).
    // Aimed at minutes 0 to 59 past the degree's start, the answer lies
    // within the degree, after its start: no test needed.
    const std::uint64_t low = std::uint64_t{~mask};  // the bits below the level
    const std::uint64_t aimed = ((target + 1) / 2 + low) & ~low;
    const std::uint64_t start = std::uint64_t{d} << 23;
    const bool inside = aimed > start && aimed - start < (std::uint64_t{60} << 17);
    if (!inside && key_of(d, 0, mask) >= target) return static_cast<double>(d);
    if (!inside && key_of(d, M_END, mask) < target) {
        // Not in this degree: the first degree whose start reaches it (past
        // several degrees when the level keeps fewer than all degree bits).
        const std::uint64_t below = std::max<std::uint64_t>((std::uint64_t{1} << 23) - 1, low);
        const std::uint64_t next = (((target + 1) / 2 + below) & ~below) >> 23;
        return next >= 256 ? LIMIT : static_cast<double>(next);
    }
    // Found before, for another degree of the same binade? (At levels that
    // keep fraction bits the offsets are too many to share.)
    double* memo_slot = nullptr;
    if (memo && low >= 0x7FF) {
        if (memo->mask == 0) memo->mask = mask;
        const std::uint64_t t = target - 2 * start;  // 2 * (cell's fields) + which edge
        if (memo->mask == mask && (t >> 12) < EdgeMemo::PER_BINADE / 2) {
            const std::size_t binade = d == 0 ? 0 : 32 - std::countl_zero(d);
            memo_slot = &memo->offsets[binade * EdgeMemo::PER_BINADE + ((t >> 12) << 1 | (t & 1))];
            if (*memo_slot == *memo_slot) return static_cast<double>(d) + *memo_slot;  // not NaN
        }
    }
    const double found = first_in_degree(target, mask, d, aimed);
    if (memo_slot) *memo_slot = found - static_cast<double>(d);  // exact: found is in [d, d + 1]
    return found;
}

// The search of first_reaching_direct within degree d.
double first_in_degree(std::uint64_t target, std::uint32_t mask, std::uint32_t d, std::uint64_t aimed) noexcept {
    // The least M of degree d whose key reaches the target.
    const std::uint32_t sub = aimed >= (std::uint64_t{d + 1} << 23) ? (1u << 23) - 1
                                                                    : static_cast<std::uint32_t>(aimed) & 0x7FFFFFu;
    const auto m = static_cast<std::uint32_t>(
        least_from_guess(0, M_END, guess_minutes(sub), [&](std::uint64_t x) {
            return key_of(d, static_cast<std::uint32_t>(x), mask) >= target;
        }));
    // The least double of degree d whose rounded minutes reach m; none (the
    // degree ends first) means the next degree.
    const std::uint64_t first = std::bit_cast<std::uint64_t>(static_cast<double>(d));
    const std::uint64_t last = std::bit_cast<std::uint64_t>(static_cast<double>(d + 1)) - 1;
    auto reaches = [&](std::uint64_t bits) { return minutes_e6(std::bit_cast<double>(bits), d) >= m; };
    // The last double of a degree has M of 59,999,999 or 60,000,000.
    if (m == M_END && !reaches(last)) return static_cast<double>(d + 1);
    const double guess = static_cast<double>(d) + (static_cast<double>(m) - 0.5) / 60000000.0;
    return std::bit_cast<double>(least_from_guess(first, last, std::bit_cast<std::uint64_t>(guess), reaches));
}

}  // namespace

EdgeMemo::EdgeMemo() : offsets(9 * PER_BINADE, std::numeric_limits<double>::quiet_NaN()) {}

bool axis_edges(std::uint32_t axis_code, std::uint64_t level, double& lo, double& hi, EdgeMemo* memo) noexcept {
    const std::uint32_t mask = codec::precision_mask(level);
    if (axis_code & ~mask) return false;
    const std::uint64_t v = axis_code & ~SIGN;
    const double start = first_reaching_direct(2 * v, mask, memo);
    const double end = first_reaching_direct(2 * v + 1, mask, memo);
    const bool negative = axis_code & SIGN;
    if (!(start < end) || (negative && end == 0.0)) return false;
    lo = negative ? -end : start;
    hi = negative ? -start : end;
    return true;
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
