// Single camera with projector: lifecycle, capture and results.
//
// Results are the camera's own buffers (capture/results.h): each capture rewrites its
// image, depth, confidence and point map in place. A result the program destroyed is
// made anew.
#include <Eigen/Geometry>

#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <sstream>

#include "capture/camera.h"
#include "capture/results.h"
#include "physics/render.h"
#include "physics/scene.h"
#include "physics/sensor.h"
#include "capture/stage_times.h"
#include "physics/truth.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/faults.h"
#include "core/hooks.h"
#include "data/objects.h"
#include "data/png.h"
#include "data/point_cloud.h"
#include "devices/replay.h"

namespace virt {

namespace {

using Options = Ondo::X1::CaptureOptions;
using Transform = Ondo::X1::CustomTransformOptions;

constexpr double kMeshMaxEdgeMm = 5.0;

bool same_size(const Ondo::Size& size, const Ondo::ROI& region) {
    return size.width == region.width && size.height == region.height;
}

std::string describe(const Ondo::X1& handle) {
    return "X1 handle {" + std::to_string(handle.slot) + "," + std::to_string(handle.generation) + "}";
}

// Milliseconds between laps, for the stage times of a capture.
class StageClock {
public:
    double Lap() {
        const auto now = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(now - last_).count();
        last_ = now;
        return ms;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

Pose matrix_of(const double (&values)[16]) {
    Pose pose;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) pose(r, c) = values[r * 4 + c];
    return pose;
}

}  // namespace

struct CaptureState {
    RayTable rays;
    GeometryBuffers geometry;
    Triangulation triangulation;  // of `geometry`
    DepthFrame frame;
    uint64_t frames = 0;     // every render, trial or real, draws fresh noise
    uint64_t captures = 0;   // 3D captures, to know which point map a mesh belongs to
    uint64_t mesh_capture = 0;
    size_t replay_next = 0;  // the frame a replay device's next capture returns
    Options last_options;
    bool has_depth = false;
    CaptureStageTimes times;

    Result<Ondo::Image, ImageData> image;
    Result<Ondo::DepthMap, MapData> depth;
    Result<Ondo::ConfidenceMap, MapData> confidence;
    Result<Ondo::PointMap, PointMapData> points;
    Result<Ondo::Mesh, MeshData> mesh;

    std::vector<uint8_t> trial_image;

    // What the last capture saw, for its truth: the scene, the device, the region and the
    // frame its points were reported in.
    std::shared_ptr<const Scene> truth_scene;
    std::shared_ptr<const DeviceModel> truth_device;
    Ondo::ROI truth_region;
    Pose truth_output = Pose::Identity();
    uint64_t capture_time_us = 0;  // device clock at the start of the last capture

    // What `geometry` was rendered from. Scenes and device models are immutable (a change
    // makes a new one), so the same three give the same geometry, bit for bit, and a
    // capture of a still world need not cast its rays again.
    std::shared_ptr<const Scene> geometry_scene;
    std::shared_ptr<const DeviceModel> geometry_device;
    Ondo::ROI geometry_region;

