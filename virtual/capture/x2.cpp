// Both cameras with projector.
#include "core/stub.h"

namespace Ondo {

X2 X2::Create(const Device& device)
    OV_NOT_IMPLEMENTED(X2, X2{}, "Ondo::X2::Create", device)
void X2::Destroy(X2& x2)
    OV_NOT_IMPLEMENTED_VOID("Ondo::X2::Destroy", x2)
bool X2::Open() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::Open")
bool X2::IsOpen() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::IsOpen")
void X2::Close() const
    OV_NOT_IMPLEMENTED_VOID("Ondo::X2::Close")
bool X2::IsValid() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::IsValid")
bool X2::IsPhysicallyConnected() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::IsPhysicallyConnected")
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
bool X2::SetBandwidth(float fraction) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::SetBandwidth", fraction)
bool X2::SetCustomTransformation(const CustomTransformOptions& options) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::SetCustomTransformation", options)
bool X2::GetCustomTransformation(CustomTransformOptions& options) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::GetCustomTransformation", options)
bool X2::GetCameraResolution(Size& size) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::GetCameraResolution", size)
bool X2::GetTimestamp(uint64_t& timestamp) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::GetTimestamp", timestamp)
bool X2::ResetTimestamp() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::ResetTimestamp")
bool X2::GetProjectorTemperature(float& celsius) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::GetProjectorTemperature", celsius)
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
bool X2::GetExtrinsicMatrix(CameraID camera, float* matrix) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::GetExtrinsicMatrix", camera, matrix)
bool X2::GetIntrinsicParameters(CameraID camera, float* camera_matrix, float* distortion) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::GetIntrinsicParameters", camera, camera_matrix, distortion)
bool X2::GetExposureTimeRange(int32_t* min_ms, int32_t* max_ms) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::GetExposureTimeRange", min_ms, max_ms)
bool X2::GetGainRange(float* min_db, float* max_db) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::GetGainRange", min_db, max_db)
bool X2::GetGammaRange(float* min, float* max) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::GetGammaRange", min, max)
bool X2::GetCameraTemperature(CameraID camera, CameraTempSelector selector, float& celsius) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::GetCameraTemperature", camera, selector, celsius)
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
bool X2::CheckRoi(ROI roi) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::CheckRoi", roi)
ROI X2::AutoAdjustRoi(ROI roi) const
    OV_NOT_IMPLEMENTED(ROI, ROI{}, "Ondo::X2::AutoAdjustRoi", roi)
bool X2::GetRoiRange(ROIRange& range) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::GetRoiRange", range)
bool X2::OpenProtectiveCover() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::OpenProtectiveCover")
bool X2::CloseProtectiveCover() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::CloseProtectiveCover")
bool X2::ResetProtectiveCover() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::ResetProtectiveCover")
bool X2::OpenProtectiveCoverAsync() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::OpenProtectiveCoverAsync")
bool X2::CloseProtectiveCoverAsync() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::CloseProtectiveCoverAsync")
bool X2::GetProtectiveCoverStatus(ProtectiveCoverStatus& status) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::GetProtectiveCoverStatus", status)
bool X2::GetAuto2DExposureTime(CaptureOptions& options, const ROI& roi) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::GetAuto2DExposureTime", options, roi)
bool X2::SetCurrentUserSet(const int& index) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::SetCurrentUserSet", index)
bool X2::GetCurrentUserSet(int& index) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::GetCurrentUserSet", index)
bool X2::SetUserSetName(const int& index, const char* name) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::SetUserSetName", index, name)
bool X2::GetUserSetName(const int& index, char* name) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X2::GetUserSetName", index, name)

}  // namespace Ondo
