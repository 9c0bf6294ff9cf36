// The rectangle walk, computed without visiting every sample.
//
// A sample's grid code is spread(L) | spread(A) << 1, where L depends on the
// longitude alone and A on the latitude alone, and every row visits the same
// longitudes (each row restarts from min_lng and accumulates the same sums).
// So the walked set is exactly the product of the distinct longitude axis
// codes of one row and the distinct latitude axis codes of one column: the
// walk encodes each axis once (rows + columns encodes instead of rows x
// columns) and then emits the product in ascending code order straight into
// the code set: quadrants where both axes hold every valid value of their
// block become runs, so a rectangle costs its edges rather than its area.
#include "core/walk.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>

#include "core/lattice.hpp"
#include "core/codec.hpp"
#include "core/containers/chunk_product.hpp"
#include "core/failure.hpp"
#include "core/memory_budget.hpp"
#include "core/quadtree.hpp"
#include "core/radix_sort.hpp"

namespace quadrel {

double walk_step(std::uint64_t level) noexcept {
    const double l = static_cast<double>(level);
    if (level <= 9) return std::pow(2.0, 9.0 - l);
    if (level <= 15) return std::pow(2.0, 15.0 - l) / 60.0;
    if (level <= 32) return std::pow(2.0, 21.0 - l) / 3600.0;
    return 0.001;
}

Rectangle bounding_box(const std::vector<std::pair<double, double>>& points) noexcept {
    constexpr double inf = std::numeric_limits<double>::infinity();
    Rectangle r{inf, inf, -inf, -inf};
    for (const auto& [lng, lat] : points) {
        if (lng < r.min_lng) r.min_lng = lng;
        if (lng > r.max_lng) r.max_lng = lng;
        if (lat < r.min_lat) r.min_lat = lat;
        if (lat > r.max_lat) r.max_lat = lat;
    }
    return r;
}

namespace {

// What the walk holds per distinct axis code: the code while gathering
// (kept and pending, a merge's growth, a sort's scratch) and then spread to
// 64 bits with its hole count beside it.
constexpr double AXIS_BYTES = 12;
// A code of the result that no run can hold (a walk of a single row or
// column): a sparse code in a full container with its share of the index.
const double PLAIN_BYTES = CodeSet::bytes_for(1);

[[noreturn]] void never_ends(const char* bound, double value, double step, bool infinite) {
    char text[256];
    if (infinite)
        std::snprintf(text, sizeof text, "%s is infinite: the rectangle walk would never end", bound);
    else
        std::snprintf(text, sizeof text,
                      "adding the walk step %.17g to %s = %.17g leaves it unchanged: "
                      "the rectangle walk would never end",
                      step, bound, value);
    throw std::invalid_argument(text);
}

// Refuses an axis whose loop starts but could not end.
void check_axis(double min, double max, double step, const char* min_name, const char* max_name) {
    if (std::isinf(min)) never_ends(min_name, min, step, true);
    if (std::isinf(max)) never_ends(max_name, max, step, true);
    if (min + step == min) never_ends(min_name, min, step, false);
    if (max + step == max) never_ends(max_name, max, step, false);
}

// Runs f(lo, hi) over [0, n) in slices, telling the pacer after each, so
// that the loops inside stay free of checks.
template <class F>
void in_slices(std::size_t n, Pacer& pace, F f) {
    constexpr std::size_t SLICE = std::size_t{1} << 16;
    for (std::size_t lo = 0; lo < n; lo += SLICE) {
        const std::size_t hi = std::min(n, lo + SLICE);
        f(lo, hi);
        pace.advance(hi - lo);
    }
}

// The distinct axis codes of one axis walk, gathered with memory bounded by
// the distinct codes rather than by the samples. Samples come in stretches
// of rising (or, below zero, falling) codes, with neighbours often equal, so
// a sample equal to the last one is dropped at once; but once the degree
// field wraps (every 512 degrees, 256 below zero) the same codes come round
// again, as often as the walk wraps. So the samples collect in a pending
// buffer that is sorted and merged into the kept codes (ascending, distinct)
// whenever it reaches half their number: kept and pending together stay
// within about 1.5 times the distinct codes plus one chunk, and each code is
// merged a bounded number of times on average.
class AxisCollector {
public:
    // `charge`: bytes per distinct code that the walk will hold because of
    // this axis (its own copies, and the result's plain codes when the other
    // axis has a single value), checked against the budget as codes arrive.
    // `samples`: about how many samples will come.
    AxisCollector(std::uint64_t level, double samples, double charge, const char* what, const Poll& poll)
        : charge_(charge), what_(what), pace_(poll) {
        // A level keeps `bits` bits of the axis code, so it has 2^bits codes
        // at most: where a bitmap of them all is no bigger than a few bits
        // per sample, one bit per code replaces sorting and merging.
        const unsigned bits = level == 0 || level >= 32 ? 32 : static_cast<unsigned>(level);
        const double map_bytes = std::ldexp(1.0, static_cast<int>(bits) - 3);
        if (map_bytes <= std::max(4096.0, samples / 2)) {
            shift_ = 32 - bits;
            if (map_bytes > SMALL_REQUEST)
                require_memory(map_bytes, "axis codes of the level (a bit each, for the rectangle walk)",
                               std::uint64_t{1} << bits);
            map_.assign(std::max<std::size_t>(1, static_cast<std::size_t>(map_bytes / 8)), 0);
            next_check_ = CHUNK;
        } else {
            pending_.reserve(static_cast<std::size_t>(std::min(samples, double(CHUNK))));
        }
    }

