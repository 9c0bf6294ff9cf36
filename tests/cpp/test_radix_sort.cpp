// The radix sort against std::sort: sizes around the comparison-sort cutoff,
// values that share bytes (skipped passes), duplicates, both widths; and a
// poll that throws leaves a permutation of the input.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/radix_sort.hpp"


template <class T>
static void against_std_sort() {
    std::mt19937_64 rng(7);
    const std::size_t sizes[] = {0, 1, 2, 4095, 4096, 4097, 100000};
    for (std::size_t n : sizes) {
        for (int shape = 0; shape < 5; ++shape) {
            std::vector<T> v(n);
            for (auto& x : v) {
                const std::uint64_t r = rng();
                switch (shape) {
                    case 0: x = static_cast<T>(r); break;                       // any value
                    case 1: x = static_cast<T>(r & ~std::uint64_t{0xFFFFF}); break;  // low bytes shared
                    case 2: x = static_cast<T>(r % 1000); break;                 // many duplicates
                    case 3: x = static_cast<T>((r % 3) * (T(-1) / 2)); break;    // extremes
                    default: x = static_cast<T>(n - (&x - v.data())); break;     // descending
                }
            }
            std::vector<T> expected = v;
            std::sort(expected.begin(), expected.end());
            quadrel::Pacer pace(quadrel::NO_POLL);
            quadrel::radix_sort(v, pace);
            CHECK(v == expected);
        }
    }
    ++check::passed;
}

static void abandoned_sort_keeps_the_values() {
    std::mt19937_64 rng(9);
    std::vector<std::uint64_t> v(10000);
    for (auto& x : v) x = rng();
    std::vector<std::uint64_t> before = v;
    int polls = 0;
    try {
        auto check = [&] {
            if (++polls == 3) throw 1;
        };
        quadrel::Pacer pace(quadrel::Poll::calling(check, 1000));
        quadrel::radix_sort(v, pace);
    } catch (int) {
    }
    std::sort(v.begin(), v.end());
    std::sort(before.begin(), before.end());
    CHECK(v == before);
    ++check::passed;
}

static void long_passes_poll_within() {
    // 3 million values: each pass over them polls every million values, not
    // only at its end, so that a pass over billions is not one long wait.
    std::mt19937_64 rng(11);
    std::vector<std::uint32_t> v(3u << 20);
    for (auto& x : v) x = static_cast<std::uint32_t>(rng());
    int polls = 0;
    auto count = [&] { ++polls; };
    quadrel::Pacer counting(quadrel::Poll::calling(count, 1u << 20));
    quadrel::radix_sort(v, counting);
    CHECK(std::is_sorted(v.begin(), v.end()));
    // Counting: 3 polls; each of the 4 passes: 2 inside and 1 at its end.
    CHECK(polls == 3 + 4 * 3);
    // Abandoned inside a pass: every value is still there.
    for (auto& x : v) x = static_cast<std::uint32_t>(rng());
    std::vector<std::uint32_t> before = v;
    polls = 0;
    try {
        auto check = [&] {
            if (++polls == 5) throw 1;
        };
        quadrel::Pacer pace(quadrel::Poll::calling(check, 1u << 20));
        quadrel::radix_sort(v, pace);
        CHECK(false);
    } catch (int) {
    }
    std::sort(v.begin(), v.end());
    std::sort(before.begin(), before.end());
    CHECK(v == before);
    ++check::passed;
}

int main() {
    against_std_sort<std::uint32_t>();
    against_std_sort<std::uint64_t>();
    abandoned_sort_keeps_the_values();
    long_passes_poll_within();
    return check::finish();
}
