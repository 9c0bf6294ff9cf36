// The code set against std::set: sets of every shape (random codes, dense
// squares of level-32 and level-21 cells, half-filled chunks, lattice
// stretches around the hole fields, hole codes, codes off every lattice,
// both ends of the code space), built in bulk, by the appender from pieces,
// by single insertions and by rectangle walks; every query, every set
// operation, count and predicate and compactness compared with the model,
// the invariants checked after each; every container kind met; allocation
// failure in building and inserting leaves the operands as they were.
// Standalone: prints "N passed, M failed".
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/array_codec.hpp"
#include "core/code_set.hpp"
#include "core/containers/bitmap_ops.hpp"
#include "core/containers/chunk_kernels.hpp"
#include "core/containers/chunk_product.hpp"
#include "core/lattice.hpp"
#include "core/measures.hpp"
#include "core/walk.hpp"
#include "failing_new.hpp"

using quadrel::CodeSet;
using quadrel::containers::Kind;
using u64 = std::uint64_t;
using u32 = std::uint32_t;
namespace lattice = quadrel::lattice;

namespace {

// The model: sorted distinct codes.
using Ref = std::vector<u64>;

Ref to_ref(std::vector<u64> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

bool has(const Ref& r, u64 x) { return std::binary_search(r.begin(), r.end(), x); }

// Codes whose hole fields are nearly full, so that lattices of every stride
// meet holes within a few thousand steps.
const u64 kNearHoles[] = {
    0,
    lattice::kAllFieldBits & ~(u64{1} << 26) & ~(u64{1} << 39),
    lattice::kAllFieldBits & ~(u64{1} << 38),
    (lattice::kAllFieldBits & ~lattice::kFieldMask[2]) | (u64{1} << 30) | (u64{1} << 32),
    (u64{0x5A} << 48) | (lattice::kFieldMask[0] & ~(u64{1} << 38)) | (lattice::kFieldMask[3] & ~(u64{1} << 27)),
    ~u64{0} - (u64{1} << 40),
};

bool kinds_seen[quadrel::containers::kKinds] = {};

bool same(const CodeSet& s, const Ref& ref) {
    if (!s.check_invariants() || s.size() != ref.size()) return false;
    if (!std::equal(s.begin(), s.end(), ref.begin(), ref.end())) return false;
    std::vector<u64> blocks;
    s.for_each_block([&blocks](const u64* p, std::size_t n) { blocks.insert(blocks.end(), p, p + n); });
    if (!std::equal(blocks.begin(), blocks.end(), ref.begin(), ref.end())) return false;
    s.for_each_container([](const CodeSet::Container& c) { kinds_seen[static_cast<int>(c.kind)] = true; });
    return true;
}

// n members of lattice (k, r) from the first at or above `from`.
std::vector<u64> chain(u64 from, unsigned k, u64 r, std::size_t n) {
    std::vector<u64> v;
    u64 x = from;
    if (!lattice::next_member(x, k, r)) return v;
    for (std::size_t i = 0; i < n; ++i) {
        v.push_back(x);
        if (!lattice::member_after(x, k, r)) break;
    }
    return v;
}

struct Sample {
    CodeSet set;
    Ref ref;
};

// Builds from codes in one of four ways: in bulk, by insertions in random
// order, by the appender from pieces (runs where the codes chain), or by
// insertions into a bulk-built half.
CodeSet build(std::vector<u64> v, std::mt19937_64& rng, int how) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    switch (how % 4) {
        case 0: return CodeSet::from_sorted_unique(v.data(), v.size());
        case 1: {
            std::shuffle(v.begin(), v.end(), rng);
            CodeSet s;
            for (u64 c : v) s.insert(c);
            return s;
        }
        case 2: {
            // Stretches of consecutive members of the lattice of the level
            // 21 or 32 go in as runs, the rest as codes.
            CodeSet::Appender ap;
            const unsigned k = how % 8 < 4 ? 0 : 11;
            std::size_t i = 0;
            while (i < v.size()) {
                std::size_t j = i + 1;
                u64 x = v[i];
                while (j < v.size() && lattice::member_after(x, k, v[i] & lattice::low_mask(k)) && x == v[j]) ++j;
                if (j - i >= 3 && lattice::is_member(v[i], k, v[i] & lattice::low_mask(k)))
                    ap.append_run(v[i], v[j - 1], k, v[i] & lattice::low_mask(k));
                else
                    ap.append_sorted(v.data() + i, j - i);
                i = j;
            }
            return ap.finish();
        }
        default: {
            std::vector<u64> half, rest;
            for (u64 c : v) (rng() % 2 ? half : rest).push_back(c);
            CodeSet s = CodeSet::from_sorted_unique(half.data(), half.size());
            std::shuffle(rest.begin(), rest.end(), rng);
            for (u64 c : rest) s.insert(c);
            return s;
        }
    }
}

// Dense chains on a few lattices around a base, hole codes, stray codes.
std::vector<u64> mixed_codes(std::mt19937_64& rng, u64 base) {
    std::vector<u64> v;
    const unsigned ks[] = {0, 1, 11, 13, 19};
    const int pieces = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < pieces; ++i) {
        const unsigned k = ks[rng() % 5];
        const u64 r = (rng() % 3 == 0) ? (rng() & lattice::low_mask(k)) : 0;
        const u64 from = base + (rng() % 64) * lattice::stride_of(k) * 37;
        const auto c = chain(from, k, r, 1 + rng() % 3000);
        v.insert(v.end(), c.begin(), c.end());
    }
    for (int i = 0; i < 20; ++i) v.push_back(base + rng() % (lattice::stride_of(13) * 4000));
    for (int i = 0; i < 5; ++i) v.push_back(base | lattice::kFieldMask[rng() % 4]);  // hole codes
    return v;
}

