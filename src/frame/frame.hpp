// The call frame between Python and the logic.
//
// A callable is declared by one table entry: its signature text, its
// documentation text and the C++ function that does the work, e.g.
//
//     frame::def<"distance(a, b)", DISTANCE_DOC, distance>()
//     frame::def<"Point.move($self, dx, dy)", MOVE_DOC, move>()
//
// The signature text gives the owner class, the name, the parameter names
// (and with "$self" marks a method); the C++ parameter types give the
// native kind of each parameter; a method's receiver type gives its hold
// (`const T&` shared, `T&` exclusive). Everything else is generic: matching
// positional and keyword arguments with the exact messages, converting each
// argument in declaration order, holding objects, turning the result into a
// new Python object and every C++ exception into a Python one.
//
// The frame knows no type, name or message of the module that uses it:
// - a class names itself once, `template <> constexpr const char*
//   frame::class_name<Point> = "Point"`, and every signature text that names
//   a class is checked against it at compile time;
// - attributes are `member<"x", DOC, &Point::x>()` for a plain field, or
//   `attribute<NAME, DOC, get, set>()`;
// - results convert through `to_python` overloads, found by argument-
//   dependent lookup, so a module adds its own next to its types;
//   `list_of(range, f)` and `set_of(range, f)` make a new list or set with
//   one new object per element (a set of ints asks for its table's entries
//   some elements ahead);
// - a class whose objects own memory outside the interpreter's allocator
//   shows it to tracemalloc by specialising `native_memory<T>`;
// - a trailing parameter of a type the module supplies itself
//   (`frame::supplied<T>`, e.g. how long loops poll for signals) takes its
//   value without an argument of the caller;
// - the module's own exception types reach Python through the translator it
//   registers (set_exception_translator); the standard ones are mapped here
//   (std::bad_alloc to MemoryError, std::invalid_argument to ValueError).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <iterator>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/poll.hpp"

namespace quadrel::frame {

// ---------------------------------------------------------------------------
// Signature text, parsed at compile time.

template <std::size_t N>
struct fixed_string {
    char chars[N]{};
    constexpr fixed_string(const char (&s)[N]) { std::copy_n(s, N, chars); }
    constexpr std::string_view view() const { return {chars, N - 1}; }
};

template <std::size_t N>
constexpr std::array<char, N + 1> join(std::initializer_list<std::string_view> parts) {
    std::array<char, N + 1> out{};
    std::size_t j = 0;
    for (std::string_view p : parts)
        for (char c : p) out[j++] = c;
    return out;
}

constexpr std::size_t total_size(std::initializer_list<std::string_view> parts) {
    std::size_t n = 0;
    for (std::string_view p : parts) n += p.size();
    return n;
}

#define FRAME_JOIN(...) \
    ::quadrel::frame::join<::quadrel::frame::total_size({__VA_ARGS__})>({__VA_ARGS__})

// Index of the first (or, with `last`, the final) `c` in text[0, end), or
// `npos`. Index loops rather than string_view::find, whose pointer tests are
// not constant expressions under the sanitizers' instrumentation.
constexpr std::size_t index_of(std::string_view text, char c, std::size_t end, bool last) {
    std::size_t found = std::string_view::npos;
    for (std::size_t i = 0; i < end && i < text.size(); ++i)
        if (text[i] == c) {
            found = i;
            if (!last) break;
        }
    return found;
}

// "Owner.name($self, a, b)" or "name(a, b)".
template <fixed_string S>
struct Signature {
    static constexpr std::string_view text = S.view();
    static constexpr std::size_t open = index_of(text, '(', text.size(), false);
    static constexpr std::size_t dot = index_of(text, '.', open, true);
    static constexpr std::size_t name_at = dot == std::string_view::npos ? 0 : dot + 1;
    static constexpr std::string_view owner = text.substr(0, name_at ? dot : 0);
    static constexpr std::string_view name = text.substr(name_at, open - name_at);
    // "name(params)": the text signature as the interpreter reads it
    static constexpr std::string_view short_text = text.substr(name_at);
    static constexpr std::string_view params = text.substr(open + 1, text.size() - open - 2);
    static constexpr bool method = params.size() >= 5 && params.substr(0, 5) == std::string_view("$self");
    static constexpr std::string_view own_params =
        method ? params.substr(std::min(params.size(), std::size_t{7})) : params;
    static constexpr std::size_t count =
        own_params.empty() ? 0 : 1 + std::size_t(std::ranges::count(own_params, ','));

