// Region measures: Jaccard similarity, overlap ratio and compactness, each a
// ratio of two counts converted to double. Unequal levels give 0.0 for the
// two comparisons; compactness ignores the level.
#pragma once

#include <array>
#include <cstdint>

#include "core/region.hpp"

namespace quadrel {

// Shared codes over all codes of the two regions; 1.0 for two empty regions.
inline double jaccard_similarity(const Region& a, const Region& b) noexcept {
    if (a.level != b.level) return 0.0;
    const std::uint64_t shared = intersection_size(a.codes, b.codes);
    const std::uint64_t all = a.codes.size() + b.codes.size() - shared;
    if (all == 0) return 1.0;
    return static_cast<double>(shared) / static_cast<double>(all);
}

// Shared codes over the codes of `a` (not symmetric); 0.0 for an empty `a`.
inline double overlap_ratio(const Region& a, const Region& b) noexcept {
    const std::uint64_t n = a.codes.size();
    if (a.level != b.level || n == 0) return 0.0;
    return static_cast<double>(intersection_size(a.codes, b.codes)) / static_cast<double>(n);
}

// The share of unordered code pairs at distance 1 to 4 in plain code order,
// whatever the level: its own closeness rule, not cell adjacency. Codes are
// ascending and distinct, so only the (at most four) codes before a code can
// be closer to it than 5; one pass with the last four codes counts them all.
inline double compactness(const Region& region) noexcept {
    const std::uint64_t n = region.codes.size();
    if (n < 2) return 1.0;
    std::array<std::uint64_t, 4> recent{};
    std::uint64_t seen = 0, close = 0;
    for (const std::uint64_t v : region.codes) {
        const std::uint64_t back = seen < 4 ? seen : 4;
        for (std::uint64_t k = 1; k <= back; ++k) {
            if (v - recent[(seen - k) % 4] >= 5) break;
            ++close;
        }
        recent[seen % 4] = v;
        ++seen;
    }
    const std::uint64_t pairs = n % 2 == 0 ? (n / 2) * (n - 1) : n * ((n - 1) / 2);
    return static_cast<double>(close) / static_cast<double>(pairs);
}

}  // namespace quadrel
