// Image: type and lifetime functions, the class and its pixel view.
#include "convert.h"
#include "registration.h"

namespace pyondo {

void register_image_functions(py::module_&) {}
void register_image_class(py::module_&) {}

}  // namespace pyondo
