// The X1 camera: the state that the capture engine (x1.cpp) and the device settings
// (x1_settings.cpp) share, its registry, and the limits every capture option is held to.
//
// Locking: `capture_mutex` serialises captures (and everything that reads or rewrites the
// results); the results are registered with it as their writer lock, so copies and saves
// of them take it too. `mutex` guards the small settings below it and is only ever held
// briefly. When both are needed, `capture_mutex` is taken first.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "Ondo.h"
#include "capture/option_table.h"
#include "core/error.h"
#include "core/registry.h"
#include "capture/engine.h"
#include "devices/model.h"
#include "physics/thermal_drift.h"

namespace virt {

// Results and scratch buffers of the capture engine (x1.cpp). Hidden, as the scenes they
// hold, and so is the camera that holds them.
struct __attribute__((visibility("hidden"))) CaptureState;

struct __attribute__((visibility("hidden"))) X1Camera {
    X1Camera(std::shared_ptr<DeviceEntry> device, const CameraModel& camera);
    ~X1Camera();

    const std::shared_ptr<DeviceEntry> device;
    const CameraModel camera;  // the sensor this handle captures with
    Ondo::X1 handle;           // set once, when the camera is registered

    const WriterLock capture_mutex = std::make_shared<std::mutex>();
    std::unique_ptr<CaptureState> capture;  // only touched under capture_mutex

