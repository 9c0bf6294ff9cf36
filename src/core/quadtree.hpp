// The quadtree emitter: the codes of one level that a classifier accepts,
// emitted in ascending order, by descending the hierarchy of aligned blocks
// of cells from the whole grid down to single cells. A block the classifier
// calls inside becomes one run of the code set, a block it calls outside is
// dropped, and only partial blocks descend, so the work and the output grow
// with the boundary of what is accepted, not with its area.
//
// Blocks. At a level whose lowest kept axis bit is s0 (s0 = 32 - level for
// levels 1 to 31, 0 for level 0 and from 32 up), a block is the set of cells
// whose two axis codes agree with (x, y) on every bit from 31 down to `top`:
//
//   axis code bit   31 ...... top | top-1 ...... s0 | s0-1 ... 0
//                   fixed: x or y | free             | zero
//
// top = 32 is the whole grid, top = s0 a single cell. The four children of a
// block are the blocks one bit down, in the order of their codes: the digit
// at axis bit top-1 is (latitude bit, longitude bit), and the latitude bit
// lands on the higher grid bit, so (y0, x0) < (y0, x1) < (y1, x0) < (y1, x1).
// A block's codes are one aligned range of grid codes, [lo, hi], and its
// cells are the members of the level's lattice in it (lattice.hpp), plus
// the hole codes in it that are cells of the level (minute 60, see below).
//
// Holes. A run holds the members of its lattice, which leave out the hole
// codes (a minute or second field of 60 to 63). One of them is a real cell:
// the minute of 60 that rounding gives just below a whole degree (axis code
// minute 60, second 0, fraction 0 at levels 13 and finer, see codec.hpp).
// So for an inside block the classifier is also asked for the hole codes
// of that block it accepts (`holes`); those below the block's first member
// go to the sink before its run, the others after it, inside the run's
// range, where the sink takes them (CodeSet::Appender does). They stream
// to the sink as the classifier finds them, never gathered: an inside
// block of the whole world at level 32 has about 10^11 of them. A sink
// that only counts (add_holes) takes their number instead, which the
// classifier works out from the block's two axis ranges. A classifier
// that knows its hole codes may instead call a block that holds any of
// them partial: the descent then reaches them in code order, block by
// block, with the rest of their chunks.
//
// A classifier C provides
//   Verdict classify(const Block& b);   // for every block visited
//   void leave(const Block& b);         // after the children of a block it
//                                       // called partial (to pop state)
// and optionally
//   template <class Sink> void holes(const Block& b, Sink& out);
//                                       // after an inside block's run: its
//                                       // accepted hole codes, ascending (a
//                                       // classifier without it accepts no
//                                       // hole code in a block it calls
//                                       // inside)
//   template <class Sink> void count_holes(const Block& b, Sink& out);
//                                       // for a counting sink (one with
//                                       // add_holes): the same hole codes,
//                                       // as out.add_holes(b, codes,
//                                       // chunks), `chunks` the chunks
//                                       // they lie in when b holds whole
//                                       // chunks (else 0)
//   void chunk_axes(const Block& b, containers::AxisMask& lng, containers::AxisMask& lat);
//                                       // for a partial block of one chunk
//                                       // (256 x 256 cells) whose accepted
//                                       // codes are the cells of a set of
//                                       // longitude offsets and a set of
//                                       // latitude offsets (both not empty):
//                                       // those two sets, instead of a
//                                       // descent cell by cell.
// A single cell (top == s0) must be called inside or outside; inside then
// emits that one code (holes are not asked for: the code is emitted as is).
//
// A sink provides push_back(code) and append_run(lo, hi, k, r, count) with
// the meaning of CodeSet::Appender (count 0: not known), and append_product
// (chunk, lng, lat) where the classifier gives chunks as products. A sink
// that counts instead of storing (the size check before a large result is
// built) works with the same classifier.
#pragma once

#include <cassert>
#include <concepts>
#include <cstdint>

#include "core/codec.hpp"
#include "core/containers/chunk_product.hpp"
#include "core/lattice.hpp"
#include "core/poll.hpp"

namespace quadrel::quadtree {

enum class Verdict : std::uint8_t { outside, inside, partial };

struct Block {
    std::uint32_t x, y;  // axis codes of the block's first cell
    unsigned top;        // axis bits top-1 .. s0 are free; 32 is the whole grid
    unsigned s0;         // the level's lowest kept axis bit

    bool is_cell() const noexcept { return top == s0; }
    // The free part of an axis code: bits top-1 .. s0.
    std::uint32_t free_mask() const noexcept {
        const std::uint32_t below_top = top >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << top) - 1;
        return below_top & ~((std::uint32_t{1} << s0) - 1);
    }
    std::uint32_t last_x() const noexcept { return x | free_mask(); }
    std::uint32_t last_y() const noexcept { return y | free_mask(); }
    std::uint64_t lo() const noexcept { return codec::spread(x) | (codec::spread(y) << 1); }
    // The members of the level's lattice in the block: a code is a hole
    // when either of its axis codes is, so the count is a product.
    std::uint64_t members() const noexcept;
    std::uint64_t hi() const noexcept { return codec::spread(last_x()) | (codec::spread(last_y()) << 1); }
    // Child (dx, dy), each 0 or 1; top > s0.
    Block child(unsigned dx, unsigned dy) const noexcept {
        const unsigned t = top - 1;
        return {x | (dx << t), y | (dy << t), t, s0};
    }
};

