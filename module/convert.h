// Conversions every binding shares: lock release, text in and out, fixed buffers.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// A numpy array's shape as Python prints it: "(480, 640)", "(5,)".
template <class Array>
std::string shape_text(const Array& array) {
    std::string text = "(";
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis)
        text += (axis ? ", " : "") + std::to_string(array.shape(axis));
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// "Type(name=value, ...)" for a record: the given properties, or every property of its
// class in registration order, then fields that have no property. Read through Python,
// so the text shows exactly what a program reads.
using Field = std::pair<std::string, py::object>;
inline std::string record_repr(py::handle self, const std::vector<const char*>& properties = {},
                               const std::vector<Field>& hidden = {}) {
    const py::handle type = py::type::handle_of(self);
    std::vector<Field> fields;
    if (properties.empty()) {
        const py::handle property_type(reinterpret_cast<PyObject*>(&PyProperty_Type));
        for (const auto member : py::dict(type.attr("__dict__"))) {
            if (!py::isinstance(member.second, property_type)) continue;
            const std::string name = py::str(member.first);
            fields.emplace_back(name, self.attr(name.c_str()));
        }
    }
    for (const char* name : properties) fields.emplace_back(name, self.attr(name));
    fields.insert(fields.end(), hidden.begin(), hidden.end());
    std::string text = py::str(type.attr("__name__"));
    text += "(";
    for (size_t i = 0; i < fields.size(); ++i)
        text += (i ? ", " : "") + fields[i].first + "=" + std::string(py::repr(fields[i].second));
    return text + ")";
}

// None where an SDK record or handle is required: the argument conversion accepts it,
// and the call is refused with the binding library's reference-cast error (a
// RuntimeError with an empty message) before the SDK is reached. The same holds for
// `self`, which pybind11 hands to bound member functions as a pointer: without this,
// `Image.IsValid(None)` would call the SDK on a null object.
template <class T>
class required_object_caster : public py::detail::type_caster_base<T> {
public:
    explicit operator T*() { return &required(); }
    explicit operator T&() { return required(); }

private:
    T& required() {
        // Not py::reference_cast_error: pybind11 turns that into "try the next overload".
        if (!this->value) throw std::runtime_error("");
        return *static_cast<T*>(this->value);
    }
};

}  // namespace pyondo

// Every record and handle type the module binds. The specialisations must be seen by
// every file that binds them, so they live here, in the header all bindings include.
#define PYONDO_REQUIRED_OBJECT(T)                                                 \
    namespace pybind11::detail {                                                  \
    template <>                                                                   \
    class type_caster<T> : public ::pyondo::required_object_caster<T> {};        \
    }
PYONDO_REQUIRED_OBJECT(Ondo::Size)
PYONDO_REQUIRED_OBJECT(Ondo::ROI)
PYONDO_REQUIRED_OBJECT(Ondo::ROIRange)
PYONDO_REQUIRED_OBJECT(Ondo::DeviceInfo)
PYONDO_REQUIRED_OBJECT(Ondo::Device)
PYONDO_REQUIRED_OBJECT(Ondo::Image)
PYONDO_REQUIRED_OBJECT(Ondo::DepthMap)
PYONDO_REQUIRED_OBJECT(Ondo::ConfidenceMap)
PYONDO_REQUIRED_OBJECT(Ondo::CorrespondMap)
PYONDO_REQUIRED_OBJECT(Ondo::PointMap)
PYONDO_REQUIRED_OBJECT(Ondo::Mesh)
PYONDO_REQUIRED_OBJECT(Ondo::X1)
PYONDO_REQUIRED_OBJECT(Ondo::X1::CaptureOptions)
PYONDO_REQUIRED_OBJECT(Ondo::X1::CustomTransformOptions)
PYONDO_REQUIRED_OBJECT(Ondo::X2)
PYONDO_REQUIRED_OBJECT(Ondo::X2::CaptureOptions)
PYONDO_REQUIRED_OBJECT(Ondo::X2::CustomTransformOptions)
PYONDO_REQUIRED_OBJECT(Ondo::CodedCircleMarkerType)
PYONDO_REQUIRED_OBJECT(Ondo::CodedCircleMarker)
PYONDO_REQUIRED_OBJECT(Ondo::Compensator_FixedMarkers)
#undef PYONDO_REQUIRED_OBJECT
