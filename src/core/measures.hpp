// Region measures: Jaccard similarity, overlap ratio and compactness, each a
// ratio of two counts converted to double. Unequal levels give 0.0 for the
// two comparisons; compactness ignores the level. Each counts by a walk over
// the codes that checks `poll` as it goes.
#pragma once

#include <cstdint>

#include "core/region.hpp"

namespace quadrel {

// Shared codes over all codes of the two regions; 1.0 for two empty regions.
inline double jaccard_similarity(const Region& a, const Region& b, const Poll& poll) {
    if (a.level != b.level) return 0.0;
    const std::uint64_t shared = intersection_size(a.codes, b.codes, poll);
    const std::uint64_t all = a.codes.size() + b.codes.size() - shared;
    if (all == 0) return 1.0;
    return static_cast<double>(shared) / static_cast<double>(all);
}

// Shared codes over the codes of `a` (not symmetric); 0.0 for an empty `a`.
inline double overlap_ratio(const Region& a, const Region& b, const Poll& poll) {
    const std::uint64_t n = a.codes.size();
    if (a.level != b.level || n == 0) return 0.0;
    return static_cast<double>(intersection_size(a.codes, b.codes, poll)) / static_cast<double>(n);
}

// The share of unordered code pairs at distance 1 to 4 in plain code order,
// whatever the level: its own closeness rule, not cell adjacency. Codes are
// ascending and distinct, so only the (at most four) codes before a code can
// be closer to it than 5; runs are counted stretch by stretch (code_set.cpp).
inline double compactness(const Region& region, const Poll& poll) { return compactness_of(region.codes, poll); }

}  // namespace quadrel
