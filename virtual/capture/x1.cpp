// Single camera with projector: lifecycle, capture and results, on the shared engine
// (engine.h) with one camera view.
#include <Eigen/Geometry>

#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <sstream>

#include "capture/camera.h"
#include "capture/engine.h"
#include "capture/stage_times.h"
#include "core/error.h"
#include "core/faults.h"
#include "core/hooks.h"
#include "data/objects.h"
#include "devices/replay.h"
#include "physics/render.h"
#include "physics/scene.h"
#include "physics/sensor.h"
#include "physics/truth.h"

namespace virt {

namespace {

using Options = Ondo::X1::CaptureOptions;
using Transform = Ondo::X1::CustomTransformOptions;

// Only the extents are compared; the region's x and y play no part. A 640x480 map fits a 640x480
// region at any offset, while replay_capture passes one that starts at 0,0.
bool same_size(const Ondo::Size& size, const Ondo::ROI& region) {
    return size.width == region.width && size.height == region.height;
}

// Gives text such as "X1 handle {3,1}" for slot 3, generation 1. Open passes it to OpenCamera.
std::string describe(const Ondo::X1& handle) {
    return "X1 handle {" + std::to_string(handle.slot) + "," + std::to_string(handle.generation) + "}";
}

}  // namespace

// What one X1 camera keeps between calls. The type is completed in this file alone, so code that
// sees just the header can hold a pointer to it but not reach inside. Captures change it while
// holding the camera's capture_mutex.
struct __attribute__((visibility("hidden"))) CaptureState {
    explicit CaptureState(const CameraModel& camera) : view(camera) {}
    // Its image member is the one GetImage hands out, whether the engine rendered it or
    // replay_capture copied it from a recording.
    CameraView view;
    CaptureResults results;
    size_t replay_next = 0;  // the frame a replay device's next capture returns
    // The pixels of trial exposures go here and not into view.image, which GetImage hands out.
    std::vector<uint8_t> trial_image;
};

// The state is built from the member `camera`, not from the parameter. Members are initialised in
// the order of their declaration, so `camera` has to be declared before `capture` in the class.
X1Camera::X1Camera(std::shared_ptr<DeviceEntry> device_, const CameraModel& camera_)
    : device(std::move(device_)), camera(camera_), capture(std::make_unique<CaptureState>(camera)) {}
// Defaulted here and not in the header because deleting a CaptureState through its pointer needs
// the complete type.
X1Camera::~X1Camera() = default;

namespace {

// The frame points are reported in: the camera's own, or the device's when
// transform_to_camera is off; then the custom transformation on top.
Pose output_from_camera(const X1Camera& camera, const Options& options, const Transform& custom) {
    const DeviceModel& device = *camera.device->model;
    // Products of poses apply from right to left: a point p of the camera frame first goes through
    // base, then through the custom matrix. With transform_to_camera off and the camera selected,
    // the result is custom * (device_from_camera * p).
    const Pose base = options.transform_to_camera ? Pose::Identity() : camera.camera.device_from_camera;
    switch (custom.coordinate_select) {
        case Transform::CoordinateSelect_Camera: return MatrixOf(custom.transform) * base;
        // The chain runs camera, device, world, board, and then the custom matrix. It starts at
        // the camera itself and leaves base out, so transform_to_camera has no effect once the
        // board is selected.
        case Transform::CoordinateSelect_CaliBoard: {
            const Pose world_from_camera = device.world_from_device * camera.camera.device_from_camera;
            // The board's pose is read from the scene that is current at this moment, so moving
            // the board changes the output of the next capture without a new call to
            // SetCustomTransformation.
            const Pose board_from_world = CurrentScene()->WorldFromBoard().inverse();
            return MatrixOf(custom.transform) * board_from_world * world_from_camera;
        }
        // With any other selection custom.transform is ignored, and transform_to_camera alone
        // decides the frame.
        default: return base;
    }
}

// Not a plain getter: each call takes a new frame number by raising results.frames. Captures and
// trial exposures draw from the same counter, so calling this twice for one capture would use up
// two numbers.
SensorContext context_of(X1Camera& camera, const Ondo::ROI& region) {
    return camera.capture->view.Context(*camera.device->model, region, ++camera.capture->results.frames);
}

// A replay device's capture: the next recorded frame as it was recorded (the options are
// checked, not applied). Depth is the points' z, confidence 1 where there is a point.
bool replay_capture(X1Camera& camera, const Options& options, bool depth) {
    CaptureState& state = *camera.capture;
    const ReplaySource& source = *camera.device->model->replay;
    // replay_next may stand one past the last frame. With 3 frames, captures return 0, 1 and 2 and
    // leave it at 3; the next one then starts again at 0 if the source loops. Otherwise it fails
    // and the index stays at 3, so later captures fail as well.
    if (state.replay_next >= source.frames.size()) {
        if (!source.loop)
            return Fail(false, Ondo::Error_WrongState,
                        "the recording " + source.folder + " has ended after " + std::to_string(source.frames.size()) +
                            " frame(s)");
        state.replay_next = 0;
    }
    ReplayData data;
    // Loading comes before the index moves and before a result is touched. When a frame can't be
    // loaded, the earlier results stay and the next capture tries the same frame again.
    if (!LoadReplayFrame(source, source.frames[state.replay_next], data)) return false;
    ++state.replay_next;
    const Ondo::Size size = source.size;
    // The cast is on the width, so the product is formed in size_t and can't overflow an int.
    const size_t n = static_cast<size_t>(size.width) * size.height;
    // Replay ignores options.roi: buffers have the recording's full size, and this region at 0,0
    // is just what same_size compares them with.
    const Ondo::ROI whole(0, 0, size.width, size.height);
    if (depth) {
        const PointMapData& recorded = *data.points;
        const bool normals = !recorded.normals.empty();
        const Ondo::PointMapType::Enum type = normals ? Ondo::PointMapType::PointsNormals : Ondo::PointMapType::PointsOnly;
        // Prepare gets two functions: the first tells whether a buffer already has the right type,
        // size and storage, the second lays one out. Both must agree on the shape. For a 4x2
        // recording n is 8, so there are 24 coordinates, and 24 normal values or none.
        PointMapData& points = state.results.points.Prepare(
            PointMaps(), camera.capture_mutex,
            [&](const PointMapData& d) {
                // A point map whose points lie outside its own vector doesn't pass, since the copy
                // below must write into memory the map owns.
                return d.type == type && same_size(d.size, whole) && d.points == d.owned_points.data() &&
                       d.owned_points.size() == n * 3 && d.normals.size() == (normals ? n * 3 : 0);
            },
            [&](PointMapData& d) {
                d.type = type;
                d.size = size;
                // The vector is sized before its address is taken, because assign may move the
                // storage and leave an older pointer dangling.
                d.owned_points.assign(n * 3, NAN);
                d.points = d.owned_points.data();
                d.normals.assign(normals ? n * 3 : 0, NAN);
            });
        // Coordinates lie as x, y, z per pixel, hence n * 3 values. Without recorded normals the
        // second copy has an empty range and does nothing.
        std::copy(recorded.points, recorded.points + n * 3, points.points);
        std::copy(recorded.normals.begin(), recorded.normals.end(), points.normals.begin());
        // The wall clock at the time of the replay, in microseconds since the epoch, not a time
        // taken from the recording. A looped frame therefore gets a new timestamp on each round.
        points.timestamp = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        // The depth and confidence maps have the same shape, one double per pixel, so one pair of
        // functions serves both.
        auto map_fits = [&](const MapData& d) { return same_size(d.size, whole) && d.channels == 1 && d.values.size() == n; };
        auto make_map = [&](MapData& d) {
            d.size = size;
            d.channels = 1;
            d.values.assign(n, 0.0);
        };
        MapData& depth_map = state.results.depth.Prepare(DepthMaps(), camera.capture_mutex, map_fits, make_map);
        MapData& confidence = state.results.confidence.Prepare(ConfidenceMaps(), camera.capture_mutex, map_fits, make_map);
        // Pixel i has its z at 3 * i + 2, so pixel 5 reads value 17. An infinite z is treated like
        // a missing point: its depth becomes NaN and its confidence 0.
        for (size_t i = 0; i < n; ++i) {
            const double z = recorded.points[3 * i + 2];
            depth_map.values[i] = std::isfinite(z) ? z : NAN;
            confidence.values[i] = std::isfinite(z) ? 1.0 : 0.0;
        }
        // Reached by 3D replays only. A 2D replay leaves the count, the description and the maps
        // of the last 3D one in place.
        ++state.results.captures;
        state.results.last = DescribeCapture(options);
        state.results.has_depth = true;
    }
    // A 2D capture gets its image whatever enable_2d_in_capture says; the option matters for 3D
    // captures alone. When it is off, the image of an earlier capture stays.
    if (!depth || options.enable_2d_in_capture) {
        const Picture& picture = data.image;
        // Three channels keep the byte order of the recording, BGR or RGB; any other channel count
        // is treated as Mono8.
        const Ondo::ImageType::Enum type = picture.channels == 3 ? (picture.bgr ? Ondo::ImageType::BGR8 : Ondo::ImageType::RGB8)
                                                                 : Ondo::ImageType::Mono8;
        ImageData& image = state.view.image.Prepare(
            Images(), camera.capture_mutex,
            [&](const ImageData& d) { return d.type == type && same_size(d.size, whole) && d.pixels; },
            [&](ImageData& d) {
                d.type = type;
                // Type and size are set first because ByteCount takes no arguments and works from
                // the image's own fields.
                d.size = size;
                d.owned.assign(d.ByteCount(), 0);
                d.pixels = d.owned.data();
            });
        // The sizes must match before copying, or the copy could run past the buffer. On a
        // mismatch the image is blanked so that it doesn't show the pixels of an earlier frame.
        if (picture.pixels.size() == image.ByteCount())
            std::copy(picture.pixels.begin(), picture.pixels.end(), image.pixels);
        else
            std::fill(image.pixels, image.pixels + image.ByteCount(), 0);  // a frame without an image
    }
    return true;
}

// Shared by the four public capture methods; `given` is null when the caller passed no options.
// capture_mutex is held from the lookup to the end, so captures of one camera run one after
// another and a getter can't see half of a result.
bool capture(const Ondo::X1& handle, const Options* given, bool depth) {
    const std::shared_ptr<X1Camera> camera = FindOpenX1(handle);
    if (!camera) return false;
    std::lock_guard<std::mutex> capturing(*camera->capture_mutex);
    CaptureInputs<X1Camera> inputs;
    if (!ReadCaptureInputs(*camera, given, inputs)) return false;
    const Options& options = inputs.options;
    const Transform& custom = inputs.custom;
    const float* const balance = inputs.balance;
    const std::chrono::steady_clock::time_point opened_at = inputs.opened_at;
    // Checked before the paths part, so a replay device refuses bad options too, though it doesn't
    // apply them.
    const std::string problem = CaptureOptionsProblem(*camera, options);
    if (!problem.empty()) return Fail(false, Ondo::Error_InvalidArgument, problem);
    // Leaves before the cover check, the stage times and the truth fields, so a replayed capture
    // changes none of these.
    if (camera->device->model->replay) return replay_capture(*camera, options, depth);
    // The results stay those of the last capture that saw something.
    if (const std::string cover = CoverProblem(*camera->device->model); !cover.empty()) return Fail(false, Ondo::Error_WrongState, cover);

    CaptureState& state = *camera->capture;
    CaptureResults& results = state.results;
    CameraView& view = state.view;
    const CaptureDescription capture = DescribeCapture(options);
    StageClock clock;
    // Cleared first, so a 2D capture doesn't report the measuring times of the 3D capture before
    // it.
    results.times = CaptureStageTimes{};
    const Ondo::ROI region = EffectiveRoi(camera->camera, options.roi);
    // Has to come before EnsureGeometry, which takes results.capture_time_us as the time to render
    // at.
    results.StartClock(*camera->device->model, DeviceClockUs());
    results.times.rendered = view.EnsureGeometry(camera->device->model, region, results.capture_time_us, false);
    results.times.render_ms = clock.Lap();
    const Pose output = output_from_camera(*camera, options, custom);
    // Scene, device, region and output pose are stored together for LastCaptureTruth, which must
    // compare the points with what this capture saw. The scene comes from the view, not from
    // CurrentScene, which may have been replaced since.
    results.truth_scene = view.GeometryScene();
    results.truth_device = camera->device->model;
    results.truth_region = region;
    results.truth_output = output;
    SensorContext context = context_of(*camera, region);
    context.drift = WarmUpDrift(opened_at);
    if (depth) {
        // Set by 3D captures only, so after a later 2D capture it still belongs to the depth data.
        results.scene_time_us = results.capture_time_us;
        results.WriteDepth(view, camera->capture_mutex, capture, context, output, Pose::Identity(), clock);
    }
    if (!depth || options.enable_2d_in_capture) view.WriteImage(camera->capture_mutex, capture, context, balance);
    results.times.image_ms = clock.Lap();
    // A reference, so it sees the image time stored just above. The total is the sum of the
    // stages: 12, 30, 5, 8 and 10 ms give 65. Waiting for the mutex and checking options came
    // before the clock started and aren't in it.
    const CaptureStageTimes& t = results.times;
    results.times.total_ms = t.render_ms + t.measure_ms + t.filter_ms + t.points_ms + t.image_ms;
    return true;
}

// The camera a handle names, with its results locked.
struct LockedResults : LockedCamera<X1Camera> {
    // Uses FindX1 and not FindOpenX1, so the lookup doesn't ask for an open camera. The camera
    // member is null when the handle names none, and callers test it before reading results.
    explicit LockedResults(const Ondo::X1& handle) : LockedCamera(FindX1(handle)) {}
};

void close(X1Camera& camera) { CloseCamera(camera); }

// The cameras are closed while the registry still holds them and dropped afterwards; clearing
// first would leave nothing to close. The reset hook below drops them without closing.
const ShutdownHook close_cameras([] {
    X1Cameras().ForEach([](const Ondo::Handle&, const std::shared_ptr<X1Camera>& camera) { close(*camera); });
    X1Cameras().Clear();
});
const ResetHook forget_cameras([] { X1Cameras().Clear(); });

}  // namespace

// RunTrial supplies the trial's options and balance; the function given to it makes one exposure.
// Only the frame counter, trial_image and the statistics are written here. The region comes from
// the `roi` argument, not from the options.
bool TrialCapture(X1Camera& camera, const Options& options, const Ondo::ROI& roi, TrialStatistics& statistics,
                  std::string& error) {
    return RunTrial(camera, options, roi, error, [&](const Options& trial, const float* balance) {
        CaptureState& state = *camera.capture;
        const SensorContext context = context_of(camera, EffectiveRoi(camera.camera, roi));
        TrialExposure(state.view, camera.device->model, DescribeCapture(trial), context, balance,
                      state.trial_image, statistics);
    });
}

// Writes six floats per pixel, origin then direction, in world coordinates, and the projector's
// centre as three doubles. When the handle names no camera, both outputs stay as they were.
bool CameraRays(const Ondo::X1& handle, std::vector<float>& rays, double projector[3]) {
    const LockedResults locked(handle);
    const std::shared_ptr<X1Camera>& camera = locked.camera;
    if (!camera) return false;
    CaptureState& state = *camera->capture;
    // The table must exist before it is read; the camera may not have captured yet.
    state.view.EnsureRays();
    const RayTable& table = state.view.rays;
    const DeviceModel& device = *camera->device->model;
    const Pose world_from_camera = device.world_from_device * camera->camera.device_from_camera;
    const Eigen::Matrix3d rotation = world_from_camera.block<3, 3>(0, 0);
    const Eigen::Vector3d centre = world_from_camera.block<3, 1>(0, 3);
    const Eigen::Vector3d light = (device.world_from_device * device.projector.device_from_projector).block<3, 1>(0, 3);
    const size_t n = table.xy.size() / 2;
    rays.resize(n * 6);
    for (size_t i = 0; i < n; ++i) {
        // Directions are rotated but not moved, and not normalised: z is 1 in the camera frame.
        // For xy (0, 0.75) the length is 1.25, and scaling the direction by a depth of 2 reaches
        // the point at camera z 2.
        const Eigen::Vector3d direction = rotation * Eigen::Vector3d(table.xy[i * 2], table.xy[i * 2 + 1], 1.0);
        float* ray = &rays[i * 6];
        for (int k = 0; k < 3; ++k) {
            ray[k] = static_cast<float>(centre[k]);
            ray[3 + k] = static_cast<float>(direction[k]);
        }
    }
    std::copy(light.data(), light.data() + 3, projector);
    return true;
}

bool TimeRayCasting(const Ondo::X1& handle, bool whole_render_stage, double& ms) {
    const std::shared_ptr<X1Camera> camera = FindOpenX1(handle);
    if (!camera) return false;
    std::lock_guard<std::mutex> capturing(*camera->capture_mutex);
    CameraView& view = camera->capture->view;
    // Built before the clock starts, so the time covers the casting and not the making of the ray
    // table.
    view.EnsureRays();
    const Ondo::ROI region = EffectiveRoi(camera->camera, Ondo::ROI());
    StageClock clock;
    if (whole_render_stage)
        view.EnsureGeometry(camera->device->model, region, DeviceClockUs(), false, true);
    else
        view.Recast(camera->device->model, region, DeviceClockUs());
    ms = clock.Lap();
    return true;
}

bool LastCaptureTruth(const Ondo::X1& handle, CaptureTruth& truth, std::string& error) {
    const LockedResults locked(handle);
    const std::shared_ptr<X1Camera>& camera = locked.camera;
    if (!camera) {
        error = "not an X1 camera handle";
        return false;
    }
    return LastTruth(camera->capture->view, camera->capture->results, truth, error);
}

bool LastCaptureStageTimes(const Ondo::X1& handle, CaptureStageTimes& times) {
    const LockedResults locked(handle);
    const std::shared_ptr<X1Camera>& camera = locked.camera;
    if (!camera) return false;
    times = camera->capture->results.times;
    return true;
}

}  // namespace virt

