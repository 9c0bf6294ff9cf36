// The word loops of bitmap_ops.hpp, each body written once and compiled for
// the baseline and for AVX2 (which brings POPCNT).
#include "core/containers/bitmap_ops.hpp"

#include <algorithm>
#include <bit>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/array_codec.hpp"
#include "core/containers/kinds.hpp"

namespace quadrel::containers::bitops {

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The target attribute is a GCC and Clang extension, so the AVX2 variants exist only on x86-64
// with one of those compilers; elsewhere fast() is false and the portable bodies do all the work.
#define QUADREL_BITOPS_FAST 1
// Set per function, so that the rest of the file still runs on a baseline processor. An
// always_inline body called from a function marked this way is compiled with AVX2 and POPCNT too,
// which is how one source body serves both variants.
#define QUADREL_TARGET_FAST __attribute__((target("avx2,popcnt")))
#else
#define QUADREL_BITOPS_FAST 0
#define QUADREL_TARGET_FAST
#endif

// The mask of word w: m0 for the first word, m1 for the last, all ones in between. With w0 == w1
// both apply: m0 = ~0 << 4 and m1 = 0xFF keep bits 4 to 7.
inline u64 masked(u32 w, u32 w0, u32 w1, u64 m0, u64 m1) noexcept {
    return (w == w0 ? m0 : ~u64{0}) & (w == w1 ? m1 : ~u64{0});
}

// The operation is fixed at compile time, so the loops that use it carry no switch. What falls
// through the three tests is the symmetric difference.
template <SetOp op>
[[gnu::always_inline]] inline u64 apply(u64 a, u64 b) noexcept {
    if constexpr (op == SetOp::union_) return a | b;
    if constexpr (op == SetOp::intersection) return a & b;
    if constexpr (op == SetOp::difference) return a & ~b;
    return a ^ b;
}

// Each word of a and b is read before the same word of out is written, so out may be a or b
// itself. Words outside [w0, w1] are left as they were.
template <SetOp op>
[[gnu::always_inline]] inline u64 combine_body(const u64* a, const u64* b, u64* out, u32 w0, u32 w1, u64 m0,
                                               u64 m1, u32& held) noexcept {
    u64 n = 0;
    u32 h = 0;
    for (u32 w = w0; w <= w1; ++w) {
        const u64 v = apply<op>(a[w], b[w]) & masked(w, w0, w1, m0, m1);
        out[w] = v;
        n += static_cast<u64>(std::popcount(v));
        // Tested after masking: a word whose only bits lie outside the range counts as zero.
        h += v != 0;
    }
    held = h;
    return n;
}

// Turns the run-time op into one of four instantiations, so that the choice is made once per call
// and not once per word.
[[gnu::always_inline]] inline u64 combine_any(SetOp op, const u64* a, const u64* b, u64* out, u32 w0, u32 w1,
                                              u64 m0, u64 m1, u32& held) noexcept {
    switch (op) {
        case SetOp::union_: return combine_body<SetOp::union_>(a, b, out, w0, w1, m0, m1, held);
        case SetOp::intersection: return combine_body<SetOp::intersection>(a, b, out, w0, w1, m0, m1, held);
        case SetOp::difference: return combine_body<SetOp::difference>(a, b, out, w0, w1, m0, m1, held);
        case SetOp::symmetric_difference:
            return combine_body<SetOp::symmetric_difference>(a, b, out, w0, w1, m0, m1, held);
    }
    return 0;
}

// The loop of combine_body with a single operand: mask, store, and count what was stored, not what
// was read.
[[gnu::always_inline]] inline u64 copy_count_body(const u64* a, u64* out, u32 w0, u32 w1, u64 m0, u64 m1,
                                                  u32& held) noexcept {
    u64 n = 0;
    u32 h = 0;
    for (u32 w = w0; w <= w1; ++w) {
        const u64 v = a[w] & masked(w, w0, w1, m0, m1);
        out[w] = v;
        n += static_cast<u64>(std::popcount(v));
        h += v != 0;
    }
    held = h;
    return n;
}

// No masks here: the first and last word count whole, so a caller with a range that cuts a word
// must not use it for that word.
[[gnu::always_inline]] inline u64 count_held_body(const u64* a, u32 w0, u32 w1, u32& held) noexcept {
    u64 n = 0;
    u32 h = 0;
    for (u32 w = w0; w <= w1; ++w) {
        n += static_cast<u64>(std::popcount(a[w]));
        h += a[w] != 0;
    }
    held = h;
    return n;
}

// With stop set the result is only 0 or 1, an answer to whether the two share a bit in the range;
// without it the result is the full count.
[[gnu::always_inline]] inline u64 and_count_body(const u64* a, const u64* b, u32 w0, u32 w1, u64 m0, u64 m1,
                                                 bool stop) noexcept {
    u64 n = 0;
    for (u32 w = w0; w <= w1; ++w) {
        n += static_cast<u64>(std::popcount(a[w] & b[w] & masked(w, w0, w1, m0, m1)));
        // n covers the masked words so far, so common bits outside the range cannot end the loop
        // early.
        if (stop && n != 0) return 1;
    }
    return n;
}

[[gnu::always_inline]] inline u64 count_body(const u64* a, u32 w0, u32 w1, u64 m0, u64 m1) noexcept {
    // A single word needs both masks at once. The sum below would count it twice, each time with
    // one mask missing.
    if (w0 == w1) return static_cast<u64>(std::popcount(a[w0] & m0 & m1));
    u64 n = static_cast<u64>(std::popcount(a[w0] & m0)) + static_cast<u64>(std::popcount(a[w1] & m1));
    // Strictly between the ends, which are already counted with their masks.
    for (u32 w = w0 + 1; w < w1; ++w) n += static_cast<u64>(std::popcount(a[w]));
    return n;
}

// Reads word w of either kind of operand. For a packed bitmap the mask bit is tested first, and
// the word's place in the payload is looked up only when the word is held; otherwise it reads as
// zero.
inline u64 word_of(Bits x, u32 w) noexcept {
    if (x.dense != nullptr) return x.dense[w];
    const Container& p = *x.packed;
    return (packed::mask(p)[w >> 6] >> (w & 63)) & 1 ? p.words()[packed::index_of(p, w)] : 0;
}

// The portable loop: every word of the range in turn.
[[gnu::always_inline]] inline u64 combine_bits_body(SetOp op, Bits a, Bits b, u64* out, u32 w0, u32 w1,
                                                    u32& held) noexcept {
    u64 count = 0;
    u32 h = 0;
    for (u32 w = w0; w <= w1; ++w) {
        // The qualified name picks the header's apply, which takes op at run time, and not the
        // template above.
        const u64 v = bitops::apply(op, word_of(a, w), word_of(b, w));
        out[w] = v;
        count += static_cast<u64>(std::popcount(v));
        h += v != 0;
    }
    held = h;
    return count;
}

// Two indexes run side by side: w is the word's number in the chunk, found from the mask, and k
// its place in the payload. A mask of 0b101 in mask word 1 gives w = 64 and then 66, while k moves
// on by one each time.
[[gnu::always_inline]] inline u64 and_packed_body(const Container& p, Bits other, bool invert, u64* out,
                                                  u32& empty) noexcept {
    // Xor with all ones complements the other operand, and xor with zero leaves it, so the loop
    // needs no branch on invert.
    const u64 flip = invert ? ~u64{0} : 0;
    const u64* held = p.words() + packed::kHead;
    u64 bits = 0;
    u32 zero = 0, k = 0;
    for (u32 i = 0; i < packed::kMaskWords; ++i)
        for (u64 m = packed::mask(p)[i]; m != 0; m &= m - 1, ++k) {
            const u32 w = (i << 6) | static_cast<u32>(std::countr_zero(m));
            const u64 v = held[k] & (word_of(other, w) ^ flip);
            // Stored even when zero: each result keeps the slot of its word in p, so p's mask
            // still describes out. The count in `empty` tells the caller how many slots hold
            // nothing.
            out[k] = v;
            bits += static_cast<u64>(std::popcount(v));
            zero += v == 0;
        }
    empty = zero;
    return bits;
}

// Builds each mask word from 64 comparisons without branching: bit j of mask[i] stands for word 64
// i + j.
[[gnu::always_inline]] inline u32 held_words_body(const u64* a, u64* mask) noexcept {
    u32 n = 0;
    for (u32 i = 0; i < kWords / 64; ++i) {
        u64 m = 0;
        for (u32 j = 0; j < 64; ++j) m |= u64{a[(i << 6) | j] != 0} << j;
        mask[i] = m;
        n += static_cast<u32>(std::popcount(m));
    }
    return n;
}

// The carry must pass through the words in ascending order, since a span may run on from one word
// into the next.
[[gnu::always_inline]] inline u32 span_starts_body(const u64* a, const u64* holes, u32 limit) noexcept {
    u32 n = 0;
    u64 carry = 0;  // the carry out of the word before
    for (u32 w = 0; w < kWords; w += 16) {
        for (u32 i = w; i < w + 16; ++i) {
            // With m = 0b1001 and holes 0b0110, m + (m | h) is 9 + 15 = 24, and only bit 0 comes
            // out as a start: one span across the holes. Without holes the sum is 9 + 9 = 18 and
            // bits 0 and 3 both start spans.
            n += static_cast<u32>(std::popcount(span_start_bits(a[i], holes[i], carry)));
        }
        // Looked at once in 16 words to keep the inner loop free of the test. The result can
        // therefore overshoot the limit, and a value above it means only "more than limit", not
        // the exact number.
        if (n > limit) return n;
    }
    return n;
}

// A word held right after another held one carries its spans on; a word
// not held between them breaks them. (Written out here rather than with
// packed::for_each_run, so that the loop is compiled with its caller's
// instruction set.) In a block that holds some of its words, bit j of
// `below` says whether the word before word j is held: the carry into a
// word is the top bit of the word stored before it, kept only then.
[[gnu::always_inline]] inline u32 packed_span_starts_body(const Container& p, u32 limit) noexcept {
    u32 n = 0;
    const u64* v = p.words() + packed::kHead;
    u64 top = 0;          // the top bit of the last word held so far
    u64 held_before = 0;  // 1 when the word before the block is held
    // The limit is tested between blocks of 64 words, so here too a result past it is not a full
    // count.
    for (u32 i = 0; i < packed::kMaskWords && n <= limit; ++i) {
        const u64 m = packed::mask(p)[i];
        // In a block held whole every word follows the one before it, so the carry passes straight
        // on without consulting the mask.
        if (m == ~u64{0}) {
            // `top` may stem from a word several places back. It counts only if the word just
            // before this block is held.
            u64 carry = top & held_before;
            for (u32 j = 0; j < 64; ++j) {
                n += static_cast<u32>(std::popcount(v[j] & ~((v[j] << 1) | carry)));
                carry = v[j] >> 63;
            }
            v += 64;
            top = carry;
            held_before = 1;
            continue;
        }
        // With m = 0b1011 and nothing held before the block, `below` is 0b10110: word 1 follows a
        // held word, while words 0 and 3 do not, so spans cannot run on into them.
        const u64 below = (m << 1) | held_before;
        for (u64 rest = m; rest != 0; rest &= rest - 1) {
            // `top` is 0 or 1, so the and also drops the higher bits of the shifted `below`.
            const u64 carry = top & (below >> std::countr_zero(rest));
            n += static_cast<u32>(std::popcount(*v & ~((*v << 1) | carry)));
            top = *v++ >> 63;
        }
        // Also right for an empty block: bit 63 is clear, so the next block takes no carry from
        // the old `top`.
        held_before = m >> 63;
    }
    return n;
}

// For each distance d the bitmap is and-ed with itself shifted up by d, and each bit left is one
// pair. For 0b1011 and reach 2, d = 1 finds (0, 1) and d = 2 finds (1, 3): two pairs.
[[gnu::always_inline]] inline u64 close_pairs_body(const u64* a, unsigned reach) noexcept {
    u64 pairs = 0;
    for (unsigned d = 1; d <= reach; ++d) {
        u64 carry = 0;  // the top d bits of the word before
        for (u32 i = 0; i < kWords; ++i) {
            const u64 before = (a[i] << d) | carry;  // bit j: position j - d set
            pairs += static_cast<u64>(std::popcount(a[i] & before));
            // Hands the top d bits to the next word, so that pairs across a word boundary count. d
            // starts at 1, which keeps the shift below 64.
            carry = a[i] >> (64 - d);
        }
    }
    return pairs;
}

// The positions of a word gather in a register (sorted positions come a
// word at a time), and the word takes them when the next word begins.
template <SetOp op>
[[gnu::always_inline]] inline Change apply_positions_body(const u16* p, u32 n, u64* out) noexcept {
    Change change;
    u32 i = 0;
    while (i < n) {
        const u32 w = u32{p[i]} >> 6;
        u64 m = 0;
        // Runs at least once, as p[i] gave w. Duplicates within the word merge in m, so a repeated
        // position toggles its bit only once in a symmetric difference.
        do m |= u64{1} << (p[i] & 63);
        while (++i < n && (u32{p[i]} >> 6) == w);
        const u64 before = out[w];
        u64 after;
        if constexpr (op == SetOp::union_) after = before | m;
        else if constexpr (op == SetOp::difference) after = before & ~m;
        else after = before ^ m;
        out[w] = after;
        // A signed difference, as bits may go as well as come. Toggling positions 1 and 3 in
        // 0b0110 gives 0b1100: one bit gained, one lost, a change of 0.
        change.bits += std::popcount(after) - std::popcount(before);
        // +1 when a zero word gains its first bit, -1 when a word loses its last, otherwise 0.
        // Adding these to the old counts keeps them right without a pass over the whole bitmap.
        change.words += static_cast<std::int32_t>(after != 0) - static_cast<std::int32_t>(before != 0);
    }
    return change;
}

// Chooses the loop for op once per call, as combine_any does.
[[gnu::always_inline]] inline Change apply_positions_any(SetOp op, const u16* p, u32 n, u64* out) noexcept {
    switch (op) {
        case SetOp::union_: return apply_positions_body<SetOp::union_>(p, n, out);
        case SetOp::difference: return apply_positions_body<SetOp::difference>(p, n, out);
        case SetOp::symmetric_difference: return apply_positions_body<SetOp::symmetric_difference>(p, n, out);
        // An intersection would have to clear words that no position falls in, which this loop
        // never visits. For it out is left untouched and the change is zero.
        case SetOp::intersection: break;
    }
    return {};
}

// Every position written, the kept ones counted: no branch to mispredict
// on scattered positions.
[[gnu::always_inline]] inline u32 select_body(const u16* p, u32 n, const u64* bits, bool keep_set, u16* out) noexcept {
    u32 k = 0;
    for (u32 i = 0; i < n; ++i) {
        // A position not kept is overwritten by the next one, since k moves on only for those
        // kept. k never passes i.
        out[k] = p[i];
        k += (((bits[p[i] >> 6] >> (p[i] & 63)) & 1) != 0) == keep_set;
    }
    return k;
}

#if QUADREL_BITOPS_FAST
// Bits set in each byte of v: each nibble's count from a table of the 16
// nibbles (two shuffles). A byte counts at most 8, so 31 such counts add
// up in a byte without overflow before the bytes of each lane are summed.
QUADREL_TARGET_FAST inline __m256i byte_counts(__m256i v) noexcept {
    // The table stands twice because the byte shuffle looks up within each 128-bit lane
    // separately.
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                           2, 3, 2, 3, 3, 4);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i lo = _mm256_and_si256(v, nibble);
    // There is no shift of single bytes: the 16-bit shift drags in bits of the neighbouring byte,
    // and the mask removes them. For the byte 0xB7 the nibbles 7 and 11 count 3 each, 6 in all.
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    return _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
}

