// What the two modules are made of: each table or class comes from the file
// that implements it, and modules.cpp puts them together.
#pragma once

#include "frame/frame.hpp"

namespace quadrel {

struct Cell;
struct Region;

template <>
inline constexpr const char* frame::class_name<Cell> = "QuadrelCell";
template <>
inline constexpr const char* frame::class_name<Region> = "QuadrelRegion";

PyMethodDef* codec_functions() noexcept;    // the eight codec functions of quadrel
PyTypeObject* cell_class() noexcept;        // QuadrelCell, created once per process
PyTypeObject* region_class() noexcept;      // QuadrelRegion, created once per process
PyMethodDef* measure_functions() noexcept;  // the three functions of spatial_analysis

}  // namespace quadrel
