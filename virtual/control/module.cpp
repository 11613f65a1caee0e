// ondo_virtual: the companion module that configures the virtual camera system and
// makes it misbehave on purpose, for users' and our own tests.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "control.h"
#include "core/error.h"
#include "core/faults.h"
#include "core/hooks.h"

namespace py = pybind11;

namespace {

void register_core_controls(py::module_& m) {
    // The steps run in a fixed order: ask for permission, arrange the closing call, give up the
    // GIL, then run the hooks. A refusal throws before anything has been reset.
    m.def("reset", [] {
        // A reset frees every data object: refuse while PyOndo still exposes one to Python,
        // and keep it from exposing one until the objects are gone.
        using BeginReset = size_t (*)();
        using EndReset = void (*)();
        // Shared data is pybind11's process-wide table of pointers by name. A name nobody has set
        // gives null, and the reset then goes ahead without the handshake.
        const auto begin = reinterpret_cast<BeginReset>(py::get_shared_data("pyondo.begin_reset"));
        const auto end = reinterpret_cast<EndReset>(py::get_shared_data("pyondo.end_reset"));
        if (begin && end) {
            if (const size_t alive = begin())
                throw py::buffer_error("cannot reset the virtual world while " + std::to_string(alive) +
                                       " buffer view(s) of its data are alive; release them first");
        }
        // The destructor makes the closing call even when a hook throws. It is declared before the
        // GIL release, so it is destroyed after it, and end() runs with the GIL held again.
        struct Finish {
            EndReset end;
            ~Finish() {
                if (end) end();
            }
        } finish{begin ? end : nullptr};
        // Other Python threads can run while the hooks work, so a hook must not touch Python
        // objects without taking the GIL itself.
        py::gil_scoped_release unlocked;
        virt::RunResetHooks();
    }, "Stop the SDK and put the whole virtual world back to its defaults (every data object is freed).");

    m.def("inject_fault",
          [](const std::string& function, int status, int code, const std::string& message, bool null_text,
             int count, const std::string& exception) {
              // TakeFault counts down only positive values, so a count of 0 would stay armed for
              // good instead of doing nothing.
              if (count == 0 || count < -1) throw py::value_error("count must be positive, or -1 for every call");
              // The values follow the member order of Fault, with count landing in `remaining`.
              // The exception is left out and stays Nothing unless the text below selects one.
              virt::Fault fault{status, code, message, null_text, count};
              if (exception == "bad_alloc")
                  fault.exception = virt::Fault::Throw::BadAlloc;
              else if (exception == "runtime_error")
                  fault.exception = virt::Fault::Throw::RuntimeError;
              else if (!exception.empty())
                  throw py::value_error("exception must be '', 'bad_alloc' or 'runtime_error'");
              // InjectFault only answers yes or no, so the message with the closest names is
              // worked out afresh for the error.
              if (!virt::InjectFault(function, std::move(fault)))
                  throw py::value_error(virt::UnknownFaultName(function));
          },
          py::arg("function"), py::arg("status") = 0, py::arg("code") = static_cast<int>(Ondo::Error_Injected),
          py::arg("message") = "injected failure", py::arg("null_text") = false, py::arg("count") = -1,
          py::arg("exception") = "",
          "Make the named SDK function (one of fault_names(), for example 'Ondo::X1::Capture')\n"
          "skip its work and return `status` (bool functions: status != 0; handle functions: the\n"
          "empty handle; text functions: a null pointer), setting the last error to `code` and\n"
          "`message` unless `code` is 0. It affects the next `count` calls, or every call with -1.\n"
          "With `exception` ('bad_alloc', or 'runtime_error' carrying `message`) the function\n"
          "throws that C++ exception inside instead, as a failure deep in the SDK would. A name\n"
          "no SDK call reports is refused with ValueError naming the closest ones.");
    m.def("clear_faults", &virt::ClearFaults, "Disarm every injected fault.");
    // The vector is converted to a new Python list at each call, so changing that list leaves the
    // library's names alone.
    m.def("fault_names", &virt::FaultNames,
          "The names of every SDK call, sorted: those inject_fault accepts and calls() reports.");

    // Code 0 is passed on like any other here, whereas an injected fault with code 0 leaves the
    // last error alone.
    m.def("set_last_error", [](int code, const std::string& message) { virt::SetErrorText(code, message); },
          py::arg("code"), py::arg("message"), "Set the calling thread's last error, as a failing call would.");

    // Switching recording on or off keeps the entries already in the journal; clear_calls() or a
    // reset empties it.
    m.def("record_calls", &virt::SetRecording, py::arg("on") = true,
          "Journal every SDK call with its arguments (see calls()).");
    m.def("calls", &virt::RecordedCalls, "The journalled calls as (function, arguments) pairs.");
    m.def("clear_calls", &virt::ClearRecordedCalls);
}

}  // namespace

PYBIND11_MODULE(ondo_virtual, m) {
    m.doc() = "Control of the virtual Ondo camera system: devices, scene, faults.";
    register_core_controls(m);
    ovcontrol::register_all(m);
}
