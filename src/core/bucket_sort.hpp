// Sorting items by a 64-bit key, most significant bits first, in two
// stages: deals through memory into buckets that fit in the caches, then
// each bucket sorted within the caches. The sort of codes (code_sort.cpp)
// and the sort of probes with their positions (code_lookup.cpp) use it.
//
// Survey. One pass over the items finds whether they are in order already,
// the highest bit in which any two keys differ, and how many keys fall in
// each of 2^11 buckets by their top 11 bits (what the first deal of keys
// that differ in their top bit needs). Items in order, or all of one key,
// are handed on as they are.
//
// Deal through memory. The items are counted (unless the survey did it)
// and dealt into up to 2^11 buckets by the bits from the highest differing
// one down, enough for a few hundred items a bucket. Each item goes to its
// bucket's line of 64 bytes in a small buffer; a full line goes to the
// destination in one store that bypasses the caches, so the scattered
// writes of a deal cost one memory transfer a line instead of a read and a
// write a line, and what stays open is 2^11 lines (128 KiB, in cache), not
// 2^11 places scattered over the destination's pages.
//
// Deal in cache. A bucket (up to kInCache items) is dealt once more, from
// its highest differing bit down, into 2^12 sub-buckets at most: about half
// an item a sub-bucket. The few items that share a sub-bucket are then put
// in place by one insertion pass over the whole bucket, which moves each
// item at most past the others of its sub-bucket (or by emit.insert where
// emit has one: the distinct codes drop their repeats in that same pass).
// Where some sub-bucket
// holds more than kDisorder items (repeats, or keys that differ only in
// their low bits), those sub-buckets are sorted on their own first, so that
// the pass stays linear. A bucket beyond kInCache items is dealt through
// memory again, by its own differing bits.
//
// Sorted stretches go to `emit(const T* p, size_t n)` in ascending order of
// keys, bucket after bucket: pointers into a cache-sized buffer, or into the
// source, the destination or a spare array where a stretch was in order
// already. A stretch in the destination, or in the source when that is
// writable, lies at or beyond the number of items handed on before it, and
// every item of either array below that number has been read: emit may
// write there, up to the end of the stretch it is given (the distinct codes
// are copied down into the array that will hold them).
//
// The source may change while it is read (another thread writing to an
// array while the interpreter lock is free): what is dealt is then some
// items, each read once, never more than a bucket's room; emit still gets
// each bucket's items in order, but buckets out of order among themselves
// are its business (the distinct codes drop what is not above the last).
//
// Interrupts: the pacer is told of every chunk of items passed over and of
// every bucket sorted; a check that throws abandons the sort, the scratch
// arrays are freed and the destination's contents are unspecified.
//
// Memory: the destination (n items, given or allocated here) and, when the
// source may not be written and some bucket is beyond kInCache items, an
// array as large as the largest such bucket; a few hundred kilobytes of
// buffers besides.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/poll.hpp"
#include "core/scratch.hpp"

namespace quadrel::bucket_sort {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

inline u64 key(u64 x) noexcept { return x; }

// A probe: a code and the position it came from (aligned so that four
// fill a line of 64 bytes).
struct alignas(16) Probe {
    u64 code;
    u64 at;
};
inline u64 key(const Probe& p) noexcept { return p.code; }

inline constexpr unsigned kDealBits = 11;        // buckets of a deal through memory, at most 2^11
inline constexpr std::size_t kPerBucket = 256;   // items a deal aims for in a bucket, at least
inline constexpr std::size_t kInCache = 8192;    // items a bucket sorts within the caches, at most
inline constexpr unsigned kCacheBits = 12;       // sub-buckets of a deal in cache, at most 2^12
inline constexpr std::size_t kInsertion = 16;    // up to this many items, insertion alone
inline constexpr std::size_t kDisorder = 31;     // items of one sub-bucket that the insertion pass still takes
inline constexpr std::size_t kChunk = std::size_t{1} << 16;  // items between two reports to the pacer

// The highest bit set in `differ` (not 0).
inline unsigned top_bit(u64 differ) noexcept { return 63u - static_cast<unsigned>(std::countl_zero(differ)); }

// Bits of a deal through memory of n items whose keys differ at most in
// bits top..0: a few hundred items a bucket, at most 2^kDealBits buckets,
// no more bits than differ.
inline unsigned deal_bits(std::size_t n, unsigned top) noexcept {
    const unsigned by_size = std::max(1u, static_cast<unsigned>(std::bit_width(n / kPerBucket)));
    return std::min({by_size, kDealBits, top + 1});
}

// Bits of a deal in cache of m items (kInsertion < m <= kInCache): about
// two sub-buckets an item.
inline unsigned cache_bits(std::size_t m, unsigned top) noexcept {
    return std::min({static_cast<unsigned>(std::bit_width(m)) + 1u, kCacheBits, top + 1});
}

template <class T>
void insertion_sort(T* v, std::size_t n) noexcept {
    for (std::size_t i = 1; i < n; ++i) {
        if (key(v[i - 1]) <= key(v[i])) continue;
        const T x = v[i];
        std::size_t j = i;
        do {
            v[j] = v[j - 1];
            --j;
        } while (j > 0 && key(v[j - 1]) > key(x));
        v[j] = x;
    }
}

template <class T>
class Sorter {
public:
    // Lines of the deal hold whole items; a destination is aligned to the
    // size of its items (u64, Probe), so each of its items lies in one line.
    static_assert(64 % sizeof(T) == 0 && alignof(T) == sizeof(T));
    static constexpr std::size_t kLine = 64 / sizeof(T);  // items of a line

