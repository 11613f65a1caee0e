// Both cameras with projector: the option checks, stored options, user sets, setting
// files, the automatic settings and white balance, from the code X1 shares
// (stored_settings.h, auto_settings.h, white_balance.h).
// Every call needs an open device.
#include <memory>
#include <string>

#include "capture/auto_settings.h"
#include "capture/dual_camera.h"
#include "capture/stored_settings.h"
#include "capture/white_balance.h"
#include "core/error.h"
#include "core/faults.h"

namespace virt {

// Carries each X2 settings call from the public handle to code that works on a device. OpenTarget
// turns the handle into an open camera and the settings kept for its device model, and the member
// functions hand these on with the caller's arguments, returning false when no camera was found.
// Calls on stored options, user sets and files take both parts; the automatic ones take the camera
// alone and write into the caller's options. White balance goes a step further: it picks a colour
// camera model first and then calls back into the handle's own 2D capture.
std::string CaptureOptionsProblem(const X2Camera& camera, const Ondo::X2::CaptureOptions& options) {
    return CaptureOptionsProblem(*camera.device->model, camera.left, options);
}

namespace {

// An open device with the settings it keeps.
struct Target {
    // Shared ownership keeps the camera object alive until the call ends, even if another thread
    // drops its own reference meanwhile.
    std::shared_ptr<X2Camera> camera;
    std::shared_ptr<DeviceSettings> settings;
    // Tests the camera alone, because OpenTarget fills both members or neither. It is explicit, so
    // a Target does not turn into a number by accident.
    explicit operator bool() const { return camera != nullptr; }
};

// Looks the handle up among the X2 cameras and then asks for the settings by device model. The
// camera must be found first, since the model is reached through it.
Target OpenTarget(const Ondo::X2& handle) {
    std::shared_ptr<X2Camera> camera = FindOpenCamera(X2Cameras(), handle, "X2");
    if (!camera) return {};
    return {camera, SettingsOf(*camera->device->model)};
}

}  // namespace
}  // namespace virt

namespace Ondo {

bool X2::SaveCaptureOptionParameters(const CaptureOptions& options) const try {
    OV_ENTER(bool, "Ondo::X2::SaveCaptureOptionParameters", options);
    const virt::Target target = virt::OpenTarget(*this);
    // The && is what guards the dereferences: without an open camera the right side does not run
    // and the result is false.
    return target && virt::SaveStoredOptions(*target.camera, *target.settings, options);
} OV_CATCH(false)

bool X2::LoadCaptureOptionParameters(CaptureOptions& options) const try {
    OV_ENTER(bool, "Ondo::X2::LoadCaptureOptionParameters", options);
    const virt::Target target = virt::OpenTarget(*this);
    // options is the caller's own object, so whatever the loading code writes there is what the
    // caller sees.
    return target && virt::LoadStoredOptions(*target.camera, *target.settings, options);
} OV_CATCH(false)

bool X2::LoadSettingFromFile(const char* path) const try {
    OV_ENTER(bool, "Ondo::X2::LoadSettingFromFile", path);
    const virt::Target target = virt::OpenTarget(*this);
    return target && virt::LoadSettingsFile(*target.camera, *target.settings, path);
} OV_CATCH(false)

bool X2::SaveSettingToFile(const char* path) const try {
    OV_ENTER(bool, "Ondo::X2::SaveSettingToFile", path);
    const virt::Target target = virt::OpenTarget(*this);
    return target && virt::SaveSettingsFile(*target.camera, *target.settings, path);
} OV_CATCH(false)

bool X2::SetCurrentUserSet(const int& index) const try {
    OV_ENTER(bool, "Ondo::X2::SetCurrentUserSet", index);
    const virt::Target target = virt::OpenTarget(*this);
    return target && virt::SelectUserSet(*target.camera, *target.settings, index);
} OV_CATCH(false)

bool X2::GetAutoCaptureSetting(CaptureOptions& options, const ROI& roi) const try {
    OV_ENTER(bool, "Ondo::X2::GetAutoCaptureSetting", options, roi);
    const virt::Target target = virt::OpenTarget(*this);
    // The kept settings are not passed here: the result goes into options, and storing it takes a
    // separate SaveCaptureOptionParameters call.
    return target && virt::AutoCaptureSetting(*target.camera, options, roi);
} OV_CATCH(false)

bool X2::GetAutoHdrCaptureSetting(CaptureOptions& options, const ROI& roi) const try {
    OV_ENTER(bool, "Ondo::X2::GetAutoHdrCaptureSetting", options, roi);
    const virt::Target target = virt::OpenTarget(*this);
    return target && virt::AutoHdrCaptureSetting(*target.camera, options, roi);
} OV_CATCH(false)

bool X2::GetAutoNoiseRemovalSetting(CaptureOptions& options) const try {
    OV_ENTER(bool, "Ondo::X2::GetAutoNoiseRemovalSetting", options);
    const virt::Target target = virt::OpenTarget(*this);
    return target && virt::AutoNoiseRemovalSetting(*target.camera, options);
} OV_CATCH(false)

bool X2::GetAuto2DExposureTime(CaptureOptions& options, const ROI& roi) const try {
    OV_ENTER(bool, "Ondo::X2::GetAuto2DExposureTime", options, roi);
    const virt::Target target = virt::OpenTarget(*this);
    return target && virt::Auto2DExposureTime(*target.camera, options, roi);
} OV_CATCH(false)

// The int is the number of balancing rounds (1 to 20), each a 2D capture of the extra
// camera; the stereo pair is monochrome, so a device needs a colour extra camera.
bool X2::AutoWhiteBalance(int32_t iterations, const CaptureOptions& options, const ROI& roi) const try {
    OV_ENTER(bool, "Ondo::X2::AutoWhiteBalance", iterations, options, roi);
    const virt::Target target = virt::OpenTarget(*this);
    // Tested on its own line because the code below dereferences the camera several times before
    // the final call.
    if (!target) return false;
    const virt::CameraModel* colour = virt::HandleSettings<virt::X2Camera>::Colour(*target.camera);
    // A null colour model has two causes, and the message tells them apart: an extra camera that
    // exists but is monochrome, or no extra camera at all.
    if (!colour)
        return virt::Fail(false, Error_NotSupported,
                          "white balance needs a colour extra camera; device " + target.camera->device->model->serial() +
                              (target.camera->device->model->Camera(CameraID_Extra) ? " has a monochrome one"
                                                                                    : " has none"));
    // The callback supplies one image per call. It holds options and this handle by reference, so
    // it must not be kept beyond this call.
    return virt::AutoWhiteBalance(*target.camera, *colour, iterations, roi, [&](Image& image) {
        // The capture has to come before GetImage, which would otherwise return the image of an
        // earlier capture. A failed capture returns false and leaves image untouched.
        if (!Capture2D(CameraID_Extra, options)) return false;
        image = GetImage(CameraID_Extra);
        return true;
    });
} OV_CATCH(false)

}  // namespace Ondo
