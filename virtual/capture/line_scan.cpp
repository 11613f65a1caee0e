/*
 * Plans, runs and hands out the laser scans of a conveyor. PlanFixedLineScan turns checked
 * options, the current scene and the clock into a LineScanPlan; FixedLineScanner keeps that plan,
 * and its thread appends one row per trigger to points_; Read copies the rows out for the point
 * map functions to wrap. Start, Stop and Abort take control_ first and join the thread only with
 * mutex_ released, because the thread needs mutex_ to store a row and to finish.
 */
#include "capture/line_scan.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "capture/camera.h"
#include "capture/device_settings.h"
#include "capture/dual_camera.h"
#include "core/error.h"

namespace virt {

namespace {

using Options = Ondo::X2::CaptureOptions;
using Transform = Ondo::X2::CustomTransformOptions;

// The first option outside what a scan accepts, and why.
class LineScanCheck {
public:
    // Only the first failure is kept, so the order of the calls decides which option is reported.
    // The comparison is negated so that NaN, which fails both bounds, is rejected too.
    template <class T>
    LineScanCheck& range(const char* name, T value, T low, T high, const char* unit = "") {
        if (problem_.empty() && !(value >= low && value <= high))
            problem_ = std::string(name) + " " + text(value) + " is outside " + text(low) + ".." + text(high) +
                       (*unit ? " " : "") + unit;
        return *this;
    }
    LineScanCheck& require(bool ok, const std::string& why) {
        if (problem_.empty() && !ok) problem_ = why;
        return *this;
    }
    const std::string& problem() const { return problem_; }

private:
    template <class T>
    static std::string text(T value) {
        if constexpr (std::is_floating_point_v<T>) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(value));
            return buffer;
        } else {
            return std::to_string(value);
        }
    }
    std::string problem_;
};

Pose matrix_of(const double (&values)[16]) {
    Pose pose;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) pose(r, c) = values[r * 4 + c];
    return pose;
}

Pose camera_from_world(const DeviceModel& device, const CameraModel& camera) {
    return (device.world_from_device * camera.device_from_camera).inverse();
}

// Null when the device lacks the camera the custom transformation builds on.
const CameraModel* custom_base(const DeviceModel& device, Transform::CoordinateSelect select) {
    switch (select) {
        case Transform::CoordinateSelect_CameraLeft: return device.Camera(Ondo::CameraID_Left);
        case Transform::CoordinateSelect_CameraRight: return device.Camera(Ondo::CameraID_Right);
        case Transform::CoordinateSelect_CameraExtra: return device.Camera(Ondo::CameraID_Extra);
        default: return nullptr;
    }
}

}  // namespace

