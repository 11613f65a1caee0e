// Both cameras with projector: lifecycle, capture and results on the shared engine
// (engine.h) with a view per camera, calibration queries, the device clock, regions and
// the settings the device keeps itself (bandwidth, cover, user-set names); stored
// options, user sets, setting files, white balance and the automatic settings are in
// x2_settings.cpp, fixed line scans in line_scan.h.
#include <Eigen/LU>

#include <algorithm>
#include <iterator>
#include <vector>

#include "capture/camera.h"
#include "capture/device_settings.h"
#include "capture/dual_camera.h"
#include "capture/engine.h"
#include "physics/scene.h"
#include "physics/truth.h"
#include "core/error.h"
#include "core/faults.h"
#include "core/hooks.h"
#include "core/stub.h"

namespace virt {

// A static inside the function is built on first use, so code in other files, even during static
// initialisation, gets a finished registry.
Registry<X2Camera>& X2Cameras() {
    static Registry<X2Camera> registry;
    return registry;
}

// The left camera measures and is triangulated against the right one; the right and extra
// cameras take images. Each draws noise of its own.
struct __attribute__((visibility("hidden"))) DualCaptureState {
    // Only the left view is given a second camera to triangulate with. The extra view is built
    // even when the device has no extra camera, then from a default CameraModel, so has_extra must
    // be checked before it is used; view_of does that.
    explicit DualCaptureState(const X2Camera& x2)
        : left(x2.left, &x2.right, 0), right(x2.right, nullptr, 2, false), extra(x2.extra, nullptr, 4, false) {}
    CameraView left, right, extra;
    // One set of results for the whole device: depth, points and confidence come from the left
    // view. Images are kept in the views, not here.
    CaptureResults results;
    // Holds the pixels of trial exposures, apart from left.image, which GetImage hands out.
    std::vector<uint8_t> trial_image;
};

// A null `extra_` means the device has no third camera: has_extra becomes false and a default
// model fills the place. The state reads left, right and extra through *this, so these members
// must be declared before `capture`.
X2Camera::X2Camera(std::shared_ptr<DeviceEntry> device_, const CameraModel& left_, const CameraModel& right_,
                   const CameraModel* extra_)
    : device(std::move(device_)),
      left(left_),
      right(right_),
      has_extra(extra_ != nullptr),
      extra(extra_ ? *extra_ : CameraModel{}),
      capture(std::make_unique<DualCaptureState>(*this)) {}
// Defaulted here because DualCaptureState is complete only in this file, and deleting it needs the
// full type.
X2Camera::~X2Camera() = default;

namespace {

using Options = Ondo::X2::CaptureOptions;
using Transform = Ondo::X2::CustomTransformOptions;

// Finds the camera whether or not it is open. Methods that only read calibration or stored results
// use this one; those that act on the device mostly use FindOpenX2.
std::shared_ptr<X2Camera> FindX2(const Ondo::X2& handle) { return FindCamera(X2Cameras(), handle, "X2"); }
std::shared_ptr<X2Camera> FindOpenX2(const Ondo::X2& handle) { return FindOpenCamera(X2Cameras(), handle, "X2"); }

// Gives text such as "X2 handle {0,2}" for slot 0, generation 2, which Open passes to OpenCamera.
std::string describe(const Ondo::X2& handle) {
    return "X2 handle {" + std::to_string(handle.slot) + "," + std::to_string(handle.generation) + "}";
}

// The left, right or extra camera of the device, or null with the last error set.
const CameraModel* camera_of(const X2Camera& x2, Ondo::CameraID id) {
    if (id == Ondo::CameraID_Left) return &x2.left;
    if (id == Ondo::CameraID_Right) return &x2.right;
    // The extra camera counts only if the device has one. Without this test a caller would get the
    // default model that fills its place.
    if (id == Ondo::CameraID_Extra && x2.has_extra) return &x2.extra;
    return Fail<const CameraModel*>(nullptr, Ondo::Error_InvalidArgument,
                                    "device " + x2.device->model->serial() + " has no camera " +
                                        std::to_string(static_cast<int>(id)));
}

// camera_of does the checking and sets the error. Once it has passed, an id that is neither left
// nor right can only be the extra camera, so the last branch needs no test of its own.
CameraView* view_of(X2Camera& x2, Ondo::CameraID id) {
    if (!camera_of(x2, id)) return nullptr;
    DualCaptureState& state = *x2.capture;
    return id == Ondo::CameraID_Left ? &state.left : id == Ondo::CameraID_Right ? &state.right : &state.extra;
}

// The device clock: microseconds since the last reset, never running back.
uint64_t device_time_us(const DeviceModel& model) {
    const std::shared_ptr<DeviceSettings> settings = SettingsOf(model);
    // Reading the time also changes last_timestamp_us, so the lock covers the whole read, compare
    // and store. ResetTimestamp takes the same lock to change both clock fields together.
    std::lock_guard<std::mutex> lock(settings->mutex);
    const uint64_t now = DeviceClockUs() - settings->clock_zero_us;
    // Keeps the clock from running back: if the last answer was 5000 and the new reading is 4800,
    // the caller gets 5000 again.
    settings->last_timestamp_us = std::max(settings->last_timestamp_us, now);
    return settings->last_timestamp_us;
}

// Camera `id`'s frame from the left camera's; false when the device has no such camera.
bool frame_from_left(const X2Camera& x2, Ondo::CameraID id, Pose& frame) {
    // `frame` is written only for a camera the device has; otherwise it keeps its value. No error
    // is set here, so the caller words its own message.
    const bool known = id == Ondo::CameraID_Left || id == Ondo::CameraID_Right || (id == Ondo::CameraID_Extra && x2.has_extra);
    if (!known) return false;
    const CameraModel& camera = id == Ondo::CameraID_Left ? x2.left : id == Ondo::CameraID_Right ? x2.right : x2.extra;
    // Goes from left to device and from there to camera `id`. With equal orientation, left at x
    // -50 and right at x +50, the left camera's origin is at -50 in the device and at -100 for the
    // right camera. For the left camera itself the result is the identity, up to rounding.
    frame = camera.device_from_camera.inverse() * x2.left.device_from_camera;
    return true;
}

// The frame points are reported in, from the left camera's: the camera
// transform_to_camera names, unless the custom transformation puts its matrix on top of
// a camera or the calibration board. False with the last error set when a frame names a
// camera the device lacks.
bool output_from_left(const X2Camera& x2, const Options& options, const Transform& custom, Pose& output) {
    const std::string serial = x2.device->model->serial();
    // Fills output with the frame transform_to_camera names and checks that camera first. An
    // absent one is refused even when the custom transformation would replace the result.
    if (!frame_from_left(x2, options.transform_to_camera, output))
        return Fail(false, Ondo::Error_InvalidArgument,
                    "transform_to_camera " + std::to_string(static_cast<int>(options.transform_to_camera)) +
                        " is not a camera of device " + serial + ": CameraID_Left (1), CameraID_Right (2)" +
                        (x2.has_extra ? " or CameraID_Extra (4)" : ""));
    const Pose matrix = MatrixOf(custom.transform);
    Pose base;
    switch (custom.coordinate_select) {
        // Points start in the left camera's frame, so no base is needed. In this and the other
        // selected cases the frame from transform_to_camera is overwritten, not combined with the
        // matrix.
        case Transform::CoordinateSelect_CameraLeft: output = matrix; return true;
        case Transform::CoordinateSelect_CameraRight:
            // The result needs no check, because the right camera is known on any X2.
            frame_from_left(x2, Ondo::CameraID_Right, base);
            output = matrix * base;
            return true;
        case Transform::CoordinateSelect_CameraExtra:
            if (!frame_from_left(x2, Ondo::CameraID_Extra, base))
                return Fail(false, Ondo::Error_InvalidArgument,
                            "the custom transformation is on the extra camera, which device " + serial + " lacks");
            output = matrix * base;
            return true;
        // From left to device, world and board, then the custom matrix. The board's pose is that
        // of the scene current at the time of the capture.
        case Transform::CoordinateSelect_CaliBoard: {
            const Pose world_from_left = x2.device->model->world_from_device * x2.left.device_from_camera;
            output = matrix * CurrentScene()->WorldFromBoard().inverse() * world_from_left;
            return true;
        }
        // No custom frame selected: output keeps what transform_to_camera gave, and the matrix
        // isn't used.
        default: return true;
    }
}

// A 3D capture (`only` CameraID_NONE) measures with the stereo pair and takes both of its
// images; a 2D capture takes camera `only`'s image alone.
bool capture(const Ondo::X2& handle, const Options* given, Ondo::CameraID only) {
    const std::shared_ptr<X2Camera> camera = FindOpenX2(handle);
    if (!camera) return false;
    // Held to the end of the capture, so captures of this device handle run one at a time and
    // getters wait for complete results.
    std::lock_guard<std::mutex> capturing(*camera->capture_mutex);
    CaptureInputs<X2Camera> inputs;
    if (!ReadCaptureInputs(*camera, given, inputs)) return false;
    const Options& options = inputs.options;
    const Transform& custom = inputs.custom;
    const float* const balance = inputs.balance;
    const std::chrono::steady_clock::time_point opened_at = inputs.opened_at;
    // A pointer of its own keeps the model alive for the whole capture, and the same pointer is
    // stored as truth_device below.
    const std::shared_ptr<const DeviceModel> device = camera->device->model;
    // The options are checked against the left camera, for 2D captures of the other cameras too.
    if (const std::string problem = CaptureOptionsProblem(*device, camera->left, options); !problem.empty())
        return Fail(false, Ondo::Error_InvalidArgument, problem);
    const bool depth = only == Ondo::CameraID_NONE;
    CameraView* const single = depth ? nullptr : view_of(*camera, only);
    // view_of has already set the error for a camera the device lacks.
    if (!depth && !single) return false;
    // Two frames for WriteDepth: output includes the custom transformation, named is the plain
    // frame of transform_to_camera. They are the same when no custom frame is selected.
    Pose output = Pose::Identity(), named = Pose::Identity();
    // These frames matter only for points, so a 2D capture skips both checks. They run before any
    // result is touched, which leaves the last capture's data whole on failure.
    if (depth && (!output_from_left(*camera, options, custom, output) ||
                  !frame_from_left(*camera, options.transform_to_camera, named)))
        return false;
    // The results stay those of the last capture that saw something.
    if (const std::string cover = CoverProblem(*device); !cover.empty()) return Fail(false, Ondo::Error_WrongState, cover);

    DualCaptureState& state = *camera->capture;
    CaptureResults& results = state.results;
    const CaptureDescription description = DescribeCapture(options);
    const bool colour = description.coloured_light();
    // Read once, so the left and right geometry show a moving scene at the same moment.
    const uint64_t time_us = DeviceClockUs();
    // A 2D capture writes just the chosen view's image and raises the frame counter. Depth,
    // points, stage times and truth stay those of the last 3D capture.
    if (!depth) {
        // The region is of the stereo cameras; the extra camera's image is whole.
        const Ondo::ROI region = EffectiveRoi(single->camera, only == Ondo::CameraID_Extra ? Ondo::ROI() : options.roi);
        single->EnsureGeometry(device, region, time_us, colour);
        // The geometry for this region and time has to be in the view before the image is made
        // from it.
        single->WriteImage(camera->capture_mutex, description, single->Context(*device, region, ++results.frames),
                           balance);
        return true;
    }
    StageClock clock;
    // Stages of an earlier capture must not show up in the times of this one.
    results.times = CaptureStageTimes{};
    const Ondo::ROI region = EffectiveRoi(camera->left, options.roi);
    results.StartClock(*device, time_us);
    results.scene_time_us = time_us;
    results.times.rendered = state.left.EnsureGeometry(device, region, time_us, colour);
    results.times.render_ms = clock.Lap();
    // Stored for LastCaptureTruth. The scene is the one the left view's geometry was made with,
    // which may differ from CurrentScene by the time the truth is asked for.
    results.truth_scene = state.left.GeometryScene();
    results.truth_device = device;
    results.truth_region = region;
    results.truth_output = output;
    // Raises the frame counter once for the whole 3D capture. The right camera's context below
    // reads the counter without raising it, so both images of a pair have the same frame number.
    SensorContext context = state.left.Context(*device, region, ++results.frames);
    context.drift = WarmUpDrift(opened_at);  // the body warms up as X1's does
    results.WriteDepth(state.left, camera->capture_mutex, description, context, output, named, clock);
    if (description.image_with_3d) {
        state.left.WriteImage(camera->capture_mutex, description, context, balance);
        // The right camera is rendered only when its image is wanted, as depth comes from the left
        // view. Its rendering falls after render_ms was taken and so counts towards image_ms.
        state.right.EnsureGeometry(device, region, time_us, colour);
        state.right.WriteImage(camera->capture_mutex, description, state.right.Context(*device, region, results.frames),
                               balance);
    }
    results.times.image_ms = clock.Lap();
    const CaptureStageTimes& t = results.times;
    // t refers to results.times, so image_ms is already in it. For example 20, 35, 6, 9 and 15 ms
    // add up to 85.
    results.times.total_ms = t.render_ms + t.measure_ms + t.filter_ms + t.points_ms + t.image_ms;
    return true;
}

// The camera a handle names, with its results locked.
struct LockedResults : LockedCamera<X2Camera> {
    // The lookup doesn't ask for an open camera. `camera` is null for a handle that names none, so
    // callers test it before reading results.
    explicit LockedResults(const Ondo::X2& handle) : LockedCamera(FindX2(handle)) {}
};

// Closing ends a line scan too: after the camera is marked closed, so no scan starts behind it.
void close(X2Camera& camera) {
    CloseCamera(camera);
    camera.line_scanner.Abort();
}

// Closes while the registry still holds the cameras, which also aborts running line scans, and
// clears it afterwards. The reset hook below clears without closing.
const ShutdownHook close_cameras([] {
    X2Cameras().ForEach([](const Ondo::Handle&, const std::shared_ptr<X2Camera>& camera) { close(*camera); });
    X2Cameras().Clear();
});
const ResetHook forget_cameras([] { X2Cameras().Clear(); });

}  // namespace

// Exposes with the left view and writes its pixels to trial_image, not to the left image. Frame
// numbers come from the captures' counter. The region is the `roi` argument, whatever the trial
// options hold.
bool TrialCapture(X2Camera& camera, const Options& options, const Ondo::ROI& roi, TrialStatistics& statistics,
                  std::string& error) {
    return RunTrial(camera, options, roi, error, [&](const Options& trial, const float* balance) {
        DualCaptureState& state = *camera.capture;
        const std::shared_ptr<const DeviceModel> device = camera.device->model;
        const SensorContext context =
            state.left.Context(*device, EffectiveRoi(camera.left, roi), ++state.results.frames);
        TrialExposure(state.left, device, DescribeCapture(trial), context, balance, state.trial_image, statistics);
    });
}

// The truth belongs to the left camera, whose pixels the depth results have. The error goes to the
// caller's string here, not to the last error.
bool LastCaptureTruth(const Ondo::X2& handle, CaptureTruth& truth, std::string& error) {
    const LockedResults locked(handle);
    if (!locked.camera) {
        error = "not an X2 camera handle";
        return false;
    }
    return LastTruth(locked.camera->capture->left, locked.camera->capture->results, truth, error);
}

bool LastCaptureStageTimes(const Ondo::X2& handle, CaptureStageTimes& times) {
    const LockedResults locked(handle);
    if (!locked.camera) return false;
    times = locked.camera->capture->results.times;
    return true;
}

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
    // Both stereo cameras must be there besides the support flag, because the constructor call
    // below dereferences the two pointers.
    if (!model.info.support_x2 || !left || !right)
        return virt::Fail(X2{}, Error_NotSupported,
                          "device " + model.serial() + " does not support X2: it needs a left and a right camera");
    // The extra camera may be null here; the constructor then records that there is none.
    auto object = std::make_shared<X2Camera>(entry, *left, *right, model.Camera(CameraID_Extra));
    X2 handle = virt::MakeHandle<X2>(virt::X2Cameras().Add(object));
    // The handle is known only after the registry has taken the object, so it is stored in a
    // second step.
    object->handle = handle;
    return handle;
} OV_CATCH(X2{})
void X2::Destroy(X2& x2) try {
    OV_ENTER(void, "Ondo::X2::Destroy", x2);
    // Passing virt::close and not CloseCamera means that destroying a camera ends its line scan
    // too.
    virt::DestroyCamera(virt::X2Cameras(), x2, "X2", virt::close);
} OV_CATCH()
bool X2::Open() const try {
    OV_ENTER(bool, "Ondo::X2::Open");
    const std::shared_ptr<X2Camera> camera = virt::FindX2(*this);
    return camera && virt::OpenCamera(*camera, virt::describe(*this));
} OV_CATCH(false)
bool X2::IsOpen() const try {
    OV_ENTER(bool, "Ondo::X2::IsOpen");
    return virt::IsCameraOpen(virt::X2Cameras(), *this);
} OV_CATCH(false)
void X2::Close() const try {
    OV_ENTER(void, "Ondo::X2::Close");
    if (const std::shared_ptr<X2Camera> camera = virt::FindX2(*this)) virt::close(*camera);
} OV_CATCH()
bool X2::IsValid() const try {
    OV_ENTER(bool, "Ondo::X2::IsValid");
    return virt::IsCameraValid(virt::X2Cameras(), *this);
} OV_CATCH(false)
bool X2::IsPhysicallyConnected() const try {
    OV_ENTER(bool, "Ondo::X2::IsPhysicallyConnected");
    // True as soon as the handle names a camera, open or closed.
    return virt::FindX2(*this) != nullptr;
} OV_CATCH(false)
bool X2::Capture(const CaptureOptions& options) const try {
    OV_ENTER(bool, "Ondo::X2::Capture", options);
    // CameraID_NONE is what tells the shared capture function to make a 3D capture. The 2D methods
    // refuse that id for the same reason.
    return virt::capture(*this, &options, CameraID_NONE);
} OV_CATCH(false)
bool X2::Capture() const try {
    OV_ENTER(bool, "Ondo::X2::Capture");
    return virt::capture(*this, nullptr, CameraID_NONE);
} OV_CATCH(false)
bool X2::StartFixedLineScan(const CaptureOptions& options) const try {
    OV_ENTER(bool, "Ondo::X2::StartFixedLineScan", options);
    const std::shared_ptr<X2Camera> camera = virt::FindX2(*this);
    return camera && virt::StartLineScan(*camera, &options);
} OV_CATCH(false)
bool X2::StartFixedLineScan() const try {
    OV_ENTER(bool, "Ondo::X2::StartFixedLineScan");
    const std::shared_ptr<X2Camera> camera = virt::FindX2(*this);
    return camera && virt::StartLineScan(*camera, nullptr);
} OV_CATCH(false)
PointMap X2::GetFixedLineScanPointMap() const try {
    OV_ENTER(PointMap, "Ondo::X2::GetFixedLineScanPointMap");
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    return camera ? virt::LineScanPointMap(camera->line_scanner) : PointMap{};
} OV_CATCH(PointMap{})
bool X2::GetFixedLineScanPointMap(PointMap& point_map) const try {
    OV_ENTER(bool, "Ondo::X2::GetFixedLineScanPointMap", point_map);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    // Passes the caller's own point map on to be filled, where the overload above returns one.
    // Both need an open camera.
    return camera && virt::FillLineScanPointMap(camera->line_scanner, point_map);
} OV_CATCH(false)
bool X2::StopFixedLineScan() const try {
    OV_ENTER(bool, "Ondo::X2::StopFixedLineScan");
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    return camera && camera->line_scanner.Stop();
} OV_CATCH(false)
// A camera id of none would mean a 3D capture to the engine; it names no camera here.
bool X2::Capture2D(CameraID camera, const CaptureOptions& options) const try {
    OV_ENTER(bool, "Ondo::X2::Capture2D", camera, options);
    return camera != CameraID_NONE ? virt::capture(*this, &options, camera)
                                   : virt::Fail(false, Error_InvalidArgument, "Capture2D needs a camera: CameraID_NONE names none");
} OV_CATCH(false)
bool X2::Capture2D(CameraID camera) const try {
    OV_ENTER(bool, "Ondo::X2::Capture2D", camera);
    return camera != CameraID_NONE ? virt::capture(*this, nullptr, camera)
                                   : virt::Fail(false, Error_InvalidArgument, "Capture2D needs a camera: CameraID_NONE names none");
} OV_CATCH(false)
bool X2::SetBandwidth(float fraction) const try {
    OV_ENTER(bool, "Ondo::X2::SetBandwidth", fraction);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    // The bandwidth goes into the device's settings and not into this camera object, as do the
    // cover and the user set names below.
    return camera && virt::SetBandwidth(*camera->device->model, *virt::SettingsOf(*camera->device->model), fraction);
} OV_CATCH(false)
bool X2::SetCustomTransformation(const CustomTransformOptions& options) const try {
    OV_ENTER(bool, "Ondo::X2::SetCustomTransformation", options);
    const std::shared_ptr<X2Camera> camera = virt::FindX2(*this);
    if (!camera) return false;
    // A refused transformation returns before the lock and leaves the stored one as it was. An
    // accepted one is used by later captures and doesn't change points already computed.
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
    // custom_transform is guarded by mutex, not by capture_mutex, so reading it doesn't wait for a
    // running capture to finish.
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
    timestamp = virt::device_time_us(*camera->device->model);
    return true;
} OV_CATCH(false)
bool X2::ResetTimestamp() const try {
    OV_ENTER(bool, "Ondo::X2::ResetTimestamp");
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    if (!camera) return false;
    const std::shared_ptr<virt::DeviceSettings> settings = virt::SettingsOf(*camera->device->model);
    std::lock_guard<std::mutex> lock(settings->mutex);
    // Both fields change under one lock. If last_timestamp_us kept 9000000, a reading of 1000000
    // one second after the reset would still come back as 9000000, since device_time_us returns
    // the larger value.
    settings->clock_zero_us = virt::DeviceClockUs();
    settings->last_timestamp_us = 0;
    return true;
} OV_CATCH(false)
bool X2::GetProjectorTemperature(float& celsius) const try {
    OV_ENTER(bool, "Ondo::X2::GetProjectorTemperature", celsius);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    if (!camera) return false;
    // Guards opened_at, from which the warm-up is worked out.
    std::lock_guard<std::mutex> lock(camera->mutex);
    celsius = virt::WarmUpTemperature(virt::kProjectorWarmUp, camera->opened_at);
    return true;
} OV_CATCH(false)
Image X2::GetImage(CameraID camera) const try {
    OV_ENTER(Image, "Ondo::X2::GetImage", camera);
    const virt::LockedResults locked(*this);
    // The two ways to get no view set their own errors: the lookup for a bad handle, view_of for a
    // camera the device lacks. Left and right images may be from different captures, since a 2D
    // capture renews one view alone.
    virt::CameraView* view = locked.camera ? virt::view_of(*locked.camera, camera) : nullptr;
    return view ? view->image.HandOut(virt::Images(), "image") : Image{};
} OV_CATCH(Image{})
PointMap X2::GetPointMap() const try {
    OV_ENTER(PointMap, "Ondo::X2::GetPointMap");
    const virt::LockedResults locked(*this);
    return locked.camera ? locked.camera->capture->results.points.HandOut(virt::PointMaps(), "point map") : PointMap{};
} OV_CATCH(PointMap{})
Mesh X2::GetMesh() const try {
    OV_ENTER(Mesh, "Ondo::X2::GetMesh");
    const virt::LockedResults locked(*this);
    return locked.camera ? locked.camera->capture->results.Mesh(locked.camera->capture_mutex, "Ondo::X2::GetMesh")
                         : Mesh{};
} OV_CATCH(Mesh{})
ConfidenceMap X2::GetConfidenceMap() const try {
    OV_ENTER(ConfidenceMap, "Ondo::X2::GetConfidenceMap");
    const virt::LockedResults locked(*this);
    return locked.camera ? locked.camera->capture->results.confidence.HandOut(virt::ConfidenceMaps(), "confidence map")
                         : ConfidenceMap{};
} OV_CATCH(ConfidenceMap{})
CorrespondMap X2::GetCorrespondMap() const try {
    OV_ENTER(CorrespondMap, "Ondo::X2::GetCorrespondMap");
    const virt::LockedResults locked(*this);
    if (!locked.camera) return CorrespondMap{};
    virt::CaptureResults& results = locked.camera->capture->results;
    // Without this check a map from an earlier capture could be handed out as if it belonged to
    // the latest one.
    if (!results.has_correspondence)
        return virt::Fail(CorrespondMap{}, Error_WrongState,
                          "no correspondence map: the last 3D capture did not ask for one (correspond2d)");
    return results.correspondence.HandOut(virt::CorrespondMaps(), "correspondence map");
} OV_CATCH(CorrespondMap{})
// The left camera's pattern images: the one whose pixels the point map has.
bool X2::SaveEncodedImagesData(const char* folder) const try {
    OV_ENTER(bool, "Ondo::X2::SaveEncodedImagesData", folder);
    if (!folder || !*folder) return virt::Fail(false, Error_InvalidArgument, "no folder given for the pattern images");
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    if (!camera) return false;
    // The pattern images are made from the view and results that captures write, so a capture must
    // not run meanwhile.
    std::lock_guard<std::mutex> capturing(*camera->capture_mutex);
    return virt::SavePatternImages(camera->capture->left, camera->capture->results, camera->device->model, folder);
} OV_CATCH(false)
DepthMap X2::GetDepthMap() const try {
    OV_ENTER(DepthMap, "Ondo::X2::GetDepthMap");
    const virt::LockedResults locked(*this);
    return locked.camera ? locked.camera->capture->results.depth.HandOut(virt::DepthMaps(), "depth map") : DepthMap{};
} OV_CATCH(DepthMap{})
bool X2::GetExtrinsicMatrix(CameraID camera, float* matrix) const try {
    OV_ENTER(bool, "Ondo::X2::GetExtrinsicMatrix", camera, matrix);
    if (!matrix) return virt::Fail(false, Error_InvalidArgument, "matrix is null");
    const std::shared_ptr<X2Camera> x2 = virt::FindX2(*this);
    // Null for a bad handle as well as for a missing camera; either lookup has reported the cause,
    // so the code below just returns false.
    const virt::CameraModel* model = x2 ? virt::camera_of(*x2, camera) : nullptr;
    if (!model) return false;
    // Sixteen floats, row by row, from camera to device coordinates: row 2, column 3 is written to
    // index 11, the last part of the translation.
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
    // Row by row: fx, 0, cx, then 0, fy, cy, then 0, 0, 1. The caller's buffers must hold 9 and 5
    // floats.
    const float values[9] = {static_cast<float>(model->fx), 0, static_cast<float>(model->cx), 0,
                             static_cast<float>(model->fy), static_cast<float>(model->cy), 0, 0, 1};
    std::copy(values, values + 9, camera_matrix);
    for (int i = 0; i < 5; ++i) distortion[i] = static_cast<float>(model->distortion[i]);
    return true;
} OV_CATCH(false)
bool X2::GetExposureTimeRange(int32_t* min_ms, int32_t* max_ms) const try {
    OV_ENTER(bool, "Ondo::X2::GetExposureTimeRange", min_ms, max_ms);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    // The range is looked up by the name of the option field, so the name must match the entry in
    // the limits. The exposure reported is that of 3D captures; the gain and gamma methods below
    // do the same with their 3D fields.
    return camera && virt::WriteRange(min_ms, max_ms, virt::LimitOf<Ondo::X2::CaptureOptions>("exposure_time_3d"), "exposure");
} OV_CATCH(false)
bool X2::GetGainRange(float* min_db, float* max_db) const try {
    OV_ENTER(bool, "Ondo::X2::GetGainRange", min_db, max_db);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    return camera && virt::WriteRange(min_db, max_db, virt::LimitOf<Ondo::X2::CaptureOptions>("gain_3d"), "gain");
} OV_CATCH(false)
bool X2::GetGammaRange(float* min, float* max) const try {
    OV_ENTER(bool, "Ondo::X2::GetGammaRange", min, max);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    return camera && virt::WriteRange(min, max, virt::LimitOf<Ondo::X2::CaptureOptions>("gamma_3d"), "gamma");
} OV_CATCH(false)
bool X2::GetCameraTemperature(CameraID camera, CameraTempSelector selector, float& celsius) const try {
    OV_ENTER(bool, "Ondo::X2::GetCameraTemperature", camera, selector, celsius);
    const std::shared_ptr<X2Camera> x2 = virt::FindOpenX2(*this);
    // The camera id is only checked for existence. The temperature itself depends on the selector
    // and on the time since opening, so two cameras give the same value for the same selector.
    if (!x2 || !virt::camera_of(*x2, camera)) return false;
    const int index = static_cast<int>(selector);
    // The selector indexes kCameraWarmUp directly, so values outside the table are refused first.
    // The limit follows the table's size, but the 0..5 in the message is fixed text and has to be
    // changed along with the table.
    if (index < 0 || index >= static_cast<int>(std::size(virt::kCameraWarmUp)))
        return virt::Fail(false, Error_InvalidArgument, "temperature selector " + std::to_string(index) + " is not 0..5");
    std::lock_guard<std::mutex> lock(x2->mutex);
    celsius = virt::WarmUpTemperature(virt::kCameraWarmUp[index], x2->opened_at);
    return true;
} OV_CATCH(false)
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
    // Without an open camera the region comes back unchanged, so the returned region alone doesn't
    // tell success from failure.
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
    // The sign gives the direction, +1 to open and -1 to close. The last argument is true for the
    // plain methods and false for the Async ones.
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
    // Resetting makes the same call as closing: direction -1 with the last argument true.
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
    // The status is asked of the device's settings, where MoveCover works too, so it also covers
    // moves started by the Async methods.
    return camera && virt::CoverStatus(*camera->device->model, *virt::SettingsOf(*camera->device->model), status);
} OV_CATCH(false)
bool X2::GetCurrentUserSet(int& index) const try {
    OV_ENTER(bool, "Ondo::X2::GetCurrentUserSet", index);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    return camera && virt::CurrentUserSet(*virt::SettingsOf(*camera->device->model), index);
} OV_CATCH(false)
bool X2::SetUserSetName(const int& index, const char* name) const try {
    OV_ENTER(bool, "Ondo::X2::SetUserSetName", index, name);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    // Names are stored with the device's settings, so they don't depend on this camera object.
    // CurrentUserSet and UserSetName read from the same settings.
    return camera && virt::NameUserSet(*virt::SettingsOf(*camera->device->model), index, name);
} OV_CATCH(false)
bool X2::GetUserSetName(const int& index, char* name) const try {
    OV_ENTER(bool, "Ondo::X2::GetUserSetName", index, name);
    const std::shared_ptr<X2Camera> camera = virt::FindOpenX2(*this);
    return camera && virt::UserSetName(*virt::SettingsOf(*camera->device->model), index, name);
} OV_CATCH(false)

}  // namespace Ondo
