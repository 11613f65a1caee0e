// Conversions every binding shares: lock release, text in and out, fixed buffers.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "Ondo.h"

namespace pyondo {

namespace py = pybind11;

// Releases the interpreter lock around the native body of a binding; results are
// converted after it is taken again.
using release_gil = py::call_guard<py::gil_scoped_release>;

// Text results: a null pointer becomes None; the text is copied at once, while the
// SDK's pointer is still valid, and decoded as UTF-8 when converted.
using Text = std::optional<std::string>;
inline Text copy_text(const char* text) { return text ? Text(std::in_place, text) : std::nullopt; }

// A text field of a fixed-size record: up to its first NUL, never past the field.
template <size_t N>
std::string field_text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// Bytes of a fixed output buffer, up to the first NUL, never past the buffer.
template <size_t N>
py::bytes buffer_bytes(const std::array<char, N>& buffer) {
    return py::bytes(buffer.data(), strnlen(buffer.data(), N));
}

}  // namespace pyondo
