// The byte form of a region: a versioned, little-endian record of its level
// and its codes as runs, for files, database columns and the wire. Pure C++,
// no interpreter types; docs/format.md is the reader's description.
//
//   offset  size  field
//   0       4     magic "QRGN"
//   4       1     version, 1
//   5       1     shift s, 0..63: every code is a multiple of 2^s
//   6       2     reserved, zero
//   8       8     level
//   16      8     count: number of codes
//   24      8     runs: number of runs
//   32      8     body: size of the runs section in bytes
//   40      body  runs, each two varints: gap, length - 1
//   40+body 4     CRC-32 of every byte before it
//
// All integers little-endian; varints are unsigned LEB128 in their shortest
// form (at most 10 bytes). A run is a stretch of codes 2^s apart: the units
// u = code >> s of a run are consecutive integers. The gap of the first run
// is its first unit; the gap of every later run is the number of units
// missing between it and the run before, less one (runs are maximal, so at
// least one unit is missing). Gaps and lengths are unsigned, so codes only
// ascend; a run that would pass the largest 64-bit code is refused.
//
// Every region has exactly one encoding: s is the largest shift that every
// code allows (63 for the codes {0}, 0 for the empty region), runs are
// maximal and varints shortest. The reader refuses anything else, so
// encoding what it read gives back the same bytes.
//
// Sizes: a level-21 rectangle of one degree (13M codes) takes 0.014 bytes
// per code, as the codes of each minute fall into 22 runs; random 64-bit
// codes take a 7-byte gap and a 1-byte length, under 8 bytes per code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/code_set.hpp"
#include "core/poll.hpp"

namespace quadrel::region_bytes {

inline constexpr unsigned char MAGIC[4] = {'Q', 'R', 'G', 'N'};
inline constexpr std::uint8_t VERSION = 1;
inline constexpr std::size_t HEADER_SIZE = 40;
inline constexpr std::size_t TRAILER_SIZE = 4;

// What the writer works out in one pass before it writes.
struct Plan {
    unsigned shift = 0;
    std::uint64_t runs = 0;
    std::uint64_t body = 0;  // bytes of the runs section
    std::size_t size() const noexcept { return HEADER_SIZE + static_cast<std::size_t>(body) + TRAILER_SIZE; }
};

Plan plan(const CodeSet& codes, const Poll& poll);

// Writes exactly plan.size() bytes to out.
void write(const CodeSet& codes, std::uint64_t level, const Plan& plan, std::uint8_t* out, const Poll& poll);

// The header fields, checked against each other and against the size of
// the data (the runs themselves are checked as they are read).
struct Header {
    unsigned shift;
    std::uint64_t level, count, runs, body;
};

// Reads and checks the whole record; throws std::invalid_argument naming
// the first problem found. The runs are read twice: once to check them
// without allocating anything, then (only if they hold and the count fits
// in memory) to build the set.
struct Decoded {
    CodeSet codes;
    std::uint64_t level;
};
Decoded read(const std::uint8_t* data, std::size_t size, const Poll& poll);

// Header checks alone (magic, version, sizes, checksum), for tests and tools.
Header read_header(const std::uint8_t* data, std::size_t size, const Poll& poll);

// CRC-32 with the polynomial 0xEDB88320, initial and final value 0xFFFFFFFF
// (the checksum of zip and PNG).
std::uint32_t crc32(const std::uint8_t* data, std::size_t size, const Poll& poll);

}  // namespace quadrel::region_bytes
