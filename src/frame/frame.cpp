// The out-of-line half of the call frame: argument matching and its
// messages, the conversions that may run Python code, the argument error,
// exception translation, and class and module creation.
#include "frame/frame.hpp"
#include "frame/buffer.hpp"
#include "frame/compat.hpp"

#include "core/failure.hpp"
#include "core/memory_budget.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace quadrel::frame {

// ---------------------------------------------------------------------------
// Holds

bool mutably_borrowed() noexcept {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    // The constant false lets acquire_shared return this call directly, so refusal and exception
    // leave together.
    return false;
}

bool borrowed() noexcept {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
}

// An exception is pending on return either way: the TypeError, or the error that kept the
// qualified name from being made.
void cannot_convert(PyObject* obj, const char* kind) noexcept {
    PyObject* qualname = PyType_GetQualName(Py_TYPE(obj));
    if (!qualname) return;
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", qualname, kind);
    Py_DECREF(qualname);
}

// ---------------------------------------------------------------------------
// Scalar conversions

namespace {

// unsigned long is the 64-bit type on the platforms built for; its
// conversion walks the digits, where the long long one goes byte by byte.
static_assert(sizeof(unsigned long) == sizeof(std::uint64_t));

// `integer` must be an int, with no exception pending on entry. A negative value or one of 2**64
// and more fails with the OverflowError the interpreter sets.
bool long_to_u64(PyObject* integer, std::uint64_t& out) noexcept {
    const unsigned long v = PyLong_AsUnsignedLong(integer);
    // The failure value is also a valid result: 18446744073709551615 has the same bits as -1. Only
    // the error indicator tells the two apart.
    if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

}  // namespace

// Takes what load_u64 leaves over: ints that are not compact, negative ones, int subclasses such
// as bool (True gives 1), and objects with __index__. A float has no __index__ and ends in
// TypeError.
bool load_u64_slow(PyObject* obj, std::uint64_t& out) noexcept {
    if (PyLong_Check(obj)) return long_to_u64(obj, out);
    PyObject* index = PyNumber_Index(obj);
    if (!index) return false;
    const bool ok = long_to_u64(index, out);
    Py_DECREF(index);
    return ok;
}

bool load_u32(PyObject* obj, std::uint32_t& out) noexcept {
    std::uint64_t v;
    if (!load_u64(obj, v)) return false;
    // 4294967295 passes and 4294967296 is refused. Negative values and those beyond 64 bits have
    // already failed in load_u64.
    if (v > 0xFFFFFFFFu) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool load_double_slow(PyObject* obj, double& out) noexcept {
    const double v = PyFloat_AsDouble(obj);
    // -1.0 is both the error value and an ordinary number, so the error indicator decides.
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

// On success the caller owns the export and must release it, as the destructor of Arg<Bytes> does.
// On failure there is nothing to release.
bool load_bytes(PyObject* obj, Py_buffer& view) noexcept {
    if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) == 0) return true;
    if (PyErr_ExceptionMatches(PyExc_BufferError)) {
        // Taking the BufferError out clears the indicator, so its str() runs with no exception
        // pending. As a TypeError the failure can then get the parameter's name from
        // argument_error, which leaves other types alone.
        PyObject* error = PyErr_GetRaisedException();
        PyErr_Format(PyExc_TypeError, "a contiguous bytes-like object is required (%S)", error);
        Py_DECREF(error);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Sequence and set conversions

namespace {

// Owns one reference for the length of a scope.
class Ref {
public:
    // Takes over the caller's reference without adding one. Null is accepted, so the result of a
    // failing call can be wrapped first and tested afterwards.
    explicit Ref(PyObject* o) noexcept : o_(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(o_); }
    PyObject* get() const noexcept { return o_; }
    explicit operator bool() const noexcept { return o_ != nullptr; }

private:
    PyObject* o_;
};

// A length hint that reserves no more than a sane amount up front; the
// vector grows past it when the sequence really is longer.
template <class T>
void reserve_hint(std::vector<T>& out, Py_ssize_t n) {
    // A length of -1, left by a failed length call, ends here too.
    if (n <= 0) return;
    // A __len__ that answers 10**12 reserves only 2**24 = 16777216 items. If even that cannot be
    // had, the vector is unchanged and simply grows as items arrive.
    try {
        out.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(n, Py_ssize_t{1} << 24)));
    } catch (const std::bad_alloc&) {
    }
}

// A long conversion runs pending signal handlers every so many items, so
// that Ctrl-C stops it.
bool signals_ok(Py_ssize_t i) noexcept {
    // The mask works because POLL_EVERY is a power of two (2**20): the first check comes at i =
    // 1048575, the next 1048576 items later. False means that a handler raised and its exception
    // is set.
    return ((i + 1) & (POLL_EVERY - 1)) != 0 || PyErr_CheckSignals() == 0;
}

// Calls f(item) for each item in iteration order; stops at the first false.
// Lists are walked by index against their live length, which visits the
// same items as their iterator even when a conversion hook mutates them.
template <class F>
bool for_each_item(PyObject* seq, F&& f) {
    // The shortcuts ask for the exact type, since a subclass of list or tuple may define its own
    // __iter__, which the general path below honours.
    if (PyList_CheckExact(seq)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
            // f may run Python code that removes this item from the list, so the loop holds a
            // reference of its own while f works.
            Ref item(Py_NewRef(PyList_GET_ITEM(seq, i)));
            if (!f(item.get()) || !signals_ok(i)) return false;
        }
        return true;
    }
    if (PyTuple_CheckExact(seq)) {
        // A tuple keeps its items as long as it lives, so borrowed references are enough here.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq); ++i)
            if (!f(PyTuple_GET_ITEM(seq, i)) || !signals_ok(i)) return false;
        return true;
    }
    Ref it(PyObject_GetIter(seq));
    if (!it) return false;
    for (Py_ssize_t i = 0;; ++i) {
        Ref item(PyIter_Next(it.get()));
        // Null means either the end or an error raised by the iterator, such as a set resized
        // during the walk; the indicator separates them.
        if (!item) return !PyErr_Occurred();
        if (!f(item.get()) || !signals_ok(i)) return false;
    }
}

// The checks every sequence parameter makes before looking at its items.
bool sequence_prelude(PyObject* obj, Py_ssize_t& length) noexcept {
    // A str would pass the sequence check below and yield its characters, so it is turned away
    // first.
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `sequence`");
        return false;
    }
    if (!PySequence_Check(obj)) {
        cannot_convert(obj, "Sequence");
        return false;
    }
    // The length only sizes the result, so its ordinary failures (any
    // Exception) are ignored; what is not an Exception (KeyboardInterrupt,
    // SystemExit, ...) is no failure of the length but a request to stop,
    // and goes on to the caller, as the interpreter's own length hint does.
    length = PySequence_Size(obj);
    if (length < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
        PyErr_Clear();
    }
    return true;
}

}  // namespace

