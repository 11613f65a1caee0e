// PointMap, its functions, point view, and NormalData.
#include "convert.h"
#include "registration.h"

namespace pyondo {

void register_point_map_functions(py::module_&) {}
void register_point_map_class(py::module_&) {}
void register_normal_data_class(py::module_&) {}

}  // namespace pyondo
