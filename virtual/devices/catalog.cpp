/*
 * Builds the device models: two built-in ones filled in by hand, and any number read from JSON
 * documents. A Reader walks the JSON, and each check that fails throws a ConfigError with the path
 * of the offending field; ParseCatalog and ParseDevice catch it and return its message in place of
 * a result. Within one device the order of reading matters, because later defaults come from
 * earlier parts: cameras give the capabilities, and cameras and working range give the projector
 * pose. Poses are named a_from_b and map b coordinates into a; the left camera's frame is the
 * device frame, and lengths are in millimetres.
 */
#include "devices/catalog.h"

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "core/json_document.h"
#include "devices/network.h"
#include "devices/replay.h"

namespace virt {

using json = nlohmann::json;
using Eigen::Vector3d;

// Columns of the rotation are the viewer's x (image right), y (image down) and z (viewing
// direction), expressed in the frame that position and target are given in. From (0, 0, 700) to
// the origin with up +y, z is (0, 0, -1), x is (1, 0, 0) and y is (0, -1, 0), so up in the image
// is +y. The target must differ from the position, and up must be neither zero nor parallel to the
// view, or the normalisations have no direction to work on.
Pose LookAt(const Vector3d& position, const Vector3d& target, const Vector3d& up) {
    const Vector3d z = (target - position).normalized();
    const Vector3d x = z.cross(up).normalized();
    // Already of unit length, since z and x are perpendicular unit vectors; this order of the
    // product keeps the frame right-handed.
    const Vector3d y = z.cross(x);
    Pose pose = Pose::Identity();
    pose.block<3, 1>(0, 0) = x;
    pose.block<3, 1>(0, 1) = y;
    pose.block<3, 1>(0, 2) = z;
    pose.block<3, 1>(0, 3) = position;
    return pose;
}

namespace {

// Bounded copy into a DeviceInfo text field; the caller has checked the length.
template <size_t N>
void SetField(char (&field)[N], const std::string& text) {
    // Clearing the whole field first supplies the terminator and leaves no old bytes behind a
    // shorter text.
    std::memset(field, 0, N);
    // At most N - 1 bytes are copied, so the last byte stays zero even for a text that fills the
    // field.
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// Inverts by transposing the rotation and turning the negated translation with it, which holds
// only for a rotation plus a shift. A pose with scale or shear would give a wrong result without
// any error.
Pose RigidInverse(const Pose& pose) {
    Pose inverse = Pose::Identity();
    inverse.block<3, 3>(0, 0) = pose.block<3, 3>(0, 0).transpose();
    inverse.block<3, 1>(0, 3) = -inverse.block<3, 3>(0, 0) * pose.block<3, 1>(0, 3);
    return inverse;
}

// A device 700 mm above the world origin, looking straight down, image up along +y.
Pose OverheadPose(double height_mm) {
    return LookAt(Vector3d(0, 0, height_mm), Vector3d::Zero(), Vector3d::UnitY());
}

// Uses one focal length for both axes and leaves device_from_camera as CameraModel sets it, so a
// camera other than the left one needs its pose assigned afterwards.
CameraModel MakeCamera(Ondo::CameraID id, int width, int height, double f, double cx, double cy,
                       std::initializer_list<double> distortion, bool colour) {
    CameraModel camera;
    camera.id = id;
    camera.width = width;
    camera.height = height;
    camera.fx = camera.fy = f;
    camera.cx = cx;
    camera.cy = cy;
    // The copy is bounded by the list, not by the array: the list must not hold more values than
    // CameraModel::distortion has room for. The calls here pass five, in the order k1 k2 p1 p2 k3
    // that ReadCamera also expects.
    std::copy(distortion.begin(), distortion.end(), camera.distortion);
    camera.colour = colour;
    return camera;
}

// One grey left camera and a projector. Nothing here passes through Reader, so a change must keep
// by hand what ReadDevice enforces for documents: far beyond near, a serial number that no other
// device in the catalog has, and the projector at least kMinBaselineMm off the camera's axis (80
// mm here).
std::shared_ptr<DeviceModel> MiniM1() {
    auto model = std::make_shared<DeviceModel>();
    Ondo::DeviceInfo& info = model->info;
    SetField(info.name, "Ondo Mini M1");
    SetField(info.sn, "M1A2304017");
    SetField(info.factroydate, "2023-04-17");
    SetField(info.port, "USB3.0");
    info.type = Ondo::PortType_USB;
    info.cameraid = Ondo::CameraID_Left;
    info.boardmodel = 301;
    info.support_x1 = true;
    info.support_x2 = false;
    info.support_color = Ondo::ProjectorColor_Blue;
    info.workingdist_near_mm = 400;
    info.workingdist_far_mm = 1000;
    info.support_capture_mode = static_cast<Ondo::CaptureMode>(Ondo::CaptureMode_Fast | Ondo::CaptureMode_Normal |
                                                               Ondo::CaptureMode_Ultra | Ondo::CaptureMode_Robust);
    model->firmware_version = "1.8.2";
    model->cameras.push_back(
        MakeCamera(Ondo::CameraID_Left, 1280, 1024, 1750.0, 641.3, 509.8, {-0.052, 0.081, 0.0004, -0.0003, -0.012}, false));
    // Projector 80 mm to the right of the camera, toed in to cross its axis at 700 mm.
    model->projector.device_from_projector = LookAt(Vector3d(80, 0, 0), Vector3d(0, 0, 700), -Vector3d::UnitY());
    model->projector.horizontal_fov_deg = 50.0;
    model->projector.vertical_fov_deg = 42.0;
    model->world_from_device = OverheadPose(700.0);
    return model;
}

// Two grey cameras, a colour camera and a projector. The optics are placed in world coordinates,
// which is easier to read for a rig aimed at one point, and are then converted to the device
// frame. As with the other built-in device, Reader's checks do not run on these values.
std::shared_ptr<DeviceModel> ProD2() {
    auto model = std::make_shared<DeviceModel>();
    Ondo::DeviceInfo& info = model->info;
    SetField(info.name, "Ondo Pro D2 Color");
    SetField(info.sn, "D2C2211080");
    SetField(info.factroydate, "2022-11-08");
    SetField(info.port, "192.168.10.20");
    info.type = Ondo::PortType_GIGE;
    info.cameraid = static_cast<Ondo::CameraID>(Ondo::CameraID_Left | Ondo::CameraID_Right | Ondo::CameraID_Extra);
    info.boardmodel = 520;
    info.support_x1 = true;
    info.support_x2 = true;
    info.support_color = static_cast<Ondo::ProjectorColor>(Ondo::ProjectorColor_Blue | Ondo::ProjectorColor_White);
    info.workingdist_near_mm = 600;
    info.workingdist_far_mm = 1600;
    info.support_capture_mode = static_cast<Ondo::CaptureMode>(Ondo::CaptureMode_Fast | Ondo::CaptureMode_Normal |
                                                               Ondo::CaptureMode_Ultra | Ondo::CaptureMode_Robust |
                                                               Ondo::CaptureMode_AntiInterReflection);
    info.support_protective_cover = true;
    info.support_extra = true;
    model->firmware_version = "3.2.0";

    // 1100 mm above the table, baseline 250 mm along world x, every optic aimed at the origin.
    const Vector3d up = Vector3d::UnitY();
    // The left camera defines the device frame, so its world pose is also world_from_device, and
    // the inverse of that pose brings the other optics into the device frame.
    const Pose world_from_left = LookAt(Vector3d(-125, 0, 1100), Vector3d::Zero(), up);
    const Pose device_from_world = RigidInverse(world_from_left);
    // The explicit Pose forces the product to be computed before the lambda returns. A bare return
    // would hand back an Eigen expression that still refers to the temporary made by LookAt.
    auto device_from = [&](const Vector3d& world_position) {
        return Pose(device_from_world * LookAt(world_position, Vector3d::Zero(), up));
    };
    model->world_from_device = world_from_left;
    model->cameras.push_back(MakeCamera(Ondo::CameraID_Left, 2048, 1536, 2900.0, 1026.4, 765.1,
                                        {-0.031, 0.054, 0.0002, 0.0001, -0.008}, false));
    CameraModel right = MakeCamera(Ondo::CameraID_Right, 2048, 1536, 2900.0, 1021.7, 770.6,
                                   {-0.029, 0.049, -0.0001, 0.0003, -0.007}, false);
    right.device_from_camera = device_from(Vector3d(125, 0, 1100));
    model->cameras.push_back(right);
    CameraModel extra = MakeCamera(Ondo::CameraID_Extra, 1920, 1200, 2100.0, 962.2, 598.5,
                                   {-0.084, 0.112, 0.0006, -0.0004, -0.021}, true);
    extra.device_from_camera = device_from(Vector3d(0, 45, 1100));
    model->cameras.push_back(extra);
    model->projector.device_from_projector = device_from(Vector3d(0, 0, 1100));
    model->projector.horizontal_fov_deg = 42.0;
    model->projector.vertical_fov_deg = 33.0;
    model->projector.phase_noise_px = 0.05;  // coarser fringes, spread over a deeper working range

    // Indexed by the value of the network part, so the order must follow kNetworkParts: light
    // machine, left, right, extra. The first address is also the one shown in info.port.
    const char* addresses[] = {"192.168.10.20", "192.168.10.21", "192.168.10.22", "192.168.10.23"};
    for (Ondo::NetworkDevice part : NetworkParts(*model))
        model->network.push_back({part, Ondo::NetworkType_STATIC, addresses[part], "255.255.255.0", "192.168.10.1"});
    return model;
}

// ---------------------------------------------------------------------------
// Config documents
// ---------------------------------------------------------------------------

// Closer than this to a camera's optical axis, a projector (or the X2's right camera, for
// the left one) sees the surface almost along the camera's own rays: depth noise grows as
// one over the baseline, and at zero nothing triangulates.
constexpr double kMinBaselineMm = 10.0;

// The working range of an entry that gives none, in mm (the Mini M1's).
constexpr int32_t kDefaultNearMm = 400;
constexpr int32_t kDefaultFarMm = 1000;

// An entry without a projector pose gets one that triangulates, as the built-in devices'
// do: halfway between the left and right cameras, or 80 mm to the left camera's right,
// aimed at the left camera's axis in the middle of the working range (700 mm without one).
Pose DefaultProjectorPose(const DeviceModel& model) {
    // Needs the cameras and the working range to be filled in already, which is why ReadDevice
    // calls it late.
    const double far = model.info.workingdist_far_mm;
    const double near = model.info.workingdist_near_mm;
    // A range of 400 to 1000 mm aims at 700 mm. The 700 mm fallback also serves a range that
    // starts at 0: 0 to 1000 mm aims at 700, not at 500.
    const double aim_mm = far > near && near > 0 ? (near + far) / 2.0 : 700.0;
    const CameraModel* right = model.Camera(Ondo::CameraID_Right);
    // The left camera sits at the device origin, so half of the right camera's translation is the
    // midpoint of the two. The Vector3d around the halved block gives both branches of the
    // conditional one type and evaluates the Eigen expression at once.
    const Vector3d position = right ? Vector3d(right->device_from_camera.block<3, 1>(0, 3) / 2.0) : Vector3d(80, 0, 0);
    return LookAt(position, Vector3d(0, 0, aim_mm), -Vector3d::UnitY());
}

// How far a point of the device frame lies off a camera's optical axis, in mm.
double OffAxisMm(const CameraModel& camera, const Vector3d& device_point) {
    // The transpose stands in for the inverse, so the point is moved into the camera's frame
    // without a general matrix inverse. There the optical axis is z, and the length of the x and y
    // parts is the distance from it. In the built-in device with two grey cameras, the right
    // camera is 250 mm from the left, but the left axis is tilted by atan(125 / 1100), so the
    // off-axis distance is about 248.4 mm.
    const Eigen::Matrix3d rotation = camera.device_from_camera.block<3, 3>(0, 0);
    const Vector3d in_camera = rotation.transpose() * (device_point - camera.device_from_camera.block<3, 1>(0, 3));
    return in_camera.head<2>().norm();
}

std::string Millimetres(double mm) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f mm", mm);
    return text;
}

// Not derived from std::exception, so a handler for that type does not see it. It is thrown by
// Reader and caught in ParseCatalog and ParseDevice; other exceptions, such as a failed
// allocation, pass through both.
struct ConfigError {
    std::string message;
};

// One accepted name and the number it stands for. Reader casts these numbers straight to the Ondo
// enums, so a table must agree with its enum. Some tables hold single bits that Bits can combine,
// others plain alternatives that are read one at a time with Name.
struct BitName {
    const char* name;
    int value;
};
// One bit per mode; together they make 255, the 0xFF that ReadReplay sets to accept every mode.
const BitName kCaptureModes[] = {{"Fast", 1},           {"Normal", 2},         {"Ultra", 4},
                                 {"Robust", 8},         {"AntiInterReflection", 16}, {"SwingLineScan", 32},
                                 {"FixedLineScan", 64}, {"LineArrayShift", 128}};
const BitName kColours[] = {{"Red", 1}, {"Green", 2}, {"Blue", 4}, {"White", 8}};
const BitName kCameraBits[] = {{"Left", 1}, {"Right", 2}, {"Extra", 4}};

// Matches a single camera only: a combination such as Left and Right, value 3, equals no entry and
// gives "unnamed".
const char* CameraName(Ondo::CameraID id) {
    for (const BitName& entry : kCameraBits)
        if (entry.value == id) return entry.name;
    return "unnamed";
}
const BitName kPortTypes[] = {{"None", 0}, {"USB", 1}, {"GigE", 2}};
const BitName kNetworkParts[] = {{"LightMachine", 0}, {"LeftCamera", 1}, {"RightCamera", 2}, {"ExtraCamera", 3}};
const BitName kNetworkTypes[] = {{"DHCP", 0}, {"STATIC", 1}};
const BitName kReplayEnds[] = {{"stop", 0}, {"loop", 1}};

template <size_t N>
std::string Choices(const BitName (&names)[N]) {
    // Joins the names for an error message, as in "stop, loop"; the separator is left out while
    // the text is still empty.
    std::string text;
    for (const BitName& entry : names) text += (text.empty() ? "" : ", ") + std::string(entry.name);
    return text;
}

// Reads one document; every check throws a ConfigError naming the field.
class Reader {
public:
    explicit Reader(std::string source) : source_(std::move(source)) {}

