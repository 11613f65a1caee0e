// Image, the maps, PointMap, Mesh, NormalData and their buffer views.
#include "convert.h"
#include "registration.h"

namespace pyondo {

void register_image_functions(py::module_&) {}
void register_image_class(py::module_&) {}
void register_map_classes(py::module_&) {}
void register_point_map_functions(py::module_&) {}
void register_point_map_class(py::module_&) {}
void register_mesh_class(py::module_&) {}
void register_normal_data_class(py::module_&) {}

}  // namespace pyondo
