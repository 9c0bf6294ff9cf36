// The sort of codes (code_sort.hpp) on the bucket sort of bucket_sort.hpp.
#include "core/code_sort.hpp"

#include <cstring>

#include "core/bucket_sort.hpp"

namespace quadrel {

namespace {

using u64 = std::uint64_t;

// Copies sorted stretches down to out, keeping a code only when it is above
// the last code kept. Branch-free: every code is written at the next free
// place, which moves on only for a code kept. A stretch may lie in out
// itself at or beyond that place (bucket_sort.hpp), which the copy, reading
// ahead of where it writes, allows.
class Distinct {
public:
    explicit Distinct(u64* out) noexcept : out(out) {}

    u64* out;
    std::size_t count = 0;

    void operator()(const u64* p, std::size_t m) noexcept {
        if (m == 0) return;
        std::size_t i = 0;
        if (count == 0) {
            out[0] = p[0];
            count = 1;
            i = 1;
        }
        std::size_t k = count;
        u64 last = out[k - 1];
        for (; i < m; ++i) {
            const u64 x = p[i];
            out[k] = x;
            const bool above = x > last;
            k += above;
            last = above ? x : last;
        }
        count = k;
    }

    // The same for t[0, m) of one bucket, each code at most a few places
    // from where it belongs: put in place among the codes kept from this
    // bucket as it is copied, a repeat dropped where it meets its equal.
    // Most codes go above the last one kept or just below it (swapped with
    // it): that step is branch-free, on the last two codes kept, and only a
    // code that belongs below those takes the general step. The bucket's
    // codes are above those of the buckets before, unless the source changed
    // while it was read: a code that is not is dropped.
    void insert(const u64* t, std::size_t m) noexcept {
        const std::size_t floor = count;
        std::size_t k = count, i = 0;
        for (; i < m && k < floor + 2; ++i) place(t[i], floor, k);
        if (i < m) {
            u64 y = out[k - 1], z = out[k - 2];
            for (; i < m; ++i) {
                const u64 x = t[i];
                const bool below = x < y;
                const u64 lo = below ? x : y, hi = below ? y : x;
                if (lo <= z) [[unlikely]] {
                    place(x, floor, k);
                    y = out[k - 1];
                    z = out[k - 2];
                    continue;
                }
                out[k - 1] = lo;
                out[k] = hi;
                const bool grows = x != y;
                k += grows;
                z = grows ? lo : z;
                y = grows ? hi : y;
            }
        }
        count = k;
    }

private:
    // Puts x among out[floor, k), ascending and distinct, unless it is there
    // already or not above the buckets before.
    void place(u64 x, std::size_t floor, std::size_t& k) noexcept {
        std::size_t j = k;
        while (j > floor && out[j - 1] > x) --j;
        if (j > floor && out[j - 1] == x) return;
        if (j == floor && floor != 0 && x <= out[floor - 1]) return;
        std::memmove(out + j + 1, out + j, (k - j) * sizeof(u64));
        out[j] = x;
        ++k;
    }
};

}  // namespace

std::size_t sort_unique(std::uint64_t* v, std::size_t n, Pacer& pace) {
    Distinct distinct(v);
    bucket_sort::Sorter<u64> sorter(pace);
    sorter.run(v, n, nullptr, true, distinct);
    return distinct.count;
}

std::size_t sort_unique_into(const std::uint64_t* src, std::size_t n, std::uint64_t* out, Pacer& pace) {
    Distinct distinct(out);
    bucket_sort::Sorter<u64> sorter(pace);
    sorter.run(src, n, out, false, distinct);
    return distinct.count;
}

}  // namespace quadrel