    // The parameter names as one buffer of NUL-terminated strings.
    static constexpr auto name_chars = [] {
        std::array<char, own_params.size() + 1> a{};
        std::size_t j = 0;
        for (std::size_t i = 0; i < own_params.size(); ++i) {
            if (own_params[i] == ',') {
                a[j++] = '\0';
                ++i;  // the blank after the comma
            } else {
                a[j++] = own_params[i];
            }
        }
        return a;
    }();
    static constexpr auto names = [] {
        std::array<const char*, count> a{};
        std::size_t k = 0, start = 0;
        for (std::size_t i = 0; i <= name_chars.size() && k < count; ++i)
            if (i == name_chars.size() || name_chars[i] == '\0') {
                a[k++] = name_chars.data() + start;
                start = i + 1;
            }
        return a;
    }();
    static constexpr auto name_z = FRAME_JOIN(name);
    // The name used in messages: "name()", "Owner.name()"
    static constexpr auto full_name =
        FRAME_JOIN(owner, owner.empty() ? "" : ".", name, "()");
};

// ---------------------------------------------------------------------------
// Objects of the module's classes, and their holds.

// Hold state of one object: 0 free, n > 0 shared by n holders, -1 exclusive.
template <class T>
struct Object {
    PyObject_HEAD
    Py_ssize_t holds;
    T value;
};

// Each class binding names its class: template <> constexpr ... = "Point".
template <class T>
inline constexpr const char* class_name = nullptr;
// Its type object, created once per process.
template <class T>
inline PyTypeObject* class_type = nullptr;

template <class T>
concept BoundClass = class_name<T> != nullptr;

// Whether `owner`, the class named in a signature text, is T's class name.
template <class T>
constexpr bool names_class(std::string_view owner) {
    if constexpr (BoundClass<T>) return owner == std::string_view(class_name<T>);
    else return false;
}

// The hold errors, out of line: RuntimeError "Already mutably borrowed" (a
// shared hold wanted on an object held exclusively) and "Already borrowed"
// (an exclusive hold wanted on an object held in any way).
[[gnu::cold]] bool mutably_borrowed() noexcept;
[[gnu::cold]] bool borrowed() noexcept;

inline bool acquire_shared(Py_ssize_t& holds) noexcept {
    if (holds < 0) [[unlikely]] return mutably_borrowed();
    ++holds;
    return true;
}

inline bool acquire_exclusive(Py_ssize_t& holds) noexcept {
    if (holds != 0) [[unlikely]] return borrowed();
    holds = -1;
    return true;
}

// TypeError "'T' object cannot be converted to 'KIND'", T the type's qualname.
void cannot_convert(PyObject* obj, const char* kind) noexcept;

template <class T>
Object<T>* as_object(PyObject* obj) noexcept {
    if (Py_TYPE(obj) != class_type<T>) {
        cannot_convert(obj, class_name<T>);
        return nullptr;
    }
    return reinterpret_cast<Object<T>*>(obj);
}

// Native memory an object owns beyond its Python object (memory the
// interpreter's allocator never sees), shown to tracemalloc so that memory
// profilers count it. A class that owns such memory says so once:
//     template <> struct frame::native_memory<Point> {
//         static constexpr unsigned int domain = ...;
//         static std::size_t bytes(const Point&) noexcept;
//     };
// Its objects then appear as one trace each in that domain, keyed by the
// object's address, with the size `bytes` gives: reported when the object is
// made, again when an exclusive hold on it ends (the one way an object
// changes), and removed when it is freed.
template <class T>
struct native_memory;

// The interpreter's hooks for native allocations. Python 3.13.0's header
// declares them without C linkage when read as C++, which would name
// symbols the interpreter does not export; declared again here with it.
namespace traces {
extern "C" int PyTraceMalloc_Track(unsigned int domain, std::uintptr_t ptr, std::size_t size);
extern "C" int PyTraceMalloc_Untrack(unsigned int domain, std::uintptr_t ptr);
}  // namespace traces

template <class T>
concept OwnsNativeMemory = requires(const T& v) {
    { native_memory<T>::bytes(v) } -> std::same_as<std::size_t>;
    native_memory<T>::domain;
};

template <class T>
void show_native_memory(Object<T>* obj) noexcept {
    if constexpr (OwnsNativeMemory<T>) {
        constexpr unsigned int domain = native_memory<T>::domain;
        const auto key = reinterpret_cast<std::uintptr_t>(obj);
        // Untracking answers -2 at once when tracemalloc is not tracing,
        // before any size is computed: off, the report costs one call.
        if (traces::PyTraceMalloc_Untrack(domain, key) == -2) return;
        if (const std::size_t bytes = native_memory<T>::bytes(obj->value); bytes != 0)
            traces::PyTraceMalloc_Track(domain, key, bytes);
    }
}

template <class T>
void forget_native_memory(Object<T>* obj) noexcept {
    if constexpr (OwnsNativeMemory<T>)
        traces::PyTraceMalloc_Untrack(native_memory<T>::domain, reinterpret_cast<std::uintptr_t>(obj));
}

// A shared or exclusive hold, released when it goes out of scope.
template <class T, bool Exclusive>
class Hold {
public:
    Hold() = default;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
        if (obj_) {
            if (Exclusive) {
                obj_->holds = 0;
                show_native_memory(obj_);
            } else {
                --obj_->holds;
            }
        }
    }
    bool take(PyObject* o) noexcept {
        Object<T>* obj = as_object<T>(o);
        if (!obj) return false;
        if (!(Exclusive ? acquire_exclusive(obj->holds) : acquire_shared(obj->holds))) return false;
        obj_ = obj;
        return true;
    }
    T& value() const noexcept { return obj_->value; }

private:
    Object<T>* obj_ = nullptr;
};