// A population count of a stream of vectors: byte counts added up eight
// vectors at a time, then summed into 64-bit lanes.
class VectorCount {
public:
    QUADREL_TARGET_FAST VectorCount() noexcept : lanes_(_mm256_setzero_si256()), bytes_(_mm256_setzero_si256()) {}
    QUADREL_TARGET_FAST void add(__m256i v) noexcept {
        bytes_ = _mm256_add_epi8(bytes_, byte_counts(v));
        // Eight vectors add at most 64 to a byte, well below the 255 where it would wrap.
        if (++pending_ == 8) flush();
    }
    // The same, and the lanes that are zero counted too.
    QUADREL_TARGET_FAST void add_held(__m256i v) noexcept {
        const __m256i zero = _mm256_cmpeq_epi64(v, _mm256_setzero_si256());
        // A lane equal to zero compares to all ones, so its sign bit is set, and the four sign
        // bits come out as a 4-bit mask to count.
        empty_ += static_cast<u32>(std::popcount(static_cast<u32>(_mm256_movemask_pd(_mm256_castsi256_pd(zero)))));
        add(v);
    }
    // Zero lanes seen by add_held only. Callers add 4 per vector to their own tally and subtract
    // this at the end to get the words that are not zero.
    u32 empty() const noexcept { return empty_; }
    QUADREL_TARGET_FAST u64 total() noexcept {
        // Byte counts not yet summed must go into the lanes first, or up to seven vectors would be
        // missing from the total.
        flush();
        return static_cast<u64>(_mm256_extract_epi64(lanes_, 0)) + static_cast<u64>(_mm256_extract_epi64(lanes_, 1)) +
               static_cast<u64>(_mm256_extract_epi64(lanes_, 2)) + static_cast<u64>(_mm256_extract_epi64(lanes_, 3));
    }

private:
    QUADREL_TARGET_FAST void flush() noexcept {
        // The sum of absolute differences from zero adds the eight bytes of each 64-bit lane into
        // that lane.
        lanes_ = _mm256_add_epi64(lanes_, _mm256_sad_epu8(bytes_, _mm256_setzero_si256()));
        bytes_ = _mm256_setzero_si256();
        pending_ = 0;
    }
    // The true count so far is the sum of both: lanes_ holds what has been flushed, bytes_ what
    // came in since.
    __m256i lanes_, bytes_;
    // Vectors added to bytes_ since the last flush.
    unsigned pending_ = 0;
    u32 empty_ = 0;
};

