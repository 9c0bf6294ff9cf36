// The quadtree emitter against a brute-force enumeration: a classifier that
// accepts the cells of a box of axis codes (and, through `holes`, the hole
// cells of the box whose minute reads 60) must give exactly those codes, in
// ascending order, as runs and single codes.
// Standalone: prints "N passed, M failed".
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/lattice.hpp"
#include "core/codec.hpp"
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
    return check::finish();
}
