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
          [](double depth_mm, double baseline_mm, double focal_px, double contrast, int scan_times, int capture_mode,
             double phase_noise_px) {
              if (!(baseline_mm > 0) || !(focal_px > 0)) throw py::value_error("baseline_mm and focal_px must be positive");
              return virt::DepthNoiseMm(depth_mm, baseline_mm, focal_px, contrast, scan_times,
                                        static_cast<Ondo::CaptureMode>(capture_mode), phase_noise_px);
          },
          py::arg("depth_mm"), py::arg("baseline_mm"), py::arg("focal_px"), py::arg("contrast") = 100.0,
          py::arg("scan_times") = 1, py::arg("capture_mode") = 2, py::arg("phase_noise_px") = 0.02,
          "The sensor model's depth noise (one standard deviation, mm) of triangulation,\n"
          "depth^2 * sd / (focal_px * baseline_mm), with sd the disparity noise in pixels: the\n"
          "projector's phase_noise_px (0.02 unless a config says otherwise; 0.05 for the built-in\n"
          "Pro D2) at a fringe contrast of 100 levels, growing as the contrast falls, falling with\n"
          "more scans and slower capture modes. A capture uses it at each point with the baseline\n"
          "that point sees (the device's times the sine of the angle between its camera and\n"
          "projector rays), times the noise scale.");
    m.def("set_noise_scale",
          [](double scale) {
              if (!(scale >= 0 && scale <= 100)) throw py::value_error("the noise scale must lie between 0 and 100");
              virt::SetNoiseScale(scale);
          },
          py::arg("scale"),
          "Scale every noise source of captures and 2D images from now on: depth noise,\n"
          "phase-unwrapping outliers, shot and read noise (0 gives noiseless data, 1 the model;\n"
          "reset() restores 1). Mixed pixels at depth edges and the specular bias are no noise\n"
          "and stay.");
    m.def("noise_scale", &virt::NoiseScale);
}

}  // namespace ovcontrol