namespace {

using i128 = __int128;
constexpr i128 kU64Top = (i128{1} << 64) - 1;

// An int of magnitude below 2^64 as a 128-bit value; false (no exception
// set) for a larger one.
bool small_int(PyObject* v, i128& out) noexcept {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow == 0) {
        if (x == -1 && PyErr_Occurred()) return false;
        out = x;
        return true;
    }
    PyObject* magnitude = overflow > 0 ? Py_NewRef(v) : PyNumber_Negative(v);
    if (!magnitude) return false;
    const unsigned long long m = PyLong_AsUnsignedLongLong(magnitude);
    Py_DECREF(magnitude);
    if (m == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = overflow > 0 ? i128(m) : -i128(m);
    return true;
}

// An int of magnitude below 2^100 as a 128-bit value, from its bits above
// and below bit 64; false (no exception set) for a larger one.
bool wide_int(PyObject* v, i128& out) noexcept {
    if (small_int(v, out)) return true;
    PyObject* shift = PyLong_FromLong(64);
    PyObject* mask = PyLong_FromUnsignedLongLong(~0ull);
    PyObject* high = shift ? PyNumber_Rshift(v, shift) : nullptr;  // floor: v = high * 2^64 + low, 0 <= low < 2^64
    PyObject* low = mask ? PyNumber_And(v, mask) : nullptr;
    i128 h = 0, l = 0;
    const bool ok = high && low && small_int(high, h) && small_int(low, l) && h < (i128{1} << 36) &&
                    h > -(i128{1} << 36);
    Py_XDECREF(shift);
    Py_XDECREF(mask);
    Py_XDECREF(high);
    Py_XDECREF(low);
    PyErr_Clear();
    if (!ok) return false;
    out = h * (i128{1} << 64) + l;
    return true;
}

// The int of a 128-bit value, made from its decimal text.
PyObject* int_of(i128 v) noexcept {
    char text[48];
    char* p = text + sizeof text;
    *--p = '\0';
    const bool negative = v < 0;
    unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    do {
        *--p = static_cast<char>('0' + static_cast<int>(m % 10));
        m /= 10;
    } while (m != 0);
    if (negative) *--p = '-';
    return PyLong_FromString(p, nullptr, 10);
}

// A range's items, taken from its start, stop and step rather than one by
// one: 1 when they all convert (their set is out.first, out.step, out.count,
// ascending), -1 when one fails (the first that fails in iteration order,
// with the error its conversion gives), 0 when this cannot tell (a start
// or step of 2^64 or more in magnitude: the items then go one by one, and
// the first or second of them fails at once).
int read_range(PyObject* range, U64Sequence& out) {
    PyObject* parts[3] = {PyObject_GetAttrString(range, "start"), PyObject_GetAttrString(range, "stop"),
                          PyObject_GetAttrString(range, "step")};
    struct Release {
        PyObject** p;
        ~Release() {
            for (int i = 0; i < 3; ++i) Py_XDECREF(p[i]);
        }
    } release{parts};
    if (!parts[0] || !parts[1] || !parts[2]) {
        PyErr_Clear();
        return 0;
    }
    i128 start, stop, step;
    if (!small_int(parts[0], start) || !small_int(parts[2], step)) return 0;
    if (!wide_int(parts[1], stop)) {
        // Far beyond every code (2^100 or more in magnitude): the items
        // that convert, and the first that fails, lie well below it.
        PyObject* zero = PyLong_FromLong(0);
        const int negative = zero ? PyObject_RichCompareBool(parts[1], zero, Py_LT) : -1;
        Py_XDECREF(zero);
        if (negative < 0) {
            PyErr_Clear();
            return 0;
        }
        stop = negative ? -(i128{1} << 100) : i128{1} << 100;
    }
    const i128 len = step > 0 ? (stop > start ? (stop - start - 1) / step + 1 : 0)
                              : (start > stop ? (start - stop - 1) / -step + 1 : 0);
    out.progression = true;
    if (len == 0) return 1;  // no item
    const i128 last = start + (len - 1) * step;
    // The index of the first item out of range, if any.
    i128 bad = -1;
    if (step > 0) {
        if (start < 0) bad = 0;
        else if (last > kU64Top) bad = (kU64Top + 1 - start + step - 1) / step;
    } else {
        if (start > kU64Top) bad = 0;
        else if (last < 0) bad = start / -step + 1;
    }
    if (bad >= 0) {
        out.progression = false;
        PyObject* item = bad == 0 ? Py_NewRef(parts[0]) : int_of(start + bad * step);
        if (!item) return -1;
        std::uint64_t v;
        const bool ok = load_u64(item, v);  // fails, with the conversion's own error
        Py_DECREF(item);
        if (ok) {  // (cannot happen: the value is out of range)
            PyErr_SetString(PyExc_OverflowError, "int out of range for an unsigned 64-bit code");
        }
        return -1;
    }
    const i128 low = step > 0 ? start : last;
    out.first = static_cast<std::uint64_t>(low);
    out.step = static_cast<std::uint64_t>(step > 0 ? step : -step);
    out.count = static_cast<std::uint64_t>(len);
    return 1;
}

// Codes gathered one by one into a vector that grows only by what this
// process can still get, checked before it is taken: room for the codes
// and for their sorting after (16 bytes a code). Where twice the codes so
// far do not fit, it grows by what does; where not even a sixteenth more
// does, it refuses with the sizes. A growth copies the codes in
// slices, running pending signal handlers between them, so that Ctrl-C
// is answered while a large vector moves.
class Gather {
public:
    Gather(std::vector<std::uint64_t>& out, Py_ssize_t hint) : out_(out) {
        if (hint <= 0) return;
        const auto n = static_cast<std::size_t>(hint);
        const double bytes = kPerCode * static_cast<double>(n);
        const std::size_t cap = bytes <= SMALL_REQUEST || memory_budget(bytes) >= bytes
                                    ? n
                                    : std::min<std::size_t>(n, std::size_t{1} << 20);
        try {
            out_.reserve(cap);
        } catch (const std::bad_alloc&) {
        }
    }

