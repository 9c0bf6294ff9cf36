// The offset masks of chunk_product.hpp against brute force: an axis mask
// read from sorted codes a stretch at a time, the offsets that have given
// bits, and whether a product's cells meet a hole position of their chunk
// (ChunkHoles decides each position); a product's count and ends from its
// masks. Standalone: prints "N passed, M failed".
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/codec.hpp"
#include "core/containers/chunk_product.hpp"
#include "core/lattice.hpp"

namespace ct = quadrel::containers;
using u64 = std::uint64_t;
using u32 = std::uint32_t;

namespace {

bool has(const u64* m, u32 o) { return (m[o >> 6] >> (o & 63)) & 1; }

// Offsets in stretches of random lengths with random gaps, stretches
// ending at word edges, single offsets, the whole range; read from codes
// that spread them as a level-21 longitude or latitude would be.
void axis_masks_match_their_offsets() {
    std::mt19937_64 rng(3);
    for (int trial = 0; trial < 2000; ++trial) {
        std::vector<u32> offsets;
        const u32 longest = std::vector<u32>{1, 2, 5, 64, 300}[static_cast<std::size_t>(trial) % 5];
        for (u32 o = static_cast<u32>(rng() % 70); o < 256;) {
            const u32 len = 1 + static_cast<u32>(rng() % longest);
            for (u32 i = 0; i < len && o < 256; ++i) offsets.push_back(o++);
            o += static_cast<u32>(rng() % 4);
        }
        if (offsets.empty()) offsets.push_back(255);
        for (const unsigned side : {0u, 1u}) {
            const unsigned s0 = 11;
            const u32 base = static_cast<u32>(rng()) & ~((u32{1} << (s0 + 8)) - 1);
            std::vector<u64> codes;
            for (u32 o : offsets) codes.push_back(quadrel::codec::spread(base | (o << s0)) << side);
            ct::AxisMask m;
            m.set_all(codes.data(), codes.size(), [&](u64 v) { return ct::gather8(v >> (2 * s0 + side)); });
            ct::AxisMask expected;
            for (u32 o : offsets) expected.words[o >> 6] |= u64{1} << (o & 63);
            for (int w = 0; w < 4; ++w) CHECK(m.words[w] == expected.words[w]);
            CHECK(m.count() == offsets.size());
        }
    }
    ++check::passed;
}

void offsets_with_their_bits() {
    for (u32 bits = 0; bits < 256; ++bits) {
        u64 m[4];
        ct::offsets_with(bits, m);
        for (u32 o = 0; o < 256; ++o) CHECK(has(m, o) == ((o & bits) == bits));
    }
    ++check::passed;
}

// Chunks of every stride near the hole fields, the fields' bits above the
// chunk all ones or not: some cell of the product is a hole exactly when
// ChunkHoles says so of one of its positions.
void products_meet_holes_as_their_positions_do() {
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 600; ++trial) {
        const unsigned k = static_cast<unsigned>(trial % 25);
        u64 code = rng();
        if (trial % 3 != 0) code |= quadrel::lattice::kAllFieldBits & ~(u64{1} << (26 + rng() % 20));
        const ct::Chunk ch = ct::Chunk::of(code, k);
        const ct::ChunkHoles holes(ch);
        u64 lng[4] = {}, lat[4] = {};
        const int n = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) {
            const u32 x = static_cast<u32>(rng() % 256), y = static_cast<u32>(rng() % 256);
            lng[x >> 6] |= u64{1} << (x & 63);
            lat[y >> 6] |= u64{1} << (y & 63);
        }
        bool any = false;
        for (u32 x = 0; x < 256; ++x)
            for (u32 y = 0; y < 256; ++y)
                if (has(lng, x) && has(lat, y)) any |= holes.is_hole(static_cast<u32>(quadrel::codec::interleave(x, y)));
        CHECK(ct::product_holds_hole(ch, lng, lat) == any);
    }
    ++check::passed;
}

// The count and the first and last cells of a product, from its masks,
// against the cells listed: every offset, none but one, random ones.
void products_count_and_end_as_their_cells() {
    std::mt19937_64 rng(9);
    for (int trial = 0; trial < 300; ++trial) {
        u64 lng[4], lat[4];
        for (int w = 0; w < 4; ++w) {
            lng[w] = trial % 3 == 0 ? ~u64{0} : rng() & rng();
            lat[w] = trial % 5 == 0 ? ~u64{0} : rng() | rng();
        }
        if (trial % 7 == 0) lng[0] = 1, lng[1] = lng[2] = lng[3] = 0;
        if ((lng[0] | lng[1] | lng[2] | lng[3]) == 0) lng[3] = u64{1} << 63;
        u64 count = 0;
        u32 first = ~u32{0}, last = 0;
        for (u32 x = 0; x < 256; ++x)
            for (u32 y = 0; y < 256; ++y)
                if (has(lng, x) && has(lat, y)) {
                    const u32 p = static_cast<u32>(quadrel::codec::interleave(x, y));
                    ++count;
                    first = std::min(first, p);
                    last = std::max(last, p);
                }
        CHECK(ct::product::cells(lng, lat) == count);
        CHECK(ct::product::first_position(lng, lat) == first && ct::product::last_position(lng, lat) == last);
    }
    ++check::passed;
}

}  // namespace

int main() {
    axis_masks_match_their_offsets();
    offsets_with_their_bits();
    products_meet_holes_as_their_positions_do();
    products_count_and_end_as_their_cells();
    return check::finish();
}
