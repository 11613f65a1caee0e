#include "capture/device_settings.h"

#include <algorithm>
#include <map>

#include "core/hooks.h"

namespace virt {
namespace {

std::mutex settings_mutex;
std::map<std::string, std::shared_ptr<DeviceSettings>> settings_by_serial;

const ResetHook forget_settings([] {
    std::lock_guard<std::mutex> lock(settings_mutex);
    settings_by_serial.clear();
});

}  // namespace

double ProtectiveCover::Position(Clock::time_point now) const {
    const double seconds = std::chrono::duration<double>(now - start_).count();
    return std::clamp(start_position_ + direction_ * seconds / kTravelSeconds, 0.0, 1.0);
}

Ondo::ProtectiveCoverStatus ProtectiveCover::Status(Clock::time_point now) const {
    const double position = Position(now);
    if (direction_ > 0 && position < 1.0) return Ondo::ProtectiveCoverStatus_Opening;
    if (direction_ < 0 && position > 0.0) return Ondo::ProtectiveCoverStatus_Closing;
    return position >= 1.0 ? Ondo::ProtectiveCoverStatus_Open : Ondo::ProtectiveCoverStatus_Closed;
}

ProtectiveCover::Clock::time_point ProtectiveCover::Move(int direction, Clock::time_point now) {
    start_position_ = Position(now);
    direction_ = direction;
    start_ = now;
    const double target = direction > 0 ? 1.0 : 0.0;
    const double seconds = std::abs(target - start_position_) * kTravelSeconds;
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

DeviceSettings::DeviceSettings() {
    user_sets[0].name = "Default";
    for (int index = kFirstWritableSet; index < kUserSets; ++index)
        user_sets[index].name = "UserSet" + std::to_string(index);
}

std::shared_ptr<DeviceSettings> SettingsOf(const DeviceModel& device) {
    std::lock_guard<std::mutex> lock(settings_mutex);
    std::shared_ptr<DeviceSettings>& settings = settings_by_serial[device.serial()];
    if (!settings) settings = std::make_shared<DeviceSettings>();
    return settings;
}

}  // namespace virt
