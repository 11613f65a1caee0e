// The X2 camera: both stereo cameras of a device with its projector, and its registry.
// Locking as for the X1 camera (camera.h): `capture_mutex` first, `mutex` briefly.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "Ondo.h"
#include "capture/camera.h"
#include "core/registry.h"
#include "devices/model.h"

namespace virt {

struct X2Camera {
    X2Camera(std::shared_ptr<DeviceEntry> device, const CameraModel& left, const CameraModel& right)
        : device(std::move(device)), left(left), right(right) {}

    const std::shared_ptr<DeviceEntry> device;
    const CameraModel left, right;  // the stereo pair; an extra camera is the device model's
    Ondo::X2 handle;                // set once, when the camera is registered

    const WriterLock capture_mutex = std::make_shared<std::mutex>();

    mutable std::mutex mutex;  // guards the members below
    bool open = false;
    std::chrono::steady_clock::time_point opened_at;  // start of the warm-up curve
    Ondo::X2::CustomTransformOptions custom_transform;
};

Registry<X2Camera>& X2Cameras();

}  // namespace virt
