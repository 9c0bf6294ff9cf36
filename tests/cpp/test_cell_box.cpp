// The direct cell edges (axis_edges) against the bisection over all doubles
// (axis_bounds), bit for bit, including where both refuse, and the lattice's
// test of which codes hold points (cell_steps.hpp) against both: every axis code
// of the coarse levels, and at the fine levels the codes around the places
// where the format bends (minutes and seconds at 59 and 60, the fraction's
// carry, zero, the last degrees) together with random ones.

#include <bit>
#include <random>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "core/cell_box.hpp"
#include "core/cell_steps.hpp"
#include "core/codec.hpp"

using namespace quadrel;

static EdgeMemo memos[34];  // one per level, shared by all the calls of a level

static bool same(std::uint32_t code, std::uint64_t level) {
    double lo = 0, hi = 0;
    const bool direct = axis_edges(code, level, lo, hi);
    double mlo = 0, mhi = 0;
    if (axis_edges(code, level, mlo, mhi, &memos[level]) != direct ||
        (direct && (std::bit_cast<std::uint64_t>(lo) != std::bit_cast<std::uint64_t>(mlo) ||
                    std::bit_cast<std::uint64_t>(hi) != std::bit_cast<std::uint64_t>(mhi)))) {
        std::printf("code %u level %llu: through the memo (%.17g, %.17g)\n", code,
                    static_cast<unsigned long long>(level), mlo, mhi);
        return false;
    }
    if (AxisCells(level).holds_points(code) != direct) {
        std::printf("code %u level %llu: holds_points says %d\n", code, static_cast<unsigned long long>(level), !direct);
        return false;
    }
    try {
        const auto [blo, bhi] = axis_bounds(code, level);
        if (direct && std::bit_cast<std::uint64_t>(lo) == std::bit_cast<std::uint64_t>(blo) &&
            std::bit_cast<std::uint64_t>(hi) == std::bit_cast<std::uint64_t>(bhi))
            return true;
        std::printf("code %u level %llu: direct %d (%.17g, %.17g), bisection (%.17g, %.17g)\n", code,
                    static_cast<unsigned long long>(level), direct, lo, hi, blo, bhi);
    } catch (const std::invalid_argument&) {
        if (!direct) return true;
        std::printf("code %u level %llu: direct (%.17g, %.17g), bisection refuses\n", code,
                    static_cast<unsigned long long>(level), lo, hi);
    }
    return false;
}

static void every_code_of_coarse_levels() {
    for (std::uint64_t level = 1; level <= 14; ++level) {
        const std::uint32_t step = std::uint32_t{1} << (32 - level);
        for (std::uint64_t v = 0; v < (std::uint64_t{1} << 32); v += step) CHECK(same(static_cast<std::uint32_t>(v), level));
    }
    CHECK(same(5, 32) && same(1, 7));  // bits below the level: both refuse
    ++check::passed;
}

static void fine_levels() {
    std::mt19937_64 rng(19);
    std::vector<std::uint32_t> codes;
    for (std::uint32_t deg : {0u, 1u, 89u, 90u, 179u, 180u, 254u, 255u})
        for (std::uint32_t min : {0u, 1u, 58u, 59u, 60u, 61u, 63u})
            for (std::uint32_t sec : {0u, 1u, 2u, 58u, 59u, 60u, 63u})
                for (std::uint32_t frac : {0u, 1u, 1023u, 1024u, 2045u, 2046u, 2047u})
                    for (std::uint32_t sign : {0u, 1u})
                        codes.push_back(sign << 31 | deg << 23 | min << 17 | sec << 11 | frac);
    for (int i = 0; i < 20000; ++i) codes.push_back(static_cast<std::uint32_t>(rng()));
    for (std::uint64_t level = 15; level <= 33; ++level) {
        const std::uint32_t mask = codec::precision_mask(level);
        for (std::uint32_t code : codes) CHECK(same(code & mask, level));
    }
    ++check::passed;
}

static void edges_of_encoded_points() {
    // Points lie in the box of the code they encode to (at the levels that
    // keep no fraction bit: finer ones leave the lost carry's slivers out).
    std::mt19937_64 rng(23);
    std::uniform_real_distribution<double> any(-255.9, 255.9);
    for (int i = 0; i < 20000; ++i) {
        const double x = any(rng);
        for (std::uint64_t level : {5u, 9u, 10u, 12u, 15u, 17u, 18u, 21u}) {
            const std::uint32_t code = codec::axis_encode(x, level);
            double lo, hi;
            CHECK(axis_edges(code, level, lo, hi));
            CHECK(lo <= x && x <= hi);
        }
    }
    ++check::passed;
}

int main() {
    every_code_of_coarse_levels();
    fine_levels();
    edges_of_encoded_points();
    return check::finish();
}
