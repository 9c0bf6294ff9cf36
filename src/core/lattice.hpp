// Lattice arithmetic behind the code set's containers: which codes of a
// lattice are members, how many lie in a range, and where the next and
// previous members are, all computed from the range's ends without visiting
// its codes.
//
// A lattice is a stride 4^k (k = 0..31) and a residue r < 4^k. Codes made
// at level L (1..31) are multiples of 4^(32-L): lattice (32 - L, 0); levels
// 0 and 32 and up keep every bit: lattice (0, 0).
//
// Holes. In a grid code the minute and second fields of both axes hold 0..59
// when an encoding makes them (a minute of 60 can come out of rounding;
// 61..63 never; seconds never reach 60). A code is a hole when any of these
// four 6-bit fields has its top four bits all ones (value 60..63):
//   longitude minute: axis bits 22..19 -> grid bits 44, 42, 40, 38
//   latitude minute:                     grid bits 45, 43, 41, 39
//   longitude second: axis bits 16..13 -> grid bits 32, 30, 28, 26
//   latitude second:                     grid bits 33, 31, 29, 27
// The members of lattice (k, r) in [lo, hi] are the codes x in [lo, hi] with
// x mod 4^k == r that are not holes. A range of members therefore bridges
// the values no encoding produces, and a whole degree square of one level is
// one range. A hole code is never a member of any lattice; a set stores it
// explicitly.
//
// The hole test is "all four of a field's bits set", so a field whose low
// bits lie below the stride (coarse levels) can only make holes when the
// residue sets those bits; for residue 0 it never does.
#pragma once

#include <bit>
#include <cstdint>