template <SetOp op>
QUADREL_TARGET_FAST inline __m256i apply256(__m256i a, __m256i b) noexcept {
    if constexpr (op == SetOp::union_) return _mm256_or_si256(a, b);
    if constexpr (op == SetOp::intersection) return _mm256_and_si256(a, b);
    // This instruction complements its first operand, so the two are swapped to give a & ~b.
    if constexpr (op == SetOp::difference) return _mm256_andnot_si256(b, a);
    return _mm256_xor_si256(a, b);
}

// The whole words strictly between w0 and w1 four at a time, the rest one
// at a time.
template <SetOp op>
QUADREL_TARGET_FAST u64 combine_vec(const u64* a, const u64* b, u64* out, u32 w0, u32 w1, u64 m0, u64 m1,
                                    u32& held) noexcept {
    // Short ranges gain little from vectors, and w0 == w1 has to go this way: the separate writes
    // of the two ends below would apply one mask each to the same word. w0 must not exceed w1, as
    // the difference is unsigned.
    if (w1 - w0 < 8) return combine_body<op>(a, b, out, w0, w1, m0, m1, held);
    // The two masked ends are done apart, so that the loops between them need no masks.
    out[w0] = apply<op>(a[w0], b[w0]) & m0;
    out[w1] = apply<op>(a[w1], b[w1]) & m1;
    u64 n = static_cast<u64>(std::popcount(out[w0])) + static_cast<u64>(std::popcount(out[w1]));
    u32 h = (out[w0] != 0) + (out[w1] != 0);
    VectorCount counted;
    u32 w = w0 + 1;
    // Stops short of w1, which is already written. For w0 = 0 and w1 = 10 the vectors take words 1
    // to 4 and 5 to 8, and the single-word loop takes word 9.
    for (; w + 4 <= w1; w += 4) {
        const __m256i v = apply256<op>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + w)),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + w)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + w), v);
        counted.add_held(v);
        h += 4;
    }
    for (; w < w1; ++w) {
        out[w] = apply<op>(a[w], b[w]);
        n += static_cast<u64>(std::popcount(out[w]));
        h += out[w] != 0;
    }
    // h counted every vector lane as held; the zero ones come off here.
    held = h - counted.empty();
    return n + counted.total();
}

