// The word loops of bitmap_ops.hpp, each body written once and compiled for
// the baseline and for AVX2 (which brings POPCNT).
#include "core/containers/bitmap_ops.hpp"

#include <bit>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/array_codec.hpp"

namespace quadrel::containers::bitops {

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUADREL_BITOPS_FAST 1
#define QUADREL_TARGET_FAST __attribute__((target("avx2,popcnt")))
#else
#define QUADREL_BITOPS_FAST 0
#define QUADREL_TARGET_FAST
#endif

inline u64 masked(u32 w, u32 w0, u32 w1, u64 m0, u64 m1) noexcept {
    return (w == w0 ? m0 : ~u64{0}) & (w == w1 ? m1 : ~u64{0});
}

template <SetOp op>
[[gnu::always_inline]] inline u64 apply(u64 a, u64 b) noexcept {
    if constexpr (op == SetOp::union_) return a | b;
    if constexpr (op == SetOp::intersection) return a & b;
    if constexpr (op == SetOp::difference) return a & ~b;
    return a ^ b;
}

template <SetOp op>
[[gnu::always_inline]] inline u64 combine_body(const u64* a, const u64* b, u64* out, u32 w0, u32 w1, u64 m0,
                                               u64 m1) noexcept {
    u64 n = 0;
    if (w0 == w1) {
        const u64 v = apply<op>(a[w0], b[w0]) & m0 & m1;
        out[w0] = v;
        return static_cast<u64>(std::popcount(v));
    }
    out[w0] = apply<op>(a[w0], b[w0]) & m0;
    n += static_cast<u64>(std::popcount(out[w0]));
    for (u32 w = w0 + 1; w < w1; ++w) {
        const u64 v = apply<op>(a[w], b[w]);
        out[w] = v;
        n += static_cast<u64>(std::popcount(v));
    }
    out[w1] = apply<op>(a[w1], b[w1]) & m1;
    return n + static_cast<u64>(std::popcount(out[w1]));
}

[[gnu::always_inline]] inline u64 combine_any(SetOp op, const u64* a, const u64* b, u64* out, u32 w0, u32 w1,
                                              u64 m0, u64 m1) noexcept {
    switch (op) {
        case SetOp::union_: return combine_body<SetOp::union_>(a, b, out, w0, w1, m0, m1);
        case SetOp::intersection: return combine_body<SetOp::intersection>(a, b, out, w0, w1, m0, m1);
        case SetOp::difference: return combine_body<SetOp::difference>(a, b, out, w0, w1, m0, m1);
        case SetOp::symmetric_difference:
            return combine_body<SetOp::symmetric_difference>(a, b, out, w0, w1, m0, m1);
    }
    return 0;
}

[[gnu::always_inline]] inline u64 and_count_body(const u64* a, const u64* b, u32 w0, u32 w1, u64 m0, u64 m1,
                                                 bool stop) noexcept {
    u64 n = 0;
    for (u32 w = w0; w <= w1; ++w) {
        n += static_cast<u64>(std::popcount(a[w] & b[w] & masked(w, w0, w1, m0, m1)));
        if (stop && n != 0) return 1;
    }
    return n;
}

[[gnu::always_inline]] inline u64 count_body(const u64* a, u32 w0, u32 w1, u64 m0, u64 m1) noexcept {
    if (w0 == w1) return static_cast<u64>(std::popcount(a[w0] & m0 & m1));
    u64 n = static_cast<u64>(std::popcount(a[w0] & m0)) + static_cast<u64>(std::popcount(a[w1] & m1));
    for (u32 w = w0 + 1; w < w1; ++w) n += static_cast<u64>(std::popcount(a[w]));
    return n;
}

[[gnu::always_inline]] inline u32 span_starts_body(const u64* a, const u64* holes, u32 limit) noexcept {
    u32 n = 0;
    u64 carry = 0;  // the carry out of the word before
    for (u32 w = 0; w < kWords; w += 16) {
        for (u32 i = w; i < w + 16; ++i) {
            n += static_cast<u32>(std::popcount(span_start_bits(a[i], holes[i], carry)));
        }
        if (n > limit) return n;
    }
    return n;
}

[[gnu::always_inline]] inline u64 close_pairs_body(const u64* a, unsigned reach) noexcept {
    u64 pairs = 0;
    for (unsigned d = 1; d <= reach; ++d) {
        u64 carry = 0;  // the top d bits of the word before
        for (u32 i = 0; i < kWords; ++i) {
            const u64 before = (a[i] << d) | carry;  // bit j: position j - d set
            pairs += static_cast<u64>(std::popcount(a[i] & before));
            carry = a[i] >> (64 - d);
        }
    }
    return pairs;
}

// Every position written, the kept ones counted: no branch to mispredict
// on scattered positions.
[[gnu::always_inline]] inline u32 select_body(const u16* p, u32 n, const u64* bits, bool keep_set, u16* out) noexcept {
    u32 k = 0;
    for (u32 i = 0; i < n; ++i) {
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
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                           2, 3, 2, 3, 3, 4);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i lo = _mm256_and_si256(v, nibble);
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
        if (++pending_ == 8) flush();
    }
    QUADREL_TARGET_FAST u64 total() noexcept {
        flush();
        return static_cast<u64>(_mm256_extract_epi64(lanes_, 0)) + static_cast<u64>(_mm256_extract_epi64(lanes_, 1)) +
               static_cast<u64>(_mm256_extract_epi64(lanes_, 2)) + static_cast<u64>(_mm256_extract_epi64(lanes_, 3));
    }

private:
    QUADREL_TARGET_FAST void flush() noexcept {
        lanes_ = _mm256_add_epi64(lanes_, _mm256_sad_epu8(bytes_, _mm256_setzero_si256()));
        bytes_ = _mm256_setzero_si256();
        pending_ = 0;
    }
    __m256i lanes_, bytes_;
    unsigned pending_ = 0;
};