    // Produces messages such as "source: devices[0].sn: missing". Being noreturn, it lets the
    // callers below use a value straight after testing it, and lets Name end without a return.
    [[noreturn]] void Fail(const std::string& path, const std::string& why) const {
        throw ConfigError{source_ + ": " + path + ": " + why};
    }

    // Rejects unknown keys, so that a misspelt optional key is reported instead of quietly leaving
    // its default in place. It also proves that the value is an object, which the contains and []
    // calls after it rely on. Optional keys are tested with contains first, because [] on a const
    // json object must not be given a key that is absent.
    void Keys(const json& object, const std::string& path, std::initializer_list<const char*> allowed) const {
        if (!object.is_object()) Fail(path, "expected an object");
        for (auto it = object.begin(); it != object.end(); ++it) {
            bool known = false;
            for (const char* key : allowed) known = known || it.key() == key;
            if (!known) Fail(path + "." + DescribeKey(it.key()), "unknown key");
        }
    }

    // The limit counts bytes, not characters, so text outside ASCII reaches it sooner.
    std::string Text(const json& value, const std::string& path, size_t max_bytes) const {
        if (!value.is_string()) Fail(path, "expected a string");
        const std::string& text = value.get_ref<const std::string&>();
        if (text.size() > max_bytes)
            Fail(path, "text of " + std::to_string(text.size()) + " bytes is longer than " + std::to_string(max_bytes));
        // A JSON string may hold an escaped NUL, but these texts end up in char arrays or are
        // passed on through c_str(), where everything after the NUL would be lost.
        if (text.find('\0') != std::string::npos) Fail(path, "text contains a NUL character");
        return text;
    }

