// A minimal check for the standalone C++ tests: CHECK reports the failing
// line and ends the current case; finish() prints the closing tally.
#pragma once

#include <cstdio>

namespace check {
inline int passed = 0, failed = 0;

inline int finish() {
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed != 0;
}
}  // namespace check

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            std::printf("%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
            ++check::failed;                                                     \
            return;                                                              \
        }                                                                        \
    } while (0)