    bool push(std::uint64_t v) {
        if (out_.size() == out_.capacity() && !grow()) return false;
        out_.push_back(v);
        return true;
    }

private:
    static constexpr double kPerCode = 16;  // the code, and its share of the sort's scratch
    static constexpr std::size_t kSlice = std::size_t{1} << 20;

    bool grow() {
        const std::size_t have = out_.size();
        std::size_t want = std::max<std::size_t>(2 * have, 1024);
        // Peak added: the new vector, then the scratch of the sort with the
        // old vector gone.
        auto need = [have](std::size_t n) {
            return kPerCode * static_cast<double>(n) - 8.0 * static_cast<double>(have);
        };
        if (need(want) > SMALL_REQUEST) {
            const double budget = memory_budget(need(want));
            if (budget < need(want)) {
                const std::size_t least = have + have / 16 + 1;
                const auto fits = static_cast<std::size_t>((budget + 8.0 * static_cast<double>(have)) / kPerCode);
                if (fits < least) {
                    char text[256];
                    std::snprintf(text, sizeof text,
                                  "%zu codes given to from_codes() need about %.3g bytes, more than the %.3g bytes "
                                  "this process can still get",
                                  least, kPerCode * static_cast<double>(least),
                                  budget + 8.0 * static_cast<double>(have));
                    throw MemoryShortage(text);
                }
                want = fits;
            }
        }
        std::vector<std::uint64_t> bigger;
        try {
            bigger.reserve(want);
        } catch (const std::bad_alloc&) {
            char text[256];
            std::snprintf(text, sizeof text,
                          "%zu codes given to from_codes() need about %.3g bytes, more than the %.3g bytes this "
                          "process can still get",
                          want, 8.0 * static_cast<double>(want), memory_budget());
            throw MemoryShortage(text);
        }
        for (std::size_t at = 0; at < have; at += kSlice) {
            bigger.insert(bigger.end(), out_.begin() + static_cast<std::ptrdiff_t>(at),
                          out_.begin() + static_cast<std::ptrdiff_t>(std::min(have, at + kSlice)));
            if (PyErr_CheckSignals() != 0) return false;
        }
        out_.swap(bigger);
        return true;
    }