    bool mapped() const noexcept { return !map_.empty(); }

    // One sample's code, into the map when there is one (mapped()) or else
    // into the pending codes: the walk picks one for the whole axis.
    void add_mapped(std::uint32_t c) {
        const std::uint32_t i = c >> shift_;
        std::uint64_t& word = map_[i >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (i & 63);
        if (!(word & bit)) {
            word |= bit;
            if (++mapped_ == next_check_) check_map();
        }
    }
    void add_listed(std::uint32_t c) {
        if (!pending_.empty() && pending_.back() == c) return;  // neighbours mostly repeat
        pending_.push_back(c);
        if (pending_.size() >= limit_) merge();
    }

    // The kept codes, spread to the even bits and shifted left by `shift`
    // (0 for longitude, 1 for latitude); the collector is left empty.
    std::vector<std::uint64_t> take_spread(unsigned shift) {
        std::vector<std::uint64_t> out;
        if (!map_.empty()) {
            out.reserve(mapped_);
            for (std::size_t w = 0; w < map_.size(); ++w) {
                for (std::uint64_t word = map_[w]; word; word &= word - 1) {
                    const std::uint32_t i = static_cast<std::uint32_t>(w * 64 + __builtin_ctzll(word));
                    out.push_back(codec::spread(i << shift_) << shift);
                }
                pace_.advance();
            }
            std::vector<std::uint64_t>().swap(map_);
            return out;
        }
        merge();
        std::vector<std::uint32_t> kept;
        kept.swap(kept_);
        std::vector<std::uint32_t>().swap(pending_);
        // Reserved, not sized: a large block's pages are then first touched
        // here, slice by slice between polls, not zeroed all at once.
        out.reserve(kept.size());
        in_slices(kept.size(), pace_, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) out.push_back(codec::spread(kept[i]) << shift);
        });
        return out;
    }

private:
    static constexpr std::size_t CHUNK = std::size_t{1} << 16;

    void check_map() {
        const double need = double(mapped_) * charge_ - double(map_.size()) * sizeof(std::uint64_t);
        if (need > SMALL_REQUEST) require_memory(need, what_, mapped_);
        next_check_ = mapped_ + std::max<std::size_t>(std::size_t{1} << 20, mapped_ / 8);
    }

    void merge() {
        if (pending_.empty()) return;
        // Stretches below zero fall; one falling stretch needs no sort.
        if (std::is_sorted(pending_.rbegin(), pending_.rend())) std::reverse(pending_.begin(), pending_.end());
        radix_sort(pending_, pace_);
        const std::size_t p = unique_in_place(pending_);
        const std::size_t k = kept_.size();
        // The merged codes must fit, and so must whatever the walk will
        // build from them; the bytes already held count as had.
        const double held = double(kept_.capacity() + pending_.capacity()) * sizeof(std::uint32_t);
        const double need = double(k + p) * charge_ - held;
        if (need > SMALL_REQUEST) require_memory(need, what_, k + p);
        if (k == 0) {  // the first merge, and the only one of most walks
            kept_.swap(pending_);
            pending_.clear();
            limit_ = std::max(CHUNK, kept_.size() / 2);
            return;
        }
        // Merge from the back into the grown kept codes, then drop the codes
        // that were already kept.
        kept_.resize(k + p);
        std::size_t i = k, j = p, w = k + p;
        while (j > 0) {
            if (i > 0 && kept_[i - 1] > pending_[j - 1]) kept_[--w] = kept_[--i];
            else kept_[--w] = pending_[--j];
            pace_.advance();
        }
        kept_.resize(unique_in_place(kept_));
        pending_.clear();
        limit_ = std::max(CHUNK, kept_.size() / 2);
    }