    void EnsureRays(const CameraModel& camera) {
        if (rays.width != camera.width || rays.height != camera.height) rays.Build(camera);
    }
    // Renders the full-resolution geometry of a region unless it is already there; true
    // when it rendered.
    bool EnsureGeometry(const X1Camera& camera, const Ondo::ROI& region, uint64_t time_us, bool always = false) {
        EnsureRays(camera.camera);
        std::shared_ptr<const Scene> scene = SceneAt(CurrentScene(), time_us);
        const std::shared_ptr<const DeviceModel>& device = camera.device->model;
        const Ondo::ROI& r = geometry_region;
        if (!always && scene == geometry_scene && device == geometry_device && r.x == region.x && r.y == region.y &&
            r.width == region.width && r.height == region.height)
            return false;
        geometry_scene.reset();  // not valid while being rewritten
        RenderGeometry(*scene, *device, camera.camera, rays, region, 1, geometry);
        triangulation.Compute(geometry, SensorContext{device.get(), &camera.camera, 0, 0, region, &rays}, 1);
        geometry_scene = std::move(scene);
        geometry_device = device;
        geometry_region = region;
        return true;
    }
};

X1Camera::X1Camera(std::shared_ptr<DeviceEntry> device_, const CameraModel& camera_)
    : device(std::move(device_)), camera(camera_), capture(std::make_unique<CaptureState>()) {}
X1Camera::~X1Camera() = default;

namespace {

// The frame points are reported in: the camera's own, or the device's when
// transform_to_camera is off; then the custom transformation on top.
Pose output_from_camera(const X1Camera& camera, const Options& options, const Transform& custom) {
    const DeviceModel& device = *camera.device->model;
    const Pose base = options.transform_to_camera ? Pose::Identity() : camera.camera.device_from_camera;
    switch (custom.coordinate_select) {
        case Transform::CoordinateSelect_Camera: return matrix_of(custom.transform) * base;
        case Transform::CoordinateSelect_CaliBoard: {
            const Pose world_from_camera = device.world_from_device * camera.camera.device_from_camera;
            const Pose board_from_world = CurrentScene()->WorldFromBoard().inverse();
            return matrix_of(custom.transform) * board_from_world * world_from_camera;
        }
        default: return base;
    }
}

SensorContext context_of(X1Camera& camera, const Ondo::ROI& region) {
    return SensorContext{camera.device->model.get(), &camera.camera, NoiseSeed(), ++camera.capture->frames, region,
                         &camera.capture->rays};
}

void write_image(X1Camera& camera, const Options& options, const SensorContext& context, const float balance[3]) {
    CaptureState& state = *camera.capture;
    const Ondo::ImageType::Enum type = camera.camera.colour ? Ondo::ImageType::BGR8 : Ondo::ImageType::Mono8;
    const Ondo::ROI& region = context.region;
    ImageData& image = state.image.Prepare(
        Images(), camera.capture_mutex,
        [&](const ImageData& d) { return d.type == type && same_size(d.size, region) && d.pixels; },
        [&](ImageData& d) {
            d.type = type;
            d.size = Ondo::Size(region.width, region.height);
            d.owned.assign(d.ByteCount(), 0);
            d.pixels = d.owned.data();
        });
    Render2D(state.geometry, options, context, balance, 1, image.pixels, nullptr);
}

void write_depth(X1Camera& camera, const Options& options, const Transform& custom, const SensorContext& context,
                 StageClock& clock) {
    CaptureState& state = *camera.capture;
    const Ondo::ROI& region = context.region;
    const size_t n = static_cast<size_t>(region.width) * region.height;
    MeasureDepth(state.geometry, state.triangulation, options, context, 1, state.frame);
    state.times.measure_ms = clock.Lap();
    FilterDepth(options, context, state.frame);
    state.times.filter_ms = clock.Lap();

    const Ondo::PointMapType::Enum type = options.calc_normal ? Ondo::PointMapType::PointsNormals
                                                              : Ondo::PointMapType::PointsOnly;
    PointMapData& points = state.points.Prepare(
        PointMaps(), camera.capture_mutex,
        [&](const PointMapData& d) {
            return d.type == type && same_size(d.size, region) && d.points == d.owned_points.data() &&
                   d.owned_points.size() == n * 3 && d.normals.size() == (options.calc_normal ? n * 3 : 0);
        },
        [&](PointMapData& d) {
            d.type = type;
            d.size = Ondo::Size(region.width, region.height);
            d.owned_points.assign(n * 3, NAN);
            d.points = d.owned_points.data();
            d.normals.assign(options.calc_normal ? n * 3 : 0, NAN);
        });
    const Pose output = output_from_camera(camera, options, custom);
    double* normals = options.calc_normal ? points.normals.data() : nullptr;
    MakePoints(state.frame, state.rays, context, options, output, points.points, normals);
    if (options.downsample_distance > 0)
        Downsample(state.frame, points.points, normals, context, options, output, options.downsample_distance);
    points.timestamp = state.capture_time_us;

    auto map_fits = [&](const MapData& d) { return same_size(d.size, region) && d.channels == 1 && d.values.size() == n; };
    auto make_map = [&](MapData& d) {
        d.size = Ondo::Size(region.width, region.height);
        d.channels = 1;
        d.values.assign(n, 0.0);
    };
    MapData& depth = state.depth.Prepare(DepthMaps(), camera.capture_mutex, map_fits, make_map);
    std::memcpy(depth.values.data(), state.frame.depth.data(), n * sizeof(double));
    MapData& confidence = state.confidence.Prepare(ConfidenceMaps(), camera.capture_mutex, map_fits, make_map);
    std::memcpy(confidence.values.data(), state.frame.confidence.data(), n * sizeof(double));
    ++state.captures;
    state.last_options = options;
    state.has_depth = true;
    state.times.points_ms = clock.Lap();
}

// A replay device's capture: the next recorded frame as it was recorded (the options are
// checked, not applied). Depth is the points' z, confidence 1 where there is a point.
bool replay_capture(X1Camera& camera, const Options& options, bool depth) {
    CaptureState& state = *camera.capture;
    const ReplaySource& source = *camera.device->model->replay;
    if (state.replay_next >= source.frames.size()) {
        if (!source.loop)
            return Fail(false, Ondo::Error_WrongState,
                        "the recording " + source.folder + " has ended after " + std::to_string(source.frames.size()) +
                            " frame(s)");
        state.replay_next = 0;
    }
    ReplayData data;
    if (!LoadReplayFrame(source, source.frames[state.replay_next], data)) return false;
    ++state.replay_next;
    const Ondo::Size size = source.size;
    const size_t n = static_cast<size_t>(size.width) * size.height;
    const Ondo::ROI whole(0, 0, size.width, size.height);
    if (depth) {
        const PointMapData& recorded = *data.points;
        const bool normals = !recorded.normals.empty();
        const Ondo::PointMapType::Enum type = normals ? Ondo::PointMapType::PointsNormals : Ondo::PointMapType::PointsOnly;
        PointMapData& points = state.points.Prepare(
            PointMaps(), camera.capture_mutex,
            [&](const PointMapData& d) {
                return d.type == type && same_size(d.size, whole) && d.points == d.owned_points.data() &&
                       d.owned_points.size() == n * 3 && d.normals.size() == (normals ? n * 3 : 0);
            },
            [&](PointMapData& d) {
                d.type = type;
                d.size = size;
                d.owned_points.assign(n * 3, NAN);
                d.points = d.owned_points.data();
                d.normals.assign(normals ? n * 3 : 0, NAN);
            });
        std::copy(recorded.points, recorded.points + n * 3, points.points);
        std::copy(recorded.normals.begin(), recorded.normals.end(), points.normals.begin());
        points.timestamp = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        auto map_fits = [&](const MapData& d) { return same_size(d.size, whole) && d.channels == 1 && d.values.size() == n; };
        auto make_map = [&](MapData& d) {
            d.size = size;
            d.channels = 1;
            d.values.assign(n, 0.0);
        };
        MapData& depth_map = state.depth.Prepare(DepthMaps(), camera.capture_mutex, map_fits, make_map);
        MapData& confidence = state.confidence.Prepare(ConfidenceMaps(), camera.capture_mutex, map_fits, make_map);
        for (size_t i = 0; i < n; ++i) {
            const double z = recorded.points[3 * i + 2];
            depth_map.values[i] = std::isfinite(z) ? z : NAN;
            confidence.values[i] = std::isfinite(z) ? 1.0 : 0.0;
        }
        ++state.captures;
        state.last_options = options;
        state.has_depth = true;
    }
    if (!depth || options.enable_2d_in_capture) {
        const Picture& picture = data.image;
        const Ondo::ImageType::Enum type = picture.channels == 3 ? (picture.bgr ? Ondo::ImageType::BGR8 : Ondo::ImageType::RGB8)
                                                                 : Ondo::ImageType::Mono8;
        ImageData& image = state.image.Prepare(
            Images(), camera.capture_mutex,
            [&](const ImageData& d) { return d.type == type && same_size(d.size, whole) && d.pixels; },
            [&](ImageData& d) {
                d.type = type;
                d.size = size;
                d.owned.assign(d.ByteCount(), 0);
                d.pixels = d.owned.data();
            });
        if (picture.pixels.size() == image.ByteCount())
            std::copy(picture.pixels.begin(), picture.pixels.end(), image.pixels);
        else
            std::fill(image.pixels, image.pixels + image.ByteCount(), 0);  // a frame without an image
    }
    return true;
}

bool capture(const Ondo::X1& handle, const Options* given, bool depth) {
    const std::shared_ptr<X1Camera> camera = FindOpenX1(handle);
    if (!camera) return false;
    std::lock_guard<std::mutex> capturing(*camera->capture_mutex);
    Options options;
    Transform custom;
    float balance[3];
    {
        std::lock_guard<std::mutex> lock(camera->mutex);
        if (!camera->open) return Fail(false, Ondo::Error_WrongState, "camera is not open: it was closed before the capture began");
        options = given ? *given : camera->current_options;
        custom = camera->custom_transform;
        std::copy(camera->balance_ratio, camera->balance_ratio + 3, balance);
    }
    const std::string problem = CaptureOptionsProblem(*camera, options);
    if (!problem.empty()) return Fail(false, Ondo::Error_InvalidArgument, problem);
    if (camera->device->model->replay) return replay_capture(*camera, options, depth);
    // The results stay those of the last capture that saw something.
    if (const std::string cover = CoverProblem(*camera); !cover.empty()) return Fail(false, Ondo::Error_WrongState, cover);

    CaptureState& state = *camera->capture;
    StageClock clock;
    state.times = CaptureStageTimes{};
    const Ondo::ROI region = EffectiveRoi(camera->camera, options.roi);
    // One reading of the device clock: where a conveyor has carried its objects, and the stamp
    // of the point map.
    state.capture_time_us = DeviceClockUs();
    state.times.rendered = state.EnsureGeometry(*camera, region, state.capture_time_us);
    state.times.render_ms = clock.Lap();
    state.truth_scene = state.geometry_scene;
    state.truth_device = camera->device->model;
    state.truth_region = region;
    state.truth_output = output_from_camera(*camera, options, custom);
    const SensorContext context = context_of(*camera, region);
    if (depth) write_depth(*camera, options, custom, context, clock);
    if (!depth || options.enable_2d_in_capture) write_image(*camera, options, context, balance);
    state.times.image_ms = clock.Lap();
    const CaptureStageTimes& t = state.times;
    state.times.total_ms = t.render_ms + t.measure_ms + t.filter_ms + t.points_ms + t.image_ms;
    return true;
}

// The camera a handle names, with its results locked. The lock is released before the
// reference goes: a camera destroyed meanwhile is freed after its mutex is unlocked.
struct LockedResults {
    std::shared_ptr<X1Camera> camera;
    std::unique_lock<std::mutex> lock;
    explicit LockedResults(const Ondo::X1& handle) : camera(FindX1(handle)) {
        if (camera) lock = std::unique_lock<std::mutex>(*camera->capture_mutex);
    }
};

void close(X1Camera& camera) { CloseCamera(camera); }

// Pattern images of the last 3D capture: full light, no light, and four phase steps of
// vertical fringes across the projector.
constexpr int kPhaseSteps = 4;
constexpr double kFringePeriods = 16.0;

bool save_encoded(X1Camera& camera, const std::string& folder) {
    CaptureState& state = *camera.capture;
    if (!state.has_depth) return Fail(false, Ondo::Error_WrongState, "no 3D capture to save the pattern images of");
    const Options& o = state.last_options;
    const Ondo::ROI region = EffectiveRoi(camera.camera, o.roi);
    state.EnsureGeometry(camera, region, state.capture_time_us);
    const GeometryBuffers& g = state.geometry;
    const size_t n = static_cast<size_t>(g.width) * g.height;
    const double scale = 200.0 * o.exposure_time_3d / 11.0 * std::pow(10.0, o.gain_3d / 20.0);
    const double brightness = o.projector_brightness / 240.0;
    const double ambient = CurrentScene()->ambient;
    std::vector<uint8_t> pixels(n);
    std::ostringstream manifest;
    manifest << "{\n  \"camera\": \"" << camera.device->model->serial() << "\",\n  \"width\": " << g.width
             << ",\n  \"height\": " << g.height << ",\n  \"roi\": [" << region.x << ", " << region.y << ", "
             << region.width << ", " << region.height << "],\n  \"fringe_periods\": " << kFringePeriods
             << ",\n  \"images\": [\n";
    auto save = [&](const std::string& name, const std::string& pattern, int step, auto&& fraction_lit) {
        for (size_t i = 0; i < n; ++i) {
            const double lit = brightness * g.light[i] * fraction_lit(g.projector_x[i]);
            const double level = scale * (g.albedo[i] * (ambient + lit) + g.gloss[i] * brightness * fraction_lit(g.projector_x[i]));
            pixels[i] = static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::round(level))));
        }
        const std::string path = folder + "/" + name;
        if (!png::Write8(path, g.width, g.height, 1, false, pixels.data())) return false;
        manifest << "    {\"file\": \"" << name << "\", \"pattern\": \"" << pattern << "\", \"step\": " << step << "}"
                 << (pattern == "phase" && step == kPhaseSteps - 1 ? "\n" : ",\n");
        return true;
    };
    if (!save("white.png", "white", 0, [](float) { return 1.0; }) ||
        !save("black.png", "black", 0, [](float) { return 0.0; }))
        return false;
    for (int step = 0; step < kPhaseSteps; ++step) {
        const double shift = step * 2 * M_PI / kPhaseSteps;
        auto fringe = [&](float x) { return 0.5 + 0.5 * std::cos(M_PI * kFringePeriods * (x + 1.0) + shift); };
        if (!save("phase_" + std::to_string(step) + ".png", "phase", step, fringe)) return false;
    }
    manifest << "  ]\n}\n";
    AtomicFile file(folder + "/manifest.json");
    return file.Open() && file.Write(manifest.str()) && file.Commit();
}