    // The limit comes from the size of the target array, less one byte for the terminator, so
    // SetField does not have to cut anything. An absent key leaves the field as it was.
    template <size_t N>
    void Field(const json& object, const char* key, const std::string& path, char (&field)[N]) const {
        if (object.contains(key)) SetField(field, Text(object[key], path + "." + key, N - 1));
    }

    // Accepts only JSON integers: 5.0 is a floating-point number and is refused. The bounds are
    // inclusive, and max must not be negative because it is cast to unsigned below.
    long long Integer(const json& value, const std::string& path, long long min, long long max) const {
        if (!value.is_number_integer()) Fail(path, "expected an integer");
        // Values above the signed range must be caught before the conversion to long long.
        // 18446744073709551615 would otherwise turn into -1 and pass wherever -1 is allowed, as it
        // is for boardmodel.
        if (value.is_number_unsigned() && value.get<unsigned long long>() > static_cast<unsigned long long>(max))
            Fail(path, "must be at most " + std::to_string(max));
        const long long number = value.get<long long>();
        if (number < min || number > max)
            Fail(path, "must be between " + std::to_string(min) + " and " + std::to_string(max));
        return number;
    }

    // Integers are accepted as well. Refusing NaN here matters to the callers: a test such as fx
    // <= 0 is false for NaN and would let it through.
    double Number(const json& value, const std::string& path) const {
        if (!value.is_number()) Fail(path, "expected a number");
        const double number = value.get<double>();
        if (!std::isfinite(number)) Fail(path, "must be finite");
        return number;
    }

