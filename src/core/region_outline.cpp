// A region's cells as rectangles of keys, and their outline in degrees
// (see region_outline.hpp).
#include "core/region_outline.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/axis_line.hpp"
#include "core/cell_box.hpp"
#include "core/codec.hpp"
#include "core/containers/kinds.hpp"
#include "core/lattice.hpp"
#include "core/memory_budget.hpp"
#include "core/paced_sort.hpp"
#include "core/rect_outline.hpp"

namespace quadrel {

namespace {

using containers::Container;
using containers::Kind;
using outline::Rect;

constexpr std::uint32_t SIGN = 0x80000000u;

struct Interval {
    std::int64_t a, b;
};

// Lays the cells out, handing each product of runs of keys (longitudes
// times latitudes) to `sink(xs, ys, pace)`.
class Layout {
public:
    Layout(const AxisLine& line, Pacer& pace) : line_(line), pace_(pace), s0_(line.lowest_bit()) {
        mask_ = codec::precision_mask(line.level());
    }

    template <class Sink>
    void container(const Container& c, Sink& sink);

    bool zero_positive[2] = {false, false};  // a cell of positive magnitude 0: longitude, latitude

private:
    // Key intervals of the axis codes x0..x1 (ascending in code order, of
    // the level), cells that hold points, members of a lattice stretch only
    // or all of them.
    void keys(std::uint32_t x0, std::uint32_t x1, bool members_only, int axis, std::vector<Interval>& out) {
        out.clear();
        if (x0 < SIGN) {
            line_.pieces(line_.index_of(x0), line_.index_of(std::min(x1, SIGN - 1)), members_only,
                         [&](std::int64_t a, std::int64_t b) {
                             if (a == 0) zero_positive[axis] = true;
                             out.push_back({a, b});
                         });
        }
        if (x1 >= SIGN) {
            line_.pieces(line_.index_of(std::max(x0, SIGN)), line_.index_of(x1), members_only,
                         [&](std::int64_t a, std::int64_t b) { out.push_back({-b, -a}); });
        }
    }

    // How many runs keys() gives, remembered: the aligned blocks of a large
    // stretch share their columns and rows.
    std::uint64_t key_runs(std::uint32_t x0, std::uint32_t x1, bool members_only, int axis) {
        const auto id = std::make_pair(std::uint64_t{x0} << 32 | x1, std::uint64_t{members_only} << 1 | axis);
        const auto it = runs_.find(id);
        if (it != runs_.end()) return it->second;
        keys(x0, x1, members_only, axis, xs_);
        pace_.advance(xs_.size());
        return runs_[id] = xs_.size();
    }

    template <class Sink>
    void rectangles(std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1, bool members_only,
                    Sink& sink) {
        if constexpr (Sink::COUNTS) {
            const std::uint64_t nx = key_runs(x0, x1, members_only, 0);
            if (nx != 0) sink.n += nx * key_runs(y0, y1, members_only, 1);
        } else {
            keys(x0, x1, members_only, 0, xs_);
            if (xs_.empty()) return;
            keys(y0, y1, members_only, 1, ys_);
            sink(xs_, ys_, pace_);
        }
    }

    // The codes of a stretch of the level's lattice, lo to hi, as aligned
    // blocks: each the cells whose axis codes agree on the bits above m.
    template <class Sink>
    void stretch(std::uint64_t lo, std::uint64_t hi, Sink& sink) {
        const std::uint64_t last = hi | lattice::low_mask(s0_);
        std::uint64_t a = lo;
        for (;;) {
            unsigned m = s0_;
            while (m < 31 && (a & lattice::low_mask(m + 1)) == 0 && a + lattice::low_mask(m + 1) <= last) ++m;
            const std::uint64_t end = a + lattice::low_mask(m);
            const auto [x, y] = codec::grid_split(a);
            const std::uint32_t free = (std::uint32_t{1} << m) - 1;
            rectangles(x, x | free, y, y | free, true, sink);
            if (end >= last) return;
            a = end + 1;
        }
    }

    // One code whatever its container: checked, then a rectangle of its own.
    template <class Sink>
    void cell(std::uint64_t code, Sink& sink) {
        const auto [x, y] = codec::grid_split(code);
        if (!holds(x) || !holds(y)) refuse(code);
        rectangles(x, x, y, y, false, sink);
    }