QUADREL_TARGET_FAST u64 combine_fast(SetOp op, const u64* a, const u64* b, u64* out, u32 w0, u32 w1, u64 m0,
                                     u64 m1, u32& held) noexcept {
    switch (op) {
        case SetOp::union_: return combine_vec<SetOp::union_>(a, b, out, w0, w1, m0, m1, held);
        case SetOp::intersection: return combine_vec<SetOp::intersection>(a, b, out, w0, w1, m0, m1, held);
        case SetOp::difference: return combine_vec<SetOp::difference>(a, b, out, w0, w1, m0, m1, held);
        case SetOp::symmetric_difference:
            return combine_vec<SetOp::symmetric_difference>(a, b, out, w0, w1, m0, m1, held);
    }
    return 0;
}

// The 64 words of block i (words 64 i to 64 i + 63) of an operand: a
// bitmap's own, a packed bitmap's payload where it holds all 64 (they lie
// in a row), or its words spread into `spread` (32-byte aligned; zero where
// not held).
QUADREL_TARGET_FAST inline const u64* block_of(Bits x, u32 i, u64* spread) noexcept {
    // Here and for a full packed block the result points into the operand itself, so callers only
    // read through it. Otherwise it points into `spread` and holds until that buffer is filled
    // again.
    if (x.dense != nullptr) return x.dense + (i << 6);
    const Container& p = *x.packed;
    const u64 m = packed::mask(p)[i];
    // ranks(p)[i] skips the payload words that belong to earlier blocks.
    const u64* src = p.words() + packed::kHead + packed::ranks(p)[i];
    if (m == ~u64{0}) return src;
    // The aligned store faults on a buffer that is not 32-byte aligned, hence the alignas at the
    // callers. Clearing comes first because the loop below writes only the held words.
    for (u32 j = 0; j < 64; j += 4) _mm256_store_si256(reinterpret_cast<__m256i*>(spread + j), _mm256_setzero_si256());
    for (u64 rest = m; rest != 0; rest &= rest - 1) spread[std::countr_zero(rest)] = *src++;
    return spread;
}