const ShutdownHook close_cameras([] {
    X1Cameras().ForEach([](const Ondo::Handle&, const std::shared_ptr<X1Camera>& camera) { close(*camera); });
    X1Cameras().Clear();
});
const ResetHook forget_cameras([] { X1Cameras().Clear(); });

}  // namespace

bool TrialCapture(X1Camera& camera, const Options& options, const Ondo::ROI& roi, TrialStatistics& statistics,
                  std::string& error) {
    Options trial = options;
    trial.roi = roi;
    error = CaptureOptionsProblem(camera, trial);
    if (!error.empty()) return false;
    std::lock_guard<std::mutex> capturing(*camera.capture_mutex);
    float balance[3];
    {
        std::lock_guard<std::mutex> lock(camera.mutex);
        std::copy(camera.balance_ratio, camera.balance_ratio + 3, balance);
    }
    CaptureState& state = *camera.capture;
    state.EnsureRays(camera.camera);
    const Ondo::ROI region = EffectiveRoi(camera.camera, roi);
    // A coarse grid is enough for statistics and keeps a search of many trials quick.
    const int stride = std::max(1, std::min(region.width, region.height) / 128);
    GeometryBuffers geometry;
    DepthFrame frame;
    RenderGeometry(*SceneAt(CurrentScene(), DeviceClockUs()), *camera.device->model, camera.camera, state.rays, region,
                   stride, geometry);
    const SensorContext context = context_of(camera, region);
    Triangulation triangulation;
    triangulation.Compute(geometry, context, stride);
    const MeasureCounts counts = MeasureDepth(geometry, triangulation, trial, context, stride, frame);
    state.trial_image.resize(static_cast<size_t>(geometry.width) * geometry.height * (camera.camera.colour ? 3 : 1));
    int64_t saturated_2d = 0;
    statistics.mean_intensity_2d = Render2D(geometry, trial, context, balance, stride, state.trial_image.data(), &saturated_2d);
    const double pixels = static_cast<double>(std::max<int64_t>(1, counts.pixels));
    statistics.pixels = static_cast<int>(counts.pixels);
    statistics.valid_fraction = counts.valid / pixels;
    statistics.saturated_fraction = counts.saturated / pixels;
    statistics.low_contrast_fraction = counts.low_contrast / pixels;
    statistics.mean_depth_noise_mm = counts.valid ? counts.noise_sum_mm / counts.valid : 0.0;
    statistics.saturated_fraction_2d = saturated_2d / static_cast<double>(std::max<size_t>(1, state.trial_image.size()));
    return true;
}

