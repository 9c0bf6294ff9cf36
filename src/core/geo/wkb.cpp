// The WKB structure check: a walk over the bytes with an explicit stack of
// the collections still open, each with its count of members to come.
#include "core/geo/wkb.hpp"

#include <vector>

namespace quadrel::geo {

namespace {

constexpr std::uint32_t FLAG_Z = 0x80000000u, FLAG_M = 0x40000000u, FLAG_SRID = 0x20000000u;
constexpr std::uint32_t POINT = 1, LINE_STRING = 2, POLYGON = 3, COLLECTION = 7;

struct Reader {
    const std::uint8_t* data;
    std::size_t size, at;

    std::size_t left() const noexcept { return size - at; }
    // Reads a uint32 in the given order; false when fewer than 4 bytes remain.
    bool u32(bool little, std::uint32_t& v) noexcept {
        if (left() < 4) return false;
        const std::uint8_t* p = data + at;
        v = little ? (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24)
                   : (std::uint32_t{p[3]} | std::uint32_t{p[2]} << 8 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[0]} << 24);
        at += 4;
        return true;
    }
    // Skips n items of `bytes` each; false when they do not fit.
    bool skip(std::uint64_t n, std::size_t bytes) noexcept {
        if (n > left() / bytes) return false;
        at += static_cast<std::size_t>(n) * bytes;
        return true;
    }
};

struct Open {
    std::uint32_t members_left;
    std::uint32_t member_kind;  // 0: any kind (a geometry collection)
};

}  // namespace

WkbProblem check_wkb(const std::uint8_t* data, std::size_t size, std::size_t max_depth) noexcept {
    Reader r{data, size, 0};
    // At most max_depth entries, each of 8 bytes: the stack is bounded by
    // the depth limit, never by the input. Reserved up front so that the
    // walk allocates nothing more (a failed reservation is a refusal too).
    std::vector<Open> open;
    try {
        open.reserve(max_depth < 4096 ? max_depth : 4096);
    } catch (...) {
        return {"no memory to check the nesting", 0};
    }
    std::uint32_t want = 0;  // the kind the next geometry must have, 0 any
    for (;;) {
        const std::size_t start = r.at;
        if (r.left() < 1) return {"the bytes end before a geometry's byte order", start};
        const std::uint8_t order = data[r.at];
        if (order > 1) return {"a byte order must be 0 or 1", start};
        ++r.at;
        const bool little = order == 1;
        std::uint32_t type = 0;
        if (!r.u32(little, type)) return {"the bytes end inside a geometry type", start};
        const std::uint32_t code = type & ~(FLAG_Z | FLAG_M | FLAG_SRID);
        const std::uint32_t kind = code % 1000, range = code / 1000;
        if (kind < POINT || kind > COLLECTION || range > 3) return {"an unknown geometry type", start + 1};
        if (want != 0 && kind != want) return {"a member of a multi geometry of another type", start + 1};
        const std::size_t dims = 2 + ((type & FLAG_Z) || range == 1 || range == 3) + ((type & FLAG_M) || range == 2 || range == 3);
        const std::size_t coordinate = 8 * dims;
        if ((type & FLAG_SRID) && !r.skip(1, 4)) return {"the bytes end inside an SRID", r.at};
        if (kind == POINT) {
            if (!r.skip(1, coordinate)) return {"the bytes end inside a point's coordinates", r.at};
        } else {
            std::uint32_t n = 0;
            const std::size_t count_at = r.at;
            if (!r.u32(little, n)) return {"the bytes end inside a count", count_at};
            if (kind == LINE_STRING) {
                if (!r.skip(n, coordinate)) return {"a point count exceeds the bytes left", count_at};
            } else if (kind == POLYGON) {
                // Each ring takes at least its own count.
                if (n > r.left() / 4) return {"a ring count exceeds the bytes left", count_at};
                for (std::uint32_t ring = 0; ring < n; ++ring) {
                    std::uint32_t points = 0;
                    const std::size_t ring_at = r.at;
                    if (!r.u32(little, points)) return {"the bytes end inside a ring's count", ring_at};
                    if (!r.skip(points, coordinate)) return {"a point count exceeds the bytes left", ring_at};
                }
            } else {
                // A collection: each member takes at least a byte order, a
                // type and a count or a coordinate (9 bytes).
                if (n > r.left() / 9) return {"a member count exceeds the bytes left", count_at};
                if (open.size() >= max_depth) return {"collections nested too deep", start, true};
                if (n != 0) {
                    try {
                        open.push_back({n, kind == COLLECTION ? 0u : kind - 3});
                    } catch (...) {
                        return {"no memory to check the nesting", start};
                    }
                    want = open.back().member_kind;
                    continue;
                }
            }
        }
        // A geometry is complete: close the collections it completes.
        while (!open.empty() && --open.back().members_left == 0) open.pop_back();
        if (open.empty()) break;
        want = open.back().member_kind;
    }
    if (r.left() != 0) return {"bytes follow the geometry", r.at};
    return {nullptr, 0};
}

}  // namespace quadrel::geo