// A block of 64 words at a time, four words at a time; blocks that the
// range cuts go word by word.
template <SetOp op>
QUADREL_TARGET_FAST u64 combine_bits_vec(Bits a, Bits b, u64* out, u32 w0, u32 w1, u32& held) noexcept {
    VectorCount counted;
    u64 count = 0;
    u32 h = 0;
    // One buffer for each operand, since both may be packed and needed at the same time.
    alignas(32) u64 spread_a[64], spread_b[64], cut[64];
    for (u32 i = w0 >> 6; i <= (w1 >> 6); ++i) {
        // The part of block i inside the range: w0 = 10 and w1 = 130 give 10 to 63, 64 to 127 and
        // 128 to 130.
        const u32 lo = std::max(w0, i << 6), hi = std::min(w1, (i << 6) | 63);
        const u64* x = block_of(a, i, spread_a);
        const u64* y = block_of(b, i, spread_b);
        if (hi - lo != 63) {
            // The whole block aside, its part in the range kept.
            for (u32 j = 0; j < 64; ++j) cut[j] = apply<op>(x[j], y[j]);
            for (u32 w = lo; w <= hi; ++w) {
                // Only words of the range reach out, so its words on either side keep their
                // values.
                out[w] = cut[w & 63];
                count += static_cast<u64>(std::popcount(out[w]));
                h += out[w] != 0;
            }
            continue;
        }
        // The block lies whole in the range, so lo is its first word and x, y and o step together.
        u64* o = out + lo;
        for (u32 j = 0; j < 64; j += 4) {
            const __m256i v = apply256<op>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + j)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + j)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + j), v);
            counted.add_held(v);
        }
        h += 64;
    }
    held = h - counted.empty();
    return count + counted.total();
}