bool CameraRays(const Ondo::X1& handle, std::vector<float>& rays, double projector[3]) {
    const LockedResults locked(handle);
    const std::shared_ptr<X1Camera>& camera = locked.camera;
    if (!camera) return false;
    CaptureState& state = *camera->capture;
    state.EnsureRays(camera->camera);
    const DeviceModel& device = *camera->device->model;
    const Pose world_from_camera = device.world_from_device * camera->camera.device_from_camera;
    const Eigen::Matrix3d rotation = world_from_camera.block<3, 3>(0, 0);
    const Eigen::Vector3d centre = world_from_camera.block<3, 1>(0, 3);
    const Eigen::Vector3d light = (device.world_from_device * device.projector.device_from_projector).block<3, 1>(0, 3);
    const size_t n = state.rays.xy.size() / 2;
    rays.resize(n * 6);
    for (size_t i = 0; i < n; ++i) {
        const Eigen::Vector3d direction = rotation * Eigen::Vector3d(state.rays.xy[i * 2], state.rays.xy[i * 2 + 1], 1.0);
        float* ray = &rays[i * 6];
        for (int k = 0; k < 3; ++k) {
            ray[k] = static_cast<float>(centre[k]);
            ray[3 + k] = static_cast<float>(direction[k]);
        }
    }
    std::copy(light.data(), light.data() + 3, projector);
    return true;
}

