// Building the zone index by a descent over aligned blocks, and answering
// points from it (see zone_index.hpp).
#include "core/geo/zone_index.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

#include "core/codec.hpp"
#include "core/geo/cell_edges.hpp"
#include "core/geo/cover.hpp"
#include "core/memory_budget.hpp"
#include "core/quadtree.hpp"

namespace quadrel::geo {

using quadtree::Block;

namespace {

// Cell side in degrees for a level. It halves within three ranges and steps in between, since a
// degree has 60 minutes: level 9 gives 1 degree, level 10 gives 32/60, level 15 gives 1/60, level
// 16 gives 32/3600 and level 21 gives 1/3600.
double cell_width(std::uint64_t level) noexcept {
    if (level <= 9) return std::ldexp(1.0, 9 - static_cast<int>(level));
    if (level <= 15) return std::ldexp(1.0, 15 - static_cast<int>(level)) / 60.0;
    return std::ldexp(1.0, 21 - static_cast<int>(level)) / 3600.0;
}

Point centre(const Rect& r) noexcept { return {0.5 * (r.min_x + r.max_x), 0.5 * (r.min_y + r.max_y)}; }

}  // namespace

// The descent: per depth (a block's `top`), the edges (of all zones) that
// meet the block, the zones they belong to, and the zones holding it.
class IndexBuilder {
public:
    // Copies the edges of all zones into one array, relabelled with the zone's position in zones_,
    // so lists of edge numbers can be filtered without going back to the shapes. extents_ reads
    // index.level_, so the level must be settled before a builder is made.
    IndexBuilder(ZoneIndex& index, const Poll& poll) : index_(index), extents_(index.level_), pace_(poll) {
        for (std::uint32_t z = 0; z < index.zones_.size(); ++z)
            for (const Edge& e : index.zones_[z].edges()) edges_.push_back({e.a, e.b, 1, z});
    }

    // Returns the entry for block b: a node number with LEAF clear, or a leaf entry from leaf().
    // The lists for top t are derived from those at t + 1, which belong to the parent. The
    // recursion below writes only to lower tops, so the parent's lists stay intact while its four
    // children are visited.
    std::uint32_t visit(const Block& b) {
        pace_.advance();
        const unsigned t = b.top;
        std::vector<std::uint32_t>& ce = edges_at_[t];
        std::vector<std::uint32_t>& touching = touching_at_[t];
        std::vector<std::uint32_t>& inside = inside_at_[t];
        ce.clear();
        touching.clear();
        inside.clear();
        // The root has no parent lists to filter, so it starts with all edges and all zones and an
        // empty inside list. It is never turned into a leaf, which makes it node 0.
        if (t >= 32) {
            for (std::uint32_t i = 0; i < edges_.size(); ++i) ce.push_back(i);
            for (std::uint32_t i = 0; i < edges_.size(); ++i) touching.push_back(edges_[i].zone);
        } else {
            Rect r;
            if (!extents_.of(b, r))
                return ZoneIndex::LEAF | ZoneIndex::DIRECT;  // no cell here has a box: no point encodes here
            for (std::uint32_t i : edges_at_[t + 1])
                if (segment_touches(edges_[i].a, edges_[i].b, r)) ce.push_back(i);
            // Charges the poll for the segment tests just made, so a block with many edges counts
            // for more than a block with few.
            pace_.advance(edges_at_[t + 1].size());
            for (std::uint32_t i : ce) touching.push_back(edges_[i].zone);
            // Must come before the binary search below. It also removes the repeats left by zones
            // with several edges in this block.
            normalise(touching);
            // A zone that holds the whole parent holds this block too, so the parent's list
            // carries over without a test. Such a zone had no edge in the parent, so it cannot
            // turn up in touching: the two lists stay disjoint.
            inside = inside_at_[t + 1];
            // Zones that met the parent but not this block hold all of it or
            // none of it.
            const Point c = centre(r);
            // No edge of such a zone meets the closed box r, so its centre cannot be on that
            // zone's boundary and one locate() settles the whole block.
            for (std::uint32_t z : touching_at_[t + 1])
                if (!std::binary_search(touching.begin(), touching.end(), z) &&
                    index_.zones_[z].locate(c) == Where::inside)
                    inside.push_back(z);
            // New zones were appended behind the inherited ones. answer() and zones_of() depend on
            // ascending order.
            normalise(inside);
            // With no edge left the block has one answer throughout. A single cell cannot be split
            // further, so the zones still touching it become candidates, to be tested for the
            // actual point at lookup.
            if (touching.empty() || b.is_cell()) return leaf(inside, touching);
        }
        normalise(touching);
        const std::size_t node = index_.nodes_.size() / 4;
        // A node number has to stay below the DIRECT bit, or an entry could be mistaken for a
        // flagged one.
        if (node >= ZoneIndex::DIRECT) throw std::length_error("zone index too large");
        // The four slots are claimed before the recursion, so that descendants get later numbers
        // and the children of this node stay adjacent.
        index_.nodes_.resize(index_.nodes_.size() + 4);
        for (unsigned dy = 0; dy < 2; ++dy)
            for (unsigned dx = 0; dx < 2; ++dx) {
                const std::uint32_t entry = visit(b.child(dx, dy));
                // The recursion may have grown nodes_ and moved its storage, so the slot is
                // addressed by index afterwards and no reference is held across the call. The
                // order 2 * dy + dx is the one that entry_at and descend() read.
                index_.nodes_[4 * node + 2 * dy + dx] = entry;
            }
        return static_cast<std::uint32_t>(node);
    }

private:
    static void normalise(std::vector<std::uint32_t>& v) {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
    }

