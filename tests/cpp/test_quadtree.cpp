// The quadtree emitter against a brute-force enumeration: a classifier that
// accepts the cells of a box of axis codes (and, through `holes`, the hole
// cells of the box whose minute reads 60) must give exactly those codes, in
// ascending order, as runs and single codes; and one that gives the box's
// chunks as products of offsets, holes among them, as runs and products.
// Standalone: prints "N passed, M failed".
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/lattice.hpp"
#include "core/codec.hpp"
#include "core/containers/chunk_product.hpp"
#include "core/quadtree.hpp"

using quadrel::quadtree::Block;
using quadrel::quadtree::Verdict;
using u64 = std::uint64_t;
using u32 = std::uint32_t;

namespace {

// Accepts the cells whose axis codes lie in [x0, x1] x [y0, y1].
struct BoxClassifier {
    u32 x0, x1, y0, y1;
    int depth = 0, max_depth = 0;

    Verdict classify(const Block& b) {
        if (b.last_x() < x0 || b.x > x1 || b.last_y() < y0 || b.y > y1) return Verdict::outside;
        if (b.x >= x0 && b.last_x() <= x1 && b.y >= y0 && b.last_y() <= y1) return Verdict::inside;
        max_depth = std::max(max_depth, ++depth);
        return Verdict::partial;
    }
    void leave(const Block&) { --depth; }
    // The hole codes of an inside block: every code of the block that is a
    // hole (the block is inside, so all of them are accepted here).
    template <class Sink>
    void holes(const Block& b, Sink& out) {
        const u32 step = u32{1} << b.s0;
        for (u64 y = b.y; y <= b.last_y(); y += step)
            for (u64 x = b.x; x <= b.last_x(); x += step) {
                const u64 c = quadrel::codec::interleave(static_cast<u32>(x), static_cast<u32>(y));
                if (quadrel::lattice::is_hole(c)) out.push_back(c);
            }
    }
};

// Records what the emitter gives: every code, expanded, in order, and
// whether each run's count was its number of members.
struct Recorder {
    std::vector<u64> codes;
    bool counts_right = true;
    void push_back(u64 c) { codes.push_back(c); }
    void append_run(u64 lo, u64 hi, unsigned k, u64 r, u64 count) {
        u64 x = lo, members = 0;
        if (quadrel::lattice::next_member(x, k, r) && x <= hi) {
            for (;;) {
                codes.push_back(x);
                ++members;
                if (x == hi || !quadrel::lattice::member_after(x, k, r) || x > hi) break;
            }
        }
        counts_right &= members == count;
    }
};

// Accepts every cell whose axis codes lie in [x0, x1] x [y0, y1], hole
// values too, without `holes`: a block with a hole value on either axis is
// partial, and a partial chunk is given as the product of its offsets.
struct BoxProducts {
    u32 x0, x1, y0, y1;
    int depth = 0;

