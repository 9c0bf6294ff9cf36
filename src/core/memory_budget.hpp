// What this process may hold at most, and the check that refuses work whose
// result cannot fit before any of it is allocated.
#pragma once

#include <cstdint>

namespace quadrel {

// Physical memory, or less under an address-space limit (infinity when
// neither is known).
double memory_budget() noexcept;

// Throws MemoryShortage when `bytes` exceed the budget; the message names
// `count` things of kind `what` ("codes", ...).
void require_memory(double bytes, const char* what, std::uint64_t count);

// Exports make one object per code: refused before anything is allocated
// when `codes` objects of `bytes_each` bytes cannot fit.
inline void require_export_fits(std::uint64_t codes, double bytes_each) {
    require_memory(static_cast<double>(codes) * bytes_each, "codes asked for by an export", codes);
}

}  // namespace quadrel
