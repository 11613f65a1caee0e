// X1: the single-camera handle, its capture, results, calibration and device settings.
//
// Members are registered in the documented order. Records arrive by value, so the SDK
// works on the module's own copy made while the lock is held: a record passed in, and
// the shared defaults built here once, are never modified. Outputs go into storage of
// the module's, preset to what a caller sees when the SDK writes nothing.
#include <array>
#include <tuple>
#include <vector>

#include "convert.h"
#include "registration.h"

namespace pyondo {

namespace {

using Ondo::X1;
using Options = X1::CaptureOptions;
using Transform = X1::CustomTransformOptions;

// Room for the longest user-set name the SDK writes, its NUL and a margin.
constexpr size_t kUserSetNameBuffer = 256;
static_assert(kUserSetNameBuffer > Ondo::kUserSetNameMax, "user-set name buffer too small");

constexpr std::array<float, 16> kIdentity4x4 = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The automatic settings share one shape: the SDK adjusts the module's copy in place.
using AutoSetting = bool (X1::*)(Options&, const Ondo::ROI&) const;
template <AutoSetting Search>
std::tuple<bool, Options> adjusted(const X1& self, Options options, Ondo::ROI roi) {
    const bool status = (self.*Search)(options, roi);
    return {status, options};
}

template <class T>
using Pair = std::tuple<bool, T, T>;

// Ranges written through two pointers: the first output second in the tuple.
template <class T, bool (X1::*Range)(T*, T*) const>
Pair<T> range(const X1& self) {
    T low{}, high{};
    const bool status = (self.*Range)(&low, &high);
    return {status, low, high};
}

}  // namespace

void register_x1_class(py::module_& m) {
    // Defaults are converted to Python objects here, once; their types are registered.
    const Options default_options;
    const Ondo::ROI default_roi;  // the SDK's own default region
    // One Python object per default; signatures show how it is made, not its forty fields.
    auto opts_default = [&] { return py::arg_v("opts", default_options, "X1_CaptureOptions()"); };

    py::class_<X1>(m, "X1")
        .def(py::init<>(), release_gil())
        .def_static("Create", &X1::Create, py::arg("device"), py::arg_v("camid", Ondo::CameraID_0, "CameraID.CameraID_0"),
                    release_gil())
        .def_static("Destroy", &X1::Destroy, py::arg("camera"), py::pos_only(), release_gil())
        .def("Open", &X1::Open, release_gil())
        .def("IsOpen", &X1::IsOpen, release_gil())
        .def("Close", &X1::Close, release_gil())
        .def("IsValid", &X1::IsValid, release_gil())
        .def("IsPhysicallyConnected", &X1::IsPhysicallyConnected, release_gil())
        .def("Capture", [](const X1& self, Options options) { return self.Capture(options); }, release_gil())
        .def("Capture", py::overload_cast<>(&X1::Capture, py::const_), release_gil())
        .def("Capture2D", [](const X1& self, Options options) { return self.Capture2D(options); },
             opts_default(), release_gil())
        .def("Capture2D", py::overload_cast<>(&X1::Capture2D, py::const_), release_gil())
        .def("SetBandwidth", &X1::SetBandwidth, release_gil())
        .def("SetCustomTransformation",
             [](const X1& self, Transform options) { return self.SetCustomTransformation(options); }, release_gil())
        .def("GetCustomTransformation",
             [](const X1& self) {
                 Transform options;
                 const bool status = self.GetCustomTransformation(options);
                 return std::make_tuple(status, options);
             },
             release_gil())
        .def("GetCameraResolution",
             [](const X1& self) {
                 Ondo::Size size(0, 0);
                 const bool status = self.GetCameraResolution(size);
                 return std::make_tuple(status, size);
             },
             release_gil())
        .def("GetProjectorTemperature",
             [](const X1& self) {
                 float celsius = 0.0f;
                 const bool status = self.GetProjectorTemperature(celsius);
                 return std::make_tuple(status, celsius);
             },
             release_gil())
        .def("GetImage", &X1::GetImage, release_gil())
        .def("GetExposureTimeRange", &range<int32_t, &X1::GetExposureTimeRange>, release_gil())
        .def("GetGainRange", &range<float, &X1::GetGainRange>, release_gil())
        .def("GetGammaRange", &range<float, &X1::GetGammaRange>, release_gil())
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
        .def("AutoWhiteBalance",
             [](const X1& self, int32_t iterations, Options options, Ondo::ROI roi) {
                 return self.AutoWhiteBalance(iterations, options, roi);
             },
             release_gil())
        .def("GetExtrinsicMatrix",
             [](const X1& self) {
                 std::array<float, 16> matrix = kIdentity4x4;
                 const bool status = self.GetExtrinsicMatrix(matrix.data());
                 return std::make_tuple(status, std::vector<float>(matrix.begin(), matrix.end()));
             },
             release_gil())
        .def("GetIntrinsicParameters",
             [](const X1& self) {
                 std::array<float, 9> camera_matrix{};
                 std::array<float, 5> distortion{};
                 const bool status = self.GetIntrinsicParameters(camera_matrix.data(), distortion.data());
                 return std::make_tuple(status, std::vector<float>(camera_matrix.begin(), camera_matrix.end()),
                                        std::vector<float>(distortion.begin(), distortion.end()));
             },
             release_gil())
        .def("SaveCaptureOptionParameters",
             [](const X1& self, Options options) { return self.SaveCaptureOptionParameters(options); },
             release_gil())
        .def("LoadCaptureOptionParameters",
             [](const X1& self) {
                 Options options;
                 const bool status = self.LoadCaptureOptionParameters(options);
                 return std::make_tuple(status, options);
             },
             release_gil())
        .def("GetAutoCaptureSetting", &adjusted<&X1::GetAutoCaptureSetting>, opts_default(),
             py::arg("roi") = default_roi, release_gil())
        .def("GetAutoHdrCaptureSetting", &adjusted<&X1::GetAutoHdrCaptureSetting>,
             opts_default(), py::arg("roi") = default_roi, release_gil())
        .def("GetAutoNoiseRemovalSetting",
             [](const X1& self, Options options) {
                 const bool status = self.GetAutoNoiseRemovalSetting(options);
                 return std::make_tuple(status, options);
             },
             release_gil())
        .def("LoadSettingFromFile", &X1::LoadSettingFromFile, release_gil())
        .def("SaveSettingToFile", &X1::SaveSettingToFile, release_gil())
        .def("CheckRoi", &X1::CheckRoi, release_gil())
        .def("AutoAdjustRoi", &X1::AutoAdjustRoi, release_gil())
        .def("GetRoiRange",
             [](const X1& self) {
                 Ondo::ROIRange range;
                 const bool status = self.GetRoiRange(range);
                 return std::make_tuple(status, range);
             },
             release_gil())
        .def("OpenProtectiveCover", &X1::OpenProtectiveCover, release_gil())
        .def("CloseProtectiveCover", &X1::CloseProtectiveCover, release_gil())
        .def("ResetProtectiveCover", &X1::ResetProtectiveCover, release_gil())
        .def("OpenProtectiveCoverAsync", &X1::OpenProtectiveCoverAsync, release_gil())
        .def("CloseProtectiveCoverAsync", &X1::CloseProtectiveCoverAsync, release_gil())
        .def("GetProtectiveCoverStatus",
             [](const X1& self) {
                 Ondo::ProtectiveCoverStatus status_value = Ondo::ProtectiveCoverStatus_Unknown;
                 const bool status = self.GetProtectiveCoverStatus(status_value);
                 return std::make_tuple(status, status_value);
             },
             release_gil())
        .def("GetAuto2DExposureTime", &adjusted<&X1::GetAuto2DExposureTime>, opts_default(),
             py::arg("roi") = default_roi, release_gil())
        .def("SetCurrentUserSet", [](const X1& self, int index) { return self.SetCurrentUserSet(index); },
             release_gil())
        .def("GetCurrentUserSet",
             [](const X1& self) {
                 int index = 0;
                 const bool status = self.GetCurrentUserSet(index);
                 return std::make_tuple(status, index);
             },
             release_gil())
        .def("SetUserSetName",
             [](const X1& self, int index, const char* name) { return self.SetUserSetName(index, name); },
             release_gil())
        // Bytes are built with the lock held, so this one releases it by hand.
        .def("GetUserSetName", [](const X1& self, int index) {
            std::array<char, kUserSetNameBuffer> name{};
            bool status;
            {
                py::gil_scoped_release unlocked;
                status = self.GetUserSetName(index, name.data());
            }
            return py::make_tuple(status, buffer_bytes(name));
        });
}

}  // namespace pyondo
