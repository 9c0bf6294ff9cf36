// What the two modules are made of: each table or class comes from the file
// that implements it, and modules.cpp puts them together.
#pragma once

#include "frame/frame.hpp"

namespace quadrel {

PyMethodDef* codec_functions() noexcept;  // the eight codec functions of quadrel
PyTypeObject* cell_class() noexcept;       // QuadrelCell, created once per process

}  // namespace quadrel
