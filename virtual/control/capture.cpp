// ondo_virtual controls of the scene the cameras capture: scene documents and changes
// between captures, the truth beside a capture, the noise seed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "physics/truth.h"
#include "control.h"

namespace ovcontrol {

namespace {

// An empty string means success; other text becomes the ValueError's message. It throws a plain
// C++ exception and touches no Python object, so it may run with the interpreter lock released:
// the guard takes the lock back while unwinding, before pybind11 translates the exception.
void Check(const std::string& problem) {
    if (!problem.empty()) throw py::value_error(problem);
}

// Needs the interpreter lock, as do the calls made on the module it returns.
py::object json_module() { return py::module_::import("json"); }

// A pose as the document writes it: a dict, or a 4 x 4 rigid matrix (numpy or nested lists).
std::string pose_text(const py::object& pose) {
    // A dict is only serialised here, not checked; MoveObject reports what it finds wrong through
    // its returned text.
    if (py::isinstance<py::dict>(pose)) return py::str(json_module().attr("dumps")(pose));
    // ensure() converts nested lists and integer arrays to C-ordered doubles. On failure it clears
    // the Python error and returns an empty handle instead of throwing, so the handle must be
    // tested before its shape is read.
    const auto matrix = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(pose);
    // The order matters: shape(1) throws an index error on a one-dimensional array, so ndim() has
    // to be tested first.
    if (!matrix || matrix.ndim() != 2 || matrix.shape(0) != 4 || matrix.shape(1) != 4)
        throw py::value_error("a pose is a dict of the scene document or a 4 x 4 matrix");
    // unchecked() drops the bounds checks on each access; the 4 x 4 test above is what keeps the
    // indices in range.
    auto m = matrix.unchecked<2>();
    // The comparison is exact. It catches a transposed pose with a translation: a bottom row of 10
    // 20 30 1 fails at c = 0. A NaN in this row fails too, since it compares unequal to
    // everything.
    for (int c = 0; c < 4; ++c)
        if (m(3, c) != (c == 3 ? 1.0 : 0.0)) throw py::value_error("a pose matrix must end in the row 0 0 0 1");
    py::list rotation;
    // The rotation is written as three rows, so m(0, 1) becomes the second number of the first
    // row; the translation is the last column.
    for (int r = 0; r < 3; ++r) rotation.append(py::make_tuple(m(r, 0), m(r, 1), m(r, 2)));
    py::dict document;
    document["position"] = py::make_tuple(m(0, 3), m(1, 3), m(2, 3));
    document["rotation"] = rotation;
    return py::str(json_module().attr("dumps")(document));
}

// The values handed to numpy as they are, not copied: the array owns them.
template <class T>
py::array_t<T> array_of(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
    // The vector moves to the heap so that its buffer outlives this call.
    auto* owned = new std::vector<T>(std::move(values));
    // The capsule deletes the vector once the last array or view that refers to it is gone.
    py::capsule release(owned, [](void* data) { delete static_cast<std::vector<T>*>(data); });
    // Passing the capsule as the base makes numpy use the buffer in place; without a base pybind11
    // would copy it. The product of the shape must equal the number of values, which is not
    // checked here.
    return py::array_t<T>(shape, owned->data(), release);
}

// The truth beside a camera's last capture as numpy arrays; ValueError when there is none.
template <class Handle>
py::dict truth_of(const Handle& camera) {
    // Declared outside the unlocked block because the results are read after the lock is back.
    virt::CaptureTruth truth;
    std::string error;
    bool ok;
    {
        // Other Python threads can run during the call, so nothing inside this block may touch a
        // Python object.
        py::gil_scoped_release unlocked;
        ok = virt::LastCaptureTruth(camera, truth, error);
    }
    if (!ok) throw py::value_error(error);
    const py::ssize_t h = truth.height, w = truth.width;
    py::dict result;
    // Each buffer is moved out and must not be read from truth afterwards. For h = 2 and w = 3,
    // depth holds 6 values and points 18.
    result["depth"] = array_of(std::move(truth.depth), {h, w});
    result["points"] = array_of(std::move(truth.points), {h, w, 3});
    result["normals"] = array_of(std::move(truth.normals), {h, w, 3});
    result["object_index"] = array_of(std::move(truth.object), {h, w});
    // Copied into a Python list, not moved, because the loop below still needs the names' count.
    result["objects"] = truth.names;
    py::list poses;
    for (size_t k = 0; k < truth.names.size(); ++k) {
        // A new array for each object, so the list's entries share no memory. It starts
        // uninitialised and the loops fill all 16 elements.
        py::array_t<double> pose({4, 4});
        // The source stores 16 numbers per object, column by column, while numpy is indexed by row
        // and column. For k = 1, r = 0, c = 3 the index is 16 + 12 + 0 = 28, the x translation of
        // the second object.
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) pose.mutable_at(r, c) = truth.poses[k * 16 + c * 4 + r];
        poses.append(pose);
    }
    result["poses"] = poses;
    result["time_us"] = truth.time_us;
    return result;
}

}  // namespace

