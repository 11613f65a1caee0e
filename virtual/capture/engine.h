// The capture engine X1 and X2 share. A handle translates its options record into a
// CaptureDescription and captures through CameraViews (X1 has one, X2 one per camera of
// the device) into its CaptureResults.
//
// Results are the handle's own buffers (results.h): each capture rewrites its images,
// depth, confidence, correspondence and point map in place. A result the program destroyed
// is made anew. Everything here is touched under the handle's capture_mutex only.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "Ondo.h"
#include "capture/results.h"
#include "capture/stage_times.h"
#include "core/error.h"
#include "core/registry.h"
#include "data/objects.h"
#include "devices/model.h"
#include "physics/capture_description.h"
#include "physics/render.h"
#include "physics/scene.h"
#include "physics/sensor.h"
#include "physics/truth.h"

namespace virt {

// The handle records, as the engine reads them.
CaptureDescription DescribeCapture(const Ondo::X1::CaptureOptions& options);
CaptureDescription DescribeCapture(const Ondo::X2::CaptureOptions& options);

Pose MatrixOf(const double (&row_major)[16]);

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

// One camera of a handle: its rays, the geometry of its last render and its image. The
// models are the handle's and outlive the view. Hidden like the Scene it holds: used only
// inside the library.
struct __attribute__((visibility("hidden"))) CameraView {
    // `partner`: the other camera of a stereo pair, which this one's points must be seen
    // by and are triangulated against; null to triangulate against the projector.
    // `noise_stream` tells apart the noise of the cameras of one handle; a view that only
    // takes images (`measures` false) skips the triangulation of its renders.
    explicit CameraView(const CameraModel& camera, const CameraModel* partner = nullptr, uint64_t noise_stream = 0,
                        bool measures = true)
        : camera(camera), partner(partner), noise_stream(noise_stream), measures(measures) {}

    const CameraModel& camera;
    const CameraModel* const partner;
    const uint64_t noise_stream;
    const bool measures;
    RayTable rays;
    GeometryBuffers geometry;
    Triangulation triangulation;  // of `geometry`, when the view measures
    Result<Ondo::Image, ImageData> image;

    void EnsureRays() {
        if (rays.width != camera.width || rays.height != camera.height) rays.Build(camera);
    }
    // Renders the full-resolution geometry of a region unless it is already there; true
    // when it rendered. `colour` keeps the surfaces' colour (for a coloured light).
    bool EnsureGeometry(const std::shared_ptr<const DeviceModel>& device, const Ondo::ROI& region, uint64_t time_us,
                        bool colour, bool always = false);
    // Casts and shades the rays of a region again, without the triangulation a measuring
    // view makes with them: the ray casting alone, for timing it. The geometry stays
    // current when it was of the same world, device and region (a render gives the same
    // bits again), and is marked stale otherwise.
    void Recast(const std::shared_ptr<const DeviceModel>& device, const Ondo::ROI& region, uint64_t time_us);
    // The scene the geometry was rendered from; null before the first render.
    const std::shared_ptr<const Scene>& GeometryScene() const { return geometry_scene_; }
    SensorContext Context(const DeviceModel& device, const Ondo::ROI& region, uint64_t frame) const;
    // The 2D image of the geometry's region (Mono8, or BGR8 for a colour camera).
    void WriteImage(const WriterLock& writer, const CaptureDescription& capture, const SensorContext& context,
                    const float balance[3]);

private:
    bool IsCurrent(const std::shared_ptr<const Scene>& scene, const std::shared_ptr<const DeviceModel>& device,
                   const Ondo::ROI& region, bool colour) const;
    // What `geometry` was rendered from. Scenes and device models are immutable (a change
    // makes a new one), so the same ones give the same geometry, bit for bit, and a
    // capture of a still world need not cast its rays again.
    std::shared_ptr<const Scene> geometry_scene_;
    std::shared_ptr<const DeviceModel> geometry_device_;
    Ondo::ROI geometry_region_;
    bool geometry_colour_ = false;
};

// The results of a handle's 3D captures, in the pixel grid of the view that measured them.
// Hidden like the Scene it holds: used only inside the library.
struct __attribute__((visibility("hidden"))) CaptureResults {
    DepthFrame frame;
    uint64_t frames = 0;    // every render, trial or real, draws fresh noise
    uint64_t captures = 0;  // 3D captures, to know which point map a mesh belongs to
    uint64_t mesh_capture = 0;
    bool has_depth = false;
    bool has_correspondence = false;  // the last 3D capture made the correspondence map
    CaptureStageTimes times;
    CaptureDescription last;       // of the last 3D capture
    uint64_t scene_time_us = 0;    // the world's clock then, where a conveyor had carried its objects

