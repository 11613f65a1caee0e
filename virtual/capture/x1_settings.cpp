// Single camera with projector: device settings.
//
// Ranges, temperatures, bandwidth, white balance, stored options and user sets, the
// automatic settings (searches over trial captures), setting files, regions of
// interest and the protective cover. Every call needs an open camera. Stored options,
// user sets and setting files are shared with X2 (stored_settings.h).
#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "capture/auto_settings.h"
#include "capture/camera.h"
#include "capture/device_settings.h"
#include "capture/stored_settings.h"
#include "capture/white_balance.h"
#include "core/error.h"
#include "core/faults.h"

namespace virt {
namespace {

// An open camera with the settings its device keeps.
struct Target {
    std::shared_ptr<X1Camera> camera;
    // Held by shared_ptr, so the settings outlive the call that uses them.
    std::shared_ptr<DeviceSettings> settings;
    // Tests the camera alone, which is enough because OpenTarget fills both members or neither.
    explicit operator bool() const { return camera != nullptr; }
    const Ondo::DeviceInfo& info() const { return camera->device->model->info; }
    std::string serial() const { return camera->device->model->serial(); }
};

// The entry point of every setting call below. An empty Target means the handle names no open
// camera; callers then return without setting an error of their own.
Target OpenTarget(const Ondo::X1& handle) {
    std::shared_ptr<X1Camera> camera = FindOpenX1(handle);
    if (!camera) return {};
    // Settings are looked up by device, not by camera, so what one handle changes is seen by other
    // handles on the same device.
    return {camera, SettingsOf(*camera->device->model)};
}

// Sets the error and gives false, so callers can return it directly.
bool NullArgument(const char* what) { return Fail(false, Ondo::Error_InvalidArgument, std::string(what) + " is null"); }

// ---- temperatures ----

float Temperature(const WarmUp& curve, const X1Camera& camera) {
    // Locked because opened_at belongs to the camera's mutable state. The temperature follows from
    // the opening time and the curve, so captures do not affect it.
    std::lock_guard<std::mutex> lock(camera.mutex);
    return WarmUpTemperature(curve, camera.opened_at);
}

// ---- white balance ----

bool NeedsColour(const X1Camera& camera, const Target& target) {
    // Needs a target with a camera in it, so callers test the target first in the same condition.
    if (camera.camera.colour) return true;
    return Fail(false, Ondo::Error_NotSupported,
                "white balance needs a colour camera; camera " + std::to_string(camera.camera.id) + " of " +
                    target.serial() + " is monochrome");
}

// Index into balance_ratio (red, green, blue), or -1 with the last error set.
int BalanceChannel(Ondo::BalanceSelector selector) {
    // The ratios are stored red, green, blue, whereas the pixels of a BGR8 image start with blue.
    // AutoWhiteBalance therefore pairs ratio 0 with colour sum 2; a change of order here has to be
    // made there too.
    switch (selector) {
        case Ondo::BalanceSelector_Red: return 0;
        case Ondo::BalanceSelector_Green: return 1;
        case Ondo::BalanceSelector_Blue: return 2;
        // Reached by values cast from integers outside the enum.
        default:
            SetError(Ondo::Error_InvalidArgument, "balance selector %d is not Red (1), Green (2) or Blue (3)",
                     static_cast<int>(selector));
            // Callers must test for a negative result before they index balance_ratio with it.
            return -1;
    }
}

}  // namespace
}  // namespace virt

namespace Ondo {

using virt::Fail;

bool X1::SetBandwidth(float fraction) const try {
    OV_ENTER(bool, "Ondo::X1::SetBandwidth", fraction);
    const virt::Target target = virt::OpenTarget(*this);
    // The && also guards the dereferences: with no open camera both pointers are null and the
    // right side is not evaluated. The one-line methods below depend on this.
    return target && virt::SetBandwidth(*target.camera->device->model, *target.settings, fraction);
} OV_CATCH(false)

bool X1::GetProjectorTemperature(float& celsius) const try {
    OV_ENTER(bool, "Ondo::X1::GetProjectorTemperature", celsius);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target) return false;
    // Written once the camera is known to be open; on failure the caller's value stays as it was.
    celsius = virt::Temperature(virt::kProjectorWarmUp, *target.camera);
    return true;
} OV_CATCH(false)

bool X1::GetExposureTimeRange(int32_t* min_ms, int32_t* max_ms) const try {
    OV_ENTER(bool, "Ondo::X1::GetExposureTimeRange", min_ms, max_ms);
    // The range comes from the same limit table that describes the capture options, looked up by
    // the option's name. It is that of the 3D exposure time.
    return virt::OpenTarget(*this) &&
           virt::WriteRange(min_ms, max_ms, virt::LimitOf<Ondo::X1::CaptureOptions>("exposure_time_3d"), "exposure");
} OV_CATCH(false)

