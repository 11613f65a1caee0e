// Devices and discovery.
#include "core/stub.h"

namespace Ondo {

void Device::Destroy(Device device)
    OV_NOT_IMPLEMENTED_VOID("Ondo::Device::Destroy", device)
bool Device::IsValid() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::Device::IsValid")
void Device::Print() const
    OV_NOT_IMPLEMENTED_VOID("Ondo::Device::Print")
bool Device::GetDeviceInfo(DeviceInfo* info)
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::Device::GetDeviceInfo", info)
bool Device::IsFirmwareMatch()
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::Device::IsFirmwareMatch")
int Device::SetNetworkConfig(NetworkDevice part, NetworkType type, const char* address, const char* netmask, const char* gateway)
    OV_NOT_IMPLEMENTED(int, Error_NotImplemented, "Ondo::Device::SetNetworkConfig", part, type, address, netmask, gateway)
int Device::GetNetworkConfig(NetworkDevice part, NetworkType* type, char* address, char* netmask, char* gateway, int* prefix_length)
    OV_NOT_IMPLEMENTED(int, Error_NotImplemented, "Ondo::Device::GetNetworkConfig", part, type, address, netmask, gateway, prefix_length)
int Device::AutoConfigureNetwork()
    OV_NOT_IMPLEMENTED(int, -Error_NotImplemented, "Ondo::Device::AutoConfigureNetwork")

int SystemListDevices(Device* devices, size_t capacity, size_t* count, SystemListDeviceType::Enum filter)
    OV_NOT_IMPLEMENTED(int, Error_NotImplemented, "Ondo::SystemListDevices", devices, capacity, count, filter)
Device SystemFindDevice(const char* serial_number)
    OV_NOT_IMPLEMENTED(Device, Device{}, "Ondo::SystemFindDevice", serial_number)

}  // namespace Ondo