bool TimeRayCasting(const Ondo::X1& handle, double& ms) {
    const std::shared_ptr<X1Camera> camera = FindOpenX1(handle);
    if (!camera) return false;
    std::lock_guard<std::mutex> capturing(*camera->capture_mutex);
    CaptureState& state = *camera->capture;
    state.EnsureRays(camera->camera);
    StageClock clock;
    state.EnsureGeometry(*camera, EffectiveRoi(camera->camera, Ondo::ROI()), DeviceClockUs(), true);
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
    CaptureState& state = *camera->capture;
    if (!state.truth_scene) {
        error = "the camera has not captured since it was made";
        return false;
    }
    const Scene& scene = *state.truth_scene;
    scene.Caster();  // before the parallel loop
    const DeviceModel& device = *state.truth_device;
    const Ondo::ROI& region = state.truth_region;
    state.EnsureRays(camera->camera);
    const Pose world_from_camera = device.world_from_device * camera->camera.device_from_camera;
    const Eigen::Matrix3d rotation = world_from_camera.block<3, 3>(0, 0);
    const Eigen::Vector3d centre = world_from_camera.block<3, 1>(0, 3);
    const Eigen::Matrix3d output_rotation = state.truth_output.block<3, 3>(0, 0);
    const Eigen::Vector3d output_translation = state.truth_output.block<3, 1>(0, 3);
    truth.width = region.width;
    truth.height = region.height;
    const size_t n = static_cast<size_t>(region.width) * region.height;
    truth.depth.assign(n, NAN);
    truth.points.assign(n * 3, NAN);
    truth.normals.assign(n * 3, NAN);
    truth.object.assign(n, -1);
    truth.names.clear();
    truth.poses.clear();
    for (const Object& object : scene.objects) {
        truth.names.push_back(object.name);
        truth.poses.insert(truth.poses.end(), object.world_from_object.data(), object.world_from_object.data() + 16);
    }
    truth.time_us = state.capture_time_us;
    const RayTable& rays = state.rays;
#pragma omp parallel for schedule(dynamic, 16)
    for (int v = 0; v < region.height; ++v)
        for (int u = 0; u < region.width; ++u) {
            const float* xy = &rays.xy[(static_cast<size_t>(region.y + v) * rays.width + region.x + u) * 2];
            const Eigen::Vector3d direction = rotation * Eigen::Vector3d(xy[0], xy[1], 1.0);
            SurfaceHit hit;
            if (!scene.Intersect(centre, direction, hit, scene.solids.data(), scene.solids.size(), true)) continue;
            const size_t i = static_cast<size_t>(v) * region.width + u;
            const double z = hit.t;  // the direction has unit camera z
            const Eigen::Vector3d point =
                output_rotation * Eigen::Vector3d(xy[0] * z, xy[1] * z, z) + output_translation;
            const Eigen::Vector3d normal = output_rotation * (rotation.transpose() * hit.normal);
            truth.depth[i] = z;
            for (int k = 0; k < 3; ++k) {
                truth.points[i * 3 + k] = point[k];
                truth.normals[i * 3 + k] = normal[k];
            }
            truth.object[i] = hit.object;
        }
    return true;
}