// After a non-empty return `plan` may be partly filled and must not be started.
std::string PlanFixedLineScan(const std::shared_ptr<DeviceEntry>& device, const Transform& custom, const Options& o,
                              LineScanPlan& plan) {
    const DeviceModel& model = *device->model;
    const CameraModel* left = model.Camera(Ondo::CameraID_Left);
    const CameraModel* output = model.Camera(o.transform_to_camera);
    LineScanCheck check;
    // Every argument of the chain is evaluated even after a failure, so nothing in it may
    // dereference left or output, which can be null until the problem is tested.
    check.require(left != nullptr, "device " + model.serial() + " has no left camera to watch the laser")
        .require(output != nullptr, "transform_to_camera " + std::to_string(static_cast<int>(o.transform_to_camera)) +
                                        " names no camera of device " + model.serial())
        .range("line_scanner_scan_time_ms", o.line_scanner_scan_time_ms, 1, 60000, "ms")
        .range("line_scanner_exposure_time_us", o.line_scanner_exposure_time_us, 10, 10000, "us")
        .range("line_scanner_min_distance", o.line_scanner_min_distance, 0, 30000, "mm")
        .range("line_scanner_max_distance", o.line_scanner_max_distance, 0, 30000, "mm")
        .require(o.line_scanner_max_distance == 0 || o.line_scanner_max_distance > o.line_scanner_min_distance,
                 "line_scanner_max_distance " + std::to_string(o.line_scanner_max_distance) +
                     " must be above line_scanner_min_distance " + std::to_string(o.line_scanner_min_distance) +
                     " (or 0 for no limit)")
        .range("line_scanner_brightness_threshold", o.line_scanner_brightness_threshold, 0, 255)
        .range("line_scanner_confidence", o.line_scanner_confidence, 0.0, 1.0)
        .range("trigger_mode", static_cast<int32_t>(o.trigger_mode), 0, 2)
        .range("encoder_trigger_interval", o.encoder_trigger_interval, 1, 65535, "ticks")
        .range("fixed_rate", o.fixed_rate, 0.001, 20.0, "kHz");
    if (!check.problem().empty()) return check.problem();

    plan.device = device;
    plan.camera = *left;
    plan.scene = CurrentScene();
    const Conveyor& belt = plan.scene->conveyor;
    const double speed = std::abs(belt.speed_mm_s);
    // The sign of the speed is kept here, so a negative speed reverses the travel, while the
    // trigger periods use its absolute value. 200 mm/s gives 0.0002 mm per microsecond.
    plan.belt_mm_per_us = belt.direction.normalized() * (belt.speed_mm_s * 1e-6);
    plan.laser.slope = LaserSlope(model, o.line_scanner_laser_position);
    plan.laser.samples = left->height;
    plan.laser.exposure_us = o.line_scanner_exposure_time_us;
    plan.laser.min_depth_mm = o.line_scanner_min_distance;
    plan.laser.max_depth_mm = o.line_scanner_max_distance;
    plan.laser.brightness_threshold = o.line_scanner_brightness_threshold;
    plan.laser.min_confidence = o.line_scanner_confidence;
    plan.laser.noise_scale = NoiseScale();
    plan.laser.seed = NoiseSeed();

    switch (o.trigger_mode) {
        case Ondo::TriggerMode_SoftWare: plan.period_us = kSoftwareTriggerPeriodUs; break;
        case Ondo::TriggerMode_HardWare:
            // 20 ticks of 0.05 mm are 1 mm, which takes 5000 us at 200 mm/s. On a standing belt no
            // trigger follows, so the period is infinite and the plan holds zero profiles.
            plan.period_us = speed > 0 ? o.encoder_trigger_interval * kEncoderTickMm / speed * 1e6 : INFINITY;
            break;
        default:
            plan.period_us = o.auto_set_fixed_rate && speed > 0
                                 ? LaserSampleSpacingMm(model, plan.laser.samples) / speed * 1e6
                                 : 1000.0 / o.fixed_rate;
    }
    const double scan_us = o.line_scanner_scan_time_ms * 1000.0;
    // Triggers fall at whole periods from 0 and before the scan time is up: 10 ms at 3000 us gives
    // 4 (0, 3, 6 and 9 ms). The 1e-9 keeps a quotient that rounding left just above a whole number
    // from adding a profile.
    const double profiles = std::isfinite(plan.period_us) ? std::ceil(scan_us / plan.period_us - 1e-9) : 0.0;
    if (std::isfinite(plan.period_us) && o.line_scanner_exposure_time_us > plan.period_us)
        return "line_scanner_exposure_time_us " + std::to_string(o.line_scanner_exposure_time_us) +
               " is longer than the " + std::to_string(static_cast<int64_t>(plan.period_us)) + " us between triggers";
    if (profiles > kMaxLineScanProfiles)
        return "the scan would take " + std::to_string(static_cast<int64_t>(profiles)) + " profiles, more than the " +
               std::to_string(kMaxLineScanProfiles) +
               " a scan holds: shorten line_scanner_scan_time_ms or lower the trigger rate";
    plan.profiles = static_cast<int64_t>(profiles);

    // The default frame. A custom transformation replaces it rather than adding to it, so
    // transform_to_camera then has no effect on the points, though it must still name a camera.
    Pose output_from_world = camera_from_world(model, *output);
    if (custom.coordinate_select == Transform::CoordinateSelect_CaliBoard)
        output_from_world = matrix_of(custom.transform) * plan.scene->WorldFromBoard().inverse();
    else if (custom.coordinate_select != Transform::CoordinateSelect_Disabled) {
        const CameraModel* base = custom_base(model, custom.coordinate_select);
        if (!base)
            return "the custom transformation builds on camera " +
                   std::to_string(static_cast<int>(custom.coordinate_select)) + ", which device " + model.serial() +
                   " lacks";
        output_from_world = matrix_of(custom.transform) * camera_from_world(model, *base);
    }
    plan.output_from_world = output_from_world;
    plan.start_us = DeviceClockUs();
    plan.stamp_us = DeviceTimeAt(model, plan.start_us);
    return {};
}

