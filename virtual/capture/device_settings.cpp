/*
 * Keeps one settings object per serial number in a map and runs the commands that read and change
 * it. A lookup holds the map's lock just long enough to find or make the entry and returns shared
 * ownership; the command then takes the lock inside the entry, so a slow command on one device
 * does not hold up another. Arguments are checked before that second lock, and a refusal comes
 * back as a message or as false through Fail.
 */
#include "capture/device_settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "physics/scene.h"
#include "core/error.h"
#include "core/hooks.h"
#include "devices/world.h"

namespace virt {
namespace {

std::mutex settings_mutex;
std::map<std::string, std::shared_ptr<DeviceSettings>> settings_by_serial;

// Only the map lets go of its entries here: a caller that still holds a shared pointer goes on
// with the old settings, while the next lookup makes fresh ones.
const ResetHook forget_settings([] {
    std::lock_guard<std::mutex> lock(settings_mutex);
    settings_by_serial.clear();
});

}  // namespace

// Linear in time and clamped, so any time after arrival reads the end stop. From closed with
// direction +1, 0.6 s gives 0.6 / 1.2 = 0.5 and 3 s gives 1. Direction 0, before the first
// command, stays at the start position.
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
    // Must come first: Position() still needs the old direction and start time, which the next two
    // lines overwrite.
    start_position_ = Position(now);
    direction_ = direction;
    start_ = now;
    const double target = direction > 0 ? 1.0 : 0.0;
    // Only the remaining way counts: from 0.25 it is 0.75 * 1.2 = 0.9 s toward open and 0.3 s
    // toward closed.
    const double seconds = std::abs(target - start_position_) * kTravelSeconds;
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

DeviceSettings::DeviceSettings() {
    user_sets[0].name = "Default";
    for (int index = kFirstWritableSet; index < kUserSets; ++index)
        user_sets[index].name = "UserSet" + std::to_string(index);
}

namespace {
std::shared_ptr<DeviceSettings> settings_of(const std::string& serial) {
    std::lock_guard<std::mutex> lock(settings_mutex);
    // A new serial gets a null pointer from operator[], filled under the same lock, so two first
    // callers share one object.
    std::shared_ptr<DeviceSettings>& settings = settings_by_serial[serial];
    if (!settings) settings = std::make_shared<DeviceSettings>();
    return settings;
}
}  // namespace

std::shared_ptr<DeviceSettings> SettingsOf(const DeviceModel& device) { return settings_of(device.serial()); }

uint64_t DeviceTimeAt(const DeviceModel& device, uint64_t world_us) {
    const std::shared_ptr<DeviceSettings> settings = SettingsOf(device);
    std::lock_guard<std::mutex> lock(settings->mutex);
    return world_us - settings->clock_zero_us;
}

std::string SetClockRate(double rate) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(rate >= 0 && rate <= 1e6)) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", rate);
        return std::string("clock rate ") + text + " is outside 0..1e6";
    }
    SetDeviceClockRate(rate);
    return {};
}

std::string SetDeviceClock(const std::string& serial, uint64_t microseconds) {
    // Checked first because settings_of() would make an entry for any string.
    if (!InCatalog(serial)) return "no device with serial number \"" + serial + "\"";
    const std::shared_ptr<DeviceSettings> settings = settings_of(serial);
    std::lock_guard<std::mutex> lock(settings->mutex);
    // The zero point may wrap around and still works, as DeviceTimeAt() wraps back: setting 500 at
    // world time 100 stores 2^64 - 400, and at 150 the clock reads 550.
    settings->clock_zero_us = DeviceClockUs() - microseconds;
    settings->last_timestamp_us = microseconds;
    return {};
}

namespace {

bool has_cover(const DeviceModel& device) {
    if (device.info.support_protective_cover) return true;
    return Fail(false, Ondo::Error_NotSupported, "device " + device.serial() + " has no protective cover");
}

}  // namespace