bool X1::GetGainRange(float* min_db, float* max_db) const try {
    OV_ENTER(bool, "Ondo::X1::GetGainRange", min_db, max_db);
    // The limits of the 3D gain, again looked up by name.
    return virt::OpenTarget(*this) &&
           virt::WriteRange(min_db, max_db, virt::LimitOf<Ondo::X1::CaptureOptions>("gain_3d"), "gain");
} OV_CATCH(false)

bool X1::GetGammaRange(float* min, float* max) const try {
    OV_ENTER(bool, "Ondo::X1::GetGammaRange", min, max);
    // The limits of the 3D gamma.
    return virt::OpenTarget(*this) &&
           virt::WriteRange(min, max, virt::LimitOf<Ondo::X1::CaptureOptions>("gamma_3d"), "gamma");
} OV_CATCH(false)

bool X1::GetCameraTemperature(CameraTempSelector selector, float& celsius) const try {
    OV_ENTER(bool, "Ondo::X1::GetCameraTemperature", selector, celsius);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target) return false;
    const int index = static_cast<int>(selector);
    // The bound follows the length of the curve table while the text says 0..5, so a table of
    // another length needs the text changed as well. The lower test catches negative values cast
    // to the enum, which would index before the table.
    if (index < 0 || index >= static_cast<int>(std::size(virt::kCameraWarmUp)))
        return Fail(false, Error_InvalidArgument, "temperature selector " + std::to_string(index) + " is not 0..5");
    celsius = virt::Temperature(virt::kCameraWarmUp[index], *target.camera);
    return true;
} OV_CATCH(false)

bool X1::SetBalanceRatio(BalanceSelector selector, float ratio) const try {
    OV_ENTER(bool, "Ondo::X1::SetBalanceRatio", selector, ratio);
    const virt::Target target = virt::OpenTarget(*this);
    // The order matters: NeedsColour dereferences the camera, so the target has to be tested
    // first.
    if (!target || !virt::NeedsColour(*target.camera, target)) return false;
    const int channel = virt::BalanceChannel(selector);
    if (channel < 0) return false;
    // Checked before the lock is taken and the value stored, so a ratio out of range leaves the
    // old one in place.
    if (const std::string problem = virt::BalanceProblem(ratio); !problem.empty())
        return Fail(false, Error_InvalidArgument, problem);
    // AutoWhiteBalance writes the same ratios under this mutex.
    std::lock_guard<std::mutex> lock(target.camera->mutex);
    target.camera->balance_ratio[channel] = ratio;
    return true;
} OV_CATCH(false)

bool X1::GetBalanceRatio(BalanceSelector selector, float* ratio) const try {
    OV_ENTER(bool, "Ondo::X1::GetBalanceRatio", selector, ratio);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target || !virt::NeedsColour(*target.camera, target)) return false;
    const int channel = virt::BalanceChannel(selector);
    if (channel < 0) return false;
    // Tested last, so a monochrome camera or a bad selector is reported ahead of a null output.
    if (!ratio) return virt::NullArgument("the balance ratio output");
    std::lock_guard<std::mutex> lock(target.camera->mutex);
    *ratio = target.camera->balance_ratio[channel];
    return true;
} OV_CATCH(false)

bool X1::GetBalanceRange(BalanceSelector selector, float* min, float* max) const try {
    OV_ENTER(bool, "Ondo::X1::GetBalanceRange", selector, min, max);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target || !virt::NeedsColour(*target.camera, target)) return false;
    // The channel is checked but not used further, because all three share one range.
    if (virt::BalanceChannel(selector) < 0) return false;
    // Both outputs are required; with one of them null neither is written.
    if (!min || !max) return virt::NullArgument("a balance range output");
    *min = virt::kBalanceMin;
    *max = virt::kBalanceMax;
    return true;
} OV_CATCH(false)