bool FixedLineScanner::Start(LineScanPlan plan) {
    std::lock_guard<std::mutex> control(control_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_)
            return Fail(false, Ondo::Error_Busy, "a fixed line scan is already running on this camera; stop it first");
    }
    // The finished thread may still want mutex_ for the last lines of Run, so joining under that
    // lock could deadlock. Assigning a new thread over a joinable one would terminate the program.
    if (thread_.joinable()) thread_.join();  // a scan that has run its time
    // Room for the whole scan is taken before the state changes, so if the allocation throws, the
    // previous scan stays readable. 1000 profiles of 1200 samples need 3.6 million values.
    const size_t values = static_cast<size_t>(plan.profiles) * plan.laser.samples * 3;
    PointValues points;
    points.reserve(values);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        plan_ = std::move(plan);
        points_ = std::move(points);
        rows_ = 0;
        failure_.clear();
        started_ = running_ = true;
        stopped_ = abort_ = false;
        stop_us_ = std::numeric_limits<uint64_t>::max();
    }
    try {
        thread_ = std::thread(&FixedLineScanner::Run, this);
    } catch (...) {
        // std::thread throws when the system cannot start one. Resetting the flags keeps the next
        // Start from reporting a busy scanner.
        std::lock_guard<std::mutex> lock(mutex_);
        started_ = running_ = false;
        stopped_ = true;
        throw;
    }
    return true;
}

// A scan that has run its time can still be stopped once, since started_ and stopped_ decide here,
// not running_.
bool FixedLineScanner::Stop() {
    std::lock_guard<std::mutex> control(control_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_ || stopped_)
            return Fail(false, Ondo::Error_WrongState, "no fixed line scan to stop: none was started since the last stop");
        stopped_ = true;
        // Wait compares each trigger with this time, so a thread that lags still takes the earlier
        // triggers, and the join below lasts until it has caught up.
        stop_us_ = DeviceClockUs();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return true;
}

// Works in any state, also before a first Start, as the destructor needs. Clearing started_ makes
// a later Read fail instead of returning an empty scan.
void FixedLineScanner::Abort() {
    std::lock_guard<std::mutex> control(control_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        abort_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = running_ = false;
    stopped_ = true;
    points_ = PointValues();
    rows_ = 0;
}

// Copies under mutex_, so the rows and their count agree while the thread adds more. A scan
// without rows yet is a success.
bool FixedLineScanner::Read(Profiles& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_)
        return Fail(false, Ondo::Error_WrongState, "no fixed line scan was started on this camera since it was opened");
    if (!failure_.empty())
        return Fail(false, Ondo::Error_Internal,
                    "the fixed line scan failed after " + std::to_string(rows_) + " profile(s): " + failure_);
    out.width = plan_.laser.samples;
    out.rows = rows_;
    out.stamp_us = plan_.stamp_us;
    out.points.assign(points_.begin(), points_.begin() + static_cast<ptrdiff_t>(rows_ * out.width * 3));
    return true;
}

// Until the device clock reaches the trigger; false when the scan is to end first.
bool FixedLineScanner::Wait(uint64_t trigger_us, std::unique_lock<std::mutex>& lock) {
    for (;;) {
        // Tested ahead of the clock, so a trigger at or after the stop is refused even when its
        // time has come. The caller holds mutex_, which wait_for gives up while it sleeps.
        if (abort_ || trigger_us >= stop_us_) return false;
        const uint64_t now = DeviceClockUs();
        if (now >= trigger_us) return true;
        // Real time is device time over the clock's rate (which may stand still); the wait is
        // bounded, so a faster clock is noticed soon, and a stop wakes it.
        const double rate = DeviceClockRate();
        // With 200 us to go on a clock of rate 2 the wait is 100 us. now is below trigger_us here,
        // so the unsigned difference cannot wrap.
        const double real_us = rate > 0 ? std::min((trigger_us - now) / rate, 50000.0) : 50000.0;
        wake_.wait_for(lock, std::chrono::microseconds(static_cast<int64_t>(real_us) + 1));
    }
}

