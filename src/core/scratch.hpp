// Uninitialised arrays for the large temporaries of one call (the codes of
// a sort, the probes of a batch of lookups), freed when the call ends.
//
// They come from operator new and are left uninitialised: their pages are
// first touched by the work that fills them, which polls, not all at once
// here. The allocator keeps the pages of a large array freed by one call
// for the next one of its size (as it does for NumPy's arrays), so repeated
// calls do not pay again to have the kernel map and zero them. A shortage
// throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace quadrel {

// n elements of a trivially copyable T, uninitialised.
template <class T>
class Scratch {
public:
    Scratch() noexcept = default;
    explicit Scratch(std::size_t n) : data_(static_cast<T*>(::operator new(checked(n)))) {}
    T* get() const noexcept { return data_.get(); }
    explicit operator bool() const noexcept { return data_ != nullptr; }

private:
    static std::size_t checked(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        return n == 0 ? 1 : n * sizeof(T);
    }
    struct Free {
        void operator()(T* p) const noexcept { ::operator delete(p); }
    };

    std::unique_ptr<T, Free> data_;
};

}  // namespace quadrel