    bool holds(std::uint32_t axis_code) const noexcept {
        return (axis_code & ~mask_) == 0 && line_.holds_points(line_.index_of(axis_code));
    }

    [[noreturn]] void refuse(std::uint64_t code) const {
        cell_box(code, line_.level());  // throws, naming the code and the axis
        throw std::logic_error("the outline and cell_box disagree on code " + std::to_string(code));
    }

    template <class Sink>
    void rows(const Container& c, Sink& sink);

    const AxisLine& line_;
    Pacer& pace_;
    unsigned s0_;
    std::uint32_t mask_;
    std::vector<Interval> xs_, ys_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> runs_;
};

template <class Sink>
void Layout::container(const Container& c, Sink& sink) {
    const std::uint64_t residue = c.kind == Kind::full ? c.key : c.key & lattice::low_mask(c.k);
    const bool on_level = c.kind != Kind::sparse && c.k == s0_ && residue == 0;
    if (!on_level) {
        // Codes off the level's lattice hold at most one cell each; most
        // often they are refused at the first.
        std::size_t n = 0;
        containers::visit(c, [&](std::uint64_t code) {
            cell(code, sink);
            if (++n % 256 == 0) pace_.advance(256);
            return true;
        });
        return;
    }
    switch (c.kind) {
        case Kind::full: stretch(c.lo, c.hi, sink); break;
        default: rows(c, sink); break;
    }
    pace_.advance();
}

// Exchanges bits i and k (i < k) of every bit's index in a word: the bits
// whose index has bit i set and bit k clear trade places with their
// partners, 2^k - 2^i above.
template <unsigned i, unsigned k>
constexpr std::uint64_t swap_index_bits(std::uint64_t w) noexcept {
    constexpr std::uint64_t m = [] {
        std::uint64_t out = 0;
        for (unsigned p = 0; p < 64; ++p)
            if ((p >> i & 1u) && !(p >> k & 1u)) out |= std::uint64_t{1} << p;
        return out;
    }();
    constexpr unsigned d = (1u << k) - (1u << i);
    const std::uint64_t t = ((w >> d) ^ w) & m;
    return w ^ t ^ (t << d);
}

// A bitmap word in position order, an 8 x 8 tile whose bit index reads
// (y2 x2 y1 x1 y0 x0), as eight row bytes: index (y2 y1 y0 x2 x1 x0).
constexpr std::uint64_t tile_rows(std::uint64_t w) noexcept {
    w = swap_index_bits<1, 2>(w);  // y2 x2 y1 y0 x1 x0
    w = swap_index_bits<3, 4>(w);  // y2 y1 x2 y0 x1 x0
    return swap_index_bits<2, 3>(w);
}
static_assert(tile_rows(std::uint64_t{1} << 2) == std::uint64_t{1} << 8);         // y0: row 1
static_assert(tile_rows(std::uint64_t{1} << 4) == std::uint64_t{1} << 2);         // x1: column 2
static_assert(tile_rows(std::uint64_t{1} << 43) == std::uint64_t{1} << (8 * 7 + 1));  // 101011: x 1, y 7
static_assert(tile_rows(~std::uint64_t{0}) == ~std::uint64_t{0});

// The members of an array, a bitmap (packed or not) or a product, row by row of the chunk's
// square of cells. Arrays, bitmaps and products may hold hole codes: the minute-60 cells, and
// codes of no point, refused in ascending order like any other.
template <class Sink>
void Layout::rows(const Container& c, Sink& sink) {
    const containers::Chunk chunk = c.chunk();
    const auto [x_base, y_base] = codec::grid_split(chunk.key);
    // Which of the chunk's 256 longitudes and latitudes hold points.
    bool x_ok[256], y_ok[256];
    for (std::uint32_t k = 0; k < 256; ++k) {
        // (Beyond the chunk's positions at the coarsest levels: never read.)
        const auto offset = static_cast<std::uint32_t>(std::uint64_t{k} << s0_);
        x_ok[k] = holds(x_base | offset);
        y_ok[k] = holds(y_base | offset);
    }
    std::uint64_t grid[256][4] = {};
    auto put = [&](std::uint32_t p) {
        const std::uint32_t x = codec::gather(p) & 0xFFu, y = codec::gather(p >> 1) & 0xFFu;
        if (!x_ok[x] || !y_ok[y]) refuse(chunk.code(p));
        grid[y][x >> 6] |= std::uint64_t{1} << (x & 63);
    };
    std::uint64_t expanded[containers::kWords];
    const std::uint64_t* words = c.words();
    if (c.kind == Kind::product) {
        containers::product::expand(c, expanded);
        words = expanded;
    } else if (c.kind == Kind::packed) {
        containers::packed::expand(c, expanded);
        words = expanded;
    } else if (c.kind == Kind::spans) {
        // The spans' positions as a bitmap, holes included: those that hold
        // no point have no extent, and the minute-60 cells, which spans
        // skip, are cleared from the rows below.
        std::fill(expanded, expanded + containers::kWords, std::uint64_t{0});
        for (std::uint32_t i = 0; i < c.n; ++i) {
            const std::uint32_t first = c.spans()[i].first, last = c.spans()[i].last;
            for (std::uint32_t w = first >> 6; w <= last >> 6; ++w) {
                const std::uint32_t lo = w == first >> 6 ? first & 63 : 0, hi = w == last >> 6 ? last & 63 : 63;
                expanded[w] |= (~std::uint64_t{0} >> (63 - hi)) & (~std::uint64_t{0} << lo);
            }
        }
        words = expanded;
    }
    if (c.kind != Kind::array) {
        // A word of the bitmap is a tile of 8 x 8 cells (positions 64w to
        // 64w + 63: three bits of each axis below those of w): a full tile
        // whose cells all hold points is eight row bytes at once.
        for (std::uint32_t w = 0; w < containers::kWords; ++w) {
            const std::uint64_t bits = words[w];
            if (bits == 0) continue;
            const std::uint32_t x0 = codec::gather(w << 6) & 0xFFu, y0 = codec::gather((w << 6) >> 1) & 0xFFu;
            bool tile_ok = true;  // spans hold members of the lattice only: nothing to refuse
            if (c.kind != Kind::spans)
                for (std::uint32_t k = 0; k < 8 && tile_ok; ++k) tile_ok = x_ok[x0 + k] && y_ok[y0 + k];
            if (tile_ok) {
                const std::uint64_t rows = tile_rows(bits);
                for (std::uint32_t k = 0; k < 8; ++k)
                    grid[y0 + k][x0 >> 6] |= ((rows >> (8 * k)) & 0xFFu) << (x0 & 63);
                continue;
            }
            for (std::uint64_t b = bits; b != 0; b &= b - 1) put((w << 6) | static_cast<std::uint32_t>(std::countr_zero(b)));
        }
    } else {
        for (std::uint32_t i = 0; i < c.n; ++i) put(c.positions()[i]);
    }
    if (c.kind == Kind::spans) {
        for (std::uint32_t k = 0; k < 256; ++k) {
            const auto offset = static_cast<std::uint32_t>(std::uint64_t{k} << s0_);
            if (line_.is_sliver(line_.index_of(y_base | offset))) std::fill(grid[k], grid[k] + 4, std::uint64_t{0});
            if (line_.is_sliver(line_.index_of(x_base | offset)))
                for (auto& row : grid) row[k >> 6] &= ~(std::uint64_t{1} << (k & 63));
        }
    }
    pace_.advance(c.kind == Kind::array ? c.n : containers::kWords);
    // Runs of a row, and the rows they have repeated through so far.
    struct Run {
        std::uint32_t a, b, since;
    };
    std::vector<Run> open, next;
    auto emit = [&](const Run& r, std::uint32_t y_last) {
        rectangles(x_base | (r.a << s0_), x_base | (r.b << s0_), y_base | (r.since << s0_), y_base | (y_last << s0_),
                   false, sink);
    };
    for (std::uint32_t y = 0; y <= 256; ++y) {
        next.clear();
        if (y < 256) {
            std::uint32_t x = 0;
            while (x < 256) {
                // The next set bit at or after x, then the next clear one.
                auto find = [&](std::uint32_t from, bool set) {
                    while (from < 256) {
                        const std::uint64_t w = set ? grid[y][from >> 6] : ~grid[y][from >> 6];
                        const std::uint64_t bits = w >> (from & 63);
                        if (bits) return from + static_cast<std::uint32_t>(std::countr_zero(bits));
                        from = (from | 63) + 1;
                    }
                    return std::uint32_t{256};
                };
                const std::uint32_t a = find(x, true);
                if (a == 256) break;
                const std::uint32_t b = find(a, false);
                next.push_back({a, b - 1, y});
                x = b;
            }
        }
        // Runs that go on from the row below keep their start.
        std::size_t i = 0;
        for (Run& r : next) {
            while (i < open.size() && open[i].a < r.a) emit(open[i++], y - 1);
            if (i < open.size() && open[i].a == r.a && open[i].b == r.b) r.since = open[i++].since;
        }
        while (i < open.size()) emit(open[i++], y - 1);
        open.swap(next);
    }
}

// Counts the rectangles (a product at a time: counting costs the runs of
// keys of each distinct column and row, not the rectangles); keeps them.
struct Count {
    static constexpr bool COUNTS = true;
    std::uint64_t n = 0;
};
struct Keep {
    static constexpr bool COUNTS = false;
    std::vector<Rect>& out;
    void operator()(const std::vector<Interval>& xs, const std::vector<Interval>& ys, Pacer& pace) {
        for (const Interval& y : ys) {
            for (const Interval& x : xs) out.push_back(Rect{x.a, x.b, y.a, y.b});
            pace.advance(xs.size());
        }
    }
};

// The degrees of the keys of one axis, each distinct key's computed once.
class Degrees {
public:
    Degrees(const AxisLine& line, bool zero_positive, EdgeMemo* memo) noexcept
        : line_(line), zero_positive_(zero_positive), memo_(memo) {}

