// The Ondo camera SDK interface.
//
// This header is the contract between PyOndo and any library that implements the
// SDK: the maker's closed library or libOndo, our virtual-device implementation.
// Records carry static_asserts on their size and every field offset, because the
// closed library reads them in place: a layout slip must fail the build.
//
// Conventions every function follows:
//  - Failures are reported by the result alone (false, a non-zero int, an invalid
//    handle); GetLastError / GetLastErrorMessage describe the last failure of the
//    calling thread. Success does not clear them.
//  - Handles are 8-byte values {slot, generation}; all zero is the empty handle.
//    Nothing is released implicitly: only the explicit Destroy calls end a resource.
//  - Text is NUL-terminated UTF-8. Returned text belongs to the SDK and stays valid
//    until the next call on the same thread.
//  - Where the SDK reads or writes through a pointer without being told a length,
//    the number of values is stated next to the function ("reads N", "writes N").
#pragma once

#include <cstddef>
#include <cstdint>

#define ONDO_ASSERT_FIELD(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "::" #field " must lie at offset " #offset)

namespace Ondo {

// ---------------------------------------------------------------------------
// Version and last error
// ---------------------------------------------------------------------------

// Codes reported by GetLastError().
enum ErrorCode {
    Error_None = 0,
    Error_NotImplemented = 1,   // the function exists in the interface but not in this library
    Error_NotInitialized = 2,   // SystemInit has not been called (or SystemShutdown was)
    Error_InvalidHandle = 3,    // empty, stale or destroyed handle
    Error_InvalidArgument = 4,  // a value outside what the call accepts
    Error_WrongState = 5,       // e.g. capture on a camera that is not open
    Error_Busy = 6,             // resource held by someone else (device already open)
    Error_NotSupported = 7,     // the device has no such feature
    Error_File = 8,             // missing, unreadable or malformed file; failed write
    Error_Device = 9,           // device unplugged or not answering
    Error_OutOfMemory = 10,
    Error_Config = 11,          // the virtual-device configuration is invalid
    Error_Internal = 12,        // the library failed inside; the message says how
    Error_Injected = 100,       // default code of a fault injected for tests
};

const char* GetVersion();
int GetLastError();
const char* GetLastErrorMessage();

// ---------------------------------------------------------------------------
// Small records
// ---------------------------------------------------------------------------

struct Size {
    int32_t width;   // columns
    int32_t height;  // rows
    Size() : width(0), height(0) {}
    Size(int32_t w, int32_t h) : width(w), height(h) {}
};
static_assert(sizeof(Size) == 8, "Size is 8 bytes");
ONDO_ASSERT_FIELD(Size, width, 0);
ONDO_ASSERT_FIELD(Size, height, 4);

struct ROI {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    // The SDK's default region: 0, 0, 0, 0, which every camera call reads as
    // "the whole sensor". Exported, not inline: callers get the library's choice.
    ROI();
    ROI(int32_t x_, int32_t y_, int32_t w, int32_t h) : x(x_), y(y_), width(w), height(h) {}
};
static_assert(sizeof(ROI) == 16, "ROI is 16 bytes");
ONDO_ASSERT_FIELD(ROI, x, 0);
ONDO_ASSERT_FIELD(ROI, y, 4);
ONDO_ASSERT_FIELD(ROI, width, 8);
ONDO_ASSERT_FIELD(ROI, height, 12);

struct ROIRange {
    int32_t x_step = 0;
    int32_t y_step = 0;
    int32_t width_step = 0;
    int32_t height_step = 0;
    int32_t width_min = 0;
    int32_t height_min = 0;
    int32_t width_max = 0;
    int32_t height_max = 0;
};
static_assert(sizeof(ROIRange) == 32, "ROIRange is 32 bytes");
ONDO_ASSERT_FIELD(ROIRange, x_step, 0);
ONDO_ASSERT_FIELD(ROIRange, y_step, 4);
ONDO_ASSERT_FIELD(ROIRange, width_step, 8);
ONDO_ASSERT_FIELD(ROIRange, height_step, 12);
ONDO_ASSERT_FIELD(ROIRange, width_min, 16);
ONDO_ASSERT_FIELD(ROIRange, height_min, 20);
ONDO_ASSERT_FIELD(ROIRange, width_max, 24);
ONDO_ASSERT_FIELD(ROIRange, height_max, 28);

// ---------------------------------------------------------------------------
// Enumerations (plain, 32-bit)
// ---------------------------------------------------------------------------

enum CameraID : int32_t {
    CameraID_NONE = 0,
    CameraID_0 = 1,
    CameraID_1 = 2,
    CameraID_2 = 4,
    CameraID_3 = 8,
    CameraID_Left = 1,
    CameraID_Right = 2,
    CameraID_Both = 3,
    CameraID_Extra = 4,
};

enum PortType : int32_t { PortType_NONE = 0, PortType_USB = 1, PortType_GIGE = 2 };

enum CameraTempSelector : int32_t {
    CameraTempSelector_Camera = 0,
    CameraTempSelector_CoreBoard = 1,
    CameraTempSelector_FpgaCore = 2,
    CameraTempSelector_Framegrabberboard = 3,
    CameraTempSelector_Sensor = 4,
    CameraTempSelector_SensorBoard = 5,
};

enum ProjectorColor : int32_t {
    ProjectorColor_None = 0,
    ProjectorColor_Red = 1,
    ProjectorColor_Green = 2,
    ProjectorColor_Blue = 4,
    ProjectorColor_White = 8,
};

enum BalanceSelector : int32_t {
    BalanceSelector_None = 0,
    BalanceSelector_Red = 1,
    BalanceSelector_Green = 2,
    BalanceSelector_Blue = 3,
};

enum NetworkType : int32_t { NetworkType_DHCP = 0, NetworkType_STATIC = 1 };

enum NetworkDevice : int32_t {
    NetworkDevice_LightMachine = 0,
    NetworkDevice_LeftCamera = 1,
    NetworkDevice_RightCamera = 2,
    NetworkDevice_ExtraCamera = 3,
};

enum ProtectiveCoverStatus : int32_t {
    ProtectiveCoverStatus_Unknown = 0,
    ProtectiveCoverStatus_Closed = 1,
    ProtectiveCoverStatus_Closing = 2,
    ProtectiveCoverStatus_Open = 3,
    ProtectiveCoverStatus_Opening = 4,
};

enum SmoothnessLevel : int32_t {
    SmoothnessLevel_Off = 0,
    SmoothnessLevel_Weak = 1,
    SmoothnessLevel_Normal = 2,
    SmoothnessLevel_Strong = 3,
};

enum CaptureMode : int32_t {
    CaptureMode_Fast = 1,
    CaptureMode_Normal = 2,
    CaptureMode_Ultra = 4,
    CaptureMode_Robust = 8,
    CaptureMode_AntiInterReflection = 16,
    CaptureMode_SwingLineScan = 32,
    CaptureMode_FixedLineScan = 64,
    CaptureMode_LineArrayShift = 128,
};

enum TriggerMode : int32_t {
    TriggerMode_SoftWare = 0,
    TriggerMode_HardWare = 1,
    TriggerMode_FixedRate = 2,
};

namespace SystemListDeviceType {
enum Enum : int32_t { USB = 1, GigE = 2, All = 3 };
const char* ToString(Enum type);
}  // namespace SystemListDeviceType

namespace PointMapUnit {
enum Enum : int32_t { Meter = 0, Millimeter = 1 };
}  // namespace PointMapUnit

namespace ImageType {
enum Enum : int32_t { None = 0, Mono8 = 1, RGB8 = 2, BGR8 = 3 };
const char* ToString(Enum type);
uint64_t GetPixelSize(Enum type);  // bytes per pixel: 0, 1, 3, 3
}  // namespace ImageType

namespace PointMapType {
enum Enum : int32_t { None = 0, PointsOnly = 1, PointsNormals = 2 };
const char* ToString(Enum type);
}  // namespace PointMapType

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

// The value every handle type is made of. Opaque to callers.
struct Handle {
    uint32_t slot = 0;
    uint32_t generation = 0;
};

class Image;

class Device : public Handle {
public:
    static void Destroy(Device device);
    bool IsValid() const;
    void Print() const;  // a readable summary on standard output
    bool GetDeviceInfo(struct DeviceInfo* info);
    bool IsFirmwareMatch();
    // STATIC: address, netmask, gateway as dotted quads; DHCP ignores the texts.
    // Returns 0 on success, an ErrorCode otherwise.
    int SetNetworkConfig(NetworkDevice part, NetworkType type, const char* address,
                         const char* netmask, const char* gateway);
    // Writes at most 16 bytes (NUL included) into each of the three texts.
    // `prefix_length` receives the netmask's prefix length (24 for 255.255.255.0).
    int GetNetworkConfig(NetworkDevice part, NetworkType* type, char* address,
                         char* netmask, char* gateway, int* prefix_length);
    // Gives every GigE part of the device a consistent address in one subnet.
    // Returns the number of parts configured, or a negative ErrorCode.
    int AutoConfigureNetwork();
};

// Images: tightly packed rows of width x pixel-size bytes.
class Image : public Handle {
public:
    // data == nullptr, own == true: a zeroed buffer the SDK owns.
    // data != nullptr, own == true: the SDK copies height x width x pixel-size bytes.
    // data != nullptr, own == false: the image refers to the caller's memory, which
    //   must outlive the image.
    // Sizes may be 0 (an image without pixels); negative sizes, the type None and more
    // than 1 GiB of pixels are refused with an invalid handle.
    static Image Create(ImageType::Enum type, const Size& size, uint8_t* data, bool own);
    // no_reuse == false lets the buffer go to a small pool for a later image of the
    // same type and size.
    static void Destroy(Image image, bool no_reuse);
    // PNG or BMP, by content. Grey files give Mono8. A colour PNG gives RGB8, or BGR8
    // when it carries the text chunk "Ondo channel order" = "BGR" that SaveImage writes
    // for BGR8. A colour BMP gives BGR8, or RGB8 when its first reserved header field
    // is "RG" (0x4752), as SaveImage writes for RGB8. Alpha is dropped, 16-bit samples
    // are scaled to 8, palettes expanded; sides above 32768 are refused.
    static Image CreateFromFile(const char* path);
    bool IsValid() const;
    Size GetSize() const;  // 0 x 0 for an invalid handle
    // PNG (.png) or BMP (.bmp) by extension. Colour is stored in the format's own order
    // (PNG R, G, B; BMP B, G, R), so every viewer shows the right colours, and marked
    // as above so the file loads back as the type it was saved from.
    bool SaveImage(const char* path) const;
    ImageType::Enum GetType() const;  // None for an invalid handle
    Image Clone() const;
    uint8_t* GetDataPtr() const;  // null for an invalid handle
};

// Depth: millimetres along the camera's z axis, NaN where nothing was measured.
class DepthMap : public Handle {
public:
    bool IsValid() const;
    Size GetSize() const;
    // colour_mapped == false: 16-bit grey PNG, value = round(depth_mm * 10), so
    //   0.1 mm steps up to 6553.5 mm; 0 = no depth (NaN, <= 0 or out of range).
    // colour_mapped == true: 8-bit RGB PNG for people, near red to far blue over the
    //   map's own depth range, black where there is no depth.
    // Only .png paths are accepted.
    bool SaveDepthMap(const char* path, bool colour_mapped) const;
    double* GetDataPtr() const;  // width x height values; null for an invalid handle
};

// Confidence: 0 (nothing measured) to 1 per pixel.
class ConfidenceMap : public Handle {
public:
    bool IsValid() const;
    Size GetSize() const;
    double* GetDataPtr() const;  // width x height values
};

// Correspondence: for each left-camera pixel (of the capture's region) with a 3D point, the
// subpixel position (x, y) of the same surface point in the right camera's full image, in
// right-image pixels (x right, y down, 0 at the centre of the top-left pixel): the point
// projected through the right camera's intrinsics and distortion. NaN (both values)
// where the left pixel has no point. Layout: row by row over the region, two doubles per
// pixel, x first.
class CorrespondMap : public Handle {
public:
    bool IsValid() const;
    Size GetSize() const;
    double* GetDataPtr() const;  // width x height x 2 values
};

// Point maps: width x height points of three doubles, row by row, millimetres;
// invalid points are NaN. Normals, when present, share the layout.
class PointMap : public Handle {
public:
    // data == nullptr, own == true: SDK storage filled with NaN (normals NaN too).
    // data != nullptr, own == true: the SDK copies width x height x 3 doubles.
    // data != nullptr, own == false: refers to the caller's memory.
    static PointMap Create(PointMapType::Enum type, const Size& size, double* data, bool own);
    static void Destroy(PointMap point_map, bool no_reuse);
    // PLY or PCD by content; `size` must match the file's organisation; `unit` is the
    // unit the file's coordinates are in.
    static PointMap CreateFromFile(const char* path, const Size& size, PointMapUnit::Enum unit);
    bool IsValid() const;
    Size GetSize() const;
    PointMapType::Enum GetType() const;
    PointMap Clone() const;
    double* GetPointDataPtr() const;
    double* GetNormalDataPtr() const;  // null when the map has no normals
    // PLY (.ply, binary little-endian or ASCII) or PCD (.pcd) by extension, organised
    // (width x height vertices in row order). An empty image saves no colours; a valid
    // one must have the map's size.
    bool Save(const char* path, PointMapUnit::Enum unit, bool binary, const Image& image) const;
    uint64_t GetTimestamp() const;
    bool SetTimestamp(uint64_t timestamp);
};

// Triangle meshes built from organised points: two triangles per grid cell whose four
// points are valid, wound to face a camera looking along +z. Only points used by a
// triangle become vertices, in row order; the point map's normals are kept when every
// vertex has one.
class Mesh : public Handle {
public:
    // `points`: reads size.width x size.height x 3 doubles (the point map layout).
    // A triangle with an edge longer than `max_edge_mm` is dropped; a NaN or negative
    // limit is refused.
    static Mesh CreateFromPointMapData(const Size& size, const double* points,
                                       const double& max_edge_mm);
    static Mesh CreateFromPointMap(const PointMap& point_map, const double& max_edge_mm);
    static void Destroy(Mesh mesh, bool no_reuse);
    bool IsValid() const;
    // width = number of vertices, height = number of triangles.
    Size GetSize() const;
    Mesh Clone() const;
    bool Save(const char* path, PointMapUnit::Enum unit) const;  // binary .ply, .obj or binary .stl
};

static_assert(sizeof(Device) == 8 && sizeof(Image) == 8 && sizeof(DepthMap) == 8 &&
                  sizeof(ConfidenceMap) == 8 && sizeof(CorrespondMap) == 8 &&
                  sizeof(PointMap) == 8 && sizeof(Mesh) == 8,
              "handles are 8 bytes");

// ---------------------------------------------------------------------------
// Device information
// ---------------------------------------------------------------------------

struct DeviceInfo {
    char name[32];
    char sn[32];
    char factroydate[32];
    char port[32];
    PortType type;
    CameraID cameraid;  // bits of the cameras the device has
    int32_t boardmodel;
    bool support_x2;
    uint8_t reserved0[3];
    ProjectorColor support_color;  // bits of the projector colours
    int32_t workingdist_near_mm;
    int32_t workingdist_far_mm;
    uint8_t reserved1[128];
    CaptureMode support_capture_mode;  // bits of the supported capture modes
    bool support_x1;
    bool support_protective_cover;
    bool support_extra;
    uint8_t reserved2;
};
static_assert(sizeof(DeviceInfo) == 292, "DeviceInfo is 292 bytes");
static_assert(alignof(DeviceInfo) == 4, "DeviceInfo is 4-byte aligned");
ONDO_ASSERT_FIELD(DeviceInfo, name, 0);
ONDO_ASSERT_FIELD(DeviceInfo, sn, 32);
ONDO_ASSERT_FIELD(DeviceInfo, factroydate, 64);
ONDO_ASSERT_FIELD(DeviceInfo, port, 96);
ONDO_ASSERT_FIELD(DeviceInfo, type, 128);
ONDO_ASSERT_FIELD(DeviceInfo, cameraid, 132);
ONDO_ASSERT_FIELD(DeviceInfo, boardmodel, 136);
ONDO_ASSERT_FIELD(DeviceInfo, support_x2, 140);
ONDO_ASSERT_FIELD(DeviceInfo, support_color, 144);
ONDO_ASSERT_FIELD(DeviceInfo, workingdist_near_mm, 148);
ONDO_ASSERT_FIELD(DeviceInfo, workingdist_far_mm, 152);
ONDO_ASSERT_FIELD(DeviceInfo, reserved1, 156);
ONDO_ASSERT_FIELD(DeviceInfo, support_capture_mode, 284);
ONDO_ASSERT_FIELD(DeviceInfo, support_x1, 288);
ONDO_ASSERT_FIELD(DeviceInfo, support_protective_cover, 289);
ONDO_ASSERT_FIELD(DeviceInfo, support_extra, 290);

// ---------------------------------------------------------------------------
// System
// ---------------------------------------------------------------------------

// Starts the SDK; the virtual SDK reads its device catalog here (built-in, or the
// JSON file named by ONDO_VIRTUAL_CONFIG). Calling it again while started succeeds
// and changes nothing.
bool SystemInit();
bool SystemIsInited();
// Closes every open camera and invalidates every device and camera handle. Data a
// program made or cloned (images, point maps, meshes) stays valid. Without a prior
// SystemInit it does nothing.
void SystemShutdown();
// Writes at most `capacity` handles; `*count` receives the number of devices found,
// which may exceed `capacity`. Returns 0 or an ErrorCode.
int SystemListDevices(Device* devices, size_t capacity, size_t* count,
                      SystemListDeviceType::Enum filter);
Device SystemFindDevice(const char* serial_number);

// ---------------------------------------------------------------------------
// Single camera with projector
// ---------------------------------------------------------------------------

constexpr int kUserSetNameMax = 63;  // bytes of a user-set name, NUL not counted
constexpr int kHdrSlots = 3;

class X1 : public Handle {
public:
    struct CaptureOptions {
        bool calc_normal;
        bool transform_to_camera;
        int32_t filter_range;
        bool use_auto_noise_removal;
        double noise_removal_distance;
        int32_t noise_removal_point_number;
        int32_t light_contrast_threshold;
        int32_t phase_filter_range;
        int32_t exposure_time_2d;
        int32_t exposure_time_3d;
        int32_t projector_brightness;
        float gain_2d;
        float gain_3d;
        int32_t hdr_exposure_times;
        int32_t hdr_exposure_time_content[kHdrSlots];
        float hdr_gain_content[kHdrSlots];
        int32_t hdr_scan_times_content[kHdrSlots];
        int32_t hdr_projector_brightness_content[kHdrSlots];
        uint32_t calc_normal_radius;
        float gamma_2d;
        float gamma_3d;
        bool use_projector_capturing_2d_image;
        SmoothnessLevel smoothness;
        double downsample_distance;
        CaptureMode capture_mode;
        double confidence_threshold;
        ROI roi;
        double truncate_z_min;
        double truncate_z_max;
        int32_t bilateral_filter_kernal_size;
        double bilateral_filter_depth_sigma;
        double bilateral_filter_space_sigma;
        int32_t scan_times;
        bool use_auto_bilateral_filter;
        int32_t reflection_filter_threshold;
        double smooth_sigma;
        bool enable_2d_in_capture;

