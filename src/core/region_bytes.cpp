// Writing and reading the byte form of a region (format in region_bytes.hpp).
//
// The reader trusts nothing: each field is checked against the bytes that
// back it before it is used, the runs are walked once without allocating
// to check every varint, every run and the totals, and only then walked
// again to build the set. The second walk repeats every check (the buffer
// may be a bytearray that a signal handler changes in between), and stops
// before emitting more codes than the checked count.
#include "core/region_bytes.hpp"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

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

// Reads one varint from [p, end) of the runs section; `what` and `run` name
// it in a refusal. Refuses a varint cut off by the end of the section, one
// longer than 10 bytes or above 2^64 - 1, and one not in its shortest form
// (a last byte of zero after the first). This is the checked path, byte by
// byte against the end; get_varint below takes the common cases first.
[[gnu::noinline]] std::uint64_t get_varint_checked(const std::uint8_t*& p, const std::uint8_t* end,
                                                  const char* what, std::uint64_t run) {
    std::uint64_t v = 0;
    for (unsigned i = 0;; ++i) {
        if (p == end) refuse("the %s of run %llu is cut off by the end of the runs section", what,
                             static_cast<unsigned long long>(run));
        const std::uint8_t b = *p++;
        if (i == 9 && b > 1)
            refuse("the %s of run %llu does not fit in 64 bits", what, static_cast<unsigned long long>(run));
        v |= std::uint64_t{b & 0x7Fu} << (7 * i);
        if (!(b & 0x80)) {
            if (b == 0 && i > 0)
                refuse("the %s of run %llu is not in its shortest form", what, static_cast<unsigned long long>(run));
            return v;
        }
    }
}

// The same value and the same refusals: a one-byte varint (every length
// of a run of up to 128 codes) at once, and with ten bytes left no test
// against the end inside the loop.
inline std::uint64_t get_varint(const std::uint8_t*& p, const std::uint8_t* end, const char* what,
                                std::uint64_t run) {
    if (p != end && *p < 0x80) return *p++;
    if (end - p < 10) return get_varint_checked(p, end, what, run);
    std::uint64_t v = 0;
    unsigned i = 0;
    std::uint8_t b;
    do {
        b = p[i];
        v |= std::uint64_t{b & 0x7Fu} << (7 * i);
        ++i;
    } while ((b & 0x80) && i < 10);
    if ((b & 0x80) || (i == 10 && b > 1))
        refuse("the %s of run %llu does not fit in 64 bits", what, static_cast<unsigned long long>(run));
    if (b == 0)  // a last byte of zero; the first byte had its top bit set
        refuse("the %s of run %llu is not in its shortest form", what, static_cast<unsigned long long>(run));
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

// ---- the runs -------------------------------------------------------------------

// Walks the runs section, checking everything, and hands each run to
// sink(first_unit, length). Returns the OR of the first units and whether
// some run has two or more codes (for the check that the shift is the
// largest possible).
struct Walked {
    std::uint64_t starts = 0;
    bool long_run = false;
};

template <class Sink>
Walked walk_runs(const Header& h, const std::uint8_t* body, Sink&& sink) {
    const std::uint8_t* p = body;
    const std::uint8_t* const end = body + h.body;
    const std::uint64_t last_unit = ~std::uint64_t{0} >> h.shift;  // the largest code's unit
    std::uint64_t total = 0;
    std::uint64_t next = 0;  // the smallest unit the next run may start at
    bool any = false;
    Walked w;
    for (std::uint64_t r = 0; r < h.runs; ++r) {
        const std::uint64_t gap = get_varint(p, end, "gap", r);
        const std::uint64_t extra = get_varint(p, end, "length", r);
        // start = next + gap and stop = start + extra, each without passing
        // the last unit (a pass would wrap around to smaller codes).
        if (any && next == 0) refuse("run %llu starts past the largest code", static_cast<unsigned long long>(r));
        if (gap > last_unit - next)
            refuse("run %llu starts past the largest code", static_cast<unsigned long long>(r));
        const std::uint64_t start = next + gap;
        if (extra > last_unit - start)
            refuse("run %llu ends past the largest code", static_cast<unsigned long long>(r));
        const std::uint64_t stop = start + extra;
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
    }
    if (p != end)
        refuse("%llu bytes are left in the runs section after the last of %llu runs",
               static_cast<unsigned long long>(end - p), static_cast<unsigned long long>(h.runs));
    if (total != h.count)
        refuse("the runs hold %llu codes, the count says %llu", static_cast<unsigned long long>(total),
               static_cast<unsigned long long>(h.count));
    return w;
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

// The runs of units (codes >> s) of a non-empty set, in order: on_run(gap,
// extra) with the two fields the record stores for each run.
template <class OnRun>
void for_each_run(const CodeSet& codes, unsigned s, const Poll& poll, OnRun on_run) {
    std::uint64_t start = 0, prev = 0, next = 0;  // current run [start, prev]; next as in the reader
    bool open = false;
    Pacer pace(poll);
    auto close = [&] {
        on_run(start - next, prev - start);
        next = prev + 2;
    };
    codes.for_each_block([&](const std::uint64_t* p, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t u = p[k] >> s;
            if (open && u == prev + 1) {
                prev = u;
            } else {
                if (open) close();
                start = prev = u;
                open = true;
            }
            pace.advance();
        }
    });
    if (open) close();
}

Plan plan(const CodeSet& codes, const Poll& poll) {
    Plan pl;
    if (codes.empty()) return pl;
    // The shift: the trailing zeros that every code shares (63 at most, so
    // that the codes {0} still have a unit).
    std::uint64_t all = 0;
    codes.for_each_block([&](const std::uint64_t* p, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) all |= p[k];
    });
    pl.shift = all == 0 ? 63u : static_cast<unsigned>(std::min(63, std::countr_zero(all)));
    for_each_run(codes, pl.shift, poll, [&](std::uint64_t gap, std::uint64_t extra) {
        pl.body += varint_size(gap) + varint_size(extra);
        ++pl.runs;
    });
    return pl;
}

