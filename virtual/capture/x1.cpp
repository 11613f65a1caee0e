// Single camera with projector.
#include "core/stub.h"

namespace Ondo {

X1 X1::Create(const Device& device, CameraID camera)
    OV_NOT_IMPLEMENTED(X1, X1{}, "Ondo::X1::Create", device, camera)
void X1::Destroy(X1& x1)
    OV_NOT_IMPLEMENTED_VOID("Ondo::X1::Destroy", x1)
bool X1::Open() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::Open")
bool X1::IsOpen() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::IsOpen")
void X1::Close() const
    OV_NOT_IMPLEMENTED_VOID("Ondo::X1::Close")
bool X1::IsValid() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::IsValid")
bool X1::IsPhysicallyConnected() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::IsPhysicallyConnected")
bool X1::Capture(const CaptureOptions& options) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::Capture", options)
bool X1::Capture() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::Capture")
bool X1::Capture2D(const CaptureOptions& options) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::Capture2D", options)
bool X1::Capture2D() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::Capture2D")
bool X1::SetBandwidth(float fraction) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::SetBandwidth", fraction)
bool X1::SetCustomTransformation(const CustomTransformOptions& options) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::SetCustomTransformation", options)
bool X1::GetCustomTransformation(CustomTransformOptions& options) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetCustomTransformation", options)
bool X1::GetCameraResolution(Size& size) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetCameraResolution", size)
bool X1::GetProjectorTemperature(float& celsius) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetProjectorTemperature", celsius)
Image X1::GetImage() const
    OV_NOT_IMPLEMENTED(Image, Image{}, "Ondo::X1::GetImage")
bool X1::GetExposureTimeRange(int32_t* min_ms, int32_t* max_ms) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetExposureTimeRange", min_ms, max_ms)
bool X1::GetGainRange(float* min_db, float* max_db) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetGainRange", min_db, max_db)
bool X1::GetGammaRange(float* min, float* max) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetGammaRange", min, max)
bool X1::GetCameraTemperature(CameraTempSelector selector, float& celsius) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetCameraTemperature", selector, celsius)
DepthMap X1::GetDepthMap() const
    OV_NOT_IMPLEMENTED(DepthMap, DepthMap{}, "Ondo::X1::GetDepthMap")
PointMap X1::GetPointMap() const
    OV_NOT_IMPLEMENTED(PointMap, PointMap{}, "Ondo::X1::GetPointMap")
Mesh X1::GetMesh() const
    OV_NOT_IMPLEMENTED(Mesh, Mesh{}, "Ondo::X1::GetMesh")
ConfidenceMap X1::GetConfidenceMap() const
    OV_NOT_IMPLEMENTED(ConfidenceMap, ConfidenceMap{}, "Ondo::X1::GetConfidenceMap")
bool X1::SaveEncodedImagesData(const char* folder) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::SaveEncodedImagesData", folder)
bool X1::SetBalanceRatio(BalanceSelector selector, float ratio) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::SetBalanceRatio", selector, ratio)
bool X1::GetBalanceRatio(BalanceSelector selector, float* ratio) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetBalanceRatio", selector, ratio)
bool X1::GetBalanceRange(BalanceSelector selector, float* min, float* max) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetBalanceRange", selector, min, max)
bool X1::AutoWhiteBalance(int32_t iterations, const CaptureOptions& options, const ROI& roi) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::AutoWhiteBalance", iterations, options, roi)
bool X1::GetExtrinsicMatrix(float* matrix) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetExtrinsicMatrix", matrix)
bool X1::GetIntrinsicParameters(float* camera_matrix, float* distortion) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetIntrinsicParameters", camera_matrix, distortion)
bool X1::SaveCaptureOptionParameters(const CaptureOptions& options) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::SaveCaptureOptionParameters", options)
bool X1::LoadCaptureOptionParameters(CaptureOptions& options) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::LoadCaptureOptionParameters", options)
bool X1::GetAutoCaptureSetting(CaptureOptions& options, const ROI& roi) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetAutoCaptureSetting", options, roi)
bool X1::GetAutoHdrCaptureSetting(CaptureOptions& options, const ROI& roi) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetAutoHdrCaptureSetting", options, roi)
bool X1::GetAutoNoiseRemovalSetting(CaptureOptions& options) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetAutoNoiseRemovalSetting", options)
bool X1::LoadSettingFromFile(const char* path) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::LoadSettingFromFile", path)
bool X1::SaveSettingToFile(const char* path) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::SaveSettingToFile", path)
bool X1::CheckRoi(ROI roi) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::CheckRoi", roi)
ROI X1::AutoAdjustRoi(ROI roi) const
    OV_NOT_IMPLEMENTED(ROI, ROI{}, "Ondo::X1::AutoAdjustRoi", roi)
bool X1::GetRoiRange(ROIRange& range) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetRoiRange", range)
bool X1::OpenProtectiveCover() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::OpenProtectiveCover")
bool X1::CloseProtectiveCover() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::CloseProtectiveCover")
bool X1::ResetProtectiveCover() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::ResetProtectiveCover")
bool X1::OpenProtectiveCoverAsync() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::OpenProtectiveCoverAsync")
bool X1::CloseProtectiveCoverAsync() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::CloseProtectiveCoverAsync")
bool X1::GetProtectiveCoverStatus(ProtectiveCoverStatus& status) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetProtectiveCoverStatus", status)
bool X1::GetAuto2DExposureTime(CaptureOptions& options, const ROI& roi) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetAuto2DExposureTime", options, roi)
bool X1::SetCurrentUserSet(const int& index) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::SetCurrentUserSet", index)
bool X1::GetCurrentUserSet(int& index) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetCurrentUserSet", index)
bool X1::SetUserSetName(const int& index, const char* name) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::SetUserSetName", index, name)
bool X1::GetUserSetName(const int& index, char* name) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetUserSetName", index, name)

}  // namespace Ondo
