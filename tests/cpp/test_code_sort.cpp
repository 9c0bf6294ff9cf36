// The sort of codes against std::sort and std::unique: random codes, codes
// that share their high bits (one city at one level), repeats, the ends of
// the code space, sorted and reversed input, sizes around the insertion
// cutoff; and a sort abandoned by its pacer stops at its next check.
// Standalone: prints "N passed, M failed".
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/code_sort.hpp"

using u64 = std::uint64_t;

namespace {

std::vector<u64> reference(std::vector<u64> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

void against_std_sort() {
    std::mt19937_64 rng(3);
    for (std::size_t n : {0u, 1u, 2u, 31u, 32u, 33u, 100u, 4096u, 70000u, 300000u}) {
        for (int shape = 0; shape < 6; ++shape) {
            std::vector<u64> v(n);
            for (std::size_t i = 0; i < n; ++i) {
                const u64 r = rng();
                switch (shape) {
                    case 0: v[i] = r; break;                                        // any value
                    case 1: v[i] = (u64{0x4B6A} << 48) | ((r & 0xFFFF) << 22); break;  // one city at level 21
                    case 2: v[i] = r % 1000; break;                                   // many repeats
                    case 3: v[i] = (r % 3) * (~u64{0} / 2); break;                    // the ends
                    case 4: v[i] = i * 7; break;                                      // sorted
                    default: v[i] = (n - i) << 40; break;                             // reversed
                }
            }
            const std::vector<u64> expected = reference(v);
            quadrel::Pacer pace(quadrel::NO_POLL);
            quadrel::sort_unique(v, pace);
            CHECK(v == expected);
        }
    }
    ++check::passed;
}

void abandoned_sort_stops_at_its_check() {
    std::mt19937_64 rng(9);
    std::vector<u64> v(300000);
    for (auto& x : v) x = rng();
    int polls = 0;
    auto check = [&] {
        if (++polls == 3) throw 1;
    };
    quadrel::Pacer pace(quadrel::Poll::calling(check, 1u << 16));
    bool stopped = false;
    try {
        quadrel::sort_unique(v, pace);
    } catch (int) {
        stopped = true;
    }
    CHECK(stopped && polls == 3);
    ++check::passed;
}

}  // namespace

int main() {
    against_std_sort();
    abandoned_sort_stops_at_its_check();
    return check::finish();
}
