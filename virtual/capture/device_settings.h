// Settings a real device keeps in itself while the process runs, whichever handle (X1 or
// X2) talks to it: user sets, bandwidth and the protective cover. Kept per serial number,
// so they outlive handles and SDK restarts; a reset of the virtual world clears them.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "Ondo.h"
#include "devices/model.h"

namespace virt {

// The capture options of a user set, as each kind of handle stores them.
struct UserSet {
    std::string name;
    Ondo::X1::CaptureOptions x1_options;
    Ondo::X2::CaptureOptions x2_options;
};

// The cover moves at a constant speed between closed (0) and open (1); its position
// is worked out from the time the last movement started.
class ProtectiveCover {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double kTravelSeconds = 1.2;  // a full stroke

    ProtectiveCover() : start_(Clock::now()) {}
    Ondo::ProtectiveCoverStatus Status(Clock::time_point now) const;
    // Starts toward open (+1) or closed (-1) from wherever the cover is; returns when
    // the movement will be over.
    Clock::time_point Move(int direction, Clock::time_point now);

private:
    double Position(Clock::time_point now) const;
    double start_position_ = 0.0;  // closed at power-up
    int direction_ = 0;
    Clock::time_point start_;
};

struct DeviceSettings {
    static constexpr int kUserSets = 4;        // 0 is the read-only default
    static constexpr int kFirstWritableSet = 1;

    DeviceSettings();

    std::mutex mutex;  // guards everything below
    std::array<UserSet, kUserSets> user_sets;
    int current_user_set = kFirstWritableSet;
    float bandwidth = 1.0f;  // fraction of the GigE link
    // The device clock (microseconds) reads DeviceClockUs() less this; ResetTimestamp moves it.
    uint64_t clock_zero_us = 0;
    uint64_t last_timestamp_us = 0;  // what it last read, so that it never runs back
    ProtectiveCover cover;
};

// The settings of the device with this model's serial number, made on first use.
std::shared_ptr<DeviceSettings> SettingsOf(const DeviceModel& device);

// What the device's clock read at `world_us` of the world's clock (DeviceClockUs()): what
// GetTimestamp reads, and the stamp of what the device measures then.
uint64_t DeviceTimeAt(const DeviceModel& device, uint64_t world_us);

// Commands on these settings, the same through an X1 or an X2 handle; each returns false
// with the last error set when it cannot be done.
// Empty when the device can use this share of its link, otherwise why not.
std::string BandwidthProblem(const DeviceModel& device, double fraction);
bool SetBandwidth(const DeviceModel& device, DeviceSettings& settings, float fraction);
// Starts the cover toward `direction` (+1 open, -1 closed); a blocking call waits for it
// and fails if another command turned it around meanwhile.
bool MoveCover(const DeviceModel& device, DeviceSettings& settings, int direction, bool wait);
bool CoverStatus(const DeviceModel& device, DeviceSettings& settings, Ondo::ProtectiveCoverStatus& status);
bool UserSetIndex(int index);
bool CurrentUserSet(DeviceSettings& settings, int& index);
bool NameUserSet(DeviceSettings& settings, int index, const char* name);
// Writes at most kUserSetNameMax bytes and a NUL.
bool UserSetName(DeviceSettings& settings, int index, char* name);

}  // namespace virt