// A new object of a bound class, holding `value`.
template <BoundClass T>
PyObject* wrap(T&& value) noexcept {
    PyTypeObject* type = class_type<T>;
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    auto* obj = reinterpret_cast<Object<T>*>(o);
    obj->holds = 0;
    static_assert(std::is_nothrow_move_constructible_v<T>);
    new (&obj->value) T(std::move(value));
    show_native_memory(obj);
    return o;
}

template <class T>
void dealloc(PyObject* o) noexcept {
    PyTypeObject* type = Py_TYPE(o);
    forget_native_memory(reinterpret_cast<Object<T>*>(o));
    reinterpret_cast<Object<T>*>(o)->value.~T();
    type->tp_free(o);
    Py_DECREF(type);  // instances of heap types own a reference to their type
}

// ---------------------------------------------------------------------------
// Argument kinds. Each loader converts one Python argument into its native
// value, or sets an exception and returns false.

// A sequence (not a str) of unsigned 64-bit integers: its items in
// `values`, or, for a range whose items all convert, the set of its items
// as an ascending progression (`progression`: `count` codes from `first`,
// `step` apart), so that no code of it is written out.
struct U64Sequence {
    std::vector<std::uint64_t> values;
    bool progression = false;
    std::uint64_t first = 0, step = 1, count = 0;
};
// A sequence (not a str) of (longitude, latitude) tuples.
struct PointSequence {
    std::vector<std::pair<double, double>> values;
};
// A set or frozenset of unsigned 64-bit integers, in iteration order.
struct U64Set {
    std::vector<std::uint64_t> values;
};

// A bytes-like object (bytes, bytearray, memoryview, ...) exported as one
// contiguous buffer, held for the rest of the call. Only a bytes object
// cannot change while it is held: the contents of any other may be
// rewritten by code that runs meanwhile (a signal handler, another thread
// when the lock is released).
struct Bytes {
    const std::uint8_t* data;
    std::size_t size;
    bool immutable;
};

// Exports the buffer; an object that cannot give one contiguous buffer is a
// TypeError.
bool load_bytes(PyObject* obj, Py_buffer& view) noexcept;
bool load_u64_slow(PyObject* obj, std::uint64_t& out) noexcept;
bool load_u32(PyObject* obj, std::uint32_t& out) noexcept;
bool load_double_slow(PyObject* obj, double& out) noexcept;
bool load_u64_sequence(PyObject* obj, U64Sequence& out);
bool load_point_sequence(PyObject* obj, std::vector<std::pair<double, double>>& out);
bool load_u64_set(PyObject* obj, std::vector<std::uint64_t>& out);

inline bool load_u64(PyObject* obj, std::uint64_t& out) noexcept {
    if (PyLong_CheckExact(obj) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj))) {
        const Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj));
        if (v >= 0) {
            out = static_cast<std::uint64_t>(v);
            return true;
        }
    }
    return load_u64_slow(obj, out);
}

inline bool load_double(PyObject* obj, double& out) noexcept {
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    return load_double_slow(obj, out);
}

template <class T>
struct Arg;

template <>
struct Arg<double> {
    double v;
    bool load(PyObject* o) noexcept { return load_double(o, v); }
    double get() const noexcept { return v; }
};

template <>
struct Arg<std::uint64_t> {
    std::uint64_t v;
    bool load(PyObject* o) noexcept { return load_u64(o, v); }
    std::uint64_t get() const noexcept { return v; }
};

