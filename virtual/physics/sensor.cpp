// The sensor model's common part: the noise scale, the partner at the other end of the
// triangle, the noise the filters expect and the frame's buffers. The stages are in
// sensor_measure.cpp (geometry to measured depth), sensor_filters.cpp with
// sensor_bilateral.cpp and sensor_noise_removal.cpp (the depth filters),
// sensor_points.cpp (points and normals), sensor_images.cpp (2D images),
// sensor_downsample.cpp and sensor_response.cpp (the kept response of a still scene).
#include <Eigen/LU>

#include <atomic>

#include "core/hooks.h"
#include "physics/sensor_lanes.h"

namespace virt {

using namespace stages;

namespace {

std::atomic<double> noise_scale{1.0};
const ResetHook default_noise_scale([] { noise_scale = 1.0; });

}  // namespace

Eigen::Vector3d PartnerInCamera(const SensorContext& c) {
    const Pose& device_from_partner =
        c.partner ? c.partner->device_from_camera : c.device->projector.device_from_projector;
    const Pose camera_from_partner = c.camera->device_from_camera.inverse() * device_from_partner;
    return camera_from_partner.block<3, 1>(0, 3);
}

namespace stages {

double expected_noise_per_square_mm(const SensorContext& c, int scan_times, Ondo::CaptureMode mode) {
    const double baseline = std::max(PartnerInCamera(c).norm(), 1e-3);
    return triangulation_noise_mm(1.0, baseline, c.camera->fx,
                                  shot_phase_noise_px(c.device->projector.phase_noise_px, scan_times, mode));
}

}  // namespace stages

void DepthFrame::Resize(int w, int h) {
    width = height = 0;  // until every buffer holds the new size
    const size_t n = static_cast<size_t>(w) * h;
    depth.resize(n);
    confidence.resize(n);
    reflection.resize(n);
    scratch.resize(n);
    marks.resize(n);
    counts.resize(n);
    width = w;
    height = h;
}

double DepthNoiseMm(double depth_mm, double baseline_mm, double focal_px, double contrast, int scan_times,
                    Ondo::CaptureMode mode, double phase_noise_px) {
    return triangulation_noise_mm(depth_mm, baseline_mm, focal_px,
                                  shot_phase_noise_px(phase_noise_px, scan_times, mode) * contrast_factor(contrast));
}

double NoiseScale() { return noise_scale.load(); }
void SetNoiseScale(double scale) { noise_scale = scale; }

}  // namespace virt