void write(const CodeSet& codes, std::uint64_t level, const Plan& pl, std::uint8_t* out, const Poll& poll) {
    std::memcpy(out, MAGIC, 4);
    out[4] = VERSION;
    out[5] = static_cast<std::uint8_t>(pl.shift);
    out[6] = out[7] = 0;
    put_u64(out + 8, level);
    put_u64(out + 16, codes.size());
    put_u64(out + 24, pl.runs);
    put_u64(out + 32, pl.body);
    std::uint8_t* w = out + HEADER_SIZE;
    for_each_run(codes, pl.shift, poll, [&](std::uint64_t gap, std::uint64_t extra) {
        w = put_varint(w, gap);
        w = put_varint(w, extra);
    });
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
    if (data[4] != VERSION) refuse("unknown version %u (this build reads version %u)", unsigned{data[4]}, unsigned{VERSION});
    if (size < least) refuse("truncated: %zu bytes, a region takes at least %zu", size, least);
    Header h;
    h.shift = data[5];
    h.level = get_u64(data + 8);
    h.count = get_u64(data + 16);
    h.runs = get_u64(data + 24);
    h.body = get_u64(data + 32);
    if (h.body > size - least)
        refuse("truncated: the header announces %llu bytes of runs, %zu are present",
               static_cast<unsigned long long>(h.body), size - least);
    if (h.body < size - least)
        refuse("%zu bytes follow the end of the region", static_cast<std::size_t>(size - least - h.body));
    const std::size_t before = size - TRAILER_SIZE;
    std::uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) stored |= std::uint32_t{data[before + i]} << (8 * i);
    if (crc32(data, before, poll) != stored) refuse("checksum mismatch (the bytes are corrupt)");
    // The checksum only shows that the bytes are as written; a hostile
    // writer can compute it too, so every field is still checked.
    if (h.shift > 63) refuse("shift %u is above 63", h.shift);
    if (data[6] != 0 || data[7] != 0) refuse("reserved bytes 6 and 7 are not zero");
    if (h.runs > h.body / 2)
        refuse("the header announces %llu runs, %llu bytes of runs hold at most %llu",
               static_cast<unsigned long long>(h.runs), static_cast<unsigned long long>(h.body),
               static_cast<unsigned long long>(h.body / 2));
    if (h.count < h.runs)
        refuse("the header announces %llu runs but only %llu codes", static_cast<unsigned long long>(h.runs),
               static_cast<unsigned long long>(h.count));
    if (h.count == 0 && h.shift != 0) refuse("shift %u of an empty region is not 0", h.shift);
    if (h.count > 0 && h.runs == 0)
        refuse("the header announces %llu codes but no run", static_cast<unsigned long long>(h.count));
    return h;
}

// Whether the codes of a record's run are a stretch of one lattice of the
// code set, with no hole between its ends: units 4^k apart (an even shift)
// of which every one is a member. Codes of a region come out of the record
// in stretches that break at every hole; the set bridges the holes again.
bool as_lattice_run(std::uint64_t first_unit, std::uint64_t length, unsigned s) noexcept {
    if (s % 2 != 0 || length < 2) return false;
    const std::uint64_t lo = first_unit << s, hi = (first_unit + length - 1) << s;
    return runs::count_members(lo, hi, s / 2, 0) == length;
}

Decoded read(const std::uint8_t* data, std::size_t size, const Poll& poll) {
    const Header h = read_header(data, size, poll);
    const std::uint8_t* body = data + HEADER_SIZE;

    // First walk: every check, nothing allocated. The set keeps a stretch
    // of units as a run when it is one of its lattice stretches (see
    // as_lattice_run) and any other codes one by one: count both, every
    // stretch too short to stay a run as plain codes, so that what could
    // never fit is refused before anything is built.
    const unsigned s = h.shift;
    double plain = 0, lattice = 0;
    const Walked w = walk_runs(h, body, [&](std::uint64_t first_unit, std::uint64_t length) {
        if (as_lattice_run(first_unit, length, s) && length >= CodeSet::kMinRun) lattice += 1;
        else plain += static_cast<double>(length);
    });
    if (h.count > 0 && h.shift < 63 && !(w.starts & 1) && !w.long_run)
        refuse("shift %u is not the largest the codes allow", h.shift);
    const double need = plain * (sizeof(std::uint64_t) + 0.25) + lattice * sizeof(CodeSet::Run);
    if (need > SMALL_REQUEST && need > memory_budget(need))
        refuse("%llu codes would take %.0f bytes, more than this process can hold",
               static_cast<unsigned long long>(h.count), need);

    // Second walk: build. Runs arrive ascending and apart, so each piece goes
    // to the end of the set being built, which joins lattice stretches that
    // only holes separate.
    CodeSet::Appender out;
    Pacer pace(poll);
    walk_runs(h, body, [&](std::uint64_t first_unit, std::uint64_t length) {
        if (as_lattice_run(first_unit, length, s)) {
            out.append_run(first_unit << s, (first_unit + length - 1) << s, s / 2, 0, length);
            pace.advance();
            return;
        }
        for (std::uint64_t k = 0; k < length; ++k) {
            out.push_back((first_unit + k) << s);
            pace.advance();
        }
    });
    return {out.finish(), h.level};
}

}  // namespace quadrel::region_bytes