template <>
struct Arg<std::uint32_t> {
    std::uint32_t v;
    bool load(PyObject* o) noexcept { return load_u32(o, v); }
    std::uint32_t get() const noexcept { return v; }
};

template <>
struct Arg<U64Sequence> {
    U64Sequence v;
    bool load(PyObject* o) { return load_u64_sequence(o, v); }
    U64Sequence&& get() noexcept { return std::move(v); }
};

template <>
struct Arg<PointSequence> {
    PointSequence v;
    bool load(PyObject* o) { return load_point_sequence(o, v.values); }
    PointSequence&& get() noexcept { return std::move(v); }
};

template <>
struct Arg<U64Set> {
    U64Set v;
    bool load(PyObject* o) { return load_u64_set(o, v.values); }
    U64Set&& get() noexcept { return std::move(v); }
};

template <>
struct Arg<Bytes> {
    Py_buffer view{};
    bool held = false;
    Arg() = default;
    Arg(const Arg&) = delete;
    Arg& operator=(const Arg&) = delete;
    ~Arg() {
        if (held) PyBuffer_Release(&view);
    }
    bool load(PyObject* o) noexcept { return held = load_bytes(o, view); }
    Bytes get() const noexcept {
        return {static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len),
                view.obj != nullptr && PyBytes_CheckExact(view.obj)};
    }
};

// An object of a bound class, held shared for the rest of the call.
template <BoundClass T>
struct Arg<const T&> {
    Hold<T, false> hold;
    bool load(PyObject* o) noexcept { return hold.take(o); }
    const T& get() const noexcept { return hold.value(); }
};

template <class T>
using ArgFor = Arg<std::conditional_t<std::is_reference_v<T> && std::is_const_v<std::remove_reference_t<T>>,
                                      T, std::remove_cvref_t<T>>>;

// The receiver of a method: `const T&` is held shared, `T&` exclusive.
template <class T>
struct Receiver;
template <BoundClass T>
struct Receiver<const T&> : Hold<T, false> {
    const T& get() const noexcept { return this->value(); }
};
template <BoundClass T>
struct Receiver<T&> : Hold<T, true> {
    T& get() const noexcept { return this->value(); }
};

// Replaces a pending TypeError (exactly that type) by
// TypeError("argument 'NAME': <message>") with the same __cause__.
void argument_error(const char* name) noexcept;

// ---------------------------------------------------------------------------
// Exceptions.

// A module's own exception types: called inside a catch block, a translator
// rethrows the exception in flight, and when it knows the type sets a Python
// exception and returns true; otherwise it returns false (catching and
// swallowing the rethrow). The frame tries it before the standard types.
using ExceptionTranslator = bool (*)() noexcept;
void set_exception_translator(ExceptionTranslator translator) noexcept;

// Thrown by code that found a Python exception already set (for instance a
// pending KeyboardInterrupt found while polling for signals).
struct PythonError {};

// Turns the exception in flight into a Python exception. Call from a catch (...).
void translate_exception() noexcept;

// Long loops run pending signal handlers once per POLL_EVERY units of work
// (a code, a byte), without releasing the interpreter lock: often enough
// that Ctrl-C stops them within milliseconds, rarely enough to cost nothing
// measurable.
inline constexpr std::size_t POLL_EVERY = std::size_t{1} << 20;

// Runs pending signal handlers and throws PythonError when one raised (a
// Ctrl-C becomes KeyboardInterrupt). The context is unused.
void poll_signals(void* = nullptr);

// The Poll of every loop that runs with the interpreter lock held.
inline constexpr Poll SIGNAL_POLL{poll_signals, nullptr, POLL_EVERY};

// ---------------------------------------------------------------------------
// Results.

