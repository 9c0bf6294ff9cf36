// Code text becomes a Python str. Found by argument-dependent lookup from
// the frame's result conversion wherever a binding returns a CodeText.
#pragma once

#include "frame/frame.hpp"
#include "core/codec.hpp"

namespace quadrel::codec {

inline PyObject* to_python(CodeText&& text) noexcept {
    return frame::to_python(std::string_view(text.data, text.size));
}

}  // namespace quadrel::codec
