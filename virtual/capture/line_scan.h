// Fixed line scans of an X2 camera: a device thread takes one laser profile (physics/laser.h)
// per trigger while a conveyor carries the objects through the laser's plane.
//
// Triggers: TriggerMode_SoftWare every kSoftwareTriggerPeriodUs; TriggerMode_HardWare from
// the belt's encoder, every encoder_trigger_interval ticks of kEncoderTickMm of travel;
// TriggerMode_FixedRate at fixed_rate kHz, or, with auto_set_fixed_rate on a moving belt, at
// the rate whose travel between profiles is the spacing of a profile's samples. Triggers
// fall every period of the device clock from the start for line_scanner_scan_time_ms; each
// profile sees the scene at its trigger's time, however late the thread gets to it.
//
// Each profile is a row of the point map, a point per laser sample, in the frame
// transform_to_camera names; every row is moved back along the belt by the travel since the
// first trigger, so the map shows the objects as they stood when the scan began, and its
// timestamp is the device clock then.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Ondo.h"
#include "data/objects.h"
#include "devices/model.h"
#include "physics/laser.h"
#include "physics/scene.h"

namespace virt {

constexpr double kSoftwareTriggerPeriodUs = 1000.0;
constexpr double kEncoderTickMm = 0.05;
constexpr int64_t kMaxLineScanProfiles = 20000;  // a scan's memory: 20000 rows of the left camera's height

// Everything a scan needs, fixed when it starts.
// Hidden like the Scene it holds: used only inside the library.
struct __attribute__((visibility("hidden"))) LineScanPlan {
    std::shared_ptr<DeviceEntry> device;
    CameraModel camera;  // the one that watches the laser: the left
    std::shared_ptr<const Scene> scene;
    LaserSetup laser;
    Pose output_from_world = Pose::Identity();
    Eigen::Vector3d belt_mm_per_us = Eigen::Vector3d::Zero();  // world
    uint64_t start_us = 0;  // world clock at the first trigger
    uint64_t stamp_us = 0;  // the device clock then
    double period_us = 0;
    int64_t profiles = 0;   // triggers within the scan time
};

// Empty when a scan with these options can start on the device, otherwise why not (the
// first bad option and its range); fills `plan` with the scene and clock of now.
std::string PlanFixedLineScan(const std::shared_ptr<DeviceEntry>& device,
                              const Ondo::X2::CustomTransformOptions& custom, const Ondo::X2::CaptureOptions& options,
                              LineScanPlan& plan);

// The scan of one camera and its thread. Start, Stop and Abort may come from any thread;
// the thread is joined by Stop, Abort, the next Start and the destructor.
class __attribute__((visibility("hidden"))) FixedLineScanner {
public:
    FixedLineScanner() = default;
    FixedLineScanner(const FixedLineScanner&) = delete;
    FixedLineScanner& operator=(const FixedLineScanner&) = delete;
    ~FixedLineScanner() { Abort(); }

    // False with Error_Busy while a scan runs; a scan that has run its time may be followed
    // by a new one, whose profiles replace its.
    bool Start(LineScanPlan plan);
    // Ends the scan once the profiles of the triggers before now are taken, and keeps them.
    // False with Error_WrongState when no scan started since the last stop.
    bool Stop();
    // Ends the scan at once and forgets it (Close, Destroy).
    void Abort();
    // The profiles so far, a row each; false with Error_WrongState before the first start,
    // Error_Internal when the thread failed.
    struct Profiles {
        int width = 0;
        int64_t rows = 0;
        uint64_t stamp_us = 0;
        PointValues points;  // rows x width x 3
    };
    bool Read(Profiles& out) const;

private:
    void Run();
    bool Wait(uint64_t trigger_us, std::unique_lock<std::mutex>& lock);

    std::mutex control_;  // one Start, Stop or Abort at a time; taken before mutex_
    mutable std::mutex mutex_;  // guards what follows
    std::condition_variable wake_;
    std::thread thread_;
    LineScanPlan plan_;
    bool started_ = false;   // profiles of a scan are kept
    bool running_ = false;   // its thread still takes profiles
    bool stopped_ = true;    // Stop was called since the last Start
    bool abort_ = false;
    uint64_t stop_us_ = std::numeric_limits<uint64_t>::max();  // world clock of a Stop
    PointValues points_;
    int64_t rows_ = 0;
    std::string failure_;    // why the thread ended early, empty when it did not
};

struct X2Camera;
// StartFixedLineScan with these options, or the camera's current ones when null: false
// with the last error set when the camera is closed, its cover blocks the view, an option
// is out of range or a scan runs.
bool StartLineScan(X2Camera& camera, const Ondo::X2::CaptureOptions* options);

// GetFixedLineScanPointMap's two forms: a new map of the program's, or the caller's map
// filled in place when it holds its own points in that size, else a new map in its place
// (the one it named stays the program's, untouched).
Ondo::PointMap LineScanPointMap(const FixedLineScanner& scanner);
bool FillLineScanPointMap(const FixedLineScanner& scanner, Ondo::PointMap& map);

}  // namespace virt
