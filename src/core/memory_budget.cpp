// The memory budget: what the kernel, the memory cgroups and the
// address-space limit still leave to this process, read from /proc and
// /sys/fs/cgroup. Where to look (and which cgroups have a limit at all) is
// found once; what is there is read again on every call, because it changes
// with every allocation of this and every other process. Small requests
// never get here, and requests well within the free pages cost one system
// call.
#include "core/memory_budget.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/failure.hpp"

namespace quadrel {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Reads a small file (at most size - 1 bytes) into buf, NUL-terminated;
// false when it cannot be read.
bool read_file(const char* path, char* buf, std::size_t size) noexcept {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t n = 0;
    while (n + 1 < size) {
        const ssize_t got = ::read(fd, buf + n, size - 1 - n);
        if (got <= 0) break;
        n += static_cast<std::size_t>(got);
    }
    ::close(fd);
    buf[n] = '\0';
    return n > 0;
}

// The number after `key` at the start of a line of buf ("MemAvailable:",
// "inactive_file "), or -1.
double field(const char* buf, const char* key) noexcept {
    const std::size_t len = std::strlen(key);
    for (const char* p = buf; p && *p; p = std::strchr(p, '\n'), p = p ? p + 1 : p)
        if (std::strncmp(p, key, len) == 0) return std::strtod(p + len, nullptr);
    return -1;
}

// A limit of "max" (or, in the old hierarchy, a number near 2^63) means
// none.
double limit_of(const char* path) noexcept {
    char buf[64];
    if (!read_file(path, buf, sizeof buf)) return INF;
    const double limit = std::strtod(buf, nullptr);  // "max" reads as 0
    return limit > 0 && limit < 0x1p60 ? limit : INF;
}

bool limited(const char* path) noexcept { return limit_of(path) < INF; }

// One memory cgroup on the way from this process's own up to the root whose
// files this process can see: its limit, usage and statistics files.
struct Cgroup {
    char limit[256], usage[256], stat[256];
    const char* inactive_key;  // page cache the kernel reclaims before failing
};

struct Cgroups {
    Cgroup level[16];
    int count = 0;

    // Every ancestor of `path` (from /proc/self/cgroup) under `root` that
    // has a limit. Inside a container the path may name a directory of the
    // host's tree that is not mounted; its visible ancestors still count. A
    // cgroup without a limit when first looked at is taken to stay so (limits
    // are set when a cgroup is made, before its processes start), which
    // spares every later check the reading of its files.
    void add(const char* root, const char* path, std::size_t path_len, bool v2) noexcept {
        char dir[160];
        if (path_len >= sizeof dir) return;
        std::memcpy(dir, path, path_len);
        dir[path_len] = '\0';
        for (;;) {
            if (count == 16) return;
            Cgroup& c = level[count];
            const char* base = std::strcmp(dir, "/") == 0 ? "" : dir;
            std::snprintf(c.limit, sizeof c.limit, "%s%s/%s", root, base, v2 ? "memory.max" : "memory.limit_in_bytes");
            std::snprintf(c.usage, sizeof c.usage, "%s%s/%s", root, base,
                          v2 ? "memory.current" : "memory.usage_in_bytes");
            std::snprintf(c.stat, sizeof c.stat, "%s%s/memory.stat", root, base);
            c.inactive_key = v2 ? "inactive_file " : "total_inactive_file ";
            if (limited(c.limit)) ++count;
            char* slash = std::strrchr(dir, '/');
            if (!slash || *base == '\0') return;
            *(slash == dir ? slash + 1 : slash) = '\0';
        }
    }

