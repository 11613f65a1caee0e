// ondo_virtual controls for the capture benchmarks: where a capture's time goes, and the
// rays a camera casts so other ray casters can be timed on the same work.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "capture/stage_times.h"
#include "control.h"

namespace ovcontrol {

namespace {

// Reports where a capture's time went and lets the ray casting be timed or repeated elsewhere. One
// template serves both camera types for the stage times, copying a C++ record into a dict. The
// other two functions take an X1 only: one times the casting with the GIL released, the other
// exports the rays and the projector position as Python data. A failed call into the virtual
// cameras becomes a ValueError in each of them.
template <typename Camera>
py::dict stage_times(const Camera& camera) {
    virt::CaptureStageTimes times;
    // The throw comes before the dict is made, so a bad handle cannot yield a row of default
    // times.
    if (!virt::LastCaptureStageTimes(camera, times)) throw py::value_error("not a camera handle");
    py::dict stages;
    stages["render"] = times.render_ms;
    stages["measure"] = times.measure_ms;
    stages["filter"] = times.filter_ms;
    stages["points"] = times.points_ms;
    stages["image"] = times.image_ms;
    stages["total"] = times.total_ms;
    // A flag among the times: code that sums or averages the entries has to leave it out, and
    // total as well.
    stages["rendered"] = times.rendered;
    return stages;
}

}  // namespace

void register_capture_timing_controls(py::module_& m) {
    const char* stage_times_doc =
        "Milliseconds the camera's last capture spent per stage: render (ray casting of the\n"
        "primary and shadow rays, with shading), measure (sensor model), filter (depth filters),\n"
        "points (points, normals and result maps), image (the 2D images), and their total;\n"
        "rendered is False when the capture reused the last one's geometry (the world and the\n"
        "region did not change). Where a still world's repeated captures measure, filter and make\n"
        "points in one pass, its time is shared among those three by the time each part took.\n"
        "Of an X2, its last 3D capture.";
    // Each line instantiates the template for one handle type, and pybind11 chooses between the
    // two by the argument.
    m.def("capture_stage_times", &stage_times<Ondo::X1>, py::arg("camera"), stage_times_doc);
    m.def("capture_stage_times", &stage_times<Ondo::X2>, py::arg("camera"), stage_times_doc);
    m.def(
        "time_ray_casting",
        [](const Ondo::X1& camera, bool whole_render_stage) {
            double ms = 0;
            {
                py::gil_scoped_release release;
                // Failure is carried out of the unlocked block as -1, a value no duration can
                // have, and raised once the GIL is held again.
                if (!virt::TimeRayCasting(camera, whole_render_stage, ms)) ms = -1;
            }
            if (ms < 0) throw py::value_error("not an open X1 camera");
            return ms;
        },
        py::arg("camera"), py::arg("whole_render_stage") = false,
        "Milliseconds the camera takes to cast and shade the primary and shadow rays of its whole\n"
        "sensor. With whole_render_stage, the time of a capture's render stage when the world has\n"
        "changed: the ray casting and the triangulation geometry the sensor model makes with it\n"
        "(baselines, depth edges).");
    m.def(
        "camera_rays",
        [](const Ondo::X1& camera) {
            std::vector<float> rays;
            double projector[3];
            // Fills both outputs or fails; projector is uninitialised until then, so nothing may
            // read it before this test.
            if (!virt::CameraRays(camera, rays, projector)) throw py::value_error("not an X1 camera handle");
            Ondo::Size size;
            camera.GetCameraResolution(size);
            // The array is contiguous with the last axis running fastest, so the rays must come
            // row by row, six floats to a pixel. The shape comes from the camera's resolution, not
            // from the vector.
            py::array_t<float> array({static_cast<py::ssize_t>(size.height), static_cast<py::ssize_t>(size.width),
                                      py::ssize_t{6}});
            // Copies as many floats as rays holds, so that number must equal height x width x 6;
            // at 640 x 480 it is 1,843,200. More would write past the array, fewer would leave its
            // end unset.
            std::copy(rays.begin(), rays.end(), array.mutable_data());
            return py::make_tuple(array, py::make_tuple(projector[0], projector[1], projector[2]));
        },
        py::arg("camera"),
        "(rays, projector): the camera's primary rays in world millimetres as a float32 array of\n"
        "shape (height, width, 6), origin then direction with unit camera z, and the projector's\n"
        "world position, where the shadow rays of lit points go.");
}

}  // namespace ovcontrol
