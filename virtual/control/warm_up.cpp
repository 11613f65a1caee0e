// ondo_virtual controls of the cameras' warm-up: its clock, and the thermal drift of the
// measured depth along it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <optional>

#include "control.h"
#include "physics/thermal_drift.h"

namespace ovcontrol {

// The held time lives in virt: the first function writes it and the second reads it back, while
// the third takes its own seconds argument instead of the held time.
void register_warm_up_controls(py::module_& m) {
    m.def("set_warm_up_time",
          [](std::optional<double> seconds) {
              // None skips this check and is passed on as an empty optional. NaN and infinities
              // are refused by isfinite, so 0 is accepted while -0.5 raises ValueError before the
              // clock is touched.
              if (seconds && !(std::isfinite(*seconds) && *seconds >= 0))
                  throw py::value_error("the warm-up time is a number of seconds, 0 or more");
              virt::FreezeWarmUp(seconds);
          },
          py::arg("seconds"),
          "Hold every camera's warm-up clock at this many seconds after its Open: temperatures and\n"
          "the thermal drift of captures follow it. None lets the clocks run again (as after reset).");
    m.def("warm_up_time", &virt::FrozenWarmUp, "The seconds the warm-up clocks are held at, or None while they run.");
    m.def("thermal_drift",
          [](double seconds) {
              // A plain double here, so None is refused by pybind11 with a TypeError before the
              // lambda runs.
              if (!(std::isfinite(seconds) && seconds >= 0))
                  throw py::value_error("the warm-up time is a number of seconds, 0 or more");
              const virt::ThermalDrift drift = virt::WarmUpDriftAfter(seconds);
              // Scripts look these keys up by name, so renaming one breaks them. With scale 0.001,
              // tilt_x 0.002, tilt_y 0 and x/z 0.5, the factor is 1.002 and a depth of 1000
              // becomes 1002.
              py::dict result;
              result["rise_celsius"] = drift.rise_celsius;
              result["scale"] = drift.scale;
              result["tilt_x"] = drift.tilt_x;
              result["tilt_y"] = drift.tilt_y;
              return result;
          },
          py::arg("seconds"),
          "The drift of a capture this many seconds after Open. As a camera warms up its camera-projector\n"
          "geometry moves while its calibration stays that of the cold device: each measured depth becomes\n"
          "depth * (1 + scale + tilt_x * x/z + tilt_y * y/z) along its pixel's ray (the image does not move).\n"
          "The three follow the camera body's rise over ambient, rise_celsius, taken at whole minutes of the\n"
          "warm-up, so captures within one minute of each other see the same geometry.");
}

}  // namespace ovcontrol