QUADREL_TARGET_FAST u64 combine_bits_fast(SetOp op, Bits a, Bits b, u64* out, u32 w0, u32 w1, u32& held) noexcept {
    switch (op) {
        case SetOp::union_: return combine_bits_vec<SetOp::union_>(a, b, out, w0, w1, held);
        case SetOp::intersection: return combine_bits_vec<SetOp::intersection>(a, b, out, w0, w1, held);
        case SetOp::difference: return combine_bits_vec<SetOp::difference>(a, b, out, w0, w1, held);
        case SetOp::symmetric_difference: return combine_bits_vec<SetOp::symmetric_difference>(a, b, out, w0, w1, held);
    }
    return 0;
}

// A block of 64 words of p at a time: where p holds all 64 they lie in a
// row and go four at a time against the other's block; else one by one.
QUADREL_TARGET_FAST u64 and_packed_fast(const Container& p, Bits other, bool invert, u64* out, u32& empty) noexcept {
    // The complement mask for the vector path; flip1 is the same for single words.
    const __m256i flip = invert ? _mm256_set1_epi64x(-1) : _mm256_setzero_si256();
    const u64 flip1 = invert ? ~u64{0} : 0;
    const u64* held = p.words() + packed::kHead;
    VectorCount counted;
    u64 bits = 0;
    u32 zero = 0, k = 0;
    alignas(32) u64 spread[64];
    for (u32 i = 0; i < packed::kMaskWords; ++i) {
        const u64 m = packed::mask(p)[i];
        // Nothing of p to combine, so the other operand's block need not be spread out; k stays
        // where it is, as the block has no payload.
        if (m == 0) continue;
        const u64* d = block_of(other, i, spread);
        if (m == ~u64{0}) {
            // Payload words k to k + 63 match words 0 to 63 of the other's block, one to one.
            for (u32 j = 0; j < 64; j += 4) {
                const __m256i v = _mm256_and_si256(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(held + k + j)),
                    _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + j)), flip));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k + j), v);
                counted.add_held(v);
            }
            k += 64;
            continue;
        }
        for (u64 rest = m; rest != 0; rest &= rest - 1, ++k) {
            const u64 v = held[k] & (d[std::countr_zero(rest)] ^ flip1);
            out[k] = v;
            bits += static_cast<u64>(std::popcount(v));
            zero += v == 0;
        }
    }
    // Zero words from the single-word path and from the vector path; each word went through
    // exactly one of them.
    empty = zero + counted.empty();
    return bits + counted.total();
}

// The shared body again, compiled here with POPCNT for its per-word counts.
QUADREL_TARGET_FAST Change apply_positions_fast(SetOp op, const u16* p, u32 n, u64* out) noexcept {
    return apply_positions_any(op, p, n, out);
}

QUADREL_TARGET_FAST u64 copy_count_fast(const u64* a, u64* out, u32 w0, u32 w1, u64 m0, u64 m1,
                                        u32& held) noexcept {
    // As in combine_vec, this also takes the case w0 == w1, where both masks fall on one word.
    if (w1 - w0 < 8) return copy_count_body(a, out, w0, w1, m0, m1, held);
    out[w0] = a[w0] & m0;
    out[w1] = a[w1] & m1;
    u64 n = static_cast<u64>(std::popcount(out[w0])) + static_cast<u64>(std::popcount(out[w1]));
    u32 h = (out[w0] != 0) + (out[w1] != 0);
    VectorCount counted;
    u32 w = w0 + 1;
    for (; w + 4 <= w1; w += 4) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + w));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + w), v);
        counted.add_held(v);
        h += 4;
    }
    for (; w < w1; ++w) {
        out[w] = a[w];
        n += static_cast<u64>(std::popcount(a[w]));
        h += a[w] != 0;
    }
    held = h - counted.empty();
    return n + counted.total();
}

QUADREL_TARGET_FAST u64 count_held_fast(const u64* a, u32 w0, u32 w1, u32& held) noexcept {
    VectorCount counted;
    u64 n = 0;
    u32 h = 0, w = w0;
    // The last word is included, as there is no mask to apply to it: words 0 to 3 make one full
    // vector.
    for (; w + 4 <= w1 + 1; w += 4) {
        counted.add_held(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + w)));
        h += 4;
    }
    for (; w <= w1; ++w) {
        n += static_cast<u64>(std::popcount(a[w]));
        h += a[w] != 0;
    }
    held = h - counted.empty();
    return n + counted.total();
}

QUADREL_TARGET_FAST u64 and_count_fast(const u64* a, const u64* b, u32 w0, u32 w1, u64 m0, u64 m1,
                                       bool stop) noexcept {
    // An early stop goes to the word loop, which can end at the first common bit; the vector count
    // is known only at the end.
    if (stop || w1 - w0 < 8) return and_count_body(a, b, w0, w1, m0, m1, stop);
    u64 n = static_cast<u64>(std::popcount(a[w0] & b[w0] & m0)) + static_cast<u64>(std::popcount(a[w1] & b[w1] & m1));
    VectorCount counted;
    u32 w = w0 + 1;
    for (; w + 4 <= w1; w += 4)
        counted.add(_mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + w)),
                                     _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + w))));
    for (; w < w1; ++w) n += static_cast<u64>(std::popcount(a[w] & b[w]));
    return n + counted.total();
}