namespace Ondo {

using virt::FindX1;
using virt::X1Camera;

X1 X1::Create(const Device& device, CameraID camera) try {
    OV_ENTER(X1, "Ondo::X1::Create", device, camera);
    const std::shared_ptr<virt::DeviceEntry> entry = virt::FindDevice(device);
    if (!entry) return X1{};
    const virt::DeviceModel& model = *entry->model;
    if (!model.info.support_x1)
        return virt::Fail(X1{}, Error_NotSupported, "device " + model.serial() + " does not support X1");
    const virt::CameraModel* sensor = model.Camera(camera);
    if (!sensor)
        return virt::Fail(X1{}, Error_InvalidArgument,
                          "device " + model.serial() + " has no camera " + std::to_string(static_cast<int>(camera)));
    auto object = std::make_shared<X1Camera>(entry, *sensor);
    // The registry has to accept the object before there is a handle, so the handle is written
    // back into the object afterwards.
    X1 handle = virt::MakeHandle<X1>(virt::X1Cameras().Add(object));
    object->handle = handle;
    return handle;
} OV_CATCH(X1{})

void X1::Destroy(X1& x1) try {
    OV_ENTER(void, "Ondo::X1::Destroy", x1);
    virt::DestroyCamera(virt::X1Cameras(), x1, "X1", virt::close);
} OV_CATCH()

bool X1::Open() const try {
    OV_ENTER(bool, "Ondo::X1::Open");
    const std::shared_ptr<X1Camera> camera = FindX1(*this);
    if (!camera) return false;
    return virt::OpenCamera(*camera, virt::describe(*this));
} OV_CATCH(false)

bool X1::IsOpen() const try {
    OV_ENTER(bool, "Ondo::X1::IsOpen");
    return virt::IsCameraOpen(virt::X1Cameras(), *this);
} OV_CATCH(false)

void X1::Close() const try {
    OV_ENTER(void, "Ondo::X1::Close");
    if (const std::shared_ptr<X1Camera> camera = FindX1(*this)) virt::close(*camera);
} OV_CATCH()

bool X1::IsValid() const try {
    OV_ENTER(bool, "Ondo::X1::IsValid");
    return virt::IsCameraValid(virt::X1Cameras(), *this);
} OV_CATCH(false)

bool X1::IsPhysicallyConnected() const try {
    OV_ENTER(bool, "Ondo::X1::IsPhysicallyConnected");
    return FindX1(*this) != nullptr;
} OV_CATCH(false)

bool X1::Capture(const CaptureOptions& options) const try {
    OV_ENTER(bool, "Ondo::X1::Capture", options);
    return virt::capture(*this, &options, true);
} OV_CATCH(false)

bool X1::Capture() const try {
    OV_ENTER(bool, "Ondo::X1::Capture");
    return virt::capture(*this, nullptr, true);
} OV_CATCH(false)

bool X1::Capture2D(const CaptureOptions& options) const try {
    OV_ENTER(bool, "Ondo::X1::Capture2D", options);
    return virt::capture(*this, &options, false);
} OV_CATCH(false)

bool X1::Capture2D() const try {
    OV_ENTER(bool, "Ondo::X1::Capture2D");
    return virt::capture(*this, nullptr, false);
} OV_CATCH(false)

bool X1::SetCustomTransformation(const CustomTransformOptions& options) const try {
    OV_ENTER(bool, "Ondo::X1::SetCustomTransformation", options);
    const std::shared_ptr<X1Camera> camera = FindX1(*this);
    if (!camera) return false;
    // Checked before the lock is taken and before anything is stored, so a refused transformation
    // leaves the earlier one in force. An accepted one shapes later captures; points already
    // computed aren't changed.
    if (const std::string problem = virt::CustomTransformProblem(options); !problem.empty())
        return virt::Fail(false, Error_InvalidArgument, problem);
    std::lock_guard<std::mutex> lock(camera->mutex);
    camera->custom_transform = options;
    return true;
} OV_CATCH(false)

bool X1::GetCustomTransformation(CustomTransformOptions& options) const try {
    OV_ENTER(bool, "Ondo::X1::GetCustomTransformation", options);
    const std::shared_ptr<X1Camera> camera = FindX1(*this);
    if (!camera) return false;
    std::lock_guard<std::mutex> lock(camera->mutex);
    options = camera->custom_transform;
    return true;
} OV_CATCH(false)

bool X1::GetCameraResolution(Size& size) const try {
    OV_ENTER(bool, "Ondo::X1::GetCameraResolution", size);
    const std::shared_ptr<X1Camera> camera = FindX1(*this);
    if (!camera) return false;
    size = Size(camera->camera.width, camera->camera.height);
    return true;
} OV_CATCH(false)

Image X1::GetImage() const try {
    OV_ENTER(Image, "Ondo::X1::GetImage");
    const virt::LockedResults locked(*this);
    const std::shared_ptr<X1Camera>& camera = locked.camera;
    return camera ? camera->capture->view.image.HandOut(virt::Images(), "image") : Image{};
} OV_CATCH(Image{})

DepthMap X1::GetDepthMap() const try {
    OV_ENTER(DepthMap, "Ondo::X1::GetDepthMap");
    const virt::LockedResults locked(*this);
    const std::shared_ptr<X1Camera>& camera = locked.camera;
    return camera ? camera->capture->results.depth.HandOut(virt::DepthMaps(), "depth map") : DepthMap{};
} OV_CATCH(DepthMap{})

PointMap X1::GetPointMap() const try {
    OV_ENTER(PointMap, "Ondo::X1::GetPointMap");
    const virt::LockedResults locked(*this);
    const std::shared_ptr<X1Camera>& camera = locked.camera;
    return camera ? camera->capture->results.points.HandOut(virt::PointMaps(), "point map") : PointMap{};
} OV_CATCH(PointMap{})

ConfidenceMap X1::GetConfidenceMap() const try {
    OV_ENTER(ConfidenceMap, "Ondo::X1::GetConfidenceMap");
    const virt::LockedResults locked(*this);
    const std::shared_ptr<X1Camera>& camera = locked.camera;
    return camera ? camera->capture->results.confidence.HandOut(virt::ConfidenceMaps(), "confidence map") : ConfidenceMap{};
} OV_CATCH(ConfidenceMap{})

Mesh X1::GetMesh() const try {
    OV_ENTER(Mesh, "Ondo::X1::GetMesh");
    const virt::LockedResults locked(*this);
    const std::shared_ptr<X1Camera>& camera = locked.camera;
    if (!camera) return Mesh{};
    return camera->capture->results.Mesh(camera->capture_mutex, "Ondo::X1::GetMesh");
} OV_CATCH(Mesh{})

bool X1::SaveEncodedImagesData(const char* folder) const try {
    OV_ENTER(bool, "Ondo::X1::SaveEncodedImagesData", folder);
    if (!folder || !*folder) return virt::Fail(false, Error_InvalidArgument, "no folder given for the pattern images");
    const std::shared_ptr<X1Camera> camera = virt::FindOpenX1(*this);
    if (!camera) return false;
    std::lock_guard<std::mutex> capturing(*camera->capture_mutex);
    return virt::SavePatternImages(camera->capture->view, camera->capture->results, camera->device->model, folder);
} OV_CATCH(false)

bool X1::GetExtrinsicMatrix(float* matrix) const try {
    OV_ENTER(bool, "Ondo::X1::GetExtrinsicMatrix", matrix);
    if (!matrix) return virt::Fail(false, Error_InvalidArgument, "matrix is null");
    const std::shared_ptr<X1Camera> camera = FindX1(*this);
    if (!camera) return false;
    // Row by row, 16 floats: row 1, column 3 goes to index 7, and the translation ends up at 3, 7
    // and 11. The matrix takes camera coordinates to device coordinates.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) matrix[r * 4 + c] = static_cast<float>(camera->camera.device_from_camera(r, c));
    return true;
} OV_CATCH(false)

bool X1::GetIntrinsicParameters(float* camera_matrix, float* distortion) const try {
    OV_ENTER(bool, "Ondo::X1::GetIntrinsicParameters", camera_matrix, distortion);
    if (!camera_matrix || !distortion) return virt::Fail(false, Error_InvalidArgument, "output buffer is null");
    const std::shared_ptr<X1Camera> camera = FindX1(*this);
    if (!camera) return false;
    const virt::CameraModel& c = camera->camera;
    // The 3x3 matrix row by row: fx at 0, cx at 2, fy at 4, cy at 5 and 1 at 8. The caller
    // provides room for 9 floats here and for 5 distortion values.
    const float values[9] = {static_cast<float>(c.fx), 0, static_cast<float>(c.cx), 0, static_cast<float>(c.fy),
                             static_cast<float>(c.cy), 0, 0, 1};
    std::copy(values, values + 9, camera_matrix);
    for (int i = 0; i < 5; ++i) distortion[i] = static_cast<float>(c.distortion[i]);
    return true;
} OV_CATCH(false)

}  // namespace Ondo
