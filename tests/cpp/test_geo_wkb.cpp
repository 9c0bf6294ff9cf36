// The WKB structure check on what a recursive check could not take and on
// every cut of valid bytes: a million levels of collections are walked on
// the heap (and refused at the depth limit at the first byte past it),
// counts far beyond the bytes are refused before anything is skipped, and
// no prefix of a valid geometry passes. Standalone: prints "N passed, M failed".
#include <cstdint>
#include <cstring>
#include <vector>

#include "check.hpp"
#include "core/geo/wkb.hpp"

using quadrel::geo::check_wkb;

namespace {

using Bytes = std::vector<std::uint8_t>;

void u32(Bytes& b, std::uint32_t v, bool little = true) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (little ? 8 * i : 24 - 8 * i)));
}

void header(Bytes& b, std::uint32_t type, bool little = true) {
    b.push_back(little ? 1 : 0);
    u32(b, type, little);
}

// A point of 2 to 4 dimensions (ISO type 1, 1001 or 3001).
void point(Bytes& b, std::size_t dims = 2, bool little = true) {
    header(b, dims == 2 ? 1 : dims == 3 ? 1001 : 3001, little);
    b.insert(b.end(), 8 * dims, 0);
}

Bytes nested(std::size_t depth) {
    Bytes b;
    for (std::size_t i = 0; i < depth; ++i) {
        header(b, 7);
        u32(b, 1);
    }
    point(b);
    return b;
}

void deep_nesting_is_walked_without_recursion() {
    const Bytes b = nested(1'000'000);
    CHECK(check_wkb(b.data(), b.size(), 1'000'000).what == nullptr);
    const auto refused = check_wkb(b.data(), b.size(), 64);
    CHECK(refused.what != nullptr && refused.too_deep && refused.offset == 9 * 64);
    const Bytes limit = nested(64);
    CHECK(check_wkb(limit.data(), limit.size(), 64).what == nullptr);
    ++check::passed;
}

void counts_beyond_the_bytes_are_refused() {
    for (std::uint32_t type : {2u, 3u, 4u, 7u, 1002u, 3003u}) {
        Bytes b;
        header(b, type);
        u32(b, 0xFFFFFFFFu);
        const auto p = check_wkb(b.data(), b.size(), 64);
        CHECK(p.what != nullptr && !p.too_deep && p.offset == 5);
    }
    ++check::passed;
}

void no_cut_of_valid_bytes_passes() {
    // A collection of every kind, in both byte orders and with Z, M, ZM and
    // an SRID.
    Bytes b;
    header(b, 7);
    u32(b, 6);
    point(b, 2, false);
    header(b, 1002);  // a line string, xyz
    u32(b, 2);
    b.insert(b.end(), 2 * 24, 0);
    header(b, 0x20000003u, false);  // a polygon with an SRID
    u32(b, 4326, false);
    u32(b, 1, false);
    u32(b, 4, false);
    b.insert(b.end(), 4 * 16, 0);
    header(b, 3004);  // a multipoint, xyzm
    u32(b, 2);
    point(b, 4);
    point(b, 4);
    header(b, 0x40000006u);  // a multipolygon, xym, empty
    u32(b, 0);
    header(b, 7);
    u32(b, 0);
    CHECK(check_wkb(b.data(), b.size(), 64).what == nullptr);
    for (std::size_t cut = 0; cut < b.size(); ++cut) {
        const Bytes prefix(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut));
        CHECK(check_wkb(prefix.data(), prefix.size(), 64).what != nullptr);
    }
    Bytes longer = b;
    longer.push_back(0);
    CHECK(check_wkb(longer.data(), longer.size(), 64).what != nullptr);
    ++check::passed;
}

void byte_orders_and_types_outside_the_format_are_refused() {
    for (std::uint8_t order : {2, 7, 255}) {
        Bytes b;
        point(b);
        b[0] = order;
        const auto p = check_wkb(b.data(), b.size(), 64);
        CHECK(p.what != nullptr && p.offset == 0);
    }
    for (std::uint32_t type : {0u, 8u, 17u, 999u, 4001u, 0x10000001u, 1000u}) {
        Bytes b;
        header(b, type);
        b.insert(b.end(), 32, 0);
        const auto p = check_wkb(b.data(), b.size(), 64);
        CHECK(p.what != nullptr && p.offset == 1);
    }
    ++check::passed;
}

}  // namespace

int main() {
    deep_nesting_is_walked_without_recursion();
    counts_beyond_the_bytes_are_refused();
    no_cut_of_valid_bytes_passes();
    byte_orders_and_types_outside_the_format_are_refused();
    return check::finish();
}
