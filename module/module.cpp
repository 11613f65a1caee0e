// PyInit_PyOndo: the interpreter-version check, single-phase initialisation and the
// import-error mapping come from PYBIND11_MODULE. The body is the one registration
// sequence; its order is part of the interface (names appear in this order, and a
// default argument needs its type registered before the callable declaring it).
#include "registration.h"

PYBIND11_MODULE(PyOndo, m) {
    using namespace pyondo;
    register_version_and_errors(m);        // 1-3   GetVersion, GetLastError, GetLastErrorMessage
    register_geometry_records(m);          // 4-6   Size, ROI, ROIRange
    register_device_enums(m);              // 7     CameraID ... X2CustomTransformCoordinate
    register_device_classes(m);            // 8-9   DeviceInfo, Device
    register_listing_enums(m);             // 10    SystemListDeviceTypeEnum, PointMapUnitEnum
    register_device_listing(m);            // 11    SystemListDeviceTypeToString, SystemListDevices
    register_image_enums(m);               // 12    ImageTypeEnum, ProtectiveCoverStatus
    register_image_functions(m);           // 13    ImageTypeToString ... ImageDestroy
    register_image_class(m);               // 14    Image
    register_map_classes(m);               // 15    DepthMap, ConfidenceMap, CorrespondMap
    register_point_map_enum(m);            // 16    PointMapTypeEnum
    register_point_map_functions(m);       // 17    PointMapTypeToString, PointMapCreate, PointMapDestroy
    register_point_map_class(m);           // 18    PointMap (its defaults need PointMapUnitEnum)
    register_mesh_class(m);                // 19    Mesh
    register_normal_data_class(m);         // 20    NormalData
    register_system_lifecycle(m);          // 21    SystemInit ... SystemFindDevice
    register_x1_options(m);                // 22    X1_CaptureOptions, X1_CustomTransformOptions
    register_capture_enums(m);             // 23    SmoothnessLevel, CaptureMode, TriggerMode
    register_x1_class(m);                  // 24    X1 (defaults need ROI, X1_CaptureOptions, CameraID)
    register_x2_options(m);                // 25    X2_CaptureOptions, X2_CustomTransformOptions
    register_x2_class(m);                  // 26    X2
    register_compensator(m);               // 27    Compensator_FixedMarkers
    register_external_camera_functions(m); // 28    GetExternalCameraExtrinsicMatrix, GetExternalCameraPointMap
    register_marker_records(m);            // 29    CodedCircleMarkerType, CodedCircleMarker
    register_marker_functions(m);          // 30    DetectCodedCircleMarker ... GetTwoCameraTransformByCodedCircleMarker
    register_point_cloud_functions(m);     // 31    TransformPointCloud, TestAccuracy
    views::publish_reset_guard();          // not a name: shared with ondo_virtual through pybind11
}