    Cgroups() noexcept {
        char buf[4096];
        if (!read_file("/proc/self/cgroup", buf, sizeof buf)) return;
        // Lines "id:controllers:path": "0::path" for the unified hierarchy,
        // a list holding "memory" for the memory controller of the old one.
        for (char* line = buf; *line;) {
            char* end = std::strchr(line, '\n');
            const std::size_t len = end ? static_cast<std::size_t>(end - line) : std::strlen(line);
            const char* c1 = static_cast<const char*>(std::memchr(line, ':', len));
            const char* c2 = c1 ? static_cast<const char*>(std::memchr(c1 + 1, ':', len - (c1 + 1 - line))) : nullptr;
            if (c2) {
                const char* path = c2 + 1;
                const std::size_t path_len = len - static_cast<std::size_t>(path - line);
                const std::size_t controllers = static_cast<std::size_t>(c2 - c1 - 1);
                if (controllers == 0 && c1 - line == 1 && line[0] == '0') {
                    add("/sys/fs/cgroup", path, path_len, true);
                } else {
                    for (const char* p = c1 + 1; p < c2;) {
                        const char* comma = static_cast<const char*>(std::memchr(p, ',', c2 - p));
                        const char* stop = comma ? comma : c2;
                        if (stop - p == 6 && std::memcmp(p, "memory", 6) == 0)
                            add("/sys/fs/cgroup/memory", path, path_len, false);
                        p = stop + 1;
                    }
                }
            }
            if (!end) break;
            line = end + 1;
        }
    }

    // The least room left under any of the limits.
    double room() const noexcept {
        double least = INF;
        char buf[8192];
        for (int i = 0; i < count; ++i) {
            const Cgroup& c = level[i];
            const double limit = limit_of(c.limit);
            if (limit == INF) continue;
            double used = 0;
            if (read_file(c.usage, buf, sizeof buf)) used = std::strtod(buf, nullptr);
            if (read_file(c.stat, buf, sizeof buf)) {
                const double inactive = field(buf, c.inactive_key);
                if (inactive > 0 && inactive <= used) used -= inactive;
            }
            least = std::min(least, std::max(0.0, limit - used));
        }
        return least;
    }
};

// The kernel's figure: memory available without swapping (free pages and
// the page cache it can drop), or physical memory on kernels too old to say.
double available_memory() noexcept {
    char buf[8192];
    if (read_file("/proc/meminfo", buf, sizeof buf)) {
        const double kib = field(buf, "MemAvailable:");
        if (kib >= 0) return kib * 1024;
    }
    return static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
}

}  // namespace

double memory_budget(double wanted) noexcept {
    static const Cgroups cgroups;  // where the limits are cannot change
    // Free pages alone, less the kernel's reserves, are within what is
    // available, and cost one system call instead of a /proc read: enough
    // to say yes to a request well within them.
    double budget = INF;
    struct sysinfo si{};
    if (sysinfo(&si) == 0) {
        const double free = static_cast<double>(si.freeram) * si.mem_unit;
        budget = free - std::max(0.1 * free, 256.0 * 1024 * 1024);
    }
    if (!(budget >= wanted)) budget = available_memory();
    budget = std::min(budget, cgroups.room());
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // The address space in use: the first field of statm, in pages.
        char buf[256];
        double used = 0;
        if (read_file("/proc/self/statm", buf, sizeof buf))
            used = std::strtod(buf, nullptr) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
        budget = std::min(budget, std::max(0.0, static_cast<double>(limit.rlim_cur) - used));
    }
    return budget >= 0 ? budget : INF;
}

namespace {
BeforeRefusal before_refusal = nullptr;
}  // namespace

void set_before_refusal(BeforeRefusal hook) noexcept { before_refusal = hook; }

void require_memory(double bytes, const char* what, std::uint64_t count) {
    if (bytes <= SMALL_REQUEST) return;
    double budget = memory_budget(bytes);
    if (bytes <= budget) return;
    if (before_refusal) {
        before_refusal();
        budget = memory_budget(bytes);
        if (bytes <= budget) return;
    }
    char text[256];
    std::snprintf(text, sizeof text,
                  "%llu %s need about %.3g bytes, more than the %.3g bytes this process can still get",
                  static_cast<unsigned long long>(count), what, bytes, budget);
    throw MemoryShortage(text);
}

}  // namespace quadrel
