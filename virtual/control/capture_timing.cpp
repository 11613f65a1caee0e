// ondo_virtual control that shows where a capture's time goes, for the benchmarks.
#include <pybind11/pybind11.h>

#include "capture/stage_times.h"
#include "control.h"

namespace ovcontrol {

void register_capture_timing_controls(py::module_& m) {
    m.def(
        "capture_stage_times",
        [](const Ondo::X1& camera) {
            virt::CaptureStageTimes times;
            if (!virt::LastCaptureStageTimes(camera, times)) throw py::value_error("not an X1 camera handle");
            py::dict stages;
            stages["render"] = times.render_ms;
            stages["measure"] = times.measure_ms;
            stages["filter"] = times.filter_ms;
            stages["points"] = times.points_ms;
            stages["image"] = times.image_ms;
            stages["total"] = times.total_ms;
            return stages;
        },
        py::arg("camera"),
        "Milliseconds the camera's last capture spent per stage: render (ray casting of the\n"
        "primary and shadow rays, with shading), measure (sensor model), filter (depth filters),\n"
        "points (points, normals and result maps), image (the 2D image), and their total.");
}

}  // namespace ovcontrol
