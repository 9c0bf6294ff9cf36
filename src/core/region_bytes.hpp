// The byte form of a region: a versioned, little-endian record of its level
// and its containers, for files, database columns and the wire. Pure C++,
// no interpreter types; docs/format.md is the reader's description.
//
//   offset  size  field
//   0       4     magic "QRGN"
//   4       1     version, 2 (1 is still read)
//   5       3     reserved, zero
//   8       8     level
//   16      8     count: number of codes
//   24      8     pieces: number of containers
//   32      8     body: size of the pieces section in bytes
//   40      body  pieces, ascending
//   40+body 4     CRC-32 of every byte before it
//
// A piece is one container of the code set (containers/container.hpp) as it
// is: a kind byte, the gap from the end of the piece before (its first code
// less the last code before, less one; the first piece: its first code),
// then by kind:
//   0 sparse  n-1, then n-1 gaps between its codes (each less one)
//   1 array   k, n-1, then n-1 gaps between its positions (each less one)
//   2 bitmap  k, then the chunk's 2^16 bits as 8192 bytes
//   3 spans   k, n-1, then per span: length-1, and before every span but
//             the first, the gap from the span before (positions, less two)
//   4 full    k, last code less first code
// Integers after the kind byte and k are unsigned LEB128 varints in their
// shortest form. A chunk's key and a full stretch's residue come from the
// first code (it is a member). So writing costs the pieces, not the codes:
// a 10 x 10 degree rectangle of 1.3 billion level-21 codes is a few
// thousand pieces. Reading rebuilds the same containers, so writing what
// was read gives the same bytes.
//
// Version 1 (still read): after the level and count, the number of runs and
// the body; the codes as maximal runs of consecutive units u = code >> s
// (s, the shift, in byte 5), each two varints: the gap from the run before
// (units left out, less one; the first run: its first unit), length - 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/code_set.hpp"
#include "core/poll.hpp"

namespace quadrel::region_bytes {

inline constexpr unsigned char MAGIC[4] = {'Q', 'R', 'G', 'N'};
inline constexpr std::uint8_t VERSION = 2;
inline constexpr std::size_t HEADER_SIZE = 40;
inline constexpr std::size_t TRAILER_SIZE = 4;

// What the writer works out in one pass before it writes.
struct Plan {
    std::uint64_t pieces = 0;
    std::uint64_t body = 0;  // bytes of the pieces section
    std::size_t size() const noexcept { return HEADER_SIZE + static_cast<std::size_t>(body) + TRAILER_SIZE; }
};

Plan plan(const CodeSet& codes, const Poll& poll);

// Writes exactly plan.size() bytes to out.
void write(const CodeSet& codes, std::uint64_t level, const Plan& plan, std::uint8_t* out, const Poll& poll);

// The header fields, checked against each other and against the size of
// the data (the pieces themselves are checked as they are read).
struct Header {
    unsigned version;
    unsigned shift;  // version 1
    std::uint64_t level, count, pieces, body;
};

// Reads and checks the whole record; throws std::invalid_argument naming
// the first problem found. The pieces are read twice: once to check them
// and to add up the memory they need without allocating anything, then
// (only if that fits) to build the set. The data must not change while it
// is read (the binding reads a private copy of anything mutable).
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