        CaptureOptions()
            : calc_normal(false), transform_to_camera(true), filter_range(0),
              use_auto_noise_removal(true), noise_removal_distance(0.0),
              noise_removal_point_number(40), light_contrast_threshold(3), phase_filter_range(0),
              exposure_time_2d(11), exposure_time_3d(11), projector_brightness(240),
              gain_2d(0.0f), gain_3d(0.0f), hdr_exposure_times(0),
              hdr_exposure_time_content{11, 20, 50}, hdr_gain_content{0.0f, 0.0f, 0.0f},
              hdr_scan_times_content{1, 1, 1}, hdr_projector_brightness_content{240, 240, 240},
              calc_normal_radius(5), gamma_2d(1.0f), gamma_3d(1.0f),
              use_projector_capturing_2d_image(true), smoothness(SmoothnessLevel_Off),
              downsample_distance(0.0), capture_mode(CaptureMode_Normal),
              confidence_threshold(0.0), roi(0, 0, 0, 0), truncate_z_min(-9999.0),
              truncate_z_max(9999.0), bilateral_filter_kernal_size(0),
              bilateral_filter_depth_sigma(0.0), bilateral_filter_space_sigma(0.0), scan_times(1),
              use_auto_bilateral_filter(true), reflection_filter_threshold(0), smooth_sigma(1.75),
              enable_2d_in_capture(true) {}
    };

