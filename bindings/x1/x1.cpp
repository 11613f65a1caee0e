// X1: capture options and the single-camera handle.
#include "convert.h"
#include "registration.h"

namespace pyondo {

void register_x1_options(py::module_&) {}
void register_x1_class(py::module_&) {}

}  // namespace pyondo
