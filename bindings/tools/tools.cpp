// Calibration and marker tools.
#include "convert.h"
#include "registration.h"

namespace pyondo {

void register_compensator(py::module_&) {}
void register_external_camera_functions(py::module_&) {}
void register_marker_records(py::module_&) {}
void register_marker_functions(py::module_&) {}
void register_point_cloud_functions(py::module_&) {}

}  // namespace pyondo
