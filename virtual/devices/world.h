// The devices of the virtual world as ondo_virtual changes them. Each function returns
// an empty string on success, otherwise why nothing changed.
#pragma once

#include <cstdint>
#include <string>

namespace virt {

// Replaces the catalog from the next SystemInit on (a running SDK keeps its devices).
// Run-time changes take precedence over ONDO_VIRTUAL_CONFIG until the next reset.
std::string LoadConfig(const std::string& document);
void UseDefaultCatalog();

// Plugged in, or removed, at once when the SDK is started; always in the catalog.
std::string AddDevice(const std::string& device_object);
std::string RemoveDevice(const std::string& serial);

// An unplugged device leaves the listings; its handles fail with Error_Device until it
// is plugged in again. The state survives SystemShutdown and SystemInit.
std::string SetUnplugged(const std::string& serial, bool unplugged);

// Whether the catalog has a device with this serial number.
bool InCatalog(const std::string& serial);

// Sets the clock of a catalog device to read `microseconds` now; it runs on from there
// (unsigned, so a value near 2^64 wraps). Kept with the device's settings.
std::string SetDeviceClock(const std::string& serial, uint64_t microseconds);
// Makes every device's clock (and the conveyor it moves) run `rate` times as fast as real
// time from now on, 0 (standing still) to 1e6; a reset restores 1.
std::string SetClockRate(double rate);

// Raw bytes (at most 32, no NUL needed) for a text field of DeviceInfo: name, sn,
// factroydate or port. Takes effect at the next SystemInit.
std::string SetInfoText(const std::string& serial, const std::string& field, const std::string& bytes);

}  // namespace virt
