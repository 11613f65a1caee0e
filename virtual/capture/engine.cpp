/*
 * Turns capture options into images, depth, confidence, point maps and meshes. DescribeCapture
 * brings X1 and X2 options into one description; the camera view then casts its rays into the
 * scene and keeps the geometry and triangulation for as long as scene, device and region stay the
 * same. WriteDepth measures, filters and makes points from these, and counts captures so that
 * Mesh() knows when its mesh is out of date. Trial exposures use buffers of their own, while
 * pattern images and ground truth are worked out afterwards from what the last capture recorded.
 */
#include "capture/engine.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <sstream>

#include "capture/camera.h"
#include "capture/device_settings.h"
#include "core/atomic_file.h"
#include "data/png.h"
#include "data/point_cloud.h"
#include "physics/stereo.h"

namespace virt {

namespace {

constexpr double kMeshMaxEdgeMm = 5.0;

// A map's worth of values copied by all threads, as the stages before wrote them: one
// thread alone would be the part of a capture that more threads do not shorten. Blocks
// go to threads as they come free, as the stages' rows do.
void copy_shared(double* to, const double* from, size_t n) {
    constexpr int64_t kBlock = 1 << 16;
    // Rounds up so that the rest gets a block too: 150000 values make 3 blocks, the last one
    // copying 150000 - 131072 = 18928. No values make no blocks.
    const auto blocks = static_cast<int64_t>((n + kBlock - 1) / kBlock);
#pragma omp parallel for schedule(dynamic)
    for (int64_t b = 0; b < blocks; ++b) {
        const size_t first = static_cast<size_t>(b) * kBlock;
        std::memcpy(to + first, from + first, std::min<size_t>(kBlock, n - first) * sizeof(double));
    }
}

bool same_size(const Ondo::Size& size, const Ondo::ROI& region) {
    return size.width == region.width && size.height == region.height;
}

// The fields both records share, under the same names.
template <class Options>
CaptureDescription describe_common(const Options& o) {
    CaptureDescription d;
    // Fewer than two HDR exposures means a plain capture, described as a single exposure from the
    // ordinary 3D settings, so later stages can loop over exposure_count in both cases.
    if (o.hdr_exposure_times < 2) {
        d.exposure_count = 1;
        d.exposures[0] = {o.exposure_time_3d, o.gain_3d, o.projector_brightness, o.scan_times};
    } else {
        // Capped at the number of slots, as a larger count would read and write past the ends of
        // the arrays.
        d.exposure_count = std::min(o.hdr_exposure_times, Ondo::kHdrSlots);
        for (int s = 0; s < d.exposure_count; ++s)
            d.exposures[s] = {o.hdr_exposure_time_content[s], o.hdr_gain_content[s],
                              o.hdr_projector_brightness_content[s], o.hdr_scan_times_content[s]};
    }
    // Filled from the ordinary 3D settings even for an HDR capture, so that SavePatternImages has
    // one exposure to work with.
    d.pattern_exposure = {o.exposure_time_3d, o.gain_3d, o.projector_brightness, o.scan_times};
    d.gamma_3d = o.gamma_3d;
    d.light_contrast_threshold = o.light_contrast_threshold;
    d.capture_mode = o.capture_mode;
    d.auto_bilateral = o.use_auto_bilateral_filter;
    d.bilateral_kernel = o.bilateral_filter_kernal_size;
    d.bilateral_depth_sigma_mm = o.bilateral_filter_depth_sigma;
    d.bilateral_space_sigma_px = o.bilateral_filter_space_sigma;
    d.smoothness = o.smoothness;
    d.smooth_sigma_px = o.smooth_sigma;
    d.auto_noise_removal = o.use_auto_noise_removal;
    d.noise_removal_distance_mm = o.noise_removal_distance;
    d.noise_removal_points = o.noise_removal_point_number;
    d.reflection_filter_threshold = o.reflection_filter_threshold;
    d.confidence_threshold = o.confidence_threshold;
    d.normals = o.calc_normal;
    d.normal_radius_px = o.calc_normal_radius;
    d.downsample_distance_mm = o.downsample_distance;
    d.truncate_z_min_mm = o.truncate_z_min;
    d.truncate_z_max_mm = o.truncate_z_max;
    d.exposure_time_2d_ms = o.exposure_time_2d;
    d.gain_2d_db = o.gain_2d;
    d.gamma_2d = o.gamma_2d;
    d.projector_lights_2d = o.use_projector_capturing_2d_image;
    // The 2D image has no brightness of its own here: it shares the projector setting of the 3D
    // exposure.
    d.brightness_2d = o.projector_brightness;
    d.image_with_3d = o.enable_2d_in_capture;
    d.roi = o.roi;
    return d;
}

}  // namespace

// X1 options carry no projector colour or correspondence setting here, so those two fields keep
// the description's defaults.
CaptureDescription DescribeCapture(const Ondo::X1::CaptureOptions& o) {
    CaptureDescription d = describe_common(o);
    d.edge_filter_range = o.filter_range;
    d.phase_filter_range = o.phase_filter_range;
    return d;
}

// X2's edge threshold goes into the same field as X1's filter_range, so the stages after this need
// not know which handle asked. The phase filter range keeps its default.
CaptureDescription DescribeCapture(const Ondo::X2::CaptureOptions& o) {
    CaptureDescription d = describe_common(o);
    d.edge_filter_range = o.edge_noise_reduction_threshold;
    d.light = o.projector_color;
    d.correspondence = o.correspond2d;
    return d;
}

// Reads the array row by row: values[7] lands in row 1, column 3. Copying the memory straight into
// the matrix would be right only if its storage order were the same.
Pose MatrixOf(const double (&values)[16]) {
    Pose pose;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) pose(r, c) = values[r * 4 + c];
    return pose;
}

