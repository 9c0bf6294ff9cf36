// The word loops of bitmap_ops against plain per-bit models, for the
// portable variant and the AVX2 one (on a processor without AVX2 both runs
// are portable): ranges of every length around the vector widths, masked
// first and last words, and positions at both ends of a chunk.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/array_codec.hpp"
#include "core/containers/bitmap_ops.hpp"
#include "core/containers/kinds.hpp"

namespace {

using quadrel::containers::kWords;
using quadrel::containers::SetOp;
using quadrel::containers::u16;
using quadrel::containers::u32;
using quadrel::containers::u64;
namespace bitops = quadrel::containers::bitops;

u64 apply(SetOp op, u64 a, u64 b) {
    switch (op) {
        case SetOp::union_: return a | b;
        case SetOp::intersection: return a & b;
        case SetOp::difference: return a & ~b;
        case SetOp::symmetric_difference: return a ^ b;
    }
    return 0;
}

u64 mask_of(u32 w, u32 w0, u32 w1, u64 m0, u64 m1) { return (w == w0 ? m0 : ~u64{0}) & (w == w1 ? m1 : ~u64{0}); }

std::vector<u64> random_words(std::mt19937_64& rng, int density) {
    std::vector<u64> v(kWords);
    for (u64& w : v) {
        // Dense, sparse, empty and full words side by side.
        switch (density) {
            case 0: w = rng(); break;
            case 1: w = rng() & rng() & rng(); break;
            default: w = rng() % 3 == 0 ? 0 : ~u64{0}; break;
        }
    }
    return v;
}

struct Range {
    u32 w0, w1;
};

// Word ranges of every length up to a few vectors past the widths the
// loops use, at the start, the middle and the end of a chunk, and whole.
std::vector<Range> ranges() {
    std::vector<Range> out;
    for (u32 len = 1; len <= 80; ++len)
        for (u32 w0 : {u32{0}, u32{3}, u32{500}, kWords - len}) out.push_back({w0, w0 + len - 1});
    out.push_back({0, kWords - 1});
    out.push_back({1, kWords - 2});
    return out;
}

void test_word_loops() {
    std::mt19937_64 rng(7);
    for (int density = 0; density < 3; ++density) {
        const std::vector<u64> a = random_words(rng, density), b = random_words(rng, (density + 1) % 3);
        for (const Range& r : ranges()) {
            const u64 m0 = rng() | 1, m1 = rng() | (u64{1} << 63);
            for (SetOp op : {SetOp::union_, SetOp::intersection, SetOp::difference, SetOp::symmetric_difference}) {
                std::vector<u64> out(kWords, 0x5555), want(kWords, 0x5555);
                u64 bits = 0;
                u32 held_words = 0, held = 0;
                for (u32 w = r.w0; w <= r.w1; ++w) {
                    want[w] = apply(op, a[w], b[w]) & mask_of(w, r.w0, r.w1, m0, m1);
                    bits += static_cast<u64>(std::popcount(want[w]));
                    held_words += want[w] != 0;
                }
                CHECK(bitops::combine(op, a.data(), b.data(), out.data(), r.w0, r.w1, m0, m1, held) == bits);
                CHECK(out == want && held == held_words);
                CHECK(bitops::count_held(want.data(), r.w0, r.w1, held) == bits && held == held_words);
            }
            u64 common = 0, ones = 0;
            for (u32 w = r.w0; w <= r.w1; ++w) {
                common += static_cast<u64>(std::popcount(a[w] & b[w] & mask_of(w, r.w0, r.w1, m0, m1)));
                ones += static_cast<u64>(std::popcount(a[w] & mask_of(w, r.w0, r.w1, m0, m1)));
            }
            CHECK(bitops::and_count(a.data(), b.data(), r.w0, r.w1, m0, m1, false) == common);
            CHECK(bitops::and_count(a.data(), b.data(), r.w0, r.w1, m0, m1, true) == (common != 0 ? 1 : 0));
            CHECK(bitops::count(a.data(), r.w0, r.w1, m0, m1) == ones);
        }
    }
    ++check::passed;
}

// The mask of the words that are not zero, and their number.
void test_held_words() {
    std::mt19937_64 rng(3);
    for (int density = 0; density < 3; ++density) {
        std::vector<u64> a = random_words(rng, density);
        for (u32 w = 0; w < kWords; ++w)
            if (rng() % 4 == 0) a[w] = 0;
        u64 mask[kWords / 64], want[kWords / 64] = {};
        u32 n = 0;
        for (u32 w = 0; w < kWords; ++w)
            if (a[w] != 0) {
                want[w >> 6] |= u64{1} << (w & 63);
                ++n;
            }
        CHECK(bitops::held_words(a.data(), mask) == n && std::equal(mask, mask + kWords / 64, want));
    }
    ++check::passed;
}

void test_select() {
    std::mt19937_64 rng(11);
    const std::vector<u64> bits = random_words(rng, 0);
    auto bit = [&](u32 p) { return (bits[p >> 6] >> (p & 63) & 1) != 0; };
    std::vector<std::vector<u16>> inputs;
    for (u32 n = 0; n <= 40; ++n) {  // every length around the width of eight
        std::vector<u16> p;
        for (u32 i = 0; i < n; ++i) p.push_back(static_cast<u16>(rng()));
        std::sort(p.begin(), p.end());
        p.erase(std::unique(p.begin(), p.end()), p.end());
        inputs.push_back(p);
    }
    // Both ends of a chunk, a run across word edges, and a whole word.
    inputs.push_back({0, 1, 31, 32, 33, 63, 64, 65, 65534, 65535});
    std::vector<u16> run;
    for (u32 p = 100; p < 400; ++p) run.push_back(static_cast<u16>(p));
    inputs.push_back(run);
    std::vector<u16> every;
    for (u32 p = 0; p < 65536; p += 1 + static_cast<u32>(rng() % 5)) every.push_back(static_cast<u16>(p));
    inputs.push_back(every);
    for (const auto& p : inputs) {
        for (bool keep_set : {true, false}) {
            std::vector<u16> want;
            for (u16 x : p)
                if (bit(x) == keep_set) want.push_back(x);
            std::vector<u16> out(p.size() + bitops::kSelectSlack);
            const u32 k = bitops::select(p.data(), static_cast<u32>(p.size()), bits.data(), keep_set, out.data());
            out.resize(k);
            CHECK(out == want);
        }
    }
    ++check::passed;
}

// The span starts of a packed bitmap (a set bit whose position below is
// clear, a word not held reading as zero) against the same count over its
// whole bits: blocks held whole, in part and not at all, spans across word
// and block edges, and limits below and above the count.
void test_packed_span_starts() {
    namespace ct = quadrel::containers;
    std::mt19937_64 rng(5);
    const ct::Chunk chunk = ct::Chunk::of(0, 0);
    for (int round = 0; round < 60; ++round) {
        std::vector<u64> a = random_words(rng, round % 3);
        for (u32 i = 0; i < kWords / 64; ++i) {
            const u64 pattern = i % 4 == 0 ? ~u64{0} : i % 4 == 1 ? 0 : rng() & rng();
            for (u32 j = 0; j < 64; ++j)
                if (!(pattern >> j & 1)) a[(i << 6) | j] = 0;
        }
        if (round % 5 == 0) a[0] |= 1, a[63] |= u64{1} << 63, a[64] |= 1;  // a span across a block edge
        u64 count = 0;
        u32 starts = 0;
        for (u32 w = 0; w < kWords; ++w) {
            const u64 below = (a[w] << 1) | (w != 0 ? a[w - 1] >> 63 : 0);
            starts += static_cast<u32>(std::popcount(a[w] & ~below));
            count += static_cast<u64>(std::popcount(a[w]));
        }
        if (count == 0) continue;
        u64 mask[kWords / 64];
        bitops::held_words(a.data(), mask);
        const ct::Owned p = ct::packed::make(chunk, a.data(), count, mask);
        CHECK(bitops::packed_span_starts(*p, ~u32{0}) == starts);
        for (u32 limit : {u32{0}, starts / 2, starts - 1, starts}) {
            const u32 n = bitops::packed_span_starts(*p, limit);
            CHECK(starts > limit ? n > limit : n == starts);
        }
    }
    ++check::passed;
}

}  // namespace

int main() {
    for (const auto isa : {quadrel::arrays::Isa::portable, quadrel::arrays::Isa::avx512}) {
        quadrel::arrays::use_isa(isa);
        test_word_loops();
        test_held_words();
        test_select();
        test_packed_span_starts();
    }
    return check::finish();
}
