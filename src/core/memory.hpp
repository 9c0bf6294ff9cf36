// How much memory this process can hold at most, for refusing results that
// could never fit before building them.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace quadrel {

// Physical memory, or less under an address-space limit (RLIMIT_AS);
// infinity when neither can be read.
inline double memory_budget() noexcept {
    double budget = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        budget = std::min(budget, static_cast<double>(limit.rlim_cur));
    return budget > 0 ? budget : std::numeric_limits<double>::infinity();
}

}  // namespace quadrel