    template <class Key>
    void of(const std::vector<outline::Point>& points, Key key, double* out, Pacer& pace) {
        std::vector<std::int64_t> keys;
        keys.reserve(points.size());
        for (const outline::Point& p : points) keys.push_back(key(p));
        paced_sort(keys, pace, std::less<>());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        std::vector<double> at(keys.size());
        for (std::size_t k = 0; k < keys.size(); ++k) {
            at[k] = degrees_at(keys[k]);
            if (k % 256 == 255) pace.advance(256);
        }
        for (std::size_t k = 0; k < points.size(); ++k) {
            out[2 * k] = at[static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), key(points[k])) - keys.begin())];
            if (k % 4096 == 4095) pace.advance(4096);
        }
    }

private:
    double degrees_at(std::int64_t key) const noexcept {
        if (key == 0) return zero_positive_ ? 0.0 : -0.0;
        return key > 0 ? line_.magnitude_at(key, memo_) : -line_.magnitude_at(-key, memo_);
    }

    const AxisLine& line_;
    bool zero_positive_;
    EdgeMemo* memo_;
};

}  // namespace

Polygons region_outline(const CodeSet& codes, std::uint64_t level, const Poll& poll) {
    Pacer pace(poll);
    const AxisLine line(level);
    Polygons result;
    if (codes.empty()) return result;
    Count count;
    {
        Layout counting(line, pace);
        codes.for_each_container([&](const Container& c) { counting.container(c, count); });
    }
    require_memory(static_cast<double>(count.n) * (outline::WORKING_BYTES_PER_RECT + sizeof(Rect)),
                   "rectangles of cells in the outline asked for by to_geojson()", count.n);
    std::vector<Rect> rects;
    rects.reserve(count.n);
    Layout layout(line, pace);
    Keep keep{rects};
    codes.for_each_container([&](const Container& c) { layout.container(c, keep); });
    outline::Rings rings = outline::outline_of(rects, pace);
    std::vector<Rect>().swap(rects);

    // The edge memo pays off where cells are few per degree (up to level 21).
    std::unique_ptr<EdgeMemo> memo;
    if (line.lowest_bit() >= 11) memo = std::make_unique<EdgeMemo>();
    result.xy.resize(2 * rings.points.size());
    Degrees(line, layout.zero_positive[0], memo.get())
        .of(rings.points, [](const outline::Point& p) { return p.x; }, result.xy.data(), pace);
    Degrees(line, layout.zero_positive[1], memo.get())
        .of(rings.points, [](const outline::Point& p) { return p.y; }, result.xy.data() + 1, pace);
    result.ring_end = std::move(rings.ring_end);
    result.polygon_end = std::move(rings.polygon_end);
    return result;
}

}  // namespace quadrel
