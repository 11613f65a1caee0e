// Mesh.
#include <pybind11/numpy.h>

#include "convert.h"
#include "registration.h"
#include "views.h"

namespace pyondo {

namespace {

using Ondo::Mesh;

// Point data in the point view's layout, C order; numpy copies other layouts.
using PointArray = py::array_t<double, py::array::c_style>;

// The SDK reads height x width x 3 doubles: anything else is refused before the call.
Mesh create_from_point_data(const Ondo::Size& size, const PointArray& points, double max_edge_mm) {
    if (size.width < 0 || size.height < 0)
        throw py::value_error("the size must not be negative, got " + std::to_string(size.width) + " x " +
                              std::to_string(size.height));
    const bool matches = points.ndim() == 3 && points.shape(0) == size.height && points.shape(1) == size.width &&
                         points.shape(2) == 3;
    if (!matches)
        throw py::value_error("point data for a " + std::to_string(size.width) + " x " + std::to_string(size.height) +
                              " size must have shape (" + std::to_string(size.height) + ", " +
                              std::to_string(size.width) + ", 3), got " + shape_text(points));
    const double* data = points.data();
    py::gil_scoped_release release;
    return Mesh::CreateFromPointMapData(size, data, max_edge_mm);
}

// Buffer protocol without a view: a request raises a BufferError that says so (the
// binding library's own says "Internal error").
int refuse_view(PyObject*, Py_buffer* buffer, int) {
    if (buffer) buffer->obj = nullptr;
    return views::detail::refuse_buffer(
        "a Mesh has no buffer view: save it (Mesh.Save) to read its vertices and triangles");
}

}  // namespace

void register_mesh_class(py::module_& m) {
    py::class_<Mesh>(m, "Mesh", py::buffer_protocol(),
                     py::custom_type_setup([](PyHeapTypeObject* type) { type->as_buffer.bf_getbuffer = &refuse_view; }))
        .def(py::init<>(), release_gil())
        .def_static("CreateFromPointMapData", &create_from_point_data)
        .def_static("CreateFromPointMap", &Mesh::CreateFromPointMap, release_gil())
        .def_static("Destroy", [](const Mesh& mesh) { Mesh::Destroy(mesh, true); }, release_gil())
        .def("IsValid", &Mesh::IsValid, release_gil())
        .def("GetSize", &Mesh::GetSize, release_gil())
        .def("Clone", &Mesh::Clone, release_gil())
        .def("Save", &Mesh::Save, release_gil());
}

}  // namespace pyondo