namespace quadrel::lattice {

using u64 = std::uint64_t;

inline constexpr u64 field_mask(unsigned lowest) noexcept {
    return (u64{1} << lowest) | (u64{1} << (lowest + 2)) | (u64{1} << (lowest + 4)) | (u64{1} << (lowest + 6));
}

// The four hole fields, by their lowest grid bit.
inline constexpr unsigned kFieldLowest[4] = {38, 39, 26, 27};
inline constexpr u64 kFieldMask[4] = {field_mask(38), field_mask(39), field_mask(26), field_mask(27)};
inline constexpr u64 kAllFieldBits = kFieldMask[0] | kFieldMask[1] | kFieldMask[2] | kFieldMask[3];

inline constexpr bool is_hole(u64 x) noexcept {
    return ((x & kFieldMask[0]) == kFieldMask[0]) | ((x & kFieldMask[1]) == kFieldMask[1]) |
           ((x & kFieldMask[2]) == kFieldMask[2]) | ((x & kFieldMask[3]) == kFieldMask[3]);
}

// The same test on one axis code: its minute (bits 22..17) or second field
// (bits 16..11) reads 60 to 63, i.e. that field's top four bits are ones.
inline constexpr bool axis_is_hole(std::uint32_t a) noexcept {
    return ((a >> 19) & 0xFu) == 0xFu || ((a >> 13) & 0xFu) == 0xFu;
}

inline constexpr u64 stride_of(unsigned k) noexcept { return u64{1} << (2 * k); }
inline constexpr u64 low_mask(unsigned k) noexcept { return stride_of(k) - 1; }

inline constexpr bool is_member(u64 x, unsigned k, u64 r) noexcept {
    return (x & low_mask(k)) == r && !is_hole(x);
}

// The lattice stride exponent for codes made at a level.
inline constexpr unsigned lattice_of_level(u64 level) noexcept {
    return (level == 0 || level >= 32) ? 0u : static_cast<unsigned>(32 - level);
}

// Lattices are nested (every stride divides the larger ones): two lattices
// share members iff their residues agree modulo the smaller stride, and then
// the coarser one is contained in the finer one.
inline constexpr bool compatible(unsigned k1, u64 r1, unsigned k2, u64 r2) noexcept {
    const u64 m = low_mask(k1 < k2 ? k1 : k2);
    return (r1 & m) == (r2 & m);
}

namespace detail {

// Of the hole fields that are all ones in x, the lowest bit of the highest
// one (jumping over it skips the most); 64 when x is not a hole.
inline constexpr unsigned full_field_lowest(u64 x) noexcept {
    unsigned best = 64;
    for (int f = 0; f < 4; ++f)
        if ((x & kFieldMask[f]) == kFieldMask[f] && (best == 64 || kFieldLowest[f] > best)) best = kFieldLowest[f];
    return best;
}

}  // namespace detail

// The smallest member of (k, r) at or above x; false when there is none.
inline constexpr bool next_member(u64& x, unsigned k, u64 r) noexcept {
    const u64 m = low_mask(k);
    u64 y = (x & ~m) | r;
    if (y < x) {
        if ((x & ~m) > ~u64{0} - stride_of(k)) return false;
        y += stride_of(k);
    }
    for (;;) {
        const unsigned p = detail::full_field_lowest(y);
        if (p == 64) {
            x = y;
            return true;
        }
        // Every code from y up to the next multiple of 2^q keeps that field
        // all ones (its bits at q and above are unchanged, those below q are
        // fixed by the residue); a field wholly below the stride is a hole
        // on the whole lattice.
        if (2 * k > p + 6) return false;
        const unsigned q = p > 2 * k ? p : 2 * k;
        const u64 top = y >> q;
        if (top == (~u64{0} >> q)) return false;
        y = ((top + 1) << q) | r;
    }
}

// The largest member of (k, r) at or below x; false when there is none.
inline constexpr bool prev_member(u64& x, unsigned k, u64 r) noexcept {
    const u64 m = low_mask(k);
    u64 y = (x & ~m) | r;
    if (y > x) {
        if ((x & ~m) == 0) return false;
        y -= stride_of(k);
    }
    for (;;) {
        const unsigned p = detail::full_field_lowest(y);
        if (p == 64) {
            x = y;
            return true;
        }
        if (2 * k > p + 6) return false;
        const unsigned q = p > 2 * k ? p : 2 * k;
        const u64 base = (y >> q) << q;
        if (base == 0) return false;
        y = base - stride_of(k) + r;
    }
}

// The member after x (x need not be a member); false when there is none.
inline constexpr bool member_after(u64& x, unsigned k, u64 r) noexcept {
    if (x == ~u64{0}) return false;
    u64 y = x + 1;
    if (!next_member(y, k, r)) return false;
    x = y;
    return true;
}

// Bits set, written out: std::popcount becomes a library call on processors
// without the instruction, and these counts run for every span counted.
inline constexpr unsigned ones(u64 x) noexcept {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<unsigned>((x * 0x0101010101010101ull) >> 56);
}

namespace detail {

// Completions of the bits below bit i (x equal to h above i, 0 at i) that
// are members: the free bits outside the hole fields, times, per field, all
// patterns of its free bits but the all-ones one when that would complete
// a hole (its bits above i all ones, its residue-fixed bits below i ones).
inline constexpr u64 completions(int i, const bool (&alive)[4], int field, u64 fixed, u64 r) noexcept {
    const u64 below = (u64{1} << i) - 1;
    u64 ways = u64{1} << ones(below & ~fixed & ~kAllFieldBits);
    for (int f = 0; f < 4; ++f) {
        const u64 fb = kFieldMask[f] & below;
        const u64 all = u64{1} << ones(fb & ~fixed);
        const bool can_be_hole = alive[f] && f != field && (fb & fixed & ~r) == 0;
        ways *= can_be_hole ? all - 1 : all;
    }
    return ways;
}

// Bits 26..45 of a code hold the four hole fields: bits 26..33 the two
// second fields (bits 26, 28, 30, 32 and 27, 29, 31, 33: the even and the
// odd bits of that byte), bits 34..37 none, bits 38..45 the two minute
// fields (the even and the odd bits of that byte likewise). So a byte of
// field bits is a hole when its even or its odd bits are all ones, and the
// 2^20 values of bits 26..45 that are no hole number 225 * 16 * 225.
constexpr bool field_byte_is_hole(u64 v) noexcept { return (v & 0x55u) == 0x55u || (v & 0xAAu) == 0xAAu; }

// Field bytes below v that are no hole, v = 0 .. 256.
constexpr auto kGoodBytesBelow = [] {
    struct Table {
        std::uint16_t below[257];
    } t{};
    for (u64 v = 0; v < 256; ++v) t.below[v + 1] = static_cast<std::uint16_t>(t.below[v] + !field_byte_is_hole(v));
    return t;
}();
inline constexpr u64 kGoodBytes = 225;                             // kGoodBytesBelow.below[256]
inline constexpr u64 kGoodMiddles = kGoodBytes * 16 * kGoodBytes;  // of the 2^20 values of bits 26..45
static_assert(kGoodBytesBelow.below[256] == kGoodBytes);

// Members of (k, r) in [0, h] for a stride that leaves the hole fields
// free (2k <= 26): each value of bits 26..45 that is no hole stands for the
// same 2^(26 - 2k) residues below it, so the members below h's bits 26..45
// are counted value by value of the bits above, then the bytes of the
// middle, and h's own middle adds the residues up to its low bits when it
// is no hole.
constexpr u64 count_up_to_free_fields(u64 h, unsigned k, u64 r) noexcept {
    const u64 per_middle = u64{1} << (26 - 2 * k);
    const u64 middle = (h >> 26) & 0xFFFFFu;
    const u64 minutes = middle >> 12, between = (middle >> 8) & 0xFu, seconds = middle & 0xFFu;
    const bool minutes_ok = !field_byte_is_hole(minutes);
    u64 middles_below = kGoodBytesBelow.below[minutes] * 16 * kGoodBytes;
    if (minutes_ok) middles_below += between * kGoodBytes + kGoodBytesBelow.below[seconds];
    u64 total = ((h >> 46) * kGoodMiddles + middles_below) * per_middle;
    const u64 low = h & ((u64{1} << 26) - 1);
    if (minutes_ok && !field_byte_is_hole(seconds) && low >= r) total += ((low - r) >> (2 * k)) + 1;
    return total;
}

}  // namespace detail

// Members of (k, r) in [0, h]. Where the stride leaves the hole fields free
// (4^13 and finer: levels 19 to 32, and level 0), in closed form
// (detail::count_up_to_free_fields).
// Otherwise digit by digit from the top: wherever h has a one that x may
// clear, every completion below is counted at once (detail::completions).
// The hole fields lie in bits 26..45, so above them each one of h stands
// for the same number of completions (one multiply), and below them the
// prefix decides (hole or not) and the rest is a plain count of residues.
// Fits in 64 bits: at most 2^64 * (15/16)^4 members.
inline constexpr u64 count_up_to(u64 h, unsigned k, u64 r) noexcept {
    if (2 * k <= 26) return detail::count_up_to_free_fields(h, k, r);
    const u64 fixed = low_mask(k);
    bool alive[4] = {true, true, true, true};  // field bits so far all ones
    u64 total = 0;
    int i = 63;
    if (2 * k <= 46) {
        total = (h >> 46) * detail::completions(46, alive, -1, fixed, r);
        i = 45;
    }
    for (; i >= 0; --i) {
        const u64 bit = u64{1} << i;
        const bool hb = (h & bit) != 0;
        int field = -1;
        if (bit & kAllFieldBits)
            for (int f = 0; f < 4; ++f)
                if (kFieldMask[f] & bit) field = f;
        const bool is_fixed = (bit & fixed) != 0;
        const bool xb_low = is_fixed ? (r & bit) != 0 : false;  // x's bit when it goes below h here
        if (hb && !(is_fixed && xb_low)) total += detail::completions(i, alive, field, fixed, r);
        if (is_fixed && xb_low != hb) return total;  // x's fixed bit below h's (counted) or above
        if (field >= 0 && !hb) alive[field] = false;
    }
    return total + (((h & fixed) == r && !is_hole(h)) ? 1 : 0);
}

// Members of (k, r) in [lo, hi] (lo <= hi).
inline constexpr u64 count_members(u64 lo, u64 hi, unsigned k, u64 r) noexcept {
    return count_up_to(hi, k, r) - (lo == 0 ? 0 : count_up_to(lo - 1, k, r));
}

}  // namespace quadrel::lattice
