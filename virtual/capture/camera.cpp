#include "capture/camera.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <type_traits>

#include "capture/device_settings.h"
#include "core/error.h"

namespace virt {

Registry<X1Camera>& X1Cameras() {
    static Registry<X1Camera> registry;
    return registry;
}

std::shared_ptr<X1Camera> FindX1(const Ondo::X1& handle) { return FindCamera(X1Cameras(), handle, "X1"); }

std::shared_ptr<X1Camera> FindOpenX1(const Ondo::X1& handle) { return FindOpenCamera(X1Cameras(), handle, "X1"); }

namespace {
double Rise(const WarmUp& curve, double seconds) {
    return curve.rise_celsius * (1.0 - std::exp(-std::max(0.0, seconds) / curve.time_constant_s));
}
}  // namespace

float WarmUpTemperature(const WarmUp& curve, std::chrono::steady_clock::time_point opened_at) {
    constexpr double kAmbientCelsius = 23.5;
    return static_cast<float>(kAmbientCelsius + Rise(curve, WarmUpSeconds(opened_at)));
}

ThermalDrift WarmUpDrift(std::chrono::steady_clock::time_point opened_at) {
    return WarmUpDriftAfter(WarmUpSeconds(opened_at));
}

ThermalDrift WarmUpDriftAfter(double seconds) {
    return DriftAt(Rise(kCameraWarmUp[0], 60.0 * std::floor(seconds / 60.0)));
}

namespace {
struct Claim {
    std::string holder;
    std::weak_ptr<const DeviceEntry> through;
};
std::mutex claims_mutex;
std::map<std::string, Claim> claims;  // by device serial
}  // namespace

bool ClaimDevice(const std::shared_ptr<DeviceEntry>& device, const std::string& holder, std::string& error) {
    std::lock_guard<std::mutex> lock(claims_mutex);
    const std::string serial = device->model->serial();
    Claim& claim = claims[serial];
    const std::shared_ptr<const DeviceEntry> held = claim.through.lock();
    if (held && !held->unplugged && (held != device || claim.holder != holder)) {
        error = "device " + serial + " is already open by " + claim.holder + "; close it first";
        return false;
    }
    claim = {holder, device};
    return true;
}

void ReleaseDevice(const DeviceEntry& device) {
    std::lock_guard<std::mutex> lock(claims_mutex);
    const auto claim = claims.find(device.model->serial());
    if (claim != claims.end() && claim->second.through.lock().get() == &device) claims.erase(claim);
}

const CaptureLimits& Limits() {
    static const CaptureLimits limits;
    return limits;
}

Ondo::ROIRange RoiRangeOf(const CameraModel& camera) {
    Ondo::ROIRange range;
    range.x_step = 8;
    range.y_step = 2;
    range.width_step = 8;
    range.height_step = 2;
    range.width_min = 64;
    range.height_min = 64;
    range.width_max = camera.width;
    range.height_max = camera.height;
    return range;
}

namespace {
std::string not_multiple(const char* what, int32_t value, int32_t step) {
    return "ROI " + std::string(what) + " " + std::to_string(value) + " is not a multiple of " + std::to_string(step);
}
}  // namespace

std::string RoiProblem(const CameraModel& camera, const Ondo::ROI& roi) {
    if (roi.x == 0 && roi.y == 0 && roi.width == 0 && roi.height == 0) return {};
    const Ondo::ROIRange range = RoiRangeOf(camera);
    if (roi.x < 0 || roi.y < 0) return "ROI origin " + std::to_string(roi.x) + ", " + std::to_string(roi.y) + " is negative";
    if (roi.x % range.x_step) return not_multiple("x", roi.x, range.x_step);
    if (roi.y % range.y_step) return not_multiple("y", roi.y, range.y_step);
    if (roi.width % range.width_step) return not_multiple("width", roi.width, range.width_step);
    if (roi.height % range.height_step) return not_multiple("height", roi.height, range.height_step);
    if (roi.width < range.width_min || roi.height < range.height_min)
        return "ROI " + std::to_string(roi.width) + " x " + std::to_string(roi.height) + " is smaller than " +
               std::to_string(range.width_min) + " x " + std::to_string(range.height_min);
    if (int64_t{roi.x} + roi.width > camera.width || int64_t{roi.y} + roi.height > camera.height)
        return "ROI " + std::to_string(roi.x) + ", " + std::to_string(roi.y) + ", " + std::to_string(roi.width) +
               " x " + std::to_string(roi.height) + " does not fit the " + std::to_string(camera.width) + " x " +
               std::to_string(camera.height) + " sensor";
    return {};
}

namespace {

int32_t snap_down(int64_t value, int32_t step) { return static_cast<int32_t>(step > 1 ? value - value % step : value); }

int32_t nearest_extent(int64_t wanted, int32_t step, int32_t low, int32_t high) {
    const int64_t clamped = std::clamp<int64_t>(wanted, low, high);
    if (step <= 1) return static_cast<int32_t>(clamped);
    int64_t snapped = (clamped + step / 2) / step * step;
    while (snapped > high) snapped -= step;
    while (snapped < low) snapped += step;
    return static_cast<int32_t>(snapped);
}

}  // namespace

Ondo::ROI NearestRoi(const CameraModel& camera, const Ondo::ROI& roi) {
    if (roi.x == 0 && roi.y == 0 && roi.width == 0 && roi.height == 0) return roi;
    const Ondo::ROIRange range = RoiRangeOf(camera);
    Ondo::ROI adjusted;
    adjusted.width = nearest_extent(roi.width, range.width_step, range.width_min, range.width_max);
    adjusted.height = nearest_extent(roi.height, range.height_step, range.height_min, range.height_max);
    adjusted.x = snap_down(std::clamp<int64_t>(roi.x, 0, std::max(0, camera.width - adjusted.width)), range.x_step);
    adjusted.y = snap_down(std::clamp<int64_t>(roi.y, 0, std::max(0, camera.height - adjusted.height)), range.y_step);
    return adjusted;
}

Ondo::ROI EffectiveRoi(const CameraModel& camera, const Ondo::ROI& roi) {
    if (roi.x == 0 && roi.y == 0 && roi.width == 0 && roi.height == 0) return Ondo::ROI(0, 0, camera.width, camera.height);
    return roi;
}

namespace {

// Collects the first problem; later checks are skipped once one is found.
class OptionCheck {
public:
    template <class T>
    OptionCheck& range(const char* name, T value, T low, T high, const char* unit = "") {
        if (!problem_.empty() || (value >= low && value <= high)) return *this;  // NaN fails both
        std::ostringstream out;
        out << name << ' ' << +value << " is outside " << +low << ".." << +high;
        if (*unit) out << ' ' << unit;
        problem_ = out.str();
        return *this;
    }
    OptionCheck& require(bool ok, const std::string& message) {
        if (problem_.empty() && !ok) problem_ = message;
        return *this;
    }
    std::string problem() const { return problem_; }

private:
    std::string problem_;
};

bool single_bit(int32_t value) { return value > 0 && (value & (value - 1)) == 0; }

}  // namespace

namespace {

// The checks of the fields both records share; X1's edge and phase filters besides.
template <class Options>
std::string options_problem(const DeviceModel& device, const CameraModel& camera, const Options& o) {
    constexpr bool x1 = std::is_same_v<Options, Ondo::X1::CaptureOptions>;
    const CaptureLimits& l = Limits();
    // X2 takes up to 8 scans per HDR exposure.
    const int32_t hdr_scan_times_max = x1 ? l.scan_times_max : 8;
    OptionCheck check;
    check.range("exposure_time_2d", o.exposure_time_2d, l.exposure_min_ms, l.exposure_max_ms, "ms")
        .range("exposure_time_3d", o.exposure_time_3d, l.exposure_min_ms, l.exposure_max_ms, "ms")
        .range("gain_2d", o.gain_2d, l.gain_min_db, l.gain_max_db, "dB")
        .range("gain_3d", o.gain_3d, l.gain_min_db, l.gain_max_db, "dB")
        .range("gamma_2d", o.gamma_2d, l.gamma_min, l.gamma_max)
        .range("gamma_3d", o.gamma_3d, l.gamma_min, l.gamma_max)
        .range("projector_brightness", o.projector_brightness, l.brightness_min, l.brightness_max)
        .range("scan_times", o.scan_times, l.scan_times_min, l.scan_times_max)
        .range("hdr_exposure_times", o.hdr_exposure_times, 0, l.hdr_exposures_max)
        .range("light_contrast_threshold", o.light_contrast_threshold, l.contrast_threshold_min,
               l.contrast_threshold_max);
    for (int slot = 0; slot < o.hdr_exposure_times && slot < Ondo::kHdrSlots; ++slot) {
        const std::string at = "[" + std::to_string(slot) + "]";
        check.range(("hdr_exposure_time_content" + at).c_str(), o.hdr_exposure_time_content[slot], l.exposure_min_ms,
                    l.exposure_max_ms, "ms")
            .range(("hdr_gain_content" + at).c_str(), o.hdr_gain_content[slot], l.gain_min_db, l.gain_max_db, "dB")
            .range(("hdr_scan_times_content" + at).c_str(), o.hdr_scan_times_content[slot], l.scan_times_min,
                   hdr_scan_times_max)
            .range(("hdr_projector_brightness_content" + at).c_str(), o.hdr_projector_brightness_content[slot],
                   l.brightness_min, l.brightness_max);
    }
    if (o.calc_normal)
        check.range("calc_normal_radius", o.calc_normal_radius, l.normal_radius_min, l.normal_radius_max, "px");
    check.range("smoothness", static_cast<int32_t>(o.smoothness), 0, 3)
        .range("smooth_sigma", o.smooth_sigma, l.smooth_sigma_min, l.smooth_sigma_max, "px")
        .range("confidence_threshold", o.confidence_threshold, l.confidence_min, l.confidence_max)
        .range("truncate_z_min", o.truncate_z_min, -l.truncate_limit_mm, l.truncate_limit_mm, "mm")
        .range("truncate_z_max", o.truncate_z_max, -l.truncate_limit_mm, l.truncate_limit_mm, "mm")
        .require(o.truncate_z_min < o.truncate_z_max, "truncate_z_min " + std::to_string(o.truncate_z_min) +
                                                          " must be below truncate_z_max " +
                                                          std::to_string(o.truncate_z_max))
        .range("downsample_distance", o.downsample_distance, 0.0, l.downsample_distance_max_mm, "mm")
        .range("reflection_filter_threshold", o.reflection_filter_threshold, 0, l.reflection_threshold_max, "%");
    if constexpr (x1)
        check.range("filter_range", o.filter_range, 0, l.filter_range_max, "px")
            .range("phase_filter_range", o.phase_filter_range, 0, l.phase_filter_range_max, "degrees");
    else
        check.range("edge_noise_reduction_threshold", o.edge_noise_reduction_threshold, 0, l.filter_range_max, "px");
    if (!o.use_auto_bilateral_filter) {
        const int32_t k = o.bilateral_filter_kernal_size;
        check.require(k == 0 || (k >= 3 && k <= l.bilateral_kernel_max && k % 2 == 1),
                      "bilateral_filter_kernal_size " + std::to_string(k) + " is not 0 or an odd size 3.." +
                          std::to_string(l.bilateral_kernel_max));
        if (k > 0)
            check.range("bilateral_filter_depth_sigma", o.bilateral_filter_depth_sigma, 1e-3,
                        l.bilateral_depth_sigma_max_mm, "mm")
                .range("bilateral_filter_space_sigma", o.bilateral_filter_space_sigma, 1e-3,
                       l.bilateral_space_sigma_max_px, "px");
    }
    if (!o.use_auto_noise_removal)
        check.range("noise_removal_distance", o.noise_removal_distance, 0.0, l.noise_removal_distance_max_mm, "mm")
            .range("noise_removal_point_number", o.noise_removal_point_number, l.noise_removal_points_min,
                   l.noise_removal_points_max);
    const int32_t modes = device.info.support_capture_mode;
    const int32_t mode = o.capture_mode;
    check.require(single_bit(mode) && (mode & modes) && mode <= Ondo::CaptureMode_AntiInterReflection,
                  "capture_mode " + std::to_string(mode) + " is not one of this device's modes (bits " +
                      std::to_string(modes & 0x1f) + ")");
    const std::string roi = RoiProblem(camera, o.roi);
    check.require(roi.empty(), roi);
    if constexpr (!x1) {
        const int32_t colours = device.info.support_color, colour = o.projector_color;
        check.require(single_bit(colour) && (colour & colours),
                      "projector_color " + std::to_string(colour) + " is not one of this device's colours (bits " +
                          std::to_string(colours) + ")");
    }
    return check.problem();
}

}  // namespace

std::string CaptureOptionsProblem(const X1Camera& camera, const Ondo::X1::CaptureOptions& options) {
    return options_problem(*camera.device->model, camera.camera, options);
}

std::string CaptureOptionsProblem(const DeviceModel& device, const CameraModel& left,
                                  const Ondo::X2::CaptureOptions& options) {
    return options_problem(device, left, options);
}

std::string CoverProblem(const DeviceModel& model) {
    if (!model.info.support_protective_cover) return {};
    const std::shared_ptr<DeviceSettings> settings = SettingsOf(model);
    Ondo::ProtectiveCoverStatus status;
    {
        std::lock_guard<std::mutex> lock(settings->mutex);
        status = settings->cover.Status(ProtectiveCover::Clock::now());
    }
    const char* state = status == Ondo::ProtectiveCoverStatus_Open      ? nullptr
                        : status == Ondo::ProtectiveCoverStatus_Opening ? "is still opening"
                        : status == Ondo::ProtectiveCoverStatus_Closing ? "is closing"
                                                                        : "is closed";
    if (!state) return {};
    return "the protective cover of " + model.serial() + " " + state + " and blocks the view; open it first";
}

namespace {
// X1 and X2 hold the selection to their own enumeration and the matrix to the same rule.
std::string transform_problem(int select, int last_select, const double (&values)[16]) {
    if (select < 0 || select > last_select)
        return "coordinate_select " + std::to_string(select) + " is outside 0.." + std::to_string(last_select);
    const Eigen::Map<const Eigen::Matrix<double, 4, 4, Eigen::RowMajor>> matrix(values);
    if (!matrix.allFinite() || !matrix.row(3).isApprox(Eigen::RowVector4d(0, 0, 0, 1), 1e-12))
        return "transform must be finite with a last row of 0 0 0 1";
    return {};
}
}  // namespace

std::string CustomTransformProblem(const Ondo::X1::CustomTransformOptions& transform) {
    return transform_problem(transform.coordinate_select, Ondo::X1::CustomTransformOptions::CoordinateSelect_CaliBoard,
                             transform.transform);
}

std::string CustomTransformProblem(const Ondo::X2::CustomTransformOptions& transform) {
    return transform_problem(transform.coordinate_select, Ondo::X2::CustomTransformOptions::CoordinateSelect_CameraExtra,
                             transform.transform);
}

}  // namespace virt