    struct CustomTransformOptions {
        enum CoordinateSelect : int32_t {
            CoordinateSelect_Disabled = 0,
            CoordinateSelect_Camera = 1,
            CoordinateSelect_CaliBoard = 2,
        };
        CoordinateSelect coordinate_select;
        double transform[16];  // row-major 4 x 4, millimetres
        CustomTransformOptions()
            : coordinate_select(CoordinateSelect_Disabled),
              transform{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1} {}
    };

    static X1 Create(const Device& device, CameraID camera);
    static void Destroy(X1& x1);  // leaves the empty handle in x1
    bool Open() const;
    bool IsOpen() const;
    void Close() const;
    bool IsValid() const;
    bool IsPhysicallyConnected() const;
    bool Capture(const CaptureOptions& options) const;
    bool Capture() const;  // with the camera's current options
    bool Capture2D(const CaptureOptions& options) const;
    bool Capture2D() const;
    bool SetBandwidth(float fraction) const;  // GigE only: 0 < fraction <= 1 of the link
    bool SetCustomTransformation(const CustomTransformOptions& options) const;
    bool GetCustomTransformation(CustomTransformOptions& options) const;
    bool GetCameraResolution(Size& size) const;
    bool GetProjectorTemperature(float& celsius) const;
    Image GetImage() const;
    bool GetExposureTimeRange(int32_t* min_ms, int32_t* max_ms) const;
    bool GetGainRange(float* min_db, float* max_db) const;
    bool GetGammaRange(float* min, float* max) const;
    bool GetCameraTemperature(CameraTempSelector selector, float& celsius) const;
    DepthMap GetDepthMap() const;
    PointMap GetPointMap() const;
    Mesh GetMesh() const;
    ConfidenceMap GetConfidenceMap() const;
    bool SaveEncodedImagesData(const char* folder) const;
    bool SetBalanceRatio(BalanceSelector selector, float ratio) const;
    bool GetBalanceRatio(BalanceSelector selector, float* ratio) const;
    bool GetBalanceRange(BalanceSelector selector, float* min, float* max) const;
    // `iterations`: rounds of grey-world balancing (1 to 20), each a 2D capture with
    // `options` over `roi`; needs a colour camera.
    bool AutoWhiteBalance(int32_t iterations, const CaptureOptions& options, const ROI& roi) const;
    // Writes 16 floats: row-major 4 x 4 from the camera frame to the device frame.
    bool GetExtrinsicMatrix(float* matrix) const;
    // Writes 9 floats (fx 0 cx / 0 fy cy / 0 0 1) and 5 floats (k1 k2 p1 p2 k3).
    bool GetIntrinsicParameters(float* camera_matrix, float* distortion) const;
    bool SaveCaptureOptionParameters(const CaptureOptions& options) const;
    bool LoadCaptureOptionParameters(CaptureOptions& options) const;
    bool GetAutoCaptureSetting(CaptureOptions& options, const ROI& roi) const;
    bool GetAutoHdrCaptureSetting(CaptureOptions& options, const ROI& roi) const;
    bool GetAutoNoiseRemovalSetting(CaptureOptions& options) const;
    bool LoadSettingFromFile(const char* path) const;
    bool SaveSettingToFile(const char* path) const;
    bool CheckRoi(ROI roi) const;
    ROI AutoAdjustRoi(ROI roi) const;
    bool GetRoiRange(ROIRange& range) const;
    bool OpenProtectiveCover() const;
    bool CloseProtectiveCover() const;
    bool ResetProtectiveCover() const;
    bool OpenProtectiveCoverAsync() const;
    bool CloseProtectiveCoverAsync() const;
    bool GetProtectiveCoverStatus(ProtectiveCoverStatus& status) const;
    bool GetAuto2DExposureTime(CaptureOptions& options, const ROI& roi) const;
    bool SetCurrentUserSet(const int& index) const;
    bool GetCurrentUserSet(int& index) const;
    bool SetUserSetName(const int& index, const char* name) const;  // at most kUserSetNameMax bytes
    bool GetUserSetName(const int& index, char* name) const;        // writes at most kUserSetNameMax + 1
};
static_assert(sizeof(X1) == 8, "X1 is 8 bytes");

using X1CaptureOptions = X1::CaptureOptions;
static_assert(sizeof(X1CaptureOptions) == 240 && alignof(X1CaptureOptions) == 8, "X1::CaptureOptions is 240 bytes");
ONDO_ASSERT_FIELD(X1CaptureOptions, calc_normal, 0);
ONDO_ASSERT_FIELD(X1CaptureOptions, transform_to_camera, 1);
ONDO_ASSERT_FIELD(X1CaptureOptions, filter_range, 4);
ONDO_ASSERT_FIELD(X1CaptureOptions, use_auto_noise_removal, 8);
ONDO_ASSERT_FIELD(X1CaptureOptions, noise_removal_distance, 16);
ONDO_ASSERT_FIELD(X1CaptureOptions, noise_removal_point_number, 24);
ONDO_ASSERT_FIELD(X1CaptureOptions, light_contrast_threshold, 28);
ONDO_ASSERT_FIELD(X1CaptureOptions, phase_filter_range, 32);
ONDO_ASSERT_FIELD(X1CaptureOptions, exposure_time_2d, 36);
ONDO_ASSERT_FIELD(X1CaptureOptions, exposure_time_3d, 40);
ONDO_ASSERT_FIELD(X1CaptureOptions, projector_brightness, 44);
ONDO_ASSERT_FIELD(X1CaptureOptions, gain_2d, 48);
ONDO_ASSERT_FIELD(X1CaptureOptions, gain_3d, 52);
ONDO_ASSERT_FIELD(X1CaptureOptions, hdr_exposure_times, 56);
ONDO_ASSERT_FIELD(X1CaptureOptions, hdr_exposure_time_content, 60);
ONDO_ASSERT_FIELD(X1CaptureOptions, hdr_gain_content, 72);
ONDO_ASSERT_FIELD(X1CaptureOptions, hdr_scan_times_content, 84);
ONDO_ASSERT_FIELD(X1CaptureOptions, hdr_projector_brightness_content, 96);
ONDO_ASSERT_FIELD(X1CaptureOptions, calc_normal_radius, 108);
ONDO_ASSERT_FIELD(X1CaptureOptions, gamma_2d, 112);
ONDO_ASSERT_FIELD(X1CaptureOptions, gamma_3d, 116);
ONDO_ASSERT_FIELD(X1CaptureOptions, use_projector_capturing_2d_image, 120);
ONDO_ASSERT_FIELD(X1CaptureOptions, smoothness, 124);
ONDO_ASSERT_FIELD(X1CaptureOptions, downsample_distance, 128);
ONDO_ASSERT_FIELD(X1CaptureOptions, capture_mode, 136);
ONDO_ASSERT_FIELD(X1CaptureOptions, confidence_threshold, 144);
ONDO_ASSERT_FIELD(X1CaptureOptions, roi, 152);
ONDO_ASSERT_FIELD(X1CaptureOptions, truncate_z_min, 168);
ONDO_ASSERT_FIELD(X1CaptureOptions, truncate_z_max, 176);
ONDO_ASSERT_FIELD(X1CaptureOptions, bilateral_filter_kernal_size, 184);
ONDO_ASSERT_FIELD(X1CaptureOptions, bilateral_filter_depth_sigma, 192);
ONDO_ASSERT_FIELD(X1CaptureOptions, bilateral_filter_space_sigma, 200);
ONDO_ASSERT_FIELD(X1CaptureOptions, scan_times, 208);
ONDO_ASSERT_FIELD(X1CaptureOptions, use_auto_bilateral_filter, 212);
ONDO_ASSERT_FIELD(X1CaptureOptions, reflection_filter_threshold, 216);
ONDO_ASSERT_FIELD(X1CaptureOptions, smooth_sigma, 224);
ONDO_ASSERT_FIELD(X1CaptureOptions, enable_2d_in_capture, 232);

using X1CustomTransformOptions = X1::CustomTransformOptions;
static_assert(sizeof(X1CustomTransformOptions) == 136 && alignof(X1CustomTransformOptions) == 8,
              "X1::CustomTransformOptions is 136 bytes");
ONDO_ASSERT_FIELD(X1CustomTransformOptions, coordinate_select, 0);
ONDO_ASSERT_FIELD(X1CustomTransformOptions, transform, 8);

// ---------------------------------------------------------------------------
// Both cameras with projector
// ---------------------------------------------------------------------------

class X2 : public Handle {
public:
    struct CaptureOptions {
        CameraID transform_to_camera;  // the frame of the points and of the depth: left, right or extra
        int32_t projector_brightness;
        bool calc_normal;
        uint32_t calc_normal_radius;
        int32_t light_contrast_threshold;
        int32_t edge_noise_reduction_threshold;
        int32_t exposure_time_2d;
        int32_t exposure_time_3d;
        float gain_2d;
        float gain_3d;
        int32_t hdr_exposure_times;
        int32_t hdr_exposure_time_content[kHdrSlots];
        float hdr_gain_content[kHdrSlots];
        int32_t hdr_projector_brightness_content[kHdrSlots];
        float gamma_2d;
        float gamma_3d;
        ProjectorColor projector_color;
        bool use_projector_capturing_2d_image;
        SmoothnessLevel smoothness;
        bool use_auto_noise_removal;
        double noise_removal_distance;
        int32_t noise_removal_point_number;
        double downsample_distance;
        CaptureMode capture_mode;
        double confidence_threshold;
        int32_t scan_times;
        int32_t hdr_scan_times_content[kHdrSlots];
        int32_t bilateral_filter_kernal_size;
        double bilateral_filter_depth_sigma;
        double bilateral_filter_space_sigma;
        int32_t line_scanner_scan_time_ms;
        int32_t line_scanner_exposure_time_us;
        int32_t line_scanner_min_distance;
        int32_t line_scanner_max_distance;
        bool correspond2d;
        uint16_t line_scanner_laser_position;
        bool use_auto_bilateral_filter;
        int32_t reflection_filter_threshold;
        double smooth_sigma;
        ROI roi;
        bool enable_2d_in_capture;
        bool pointcloud_completion;
        int32_t line_scanner_brightness_threshold;
        TriggerMode trigger_mode;
        int32_t encoder_trigger_interval;
        double truncate_z_min;
        double truncate_z_max;
        double line_scanner_confidence;
        double fixed_rate;
        bool auto_set_fixed_rate;
        bool enable_transfer_control;