bool X1::AutoWhiteBalance(int32_t iterations, const CaptureOptions& options, const ROI& roi) const try {
    OV_ENTER(bool, "Ondo::X1::AutoWhiteBalance", iterations, options, roi);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target || !virt::NeedsColour(*target.camera, target)) return false;
    // Each round images with the ratios the round before has set, then corrects them. With red
    // ratio 1.0 and region means of red 80, green 100 and blue 125, red goes to 1.25 and blue,
    // from 1.0, to 0.8, before clamping. Green's ratio stays fixed as the reference.
    return virt::AutoWhiteBalance(*target.camera, target.camera->camera, iterations, roi,
                                  [&](Image& image) {
                                      // A failed capture ends the balancing at once and its error
                                      // stands. Ratios set by earlier rounds are kept.
                                      if (!Capture2D(options)) return false;
                                      // Fetched after the capture has returned, because both calls
                                      // take the capture lock and a std::mutex can't be taken
                                      // twice by one thread.
                                      image = GetImage();
                                      return true;
                                  });
} OV_CATCH(false)

bool X1::SaveCaptureOptionParameters(const CaptureOptions& options) const try {
    OV_ENTER(bool, "Ondo::X1::SaveCaptureOptionParameters", options);
    const virt::Target target = virt::OpenTarget(*this);
    // Needs the camera as well as the device's settings.
    return target && virt::SaveStoredOptions(*target.camera, *target.settings, options);
} OV_CATCH(false)

bool X1::LoadCaptureOptionParameters(CaptureOptions& options) const try {
    OV_ENTER(bool, "Ondo::X1::LoadCaptureOptionParameters", options);
    const virt::Target target = virt::OpenTarget(*this);
    // options is the output here, by reference; with no open camera it is left as it was.
    return target && virt::LoadStoredOptions(*target.camera, *target.settings, options);
} OV_CATCH(false)

bool X1::GetAutoCaptureSetting(CaptureOptions& options, const ROI& roi) const try {
    OV_ENTER(bool, "Ondo::X1::GetAutoCaptureSetting", options, roi);
    const virt::Target target = virt::OpenTarget(*this);
    // options goes in by reference and carries the settings found back to the caller. The search
    // runs trial captures, whose pictures are kept apart from the camera's image.
    return target && virt::AutoCaptureSetting(*target.camera, options, roi);
} OV_CATCH(false)

bool X1::GetAutoHdrCaptureSetting(CaptureOptions& options, const ROI& roi) const try {
    OV_ENTER(bool, "Ondo::X1::GetAutoHdrCaptureSetting", options, roi);
    const virt::Target target = virt::OpenTarget(*this);
    // The HDR counterpart, with the same use of options and roi.
    return target && virt::AutoHdrCaptureSetting(*target.camera, options, roi);
} OV_CATCH(false)

bool X1::GetAutoNoiseRemovalSetting(CaptureOptions& options) const try {
    OV_ENTER(bool, "Ondo::X1::GetAutoNoiseRemovalSetting", options);
    const virt::Target target = virt::OpenTarget(*this);
    // Takes no region, unlike the other automatic settings.
    return target && virt::AutoNoiseRemovalSetting(*target.camera, options);
} OV_CATCH(false)

bool X1::LoadSettingFromFile(const char* path) const try {
    OV_ENTER(bool, "Ondo::X1::LoadSettingFromFile", path);
    const virt::Target target = virt::OpenTarget(*this);
    // The path is passed on as given, so LoadSettingsFile is the place that deals with a null or
    // unreadable one.
    return target && virt::LoadSettingsFile(*target.camera, *target.settings, path);
} OV_CATCH(false)

bool X1::SaveSettingToFile(const char* path) const try {
    OV_ENTER(bool, "Ondo::X1::SaveSettingToFile", path);
    const virt::Target target = virt::OpenTarget(*this);
    return target && virt::SaveSettingsFile(*target.camera, *target.settings, path);
} OV_CATCH(false)

bool X1::CheckRoi(ROI roi) const try {
    OV_ENTER(bool, "Ondo::X1::CheckRoi", roi);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target) return false;
    // Reports the first problem and changes nothing; AutoAdjustRoi below is the call that moves a
    // region to a permitted one.
    if (const std::string problem = virt::RoiProblem(target.camera->camera, roi); !problem.empty())
        return Fail(false, Error_InvalidArgument, problem);
    return true;
} OV_CATCH(false)

ROI X1::AutoAdjustRoi(ROI roi) const try {
    OV_ENTER(ROI, "Ondo::X1::AutoAdjustRoi", roi);
    const virt::Target target = virt::OpenTarget(*this);
    // With no open camera the region comes back unchanged, which looks the same as a region that
    // needed no adjusting. Use CheckRoi to tell the two apart.
    return target ? virt::NearestRoi(target.camera->camera, roi) : roi;
} OV_CATCH(ROI())

