// The registration sequence: one function per step, each defined in its area.
#pragma once

#include <pybind11/pybind11.h>

namespace pyondo {

namespace py = pybind11;

void register_version_and_errors(py::module_& m);        // module/errors.cpp
void register_geometry_records(py::module_& m);          // bindings/records
void register_device_enums(py::module_& m);              // bindings/records
void register_device_classes(py::module_& m);            // bindings/system
void register_listing_enums(py::module_& m);             // bindings/records
void register_device_listing(py::module_& m);            // bindings/system
void register_image_enums(py::module_& m);               // bindings/records
void register_image_functions(py::module_& m);           // bindings/data
void register_image_class(py::module_& m);               // bindings/data
void register_map_classes(py::module_& m);               // bindings/data
void register_point_map_enum(py::module_& m);            // bindings/records
void register_point_map_functions(py::module_& m);       // bindings/data
void register_point_map_class(py::module_& m);           // bindings/data
void register_mesh_class(py::module_& m);                // bindings/data
void register_normal_data_class(py::module_& m);         // bindings/data
void register_system_lifecycle(py::module_& m);          // bindings/system
void register_x1_options(py::module_& m);                // bindings/x1
void register_capture_enums(py::module_& m);             // bindings/records
void register_x1_class(py::module_& m);                  // bindings/x1
void register_x2_options(py::module_& m);                // bindings/x2
void register_x2_class(py::module_& m);                  // bindings/x2
void register_compensator(py::module_& m);               // bindings/tools
void register_external_camera_functions(py::module_& m); // bindings/tools
void register_marker_records(py::module_& m);            // bindings/tools
void register_marker_functions(py::module_& m);          // bindings/tools
void register_point_cloud_functions(py::module_& m);     // bindings/tools

namespace views {
void publish_reset_guard();  // bindings/data/views.cpp: lets ondo_virtual reset without live views
}

}  // namespace pyondo