    bool Bool(const json& value, const std::string& path) const {
        if (!value.is_boolean()) Fail(path, "expected true or false");
        return value.get<bool>();
    }

    // The comparison is exact and case-sensitive, so "usb" does not match "USB"; the error lists
    // the names that would.
    template <size_t N>
    int Name(const json& value, const std::string& path, const BitName (&names)[N]) const {
        if (!value.is_string()) Fail(path, "expected one of " + Choices(names));
        for (const BitName& entry : names)
            if (value.get_ref<const std::string&>() == entry.name) return entry.value;
        Fail(path, DescribeJson(value) + " is not one of " + Choices(names));
    }

    // A set of bits: an array of names, or the raw integer (which may match no name).
    template <size_t N>
    int Bits(const json& value, const std::string& path, const BitName (&names)[N]) const {
        // The upper bound keeps the cast to int from overflowing. The bits are not compared with
        // the table, so a raw integer can set ones that have no name.
        if (value.is_number_integer()) return static_cast<int>(Integer(value, path, 0, std::numeric_limits<int32_t>::max()));
        if (!value.is_array()) Fail(path, "expected an array of " + Choices(names) + " or an integer");
        int bits = 0;
        // ["Left", "Extra"] gives 1 | 4 = 5. A repeated name changes nothing, and an empty array
        // gives 0.
        for (size_t i = 0; i < value.size(); ++i) bits |= Name(value[i], path + "[" + std::to_string(i) + "]", names);
        return bits;
    }

    Vector3d Vector(const json& value, const std::string& path) const {
        if (!value.is_array() || value.size() != 3) Fail(path, "expected an array of 3 numbers");
        return Vector3d(Number(value[0], path + "[0]"), Number(value[1], path + "[1]"), Number(value[2], path + "[2]"));
    }

    // A rigid transform: {"matrix": 4 rows of 4}, {"translation", "rotation_deg"} (rotation
    // about x, then y, then z) or {"position", "target", "up"} (camera-convention look-at).
    Pose ReadPose(const json& value, const std::string& path) const {
        Keys(value, path, {"matrix", "translation", "rotation_deg", "position", "target", "up"});
        const bool matrix = value.contains("matrix");
        const bool euler = value.contains("translation") || value.contains("rotation_deg");
        const bool look = value.contains("position") || value.contains("target") || value.contains("up");
        // Adding the flags counts the forms that are present. An empty object gives 0 and a matrix
        // together with a translation gives 2; both are refused, so no key is silently ignored.
        // The second form needs only one of its two keys, and the other then counts as zero.
        if (matrix + euler + look != 1)
            Fail(path, "give exactly one of: matrix; translation and rotation_deg; position, target and up");
        Pose pose = Pose::Identity();
        if (matrix) {
            const json& rows = value["matrix"];
            const std::string at = path + ".matrix";
            if (!rows.is_array() || rows.size() != 4) Fail(at, "expected 4 rows of 4 numbers");
            for (int r = 0; r < 4; ++r) {
                const std::string row_path = at + "[" + std::to_string(r) + "]";
                if (!rows[r].is_array() || rows[r].size() != 4) Fail(row_path, "expected 4 numbers");
                for (int c = 0; c < 4; ++c) pose(r, c) = Number(rows[r][c], row_path + "[" + std::to_string(c) + "]");
            }
            const Eigen::Matrix3d rotation = pose.block<3, 3>(0, 0);
            // The fourth row takes no part in a rigid transform, but other values there would
            // distort every product made with the pose.
            if ((pose.row(3) - Eigen::RowVector4d(0, 0, 0, 1)).norm() > 1e-9) Fail(at, "last row must be 0 0 0 1");
            // RigidInverse and OffAxisMm take the transpose for the inverse, so the block must be
            // orthonormal. The tolerance calls for about seven digits: a 45 degree turn written
            // with 0.707 gives squared column lengths of 0.999698 and is refused. The determinant
            // excludes mirror images, which pass the first test.
            if ((rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).norm() > 1e-6 ||
                rotation.determinant() < 0)
                Fail(at, "the upper-left 3 x 3 block is not a rotation");
        } else if (euler) {
            const Vector3d degrees =
                value.contains("rotation_deg") ? Vector(value["rotation_deg"], path + ".rotation_deg") : Vector3d::Zero();
            const Vector3d radians = degrees * (M_PI / 180.0);
            // The rightmost factor acts first, so the turns are about the fixed x, y and z axes in
            // that order. With [90, 0, 90] the z axis goes to -y by the first turn and to +x by
            // the last; the reverse order would leave it at -y.
            pose.block<3, 3>(0, 0) = (Eigen::AngleAxisd(radians.z(), Vector3d::UnitZ()) *
                                      Eigen::AngleAxisd(radians.y(), Vector3d::UnitY()) *
                                      Eigen::AngleAxisd(radians.x(), Vector3d::UnitX()))
                                         .toRotationMatrix();
            if (value.contains("translation")) pose.block<3, 1>(0, 3) = Vector(value["translation"], path + ".translation");
        } else {
            // At least one of the three is present by now; the loop names the first that is not.
            for (const char* key : {"position", "target", "up"})
                if (!value.contains(key)) Fail(path + "." + key, "missing (a look-at pose needs position, target and up)");
            const Vector3d position = Vector(value["position"], path + ".position");
            const Vector3d target = Vector(value["target"], path + ".target");
            const Vector3d up = Vector(value["up"], path + ".up");
            // LookAt normalises this difference, so its length must not be zero.
            if ((target - position).norm() < 1e-9) Fail(path + ".target", "is the position itself");
            // The length of this product is the length of up times the sine of its angle to the
            // view, so one test covers both a zero and a parallel vector. Looking from (0, 0, 700)
            // at the origin with up (0, 0, 1) gives 0 and is refused. The vector up need not have
            // unit length.
            if ((target - position).normalized().cross(up).norm() < 1e-9)
                Fail(path + ".up", "is zero or parallel to the viewing direction");
            pose = LookAt(position, target, up);
        }
        return pose;
    }