        CaptureOptions()
            : transform_to_camera(CameraID_Left), projector_brightness(240), calc_normal(false),
              calc_normal_radius(5), light_contrast_threshold(3), edge_noise_reduction_threshold(2),
              exposure_time_2d(11), exposure_time_3d(11), gain_2d(0.0f), gain_3d(0.0f),
              hdr_exposure_times(0), hdr_exposure_time_content{11, 20, 50},
              hdr_gain_content{0.0f, 0.0f, 0.0f}, hdr_projector_brightness_content{240, 240, 240},
              gamma_2d(1.0f), gamma_3d(1.0f), projector_color(ProjectorColor_Blue),
              use_projector_capturing_2d_image(true), smoothness(SmoothnessLevel_Off),
              use_auto_noise_removal(true), noise_removal_distance(0.0),
              noise_removal_point_number(40), downsample_distance(0.0),
              capture_mode(CaptureMode_Normal), confidence_threshold(0.0), scan_times(1),
              hdr_scan_times_content{1, 1, 1}, bilateral_filter_kernal_size(0),
              bilateral_filter_depth_sigma(0.0), bilateral_filter_space_sigma(0.0),
              line_scanner_scan_time_ms(1000), line_scanner_exposure_time_us(300),
              line_scanner_min_distance(0), line_scanner_max_distance(0), correspond2d(false),
              line_scanner_laser_position(0x8000), use_auto_bilateral_filter(true),
              reflection_filter_threshold(0), smooth_sigma(1.75), roi(0, 0, 0, 0),
              enable_2d_in_capture(true), pointcloud_completion(false),
              line_scanner_brightness_threshold(5), trigger_mode(TriggerMode_SoftWare),
              encoder_trigger_interval(8), truncate_z_min(-29999.0), truncate_z_max(29999.0),
              line_scanner_confidence(0.72), fixed_rate(1.0), auto_set_fixed_rate(true),
              enable_transfer_control(false) {}
    };