// Functions that handle only C++ values during the call can take the release guard, since their
// arguments are converted before it acts. Those that use Python objects in their bodies must hold
// the lock there and release it by hand around the SDK call.
void register_capture_controls(py::module_& m) {
    using release = py::call_guard<py::gil_scoped_release>;
    m.def("set_noise_seed", &virt::SetNoiseSeed, py::arg("seed"),
          "Seed of every capture's noise from now on (reset() restores the default). The same seed,\n"
          "configuration and calls give the same data, bit for bit (at the same minute of the cameras'\n"
          "warm-up: set_warm_up_time).");
    m.def("noise_seed", &virt::NoiseSeed);
    m.def("scene_ground_truth",
          [] { return json_module().attr("loads")(virt::SceneGroundTruthJson()); },
          "The scene as a dict, world millimetres (z up, table top at z = 0): table_z, and the first\n"
          "sphere, cylinder, box and marker board with its pose and marker centres.");
    m.def("depth_noise_mm",
          [](double depth_mm, double baseline_mm, double focal_px, double contrast, int scan_times, int capture_mode,
             double phase_noise_px) {
              // Written as a negated comparison so that NaN is refused along with zero and
              // negative values; both numbers are divisors in the formula. By that formula, depth
              // 500, baseline 100, focal length 2000 and sd 0.02 give 250000 * 0.02 / 200000 =
              // 0.025 mm.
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
          "that point sees (the camera-projector distance times the sine of the angle between the\n"
          "camera's ray to the point and the camera-projector line, times depth * |CQ| / |QP|^2\n"
          "for the point Q, camera C and projector P, near 1 on the camera's axis; for an X2 the\n"
          "same with its two cameras), times the noise scale.");
    m.def("set_noise_scale",
          [](double scale) {
              // Both ends are allowed, and NaN fails the test.
              if (!(scale >= 0 && scale <= 100)) throw py::value_error("the noise scale must lie between 0 and 100");
              virt::SetNoiseScale(scale);
          },
          py::arg("scale"),
          "Scale every noise source of captures and 2D images from now on: depth noise,\n"
          "phase-unwrapping outliers, shot and read noise (0 gives noiseless data, 1 the model;\n"
          "reset() restores 1). Mixed pixels at depth edges and the specular bias are no noise\n"
          "and stay.");
    m.def("noise_scale", &virt::NoiseScale);

    m.def("load_scene", [](const std::string& text) { Check(virt::LoadScene(text)); }, py::arg("text"), release(),
          "Validate a scene document (JSON text, docs/scenes.md) and make it the scene every capture\n"
          "sees from now on. Raises ValueError naming the field, changing nothing.");
    m.def("load_scene_file", [](const std::string& path) { Check(virt::LoadSceneFile(path)); }, py::arg("path"),
          release(), "As load_scene, from a file; mesh paths are relative to the file's folder.");
    // Parsed anew on each call, so editing the returned dict leaves the scene alone until it is
    // loaded again.
    m.def("scene", [] { return json_module().attr("loads")(virt::CurrentSceneDocument()); },
          "The current scene document as a dict, every object on its own (copies named name[k]) and\n"
          "every default filled in; load_scene(json.dumps(scene())) gives the same scene.");
    m.def("move_object",
          [](const std::string& name, const py::object& pose) {
              // Must come before the release, as it calls Python's json. A malformed matrix
              // therefore raises before the scene is touched.
              const std::string text = pose_text(pose);
              py::gil_scoped_release unlocked;
              Check(virt::MoveObject(name, text));
          },
          py::arg("name"), py::arg("pose"),
          "Give an object a new pose (a dict as in the document, or a 4 x 4 world_from_object matrix);\n"
          "the next capture sees it there.");
    m.def("remove_object", [](const std::string& name) { Check(virt::RemoveObject(name)); }, py::arg("name"),
          release(), "Take an object out of the scene (a robot picked it); the next capture sees it gone.");
    const char* truth_doc =
        "The truth beside the camera's last capture, in its pixel grid (region; an X2's left camera)\n"
        "and output frame: depth (camera z, mm, NaN where no surface), points and unit normals\n"
        "(h x w x 3, NaN where no surface), object_index (int32, -1 where no surface), objects (the\n"
        "names by index), poses (their 4 x 4 world_from_object at the capture) and time_us (the\n"
        "device clock then, the point map's timestamp). It is the scene itself, whether or not\n"
        "the sensor measured it.";
    // Two overloads share one name, and pybind11 picks by the camera's type.
    m.def("truth", [](const Ondo::X1& camera) { return truth_of(camera); }, py::arg("camera"), truth_doc);
    m.def("truth", [](const Ondo::X2& camera) { return truth_of(camera); }, py::arg("camera"));
    m.def(
        "render_external",
        [](const std::string& name) {
            virt::ExternalImage image;
            std::string error;
            bool ok;
            {
                py::gil_scoped_release unlocked;
                ok = virt::RenderExternal(name, image, error);
            }
            if (!ok) throw py::value_error(error);
            std::vector<py::ssize_t> shape = {image.height, image.width};
            // A single-channel image stays two-dimensional: 480 x 640 gives (480, 640), and with
            // three channels (480, 640, 3).
            if (image.channels == 3) shape.push_back(3);
            return array_of(std::move(image.pixels), shape);
        },
        py::arg("name"),
        "The image of the scene's external 2D camera `name` (the document's cameras) as a uint8\n"
        "array, (height, width) for Mono8 or (height, width, 3) BGR for BGR8: the scene as it is\n"
        "now, under the room's diffuse light, without noise.");
}

}  // namespace ovcontrol
