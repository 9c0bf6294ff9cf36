// Tests of the byte form of regions and of cell edges, in the core alone:
// the checksum against its published check value, round trips of sets of
// every container kind, records of the first version, a fuzz of mutated
// records whose results must keep the set's invariants, and the ordering
// key of cell_box against the encoder.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "core/cell_box.hpp"
#include "core/codec.hpp"
#include "core/lattice.hpp"
#include "core/region_bytes.hpp"

using namespace quadrel;

namespace {

const Poll NO_POLL{[](void*) {}, nullptr, std::size_t{1} << 20};

std::vector<std::uint8_t> encode(const CodeSet& codes, std::uint64_t level) {
    const region_bytes::Plan plan = region_bytes::plan(codes, NO_POLL);
    std::vector<std::uint8_t> out(plan.size());
    region_bytes::write(codes, level, plan, out.data(), NO_POLL);
    return out;
}

void fix_crc(std::vector<std::uint8_t>& d) {
    if (d.size() < 4) return;
    const std::uint32_t c = region_bytes::crc32(d.data(), d.size() - 4, NO_POLL);
    for (int i = 0; i < 4; ++i) d[d.size() - 4 + i] = static_cast<std::uint8_t>(c >> (8 * i));
}

void crc_check_value() {
    const char* text = "123456789";
    CHECK(region_bytes::crc32(reinterpret_cast<const std::uint8_t*>(text), 9, NO_POLL) == 0xCBF43926u);
    CHECK(region_bytes::crc32(nullptr, 0, NO_POLL) == 0);
    ++check::passed;
}

CodeSet set_of(std::vector<std::uint64_t> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return CodeSet::from_sorted_unique(v.data(), v.size());
}

std::vector<CodeSet> samples() {
    std::mt19937_64 rng(7);
    std::vector<CodeSet> sets;
    sets.emplace_back();
    sets.push_back(set_of({0}));
    sets.push_back(set_of({~std::uint64_t{0}}));
    sets.push_back(set_of({0, std::uint64_t{1} << 63}));
    std::vector<std::uint64_t> v;
    for (int i = 0; i < 3000; ++i) v.push_back(rng());
    sets.push_back(set_of(v));
    v.clear();
    for (std::uint64_t k = 0; k < 5000; ++k) v.push_back((k + (k / 100) * 7) << 22);  // spans of 100, gaps of 7
    sets.push_back(set_of(v));
    v.clear();
    for (std::uint64_t k = 0; k < 300; ++k) v.push_back(~std::uint64_t{0} - k);  // up to the last code
    sets.push_back(set_of(v));
    v.clear();
    for (std::uint64_t k = 0; k < 3000; ++k) v.push_back((rng() & 0xFFFF) | (std::uint64_t{5} << 40));  // an array
    sets.push_back(set_of(v));
    v.clear();
    for (std::uint64_t k = 0; k < 60000; ++k)
        if (rng() % 2) v.push_back(k);  // a bitmap
    sets.push_back(set_of(v));
    // Full stretches across holes, with hole codes and stray codes.
    CodeSet::Appender ap;
    ap.append_run(std::uint64_t{116} << 46, (std::uint64_t{117} << 46) - 1, 11, 0);
    CodeSet walked = ap.finish();
    walked.insert(lattice::kFieldMask[0] | (std::uint64_t{116} << 46));
    walked.insert((std::uint64_t{116} << 46) + 5);
    sets.push_back(std::move(walked));
    return sets;
}

// A record of the first version: the codes as runs of consecutive units.
std::vector<std::uint8_t> encode_version_1(const std::vector<std::uint64_t>& codes, std::uint64_t level) {
    std::uint64_t all = 0;
    for (std::uint64_t c : codes) all |= c;
    const unsigned s = codes.empty() ? 0 : all == 0 ? 63 : std::min(63, std::countr_zero(all));
    std::vector<std::uint8_t> body;
    auto var = [&](std::uint64_t x) {
        while (x >= 0x80) {
            body.push_back(static_cast<std::uint8_t>(x | 0x80));
            x >>= 7;
        }
        body.push_back(static_cast<std::uint8_t>(x));
    };
    std::uint64_t runs = 0, next = 0;
    for (std::size_t i = 0; i < codes.size();) {
        std::size_t j = i + 1;
        while (j < codes.size() && (codes[j] >> s) == (codes[j - 1] >> s) + 1) ++j;
        const std::uint64_t start = codes[i] >> s, stop = codes[j - 1] >> s;
        var(start - next);
        var(stop - start);
        next = stop + 2;
        ++runs;
        i = j;
    }
    std::vector<std::uint8_t> d(40, 0);
    std::memcpy(d.data(), "QRGN", 4);
    d[4] = 1;
    d[5] = static_cast<std::uint8_t>(s);
    const std::uint64_t fields[4] = {level, codes.size(), runs, body.size()};
    for (int f = 0; f < 4; ++f)
        for (int i = 0; i < 8; ++i) d[8 + 8 * f + i] = static_cast<std::uint8_t>(fields[f] >> (8 * i));
    d.insert(d.end(), body.begin(), body.end());
    d.resize(d.size() + 4);
    fix_crc(d);
    return d;
}

void version_1_is_read() {
    for (const CodeSet& s : samples()) {
        if (s.size() > 2000000) continue;
        const std::vector<std::uint64_t> codes(s.begin(), s.end());
        const auto bytes = encode_version_1(codes, 15);
        const auto d = region_bytes::read(bytes.data(), bytes.size(), NO_POLL);
        CHECK(d.codes == s && d.level == 15 && d.codes.check_invariants());
    }
    ++check::passed;
}

void round_trips() {
    for (const CodeSet& s : samples()) {
        const auto bytes = encode(s, 21);
        const auto d = region_bytes::read(bytes.data(), bytes.size(), NO_POLL);
        CHECK(d.codes == s);
        CHECK(d.level == 21);
        CHECK(d.codes.check_invariants());
        CHECK(encode(d.codes, 21) == bytes);
    }
    ++check::passed;
}

// Mutated records, with the checksum recomputed so that the structural
// checks are reached: the result is a refusal or a set that keeps its
// invariants and encodes back to the very bytes.
void mutations_never_break_the_set() {
    std::mt19937_64 rng(11);
    std::size_t accepted = 0, refused = 0;
    for (const CodeSet& s : samples()) {
        const auto good = encode(s, 9);
        if (good.size() > 4000) continue;  // (a bitmap's record: mutations would miss its header)
        for (int round = 0; round < 20000; ++round) {
            auto d = good;
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits && !d.empty(); ++e) {
                const std::size_t at = rng() % d.size();
                switch (rng() % 4) {
                    case 0: d[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
                    case 1: d[at] = static_cast<std::uint8_t>(rng()); break;
                    case 2: d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
                    default: d.erase(d.begin() + static_cast<std::ptrdiff_t>(at)); break;
                }
            }
            fix_crc(d);
            try {
                const auto r = region_bytes::read(d.data(), d.size(), NO_POLL);
                CHECK(r.codes.check_invariants());
                if (d[4] == 2) CHECK(encode(r.codes, r.level) == d);  // a version-2 record: its layout comes back
                ++accepted;
            } catch (const std::invalid_argument&) {
                ++refused;
            }
        }
    }
    CHECK(refused > 0 && accepted > 0);
    ++check::passed;
}

// The ordering key equals twice the masked code wherever no carry is lost,
// and never decreases.
void order_key_follows_the_encoder() {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> magnitude(0.0, 256.0);
    for (int i = 0; i < 200000; ++i) {
        const double a = magnitude(rng);
        const std::uint64_t level = rng() % 34;
        const std::uint64_t key = axis_order_key(a, level);
        const std::uint32_t code = codec::axis_encode(a, level);
        if (key % 2 == 0) CHECK(key == 2 * std::uint64_t{code});
        const double b = a + magnitude(rng) * 1e-6;
        if (b < 256.0) CHECK(axis_order_key(b, level) >= key);
    }
    ++check::passed;
}

void edges_are_where_the_code_changes() {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> magnitude(0.0, 255.0);
    for (int i = 0; i < 2000; ++i) {
        const double a = magnitude(rng);
        const std::uint64_t level = 1 + rng() % 21;  // no lost-carry slivers at these levels
        const std::uint32_t code = codec::axis_encode(a, level);
        const auto [lo, hi] = axis_bounds(code, level);
        CHECK(lo <= a && a < hi);
        CHECK(codec::axis_encode(lo, level) == code);
        CHECK(codec::axis_encode(std::nextafter(hi, 0.0), level) == code);
        if (hi < 256.0) CHECK(codec::axis_encode(hi, level) != code);
        if (lo > 0.0) CHECK(codec::axis_encode(std::nextafter(lo, 0.0), level) != code);
    }
    ++check::passed;
}

// A sparse piece's gaps are written 8 bytes a store where room is left
// (and byte by byte near the end of the buffer, or for gaps of 9 and 10
// bytes): every gap length from 1 to 10 bytes, at its bounds, in runs of
// one length and mixed, in the only piece (the end of the buffer right
// after it) and before others, gives the varints a byte at a time gives,
// and reads back.
void sparse_gaps_as_varints() {
    std::vector<std::uint64_t> gaps;  // each length's least and largest gap
    for (unsigned bytes = 1; bytes <= 10; ++bytes) {
        const unsigned bits = 7 * bytes;
        gaps.push_back(bytes == 1 ? 0 : std::uint64_t{1} << (bits - 7));
        gaps.push_back(bits >= 64 ? ~std::uint64_t{0} >> 2 : (std::uint64_t{1} << bits) - 1);
    }
    auto varint = [](std::vector<std::uint8_t>& out, std::uint64_t v) {
        for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
        out.push_back(static_cast<std::uint8_t>(v));
    };
    std::mt19937_64 rng(17);
    int checked = 0;
    for (int order = 0; order < 4; ++order) {
        for (const std::size_t count : {std::size_t{2}, std::size_t{9}, std::size_t{40}, std::size_t{255}}) {
            for (const bool more : {false, true}) {
                std::vector<std::uint64_t> chosen;
                for (std::size_t i = 0; i + 1 < count; ++i)
                    chosen.push_back(order == 0 ? gaps[i % gaps.size()] : order == 1 ? gaps[(i / 8) % gaps.size()]
                                     : order == 2 ? gaps[gaps.size() - 1 - i % gaps.size()] : gaps[rng() % gaps.size()]);
                // Codes from 5 on with those gaps, as far as the code space goes.
                std::vector<std::uint64_t> codes{5};
                std::vector<std::uint64_t> used;
                for (const std::uint64_t g : chosen) {
                    if (g > ~std::uint64_t{0} - codes.back() - 1 - (more ? 1000 : 0)) break;
                    codes.push_back(codes.back() + g + 1);
                    used.push_back(g);
                }
                std::vector<std::uint64_t> all = codes;
                if (more) all.push_back(~std::uint64_t{0});  // a piece after
                const CodeSet s = CodeSet::from_sorted_unique(all.data(), all.size());
                const std::vector<std::uint8_t> bytes = encode(s, 32);
                CHECK(region_bytes::read(bytes.data(), bytes.size(), NO_POLL).codes == s);
                // (Gaps small enough pack into a chunk's container: only a
                // first piece that is sparse and holds all of codes is read.)
                const CodeSet::Container* first = nullptr;
                s.for_each_container([&](const CodeSet::Container& c) {
                    if (first == nullptr) first = &c;
                });
                if (first->kind != containers::Kind::sparse || first->count != codes.size() ||
                    s.container_count() != (more ? 2u : 1u))
                    continue;
                ++checked;
                // The first piece: kind 0, gap 5, size n - 1, then the gaps.
                std::vector<std::uint8_t> want{0, 5};
                varint(want, codes.size() - 1);
                for (const std::uint64_t g : used) varint(want, g);
                CHECK(bytes.size() >= region_bytes::HEADER_SIZE + want.size() &&
                      std::equal(want.begin(), want.end(), bytes.begin() + region_bytes::HEADER_SIZE));
            }
        }
    }
    CHECK(checked >= 12);
    ++check::passed;
}

}  // namespace

int main() {
    sparse_gaps_as_varints();
    crc_check_value();
    round_trips();
    version_1_is_read();
    mutations_never_break_the_set();
    order_key_follows_the_encoder();
    edges_are_where_the_code_changes();
    return check::finish();
}