bool LastCaptureStageTimes(const Ondo::X1& handle, CaptureStageTimes& times) {
    const LockedResults locked(handle);
    const std::shared_ptr<X1Camera>& camera = locked.camera;
    if (!camera) return false;
    times = camera->capture->times;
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
    X1 handle = virt::MakeHandle<X1>(virt::X1Cameras().Add(object));
    object->handle = handle;
    return handle;
} OV_CATCH(X1{})

// The handle is left as it is (stale): other threads may be reading the same handle
// object, and rewriting it under them would be a data race.
void X1::Destroy(X1& x1) try {
    OV_ENTER(void, "Ondo::X1::Destroy", x1);
    const std::shared_ptr<X1Camera> camera = virt::X1Cameras().Remove(x1);
    if (!camera) {
        virt::SetErrorText(Error_InvalidHandle, "invalid X1 handle (empty, stale or destroyed)");
        return;
    }
    virt::close(*camera);
} OV_CATCH()

bool X1::Open() const try {
    OV_ENTER(bool, "Ondo::X1::Open");
    const std::shared_ptr<X1Camera> camera = FindX1(*this);
    if (!camera) return false;
    return virt::OpenCamera(*camera, virt::describe(*this));
} OV_CATCH(false)

bool X1::IsOpen() const try {
    OV_ENTER(bool, "Ondo::X1::IsOpen");
    const std::shared_ptr<X1Camera> camera = virt::X1Cameras().Get(*this);
    if (!camera || camera->device->unplugged) return false;
    std::lock_guard<std::mutex> lock(camera->mutex);
    return camera->open;
} OV_CATCH(false)

