// The device catalog: the built-in default and the JSON config that replaces it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devices/model.h"

namespace virt {

using Catalog = std::vector<std::shared_ptr<const DeviceModel>>;

// What SystemInit finds when nothing else is configured: a single-camera USB device
// and a dual-camera GigE device with a colour camera and a protective cover.
Catalog DefaultCatalog();

// A whole config document ({"devices": [...]}), validated before anything is returned.
// On failure `error` names the source and the field: "<source>: devices[1].name: ...".
struct CatalogParse {
    Catalog devices;
    std::string error;
};
CatalogParse ParseCatalog(const std::string& text, const std::string& source);

// One device object of the "devices" array; its serial number must not be in `existing`.
struct DeviceParse {
    std::shared_ptr<const DeviceModel> device;
    std::string error;
};
DeviceParse ParseDevice(const std::string& text, const Catalog& existing, const std::string& source);

// A camera-convention pose (z toward `target`, image up along `up`) at `position`.
Pose LookAt(const Eigen::Vector3d& position, const Eigen::Vector3d& target, const Eigen::Vector3d& up);

}  // namespace virt
