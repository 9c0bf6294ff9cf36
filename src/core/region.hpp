// A region: an ordered set of distinct grid codes and one level, with the
// set algebra between two regions. Codes are compared as whole 64-bit
// values; the level only has to match (building operations fail on a
// mismatch, predicates answer as for regions with no code in common).
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/code_set.hpp"
#include "core/codec.hpp"
#include "core/failure.hpp"
#include "core/poll.hpp"
#include "core/code_sort.hpp"
#include "core/walk.hpp"

namespace quadrel {

struct Region {
    CodeSet codes;
    std::uint64_t level = 0;
};

// ---- building -------------------------------------------------------------

inline Region empty_region(std::uint64_t level) noexcept { return {CodeSet{}, level}; }

// A code set from codes in any order, repeats allowed: sorted (code_sort.hpp,
// polling as it goes) with the repeats dropped, then built in bulk.
inline CodeSet code_set_from(std::vector<std::uint64_t> codes, const Poll& poll) {
    Pacer pace(poll);
    sort_unique(codes, pace);
    return CodeSet::from_sorted_unique(codes.data(), codes.size(), poll);
}

inline Region region_from_codes(std::vector<std::uint64_t> codes, std::uint64_t level, const Poll& poll) {
    return {code_set_from(std::move(codes), poll), level};
}

// The codes first, first + step, ... (`count` of them), as a range gives them.
inline Region region_from_progression(std::uint64_t first, std::uint64_t step, std::uint64_t count,
                                      std::uint64_t level, const Poll& poll) {
    return {CodeSet::from_progression(first, step, count, poll), level};
}

inline Region region_from_rectangle(const Rectangle& r, std::uint64_t level, const Poll& poll) {
    return {rectangle_walk(r, level, poll), level};
}

// Replaces every code; the level stays.
inline void replace_codes(Region& r, std::vector<std::uint64_t> codes, const Poll& poll) {
    r.codes = code_set_from(std::move(codes), poll);
}

// Codes are stored as given; points are encoded at the region's level.
inline void add_code(Region& r, std::uint64_t code) { r.codes.insert(code); }

inline void add_point(Region& r, double lng, double lat) { r.codes.insert(codec::grid_encode(lng, lat, r.level)); }

// ---- queries --------------------------------------------------------------

inline bool contains(const Region& r, std::uint64_t code) noexcept { return r.codes.contains(code); }

inline bool contains_point(const Region& r, double lng, double lat) noexcept {
    return r.codes.contains(codec::grid_encode(lng, lat, r.level));
}

inline std::uint64_t size(const Region& r) noexcept { return r.codes.size(); }

inline bool is_empty(const Region& r) noexcept { return r.codes.empty(); }

// ---- set algebra ----------------------------------------------------------

namespace region_detail {

inline void require_same_level(const Region& a, const Region& b, const char* message,
                               std::source_location where) {
    if (a.level != b.level) throw Failure(message, where);
}

}  // namespace region_detail

// Each result is a new region at the level of `self`; `poll` is checked
// throughout the walk over both code sets, and an interrupted operation
// leaves nothing behind.
inline Region intersection_of(const Region& self, const Region& other, const Poll& poll) {
    region_detail::require_same_level(self, other, "Cannot compute intersection of regions with different levels",
                                      std::source_location::current());
    return {set_intersection(self.codes, other.codes, poll), self.level};
}

inline Region union_of(const Region& self, const Region& other, const Poll& poll) {
    region_detail::require_same_level(self, other, "Cannot compute union of regions with different levels",
                                      std::source_location::current());
    return {set_union(self.codes, other.codes, poll), self.level};
}

inline Region difference_of(const Region& self, const Region& other, const Poll& poll) {
    region_detail::require_same_level(self, other, "Cannot compute difference of regions with different levels",
                                      std::source_location::current());
    return {set_difference(self.codes, other.codes, poll), self.level};
}

inline Region symmetric_difference_of(const Region& self, const Region& other, const Poll& poll) {
    region_detail::require_same_level(self, other,
                                      "Cannot compute symmetric difference of regions with different levels",
                                      std::source_location::current());
    return {set_symmetric_difference(self.codes, other.codes, poll), self.level};
}

// The codes of `universe` that are not in `self`.
inline Region complement_in(const Region& self, const Region& universe, const Poll& poll) {
    region_detail::require_same_level(self, universe, "Cannot compute complement with different levels",
                                      std::source_location::current());
    return {set_difference(universe.codes, self.codes, poll), self.level};
}

// The predicates poll like the building operations: each is a merge (or
// lookups) over both sets, linear in codes.
inline bool is_subset_of(const Region& self, const Region& other, const Poll& poll) {
    return self.level == other.level && is_subset(self.codes, other.codes, poll);
}

inline bool is_superset_of(const Region& self, const Region& other, const Poll& poll) {
    return self.level == other.level && is_subset(other.codes, self.codes, poll);
}

inline bool intersects_with(const Region& self, const Region& other, const Poll& poll) {
    return self.level == other.level && intersects(self.codes, other.codes, poll);
}

inline bool is_disjoint_from(const Region& self, const Region& other, const Poll& poll) {
    return !intersects_with(self, other, poll);
}

}  // namespace quadrel
