// The mapping of large scratch arrays (scratch.hpp).
#include "core/scratch.hpp"

#include <cstdint>
#include <mutex>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quadrel {

namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;  // the huge page of x86-64 and of most arm64 kernels

#if defined(__linux__) && defined(MADV_HUGEPAGE)

// A mapping: the whole of it, and the part aligned to a huge page that an
// array uses.
struct Mapping {
    void* whole = nullptr;
    std::size_t size = 0;
    void* aligned = nullptr;
    std::size_t usable = 0;
};

// The mapping freed last, kept for the next array that fits in it.
std::mutex kept_lock;
Mapping kept;

Mapping take_kept(std::size_t usable) noexcept {
    Mapping m, unfit;
    {
        const std::lock_guard<std::mutex> hold(kept_lock);
        if (kept.whole != nullptr && kept.usable >= usable) m = std::exchange(kept, Mapping{});
        else if (kept.whole != nullptr) unfit = std::exchange(kept, Mapping{});
    }
    if (unfit.whole != nullptr) ::munmap(unfit.whole, unfit.size);
    return m;
}

void give_back(const Mapping& m) noexcept {
#if defined(MADV_FREE)
    // Its pages are the kernel's to take back whenever it needs them; until
    // it does, the next array finds them mapped.
    if (m.size <= ScratchBytes::kKept && ::madvise(m.aligned, m.usable, MADV_FREE) == 0) {
        Mapping old;
        {
            const std::lock_guard<std::mutex> hold(kept_lock);
            old = std::exchange(kept, m);
        }
        if (old.whole != nullptr) ::munmap(old.whole, old.size);
        return;
    }
#endif
    ::munmap(m.whole, m.size);
}

#endif

}  // namespace

ScratchBytes::ScratchBytes(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= kMapped) {
        const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
        if (rounded < bytes || rounded + kHuge < rounded) throw std::bad_alloc();
        Mapping m = take_kept(rounded);
        if (m.whole == nullptr) {
            // One huge page more than needed, so that the array can start
            // on a huge page boundary; the slack is address space only.
            const std::size_t size = rounded + kHuge;
            void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            const auto at = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) / kHuge * kHuge;
            // Advice only: where huge pages are not offered, 4 KiB pages serve.
            ::madvise(reinterpret_cast<void*>(at), rounded, MADV_HUGEPAGE);
            m = {p, size, reinterpret_cast<void*>(at), rounded};
        }
        mapping_ = m.whole;
        mapped_ = m.size;
        data_ = m.aligned;
        usable_ = m.usable;
        return;
    }
#endif
    data_ = ::operator new(bytes);
}

ScratchBytes::~ScratchBytes() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (mapping_ != nullptr) {
        give_back({mapping_, mapped_, data_, usable_});
        return;
    }
#endif
    ::operator delete(data_);
}

void ScratchBytes::swap(ScratchBytes& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(mapping_, other.mapping_);
    std::swap(mapped_, other.mapped_);
    std::swap(usable_, other.usable_);
}

}  // namespace quadrel
