// System functions, Device and DeviceInfo.
#include "convert.h"
#include "registration.h"

namespace pyondo {

void register_device_classes(py::module_&) {}
void register_device_listing(py::module_&) {}
void register_system_lifecycle(py::module_&) {}

}  // namespace pyondo