// Dense level-32 codes: a square of side cells with a share of them kept.
std::vector<u64> square_codes(std::mt19937_64& rng, u64 corner, unsigned side, unsigned keep_percent) {
    std::vector<u64> v;
    const std::uint32_t x0 = quadrel::codec::gather(corner), y0 = quadrel::codec::gather(corner >> 1);
    for (unsigned y = 0; y < side; ++y)
        for (unsigned x = 0; x < side; ++x)
            if (rng() % 100 < keep_percent) v.push_back(quadrel::codec::interleave(x0 + x, y0 + y));
    return v;
}

Sample make_sample(std::mt19937_64& rng, int shape, int how) {
    std::vector<u64> v;
    switch (shape % 7) {
        case 0:
            for (int i = 0; i < 3000; ++i) v.push_back(rng());
            break;
        case 1: v = mixed_codes(rng, kNearHoles[rng() % 6] & ~lattice::low_mask(19)); break;
        case 2: v = square_codes(rng, rng() & ~lattice::low_mask(4), 100 + rng() % 200, 100); break;
        case 3: v = square_codes(rng, rng() & ~lattice::low_mask(4), 200, 50); break;
        case 4: {
            // Level-21 cells around a minute line, with its hole codes.
            const u64 corner = quadrel::codec::interleave(0x3A3BD800u, 0x1A2B7800u);
            for (u64 c : chain(corner, 11, 0, 20000)) v.push_back(c);
            for (int i = 0; i < 50; ++i) v.push_back(corner | lattice::kFieldMask[rng() % 4]);
            break;
        }
        case 5: {
            // Boxes of level-32 cells across chunk edges: products, and
            // their unions along shared rows or columns.
            const u64 corner = rng() & ~lattice::low_mask(12);
            const std::uint32_t x0 = quadrel::codec::gather(corner), y0 = quadrel::codec::gather(corner >> 1);
            for (int box = 0; box < 1 + static_cast<int>(rng() % 3); ++box) {
                const std::uint32_t bx = x0 + static_cast<std::uint32_t>(rng() % 300), by = y0 + static_cast<std::uint32_t>(rng() % 300);
                const std::uint32_t w = 1 + static_cast<std::uint32_t>(rng() % 200), h = 1 + static_cast<std::uint32_t>(rng() % 200);
                for (std::uint32_t y = by; y < by + h; ++y)
                    for (std::uint32_t x = bx; x < bx + w; ++x) v.push_back(quadrel::codec::interleave(x, y));
            }
            break;
        }
        default:
            // Both ends of the code space.
            for (u64 i = 0; i < 300; ++i) {
                v.push_back(i * (1 + rng() % 3));
                v.push_back(~u64{0} - i * (1 + rng() % 3));
            }
            break;
    }
    Sample s;
    s.ref = to_ref(v);
    s.set = build(v, rng, how);
    return s;
}

