// X1_CaptureOptions and X1_CustomTransformOptions: the records the X1 handle reads
// and fills. Nothing here calls the SDK.
#include <pybind11/numpy.h>

#include <cstring>
#include <string>
#include <vector>

#include "convert.h"
#include "registration.h"

namespace pyondo {

namespace {

using Options = Ondo::X1::CaptureOptions;
using Transform = Ondo::X1::CustomTransformOptions;

bool is_slot(int index) { return index >= 0 && index < Ondo::kHdrSlots; }

// One hidden HDR array: a getter answering `missing` outside the slots, and a setter
// storing only values in [low, high] (a NaN compares false and is refused).
template <class T, T (Options::*Array)[Ondo::kHdrSlots]>
struct HdrSlots {
    static T get(const Options& options, int index, T missing) {
        return is_slot(index) ? (options.*Array)[index] : missing;
    }
    static bool set(Options& options, int index, T value, T low, T high) {
        if (!is_slot(index) || !(value >= low && value <= high)) return false;
        (options.*Array)[index] = value;
        return true;
    }
};

using ExposureSlots = HdrSlots<int32_t, &Options::hdr_exposure_time_content>;
using GainSlots = HdrSlots<float, &Options::hdr_gain_content>;
using ScanTimesSlots = HdrSlots<int32_t, &Options::hdr_scan_times_content>;
using BrightnessSlots = HdrSlots<int32_t, &Options::hdr_projector_brightness_content>;

// A hidden array as a list, for the records' text.
template <class T, size_t N>
py::object slot_list(const T (&array)[N]) {
    return py::cast(std::vector<T>(array, array + N));
}

constexpr size_t kTransformValues = sizeof(Transform::transform) / sizeof(double);

// The array arrives in C order (the caster copies any other layout), so its first 16
// values are the matrix row by row; a shorter array is refused rather than overread.
void set_transform(Transform& record, const py::array_t<double, py::array::c_style | py::array::forcecast>& matrix) {
    const auto count = static_cast<size_t>(matrix.size());
    if (count < kTransformValues)
        throw py::value_error("SetTransform needs at least 16 float64 values (a 4 x 4 matrix or 16 in a row), got " +
                              std::to_string(count));
    std::memcpy(record.transform, matrix.data(), sizeof(record.transform));
}

}  // namespace

void register_x1_options(py::module_& m) {
    py::class_<Options>(m, "X1_CaptureOptions")
        .def(py::init<>(), release_gil())
        .def_readwrite("calc_normal", &Options::calc_normal)
        .def_readwrite("calc_normal_radius", &Options::calc_normal_radius)
        .def_readwrite("light_contrast_threshold", &Options::light_contrast_threshold)
        .def_readwrite("transform_to_camera", &Options::transform_to_camera)
        .def_readwrite("filter_range", &Options::filter_range)
        .def_readwrite("use_auto_noise_removal", &Options::use_auto_noise_removal)
        .def_readwrite("noise_removal_distance", &Options::noise_removal_distance)
        .def_readwrite("noise_removal_point_number", &Options::noise_removal_point_number)
        .def_readwrite("phase_filter_range", &Options::phase_filter_range)
        .def_readwrite("projector_brightness", &Options::projector_brightness)
        .def_readwrite("exposure_time_2d", &Options::exposure_time_2d)
        .def_readwrite("exposure_time_3d", &Options::exposure_time_3d)
        .def_readwrite("gain_2d", &Options::gain_2d)
        .def_readwrite("gain_3d", &Options::gain_3d)
        .def_readwrite("gamma_2d", &Options::gamma_2d)
        .def_readwrite("gamma_3d", &Options::gamma_3d)
        .def_readwrite("hdr_exposure_times", &Options::hdr_exposure_times)
        .def_readwrite("use_projector_capturing_2d_image", &Options::use_projector_capturing_2d_image)
        .def_readwrite("smoothness", &Options::smoothness)
        .def_readwrite("downsample_distance", &Options::downsample_distance)
        .def_readwrite("scan_times", &Options::scan_times)
        .def_readwrite("truncate_z_min", &Options::truncate_z_min)
        .def_readwrite("truncate_z_max", &Options::truncate_z_max)
        .def_readwrite("use_auto_bilateral_filter", &Options::use_auto_bilateral_filter)
        .def_readwrite("bilateral_filter_kernal_size", &Options::bilateral_filter_kernal_size)
        .def_readwrite("bilateral_filter_depth_sigma", &Options::bilateral_filter_depth_sigma)
        .def_readwrite("bilateral_filter_space_sigma", &Options::bilateral_filter_space_sigma)
        .def_readwrite("reflection_filter_threshold", &Options::reflection_filter_threshold)
        .def_readwrite("smooth_sigma", &Options::smooth_sigma)
        .def_readwrite("enable_2d_in_capture", &Options::enable_2d_in_capture)
        .def("GetHDRExposureTimeContent",
             [](const Options& o, int index) { return ExposureSlots::get(o, index, -1); }, release_gil())
        .def("SetHDRExposureTimeContent",
             [](Options& o, int index, int32_t value) { return ExposureSlots::set(o, index, value, 3, 100); },
             release_gil())
        .def("GetHDRGainContent",
             [](const Options& o, int index) { return GainSlots::get(o, index, -1.0f); }, release_gil())
        .def("SetHDRGainContent",
             [](Options& o, int index, float value) { return GainSlots::set(o, index, value, 0.0f, 20.0f); },
             release_gil())
        .def("GetHDRScanTimesContent",
             [](const Options& o, int index) { return ScanTimesSlots::get(o, index, -1); }, release_gil())
        .def("SetHDRScanTimesContent",
             [](Options& o, int index, int32_t value) { return ScanTimesSlots::set(o, index, value, 2, 4); },
             release_gil())
        .def("GetHDRProjectorBrightnessContent",
             [](const Options& o, int index) { return BrightnessSlots::get(o, index, -1); }, release_gil())
        .def("SetHDRProjectorBrightnessContent",
             [](Options& o, int index, int32_t value) { return BrightnessSlots::set(o, index, value, 1, 240); },
             release_gil())
        .def_readwrite("capture_mode", &Options::capture_mode)
        .def_readwrite("confidence_threshold", &Options::confidence_threshold)
        .def_readwrite("roi", &Options::roi)
        .def("__repr__", [](py::handle self) {
            const Options& o = self.cast<const Options&>();
            return record_repr(self, {}, {{"hdr_exposure_time_content", slot_list(o.hdr_exposure_time_content)},
                                          {"hdr_gain_content", slot_list(o.hdr_gain_content)},
                                          {"hdr_scan_times_content", slot_list(o.hdr_scan_times_content)},
                                          {"hdr_projector_brightness_content",
                                           slot_list(o.hdr_projector_brightness_content)}});
        });

    py::class_<Transform>(m, "X1_CustomTransformOptions")
        .def(py::init<>(), release_gil())
        .def_readwrite("coordinate_select", &Transform::coordinate_select)
        .def("SetTransform", &set_transform)
        .def("__repr__", [](py::handle self) {
            return record_repr(self, {}, {{"transform", slot_list(self.cast<const Transform&>().transform)}});
        });
}

}  // namespace pyondo
