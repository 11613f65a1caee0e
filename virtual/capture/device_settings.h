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

struct UserSet {
    std::string name;
    Ondo::X1::CaptureOptions options;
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

}  // namespace virt
