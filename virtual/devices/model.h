// What the virtual SDK knows about a device: its catalog entry (the hardware) and
// the state a real device keeps while the process runs.
#pragma once

#include <Eigen/Core>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Ondo.h"

namespace virt {

// Poses are 4 x 4 rigid transforms in millimetres: `a_from_b` maps coordinates in
// frame b to frame a. Camera and projector frames follow the pinhole convention:
// x right, y down, z forward along the optical axis.
using Pose = Eigen::Matrix4d;

struct CameraModel {
    Ondo::CameraID id = Ondo::CameraID_Left;  // CameraID_Left, CameraID_Right or CameraID_Extra
    int width = 0;
    int height = 0;
    double fx = 0, fy = 0, cx = 0, cy = 0;
    double distortion[5] = {0, 0, 0, 0, 0};  // k1 k2 p1 p2 k3
    Pose device_from_camera = Pose::Identity();
    bool colour = false;  // BGR8 images; Mono8 otherwise
};

struct ProjectorModel {
    Pose device_from_projector = Pose::Identity();
    double horizontal_fov_deg = 60.0;
    double vertical_fov_deg = 45.0;
    // How finely its fringes are decoded: the disparity noise, in camera pixels, at the
    // reference contrast with one scan in the normal mode.
    double phase_noise_px = 0.02;
};

// Network settings of one part of a GigE device, as the device stores them. The texts
// are dotted quads; a DHCP part that has no lease yet has empty texts.
struct NetworkSetting {
    Ondo::NetworkDevice part = Ondo::NetworkDevice_LightMachine;
    Ondo::NetworkType type = Ondo::NetworkType_DHCP;
    std::string address, netmask, gateway;
};

struct ReplaySource;  // devices/replay.h

struct DeviceModel {
    Ondo::DeviceInfo info{};  // as GetDeviceInfo reports it
    std::string firmware_version;
    bool firmware_match = true;
    std::vector<CameraModel> cameras;  // the ones the device has, by id
    ProjectorModel projector;
    Pose world_from_device = Pose::Identity();
    std::vector<NetworkSetting> network;  // one per part of a GigE device, empty for USB
    std::shared_ptr<const ReplaySource> replay;  // set: captures play a recording back

    // Bounded: a field filled to its last byte has no NUL.
    std::string serial() const { return std::string(info.sn, strnlen(info.sn, sizeof info.sn)); }
    std::string name() const { return std::string(info.name, strnlen(info.name, sizeof info.name)); }
    const CameraModel* Camera(Ondo::CameraID id) const {
        for (const CameraModel& camera : cameras)
            if (camera.id == id) return &camera;
        return nullptr;
    }
};

// A device as the SDK sees it while started.
struct DeviceEntry {
    std::shared_ptr<const DeviceModel> model;
    std::atomic<bool> unplugged{false};
};

// The device a handle names, or null (with the last error set) when the handle is
// empty, stale, destroyed or the SDK is not started.
std::shared_ptr<DeviceEntry> FindDevice(const Ondo::Device& device);

}  // namespace virt
