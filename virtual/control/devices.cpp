// ondo_virtual controls of the device catalog: config documents, hot plugging, raw fields.
#include <pybind11/pybind11.h>

#include "control.h"
#include "core/error.h"
#include "devices/world.h"

namespace ovcontrol {

namespace {

// Control misuse is a programming error in the test or script: raise, don't return.
// Problems may quote the document's bytes, so they are escaped like any last error.
void Check(const std::string& problem) {
    // An empty text means success. Most callers run this with the GIL released, which is allowed
    // because value_error stays a plain C++ exception until pybind11 translates it, after the
    // guard has taken the GIL back.
    if (!problem.empty()) throw py::value_error(virt::EscapedText(problem));
}

}  // namespace

// The lambdas below share one pattern: call the device catalog, then let Check turn a returned
// problem into a ValueError. Arguments are already C++ strings and numbers when release() drops
// the GIL, so the catalog can wait for its own locks without stopping other Python threads.
void register_device_controls(py::module_& m) {
    using release = py::call_guard<py::gil_scoped_release>;
    m.def("load_config", [](const std::string& document) { Check(virt::LoadConfig(document)); },
          py::arg("document"), release(),
          "Validate a config document (JSON text, the format ONDO_VIRTUAL_CONFIG names) and use its\n"
          "devices from the next SystemInit on. Raises ValueError naming the field, changing nothing.");
    m.def("use_default_catalog", &virt::UseDefaultCatalog, release(),
          "Use the built-in devices from the next SystemInit on, whatever ONDO_VIRTUAL_CONFIG says.");
    m.def("add_device", [](const std::string& device) { Check(virt::AddDevice(device)); },
          py::arg("device"), release(),
          "Add one device (a JSON object as in the config's \"devices\" array); plugged in at once\n"
          "when the SDK is started.");
    m.def("remove_device", [](const std::string& serial) { Check(virt::RemoveDevice(serial)); },
          py::arg("serial"), release(),
          "Remove a device from the catalog; when started, its handles become invalid at once.");
    // One function does both directions: with the serial number alone it unplugs, and with False
    // as second argument it plugs the device in again.
    m.def("set_unplugged", [](const std::string& serial, bool unplugged) { Check(virt::SetUnplugged(serial, unplugged)); },
          py::arg("serial"), py::arg("unplugged") = true, release(),
          "Unplug (or plug in again) a device: unplugged, it is not listed or found and its handles\n"
          "are stale (IsValid() False, other calls fail with Error_Device); plugged in again it is\n"
          "found anew with new handles. Kept across SystemShutdown and SystemInit until reset().");
    // Has no release() guard, because raw is still a Python object when the body starts.
    m.def("set_info_text",
          [](const std::string& serial, const std::string& field, const py::bytes& raw) {
              // Copies by length, so NUL bytes inside the value are kept. It must come before the
              // GIL is released, since it reads the Python object; from then on only the copy is
              // used.
              std::string bytes = raw;
              py::gil_scoped_release unlocked;
              Check(virt::SetInfoText(serial, field, bytes));
          },
          py::arg("serial"), py::arg("field"), py::arg("raw"),
          "Set the raw bytes (at most 32, no NUL needed) of a DeviceInfo text field (name, sn,\n"
          "factroydate, port) of a device, from the next SystemInit on.");
    // The unsigned parameter makes pybind11 refuse a negative number with a TypeError before the
    // catalog is asked.
    m.def("set_device_clock",
          [](const std::string& serial, uint64_t microseconds) { Check(virt::SetDeviceClock(serial, microseconds)); },
          py::arg("serial"), py::arg("microseconds"), release(),
          "Set a device's clock (what X2.GetTimestamp reads, in microseconds) to read this value\n"
          "now; it runs on from there. Kept across SystemShutdown and SystemInit until reset(). Raises\n"
          "ValueError for a serial number the catalog lacks.");
    // The range is not tested in this lambda: SetClockRate decides and returns the problem text.
    // An integer such as 1000 is accepted and converted to a double.
    m.def("set_clock_rate", [](double rate) { Check(virt::SetClockRate(rate)); }, py::arg("rate"), release(),
          "Make every device's clock, and the conveyor that moves by it, run `rate` times as fast as\n"
          "real time from now on (0 to 1e6): at 1000 a one-second line scan takes a millisecond of\n"
          "waiting; at 0 they stand still, so a scene can be loaded and a scan started at one instant.\n"
          "The clocks go on from where they stand. Until reset(), which restores 1. Raises ValueError\n"
          "outside that range.");
}

}  // namespace ovcontrol