Ref ref_op(const Ref& a, const Ref& b, int op) {
    Ref r;
    auto out = std::back_inserter(r);
    if (op == 0) std::set_union(a.begin(), a.end(), b.begin(), b.end(), out);
    if (op == 1) std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), out);
    if (op == 2) std::set_difference(a.begin(), a.end(), b.begin(), b.end(), out);
    if (op == 3) std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), out);
    return r;
}

CodeSet set_op(const CodeSet& a, const CodeSet& b, int op) {
    if (op == 0) return set_union(a, b);
    if (op == 1) return set_intersection(a, b);
    if (op == 2) return set_difference(a, b);
    return set_symmetric_difference(a, b);
}

double brute_compactness(const Ref& ref) {
    const std::vector<u64> v(ref.begin(), ref.end());
    const u64 n = v.size();
    if (n < 2) return 1.0;
    u64 close = 0;
    for (std::size_t i = 0; i < v.size(); ++i)
        for (std::size_t j = i + 1; j < v.size() && v[j] - v[i] < 5; ++j) ++close;
    const u64 pairs = n % 2 == 0 ? (n / 2) * (n - 1) : n * ((n - 1) / 2);
    return static_cast<double>(close) / static_cast<double>(pairs);
}

void check_pair(const Sample& a, const Sample& b) {
    CHECK(same(a.set, a.ref) && same(b.set, b.ref));
    for (int op = 0; op < 4; ++op) CHECK(same(set_op(a.set, b.set, op), ref_op(a.ref, b.ref, op)));
    const std::size_t common = ref_op(a.ref, b.ref, 1).size();
    CHECK(intersection_size(a.set, b.set) == common && union_size(a.set, b.set) == a.ref.size() + b.ref.size() - common);
    CHECK(intersects(a.set, b.set) == (common != 0));
    CHECK(is_subset(a.set, b.set) == std::includes(b.ref.begin(), b.ref.end(), a.ref.begin(), a.ref.end()));
    CHECK((a.set == b.set) == (a.ref == b.ref));
    if (!a.ref.empty() && !b.ref.empty())
        for (u64 probe : {*a.ref.begin(), *a.ref.rbegin(), *b.ref.begin() + 1, *b.ref.begin() + lattice::stride_of(11),
                          *a.ref.begin() - 1, *b.ref.rbegin()})
            CHECK(a.set.contains(probe) == has(a.ref, probe));
    CHECK(quadrel::compactness_of(a.set) == brute_compactness(a.ref));
    const CodeSet copy(a.set);
    CHECK(same(copy, a.ref));
    ++check::passed;
}

