/*
 * Works out what the second camera of a stereo pair sees. One pass takes baselines already filled
 * in and sets to 0 those of points the partner does not image or has blocked from view, so it can
 * only remove pixels. The other projects finished points into the partner's image. Both
 * dereference the context's partner, so it must not be null here.
 */
#include "physics/stereo.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <vector>

#include "physics/lens.h"

namespace virt {

namespace {

// How far short of the surface the view ray stops, so the surface does not block itself.
constexpr double kSurfaceGapMm = 1e-3;
// Tile side in rendered pixels. The tile count rounds up and the last tile is clipped: a width of
// 100 gives 4 tiles, the last covering columns 96 to 99.
constexpr int kTile = 32;

}  // namespace

void KeepSeenByPartner(const Scene& scene, const GeometryBuffers& g, const SensorContext& c, int stride,
                       Triangulation& triangulation) {
    scene.Caster();  // built here, not inside the parallel loop
    triangulation.version = NewContentVersion();
    const CameraModel& partner = *c.partner;
    const Pose world_from_camera = c.device->world_from_device * c.camera->device_from_camera;
    const Pose world_from_partner = c.device->world_from_device * partner.device_from_camera;
    const Pose partner_from_world = world_from_partner.inverse();
    const Eigen::Vector3d eye = world_from_partner.block<3, 1>(0, 3);
    const RayTable& rays = *c.rays;
    // In square tiles, each tested only against the objects its view rays may meet.
    const int tiles_across = (g.width + kTile - 1) / kTile, tiles_down = (g.height + kTile - 1) / kTile;
#pragma omp parallel
    {
        // One set per thread, reused from tile to tile. Tiles share no pixels, so the baseline
        // writes need no lock.
        std::vector<Eigen::Vector3d> points;
        std::vector<size_t> pixels;
        std::vector<uint32_t> near;
#pragma omp for schedule(dynamic)
        for (int tile = 0; tile < tiles_across * tiles_down; ++tile) {
            const int row0 = tile / tiles_across * kTile, col0 = tile % tiles_across * kTile;
            const int row1 = std::min(g.height, row0 + kTile), col1 = std::min(g.width, col0 + kTile);
            // The points the partner's image holds; the rest are out at once.
            points.clear();
            pixels.clear();
            Eigen::Vector3d low = Eigen::Vector3d::Constant(INFINITY), high = Eigen::Vector3d::Constant(-INFINITY);
            for (int row = row0; row < row1; ++row) {
                // Steps from rendered to sensor pixels, two floats each: with region.x 10 and
                // stride 2, column 32 reads sensor column 74.
                const float* xy =
                    &rays.xy[(static_cast<size_t>(c.region.y + row * stride) * rays.width + c.region.x + col0 * stride) * 2];
                for (int col = col0; col < col1; ++col, xy += 2 * stride) {
                    const size_t i = static_cast<size_t>(row) * g.width + col;
                    // Written as a negation so that NaN is skipped along with 0.
                    if (!(triangulation.baseline[i] > 0)) continue;
                    const double z = g.depth[i];
                    const Eigen::Vector3d point =
                        (world_from_camera * Eigen::Vector4d(xy[0] * z, xy[1] * z, z, 1)).head<3>();
                    const Eigen::Vector3d seen = (partner_from_world * point.homogeneous()).head<3>();
                    // Depth is tested before projecting, since a point behind the partner could
                    // still land on a plausible pixel.
                    bool visible = seen.z() > 0;
                    if (visible) {
                        const Eigen::Vector2d pixel = ProjectToPixel(partner, seen);
                        // Whole numbers are pixel centres, so the image reaches half a pixel
                        // beyond the first and last ones.
                        visible = pixel.x() >= -0.5 && pixel.y() >= -0.5 && pixel.x() <= partner.width - 0.5 &&
                                  pixel.y() <= partner.height - 0.5;
                    }
                    if (!visible) {
                        triangulation.baseline[i] = 0;
                        continue;
                    }
                    points.push_back(point);
                    pixels.push_back(i);
                    low = low.cwiseMin(point);
                    high = high.cwiseMax(point);
                }
            }
            // With no points the box is still infinite and must not reach the tests below.
            if (points.empty()) continue;
            // Each view ray runs from the eye to a point of the box, short of it.
            const bool meshes = ObjectsMeetingSegments(scene, eye, {(low + high) / 2, (high - low).norm() / 2}, near);
            const bool planes = scene.PlanesMayBlock(low, high, eye);
            for (size_t k = 0; k < points.size(); ++k) {
                // Not normalised: its length sets where the segment ends. For a point 500 mm away
                // the factor is 499.999 / 500.
                const Eigen::Vector3d to_point = points[k] - eye;
                const double length = to_point.norm();
                if (scene.Blocked(eye, to_point * ((length - kSurfaceGapMm) / length), near.data(), near.size(), planes,
                                  meshes))
                    triangulation.baseline[pixels[k]] = 0;
            }
        }
    }
}

// Writes two doubles per point, NaN where there is no point or it lies behind the partner.
// Positions outside the partner's image are kept, and occlusion is not tested.
void PartnerPositions(const double* points, size_t count, const SensorContext& c, const Pose& output_from_camera,
                      double* positions) {
    const CameraModel& partner = *c.partner;
    // Goes from output to camera to device to partner; the world pose is not needed, as both
    // cameras are placed in the device frame.
    const Pose partner_from_output =
        partner.device_from_camera.inverse() * c.camera->device_from_camera * output_from_camera.inverse();
    const auto n = static_cast<int64_t>(count);
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) {
        const double* p = points + i * 3;
        double* out = positions + i * 2;
        // Set first so that both early exits below leave NaN.
        out[0] = out[1] = NAN;
        if (std::isnan(p[2])) continue;
        const Eigen::Vector3d seen = (partner_from_output * Eigen::Vector4d(p[0], p[1], p[2], 1)).head<3>();
        if (!(seen.z() > 0)) continue;
        const Eigen::Vector2d pixel = ProjectToPixel(partner, seen);
        out[0] = pixel.x();
        out[1] = pixel.y();
    }
}

}  // namespace virt
