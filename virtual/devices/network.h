// IPv4 settings of GigE device parts: validation as a device does it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/model.h"

namespace virt {

// Strict dotted quad: four decimal numbers 0-255, no leading zeros, nothing else.
std::optional<uint32_t> ParseIPv4(const char* text);
std::string FormatIPv4(uint32_t address);

// Prefix length of a contiguous netmask ("255.255.255.0" gives 24), or -1.
int PrefixLength(const std::string& netmask);

// Empty when a STATIC setting is one a device accepts, otherwise why not: a host
// address (not the network, broadcast, loopback, multicast or zero address) with a
// contiguous netmask of /1 to /30 and a gateway inside the subnet.
std::string CheckStaticSetting(const char* address, const char* netmask, const char* gateway);

// The parts of a device that have network settings: the light machine and each
// camera of a GigE device; none for a USB device.
std::vector<Ondo::NetworkDevice> NetworkParts(const DeviceModel& model);
const char* PartName(Ondo::NetworkDevice part);

}  // namespace virt