// Returns true when it rendered anew and false when the kept geometry still served. With `always`
// it renders even if nothing has changed.
bool CameraView::EnsureGeometry(const std::shared_ptr<const DeviceModel>& device, const Ondo::ROI& region,
                                uint64_t time_us, bool colour, bool always) {
    EnsureRays();
    std::shared_ptr<const Scene> scene = SceneAt(CurrentScene(), time_us);
    if (!always && IsCurrent(scene, device, region, colour)) return false;
    // If the render throws, the key stays empty and the next call starts over instead of using
    // half-written buffers.
    geometry_scene_.reset();  // not valid while being rewritten
    if (measures) {
        const SensorContext context = Context(*device, region, 0);
        // The baselines are made with the rays, in the render's tiles.
        triangulation.baseline.resize(static_cast<size_t>(region.width) * region.height);
        const BaselineOutput baselines{PartnerInCamera(context), triangulation.baseline.data()};
        RenderGeometry(*scene, *device, camera, rays, region, 1, geometry, colour, &baselines);
        // The last argument goes with the baselines the render has just filled in; TrialExposure
        // renders without them and leaves it out.
        triangulation.Compute(geometry, context, 1, true);
        if (partner) KeepSeenByPartner(*scene, geometry, context, 1, triangulation);
    } else {
        RenderGeometry(*scene, *device, camera, rays, region, 1, geometry, colour);
    }
    // The key is set only after all buffers are complete. Holding the scene here also keeps its
    // address from being reused by a new scene, which the pointer comparison in IsCurrent() would
    // take for the old one.
    geometry_scene_ = std::move(scene);
    geometry_device_ = device;
    geometry_region_ = region;
    geometry_colour_ = colour;
    return true;
}

// Scene and device are compared by pointer, not by content, and the region must match exactly: a
// smaller region inside the rendered one does not count, as the buffers are laid out by its width.
bool CameraView::IsCurrent(const std::shared_ptr<const Scene>& scene, const std::shared_ptr<const DeviceModel>& device,
                           const Ondo::ROI& region, bool colour) const {
    const Ondo::ROI& r = geometry_region_;
    // Geometry with colour serves a capture without it too.
    return scene == geometry_scene_ && device == geometry_device_ && r.x == region.x && r.y == region.y &&
           r.width == region.width && r.height == region.height && (geometry_colour_ || !colour);
}

// Casts the rays again without touching the triangulation. If the kept geometry was for another
// scene, device or region, the key is dropped, so the next EnsureGeometry() redoes both and does
// not pair new geometry with an old triangulation. A key that still holds keeps its colour, or
// IsCurrent() would promise colour that is gone.
void CameraView::Recast(const std::shared_ptr<const DeviceModel>& device, const Ondo::ROI& region, uint64_t time_us) {
    EnsureRays();
    const std::shared_ptr<const Scene> scene = SceneAt(CurrentScene(), time_us);
    if (!IsCurrent(scene, device, region, false)) geometry_scene_.reset();
    RenderGeometry(*scene, *device, camera, rays, region, 1, geometry, geometry_scene_ && geometry_colour_);
}