void X1::Close() const try {
    OV_ENTER(void, "Ondo::X1::Close");
    if (const std::shared_ptr<X1Camera> camera = FindX1(*this)) virt::close(*camera);
} OV_CATCH()

// A handle whose device was unplugged is stale, as after a real disconnection.
bool X1::IsValid() const try {
    OV_ENTER(bool, "Ondo::X1::IsValid");
    const std::shared_ptr<X1Camera> camera = virt::X1Cameras().Get(*this);
    return camera && !camera->device->unplugged;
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
    return camera ? camera->capture->image.HandOut(virt::Images(), "image") : Image{};
} OV_CATCH(Image{})

DepthMap X1::GetDepthMap() const try {
    OV_ENTER(DepthMap, "Ondo::X1::GetDepthMap");
    const virt::LockedResults locked(*this);
    const std::shared_ptr<X1Camera>& camera = locked.camera;
    return camera ? camera->capture->depth.HandOut(virt::DepthMaps(), "depth map") : DepthMap{};
} OV_CATCH(DepthMap{})

PointMap X1::GetPointMap() const try {
    OV_ENTER(PointMap, "Ondo::X1::GetPointMap");
    const virt::LockedResults locked(*this);
    const std::shared_ptr<X1Camera>& camera = locked.camera;
    return camera ? camera->capture->points.HandOut(virt::PointMaps(), "point map") : PointMap{};
} OV_CATCH(PointMap{})