    // Reads one camera by itself; ReadCameras applies the rules that concern several. Keys that
    // are optional and absent keep the defaults of CameraModel, apart from cx and cy, which are
    // derived from the image size.
    CameraModel ReadCamera(const json& value, const std::string& path) const {
        Keys(value, path, {"id", "width", "height", "fx", "fy", "cx", "cy", "distortion", "device_from_camera", "colour"});
        for (const char* key : {"id", "width", "height", "fx", "fy"})
            if (!value.contains(key)) Fail(path + "." + key, "missing");
        CameraModel camera;
        camera.id = static_cast<Ondo::CameraID>(Name(value["id"], path + ".id", kCameraBits));
        camera.width = static_cast<int>(Integer(value["width"], path + ".width", 1, 16384));
        camera.height = static_cast<int>(Integer(value["height"], path + ".height", 1, 16384));
        camera.fx = Number(value["fx"], path + ".fx");
        camera.fy = Number(value["fy"], path + ".fy");
        if (camera.fx <= 0) Fail(path + ".fx", "must be positive");
        if (camera.fy <= 0) Fail(path + ".fy", "must be positive");
        // The image centre when pixel centres lie at whole coordinates: a width of 1280 gives
        // 639.5.
        camera.cx = value.contains("cx") ? Number(value["cx"], path + ".cx") : (camera.width - 1) / 2.0;
        camera.cy = value.contains("cy") ? Number(value["cy"], path + ".cy") : (camera.height - 1) / 2.0;
        if (camera.cx < 0 || camera.cx > camera.width) Fail(path + ".cx", "must lie within the image width");
        if (camera.cy < 0 || camera.cy > camera.height) Fail(path + ".cy", "must lie within the image height");
        if (value.contains("distortion")) {
            const json& k = value["distortion"];
            if (!k.is_array() || k.size() != 5) Fail(path + ".distortion", "expected 5 numbers: k1 k2 p1 p2 k3");
            for (int i = 0; i < 5; ++i) {
                camera.distortion[i] = Number(k[i], path + ".distortion[" + std::to_string(i) + "]");
                if (std::abs(camera.distortion[i]) > 10) Fail(path + ".distortion[" + std::to_string(i) + "]", "is implausibly large");
            }
        }
        if (value.contains("device_from_camera")) {
            camera.device_from_camera = ReadPose(value["device_from_camera"], path + ".device_from_camera");
            // DefaultProjectorPose halves the right camera's translation on the assumption that
            // the left camera is at the origin, so another pose here would put everything derived
            // from it in the wrong place. Writing out the identity is allowed.
            if (camera.id == Ondo::CameraID_Left && !camera.device_from_camera.isIdentity(1e-9))
                Fail(path + ".device_from_camera", "the left camera defines the device frame; its pose is the identity");
        }
        if (value.contains("colour")) camera.colour = Bool(value["colour"], path + ".colour");
        return camera;
    }

    void ReadCameras(const json& value, const std::string& path, DeviceModel& model) const {
        if (!value.is_array()) Fail(path, "expected an array of cameras");
        for (size_t i = 0; i < value.size(); ++i) {
            const std::string at = path + "[" + std::to_string(i) + "]";
            CameraModel camera = ReadCamera(value[i], at);
            // Tested before the camera is added, while the lookup still sees only the earlier
            // entries.
            if (model.Camera(camera.id)) Fail(at + ".id", "a second camera with this id");
            model.cameras.push_back(camera);
        }
        // Tested after the loop, so the left camera may stand anywhere in the array. An empty
        // array is accepted; a replay can still supply the camera. From here on, a device either
        // has no cameras or has a left one.
        if (!model.cameras.empty() && !model.Camera(Ondo::CameraID_Left))
            Fail(path, "a device with cameras needs a Left camera (it defines the device frame)");
    }