    // std::unique that polls; returns the new size. Sorted samples rarely
    // repeat, so the first pass only looks for a repeat and copies nothing.
    std::size_t unique_in_place(std::vector<std::uint32_t>& v) {
        if (v.empty()) return 0;
        std::uint32_t* const d = v.data();
        std::size_t w = 0;  // the new size so far, 0 until a repeat is found
        in_slices(v.size(), pace_, [&](std::size_t lo, std::size_t hi) {
            std::size_t r = std::max<std::size_t>(lo, 1);
            if (w == 0) {
                while (r < hi && d[r] != d[r - 1]) ++r;
                if (r == hi) return;
                w = r++;  // d[r] repeats d[r - 1]: everything before it stays
            }
            std::size_t out = w;
            std::uint32_t last = d[out - 1];
            for (; r < hi; ++r) {
                const std::uint32_t c = d[r];
                if (c != last) d[out++] = last = c;
            }
            w = out;
        });
        if (w == 0) return v.size();
        v.resize(w);
        return w;
    }

    double charge_;
    const char* what_;
    Pacer pace_;
    std::vector<std::uint32_t> kept_, pending_;
    std::size_t limit_ = CHUNK;
    std::vector<std::uint64_t> map_;  // bit i: code i << shift_ was seen
    unsigned shift_ = 0;
    std::size_t mapped_ = 0, next_check_ = 0;
};

// The distinct axis codes of min, min + s, min + s + s, ... <= max, spread
// to the even bits and shifted left by `shift` (0 for longitude, 1 for
// latitude), ascending. `charge` as for AxisCollector.
std::vector<std::uint64_t> axis_codes(double min, double max, double step, std::uint64_t level, unsigned shift,
                                      double charge, const char* what, const Poll& poll) {
    AxisCollector codes(level, std::floor((max - min) / step) + 2.0, charge, what, poll);
    Pacer pace(poll);
    auto walk = [&](auto add) {
        for (double x = min; x <= max;) {
            add(codec::axis_encode(x, level));
            const double next = x + step;
            if (next == x) never_ends("a walked coordinate", x, step, false);  // a tie that rounds back
            x = next;
            pace.advance();
        }
    };
    if (codes.mapped()) walk([&](std::uint32_t c) { codes.add_mapped(c); });
    else walk([&](std::uint32_t c) { codes.add_listed(c); });
    return codes.take_spread(shift);
}

// Valid axis values (quadtree.hpp) in the aligned block of axis bits b..0.
std::uint64_t valid_in_block(std::uint32_t base, int b, unsigned s0) noexcept {
    return quadtree::valid_axis_values(base, b, s0);
}

// Per axis, the number of hole values (a minute of 60 from rounding)
// before each position: a block that holds one is still inside when its
// valid values are all there, and its hole codes come after its run.
std::vector<std::uint32_t> holes_before(const std::vector<std::uint64_t>& codes, unsigned shift, const Poll& poll) {
    std::vector<std::uint32_t> h(codes.size() + 1, 0);
    Pacer pace(poll);
    in_slices(codes.size(), pace, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) h[i + 1] = h[i] + lattice::axis_is_hole(codec::gather(codes[i] >> shift));
    });
    return h;
}

// The walk's classifier for the quadtree emitter: the codes of the walk
// are the product of the distinct longitude axis codes xs (spread to the
// even bits, ascending) and latitude axis codes ys (on the odd bits). A
// block is outside when either axis has no value in it, inside when both
// have every valid value of the block (an aligned block of axis codes, so
// the product is every member of the level's lattice in the block's
// range), and partial otherwise; a partial block with a single value on
// one axis is a line, emitted directly in code order. The index ranges of
// xs and ys in each block narrow as the descent goes down (a stack).
class AxisProduct {
public:
    AxisProduct(const std::vector<std::uint64_t>& xs, const std::vector<std::uint64_t>& ys, unsigned s0,
                const Poll& poll)
        : xs_(xs), ys_(ys), hx_(holes_before(xs, 0, poll)), hy_(holes_before(ys, 1, poll)), s0_(s0), pace_(poll) {
        stack_.push_back({0, xs.size(), 0, ys.size()});
    }