void FixedLineScanner::Run() {
    // The plan is only rewritten by Start, which joins this thread first.
    const LineScanPlan& plan = plan_;
    const size_t row_values = static_cast<size_t>(plan.laser.samples) * 3;
    std::vector<double> row(row_values);
    const Eigen::Matrix3d rotation = plan.output_from_world.block<3, 3>(0, 0);
    const Eigen::Vector3d translation = plan.output_from_world.block<3, 1>(0, 3);
    try {
        for (int64_t k = 0; k < plan.profiles; ++k) {
            // Computed from k rather than summed, so rounding to whole microseconds does not build
            // up: a period of 333.4 us puts triggers at 333, 667 and 1000.
            const double offset_us = k * plan.period_us;
            const uint64_t trigger_us = plan.start_us + static_cast<uint64_t>(std::llround(offset_us));
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!Wait(trigger_us, lock)) break;
            }
            // Unplugging ends the scan without a failure, so the rows taken so far stay readable.
            if (plan.device->unplugged) break;
            // The scene and profile are computed without mutex_, so Read and Stop need not wait
            // for them.
            const std::shared_ptr<const Scene> scene = SceneAt(plan.scene, trigger_us);
            LaserProfile(*scene, *plan.device->model, plan.camera, plan.laser, static_cast<uint64_t>(k), row.data());
            // At 200 mm/s and a period of 5000 us, row 3 lies 15000 us in and is moved back by 3
            // mm. The shift is in world coordinates, so it comes off before the change to the
            // output frame.
            const Eigen::Vector3d travel = plan.belt_mm_per_us * offset_us;
            for (size_t i = 0; i < row_values; i += 3) {
                const Eigen::Vector3d world(row[i], row[i + 1], row[i + 2]);
                // A sample without a finite point stays in the row as it is, so every row keeps
                // its full width.
                if (!std::isfinite(world.z())) continue;
                const Eigen::Vector3d p = rotation * (world - travel) + translation;
                row[i] = p.x();
                row[i + 1] = p.y();
                row[i + 2] = p.z();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            points_.insert(points_.end(), row.begin(), row.end());
            ++rows_;
            // The scan is over as its last profile shows, so a caller who sees every
            // profile may start the next one.
            if (k + 1 == plan.profiles) running_ = false;
        }
    } catch (const std::exception& e) {
        // An exception leaving the thread's function would terminate the program, so its text is
        // kept for Read to report.
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = e.what();
    }
    // Clears the flag also after a stop, an unplugged device, a failure or a plan of zero
    // profiles, where the loop did not.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
}

namespace {

// Takes the points out of `profiles`. The map's pointer is set after the move, to the buffer the
// map itself now owns.
std::shared_ptr<PointMapData> map_of(FixedLineScanner::Profiles& profiles) {
    auto map = std::make_shared<PointMapData>();
    map->type = Ondo::PointMapType::PointsOnly;
    map->size = Ondo::Size(profiles.width, static_cast<int32_t>(profiles.rows));
    map->owned_points = std::move(profiles.points);
    map->points = map->owned_points.data();
    map->timestamp = profiles.stamp_us;
    return map;
}

}  // namespace

bool StartLineScan(X2Camera& camera, const Options* given) {
    std::lock_guard<std::mutex> lock(camera.mutex);  // a Close waits, so it aborts what starts here
    if (!camera.open) return Fail(false, Ondo::Error_WrongState, "camera is not open");
    if (const std::string cover = CoverProblem(*camera.device->model); !cover.empty())
        return Fail(false, Ondo::Error_WrongState, cover);
    LineScanPlan plan;
    const Options& options = given ? *given : camera.current_options;
    if (const std::string problem = PlanFixedLineScan(camera.device, camera.custom_transform, options, plan);
        !problem.empty())
        return Fail(false, Ondo::Error_InvalidArgument, problem);
    return camera.line_scanner.Start(std::move(plan));
}

Ondo::PointMap LineScanPointMap(const FixedLineScanner& scanner) {
    FixedLineScanner::Profiles profiles;
    if (!scanner.Read(profiles)) return Ondo::PointMap{};
    return MakeHandle<Ondo::PointMap>(PointMaps().Add(map_of(profiles)));
}

bool FillLineScanPointMap(const FixedLineScanner& scanner, Ondo::PointMap& map) {
    FixedLineScanner::Profiles profiles;
    if (!scanner.Read(profiles)) return false;
    const Registered<PointMapData> found = PointMaps().GetWithWriter(map);
    if (PointMapData* target = found.object.get()) {
        std::unique_lock<std::mutex> writing;
        if (found.writer) writing = std::unique_lock<std::mutex>(*found.writer);
        const size_t values = profiles.points.size();
        // The copy needs a map of bare points, in the same size, held in its own buffer. While a
        // scan adds rows the height changes between calls, and a new map is made.
        if (target->type == Ondo::PointMapType::PointsOnly && target->size.width == profiles.width &&
            target->size.height == profiles.rows && target->points == target->owned_points.data() &&
            target->owned_points.size() == values) {
            // Copied rather than moved, so the buffer stays where it is and pointers into it
            // remain valid.
            std::copy(profiles.points.begin(), profiles.points.end(), target->owned_points.begin());
            target->timestamp = profiles.stamp_us;
            return true;
        }
    }
    map = MakeHandle<Ondo::PointMap>(PointMaps().Add(map_of(profiles)));
    return true;
}

}  // namespace virt
