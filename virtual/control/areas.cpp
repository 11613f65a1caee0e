// The area controls of ondo_virtual, in one place so each area adds one line.
#include "control.h"

namespace ovcontrol {

void register_all(py::module_&) {}

}  // namespace ovcontrol