void test_pairs() {
    for (int seed = 1; seed <= 96; ++seed) {
        std::mt19937_64 rng(static_cast<u64>(seed));
        const Sample a = make_sample(rng, seed, seed / 6);
        // The second set overlaps the first: a subset of it, moved a little,
        // or a sample of the same shape.
        Sample b;
        switch (seed % 3) {
            case 0: {
                std::vector<u64> v;
                for (u64 c : a.ref)
                    if (rng() % 3) v.push_back(c);
                b.ref = to_ref(v);
                b.set = build(v, rng, seed / 3);
                break;
            }
            case 1: {
                std::vector<u64> v;
                const u64 shift = u64{1} << (2 * (rng() % 12));
                for (u64 c : a.ref) v.push_back(c + shift);
                b.ref = to_ref(v);
                b.set = build(v, rng, seed / 3 + 1);
                break;
            }
            default: b = make_sample(rng, seed, seed / 6 + 1); break;
        }
        check_pair(a, b);
        check_pair(b, a);
        check_pair(a, a);
    }
    CHECK(std::all_of(std::begin(kinds_seen), std::end(kinds_seen), [](bool seen) { return seen; }));
    ++check::passed;
}

// The bitmap kernels have a portable variant and one for AVX2: both give
// the model's answers (on a processor without AVX2 both runs are portable).
void test_both_instruction_sets() {
    for (const auto isa : {quadrel::arrays::Isa::portable, quadrel::arrays::Isa::avx512}) {
        quadrel::arrays::use_isa(isa);
        for (int seed = 2; seed <= 40; seed += 6) {
            std::mt19937_64 rng(static_cast<u64>(seed));
            const Sample a = make_sample(rng, 3, seed), b = make_sample(rng, 2, seed + 1);
            check_pair(a, b);
        }
    }
    quadrel::arrays::use_isa(quadrel::arrays::Isa::avx512);
    ++check::passed;
}

// Pieces to the appender: touching runs join, short runs become codes,
// codes inside a run's range (holes, off its lattice) split it.
void test_appender() {
    const unsigned k = 11;
    const auto c = chain(u64{116} << 46, k, 0, 100000);
    {
        CodeSet::Appender ap;
        ap.append_run(c[0], c[49999], k, 0);
        ap.append_run(c[50000], c[99999], k, 0);
        const CodeSet out = ap.finish();
        CHECK(same(out, to_ref(c)) && out.container_count() == 1);
    }
    {
        CodeSet::Appender ap;
        ap.append_run(c[0], c[99999], k, 0);
        std::vector<u64> stray;
        for (std::size_t i = 1000; i < 90000; i += 7919) stray.push_back(c[i] + 1);  // off the lattice
        for (u64 x : stray) ap.push_back(x);
        const CodeSet out = ap.finish();
        std::vector<u64> all = c;
        all.insert(all.end(), stray.begin(), stray.end());
        CHECK(same(out, to_ref(all)));
    }
    {
        // Hole codes inside a long run, and a code just past it in its last
        // chunk: each chunk they fall in becomes one container with the
        // run's members there; the rest of the run stays whole.
        const u64 base = (u64{116} << 46) | (u64{39} << 47);
        const auto run = chain(base, k, 0, 200000);
        std::vector<u64> extra;  // every 997th hole of the lattice in the run's range
        std::size_t holes_seen = 0;
        for (u64 x = run.front(); x < run.back(); x += u64{1} << (2 * k))
            if (!lattice::is_member(x, k, 0) && holes_seen++ % 997 == 0) extra.push_back(x);
        u64 after = run.back();
        CHECK(lattice::member_after(after, k, 0));
        CodeSet::Appender ap;
        ap.append_run(run.front(), run.back(), k, 0);
        for (u64 x : to_ref(extra)) ap.push_back(x);
        ap.push_back(after);
        const CodeSet out = ap.finish();
        std::vector<u64> all = run;
        all.insert(all.end(), extra.begin(), extra.end());
        all.push_back(after);
        CHECK(!extra.empty() && same(out, to_ref(all)));
        CHECK(out.container_count() <= 2 * extra.size() + 3);
    }
    {
        // A degree square of level-21 cells is a handful of containers.
        const CodeSet deg = quadrel::rectangle_walk({116.0, 39.0, 117.0, 40.0}, 21, quadrel::NO_POLL);
        CHECK(deg.check_invariants() && deg.size() == 12963600 && deg.memory_bytes() < 100000);
    }
    ++check::passed;
}

