// X2: capture options and the dual-camera handle.
#include "convert.h"
#include "registration.h"

namespace pyondo {

void register_x2_options(py::module_&) {}
void register_x2_class(py::module_&) {}

}  // namespace pyondo
