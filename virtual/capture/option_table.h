// The fields of the X1 and X2 capture option records in one table each: their names
// (setting files use them), their ranges and the units of those ranges. Captures, stored
// options, user sets, setting files, the automatic settings and the range queries all
// hold options to these tables, so a limit and its error text exist once.
#pragma once

#include <string>
#include <type_traits>

#include "Ondo.h"
#include "devices/model.h"

namespace virt {

// The inclusive range of a field and when it applies (a filter's parameters only matter
// when the filter is on); `Never` marks fields held only to their type or to a rule.
struct FieldLimit {
    // These are conditions for a checker to evaluate against the rest of the record; the table
    // itself tests nothing. HdrSlots marks the array fields, where low and high bound the value in
    // a slot and not the array as a whole.
    enum class When { Never, Always, WithNormals, ManualBilateral, ManualNoiseRemoval, HdrSlots };
    // Never is the default so that a limit nobody filled in claims no range.
    When when = When::Never;
    // Doubles carry the bounds of integer, enumeration and floating-point fields alike; whole
    // bounds such as 65535 or -30000 are exact in them.
    double low = 0, high = 0;
    const char* unit = "";
};

namespace limit {
using When = FieldLimit::When;
// Its low and high are both 0, which is not a range. Look at `when` first, or a field without a
// limit reads as one that must be exactly 0.
constexpr FieldLimit kNone{};
constexpr FieldLimit kExposureMs{When::Always, 3, 100, "ms"};
constexpr FieldLimit kGainDb{When::Always, 0, 20, "dB"};
constexpr FieldLimit kGamma{When::Always, 0.1, 4};
constexpr FieldLimit kBrightness{When::Always, 1, 240};
// The upper bound is taken from the device header, so the accepted count follows the number of
// slots declared there.
constexpr FieldLimit kHdrExposures{When::Always, 0, Ondo::kHdrSlots};  // 0 and 1 both mean a single exposure
constexpr FieldLimit kContrastThreshold{When::Always, 0, 255};
constexpr FieldLimit kNormalRadiusPx{When::WithNormals, 1, 20, "px"};
// The enumerators become plain numbers here, so this range holds the named levels only while Off
// has the lowest value and Strong the highest.
constexpr FieldLimit kSmoothness{When::Always, Ondo::SmoothnessLevel_Off, Ondo::SmoothnessLevel_Strong};
constexpr FieldLimit kSmoothSigmaPx{When::Always, 0.1, 10, "px"};
constexpr FieldLimit kConfidence{When::Always, 0, 1};
// Both ends of the depth cut share this range. One limit describes one field, so it cannot say
// that the minimum has to lie below the maximum.
constexpr FieldLimit kTruncateMm{When::Always, -30000, 30000, "mm"};
constexpr FieldLimit kDownsampleMm{When::Always, 0, 50, "mm"};
constexpr FieldLimit kReflectionPercent{When::Always, 0, 100, "%"};
// A bilateral weight divides by its sigma, so the lower bound stays just above 0 here and for the
// space sigma.
constexpr FieldLimit kBilateralDepthSigmaMm{When::ManualBilateral, 1e-3, 100, "mm"};
constexpr FieldLimit kBilateralSpaceSigmaPx{When::ManualBilateral, 1e-3, 20, "px"};
constexpr FieldLimit kNoiseRemovalMm{When::ManualNoiseRemoval, 0, 100, "mm"};
constexpr FieldLimit kNoiseRemovalPoints{When::ManualNoiseRemoval, 1, 80};
// Kept apart from the limits because the valid sizes are not an interval: 4 lies between 0 and 15
// and is still not a valid size. This is why the tables give the kernel size kNone.
constexpr int32_t kBilateralKernelMax = 15;  // odd sizes 3..15, or 0 for none
constexpr FieldLimit kScanTimes{When::Always, 1, 4};
constexpr FieldLimit kFilterRangePx{When::Always, 0, 16, "px"};
constexpr FieldLimit kPhaseFilterRangeDegrees{When::Always, 0, 90, "degrees"};
constexpr FieldLimit kLineScanTimeMs{When::Always, 1, 60000, "ms"};
constexpr FieldLimit kLineExposureUs{When::Always, 10, 10000, "us"};
constexpr FieldLimit kLineDistanceMm{When::Always, 0, 30000, "mm"};  // 0 = no bound
constexpr FieldLimit kLineBrightness{When::Always, 0, 255};
constexpr FieldLimit kEncoderInterval{When::Always, 1, 65535, "ticks"};
// In periods, 1e-3 kHz is one trigger a second and 20 kHz is one every 50 us. A rate of 0 has no
// period and falls outside.
constexpr FieldLimit kFixedRate{When::Always, 1e-3, 20, "kHz"};
}  // namespace limit

// Resolves to void when O is the record, const or not, and otherwise removes the overload.
// Dropping the const lets one table serve readers, whose visitor gets const fields, and writers,
// whose visitor gets fields it can assign.
template <class O, class Record>
using IfRecord = std::enable_if_t<std::is_same_v<std::remove_const_t<O>, Record>>;

// Every field of a record as visit(name, field, limit), in the order checks run.
template <class O, class Visit>
IfRecord<O, Ondo::X1::CaptureOptions> VisitOptionFields(O& o, Visit&& visit) {
    using namespace limit;
    // The string repeats the member's name by hand and nothing ties the two together. It is also
    // the key in setting files, so changing it makes files written earlier fail with an unknown
    // field.
    visit("exposure_time_2d", o.exposure_time_2d, kExposureMs);
    visit("exposure_time_3d", o.exposure_time_3d, kExposureMs);
    visit("gain_2d", o.gain_2d, kGainDb);
    visit("gain_3d", o.gain_3d, kGainDb);
    visit("gamma_2d", o.gamma_2d, kGamma);
    visit("gamma_3d", o.gamma_3d, kGamma);
    visit("projector_brightness", o.projector_brightness, kBrightness);
    visit("scan_times", o.scan_times, kScanTimes);
    // The count comes before the slot arrays, so a check that stops at the first problem reports a
    // bad count ahead of a bad slot.
    visit("hdr_exposure_times", o.hdr_exposure_times, kHdrExposures);
    visit("light_contrast_threshold", o.light_contrast_threshold, kContrastThreshold);
    // An array arrives with its size intact, so a visitor has to accept arrays as well as single
    // values. The range repeats kExposureMs with another condition; change both if the exposure
    // range changes, and likewise for gain, scans and brightness below.
    visit("hdr_exposure_time_content", o.hdr_exposure_time_content, FieldLimit{When::HdrSlots, 3, 100, "ms"});
    visit("hdr_gain_content", o.hdr_gain_content, FieldLimit{When::HdrSlots, 0, 20, "dB"});
    visit("hdr_scan_times_content", o.hdr_scan_times_content, FieldLimit{When::HdrSlots, 1, 4});
    visit("hdr_projector_brightness_content", o.hdr_projector_brightness_content, FieldLimit{When::HdrSlots, 1, 240});
    // Fields without a range are still visited, because the same walk names the fields to write to
    // and read from JSON. Leaving one out would drop it from setting files.
    visit("calc_normal", o.calc_normal, kNone);
    visit("calc_normal_radius", o.calc_normal_radius, kNormalRadiusPx);
    visit("smoothness", o.smoothness, kSmoothness);
    visit("smooth_sigma", o.smooth_sigma, kSmoothSigmaPx);
    visit("confidence_threshold", o.confidence_threshold, kConfidence);
    visit("truncate_z_min", o.truncate_z_min, kTruncateMm);
    visit("truncate_z_max", o.truncate_z_max, kTruncateMm);
    visit("downsample_distance", o.downsample_distance, kDownsampleMm);
    visit("reflection_filter_threshold", o.reflection_filter_threshold, kReflectionPercent);
    visit("filter_range", o.filter_range, kFilterRangePx);
    visit("phase_filter_range", o.phase_filter_range, kPhaseFilterRangeDegrees);
    visit("use_auto_bilateral_filter", o.use_auto_bilateral_filter, kNone);
    visit("bilateral_filter_kernal_size", o.bilateral_filter_kernal_size, kNone);
    visit("bilateral_filter_depth_sigma", o.bilateral_filter_depth_sigma, kBilateralDepthSigmaMm);
    visit("bilateral_filter_space_sigma", o.bilateral_filter_space_sigma, kBilateralSpaceSigmaPx);
    visit("use_auto_noise_removal", o.use_auto_noise_removal, kNone);
    visit("noise_removal_distance", o.noise_removal_distance, kNoiseRemovalMm);
    visit("noise_removal_point_number", o.noise_removal_point_number, kNoiseRemovalPoints);
    visit("capture_mode", o.capture_mode, kNone);
    // The region is a record of its own, so a visitor also needs a case for a structure here.
    visit("roi", o.roi, kNone);
    visit("transform_to_camera", o.transform_to_camera, kNone);
    visit("use_projector_capturing_2d_image", o.use_projector_capturing_2d_image, kNone);
    visit("enable_2d_in_capture", o.enable_2d_in_capture, kNone);
}

// Shares its name with the X1 table, so generic code picks the table through the type of the
// record it passes. The two lists are independent: a field added to both records needs a line in
// each.
template <class O, class Visit>
IfRecord<O, Ondo::X2::CaptureOptions> VisitOptionFields(O& o, Visit&& visit) {
    using namespace limit;
    visit("exposure_time_2d", o.exposure_time_2d, kExposureMs);
    visit("exposure_time_3d", o.exposure_time_3d, kExposureMs);
    visit("gain_2d", o.gain_2d, kGainDb);
    visit("gain_3d", o.gain_3d, kGainDb);
    visit("gamma_2d", o.gamma_2d, kGamma);
    visit("gamma_3d", o.gamma_3d, kGamma);
    visit("projector_brightness", o.projector_brightness, kBrightness);
    // The single-exposure count stops at 4 as on X1. Only the per-slot count below goes further,
    // so kScanTimes does not describe the slots.
    visit("scan_times", o.scan_times, kScanTimes);
    visit("hdr_exposure_times", o.hdr_exposure_times, kHdrExposures);
    visit("light_contrast_threshold", o.light_contrast_threshold, kContrastThreshold);
    visit("hdr_exposure_time_content", o.hdr_exposure_time_content, FieldLimit{When::HdrSlots, 3, 100, "ms"});
    visit("hdr_gain_content", o.hdr_gain_content, FieldLimit{When::HdrSlots, 0, 20, "dB"});
    visit("hdr_scan_times_content", o.hdr_scan_times_content, FieldLimit{When::HdrSlots, 1, 8});  // X2 takes up to 8 scans per HDR exposure
    visit("hdr_projector_brightness_content", o.hdr_projector_brightness_content, FieldLimit{When::HdrSlots, 1, 240});
    visit("calc_normal", o.calc_normal, kNone);
    visit("calc_normal_radius", o.calc_normal_radius, kNormalRadiusPx);
    visit("smoothness", o.smoothness, kSmoothness);
    visit("smooth_sigma", o.smooth_sigma, kSmoothSigmaPx);
    visit("confidence_threshold", o.confidence_threshold, kConfidence);
    visit("truncate_z_min", o.truncate_z_min, kTruncateMm);
    visit("truncate_z_max", o.truncate_z_max, kTruncateMm);
    visit("downsample_distance", o.downsample_distance, kDownsampleMm);
    visit("reflection_filter_threshold", o.reflection_filter_threshold, kReflectionPercent);
    // The limit is shared with X1 but the key is not: an X1 setting file holding filter_range is
    // refused when read as X2 options, and the other way round.
    visit("edge_noise_reduction_threshold", o.edge_noise_reduction_threshold, kFilterRangePx);  // X1's filter_range
    visit("use_auto_bilateral_filter", o.use_auto_bilateral_filter, kNone);
    visit("bilateral_filter_kernal_size", o.bilateral_filter_kernal_size, kNone);
    visit("bilateral_filter_depth_sigma", o.bilateral_filter_depth_sigma, kBilateralDepthSigmaMm);
    visit("bilateral_filter_space_sigma", o.bilateral_filter_space_sigma, kBilateralSpaceSigmaPx);
    visit("use_auto_noise_removal", o.use_auto_noise_removal, kNone);
    visit("noise_removal_distance", o.noise_removal_distance, kNoiseRemovalMm);
    visit("noise_removal_point_number", o.noise_removal_point_number, kNoiseRemovalPoints);
    visit("capture_mode", o.capture_mode, kNone);
    visit("roi", o.roi, kNone);
    visit("transform_to_camera", o.transform_to_camera, kNone);
    visit("projector_color", o.projector_color, kNone);
    visit("use_projector_capturing_2d_image", o.use_projector_capturing_2d_image, kNone);
    visit("enable_2d_in_capture", o.enable_2d_in_capture, kNone);
    visit("correspond2d", o.correspond2d, kNone);
    visit("pointcloud_completion", o.pointcloud_completion, kNone);
    visit("line_scanner_scan_time_ms", o.line_scanner_scan_time_ms, kLineScanTimeMs);
    visit("line_scanner_exposure_time_us", o.line_scanner_exposure_time_us, kLineExposureUs);
    // The minimum and the maximum are each held to 0..30000 on their own; their order is not part
    // of the table.
    visit("line_scanner_min_distance", o.line_scanner_min_distance, kLineDistanceMm);
    visit("line_scanner_max_distance", o.line_scanner_max_distance, kLineDistanceMm);
    visit("line_scanner_laser_position", o.line_scanner_laser_position, kNone);  // the whole uint16 range
    visit("line_scanner_brightness_threshold", o.line_scanner_brightness_threshold, kLineBrightness);
    visit("line_scanner_confidence", o.line_scanner_confidence, kConfidence);
    visit("trigger_mode", o.trigger_mode, kNone);
    visit("encoder_trigger_interval", o.encoder_trigger_interval, kEncoderInterval);
    // The limit applies in whatever trigger mode is set, so the stored rate has to stay within
    // 1e-3..20 even while it is not in use.
    visit("fixed_rate", o.fixed_rate, kFixedRate);
    visit("auto_set_fixed_rate", o.auto_set_fixed_rate, kNone);
    visit("enable_transfer_control", o.enable_transfer_control, kNone);
}

// The range a field of `Options` is held to; the range queries report these.
template <class Options>
FieldLimit LimitOf(const std::string& field) {
    // Exists only to give the visitor members to bind to; their values are not read.
    Options record;
    FieldLimit found;
    VisitOptionFields(record, [&](const char* name, const auto&, const FieldLimit& limit) {
        // The walk cannot stop early, but names are unique within a table, so at most one entry
        // matches. For X1, "gain_2d" gives 0..20 dB, while "fixed_rate", which only X2 has, leaves
        // the default. A caller therefore cannot tell an unknown name from a field with kNone.
        if (field == name) found = limit;
    });
    return found;
}

// Empty when a capture with these options is possible on this device, whose point map
// has this sensor's pixels, otherwise a message naming the first bad option and its
// range: "exposure_time_3d 200 is outside 3..100 ms".
std::string OptionsProblem(const Ondo::X1::CaptureOptions& options, const DeviceModel& device, const CameraModel& sensor);
std::string OptionsProblem(const Ondo::X2::CaptureOptions& options, const DeviceModel& device, const CameraModel& sensor);

}  // namespace virt
