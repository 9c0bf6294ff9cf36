// Code texts read back: every level's text of many codes gives the code
// with the bits below the level cleared, and texts out of the layout are
// refused.

#include <cstring>
#include <random>
#include <string>

#include "check.hpp"
#include "core/code_parse.hpp"
#include "core/codec.hpp"

using namespace quadrel;

static bool parses(const std::string& text, std::uint64_t& code) {
    return parse_code_text(text.data(), text.size(), code);
}

static void round_trips() {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t code = rng();
        for (std::uint64_t level = 1; level <= 32; ++level) {
            const codec::CodeText t = codec::code_text(code, level);
            std::uint64_t back = 1;
            CHECK(parses(std::string(t.data, t.size), back));
            const std::uint64_t mask = level == 32 ? ~std::uint64_t{0} : ~((std::uint64_t{1} << (64 - 2 * level)) - 1);
            CHECK(back == (code & mask));
        }
    }
    std::uint64_t zero = 1;
    CHECK(parses("G", zero) && zero == 0);
    ++check::passed;
}

static void refusals() {
    std::uint64_t code = 0;
    for (const char* bad : {"", "g0", "G4", "G0123456780", "G012345678-", "G012345678-0", "G0123456789",
                            "G012345678-01234-", "G012345678-012345-012345.0", "G012345678.012345-012345.01",
                            "G012345678-012345-012345.012345678901", "G01 ", "X0", "G012345678-012345012345"})
        if (parses(bad, code)) {
            std::printf("accepted %s\n", bad);
            CHECK(false);
        }
    // A zero ends the text.
    const char padded[] = {'G', '1', '2', 0, 0};
    CHECK(parse_code_text(padded, sizeof padded, code) && code == (std::uint64_t{6} << 60));
    ++check::passed;
}

int main() {
    round_trips();
    refusals();
    return check::finish();
}
