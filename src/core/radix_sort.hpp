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
    std::vector<T> other(v.size());
    for (unsigned shift = 0; shift < 8 * sizeof(T); shift += 8) {
        std::size_t start[256] = {};
        for (const T x : v) ++start[(x >> shift) & 0xFFu];
        // A byte that every value shares (the low bits of codes of a coarse
        // level, the high bits of nearby codes) orders nothing: skip its pass.
        if (std::find(std::begin(start), std::end(start), v.size()) != std::end(start)) continue;
        std::size_t sum = 0;
        for (std::size_t& s : start) sum += std::exchange(s, sum);
        for (const T x : v) other[start[(x >> shift) & 0xFFu]++] = x;
        v.swap(other);
        poll();
    }
}

}  // namespace quadrel