template <SetOp op>
QUADREL_TARGET_FAST inline __m256i apply256(__m256i a, __m256i b) noexcept {
    if constexpr (op == SetOp::union_) return _mm256_or_si256(a, b);
    if constexpr (op == SetOp::intersection) return _mm256_and_si256(a, b);
    if constexpr (op == SetOp::difference) return _mm256_andnot_si256(b, a);
    return _mm256_xor_si256(a, b);
}

// The whole words strictly between w0 and w1 four at a time, the rest one
// at a time.
template <SetOp op>
QUADREL_TARGET_FAST u64 combine_vec(const u64* a, const u64* b, u64* out, u32 w0, u32 w1, u64 m0,
                                    u64 m1) noexcept {
    if (w1 - w0 < 8) return combine_body<op>(a, b, out, w0, w1, m0, m1);
    out[w0] = apply<op>(a[w0], b[w0]) & m0;
    out[w1] = apply<op>(a[w1], b[w1]) & m1;
    u64 n = static_cast<u64>(std::popcount(out[w0])) + static_cast<u64>(std::popcount(out[w1]));
    VectorCount counted;
    u32 w = w0 + 1;
    for (; w + 4 <= w1; w += 4) {
        const __m256i v = apply256<op>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + w)),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + w)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + w), v);
        counted.add(v);
    }
    for (; w < w1; ++w) {
        out[w] = apply<op>(a[w], b[w]);
        n += static_cast<u64>(std::popcount(out[w]));
    }
    return n + counted.total();
}

QUADREL_TARGET_FAST u64 combine_fast(SetOp op, const u64* a, const u64* b, u64* out, u32 w0, u32 w1, u64 m0,
                                     u64 m1) noexcept {
    switch (op) {
        case SetOp::union_: return combine_vec<SetOp::union_>(a, b, out, w0, w1, m0, m1);
        case SetOp::intersection: return combine_vec<SetOp::intersection>(a, b, out, w0, w1, m0, m1);
        case SetOp::difference: return combine_vec<SetOp::difference>(a, b, out, w0, w1, m0, m1);
        case SetOp::symmetric_difference: return combine_vec<SetOp::symmetric_difference>(a, b, out, w0, w1, m0, m1);
    }
    return 0;
}