    quadtree::Verdict classify(const quadtree::Block& b) {
        const Range& up = stack_.back();
        const Range r{lower(xs_, up.x0, up.x1, codec::spread(b.x)), lower(xs_, up.x0, up.x1, codec::spread(b.last_x()) + 1),
                      lower(ys_, up.y0, up.y1, codec::spread(b.y) << 1),
                      lower(ys_, up.y0, up.y1, (codec::spread(b.last_y()) << 1) + 2)};
        if (r.x0 == r.x1 || r.y0 == r.y1) return quadtree::Verdict::outside;
        if (b.is_cell()) return quadtree::Verdict::inside;
        const std::size_t vx = r.x1 - r.x0 - (hx_[r.x1] - hx_[r.x0]), vy = r.y1 - r.y0 - (hy_[r.y1] - hy_[r.y0]);
        const int top = static_cast<int>(b.top) - 1;
        if (vx != 0 && vy != 0 && vx == valid_in_block(b.x, top, s0_) && vy == valid_in_block(b.y, top, s0_)) {
            inside_ = r;
            return quadtree::Verdict::inside;
        }
        stack_.push_back(r);
        return quadtree::Verdict::partial;
    }

    void leave(const quadtree::Block&) { stack_.pop_back(); }

    // Every code of the inside block with a hole value on either side: the
    // hole values are few (one per rounding). The codes of one value on one
    // axis ascend with the other axis's value (the fixed one's bits are the
    // same in each), so each hole value gives an ascending line: every
    // value of the other axis for a longitude, the other longitudes for a
    // latitude (no code twice). The lines are merged.
    template <class Sink>
    void holes(const quadtree::Block&, Sink& out) {
        const Range& r = inside_;
        if (hx_[r.x1] == hx_[r.x0] && hy_[r.y1] == hy_[r.y0]) return;
        std::vector<std::uint64_t> extra;
        std::vector<std::size_t> starts;
        const auto x_hole = [this](std::size_t i) { return hx_[i + 1] != hx_[i]; };
        const auto y_hole = [this](std::size_t j) { return hy_[j + 1] != hy_[j]; };
        for (std::size_t i = r.x0; i < r.x1; ++i) {
            if (!x_hole(i)) continue;
            starts.push_back(extra.size());
            for (std::size_t j = r.y0; j < r.y1; ++j) extra.push_back(xs_[i] | ys_[j]);
            pace_.advance(r.y1 - r.y0);
        }
        for (std::size_t j = r.y0; j < r.y1; ++j) {
            if (!y_hole(j)) continue;
            starts.push_back(extra.size());
            for (std::size_t i = r.x0; i < r.x1; ++i)
                if (!x_hole(i)) extra.push_back(xs_[i] | ys_[j]);
            pace_.advance(r.x1 - r.x0);
        }
        // Neighbouring lines merged in pairs, round after round.
        starts.push_back(extra.size());
        while (starts.size() > 2) {
            const std::size_t lines = starts.size() - 1;
            std::vector<std::size_t> merged;
            for (std::size_t q = 0; q < lines; q += 2) {
                merged.push_back(starts[q]);
                if (q + 1 < lines)
                    std::inplace_merge(extra.begin() + static_cast<std::ptrdiff_t>(starts[q]),
                                       extra.begin() + static_cast<std::ptrdiff_t>(starts[q + 1]),
                                       extra.begin() + static_cast<std::ptrdiff_t>(starts[q + 2]));
            }
            merged.push_back(starts.back());
            starts.swap(merged);
            pace_.advance(extra.size());
        }
        for (const std::uint64_t c : extra) out.push_back(c);
    }

    // A line: one value on an axis.
    template <class Sink>
    bool emit_directly(const quadtree::Block&, Sink& out) {
        const Range& r = stack_.back();
        if (r.x1 - r.x0 == 1) {
            for (std::size_t j = r.y0; j < r.y1; ++j) out.push_back(xs_[r.x0] | ys_[j]);
        } else if (r.y1 - r.y0 == 1) {
            for (std::size_t i = r.x0; i < r.x1; ++i) out.push_back(xs_[i] | ys_[r.y0]);
        } else {
            return false;
        }
        pace_.advance(r.x1 - r.x0 + r.y1 - r.y0);
        return true;
    }

