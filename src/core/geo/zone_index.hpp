// An index of areal zones (polygons and multipolygons) that labels points:
// which zones' interiors hold a point, and the lowest of them.
//
// The index is a quadtree of aligned blocks of cells of one level, built
// by a descent like the cover's over the edges of all zones at once. A
// block that no zone's edge meets is a leaf: the zones holding its centre
// hold all of it, interior and edges (its extent touches no boundary), so
// every point encoding into it gets that answer from its code alone. At
// the index's level the blocks that edges still meet are leaves too, with
// the zones whose edges meet them as candidates: a point there gets an
// exact point-in-polygon test against each candidate (a ray through one
// strip of that zone's edges, exact orientation; a point on an edge is in
// no zone, as for shapely's "within"). Zones whose edges met the parent but
// not the block are located once at the block's centre, so each block only
// looks at the zones near it.
//
// A point encodes into a cell whose box holds it at levels up to 21 (above,
// the lost carry of odd seconds places some points outside the box of the
// cell they encode to), so the index's level is 1 to 21. Points at 256
// degrees or more wrap around in the code: those, and points outside the
// zones' bounds, are answered by the zones' own tests or at once.
//
// Nodes are four 32-bit entries in code order, (dy, dx) = 00, 01, 10, 11;
// an entry with the top bit set is a leaf, else a node. A leaf that no
// edge meets and that at most one zone holds carries its answer in the
// entry itself (bit 30 set, that zone + 1 below, 0 for none): most points
// need no other load. Other leaves are indexes into a table of leaves,
// shared by leaves with the same zones and candidates. The top nine bits
// of both axis codes (sign and whole degree, which a point gives without
// encoding: the encoder's rounding never changes the degree) index a table
// of the entries of the blocks of one degree, so most points, those of
// degrees that no edge crosses, are answered by one load.
#pragma once

#include <cstdint>
#include <vector>

#include "core/geo/shape.hpp"
#include "core/poll.hpp"

namespace quadrel::geo {

class ZoneIndex {
public:
    // Zones from coordinates and polygon parts (kinds 0 and 1 only, their
    // `zone` field non-decreasing, below zone_count). Level 0 picks one from
    // the zones' edges. Throws std::invalid_argument for malformed input.
    ZoneIndex(const double* xy, std::size_t points, const std::uint64_t* parts, std::size_t part_count,
              std::size_t zone_count, std::uint64_t level, const Poll& poll);

    std::uint64_t level() const noexcept { return level_; }
    std::size_t zone_count() const noexcept { return zones_.size(); }
    std::size_t memory_bytes() const noexcept;

    // The lowest zone whose interior holds (lng, lat), or -1.
    std::int64_t label(double lng, double lat) const noexcept;
    // label() of n points, in batches whose table loads are issued ahead
    // of their use, so that the memory latencies of points overlap.
    void label_many(const double* lng, const double* lat, std::int64_t* out, std::size_t n) const noexcept;
    // Every zone whose interior holds (lng, lat), ascending, appended.
    void zones_of(double lng, double lat, std::vector<std::uint32_t>& out) const;

    // The level picked for zones: the finest from 3 to 21 at which their
    // edges meet no more than about 64 cells per edge (at least 2^16).
    static std::uint64_t pick_level(const std::vector<Shape>& zones) noexcept;

private:
    struct Leaf {
        std::uint32_t inside_at, inside_n;  // zones holding the whole leaf, ascending
        std::uint32_t candidates_at, candidates_n;  // zones to test, ascending
    };
    static constexpr std::uint32_t LEAF = 0x80000000u;
    static constexpr std::uint32_t DIRECT = 0x40000000u;  // with LEAF: the answer itself

    std::uint32_t lookup(double lng, double lat) const noexcept;
    std::uint32_t descend(std::uint32_t e, std::uint32_t x, std::uint32_t y) const noexcept;
    std::int64_t answer(std::uint32_t leaf_entry, Point p) const noexcept;
    std::uint32_t degree_slot(double lng, double lat) const noexcept;
    bool outside_all(double lng, double lat) const noexcept;

    friend class IndexBuilder;

    std::uint64_t level_ = 0;
    std::vector<Shape> zones_;
    Rect bounds_{0, 0, 0, 0};
    bool any_edges_ = false;
    std::uint32_t root_ = LEAF | DIRECT;  // no zone
    // The degrees the zones' bounds span, negative ones first, nearest to
    // zero in the middle: column lng < 0 ? west_ - 1 - d : west_ + d.
    std::uint32_t west_ = 0, east_ = 0, south_ = 0, north_ = 0;
    std::vector<std::uint32_t> degrees_;    // (south_ + north_) rows of (west_ + east_) entries
    std::vector<std::uint32_t> subtables_;  // 16 x 16 entries per degree that is a node
    std::vector<std::uint32_t> nodes_;
    std::vector<Leaf> leaves_;
    std::vector<std::uint32_t> lists_;
};

}  // namespace quadrel::geo