    explicit Sorter(Pacer& pace) noexcept : pace_(pace) {}

    // Sorts src[0, n) (read, and overwritten only when `writable`), handing
    // emit the sorted stretches. `dst` has room for n items (or is null:
    // allocated when a deal through memory is needed).
    template <class Emit>
    void run(const T* src, std::size_t n, T* dst, bool writable, Emit& emit) {
        if (n == 0) return;
        survey(src, n);
        if (sorted_ || differ_ == 0) {
            emit_stretch(src, n, emit);
            return;
        }
        if (n <= kInCache) {
            sort_in_cache(src, n, top_bit(differ_), emit);
            pace_.advance(n);
            return;
        }
        Scratch<T> own;
        if (dst == nullptr) {
            own = Scratch<T>(n);
            dst = own.get();
        }
        // When the source may be written, it is the spare of the first
        // level (the stretch of each bucket, dealt away); else one is
        // allocated if a bucket needs it.
        through_memory(src, n, dst, writable ? const_cast<T*>(src) : nullptr, differ_, true, emit);
    }

private:
    struct alignas(64) Line {
        T v[kLine];
    };

    // The survey of the source, into differ_, sorted_ and (for more than
    // kInCache items: fewer are sorted in cache at once) top_counts_.
    void survey(const T* src, std::size_t n) {
        if (n <= kInCache) {
            const u64 first = key(src[0]);
            u64 differ = 0, prev = first;
            bool unsorted = false;
            for (std::size_t i = 0; i < n; ++i) {
                const u64 a = key(src[i]);
                differ |= a ^ first;
                unsorted |= a < prev;
                prev = a;
            }
            differ_ = differ;
            sorted_ = !unsorted;
            pace_.advance(n);
            return;
        }
        constexpr std::size_t kBuckets = std::size_t{1} << kDealBits;
        constexpr unsigned kShift = 64 - kDealBits;
        top_counts_.reset(new std::size_t[kBuckets]());
        std::size_t* counts = top_counts_.get();
        // Four tallies, so that increments of one bucket in a row do not
        // wait on one another; added up every 2^30 items (they are 32-bit).
        std::unique_ptr<u32[]> tallies(new u32[4 * kBuckets]());
        u32* c = tallies.get();
        const u64 first = key(src[0]);
        u64 differ = 0, prev = first;
        bool unsorted = false;
        std::size_t since = 0;
        for (std::size_t lo = 0; lo < n; lo += kChunk) {
            const std::size_t hi = std::min(n, lo + kChunk);
            std::size_t i = lo;
            for (; i + 4 <= hi; i += 4) {
                const u64 a = key(src[i]), b = key(src[i + 1]), d = key(src[i + 2]), e = key(src[i + 3]);
                differ |= (a ^ first) | (b ^ first) | (d ^ first) | (e ^ first);
                unsorted |= (a < prev) | (b < a) | (d < b) | (e < d);
                prev = e;
                ++c[a >> kShift];
                ++c[kBuckets + (b >> kShift)];
                ++c[2 * kBuckets + (d >> kShift)];
                ++c[3 * kBuckets + (e >> kShift)];
            }
            for (; i < hi; ++i) {
                const u64 a = key(src[i]);
                differ |= a ^ first;
                unsorted |= a < prev;
                prev = a;
                ++c[a >> kShift];
            }
            since += hi - lo;
            if (since >= (std::size_t{1} << 30) || hi == n) {
                for (std::size_t b = 0; b < kBuckets; ++b)
                    counts[b] += std::size_t{c[b]} + c[kBuckets + b] + c[2 * kBuckets + b] + c[3 * kBuckets + b];
                std::fill(c, c + 4 * kBuckets, u32{0});
                since = 0;
            }
            pace_.advance(hi - lo);
        }
        differ_ = differ;
        sorted_ = !unsorted;
    }

