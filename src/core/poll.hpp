// How the core's long loops stay interruptible without knowing who runs
// them: the caller hands in a check, which may throw to abandon the work,
// and the number of items that may pass between two checks.
#pragma once

#include <cstddef>

namespace quadrel {

struct Poll {
    void (*check)();
    std::size_t every;  // a power of two

    // Between passes of a multi-pass algorithm.
    void operator()() const { check(); }
    // Per item: checks once every `every` items, `done` counting from 1.
    void tick(std::size_t done) const {
        if ((done & (every - 1)) == 0) [[unlikely]] check();
    }
};

// For callers that need no interruption (tests, benchmarks, short work).
inline void never_interrupted() noexcept {}
inline constexpr Poll NO_POLL{never_interrupted, std::size_t{1} << 63};

}  // namespace quadrel
