// Least-significant-byte-first radix sort of unsigned integers, for the large
// unsorted inputs of region building (codes given in any order, axis codes of
// wrapped walks). Linear in the input, unlike a comparison sort, and it calls
// `poll` between passes so that a long sort can be abandoned (poll throws).
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace quadrel {

template <class T, class Poll>
void radix_sort(std::vector<T>& v, Poll&& poll) {
    static_assert(std::is_unsigned_v<T>);
    if (std::is_sorted(v.begin(), v.end())) return;
    if (v.size() < 4096) {  // below this a comparison sort is quicker
        std::sort(v.begin(), v.end());
        return;
    }
    // One reading pass counts every byte position at once; each pass after
    // that only scatters.
    constexpr unsigned BYTES = sizeof(T);
    std::vector<std::size_t> counts(BYTES * 256, 0);
    for (const T x : v)
        for (unsigned b = 0; b < BYTES; ++b) ++counts[b * 256 + ((x >> (8 * b)) & 0xFFu)];
    poll();
    std::vector<T> other(v.size());
    for (unsigned b = 0; b < BYTES; ++b) {
        std::size_t* start = counts.data() + b * 256;
        // A byte that every value shares (the low bits of codes of a coarse
        // level, the high bits of nearby codes) orders nothing: skip its pass.
        if (std::find(start, start + 256, v.size()) != start + 256) continue;
        std::size_t sum = 0;
        for (std::size_t i = 0; i < 256; ++i) sum += std::exchange(start[i], sum);
        const unsigned shift = 8 * b;
        for (const T x : v) other[start[(x >> shift) & 0xFFu]++] = x;
        v.swap(other);
        poll();
    }
}

}  // namespace quadrel