    template <class Emit>
    void emit_stretch(const T* p, std::size_t n, Emit& emit) {
        for (std::size_t lo = 0; lo < n; lo += kChunk) {
            const std::size_t k = std::min(kChunk, n - lo);
            emit(p + lo, k);
            pace_.advance(k);
        }
    }

    T* tmp() {
        if (!tmp_) tmp_.reset(new T[kInCache]);
        return tmp_.get();
    }

    // Sorts v[0, m) (kInCache items at most, left as they are; their keys
    // agree above bit `top`) into the buffer and emits them.
    template <class Emit>
    void sort_in_cache(const T* v, std::size_t m, unsigned top, Emit& emit) {
        T* t = tmp();
        if (m <= kInsertion) {
            std::copy(v, v + m, t);
            finish(t, m, emit);
            return;
        }
        if (!counts_) counts_.reset(new u32[std::size_t{1} << kCacheBits]);
        u32* c = counts_.get();
        // Counted by the bits below `top` while the pass finds where the
        // keys really differ; counted again in the rare case that they
        // agree in bit `top` too.
        unsigned bits = cache_bits(m, top), shift = top + 1 - bits;
        u64 mask = (u64{1} << bits) - 1;
        std::fill(c, c + (std::size_t{1} << bits), u32{0});
        const u64 first = key(v[0]);
        u64 differ = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const u64 k = key(v[i]);
            differ |= k ^ first;
            ++c[(k >> shift) & mask];
        }
        if (differ == 0) {
            emit(v, m);
            return;
        }
        if (top_bit(differ) != top) {
            top = top_bit(differ);
            bits = cache_bits(m, top);
            shift = top + 1 - bits;
            mask = (u64{1} << bits) - 1;
            std::fill(c, c + (std::size_t{1} << bits), u32{0});
            for (std::size_t i = 0; i < m; ++i) ++c[(key(v[i]) >> shift) & mask];
        }
        const std::size_t subs = std::size_t{1} << bits;
        const bool crowded = starts_of(c, subs);
        for (std::size_t i = 0; i < m; ++i) {
            const T x = v[i];
            t[c[(key(x) >> shift) & mask]++] = x;
        }
        // Now c[b] is where sub-bucket b ends.
        if (crowded) {
            u32 from = 0;
            for (std::size_t b = 0; b < subs; ++b) {
                if (c[b] - from > kDisorder)
                    std::sort(t + from, t + c[b], [](const T& x, const T& y) { return key(x) < key(y); });
                from = c[b];
            }
        }
        finish(t, m, emit);
    }

    // Turns the counts c[0, subs) into where each sub-bucket starts; returns
    // whether some sub-bucket holds more than kDisorder items.
    static bool starts_of(u32* c, std::size_t subs) noexcept {
        std::size_t b = 0;
        bool crowded = false;
        u32 sum = 0;
#if defined(__SSE2__)
        // Four at a time: the sums within a vector by two shifted adds.
        __m128i carry = _mm_setzero_si128(), over = _mm_setzero_si128();
        const __m128i limit = _mm_set1_epi32(static_cast<int>(kDisorder));
        for (; b + 4 <= subs; b += 4) {
            __m128i* at = reinterpret_cast<__m128i*>(c + b);
            const __m128i x = _mm_loadu_si128(at);
            over = _mm_or_si128(over, _mm_cmpgt_epi32(x, limit));
            __m128i s = _mm_add_epi32(x, _mm_slli_si128(x, 4));
            s = _mm_add_epi32(s, _mm_slli_si128(s, 8));
            _mm_storeu_si128(at, _mm_add_epi32(carry, _mm_sub_epi32(s, x)));
            carry = _mm_add_epi32(carry, _mm_shuffle_epi32(s, 0xFF));
        }
        crowded = _mm_movemask_epi8(over) != 0;
        sum = static_cast<u32>(_mm_cvtsi128_si32(carry));
#endif
        for (; b < subs; ++b) {
            const u32 k = c[b];
            c[b] = sum;
            sum += k;
            crowded |= k > kDisorder;
        }
        return crowded;
    }