SensorContext CameraView::Context(const DeviceModel& device, const Ondo::ROI& region, uint64_t frame) const {
    // The multiplier is odd, so different streams get different seeds under wrapping 64-bit
    // arithmetic; stream 0 uses NoiseSeed() as it is.
    const uint64_t seed = NoiseSeed() + 0x9e3779b97f4a7c15ULL * noise_stream;
    // Holds plain pointers to the device, this view's camera and its rays, so it must not outlive
    // them.
    return SensorContext{&device, &camera, seed, frame, region, &rays, partner};
}

// Renders from the geometry already in the view, so EnsureGeometry() has to run first for the same
// region.
void CameraView::WriteImage(const WriterLock& writer, const CaptureDescription& capture, const SensorContext& context,
                            const float balance[3]) {
    const Ondo::ImageType::Enum type = camera.colour ? Ondo::ImageType::BGR8 : Ondo::ImageType::Mono8;
    const Ondo::ROI& region = context.region;
    ImageData& data = image.Prepare(
        Images(), writer, [&](const ImageData& d) { return d.type == type && same_size(d.size, region) && d.pixels; },
        [&](ImageData& d) {
            d.type = type;
            d.size = Ondo::Size(region.width, region.height);
            // Comes after type and size, from which the byte count follows, and before `pixels` is
            // pointed at the buffer.
            d.owned.assign(d.ByteCount(), 0);
            d.pixels = d.owned.data();
        });
    Render2D(geometry, capture, context, balance, 1, data.pixels, nullptr);
}

// Keeps the same moment on two clocks, the world's and the device's. Call it before WriteDepth,
// which puts the device's stamp on the point map.
void CaptureResults::StartClock(const DeviceModel& device, uint64_t world_us) {
    capture_time_us = world_us;
    capture_stamp_us = DeviceTimeAt(device, world_us);
}

