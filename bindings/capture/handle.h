// Members of the capture handles X1 and X2 that have the same shape on both, bound once
// as templates over the handle type.
//
// Records arrive by value, so the SDK works on the module's own copy made while the
// lock is held: a record passed in, and the shared defaults, are never modified.
// Outputs go into storage of the module's, preset to what a caller sees when the SDK
// writes nothing.
#pragma once

#include <array>
#include <tuple>

#include "convert.h"

namespace pyondo::capture {

// Room for the longest user-set name the SDK writes, its NUL and a margin.
constexpr size_t kUserSetNameBuffer = 256;
static_assert(kUserSetNameBuffer > Ondo::kUserSetNameMax, "user-set name buffer too small");

template <class Handle>
struct Members {
    using Options = typename Handle::CaptureOptions;
    using Transform = typename Handle::CustomTransformOptions;

    static bool capture(const Handle& self, Options options) { return self.Capture(options); }

    static bool set_custom_transformation(const Handle& self, Transform options) {
        return self.SetCustomTransformation(options);
    }
    static std::tuple<bool, Transform> custom_transformation(const Handle& self) {
        Transform options;
        const bool status = self.GetCustomTransformation(options);
        return {status, options};
    }
    static std::tuple<bool, Ondo::Size> camera_resolution(const Handle& self) {
        Ondo::Size size(0, 0);
        const bool status = self.GetCameraResolution(size);
        return {status, size};
    }
    static std::tuple<bool, float> projector_temperature(const Handle& self) {
        float celsius = 0.0f;
        const bool status = self.GetProjectorTemperature(celsius);
        return {status, celsius};
    }

    // Ranges written through two pointers: the first output second in the tuple.
    template <class T, bool (Handle::*Range)(T*, T*) const>
    static std::tuple<bool, T, T> range(const Handle& self) {
        T low{}, high{};
        const bool status = (self.*Range)(&low, &high);
        return {status, low, high};
    }

    static bool auto_white_balance(const Handle& self, int32_t iterations, Options options, Ondo::ROI roi) {
        return self.AutoWhiteBalance(iterations, options, roi);
    }

    // The automatic settings share one shape: the SDK adjusts the module's copy in place.
    template <bool (Handle::*Search)(Options&, const Ondo::ROI&) const>
    static std::tuple<bool, Options> adjusted(const Handle& self, Options options, Ondo::ROI roi) {
        const bool status = (self.*Search)(options, roi);
        return {status, options};
    }
    static std::tuple<bool, Options> auto_noise_removal(const Handle& self, Options options) {
        const bool status = self.GetAutoNoiseRemovalSetting(options);
        return {status, options};
    }
    static bool save_options(const Handle& self, Options options) { return self.SaveCaptureOptionParameters(options); }
    static std::tuple<bool, Options> load_options(const Handle& self) {
        Options options;
        const bool status = self.LoadCaptureOptionParameters(options);
        return {status, options};
    }

    static std::tuple<bool, Ondo::ROIRange> roi_range(const Handle& self) {
        Ondo::ROIRange range;
        const bool status = self.GetRoiRange(range);
        return {status, range};
    }
    static std::tuple<bool, Ondo::ProtectiveCoverStatus> cover_status(const Handle& self) {
        Ondo::ProtectiveCoverStatus value = Ondo::ProtectiveCoverStatus_Unknown;
        const bool status = self.GetProtectiveCoverStatus(value);
        return {status, value};
    }

    static bool set_current_user_set(const Handle& self, int index) { return self.SetCurrentUserSet(index); }
    static std::tuple<bool, int> current_user_set(const Handle& self) {
        int index = 0;
        const bool status = self.GetCurrentUserSet(index);
        return {status, index};
    }
    static bool set_user_set_name(const Handle& self, int index, const char* name) {
        return self.SetUserSetName(index, name);
    }
    // Bytes are built with the lock held, so this one releases it by hand.
    static std::tuple<bool, py::bytes> user_set_name(const Handle& self, int index) {
        std::array<char, kUserSetNameBuffer> name{};
        bool status;
        {
            py::gil_scoped_release unlocked;
            status = self.GetUserSetName(index, name.data());
        }
        return {status, buffer_bytes(name)};
    }
};

// From Destroy to the two Capture overloads: the same run on both handles, after Create.
template <class Handle>
void def_lifecycle_and_capture(py::class_<Handle>& cls) {
    using M = Members<Handle>;
    cls.def_static("Destroy", &Handle::Destroy, release_gil())
        .def("Open", &Handle::Open, release_gil())
        .def("IsOpen", &Handle::IsOpen, release_gil())
        .def("Close", &Handle::Close, release_gil())
        .def("IsValid", &Handle::IsValid, release_gil())
        .def("IsPhysicallyConnected", &Handle::IsPhysicallyConnected, release_gil())
        .def("Capture", &M::capture, release_gil())
        .def("Capture", py::overload_cast<>(&Handle::Capture, py::const_), release_gil());
}

// From SaveCaptureOptionParameters to GetUserSetName: the same run on both handles.
// `opts()` and `roi()` make the defaults: one Python object per callable that takes one.
template <class Handle, class OptsDefault, class RoiDefault>
void def_stored_settings(py::class_<Handle>& cls, OptsDefault opts, RoiDefault roi) {
    using M = Members<Handle>;
    cls.def("SaveCaptureOptionParameters", &M::save_options, release_gil())
        .def("LoadCaptureOptionParameters", &M::load_options, release_gil())
        .def("GetAutoCaptureSetting", &M::template adjusted<&Handle::GetAutoCaptureSetting>, opts(), roi(), release_gil())
        .def("GetAutoHdrCaptureSetting", &M::template adjusted<&Handle::GetAutoHdrCaptureSetting>, opts(), roi(),
             release_gil())
        .def("GetAutoNoiseRemovalSetting", &M::auto_noise_removal, release_gil())
        .def("LoadSettingFromFile", &Handle::LoadSettingFromFile, release_gil())
        .def("SaveSettingToFile", &Handle::SaveSettingToFile, release_gil())
        .def("CheckRoi", &Handle::CheckRoi, release_gil())
        .def("AutoAdjustRoi", &Handle::AutoAdjustRoi, release_gil())
        .def("GetRoiRange", &M::roi_range, release_gil())
        .def("OpenProtectiveCover", &Handle::OpenProtectiveCover, release_gil())
        .def("CloseProtectiveCover", &Handle::CloseProtectiveCover, release_gil())
        .def("ResetProtectiveCover", &Handle::ResetProtectiveCover, release_gil())
        .def("OpenProtectiveCoverAsync", &Handle::OpenProtectiveCoverAsync, release_gil())
        .def("CloseProtectiveCoverAsync", &Handle::CloseProtectiveCoverAsync, release_gil())
        .def("GetProtectiveCoverStatus", &M::cover_status, release_gil())
        .def("GetAuto2DExposureTime", &M::template adjusted<&Handle::GetAuto2DExposureTime>, opts(), roi(), release_gil())
        .def("SetCurrentUserSet", &M::set_current_user_set, release_gil())
        .def("GetCurrentUserSet", &M::current_user_set, release_gil())
        .def("SetUserSetName", &M::set_user_set_name, release_gil())
        .def("GetUserSetName", &M::user_set_name);
}

}  // namespace pyondo::capture