    struct CustomTransformOptions {
        enum CoordinateSelect : int32_t {
            CoordinateSelect_Disabled = 0,
            CoordinateSelect_CameraLeft = 1,
            CoordinateSelect_CameraRight = 2,
            CoordinateSelect_CaliBoard = 3,
            CoordinateSelect_CameraExtra = 4,
        };
        CoordinateSelect coordinate_select;
        double transform[16];
        CustomTransformOptions()
            : coordinate_select(CoordinateSelect_Disabled),
              transform{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1} {}
    };

    static X2 Create(const Device& device);
    static void Destroy(X2& x2);
    bool Open() const;
    bool IsOpen() const;
    void Close() const;
    bool IsValid() const;
    bool IsPhysicallyConnected() const;
    bool Capture(const CaptureOptions& options) const;
    bool Capture() const;
    // Fixed line scan: a device thread takes one laser profile per trigger for
    // line_scanner_scan_time_ms of the device clock, with the left camera watching the
    // laser plane (line_scanner_laser_position 0..65535 across the projector's field, 32768
    // its middle). Triggers: TriggerMode_SoftWare every 1 ms; TriggerMode_HardWare every
    // encoder_trigger_interval ticks of 0.05 mm of conveyor travel (none on a still belt);
    // TriggerMode_FixedRate at fixed_rate kHz (0.001..20), or with auto_set_fixed_rate on a
    // moving belt at the rate whose travel between profiles is the spacing of a profile's
    // samples. line_scanner_exposure_time_us (10..10000, at most the trigger period) sets
    // the line's brightness; a sample whose peak is below line_scanner_brightness_threshold
    // (0..255) or whose confidence is below line_scanner_confidence (0..1) has no point, nor
    // one nearer than line_scanner_min_distance or further than line_scanner_max_distance
    // (camera z in mm; 0 leaves it to the working range). A scan holds at most 20000 profiles.
    // The point map: a row per profile, a point per sample (the left camera's height),
    // millimetres in the frame transform_to_camera (and a custom transformation) names, each
    // row moved back by the belt's travel since the first trigger, so the objects stand as
    // they did then; NaN where nothing was seen; stamped with the device clock at the first
    // trigger.
    // Start: false with Error_WrongState when not open or the cover blocks the view,
    // Error_InvalidArgument naming an option out of range, Error_Busy while a scan runs (one
    // that has run its time may be followed by a new one). Without options: the camera's
    // current options (those Capture() without options uses).
    // Stop: ends the scan once the triggers before it are taken and keeps the profiles;
    // false with Error_WrongState when no scan started since the last stop.
    // Get: the profiles so far (after Stop, the stopped scan's), as a new map the program
    // owns; false / an invalid map with Error_WrongState when no scan was started since the
    // camera was opened. The form with a map fills it in place when it holds its own points
    // in that size, otherwise puts a new map's handle in it and leaves the old map as it was.
    // Close, Destroy, SystemShutdown and a reset end a running scan at once and forget it;
    // unplugging ends it at its next trigger.
    bool StartFixedLineScan(const CaptureOptions& options) const;
    bool StartFixedLineScan() const;
    PointMap GetFixedLineScanPointMap() const;
    bool GetFixedLineScanPointMap(PointMap& point_map) const;
    bool StopFixedLineScan() const;
    // A 3D capture measures in the left camera's pixels with both stereo cameras and takes
    // both of their images (GetImage) when enable_2d_in_capture is set; Capture2D takes the
    // image of the one camera named (the extra camera's whole, the stereo cameras' over
    // the options' region).
    bool Capture2D(CameraID camera, const CaptureOptions& options) const;
    bool Capture2D(CameraID camera) const;
    bool SetBandwidth(float fraction) const;
    bool SetCustomTransformation(const CustomTransformOptions& options) const;
    bool GetCustomTransformation(CustomTransformOptions& options) const;
    bool GetCameraResolution(Size& size) const;
    // The device clock in microseconds, never running back; ResetTimestamp sets it to zero.
    bool GetTimestamp(uint64_t& timestamp) const;
    bool ResetTimestamp() const;
    bool GetProjectorTemperature(float& celsius) const;
    Image GetImage(CameraID camera) const;
    PointMap GetPointMap() const;
    Mesh GetMesh() const;
    ConfidenceMap GetConfidenceMap() const;
    // The correspondence of the last 3D capture made with correspond2d set; an invalid map
    // and Error_WrongState otherwise.
    CorrespondMap GetCorrespondMap() const;
    bool SaveEncodedImagesData(const char* folder) const;
    DepthMap GetDepthMap() const;
    // `iterations`: rounds of grey-world balancing (1 to 20), each a 2D capture of the
    // extra camera with `options` over `roi` of its image; needs a colour extra camera.
    bool AutoWhiteBalance(int32_t iterations, const CaptureOptions& options, const ROI& roi) const;
    // Writes 16 floats: row-major device_from_camera of the left, right or extra camera, in
    // millimetres: it maps a point from that camera's frame (x right, y down, z along its
    // optical axis) into the device frame, which is the left camera's (its matrix is the
    // identity). right_from_left = inverse(right's) * left's maps left-frame points, such as
    // those of a capture with transform_to_camera = CameraID_Left, into the right frame.
    bool GetExtrinsicMatrix(CameraID camera, float* matrix) const;
    bool GetIntrinsicParameters(CameraID camera, float* camera_matrix,
                                float* distortion) const;  // writes 9 and 5 floats
    bool GetExposureTimeRange(int32_t* min_ms, int32_t* max_ms) const;
    bool GetGainRange(float* min_db, float* max_db) const;
    bool GetGammaRange(float* min, float* max) const;
    bool GetCameraTemperature(CameraID camera, CameraTempSelector selector, float& celsius) const;
    bool SaveCaptureOptionParameters(const CaptureOptions& options) const;
    bool LoadCaptureOptionParameters(CaptureOptions& options) const;
    bool GetAutoCaptureSetting(CaptureOptions& options, const ROI& roi) const;
    bool GetAutoHdrCaptureSetting(CaptureOptions& options, const ROI& roi) const;
    bool GetAutoNoiseRemovalSetting(CaptureOptions& options) const;
    bool LoadSettingFromFile(const char* path) const;
    bool SaveSettingToFile(const char* path) const;
    bool CheckRoi(ROI roi) const;
    ROI AutoAdjustRoi(ROI roi) const;
    bool GetRoiRange(ROIRange& range) const;
    bool OpenProtectiveCover() const;
    bool CloseProtectiveCover() const;
    bool ResetProtectiveCover() const;
    bool OpenProtectiveCoverAsync() const;
    bool CloseProtectiveCoverAsync() const;
    bool GetProtectiveCoverStatus(ProtectiveCoverStatus& status) const;
    bool GetAuto2DExposureTime(CaptureOptions& options, const ROI& roi) const;
    bool SetCurrentUserSet(const int& index) const;
    bool GetCurrentUserSet(int& index) const;
    bool SetUserSetName(const int& index, const char* name) const;  // at most kUserSetNameMax bytes
    bool GetUserSetName(const int& index, char* name) const;        // writes at most kUserSetNameMax + 1
};
static_assert(sizeof(X2) == 8, "X2 is 8 bytes");

using X2CaptureOptions = X2::CaptureOptions;
static_assert(sizeof(X2CaptureOptions) == 296 && alignof(X2CaptureOptions) == 8, "X2::CaptureOptions is 296 bytes");
ONDO_ASSERT_FIELD(X2CaptureOptions, transform_to_camera, 0);
ONDO_ASSERT_FIELD(X2CaptureOptions, projector_brightness, 4);
ONDO_ASSERT_FIELD(X2CaptureOptions, calc_normal, 8);
ONDO_ASSERT_FIELD(X2CaptureOptions, calc_normal_radius, 12);
ONDO_ASSERT_FIELD(X2CaptureOptions, light_contrast_threshold, 16);
ONDO_ASSERT_FIELD(X2CaptureOptions, edge_noise_reduction_threshold, 20);
ONDO_ASSERT_FIELD(X2CaptureOptions, exposure_time_2d, 24);
ONDO_ASSERT_FIELD(X2CaptureOptions, exposure_time_3d, 28);
ONDO_ASSERT_FIELD(X2CaptureOptions, gain_2d, 32);
ONDO_ASSERT_FIELD(X2CaptureOptions, gain_3d, 36);
ONDO_ASSERT_FIELD(X2CaptureOptions, hdr_exposure_times, 40);
ONDO_ASSERT_FIELD(X2CaptureOptions, hdr_exposure_time_content, 44);
ONDO_ASSERT_FIELD(X2CaptureOptions, hdr_gain_content, 56);
ONDO_ASSERT_FIELD(X2CaptureOptions, hdr_projector_brightness_content, 68);
ONDO_ASSERT_FIELD(X2CaptureOptions, gamma_2d, 80);
ONDO_ASSERT_FIELD(X2CaptureOptions, gamma_3d, 84);
ONDO_ASSERT_FIELD(X2CaptureOptions, projector_color, 88);
ONDO_ASSERT_FIELD(X2CaptureOptions, use_projector_capturing_2d_image, 92);
ONDO_ASSERT_FIELD(X2CaptureOptions, smoothness, 96);
ONDO_ASSERT_FIELD(X2CaptureOptions, use_auto_noise_removal, 100);
ONDO_ASSERT_FIELD(X2CaptureOptions, noise_removal_distance, 104);
ONDO_ASSERT_FIELD(X2CaptureOptions, noise_removal_point_number, 112);
ONDO_ASSERT_FIELD(X2CaptureOptions, downsample_distance, 120);
ONDO_ASSERT_FIELD(X2CaptureOptions, capture_mode, 128);
ONDO_ASSERT_FIELD(X2CaptureOptions, confidence_threshold, 136);
ONDO_ASSERT_FIELD(X2CaptureOptions, scan_times, 144);
ONDO_ASSERT_FIELD(X2CaptureOptions, hdr_scan_times_content, 148);
ONDO_ASSERT_FIELD(X2CaptureOptions, bilateral_filter_kernal_size, 160);
ONDO_ASSERT_FIELD(X2CaptureOptions, bilateral_filter_depth_sigma, 168);
ONDO_ASSERT_FIELD(X2CaptureOptions, bilateral_filter_space_sigma, 176);
ONDO_ASSERT_FIELD(X2CaptureOptions, line_scanner_scan_time_ms, 184);
ONDO_ASSERT_FIELD(X2CaptureOptions, line_scanner_exposure_time_us, 188);
ONDO_ASSERT_FIELD(X2CaptureOptions, line_scanner_min_distance, 192);
ONDO_ASSERT_FIELD(X2CaptureOptions, line_scanner_max_distance, 196);
ONDO_ASSERT_FIELD(X2CaptureOptions, correspond2d, 200);
ONDO_ASSERT_FIELD(X2CaptureOptions, line_scanner_laser_position, 202);
ONDO_ASSERT_FIELD(X2CaptureOptions, use_auto_bilateral_filter, 204);
ONDO_ASSERT_FIELD(X2CaptureOptions, reflection_filter_threshold, 208);
ONDO_ASSERT_FIELD(X2CaptureOptions, smooth_sigma, 216);
ONDO_ASSERT_FIELD(X2CaptureOptions, roi, 224);
ONDO_ASSERT_FIELD(X2CaptureOptions, enable_2d_in_capture, 240);
ONDO_ASSERT_FIELD(X2CaptureOptions, pointcloud_completion, 241);
ONDO_ASSERT_FIELD(X2CaptureOptions, line_scanner_brightness_threshold, 244);
ONDO_ASSERT_FIELD(X2CaptureOptions, trigger_mode, 248);
ONDO_ASSERT_FIELD(X2CaptureOptions, encoder_trigger_interval, 252);
ONDO_ASSERT_FIELD(X2CaptureOptions, truncate_z_min, 256);
ONDO_ASSERT_FIELD(X2CaptureOptions, truncate_z_max, 264);
ONDO_ASSERT_FIELD(X2CaptureOptions, line_scanner_confidence, 272);
ONDO_ASSERT_FIELD(X2CaptureOptions, fixed_rate, 280);
ONDO_ASSERT_FIELD(X2CaptureOptions, auto_set_fixed_rate, 288);
ONDO_ASSERT_FIELD(X2CaptureOptions, enable_transfer_control, 289);

using X2CustomTransformOptions = X2::CustomTransformOptions;
static_assert(sizeof(X2CustomTransformOptions) == 136 && alignof(X2CustomTransformOptions) == 8,
              "X2::CustomTransformOptions is 136 bytes");
ONDO_ASSERT_FIELD(X2CustomTransformOptions, coordinate_select, 0);
ONDO_ASSERT_FIELD(X2CustomTransformOptions, transform, 8);

// ---------------------------------------------------------------------------
// Calibration and marker tools
// ---------------------------------------------------------------------------
// What success reads as differs from tool to tool (0, 1 or a count), so each says it
// next to its declaration, with every failure it reports. Any of them may also fail
// with Error_OutOfMemory or Error_Internal, in the same form as its other failures.

constexpr int kMaxMarkers = 1000;  // most markers any detection writes

// Keeps point maps steady against markers fixed in the scene while the camera warms up
// and its measurements drift. The fixed markers are the coded markers of the default
// family (CodedCircleMarkerType()) and the concentric markers of one camera's view; they
// must stay where they are, in the image and in space, from capture to capture.
// An object may be used from several threads at once.
class Compensator_FixedMarkers {
public:
    Compensator_FixedMarkers();
    ~Compensator_FixedMarkers();
    Compensator_FixedMarkers(const Compensator_FixedMarkers&) = delete;
    Compensator_FixedMarkers& operator=(const Compensator_FixedMarkers&) = delete;
    // Learns where the fixed markers are in a reference capture. `min_markers` (3 to
    // kMaxMarkers) is the fewest markers this capture, and each later one, must show.
    // Success: the number of markers found (> 0; never 0). Failure: a negative ErrorCode,
    // -Error_InvalidHandle for an empty or stale image or point map, -Error_InvalidArgument
    // for a refused min_markers, an image without pixels, fewer markers found or an image
    // and point map of different sizes. On failure the reference is left as it was.
    int Initialize(const PointMap& point_map, const Image& image, int min_markers);
    // Finds the fixed markers again in a later capture of the same size and measures how
    // the capture moved them: a rotation, translation and scale fitted by least squares
    // (markers far off the fit dropped) that takes them back to the reference. `drift_mm`
    // receives the drift: the RMS distance of the markers from their reference positions.
    // Success: 1. Failure: 0 with the last error: Error_WrongState before Initialize or
    // when another Initialize ran meanwhile, Error_InvalidHandle for an empty or stale
    // image or point map, Error_InvalidArgument for an image without pixels, fewer than
    // min_markers found again or another size.
    int Update(const PointMap& point_map, const Image& image, double& drift_mm);
    // Moves a point map by the last Update's fit, in place (normals rotated only).
    // Success: 1. Failure: 0 with the last error, the map unchanged: Error_WrongState
    // before an Update, Error_InvalidHandle for an empty or stale point map.
    int Apply(PointMap& point_map);

private:
    void* state_;
};
static_assert(sizeof(Compensator_FixedMarkers) == 8, "Compensator_FixedMarkers is 8 bytes");

struct CodedCircleMarkerType {
    int32_t N = 12;  // code bits around the ring
    double r1_to_r0_ratio = 2.0;
    double r2_to_r0_ratio = 3.0;
};
static_assert(sizeof(CodedCircleMarkerType) == 24, "CodedCircleMarkerType is 24 bytes");
ONDO_ASSERT_FIELD(CodedCircleMarkerType, N, 0);
ONDO_ASSERT_FIELD(CodedCircleMarkerType, r1_to_r0_ratio, 8);
ONDO_ASSERT_FIELD(CodedCircleMarkerType, r2_to_r0_ratio, 16);

struct CodedCircleMarker {
    double x;
    double y;
    int32_t code;
    CodedCircleMarker();  // exported: zeros
};
static_assert(sizeof(CodedCircleMarker) == 24, "CodedCircleMarker is 24 bytes");
ONDO_ASSERT_FIELD(CodedCircleMarker, x, 0);
ONDO_ASSERT_FIELD(CodedCircleMarker, y, 8);
ONDO_ASSERT_FIELD(CodedCircleMarker, code, 16);

// Coded markers: a dark disc of radius r0, a light ring to r1, then a ring to r2 of N
// sectors, dark where the code's bit is set; sector k + 1 follows sector k counter-
// clockwise as seen from the printed side. The code is read from any starting sector
// and reported as the least of the ring's N rotations, so a family's valid codes are
// exactly those equal to their least rotation with at least one bit set and one clear
// (for N = 12 there are 350: 0x001, 0x003, 0x005, 0x007, 0x009, 0x00B, 0x00D, 0x00F,
// ... 0x7BF, 0x7DF, 0x7FF; 0xFFF would be a concentric marker). A family needs 2 <= N <= 30 and
// 1 < r1_to_r0_ratio < r2_to_r0_ratio.
// Centres are in pixels, the origin at the centre of the top-left pixel: where the
// circles' centre projects, which for a marker seen at an angle is not the centre of its
// image ellipse. Markers partly hidden, cut by the image's edge or unreadable are left
// out; so are codes seen twice.

// Writes at most kMaxMarkers markers, top to bottom, and their number to *count. No
// status: a refused call writes a count of 0 and sets the last error (Error_InvalidHandle
// for an empty or stale image, Error_InvalidArgument for a refused family, an image
// without pixels or null outputs).
void DetectCodedCircleMarker(const Image& image, const CodedCircleMarkerType& type, int* count,
                             CodedCircleMarker* markers);
// Concentric markers: dark, light and dark rings of radii 1 : 2 : 3 (2, 4 and 6 mm on
// the virtual board). Writes at most 2 x kMaxMarkers doubles (x, y per centre).
// Success: 0 (Error_None), also when no marker is found. Failure: the ErrorCode, also
// the last error: Error_InvalidHandle for an empty or stale image, Error_InvalidArgument
// for null buffers or an image without Mono8, RGB8 or BGR8 pixels.
int DetectConcentricCircleMarker2d(const Image& image, int* count, double* centers_2d);
// As above, with each centre in millimetres in the point map's frame: the points around
// the marker (within 1.3 times its outer radius) are fitted as a plane seen through the
// pixel grid. A centre is given only where valid points surround it: each quarter of that
// patch, split at the centre along the image axes, holds them at half its pixels or more;
// other markers are left out of both lists, so entry i of each is the same marker. The
// coded markers' centres of the two-camera transform, the external camera and the
// compensator follow the same rule. Writes at most 2 x kMaxMarkers and 3 x kMaxMarkers
// doubles. Success: 0. Failure: the ErrorCode, as above (also Error_InvalidHandle for the
// point map, and Error_InvalidArgument when the sizes differ).
int DetectConcentricCircleMarker3d(const Image& image, const PointMap& point_map, int* count,
                                   double* centers_2d, double* centers_3d);
// Writes 9 doubles (rotation, row-major) and 3 (translation, mm) mapping the first
// camera's points into the second's frame (q = R p + t), fitted by least squares over
// the codes both see, pairs far off the fit dropped. Success: 0. Failure: the ErrorCode,
// also the last error, the buffers left as they were: Error_InvalidHandle for an empty or
// stale image or point map, Error_InvalidArgument for a refused family, an image without
// pixels or of another size than its point map, or common markers that do not determine
// a rigid transform; the message says how many matched and why the set was refused:
// fewer than 3 of them (or fewer than 3 agreeing on one transform after outliers are
// dropped); the kept markers too near one line, the second singular value of their
// centred centres less than 0.2 of the first; or their residuals' RMS above 0.5 mm.
int GetTwoCameraTransformByCodedCircleMarker(const PointMap& point_map_1, const Image& image_1,
                                             const PointMap& point_map_2, const Image& image_2,
                                             const CodedCircleMarkerType& type, double* rotation,
                                             double* translation);

// Each `external_image_N` reads width x height Mono8 bytes of the external camera;
// `camera_matrix` reads 9 floats, `distortion` 5. Writes 16 floats (row-major 4 x 4
// from the point maps' frame to the external camera) and the RMS reprojection error,
// fitted to the coded markers of the default family that both cameras see (at least 6,
// not all on one plane: a board at three poses). Success: 1. Failure: 0 with the last
// error, the outputs meaningless: Error_InvalidHandle for an empty or stale image
// or point map, Error_InvalidArgument for null pointers, external images below 8 x 8 or
// above the largest image, a camera matrix without positive focal lengths, images without
// pixels or of another size than their point maps, or too few markers.
int GetExternalCameraExtrinsicMatrix(const Image& image_1, const PointMap& point_map_1,
                                     const uint8_t* external_image_1, const Image& image_2,
                                     const PointMap& point_map_2, const uint8_t* external_image_2,
                                     const Image& image_3, const PointMap& point_map_3,
                                     const uint8_t* external_image_3, int width, int height,
                                     const float* camera_matrix, const float* distortion,
                                     float* extrinsic, double& rms_px);
// Reads 9, 5 and 16 floats. Returns a new point map of width x height: the points in the
// external camera's frame, each in the pixel it projects to, the nearest where several do.
// No status: on failure the empty handle, with the last error (Error_InvalidHandle for the
// point map, Error_InvalidArgument for null pointers, a refused size or focal lengths).
PointMap GetExternalCameraPointMap(const PointMap& point_map, int width, int height,
                                   const float* camera_matrix, const float* distortion,
                                   const float* extrinsic);
// Reads 9 doubles (rotation, row-major) and 3 (translation, mm); changes the map in place.
// No status: a refused call changes nothing and sets the last error (Error_InvalidHandle
// for an empty or stale point map, Error_InvalidArgument for null pointers).
void TransformPointCloud(const double* rotation, const double* translation, PointMap& point_map);
// A board of rows x cols concentric markers `spacing_mm` apart (at least 2 markers, and
// no more than the caller's buffers hold). `camera_matrix` and `distortion` read 9 and 5 floats: the
// camera whose frame the point map is in, to meet each centre's ray with the plane
// around it; or both null to take the plane's point under the centre. Writes 2 x rows x
// cols and 3 x rows x cols floats (centres in the image and in space, row by row from a
// corner) and two figures in mm after VDI/VDE 2634 part 2, with the marker centres as the
// probed points: the length error, the largest difference between a measured distance of
// two markers (every pair) and the grid's, and the flatness, the span (highest minus
// lowest) of the centres' distances from their least-squares plane. Success: 0.
// Failure: the ErrorCode, also the last error, the outputs left as they were:
// Error_InvalidHandle for an empty or stale image or point map, Error_InvalidArgument for
// a refused board (a negative side, fewer than 2 markers, a spacing not positive) or
// camera (only one of the two given, focal lengths not positive), null outputs, an image
// without pixels or of another size, or markers that do not make the board's grid.
int TestAccuracy(const Image& image, const PointMap& point_map, const float* camera_matrix,
                 const float* distortion, int rows, int cols, float spacing_mm,
                 float* centers_2d, float* centers_3d, float& length_error_mm,
                 float& flatness_mm);

}  // namespace Ondo