// A chunk's members as bits and as positions give the same container:
// chunks near the hole fields, runs of members with gaps of every length
// (some only holes, which spans bridge), now and then a hole code set.
void test_kind_choice() {
    namespace ct = quadrel::containers;
    bool kinds_chosen[ct::kKinds] = {};
    std::mt19937_64 rng(7);
    for (int round = 0; round < 400; ++round) {
        const unsigned k = round % 3 == 0 ? 0 : 11;
        const u64 base = kNearHoles[static_cast<std::size_t>(round) % std::size(kNearHoles)];
        const ct::Chunk ch = ct::Chunk::of(base, k);
        const ct::ChunkHoles holes(ch);
        if (holes.all()) continue;
        std::vector<std::uint16_t> pos;
        ct::ChunkBits bits{};
        if (round % 5 == 4) {
            // Scattered members in some words only: a bitmap with empty
            // words (packed, when they save enough), or an array.
            // (Two bits a word or so make an array cheaper.)
            const u32 words_percent = 1 + static_cast<u32>(rng() % 99);
            const u32 bits_percent = 1 + static_cast<u32>(rng() % (rng() % 2 == 0 ? 99 : 5));
            for (u32 w = 0; w < ch.limit() / 64; ++w) {
                if (rng() % 100 >= words_percent) continue;
                for (u32 p = w * 64; p < w * 64 + 64; ++p)
                    if (rng() % 100 < bits_percent && !holes.is_hole(p)) {
                        pos.push_back(static_cast<std::uint16_t>(p));
                        ct::bitmap::set(bits.words, p);
                    }
            }
        } else {
            const u32 run_max = 1u + static_cast<u32>(rng() % 3000), gap_max = 1u + static_cast<u32>(rng() % 40);
            for (u32 p = static_cast<u32>(rng() % 200); p < ch.limit();) {
                const u32 end = std::min<u32>(ch.limit(), p + 1 + static_cast<u32>(rng() % run_max));
                for (; p < end; ++p)
                    if (!holes.is_hole(p) || rng() % 5000 == 0) {
                        pos.push_back(static_cast<std::uint16_t>(p));
                        ct::bitmap::set(bits.words, p);
                    }
                p += 1 + static_cast<u32>(rng() % gap_max);
            }
        }
        if (pos.empty()) continue;
        const ct::Owned a = ct::from_bits(ch, bits.words, pos.size());
        const ct::Owned b = ct::from_positions(ch, pos.data(), static_cast<u32>(pos.size()));
        // The same members given as a packed bitmap: the same choice.
        u64 held[ct::packed::kMaskWords];
        ct::bitops::held_words(bits.words, held);
        const ct::Owned c = ct::from_packed(ch, ct::packed::make(ch, bits.words, pos.size(), held));
        for (const ct::Owned* x : {&b, &c}) {
            const ct::Container& y = **x;
            CHECK(a->kind == y.kind && a->n == y.n && a->count == pos.size() && y.count == pos.size());
            CHECK(a->lo == y.lo && a->hi == y.hi && ct::check(*a) && ct::check(y));
            std::vector<u64> ma, mb;
            ct::visit(*a, [&](u64 v) { ma.push_back(v); return true; });
            ct::visit(y, [&](u64 v) { mb.push_back(v); return true; });
            CHECK(ma == mb && ma.size() == pos.size());
        }
        kinds_chosen[static_cast<int>(a->kind)] = true;
    }
    // Every kind of a chunk's own members was chosen somewhere.
    for (ct::Kind k : {ct::Kind::array, ct::Kind::bitmap, ct::Kind::spans, ct::Kind::packed})
        CHECK(kinds_chosen[static_cast<int>(k)]);
    ++check::passed;
}

