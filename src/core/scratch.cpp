// The mapping of large scratch arrays (scratch.hpp).
#include "core/scratch.hpp"

#include <cstdint>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quadrel {

namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;  // the huge page of x86-64 and of most arm64 kernels

}  // namespace

ScratchBytes::ScratchBytes(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= kMapped) {
        const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
        if (rounded < bytes || rounded + kHuge < rounded) throw std::bad_alloc();
        // One huge page more than needed, so that the array can start on a
        // huge page boundary; the slack is address space only.
        const std::size_t size = rounded + kHuge;
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        const auto at = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) / kHuge * kHuge;
        // Advice only: where huge pages are not offered, 4 KiB pages serve.
        ::madvise(reinterpret_cast<void*>(at), rounded, MADV_HUGEPAGE);
        mapping_ = p;
        mapped_ = size;
        data_ = reinterpret_cast<void*>(at);
        return;
    }
#endif
    data_ = ::operator new(bytes);
}

ScratchBytes::~ScratchBytes() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (mapping_ != nullptr) {
        ::munmap(mapping_, mapped_);
        return;
    }
#endif
    ::operator delete(data_);
}

void ScratchBytes::swap(ScratchBytes& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(mapping_, other.mapping_);
    std::swap(mapped_, other.mapped_);
}

}  // namespace quadrel
