// X1_CaptureOptions and X1_CustomTransformOptions: the records the X1 handle reads
// and fills. Nothing here calls the SDK.
#include "capture/records.h"
#include "registration.h"

namespace pyondo {

namespace {

using Options = Ondo::X1::CaptureOptions;
using Transform = Ondo::X1::CustomTransformOptions;

using Hdr = capture::HdrAccessors<Options>;

}  // namespace

// Exposes the X1 capture and transform records to Python. Most settings are direct views of the
// C++ fields: assigning one copies the value in, while reading a field of class type gives a
// reference into the record, so options.roi.width = 640 changes the options themselves. The HDR
// contents go through the getter and setter pairs of the Hdr template instead. An unknown
// attribute name raises AttributeError, so a field added to the record stays out of Python's reach
// until it is listed here. Types such as ROI must be registered before their fields are read.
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
        .def("GetHDRExposureTimeContent", &Hdr::exposure_time, release_gil())
        .def("SetHDRExposureTimeContent", &Hdr::set_exposure_time, release_gil())
        .def("GetHDRGainContent", &Hdr::gain, release_gil())
        .def("SetHDRGainContent", &Hdr::set_gain, release_gil())
        .def("GetHDRScanTimesContent", &Hdr::scan_times, release_gil())
        .def("SetHDRScanTimesContent", &Hdr::set_scan_times<2, 4>, release_gil())
        .def("GetHDRProjectorBrightnessContent", &Hdr::brightness, release_gil())
        .def("SetHDRProjectorBrightnessContent", &Hdr::set_brightness, release_gil())
        .def_readwrite("capture_mode", &Options::capture_mode)
        .def_readwrite("confidence_threshold", &Options::confidence_threshold)
        .def_readwrite("roi", &Options::roi)
        .def("__repr__", &capture::options_repr<Options>);

    // The transform record is bound by a template that takes the C++ type and the Python name, so
    // a change to its Python interface belongs there and reaches each type it is used for. The
    // record's nested CoordinateSelect enum is bound apart from it, in register_device_enums, as
    // X1CustomTransformCoordinate. Use that type's members for X1: the module-scope
    // CoordinateSelect_CaliBoard is a member of X2's enum, a different Python type.
    capture::register_transform<Transform>(m, "X1_CustomTransformOptions");
}

}  // namespace pyondo
