// The area controls of ondo_virtual, in one place so each area adds one line.
#include "control.h"

namespace ovcontrol {

void register_device_controls(py::module_& m);  // devices.cpp
void register_data_controls(py::module_& m);    // data.cpp
void register_capture_controls(py::module_& m); // capture.cpp
void register_capture_timing_controls(py::module_& m);  // capture_timing.cpp
void register_warm_up_controls(py::module_& m);  // warm_up.cpp

void register_all(py::module_& m) {
    register_device_controls(m);
    register_data_controls(m);
    register_capture_controls(m);
    register_capture_timing_controls(m);
    register_warm_up_controls(m);
}

}  // namespace ovcontrol
