// A comparison sort that polls: slices sorted one at a time, then merged
// pass by pass, telling the pacer of every stretch of elements it moves, so
// that sorting millions of elements can be abandoned within a fraction of a
// second. Needs a buffer as large as the input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/poll.hpp"

namespace quadrel {

template <class T, class Less>
void paced_sort(std::vector<T>& v, Pacer& pace, Less less) {
    constexpr std::size_t SLICE = std::size_t{1} << 14;
    const std::size_t n = v.size();
    for (std::size_t lo = 0; lo < n; lo += SLICE) {
        const std::size_t hi = std::min(n, lo + SLICE);
        std::sort(v.begin() + static_cast<std::ptrdiff_t>(lo), v.begin() + static_cast<std::ptrdiff_t>(hi), less);
        pace.advance(hi - lo);
    }
    if (n <= SLICE) return;
    std::vector<T> other(n);
    for (std::size_t width = SLICE; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
            std::size_t a = lo, b = mid, out = lo;
            while (a < mid && b < hi) {
                const std::size_t stop = std::min(out + SLICE, hi);
                while (out < stop && a < mid && b < hi) other[out++] = less(v[b], v[a]) ? v[b++] : v[a++];
                pace.advance(SLICE);
            }
            while (a < mid) other[out++] = v[a++];
            while (b < hi) other[out++] = v[b++];
            pace.advance(hi - lo);
        }
        v.swap(other);
    }
}

}  // namespace quadrel