    // Hands on t[0, m), whose items are each at most kDisorder places from
    // where they belong: sorted by insertion, or given to emit.insert when
    // it has one (which puts them in place as it copies them).
    template <class Emit>
    static void finish(T* t, std::size_t m, Emit& emit) {
        if constexpr (requires { emit.insert(t, m); }) {
            emit.insert(t, m);
        } else {
            insertion_sort(t, m);
            emit(static_cast<const T*>(t), m);
        }
    }

    // Deals src[0, n) (keys differing in `differ`) into dst and sorts each
    // bucket; `spare` (same coordinates as dst, or null) is where a bucket
    // too large for the caches is dealt next.
    template <class Emit>
    void through_memory(const T* src, std::size_t n, T* dst, T* spare, u64 differ, bool surveyed, Emit& emit) {
        const unsigned top = top_bit(differ);
        const unsigned bits = deal_bits(n, top);
        const unsigned shift = top + 1 - bits;
        const std::size_t buckets = std::size_t{1} << bits;
        std::vector<std::size_t> start(buckets + 1), fill(buckets);
        if (surveyed && top == 63) {
            // The survey's counts by the top kDealBits bits, added up by
            // the top `bits`.
            const std::size_t per = std::size_t{1} << (kDealBits - bits);
            for (std::size_t b = 0; b < buckets; ++b) {
                std::size_t k = 0;
                for (std::size_t j = 0; j < per; ++j) k += top_counts_[b * per + j];
                fill[b] = k;
            }
        } else {
            count(src, n, shift, buckets - 1, fill.data());
        }
        std::size_t sum = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            start[b] = sum;
            sum += fill[b];
        }
        start[buckets] = sum;
        deal(src, n, dst, shift, buckets - 1, start.data(), fill.data());
        Scratch<T> own;
        if (spare == nullptr) {
            std::size_t largest = 0;
            for (std::size_t b = 0; b < buckets; ++b)
                if (fill[b] > kInCache) largest = std::max(largest, fill[b]);
            if (largest != 0) own = Scratch<T>(largest);
        }
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::size_t m = fill[b];
            if (m == 0) continue;
            T* p = dst + start[b];
            if (shift == 0) {  // a bucket of one key
                emit_stretch(p, m, emit);
                continue;
            }
            if (m <= kInCache) {
                sort_in_cache(p, m, shift - 1, emit);
                pace_.advance(m);
                continue;
            }
            u64 d = 0;
            const u64 first = key(p[0]);
            for (std::size_t lo = 0; lo < m; lo += kChunk) {
                const std::size_t hi = std::min(m, lo + kChunk);
                for (std::size_t i = lo; i < hi; ++i) d |= key(p[i]) ^ first;
                pace_.advance(hi - lo);
            }
            if (d == 0) {
                emit_stretch(p, m, emit);
                continue;
            }
            // The bucket's own stretch of dst is the spare of the next level.
            T* next = own ? own.get() : spare + start[b];
            through_memory(p, m, next, p, d, false, emit);
        }
    }

    // counts[b] = keys of src[0, n) in bucket b (by the bits above shift).
    void count(const T* src, std::size_t n, unsigned shift, u64 mask, std::size_t* counts) {
        const std::size_t buckets = static_cast<std::size_t>(mask) + 1;
        std::unique_ptr<u32[]> tallies(new u32[4 * buckets]());
        u32* c = tallies.get();
        std::fill(counts, counts + buckets, std::size_t{0});
        std::size_t since = 0;
        for (std::size_t lo = 0; lo < n; lo += kChunk) {
            const std::size_t hi = std::min(n, lo + kChunk);
            std::size_t i = lo;
            for (; i + 4 <= hi; i += 4) {
                ++c[(key(src[i]) >> shift) & mask];
                ++c[buckets + ((key(src[i + 1]) >> shift) & mask)];
                ++c[2 * buckets + ((key(src[i + 2]) >> shift) & mask)];
                ++c[3 * buckets + ((key(src[i + 3]) >> shift) & mask)];
            }
            for (; i < hi; ++i) ++c[(key(src[i]) >> shift) & mask];
            since += hi - lo;
            if (since >= (std::size_t{1} << 30) || hi == n) {
                for (std::size_t b = 0; b < buckets; ++b)
                    counts[b] += std::size_t{c[b]} + c[buckets + b] + c[2 * buckets + b] + c[3 * buckets + b];
                std::fill(c, c + 4 * buckets, u32{0});
                since = 0;
            }
            pace_.advance(hi - lo);
        }
    }

    // Moves a full line to dst (64-byte aligned), past the caches: eight
    // 8-byte stores, each reading what one store to the line put there (a
    // wider read of the line would wait for the stores just made to it).
    static void store_line(T* dst, const Line& line) noexcept {
#if defined(__SSE2__) && defined(__x86_64__)
        const auto* s = reinterpret_cast<const long long*>(line.v);
        auto* d = reinterpret_cast<long long*>(dst);
        for (int i = 0; i < 8; ++i) _mm_stream_si64(d + i, s[i]);
#else
        std::memcpy(static_cast<void*>(dst), line.v, sizeof line.v);
#endif
    }

    // Deals src[0, n) into dst: bucket b (by the bits above shift) starts
    // at start[b] and has room up to start[b + 1]; fill[b] becomes what it
    // holds (its count, unless the source changed since it was counted).
    void deal(const T* src, std::size_t n, T* dst, unsigned shift, u64 mask, const std::size_t* start,
              std::size_t* fill) {
        const std::size_t buckets = static_cast<std::size_t>(mask) + 1;
        if (!lines_) lines_.reset(new Line[std::size_t{1} << kDealBits]);
        if (!at_) at_.reset(new std::size_t[std::size_t{1} << kDealBits]);
        Line* lines = lines_.get();
        std::size_t* at = at_.get();
        std::copy(start, start + buckets, at);
        // Item i of dst is slot (base + i) % kLine of its line.
        const std::size_t base = (reinterpret_cast<std::uintptr_t>(dst) / sizeof(T)) % kLine;
        // A line ending at item p of bucket b is complete: whole, straight to
        // memory; at the edges of the bucket, only its own items.
        auto line_done = [&](std::size_t b, std::size_t p) {
            const std::size_t lo = p + 1 >= kLine ? p + 1 - kLine : 0;
            if (lo >= start[b] && p < start[b + 1] && p + 1 >= kLine) {
                store_line(dst + lo, lines[b]);
                return;
            }
            const std::size_t from = std::max(lo, start[b]), to = std::min(p + 1, start[b + 1]);
            for (std::size_t q = from; q < to; ++q) dst[q] = lines[b].v[(base + q) % kLine];
        };
        for (std::size_t lo = 0; lo < n; lo += kChunk) {
            const std::size_t hi = std::min(n, lo + kChunk);
            for (std::size_t i = lo; i < hi; ++i) {
                const T x = src[i];
                const std::size_t b = static_cast<std::size_t>((key(x) >> shift) & mask);
                const std::size_t p = at[b]++;
                const std::size_t slot = (base + p) % kLine;
                lines[b].v[slot] = x;
                if (slot == kLine - 1) line_done(b, p);
            }
            pace_.advance(hi - lo);
        }
        // The lines still open.
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::size_t p = at[b];
            const std::size_t open = (base + p) % kLine;
            const std::size_t from = std::max(p - std::min(open, p), start[b]), to = std::min(p, start[b + 1]);
            for (std::size_t q = from; q < to; ++q) dst[q] = lines[b].v[(base + q) % kLine];
            fill[b] = to - start[b];
        }
#if defined(__SSE2__)
        _mm_sfence();
#endif
    }

    Pacer& pace_;
    // What the survey learnt: the bits in which some key differs from the
    // first, whether the keys ascend (repeats allowed), and the keys by
    // their top kDealBits bits.
    u64 differ_ = 0;
    bool sorted_ = true;
    std::unique_ptr<std::size_t[]> top_counts_;
    std::unique_ptr<T[]> tmp_;
    std::unique_ptr<u32[]> counts_;
    std::unique_ptr<Line[]> lines_;
    std::unique_ptr<std::size_t[]> at_;
};

}  // namespace quadrel::bucket_sort
