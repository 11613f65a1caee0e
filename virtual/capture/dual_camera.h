// The X2 camera: both stereo cameras of a device with its projector, and its registry.
// Locking as for the X1 camera (camera.h): `capture_mutex` first, `mutex` briefly; a line
// scan's own locks come after `mutex`.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "Ondo.h"
#include "capture/camera.h"
#include "capture/line_scan.h"
#include "core/registry.h"
#include "devices/model.h"

namespace virt {

// Views and results of the capture engine (x2.cpp). Hidden, as the scenes they hold, and
// so is the camera that holds them.
struct __attribute__((visibility("hidden"))) DualCaptureState;

struct __attribute__((visibility("hidden"))) X2Camera {
    X2Camera(std::shared_ptr<DeviceEntry> device, const CameraModel& left, const CameraModel& right,
             const CameraModel* extra);
    ~X2Camera();

    const std::shared_ptr<DeviceEntry> device;
    const CameraModel left, right;  // the stereo pair
    const bool has_extra;
    const CameraModel extra;  // a third camera for images only, when has_extra
    Ondo::X2 handle;          // set once, when the camera is registered

    const WriterLock capture_mutex = std::make_shared<std::mutex>();
    std::unique_ptr<DualCaptureState> capture;  // only touched under capture_mutex

    mutable std::mutex mutex;  // guards the members below
    bool open = false;
    std::chrono::steady_clock::time_point opened_at;  // start of the warm-up curve
    // What Capture() without arguments uses.
    Ondo::X2::CaptureOptions current_options;
    Ondo::X2::CustomTransformOptions custom_transform;
    float balance_ratio[3] = {1.0f, 1.0f, 1.0f};  // red, green, blue gains of a colour extra camera

    FixedLineScanner line_scanner;  // last, so it stops before the rest goes
};

Registry<X2Camera>& X2Cameras();

// CaptureOptionsProblem (camera.h) for this device's stereo pair.
std::string CaptureOptionsProblem(const X2Camera& camera, const Ondo::X2::CaptureOptions& options);

// As X1's TrialCapture (camera.h): the left camera measures against the right one.
bool TrialCapture(X2Camera& camera, const Ondo::X2::CaptureOptions& options, const Ondo::ROI& roi,
                  TrialStatistics& statistics, std::string& error);

}  // namespace virt
