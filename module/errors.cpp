// GetVersion, GetLastError, GetLastErrorMessage.
#include "convert.h"
#include "registration.h"

namespace pyondo {

void register_version_and_errors(py::module_& m) {
    m.def("GetVersion", [] { return copy_text(Ondo::GetVersion()); }, release_gil());
    m.def("GetLastError", &Ondo::GetLastError, release_gil());
    m.def("GetLastErrorMessage", [] {
        const char* message = Ondo::GetLastErrorMessage();
        // A null message becomes an empty str, where GetVersion would give None; copying here
        // matters because the thread's next SDK call may invalidate the pointer.
        return std::string(message ? message : "");
    }, release_gil());
}

}  // namespace pyondo
