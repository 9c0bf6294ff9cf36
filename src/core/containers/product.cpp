// The product kind: the cells of one chunk whose longitude offset lies in
// one set and whose latitude offset lies in another, held as the two
// 256-bit masks: 64 bytes whatever the number of cells. A rectangle's cells
// in a chunk that its edges cross are one (holes too are whole rows and
// columns of a chunk), where spans would take one span per stretch of
// cells in position order: hundreds for a chunk cut by a meridian.
#include <bit>
#include <cstring>

#include "core/containers/chunk_product.hpp"
#include "core/containers/kinds.hpp"
#include "core/lattice.hpp"

namespace quadrel::containers::product {

namespace {

// Offsets in a mask, counted in one pass over its four words (std::popcount
// is a library call where the build does not assume the instruction, and
// every product read, built or checked counts its masks): each word's bits
// summed per byte as lattice::ones does, the four words' byte sums (at most
// 32 each) added, then summed in pairs into 16-bit lanes (up to 256 in all,
// one more than a byte holds) and the lanes by one multiply.
u64 ones(const u64* m) noexcept {
    u64 bytes = 0;
    for (int i = 0; i < 4; ++i) {
        u64 x = m[i];
        x -= (x >> 1) & 0x5555555555555555ull;
        x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
        bytes += (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    }
    const u64 lanes = (bytes & 0x00FF00FF00FF00FFull) + ((bytes >> 8) & 0x00FF00FF00FF00FFull);
    return (lanes * 0x0001000100010001ull) >> 48;
}

bool test(const u64* m, u32 o) noexcept { return (m[o >> 6] >> (o & 63)) & 1; }

u32 first_offset(const u64* m) noexcept {
    u32 i = 0;
    while (m[i] == 0) ++i;
    return (i << 6) | static_cast<u32>(std::countr_zero(m[i]));
}

u32 last_offset(const u64* m) noexcept {
    u32 i = 3;
    while (m[i] == 0) --i;
    return (i << 6) | (63u - static_cast<u32>(std::countl_zero(m[i])));
}

// The position of the cell at offsets x and y (each below 256): their bits
// interleaved, x on the even bits.
u32 spread8(u32 v) noexcept {
    v = (v | (v << 4)) & 0x0F0Fu;
    v = (v | (v << 2)) & 0x3333u;
    return (v | (v << 1)) & 0x5555u;
}
u32 position(u32 x, u32 y) noexcept { return spread8(x) | (spread8(y) << 1); }

// The bits of a word (an 8 x 8 block of cells, bit spread(x) | spread(y) << 1)
// folded onto one row (latitude bits cleared) or one column.
u64 fold_rows(u64 m) noexcept {
    m |= m >> 32;
    m |= m >> 8;
    return m | (m >> 2);
}
u64 fold_columns(u64 m) noexcept {
    m |= m >> 16;
    m |= m >> 4;
    return m | (m >> 1);
}

}  // namespace

bool fits(const Chunk& chunk) noexcept { return chunk.limit() == (u32{1} << kChunkBits); }

bool contains(const Container& c, u32 p) noexcept {
    return test(lng(c), gather8(p)) && test(lat(c), gather8(p >> 1));
}

u64 word(const Container& c, u32 w) noexcept { return product_word(lng(c), lat(c), w); }

void expand(const Container& c, u64* words) noexcept { product_words(lng(c), lat(c), words); }

Owned make_if_apart(const Chunk& chunk, const u64* lng_mask, const u64* lat_mask) {
    const u64 count = cells(lng_mask, lat_mask);
    if (count <= kProductMin) return nullptr;
    const u32 lo = first_position(lng_mask, lat_mask), hi = last_position(lng_mask, lat_mask);
    const u64 members = u64{hi} - lo + 1 - ChunkHoles(chunk).holes_in(lo, hi);
    return count < members ? make(chunk, lng_mask, lat_mask) : nullptr;
}

u64 cells(const u64* lng_mask, const u64* lat_mask) noexcept { return ones(lng_mask) * ones(lat_mask); }

// Position order is increasing in each offset with the other fixed.
u32 first_position(const u64* lng_mask, const u64* lat_mask) noexcept {
    return position(first_offset(lng_mask), first_offset(lat_mask));
}

u32 last_position(const u64* lng_mask, const u64* lat_mask) noexcept {
    return position(last_offset(lng_mask), last_offset(lat_mask));
}

Owned make(const Chunk& chunk, const u64* lng_mask, const u64* lat_mask) {
    Owned c = containers::make(Kind::product, kProductWords);
    std::memcpy(c->words(), lng_mask, 4 * sizeof(u64));
    std::memcpy(c->words() + 4, lat_mask, 4 * sizeof(u64));
    c->n = kProductWords;
    c->key = chunk.key;
    c->k = static_cast<std::uint8_t>(chunk.k);
    c->count = cells(lng_mask, lat_mask);
    c->lo = chunk.code(first_position(lng_mask, lat_mask));
    c->hi = chunk.code(last_position(lng_mask, lat_mask));
    return c;
}

namespace {

// The offsets of one word's cells on each axis (bytes), from its folds.
// Row bits spread(i) = {0, 1, 4, 5, 16, 17, 20, 21} and column bits
// 2 spread(i) = {0, 2, 8, 10, 32, 34, 40, 42} packed into bits 0..7.
u32 lng_byte(u64 m) noexcept {
    u64 x = fold_rows(m) & 0x330033u;
    x = (x | (x >> 2)) & 0x0F000Fu;
    return static_cast<u32>((x | (x >> 12)) & 0xFFu);
}
u32 lat_byte(u64 m) noexcept {
    u64 y = fold_columns(m) & 0x0000050500000505u;
    y = (y | (y >> 1)) & 0x0000030300000303u;
    y = (y | (y >> 6)) & 0x0000000F0000000Fu;
    return static_cast<u32>((y | (y >> 28)) & 0xFFu);
}

}  // namespace

bool word_is_product(u64 m) noexcept {
    using namespace product_detail;
    return kLngByte[lng_byte(m)] * kLatByte[lat_byte(m)] == m;
}

u64 axes_of_bits(const u64* words, u64* lng_mask, u64* lat_mask) noexcept {
    using namespace product_detail;
    for (u32 i = 0; i < 4; ++i) lng_mask[i] = lat_mask[i] = 0;
    u32 first = 0, last = kWords - 1;
    while (first < kWords && words[first] == 0) ++first;
    if (first == kWords) return 0;
    while (words[last] == 0) --last;
    if (!word_is_product(words[first]) || !word_is_product(words[last])) return 0;
    u64 column[32] = {}, row[32] = {};
    for (u32 yb = 0; yb < 32; ++yb) {
        const u64* r = words + (u32{kSpread5[yb]} << 1);
        u64 acc = 0;
        for (u32 xb = 0; xb < 32; ++xb) {
            const u64 m = r[kSpread5[xb]];
            column[xb] |= m;
            acc |= m;
        }
        row[yb] = acc;
    }
    for (u32 b = 0; b < 32; ++b) {
        lng_mask[b >> 3] |= u64{lng_byte(column[b])} << ((b & 7) * 8);
        lat_mask[b >> 3] |= u64{lat_byte(row[b])} << ((b & 7) * 8);
    }
    return cells(lng_mask, lat_mask);
}

u64 axes_of_positions(const u16* p, u32 n, u64* lng_mask, u64* lat_mask) noexcept {
    for (u32 i = 0; i < 4; ++i) lng_mask[i] = lat_mask[i] = 0;
    // The first two words' cells, as from bits.
    u32 looked = 0, i = 0;
    for (u32 w = u32{p[0]} >> 6; looked < 2;) {
        u64 m = 0;
        for (; i < n && (u32{p[i]} >> 6) == w; ++i) m |= u64{1} << (p[i] & 63);
        if (!word_is_product(m)) return 0;
        ++looked;
        if (i == n) break;
        w = u32{p[i]} >> 6;
    }
    for (u32 i = 0; i < n; ++i) {
        const u32 x = gather8(p[i]), y = gather8(u32{p[i]} >> 1);
        lng_mask[x >> 6] |= u64{1} << (x & 63);
        lat_mask[y >> 6] |= u64{1} << (y & 63);
        // The offsets of any part of a product span no more cells than it
        // has: scattered positions outgrow n after about sqrt(n) of them.
        if ((i & 63) == 63 && cells(lng_mask, lat_mask) > n) return 0;
    }
    return cells(lng_mask, lat_mask);
}

u64 count_range(const Container& c, u32 p0, u32 p1) noexcept {
    const u32 w0 = p0 >> 6, w1 = p1 >> 6;
    u64 n = 0;
    for (u32 w = w0; w <= w1; ++w) {
        u64 m = word(c, w);
        if (w == w0) m &= ~u64{0} << (p0 & 63);
        if (w == w1 && (p1 & 63) != 63) m &= (u64{1} << ((p1 & 63) + 1)) - 1;
        n += lattice::ones(m);
    }
    return n;
}

}  // namespace quadrel::containers::product

namespace quadrel::containers {

// A hole field lies on one axis: the longitude's minute and second fields
// on the even bits of a code, so on the even bits of a position and on the
// bits of a longitude offset, the latitude's on the odd ones. A field makes
// holes in the chunk when its bits above the positions are ones in the key
// (chunk.hpp); then a cell is a hole when its offset on the field's axis
// has the field's bits among the positions (none: the whole chunk).
bool product_holds_hole(const Chunk& chunk, const u64* lng, const u64* lat) noexcept {
    const unsigned shift = 2 * chunk.k;
    const u64 pos_mask = Chunk::position_mask(chunk.k);
    for (int f = 0; f < 4; ++f) {
        const u64 m = lattice::kFieldMask[f];
        if ((chunk.key & (m & ~pos_mask)) != (m & ~pos_mask)) continue;
        const u64 p = (m & pos_mask) >> shift;
        const bool latitude = (lattice::kFieldLowest[f] & 1u) != 0;
        const u64* axis = latitude ? lat : lng;
        u64 holes[4];
        offsets_with(gather8(latitude ? p >> 1 : p), holes);
        const u64 met = (axis[0] & holes[0]) | (axis[1] & holes[1]) | (axis[2] & holes[2]) | (axis[3] & holes[3]);
        if (met != 0) return true;
    }
    return false;
}

// from_bits finds the same masks in the bits of the cells (axes_of_bits),
// and then: more than kProductMin cells and fewer than the members from
// the first to the last make the product; all of them, with no hole among
// the cells, are one span, its full container; a hole among them is no
// span at all, so the product again.
Owned container_of_product(const Chunk& chunk, const u64* lng, const u64* lat) {
    const u64 count = product::cells(lng, lat);
    if (count <= kProductMin || !product::fits(chunk)) return nullptr;
    if (!product_holds_hole(chunk, lng, lat)) {
        const u32 lo = product::first_position(lng, lat), hi = product::last_position(lng, lat);
        if (count == u64{hi} - lo + 1 - ChunkHoles(chunk).holes_in(lo, hi))
            return full::make(chunk.code(lo), chunk.code(hi), chunk.k, chunk.residue(), count);
    }
    return product::make(chunk, lng, lat);
}

}  // namespace quadrel::containers