    // Whatever the entry leaves out keeps the value it has in ProjectorModel. A missing pose is
    // filled in later by ReadDevice, once the working range is known.
    void ReadProjector(const json& value, const std::string& path, ProjectorModel& projector) const {
        Keys(value, path, {"device_from_projector", "horizontal_fov_deg", "vertical_fov_deg", "phase_noise_px"});
        if (value.contains("device_from_projector"))
            projector.device_from_projector = ReadPose(value["device_from_projector"], path + ".device_from_projector");
        // Pairs each key with the member it fills, so both angles go through the same test; 0 and
        // 180 themselves are refused.
        for (auto [key, target] : {std::pair<const char*, double*>{"horizontal_fov_deg", &projector.horizontal_fov_deg},
                                   std::pair<const char*, double*>{"vertical_fov_deg", &projector.vertical_fov_deg}}) {
            if (!value.contains(key)) continue;
            *target = Number(value[key], path + "." + key);
            if (*target <= 0 || *target >= 180) Fail(path + "." + key, "must lie between 0 and 180 degrees");
        }
        if (value.contains("phase_noise_px")) {
            projector.phase_noise_px = Number(value["phase_noise_px"], path + ".phase_noise_px");
            if (projector.phase_noise_px < 0 || projector.phase_noise_px > 10)
                Fail(path + ".phase_noise_px", "must lie between 0 and 10 pixels");
        }
    }

    // Leaves exactly one setting for each part of the device: first those listed, in document
    // order, then DHCP for the others. The parts come from the model, so the port type and the
    // cameras must be set before the call.
    void ReadNetwork(const json& value, const std::string& path, DeviceModel& model) const {
        const std::vector<Ondo::NetworkDevice> parts = NetworkParts(model);
        if (parts.empty()) Fail(path, "only a GigE device has network settings");
        if (!value.is_array()) Fail(path, "expected an array of part settings");
        for (size_t i = 0; i < value.size(); ++i) {
            const std::string at = path + "[" + std::to_string(i) + "]";
            const json& entry = value[i];
            Keys(entry, at, {"part", "type", "address", "netmask", "gateway"});
            if (!entry.contains("part")) Fail(at + ".part", "missing");
            NetworkSetting setting;
            setting.part = static_cast<Ondo::NetworkDevice>(Name(entry["part"], at + ".part", kNetworkParts));
            // A part that is valid by name may still be absent from this device.
            if (std::find(parts.begin(), parts.end(), setting.part) == parts.end())
                Fail(at + ".part", std::string("the device has no ") + PartName(setting.part));
            for (const NetworkSetting& earlier : model.network)
                if (earlier.part == setting.part) Fail(at + ".part", "a second setting for this part");
            if (entry.contains("type")) setting.type = static_cast<Ondo::NetworkType>(Name(entry["type"], at + ".type", kNetworkTypes));
            const bool has_texts = entry.contains("address") || entry.contains("netmask") || entry.contains("gateway");
            if (setting.type == Ondo::NetworkType_STATIC || has_texts) {
                setting.address = entry.contains("address") ? Text(entry["address"], at + ".address", 15) : "";
                setting.netmask = entry.contains("netmask") ? Text(entry["netmask"], at + ".netmask", 15) : "";
                setting.gateway = entry.contains("gateway") ? Text(entry["gateway"], at + ".gateway", 15) : "";
                const std::string problem =
                    CheckStaticSetting(setting.address.c_str(), setting.netmask.c_str(), setting.gateway.c_str());
                if (!problem.empty()) Fail(at, problem);
            }
            model.network.push_back(setting);
        }
        // Looks for each part among the settings read above and appends DHCP when it is not there,
        // so that later code finds an entry for every part.
        for (Ondo::NetworkDevice part : parts) {
            bool listed = false;
            for (const NetworkSetting& setting : model.network) listed = listed || setting.part == part;
            if (!listed) model.network.push_back({part, Ondo::NetworkType_DHCP, "", "", ""});
        }
    }

    // "replay": a folder, or {"folder", "at_end": "loop" | "stop"}. Every frame is read
    // here, so a recording that cannot be played fails the document, naming the file. A
    // device without cameras gets a left camera of the frames' size.
    void ReadReplay(const json& value, const std::string& path, DeviceModel& model) const {
        auto source = std::make_shared<ReplaySource>();
        // The path named in errors: the value itself when it is a plain string, otherwise its
        // folder key.
        std::string folder, at = path;
        if (value.is_string()) {
            folder = Text(value, path, 4096);
        } else {
            Keys(value, path, {"folder", "at_end"});
            if (!value.contains("folder")) Fail(path + ".folder", "missing (the folder of the recording)");
            at = path + ".folder";
            folder = Text(value["folder"], at, 4096);
            if (value.contains("at_end")) source->loop = Name(value["at_end"], path + ".at_end", kReplayEnds) == 1;
        }
        // With a left camera, its image size is handed on as the size wanted of the frames.
        // Without one, 0 x 0 is passed and the size is taken from the source after the listing.
        const CameraModel* left = model.Camera(Ondo::CameraID_Left);
        const Ondo::Size size = left ? Ondo::Size(left->width, left->height) : Ondo::Size(0, 0);
        const std::string problem = ListReplayFrames(folder, size, *source);
        if (!problem.empty()) Fail(at, problem);
        // No left camera means no cameras at all, since ReadCameras refuses a list without one, so
        // this becomes the device's only camera. For frames 1920 wide, fx and fy are 1920 and cx
        // is 959.5.
        if (!left) {
            CameraModel camera;
            camera.width = source->size.width;
            camera.height = source->size.height;
            camera.fx = camera.fy = camera.width;  // a 53 degree field of view across
            camera.cx = (camera.width - 1) / 2.0;
            camera.cy = (camera.height - 1) / 2.0;
            model.cameras.push_back(camera);
        }
        // The recording was made in some mode: every mode is accepted unless the entry says.
        model.info.support_capture_mode = static_cast<Ondo::CaptureMode>(0xFF);
        model.replay = std::move(source);
    }