    mutable std::mutex mutex;  // guards the members below
    bool open = false;
    std::chrono::steady_clock::time_point opened_at;  // start of the warm-up curve
    // What Capture() without arguments uses: the defaults until stored options, a
    // settings file or a user set replace them.
    Ondo::X1::CaptureOptions current_options;
    Ondo::X1::CustomTransformOptions custom_transform;
    float balance_ratio[3] = {1.0f, 1.0f, 1.0f};  // red, green, blue gains of a colour camera
};

Registry<X1Camera>& X1Cameras();

// The camera a handle names, or null with the last error set: Error_InvalidHandle when
// the handle is empty, stale or destroyed, Error_Device when its device was unplugged (a
// device plugged in again is found anew, so such a handle stays stale).
std::shared_ptr<X1Camera> FindX1(const Ondo::X1& handle);
// As FindX1, and also null with the last error set (Error_WrongState) unless the camera
// is open.
std::shared_ptr<X1Camera> FindOpenX1(const Ondo::X1& handle);

// Camera lookups shared by X1 and X2: the camera a handle of `kind` ("X1", "X2") names,
// or null with the last error set, as FindX1 and FindOpenX1 say.
template <class Camera, class Handle>
std::shared_ptr<Camera> FindCamera(const Registry<Camera>& registry, const Handle& handle, const char* kind) {
    std::shared_ptr<Camera> camera = registry.Get(handle);
    if (!camera) {
        SetErrorText(Ondo::Error_InvalidHandle, std::string("invalid ") + kind + " handle (empty, stale or destroyed)");
        return nullptr;
    }
    if (camera->device->unplugged)
        return Fail<std::shared_ptr<Camera>>(nullptr, Ondo::Error_Device,
                                             "device " + camera->device->model->serial() + " is not connected: it was unplugged, and this " +
                                                 kind + " handle with it");
    return camera;
}
template <class Camera, class Handle>
std::shared_ptr<Camera> FindOpenCamera(const Registry<Camera>& registry, const Handle& handle, const char* kind) {
    std::shared_ptr<Camera> camera = FindCamera(registry, handle, kind);
    if (!camera) return nullptr;
    std::lock_guard<std::mutex> lock(camera->mutex);
    if (!camera->open) return Fail<std::shared_ptr<Camera>>(nullptr, Ondo::Error_WrongState, "camera is not open");
    return camera;
}

// IsOpen and IsValid of a camera handle: they set no error. A handle whose device was
// unplugged is stale, as after a real disconnection.
template <class Camera, class Handle>
bool IsCameraOpen(const Registry<Camera>& registry, const Handle& handle) {
    const std::shared_ptr<Camera> camera = registry.Get(handle);
    if (!camera || camera->device->unplugged) return false;
    std::lock_guard<std::mutex> lock(camera->mutex);
    return camera->open;
}
template <class Camera, class Handle>
bool IsCameraValid(const Registry<Camera>& registry, const Handle& handle) {
    const std::shared_ptr<Camera> camera = registry.Get(handle);
    return camera && !camera->device->unplugged;
}
// Destroy of a camera handle of `kind`: the camera leaves the registry, then is closed.
// The handle is left as it is (stale): other threads may be reading the same handle
// object, and rewriting it under them would be a data race.
template <class Camera, class Handle, class Close>
void DestroyCamera(Registry<Camera>& registry, const Handle& handle, const char* kind, Close&& close) {
    const std::shared_ptr<Camera> camera = registry.Remove(handle);
    if (!camera) {
        SetErrorText(Ondo::Error_InvalidHandle, std::string("invalid ") + kind + " handle (empty, stale or destroyed)");
        return;
    }
    close(*camera);
}

// A camera (null when the lookup failed), with its results locked. The lock is released
// before the reference goes: a camera destroyed meanwhile is freed after its mutex is unlocked.
template <class Camera>
struct LockedCamera {
    std::shared_ptr<Camera> camera;
    std::unique_lock<std::mutex> lock;
    explicit LockedCamera(std::shared_ptr<Camera> found) : camera(std::move(found)) {
        if (camera) lock = std::unique_lock<std::mutex>(*camera->capture_mutex);
    }
};

// Exclusive use of a device by one open camera handle (X1 or X2), keyed by serial.
// Fails, with `error` naming the holder, while another handle holds the device; a claim
// made through a device that was unplugged since holds nothing.
bool ClaimDevice(const std::shared_ptr<DeviceEntry>& device, const std::string& holder, std::string& error);
// Gives up the claim made through this device, if it is still the one held.
void ReleaseDevice(const DeviceEntry& device);

// Open and Close of a camera handle (X1 or X2): opening claims the device for `holder` and
// starts the warm-up curve; closing waits for a running capture and gives the claim up.
template <class Camera>
bool OpenCamera(Camera& camera, const std::string& holder) {
    std::lock_guard<std::mutex> lock(camera.mutex);
    if (camera.open) return true;
    std::string busy;
    if (!ClaimDevice(camera.device, holder, busy)) return Fail(false, Ondo::Error_Busy, busy);
    camera.open = true;
    camera.opened_at = std::chrono::steady_clock::now();
    return true;
}
template <class Camera>
void CloseCamera(Camera& camera) {
    std::lock_guard<std::mutex> capturing(*camera.capture_mutex);  // lets a running capture finish
    std::lock_guard<std::mutex> lock(camera.mutex);
    if (!camera.open) return;
    camera.open = false;
    ReleaseDevice(*camera.device);
}

// Temperatures follow a first-order warm-up from ambient after Open, on the warm-up clock
// (physics/thermal_drift.h).
struct WarmUp {
    double rise_celsius;
    double time_constant_s;
};
// By CameraTempSelector: camera body, core board, FPGA core, frame grabber, sensor, sensor board.
constexpr WarmUp kCameraWarmUp[] = {{14.0, 720.0}, {19.0, 900.0}, {27.0, 600.0},
                                    {17.0, 840.0}, {15.0, 720.0}, {11.0, 960.0}};
constexpr WarmUp kProjectorWarmUp = {24.0, 480.0};
float WarmUpTemperature(const WarmUp& curve, std::chrono::steady_clock::time_point opened_at);
// The drift of a camera's measured depth, following its body's warm-up sampled at whole
// minutes: the geometry follows the heat slowly, and captures within one minute of each
// other see the same geometry (the same seed gives the same data).
ThermalDrift WarmUpDrift(std::chrono::steady_clock::time_point opened_at);

// A range query's two outputs, from the option table; false with the last error set
// when either is null.
template <class T>
bool WriteRange(T* low, T* high, const FieldLimit& limit, const char* what) {
    if (!low || !high) return Fail(false, Ondo::Error_InvalidArgument, std::string("a ") + what + " range output is null");
    *low = static_cast<T>(limit.low);
    *high = static_cast<T>(limit.high);
    return true;
}

// Steps and limits of a region of interest on this sensor.
Ondo::ROIRange RoiRangeOf(const CameraModel& camera);
// Empty when the region is valid (all zero means the whole sensor), otherwise why not:
// "ROI width 100 is not a multiple of 8".
std::string RoiProblem(const CameraModel& camera, const Ondo::ROI& roi);
// The valid region nearest to the one asked for: extents snapped to their steps and
// limits, then the corner moved so the region lies inside the sensor. The all-zero region
// (the whole sensor) stays as it is.
Ondo::ROI NearestRoi(const CameraModel& camera, const Ondo::ROI& roi);
// The region a capture covers: the whole sensor for the all-zero region.
Ondo::ROI EffectiveRoi(const CameraModel& camera, const Ondo::ROI& roi);

// Empty when a capture with these options is possible on this camera, otherwise a
// message naming the first bad option and its range (the option table's).
std::string CaptureOptionsProblem(const X1Camera& camera, const Ondo::X1::CaptureOptions& options);
// The same for X2 options on a device whose point map has the left camera's pixels.
std::string CaptureOptionsProblem(const DeviceModel& device, const CameraModel& left,
                                  const Ondo::X2::CaptureOptions& options);

// Empty when nothing stands in the camera's light path, otherwise why: a protective cover
// that is not fully open covers every optic of its device.
std::string CoverProblem(const DeviceModel& device);

// Empty when a custom transformation can be used, otherwise why not; the setter and the
// setting files hold it to the same rules.
std::string CustomTransformProblem(const Ondo::X1::CustomTransformOptions& transform);
std::string CustomTransformProblem(const Ondo::X2::CustomTransformOptions& transform);

// What a capture reads of the camera (X1 or X2), copied under its lock so that a setter
// running meanwhile cannot tear it; the caller holds capture_mutex.
template <class Camera>
struct CaptureInputs {
    decltype(Camera::current_options) options;  // `given`, or the camera's current options
    decltype(Camera::custom_transform) custom;
    float balance[3];
    std::chrono::steady_clock::time_point opened_at;
};
// False with the last error set when the camera was closed before the capture began.
template <class Camera, class Options>
bool ReadCaptureInputs(Camera& camera, const Options* given, CaptureInputs<Camera>& inputs) {
    std::lock_guard<std::mutex> lock(camera.mutex);
    if (!camera.open) return Fail(false, Ondo::Error_WrongState, "camera is not open: it was closed before the capture began");
    inputs.options = given ? *given : camera.current_options;
    inputs.custom = camera.custom_transform;
    std::copy(camera.balance_ratio, camera.balance_ratio + 3, inputs.balance);
    inputs.opened_at = camera.opened_at;
    return true;
}

// The part of TrialCapture that X1 and X2 share: the options checked with the trial's
// region, then `expose(trial, balance)` run under the capture lock with a copy of the
// camera's white balance.
template <class Camera, class Options, class Expose>
bool RunTrial(Camera& camera, Options trial, const Ondo::ROI& roi, std::string& error, Expose&& expose) {
    trial.roi = roi;
    error = CaptureOptionsProblem(camera, trial);
    if (!error.empty()) return false;
    std::lock_guard<std::mutex> capturing(*camera.capture_mutex);
    float balance[3];
    {
        std::lock_guard<std::mutex> lock(camera.mutex);
        std::copy(camera.balance_ratio, camera.balance_ratio + 3, balance);
    }
    expose(static_cast<const Options&>(trial), static_cast<const float*>(balance));
    return true;
}

// Renders the region (all zero = the whole sensor) with the options, without touching
// the camera's results; takes capture_mutex itself. False with `error` set when the
// options or the region are not acceptable.
bool TrialCapture(X1Camera& camera, const Ondo::X1::CaptureOptions& options, const Ondo::ROI& roi,
                  TrialStatistics& statistics, std::string& error);

}  // namespace virt