QUADREL_TARGET_FAST u64 and_count_fast(const u64* a, const u64* b, u32 w0, u32 w1, u64 m0, u64 m1,
                                       bool stop) noexcept {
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
                bytes[m][2 * j] = static_cast<std::uint8_t>(2 * lane);
                bytes[m][2 * j + 1] = static_cast<std::uint8_t>(2 * lane + 1);
                ++j;
            }
            for (; j < 8; ++j) bytes[m][2 * j] = bytes[m][2 * j + 1] = 0x80;
        }
    }
};
constexpr LanePacks kLanePacks;

// Eight positions at a time: the 32-bit halves of the words that hold
// their bits gathered, each lane's bit tested, and the kept lanes packed
// to the front by a byte shuffle (a whole vector stored, the count moved on).
QUADREL_TARGET_FAST u32 select_fast(const u16* p, u32 n, const u64* bits, bool keep_set, u16* out) noexcept {
    const int* halves = reinterpret_cast<const int*>(bits);
    const __m256i low5 = _mm256_set1_epi32(31), one = _mm256_set1_epi32(1);
    const u32 flip = keep_set ? 0 : 0xFF;
    u32 k = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i pv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m256i p32 = _mm256_cvtepu16_epi32(pv);
        const __m256i half = _mm256_i32gather_epi32(halves, _mm256_srli_epi32(p32, 5), 4);
        const __m256i bit = _mm256_sllv_epi32(one, _mm256_and_si256(p32, low5));
        const __m256i hit = _mm256_cmpeq_epi32(_mm256_and_si256(half, bit), bit);
        const u32 mask = static_cast<u32>(_mm256_movemask_ps(_mm256_castsi256_ps(hit))) ^ flip;
        const __m128i pack = _mm_load_si128(reinterpret_cast<const __m128i*>(kLanePacks.bytes[mask]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_shuffle_epi8(pv, pack));
        k += static_cast<u32>(std::popcount(mask));
    }
    return k + select_body(p + i, n - i, bits, keep_set, out + k);
}

QUADREL_TARGET_FAST u32 span_starts_fast(const u64* a, const u64* holes, u32 limit) noexcept {
    return span_starts_body(a, holes, limit);
}
QUADREL_TARGET_FAST u64 close_pairs_fast(const u64* a, unsigned reach) noexcept {
    return close_pairs_body(a, reach);
}
#endif

bool fast() noexcept {
#if QUADREL_BITOPS_FAST
    return arrays::active_isa() != arrays::Isa::portable;
#else
    return false;
#endif
}

}  // namespace

u64 combine(SetOp op, const u64* a, const u64* b, u64* out, u32 w0, u32 w1, u64 m0, u64 m1) noexcept {
#if QUADREL_BITOPS_FAST
    if (fast()) return combine_fast(op, a, b, out, w0, w1, m0, m1);
#endif
    return combine_any(op, a, b, out, w0, w1, m0, m1);
}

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

u32 span_starts(const u64* a, const u64* holes, u32 limit) noexcept {
#if QUADREL_BITOPS_FAST
    if (fast()) return span_starts_fast(a, holes, limit);
#endif
    return span_starts_body(a, holes, limit);
}

u64 close_pairs(const u64* a, unsigned reach) noexcept {
#if QUADREL_BITOPS_FAST
    if (fast()) return close_pairs_fast(a, reach);
#endif
    return close_pairs_body(a, reach);
}

u32 select(const u16* p, u32 n, const u64* bits, bool keep_set, u16* out) noexcept {
#if QUADREL_BITOPS_FAST
    if (fast()) return select_fast(p, n, bits, keep_set, out);
#endif
    return select_body(p, n, bits, keep_set, out);
}

}  // namespace quadrel::containers::bitops