    // Encodes the outcome for a block. With no candidates and at most one zone, the entry itself
    // holds zone + 1, with 0 for none: zone 4 is stored as 5. Otherwise the entry is a number into
    // leaves_, and blocks with equal lists share one leaf.
    std::uint32_t leaf(const std::vector<std::uint32_t>& inside, const std::vector<std::uint32_t>& candidates) {
        if (candidates.empty() && inside.size() <= 1)
            return ZoneIndex::LEAF | ZoneIndex::DIRECT | (inside.empty() ? 0 : inside[0] + 1);
        key_ = inside;
        // Without the separator, inside {2} with candidates {5} would have the same key as inside
        // {2, 5} with no candidates.
        key_.push_back(ZoneIndex::LEAF);  // a separator no zone index equals
        key_.insert(key_.end(), candidates.begin(), candidates.end());
        // The leaf number is the size of leaves_ before the push, so a fresh key must be followed
        // by exactly one push_back.
        const auto [at, fresh] = known_.try_emplace(key_, static_cast<std::uint32_t>(index_.leaves_.size()));
        if (fresh) {
            std::vector<std::uint32_t>& lists = index_.lists_;
            const auto inside_at = static_cast<std::uint32_t>(lists.size());
            lists.insert(lists.end(), inside.begin(), inside.end());
            const auto candidates_at = static_cast<std::uint32_t>(lists.size());
            lists.insert(lists.end(), candidates.begin(), candidates.end());
            index_.leaves_.push_back({inside_at, static_cast<std::uint32_t>(inside.size()), candidates_at,
                                      static_cast<std::uint32_t>(candidates.size())});
        }
        return ZoneIndex::LEAF | at->second;
    }

