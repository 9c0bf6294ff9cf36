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
// block become runs, and each chunk the edges (or the rows and columns of
// hole values that rounding makes) cross becomes one product of the offsets
// the two axes have there, so a rectangle costs its edges rather than its
// area.
#include "core/walk.hpp"

#include <algorithm>
#include <array>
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
// 64 bits.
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

// The distinct codes of one walked axis, ascending, spread to the even bits
// and shifted left by 0 (longitude) or 1 (latitude); and the indices of
// those that are hole values (a minute of 60 from rounding: at most one a
// degree, or about one code in sixteen at level 13), ascending.
struct AxisCodes {
    std::vector<std::uint64_t> codes;
    std::vector<std::size_t> holes;
};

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
    // (0 for longitude, 1 for latitude), with their hole values marked; the
    // collector is left empty.
    AxisCodes take_spread(unsigned shift) {
        AxisCodes out;
        const auto put = [&](std::uint32_t c) {
            if (lattice::axis_is_hole(c)) [[unlikely]]
                out.holes.push_back(out.codes.size());
            out.codes.push_back(codec::spread(c) << shift);
        };
        if (!map_.empty()) {
            out.codes.reserve(mapped_);
            for (std::size_t w = 0; w < map_.size(); ++w) {
                for (std::uint64_t word = map_[w]; word; word &= word - 1)
                    put(static_cast<std::uint32_t>(w * 64 + __builtin_ctzll(word)) << shift_);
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
        out.codes.reserve(kept.size());
        in_slices(kept.size(), pace_, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) put(kept[i]);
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
AxisCodes axis_codes(double min, double max, double step, std::uint64_t level, unsigned shift,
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

// The offsets of a chunk's window of axis values (the values whose bits
// above s0 + 7 are those of `base`) that are no hole value, as a 256-bit
// mask: a field (the top four bits of the minute, 22..19, or of the
// second, 16..13) makes holes there when its bits above the window are
// ones in base and none lies below s0; then the offsets that have its bits
// in the window are holes (all of them when it has none there).
void window_members(std::uint32_t base, unsigned s0, std::uint64_t* out) noexcept {
    for (int w = 0; w < 4; ++w) out[w] = ~std::uint64_t{0};
    for (const unsigned lowest : {19u, 13u}) {
        std::uint32_t in_window = 0;
        bool makes_holes = true;
        for (unsigned q = lowest; q < lowest + 4; ++q) {
            if (q >= s0 + containers::kChunkBits / 2) makes_holes &= (base >> q & 1u) != 0;
            else if (q < s0) makes_holes = false;
            else in_window |= std::uint32_t{1} << (q - s0);
        }
        if (!makes_holes) continue;
        std::uint64_t holes[4];
        containers::offsets_with(in_window, holes);
        for (int w = 0; w < 4; ++w) out[w] &= ~holes[w];
    }
}

// The walk's classifier for the quadtree emitter: the codes of the walk
// are the product of the distinct longitude axis codes xs (spread to the
// even bits, ascending) and latitude axis codes ys (on the odd bits). A
// block is outside when either axis has no value in it, inside when both
// have every valid value of the block and no hole value (an aligned block
// of axis codes, so the product is every member of the level's lattice in
// the block's range), and partial otherwise. A partial block of one chunk
// holds the product of the axis values in it, hole values included: its
// two offset sets are the chunk. So the hole values (a minute of 60 from
// rounding) are reached by the descent like the edges: with the cells of
// their chunks, in code order, one product a chunk.
//
// The descent starts at the whole grid. Each partial block keeps the index
// ranges of xs and ys it holds and where its upper halves start (a stack,
// one entry a depth): a child's ranges are a half of its parent's on each
// axis, found without a search.
class AxisProduct {
public:
    AxisProduct(const AxisCodes& xs, const AxisCodes& ys, unsigned s0) : xs_(xs), ys_(ys), s0_(s0) {}

    quadtree::Verdict classify(const quadtree::Block& b) {
        Range r{0, xs_.codes.size(), 0, ys_.codes.size()};
        if (b.top < 32) {
            const Range& up = stack_.back();
            const bool high_x = (b.x >> b.top) & 1u, high_y = (b.y >> b.top) & 1u;
            r = {high_x ? up.x_half : up.x0, high_x ? up.x1 : up.x_half, high_y ? up.y_half : up.y0,
                 high_y ? up.y1 : up.y_half};
        }
        if (r.x0 == r.x1 || r.y0 == r.y1) return quadtree::Verdict::outside;
        if (b.is_cell()) return quadtree::Verdict::inside;
        const int top = static_cast<int>(b.top) - 1;
        if (!holds_hole(xs_, r.x0, r.x1) && !holds_hole(ys_, r.y0, r.y1) &&
            r.x1 - r.x0 == valid_in_block(b.x, top, s0_) && r.y1 - r.y0 == valid_in_block(b.y, top, s0_))
            return quadtree::Verdict::inside;
        const std::uint32_t half = std::uint32_t{1} << top;
        r.x_half = lower(xs_.codes, r.x0, r.x1, codec::spread(b.x | half));
        r.y_half = lower(ys_.codes, r.y0, r.y1, codec::spread(b.y | half) << 1);
        stack_.push_back(r);
        return quadtree::Verdict::partial;
    }

    void leave(const quadtree::Block&) { stack_.pop_back(); }

    // A chunk-sized partial block: the offsets of its axis values.
    void chunk_axes(const quadtree::Block& b, containers::AxisMask& lng, containers::AxisMask& lat) const {
        const Range& r = stack_.back();
        offsets(xs_, r.x0, r.x1, b.x, 0, lng);
        offsets(ys_, r.y0, r.y1, b.y, 1, lat);
    }

private:
    struct Range {
        std::size_t x0, x1, y0, y1;
        std::size_t x_half = 0, y_half = 0;  // the first index of the upper half of each axis
    };
    // The first index in [lo, hi) whose value is >= key (hi when none):
    // halving the range without a branch on the comparison, which the
    // values of a block's half would mispredict half the time.
    static std::size_t lower(const std::vector<std::uint64_t>& v, std::size_t lo, std::size_t hi, std::uint64_t key) {
        const std::uint64_t* base = v.data() + lo;
        std::size_t n = hi - lo;
        if (n == 0) return lo;
        while (n > 1) {
            const std::size_t half = n / 2;
            base = base[half - 1] < key ? base + half : base;
            n -= half;
        }
        return static_cast<std::size_t>(base - v.data()) + (*base < key);
    }
    // Whether a hole value has its index in [i0, i1).
    static bool holds_hole(const AxisCodes& a, std::size_t i0, std::size_t i1) noexcept {
        if (a.holes.empty()) return false;
        const auto it = std::lower_bound(a.holes.begin(), a.holes.end(), i0);
        return it != a.holes.end() && *it < i1;
    }

    // The offsets of the values [i0, i1) of one axis in the chunk's window
    // at `base`. Most often they are every value of the window between the
    // first and the last that is no hole (the walk passes every cell), and
    // the mask is the window's members between those two offsets; otherwise
    // they are read one stretch at a time.
    void offsets(const AxisCodes& a, std::size_t i0, std::size_t i1, std::uint32_t base, unsigned side,
                 containers::AxisMask& out) const {
        const unsigned shift = 2 * s0_ + side;
        const auto offset = [shift](std::uint64_t v) { return containers::gather8(v >> shift); };
        const std::uint32_t first = offset(a.codes[i0]), last = offset(a.codes[i1 - 1]);
        if (i1 - i0 > 1 && !holds_hole(a, i0, i1)) {
            std::uint64_t members[4];
            window_members(base, s0_, members);
            std::uint64_t n = 0;
            for (std::uint32_t w = 0; w < 4; ++w) {
                const std::uint32_t lo = std::max(first, w << 6), hi = std::min(last, (w << 6) | 63u);
                const std::uint64_t span = lo > hi ? 0 : (~std::uint64_t{0} >> (63 - (hi - lo))) << (lo & 63);
                out.words[w] = members[w] & span;
                n += lattice::ones(out.words[w]);
            }
            if (n == i1 - i0) return;
            out = containers::AxisMask{};
        }
        out.set_all(a.codes.data() + i0, i1 - i0, offset);
    }

    const AxisCodes& xs_;
    const AxisCodes& ys_;
    unsigned s0_;
    std::vector<Range> stack_;
};

// One axis of a walk seen chunk by chunk: its values grouped by the axis
// bits above a chunk's 256 offsets, each group counted into histograms by
// the few figures that bound what the chunks made with it take. Every pair
// of a longitude group and a latitude group is one chunk of the result (a
// product of the two groups' offsets, or part of a run where both are
// whole), so bounds summed over the pairs come from the histograms alone:
// the work follows the axis codes, not the chunks. "Even" and "odd" say
// whether a value's lowest kept bit is clear or set; a value's neighbour is
// the value that differs from it in that bit alone (a step up for an even
// value, down for an odd one).
struct AxisChunks {
    static constexpr std::size_t kBins = (std::size_t{1} << containers::kChunkBits / 2) + 1;  // 0 to 256
    using Histogram = std::array<double, kBins>;
    // Groups by their number of values: those that are whole (every valid
    // value of the window, no hole value) apart from the others.
    Histogram whole{}, partial{};
    // Groups by their even values whose neighbour is valid but missing
    // (`rising`), by their odd values whose neighbour is missing
    // (`falling`), by both together, by their odd values, and by their even
    // values whose neighbour is valid.
    Histogram rising{}, falling{}, lone{}, odd{}, even{};
    double whole_groups = 0;
};

AxisChunks axis_chunks(const AxisCodes& a, unsigned shift, unsigned s0, const Poll& poll) {
    AxisChunks out;
    const unsigned window = s0 + containers::kChunkBits / 2;  // the bits above a chunk's offsets
    const std::uint32_t step = std::uint32_t{1} << s0;
    const std::size_t n = a.codes.size();
    const auto value = [&](std::size_t i) { return codec::gather(a.codes[i] >> shift); };
    std::size_t h = 0;  // the first hole index not below the group
    Pacer pace(poll);
    for (std::size_t i = 0; i < n;) {
        const std::uint32_t first = value(i);
        const std::uint64_t key = std::uint64_t{first} >> window;
        std::size_t count = 0, rising = 0, falling = 0, odd = 0, even = 0, j = i;
        std::uint32_t c = first;
        bool after_neighbour = false;  // the value before c is c's neighbour
        while (true) {
            ++count;
            const bool more = j + 1 < n && (std::uint64_t{value(j + 1)} >> window) == key;
            const std::uint32_t next = more ? value(j + 1) : 0;
            if (c & step) {
                ++odd;
                falling += !after_neighbour;
                after_neighbour = false;
            } else {
                const bool valid = !lattice::axis_is_hole(c + step);  // (c + step sets that bit only)
                even += valid;
                after_neighbour = more && next == c + step;
                rising += valid && !after_neighbour;
            }
            ++j;
            if (!more) break;
            c = next;
        }
        while (h < a.holes.size() && a.holes[h] < i) ++h;
        const bool holes = h < a.holes.size() && a.holes[h] < j;
        if (!holes && count == valid_in_block(first, static_cast<int>(window) - 1, s0)) {
            out.whole[count] += 1;
            out.whole_groups += 1;
        } else {
            out.partial[count] += 1;
        }
        out.rising[rising] += 1;
        out.falling[falling] += 1;
        out.lone[rising + falling] += 1;
        out.odd[odd] += 1;
        out.even[even] += 1;
        pace.advance(j - i);
        i = j;
    }
    return out;
}

// Sum over the pairs of histogram bins (values u and v, with hu[u] and
// hv[v] groups) of hu[u] hv[v] f(u, v).
template <class F>
double over_pairs(const AxisChunks::Histogram& hu, const AxisChunks::Histogram& hv, F f) {
    double sum = 0;
    for (std::size_t u = 0; u < hu.size(); ++u) {
        if (hu[u] == 0) continue;
        for (std::size_t v = 0; v < hv.size(); ++v)
            if (hv[v] != 0) sum += hu[u] * hv[v] * f(double(u), double(v));
    }
    return sum;
}

AxisChunks::Histogram values_of(const AxisChunks& a) noexcept {
    AxisChunks::Histogram h{};
    for (std::size_t b = 0; b < h.size(); ++b) h[b] = a.whole[b] + a.partial[b];
    return h;
}

// What a container takes at the least: its header and its entry in the
// index (its first code and its address).
constexpr double CONTAINER_LEAST = sizeof(containers::Container) + 2 * sizeof(std::uint64_t);

// The least the walk's result takes, from the chunks' axis values. In code
// order the member after c = (x, y) is (x + step, y) when x is even, and
// (x - step, y + step) when x is odd and y even; the member before c is
// (x - step, y) when x is odd, and (x + step, y - step) when x is even and
// y odd (where those are members: valid values on both axes). Where the
// walk lacks that member, a full stretch holds c only as its last (first)
// code; every stretch has one of each. So each such code of a chunk is a
// sparse code (8 bytes), an end of a full stretch, or in a container of the
// chunk; and a chunk takes at least the least of 8 bytes a code and a
// container, for its codes that end stretches on one side (a stretch has
// one such end), or half a container for those on either side (a stretch
// has two). A container of a coarser lattice could gather codes of several
// chunks, but only codes whose axis values all share their lowest bits,
// sixteen at a time, which walks one cell apart do not make. Each count
// bounds the result alone; the largest is taken.
double walk_least_bytes(const AxisChunks& x, const AxisChunks& y) {
    const AxisChunks::Histogram ys = values_of(y);
    const auto whole = [](double u, double v) { return std::min(8.0 * u * v, CONTAINER_LEAST); };
    const auto half = [](double u, double v) { return std::min(8.0 * u * v, CONTAINER_LEAST / 2); };
    return std::max({over_pairs(x.rising, ys, whole), over_pairs(x.falling, ys, whole),
                     over_pairs(x.odd, y.rising, whole), over_pairs(x.even, y.falling, whole),
                     over_pairs(x.lone, ys, half)});
}

// What a dry run of the emitter would count (SizeCounter below), at the
// most: a pair of groups that are not both whole is one product chunk, and
// runs are no more than the pairs that are.
double walk_most_bytes(const AxisChunks& x, const AxisChunks& y) {
    const AxisChunks::Histogram y_values = values_of(y);
    const auto product = [](double a, double b) {
        return std::min(CodeSet::bytes_for(a * b), CodeSet::bytes_for(0, 1) + 8.0 * containers::kProductWords);
    };
    const double chunks = over_pairs(x.partial, y_values, product) + over_pairs(x.whole, y.partial, product);
    return chunks + x.whole_groups * y.whole_groups * CodeSet::bytes_for(0, 1);
}

// The memory a walk's result will take, counted by a dry run of the
// emitter: every block run as a full stretch, every single code as a
// sparse one and every chunk as a product (the code set can only pack them
// into less). Stops as soon as the budget is exceeded.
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
    // A chunk's cells take no more than as sparse codes or as a product
    // (a header and two masks; the kinds chosen instead cost less): a
    // handful stay codes, more than kProductMin are a product or a full
    // stretch, those between an array or spans of at most 64 bytes.
    void append_product(const containers::Chunk&, const std::uint64_t* lng, const std::uint64_t* lat) {
        const double n = double(containers::product::cells(lng, lat));
        charge(std::min(CodeSet::bytes_for(n), CodeSet::bytes_for(0, 1) + 8.0 * containers::kProductWords));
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

// The distinct axis codes of a walk, each axis checked against the memory
// as it is gathered; false for a walk without samples.
bool walk_axes(const Rectangle& r, std::uint64_t level, const Poll& poll, AxisCodes& xs, AxisCodes& ys) {
    const double step = walk_step(level);
    if (!(r.min_lat <= r.max_lat)) return false;  // no row (a NaN bound included)
    check_axis(r.min_lat, r.max_lat, step, "min_lat", "max_lat");
    if (!(r.min_lng <= r.max_lng)) return false;  // rows without samples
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

    if (one_row) ys = axis_codes(r.min_lat, r.max_lat, step, level, 1, charge_y, "latitude codes of the rectangle walk", poll);
    xs = axis_codes(r.min_lng, r.max_lng, step, level, 0, charge_x,
                    one_row ? "codes of the rectangle walk (a single row)" : "longitude codes of the rectangle walk", poll);
    if (!one_row)
        ys = axis_codes(r.min_lat, r.max_lat, step, level, 1, charge_y,
                        one_column ? "codes of the rectangle walk (a single column)" : "latitude codes of the rectangle walk",
                        poll);
    return true;
}

}  // namespace

CodeSet rectangle_walk(const Rectangle& r, std::uint64_t level, const Poll& poll) {
    AxisCodes xs, ys;
    if (!walk_axes(r, level, poll, xs, ys)) return {};
    const unsigned s0 = quadtree::lowest_kept_bit(level);
    // The result is built beside the axes: what is left once they are held
    // must take it, as sparse codes where no full stretch can hold them.
    const double codes = double(xs.codes.size()) * double(ys.codes.size());
    const double budget = codes * PLAIN_BYTES > SMALL_REQUEST ? memory_budget(codes * PLAIN_BYTES) : INFINITY;
    const quadtree::Block whole = quadtree::root(level);
    if (codes * PLAIN_BYTES > budget) {
        const std::uint64_t count = static_cast<std::uint64_t>(std::min(codes, 1.8e19));
        // The chunks' axis values bound the result both ways: a walk whose
        // least cannot fit is refused at once, one whose most fits is built;
        // only those between take the dry run.
        bool dry_run = true;
        if (s0 + containers::kChunkBits / 2 <= 32) {
            const AxisChunks x = axis_chunks(xs, 0, s0, poll), y = axis_chunks(ys, 1, s0, poll);
            require_memory(walk_least_bytes(x, y), "codes of the rectangle walk (at the least their chunks take)", count);
            dry_run = walk_most_bytes(x, y) * (1 + 1e-9) > budget;
        }
        if (dry_run) {
            SizeCounter counter{budget, count};
            AxisProduct dry(xs, ys, s0);
            Pacer pace(poll);
            quadtree::emit(dry, counter, pace, whole);
        }
    }

    CodeSet::Appender out;
    AxisProduct product(xs, ys, s0);
    Pacer pace(poll);
    quadtree::emit(product, out, pace, whole);
    return out.finish();
}

WalkBytes rectangle_walk_bytes(const Rectangle& r, std::uint64_t level, const Poll& poll) {
    AxisCodes xs, ys;
    if (!walk_axes(r, level, poll, xs, ys)) return {};
    const unsigned s0 = quadtree::lowest_kept_bit(level);
    WalkBytes out;
    if (s0 + containers::kChunkBits / 2 <= 32) {
        const AxisChunks x = axis_chunks(xs, 0, s0, poll), y = axis_chunks(ys, 1, s0, poll);
        out.least = walk_least_bytes(x, y);
        out.most = walk_most_bytes(x, y);
    }
    SizeCounter counter{INFINITY, 0};
    AxisProduct dry(xs, ys, s0);
    Pacer pace(poll);
    quadtree::emit(dry, counter, pace, quadtree::root(level));
    out.counted = counter.bytes;
    return out;
}

}  // namespace quadrel
