// Single camera with projector: device settings.
#include "core/stub.h"

namespace Ondo {

bool X1::SetBandwidth(float fraction) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::SetBandwidth", fraction)
bool X1::GetProjectorTemperature(float& celsius) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetProjectorTemperature", celsius)
bool X1::GetExposureTimeRange(int32_t* min_ms, int32_t* max_ms) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetExposureTimeRange", min_ms, max_ms)
bool X1::GetGainRange(float* min_db, float* max_db) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetGainRange", min_db, max_db)
bool X1::GetGammaRange(float* min, float* max) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetGammaRange", min, max)
bool X1::GetCameraTemperature(CameraTempSelector selector, float& celsius) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetCameraTemperature", selector, celsius)
bool X1::SetBalanceRatio(BalanceSelector selector, float ratio) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::SetBalanceRatio", selector, ratio)
bool X1::GetBalanceRatio(BalanceSelector selector, float* ratio) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetBalanceRatio", selector, ratio)
bool X1::GetBalanceRange(BalanceSelector selector, float* min, float* max) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetBalanceRange", selector, min, max)
bool X1::AutoWhiteBalance(int32_t iterations, const CaptureOptions& options, const ROI& roi) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::AutoWhiteBalance", iterations, options, roi)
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
