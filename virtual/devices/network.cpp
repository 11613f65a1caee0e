/*
 * Turns IPv4 text into 32-bit numbers with the first octet on top, so that subnet rules become bit
 * operations, and works out which parts of a device carry network settings. CheckStaticSetting is
 * the centre: it parses address, netmask and gateway with ParseIPv4, takes the shape of the mask
 * from PrefixLength, and gives back the first broken rule as text. NetworkParts and PartName work
 * apart from it, on the device model and its part identifiers. Nothing here keeps state between
 * calls.
 */
#include "devices/network.h"

#include <cstdio>

namespace virt {

std::optional<uint32_t> ParseIPv4(const char* text) {
    if (!text) return std::nullopt;
    uint32_t address = 0;
    const char* p = text;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0 && *p++ != '.') return std::nullopt;
        if (*p < '0' || *p > '9') return std::nullopt;
        if (*p == '0' && p[1] >= '0' && p[1] <= '9') return std::nullopt;  // "010" is ambiguous
        unsigned value = 0;
        int digits = 0;
        // Stopping after four digits keeps value at 9999 or less, so it cannot overflow. Leading
        // zeros are already refused, so a fourth digit makes it at least 1000 and the range test
        // below rejects it.
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(*p++ - '0');
            ++digits;
        }
        if (value > 255) return std::nullopt;
        address = (address << 8) | value;
    }
    if (*p != '\0') return std::nullopt;
    return address;
}

std::string FormatIPv4(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 255u, (address >> 8) & 255u,
                  address & 255u);
    return text;
}

int PrefixLength(const std::string& netmask) {
    const std::optional<uint32_t> mask = ParseIPv4(netmask.c_str());
    if (!mask) return -1;
    const uint32_t inverted = ~*mask;
    if ((inverted & (inverted + 1)) != 0) return -1;  // ones must be contiguous from the top
    int length = 0;
    for (uint32_t bit = 0x80000000u; bit != 0 && (*mask & bit); bit >>= 1) ++length;
    return length;
}

std::string CheckStaticSetting(const char* address, const char* netmask, const char* gateway) {
    auto quote = [](const char* text) { return text ? "\"" + std::string(text) + "\"" : std::string("null"); };
    const std::optional<uint32_t> host = ParseIPv4(address);
    if (!host) return "address " + quote(address) + " is not a dotted-quad IPv4 address";
    const std::optional<uint32_t> mask = ParseIPv4(netmask);
    if (!mask) return "netmask " + quote(netmask) + " is not a dotted-quad IPv4 address";
    // ParseIPv4 has refused a null netmask by now, so the conversion to std::string is valid.
    const int prefix = PrefixLength(netmask);
    if (prefix < 0) return "netmask " + quote(netmask) + " is not contiguous";
    if (prefix < 1 || prefix > 30) return "netmask " + quote(netmask) + " leaves no room for hosts and a gateway";
    const std::optional<uint32_t> router = ParseIPv4(gateway);
    if (!router) return "gateway " + quote(gateway) + " is not a dotted-quad IPv4 address";

    const uint32_t first_octet = *host >> 24;
    if (first_octet == 0 || first_octet == 127 || first_octet >= 224)
        return "address " + quote(address) + " is not a unicast host address";
    const uint32_t network = *host & *mask;
    const uint32_t broadcast = network | ~*mask;
    if (*host == network) return "address " + quote(address) + " is the network address of its subnet";
    if (*host == broadcast) return "address " + quote(address) + " is the broadcast address of its subnet";
    if ((*router & *mask) != network) return "gateway " + quote(gateway) + " is outside the subnet of the address";
    if (*router == network || *router == broadcast)
        return "gateway " + quote(gateway) + " is not a host address of the subnet";
    if (*router == *host) return "gateway " + quote(gateway) + " is the address itself";
    return {};
}

std::vector<Ondo::NetworkDevice> NetworkParts(const DeviceModel& model) {
    if (model.info.type != Ondo::PortType_GIGE) return {};
    std::vector<Ondo::NetworkDevice> parts{Ondo::NetworkDevice_LightMachine};
    // This list fixes the order of the result, whatever the order of model.cameras.
    for (Ondo::CameraID id : {Ondo::CameraID_Left, Ondo::CameraID_Right, Ondo::CameraID_Extra}) {
        if (!model.Camera(id)) continue;
        parts.push_back(id == Ondo::CameraID_Left    ? Ondo::NetworkDevice_LeftCamera
                        : id == Ondo::CameraID_Right ? Ondo::NetworkDevice_RightCamera
                                                     : Ondo::NetworkDevice_ExtraCamera);
    }
    return parts;
}

const char* PartName(Ondo::NetworkDevice part) {
    switch (part) {
        case Ondo::NetworkDevice_LightMachine: return "LightMachine";
        case Ondo::NetworkDevice_LeftCamera: return "LeftCamera";
        case Ondo::NetworkDevice_RightCamera: return "RightCamera";
        case Ondo::NetworkDevice_ExtraCamera: return "ExtraCamera";
    }
    return "unknown part";
}

}  // namespace virt
