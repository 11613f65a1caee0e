// X2_CaptureOptions and X2_CustomTransformOptions: the records the X2 handle reads
// and fills. Nothing here calls the SDK.
#include "capture/records.h"
#include "registration.h"

namespace pyondo {

namespace {

using Options = Ondo::X2::CaptureOptions;
using Transform = Ondo::X2::CustomTransformOptions;

using Hdr = capture::HdrAccessors<Options>;

}  // namespace

// Makes two SDK records usable from Python as classes. Plain fields are bound to the C++ members
// themselves, so an assignment in Python writes straight into the record, while the HDR contents
// are read and written through methods of a shared template instantiated for this record. The
// options class must be registered before register_x2_class runs, because that function turns a
// default record into a Python object and pybind11 throws for a type it does not know. Calling
// this function twice for a module fails too, as pybind11 refuses to register the same C++ type
// again.
void register_x2_options(py::module_& m) {
    // A record field without a line here is out of reach from Python: the class has no
    // py::dynamic_attr, so assigning to an unbound or misspelt name raises AttributeError instead
    // of being kept silently. A field whose type is itself a bound class is read as a reference
    // into the record, so editing it in place edits the options. set_scan_times takes 1 and 8 as
    // template arguments, which fixes them here for this record and not in the shared accessor.
    // __repr__, like the scan-times pair, is bound without release_gil.
    py::class_<Options>(m, "X2_CaptureOptions")
        .def(py::init<>(), release_gil())
        .def_readwrite("transform_to_camera", &Options::transform_to_camera)
        .def_readwrite("projector_brightness", &Options::projector_brightness)
        .def_readwrite("calc_normal", &Options::calc_normal)
        .def_readwrite("calc_normal_radius", &Options::calc_normal_radius)
        .def_readwrite("light_contrast_threshold", &Options::light_contrast_threshold)
        .def_readwrite("edge_noise_reduction_threshold", &Options::edge_noise_reduction_threshold)
        .def_readwrite("use_auto_noise_removal", &Options::use_auto_noise_removal)
        .def_readwrite("noise_removal_distance", &Options::noise_removal_distance)
        .def_readwrite("noise_removal_point_number", &Options::noise_removal_point_number)
        .def_readwrite("exposure_time_2d", &Options::exposure_time_2d)
        .def_readwrite("exposure_time_3d", &Options::exposure_time_3d)
        .def_readwrite("gain_2d", &Options::gain_2d)
        .def_readwrite("gain_3d", &Options::gain_3d)
        .def_readwrite("hdr_exposure_times", &Options::hdr_exposure_times)
        .def_readwrite("use_projector_capturing_2d_image", &Options::use_projector_capturing_2d_image)
        .def_readwrite("correspond2d", &Options::correspond2d)
        .def_readwrite("smoothness", &Options::smoothness)
        .def_readwrite("downsample_distance", &Options::downsample_distance)
        .def_readwrite("scan_times", &Options::scan_times)
        .def_readwrite("use_auto_bilateral_filter", &Options::use_auto_bilateral_filter)
        .def_readwrite("bilateral_filter_kernal_size", &Options::bilateral_filter_kernal_size)
        .def_readwrite("bilateral_filter_depth_sigma", &Options::bilateral_filter_depth_sigma)
        .def_readwrite("bilateral_filter_space_sigma", &Options::bilateral_filter_space_sigma)
        .def_readwrite("line_scanner_scan_time_ms", &Options::line_scanner_scan_time_ms)
        .def_readwrite("line_scanner_exposure_time_us", &Options::line_scanner_exposure_time_us)
        .def_readwrite("line_scanner_min_distance", &Options::line_scanner_min_distance)
        .def_readwrite("line_scanner_max_distance", &Options::line_scanner_max_distance)
        .def_readwrite("line_scanner_laser_position", &Options::line_scanner_laser_position)
        .def_readwrite("line_scanner_brightness_threshold", &Options::line_scanner_brightness_threshold)
        .def_readwrite("line_scanner_confidence", &Options::line_scanner_confidence)
        .def_readwrite("reflection_filter_threshold", &Options::reflection_filter_threshold)
        .def_readwrite("smooth_sigma", &Options::smooth_sigma)
        .def_readwrite("roi", &Options::roi)
        .def_readwrite("enable_2d_in_capture", &Options::enable_2d_in_capture)
        .def_readwrite("pointcloud_completion", &Options::pointcloud_completion)
        .def_readwrite("truncate_z_min", &Options::truncate_z_min)
        .def_readwrite("truncate_z_max", &Options::truncate_z_max)
        .def_readwrite("trigger_mode", &Options::trigger_mode)
        .def_readwrite("encoder_trigger_interval", &Options::encoder_trigger_interval)
        .def_readwrite("fixed_rate", &Options::fixed_rate)
        .def_readwrite("auto_set_fixed_rate", &Options::auto_set_fixed_rate)
        .def_readwrite("enable_transfer_control", &Options::enable_transfer_control)
        .def("GetHDRExposureTimeContent", &Hdr::exposure_time, release_gil())
        .def("SetHDRExposureTimeContent", &Hdr::set_exposure_time, release_gil())
        .def("GetHDRGainContent", &Hdr::gain, release_gil())
        .def("SetHDRGainContent", &Hdr::set_gain, release_gil())
        .def("GetHDRProjectorBrightnessContent", &Hdr::brightness, release_gil())
        .def("SetHDRProjectorBrightnessContent", &Hdr::set_brightness, release_gil())
        // The scan-times pair keeps the interpreter lock.
        .def("SetHDRScanTimesContent", &Hdr::set_scan_times<1, 8>)
        .def("GetHDRScanTimesContent", &Hdr::scan_times)
        .def_readwrite("gamma_2d", &Options::gamma_2d)
        .def_readwrite("gamma_3d", &Options::gamma_3d)
        .def_readwrite("projector_color", &Options::projector_color)
        .def_readwrite("capture_mode", &Options::capture_mode)
        .def_readwrite("confidence_threshold", &Options::confidence_threshold)
        .def("__repr__", &capture::options_repr<Options>);

    // The shared template does the binding; this call supplies the record type and its Python
    // name. pybind11 writes a member's signature at the moment the member is defined, so one that
    // names Transform and is bound before this line would show the C++ type name in its docstring.
    capture::register_transform<Transform>(m, "X2_CustomTransformOptions");
}

}  // namespace pyondo
