// Uninitialised arrays for the large temporaries of one call (the codes of
// a sort, the probes of a batch of lookups), freed when the call ends.
//
// A fresh page costs a fault to map and zero it, a few microseconds each on
// a virtual machine: 8 MiB of 4 KiB pages took longer to map than to sort.
// Arrays of at least kMapped bytes are mapped on their own, aligned to
// 2 MiB and marked for transparent huge pages (where the kernel offers them
// to those who ask: one fault, and one zeroing, per 2 MiB). Their pages are
// first touched by the work that fills them, which polls, not all at once
// here, and go back to the system when the array is freed: nothing is
// kept between calls. Smaller arrays come from operator new. Either way a
// shortage throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace quadrel {

class ScratchBytes {
public:
    static constexpr std::size_t kMapped = std::size_t{4} << 20;

    ScratchBytes() noexcept = default;
    explicit ScratchBytes(std::size_t bytes);
    ScratchBytes(const ScratchBytes&) = delete;
    ScratchBytes& operator=(const ScratchBytes&) = delete;
    ScratchBytes(ScratchBytes&& other) noexcept { swap(other); }
    ScratchBytes& operator=(ScratchBytes&& other) noexcept {
        ScratchBytes gone(std::move(*this));
        swap(other);
        return *this;
    }
    ~ScratchBytes();

    void* data() const noexcept { return data_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

private:
    void swap(ScratchBytes& other) noexcept;

    void* data_ = nullptr;
    void* mapping_ = nullptr;  // the whole mapping when mapped, else null
    std::size_t mapped_ = 0;   // its size
};

// n elements of a trivially copyable T, uninitialised.
template <class T>
class Scratch {
public:
    Scratch() noexcept = default;
    explicit Scratch(std::size_t n) : bytes_(checked(n)) {}
    T* get() const noexcept { return static_cast<T*>(bytes_.data()); }
    explicit operator bool() const noexcept { return static_cast<bool>(bytes_); }

private:
    static std::size_t checked(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        return n * sizeof(T);
    }

    ScratchBytes bytes_;
};

}  // namespace quadrel
