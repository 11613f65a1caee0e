/*
 * Holds the state and the checks that camera opening, captures and setters rely on. Opening a
 * handle claims its device in one process-wide table keyed by serial, and closing gives the claim
 * back, so the table decides who may use a device. The time of opening drives an exponential
 * warm-up, which yields both the reported temperatures and the depth drift. The remaining
 * functions test or adjust a request against the sensor or device model, and the checks answer
 * with an empty string for acceptable or with the text of the first problem found.
 */
#include "capture/camera.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <map>

#include "capture/device_settings.h"
#include "core/error.h"

namespace virt {

// Built on the first call, so other static objects may use it during start-up whatever the
// initialisation order.
Registry<X1Camera>& X1Cameras() {
    static Registry<X1Camera> registry;
    return registry;
}

std::shared_ptr<X1Camera> FindX1(const Ondo::X1& handle) { return FindCamera(X1Cameras(), handle, "X1"); }

std::shared_ptr<X1Camera> FindOpenX1(const Ondo::X1& handle) { return FindOpenCamera(X1Cameras(), handle, "X1"); }

namespace {
// Negative times count as zero. With a rise of 14 and a time constant of 720 s, 720 s gives 14 *
// (1 - 1/e), about 8.85 degrees.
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

// Rounding down to the minute makes 119 s count as 60 s, a body rise of about 1.12 degrees.
ThermalDrift WarmUpDriftAfter(double seconds) {
    return DriftAt(Rise(kCameraWarmUp[0], 60.0 * std::floor(seconds / 60.0)));
}

namespace {
// The weak reference keeps a claim from holding its device entry alive; once the entry is gone,
// the claim no longer blocks anyone.
struct Claim {
    std::string holder;
    std::weak_ptr<const DeviceEntry> through;
};
// OpenCamera and CloseCamera reach this lock while holding the camera's `mutex`, so nothing done
// under it may lock a camera.
std::mutex claims_mutex;
std::map<std::string, Claim> claims;  // by device serial
}  // namespace

bool ClaimDevice(const std::shared_ptr<DeviceEntry>& device, const std::string& holder, std::string& error) {
    std::lock_guard<std::mutex> lock(claims_mutex);
    const std::string serial = device->model->serial();
    // An unknown serial gets an empty claim here, whose `through` locks to null and so passes the
    // test below.
    Claim& claim = claims[serial];
    const std::shared_ptr<const DeviceEntry> held = claim.through.lock();
    // Repeating a claim with the same entry and the same holder text succeeds; a different entry
    // or holder is refused while the held one stays plugged in.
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
    // Comparing entries, not serials, matters after a replug: closing a handle of the old entry
    // must not erase the claim a new entry has since made under the same serial.
    if (claim != claims.end() && claim->second.through.lock().get() == &device) claims.erase(claim);
}

// RoiProblem and NearestRoi both take their steps and limits from here, so a change affects
// checking and snapping alike.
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
    // Tested before the steps because a negative multiple such as -8 leaves no remainder and would
    // pass them.
    if (roi.x < 0 || roi.y < 0) return "ROI origin " + std::to_string(roi.x) + ", " + std::to_string(roi.y) + " is negative";
    if (roi.x % range.x_step) return not_multiple("x", roi.x, range.x_step);
    if (roi.y % range.y_step) return not_multiple("y", roi.y, range.y_step);
    if (roi.width % range.width_step) return not_multiple("width", roi.width, range.width_step);
    if (roi.height % range.height_step) return not_multiple("height", roi.height, range.height_step);
    if (roi.width < range.width_min || roi.height < range.height_min)
        return "ROI " + std::to_string(roi.width) + " x " + std::to_string(roi.height) + " is smaller than " +
               std::to_string(range.width_min) + " x " + std::to_string(range.height_min);
    // Widened to 64 bits because x = 2147483640 with width 64 passes the earlier tests but would
    // overflow a 32-bit sum.
    if (int64_t{roi.x} + roi.width > camera.width || int64_t{roi.y} + roi.height > camera.height)
        return "ROI " + std::to_string(roi.x) + ", " + std::to_string(roi.y) + ", " + std::to_string(roi.width) +
               " x " + std::to_string(roi.height) + " does not fit the " + std::to_string(camera.width) + " x " +
               std::to_string(camera.height) + " sensor";
    return {};
}

namespace {

int32_t snap_down(int64_t value, int32_t step) { return static_cast<int32_t>(step > 1 ? value - value % step : value); }

// Rounds to the nearest multiple, halves upward, then steps back inside the limits. With step 8,
// 100 becomes 104; with a high limit of 1284, 1284 first rounds to 1288 and then drops to 1280.
// Needs low <= high, as std::clamp does.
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
    // The extents must be settled first, since they bound the corner. On a sensor 1284 wide, x
    // 1250 with width 100 gives width 104, a limit of 1180 and x 1176. Rounding the corner down
    // keeps the far edge inside.
    adjusted.x = snap_down(std::clamp<int64_t>(roi.x, 0, std::max(0, camera.width - adjusted.width)), range.x_step);
    adjusted.y = snap_down(std::clamp<int64_t>(roi.y, 0, std::max(0, camera.height - adjusted.height)), range.y_step);
    return adjusted;
}

// Any region that is not all zero passes through unchecked, so validate it with RoiProblem first.
Ondo::ROI EffectiveRoi(const CameraModel& camera, const Ondo::ROI& roi) {
    if (roi.x == 0 && roi.y == 0 && roi.width == 0 && roi.height == 0) return Ondo::ROI(0, 0, camera.width, camera.height);
    return roi;
}

std::string CaptureOptionsProblem(const X1Camera& camera, const Ondo::X1::CaptureOptions& options) {
    return OptionsProblem(options, *camera.device->model, camera.camera);
}

std::string CaptureOptionsProblem(const DeviceModel& device, const CameraModel& left,
                                  const Ondo::X2::CaptureOptions& options) {
    return OptionsProblem(options, device, left);
}

std::string CoverProblem(const DeviceModel& model) {
    if (!model.info.support_protective_cover) return {};
    const std::shared_ptr<DeviceSettings> settings = SettingsOf(model);
    Ondo::ProtectiveCoverStatus status;
    {
        // The status depends on the current time, so it is read once under the settings lock; the
        // message is built after the lock is released.
        std::lock_guard<std::mutex> lock(settings->mutex);
        status = settings->cover.Status(ProtectiveCover::Clock::now());
    }
    // Null stands for open, and a status other than the three named reads as closed.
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
    // Views the caller's array without copying. RowMajor makes elements 12 to 15 the last row;
    // Eigen's default order would take them as the last column.
    const Eigen::Map<const Eigen::Matrix<double, 4, 4, Eigen::RowMajor>> matrix(values);
    if (!matrix.allFinite() || !matrix.row(3).isApprox(Eigen::RowVector4d(0, 0, 0, 1), 1e-12))
        return "transform must be finite with a last row of 0 0 0 1";
    return {};
}
}  // namespace

std::string CustomTransformProblem(const Ondo::X1::CustomTransformOptions& transform) {
    // The last enumerator sets the upper bound, so a selection added after it is rejected until
    // this argument changes.
    return transform_problem(transform.coordinate_select, Ondo::X1::CustomTransformOptions::CoordinateSelect_CaliBoard,
                             transform.transform);
}

std::string CustomTransformProblem(const Ondo::X2::CustomTransformOptions& transform) {
    return transform_problem(transform.coordinate_select, Ondo::X2::CustomTransformOptions::CoordinateSelect_CameraExtra,
                             transform.transform);
}

}  // namespace virt
