// ondo_virtual controls of the scene the cameras capture: the noise seed and the ground
// truth tests compare captures with.
#include <pybind11/pybind11.h>

#include "capture/truth.h"
#include "control.h"

namespace ovcontrol {

void register_capture_controls(py::module_& m) {
    m.def("set_noise_seed", &virt::SetNoiseSeed, py::arg("seed"),
          "Seed of every capture's noise from now on (reset() restores the default). The same seed,\n"
          "configuration and calls give the same data, bit for bit.");
    m.def("noise_seed", &virt::NoiseSeed);
    m.def("scene_ground_truth",
          [] { return py::module_::import("json").attr("loads")(virt::SceneGroundTruthJson()); },
          "The scene as a dict, world millimetres (z up, table top at z = 0): table_z, sphere,\n"
          "cylinder, box, and the calibration board with its pose and marker centres.");
    m.def("depth_noise_mm",
          [](double depth_mm, double contrast, int scan_times, int capture_mode) {
              return virt::DepthNoiseMm(depth_mm, contrast, scan_times, static_cast<Ondo::CaptureMode>(capture_mode));
          },
          py::arg("depth_mm"), py::arg("contrast") = 100.0, py::arg("scan_times") = 1, py::arg("capture_mode") = 2,
          "The sensor model's depth noise (one standard deviation, mm) at a depth, for a fringe\n"
          "contrast in 8-bit levels, a number of scans and a capture mode.");
}

}  // namespace ovcontrol