// Fills frame and maps in a fixed order: measure, filter, make points, downsample, then express
// depth in the frame asked for. Points come out in the output frame given by output_from_camera,
// depth in the one given by depth_from_camera. The view's geometry and triangulation must already
// match the context's region.
void CaptureResults::WriteDepth(CameraView& view, const WriterLock& writer, const CaptureDescription& capture,
                                const SensorContext& context, const Pose& output_from_camera,
                                const Pose& depth_from_camera, StageClock& clock) {
    const Ondo::ROI& region = context.region;
    const size_t n = static_cast<size_t>(region.width) * region.height;
    last = capture;
    const Ondo::PointMapType::Enum type = capture.normals ? Ondo::PointMapType::PointsNormals
                                                          : Ondo::PointMapType::PointsOnly;
    PointMapData& map = points.Prepare(
        PointMaps(), writer,
        [&](const PointMapData& d) {
            // The pointer test accepts only a map whose points lie in its own buffer, and the
            // sizes must fit as well, since the steps below write n * 3 values without checking.
            return d.type == type && same_size(d.size, region) && d.points == d.owned_points.data() &&
                   d.owned_points.size() == n * 3 && d.normals.size() == (capture.normals ? n * 3 : 0);
        },
        [&](PointMapData& d) {
            d.type = type;
            d.size = Ondo::Size(region.width, region.height);
            d.owned_points.assign(n * 3, NAN);
            d.points = d.owned_points.data();
            d.normals.assign(capture.normals ? n * 3 : 0, NAN);
        });
    auto map_fits = [&](int channels) {
        // `channels` is captured by value because it is a parameter that is gone once the outer
        // lambda returns; the rest refers to variables that live as long as this call.
        return [&, channels](const MapData& d) {
            return same_size(d.size, region) && d.channels == channels && d.values.size() == n * channels;
        };
    };
    auto make_map = [&](int channels) {
        return [&, channels](MapData& d) {
            d.size = Ondo::Size(region.width, region.height);
            d.channels = channels;
            d.values.assign(n * channels, 0.0);
        };
    };
    MapData& depth_map = depth.Prepare(DepthMaps(), writer, map_fits(1), make_map(1));
    MapData& confidence_map = confidence.Prepare(ConfidenceMaps(), writer, map_fits(1), make_map(1));
    // Unless a later step changes the frame, the points can write out its final depth and
    // confidence as they go.
    const bool changed_later = capture.downsample_distance_mm > 0 || !depth_from_camera.isIdentity(0);
    double* normals = capture.normals ? map.normals.data() : nullptr;
    // A null pointer tells the steps not to write these maps; they are then copied from the frame
    // near the end, once its values are final.
    double* final_depth = changed_later ? nullptr : depth_map.values.data();
    double* final_confidence = changed_later ? nullptr : confidence_map.values.data();
    double points_ms = clock.Lap();  // of getting the maps ready
    // A still scene's repeated captures take one pass from the measurement to the points; its
    // time goes to the three stages by the share each took of it.
    double shares[3];
    // The combined pass is tried only without normals and with points staying in the camera's
    // frame, and it can still decline by returning false. The separate stages then do the work,
    // and the time of the attempt counts as measuring.
    bool maps_written = !normals && output_from_camera.isIdentity(0) &&
                        MeasureFilterAndMakePoints(view.geometry, view.triangulation, capture, context, view.rays,
                                                   frame, map.points, final_depth, final_confidence, shares);
    if (maps_written) {
        const double pass_ms = clock.Lap();
        // With shares of 0.5, 0.3 and 0.2, a pass of 12 ms counts as 6 ms measuring, 3.6 ms
        // filtering and 2.4 ms on top of the points' time.
        times.measure_ms = pass_ms * shares[0];
        times.filter_ms = pass_ms * shares[1];
        points_ms += pass_ms * shares[2];
    } else {
        MeasureDepth(view.geometry, view.triangulation, capture, context, 1, frame);
        ApplyDrift(context.drift, view.rays, region, frame);
        times.measure_ms = clock.Lap();
        FilterDepth(capture, context, frame);
        times.filter_ms = clock.Lap();
        maps_written = MakePoints(frame, view.rays, context, capture, output_from_camera, map.points, normals,
                                  final_depth, final_confidence);
    }
    // Has to come before the change of depth frame below, which takes each depth from the point as
    // it now stands.
    if (capture.downsample_distance_mm > 0)
        Downsample(frame, map.points, normals, context, capture, output_from_camera, capture.downsample_distance_mm);
    map.timestamp = capture_stamp_us;

    if (!depth_from_camera.isIdentity(0)) {
        // The depth is z in another camera's frame: that of each point.
        const Pose depth_from_output = depth_from_camera * output_from_camera.inverse();
        const Eigen::RowVector4d z_row = depth_from_output.row(2);
        const auto count = static_cast<int64_t>(n);
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < count; ++i) {
            const double* p = map.points + i * 3;
            // Pixels without a depth are left alone, so they stay NaN.
            if (!std::isnan(frame.depth[i])) frame.depth[i] = z_row.dot(Eigen::Vector4d(p[0], p[1], p[2], 1));
        }
    }

    if (!maps_written) {
        copy_shared(depth_map.values.data(), frame.depth.data(), n);
        copy_shared(confidence_map.values.data(), frame.confidence.data(), n);
    }
    // Set anew by each capture, so a map left from an earlier one is not taken for this one's.
    has_correspondence = capture.correspondence && view.partner;
    if (has_correspondence) {
        MapData& positions = correspondence.Prepare(CorrespondMaps(), writer, map_fits(2), make_map(2));
        PartnerPositions(map.points, n, context, output_from_camera, positions.values.data());
    }
    // Makes any mesh built so far out of date, as Mesh() compares this count.
    ++captures;
    has_depth = true;
    times.points_ms = points_ms + clock.Lap();
}

// Builds the mesh on demand and hands out the same one until the next capture. Without a point map
// the result is an empty mesh.
Ondo::Mesh CaptureResults::Mesh(const WriterLock& writer, const char* caller) {
    if (mesh.Held(Meshes()) && mesh_capture == captures) return mesh.HandOut(Meshes(), "mesh");
    if (!points.Present(PointMaps(), "point map")) return Ondo::Mesh{};
    std::shared_ptr<MeshData> fresh;
    // Built apart from the held mesh, so running out of memory leaves that one as it was.
    try {
        // Not Mesh::CreateFromPointMap: it would wait for the lock held here.
        fresh = MeshOfPointMap(*points.data, kMeshMaxEdgeMm);
    } catch (const std::bad_alloc&) {
        return Fail(Ondo::Mesh{}, Ondo::Error_OutOfMemory, std::string(caller) + ": not enough memory");
    }
    // Any held mesh fits, because its whole content is replaced on the next line.
    MeshData& data = mesh.Prepare(Meshes(), writer, [](const MeshData&) { return true; }, [](MeshData&) {});
    data = std::move(*fresh);
    mesh_capture = captures;
    return mesh.HandOut(Meshes(), "mesh");
}

