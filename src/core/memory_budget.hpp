// What this process can still obtain, and the check that refuses work whose
// result cannot fit before any of it is allocated.
#pragma once

#include <cstdint>
#include <limits>

namespace quadrel {

// Requests up to this size are never refused: reading the limits costs tens
// of microseconds, more than small work itself, and a few megabytes that
// cannot be had show up as std::bad_alloc anyway.
inline constexpr double SMALL_REQUEST = 8.0 * 1024 * 1024;

// Bytes this process can still get now: the least of the memory the kernel
// reports available, the room left under each enclosing memory cgroup's
// limit, and the room left under the address-space limit (infinity when
// none of them is known). Read afresh on every call. When at least `wanted`
// bytes can be had, the answer may be a cheaper, smaller figure that is
// still at least `wanted`; compare it with `wanted` only.
double memory_budget(double wanted = std::numeric_limits<double>::infinity()) noexcept;

// Called once before a request is refused, to give back memory that is
// only waiting to be freed; the budget is then read again. Set once, when
// the extension loads.
using BeforeRefusal = void (*)() noexcept;
void set_before_refusal(BeforeRefusal hook) noexcept;

// Throws MemoryShortage when `bytes` (the peak the work will add) exceed the
// budget; the message names `count` things of kind `what` ("codes", ...),
// the bytes asked for and the bytes available. Free below SMALL_REQUEST.
void require_memory(double bytes, const char* what, std::uint64_t count);

// Exports make one object per code: refused before anything is allocated
// when `codes` objects of `bytes_each` bytes cannot fit.
inline void require_export_fits(std::uint64_t codes, double bytes_each) {
    require_memory(static_cast<double>(codes) * bytes_each, "codes asked for by an export", codes);
}

}  // namespace quadrel