    std::vector<std::uint64_t>& out_;
};

}  // namespace

bool load_u64_sequence(PyObject* obj, U64Sequence& seq) {
    Py_ssize_t length;
    if (!sequence_prelude(obj, length)) return false;
    // A range's items are known from its ends: no code is written out.
    if (PyRange_Check(obj)) {
        if (const int known = read_range(obj, seq); known != 0) return known > 0;
    }
    std::vector<std::uint64_t>& out = seq.values;
    // Integer arrays are read at once; anything the bulk read cannot
    // reproduce exactly goes item by item, which also gives the errors.
    if (const int bulk = read_u64_buffer(obj, out); bulk != 0) return bulk > 0;
    Gather gather(out, length);
    return for_each_item(obj, [&](PyObject* item) {
        std::uint64_t v;
        if (!load_u64(item, v)) return false;
        return gather.push(v);
    });
}

bool load_point_sequence(PyObject* obj, std::vector<std::pair<double, double>>& out) {
    Py_ssize_t length;
    if (!sequence_prelude(obj, length)) return false;
    reserve_hint(out, length);
    return for_each_item(obj, [&](PyObject* item) {
        // Tuple subclasses are accepted, but a list of two numbers is not.
        if (!PyTuple_Check(item)) {
            cannot_convert(item, "PyTuple");
            return false;
        }
        if (PyTuple_GET_SIZE(item) != 2) {
            PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd",
                         PyTuple_GET_SIZE(item));
            return false;
        }
        double lng, lat;
        if (!load_double(PyTuple_GET_ITEM(item, 0), lng)) return false;
        if (!load_double(PyTuple_GET_ITEM(item, 1), lat)) return false;
        out.emplace_back(lng, lat);
        return true;
    });
}