void TrialExposure(CameraView& view, const std::shared_ptr<const DeviceModel>& device, const CaptureDescription& trial,
                   const SensorContext& context, const float balance[3], std::vector<uint8_t>& image,
                   TrialStatistics& statistics) {
    view.EnsureRays();
    const Ondo::ROI& region = context.region;
    // A coarse grid is enough for statistics and keeps a search of many trials quick.
    const int stride = std::max(1, std::min(region.width, region.height) / 128);
    // Local buffers, so a trial leaves the view's kept geometry and the last capture's results
    // untouched.
    GeometryBuffers geometry;
    DepthFrame frame;
    const std::shared_ptr<const Scene> scene = SceneAt(CurrentScene(), DeviceClockUs());
    RenderGeometry(*scene, *device, view.camera, view.rays, region, stride, geometry, trial.coloured_light());
    Triangulation triangulation;
    triangulation.Compute(geometry, context, stride);
    if (view.partner) KeepSeenByPartner(*scene, geometry, context, stride, triangulation);
    const MeasureCounts counts = MeasureDepth(geometry, triangulation, trial, context, stride, frame);
    image.resize(static_cast<size_t>(geometry.width) * geometry.height * (view.camera.colour ? 3 : 1));
    int64_t saturated_2d = 0;
    statistics.mean_intensity_2d = Render2D(geometry, trial, context, balance, stride, image.data(), &saturated_2d);
    // At least 1, so that a grid without counted pixels gives fractions of 0 and no division by
    // zero.
    const double pixels = static_cast<double>(std::max<int64_t>(1, counts.pixels));
    statistics.pixels = static_cast<int>(counts.pixels);
    statistics.valid_fraction = counts.valid / pixels;
    statistics.saturated_fraction = counts.saturated / pixels;
    statistics.low_contrast_fraction = counts.low_contrast / pixels;
    statistics.mean_depth_noise_mm = counts.valid ? counts.noise_sum_mm / counts.valid : 0.0;
    // Divided by the number of bytes, not pixels: a colour image has three for each pixel.
    statistics.saturated_fraction_2d = saturated_2d / static_cast<double>(std::max<size_t>(1, image.size()));
}

namespace {

// Pattern images of the last 3D capture: full light, no light, and four phase steps of
// vertical fringes across the projector.
constexpr int kPhaseSteps = 4;
constexpr double kFringePeriods = 16.0;

}  // namespace

