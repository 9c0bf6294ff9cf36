// The lattice arithmetic against brute force: members, counts and the next
// and previous member of every stride near the hole fields; and the holes
// of a chunk, as chunk.hpp finds them from its masks, against the code-level
// test for every position. Standalone: prints "N passed, M failed".
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/containers/chunk.hpp"
#include "core/lattice.hpp"

using u64 = std::uint64_t;
using u32 = std::uint32_t;
namespace lattice = quadrel::lattice;
using quadrel::containers::Chunk;
using quadrel::containers::ChunkHoles;

namespace {

// Codes whose hole fields are nearly full, so that lattices of every stride
// meet holes within a few thousand steps: all field bits set except a few.
const u64 kNearHoles[] = {
    0,
    lattice::kAllFieldBits & ~(u64{1} << 26) & ~(u64{1} << 39),
    lattice::kAllFieldBits & ~(u64{1} << 38),
    (lattice::kAllFieldBits & ~lattice::kFieldMask[2]) | (u64{1} << 30) | (u64{1} << 32),
    (u64{0x5A} << 48) | (lattice::kFieldMask[0] & ~(u64{1} << 38)) | (lattice::kFieldMask[3] & ~(u64{1} << 27)),
    ~u64{0} - (u64{1} << 40),
};

const unsigned kStrides[] = {0, 1, 2, 11, 12, 13, 14, 16, 17, 19, 20, 22, 23, 30, 31};

// Brute force over the lattice points base + i * stride, i < n.
void lattice_against_brute_force(u64 base, unsigned k, u64 r) {
    const u64 s = lattice::stride_of(k);
    const std::size_t n = 3000;
    std::vector<u64> pts;
    u64 x = (base & ~lattice::low_mask(k)) | r;
    for (std::size_t i = 0; i < n; ++i) {
        pts.push_back(x);
        if (x > ~u64{0} - s) break;
        x += s;
    }
    std::vector<std::size_t> before(pts.size() + 1, 0);  // members among pts[0..i)
    for (std::size_t i = 0; i < pts.size(); ++i) before[i + 1] = before[i] + !lattice::is_hole(pts[i]);
    std::mt19937_64 rng(base ^ k);
    for (int t = 0; t < 200; ++t) {
        const std::size_t i = rng() % pts.size(), j = rng() % pts.size();
        const std::size_t lo = std::min(i, j), hi = std::max(i, j);
        CHECK(lattice::count_members(pts[lo], pts[hi], k, r) == before[hi + 1] - before[lo]);
        // next member at or above pts[lo] (within the window, when there is one)
        std::size_t m = lo;
        while (m < pts.size() && lattice::is_hole(pts[m])) ++m;
        u64 y = pts[lo];
        const bool found = lattice::next_member(y, k, r);
        if (m < pts.size()) CHECK(found && y == pts[m]);
        else CHECK(!found || y > pts.back());
        // previous member at or below pts[hi]
        std::size_t q = hi + 1;
        while (q > 0 && lattice::is_hole(pts[q - 1])) --q;
        u64 z = pts[hi];
        const bool found_prev = lattice::prev_member(z, k, r);
        if (q > 0) CHECK(found_prev && z == pts[q - 1]);
        else CHECK(!found_prev || z < pts.front());
        // a code off the lattice finds the same members as the point below it
        if (s > 1 && pts[lo] != ~u64{0}) {
            u64 w = pts[lo] + 1, v = pts[lo];
            const bool after = lattice::member_after(v, k, r);
            CHECK(after == lattice::next_member(w, k, r) && (!after || v == w));
        }
    }
    ++check::passed;
}

// Members of (k, r) in [0, h], digit by digit over all 64 bits with no
// shortcut: the reference for the whole count, whose top part the windows
// above cancel out of their differences.
u64 reference_count_up_to(u64 h, unsigned k, u64 r) {
    const u64 fixed = lattice::low_mask(k);
    bool alive[4] = {true, true, true, true};
    u64 total = 0;
    for (int i = 63; i >= 0; --i) {
        const u64 bit = u64{1} << i;
        const bool hb = (h & bit) != 0;
        int field = -1;
        for (int f = 0; f < 4; ++f)
            if (lattice::kFieldMask[f] & bit) field = f;
        const bool is_fixed = (bit & fixed) != 0, rb = (r & bit) != 0;
        if (hb && !(is_fixed && rb)) {
            u64 ways = 1;
            for (int j = 0; j < i; ++j) {
                const u64 b = u64{1} << j;
                if (!(b & fixed) && !(b & lattice::kAllFieldBits)) ways *= 2;
            }
            for (int f = 0; f < 4; ++f) {
                u64 all = 1;
                bool ones = true;
                for (int j = 0; j < i; ++j) {
                    const u64 b = u64{1} << j;
                    if (!(lattice::kFieldMask[f] & b)) continue;
                    if (b & fixed) ones &= (r & b) != 0;
                    else all *= 2;
                }
                ways *= (alive[f] && f != field && ones) ? all - 1 : all;
            }
            total += ways;
        }
        if (is_fixed && rb != hb) return total;
        if (field >= 0 && !hb) alive[field] = false;
    }
    return total + (((h & fixed) == r && !lattice::is_hole(h)) ? 1 : 0);
}

void test_count_against_reference() {
    std::mt19937_64 rng(11);
    for (unsigned k = 0; k < 32; ++k) {
        for (int t = 0; t < 480; ++t) {
            const u64 r = rng() & lattice::low_mask(k);
            u64 h = rng() >> (rng() % 64);
            // Bounds whose fields are full, one short of full or just one
            // of them full, and bounds on the lattice itself: where the
            // closed form of the fine strides and the digits of the coarse
            // ones each decide whether h's own prefix is a hole.
            switch (t % 8) {
                case 1: h |= lattice::kAllFieldBits; break;
                case 2: h = ~u64{0}; break;
                case 3: h |= lattice::kFieldMask[rng() % 4]; break;
                case 4: h = (h | lattice::kAllFieldBits) & ~(u64{1} << (26 + rng() % 20)); break;
                case 5: h = (h & ~lattice::low_mask(k)) | r; break;
                case 6: h = ((h | lattice::kFieldMask[rng() % 4]) & ~lattice::low_mask(k)) | r; break;
                default: break;
            }
            CHECK(lattice::count_up_to(h, k, r) == reference_count_up_to(h, k, r));
        }
    }
    ++check::passed;
}

void test_lattice_arithmetic() {
    for (u64 base : kNearHoles)
        for (unsigned k : kStrides)
            for (u64 r : {u64{0}, lattice::low_mask(k), lattice::low_mask(k) / 3}) lattice_against_brute_force(base, k, r);
    // The extremes of the code space.
    CHECK(lattice::count_members(0, ~u64{0}, 0, 0) == lattice::count_up_to(~u64{0}, 0, 0));
    u64 top = ~u64{0};  // a hole (every field full): the member below it
    CHECK(lattice::is_hole(top) && lattice::prev_member(top, 0, 0) && !lattice::is_hole(top));
    CHECK(lattice::count_members(top, ~u64{0}, 0, 0) == 1);
    u64 zero = 0;
    CHECK(lattice::next_member(zero, 5, 0) && zero == 0);
    u64 past = ~u64{0};
    CHECK(!lattice::member_after(past, 0, 0));
    ++check::passed;
}

// Every position of chunks near the hole fields, for every stride.
void test_chunk_holes() {
    std::mt19937_64 rng(3);
    for (u64 base : kNearHoles)
        for (unsigned k : kStrides) {
            const u64 r = k == 0 ? 0 : rng() & lattice::low_mask(k);
            const Chunk ch = Chunk::of((base & ~lattice::low_mask(k)) | r, k);
            const ChunkHoles holes(ch);
            const u32 limit = ch.limit();
            bool any = false;
            for (u32 p = 0; p < limit; ++p) any |= lattice::is_hole(ch.code(p));
            CHECK(!any || holes.any());
            for (u32 w = 0; w * 64 < limit; ++w) {
                u64 expect = 0;
                for (u32 j = 0; j < 64 && w * 64 + j < limit; ++j)
                    if (lattice::is_hole(ch.code(w * 64 + j))) expect |= u64{1} << j;
                const u64 in_chunk = limit - w * 64 >= 64 ? ~u64{0} : (u64{1} << (limit - w * 64)) - 1;
                CHECK((holes.word(w) & in_chunk) == expect);
            }
            for (int t = 0; t < 300; ++t) {
                const u32 p = static_cast<u32>(rng() % limit);
                CHECK(holes.is_hole(p) == lattice::is_hole(ch.code(p)));
                u32 q = p;
                while (q < limit && lattice::is_hole(ch.code(q))) ++q;
                CHECK(holes.next_member(p, limit) == q);
                u32 down = p;
                const bool found = holes.prev_member(down);
                u32 e = p + 1;
                while (e > 0 && lattice::is_hole(ch.code(e - 1))) --e;
                CHECK(found == (e > 0) && (!found || down == e - 1));
            }
            // Holes counted in ranges, against the lattice's own count of
            // members between the two codes.
            std::vector<u32> holes_before(limit + 1, 0);
            for (u32 p = 0; p < limit; ++p) holes_before[p + 1] = holes_before[p] + lattice::is_hole(ch.code(p));
            for (int t = 0; t < 300; ++t) {
                u32 a = static_cast<u32>(rng() % limit), b = static_cast<u32>(rng() % limit);
                if (t % 3 == 0) a = 0;
                if (t % 5 == 0) b = limit - 1;
                if (a > b) std::swap(a, b);
                CHECK(holes.holes_in(a, b) == holes_before[b + 1] - holes_before[a]);
                CHECK(b - a + 1 - holes.holes_in(a, b) ==
                      lattice::count_members(ch.code(a), ch.code(b), ch.k, ch.residue()));
            }
        }
    ++check::passed;
}

}  // namespace

int main() {
    test_lattice_arithmetic();
    test_count_against_reference();
    test_chunk_holes();
    return check::finish();
}