bool load_u64_set(PyObject* obj, std::vector<std::uint64_t>& out) {
    // Covers set, frozenset and their subclasses. Their size is read without running Python code,
    // so the sequence checks are not needed, and for_each_item walks them by iterator.
    if (!PyAnySet_Check(obj)) {
        cannot_convert(obj, "PySet");
        return false;
    }
    reserve_hint(out, PySet_GET_SIZE(obj));
    return for_each_item(obj, [&](PyObject* item) {
        std::uint64_t v;
        if (!load_u64(item, v)) return false;
        out.push_back(v);
        return true;
    });
}

// ---------------------------------------------------------------------------
// The argument error

void argument_error(const char* name) noexcept {
    PyObject* caught = PyErr_GetRaisedException();
    // Only an exact TypeError is rewritten. An OverflowError, a KeyboardInterrupt or a subclass of
    // TypeError goes back as it was, without the parameter's name.
    if (!caught || !Py_IS_TYPE(caught, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
        PyErr_SetRaisedException(caught);
        return;
    }
    Ref text(PyObject_Str(caught));
    // For a parameter `b`, "'str' object cannot be converted to 'Point'" becomes "argument 'b':
    // 'str' object cannot be converted to 'Point'".
    Ref message(text ? PyUnicode_FromFormat("argument '%s': %U", name, text.get()) : nullptr);
    PyObject* replaced = message ? PyObject_CallOneArg(PyExc_TypeError, message.get()) : nullptr;
    if (!replaced) {  // the failure to build the message wins
        Py_DECREF(caught);
        return;
    }
    // PyException_GetCause gives a new reference and PyException_SetCause takes it over, so
    // `cause` needs no release here.
    if (PyObject* cause = PyException_GetCause(caught)) PyException_SetCause(replaced, cause);
    Py_DECREF(caught);
    PyErr_SetRaisedException(replaced);
}

// ---------------------------------------------------------------------------
// Results

PyObject* to_python(std::string_view ascii) noexcept {
    // A maximum character of 127 selects the ASCII layout, one byte per character, which is why
    // the bytes can be copied straight in. Every byte of the input must be below 128.
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(ascii.size()), 127);
    if (!s) return nullptr;
    std::copy(ascii.begin(), ascii.end(), reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s)));
    return s;
}

// ---------------------------------------------------------------------------
// Exceptions

namespace {

// One translator serves the whole process; registering another replaces it.
ExceptionTranslator module_translator = nullptr;

}  // namespace

void set_exception_translator(ExceptionTranslator translator) noexcept { module_translator = translator; }

