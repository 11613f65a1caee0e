// Size, ROI, ROIRange and the enumerations.
#include "convert.h"
#include "registration.h"

namespace pyondo {

// Binds the plain value records and the enumerations of the SDK to Python, grouped into functions
// that each fill the module they are handed. They keep no state, but their order shows wherever
// two enums export the same member name: the later export replaces the earlier one at module
// scope. Each function must run once per module, because pybind11 refuses to register a type
// twice. A type also has to be registered before Python first reads or passes a value of it, or
// the conversion raises TypeError.
void register_geometry_records(py::module_& m) {
    // cols and rows are second names for width and height, not fields of their own: after
    // Size(1280, 960), cols reads 1280, and setting rows to 720 makes height 720. The repr is
    // handed the two real names, so a size is not printed with its aliases. An argument that does
    // not fit int32_t matches no constructor and raises TypeError.
    py::class_<Ondo::Size>(m, "Size")
        .def(py::init<>(), release_gil())
        .def(py::init<int32_t, int32_t>(), release_gil())
        .def_readwrite("width", &Ondo::Size::width)
        .def_readwrite("height", &Ondo::Size::height)
        .def_readwrite("cols", &Ondo::Size::width)
        .def_readwrite("rows", &Ondo::Size::height)
        .def("__repr__", [](py::handle self) { return record_repr(self, {"width", "height"}); });

    // ROI() is zeros set here; the SDK's own default region (Ondo::ROI::ROI()) is
    // what the cameras' roi defaults hold.
    py::class_<Ondo::ROI>(m, "ROI")
        .def(py::init([] { return Ondo::ROI(0, 0, 0, 0); }), release_gil())
        .def(py::init<int32_t, int32_t, int32_t, int32_t>(), release_gil())
        .def_readwrite("x", &Ondo::ROI::x)
        .def_readwrite("y", &Ondo::ROI::y)
        .def_readwrite("width", &Ondo::ROI::width)
        .def_readwrite("height", &Ondo::ROI::height)
        .def("__repr__", [](py::handle self) { return record_repr(self); });

    // Only the constructor without arguments is bound, so Python code creates a range and then
    // assigns its fields one by one. A misspelt field name raises AttributeError, since the class
    // is bound without a dynamic attribute dictionary.
    py::class_<Ondo::ROIRange>(m, "ROIRange")
        .def(py::init<>(), release_gil())
        .def_readwrite("x_step", &Ondo::ROIRange::x_step)
        .def_readwrite("y_step", &Ondo::ROIRange::y_step)
        .def_readwrite("width_step", &Ondo::ROIRange::width_step)
        .def_readwrite("height_step", &Ondo::ROIRange::height_step)
        .def_readwrite("width_min", &Ondo::ROIRange::width_min)
        .def_readwrite("height_min", &Ondo::ROIRange::height_min)
        .def_readwrite("width_max", &Ondo::ROIRange::width_max)
        .def_readwrite("height_max", &Ondo::ROIRange::height_max)
        .def("__repr__", [](py::handle self) { return record_repr(self); });
}

void register_device_enums(py::module_& m) {
    using namespace Ondo;
    py::enum_<CameraID>(m, "CameraID")
        .value("CameraID_NONE", CameraID_NONE)
        .value("CameraID_0", CameraID_0)
        .value("CameraID_1", CameraID_1)
        .value("CameraID_2", CameraID_2)
        .value("CameraID_3", CameraID_3)
        .value("CameraID_Left", CameraID_Left)
        .value("CameraID_Right", CameraID_Right)
        .value("CameraID_Both", CameraID_Both)
        .value("CameraID_Extra", CameraID_Extra)
        .export_values();
    py::enum_<PortType>(m, "PortType")
        .value("PortType_NONE", PortType_NONE)
        .value("PortType_USB", PortType_USB)
        .value("PortType_GIGE", PortType_GIGE)
        .export_values();
    py::enum_<CameraTempSelector>(m, "CameraTempSelector")
        .value("CameraTempSelector_Camera", CameraTempSelector_Camera)
        .value("CameraTempSelector_CoreBoard", CameraTempSelector_CoreBoard)
        .value("CameraTempSelector_FpgaCore", CameraTempSelector_FpgaCore)
        .value("CameraTempSelector_Framegrabberboard", CameraTempSelector_Framegrabberboard)
        .value("CameraTempSelector_Sensor", CameraTempSelector_Sensor)
        .value("CameraTempSelector_SensorBoard", CameraTempSelector_SensorBoard)
        .export_values();
    py::enum_<ProjectorColor>(m, "ProjectorColor")
        .value("ProjectorColor_None", ProjectorColor_None)
        .value("ProjectorColor_Red", ProjectorColor_Red)
        .value("ProjectorColor_Green", ProjectorColor_Green)
        .value("ProjectorColor_Blue", ProjectorColor_Blue)
        .value("ProjectorColor_White", ProjectorColor_White)
        .export_values();
    py::enum_<BalanceSelector>(m, "BalanceSelector")
        .value("BalanceSelector_None", BalanceSelector_None)
        .value("BalanceSelector_Red", BalanceSelector_Red)
        .value("BalanceSelector_Green", BalanceSelector_Green)
        .value("BalanceSelector_Blue", BalanceSelector_Blue)
        .export_values();
    py::enum_<NetworkType>(m, "NetworkType")
        .value("NetworkType_DHCP", NetworkType_DHCP)
        .value("NetworkType_STATIC", NetworkType_STATIC)
        .export_values();
    py::enum_<NetworkDevice>(m, "NetworkDevice")
        .value("NetworkDevice_LightMachine", NetworkDevice_LightMachine)
        .value("NetworkDevice_LeftCamera", NetworkDevice_LeftCamera)
        .value("NetworkDevice_RightCamera", NetworkDevice_RightCamera)
        .value("NetworkDevice_ExtraCamera", NetworkDevice_ExtraCamera)
        .export_values();
    using X1Coordinate = X1::CustomTransformOptions::CoordinateSelect;
    // X1 and X2 both call their enum CoordinateSelect, and one module cannot hold two types of the
    // same name, hence the prefixed Python names. CoordinateSelect_Camera exists only here, so its
    // module-scope name stays X1's.
    py::enum_<X1Coordinate>(m, "X1CustomTransformCoordinate")
        .value("CoordinateSelect_Disabled", X1Coordinate::CoordinateSelect_Disabled)
        .value("CoordinateSelect_Camera", X1Coordinate::CoordinateSelect_Camera)
        .value("CoordinateSelect_CaliBoard", X1Coordinate::CoordinateSelect_CaliBoard)
        .export_values();
    // Exported after X1's: the module-scope Disabled and CaliBoard are X2's.
    using X2Coordinate = X2::CustomTransformOptions::CoordinateSelect;
    // Moving this block above X1's would silently change which type the shared module-scope names
    // belong to. Code that needs an X1 member should write
    // X1CustomTransformCoordinate.CoordinateSelect_Disabled in full.
    py::enum_<X2Coordinate>(m, "X2CustomTransformCoordinate")
        .value("CoordinateSelect_Disabled", X2Coordinate::CoordinateSelect_Disabled)
        .value("CoordinateSelect_CameraLeft", X2Coordinate::CoordinateSelect_CameraLeft)
        .value("CoordinateSelect_CameraRight", X2Coordinate::CoordinateSelect_CameraRight)
        .value("CoordinateSelect_CaliBoard", X2Coordinate::CoordinateSelect_CaliBoard)
        .value("CoordinateSelect_CameraExtra", X2Coordinate::CoordinateSelect_CameraExtra)
        .export_values();
}

// These members carry no type prefix, so short names such as USB, All and Meter land directly in
// the module. Another enum exporting one of them would take over the module-scope name, while
// SystemListDeviceTypeEnum.USB would stay reachable.
void register_listing_enums(py::module_& m) {
    py::enum_<Ondo::SystemListDeviceType::Enum>(m, "SystemListDeviceTypeEnum")
        .value("USB", Ondo::SystemListDeviceType::USB)
        .value("GigE", Ondo::SystemListDeviceType::GigE)
        .value("All", Ondo::SystemListDeviceType::All)
        .export_values();
    py::enum_<Ondo::PointMapUnit::Enum>(m, "PointMapUnitEnum")
        .value("Meter", Ondo::PointMapUnit::Meter)
        .value("Millimeter", Ondo::PointMapUnit::Millimeter)
        .export_values();
}

void register_image_enums(py::module_& m) {
    // None is a Python keyword, so this member cannot be written after a dot and is read with
    // getattr(ImageTypeEnum, "None").
    py::enum_<Ondo::ImageType::Enum>(m, "ImageTypeEnum")
        .value("None", Ondo::ImageType::None)
        .value("Mono8", Ondo::ImageType::Mono8)
        .value("RGB8", Ondo::ImageType::RGB8)
        .value("BGR8", Ondo::ImageType::BGR8)
        .export_values();
    // The one enumeration whose members stay inside their type.
    py::enum_<Ondo::ProtectiveCoverStatus>(m, "ProtectiveCoverStatus")
        .value("ProtectiveCoverStatus_Unknown", Ondo::ProtectiveCoverStatus_Unknown)
        .value("ProtectiveCoverStatus_Closed", Ondo::ProtectiveCoverStatus_Closed)
        .value("ProtectiveCoverStatus_Closing", Ondo::ProtectiveCoverStatus_Closing)
        .value("ProtectiveCoverStatus_Open", Ondo::ProtectiveCoverStatus_Open)
        .value("ProtectiveCoverStatus_Opening", Ondo::ProtectiveCoverStatus_Opening);
}

void register_point_map_enum(py::module_& m) {
    // Its None goes to the same module-scope name as ImageTypeEnum's, so whichever registration
    // runs later decides what getattr(module, "None") returns.
    py::enum_<Ondo::PointMapType::Enum>(m, "PointMapTypeEnum")
        .value("None", Ondo::PointMapType::None)
        .value("PointsOnly", Ondo::PointMapType::PointsOnly)
        .value("PointsNormals", Ondo::PointMapType::PointsNormals)
        .export_values();
}

// The prefixes matter here too: SmoothnessLevel_Normal and CaptureMode_Normal can both be exported
// without one replacing the other.
void register_capture_enums(py::module_& m) {
    using namespace Ondo;
    py::enum_<SmoothnessLevel>(m, "SmoothnessLevel")
        .value("SmoothnessLevel_Off", SmoothnessLevel_Off)
        .value("SmoothnessLevel_Weak", SmoothnessLevel_Weak)
        .value("SmoothnessLevel_Normal", SmoothnessLevel_Normal)
        .value("SmoothnessLevel_Strong", SmoothnessLevel_Strong)
        .export_values();
    py::enum_<CaptureMode>(m, "CaptureMode")
        .value("CaptureMode_Fast", CaptureMode_Fast)
        .value("CaptureMode_Normal", CaptureMode_Normal)
        .value("CaptureMode_Ultra", CaptureMode_Ultra)
        .value("CaptureMode_Robust", CaptureMode_Robust)
        .value("CaptureMode_AntiInterReflection", CaptureMode_AntiInterReflection)
        .value("CaptureMode_SwingLineScan", CaptureMode_SwingLineScan)
        .value("CaptureMode_FixedLineScan", CaptureMode_FixedLineScan)
        .value("CaptureMode_LineArrayShift", CaptureMode_LineArrayShift)
        .export_values();
    py::enum_<TriggerMode>(m, "TriggerMode")
        .value("TriggerMode_SoftWare", TriggerMode_SoftWare)
        .value("TriggerMode_HardWare", TriggerMode_HardWare)
        .value("TriggerMode_FixedRate", TriggerMode_FixedRate)
        .export_values();
}

}  // namespace pyondo