// Products of offset sets, in chunks with and without holes (hole rows and
// columns among the offsets or not): both builders choose a product where
// the cells are one (more than an array of 64 bytes holds, not one span),
// and every query and the pair kernels answer as the positions do.
void test_products() {
    namespace ct = quadrel::containers;
    std::mt19937_64 rng(11);
    auto random_axis = [&](u64* m) {
        for (int i = 0; i < 4; ++i) m[i] = 0;
        const u32 lo = static_cast<u32>(rng() % 256), len = 1 + static_cast<u32>(rng() % 256);
        for (u32 o = lo; o < std::min<u32>(256, lo + len); ++o)
            if (rng() % 8 != 0 || len < 4) m[o >> 6] |= u64{1} << (o & 63);
        if ((m[0] | m[1] | m[2] | m[3]) == 0) m[lo >> 6] |= u64{1} << (lo & 63);
    };
    auto positions_of = [](const u64* x, const u64* y) {
        std::vector<std::uint16_t> out;
        for (u32 p = 0; p < 65536; ++p) {
            const u32 ox = quadrel::codec::gather(p) & 0xFF, oy = quadrel::codec::gather(p >> 1) & 0xFF;
            if ((x[ox >> 6] >> (ox & 63) & 1) && (y[oy >> 6] >> (oy & 63) & 1)) out.push_back(static_cast<std::uint16_t>(p));
        }
        return out;
    };
    auto members = [](const ct::Container* c) {
        std::vector<u64> out;
        if (c != nullptr) ct::visit(*c, [&](u64 x) { out.push_back(x); return true; });
        return out;
    };
    for (int round = 0; round < 120; ++round) {
        const unsigned k = round % 2 == 0 ? 0 : 11;
        const ct::Chunk ch = ct::Chunk::of(kNearHoles[static_cast<std::size_t>(round) % std::size(kNearHoles)], k);
        if (ct::ChunkHoles(ch).all()) continue;
        u64 x[4], y[4];
        random_axis(x);
        random_axis(y);
        const std::vector<std::uint16_t> pos = positions_of(x, y);
        Ref ref;
        for (auto p : pos) ref.push_back(ch.code(p));
        ct::ChunkBits bits{};
        for (auto p : pos) ct::bitmap::set(bits.words, p);
        const ct::Owned a = ct::from_bits(ch, bits.words, pos.size());
        CHECK(a && ct::check(*a) && members(a.get()) == ref);
        if (pos.size() <= ct::kArrayCap) {
            const ct::Owned b = ct::from_positions(ch, pos.data(), static_cast<u32>(pos.size()));
            CHECK(b->kind == a->kind && members(b.get()) == ref);
        }
        if (pos.size() > ct::kProductMin) CHECK(a->kind == Kind::product || a->kind == Kind::full);
        // The same container from the masks alone, where there are more
        // cells than kProductMin (none otherwise).
        const ct::Owned q = ct::container_of_product(ch, x, y);
        if (pos.size() <= ct::kProductMin) {
            CHECK(!q);
        } else {
            CHECK(q && q->kind == a->kind && q->lo == a->lo && q->hi == a->hi && q->count == a->count &&
                  q->key == a->key && q->k == a->k && q->n == a->n &&
                  std::memcmp(q.get() + 1, a.get() + 1, ct::element_size(a->kind) * a->n) == 0);
        }
        const ct::Owned p = ct::product::make(ch, x, y);
        CHECK(ct::check(*p) && members(p.get()) == ref);
        // A header that disagrees with the masks fails the check, which
        // reads the count and the ends from the masks alone.
        for (int tamper = 0; tamper < 5; ++tamper) {
            const ct::Owned t = ct::clone(*p);
            switch (tamper) {
                case 0: t->count += 1; break;
                case 1: t->lo = ref.size() > 1 ? ref[1] : ref[0] + 1; break;
                case 2: t->hi = ref.size() > 1 ? ref[ref.size() - 2] : ref[0] - 1; break;
                case 3: t->words()[0] = t->words()[1] = t->words()[2] = t->words()[3] = 0; break;
                default: t->n = ct::kProductWords - 1; break;
            }
            CHECK(!ct::check(*t));
        }
        // Queries at random codes of the chunk and just beside it.
        for (int q = 0; q < 40; ++q) {
            const u64 c = ch.code(static_cast<u32>(rng() % 65536));
            CHECK(ct::contains(*p, c) == has(ref, c));
            const u64 d = ch.code(static_cast<u32>(rng() % 65536));
            const u64 lo = std::min(c, d), hi = std::max(c, d);
            const auto i0 = std::lower_bound(ref.begin(), ref.end(), lo), i1 = std::upper_bound(ref.begin(), ref.end(), hi);
            CHECK(ct::count_in(*p, lo, hi) == static_cast<u64>(i1 - i0));
            u64 out = 0;
            CHECK(ct::first_at_or_after(*p, lo, out) == (i0 != ref.end()) && (i0 == ref.end() || out == *i0));
            const auto below = std::upper_bound(ref.begin(), ref.end(), hi);
            CHECK(ct::last_at_or_before(*p, hi, out) == (below != ref.begin()) &&
                  (below == ref.begin() || out == *(below - 1)));
            const ct::Owned r = ct::restrict(*p, lo, hi);
            CHECK(members(r.get()) == Ref(i0, i1) && (!r || ct::check(*r)));
            ct::ChunkBits added{};
            CHECK(ct::add_members(*p, ch, lo, hi, added) == static_cast<u64>(i1 - i0));
        }
        // Against another product and against the chunk's full container.
        u64 x2[4], y2[4];
        std::copy(x, x + 4, x2);
        std::copy(y, y + 4, y2);
        switch (round % 3) {
            case 0: random_axis(x2); break;  // same latitudes
            case 1: random_axis(y2); break;  // same longitudes
            default: random_axis(x2); random_axis(y2); break;
        }
        const ct::Owned p2 = ct::product::make(ch, x2, y2);
        Ref ref2;
        for (auto q : positions_of(x2, y2)) ref2.push_back(ch.code(q));
        const ct::Owned whole = ct::full::make(ch.code(ct::ChunkHoles(ch).next_member(0, 65536)),
                                               ch.first_code() | (ch.last_code() & ~ch.first_code()), k, ch.residue());
        Ref full_ref = members(whole.get());
        const ct::ChunkRange all{ch, 0, 65535};
        for (int op = 0; op < 4; ++op) {
            for (int side = 0; side < 2; ++side) {
                const ct::Container& other = side == 0 ? *p2 : *whole;
                const Ref& other_ref = side == 0 ? ref2 : full_ref;
                const ct::Owned ab = ct::combine(static_cast<ct::SetOp>(op), all, *p, other);
                const ct::Owned ba = ct::combine(static_cast<ct::SetOp>(op), all, other, *p);
                CHECK(members(ab.get()) == ref_op(ref, other_ref, op) && (!ab || ct::check(*ab)));
                CHECK(members(ba.get()) == ref_op(other_ref, ref, op) && (!ba || ct::check(*ba)));
            }
        }
        CHECK(ct::count_common(all, *p, *p2, false) == ref_op(ref, ref2, 1).size());
        CHECK(ct::count_common(all, *p, *whole, false) == ref_op(ref, full_ref, 1).size());
        CHECK(ct::count_common(all, *p, *p2, true) == (ref_op(ref, ref2, 1).empty() ? 0u : 1u));
    }
    ++check::passed;
}