    // A chunk-sized partial block: the product of its axis values, as bits.
    std::uint64_t fill_chunk(const quadtree::Block&, containers::ChunkBits& bits) {
        const Range& r = stack_.back();
        containers::AxisMask lng, lat;
        const unsigned shift = 2 * s0_;
        lng.set_all(xs_.data() + r.x0, r.x1 - r.x0, [shift](std::uint64_t x) { return containers::gather8(x >> shift); });
        lat.set_all(ys_.data() + r.y0, r.y1 - r.y0,
                    [shift](std::uint64_t y) { return containers::gather8(y >> (shift + 1)); });
        return containers::product_bits(lng, lat, bits);
    }

private:
    struct Range {
        std::size_t x0, x1, y0, y1;
    };
    // The first index in [lo, hi) whose value is >= v.
    static std::size_t lower(const std::vector<std::uint64_t>& v, std::size_t lo, std::size_t hi, std::uint64_t key) {
        return static_cast<std::size_t>(std::lower_bound(v.begin() + static_cast<std::ptrdiff_t>(lo),
                                                         v.begin() + static_cast<std::ptrdiff_t>(hi), key) -
                                        v.begin());
    }

    const std::vector<std::uint64_t>& xs_;
    const std::vector<std::uint64_t>& ys_;
    std::vector<std::uint32_t> hx_, hy_;
    unsigned s0_;
    Pacer pace_;
    std::vector<Range> stack_;
    Range inside_{};
};

// How many of the axis values lie in a block of two lattice steps (the
// lowest kept digit) that holds every valid value: only codes made of two
// such values can belong to a run, every other code is plain.
std::uint64_t paired(const std::vector<std::uint64_t>& codes, unsigned shift, unsigned s0, const Poll& poll) {
    std::uint64_t n = 0;
    Pacer pace(poll);
    for (std::size_t i = 0; i < codes.size(); pace.advance()) {
        const std::uint32_t a = codec::gather(codes[i] >> shift);
        std::size_t j = i + 1;
        while (j < codes.size() && (codec::gather(codes[j] >> shift) >> (s0 + 1)) == (a >> (s0 + 1))) ++j;
        if (j - i >= 2 && j - i == valid_in_block(a, static_cast<int>(s0), s0)) n += j - i;
        i = j;
    }
    return n;
}

// The memory a walk's result will take, counted by a dry run of the
// emitter: every block run as a full stretch and every single code as a
// sparse one (the code set can only pack them into less). Stops as soon as
// the budget is exceeded.
struct SizeCounter {
    double budget;
    std::uint64_t codes;  // what the walk yields, for the message
    double bytes = 0;
    void charge(double b) {
        bytes += b;
        if (bytes > budget) {
            char text[256];
            std::snprintf(text, sizeof text,
                          "the rectangle walk yields %llu codes, which need more than %.3g bytes even as runs, "
                          "more than the %.3g bytes this process can still get",
                          static_cast<unsigned long long>(codes), budget, budget);
            throw MemoryShortage(text);
        }
    }
    void push_back(std::uint64_t) { charge(CodeSet::bytes_for(1)); }
    void append_run(std::uint64_t, std::uint64_t, unsigned, std::uint64_t, std::uint64_t) {
        charge(CodeSet::bytes_for(0, 1));
    }
    // A chunk's codes take no more than as sparse codes or as a dense chunk.
    void append_chunk(const containers::Chunk&, const containers::ChunkBits&, std::uint64_t n) {
        charge(std::min(CodeSet::bytes_for(double(n)), CodeSet::bytes_for(0, 0, 1)));
    }
};

// Samples of min, min + s, ... <= max that fall in [lo, hi), counted from
// the bounds (the accumulated sums drift from min + k s by far less than
// the one sample per thousand given up here).
double samples_between(double min, double max, double step, double lo, double hi) noexcept {
    const double from = std::max(min, lo), to = std::min(max, std::nextafter(hi, lo));
    if (!(from <= to)) return 0;
    return std::max(0.0, std::floor((to - from) / step * 0.999) - 2.0);
}

