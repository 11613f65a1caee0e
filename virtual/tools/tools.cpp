// Calibration and marker tools.
#include "core/stub.h"

namespace Ondo {

Compensator_FixedMarkers::Compensator_FixedMarkers() : state_(nullptr) {}
Compensator_FixedMarkers::~Compensator_FixedMarkers() = default;
int Compensator_FixedMarkers::Initialize(const PointMap& point_map, const Image& image, int min_markers)
    OV_NOT_IMPLEMENTED(int, -Error_NotImplemented, "Ondo::Compensator_FixedMarkers::Initialize", point_map, image, min_markers)
int Compensator_FixedMarkers::Update(const PointMap& point_map, const Image& image, double& rms_mm)
    OV_NOT_IMPLEMENTED(int, 0, "Ondo::Compensator_FixedMarkers::Update", point_map, image, rms_mm)
int Compensator_FixedMarkers::Apply(PointMap& point_map)
    OV_NOT_IMPLEMENTED(int, 0, "Ondo::Compensator_FixedMarkers::Apply", point_map)

CodedCircleMarker::CodedCircleMarker() : x(0.0), y(0.0), code(0) {}

void DetectCodedCircleMarker(const Image& image, const CodedCircleMarkerType& type, int* count, CodedCircleMarker* markers)
    OV_NOT_IMPLEMENTED_VOID("Ondo::DetectCodedCircleMarker", image, type, count, markers)
int DetectConcentricCircleMarker2d(const Image& image, int* count, double* centers_2d)
    OV_NOT_IMPLEMENTED(int, Error_NotImplemented, "Ondo::DetectConcentricCircleMarker2d", image, count, centers_2d)
int DetectConcentricCircleMarker3d(const Image& image, const PointMap& point_map, int* count, double* centers_2d, double* centers_3d)
    OV_NOT_IMPLEMENTED(int, Error_NotImplemented, "Ondo::DetectConcentricCircleMarker3d", image, point_map, count, centers_2d, centers_3d)
int GetTwoCameraTransformByCodedCircleMarker(const PointMap& point_map_1, const Image& image_1, const PointMap& point_map_2, const Image& image_2, const CodedCircleMarkerType& type, double* rotation, double* translation)
    OV_NOT_IMPLEMENTED(int, Error_NotImplemented, "Ondo::GetTwoCameraTransformByCodedCircleMarker", point_map_1, image_1, point_map_2, image_2, type, rotation, translation)
int GetExternalCameraExtrinsicMatrix(const Image& image_1, const PointMap& point_map_1, const uint8_t* external_image_1, const Image& image_2, const PointMap& point_map_2, const uint8_t* external_image_2, const Image& image_3, const PointMap& point_map_3, const uint8_t* external_image_3, int width, int height, const float* camera_matrix, const float* distortion, float* extrinsic, double& rms_px)
    OV_NOT_IMPLEMENTED(int, 0, "Ondo::GetExternalCameraExtrinsicMatrix", image_1, point_map_1, external_image_1, image_2, point_map_2, external_image_2, image_3, point_map_3, external_image_3, width, height, camera_matrix, distortion, extrinsic, rms_px)
PointMap GetExternalCameraPointMap(const PointMap& point_map, int width, int height, const float* camera_matrix, const float* distortion, const float* extrinsic)
    OV_NOT_IMPLEMENTED(PointMap, PointMap{}, "Ondo::GetExternalCameraPointMap", point_map, width, height, camera_matrix, distortion, extrinsic)
void TransformPointCloud(const double* rotation, const double* translation, PointMap& point_map)
    OV_NOT_IMPLEMENTED_VOID("Ondo::TransformPointCloud", rotation, translation, point_map)
int TestAccuracy(const Image& image, const PointMap& point_map, const float* camera_matrix, const float* distortion, int rows, int cols, float spacing_mm, float* centers_2d, float* centers_3d, float& mean_error_mm, float& max_error_mm)
    OV_NOT_IMPLEMENTED(int, Error_NotImplemented, "Ondo::TestAccuracy", image, point_map, camera_matrix, distortion, rows, cols, spacing_mm, centers_2d, centers_3d, mean_error_mm, max_error_mm)

}  // namespace Ondo