QUADREL_TARGET_FAST u64 count_fast(const u64* a, u32 w0, u32 w1, u64 m0, u64 m1) noexcept {
    // Sends a single word to the body that applies both masks to it.
    if (w1 - w0 < 8) return count_body(a, w0, w1, m0, m1);
    u64 n = static_cast<u64>(std::popcount(a[w0] & m0)) + static_cast<u64>(std::popcount(a[w1] & m1));
    VectorCount counted;
    u32 w = w0 + 1;
    for (; w + 4 <= w1; w += 4) counted.add(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + w)));
    for (; w < w1; ++w) n += static_cast<u64>(std::popcount(a[w]));
    return n + counted.total();
}

// For each of the 256 masks of eight 16-bit lanes, the byte shuffle that
// packs the lanes of the mask's set bits to the front.
struct LanePacks {
    alignas(16) std::uint8_t bytes[256][16];
    constexpr LanePacks() : bytes{} {
        for (u32 m = 0; m < 256; ++m) {
            u32 j = 0;
            for (u32 lane = 0; lane < 8; ++lane) {
                if (!(m >> lane & 1)) continue;
                // A 16-bit lane is two bytes, moved together. Mask 0b101 keeps lanes 0 and 2, so
                // its shuffle begins 0, 1, 4, 5.
                bytes[m][2 * j] = static_cast<std::uint8_t>(2 * lane);
                bytes[m][2 * j + 1] = static_cast<std::uint8_t>(2 * lane + 1);
                ++j;
            }
            // A shuffle index with its top bit set writes a zero byte, so the lanes past the kept
            // ones come out as zero.
            for (; j < 8; ++j) bytes[m][2 * j] = bytes[m][2 * j + 1] = 0x80;
        }
    }
};
// Built at compile time: 256 shuffles of 16 bytes, 4 KiB in all.
constexpr LanePacks kLanePacks;

// Eight positions at a time: the 32-bit halves of the words that hold
// their bits gathered, each lane's bit tested, and the kept lanes packed
// to the front by a byte shuffle (a whole vector stored, the count moved on).
QUADREL_TARGET_FAST u32 select_fast(const u16* p, u32 n, const u64* bits, bool keep_set, u16* out) noexcept {
    // x86 is little-endian, so position p lies in 32-bit half p >> 5 at bit p & 31. Position 100
    // is bit 36 of word 1, which is bit 4 of half 3.
    const int* halves = reinterpret_cast<const int*>(bits);
    const __m256i low5 = _mm256_set1_epi32(31), one = _mm256_set1_epi32(1);
    // To keep the clear positions the 8-bit hit mask is inverted; the rest of the loop is the same
    // for both.
    const u32 flip = keep_set ? 0 : 0xFF;
    u32 k = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i pv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // Widened without sign, so that positions from 32768 up do not turn into negative indexes.
        const __m256i p32 = _mm256_cvtepu16_epi32(pv);
        const __m256i half = _mm256_i32gather_epi32(halves, _mm256_srli_epi32(p32, 5), 4);
        const __m256i bit = _mm256_sllv_epi32(one, _mm256_and_si256(p32, low5));
        // Comparing with `bit` fills the whole lane on a hit, which puts the answer in the sign
        // bit that the next step collects.
        const __m256i hit = _mm256_cmpeq_epi32(_mm256_and_si256(half, bit), bit);
        const u32 mask = static_cast<u32>(_mm256_movemask_ps(_mm256_castsi256_ps(hit))) ^ flip;
        const __m128i pack = _mm_load_si128(reinterpret_cast<const __m128i*>(kLanePacks.bytes[mask]));
        // All eight lanes are written but only the kept ones count; the next store begins right
        // after those and covers the rest.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_shuffle_epi8(pv, pack));
        k += static_cast<u32>(std::popcount(mask));
    }
    // Fewer than eight positions are left, and they go on from where the vectors stopped in both p
    // and out.
    return k + select_body(p + i, n - i, bits, keep_set, out + k);
}

// Four words at a time: the lanes equal to zero, from the signs of a
// comparison with zero.
QUADREL_TARGET_FAST u32 held_words_fast(const u64* a, u64* mask) noexcept {
    u32 n = 0;
    for (u32 i = 0; i < kWords / 64; ++i) {
        u64 empty = 0;
        for (u32 j = 0; j < 64; j += 4) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + (i << 6) + j));
            const __m256i zero = _mm256_cmpeq_epi64(v, _mm256_setzero_si256());
            // Each vector gives four bits, placed at j so that bit j belongs to word 64 i + j.
            empty |= static_cast<u64>(_mm256_movemask_pd(_mm256_castsi256_pd(zero))) << j;
        }
        mask[i] = ~empty;
        n += static_cast<u32>(std::popcount(~empty));
    }
    return n;
}

