// Cells of one axis on a line of integer keys (see axis_line.hpp).
#include "core/axis_line.hpp"

#include "core/lattice.hpp"
#include "core/quadtree.hpp"

namespace quadrel {

namespace {

constexpr std::uint64_t MAGNITUDE_END = std::uint64_t{1} << 31;  // 256 degrees
constexpr std::uint64_t DEGREE = std::uint64_t{1} << 23;
constexpr std::uint64_t MINUTE = std::uint64_t{1} << 17;
constexpr std::uint64_t SECOND = std::uint64_t{1} << 11;

std::uint32_t minute_of(std::uint64_t u) noexcept { return static_cast<std::uint32_t>(u >> 17) & 0x3Fu; }
std::uint32_t second_of(std::uint64_t u) noexcept { return static_cast<std::uint32_t>(u >> 11) & 0x3Fu; }
// The minute field reads 60 to 63 (as far as the level keeps it).
bool minute_past(std::uint64_t u) noexcept { return ((u >> 19) & 0xFu) == 0xFu; }
bool second_past(std::uint64_t u) noexcept { return ((u >> 13) & 0xFu) == 0xFu; }

}  // namespace

AxisLine::AxisLine(std::uint64_t level) noexcept
    : level_(level),
      s0_(quadtree::lowest_kept_bit(level)),
      n_(std::uint64_t{1} << (31 - (s0_ > 31 ? 31 : s0_))),
      cells_(level) {}

bool AxisLine::is_sliver(std::uint64_t i) const noexcept {
    const std::uint64_t u = i << s0_;
    return i < n_ && minute_past(u) && minute_of(u) == 60 && (u & (MINUTE - 1)) == 0;
}

std::uint64_t AxisLine::next_cell(std::uint64_t i) const noexcept {
    while (i < n_) {
        std::uint64_t u = i << s0_;
        if (minute_past(u)) {
            if (minute_of(u) == 60 && (u & (MINUTE - 1)) == 0) return i;
            u = (u / DEGREE + 1) * DEGREE;  // minutes 60 to 63 hold nothing more
        } else if (second_past(u)) {
            u = (u / MINUTE + 1) * MINUTE;  // nor do seconds 60 to 63
        } else {
            return i;
        }
        if (u >= MAGNITUDE_END) return n_;
        i = u >> s0_;  // whole degrees and minutes lie on the level: holes exist only where it keeps them
    }
    return n_;
}

std::uint64_t AxisLine::prev_cell(std::uint64_t i) const noexcept {
    std::uint64_t u = i << s0_;
    if (minute_past(u)) {
        // Back to the degree's minute-60 cell, which holds points.
        return ((u & ~(DEGREE - 1)) | (std::uint64_t{60} << 17)) >> s0_;
    }
    if (second_past(u)) {
        // Back to the last cell of second 59.
        return (((u & ~(MINUTE - 1)) | (std::uint64_t{60} << 11)) >> s0_) - 1;
    }
    return i;
}

bool AxisLine::room_before(std::uint64_t i) const noexcept {
    // Only levels that keep the half-second bit tell the lost carry's
    // sliver apart from the odd second it follows.
    if (s0_ > 10 || i >= n_) return false;
    const std::uint64_t u = i << s0_;
    const std::uint32_t sec = second_of(u);
    return (u & (SECOND - 1)) == 0 && (sec & 1u) == 0 && (sec != 0 || minute_of(u) != 0);
}

std::uint64_t AxisLine::next_break(std::uint64_t i, bool members_only) const noexcept {
    if (s0_ <= 10) {
        // Room is left before every even second: at most two seconds on.
        for (;;) {
            const std::uint64_t u = ((i << s0_) / SECOND + 1) * SECOND;
            if (u >= MAGNITUDE_END) return n_;
            i = next_cell(u >> s0_);
            if (i >= n_ || room_before(i)) return i;  // a minute-60 cell has room before it
        }
    }
    if (!members_only || s0_ > 19) return n_;  // no minute-60 cells above level 13
    const std::uint64_t u = i << s0_;
    std::uint64_t sliver = (u & ~(DEGREE - 1)) | (std::uint64_t{60} << 17);
    if (sliver <= u) sliver += DEGREE;
    return sliver >= MAGNITUDE_END ? n_ : sliver >> s0_;
}

double AxisLine::magnitude_at(std::int64_t key, EdgeMemo* memo) const noexcept {
    const std::uint64_t half = static_cast<std::uint64_t>(key + 1) / 2;  // 2j or 2j - 1 -> j
    double lo = 0, hi = 0;
    if (key % 2 == 0 && half < n_) {
        axis_edges(static_cast<std::uint32_t>(half << s0_), level_, lo, hi, memo);
        return lo;
    }
    // The high edge of the cell before j.
    axis_edges(static_cast<std::uint32_t>(prev_cell(half - 1) << s0_), level_, lo, hi, memo);
    return hi;
}

}  // namespace quadrel