void test_walks() {
    struct Case {
        quadrel::Rectangle r;
        std::uint64_t level;
    };
    const Case cases[] = {
        {{116.0, 39.0, 117.0, 40.0}, 15}, {{116.2, 39.1, 116.7, 39.3}, 17}, {{-0.3, -0.2, 0.4, 0.3}, 16},
        {{10.0, 20.0, 10.02, 20.03}, 21}, {{0.0, 0.0, 0.9, 0.9}, 13},       {{179.5, 89.5, 181.0, 91.0}, 14},
        {{116.0, 39.9, 116.0002, 39.9002}, 32}, {{-1.0, 59.0, 1.0, 61.0}, 17},
        // Degree lines, where sums that fall just short make the minute 60:
        {{116.96, 39.96, 117.04, 40.04}, 21}, {{119.9, 40.95, 120.05, 41.02}, 20},
    };
    for (const Case& t : cases) {
        const CodeSet s = quadrel::rectangle_walk(t.r, t.level, quadrel::NO_POLL);
        CHECK(s.check_invariants());
        const std::vector<u64> v(s.begin(), s.end());
        CHECK(std::is_sorted(v.begin(), v.end()) && std::adjacent_find(v.begin(), v.end()) == v.end());
        CHECK(v.size() == s.size());
        // The same codes, sample by sample.
        const double step = quadrel::walk_step(t.level);
        std::vector<u64> samples;
        for (double lat = t.r.min_lat; lat <= t.r.max_lat; lat += step)
            for (double lng = t.r.min_lng; lng <= t.r.max_lng; lng += step)
                samples.push_back(quadrel::codec::grid_encode(lng, lat, t.level));
        const Ref ref = to_ref(samples);
        CHECK(same(s, ref));
        CHECK(quadrel::compactness_of(s) == brute_compactness(ref));
    }
    ++check::passed;
}

