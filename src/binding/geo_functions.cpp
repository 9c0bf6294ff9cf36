// The native half of quadrel_geo: covers of geometries and the zone table
// behind ZoneIndex. quadrel_geo/__init__.py turns geometries into the
// arrays these take (coordinates, and parts of four integers, see
// core/geo/shape.hpp), checks them and gives the public names and texts.
// The work runs without the interpreter lock, on copies of the inputs or
// on buffers held for the call, and polls for Ctrl-C.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "binding/bindings.hpp"
#include "core/geo/cover.hpp"
#include "core/geo/wkb.hpp"
#include "core/geo/zone_index.hpp"
#include "core/region.hpp"
#include "frame/buffer.hpp"

namespace quadrel {

template <>
inline constexpr const char* frame::class_name<geo::ZoneIndex> = "ZoneTable";

namespace {

using frame::def;
using frame::In;
using frame::Out;

// The elements of a one-dimensional C-contiguous buffer, copied into
// `copy` when the buffer is not aligned for T (a buffer from a pickle or
// from an offset into bytes may not be); ValueError for other layouts.
template <class T>
bool flat(const frame::View& v, const char* name, const T*& data, std::size_t& n, std::vector<T>& copy) {
    if (v.ndim() != 1 || (v.shape(0) > 1 && v.strides()[0] != static_cast<Py_ssize_t>(sizeof(T)))) {
        PyErr_Format(PyExc_ValueError, "%s must be a one-dimensional contiguous array", name);
        return false;
    }
    n = static_cast<std::size_t>(v.shape(0));
    if (reinterpret_cast<std::uintptr_t>(v.data()) % alignof(T) != 0) {
        copy.resize(n);
        std::memcpy(copy.data(), v.data(), n * sizeof(T));
        data = copy.data();
    } else {
        data = reinterpret_cast<const T*>(v.data());
    }
    return true;
}

// Coordinates (x0, y0, x1, y1, ...) and parts (four integers each).
struct Geometry {
    const double* xy;
    std::size_t points;
    const std::uint64_t* parts;
    std::size_t part_count;
    std::vector<double> xy_copy;
    std::vector<std::uint64_t> parts_copy;
};

bool geometry(In<double>& xy, In<std::uint64_t>& parts, Geometry& g) {
    std::size_t n = 0, k = 0;
    if (!flat(xy.view, "xy", g.xy, n, g.xy_copy) || !flat(parts.view, "parts", g.parts, k, g.parts_copy)) return false;
    if (n % 2 || k % 4) {
        PyErr_SetString(PyExc_ValueError, "xy holds pairs and parts holds groups of four");
        return false;
    }
    g.points = n / 2;
    g.part_count = k / 4;
    return true;
}

PyObject* cover(In<double>& xy, In<std::uint64_t>& parts, std::uint64_t level, std::uint64_t mode) {
    Geometry g{};
    if (!geometry(xy, parts, g)) return nullptr;
    if (level < 1 || level > 32) {
        PyErr_Format(PyExc_ValueError, "level must be 1 to 32, not %llu", static_cast<unsigned long long>(level));
        return nullptr;
    }
    if (mode > 2) {
        PyErr_SetString(PyExc_ValueError, "unknown mode");
        return nullptr;
    }
    std::optional<Region> made;
    {
        frame::Unlocked unlocked(true);
        const geo::Shape shape(g.xy, g.points, g.parts, g.part_count);
        made.emplace(geo::cover(shape, level, static_cast<geo::Mode>(mode), unlocked.as_poll()));
    }
    return frame::to_python(std::move(*made));
}

geo::ZoneIndex make_zone_table(In<double>& xy, In<std::uint64_t>& parts, std::uint64_t zones, std::uint64_t level) {
    Geometry g{};
    if (!geometry(xy, parts, g)) throw frame::PythonError{};
    frame::Unlocked unlocked(true);
    return geo::ZoneIndex(g.xy, g.points, g.parts, g.part_count, zones, level, unlocked.as_poll());
}

std::uint64_t zone_level(const geo::ZoneIndex& index) noexcept { return index.level(); }

std::uint64_t zone_memory(const geo::ZoneIndex& index) noexcept { return index.memory_bytes(); }

// A one-dimensional array of any stride (broadcast ones included), read
// and written through memcpy: its elements need not be aligned.
template <class T>
struct Strided {
    char* data;
    Py_ssize_t stride;
    std::size_t n;
    T get(std::size_t i) const noexcept {
        T v;
        std::memcpy(&v, data + static_cast<Py_ssize_t>(i) * stride, sizeof(T));
        return v;
    }
    void set(std::size_t i, T v) const noexcept { std::memcpy(data + static_cast<Py_ssize_t>(i) * stride, &v, sizeof(T)); }
    bool dense() const noexcept {
        return stride == static_cast<Py_ssize_t>(sizeof(T)) && reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0;
    }
};

template <class T>
bool vector_of(const frame::View& v, const char* name, Strided<T>& out) noexcept {
    if (v.ndim() != 1) {
        PyErr_Format(PyExc_ValueError, "%s must be a one-dimensional array", name);
        return false;
    }
    out = {v.data(), v.strides()[0], static_cast<std::size_t>(v.shape(0))};
    return true;
}

// Points as two arrays of one length.
bool points(In<double>& lng, In<double>& lat, Strided<double>& x, Strided<double>& y) noexcept {
    if (!vector_of(lng.view, "lng", x) || !vector_of(lat.view, "lat", y)) return false;
    if (x.n != y.n) {
        PyErr_SetString(PyExc_ValueError, "lng and lat must have one length");
        return false;
    }
    return true;
}

// Large inputs run without the interpreter lock.
constexpr std::size_t UNLOCK_FROM = 4096;

// Points must be degrees: a longitude in [-180, 180] and a latitude in
// [-90, 90], or NaN (a missing point, in no zone). Anything else is a
// projected or wrapped coordinate that would silently label nothing.
// (NaN compares false, so one comparison takes it, and the loop below
// vectorises.)
inline bool is_degree(double v, double limit) noexcept { return !(std::fabs(v) > limit); }

// The first point of [from, from + m) that is not in degrees, or m.
inline std::size_t first_stray(const double* xs, const double* ys, std::size_t m) noexcept {
    bool ok = true;
    for (std::size_t k = 0; k < m; ++k) ok &= is_degree(xs[k], 180.0) & is_degree(ys[k], 90.0);
    if (ok) [[likely]]
        return m;
    for (std::size_t k = 0; k < m; ++k)
        if (!is_degree(xs[k], 180.0) || !is_degree(ys[k], 90.0)) return k;
    return m;
}

// ValueError for point i, which is not in degrees; the interpreter lock held.
void refuse_stray(std::size_t i, double lng, double lat) {
    const bool bad_lng = !is_degree(lng, 180.0);
    PyObject* value = PyFloat_FromDouble(bad_lng ? lng : lat);
    if (!value) throw frame::PythonError{};
    PyErr_Format(PyExc_ValueError,
                 "%s[%zu] is %R, outside %s: points must be degrees of longitude and latitude "
                 "(reproject projected data first, for example with .to_crs(4326))",
                 bad_lng ? "lng" : "lat", i, value, bad_lng ? "[-180, 180]" : "[-90, 90]");
    Py_DECREF(value);
    throw frame::PythonError{};
}

void zone_label(const geo::ZoneIndex& index, In<double>& lng, In<double>& lat, Out<std::uint64_t>& out) {
    Strided<double> x, y;
    Strided<std::uint64_t> labels;
    if (!points(lng, lat, x, y) || !vector_of(out.view, "out", labels)) throw frame::PythonError{};
    if (labels.n != x.n) {
        PyErr_SetString(PyExc_ValueError, "out must have the length of lng");
        throw frame::PythonError{};
    }
    std::size_t stray = x.n;
    frame::Unlocked unlocked(x.n >= UNLOCK_FROM);
    Pacer pace(unlocked.as_poll());
    // In chunks; arrays of other strides are gathered into contiguous
    // buffers first (the labels are written as int64, the array's own type
    // behind its uint64 view).
    constexpr std::size_t CHUNK = 4096;
    double lng_chunk[CHUNK], lat_chunk[CHUNK];
    std::int64_t got[CHUNK];
    const bool contiguous = x.dense() && y.dense();
    const bool direct_out = labels.dense();
    for (std::size_t at = 0; at < x.n; at += CHUNK) {
        const std::size_t m = std::min(CHUNK, x.n - at);
        const double* xs = lng_chunk;
        const double* ys = lat_chunk;
        if (contiguous) {
            xs = reinterpret_cast<const double*>(x.data) + at;
            ys = reinterpret_cast<const double*>(y.data) + at;
        } else {
            for (std::size_t k = 0; k < m; ++k) {
                lng_chunk[k] = x.get(at + k);
                lat_chunk[k] = y.get(at + k);
            }
        }
        if (const std::size_t k = first_stray(xs, ys, m); k != m) {
            stray = at + k;
            break;
        }
        std::int64_t* target = direct_out ? reinterpret_cast<std::int64_t*>(labels.data) + at : got;
        index.label_many(xs, ys, target, m);
        if (!direct_out)
            for (std::size_t k = 0; k < m; ++k) labels.set(at + k, static_cast<std::uint64_t>(got[k]));
        pace.advance(8 * m);
    }
    unlocked.relock();
    if (stray != x.n) refuse_stray(stray, x.get(stray), y.get(stray));
}

PyObject* bytes_of(const std::vector<std::int64_t>& v) noexcept {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                     static_cast<Py_ssize_t>(v.size() * sizeof(std::int64_t)));
}

PyObject* zone_query(const geo::ZoneIndex& index, In<double>& lng, In<double>& lat) {
    Strided<double> x, y;
    if (!points(lng, lat, x, y)) return nullptr;
    std::vector<std::int64_t> which, zones;
    std::size_t stray = x.n;
    {
        frame::Unlocked unlocked(x.n >= UNLOCK_FROM);
        Pacer pace(unlocked.as_poll());
        std::vector<std::uint32_t> found;
        for (std::size_t i = 0; i < x.n; ++i) {
            const double lng = x.get(i), lat = y.get(i);
            if (!is_degree(lng, 180.0) || !is_degree(lat, 90.0)) {
                stray = i;
                break;
            }
            found.clear();
            index.zones_of(lng, lat, found);
            for (std::uint32_t z : found) {
                which.push_back(static_cast<std::int64_t>(i));
                zones.push_back(z);
            }
            pace.advance(8);
        }
    }
    if (stray != x.n) refuse_stray(stray, x.get(stray), y.get(stray));
    PyObject* a = bytes_of(which);
    PyObject* b = a ? bytes_of(zones) : nullptr;
    if (!b) {
        Py_XDECREF(a);
        return nullptr;
    }
    return Py_BuildValue("(NN)", a, b);
}

// None when the bytes are well-formed WKB with collections nested at most
// max_depth deep, else the problem and its byte offset as text. Bytes are
// the only buffer checked (the caller hands the same object to the
// parser), so what was checked cannot change before it is parsed.
PyObject* wkb_problem(frame::Bytes data, std::uint64_t max_depth) {
    const geo::WkbProblem problem = geo::check_wkb(data.data, data.size, static_cast<std::size_t>(max_depth));
    if (!problem.what) Py_RETURN_NONE;
    if (problem.too_deep)
        return PyUnicode_FromFormat("WKB collections nested more than %llu deep (at byte %zu)",
                                    static_cast<unsigned long long>(max_depth), problem.offset);
    return PyUnicode_FromFormat("corrupt WKB: %s (at byte %zu)", problem.what, problem.offset);
}

PyMethodDef functions[] = {
    def<"cover(xy, parts, level, mode)", "The cells of a level that cover a geometry in a mode.", cover>(),
    def<"wkb_problem(data, max_depth)", "What is wrong with WKB bytes, or None.", wkb_problem>(),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef zone_methods[] = {
    def<"ZoneTable.level($self)", "The level of the index's cells.", zone_level>(),
    def<"ZoneTable.memory($self)", "Bytes held by the index.", zone_memory>(),
    def<"ZoneTable.label($self, lng, lat, out)", "Writes the lowest zone holding each point, or -1.", zone_label>(),
    def<"ZoneTable.query($self, lng, lat)", "Every (point, zone) pair, as two int64 byte strings.", zone_query>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef no_attributes[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyMethodDef* geo_functions() noexcept { return functions; }

PyTypeObject* zone_table_class() noexcept {
    return frame::make_class<geo::ZoneIndex, "ZoneTable.__new__(xy, parts, zones, level)",
                             "Zones and the quadtree that labels points against them.", make_zone_table>(
        no_attributes, zone_methods);
}

}  // namespace quadrel
