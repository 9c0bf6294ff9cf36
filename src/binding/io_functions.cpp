// The functions of quadrel_io's native half: a region to and from its byte
// form, the boxes of cells, and the merged outline of a region's cells. quadrel_io/__init__.py gives them their
// public names and documentation.
#include <string>
#include <vector>

#include "binding/bindings.hpp"
#include "core/cell_box.hpp"
#include "core/memory_budget.hpp"
#include "core/region.hpp"
#include "core/region_bytes.hpp"
#include "core/region_outline.hpp"

namespace quadrel {

namespace {

using frame::def;

// Written from the set's one layout for its codes, so that equal regions
// give equal bytes however they were built: a set that insertions left, or
// whose codes of two lattices meet in a chunk (which the pieces of its
// history may have gathered either way), is rebuilt first.
PyObject* to_bytes(const Region& r) {
    CodeSet scratch;
    const bool as_is = r.codes.settled() && !r.codes.mixes_lattices();
    if (!as_is) scratch = r.codes.normalized(POLL);
    const CodeSet& codes = as_is ? r.codes : scratch;
    const region_bytes::Plan plan = region_bytes::plan(codes, POLL);
    require_memory(static_cast<double>(plan.size()), "codes of a region written as bytes", codes.size());
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(plan.size()));
    if (!out) return nullptr;
    try {
        region_bytes::write(codes, r.level, plan, reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out)),
                            POLL);
    } catch (...) {
        Py_DECREF(out);
        throw;
    }
    return out;
}

// The reader checks a record, then builds from it, polling (and so running
// signal handlers) throughout; it reads a private copy of any buffer that
// could change meanwhile, so what it built is what it checked.
Region from_bytes(frame::Bytes data) {
    std::vector<std::uint8_t> copy;
    if (!data.immutable) {
        require_memory(static_cast<double>(data.size), "bytes of a record copied to be read", data.size);
        copy.assign(data.data, data.data + data.size);
    }
    region_bytes::Decoded d = region_bytes::read(data.immutable ? data.data : copy.data(), data.size, POLL);
    return {std::move(d.codes), d.level};
}

std::pair<double, double> axis_bounds_of(std::uint32_t axis_code, std::uint64_t level) {
    return axis_bounds(axis_code, level);
}

PyObject* cell_bounds(std::uint64_t code, std::uint64_t level) {
    const Box b = cell_box(code, level);
    return Py_BuildValue("(dddd)", b.min_lng, b.min_lat, b.max_lng, b.max_lat);
}

// What a GeoJSON outline costs in Python objects per corner, at most (as
// tracemalloc measures it): the [x, y] list, its two floats and its place
// in the ring's list; rings and polygons add a list each.
constexpr double GEOJSON_BYTES_PER_CORNER = 136.0;
constexpr double GEOJSON_BYTES_PER_RING = 64.0;

PyObject* new_point(const double* xy) {
    PyObject* point = PyList_New(2);
    if (!point) return nullptr;
    for (Py_ssize_t k = 0; k < 2; ++k) {
        PyObject* v = PyFloat_FromDouble(xy[k]);
        if (!v) {
            Py_DECREF(point);
            return nullptr;
        }
        PyList_SET_ITEM(point, k, v);
    }
    return point;
}

// The coordinates of a GeoJSON MultiPolygon: polygons of rings of [x, y]
// points, each ring closed by its first point (the same list) at its end.
PyObject* outline(const Region& r) {
    const Polygons p = region_outline(r.codes, r.level, POLL);
    const std::size_t corners = p.xy.size() / 2;
    require_memory(static_cast<double>(corners + p.ring_end.size()) * GEOJSON_BYTES_PER_CORNER +
                       static_cast<double>(p.ring_end.size()) * GEOJSON_BYTES_PER_RING,
                   "corners of the outline asked for by to_geojson()", corners);
    PyObject* polygons = PyList_New(static_cast<Py_ssize_t>(p.polygon_end.size()));
    if (!polygons) return nullptr;
    // Every list is put in its place as soon as it is made: on a failure
    // (or an interruption) dropping the outermost frees what was built.
    auto fill = [&]() -> bool {
        Pacer pace(POLL);
        std::size_t ring = 0, point = 0;
        for (std::size_t k = 0; k < p.polygon_end.size(); ++k) {
            PyObject* rings = PyList_New(static_cast<Py_ssize_t>(p.polygon_end[k] - ring));
            if (!rings) return false;
            PyList_SET_ITEM(polygons, static_cast<Py_ssize_t>(k), rings);
            for (Py_ssize_t j = 0; ring < p.polygon_end[k]; ++ring, ++j) {
                const std::size_t n = p.ring_end[ring] - point;
                PyObject* list = PyList_New(static_cast<Py_ssize_t>(n + 1));
                if (!list) return false;
                PyList_SET_ITEM(rings, j, list);
                for (std::size_t q = 0; q < n; ++q, ++point) {
                    PyObject* xy = new_point(&p.xy[2 * point]);
                    if (!xy) return false;
                    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(q), xy);
                }
                PyObject* first = PyList_GET_ITEM(list, 0);
                Py_INCREF(first);
                PyList_SET_ITEM(list, static_cast<Py_ssize_t>(n), first);
                pace.advance(n);
            }
        }
        return true;
    };
    try {
        if (fill()) return polygons;
    } catch (...) {
        Py_DECREF(polygons);
        throw;
    }
    Py_DECREF(polygons);
    return nullptr;
}

// MemoryError naming the sizes unless `bytes` can be had: what quadrel_io
// calls before it builds Python objects for many cells.
void require_memory_for(double bytes, frame::Bytes what, std::uint64_t count) {
    const std::string name(reinterpret_cast<const char*>(what.data), what.size);
    require_memory(bytes, name.c_str(), count);
}

PyMethodDef functions[] = {
    def<"to_bytes(region)", "The byte form of a region.", to_bytes>(),
    def<"from_bytes(data)", "A region from its byte form.", from_bytes>(),
    def<"cell_bounds(code, level)", "(min_lng, min_lat, max_lng, max_lat) of a cell.", cell_bounds>(),
    def<"axis_bounds(axis_code, level)", "(min, max) in degrees of an axis code at a level.", axis_bounds_of>(),
    def<"outline(region)", "The merged outline of a region's cells, as GeoJSON MultiPolygon coordinates.",
        outline>(),
    def<"require_memory(bytes, what, count)", "MemoryError unless the bytes can be had.", require_memory_for>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* io_functions() noexcept { return functions; }

}  // namespace quadrel
