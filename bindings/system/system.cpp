// System functions, Device and DeviceInfo.
#include <tuple>
#include <vector>

#include "convert.h"
#include "registration.h"

namespace pyondo {

namespace {

// Capacity of the listing buffer handed to the SDK.
constexpr size_t kListCapacity = 16;

// The SDK may report more devices than it could write: the first 16 entries are the
// handles it wrote, the rest empty handles. Entries past the buffer are never read.
std::vector<Ondo::Device> list_devices(Ondo::SystemListDeviceType::Enum filter, int* status) {
    // The slots start out default-constructed, so a slot the SDK leaves unwritten still holds a
    // defined Device.
    std::array<Ondo::Device, kListCapacity> buffer{};
    // Starting at 0 means a call that reports nothing gives an empty list.
    size_t count = 0;
    *status = Ondo::SystemListDevices(buffer.data(), kListCapacity, &count, filter);
    // Only what fits the buffer is copied, and the resize then restores the reported length. With
    // count 20, 16 handles are copied and 4 default-constructed ones are appended; with count 3,
    // three are copied and the resize changes nothing. Without the min, the copy would run past
    // the end of the buffer.
    std::vector<Ondo::Device> devices(buffer.begin(), buffer.begin() + std::min(count, kListCapacity));
    devices.resize(count);
    return devices;
}

}  // namespace

// DeviceInfo is registered before Device because GetDeviceInfo returns one: pybind11 writes the
// signature text when the method is defined, and can name the Python class only if it is already
// known.
void register_device_classes(py::module_& m) {
    using Ondo::DeviceInfo;
    // Enumeration fields are returned by reference: the member refers to the field and
    // keeps its DeviceInfo alive.
    py::class_<DeviceInfo>(m, "DeviceInfo")
        .def_property_readonly("name", [](const DeviceInfo& info) { return field_text(info.name); })
        .def_property_readonly("sn", [](const DeviceInfo& info) { return field_text(info.sn); })
        .def_property_readonly("factroydate", [](const DeviceInfo& info) { return field_text(info.factroydate); })
        .def_property_readonly("port", [](const DeviceInfo& info) { return field_text(info.port); })
        .def_readonly("type", &DeviceInfo::type)
        .def_readonly("cameraid", &DeviceInfo::cameraid)
        .def_readonly("boardmodel", &DeviceInfo::boardmodel)
        .def_readonly("support_x2", &DeviceInfo::support_x2)
        .def_readonly("support_color", &DeviceInfo::support_color)
        .def_readonly("workingdist_near_mm", &DeviceInfo::workingdist_near_mm)
        .def_readonly("workingdist_far_mm", &DeviceInfo::workingdist_far_mm)
        .def_readonly("support_x1", &DeviceInfo::support_x1)
        .def_readonly("support_capture_mode", &DeviceInfo::support_capture_mode)
        .def_readonly("support_protective_cover", &DeviceInfo::support_protective_cover)
        .def_readonly("support_extra", &DeviceInfo::support_extra)
        .def("__repr__", [](py::handle self) { return record_repr(self); });

    using Ondo::Device;
    // SDK methods that fill output pointers are wrapped in lambdas that return those values, since
    // Python has no way to pass a pointer to be filled. The others are bound directly.
    py::class_<Device>(m, "Device")
        .def_static("Destroy", &Device::Destroy, release_gil())
        .def("IsValid", &Device::IsValid, release_gil())
        .def("Print", &Device::Print, release_gil())
        .def("GetDeviceInfo", [](Device& device) {
            // Zeroed first, so the record has defined contents even when the call fails. Failure
            // does not raise: the caller must look at the first item of the pair.
            DeviceInfo info{};
            const bool ok = device.GetDeviceInfo(&info);
            return std::make_pair(ok, info);
        }, release_gil())
        .def("IsFirmwareMatch", &Device::IsFirmwareMatch, release_gil())
        .def("SetNetworkConfig", [](Device& device, Ondo::NetworkDevice part, Ondo::NetworkType type,
                                    const char* address, const char* netmask, const char* gateway) {
            // The SDK's 0 becomes True and every other status becomes False, so Python does not
            // see the status number itself.
            return device.SetNetworkConfig(part, type, address, netmask, gateway) == 0;
        }, release_gil())
        .def("GetNetworkConfig", [](Device& device, Ondo::NetworkDevice part) {
            Ondo::NetworkType type = Ondo::NetworkType_DHCP;
            std::array<char, 16> address{}, netmask{}, gateway{};
            int prefix_length = 0;
            {
                // The lock is dropped only for the SDK call. The inner scope ends before the
                // result tuple is built, so that step runs with the lock held again.
                py::gil_scoped_release unlocked;
                device.GetNetworkConfig(part, &type, address.data(), netmask.data(), gateway.data(), &prefix_length);
            }
            return std::make_tuple(type, buffer_bytes(address), buffer_bytes(netmask), buffer_bytes(gateway),
                                   prefix_length);
        })
        .def("AutoConfigureNetwork", &Device::AutoConfigureNetwork, release_gil());
}

void register_device_listing(py::module_& m) {
    m.def("SystemListDeviceTypeToString", [](Ondo::SystemListDeviceType::Enum filter) {
        return copy_text(Ondo::SystemListDeviceType::ToString(filter));
    }, release_gil());
    m.def("SystemListDevices", [](Ondo::SystemListDeviceType::Enum filter) {
        int status = 0;
        std::vector<Ondo::Device> devices = list_devices(filter, &status);
        // The status travels with the list instead of raising, so a caller has to check it before
        // relying on the devices.
        return std::make_pair(status, std::move(devices));
    }, release_gil());
}

void register_system_lifecycle(py::module_& m) {
    m.def("SystemInit", &Ondo::SystemInit, release_gil(), "Initialize system.");
    m.def("SystemIsInited", &Ondo::SystemIsInited, release_gil(), "System Is Inited?");
    m.def("SystemShutdown", &Ondo::SystemShutdown, release_gil(), "Shut down the system.");
    // The argument name is part of the Python interface: callers may write serialNumber=..., and
    // renaming it would break them.
    m.def("SystemFindDevice", &Ondo::SystemFindDevice, py::arg("serialNumber"), release_gil(),
          "Find the device with serial number.");
}

}  // namespace pyondo
