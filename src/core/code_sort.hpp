// Sorting codes given in any order, repeats dropped: the first step of
// building a region from an array or a list of codes.
//
// The codes go through the bucket sort of bucket_sort.hpp (a survey, deals
// through memory into buckets that fit in the caches, each bucket sorted
// there), and each sorted stretch is copied down to the distinct codes so
// far, keeping a code only when it is above the last one kept: the repeats
// go in the same pass, and the result ascends strictly whatever the source
// did while it was read. Codes already in order, or all equal, are only
// copied down. Random 64-bit codes and the codes of one city at level 21
// alike spread over the buckets, because the bits used are those where the
// codes actually differ.
//
// The pacer is told of every chunk of codes passed over, so a long sort can
// be abandoned (its check throws); the arrays written are then unspecified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/poll.hpp"

namespace quadrel {

// Sorts v[0, n), drops the repeats and returns how many codes remain, in
// v[0, count). Uses a scratch array of n codes unless the codes are in
// order already.
std::size_t sort_unique(std::uint64_t* v, std::size_t n, Pacer& pace);

// The distinct codes of src[0, n) in ascending order, into out[0, count)
// (room for n codes, 8-byte aligned, not overlapping src); returns count.
// src is only read, and may change while it is (an array another thread
// writes to): out then holds some distinct codes read from it, ascending.
// Uses no scratch array unless some bucket of the sort holds more codes
// than the caches do (then one as large as the largest such bucket).
std::size_t sort_unique_into(const std::uint64_t* src, std::size_t n, std::uint64_t* out, Pacer& pace);

inline void sort_unique(std::vector<std::uint64_t>& v, Pacer& pace) { v.resize(sort_unique(v.data(), v.size(), pace)); }

}  // namespace quadrel
