// The text form of a grid code read back: the inverse of codec::code_text.
//
// A text is "G" and one quadrant digit (0-3) per level, most significant
// first, with "-" after the 9th and the 15th digit and "." after the 21st
// when at least two more digits follow (so a text never ends with a
// separator, and lengths 12, 19 and 26 do not occur). A text of n digits
// gives the code of its cell at level n: digit e in bits (63 - 2e, 62 - 2e),
// the bits below zero; "G" alone gives 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quadrel {

// Reads text[0, n) (characters of any width); false when it is not a code
// text. Stops at n or at the first zero character.
template <class Char>
bool parse_code_text(const Char* text, std::size_t n, std::uint64_t& code) noexcept {
    std::size_t length = 0;
    while (length < n && text[length] != 0) ++length;
    if (length == 0 || length > 36 || text[0] != 'G') return false;
    std::uint64_t value = 0;
    int digits = 0;
    for (std::size_t k = 1; k < length; ++k) {
        const Char c = text[k];
        if ((k == 10 || k == 17 || k == 24) && length != k + 1) {
            // a separator, followed by at least two digits (or the last digit)
            if (c != (k == 24 ? '.' : '-') || length < k + 3) return false;
            continue;
        }
        if (c < '0' || c > '3') return false;
        value |= static_cast<std::uint64_t>(c - '0') << (62 - 2 * digits);
        ++digits;
    }
    code = value;
    return true;
}

}  // namespace quadrel