void translate_exception() noexcept {
    if (module_translator && module_translator()) return;
    try {
        // Rethrowing lets the handlers select by type, and the first that matches wins. The one
        // for std::exception must therefore stay behind its derived types. With no exception in
        // flight this statement would end the process.
        throw;
    } catch (const PythonError&) {
        // PythonError carries no details because the Python exception should already be set. The
        // fallback keeps a callable from returning null with no exception, which the interpreter
        // does not allow.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error without an exception set");
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

void poll_signals(void*) {
    // The throw unwinds the loop that polled, and translate_exception then leaves the handler's
    // exception in place.
    if (PyErr_CheckSignals() != 0) throw PythonError{};
}

// ---------------------------------------------------------------------------
// Unfinished exports

namespace {

// Items freed per step of a release: a few milliseconds of work (ints
// spread over a large set's table cost up to about 75 ns each to free).
constexpr Py_ssize_t RELEASE_STEP = Py_ssize_t{1} << 13;

// Frees up to RELEASE_STEP items of an unfinished list (from its end) or
// set (from the entry its finger marks, the position set.pop() keeps,
// which nobody else uses on a container that nobody else sees) and leaves
// the container consistent: the list's size cut to the items left, the
// set's entries emptied and its counts lowered. True once it is empty.
bool release_step(PyObject* container) noexcept {
    if (PyList_CheckExact(container)) {
        auto* list = reinterpret_cast<PyListObject*>(container);
        const Py_ssize_t size = Py_SIZE(list);
        const Py_ssize_t left = size > RELEASE_STEP ? size - RELEASE_STEP : 0;
        for (Py_ssize_t i = size; i-- > left;) Py_DECREF(list->ob_item[i]);
        Py_SET_SIZE(list, left);
        return left == 0;
    }
    auto* set = reinterpret_cast<PySetObject*>(container);
    Py_ssize_t freed = 0;
    Py_ssize_t i = set->finger;
    // An export adds and never discards: an entry is empty or an item.
    for (; set->used > 0 && freed < RELEASE_STEP; ++i) {
        if (PyObject* key = set->table[i].key) {
            set->table[i].key = nullptr;
            --set->used;
            --set->fill;
            ++freed;
            Py_DECREF(key);
        }
    }
    set->finger = i;
    return set->used == 0;
}

// The containers being released, oldest first (touched with the
// interpreter lock held, by the main interpreter only).
std::vector<PyObject*>& releasing() noexcept {
    static std::vector<PyObject*> containers;
    return containers;
}

// A pending call: one step of the oldest container's release, then the
// next one queued behind whatever else is pending. It runs in the main
// thread between bytecodes, where the interpreter runs signal handlers.
int release_in_steps(void*) {
    auto& containers = releasing();
    if (containers.empty()) return 0;
    if (release_step(containers.front())) {
        Py_DECREF(containers.front());
        containers.erase(containers.begin());
        if (containers.empty()) return 0;
    }
    if (Py_AddPendingCall(release_in_steps, nullptr) != 0) finish_releases();
    return 0;
}

// Whether this is the main thread, where pending calls run (the one that
// threading names so; false when that module is not loaded). Keeps the
// error indicator as it was.
bool in_main_thread() noexcept {
    PyObject* pending = PyErr_GetRaisedException();
    bool main = false;
    Ref name(PyUnicode_FromString("threading"));
    Ref threading(name.get() ? PyImport_GetModule(name.get()) : nullptr);
    Ref thread(threading.get() ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
    Ref ident(thread.get() ? PyObject_GetAttrString(thread.get(), "ident") : nullptr);
    if (ident.get() && PyLong_Check(ident.get()))
        main = PyLong_AsUnsignedLong(ident.get()) == PyThread_get_thread_ident();
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    return main;
}

}  // namespace

void release_unfinished(PyObject* container) noexcept {
#ifndef Py_GIL_DISABLED
    // Freeing a large export costs a third of making it or more (20M ints
    // of a set: 1.3 s): done here, it would all come between Ctrl-C and
    // the KeyboardInterrupt that answers it. So what is left after one
    // step is freed later, a step at a time, by pending calls of the main
    // interpreter's main thread; the exception reaches the caller at once.
    // Elsewhere (another thread, whose stop would wait for the main one to
    // run bytecode; a subinterpreter, whose objects the main one must not
    // free; shutdown) and when nothing can be queued, it is freed now.
    if (!release_step(container) && !Py_IsFinalizing() &&
        PyInterpreterState_Get() == PyInterpreterState_Main() && in_main_thread()) {
        auto& containers = releasing();
        try {
            containers.push_back(container);
        } catch (...) {
            Py_DECREF(container);
            return;
        }
        if (containers.size() == 1 && Py_AddPendingCall(release_in_steps, nullptr) != 0) finish_releases();
        return;
    }
#endif
    Py_DECREF(container);
}

void finish_releases() noexcept {
    // Without the lock (a check in work that released it) nothing is freed.
    if (!PyGILState_Check()) return;
    auto& containers = releasing();
    while (!containers.empty()) {
        PyObject* container = containers.back();
        containers.pop_back();
        Py_DECREF(container);
    }
}

// ---------------------------------------------------------------------------
// Argument matching

namespace {

void too_many_positional(const Params& p, Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given", p.full_name,
                 p.count, given, given == 1 ? "was" : "were");
}

// Returns the parameter's index, or -1. Keyword names written in Python source are normally
// interned, so the first pass compares pointers only; the second compares text, for keys built at
// run time.
Py_ssize_t find_parameter(const Params& p, PyObject* key) noexcept {
    for (Py_ssize_t i = 0; i < p.count; ++i) {
        if (!p.interned[i]) {
            p.interned[i] = PyUnicode_InternFromString(p.names[i]);
            // A name that could not be interned stays null, matches no key in this pass, and is
            // left to the text comparison.
            if (!p.interned[i]) PyErr_Clear();
        }
        if (key == p.interned[i]) return i;
    }
    for (Py_ssize_t i = 0; i < p.count; ++i)
        if (PyUnicode_Check(key) && PyUnicode_EqualToUTF8(key, p.names[i])) return i;
    return -1;
}

bool place_keyword(const Params& p, PyObject* key, PyObject* value, PyObject** slots) noexcept {
    const Py_ssize_t i = find_parameter(p, key);
    if (i < 0) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", p.full_name, key);
        return false;
    }
    // A filled slot means the parameter already has a value, as `a` does in f(1, a=2). This relies
    // on the empty slots having been set to null beforehand.
    if (slots[i]) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", p.full_name,
                     p.names[i]);
        return false;
    }
    slots[i] = value;
    return true;
}