// Every allocation of an operation fails in turn: each attempt throws
// std::bad_alloc and leaves the operands as they were, until one succeeds.
void test_allocation_failure() {
    if (!failure_injection_works()) return;
    for (int seed : {3, 8, 13}) {
        std::mt19937_64 rng(static_cast<u64>(seed));
        const Sample a = make_sample(rng, seed, 0), b = make_sample(rng, seed + 1, 2);
        for (int op = 0; op < 4; ++op) {
            std::size_t failed = 0;
            for (long fail_at = 1;; ++fail_at) {
                g_fail_countdown = fail_at;
                try {
                    const CodeSet r = set_op(a.set, b.set, op);
                    g_fail_countdown = 0;
                    CHECK(same(r, ref_op(a.ref, b.ref, op)));
                    break;
                } catch (const std::bad_alloc&) {
                    g_fail_countdown = 0;
                    ++failed;
                }
            }
            // (An empty result may need no allocation at all.)
            CHECK((failed > 0 || ref_op(a.ref, b.ref, op).empty()) && same(a.set, a.ref) && same(b.set, b.ref));
        }
        // Insertions: a failed one changes nothing.
        Sample s = make_sample(rng, seed, 1);
        for (int i = 0; i < 300; ++i) {
            const u64 code = i % 3 == 0 ? rng() : *s.ref.begin() + 1 + rng() % 1000;
            for (long fail_at = 1;; ++fail_at) {
                g_fail_countdown = fail_at;
                try {
                    const bool added = s.set.insert(code);
                    g_fail_countdown = 0;
                    const bool fresh = !has(s.ref, code);
                    if (fresh) s.ref.insert(std::lower_bound(s.ref.begin(), s.ref.end(), code), code);
                    CHECK(added == fresh);
                    break;
                } catch (const std::bad_alloc&) {
                    g_fail_countdown = 0;
                    CHECK(s.set.check_invariants() && s.set.size() == s.ref.size());
                }
            }
        }
        CHECK(same(s.set, s.ref));
    }
    ++check::passed;
}

}  // namespace

int main() {
    test_appender();
    test_kind_choice();
    test_products();
    test_pairs();
    test_both_instruction_sets();
    test_walks();
    test_allocation_failure();
    return check::finish();
}