    Result<Ondo::DepthMap, MapData> depth;
    Result<Ondo::ConfidenceMap, MapData> confidence;
    Result<Ondo::CorrespondMap, MapData> correspondence;
    Result<Ondo::PointMap, PointMapData> points;
    Result<Ondo::Mesh, MeshData> mesh;

    // What the last capture saw, for its truth: the scene, the device, the region and the
    // frame its points were reported in.
    std::shared_ptr<const Scene> truth_scene;
    std::shared_ptr<const DeviceModel> truth_device;
    Ondo::ROI truth_region;
    Pose truth_output = Pose::Identity();
    uint64_t capture_time_us = 0;   // world clock at the start of the last capture
    uint64_t capture_stamp_us = 0;  // what the device's clock read then: the point map's stamp

    // The world clock's reading as a capture starts (where a conveyor has carried its
    // objects), and the device's stamp from it.
    void StartClock(const DeviceModel& device, uint64_t world_us);

    // Measures, filters and writes the depth, confidence and point maps of the view's
    // geometry, points in `output_from_camera`; the depth map holds z in `depth_from_camera`.
    // With capture.correspondence and a stereo view, also the partner image position of
    // every point.
    void WriteDepth(CameraView& view, const WriterLock& writer, const CaptureDescription& capture,
                    const SensorContext& context, const Pose& output_from_camera, const Pose& depth_from_camera,
                    StageClock& clock);
    // The mesh of the last point map, made once per capture; empty with the last error set
    // when there is no point map.
    Ondo::Mesh Mesh(const WriterLock& writer, const char* caller);
};

// What one simulated exposure over a region looks like; the automatic settings search
// with it. Fractions are of the region's pixels.
struct TrialStatistics {
    int pixels = 0;
    double valid_fraction = 0;        // pixels that would get a 3D point
    double saturated_fraction = 0;    // pixels saturated in the 3D patterns
    double low_contrast_fraction = 0; // lit surface whose contrast is below the threshold
    double mean_depth_noise_mm = 0;   // over the valid pixels
    double mean_intensity_2d = 0;     // 0..255, the 2D image with the 2D options
    double saturated_fraction_2d = 0; // 2D image pixels at 255
};
// Renders the context's region of the view on a coarse grid with the description and
// measures it, without touching any result; `image` is scratch for the 2D image.
void TrialExposure(CameraView& view, const std::shared_ptr<const DeviceModel>& device, const CaptureDescription& trial,
                   const SensorContext& context, const float balance[3], std::vector<uint8_t>& image,
                   TrialStatistics& statistics);

// The pattern images of the last 3D capture as the view saw them, into `folder`: full light,
// no light and four phase steps of vertical fringes across the projector, PNG, with a
// manifest.json; false with the last error set when there is none or a file fails.
bool SavePatternImages(CameraView& view, const CaptureResults& results, const std::shared_ptr<const DeviceModel>& device,
                       const std::string& folder);

// The truth beside the last capture of `results`, through the view that made it.
bool LastTruth(CameraView& view, const CaptureResults& results, CaptureTruth& truth, std::string& error);

}  // namespace virt
