// X1: the single-camera handle, its capture, results, calibration and device settings.
//
// Members are registered in the documented order; those X2 shares are bound once in
// capture/handle.h. Outputs go into storage of the module's, preset to what a caller
// sees when the SDK writes nothing.
#include <array>
#include <tuple>
#include <vector>

#include "capture/handle.h"
#include "registration.h"

namespace pyondo {

namespace {

using Ondo::X1;
using Options = X1::CaptureOptions;
using M = capture::Members<X1>;

// Binds the X1 handle to Python as one class, filled by chained def calls on a single py::class_
// object. Members that already suit Python are bound directly, those of a shape shared with X2 go
// through capture::Members, and the remaining getters with out-parameters use small lambdas that
// return the status first and the values after it. The default arguments are made from two local
// records, whose types have to be registered before this function runs. The identity matrix is the
// preset for the extrinsic matrix.
constexpr std::array<float, 16> kIdentity4x4 = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

}  // namespace

void register_x1_class(py::module_& m) {
    // Defaults are converted to Python objects here, once; their types are registered.
    const Options default_options;
    const Ondo::ROI default_roi;  // the SDK's own default region
    // One Python object per default; signatures show how it is made, not its forty fields.
    auto opts_default = [&] { return py::arg_v("opts", default_options, "X1_CaptureOptions()"); };
    // No text is given here, so pybind11 shows the repr of the ROI in signatures. The Python
    // object holds a copy of the record and so outlives the local.
    auto roi_default = [&] { return py::arg_v("roi", default_roi); };

    py::class_<X1> cls(m, "X1");
    cls.def(py::init<>(), release_gil())
        .def_static("Create", &X1::Create, py::arg("device"), py::arg_v("camid", Ondo::CameraID_0, "CameraID.CameraID_0"),
                    release_gil());
    capture::def_lifecycle_and_capture(cls);
    // pybind11 tries overloads in the order they are registered, so swapping the two Capture2D
    // entries changes which SDK call a bare Capture2D() reaches. Options is taken by value: the
    // capture works on its own copy, so it cannot alter the shared default object, and later edits
    // from another Python thread do not reach it.
    cls.def("Capture2D", [](const X1& self, Options options) { return self.Capture2D(options); }, opts_default(),
            release_gil())
        .def("Capture2D", py::overload_cast<>(&X1::Capture2D, py::const_), release_gil())
        .def("SetBandwidth", &X1::SetBandwidth, release_gil())
        .def("SetCustomTransformation", &M::set_custom_transformation, release_gil())
        .def("GetCustomTransformation", &M::custom_transformation, release_gil())
        .def("GetCameraResolution", &M::camera_resolution, release_gil())
        .def("GetProjectorTemperature", &M::projector_temperature, release_gil())
        .def("GetImage", &X1::GetImage, release_gil())
        .def("GetExposureTimeRange", &M::range<int32_t, &X1::GetExposureTimeRange>, release_gil())
        .def("GetGainRange", &M::range<float, &X1::GetGainRange>, release_gil())
        .def("GetGammaRange", &M::range<float, &X1::GetGammaRange>, release_gil())
        .def("GetCameraTemperature",
             [](const X1& self, Ondo::CameraTempSelector selector) {
                 float celsius = 0.0f;
                 const bool status = self.GetCameraTemperature(selector, celsius);
                 return std::make_tuple(status, celsius);
             },
             release_gil())
        .def("GetDepthMap", &X1::GetDepthMap, release_gil())
        .def("GetPointMap", &X1::GetPointMap, release_gil())
        .def("GetMesh", &X1::GetMesh, release_gil())
        .def("GetConfidenceMap", &X1::GetConfidenceMap, release_gil())
        .def("SaveEncodedImagesData", &X1::SaveEncodedImagesData, release_gil())
        .def("SetBalanceRatio", &X1::SetBalanceRatio, release_gil())
        .def("GetBalanceRatio",
             [](const X1& self, Ondo::BalanceSelector selector) {
                 float ratio = 0.0f;
                 const bool status = self.GetBalanceRatio(selector, &ratio);
                 return std::make_tuple(status, ratio);
             },
             release_gil())
        .def("GetBalanceRange",
             [](const X1& self, Ondo::BalanceSelector selector) {
                 float low = 0.0f, high = 0.0f;
                 const bool status = self.GetBalanceRange(selector, &low, &high);
                 return std::make_tuple(status, low, high);
             },
             release_gil())
        .def("AutoWhiteBalance", &M::auto_white_balance, release_gil())
        .def("GetExtrinsicMatrix",
             [](const X1& self) {
                 // A copy, because the SDK writes through the pointer; the shared constant must
                 // stay an identity for the next call.
                 std::array<float, 16> matrix = kIdentity4x4;
                 const bool status = self.GetExtrinsicMatrix(matrix.data());
                 return std::make_tuple(status, std::vector<float>(matrix.begin(), matrix.end()));
             },
             release_gil())
        .def("GetIntrinsicParameters",
             [](const X1& self) {
                 // The SDK gets bare pointers and no lengths, so the sizes 9 and 5 have to match
                 // what it writes.
                 std::array<float, 9> camera_matrix{};
                 std::array<float, 5> distortion{};
                 const bool status = self.GetIntrinsicParameters(camera_matrix.data(), distortion.data());
                 return std::make_tuple(status, std::vector<float>(camera_matrix.begin(), camera_matrix.end()),
                                        std::vector<float>(distortion.begin(), distortion.end()));
             },
             release_gil());
    // The two callables are passed on, not finished arguments. They refer to locals of this
    // function, so they must be used before it returns.
    capture::def_stored_settings(cls, opts_default, roi_default);
}

}  // namespace pyondo
