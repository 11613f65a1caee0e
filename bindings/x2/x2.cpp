// X2: the dual-camera handle, its capture, fixed line scan, results, per-camera
// calibration and device settings.
//
// Members are registered in the documented order; those X1 shares are bound once in
// capture/handle.h. Outputs go into storage of the module's, preset to what a caller
// sees when the SDK writes nothing.
#include <array>
#include <cstdint>
#include <tuple>
#include <vector>

#include "capture/handle.h"
#include "registration.h"

namespace pyondo {

namespace {

using Ondo::X2;
using Options = X2::CaptureOptions;
using M = capture::Members<X2>;

}  // namespace

// Builds the Python class of the X2 handle in one pass: construction, the members shared through
// def_lifecycle_and_capture, X2's own members, then the stored settings. A getter with plain
// numeric out-parameters becomes a wrapper that owns the storage, lets the SDK fill it and returns
// the status followed by the values. The calibration and camera temperature getters take the
// camera as their first argument. The types of the two default records must be registered before
// this runs, since a default is converted here and not at the first call.
void register_x2_class(py::module_& m) {
    // Defaults are converted to Python objects here, once; their types are registered.
    const Options default_options;
    const Ondo::ROI default_roi;  // the SDK's own default region
    // The text stands in for the repr of the whole record in signatures. The Python object holds a
    // copy of default_options, so it stays valid after this function returns.
    auto opts_default = [&] { return py::arg_v("opts", default_options, "X2_CaptureOptions()"); };
    auto roi_default = [&] { return py::arg_v("roi", default_roi); };

    py::class_<X2> cls(m, "X2");
    cls.def(py::init<>(), release_gil()).def_static("Create", &X2::Create, py::arg("device"), release_gil());
    capture::def_lifecycle_and_capture(cls);
    // The options overload has no default here, so StartFixedLineScan() falls through to the SDK
    // call without arguments. Capture2D does give its options a default, so Capture2D(cid) fits
    // both of its overloads and goes to the one registered first. For GetFixedLineScanPointMap the
    // argument count decides: without one the SDK's own result is returned, with one the caller's
    // object is filled.
    cls.def("StartFixedLineScan", [](const X2& self, Options options) { return self.StartFixedLineScan(options); },
            release_gil())
        .def("StartFixedLineScan", py::overload_cast<>(&X2::StartFixedLineScan, py::const_), release_gil())
        .def("GetFixedLineScanPointMap", py::overload_cast<>(&X2::GetFixedLineScanPointMap, py::const_),
             release_gil())
        // The SDK fills the handle held by the given object.
        .def("GetFixedLineScanPointMap",
             [](const X2& self, Ondo::PointMap& point_map) { return self.GetFixedLineScanPointMap(point_map); },
             release_gil())
        .def("StopFixedLineScan", &X2::StopFixedLineScan, release_gil())
        .def("Capture2D",
             [](const X2& self, Ondo::CameraID camera, Options options) { return self.Capture2D(camera, options); },
             py::arg("cid"), opts_default(), release_gil())
        .def("Capture2D", py::overload_cast<Ondo::CameraID>(&X2::Capture2D, py::const_), py::arg("cid"),
             release_gil())
        .def("SetBandwidth", &X2::SetBandwidth, release_gil())
        .def("SetCustomTransformation", &M::set_custom_transformation, release_gil())
        .def("GetCustomTransformation", &M::custom_transformation, release_gil())
        .def("GetCameraResolution", &M::camera_resolution, release_gil())
        .def("GetTimestamp",
             [](const X2& self) {
                 // The 64-bit integer reaches Python as an int with no digits lost. Zero is also
                 // what comes back when the SDK writes nothing, so a caller has to look at the
                 // status first.
                 uint64_t timestamp = 0;
                 const bool status = self.GetTimestamp(timestamp);
                 return std::make_tuple(status, timestamp);
             },
             release_gil())
        .def("ResetTimestamp", &X2::ResetTimestamp, release_gil())
        .def("GetProjectorTemperature", &M::projector_temperature, release_gil())
        .def("GetImage", &X2::GetImage, release_gil())
        .def("GetPointMap", &X2::GetPointMap, release_gil())
        .def("GetMesh", &X2::GetMesh, release_gil())
        .def("GetConfidenceMap", &X2::GetConfidenceMap, release_gil())
        .def("GetCorrespondMap", &X2::GetCorrespondMap, release_gil())
        .def("SaveEncodedImagesData", &X2::SaveEncodedImagesData, release_gil())
        .def("GetDepthMap", &X2::GetDepthMap, release_gil())
        .def("AutoWhiteBalance", &M::auto_white_balance, release_gil())
        .def("GetExtrinsicMatrix",
             [](const X2& self, Ondo::CameraID camera) {
                 std::array<float, 16> matrix{};  // zeros, unlike X1's identity
                 const bool status = self.GetExtrinsicMatrix(camera, matrix.data());
                 return std::make_tuple(status, std::vector<float>(matrix.begin(), matrix.end()));
             },
             release_gil())
        .def("GetIntrinsicParameters",
             [](const X2& self, Ondo::CameraID camera) {
                 // The SDK is given bare pointers and no lengths, so 9 and 5 have to match what it
                 // writes for one camera.
                 std::array<float, 9> camera_matrix{};
                 std::array<float, 5> distortion{};
                 const bool status = self.GetIntrinsicParameters(camera, camera_matrix.data(), distortion.data());
                 return std::make_tuple(status, std::vector<float>(camera_matrix.begin(), camera_matrix.end()),
                                        std::vector<float>(distortion.begin(), distortion.end()));
             },
             release_gil())
        .def("GetExposureTimeRange", &M::range<int32_t, &X2::GetExposureTimeRange>, release_gil())
        .def("GetGainRange", &M::range<float, &X2::GetGainRange>, release_gil())
        .def("GetGammaRange", &M::range<float, &X2::GetGammaRange>, release_gil())
        .def("GetCameraTemperature",
             [](const X2& self, Ondo::CameraID camera, Ondo::CameraTempSelector selector) {
                 float celsius = 0.0f;
                 const bool status = self.GetCameraTemperature(camera, selector, celsius);
                 return std::make_tuple(status, celsius);
             },
             release_gil());
    // Both callables hold references to locals of this function, so they may be used during this
    // call but not kept.
    capture::def_stored_settings(cls, opts_default, roi_default);
}

}  // namespace pyondo