std::string BandwidthProblem(const DeviceModel& device, double fraction) {
    if (device.info.type != Ondo::PortType_GIGE)
        return "bandwidth applies to GigE devices only; " + device.serial() + " is connected by USB";
    if (!(fraction > 0.0 && fraction <= 1.0))
        return "bandwidth " + std::to_string(fraction) + " is outside (0, 1] of the link";
    return {};
}

bool SetBandwidth(const DeviceModel& device, DeviceSettings& settings, float fraction) {
    if (const std::string problem = BandwidthProblem(device, fraction); !problem.empty())
        return Fail(false, device.info.type == Ondo::PortType_GIGE ? Ondo::Error_InvalidArgument : Ondo::Error_NotSupported,
                    problem);
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.bandwidth = fraction;
    return true;
}

bool MoveCover(const DeviceModel& device, DeviceSettings& settings, int direction, bool wait) {
    using Clock = ProtectiveCover::Clock;
    if (!has_cover(device)) return false;
    Clock::time_point done;
    {
        // Locked for the start only; holding the lock through the sleep would block the very
        // command that can turn the cover around.
        std::lock_guard<std::mutex> lock(settings.mutex);
        done = settings.cover.Move(direction, Clock::now());
    }
    if (!wait) return true;
    std::this_thread::sleep_until(done);
    const Ondo::ProtectiveCoverStatus wanted =
        direction > 0 ? Ondo::ProtectiveCoverStatus_Open : Ondo::ProtectiveCoverStatus_Closed;
    std::lock_guard<std::mutex> lock(settings.mutex);
    if (settings.cover.Status(std::max(done, Clock::now())) == wanted) return true;
    return Fail(false, Ondo::Error_Busy, "the protective cover was sent the other way before it arrived");
}

bool CoverStatus(const DeviceModel& device, DeviceSettings& settings, Ondo::ProtectiveCoverStatus& status) {
    if (!has_cover(device)) return false;
    std::lock_guard<std::mutex> lock(settings.mutex);
    status = settings.cover.Status(ProtectiveCover::Clock::now());
    return true;
}

bool UserSetIndex(int index) {
    if (index >= 0 && index < DeviceSettings::kUserSets) return true;
    return Fail(false, Ondo::Error_InvalidArgument,
                "user set " + std::to_string(index) + " does not exist (0 to " +
                    std::to_string(DeviceSettings::kUserSets - 1) + ")");
}

bool CurrentUserSet(DeviceSettings& settings, int& index) {
    std::lock_guard<std::mutex> lock(settings.mutex);
    index = settings.current_user_set;
    return true;
}

bool NameUserSet(DeviceSettings& settings, int index, const char* name) {
    if (!UserSetIndex(index)) return false;
    if (!name) return Fail(false, Ondo::Error_InvalidArgument, "the user-set name is null");
    if (index < DeviceSettings::kFirstWritableSet)
        return Fail(false, Ondo::Error_InvalidArgument, "user set 0 (Default) is read-only");
    // Looks at one byte more than the limit: enough to tell a name of exactly the limit from a
    // longer one, without running on through an unterminated buffer.
    const size_t length = strnlen(name, Ondo::kUserSetNameMax + 1);
    if (length > static_cast<size_t>(Ondo::kUserSetNameMax))
        return Fail(false, Ondo::Error_InvalidArgument,
                    "a user-set name has at most " + std::to_string(Ondo::kUserSetNameMax) + " bytes");
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.user_sets[index].name.assign(name, length);
    return true;
}

bool UserSetName(DeviceSettings& settings, int index, char* name) {
    if (!UserSetIndex(index)) return false;
    if (!name) return Fail(false, Ondo::Error_InvalidArgument, "the user-set name output is null");
    std::lock_guard<std::mutex> lock(settings.mutex);
    const std::string& stored = settings.user_sets[index].name;
    // The caller's buffer needs room for kUserSetNameMax bytes plus the NUL; the minimum keeps the
    // copy within that whatever is stored.
    const size_t length = std::min(stored.size(), static_cast<size_t>(Ondo::kUserSetNameMax));
    std::memcpy(name, stored.data(), length);
    name[length] = '\0';
    return true;
}

}  // namespace virt