inline PyObject* to_python(PyObject* o) noexcept { return o; }
inline PyObject* to_python(double v) noexcept { return PyFloat_FromDouble(v); }
inline PyObject* to_python(std::uint64_t v) noexcept { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_python(std::uint32_t v) noexcept { return PyLong_FromUnsignedLong(v); }
inline PyObject* to_python(bool v) noexcept { return Py_NewRef(v ? Py_True : Py_False); }
PyObject* to_python(std::string_view ascii) noexcept;

template <BoundClass T>
PyObject* to_python(T&& value) noexcept {
    return wrap(std::move(value));
}

template <class A, class B>
PyObject* to_python(std::pair<A, B>&& p) noexcept;
template <class T>
PyObject* to_python(std::optional<T>&& v) noexcept;
template <class T>
PyObject* to_python(std::vector<T>&& v) noexcept;

template <class A, class B>
PyObject* to_python(std::pair<A, B>&& p) noexcept {
    PyObject* a = to_python(std::move(p.first));
    if (!a) return nullptr;
    PyObject* b = to_python(std::move(p.second));
    if (!b) {
        Py_DECREF(a);
        return nullptr;
    }
    PyObject* t = PyTuple_New(2);
    if (!t) {
        Py_DECREF(a);
        Py_DECREF(b);
        return nullptr;
    }
    PyTuple_SET_ITEM(t, 0, a);
    PyTuple_SET_ITEM(t, 1, b);
    // A pair of objects the collector does not track (numbers, text) can
    // never be part of a cycle: untracked at once, as the collector itself
    // would untrack it at its first pass, so the young collections that run
    // at the polls of a long export find nothing to scan.
    if (!PyObject_GC_IsTracked(a) && !PyObject_GC_IsTracked(b)) PyObject_GC_UnTrack(t);
    return t;
}

template <class T>
PyObject* to_python(std::optional<T>&& v) noexcept {
    if (!v) Py_RETURN_NONE;
    return to_python(std::move(*v));
}

// A list or set being filled is kept out of the garbage collector's lists
// until it is whole. Making the items, and polling for signals between
// them, can run Python code: signal handlers, a pending collection and its
// gc.callbacks. Such code could otherwise find the container through
// gc.get_objects() and read a list's empty slot (a crash) or change a set
// being built. An untracked container is still a root for the collector,
// so the items it holds stay alive. Track once it is complete; on failure
// it is simply released (a list frees its NULL slots safely).
inline PyObject* hidden_while_filled(PyObject* container) noexcept {
    if (container) PyObject_GC_UnTrack(container);
    return container;
}

inline PyObject* shown_when_filled(PyObject* container) noexcept {
    PyObject_GC_Track(container);
    return container;
}

template <class T>
PyObject* to_python(std::vector<T>&& v) noexcept {
    PyObject* list = hidden_while_filled(PyList_New(static_cast<Py_ssize_t>(v.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* item = to_python(std::move(v[i]));
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return shown_when_filled(list);
}

// A new list (or set) with one new object per element of a range, in the
// range's order: `item(element)` converted by to_python. The range needs
// size() and forward iteration. Long exports poll for signals; on any
// failure the partial collection is released and nothing is returned.
struct AsIs {
    template <class T>
    T operator()(T v) const noexcept { return v; }
};

template <class Range, class Item>
struct ListOf {
    const Range& range;
    Item item;
};

template <class Range, class Item>
struct SetOf {
    const Range& range;
    Item item;
};

template <class Range, class Item = AsIs>
ListOf<Range, Item> list_of(const Range& range, Item item = {}) {
    return {range, std::move(item)};
}

template <class Range, class Item = AsIs>
SetOf<Range, Item> set_of(const Range& range, Item item = {}) {
    return {range, std::move(item)};
}

// Releases a list or set that an export made and stopped filling (a list
// with its size cut to the slots it filled), which nobody else holds or
// sees and whose items run no code when freed: at once when small, and a
// large one in steps after the call has returned, so that its failure (a
// KeyboardInterrupt most often) reaches the caller without waiting for
// millions of frees.
void release_unfinished(PyObject* container) noexcept;

// Frees at once what release_unfinished left to free later (before a
// memory check refuses work for want of that memory). Needs the lock.
void finish_releases() noexcept;

template <class Range, class Item>
PyObject* to_python(ListOf<Range, Item>&& l) {
    PyObject* list = hidden_while_filled(PyList_New(static_cast<Py_ssize_t>(l.range.size())));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    try {
        Pacer pace(SIGNAL_POLL);
        for (const auto& element : l.range) {
            PyObject* o = to_python(l.item(element));
            if (!o) throw PythonError{};
            PyList_SET_ITEM(list, i++, o);
            pace.advance();
        }
    } catch (...) {
        // Only the slots filled are released: the list of a large export
        // stopped early would otherwise read every empty slot of its
        // table (pages never touched until then) on the way out.
        Py_SET_SIZE(list, i);
        release_unfinished(list);
        throw;
    }
    return shown_when_filled(list);
}

// Asks for the entry of a set's table where PySet_Add first looks for an
// int of value v: its hash (v modulo the prime of Python's int hash) under
// the table's mask. Every new int of a large set lands on a random entry
// of a table of tens of megabytes, a miss each; asked for some ints ahead,
// the misses overlap instead of following one another. Nothing else
// changes: the same calls in the same order make the same set, its
// iteration order included, and a table that grows meanwhile only makes
// a request useless (an address is never read through).
inline void ask_for_entry(PyObject* set, std::uint64_t v) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    constexpr std::uint64_t m = _PyHASH_MODULUS;
    std::uint64_t h = (v & m) + (v >> _PyHASH_BITS);  // v mod m, as 2^61 is 1 mod m
    h = h >= m ? h - m : h;
    const auto* so = reinterpret_cast<const PySetObject*>(set);
    __builtin_prefetch(so->table + (h & static_cast<std::uint64_t>(so->mask)), 1);
#else
    (void)set;
    (void)v;
#endif
}

// How many elements ahead of the one added a set of ints asks for its entry.
inline constexpr int ENTRY_AHEAD = 16;

template <class Range, class Item>
PyObject* to_python(SetOf<Range, Item>&& l) {
    PyObject* set = hidden_while_filled(PySet_New(nullptr));
    if (!set) return nullptr;
    try {
        Pacer pace(SIGNAL_POLL);
        using Element = decltype(l.item(*std::begin(l.range)));
        if constexpr (std::is_same_v<std::remove_cvref_t<Element>, std::uint64_t>) {
            // A second pass over the range, ENTRY_AHEAD elements ahead.
            auto ahead = std::begin(l.range);
            const auto end = std::end(l.range);
            for (int k = 0; k < ENTRY_AHEAD && ahead != end; ++k) ++ahead;
            for (const auto& element : l.range) {
                if (ahead != end) {
                    ask_for_entry(set, l.item(*ahead));
                    ++ahead;
                }
                PyObject* o = to_python(l.item(element));
                const int rc = o ? PySet_Add(set, o) : -1;
                Py_XDECREF(o);
                if (rc < 0) throw PythonError{};
                pace.advance();
            }
        } else {
            for (const auto& element : l.range) {
                PyObject* o = to_python(l.item(element));
                const int rc = o ? PySet_Add(set, o) : -1;
                Py_XDECREF(o);
                if (rc < 0) throw PythonError{};
                pace.advance();
            }
        }
    } catch (...) {
        release_unfinished(set);
        throw;
    }
    return shown_when_filled(set);
}

// ---------------------------------------------------------------------------
// Argument matching.

struct Params {
    const char* full_name;
    const char* const* names;
    Py_ssize_t count;
    PyObject** interned;  // the names as interned str, made on first keyword use
};

// Fills slots[0..count) with borrowed references, from a vectorcall.
bool match_vector(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  PyObject** slots) noexcept;
// The same from an argument tuple and keyword dict.
bool match_tuple(const Params& p, PyObject* args, PyObject* kwargs, PyObject** slots) noexcept;

template <class F>
struct fn_traits;
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
};
template <class R, class... A>
struct fn_traits<R (*)(A...) noexcept> : fn_traits<R (*)(A...)> {};

template <class Tuple>
struct drop_first;
template <class First, class... Rest>
struct drop_first<std::tuple<First, Rest...>> {
    using type = std::tuple<Rest...>;
};

// A parameter that the module supplies itself instead of the caller (how
// long loops poll for signals, say): for a type T with
//     template <> struct frame::supplied<T> { static T get() noexcept; };
// trailing parameters of type T (or const T&) are not matched to arguments
// and take supplied<T>::get(). They must come after every caller's one.
template <class T>
struct supplied;

template <class T>
concept Supplied = requires { supplied<std::remove_cvref_t<T>>::get(); };

// How many parameters at the end of the tuple are supplied.
template <class... A>
constexpr std::size_t trailing_supplied(std::tuple<A...>*) {
    constexpr bool is[] = {Supplied<A>..., false};
    std::size_t n = 0;
    while (n < sizeof...(A) && is[sizeof...(A) - 1 - n]) ++n;
    return n;
}

template <class Tuple, class Seq>
struct tuple_slice;
template <class Tuple, std::size_t... I>
struct tuple_slice<Tuple, std::index_sequence<I...>> {
    using type = std::tuple<std::tuple_element_t<I, Tuple>...>;
};

template <fixed_string S, auto Impl>
struct Callable {
    using Sig = Signature<S>;
    using Traits = fn_traits<decltype(Impl)>;
    using AllArgs = typename Traits::args;
    using Self = std::conditional_t<Sig::method, std::tuple_element_t<0, AllArgs>, void>;
    using Declared = std::conditional_t<Sig::method, typename drop_first<AllArgs>::type, AllArgs>;
    static constexpr std::size_t SUPPLIED = trailing_supplied(static_cast<Declared*>(nullptr));
    // The parameters matched to the caller's arguments.
    using Params_ = typename tuple_slice<Declared, std::make_index_sequence<std::tuple_size_v<Declared> - SUPPLIED>>::type;
    static_assert(std::tuple_size_v<Params_> == Sig::count,
                  "the signature text and the function disagree on the parameters");

    // The values of the supplied parameters, in order.
    template <std::size_t... K>
    static auto supplies(std::index_sequence<K...>) {
        return std::tuple{supplied<std::remove_cvref_t<std::tuple_element_t<Sig::count + K, Declared>>>::get()...};
    }
    // "Owner.name": a method's owner is its receiver's class, a static
    // method's the class it builds.
    using Owner = std::remove_cvref_t<std::conditional_t<Sig::method, Self, typename Traits::result>>;
    static_assert(Sig::owner.empty() || names_class<Owner>(Sig::owner),
                  "the signature text names another class than the function works on");

    static inline PyObject* interned[Sig::count + 1] = {};
    static constexpr Params params{Sig::full_name.data(), Sig::names.data(),
                                   Py_ssize_t(Sig::count), interned};

    template <std::size_t... I>
    static PyObject* run(PyObject* self, PyObject* const* slots, std::index_sequence<I...>) noexcept {
        try {
            using Loaders = std::tuple<ArgFor<std::tuple_element_t<I, Params_>>...>;
            if constexpr (Sig::method) {
                Receiver<Self> receiver;
                if (!receiver.take(self)) return nullptr;
                Loaders loaders;
                if (!load_all<I...>(loaders, slots)) return nullptr;
                auto extra = supplies(std::make_index_sequence<SUPPLIED>{});
                return finish([&] {
                    return std::apply([&](auto&... e) { return Impl(receiver.get(), std::get<I>(loaders).get()..., e...); },
                                      extra);
                });
            } else {
                (void)self;
                Loaders loaders;
                if (!load_all<I...>(loaders, slots)) return nullptr;
                auto extra = supplies(std::make_index_sequence<SUPPLIED>{});
                return finish([&] {
                    return std::apply([&](auto&... e) { return Impl(std::get<I>(loaders).get()..., e...); }, extra);
                });
            }
        } catch (...) {
            translate_exception();
            return nullptr;
        }
    }

    template <std::size_t... I, class Loaders>
    static bool load_all(Loaders& loaders, [[maybe_unused]] PyObject* const* slots) {
        return (load_one<I>(loaders, slots) && ...);
    }

    template <std::size_t I, class Loaders>
    static bool load_one(Loaders& loaders, PyObject* const* slots) {
        if (std::get<I>(loaders).load(slots[I])) return true;
        argument_error(Sig::names[I]);
        return false;
    }

    template <class F>
    static PyObject* finish(F&& call) {
        if constexpr (std::is_void_v<typename Traits::result>) {
            call();
            Py_RETURN_NONE;
        } else {
            return to_python(call());
        }
    }

    static constexpr auto seq = std::make_index_sequence<Sig::count>{};

    static PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
        if (!kwnames && nargs == Py_ssize_t(Sig::count)) return run(self, args, seq);
        PyObject* slots[Sig::count + 1];
        if (!match_vector(params, args, nargs, kwnames, slots)) return nullptr;
        return run(self, slots, seq);
    }

    static PyObject* noargs(PyObject* self, PyObject*) noexcept { return run(self, nullptr, seq); }

    static PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
        PyObject* slots[Sig::count + 1];
        if (!match_tuple(params, args, kwargs, slots)) return nullptr;
        return run(nullptr, slots, seq);
    }
};

