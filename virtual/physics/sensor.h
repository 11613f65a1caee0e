// The sensor model: how the rendered geometry becomes measured depth, confidence and
// 8-bit images under the capture options, and the filters a capture applies.
#pragma once

#include <cstdint>
#include <vector>

#include "Ondo.h"
#include "data/objects.h"
#include "physics/capture_description.h"
#include "physics/render.h"
#include "physics/thermal_drift.h"
#include "physics/truth.h"

namespace virt {

struct MeasureCounts {
    int64_t pixels = 0, valid = 0, saturated = 0, low_contrast = 0;
    double noise_sum_mm = 0;
};

// What a measurement makes of the geometry before its random draws, per pixel: the depth
// it sees (NaN where nothing is measured), the noise scale of its draw, the confidence,
// and the reflection bias where it is not +0. A still scene captured again and again with
// the same settings measures the same up to the draws, so this is kept from one capture
// to the next and the draws are all that is left to do.
struct ResponseCache {
    struct Reflected {
        uint32_t pixel;
        double bias;
    };
    std::vector<uint64_t> last_key;  // of the last measurement
    int repeats = 0;                 // measurements with last_key just before that one
    std::vector<uint64_t> key;       // of what is held
    bool held = false;
    PointValues seen, sigma, confidence;  // left unset until filled, on huge pages
    std::vector<std::vector<Reflected>> reflected;  // per row, in pixel order
    MeasureCounts counts;
};

// Scratch of one 3D measurement over a region, at full resolution.
struct DepthFrame {
    int width = 0, height = 0;
    std::vector<double> depth;       // camera z, NaN where nothing was measured
    std::vector<double> confidence;  // 0 where nothing was measured
    std::vector<float> reflection;   // share of specular light, percent
    std::vector<double> scratch;
    std::vector<uint8_t> marks;
    std::vector<int32_t> counts;
    ResponseCache response;
    void Resize(int width, int height);
};

// Everything a capture needs to know beside its description.
struct SensorContext {
    const DeviceModel* device;
    const CameraModel* camera;
    uint64_t seed;
    uint64_t frame;  // advances with every capture, so repeated captures differ
    Ondo::ROI region;
    const RayTable* rays;  // of the whole sensor
    // The other end of the triangulation: the projector when null, otherwise this camera
    // of a stereo pair.
    const CameraModel* partner = nullptr;
    ThermalDrift drift{};  // of the measured depth; none unless the capture says
};

// What a measurement takes from the geometry alone, worked out once per render and kept
// with it.
struct Triangulation {
    // The baseline each pixel's point sees (mm): the distance to the partner (projector or
    // second camera) times the sine of the angle between the two rays there; 0 where
    // nothing was hit or the partner does not see the point.
    std::vector<float> baseline;
    // The pixels a depth edge crosses, in pixel order: how far (mm) the decoded depth moves
    // toward the other surface, and the share of the fringe modulation left. Few, so kept
    // apart with where each row's begin.
    struct Mixed {
        uint32_t pixel;
        float shift, modulation;
    };
    std::vector<Mixed> mixed;
    std::vector<uint32_t> mixed_row_begin;  // height + 1 entries
    uint64_t version = 0;                   // NewContentVersion() of the last change
    // `baselines_made`: the render has filled `baseline` in already (RenderGeometry's
    // BaselineOutput), at this size.
    void Compute(const GeometryBuffers& geometry, const SensorContext& context, int stride,
                 bool baselines_made = false);
};

// The other end of the triangle in the camera frame: the projector's centre, or the
// partner camera's.
Eigen::Vector3d PartnerInCamera(const SensorContext& context);

// Raw measurement: validity (working distance, projector light and shadow, saturation,
// contrast, incidence), mixed pixels at depth edges, triangulation noise, reflections and
// outliers; HDR picks per pixel the exposure with the best unsaturated contrast.
MeasureCounts MeasureDepth(const GeometryBuffers& geometry, const Triangulation& triangulation,
                           const CaptureDescription& capture, const SensorContext& context, int stride,
                           DepthFrame& frame);

// The depth filters, in the order a capture applies them: edge filter,
// bilateral, smoothing, noise removal, reflection filter, confidence threshold.
void FilterDepth(const CaptureDescription& capture, const SensorContext& context, DepthFrame& frame);

// 8-bit image of the region under the 2D options (Mono8, or BGR8 for a colour camera).
// Returns the mean grey value and counts the saturated pixels.
double Render2D(const GeometryBuffers& geometry, const CaptureDescription& capture,
                const SensorContext& context, const float balance[3], int stride, uint8_t* pixels,
                int64_t* saturated);

// Points (and normals) of a filtered frame in the output frame `output_from_camera`;
// points whose output z lies outside the truncation range are removed from the points,
// the depth and the confidence alike. `normals` may be null. Where the frame's depth and
// confidence are final as the points are made (points in the camera frame, no normals),
// they are also written to `final_depth` and `final_confidence` if both are given, and it
// returns true; otherwise it returns false and leaves those two alone.
bool MakePoints(DepthFrame& frame, const RayTable& rays, const SensorContext& context,
                const CaptureDescription& capture, const Pose& output_from_camera, double* points,
                double* normals, double* final_depth = nullptr, double* final_confidence = nullptr);

// The measurement, the filters and the points of MeasureDepth, FilterDepth and MakePoints
// in one pass over blocks of rows, so that neither the measured nor the filtered frame goes
// through memory: where the response cache holds the measurement, the depth filters are the
// bilateral and the noise removal, and the points are made as MakePoints makes them with
// the output frame the camera's and no normals. The results are the same. `shares` gets the
// share of the pass's time each of the three took. Returns false, having changed nothing,
// where the capture is not such a one.
bool MeasureFilterAndMakePoints(const GeometryBuffers& geometry, const Triangulation& triangulation,
                                const CaptureDescription& capture, const SensorContext& context, const RayTable& rays,
                                DepthFrame& frame, double* points, double* final_depth, double* final_confidence,
                                double shares[3]);

// Thins the organised points to about one per `distance_mm`. In each square cell of
// pixels that wide at the mean depth, the largest group of points joined through
// neighbours without a step in depth (one surface) is averaged in 3D and kept at the pixel the
// mean projects to, with its mean normal and confidence and its camera depth; everything
// else goes from the points, the normals, the depth and the confidence alike.
void Downsample(DepthFrame& frame, double* points, double* normals, const SensorContext& context,
                const CaptureDescription& capture, const Pose& output_from_camera, double distance_mm);

}  // namespace virt
