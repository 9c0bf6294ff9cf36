// Whether each of many codes is in a set, answered in one walk over the
// set's containers.
//
// One lookup of a large set costs a few cache misses: the index, a
// container's header, the levels of a search in its payload. When the
// probes are many compared with the set's containers, it is cheaper to sort
// the probes (with the positions they came from: bucket_sort.hpp) and walk
// the containers once in ascending order beside them, each probe answered
// where the walk passes it: by a merge with the codes of a sparse container
// (which moves on from the last probe's place), by the container's own test
// elsewhere. The probes are sorted in blocks of at most kWalkBlock, each
// block with a walk of its own, so that the scratch arrays stay bounded.
//
// walk_pays() chooses between that and per-probe lookups
// (CodeSet::contains_many) by the sizes; the answers are the same.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bucket_sort.hpp"
#include "core/code_set.hpp"
#include "core/poll.hpp"

namespace quadrel {

// Probes sorted and walked together, at most.
inline constexpr std::size_t kWalkBlock = std::size_t{1} << 22;
// Fewer probes than this are looked up one by one: their lookups of a set
// that the caches hold cost less than a sort of the probes.
inline constexpr std::size_t kWalkProbes = std::size_t{1} << 15;
// Sets of fewer containers than this stay in the nearest caches (a sparse
// container of 256 codes is 2 KiB): their lookups are cheap.
inline constexpr std::size_t kWalkContainers = 64;

// Whether n probes of `set` are better answered by walks than one by one:
// enough probes, a set beyond the nearest caches, and at least two probes
// for every container a walk passes (passing one costs about a cache miss,
// as a lookup does; a probe walked, a fraction of one).
bool walk_pays(const CodeSet& set, std::size_t n) noexcept;

// Bytes of scratch the walks of n probes take besides the probes: the sort
// of one block.
inline double walk_bytes(std::size_t n) noexcept {
    const std::size_t block = n < kWalkBlock ? n : kWalkBlock;
    return static_cast<double>(block) * sizeof(bucket_sort::Probe);
}

// found[probes[i].at] = set.contains(probes[i].code) for i < n: the probes
// (codes with distinct positions below the room of `found`) are sorted
// in place, in blocks, each block walked against the set. The pacer is told
// of the probes sorted and walked; throws std::bad_alloc when the scratch
// of a sort cannot be had (found is then partly written).
void contains_by_walk(const CodeSet& set, bucket_sort::Probe* probes, std::size_t n, bool* found, Pacer& pace);

}  // namespace quadrel