    // The steps depend on each other: type and cameras come before the network, cameras before the
    // replay, and both before the capabilities; the projector's default pose needs the cameras and
    // the working range. A failure at any point throws, and the half-filled model is dropped with
    // its shared_ptr.
    std::shared_ptr<DeviceModel> ReadDevice(const json& value, const std::string& path) const {
        Keys(value, path,
             {"name", "sn", "factroydate", "port", "type", "cameraid", "boardmodel", "support_x1", "support_x2",
              "support_extra", "support_color", "support_protective_cover", "workingdist_near_mm",
              "workingdist_far_mm", "support_capture_mode", "firmware_version", "firmware_match", "cameras",
              "projector", "world_from_device", "network", "replay"});
        auto model = std::make_shared<DeviceModel>();
        Ondo::DeviceInfo& info = model->info;
        if (!value.contains("sn")) Fail(path + ".sn", "missing (every device needs a serial number)");
        Field(value, "name", path, info.name);
        Field(value, "sn", path, info.sn);
        // An empty string passes the test for the key above, but CheckUnique tells devices apart
        // by this text.
        if (info.sn[0] == '\0') Fail(path + ".sn", "the serial number is empty");
        Field(value, "factroydate", path, info.factroydate);
        Field(value, "port", path, info.port);
        info.type = value.contains("type") ? static_cast<Ondo::PortType>(Name(value["type"], path + ".type", kPortTypes))
                                           : Ondo::PortType_USB;
        if (value.contains("cameras")) ReadCameras(value["cameras"], path + ".cameras", *model);
        // Must follow the cameras, whose left one gives the frame size, and precede the
        // capabilities, which have to count a camera that the replay adds. It also opens all
        // capture modes, and the support_capture_mode key further down can narrow them again.
        if (value.contains("replay")) ReadReplay(value["replay"], path + ".replay", *model);
        // Capabilities follow from the cameras unless the document says otherwise.
        int camera_bits = 0;
        // Left and Extra cameras give 1 | 4 = 5, and from them X1 and the extra camera are
        // supported and X2 is not. An explicit key overrides its own derived value only, and it is
        // not compared with the cameras present.
        for (const CameraModel& camera : model->cameras) camera_bits |= camera.id;
        info.cameraid = static_cast<Ondo::CameraID>(
            value.contains("cameraid") ? Bits(value["cameraid"], path + ".cameraid", kCameraBits) : camera_bits);
        const bool has_left = model->Camera(Ondo::CameraID_Left) != nullptr;
        info.support_x1 = value.contains("support_x1") ? Bool(value["support_x1"], path + ".support_x1") : has_left;
        info.support_x2 = value.contains("support_x2") ? Bool(value["support_x2"], path + ".support_x2")
                                                       : has_left && model->Camera(Ondo::CameraID_Right);
        info.support_extra = value.contains("support_extra") ? Bool(value["support_extra"], path + ".support_extra")
                                                             : model->Camera(Ondo::CameraID_Extra) != nullptr;
        if (value.contains("boardmodel"))
            info.boardmodel = static_cast<int32_t>(Integer(value["boardmodel"], path + ".boardmodel",
                                                           std::numeric_limits<int32_t>::min(),
                                                           std::numeric_limits<int32_t>::max()));
        if (value.contains("support_color"))
            info.support_color = static_cast<Ondo::ProjectorColor>(Bits(value["support_color"], path + ".support_color", kColours));
        if (value.contains("support_capture_mode"))
            info.support_capture_mode = static_cast<Ondo::CaptureMode>(
                Bits(value["support_capture_mode"], path + ".support_capture_mode", kCaptureModes));
        if (value.contains("support_protective_cover"))
            info.support_protective_cover = Bool(value["support_protective_cover"], path + ".support_protective_cover");
        // A range left out is the Mini M1's: the sensor keeps only points inside it, so the
        // zero-width range of an all-zero record would capture nothing, with success.
        const int max_mm = 100000;
        // The two ends default separately, so giving only one can contradict the default of the
        // other: a near end of 1200 alone meets the default far end of 1000 and is refused below.
        info.workingdist_near_mm = value.contains("workingdist_near_mm")
            ? static_cast<int32_t>(Integer(value["workingdist_near_mm"], path + ".workingdist_near_mm", 0, max_mm))
            : kDefaultNearMm;
        info.workingdist_far_mm = value.contains("workingdist_far_mm")
            ? static_cast<int32_t>(Integer(value["workingdist_far_mm"], path + ".workingdist_far_mm", 0, max_mm))
            : kDefaultFarMm;
        if (info.workingdist_far_mm < info.workingdist_near_mm)
            Fail(path + ".workingdist_far_mm", "is nearer than workingdist_near_mm");
        if (info.workingdist_far_mm == info.workingdist_near_mm)
            Fail(path + ".workingdist_far_mm", "equals workingdist_near_mm: an empty working range keeps no point");
        if (value.contains("firmware_version")) model->firmware_version = Text(value["firmware_version"], path + ".firmware_version", 63);
        if (value.contains("firmware_match")) model->firmware_match = Bool(value["firmware_match"], path + ".firmware_match");
        if (value.contains("projector")) ReadProjector(value["projector"], path + ".projector", model->projector);
        // Indexing the projector is valid here because ReadProjector has already established that
        // it is an object. An entry that sets only angles or noise still gets the default pose.
        const bool projector_placed = value.contains("projector") && value["projector"].contains("device_from_projector");
        if (!projector_placed) model->projector.device_from_projector = DefaultProjectorPose(*model);
        // Runs on the final poses, given or default, so a default that comes out too close to a
        // camera is refused like a written one.
        CheckBaselines(*model, path, projector_placed);
        model->world_from_device = value.contains("world_from_device")
                                       ? ReadPose(value["world_from_device"], path + ".world_from_device")
                                       : OverheadPose(700.0);
        if (value.contains("network")) {
            ReadNetwork(value["network"], path + ".network", *model);
        } else {
            // The same default that ReadNetwork gives to parts that are not listed.
            for (Ondo::NetworkDevice part : NetworkParts(*model)) model->network.push_back({part, Ondo::NetworkType_DHCP, "", "", ""});
        }
        return model;
    }