ConfidenceMap X1::GetConfidenceMap() const try {
    OV_ENTER(ConfidenceMap, "Ondo::X1::GetConfidenceMap");
    const virt::LockedResults locked(*this);
    const std::shared_ptr<X1Camera>& camera = locked.camera;
    return camera ? camera->capture->confidence.HandOut(virt::ConfidenceMaps(), "confidence map") : ConfidenceMap{};
} OV_CATCH(ConfidenceMap{})

Mesh X1::GetMesh() const try {
    OV_ENTER(Mesh, "Ondo::X1::GetMesh");
    const virt::LockedResults locked(*this);
    const std::shared_ptr<X1Camera>& camera = locked.camera;
    if (!camera) return Mesh{};
    virt::CaptureState& state = *camera->capture;
    if (state.mesh.Held(virt::Meshes()) && state.mesh_capture == state.captures)
        return state.mesh.HandOut(virt::Meshes(), "mesh");
    if (!state.points.Present(virt::PointMaps(), "point map")) return Mesh{};
    std::shared_ptr<virt::MeshData> fresh;
    try {
        // Not Mesh::CreateFromPointMap: it would wait for the lock held here.
        fresh = virt::MeshOfPointMap(*state.points.data, virt::kMeshMaxEdgeMm);
    } catch (const std::bad_alloc&) {
        return virt::Fail(Mesh{}, Error_OutOfMemory, "Ondo::X1::GetMesh: not enough memory");
    }
    virt::MeshData& mesh = state.mesh.Prepare(
        virt::Meshes(), camera->capture_mutex, [](const virt::MeshData&) { return true; }, [](virt::MeshData&) {});
    mesh = std::move(*fresh);
    state.mesh_capture = state.captures;
    return state.mesh.HandOut(virt::Meshes(), "mesh");
} OV_CATCH(Mesh{})

bool X1::SaveEncodedImagesData(const char* folder) const try {
    OV_ENTER(bool, "Ondo::X1::SaveEncodedImagesData", folder);
    if (!folder || !*folder) return virt::Fail(false, Error_InvalidArgument, "no folder given for the pattern images");
    const std::shared_ptr<X1Camera> camera = virt::FindOpenX1(*this);
    if (!camera) return false;
    std::lock_guard<std::mutex> capturing(*camera->capture_mutex);
    return virt::save_encoded(*camera, folder);
} OV_CATCH(false)

bool X1::GetExtrinsicMatrix(float* matrix) const try {
    OV_ENTER(bool, "Ondo::X1::GetExtrinsicMatrix", matrix);
    if (!matrix) return virt::Fail(false, Error_InvalidArgument, "matrix is null");
    const std::shared_ptr<X1Camera> camera = FindX1(*this);
    if (!camera) return false;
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
    const float values[9] = {static_cast<float>(c.fx), 0, static_cast<float>(c.cx), 0, static_cast<float>(c.fy),
                             static_cast<float>(c.cy), 0, 0, 1};
    std::copy(values, values + 9, camera_matrix);
    for (int i = 0; i < 5; ++i) distortion[i] = static_cast<float>(c.distortion[i]);
    return true;
} OV_CATCH(false)

}  // namespace Ondo