// Draws what the camera would see under each pattern, from geometry and not from stored images.
// The manifest is written last, so a failed image leaves no new manifest behind.
bool SavePatternImages(CameraView& view, const CaptureResults& results, const std::shared_ptr<const DeviceModel>& device,
                       const std::string& folder) {
    if (!results.has_depth) return Fail(false, Ondo::Error_WrongState, "no 3D capture to save the pattern images of");
    const CaptureDescription::Exposure& o = results.last.pattern_exposure;
    const Ondo::ROI region = EffectiveRoi(view.camera, results.last.roi);
    view.EnsureGeometry(device, region, results.scene_time_us, false);
    const GeometryBuffers& g = view.geometry;
    const size_t n = static_cast<size_t>(g.width) * g.height;
    // 11 ms at 0 dB gives 200; 22 ms doubles it, and 20 dB of gain makes it ten times as much.
    const double scale = 200.0 * o.time_ms / 11.0 * std::pow(10.0, o.gain_db / 20.0);
    const double brightness = o.brightness / 240.0;
    const double ambient = CurrentScene()->ambient;
    std::vector<uint8_t> pixels(n);
    std::ostringstream manifest;
    manifest << "{\n  \"camera\": \"" << device->serial() << "\",\n  \"width\": " << g.width
             << ",\n  \"height\": " << g.height << ",\n  \"roi\": [" << region.x << ", " << region.y << ", "
             << region.width << ", " << region.height << "],\n  \"fringe_periods\": " << kFringePeriods
             << ",\n  \"images\": [\n";
    auto save = [&](const std::string& name, const std::string& pattern, int step, auto&& fraction_lit) {
        for (size_t i = 0; i < n; ++i) {
            const double lit = brightness * g.light[i] * fraction_lit(g.projector_x[i]);
            // Ambient light reaches only the albedo part, while gloss adds projector light
            // directly. With scale 200, albedo 0.5, ambient 0.1, lit 0.8 and no gloss, white gives
            // 200 * 0.5 * 0.9 = 90 and black 10.
            const double level = scale * (g.albedo[i] * (ambient + lit) + g.gloss[i] * brightness * fraction_lit(g.projector_x[i]));
            // Clamped before the cast, since converting a double outside 0..255 to a byte is
            // undefined.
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
        // As x runs from -1 to 1 the angle covers 32 pi, which is 16 periods. At x = -1 the four
        // steps give 1, 0.5, 0 and 0.5.
        auto fringe = [&](float x) { return 0.5 + 0.5 * std::cos(M_PI * kFringePeriods * (x + 1.0) + shift); };
        if (!save("phase_" + std::to_string(step) + ".png", "phase", step, fringe)) return false;
    }
    manifest << "  ]\n}\n";
    AtomicFile file(folder + "/manifest.json");
    return file.Open() && file.Write(manifest.str()) && file.Commit();
}


// Casts the rays again into the scene recorded by the last capture, which gives exact surfaces
// without noise or filters. Scene, device, region and output pose all come from the results, so
// later changes to the world do not matter.
bool LastTruth(CameraView& view, const CaptureResults& results, CaptureTruth& truth, std::string& error) {
    if (!results.truth_scene) {
        error = "the camera has not captured since it was made";
        return false;
    }
    const Scene& scene = *results.truth_scene;
    const DeviceModel& device = *results.truth_device;
    const Ondo::ROI& region = results.truth_region;
    view.EnsureRays();
    const Pose world_from_camera = device.world_from_device * view.camera.device_from_camera;
    const Eigen::Matrix3d rotation = world_from_camera.block<3, 3>(0, 0);
    const Eigen::Matrix3d output_rotation = results.truth_output.block<3, 3>(0, 0);
    const Eigen::Vector3d output_translation = results.truth_output.block<3, 1>(0, 3);
    truth.width = region.width;
    truth.height = region.height;
    const size_t n = static_cast<size_t>(region.width) * region.height;
    // Pixels whose ray hits nothing keep these values: NaN, and -1 for the object.
    truth.depth.assign(n, NAN);
    truth.points.assign(n * 3, NAN);
    truth.normals.assign(n * 3, NAN);
    truth.object.assign(n, -1);
    truth.names.clear();
    truth.poses.clear();
    for (const Object& object : scene.objects) {
        truth.names.push_back(object.name);
        // Each object adds 16 numbers, so the pose of names[k] starts at poses[16 * k].
        truth.poses.insert(truth.poses.end(), object.world_from_object.data(), object.world_from_object.data() + 16);
    }
    truth.time_us = results.capture_stamp_us;
    CastNearest(scene, world_from_camera, view.rays, region, [&](int u, int v, const float* xy, const SurfaceHit& hit) {
        const size_t i = static_cast<size_t>(v) * region.width + u;
        const double z = hit.t;  // the direction has unit camera z
        // The ray is scaled by its z: xy = (0.1, -0.2) at z = 500 is the camera point (50, -100,
        // 500), which is then moved to the output frame. Depth stays the camera's own z.
        const Eigen::Vector3d point = output_rotation * Eigen::Vector3d(xy[0] * z, xy[1] * z, z) + output_translation;
        // The transpose undoes the rotation from camera to world. A normal is a direction, so no
        // translation is added.
        const Eigen::Vector3d normal = output_rotation * (rotation.transpose() * hit.normal);
        truth.depth[i] = z;
        for (int k = 0; k < 3; ++k) {
            truth.points[i * 3 + k] = point[k];
            truth.normals[i * 3 + k] = normal[k];
        }
        truth.object[i] = hit.object;
    });
    return true;
}

}  // namespace virt
