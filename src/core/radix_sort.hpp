// Least-significant-byte-first radix sort of unsigned integers, for the large
// unsorted inputs of region building (codes given in any order, axis codes of
// wrapped walks). Linear in the input, unlike a comparison sort, and it tells
// the pacer of every chunk of values it passes over, so that a long sort can
// be abandoned (the pacer's check throws); the values are then still all
// there, in some order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/poll.hpp"

namespace quadrel {

template <class T>
void radix_sort(std::vector<T>& v, Pacer& pace) {
    static_assert(std::is_unsigned_v<T>);
    if (std::is_sorted(v.begin(), v.end())) return;
    if (v.size() < 4096) {  // below this a comparison sort is quicker
        std::sort(v.begin(), v.end());
        return;
    }
    // One reading pass counts every byte position at once; each pass after
    // that only scatters.
    constexpr unsigned BYTES = sizeof(T);
    constexpr std::size_t CHUNK = std::size_t{1} << 20;
    const std::size_t n = v.size();
    std::vector<std::size_t> counts(BYTES * 256, 0);
    for (std::size_t lo = 0; lo < n; lo += CHUNK) {
        const std::size_t hi = std::min(n, lo + CHUNK);
        for (std::size_t i = lo; i < hi; ++i)
            for (unsigned b = 0; b < BYTES; ++b) ++counts[b * 256 + ((v[i] >> (8 * b)) & 0xFFu)];
        pace.advance(hi - lo);
    }
    std::vector<T> other(n);
    for (unsigned b = 0; b < BYTES; ++b) {
        std::size_t* start = counts.data() + b * 256;
        // A byte that every value shares (the low bits of codes of a coarse
        // level, the high bits of nearby codes) orders nothing: skip its pass.
        if (std::find(start, start + 256, n) != start + 256) continue;
        std::size_t sum = 0;
        for (std::size_t i = 0; i < 256; ++i) sum += std::exchange(start[i], sum);
        const unsigned shift = 8 * b;
        // Scattering writes `other` only: abandoned midway, v is intact.
        for (std::size_t lo = 0; lo < n; lo += CHUNK) {
            const std::size_t hi = std::min(n, lo + CHUNK);
            for (std::size_t i = lo; i < hi; ++i) other[start[(v[i] >> shift) & 0xFFu]++] = v[i];
            pace.advance(hi - lo);
        }
        v.swap(other);
    }
}

}  // namespace quadrel