bool check_missing(const Params& p, PyObject* const* slots) noexcept {
    Py_ssize_t missing = 0;
    for (Py_ssize_t i = 0; i < p.count; ++i) missing += slots[i] == nullptr;
    if (missing == 0) return true;
    // The function is noexcept, so an allocation failure in the string has to be caught here.
    try {
        // 'a'  |  'a' and 'b'  |  'a', 'b', and 'c'
        std::string list;
        Py_ssize_t listed = 0;
        for (Py_ssize_t i = 0; i < p.count; ++i) {
            if (slots[i]) continue;
            if (listed > 0) {
                // With three missing, the second name is preceded by "," and " ", the third by ","
                // and " and ", since listed is then 2 = missing - 1. With two missing no comma is
                // added, only " and ".
                if (missing > 2) list += ",";
                list += listed == missing - 1 ? " and " : " ";
            }
            list += "'";
            list += p.names[i];
            list += "'";
            ++listed;
        }
        PyErr_Format(PyExc_TypeError, "%s missing %zd required positional argument%s: %s",
                     p.full_name, missing, missing == 1 ? "" : "s", list.c_str());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return false;
}

}  // namespace

bool match_vector(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  PyObject** slots) noexcept {
    // Checked before the slots are filled, as the loop below would silently leave out surplus
    // arguments.
    if (nargs > p.count) {
        too_many_positional(p, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < p.count; ++i) slots[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        // Keyword values follow the positional ones in `args`, in the order of kwnames. For f(1,
        // b=2), args is {1, 2}, nargs is 1 and kwnames is ("b",), so the value of `b` is args[1 +
        // 0].
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (!place_keyword(p, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) return false;
    }
    return check_missing(p, slots);
}

// The slots borrow from `args` and `kwargs`, which must outlive their use. A null `kwargs` means
// no keywords.
bool match_tuple(const Params& p, PyObject* args, PyObject* kwargs, PyObject** slots) noexcept {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > p.count) {
        too_many_positional(p, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < p.count; ++i) slots[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value))  // the caller's order
            if (!place_keyword(p, key, value, slots)) return false;
    }
    return check_missing(p, slots);
}

