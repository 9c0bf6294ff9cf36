// Cells side by side on the map: the cells of one level along an axis as a
// row of integer positions, and steps along it.
//
// Along one axis the cells of a level follow the fields of the axis code:
// degrees, then minutes and seconds that end at 59, then 2048 fractions of
// a second. A level cuts one field into cells of a power-of-two size, and
// the last cell of a minute or second field is cut short at 59 (a level-12
// cell of minutes 56-63 holds minutes 56 to 59): so the cells of a degree
// are counted, not computed from bits, and a position is
//
//   levels  1-9   degree / span          (spans of 2^(9-level) degrees)
//   levels 10-15  degree * per + minute / size
//   levels 16-21  (degree * 60 + minute) * per + second / size
//   levels 22-32  ((degree * 60 + minute) * 60 + second) * per + fraction / size
//
// with `size` the cell's extent in units of its field and `per` the cells
// of one unit of the field above (ceil(60 / size), or 2048 / size). A
// negative coordinate sets the sign bit and encodes its magnitude, so the
// cell of magnitude position p west of zero has the signed position -p - 1:
// signed positions run west to east (south to north) without a gap at zero.
//
// Cells wholly past 59 hold no point, except a sliver: a coordinate within
// half a rounding unit of the next degree encodes to minute 60 (seconds
// never reach 60: a carry into an odd second is lost). A sliver sits
// between two positions:
// stepping east from it starts from the cell west of it, and west from it
// from the cell east of it, so its neighbours are the cells around it and
// no step ever lands on a sliver.
//
// Longitude wraps at +-180 degrees at the levels whose cells divide 180
// degrees (7 and above): stepping east from the last cell below 180 lands
// on the first cell above -180. Latitude ends at the cells that hold +-90.
#pragma once

#include <cstdint>

#include "core/codec.hpp"

namespace quadrel {

struct AxisCells {
    std::uint64_t level;  // 1 to 32
    int field;            // the field the level cuts: 0 degrees, 1 minutes, 2 seconds, 3 fractions
    std::uint32_t size;   // a cell's extent in units of its field
    std::int64_t per;     // cells per unit of the field above (per degree: span for level <= 9)
    std::int64_t per_degree;  // cells per degree (0 for levels whose cells span degrees)

    explicit AxisCells(std::uint64_t lv) noexcept {
        level = lv == 0 || lv > 32 ? 32 : lv;
        if (level <= 9) {
            field = 0, size = std::uint32_t{1} << (9 - level), per = size, per_degree = 0;
        } else if (level <= 15) {
            field = 1, size = std::uint32_t{1} << (15 - level), per = (60 + size - 1) / size, per_degree = per;
        } else if (level <= 21) {
            field = 2, size = std::uint32_t{1} << (21 - level), per = (60 + size - 1) / size, per_degree = 60 * per;
        } else {
            field = 3, size = std::uint32_t{1} << (32 - level), per = 2048 / size, per_degree = 3600 * per;
        }
    }

    // Whether some coordinate encodes to this axis code at this level (the
    // code has no bits below the level, and its fields do not lie wholly
    // past 59: minute 60 only with the fields below it at zero).
    bool holds_points(std::uint32_t axis_code) const noexcept {
        if (axis_code & ~codec::precision_mask(level)) return false;
        const std::uint32_t min = (axis_code >> 17) & 0x3Fu, sec = (axis_code >> 11) & 0x3Fu, frac = axis_code & 0x7FFu;
        switch (field) {
            case 0: return true;
            case 1: return min <= 60;
            case 2: return min < 60 ? sec < 60 : min == 60 && sec == 0;
            default: return min < 60 ? sec < 60 : min == 60 && sec == 0 && frac == 0;
        }
    }

    // The positions (west, east) a cell steps from: equal for a cell, the
    // two around it for a sliver. For a code that holds points.
    struct From {
        std::int64_t west, east;
    };
    From position(std::uint32_t axis_code) const noexcept {
        const std::int64_t deg = (axis_code >> 23) & 0xFFu, min = (axis_code >> 17) & 0x3Fu,
                           sec = (axis_code >> 11) & 0x3Fu, frac = axis_code & 0x7FFu;
        std::int64_t p = 0;
        bool sliver = false;
        switch (field) {
            case 0: p = deg / per; break;
            case 1:
                sliver = min >= 60;
                p = sliver ? (deg + 1) * per : deg * per + min / size;
                break;
            case 2:
                sliver = min >= 60;
                p = sliver ? (deg + 1) * 60 * per : (deg * 60 + min) * per + sec / size;
                break;
            default:
                sliver = min >= 60;
                p = sliver ? (deg + 1) * 3600 * per : ((deg * 60 + min) * 60 + sec) * per + frac / size;
                break;
        }
        // A sliver lies between magnitude positions p - 1 and p.
        const bool negative = axis_code >> 31;
        if (!sliver) return negative ? From{-p - 1, -p - 1} : From{p, p};
        return negative ? From{-p - 1, -p} : From{p - 1, p};
    }

    // The signed position k steps east (north) of a cell, k != 0 (west or
    // south for k < 0): a sliver's first step east lands on the cell east
    // of it, so steps east count from the cell west of it.
    static std::int64_t step(const From& from, std::int64_t k) noexcept {
        return k > 0 ? from.west + k : from.east + k;
    }

    // The magnitude (axis code without sign) of a magnitude position.
    std::uint32_t magnitude(std::int64_t p) const noexcept {
        switch (field) {
            case 0: return static_cast<std::uint32_t>(p * per) << 23;
            case 1: {
                const std::int64_t deg = p / per, min = p % per * size;
                return static_cast<std::uint32_t>(deg << 23 | min << 17);
            }
            case 2: {
                const std::int64_t minutes = p / per, sec = p % per * size;
                return static_cast<std::uint32_t>((minutes / 60) << 23 | (minutes % 60) << 17 | sec << 11);
            }
            default: {
                const std::int64_t seconds = p / per, frac = p % per * size;
                const std::int64_t minutes = seconds / 60;
                return static_cast<std::uint32_t>((minutes / 60) << 23 | (minutes % 60) << 17 | (seconds % 60) << 11 |
                                                  frac);
            }
        }
    }

    // Magnitude positions from 0 up to this one hold the first 256 degrees.
    std::int64_t end() const noexcept { return field == 0 ? 256 / per : 256 * per_degree; }
    // The magnitude position of the cell holding `degrees` (whole).
    std::int64_t at_degree(std::int64_t degrees) const noexcept {
        return field == 0 ? degrees / per : degrees * per_degree;
    }

    // The axis code at a signed position, or false beyond the format.
    bool code_at(std::int64_t signed_position, std::uint32_t& code) const noexcept {
        const bool negative = signed_position < 0;
        const std::int64_t p = negative ? -signed_position - 1 : signed_position;
        if (p >= end()) return false;
        code = (negative ? 0x80000000u : 0u) | magnitude(p);
        return true;
    }

    // Longitude: a signed position brought within [-180, 180) degrees, at
    // the levels whose cells divide 180 degrees.
    std::int64_t wrapped(std::int64_t q) const noexcept {
        if (field == 0 && 180 % per != 0) return q;
        const std::int64_t half = at_degree(180), turn = 2 * half;
        std::int64_t r = (q + half) % turn;
        if (r < 0) r += turn;
        return r - half;
    }

    // Latitude: whether the cell at a signed position holds a point within
    // +-90 degrees.
    bool on_the_map(std::int64_t q) const noexcept {
        const std::int64_t pole = at_degree(90);
        return q <= pole && q >= -pole - 1;
    }
};

}  // namespace quadrel
