// The functions of quadrel_io's native half: a region to and from its byte
// form, and the boxes of cells. quadrel_io/__init__.py gives them their
// public names and documentation.
#include <string>
#include <vector>

#include "binding/bindings.hpp"
#include "core/cell_box.hpp"
#include "core/memory_budget.hpp"
#include "core/region.hpp"
#include "core/region_bytes.hpp"

namespace quadrel {

namespace {

using frame::def;

// Written from the set's one layout for its codes, so that equal regions
// give equal bytes however they were built.
PyObject* to_bytes(const Region& r) {
    CodeSet scratch;
    if (!r.codes.settled()) scratch = r.codes.normalized(POLL);
    const CodeSet& codes = r.codes.settled() ? r.codes : scratch;
    const region_bytes::Plan plan = region_bytes::plan(codes, POLL);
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
    if (!data.immutable) copy.assign(data.data, data.data + data.size);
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
    def<"require_memory(bytes, what, count)", "MemoryError unless the bytes can be had.", require_memory_for>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* io_functions() noexcept { return functions; }

}  // namespace quadrel
