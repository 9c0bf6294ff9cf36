// The memory budget: physical memory, capped by the address-space limit.
#include "core/memory_budget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "core/failure.hpp"

namespace quadrel {

double memory_budget() noexcept {
    double budget = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        budget = std::min(budget, static_cast<double>(limit.rlim_cur));
    return budget > 0 ? budget : std::numeric_limits<double>::infinity();
}

void require_memory(double bytes, const char* what, std::uint64_t count) {
    const double budget = memory_budget();
    if (bytes <= budget) return;
    char text[256];
    std::snprintf(text, sizeof text, "%llu %s need about %.3g bytes, more than the %.3g bytes this process can hold",
                  static_cast<unsigned long long>(count), what, bytes, budget);
    throw MemoryShortage(text);
}

}  // namespace quadrel