    ZoneIndex& index_;
    BlockExtents extents_;
    Pacer pace_;
    std::vector<Edge> edges_;
    // Indexed by a block's top, 0 to 32, hence 33 of each. They are reused from block to block, so
    // their capacity is kept.
    std::vector<std::uint32_t> edges_at_[33], touching_at_[33], inside_at_[33];
    std::map<std::vector<std::uint32_t>, std::uint32_t> known_;
    std::vector<std::uint32_t> key_;
};

// Splits the parts into one Shape per zone, settles the level, builds the tree, then flattens its
// upper levels into degrees_ and subtables_. A level of 0 asks for pick_level().
ZoneIndex::ZoneIndex(const double* xy, std::size_t points, const std::uint64_t* parts, std::size_t part_count,
                     std::size_t zone_count, std::uint64_t level, const Poll& poll) {
    if (level > 21) throw std::invalid_argument("the level of a zone index must be 1 to 21, not " + std::to_string(level));
    // A direct entry stores zone + 1 below the DIRECT bit, so the zone numbers must leave room for
    // that.
    if (zone_count >= DIRECT - 1) throw std::invalid_argument("too many zones");
    std::size_t p = 0;
    // Takes the run of parts labelled z. A zone without parts still gets an empty Shape, which
    // keeps positions in zones_ equal to zone numbers: labels 0, 0, 2 leave zone 1 empty. Labels
    // out of order, such as 1, 0, leave a part unconsumed and are refused after the loop.
    for (std::size_t z = 0; z < zone_count; ++z) {
        const std::size_t first = p;
        while (p < part_count && parts[4 * p + 3] == z) {
            if (parts[4 * p] > 1) throw std::invalid_argument("zone " + std::to_string(z) + " is not a polygon");
            ++p;
        }
        zones_.emplace_back(xy, points, parts + 4 * first, p - first);
    }
    if (p != part_count) throw std::invalid_argument("the parts of zones must come in order of their zones");
    bool any = false;
    for (const Shape& s : zones_) {
        // An empty shape's bounds are all zero and would wrongly pull the origin into the union.
        if (s.edges().empty()) continue;
        const Rect& r = s.bounds();
        bounds_ = any ? Rect{std::min(bounds_.min_x, r.min_x), std::min(bounds_.min_y, r.min_y),
                             std::max(bounds_.max_x, r.max_x), std::max(bounds_.max_y, r.max_y)}
                      : r;
        any = true;
    }
    any_edges_ = any;
    level_ = level == 0 ? pick_level(zones_) : level;
    // Without edges no tables are built. any_edges_ then makes outside_all() turn points away
    // before a table is read.
    if (!any) return;
    // The nodes are at most the blocks the zones' edges meet at each depth
    // (a cover's bound of them), four entries of four bytes each.
    double blocks = 0;
    for (const Shape& zone : zones_) {
        const Pieces p = cover_bound(zone, level_, Mode::intersects);
        blocks += p.runs / 4 + p.codes + p.hole_codes;
    }
    // Asked before the descent starts, so a refusal comes before the nodes are allocated.
    require_memory(16.0 * blocks, "blocks of a zone index", static_cast<std::uint64_t>(blocks));
    IndexBuilder builder(*this, poll);
    root_ = builder.visit(quadtree::root(level_));
    nodes_.shrink_to_fit();
    // The entry of every block of one degree, then for each such block
    // that is a node, a table of the entries of its 16 x 16 blocks four
    // levels down (of the leaf above them where the tree ends sooner).
    auto entry_at = [&](std::uint32_t e, unsigned top, std::uint32_t x, std::uint32_t y, unsigned stop) {
        // A leaf met early stands for all blocks below it, so the walk stops there and returns the
        // same entry for them.
        while (top > stop && !(e & LEAF)) {
            --top;
            e = nodes_[4 * std::size_t{e} + (((y >> top) & 1u) << 1) + ((x >> top) & 1u)];
        }
        return e;
    };
    auto degrees_below = [](double v) {  // whole degrees from zero to |v| < 256, and one
        return static_cast<std::uint32_t>(std::min(255.0, std::floor(std::max(0.0, v)))) + 1;
    };
    // The table has columns for negative and non-negative longitudes, counted away from zero. With
    // min_x = -74.3, west_ is 75: column 0 is degree 74 west and column 74 is degree 0 west. A
    // side the zones do not reach still gets one column.
    west_ = degrees_below(-bounds_.min_x);
    east_ = degrees_below(bounds_.max_x);
    south_ = degrees_below(-bounds_.min_y);
    north_ = degrees_below(bounds_.max_y);
    const std::uint32_t cols = west_ + east_;
    degrees_.resize(std::size_t{cols} * (south_ + north_));
    for (std::uint32_t r = 0; r < south_ + north_; ++r)
        for (std::uint32_t c = 0; c < cols; ++c) {
            // The sign and degree bits of the axis codes of this entry.
            const std::uint32_t col = c < west_ ? 256u | (west_ - 1 - c) : c - west_;
            const std::uint32_t row = r < south_ ? 256u | (south_ - 1 - r) : r - south_;
            // The nine bits of col and row land in bits 23 to 31 of the codes, which are the bits
            // read on the way from top 32 to top 23.
            std::uint32_t e = entry_at(root_, 32, col << 23, row << 23, 23);
            if (!(e & LEAF)) {
                const std::size_t at = subtables_.size();
                if (at / 256 >= DIRECT) throw std::length_error("zone index too large");
                subtables_.resize(at + 256);
                for (std::uint32_t sy = 0; sy < 16; ++sy)
                    for (std::uint32_t sx = 0; sx < 16; ++sx)
                        subtables_[at + sy * 16 + sx] = entry_at(e, 23, (col << 23) | (sx << 19), (row << 23) | (sy << 19), 19);
                // From here on a degree entry without LEAF is a subtable number, not a node
                // number. The entries inside a subtable are still node numbers or leaves.
                e = static_cast<std::uint32_t>(at / 256);
            }
            degrees_[std::size_t{r} * cols + c] = e;
        }
}

// Picks the finest level whose estimated count of cells along the edges fits the budget, or 3 if
// none does. A square with sides of 10 degrees has 4 edges and a budget of 65536: level 19 needs
// about 36004 cells and level 20 about 72004, so 19 is chosen.
std::uint64_t ZoneIndex::pick_level(const std::vector<Shape>& zones) noexcept {
    double edges = 0;
    for (const Shape& s : zones) edges += static_cast<double>(s.edges().size());
    const double budget = std::max(65536.0, 64.0 * edges);
    std::uint64_t best = 3;
    for (std::uint64_t level = 3; level <= 21; ++level) {
        const double w = cell_width(level);
        double cells = 0;
        // Coordinates are clamped because points at 256 degrees or beyond are answered without the
        // tree.
        for (const Shape& s : zones)
            for (const Edge& e : s.edges())
                cells += (std::fabs(std::clamp(e.b.x, -256.0, 256.0) - std::clamp(e.a.x, -256.0, 256.0)) +
                          std::fabs(std::clamp(e.b.y, -256.0, 256.0) - std::clamp(e.a.y, -256.0, 256.0))) / w + 1;
        if (cells > budget) break;
        best = level;
    }
    return best;
}

std::size_t ZoneIndex::memory_bytes() const noexcept {
    std::size_t bytes = (nodes_.capacity() + degrees_.capacity() + subtables_.capacity()) * 4 + leaves_.capacity() * sizeof(Leaf) +
                        lists_.capacity() * 4;
    // Edges are counted twice as an allowance, since a Shape also holds strip tables whose size it
    // does not report.
    for (const Shape& s : zones_) bytes += s.edges().capacity() * sizeof(Edge) * 2;
    return bytes;
}

inline bool ZoneIndex::outside_all(double lng, double lat) const noexcept {
    // Written as a negated conjunction because comparisons with NaN are false: a NaN coordinate
    // counts as outside. The bounds are closed, so a point on them goes on to the lookup.
    return !any_edges_ || !(lng >= bounds_.min_x && lng <= bounds_.max_x && lat >= bounds_.min_y && lat <= bounds_.max_y);
}

// For a point within the zones' bounds and |lng|, |lat| < 256.
inline std::uint32_t ZoneIndex::degree_slot(double lng, double lat) const noexcept {
    // Truncating the magnitude mirrors the negative side: with west_ = 75, -74.3 gives column 0,
    // -0.5 gives column 74 and 0.5 gives column 75.
    const std::uint32_t dx = static_cast<std::uint32_t>(std::fabs(lng));
    const std::uint32_t dy = static_cast<std::uint32_t>(std::fabs(lat));
    const std::uint32_t c = lng < 0.0 ? west_ - 1 - dx : west_ + dx;
    const std::uint32_t r = lat < 0.0 ? south_ - 1 - dy : south_ + dy;
    return r * (west_ + east_) + c;
}

// From a subtable's entry (top 19) down to a leaf.
std::uint32_t ZoneIndex::descend(std::uint32_t e, std::uint32_t x, std::uint32_t y) const noexcept {
    unsigned top = 19;
    // Ends because visit() returns a leaf for a single cell at the latest.
    while (!(e & LEAF)) {
        --top;
        e = nodes_[4 * std::size_t{e} + (((y >> top) & 1u) << 1) + ((x >> top) & 1u)];
    }
    return e;
}

std::uint32_t ZoneIndex::lookup(double lng, double lat) const noexcept {
    const std::uint32_t e = degrees_[degree_slot(lng, lat)];
    // A degree with one entry throughout is answered without encoding the coordinates.
    if (e & LEAF) return e;
    const std::uint32_t x = codec::axis_encode(lng, level_), y = codec::axis_encode(lat, level_);
    return descend(subtables_[256 * std::size_t{e} + ((y >> 19) & 15u) * 16 + ((x >> 19) & 15u)], x, y);
}

// Gives the lowest-numbered zone holding p, or -1. A direct payload of 0 becomes -1 by the
// subtraction.
std::int64_t ZoneIndex::answer(std::uint32_t e, Point p) const noexcept {
    if (e & DIRECT) return static_cast<std::int64_t>(e & ~(LEAF | DIRECT)) - 1;
    const Leaf& leaf = leaves_[e & ~LEAF];
    // The inside list is ascending, so its first zone is its lowest. LEAF stands for no zone and
    // compares above the zone numbers.
    std::uint32_t best = leaf.inside_n ? lists_[leaf.inside_at] : LEAF;
    for (std::uint32_t k = 0; k < leaf.candidates_n; ++k) {
        const std::uint32_t z = lists_[leaf.candidates_at + k];
        // Candidates ascend as well, so none from here on can improve the answer. With inside {3}
        // and candidates {1, 5}, zone 1 is tested and zone 5 never is.
        if (z >= best) break;
        if (zones_[z].locate(p) == Where::inside) {
            best = z;
            break;
        }
    }
    return best == LEAF ? -1 : static_cast<std::int64_t>(best);
}

std::int64_t ZoneIndex::label(double lng, double lat) const noexcept {
    if (outside_all(lng, lat)) return -1;  // NaN included
    const Point p{lng, lat};
    // The degree table ends at 256, so such points are tested zone by zone. The first hit is the
    // lowest number, the same rule as in answer().
    if (!(std::fabs(lng) < 256.0 && std::fabs(lat) < 256.0)) {
        for (std::size_t z = 0; z < zones_.size(); ++z)
            if (zones_[z].locate(p) == Where::inside) return static_cast<std::int64_t>(z);
        return -1;
    }
    return answer(lookup(lng, lat), p);
}

void ZoneIndex::label_many(const double* lng, const double* lat, std::int64_t* out, std::size_t n) const noexcept {
    // In batches, in three passes: the degree table's slots (loads
    // issued), the degree entries and, for degrees that are nodes, the
    // subtable's slots (loads issued), then the answers. The memory
    // latencies of a batch's points overlap instead of adding up.
    constexpr std::size_t BATCH = 32;
    // Cannot collide with a real slot: the table has at most 512 x 512 degrees, and with 256
    // entries for each the subtable slots stay below 2^26 + 1.
    constexpr std::uint32_t SLOW = 0xFFFFFFFFu;
    std::uint32_t slot[BATCH], entry[BATCH], xs[BATCH], ys[BATCH];
    for (std::size_t at = 0; at < n; at += BATCH) {
        const std::size_t m = std::min(BATCH, n - at);
        const std::uint32_t cols = west_ + east_, rows = south_ + north_;
        for (std::size_t k = 0; k < m; ++k) {
            // Points beyond the table (and NaN) take the slow way, which
            // answers those outside the zones' bounds at once.
            const double x = lng[at + k], y = lat[at + k];
            slot[k] = SLOW;
            // Has to precede the casts, since converting a NaN or an out-of-range double to an
            // integer is undefined.
            if (!(std::fabs(x) < 256.0 && std::fabs(y) < 256.0)) continue;
            const std::uint32_t dx = static_cast<std::uint32_t>(std::fabs(x));
            const std::uint32_t dy = static_cast<std::uint32_t>(std::fabs(y));
            const std::uint32_t c = x < 0.0 ? west_ - 1 - dx : west_ + dx;  // wraps past the table: >= cols
            const std::uint32_t r = y < 0.0 ? south_ - 1 - dy : south_ + dy;
            if (c >= cols || r >= rows) continue;
            slot[k] = r * cols + c;
            __builtin_prefetch(&degrees_[slot[k]]);
        }
        for (std::size_t k = 0; k < m; ++k) {
            if (slot[k] == SLOW) continue;
            std::uint32_t e = degrees_[slot[k]];
            if (!(e & LEAF)) {
                xs[k] = codec::axis_encode(lng[at + k], level_);
                ys[k] = codec::axis_encode(lat[at + k], level_);
                const std::size_t sub = 256 * std::size_t{e} + ((ys[k] >> 19) & 15u) * 16 + ((xs[k] >> 19) & 15u);
                __builtin_prefetch(&subtables_[sub]);
                slot[k] = static_cast<std::uint32_t>(sub);
                // Zero is free as a mark because the other entries kept here have LEAF set.
                e = 0;  // a subtable slot, read below
            }
            entry[k] = e;
        }
        for (std::size_t k = 0; k < m; ++k) {
            const double x = lng[at + k], y = lat[at + k];
            if (slot[k] == SLOW) {
                out[at + k] = label(x, y);
                continue;
            }
            std::uint32_t e = entry[k];
            if (e == 0) e = descend(subtables_[slot[k]], xs[k], ys[k]);
            out[at + k] = e & DIRECT ? static_cast<std::int64_t>(e & ~(LEAF | DIRECT)) - 1 : answer(e, {x, y});
        }
    }
}

// Appends the zones holding the point in ascending order. Earlier contents of out are kept, and a
// point outside the bounds adds nothing.
void ZoneIndex::zones_of(double lng, double lat, std::vector<std::uint32_t>& out) const {
    if (outside_all(lng, lat)) return;
    const Point p{lng, lat};
    if (!(std::fabs(lng) < 256.0 && std::fabs(lat) < 256.0)) {
        for (std::size_t z = 0; z < zones_.size(); ++z)
            if (zones_[z].locate(p) == Where::inside) out.push_back(static_cast<std::uint32_t>(z));
        return;
    }
    const std::uint32_t e = lookup(lng, lat);
    if (e & DIRECT) {
        if (e != (LEAF | DIRECT)) out.push_back((e & ~(LEAF | DIRECT)) - 1);
        return;
    }
    const Leaf& leaf = leaves_[e & ~LEAF];
    const std::uint32_t* in = lists_.data() + leaf.inside_at;
    const std::uint32_t* in_end = in + leaf.inside_n;
    const std::uint32_t* cand = lists_.data() + leaf.candidates_at;
    const std::uint32_t* cand_end = cand + leaf.candidates_n;
    // Both lists ascending and disjoint: merge.
    while (in != in_end || cand != cand_end) {
        // Inside zones are taken untested, while candidates need locate(). Inside {1, 4} with
        // candidate {2} yields 1, then 2 if it holds p, then 4.
        if (cand == cand_end || (in != in_end && *in < *cand)) {
            out.push_back(*in++);
        } else {
            if (zones_[*cand].locate(p) == Where::inside) out.push_back(*cand);
            ++cand;
        }
    }
}

}  // namespace quadrel::geo
