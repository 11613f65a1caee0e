/*
 * Simulates a laser profile by casting a fan of rays from the projector into the scene and keeping
 * the spots that the camera can see. A spot must pass the tests for facing, occlusion, depth,
 * image bounds, brightness and confidence in turn. Its image position then gets noise across the
 * line and is triangulated against the laser plane, so the error appears as it would in a real
 * measurement. LaserSlope yields the kind of slope that LaserSetup carries into LaserProfile. No
 * state is kept between calls.
 */
#include "physics/laser.h"

#include <Eigen/Geometry>

#include <cmath>

#include "physics/random.h"
#include "physics/render.h"

namespace virt {

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;

// 300 us on white gives 225; saturation at 255 is reached after 340 us.
constexpr double kLevelPerUs = 0.75;          // peak level per us on white, square on, at the reference distance
// Since the peak is clipped at 255, the confidence cannot exceed 255 / 267, about 0.955; a higher
// min_confidence refuses every sample.
constexpr double kHalfConfidenceLevel = 12.0;  // the peak level at which the confidence is one half
constexpr double kPeakNoisePx = 0.08;          // the line centre's noise at the reference level
constexpr double kReferenceLevel = 100.0;
constexpr double kSaturation = 255.0;

// Brown-Conrady: where the undistorted direction (x, y) lands in the image.
void to_pixel(const CameraModel& c, double x, double y, double& u, double& v) {
    // The coefficients are stored as k1 k2 p1 p2 k3, so the third radial term comes last.
    const double k1 = c.distortion[0], k2 = c.distortion[1], p1 = c.distortion[2], p2 = c.distortion[3],
                 k3 = c.distortion[4];
    const double r2 = x * x + y * y, radial = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
    const double xd = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
    const double yd = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
    u = c.fx * xd + c.cx;
    v = c.fy * yd + c.cy;
}

// Degrees to radians and the halving in one step: 60 degrees gives tan(30 degrees), about 0.577.
double tan_half(double fov_deg) { return std::tan(fov_deg * M_PI / 360); }

}  // namespace

// Linear in the tangent, not in the angle. With a 60 degree field, 0 gives -0.577, 32768 gives 0
// and 49152 gives 0.289; 65535 ends just short of +0.577.
double LaserSlope(const DeviceModel& device, uint16_t position) {
    return (position - 32768.0) / 32768.0 * tan_half(device.projector.horizontal_fov_deg);
}

// The field's height at the reference distance divided by the gaps between samples: 60 degrees at
// 1000 mm with 101 samples gives 11.5 mm. The max keeps a single sample from dividing by zero.
double LaserSampleSpacingMm(const DeviceModel& device, int samples) {
    return 2 * ReferenceDistance(device) * tan_half(device.projector.vertical_fov_deg) / std::max(samples - 1, 1);
}