bool X1::GetRoiRange(ROIRange& range) const try {
    OV_ENTER(bool, "Ondo::X1::GetRoiRange", range);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target) return false;
    // The range depends on the camera model, so two cameras of one device may differ.
    range = virt::RoiRangeOf(target.camera->camera);
    return true;
} OV_CATCH(false)

}  // namespace Ondo

namespace virt {
namespace {

// The common path of the five cover calls. A direction of +1 opens and -1 closes; wait tells
// whether the call blocks until the move is over. The cover's state lives in the device's
// settings, so it is shared by the cameras of that device.
bool MoveX1Cover(const Ondo::X1& handle, int direction, bool wait) {
    const Target target = OpenTarget(handle);
    return target && MoveCover(*target.camera->device->model, *target.settings, direction, wait);
}

}  // namespace
}  // namespace virt

namespace Ondo {

bool X1::OpenProtectiveCover() const try {
    OV_ENTER(bool, "Ondo::X1::OpenProtectiveCover");
    // Blocks, so that a capture can follow directly. While the cover is in the way capture()
    // refuses with a wrong-state error and keeps the earlier results.
    return virt::MoveX1Cover(*this, +1, true);
} OV_CATCH(false)

bool X1::CloseProtectiveCover() const try {
    OV_ENTER(bool, "Ondo::X1::CloseProtectiveCover");
    return virt::MoveX1Cover(*this, -1, true);
} OV_CATCH(false)

// Homing: the cover runs to its closed end stop from wherever it is.
bool X1::ResetProtectiveCover() const try {
    OV_ENTER(bool, "Ondo::X1::ResetProtectiveCover");
    // The same command as CloseProtectiveCover, since closing already runs towards the end stop.
    return virt::MoveX1Cover(*this, -1, true);
} OV_CATCH(false)

bool X1::OpenProtectiveCoverAsync() const try {
    OV_ENTER(bool, "Ondo::X1::OpenProtectiveCoverAsync");
    // Returns without waiting for the move, so a capture made straight afterwards may still be
    // refused. Poll GetProtectiveCoverStatus to learn when the cover is open.
    return virt::MoveX1Cover(*this, +1, false);
} OV_CATCH(false)

bool X1::CloseProtectiveCoverAsync() const try {
    OV_ENTER(bool, "Ondo::X1::CloseProtectiveCoverAsync");
    return virt::MoveX1Cover(*this, -1, false);
} OV_CATCH(false)

bool X1::GetProtectiveCoverStatus(ProtectiveCoverStatus& status) const try {
    OV_ENTER(bool, "Ondo::X1::GetProtectiveCoverStatus", status);
    const virt::Target target = virt::OpenTarget(*this);
    // Reads the cover from the device's settings, so it also sees a move started through another
    // handle on the same device.
    return target && virt::CoverStatus(*target.camera->device->model, *target.settings, status);
} OV_CATCH(false)

bool X1::GetAuto2DExposureTime(CaptureOptions& options, const ROI& roi) const try {
    OV_ENTER(bool, "Ondo::X1::GetAuto2DExposureTime", options, roi);
    const virt::Target target = virt::OpenTarget(*this);
    // Works like the other automatic settings, with options as input and output.
    return target && virt::Auto2DExposureTime(*target.camera, options, roi);
} OV_CATCH(false)

bool X1::SetCurrentUserSet(const int& index) const try {
    OV_ENTER(bool, "Ondo::X1::SetCurrentUserSet", index);
    const virt::Target target = virt::OpenTarget(*this);
    // Needs the camera besides the settings, whereas the three user set calls below work on the
    // device's settings alone.
    return target && virt::SelectUserSet(*target.camera, *target.settings, index);
} OV_CATCH(false)

bool X1::GetCurrentUserSet(int& index) const try {
    OV_ENTER(bool, "Ondo::X1::GetCurrentUserSet", index);
    const virt::Target target = virt::OpenTarget(*this);
    return target && virt::CurrentUserSet(*target.settings, index);
} OV_CATCH(false)

bool X1::SetUserSetName(const int& index, const char* name) const try {
    OV_ENTER(bool, "Ondo::X1::SetUserSetName", index, name);
    const virt::Target target = virt::OpenTarget(*this);
    return target && virt::NameUserSet(*target.settings, index, name);
} OV_CATCH(false)

bool X1::GetUserSetName(const int& index, char* name) const try {
    OV_ENTER(bool, "Ondo::X1::GetUserSetName", index, name);
    const virt::Target target = virt::OpenTarget(*this);
    // No buffer length is passed, so the caller's buffer has to be large enough for the name and
    // its terminating zero.
    return target && virt::UserSetName(*target.settings, index, name);
} OV_CATCH(false)

}  // namespace Ondo
