// Each area of the virtual SDK adds its controls to ondo_virtual here.
#pragma once

#include <pybind11/pybind11.h>

namespace ovcontrol {

namespace py = pybind11;

void register_all(py::module_& m);

}  // namespace ovcontrol
