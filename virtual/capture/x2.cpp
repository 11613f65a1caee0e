// Both cameras with projector: lifecycle, calibration queries, the device clock, regions
// and the settings the device keeps itself (bandwidth, cover, user-set names). Capture,
// line scans and the option settings are still to come and fail as not implemented.
#include <algorithm>
#include <iterator>

#include "capture/camera.h"
#include "capture/device_settings.h"
#include "capture/dual_camera.h"
#include "physics/scene.h"
#include "core/error.h"
#include "core/faults.h"
#include "core/hooks.h"
#include "core/stub.h"

namespace virt {

Registry<X2Camera>& X2Cameras() {
    static Registry<X2Camera> registry;
    return registry;
}

namespace {

std::shared_ptr<X2Camera> FindX2(const Ondo::X2& handle) { return FindCamera(X2Cameras(), handle, "X2"); }
std::shared_ptr<X2Camera> FindOpenX2(const Ondo::X2& handle) { return FindOpenCamera(X2Cameras(), handle, "X2"); }

std::string describe(const Ondo::X2& handle) {
    return "X2 handle {" + std::to_string(handle.slot) + "," + std::to_string(handle.generation) + "}";
}

// The left, right or extra camera of the device, or null with the last error set.
const CameraModel* camera_of(const X2Camera& x2, Ondo::CameraID id) {
    if (id == Ondo::CameraID_Left) return &x2.left;
    if (id == Ondo::CameraID_Right) return &x2.right;
    if (id == Ondo::CameraID_Extra)
        if (const CameraModel* extra = x2.device->model->Camera(id)) return extra;
    return Fail<const CameraModel*>(nullptr, Ondo::Error_InvalidArgument,
                                    "device " + x2.device->model->serial() + " has no camera " +
                                        std::to_string(static_cast<int>(id)));
}

const ShutdownHook close_cameras([] {
    X2Cameras().ForEach([](const Ondo::Handle&, const std::shared_ptr<X2Camera>& camera) { CloseCamera(*camera); });
    X2Cameras().Clear();
});
const ResetHook forget_cameras([] { X2Cameras().Clear(); });

}  // namespace

}  // namespace virt

