// DepthMap, ConfidenceMap, CorrespondMap and their views.
#include "convert.h"
#include "registration.h"

namespace pyondo {

void register_map_classes(py::module_&) {}

}  // namespace pyondo
