// Single camera with projector: lifecycle, capture and results.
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
bool X1::SetCustomTransformation(const CustomTransformOptions& options) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::SetCustomTransformation", options)
bool X1::GetCustomTransformation(CustomTransformOptions& options) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetCustomTransformation", options)
bool X1::GetCameraResolution(Size& size) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetCameraResolution", size)
Image X1::GetImage() const
    OV_NOT_IMPLEMENTED(Image, Image{}, "Ondo::X1::GetImage")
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
bool X1::GetExtrinsicMatrix(float* matrix) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetExtrinsicMatrix", matrix)
bool X1::GetIntrinsicParameters(float* camera_matrix, float* distortion) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::X1::GetIntrinsicParameters", camera_matrix, distortion)

}  // namespace Ondo
