// Arrays through the buffer protocol: taking and checking views, the shape
// check, the interruptible section without the interpreter lock, and the
// bulk read of integer sequences.
#include "frame/buffer.hpp"

#include <bit>
#include <cstring>
#include <type_traits>

namespace quadrel::frame {

namespace {

// A buffer format: the byte-order prefix (native or little-endian standard
// sizes on a little-endian machine only) and the single type letter.
char format_letter(const char* format) noexcept {
    if (!format) return 'B';  // no format means unsigned bytes
    if (format[0] == '@' || format[0] == '=' || format[0] == '<') {
        if (format[0] != '@' && std::endian::native != std::endian::little) return 0;
        ++format;
    }
    if (format[0] == 0 || format[1] != 0) return 0;
    return format[0];
}

bool matches(Element element, char letter, Py_ssize_t itemsize) noexcept {
    switch (element) {
        case Element::f64: return letter == 'd' && itemsize == 8;
        case Element::u64: return (letter == 'Q' || letter == 'L' || letter == 'N') && itemsize == 8;
        case Element::u32: return (letter == 'I' || letter == 'L') && itemsize == 4;
        case Element::boolean: return letter == '?' && itemsize == 1;
    }
    return false;
}

const char* element_name(Element element) noexcept {
    switch (element) {
        case Element::f64: return "float64";
        case Element::u64: return "uint64";
        case Element::u32: return "uint32";
        case Element::boolean: return "bool";
    }
    return "?";
}

}  // namespace

View::~View() {
    if (held_) PyBuffer_Release(&view_);
}

bool View::acquire(PyObject* obj, Element element, bool writable) noexcept {
    if (held_) {
        PyBuffer_Release(&view_);
        held_ = false;
    }
    if (PyObject_GetBuffer(obj, &view_, PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0)) < 0)
        return false;
    held_ = true;
    if (!matches(element, format_letter(view_.format), view_.itemsize)) {
        PyErr_Format(PyExc_TypeError, "expected a buffer of %s elements, got format '%s'", element_name(element),
                     view_.format ? view_.format : "B");
        return false;
    }
    return true;
}

Py_ssize_t View::count() const noexcept {
    Py_ssize_t n = 1;
    for (int d = 0; d < view_.ndim; ++d) n *= view_.shape[d];
    return n;
}

bool same_shape(std::initializer_list<Axes> arrays) noexcept {
    const Axes& first = *arrays.begin();
    for (const Axes& a : arrays) {
        bool same = a.ndim == first.ndim;
        for (int d = 0; same && d < a.ndim; ++d) same = a.shape[d] == first.shape[d];
        if (!same) {
            PyErr_SetString(PyExc_ValueError, "arrays of different shapes");
            return false;
        }
    }
    return true;
}

void Unlocked::poll() {
    if (!state_) return poll_signals(nullptr);
    PyEval_RestoreThread(state_);
    state_ = nullptr;
    if (PyErr_CheckSignals() != 0) throw PythonError{};
    state_ = PyEval_SaveThread();
}

// ---------------------------------------------------------------------------

namespace {

// Whether obj is exactly an instance of module.name, for a module that is
// already imported (an object of a type from a module nobody imported
// cannot exist). Exact: a subclass may iterate differently from its buffer.
bool exactly(PyObject* obj, const char* module, const char* name) noexcept {
    PyObject* module_name = PyUnicode_FromString(module);
    if (!module_name) {
        PyErr_Clear();
        return false;
    }
    PyObject* m = PyImport_GetModule(module_name);
    Py_DECREF(module_name);
    if (!m) {
        PyErr_Clear();
        return false;
    }
    PyObject* type = PyObject_GetAttrString(m, name);
    Py_DECREF(m);
    if (!type) {
        PyErr_Clear();
        return false;
    }
    const bool same = reinterpret_cast<PyObject*>(Py_TYPE(obj)) == type;
    Py_DECREF(type);
    return same;
}

bool buffer_type(PyObject* obj) noexcept {
    return PyBytes_CheckExact(obj) || PyByteArray_CheckExact(obj) || Py_IS_TYPE(obj, &PyMemoryView_Type) ||
           exactly(obj, "array", "array") || exactly(obj, "numpy", "ndarray");
}

// Reads n items of type T, `stride` bytes apart; false at a negative value.
template <class T>
bool read_items(const char* p, Py_ssize_t stride, Py_ssize_t n, std::uint64_t* out) noexcept {
    for (Py_ssize_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, p + i * stride, sizeof v);
        if constexpr (std::is_signed_v<T>)
            if (v < 0) return false;
        out[i] = static_cast<std::uint64_t>(v);
    }
    return true;
}

// Reads n items of a buffer with the given type letter and item size.
bool read_chunk(char letter, Py_ssize_t itemsize, const char* p, Py_ssize_t stride, Py_ssize_t n,
                std::uint64_t* out) noexcept {
    switch (itemsize) {
        case 1:
            return letter == 'b'   ? read_items<std::int8_t>(p, stride, n, out)
                   : letter == 'B' ? read_items<std::uint8_t>(p, stride, n, out)
                                   : false;
        case 2:
            return letter == 'h'   ? read_items<std::int16_t>(p, stride, n, out)
                   : letter == 'H' ? read_items<std::uint16_t>(p, stride, n, out)
                                   : false;
        case 4:
            return (letter == 'i' || letter == 'l')   ? read_items<std::int32_t>(p, stride, n, out)
                   : (letter == 'I' || letter == 'L') ? read_items<std::uint32_t>(p, stride, n, out)
                                                      : false;
        case 8:
            return (letter == 'l' || letter == 'q' || letter == 'n')   ? read_items<std::int64_t>(p, stride, n, out)
                   : (letter == 'L' || letter == 'Q' || letter == 'N') ? read_items<std::uint64_t>(p, stride, n, out)
                                                                       : false;
        default:
            return false;
    }
}

}  // namespace

int read_u64_buffer(PyObject* obj, std::vector<std::uint64_t>& out) {
    if (!PyObject_CheckBuffer(obj) || !buffer_type(obj)) return 0;
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
        PyErr_Clear();  // the item path meets the same problem and reports it
        return 0;
    }
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    if (view.ndim != 1) return 0;
    const char letter = format_letter(view.format);
    const Py_ssize_t n = view.shape[0];
    const Py_ssize_t stride = view.strides[0];
    const char* p = static_cast<const char*>(view.buf);
    out.resize(static_cast<std::size_t>(n));  // may throw bad_alloc: the frame makes it MemoryError
    // In chunks, running signal handlers between them.
    constexpr auto CHUNK = static_cast<Py_ssize_t>(POLL_EVERY);
    bool ok = true;
    Pacer pace(SIGNAL_POLL);
    try {
        for (Py_ssize_t at = 0; ok && at < n; at += CHUNK) {
            const Py_ssize_t k = n - at < CHUNK ? n - at : CHUNK;
            ok = read_chunk(letter, view.itemsize, p + at * stride, stride, k, out.data() + at);
            pace.advance(static_cast<std::size_t>(k));
        }
    } catch (const PythonError&) {
        out.clear();
        return -1;
    }
    if (!ok) {
        out.clear();
        return 0;
    }
    return 1;
}

}  // namespace quadrel::frame
