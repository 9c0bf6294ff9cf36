// Writing and reading the byte form of a region (format in region_bytes.hpp).
//
// The reader trusts nothing: each field is checked against the bytes that
// back it before it is used; the pieces (or version 1's runs) are walked
// once without allocating, to check every varint, every piece and the
// totals and to add up the memory the set will take, and only if that fits
// walked again to build it. Both walks check every piece the same way and
// poll as they go, one unit a piece (or a run), and whatever a piece costs
// beyond that in proportion (a bitmap's bytes, a sparse piece's codes).
#include "core/region_bytes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/containers/bitmap_ops.hpp"
#include "core/containers/kinds.hpp"
#include "core/failure.hpp"
#include "core/memory_budget.hpp"

namespace quadrel::region_bytes {

namespace {

[[noreturn]] void refuse(const char* format, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    throw std::invalid_argument(std::string("invalid region bytes: ") + text);
}

// ---- little-endian integers and varints ------------------------------------

void put_u64(std::uint8_t* out, std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_u64(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

constexpr std::size_t varint_size(std::uint64_t v) noexcept {
    return v == 0 ? 1 : (static_cast<std::size_t>(std::bit_width(v)) + 6) / 7;
}

std::uint8_t* put_varint(std::uint8_t* out, std::uint64_t v) noexcept {
    while (v >= 0x80) {
        *out++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(v);
    return out;
}

// The varint of v (below 2^56, n = varint_size(v) bytes) as the low n bytes
// of a little-endian word: each 7 bits of v a byte, the top bit set on all
// but the last. Written as one store of 8 bytes, it costs no branch on its
// length, which put_varint's loop takes once a byte (the gaps between
// random codes vary in length from one to the next, a misprediction each).
constexpr std::uint64_t varint_word(std::uint64_t v, std::size_t n) noexcept {
    std::uint64_t x = 0;
    for (unsigned i = 0; i < 8; ++i) x |= (v << i) & (std::uint64_t{0x7f} << (8 * i));
    return x | (0x8080808080808080u & ((std::uint64_t{1} << (8 * (n - 1))) - 1));
}
static_assert(varint_word(0, 1) == 0 && varint_word(0x7f, 1) == 0x7f && varint_word(0x80, 2) == 0x0180 &&
              varint_word(0x3fff, 2) == 0x7fff && varint_word(0x4000, 3) == 0x018080);

// put_varint of each gap between the sparse codes p[0, n), as varint_word
// stores where at least 8 bytes lie before `end` (a store may pass its
// varint by up to 7 bytes: the ones that come next overwrite them).
std::uint8_t* put_gaps(const std::uint64_t* p, std::uint32_t n, std::uint8_t* out, const std::uint8_t* end) noexcept {
    for (std::uint32_t i = 1; i < n; ++i) {
        const std::uint64_t v = p[i] - p[i - 1] - 1;
        const std::size_t size = varint_size(v);
        if (size <= 8 && end - out >= 8) {
            put_u64(out, varint_word(v, size));
            out += size;
        } else {
            out = put_varint(out, v);
        }
    }
    return out;
}

// Reads one varint from [p, end) of the runs section; `what` and `run` name
// it in a refusal. Refuses a varint cut off by the end of the section, one
// longer than 10 bytes or above 2^64 - 1, and one not in its shortest form
// (a last byte of zero after the first). This is the checked path, byte by
// byte against the end; get_varint below takes the common cases first.
// `Where` names the piece (or run) being read in a refusal.
struct Where {
    const char* unit;  // "piece" or "run"
    std::uint64_t index;
};

[[gnu::noinline]] std::uint64_t get_varint_checked(const std::uint8_t*& p, const std::uint8_t* end,
                                                  const char* what, Where at) {
    std::uint64_t v = 0;
    for (unsigned i = 0;; ++i) {
        if (p == end)
            refuse("the %s of %s %llu is cut off by the end of the body", what, at.unit,
                   static_cast<unsigned long long>(at.index));
        const std::uint8_t b = *p++;
        if (i == 9 && b > 1)
            refuse("the %s of %s %llu does not fit in 64 bits", what, at.unit, static_cast<unsigned long long>(at.index));
        v |= std::uint64_t{b & 0x7Fu} << (7 * i);
        if (!(b & 0x80)) {
            if (b == 0 && i > 0)
                refuse("the %s of %s %llu is not in its shortest form", what, at.unit,
                       static_cast<unsigned long long>(at.index));
            return v;
        }
    }
}

// The same value and the same refusals: a one-byte varint (every length
// of a run of up to 128 codes) at once, and with ten bytes left no test
// against the end inside the loop.
inline std::uint64_t get_varint(const std::uint8_t*& p, const std::uint8_t* end, const char* what, Where at) {
    if (p != end && *p < 0x80) return *p++;
    if (end - p < 10) return get_varint_checked(p, end, what, at);
    std::uint64_t v = 0;
    unsigned i = 0;
    std::uint8_t b;
    do {
        b = p[i];
        v |= std::uint64_t{b & 0x7Fu} << (7 * i);
        ++i;
    } while ((b & 0x80) && i < 10);
    if ((b & 0x80) || (i == 10 && b > 1))
        refuse("the %s of %s %llu does not fit in 64 bits", what, at.unit, static_cast<unsigned long long>(at.index));
    if (b == 0)  // a last byte of zero; the first byte had its top bit set
        refuse("the %s of %s %llu is not in its shortest form", what, at.unit,
               static_cast<unsigned long long>(at.index));
    p += i;
    return v;
}

// ---- CRC-32, eight bytes per step ----------------------------------------------

constexpr auto CRC_TABLES = [] {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i)
        for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}();

// ---- pieces ------------------------------------------------------------------------

using containers::Chunk;
using containers::ChunkHoles;
using containers::Kind;
using containers::Span;
using Container = CodeSet::Container;
using u64 = std::uint64_t;
using u32 = std::uint32_t;

constexpr u64 kTop = ~u64{0};

// One piece as read, its payload decoded into fixed scratch space.
struct Piece {
    Kind kind;
    unsigned k = 0;
    u64 lo = 0, hi = 0, count = 0;
    u32 n = 0;  // sparse codes, array positions, spans
    std::array<u64, containers::kSparseCap> codes;
    std::array<std::uint16_t, containers::kArrayCap> positions;
    std::array<Span, containers::kSpansCap> spans;
    std::array<u64, containers::kWords> words;
    std::array<u64, containers::kProductWords> axes;
    std::array<u64, containers::packed::kMaskWords> held;  // packed: which words are held
};

constexpr unsigned kKinds = 7;

u64 payload_work(const Container& c) noexcept {
    switch (c.kind) {
        case Kind::bitmap: return containers::kWords;
        case Kind::full: return 1;
        default: return c.n;
    }
}

// What one piece of container c takes, or writes it when out is not null
// (the buffer ending at `end`); `gap` is its first code less the last code
// before, less one.
std::size_t put_piece(const Container& c, u64 gap, std::uint8_t* out, const std::uint8_t* end = nullptr) {
    std::size_t size = 0;
    auto var = [&](u64 v) {
        if (out) out = put_varint(out, v);
        size += varint_size(v);
    };
    auto byte = [&](unsigned v) {
        if (out) *out++ = static_cast<std::uint8_t>(v);
        ++size;
    };
    auto words = [&](u32 n) {  // the payload's first n words, 8 bytes each
        if (out) {
            for (u32 w = 0; w < n; ++w) put_u64(out + 8 * w, c.words()[w]);
            out += 8 * n;
        }
        size += 8 * std::size_t{n};
    };
    byte(static_cast<unsigned>(c.kind));
    var(gap);
    switch (c.kind) {
        case Kind::sparse:
            var(c.n - 1);
            if (out) {
                std::uint8_t* const from = out;
                out = put_gaps(c.codes(), c.n, out, end);
                size += static_cast<std::size_t>(out - from);
            } else {
                for (u32 i = 1; i < c.n; ++i) size += varint_size(c.codes()[i] - c.codes()[i - 1] - 1);
            }
            break;
        case Kind::array:
            byte(c.k);
            var(c.n - 1);
            for (u32 i = 1; i < c.n; ++i) var(u64{c.positions()[i]} - c.positions()[i - 1] - 1);
            break;
        case Kind::bitmap:
            byte(c.k);
            words(containers::kWords);
            break;
        case Kind::spans: {
            byte(c.k);
            var(c.n - 1);
            const Span* s = c.spans();
            for (u32 i = 0; i < c.n; ++i) {
                if (i > 0) var(u64{s[i].first} - s[i - 1].last - 2);
                var(u64{s[i].last} - s[i].first);
            }
            break;
        }
        case Kind::full:
            byte(c.k);
            var(c.hi - c.lo);
            break;
        case Kind::product:
            byte(c.k);
            words(containers::kProductWords);
            break;
        case Kind::packed:
            // The mask of the words held, then those words: the payload
            // without its ranks, which the reader computes again.
            byte(c.k);
            words(containers::packed::kMaskWords);
            if (out) {
                for (u32 i = containers::packed::kHead; i < c.n; ++i) put_u64(out + 8 * (i - containers::packed::kHead), c.words()[i]);
                out += 8 * std::size_t{c.n - containers::packed::kHead};
            }
            size += 8 * std::size_t{c.n - containers::packed::kHead};
            break;
    }
    return size;
}

template <class F>
void for_each_piece(const CodeSet& codes, Pacer& pace, F f) {
    bool any = false;
    u64 prev = 0;
    codes.for_each_container([&](const Container& c) {
        f(c, any ? c.lo - prev - 1 : c.lo);
        prev = c.hi;
        any = true;
        pace.advance(1 + payload_work(c));
    });
}

// Walks the pieces section, checking everything, and hands each piece to
// sink(piece) (after the checks that piece needs).
template <class Sink>
void walk_pieces(const Header& h, const std::uint8_t* body, Pacer& pace, Piece& pc, Sink&& sink) {
    const std::uint8_t* p = body;
    const std::uint8_t* const end = body + h.body;
    u64 prev_hi = 0, total = 0;
    for (u64 i = 0; i < h.pieces; ++i) {
        const Where at{"piece", i};
        const auto n_ = static_cast<unsigned long long>(i);
        if (p == end) refuse("piece %llu is cut off by the end of the body", n_);
        const unsigned kind = *p++;
        if (kind >= kKinds) refuse("piece %llu has the unknown kind %u", n_, kind);
        pc.kind = static_cast<Kind>(kind);
        const u64 gap = get_varint(p, end, "gap", at);
        if (i > 0 && (prev_hi == kTop || gap > kTop - prev_hi - 1)) refuse("piece %llu starts past the largest code", n_);
        pc.lo = i > 0 ? prev_hi + 1 + gap : gap;
        pc.k = 0;
        if (pc.kind != Kind::sparse) {
            if (p == end) refuse("piece %llu is cut off by the end of the body", n_);
            pc.k = *p++;
            if (pc.k > 31) refuse("the lattice of piece %llu has a stride of 4^%u, above 4^31", n_, pc.k);
        }
        const Chunk ch = Chunk::of(pc.lo, pc.k);
        const u32 limit = ch.limit();
        // A bitmap's (or packed bitmap's) words, read into pc.words, start
        // at the piece's first code and end within its chunk: its last code
        // and its count of members.
        const auto bitmap_ends = [&](u64 count) {
            const u32 first = containers::bitmap::next_set(pc.words.data(), 0);
            if (first != ch.position(pc.lo)) refuse("the bitmap of piece %llu does not start at its first code", n_);
            const u32 last = containers::bitmap::prev_set(pc.words.data(), containers::kWords * 64 - 1);
            if (last >= limit) refuse("the bitmap of piece %llu passes the end of its chunk", n_);
            pc.hi = ch.code(last);
            pc.count = count;
        };
        switch (pc.kind) {
            case Kind::sparse: {
                const u64 m = get_varint(p, end, "size", at);
                if (m >= containers::kSparseCap)
                    refuse("piece %llu holds %llu codes, more than the %u of a sparse piece", n_,
                           static_cast<unsigned long long>(m + 1), containers::kSparseCap);
                pc.n = static_cast<u32>(m) + 1;
                u64 x = pc.lo;
                pc.codes[0] = x;
                for (u32 j = 1; j < pc.n; ++j) {
                    const u64 d = get_varint(p, end, "gap between codes", at);
                    if (x == kTop || d > kTop - x - 1) refuse("piece %llu passes the largest code", n_);
                    x += d + 1;
                    pc.codes[j] = x;
                }
                pc.hi = x;
                pc.count = pc.n;
                break;
            }
            case Kind::array: {
                const u64 m = get_varint(p, end, "size", at);
                if (m >= containers::kArrayCap)
                    refuse("piece %llu holds %llu positions, more than the %u of an array", n_,
                           static_cast<unsigned long long>(m + 1), containers::kArrayCap);
                pc.n = static_cast<u32>(m) + 1;
                u32 q = ch.position(pc.lo);
                pc.positions[0] = static_cast<std::uint16_t>(q);
                for (u32 j = 1; j < pc.n; ++j) {
                    const u64 d = get_varint(p, end, "gap between positions", at);
                    if (d >= u64{limit} - q - 1) refuse("piece %llu passes the end of its chunk", n_);
                    q += static_cast<u32>(d) + 1;
                    pc.positions[j] = static_cast<std::uint16_t>(q);
                }
                pc.hi = ch.code(q);
                pc.count = pc.n;
                break;
            }
            case Kind::bitmap: {
                if (static_cast<std::size_t>(end - p) < 8 * containers::kWords)
                    refuse("the bitmap of piece %llu is cut off by the end of the body", n_);
                for (u32 w = 0; w < containers::kWords; ++w) pc.words[w] = get_u64(p + 8 * w);
                const u64 count = containers::bitops::count(pc.words.data(), 0, containers::kWords - 1, ~u64{0}, ~u64{0});
                p += 8 * containers::kWords;
                bitmap_ends(count);
                break;
            }
            case Kind::spans: {
                const u64 m = get_varint(p, end, "size", at);
                if (m < 1 || m >= containers::kSpansCap)
                    refuse("piece %llu holds %llu spans, not 2 to %u", n_, static_cast<unsigned long long>(m + 1),
                           containers::kSpansCap);
                pc.n = static_cast<u32>(m) + 1;
                const ChunkHoles holes(ch);  // only spans bridge holes: the other kinds need none
                u32 first = ch.position(pc.lo);
                u64 count = 0;
                for (u32 j = 0; j < pc.n; ++j) {
                    if (j > 0) {
                        // The next span starts at before + 2 + d at the
                        // earliest, which must be a position of the chunk:
                        // after a span that ends at its last position or
                        // the one before, there is none.
                        const u32 before = pc.spans[j - 1].last;
                        const u64 d = get_varint(p, end, "gap between spans", at);
                        if (u64{before} + 2 >= limit || d > u64{limit} - 1 - (u64{before} + 2))
                            refuse("piece %llu passes the end of its chunk", n_);
                        first = before + 2 + static_cast<u32>(d);
                        if (holes.next_member(before + 1, first) >= first)
                            refuse("spans %u and %u of piece %llu are one span", j - 1, j, n_);
                    }
                    const u64 len = get_varint(p, end, "length of a span", at);
                    if (len >= u64{limit} - first) refuse("piece %llu passes the end of its chunk", n_);
                    const u32 last = first + static_cast<u32>(len);
                    if (holes.is_hole(first) || holes.is_hole(last))
                        refuse("a span of piece %llu starts or ends on a code no region holds", n_);
                    pc.spans[j] = Span{static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)};
                    count += containers::spans::members(holes, first, last);
                }
                pc.hi = ch.code(pc.spans[pc.n - 1].last);
                pc.count = count;
                break;
            }
            case Kind::product: {
                if (!containers::product::fits(ch))
                    refuse("the product piece %llu has a stride of 4^%u, above 4^24", n_, pc.k);
                if (static_cast<std::size_t>(end - p) < 8 * containers::kProductWords)
                    refuse("the offsets of piece %llu are cut off by the end of the body", n_);
                for (u32 w = 0; w < containers::kProductWords; ++w) pc.axes[w] = get_u64(p + 8 * w);
                p += 8 * containers::kProductWords;
                const u64* lng = pc.axes.data();
                const u64* lat = pc.axes.data() + 4;
                if ((lng[0] | lng[1] | lng[2] | lng[3]) == 0 || (lat[0] | lat[1] | lat[2] | lat[3]) == 0)
                    refuse("piece %llu has no longitude or no latitude offset", n_);
                if (containers::product::first_position(lng, lat) != ch.position(pc.lo))
                    refuse("the offsets of piece %llu do not start at its first code", n_);
                pc.hi = ch.code(containers::product::last_position(lng, lat));
                pc.count = containers::product::cells(lng, lat);
                pc.n = containers::kProductWords;
                break;
            }
            case Kind::packed: {
                constexpr u32 mask_words = containers::packed::kMaskWords;
                if (static_cast<std::size_t>(end - p) < 8 * mask_words)
                    refuse("the word mask of piece %llu is cut off by the end of the body", n_);
                u64 mask[mask_words];
                u32 held = 0;
                for (u32 i = 0; i < mask_words; ++i) {
                    mask[i] = get_u64(p + 8 * i);
                    held += static_cast<u32>(std::popcount(mask[i]));
                }
                p += 8 * mask_words;
                if (static_cast<std::size_t>(end - p) / 8 < held)
                    refuse("the words of piece %llu are cut off by the end of the body", n_);
                std::fill(pc.words.begin(), pc.words.end(), u64{0});
                u64 count = 0;
                for (u32 i = 0; i < mask_words; ++i)
                    for (u64 m = mask[i]; m != 0; m &= m - 1) {
                        const u32 w = (i << 6) | static_cast<u32>(std::countr_zero(m));
                        pc.words[w] = get_u64(p);
                        p += 8;
                        if (pc.words[w] == 0) refuse("word %u of piece %llu is held but empty", w, n_);
                        count += static_cast<u64>(std::popcount(pc.words[w]));
                    }
                bitmap_ends(count);
                std::copy(mask, mask + mask_words, pc.held.begin());
                pc.n = containers::packed::kHead + held;
                break;
            }
            case Kind::full: {
                const u64 d = get_varint(p, end, "extent", at);
                if (d > kTop - pc.lo) refuse("piece %llu passes the largest code", n_);
                pc.hi = pc.lo + d;
                const u64 r = pc.lo & lattice::low_mask(pc.k);
                if (lattice::is_hole(pc.lo) || lattice::is_hole(pc.hi) || (pc.hi & lattice::low_mask(pc.k)) != r)
                    refuse("the ends of piece %llu are no members of its lattice", n_);
                pc.count = lattice::count_members(pc.lo, pc.hi, pc.k, r);
                break;
            }
        }
        if (pc.count > h.count - total)
            refuse("the pieces hold more codes than the count of %llu", static_cast<unsigned long long>(h.count));
        total += pc.count;
        prev_hi = pc.hi;
        sink(pc);
        pace.advance(1 + (pc.kind == Kind::bitmap ? containers::kWords : pc.n));
    }
    if (p != end)
        refuse("%llu bytes are left in the body after the last of %llu pieces", static_cast<unsigned long long>(end - p),
               static_cast<unsigned long long>(h.pieces));
    if (total != h.count)
        refuse("the pieces hold %llu codes, the count says %llu", static_cast<unsigned long long>(total),
               static_cast<unsigned long long>(h.count));
}

// A container of `kind` whose payload is words[0, n), with the count and
// ends the reader worked out for piece pc.
containers::Owned with_payload(Kind kind, const u64* words, u32 n, const Piece& pc, const Chunk& ch) {
    containers::Owned c = containers::make(kind, n);
    std::memcpy(c->words(), words, sizeof(u64) * n);
    c->n = n;
    c->count = pc.count;
    c->key = ch.key;
    c->k = static_cast<std::uint8_t>(pc.k);
    c->lo = pc.lo;
    c->hi = pc.hi;
    return c;
}

containers::Owned container_of(const Piece& pc) {
    const Chunk ch = Chunk::of(pc.lo, pc.k);
    switch (pc.kind) {
        case Kind::sparse: return containers::sparse::make(pc.codes.data(), pc.n);
        case Kind::array: return containers::array::make(ch, pc.positions.data(), pc.n);
        case Kind::spans: return containers::spans::make(ch, pc.spans.data(), pc.n, pc.count);
        case Kind::full: return containers::full::make(pc.lo, pc.hi, pc.k, pc.lo & lattice::low_mask(pc.k), pc.count);
        case Kind::product:
            // The masks as read; their count and ends were worked out from them.
            return with_payload(Kind::product, pc.axes.data(), containers::kProductWords, pc, ch);
        case Kind::packed: return containers::packed::make(ch, pc.words.data(), pc.count, pc.held.data());
        case Kind::bitmap: return with_payload(Kind::bitmap, pc.words.data(), containers::kWords, pc, ch);
    }
    return nullptr;
}

// ---- version 1 ----------------------------------------------------------------------

// Walks the runs section, checking everything, and hands each run to
// sink(first_unit, length). Returns the OR of the first units and whether
// some run has two or more codes (for the check that the shift is the
// largest possible).
struct Walked {
    u64 starts = 0;
    bool long_run = false;
};

template <class Sink>
Walked walk_runs(const Header& h, const std::uint8_t* body, Pacer& pace, Sink&& sink) {
    const std::uint8_t* p = body;
    const std::uint8_t* const end = body + h.body;
    const u64 last_unit = kTop >> h.shift;  // the largest code's unit
    u64 total = 0;
    u64 next = 0;  // the smallest unit the next run may start at
    bool any = false;
    Walked w;
    for (u64 r = 0; r < h.pieces; ++r) {
        const Where at{"run", r};
        const u64 gap = get_varint(p, end, "gap", at);
        const u64 extra = get_varint(p, end, "length", at);
        // start = next + gap and stop = start + extra, each without passing
        // the last unit (a pass would wrap around to smaller codes).
        if (any && next == 0) refuse("run %llu starts past the largest code", static_cast<unsigned long long>(r));
        if (gap > last_unit - next) refuse("run %llu starts past the largest code", static_cast<unsigned long long>(r));
        const u64 start = next + gap;
        if (extra > last_unit - start) refuse("run %llu ends past the largest code", static_cast<unsigned long long>(r));
        const u64 stop = start + extra;
        if (extra >= h.count - total)  // extra + 1 codes would pass the count
            refuse("the runs hold more codes than the count of %llu", static_cast<unsigned long long>(h.count));
        total += extra + 1;
        sink(start, extra + 1);
        w.starts |= start;
        w.long_run |= extra > 0;
        // The next run leaves at least one unit out; past the last unit
        // there is no room, which `next == 0` marks (it wrapped).
        next = stop + 2;
        if (stop >= last_unit - 1) next = 0;
        any = true;
        pace.advance();
    }
    if (p != end)
        refuse("%llu bytes are left in the body after the last of %llu runs", static_cast<unsigned long long>(end - p),
               static_cast<unsigned long long>(h.pieces));
    if (total != h.count)
        refuse("the runs hold %llu codes, the count says %llu", static_cast<unsigned long long>(total),
               static_cast<unsigned long long>(h.count));
    return w;
}

// Whether the codes of a version-1 run are a stretch of one lattice with no
// hole between its ends: units 4^k apart (an even shift), every one a member.
bool as_lattice_stretch(u64 first_unit, u64 length, unsigned s) noexcept {
    if (s % 2 != 0 || length < 2) return false;
    const u64 lo = first_unit << s, hi = (first_unit + length - 1) << s;
    return lattice::count_members(lo, hi, s / 2, 0) == length;
}

// What a version-1 record's codes take once built, worked out from its
// runs without visiting their codes. A chunk here is one of lattice s / 2,
// the finest that the units of shift s lie on: 2^16 units to a chunk for an
// even s, 2^15 at every other position for an odd one. The builder keeps
// the codes of a chunk that holds 16 of them or more in one container of
// that chunk, and fewer as sparse codes; only codes of runs of one unit
// can go elsewhere (16 of them whose units agree modulo 4, or 2, lie on a
// coarser lattice, whose chunks they share with other chunks' codes), and
// the last 15 of a chunk, when a coarser chunk took its first codes. A
// lattice stretch is one full container, its members in the chunks where it
// starts and ends gathered with the other codes there. So the figure is,
// per chunk:
//   - fewer than 16 codes: sparse codes, 8.25 bytes each;
//   - more: one container of the least of what the builder could choose
//     for that many codes, those pieces of runs and the words they touch
//     (a full stretch for one piece without holes, 4 bytes a piece as spans
//     where no code is a hole, an array, a packed bitmap, a bitmap), with
//     its header and its index entry, and beside it as sparse codes those
//     that could go elsewhere; never more than all of them as sparse
//     codes; and a sparse container's header where a chunk's container
//     cuts one short;
//   - every position of the chunk (inside a long run that is no lattice
//     stretch): a product of offsets (all longitudes or the even ones, all
//     latitudes) where it has a hole, which the builder keeps as one (or as
//     something cheaper), and otherwise part of a full stretch;
// and a full container a lattice stretch. Runs ascend, so the chunks are
// met in order, each once: one is open at a time.
class Version1Estimate {
public:
    explicit Version1Estimate(unsigned shift) noexcept
        : shift_(shift), odd_(shift % 2 != 0), chunk_(containers::Chunk::of(0, shift / 2)) {
        per_chunk_ = odd_ ? chunk_.limit() / 2 : chunk_.limit();
    }

    // The units first .. first + length - 1 (length >= 1, no wrap); a
    // lattice stretch when `stretch`.
    void run(u64 first, u64 length, bool stretch) {
        const u64 last = first + (length - 1);
        const u64 c0 = first / per_chunk_, c1 = last / per_chunk_;
        const bool single = length == 1;
        if (c0 == c1) {
            add(c0, first % per_chunk_, last % per_chunk_, stretch, single);
            return;
        }
        add(c0, first % per_chunk_, per_chunk_ - 1, stretch, false);
        if (stretch) fulls_ += 1;
        else if (c1 - c0 > 1) whole_chunks(c0 + 1, c1 - 1);
        add(c1, 0, last % per_chunk_, stretch, false);
    }

    // The total, the open chunk included.
    double bytes() {
        close();
        return bytes_ + CodeSet::bytes_for(sparse_, fulls_) + (cut_short_ ? kContainer : 0.0);
    }

private:
    static constexpr u64 kChunkCodes = 16;  // codes of a chunk that the builder keeps in a container
    static constexpr u32 kHeldWords = containers::packed::kMaskWords;

    // Units a .. b (offsets within chunk c), one piece of a run, join chunk c.
    void add(u64 c, u64 a, u64 b, bool stretch, bool single) {
        if (!open_ || c != index_) {
            close();
            open_ = true;
            index_ = c;
            count_ = singles_ = pieces_ = 0;
            holes_ = false;
            std::fill(held_, held_ + kHeldWords, u64{0});
        }
        const u64 n = b - a + 1;
        count_ += n;
        singles_ += single ? 1 : 0;
        ++pieces_;
        if (!odd_ && !stretch && !holes_)
            holes_ = lattice::count_members(code(c, a), code(c, b), chunk_.k, 0) != n;
        // Positions a .. b (or 2a .. 2b): the bitmap words from w0 to w1.
        const u64 w0 = (odd_ ? 2 * a : a) >> 6, w1 = (odd_ ? 2 * b : b) >> 6;
        for (u64 w = w0; w <= w1;) {
            const u64 i = w >> 6, from = w & 63;
            const u64 to = std::min<u64>(63, from + (w1 - w));
            held_[i] |= (to == 63 ? ~u64{0} : (u64{1} << (to + 1)) - 1) & (~u64{0} << from);
            w += to - from + 1;
        }
    }

    void close() {
        if (!open_) return;
        open_ = false;
        const double m = static_cast<double>(count_);
        const bool after_singles = singles_before_;
        singles_before_ = singles_ != 0;
        if (count_ < kChunkCodes) {
            sparse_ += m;
            cut_short_ = true;
            return;
        }
        u32 held = 0;
        for (u32 i = 0; i < kHeldWords; ++i) held += static_cast<u32>(std::popcount(held_[i]));
        double chunk = dense_bytes(count_, held);
        if (!odd_ && !holes_) {
            if (pieces_ == 1) chunk = kContainer;
            else if (pieces_ <= containers::kSpansCap)
                chunk = std::min(chunk, container_bytes(Kind::spans, static_cast<u32>(pieces_)));
        }
        const u64 elsewhere = singles_ != 0 || after_singles ? std::min(count_, 2 * singles_ + kChunkCodes) : 0;
        const double as_chunk = chunk + CodeSet::bytes_for(static_cast<double>(elsewhere));
        if (as_chunk < CodeSet::bytes_for(m)) {
            bytes_ += as_chunk + (cut_short_ || elsewhere != 0 ? kContainer : 0.0);
            cut_short_ = elsewhere != 0;
        } else {
            sparse_ += m;
            cut_short_ = true;
        }
    }

    // Chunks c0 .. c1, every position a code (every other one for an odd
    // shift): those with a hole are products, the rest full stretches
    // joined between them. Below 2^26 codes a chunk (lattices up to 4^5) a
    // hole block holds whole chunks, so the holes among the codes count them.
    void whole_chunks(u64 c0, u64 c1) {
        const double chunks = static_cast<double>(c1 - c0 + 1);
        double with_holes = chunks;
        if (!odd_ && 2 * chunk_.k + containers::kChunkBits <= lattice::kFieldLowest[2]) {
            const u64 lo = code(c0, 0), hi = code(c1, per_chunk_ - 1);
            const u64 holes = (c1 - c0 + 1) * per_chunk_ - lattice::count_members(lo, hi, chunk_.k, 0);
            with_holes = static_cast<double>(holes / per_chunk_);
        }
        const double product = containers::product::fits(chunk_)
                                   ? container_bytes(Kind::product, containers::kProductWords)
                                   : dense_bytes(per_chunk_, static_cast<u32>(std::max<u64>(1, per_chunk_ / 32)));
        bytes_ += with_holes * product;
        fulls_ += std::min(with_holes + 1, chunks - with_holes);
    }

    u64 code(u64 c, u64 unit) const noexcept { return (c * per_chunk_ + unit) << shift_; }

    // A container of `kind` with `cap` payload elements, with its index entry.
    static double container_bytes(Kind kind, u32 cap) noexcept {
        return static_cast<double>(containers::bytes_of(kind, cap)) + kEntry;
    }

    // A container of the cheapest of an array, a packed bitmap and a bitmap
    // for `count` codes in `held` words, with its index entry.
    static double dense_bytes(u64 count, u32 held) noexcept {
        const containers::Dense d = containers::dense_kind(count, held);
        const u64 payload = (d.bytes + 7) / 8 * 8;
        return static_cast<double>(sizeof(Container) + payload) + kEntry;
    }

    // A container's header and index entry.
    static inline const double kContainer = CodeSet::bytes_for(0, 1);
    static inline const double kEntry = kContainer - static_cast<double>(sizeof(Container));

    unsigned shift_;
    bool odd_;
    containers::Chunk chunk_;  // a chunk of the lattice (for its size and holes)
    u64 per_chunk_ = 0;        // units a chunk holds
    bool open_ = false;
    u64 index_ = 0;  // the open chunk: its units' index / per_chunk_
    u64 count_ = 0, singles_ = 0, pieces_ = 0;
    bool holes_ = false;           // some code of the open chunk is a hole
    bool singles_before_ = false;  // the chunk before held runs of one unit
    bool cut_short_ = false;       // sparse codes since the last chunk's container
    u64 held_[kHeldWords] = {};
    double bytes_ = 0, sparse_ = 0, fulls_ = 0;
};

Decoded read_version_1(const Header& h, const std::uint8_t* body, Pacer& pace, double& need) {
    // First walk: every check, nothing allocated; what the set will take,
    // chunk by chunk (`need`, also for the caller's report of a build that
    // fails).
    const unsigned s = h.shift;
    Version1Estimate estimate(s);
    const Walked w = walk_runs(h, body, pace, [&](u64 first_unit, u64 length) {
        estimate.run(first_unit, length, as_lattice_stretch(first_unit, length, s));
    });
    if (h.count > 0 && h.shift < 63 && !(w.starts & 1) && !w.long_run)
        refuse("shift %u is not the largest the codes allow", h.shift);
    need = estimate.bytes();
    require_memory(need, "codes of a region read from its bytes", h.count);

    // Second walk: build, one unit of the pacer a code written out.
    CodeSet::Appender out;
    walk_runs(h, body, pace, [&](u64 first_unit, u64 length) {
        if (as_lattice_stretch(first_unit, length, s)) {
            out.append_run(first_unit << s, (first_unit + length - 1) << s, s / 2, 0, length);
            return;
        }
        for (u64 k = 0; k < length; ++k) {
            out.push_back((first_unit + k) << s);
            pace.advance();
        }
    });
    return {out.finish(), h.level};
}

}  // namespace

// ---- writing --------------------------------------------------------------------

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, const Poll& poll) {
    std::uint32_t c = 0xFFFFFFFFu;
    const auto& t = CRC_TABLES;
    Pacer pace(poll);
    while (size >= 8) {
        const std::uint32_t lo = static_cast<std::uint32_t>(get_u64(data)) ^ c;
        const std::uint32_t hi = static_cast<std::uint32_t>(get_u64(data) >> 32);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        data += 8;
        size -= 8;
        pace.advance(8);
    }
    while (size--) c = t[0][(c ^ *data++) & 0xFF] ^ (c >> 8);
    return ~c;
}

Plan plan(const CodeSet& codes, const Poll& poll) {
    Plan pl;
    Pacer pace(poll);
    for_each_piece(codes, pace, [&](const Container& c, u64 gap) {
        pl.body += put_piece(c, gap, nullptr);
        ++pl.pieces;
    });
    return pl;
}

void write(const CodeSet& codes, std::uint64_t level, const Plan& pl, std::uint8_t* out, const Poll& poll) {
    std::memcpy(out, MAGIC, 4);
    out[4] = VERSION;
    out[5] = out[6] = out[7] = 0;
    put_u64(out + 8, level);
    put_u64(out + 16, codes.size());
    put_u64(out + 24, pl.pieces);
    put_u64(out + 32, pl.body);
    std::uint8_t* w = out + HEADER_SIZE;
    const std::uint8_t* const end = w + pl.body + TRAILER_SIZE;
    Pacer pace(poll);
    for_each_piece(codes, pace, [&](const Container& c, u64 gap) { w += put_piece(c, gap, w, end); });
    const std::size_t before = static_cast<std::size_t>(w - out);
    const std::uint32_t crc = crc32(out, before, poll);
    for (int i = 0; i < 4; ++i) w[i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

// ---- reading --------------------------------------------------------------------

Header read_header(const std::uint8_t* data, std::size_t size, const Poll& poll) {
    constexpr std::size_t least = HEADER_SIZE + TRAILER_SIZE;
    if (size == 0) refuse("empty: a region takes at least %zu bytes", least);
    if (size < 4 || std::memcmp(data, MAGIC, 4) != 0) {
        if (size < 4 && std::memcmp(data, MAGIC, size) == 0)
            refuse("truncated: %zu bytes, a region takes at least %zu", size, least);
        refuse("wrong magic prefix (not a quadrel region)");
    }
    if (size < 5) refuse("truncated: %zu bytes, a region takes at least %zu", size, least);
    if (data[4] != 1 && data[4] != VERSION)
        refuse("unknown version %u (this build reads versions 1 and %u)", unsigned{data[4]}, unsigned{VERSION});
    if (size < least) refuse("truncated: %zu bytes, a region takes at least %zu", size, least);
    Header h;
    h.version = data[4];
    h.shift = h.version == 1 ? data[5] : 0;
    h.level = get_u64(data + 8);
    h.count = get_u64(data + 16);
    h.pieces = get_u64(data + 24);
    h.body = get_u64(data + 32);
    const char* unit = h.version == 1 ? "runs" : "pieces";
    if (h.body > size - least)
        refuse("truncated: the header announces %llu bytes of %s, %zu are present",
               static_cast<unsigned long long>(h.body), unit, size - least);
    if (h.body < size - least) refuse("%zu bytes follow the end of the region", static_cast<std::size_t>(size - least - h.body));
    const std::size_t before = size - TRAILER_SIZE;
    std::uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) stored |= std::uint32_t{data[before + i]} << (8 * i);
    if (crc32(data, before, poll) != stored) refuse("checksum mismatch (the bytes are corrupt)");
    // The checksum only shows that the bytes are as written; a hostile
    // writer can compute it too, so every field is still checked.
    if (h.version == 1) {
        if (h.shift > 63) refuse("shift %u is above 63", h.shift);
        if (data[6] != 0 || data[7] != 0) refuse("reserved bytes 6 and 7 are not zero");
    } else if (data[5] != 0 || data[6] != 0 || data[7] != 0) {
        refuse("reserved bytes 5 to 7 are not zero");
    }
    const u64 least_piece = h.version == 1 ? 2 : 3;  // bytes a run (a piece) takes at least
    if (h.pieces > h.body / least_piece)
        refuse("the header announces %llu %s, %llu bytes of %s hold at most %llu", static_cast<unsigned long long>(h.pieces),
               unit, static_cast<unsigned long long>(h.body), unit, static_cast<unsigned long long>(h.body / least_piece));
    if (h.count < h.pieces)
        refuse("the header announces %llu %s but only %llu codes", static_cast<unsigned long long>(h.pieces), unit,
               static_cast<unsigned long long>(h.count));
    if (h.count == 0 && h.shift != 0) refuse("shift %u of an empty region is not 0", h.shift);
    if (h.count > 0 && h.pieces == 0)
        refuse("the header announces %llu codes but no %s", static_cast<unsigned long long>(h.count),
               h.version == 1 ? "run" : "piece");
    return h;
}

namespace {

// The memory a build that was let through could not get after all (the
// estimate is the layout the builder makes; other processes take memory
// too): a MemoryError that still names the sizes.
[[noreturn]] void build_failed(const Header& h, double need) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "%llu codes of a region read from its bytes ran out of memory while being built "
                  "(about %.3g bytes needed, %.3g bytes left to this process)",
                  static_cast<unsigned long long>(h.count), need, memory_budget());
    throw MemoryShortage(text);
}

Decoded read_pieces(const Header& h, const std::uint8_t* body, Pacer& pace, double& need) {
    // First walk: every check and the memory the containers take, nothing
    // allocated but the scratch space of one piece.
    auto piece = std::make_unique_for_overwrite<Piece>();  // scratch: each field is written before it is read
    walk_pieces(h, body, pace, *piece, [&](const Piece& pc) {
        const u32 cap = pc.kind == Kind::bitmap ? containers::kWords
                        : pc.kind == Kind::product ? containers::kProductWords
                        : pc.kind == Kind::full ? 0
                                                 : pc.n;
        need += static_cast<double>(containers::bytes_of(pc.kind, cap)) + CodeSet::bytes_for(0, 1) -
                static_cast<double>(sizeof(Container));
    });
    require_memory(need, "codes of a region read from its bytes", h.count);

    // Second walk: the same containers, one by one. The assembler checks
    // each container again; the walk has checked everything a piece can
    // get wrong, so a refusal there is the reader's own fault, still
    // reported as invalid bytes, naming the piece.
    CodeSet::Assembler out;
    u64 index = 0;
    walk_pieces(h, body, pace, *piece, [&](const Piece& pc) {
        try {
            out.push(container_of(pc));
        } catch (const std::invalid_argument& e) {
            refuse("piece %llu: %s", static_cast<unsigned long long>(index), e.what());
        }
        ++index;
    });
    return {out.finish(), h.level};
}

}  // namespace

Decoded read(const std::uint8_t* data, std::size_t size, const Poll& poll) {
    const Header h = read_header(data, size, poll);
    const std::uint8_t* body = data + HEADER_SIZE;
    Pacer pace(poll);
    double need = 0;
    try {
        return h.version == 1 ? read_version_1(h, body, pace, need) : read_pieces(h, body, pace, need);
    } catch (const MemoryShortage&) {
        throw;
    } catch (const std::bad_alloc&) {
        build_failed(h, need);
    }
}

}  // namespace quadrel::region_bytes
