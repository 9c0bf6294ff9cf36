// Allocation failure injection for the C++ tests: every operator new of the
// program that includes this header (once, in its one source file) goes
// through counted_alloc. When g_fail_countdown is positive it is decremented
// per allocation, and the allocation that brings it to zero throws
// std::bad_alloc (the nothrow forms return null), so a test can make the
// n-th allocation of an operation fail and check what is left behind.
#pragma once

#include <cstdlib>
#include <new>

inline long g_fail_countdown = 0;

// Out of line, so the compiler does not pair the inlined malloc/free with
// new/delete expressions and warn about a mismatch.
[[gnu::noinline]] static void* counted_alloc(std::size_t n) {
    if (g_fail_countdown > 0 && --g_fail_countdown == 0) throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] static void counted_free(void* p) noexcept { std::free(p); }

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

// Whether a countdown of one makes the next allocation throw, that is,
// whether the operators above are the ones in force. A test of allocation
// failure returns at once when they are not.
inline bool failure_injection_works() {
    g_fail_countdown = 1;
    bool works = false;
    try {
        ::operator delete(::operator new(16));
    } catch (const std::bad_alloc&) {
        works = true;
    }
    g_fail_countdown = 0;
    return works;
}