namespace Ondo {

using virt::X2Camera;

X2 X2::Create(const Device& device) try {
    OV_ENTER(X2, "Ondo::X2::Create", device);
    const std::shared_ptr<virt::DeviceEntry> entry = virt::FindDevice(device);
    if (!entry) return X2{};
    const virt::DeviceModel& model = *entry->model;
    const virt::CameraModel* left = model.Camera(CameraID_Left);
    const virt::CameraModel* right = model.Camera(CameraID_Right);
    if (!model.info.support_x2 || !left || !right)
        return virt::Fail(X2{}, Error_NotSupported,
                          "device " + model.serial() + " does not support X2: it needs a left and a right camera");
    auto object = std::make_shared<X2Camera>(entry, *left, *right);
    X2 handle = virt::MakeHandle<X2>(virt::X2Cameras().Add(object));
    object->handle = handle;
    return handle;
} OV_CATCH(X2{})
// The handle is left as it is (stale), as X1::Destroy does.
void X2::Destroy(X2& x2) try {
    OV_ENTER(void, "Ondo::X2::Destroy", x2);
    const std::shared_ptr<X2Camera> camera = virt::X2Cameras().Remove(x2);
    if (!camera) {
        virt::SetErrorText(Error_InvalidHandle, "invalid X2 handle (empty, stale or destroyed)");
        return;
    }
    virt::CloseCamera(*camera);
} OV_CATCH()
bool X2::Open() const try {
    OV_ENTER(bool, "Ondo::X2::Open");
    const std::shared_ptr<X2Camera> camera = virt::FindX2(*this);
    return camera && virt::OpenCamera(*camera, virt::describe(*this));
} OV_CATCH(false)
bool X2::IsOpen() const try {
    OV_ENTER(bool, "Ondo::X2::IsOpen");
    const std::shared_ptr<X2Camera> camera = virt::X2Cameras().Get(*this);
    if (!camera || camera->device->unplugged) return false;
    std::lock_guard<std::mutex> lock(camera->mutex);
    return camera->open;
} OV_CATCH(false)
void X2::Close() const try {
    OV_ENTER(void, "Ondo::X2::Close");
    if (const std::shared_ptr<X2Camera> camera = virt::FindX2(*this)) virt::CloseCamera(*camera);
} OV_CATCH()
bool X2::IsValid() const try {
    OV_ENTER(bool, "Ondo::X2::IsValid");
    const std::shared_ptr<X2Camera> camera = virt::X2Cameras().Get(*this);
    return camera && !camera->device->unplugged;
} OV_CATCH(false)
bool X2::IsPhysicallyConnected() const try {
    OV_ENTER(bool, "Ondo::X2::IsPhysicallyConnected");
    return virt::FindX2(*this) != nullptr;
} OV_CATCH(false)
bool X2::Capture(const CaptureOptions& options) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::Capture", options)
bool X2::Capture() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::Capture")
bool X2::StartFixedLineScan(const CaptureOptions& options) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::StartFixedLineScan", options)
bool X2::StartFixedLineScan() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::StartFixedLineScan")
PointMap X2::GetFixedLineScanPointMap() const
    OV_NOT_IMPLEMENTED(PointMap, PointMap{}, "Ondo::X2::GetFixedLineScanPointMap")
bool X2::GetFixedLineScanPointMap(PointMap& point_map) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::GetFixedLineScanPointMap", point_map)
bool X2::StopFixedLineScan() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::StopFixedLineScan")
bool X2::Capture2D(CameraID camera, const CaptureOptions& options) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::Capture2D", camera, options)
bool X2::Capture2D(CameraID camera) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::Capture2D", camera)
bool X2::SetBandwidth(float fraction) const try {
    OV_ENTER(bool, "Ondo::X2::SetBandwidth", fraction);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    return camera && virt::SetBandwidth(*camera->device->model, *virt::SettingsOf(*camera->device->model), fraction);
} OV_CATCH(false)
bool X2::SetCustomTransformation(const CustomTransformOptions& options) const try {
    OV_ENTER(bool, "Ondo::X2::SetCustomTransformation", options);
    const std::shared_ptr<X2Camera> camera = virt::FindX2(*this);
    if (!camera) return false;
    if (const std::string problem = virt::CustomTransformProblem(options); !problem.empty())
        return virt::Fail(false, Error_InvalidArgument, problem);
    std::lock_guard<std::mutex> lock(camera->mutex);
    camera->custom_transform = options;
    return true;
} OV_CATCH(false)
bool X2::GetCustomTransformation(CustomTransformOptions& options) const try {
    OV_ENTER(bool, "Ondo::X2::GetCustomTransformation", options);
    const std::shared_ptr<X2Camera> camera = virt::FindX2(*this);
    if (!camera) return false;
    std::lock_guard<std::mutex> lock(camera->mutex);
    options = camera->custom_transform;
    return true;
} OV_CATCH(false)
// Both stereo cameras have the left one's size.
bool X2::GetCameraResolution(Size& size) const try {
    OV_ENTER(bool, "Ondo::X2::GetCameraResolution", size);
    const std::shared_ptr<X2Camera> camera = virt::FindX2(*this);
    if (!camera) return false;
    size = Size(camera->left.width, camera->left.height);
    return true;
} OV_CATCH(false)
bool X2::GetTimestamp(uint64_t& timestamp) const try {
    OV_ENTER(bool, "Ondo::X2::GetTimestamp", timestamp);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    if (!camera) return false;
    const std::shared_ptr<virt::DeviceSettings> settings = virt::SettingsOf(*camera->device->model);
    std::lock_guard<std::mutex> lock(settings->mutex);
    const uint64_t now = virt::DeviceClockUs() - settings->clock_zero_us;
    settings->last_timestamp_us = std::max(settings->last_timestamp_us, now);
    timestamp = settings->last_timestamp_us;
    return true;
} OV_CATCH(false)
bool X2::ResetTimestamp() const try {
    OV_ENTER(bool, "Ondo::X2::ResetTimestamp");
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    if (!camera) return false;
    const std::shared_ptr<virt::DeviceSettings> settings = virt::SettingsOf(*camera->device->model);
    std::lock_guard<std::mutex> lock(settings->mutex);
    settings->clock_zero_us = virt::DeviceClockUs();
    settings->last_timestamp_us = 0;
    return true;
} OV_CATCH(false)
bool X2::GetProjectorTemperature(float& celsius) const try {
    OV_ENTER(bool, "Ondo::X2::GetProjectorTemperature", celsius);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    if (!camera) return false;
    std::lock_guard<std::mutex> lock(camera->mutex);
    celsius = virt::WarmUpTemperature(virt::kProjectorWarmUp, camera->opened_at);
    return true;
} OV_CATCH(false)
Image X2::GetImage(CameraID camera) const
    OV_NOT_IMPLEMENTED(Image, Image{}, "Ondo::X2::GetImage", camera)
PointMap X2::GetPointMap() const
    OV_NOT_IMPLEMENTED(PointMap, PointMap{}, "Ondo::X2::GetPointMap")
Mesh X2::GetMesh() const
    OV_NOT_IMPLEMENTED(Mesh, Mesh{}, "Ondo::X2::GetMesh")
ConfidenceMap X2::GetConfidenceMap() const
    OV_NOT_IMPLEMENTED(ConfidenceMap, ConfidenceMap{}, "Ondo::X2::GetConfidenceMap")
CorrespondMap X2::GetCorrespondMap() const
    OV_NOT_IMPLEMENTED(CorrespondMap, CorrespondMap{}, "Ondo::X2::GetCorrespondMap")
bool X2::SaveEncodedImagesData(const char* folder) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::SaveEncodedImagesData", folder)
DepthMap X2::GetDepthMap() const
    OV_NOT_IMPLEMENTED(DepthMap, DepthMap{}, "Ondo::X2::GetDepthMap")
bool X2::AutoWhiteBalance(int32_t iterations, const CaptureOptions& options, const ROI& roi) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::AutoWhiteBalance", iterations, options, roi)
bool X2::GetExtrinsicMatrix(CameraID camera, float* matrix) const try {
    OV_ENTER(bool, "Ondo::X2::GetExtrinsicMatrix", camera, matrix);
    if (!matrix) return virt::Fail(false, Error_InvalidArgument, "matrix is null");
    const std::shared_ptr<X2Camera> x2 = virt::FindX2(*this);
    const virt::CameraModel* model = x2 ? virt::camera_of(*x2, camera) : nullptr;
    if (!model) return false;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) matrix[r * 4 + c] = static_cast<float>(model->device_from_camera(r, c));
    return true;
} OV_CATCH(false)
bool X2::GetIntrinsicParameters(CameraID camera, float* camera_matrix, float* distortion) const try {
    OV_ENTER(bool, "Ondo::X2::GetIntrinsicParameters", camera, camera_matrix, distortion);
    if (!camera_matrix || !distortion) return virt::Fail(false, Error_InvalidArgument, "output buffer is null");
    const std::shared_ptr<X2Camera> x2 = virt::FindX2(*this);
    const virt::CameraModel* model = x2 ? virt::camera_of(*x2, camera) : nullptr;
    if (!model) return false;
    const float values[9] = {static_cast<float>(model->fx), 0, static_cast<float>(model->cx), 0,
                             static_cast<float>(model->fy), static_cast<float>(model->cy), 0, 0, 1};
    std::copy(values, values + 9, camera_matrix);
    for (int i = 0; i < 5; ++i) distortion[i] = static_cast<float>(model->distortion[i]);
    return true;
} OV_CATCH(false)
bool X2::GetExposureTimeRange(int32_t* min_ms, int32_t* max_ms) const try {
    OV_ENTER(bool, "Ondo::X2::GetExposureTimeRange", min_ms, max_ms);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    return camera && virt::WriteRange(min_ms, max_ms, virt::Limits().exposure_min_ms, virt::Limits().exposure_max_ms, "exposure");
} OV_CATCH(false)
bool X2::GetGainRange(float* min_db, float* max_db) const try {
    OV_ENTER(bool, "Ondo::X2::GetGainRange", min_db, max_db);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    return camera && virt::WriteRange(min_db, max_db, virt::Limits().gain_min_db, virt::Limits().gain_max_db, "gain");
} OV_CATCH(false)
bool X2::GetGammaRange(float* min, float* max) const try {
    OV_ENTER(bool, "Ondo::X2::GetGammaRange", min, max);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    return camera && virt::WriteRange(min, max, virt::Limits().gamma_min, virt::Limits().gamma_max, "gamma");
} OV_CATCH(false)
bool X2::GetCameraTemperature(CameraID camera, CameraTempSelector selector, float& celsius) const try {
    OV_ENTER(bool, "Ondo::X2::GetCameraTemperature", camera, selector, celsius);
    const std::shared_ptr<X2Camera> x2 = virt::FindOpenX2(*this);
    if (!x2 || !virt::camera_of(*x2, camera)) return false;
    const int index = static_cast<int>(selector);
    if (index < 0 || index >= static_cast<int>(std::size(virt::kCameraWarmUp)))
        return virt::Fail(false, Error_InvalidArgument, "temperature selector " + std::to_string(index) + " is not 0..5");
    std::lock_guard<std::mutex> lock(x2->mutex);
    celsius = virt::WarmUpTemperature(virt::kCameraWarmUp[index], x2->opened_at);
    return true;
} OV_CATCH(false)
bool X2::SaveCaptureOptionParameters(const CaptureOptions& options) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::SaveCaptureOptionParameters", options)
bool X2::LoadCaptureOptionParameters(CaptureOptions& options) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::LoadCaptureOptionParameters", options)
bool X2::GetAutoCaptureSetting(CaptureOptions& options, const ROI& roi) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::GetAutoCaptureSetting", options, roi)
bool X2::GetAutoHdrCaptureSetting(CaptureOptions& options, const ROI& roi) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::GetAutoHdrCaptureSetting", options, roi)
bool X2::GetAutoNoiseRemovalSetting(CaptureOptions& options) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::GetAutoNoiseRemovalSetting", options)
bool X2::LoadSettingFromFile(const char* path) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::LoadSettingFromFile", path)
bool X2::SaveSettingToFile(const char* path) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::SaveSettingToFile", path)
// Regions are of the left camera, whose pixels the point map has.
bool X2::CheckRoi(ROI roi) const try {
    OV_ENTER(bool, "Ondo::X2::CheckRoi", roi);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    if (!camera) return false;
    if (const std::string problem = virt::RoiProblem(camera->left, roi); !problem.empty())
        return virt::Fail(false, Error_InvalidArgument, problem);
    return true;
} OV_CATCH(false)
ROI X2::AutoAdjustRoi(ROI roi) const try {
    OV_ENTER(ROI, "Ondo::X2::AutoAdjustRoi", roi);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    return camera ? virt::NearestRoi(camera->left, roi) : roi;
} OV_CATCH(ROI())
bool X2::GetRoiRange(ROIRange& range) const try {
    OV_ENTER(bool, "Ondo::X2::GetRoiRange", range);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    if (!camera) return false;
    range = virt::RoiRangeOf(camera->left);
    return true;
} OV_CATCH(false)
bool X2::OpenProtectiveCover() const try {
    OV_ENTER(bool, "Ondo::X2::OpenProtectiveCover");
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    return camera && virt::MoveCover(*camera->device->model, *virt::SettingsOf(*camera->device->model), +1, true);
} OV_CATCH(false)
bool X2::CloseProtectiveCover() const try {
    OV_ENTER(bool, "Ondo::X2::CloseProtectiveCover");
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    return camera && virt::MoveCover(*camera->device->model, *virt::SettingsOf(*camera->device->model), -1, true);
} OV_CATCH(false)
bool X2::ResetProtectiveCover() const try {
    OV_ENTER(bool, "Ondo::X2::ResetProtectiveCover");
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    return camera && virt::MoveCover(*camera->device->model, *virt::SettingsOf(*camera->device->model), -1, true);
} OV_CATCH(false)
bool X2::OpenProtectiveCoverAsync() const try {
    OV_ENTER(bool, "Ondo::X2::OpenProtectiveCoverAsync");
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    return camera && virt::MoveCover(*camera->device->model, *virt::SettingsOf(*camera->device->model), +1, false);
} OV_CATCH(false)
bool X2::CloseProtectiveCoverAsync() const try {
    OV_ENTER(bool, "Ondo::X2::CloseProtectiveCoverAsync");
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    return camera && virt::MoveCover(*camera->device->model, *virt::SettingsOf(*camera->device->model), -1, false);
} OV_CATCH(false)
bool X2::GetProtectiveCoverStatus(ProtectiveCoverStatus& status) const try {
    OV_ENTER(bool, "Ondo::X2::GetProtectiveCoverStatus", status);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    return camera && virt::CoverStatus(*camera->device->model, *virt::SettingsOf(*camera->device->model), status);
} OV_CATCH(false)
bool X2::GetAuto2DExposureTime(CaptureOptions& options, const ROI& roi) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::GetAuto2DExposureTime", options, roi)
bool X2::SetCurrentUserSet(const int& index) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::SetCurrentUserSet", index)
bool X2::GetCurrentUserSet(int& index) const try {
    OV_ENTER(bool, "Ondo::X2::GetCurrentUserSet", index);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    return camera && virt::CurrentUserSet(*virt::SettingsOf(*camera->device->model), index);
} OV_CATCH(false)
bool X2::SetUserSetName(const int& index, const char* name) const try {
    OV_ENTER(bool, "Ondo::X2::SetUserSetName", index, name);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    return camera && virt::NameUserSet(*virt::SettingsOf(*camera->device->model), index, name);
} OV_CATCH(false)
bool X2::GetUserSetName(const int& index, char* name) const try {
    OV_ENTER(bool, "Ondo::X2::GetUserSetName", index, name);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    return camera && virt::UserSetName(*virt::SettingsOf(*camera->device->model), index, name);
} OV_CATCH(false)

}  // namespace Ondo
