// What the array module's functions share: the size below which the
// interpreter lock is kept, the run length between polls, and the
// elementwise walk over arrays of one shape without the lock.
#pragma once

#include "binding/bindings.hpp"
#include "core/array_codec.hpp"
#include "frame/buffer.hpp"

namespace quadrel::array_loops {

// Below this many elements the lock is kept: releasing costs more.
inline constexpr Py_ssize_t RELEASE_AT = Py_ssize_t{1} << 14;
// Elements per run handed to a kernel; the pacer of each loop polls for
// signals between runs (taking the lock back for a moment when it was
// released).
inline constexpr std::size_t CHUNK = frame::POLL_EVERY;

[[noreturn]] inline void value_error(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    throw frame::PythonError{};
}

// Runs kernel(Run) over arrays of one shape, in chunks. `weight` is the
// work of one element in units of the codec's (a few nanoseconds): heavier
// kernels get shorter runs and count for more towards the next poll.
template <std::size_t K, class Kernel>
void elementwise(const std::array<frame::Axes, K>& a, Kernel&& kernel, std::size_t weight = 1) {
    for (const frame::Axes& x : a)
        if (!frame::same_shape({a[0], x})) throw frame::PythonError{};
    Py_ssize_t total = 1;
    for (int d = 0; d < a[0].ndim; ++d) total *= a[0].shape[d];
    frame::Unlocked unlocked(total >= RELEASE_AT);
    Pacer pace(unlocked.as_poll());
    const std::size_t chunk = CHUNK / weight > 0 ? CHUNK / weight : 1;
    frame::lockstep(a, chunk, [&](const std::array<char*, K>& p, const std::array<std::ptrdiff_t, K>& s, std::size_t n) {
        kernel(arrays::Run<K>{p, s, n});
        pace.advance(n * weight);
    });
}

}  // namespace quadrel::array_loops
