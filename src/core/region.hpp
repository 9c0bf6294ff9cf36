// A region: an ordered set of distinct grid codes and one level, with the
// set algebra between two regions. Codes are compared as whole 64-bit
// values; the level only has to match (building operations fail on a
// mismatch, predicates answer as for regions with no code in common).
#pragma once

#include <cstdint>

#include "core/failure.hpp"
#include "core/code_set.hpp"

namespace quadrel {

struct Region {
    CodeSet codes;
    std::uint64_t level = 0;
};

namespace region_detail {

inline void require_same_level(const Region& a, const Region& b, const char* message,
                               std::source_location where) {
    if (a.level != b.level) throw Failure(message, where);
}

}  // namespace region_detail

// Each result is a new region at the level of `self`.
inline Region intersection_of(const Region& self, const Region& other) {
    region_detail::require_same_level(self, other, "Cannot compute intersection of regions with different levels",
                                      std::source_location::current());
    return {set_intersection(self.codes, other.codes), self.level};
}

inline Region union_of(const Region& self, const Region& other) {
    region_detail::require_same_level(self, other, "Cannot compute union of regions with different levels",
                                      std::source_location::current());
    return {set_union(self.codes, other.codes), self.level};
}

inline Region difference_of(const Region& self, const Region& other) {
    region_detail::require_same_level(self, other, "Cannot compute difference of regions with different levels",
                                      std::source_location::current());
    return {set_difference(self.codes, other.codes), self.level};
}

inline Region symmetric_difference_of(const Region& self, const Region& other) {
    region_detail::require_same_level(self, other,
                                      "Cannot compute symmetric difference of regions with different levels",
                                      std::source_location::current());
    return {set_symmetric_difference(self.codes, other.codes), self.level};
}

// The codes of `universe` that are not in `self`.
inline Region complement_in(const Region& self, const Region& universe) {
    region_detail::require_same_level(self, universe, "Cannot compute complement with different levels",
                                      std::source_location::current());
    return {set_difference(universe.codes, self.codes), self.level};
}

inline bool is_subset_of(const Region& self, const Region& other) noexcept {
    return self.level == other.level && is_subset(self.codes, other.codes);
}

inline bool is_superset_of(const Region& self, const Region& other) noexcept {
    return self.level == other.level && is_subset(other.codes, self.codes);
}

inline bool intersects_with(const Region& self, const Region& other) noexcept {
    return self.level == other.level && intersects(self.codes, other.codes);
}

inline bool is_disjoint_from(const Region& self, const Region& other) noexcept {
    return !intersects_with(self, other);
}

}  // namespace quadrel