// A callable's docstring as the interpreter reads it: "name(params)\n--\n\n" + doc.
template <fixed_string S, fixed_string Doc>
inline constexpr auto docstring = FRAME_JOIN(Signature<S>::short_text, "\n--\n\n", Doc.view());

// A method table holds every calling convention under one pointer type; the
// flags tell the interpreter which one it really is.
template <class F>
PyCFunction as_cfunction(F* f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The method table entry of a module function, static method or method.
template <fixed_string S, fixed_string Doc, auto Impl>
inline PyMethodDef def() {
    using C = Callable<S, Impl>;
    using Sig = typename C::Sig;
    const char* doc = docstring<S, Doc>.data();
    if constexpr (Sig::method && Sig::count == 0)
        return {Sig::name_z.data(), as_cfunction(C::noargs), METH_NOARGS, doc};
    else {
        constexpr int kind = Sig::owner.empty() || Sig::method ? 0 : METH_STATIC;
        return {Sig::name_z.data(), as_cfunction(C::fastcall),
                METH_FASTCALL | METH_KEYWORDS | kind, doc};
    }
}

// ---------------------------------------------------------------------------
// Attributes: reading holds shared; writing converts the new value first
// (naming the attribute in an argument error), then holds exclusively.

template <fixed_string Name, auto Get, auto Set>
struct Attribute {
    using GetTraits = fn_traits<decltype(Get)>;
    using SetTraits = fn_traits<decltype(Set)>;
    using Owner = std::remove_cvref_t<std::tuple_element_t<0, typename GetTraits::args>>;
    using Value = std::tuple_element_t<1, typename SetTraits::args>;
    static constexpr auto name_z = FRAME_JOIN(Name.view());

    static PyObject* get(PyObject* self, void*) noexcept {
        try {
            Receiver<const Owner&> receiver;
            if (!receiver.take(self)) return nullptr;
            return to_python(Get(receiver.get()));
        } catch (...) {
            translate_exception();
            return nullptr;
        }
    }

    static int set(PyObject* self, PyObject* value, void*) noexcept {
        if (!value) {
            PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
            return -1;
        }
        try {
            ArgFor<Value> arg;
            if (!arg.load(value)) {
                argument_error(name_z.data());
                return -1;
            }
            Receiver<Owner&> receiver;
            if (!receiver.take(self)) return -1;
            Set(receiver.get(), arg.get());
            return 0;
        } catch (...) {
            translate_exception();
            return -1;
        }
    }
};

template <fixed_string Name, fixed_string Doc, auto Get, auto Set>
inline PyGetSetDef attribute() {
    using A = Attribute<Name, Get, Set>;
    return {A::name_z.data(), A::get, A::set, Doc.chars, nullptr};
}

// An attribute that reads and writes one field of the object as it is:
// member<"x", "", &Point::x>().
template <auto Field>
struct member_traits;
template <class C, class V, V C::*F>
struct member_traits<F> {
    using Owner = C;
    using Value = V;
    static Value get(const Owner& o) noexcept { return o.*F; }
    static void set(Owner& o, Value v) noexcept { o.*F = v; }
};

template <fixed_string Name, fixed_string Doc, auto Field>
inline PyGetSetDef member() {
    using M = member_traits<Field>;
    return attribute<Name, Doc, &M::get, &M::set>();
}

// ---------------------------------------------------------------------------
// Classes and modules.

struct ClassSpec {
    const char* type_name;  // "builtins.Name"
    const char* doc;        // "Name(params)\n--\n\n" + documentation text
    newfunc construct;
    destructor destroy;
    PyGetSetDef* attributes;  // terminated by a zeroed entry
    PyMethodDef* methods;     // terminated by a zeroed entry
    int basic_size;
};

// Creates the type (no subclasses, no instance dict, no weak references),
// registering attributes first and then methods in table order.
PyTypeObject* create_class(const ClassSpec& spec) noexcept;

template <class T, fixed_string Ctor, fixed_string Doc, auto Make>
PyTypeObject* make_class(PyGetSetDef* attributes, PyMethodDef* methods) noexcept {
    if (class_type<T>) return class_type<T>;
    using Sig = Signature<Ctor>;
    static_assert(names_class<T>(Sig::owner), "the constructor's signature names another class");
    static constexpr auto type_name = FRAME_JOIN("builtins.", Sig::owner);
    static constexpr auto doc =
        FRAME_JOIN(Sig::owner, "(", Sig::params, ")\n--\n\n", Doc.view());
    const ClassSpec spec{type_name.data(), doc.data(), Callable<Ctor, Make>::construct, dealloc<T>,
                         attributes, methods, int(sizeof(Object<T>))};
    class_type<T> = create_class(spec);
    return class_type<T>;
}

// A module created once per process and refused to other interpreters.
struct ModuleOnce {
    PyModuleDef def;
    std::int64_t interpreter = -1;
    PyObject* module = nullptr;
};

// Returns the module (a new reference), creating and filling it on the first
// call; `fill` adds the attributes and returns 0, or -1 with an exception.
PyObject* module_once(ModuleOnce& once, int (*fill)(PyObject* module)) noexcept;
// The interpreter check alone (step one of every initialisation).
bool check_interpreter(ModuleOnce& once) noexcept;

// Appends `name` to the module's __all__ (creating it) and sets the attribute.
int add_object(PyObject* module, PyObject* name, PyObject* value) noexcept;
// Adds each function of a zero-terminated table, bound to the module.
int add_functions(PyObject* module, PyMethodDef* defs) noexcept;

}  // namespace quadrel::frame