// ---------------------------------------------------------------------------
// Classes and modules

PyTypeObject* create_class(const ClassSpec& spec) noexcept {
    // The attribute and method tables must outlive the type, because its descriptors keep pointers
    // to their entries.
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(spec.construct)},
        {Py_tp_dealloc, reinterpret_cast<void*>(spec.destroy)},
        {Py_tp_doc, const_cast<char*>(spec.doc)},
        {Py_tp_getset, spec.attributes},
        {0, nullptr},
    };
    // Neither Py_TPFLAGS_BASETYPE (no subclasses) nor a dict or weakref slot.
    PyType_Spec type_spec{spec.type_name, spec.basic_size, 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* type = PyType_FromSpec(&type_spec);
    if (!type) return nullptr;
    // Methods go in after the attributes, in table order.
    for (PyMethodDef* m = spec.methods; m->ml_name; ++m) {
        PyObject* descr;
        if (m->ml_flags & METH_STATIC) {
            // The type becomes the function's self, which Callable::run ignores for a static
            // method.
            Ref function(PyCFunction_NewEx(m, type, nullptr));
            descr = function ? PyStaticMethod_New(function.get()) : nullptr;
        } else {
            descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type), m);
        }
        // Setting an attribute takes its own reference, so `descr` is released whether or not this
        // succeeds.
        const int rc = descr ? PyObject_SetAttrString(type, m->ml_name, descr) : -1;
        Py_XDECREF(descr);
        if (rc < 0) {
            // The half-built type is dropped. make_class then stores null in class_type, so a
            // later call tries again.
            Py_DECREF(type);
            return nullptr;
        }
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

bool check_interpreter(ModuleOnce& once) noexcept {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return false;
    // The first interpreter to arrive claims the module. The unclaimed mark is negative because 0
    // is a real id, that of the main interpreter.
    if (once.interpreter < 0) {
        once.interpreter = id;
    } else if (once.interpreter != id) {
        PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters",
                     once.def.m_name);
        return false;
    }
    return true;
}

PyObject* module_once(ModuleOnce& once, int (*fill)(PyObject* module)) noexcept {
    if (!check_interpreter(once)) return nullptr;
    if (once.module) return Py_NewRef(once.module);
    PyObject* module = PyModule_Create(&once.def);
    if (!module) return nullptr;
    // once.module is still null here, so after a failed fill the next call starts again with a new
    // module.
    if (fill(module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // Two references exist from here on: the one kept in `once` and the one returned.
    once.module = Py_NewRef(module);  // kept for the life of the process
    return module;
}

int add_object(PyObject* module, PyObject* name, PyObject* value) noexcept {
    PyObject* dict = PyModule_GetDict(module);
    PyObject* all;
    if (PyDict_GetItemStringRef(dict, "__all__", &all) < 0) return -1;
    if (!all) {
        all = PyList_New(0);
        // The dict takes its own reference to the new list, so `all` is owned here in both cases
        // and released once after the append.
        if (!all || PyDict_SetItemString(dict, "__all__", all) < 0) {
            Py_XDECREF(all);
            return -1;
        }
    }
    const int rc = PyList_Append(all, name);
    Py_DECREF(all);
    if (rc < 0) return -1;
    return PyObject_SetAttr(module, name, value);
}

int add_functions(PyObject* module, PyMethodDef* defs) noexcept {
    Ref module_name(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    for (PyMethodDef* d = defs; d->ml_name; ++d) {
        // The module is passed as the function's self and its name becomes __module__. The
        // function keeps a pointer to its table entry, so `defs` must outlive it.
        Ref function(PyCFunction_NewEx(d, module, module_name.get()));
        if (!function) return -1;
        Ref name(PyObject_GetAttrString(function.get(), "__name__"));
        if (!name || add_object(module, name.get(), function.get()) < 0) return -1;
    }
    return 0;
}

}  // namespace quadrel::frame
