// Mesh.
#include "convert.h"
#include "registration.h"

namespace pyondo {

void register_mesh_class(py::module_&) {}

}  // namespace pyondo
