// Arrays through the buffer protocol, as argument kinds of the call frame:
// a view of one typed array (any shape, any strides, read-only or
// writable), the walk of several arrays of one shape in lockstep, and a
// section that runs without the interpreter lock while staying
// interruptible. Knows element types, not what they mean.
#pragma once

#include "frame/frame.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quadrel::frame {

// The buffer format letters that describe T in native byte order.
enum class Element { f64, u64, u32, boolean };

template <class T>
struct element_of;
template <>
struct element_of<double> {
    static constexpr Element value = Element::f64;
};
template <>
struct element_of<std::uint64_t> {
    static constexpr Element value = Element::u64;
};
template <>
struct element_of<std::uint32_t> {
    static constexpr Element value = Element::u32;
};
template <>
struct element_of<bool> {
    static constexpr Element value = Element::boolean;
};

// A held buffer (released with this object): shape and byte strides of an
// array whose elements are T. Refused with TypeError when the object
// exports no buffer, or one of another element type.
class View {
public:
    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View();

    bool acquire(PyObject* obj, Element element, bool writable) noexcept;

    int ndim() const noexcept { return view_.ndim; }
    Py_ssize_t shape(int i) const noexcept { return view_.shape[i]; }
    const Py_ssize_t* shapes() const noexcept { return view_.shape; }
    const Py_ssize_t* strides() const noexcept { return view_.strides; }
    Py_ssize_t count() const noexcept;  // number of elements
    char* data() const noexcept { return static_cast<char*>(view_.buf); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

template <class T>
struct In {
    View view;
};
template <class T>
struct Out {
    View view;
};

template <class T>
struct Arg<In<T>> {
    In<T> v;
    bool load(PyObject* o) noexcept { return v.view.acquire(o, element_of<T>::value, false); }
    In<T>& get() noexcept { return v; }
};
template <class T>
struct Arg<Out<T>> {
    Out<T> v;
    bool load(PyObject* o) noexcept { return v.view.acquire(o, element_of<T>::value, true); }
    Out<T>& get() noexcept { return v; }
};

// ---------------------------------------------------------------------------
// Lockstep walk.

// The first `ndim` dimensions of an array: shape and byte strides.
struct Axes {
    char* data;
    int ndim;
    const Py_ssize_t* shape;
    const Py_ssize_t* strides;
};

inline Axes axes(const View& v) noexcept { return {v.data(), v.ndim(), v.shapes(), v.strides()}; }
inline Axes axes(const View& v, int ndim) noexcept { return {v.data(), ndim, v.shapes(), v.strides()}; }

// ValueError unless every array has the shape of the first.
bool same_shape(std::initializer_list<Axes> arrays) noexcept;

// Calls f(pointers, strides, n) for runs along the innermost dimension
// until every element has been visited. Dimensions that the strides of all
// arrays let merge are merged first, so C-contiguous arrays, and broadcast
// ones with zero strides, become one long run. A run is at most `chunk`
// long, so a caller can do something between runs.
template <std::size_t K, class F>
void lockstep(const std::array<Axes, K>& a, std::size_t chunk, F&& f);

// ---------------------------------------------------------------------------
// Work without the interpreter lock.

// Releases the interpreter lock for its lifetime when `release` is true
// (and takes it back when destroyed, also on an exception). poll() runs
// pending signal handlers, taking the lock back for that moment, and throws
// PythonError when one raised. Without the release it polls as usual.
// as_poll() is that check as a Poll, for the pacers of the loops it covers.
class Unlocked {
public:
    explicit Unlocked(bool release) noexcept : state_(release ? PyEval_SaveThread() : nullptr) {}
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
    ~Unlocked() { relock(); }
    void poll();
    Poll as_poll() noexcept {
        return {[](void* self) { static_cast<Unlocked*>(self)->poll(); }, this, POLL_EVERY};
    }
    void relock() noexcept {
        if (state_) PyEval_RestoreThread(state_);
        state_ = nullptr;
    }

private:
    PyThreadState* state_;
};

// ---------------------------------------------------------------------------
// A sequence of unsigned 64-bit integers read at once from its buffer.

// For a one-dimensional integer buffer of an exact type whose items are its
// buffer's values (bytes, bytearray, memoryview, array.array, NumPy's
// ndarray) with no negative value: fills `out` and returns 1. Returns 0
// when the object is anything else (the caller then reads it item by item,
// which also gives the errors), and -1 with an exception set on failure to
// allocate.
int read_u64_buffer(PyObject* obj, std::vector<std::uint64_t>& out);

// ---------------------------------------------------------------------------

template <std::size_t K, class F>
void lockstep(const std::array<Axes, K>& a, std::size_t chunk, F&& f) {
    const int nd = a[0].ndim;
    // Dimensions outermost first, after dropping length-1 ones and merging.
    std::vector<Py_ssize_t> shape;
    std::vector<std::array<Py_ssize_t, K>> strides;
    for (int d = 0; d < nd; ++d) {
        const Py_ssize_t n = a[0].shape[d];
        if (n == 0) return;
        if (n == 1) continue;
        std::array<Py_ssize_t, K> s;
        for (std::size_t k = 0; k < K; ++k) s[k] = a[k].strides[d];
        if (!shape.empty()) {
            bool merge = true;
            for (std::size_t k = 0; k < K; ++k) merge = merge && strides.back()[k] == s[k] * n;
            if (merge) {
                shape.back() *= n;
                strides.back() = s;
                continue;
            }
        }
        shape.push_back(n);
        strides.push_back(s);
    }
    if (shape.empty()) {  // a single element
        shape.push_back(1);
        strides.push_back({});
    }
    const std::size_t dims = shape.size();
    const std::size_t inner = static_cast<std::size_t>(shape.back());
    std::vector<Py_ssize_t> index(dims, 0);
    std::array<char*, K> base;
    for (std::size_t k = 0; k < K; ++k) base[k] = a[k].data;
    std::array<std::ptrdiff_t, K> step;
    for (std::size_t k = 0; k < K; ++k) step[k] = strides.back()[k];
    for (;;) {
        for (std::size_t at = 0; at < inner; at += chunk) {
            const std::size_t n = inner - at < chunk ? inner - at : chunk;
            std::array<char*, K> p;
            for (std::size_t k = 0; k < K; ++k) p[k] = base[k] + static_cast<std::ptrdiff_t>(at) * step[k];
            f(p, step, n);
        }
        // Next position of the outer dimensions (an odometer).
        std::size_t d = dims - 1;
        for (;;) {
            if (d == 0) return;
            --d;
            for (std::size_t k = 0; k < K; ++k) base[k] += strides[d][k];
            if (++index[d] < shape[d]) break;
            for (std::size_t k = 0; k < K; ++k) base[k] -= strides[d][k] * shape[d];
            index[d] = 0;
        }
    }
}

}  // namespace quadrel::frame