    Verdict classify(const Block& b) {
        if (b.last_x() < x0 || b.x > x1 || b.last_y() < y0 || b.y > y1) return Verdict::outside;
        if (b.is_cell()) return Verdict::inside;
        const u64 all = u64{1} << (b.top - b.s0);
        const int top = static_cast<int>(b.top) - 1;
        if (b.x >= x0 && b.last_x() <= x1 && b.y >= y0 && b.last_y() <= y1 &&
            quadrel::quadtree::valid_axis_values(b.x, top, b.s0) == all &&
            quadrel::quadtree::valid_axis_values(b.y, top, b.s0) == all)
            return Verdict::inside;
        ++depth;
        return Verdict::partial;
    }
    void leave(const Block&) { --depth; }
    void chunk_axes(const Block& b, quadrel::containers::AxisMask& lng, quadrel::containers::AxisMask& lat) const {
        for (u32 o = 0; o < 256; ++o) {
            const u64 x = u64{b.x} + (u64{o} << b.s0), y = u64{b.y} + (u64{o} << b.s0);
            if (x0 <= x && x <= x1) lng.words[o >> 6] |= u64{1} << (o & 63);
            if (y0 <= y && y <= y1) lat.words[o >> 6] |= u64{1} << (o & 63);
        }
    }
};

// Records the codes in the order given, products expanded, and whether
// they ascend.
struct ProductRecorder : Recorder {
    bool ascending = true;
    void push_back(u64 c) {
        ascending &= codes.empty() || codes.back() < c;
        codes.push_back(c);
    }
    void append_run(u64 lo, u64 hi, unsigned k, u64 r, u64 count) {
        ascending &= codes.empty() || codes.back() < lo;
        Recorder::append_run(lo, hi, k, r, count);
    }
    void append_product(const quadrel::containers::Chunk& ch, const u64* lng, const u64* lat) {
        std::vector<u64> cells;
        for (u32 x = 0; x < 256; ++x)
            for (u32 y = 0; y < 256; ++y)
                if ((lng[x >> 6] >> (x & 63) & 1) && (lat[y >> 6] >> (y & 63) & 1))
                    cells.push_back(ch.code(static_cast<u32>(quadrel::codec::interleave(x, y))));
        std::sort(cells.begin(), cells.end());
        ascending &= !cells.empty() && (codes.empty() || codes.back() < cells.front());
        codes.insert(codes.end(), cells.begin(), cells.end());
    }
};

// Boxes across chunk edges, beside the minute and second fields' holes
// (the bits above each box's window all ones, or not): the products and
// runs give every cell of the box, in ascending order.
void box_products_match_brute_force() {
    std::mt19937_64 rng(8);
    for (int trial = 0; trial < 80; ++trial) {
        const unsigned s0 = std::vector<unsigned>{11, 12, 13, 17, 20}[static_cast<std::size_t>(trial) % 5];
        const u32 window = u32{1} << (s0 + 10);
        auto base = [&]() {
            u32 b = static_cast<u32>(rng()) & ~(window - 1);
            if (rng() % 2) b |= 0x00780000u & ~(window - 1);  // the minute's top bits above the window
            if (rng() % 2) b |= 0x0001E000u & ~(window - 1);  // the second's
            return b;
        };
        const u32 bx = base(), by = base();
        auto pick = [&](u32 b) { return b + (static_cast<u32>(rng() % 1024) << s0); };
        u32 x0 = pick(bx), x1 = pick(bx), y0 = pick(by), y1 = pick(by);
        if (x0 > x1) std::swap(x0, x1);
        if (y0 > y1) std::swap(y0, y1);
        if (u64{x1 - x0} * (y1 - y0) > (u64{1} << (2 * s0 + 18))) y1 = y0 + (u32{255} << s0);
        BoxProducts c{x0, x1, y0, y1};
        ProductRecorder out;
        quadrel::Pacer pace(quadrel::NO_POLL);
        quadrel::quadtree::emit(c, out, pace, Block{0, 0, 32, s0});
        std::vector<u64> expected;
        for (u64 y = y0; y <= y1; y += u64{1} << s0)
            for (u64 x = x0; x <= x1; x += u64{1} << s0)
                expected.push_back(quadrel::codec::interleave(static_cast<u32>(x), static_cast<u32>(y)));
        std::sort(expected.begin(), expected.end());
        CHECK(out.ascending && out.codes == expected);
        CHECK(c.depth == 0 && out.counts_right);
    }
    ++check::passed;
}

void box_matches_brute_force() {
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        // Level 32 - s0 with few free bits, so brute force stays small: the
        // box lies in a small window of axis codes around a random base.
        const unsigned s0 = static_cast<unsigned>(rng() % 4) * 5 + 10;  // 10, 15, 20, 25
        const u32 base_x = static_cast<u32>(rng()) & ~((u32{1} << (s0 + 6)) - 1);
        const u32 base_y = static_cast<u32>(rng()) & ~((u32{1} << (s0 + 6)) - 1);
        auto pick = [&](u32 base) { return base + (static_cast<u32>(rng() % 64) << s0); };
        u32 x0 = pick(base_x), x1 = pick(base_x), y0 = pick(base_y), y1 = pick(base_y);
        if (x0 > x1) std::swap(x0, x1);
        if (y0 > y1) std::swap(y0, y1);
        BoxClassifier c{x0, x1, y0, y1};
        Recorder out;
        quadrel::Pacer pace(quadrel::NO_POLL);
        quadrel::quadtree::emit(c, out, pace, Block{0, 0, 32, s0});
        std::vector<u64> expected;
        for (u64 y = y0; y <= y1; y += u64{1} << s0)
            for (u64 x = x0; x <= x1; x += u64{1} << s0)
                expected.push_back(quadrel::codec::interleave(static_cast<u32>(x), static_cast<u32>(y)));
        std::sort(expected.begin(), expected.end());
        std::vector<u64> got = out.codes;
        std::sort(got.begin(), got.end());
        CHECK(got == expected);
        CHECK(c.depth == 0 && out.counts_right);
    }
    ++check::passed;
}

void blocks_know_their_ranges() {
    const Block whole = quadrel::quadtree::root(21);
    CHECK(whole.s0 == 11 && whole.lo() == 0 && whole.hi() == (~u64{0} & ~((u64{1} << 22) - 1)));
    const Block cell{0x12345800u, 0x0ABCD800u, 11, 11};
    CHECK(cell.is_cell() && cell.lo() == cell.hi());
    CHECK(cell.lo() == quadrel::codec::interleave(0x12345800u, 0x0ABCD800u));
    // Children come in ascending order of codes.
    const Block b{0, 0, 14, 11};
    u64 last = 0;
    bool first = true;
    for (unsigned dy = 0; dy < 2; ++dy)
        for (unsigned dx = 0; dx < 2; ++dx) {
            const Block ch = b.child(dx, dy);
            CHECK(first || ch.lo() > last);
            CHECK(ch.lo() >= b.lo() && ch.hi() <= b.hi());
            last = ch.hi();
            first = false;
        }
    CHECK(last == b.hi());
    ++check::passed;
}

}  // namespace

int main() {
    blocks_know_their_ranges();
    box_matches_brute_force();
    box_products_match_brute_force();
    return check::finish();
}
