// The structure of well-known binary (WKB) geometry, checked before a
// geometry library parses it: the parsers of those libraries recurse once
// per level of collections (deep enough nesting overflows the stack) and
// some take any byte-order byte other than 0 as "keep the current order".
//
// A geometry is
//   byte order  1 byte     0 big endian, 1 little endian (for this geometry
//                          and its header's integers; members have their own)
//   type        uint32     kind + 1000 * dims (ISO: 0 xy, 1 xyz, 2 xym,
//                          3 xyzm), optionally with the extended flags
//                          0x80000000 (z), 0x40000000 (m), 0x20000000 (an
//                          SRID follows)
//   SRID        uint32     only with flag 0x20000000
//   body, by kind:
//     1 point              one coordinate: 2 to 4 doubles
//     2 line string        uint32 n, n coordinates
//     3 polygon            uint32 rings, each uint32 n and n coordinates
//     4, 5, 6 multi point, line string, polygon
//                          uint32 n, n geometries of kind 1, 2 or 3
//     7 geometry collection
//                          uint32 n, n geometries of any kind
// and the bytes hold exactly one geometry. Kinds 4 to 7 are collections;
// a geometry's depth is the number of collections around it and itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quadrel::geo {

struct WkbProblem {
    const char* what;       // nullptr when the bytes are well formed
    std::size_t offset;     // the byte where the problem was found
    bool too_deep = false;  // well formed so far, but nested past the limit
};

// Walks the bytes without recursion, in time linear in their length;
// refuses collections nested deeper than max_depth.
WkbProblem check_wkb(const std::uint8_t* data, std::size_t size, std::size_t max_depth) noexcept;

}  // namespace quadrel::geo