// Valid axis values (no minute or second field of 60 to 63) in the aligned
// block of axis bits b..0 around `base`, at a level whose lowest kept bit
// is s0 (the bits below it are zero). A field (its top four bits: 22..19
// for the minute, 16..13 for the second) can only be full when its bits
// above b are all ones in base and none of its bits lies below s0; then
// its bits in the block are fixed, the others free.
constexpr std::uint64_t valid_axis_values(std::uint32_t base, int b, unsigned s0) noexcept {
    const int nfree = b >= static_cast<int>(s0) ? b - static_cast<int>(s0) + 1 : 0;
    const std::uint64_t below = (std::uint64_t{1} << s0) - 1;
    const std::uint64_t block = b >= static_cast<int>(s0) ? ((std::uint64_t{2} << b) - 1) & ~below : 0;
    const std::uint64_t above = ~(block | below);
    constexpr std::uint64_t kFields[2] = {0xFu << 19, 0xFu << 13};
    int fixed_in[2] = {0, 0};
    bool possible[2] = {false, false};
    std::uint64_t holes = 0;
    for (int f = 0; f < 2; ++f) {
        const std::uint64_t m = kFields[f];
        possible[f] = (base & m & above) == (m & above) && (m & below) == 0;
        fixed_in[f] = static_cast<int>(lattice::ones(m & block));
        if (possible[f]) holes += std::uint64_t{1} << (nfree - fixed_in[f]);
    }
    const std::uint64_t both =
        possible[0] && possible[1] ? std::uint64_t{1} << (nfree - fixed_in[0] - fixed_in[1]) : 0;
    return (std::uint64_t{1} << nfree) - holes + both;
}

inline std::uint64_t Block::members() const noexcept {
    const int b = static_cast<int>(top) - 1;
    return valid_axis_values(x, b, s0) * valid_axis_values(y, b, s0);
}

// The lowest kept axis bit of a level.
constexpr unsigned lowest_kept_bit(std::uint64_t level) noexcept {
    return (level == 0 || level >= 32) ? 0u : static_cast<unsigned>(32 - level);
}

// The whole grid at a level.
constexpr Block root(std::uint64_t level) noexcept { return {0, 0, 32, lowest_kept_bit(level)}; }

namespace detail {

template <class C, class Sink>
concept HasHoles = requires(C& c, const Block& b, Sink& s) { c.holes(b, s); };

template <class C, class Sink>
concept ProductChunks = requires(C& c, const Block& b, containers::AxisMask& m, Sink& s) {
    c.chunk_axes(b, m, m);
    s.append_product(containers::Chunk{}, m.words, m.words);
};

// Passes the hole codes of an inside block on to the sink, and the
// block's run before the first of them that lies above its first member.
template <class Sink>
struct AroundRun {
    Sink& out;
    const Block& b;
    std::uint64_t first;  // the block's first member
    bool pending;         // its run not yet given (false: it has no member)
    void push_back(std::uint64_t code) {
        if (pending && code >= first) run();
        out.push_back(code);
    }
    void run() {
        out.append_run(b.lo(), b.hi(), b.s0, 0, b.members());
        pending = false;
    }
};

template <class C, class Sink>
concept CountsHoles = requires(C& c, const Block& b, Sink& s) {
    s.add_holes(b, 0.0, 0.0);
    c.count_holes(b, s);
};

template <class C, class Sink>
void emit_inside(C& c, Sink& out, const Block& b) {
    std::uint64_t first = b.lo();
    const bool members = lattice::next_member(first, b.s0, 0) && first <= b.hi();
    AroundRun<Sink> around{out, b, first, members};
    if constexpr (CountsHoles<C, Sink>) {
        if (members) around.run();
        c.count_holes(b, out);
    } else if constexpr (HasHoles<C, AroundRun<Sink>>) {
        c.holes(b, around);
    }
    if (around.pending) around.run();
}

template <class C, class Sink>
void descend(C& c, Sink& out, Pacer& pace, const Block& b) {
    pace.advance();
    switch (c.classify(b)) {
        case Verdict::outside:
            return;
        case Verdict::inside:
            if (b.is_cell()) out.push_back(b.lo());
            else emit_inside(c, out, b);
            return;
        case Verdict::partial:
            assert(!b.is_cell());  // a cell is inside or outside
            if (b.is_cell()) return;
            break;
    }
    if constexpr (ProductChunks<C, Sink>) {
        if (b.top == b.s0 + containers::kChunkBits / 2) {
            containers::AxisMask lng, lat;
            c.chunk_axes(b, lng, lat);
            out.append_product(containers::Chunk::of(b.lo(), b.s0), lng.words, lat.words);
            pace.advance(containers::kWords);  // at most the chunk's bits, where the product is not its container
            c.leave(b);
            return;
        }
    }
    for (unsigned dy = 0; dy < 2; ++dy)
        for (unsigned dx = 0; dx < 2; ++dx) descend(c, out, pace, b.child(dx, dy));
    c.leave(b);
}

}  // namespace detail

// Emits the accepted codes under `start` (the whole grid by default) in
// ascending order. The pacer counts one unit per block visited.
template <class C, class Sink>
void emit(C& classifier, Sink& out, Pacer& pace, const Block& start) {
    detail::descend(classifier, out, pace, start);
}

}  // namespace quadrel::quadtree