// The carry runs from word to word, so there is no vector loop here; the gain is in the population
// counts.
QUADREL_TARGET_FAST u32 span_starts_fast(const u64* a, const u64* holes, u32 limit) noexcept {
    return span_starts_body(a, holes, limit);
}
QUADREL_TARGET_FAST u32 packed_span_starts_fast(const Container& p, u32 limit) noexcept {
    return packed_span_starts_body(p, limit);
}
QUADREL_TARGET_FAST u64 close_pairs_fast(const u64* a, unsigned reach) noexcept {
    return close_pairs_body(a, reach);
}
#endif

// Any instruction set but the portable one selects the AVX2 variants, so active_isa must report
// such a set only where both AVX2 and POPCNT can run. It is asked on each call, so a change of the
// setting takes effect with the next one.
bool fast() noexcept {
#if QUADREL_BITOPS_FAST
    return arrays::active_isa() != arrays::Isa::portable;
#else
    return false;
#endif
}

}  // namespace

// Both variants must give the same out, the same count and the same held; the choice may change
// only the speed. The same goes for each function below.
u64 combine(SetOp op, const u64* a, const u64* b, u64* out, u32 w0, u32 w1, u64 m0, u64 m1, u32& held) noexcept {
#if QUADREL_BITOPS_FAST
    if (fast()) return combine_fast(op, a, b, out, w0, w1, m0, m1, held);
#endif
    return combine_any(op, a, b, out, w0, w1, m0, m1, held);
}

u64 combine_bits(SetOp op, Bits a, Bits b, u64* out, u32 w0, u32 w1, u32& held) noexcept {
#if QUADREL_BITOPS_FAST
    if (fast()) return combine_bits_fast(op, a, b, out, w0, w1, held);
#endif
    return combine_bits_body(op, a, b, out, w0, w1, held);
}

u64 and_packed(const Container& p, Bits other, bool invert, u64* out, u32& empty) noexcept {
#if QUADREL_BITOPS_FAST
    if (fast()) return and_packed_fast(p, other, invert, out, empty);
#endif
    return and_packed_body(p, other, invert, out, empty);
}

u64 copy_count(const u64* a, u64* out, u32 w0, u32 w1, u64 m0, u64 m1, u32& held) noexcept {
#if QUADREL_BITOPS_FAST
    if (fast()) return copy_count_fast(a, out, w0, w1, m0, m1, held);
#endif
    return copy_count_body(a, out, w0, w1, m0, m1, held);
}

u64 count_held(const u64* a, u32 w0, u32 w1, u32& held) noexcept {
#if QUADREL_BITOPS_FAST
    if (fast()) return count_held_fast(a, w0, w1, held);
#endif
    return count_held_body(a, w0, w1, held);
}

// With stop both variants run the same body, so callers get 0 or 1 either way.
u64 and_count(const u64* a, const u64* b, u32 w0, u32 w1, u64 m0, u64 m1, bool stop) noexcept {
#if QUADREL_BITOPS_FAST
    if (fast()) return and_count_fast(a, b, w0, w1, m0, m1, stop);
#endif
    return and_count_body(a, b, w0, w1, m0, m1, stop);
}

u64 count(const u64* a, u32 w0, u32 w1, u64 m0, u64 m1) noexcept {
#if QUADREL_BITOPS_FAST
    if (fast()) return count_fast(a, w0, w1, m0, m1);
#endif
    return count_body(a, w0, w1, m0, m1);
}

u32 held_words(const u64* a, u64* mask) noexcept {
#if QUADREL_BITOPS_FAST
    if (fast()) return held_words_fast(a, mask);
#endif
    return held_words_body(a, mask);
}

// Both variants check the limit at the same words, so even a count that stopped early is the same
// in both.
u32 span_starts(const u64* a, const u64* holes, u32 limit) noexcept {
#if QUADREL_BITOPS_FAST
    if (fast()) return span_starts_fast(a, holes, limit);
#endif
    return span_starts_body(a, holes, limit);
}

u32 packed_span_starts(const Container& p, u32 limit) noexcept {
#if QUADREL_BITOPS_FAST
    if (fast()) return packed_span_starts_fast(p, limit);
#endif
    return packed_span_starts_body(p, limit);
}

u64 close_pairs(const u64* a, unsigned reach) noexcept {
#if QUADREL_BITOPS_FAST
    if (fast()) return close_pairs_fast(a, reach);
#endif
    return close_pairs_body(a, reach);
}

Change apply_positions(SetOp op, const u16* p, u32 n, u64* out) noexcept {
#if QUADREL_BITOPS_FAST
    if (fast()) return apply_positions_fast(op, p, n, out);
#endif
    return apply_positions_any(op, p, n, out);
}

// The variants agree on the returned number of positions and on their order. What lies in out past
// that number may differ, so callers must not read it.
u32 select(const u16* p, u32 n, const u64* bits, bool keep_set, u16* out) noexcept {
#if QUADREL_BITOPS_FAST
    if (fast()) return select_fast(p, n, bits, keep_set, out);
#endif
    return select_body(p, n, bits, keep_set, out);
}

}  // namespace quadrel::containers::bitops