// Codes an axis walk surely yields, whatever it wraps into. Up to 256
// degrees from zero the codes follow the coordinate and the step is a cell
// edge (or, from level 33, thousands of them): consecutive samples are a
// cell apart and encoding moves each by less than half a cell, or folds one
// onto a neighbour's code at a rounding quirk, so no code takes more than
// two samples and half the samples is a safe floor. Codes with bit 31 clear
// come only from [0, 256); those with it set from (-256, 0) and again from
// [256, 512), where the degree spills into the sign bit, so only the larger
// of the two counts.
double distinct_floor(double min, double max, double step) noexcept {
    const double clear = samples_between(min, max, step, 0.0, 256.0);
    const double set = std::max(samples_between(min, max, step, -256.0, 0.0),
                                samples_between(min, max, step, 256.0, 512.0));
    return std::floor((clear + set) / 2.0);
}

}  // namespace

CodeSet rectangle_walk(const Rectangle& r, std::uint64_t level, const Poll& poll) {
    const double step = walk_step(level);
    if (!(r.min_lat <= r.max_lat)) return {};  // no row (a NaN bound included)
    check_axis(r.min_lat, r.max_lat, step, "min_lat", "max_lat");
    if (!(r.min_lng <= r.max_lng)) return {};  // rows without samples
    check_axis(r.min_lng, r.max_lng, step, "min_lng", "max_lng");

    // Memory follows the distinct codes, not the samples: an axis that
    // wraps round the degree field many times yields few codes however long
    // it is. A walk whose axes surely cannot be held is refused before it
    // starts; the others are checked as their codes arrive. With a single
    // row (or column) no run can form, so every code of the other axis is
    // also a plain code of the result, held beside the axis: that axis is
    // charged for both, and the single one is gathered first.
    const bool one_row = !(r.min_lat + step <= r.max_lat);
    const bool one_column = !(r.min_lng + step <= r.max_lng);
    const double floor_x = distinct_floor(r.min_lng, r.max_lng, step);
    const double floor_y = distinct_floor(r.min_lat, r.max_lat, step);
    const double charge_x = AXIS_BYTES + (one_row ? PLAIN_BYTES : 0);
    const double charge_y = AXIS_BYTES + (one_column ? PLAIN_BYTES : 0);
    const double surely = floor_x * charge_x + floor_y * charge_y;
    if (surely > SMALL_REQUEST)
        require_memory(surely, "distinct axis codes (at least) of the rectangle walk",
                       static_cast<std::uint64_t>(floor_x + floor_y));

    std::vector<std::uint64_t> xs, ys;
    if (one_row) ys = axis_codes(r.min_lat, r.max_lat, step, level, 1, charge_y, "latitude codes of the rectangle walk", poll);
    xs = axis_codes(r.min_lng, r.max_lng, step, level, 0, charge_x,
                    one_row ? "codes of the rectangle walk (a single row)" : "longitude codes of the rectangle walk", poll);
    if (!one_row)
        ys = axis_codes(r.min_lat, r.max_lat, step, level, 1, charge_y,
                        one_column ? "codes of the rectangle walk (a single column)" : "latitude codes of the rectangle walk",
                        poll);
    const unsigned s0 = quadtree::lowest_kept_bit(level);
    // The result is built beside the axes: what is left once they are held
    // must take it, as sparse codes where no full stretch can hold them.
    const double codes = double(xs.size()) * double(ys.size());
    const double budget = codes * PLAIN_BYTES > SMALL_REQUEST ? memory_budget(codes * PLAIN_BYTES) : INFINITY;
    const quadtree::Block whole = quadtree::root(level);
    if (codes * PLAIN_BYTES > budget) {
        const std::uint64_t count = static_cast<std::uint64_t>(std::min(codes, 1.8e19));
        // Codes that cannot be in a run decide at once; otherwise a dry run.
        if (s0 < 31) {
            const double plain = codes - double(paired(xs, 0, s0, poll)) * double(paired(ys, 1, s0, poll));
            require_memory(plain * PLAIN_BYTES, "codes of the rectangle walk (of which most cannot form runs)", count);
        }
        SizeCounter counter{budget, count};
        AxisProduct dry(xs, ys, s0, poll);
        Pacer pace(poll);
        quadtree::emit(dry, counter, pace, whole);
    }

    CodeSet::Appender out;
    AxisProduct product(xs, ys, s0, poll);
    Pacer pace(poll);
    quadtree::emit(product, out, pace, whole);
    return out.finish();
}

}  // namespace quadrel