    // X1 triangulates any of the cameras against the projector, X2 the left camera against
    // the right one: each pair must stand at least kMinBaselineMm apart across the axis.
    void CheckBaselines(const DeviceModel& model, const std::string& path, bool projector_placed) const {
        // Prepared before the loops because both kinds of message use them.
        const std::string device = "device \"" + model.serial() + "\": ";
        const std::string needs = ", closer than the " + Millimetres(kMinBaselineMm) + " a triangulation needs";
        const CameraModel* left = model.Camera(Ondo::CameraID_Left);
        for (size_t i = 0; i < model.cameras.size(); ++i) {
            const CameraModel& camera = model.cameras[i];
            // The distance is measured from the left camera's axis, and only the right camera is
            // held to it; the extra camera is compared with the projector alone.
            if (camera.id != Ondo::CameraID_Right || !left) continue;
            const double off = OffAxisMm(*left, camera.device_from_camera.block<3, 1>(0, 3));
            if (off < kMinBaselineMm)
                Fail(path + ".cameras[" + std::to_string(i) + "].device_from_camera",
                     device + "the right camera lies " + Millimetres(off) + " off the left camera's axis" + needs);
        }
        // A right camera parallel to the left and 15 mm beside it passes the loop above, but the
        // default projector pose halfway between them is only 7.5 mm off the left axis and fails
        // here. The message then blames the default pose and names the key that replaces it. A
        // device without cameras passes.
        for (const CameraModel& camera : model.cameras) {
            const double off = OffAxisMm(camera, model.projector.device_from_projector.block<3, 1>(0, 3));
            if (off < kMinBaselineMm)
                Fail(projector_placed ? path + ".projector.device_from_projector" : path + ".projector",
                     device + (projector_placed ? "the projector" : "the default projector pose") + " lies " +
                         Millimetres(off) + " off the " + CameraName(camera.id) + " camera's axis" + needs +
                         (projector_placed ? "" : "; give projector.device_from_projector"));
        }
    }

    json Parse(const std::string& text) const {
        json document;
        std::string error;
        // A syntax error concerns the whole text, so this message carries the source but no field
        // path, unlike those made by Fail.
        if (!ParseJsonDocument(text, document, error)) throw ConfigError{source_ + ": not valid JSON: " + error};
        return document;
    }

    // Compares with the devices already accepted, so the model must not be among them yet, or it
    // would match itself. The path names the later of two equal entries.
    void CheckUnique(const Catalog& devices, const DeviceModel& model, const std::string& path) const {
        for (size_t i = 0; i < devices.size(); ++i)
            if (devices[i]->serial() == model.serial())
                Fail(path + ".sn", "duplicate serial number \"" + model.serial() + "\"");
    }

private:
    std::string source_;
};

}  // namespace

// Each call builds new models, so changes made to one catalog do not reach another.
Catalog DefaultCatalog() { return {MiniM1(), ProD2()}; }

// All or nothing: one faulty device discards those read before it, and the result is an empty
// catalog with a message. An empty devices array is valid and also gives an empty catalog, so
// success shows in the empty message, not in the number of devices.
CatalogParse ParseCatalog(const std::string& text, const std::string& source) {
    const Reader reader(source);
    try {
        const json document = reader.Parse(text);
        reader.Keys(document, "(document)", {"devices"});
        if (!document.contains("devices")) reader.Fail("devices", "missing");
        const json& devices = document["devices"];
        if (!devices.is_array()) reader.Fail("devices", "expected an array of devices");
        Catalog catalog;
        for (size_t i = 0; i < devices.size(); ++i) {
            const std::string path = "devices[" + std::to_string(i) + "]";
            std::shared_ptr<DeviceModel> model = reader.ReadDevice(devices[i], path);
            // Comes before push_back, so each device is compared with the earlier ones only.
            reader.CheckUnique(catalog, *model, path);
            catalog.push_back(std::move(model));
        }
        return {std::move(catalog), {}};
    } catch (const ConfigError& error) {
        return {{}, error.message};
    }
}

// The text is the device object itself, without the surrounding devices array, and error paths
// start with "device". The existing catalog is only consulted for serial numbers; adding the model
// to it is left to the caller. On failure the model is null and the message says why.
DeviceParse ParseDevice(const std::string& text, const Catalog& existing, const std::string& source) {
    const Reader reader(source);
    try {
        // The parsed document is a temporary that lives until the end of this statement, long
        // enough for ReadDevice, which copies what it needs into the model.
        std::shared_ptr<DeviceModel> model = reader.ReadDevice(reader.Parse(text), "device");
        reader.CheckUnique(existing, *model, "device");
        return {std::move(model), {}};
    } catch (const ConfigError& error) {
        return {nullptr, error.message};
    }
}

}  // namespace virt
