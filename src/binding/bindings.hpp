// What the two modules are made of: each table or class comes from the file
// that implements it, and modules.cpp puts them together.
#pragma once

#include "core/poll.hpp"
#include "frame/frame.hpp"

namespace quadrel {

struct Cell;
struct Region;

template <>
inline constexpr const char* frame::class_name<Cell> = "QuadrelCell";
template <>
inline constexpr const char* frame::class_name<Region> = "QuadrelRegion";

// A region's code set lives outside the interpreter's allocator; tracemalloc
// sees it as one trace per region in this domain (the bytes "quad").
template <>
struct frame::native_memory<Region> {
    static constexpr unsigned int domain = 0x71756164;
    static std::size_t bytes(const Region& region) noexcept;  // region_class.cpp
};

// How the core's long loops poll for signals (Ctrl-C) from Python; core
// functions that take a Poll last get it without an argument of the caller.
inline constexpr Poll POLL = frame::SIGNAL_POLL;

template <>
struct frame::supplied<Poll> {
    static Poll get() noexcept { return POLL; }
};

PyMethodDef* codec_functions() noexcept;    // the eight codec functions of quadrel
PyTypeObject* cell_class() noexcept;        // QuadrelCell, created once per process
PyTypeObject* region_class() noexcept;      // QuadrelRegion, created once per process
PyMethodDef* measure_functions() noexcept;  // the three functions of spatial_analysis
PyMethodDef* array_functions() noexcept;    // the array loops of quadrel_numpy._native
PyMethodDef* cell_array_functions() noexcept;  // its cell functions (cell_kernels.cpp)
PyMethodDef* io_functions() noexcept;       // the native half of quadrel_io
PyMethodDef* errors_functions() noexcept;   // the native half of quadrel_errors
PyObject* abort_exception() noexcept;       // the class (borrowed), created on first need
// Registers with copyreg the pickle and copy reducers of both classes
// (pickling.cpp); 0, or -1 with an exception set.
int register_reducers() noexcept;
// Gives the abort exception's class its __reduce__ (pickling.cpp); 0, or -1
// with an exception set.
int give_abort_reducer(PyObject* type) noexcept;
PyMethodDef* geo_functions() noexcept;      // the native half of quadrel_geo
PyTypeObject* zone_table_class() noexcept;  // its zone table, created once per process

}  // namespace quadrel
