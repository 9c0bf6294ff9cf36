// Interruption injection for the C++ tests: a Poll whose check counts its
// calls and, when g_interrupt_countdown is positive, decrements it and throws
// Interrupted on the call that brings it to zero, the way a pending Ctrl-C
// ends a long loop in the extension. A test runs an operation once to count
// its checks, then interrupts it at each of them in turn and looks at what
// is left behind.
#pragma once

#include <cstddef>

#include "core/poll.hpp"

struct Interrupted {};

inline long g_interrupt_countdown = 0;
inline std::size_t g_checks = 0;

inline void interrupting_check(void*) {
    ++g_checks;
    if (g_interrupt_countdown > 0 && --g_interrupt_countdown == 0) throw Interrupted{};
}

// Checks far more often than the extension does, so that small inputs
// already cross many checks.
inline constexpr quadrel::Poll kInterruptingPoll{interrupting_check, nullptr, 64};