// `points` must have room for 3 * setup.samples doubles; sample j is written at 3 * j whether it
// is seen or not, so indices stay aligned between profiles.
void LaserProfile(const Scene& scene, const DeviceModel& device, const CameraModel& camera, const LaserSetup& setup,
                  uint64_t profile, double* points) {
    const Pose world_from_laser = device.world_from_device * device.projector.device_from_projector;
    const Pose world_from_camera = device.world_from_device * camera.device_from_camera;
    const Matrix3d laser_rotation = world_from_laser.block<3, 3>(0, 0);
    const Vector3d emitter = world_from_laser.block<3, 1>(0, 3);
    const Matrix3d camera_rotation = world_from_camera.block<3, 3>(0, 0);
    const Vector3d centre = world_from_camera.block<3, 1>(0, 3);
    const Matrix3d camera_from_world = camera_rotation.transpose();
    // Perpendicular to each ray direction (slope, y, 1), whatever y is: slope - slope = 0.
    const Vector3d plane_normal = (laser_rotation * Vector3d(1, 0, -setup.slope)).normalized();
    const double tan_v = tan_half(device.projector.vertical_fov_deg);
    const double reference = ReferenceDistance(device);
    // The narrower of the setup's and the device's depth range applies; a far limit of 0 means
    // none on either side.
    const double near = std::max<double>(setup.min_depth_mm, device.info.workingdist_near_mm);
    const double far_limit = device.info.workingdist_far_mm > 0 ? device.info.workingdist_far_mm : INFINITY;
    const double far = setup.max_depth_mm > 0 ? std::min<double>(setup.max_depth_mm, far_limit) : far_limit;
    const bool with_meshes = !scene.meshes.empty();
    const uint32_t* solids = scene.solids.data();
    const size_t solid_count = scene.solids.size();
    // The same seed and profile number give the same noise again; the sample index is mixed in
    // below.
    const uint64_t key = mix(setup.seed ^ (profile * 0xd1b54a32d192ed03ULL) ^ 0x6c61736572ULL);
    const int samples = setup.samples;

    for (int j = 0; j < samples; ++j) {
        double* out = points + 3 * static_cast<size_t>(j);
        // Set before the tests, so that each `continue` leaves the sample marked as not seen.
        out[0] = out[1] = out[2] = NAN;
        // Three samples lie at -tan_v, 0 and +tan_v; a single one lies in the middle.
        const double y = samples > 1 ? tan_v * (2.0 * j / (samples - 1) - 1) : 0.0;
        const Vector3d direction = laser_rotation * Vector3d(setup.slope, y, 1);
        SurfaceHit hit;
        if (!scene.Intersect(emitter, direction, hit, solids, solid_count, with_meshes)) continue;
        const Vector3d point = emitter + hit.t * direction;
        const double cos_in = -hit.normal.dot(direction) / direction.norm();
        const Vector3d to_camera = centre - point;
        // The laser must strike the front of the surface, and the camera must be on that same
        // side.
        if (cos_in <= 0 || hit.normal.dot(to_camera) <= 0) continue;
        const Vector3d lifted = point + 1e-4 * hit.normal;  // keeps the sight line off its own surface
        if (scene.Blocked(lifted, centre - lifted, solids, solid_count, true, with_meshes)) continue;

        const Vector3d seen = camera_from_world * (point - centre);
        // Written as a negated range so that a NaN depth is refused too.
        if (!(seen.z() >= near && seen.z() <= far)) continue;
        const double x = seen.x() / seen.z(), yc = seen.y() / seen.z();
        double u, v;
        to_pixel(camera, x, yc, u, v);
        // Pixel centres are at whole numbers, so the image reaches half a pixel beyond the first
        // and last centre.
        if (!(u >= -0.5 && u < camera.width - 0.5 && v >= -0.5 && v < camera.height - 0.5)) continue;

        // Inverse square of the distance to the emitter: 1 at the reference distance, a quarter at
        // twice that.
        const double falloff = reference * reference / (point - emitter).squaredNorm();
        const double level = kLevelPerUs * setup.exposure_us * scene.Albedo(hit.object, point) * cos_in * falloff;
        // The threshold is compared with the unclipped level, the confidence below with the
        // clipped peak.
        if (level < setup.brightness_threshold) continue;
        const double peak = std::min(level, kSaturation);
        if (peak / (peak + kHalfConfidenceLevel) < setup.min_confidence) continue;
        // A saturated line is a plateau: its centre is found the less precisely, the wider it is.
        const double noise_px = setup.noise_scale * kPeakNoisePx * std::sqrt(kReferenceLevel / peak) *
                                (level > kSaturation ? level / kSaturation : 1.0);
        // Dividing by fx turns pixels into the normalised x. At noise_scale 1 the deviation is
        // 0.08 px at level 100 and 0.16 px at level 25; at level 510 the clipped peak gives 0.05
        // px, doubled to 0.10 px by the plateau.
        const double measured_x = x + noise_px * gaussian(key ^ (static_cast<uint64_t>(j) * 0x8cb92ba72f3d8dd7ULL)) / camera.fx;

        // Triangulation: the sight line through the measured centre, met with the laser plane.
        const Vector3d sight = camera_rotation * Vector3d(measured_x, yc, 1);
        // Solves plane_normal . (centre + along * sight - emitter) = 0, so the measured point
        // stays in the laser plane and the noise moves it within that plane.
        const double along = plane_normal.dot(emitter - centre) / plane_normal.dot(sight);
        const Vector3d measured = centre + along * sight;
        out[0] = measured.x();
        out[1] = measured.y();
        out[2] = measured.z();
    }
}

}  // namespace virt
