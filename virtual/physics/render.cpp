#include "physics/render.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>

namespace virt {

using Eigen::Matrix3d;
using Eigen::Vector3d;

void RayTable::Build(const CameraModel& camera) {
    // Empty until the table is whole: a failed allocation must not leave a size that
    // promises rays.
    width = height = 0;
    const int columns = camera.width, rows = camera.height;
    xy.resize(static_cast<size_t>(columns) * rows * 2);
    const double k1 = camera.distortion[0], k2 = camera.distortion[1], p1 = camera.distortion[2],
                 p2 = camera.distortion[3], k3 = camera.distortion[4];
#pragma omp parallel for schedule(static)
    for (int v = 0; v < rows; ++v) {
        for (int u = 0; u < columns; ++u) {
            const double xd = (u - camera.cx) / camera.fx, yd = (v - camera.cy) / camera.fy;
            double x = xd, y = yd;
            // Fixed-point inversion of the Brown-Conrady model; converges in a few steps
            // for the mild distortion of a measuring lens.
            for (int iteration = 0; iteration < 8; ++iteration) {
                const double r2 = x * x + y * y;
                const double radial = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
                const double dx = 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
                const double dy = p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
                x = (xd - dx) / radial;
                y = (yd - dy) / radial;
            }
            float* out = &xy[(static_cast<size_t>(v) * columns + u) * 2];
            out[0] = static_cast<float>(x);
            out[1] = static_cast<float>(y);
        }
    }
    width = columns;
    height = rows;
}

void RayTable::Steps(int u, int v, Eigen::Vector2d& across, Eigen::Vector2d& down) const {
    // Central differences, one-sided at the edges.
    auto at = [&](int x, int y) {
        const float* p = &xy[(static_cast<size_t>(y) * width + x) * 2];
        return Eigen::Vector2d(p[0], p[1]);
    };
    const int left = std::max(u - 1, 0), right = std::min(u + 1, width - 1);
    const int up = std::max(v - 1, 0), below = std::min(v + 1, height - 1);
    across = right > left ? Eigen::Vector2d((at(right, v) - at(left, v)) / (right - left)) : Eigen::Vector2d::Zero();
    down = below > up ? Eigen::Vector2d((at(u, below) - at(u, up)) / (below - up)) : Eigen::Vector2d::Zero();
}

void GeometryBuffers::Resize(int w, int h, bool with_colour) {
    width = height = 0;  // until every buffer holds the new size
    const size_t n = static_cast<size_t>(w) * h;
    depth.resize(n);
    albedo.resize(n);
    colour.resize(with_colour ? n * 3 : 0);
    light.resize(n);
    gloss.resize(n);
    cos_view.resize(n);
    projector_x.resize(n);
    width = w;
    height = h;
}

double ReferenceDistance(const DeviceModel& device) {
    const double near = device.info.workingdist_near_mm, far = device.info.workingdist_far_mm;
    return far > near && near > 0 ? (near + far) / 2 : 700.0;
}

namespace {

// Culling: rays are cast in square tiles of the sampled grid, each tested only against
// the solids whose bounding balls its rays can reach. The tests are conservative, so
// every pixel gets exactly what testing every solid would give.
constexpr int kTile = 32;

// The rays from `apex` within an angle of `axis` (unit) whose cosine is `cos_half`; a
// cone with cos_half <= -1 holds every direction.
struct Cone {
    Vector3d apex, axis;
    double cos_half, sin_half;
};

Cone cone_around(const Vector3d& apex, const Vector3d& axis, double cos_half) {
    cos_half = std::min(1.0, cos_half);
    return {apex, axis, cos_half, std::sqrt(std::max(0.0, 1 - cos_half * cos_half))};
}

// The directions rotation * (x, y, 1) for x, y in a rectangle: those of its corners
// bound the rest, since the directions within an angle of the axis meet the plane z = 1
// in a convex region.
Cone cone_of_rays(const Vector3d& apex, const Matrix3d& rotation, double x0, double x1, double y0, double y1) {
    const Vector3d axis = (rotation * Vector3d((x0 + x1) / 2, (y0 + y1) / 2, 1)).normalized();
    double cos_half = 1;
    for (const double x : {x0, x1})
        for (const double y : {y0, y1}) cos_half = std::min(cos_half, axis.dot((rotation * Vector3d(x, y, 1)).normalized()));
    return cone_around(apex, axis, cos_half);
}

// The rays from `apex` through a ball.
Cone cone_of_ball(const Vector3d& apex, const Ball& ball) {
    const Vector3d v = ball.centre - apex;
    const double distance = v.norm();
    if (!(distance > ball.radius)) return {apex, Vector3d::UnitZ(), -1, 0};
    const double sin_half = ball.radius / distance;
    return cone_around(apex, v / distance, std::sqrt(1 - sin_half * sin_half));
}

// Whether a ray of the cone may meet the ball: the angle from the axis to the ball's
// centre is at most the cone's half angle plus the angle the ball subtends. The ball is
// grown a little so rounding can only keep a solid in.
bool may_meet(const Cone& cone, const Ball& ball) {
    if (cone.cos_half <= -1) return true;
    const Vector3d v = ball.centre - cone.apex;
    const double distance = v.norm();
    const double radius = ball.radius * (1 + 1e-6) + 1e-3;
    if (!(distance > radius)) return true;
    const double sin_ball = radius / distance, cos_ball = std::sqrt(1 - sin_ball * sin_ball);
    const double cos_limit = cone.cos_half * cos_ball - cone.sin_half * sin_ball;  // of the two angles' sum
    return cone.axis.dot(v) >= cos_limit * distance;
}

// The objects rays of the cone may meet: the solids listed in `out`, and whether the
// meshes are among them.
bool objects_meeting(const Scene& scene, const Cone& cone, std::vector<uint32_t>& out) {
    out.clear();
    for (const uint32_t solid : scene.solids)
        if (may_meet(cone, scene.objects[solid].bounds)) out.push_back(solid);
    return !scene.meshes.empty() && may_meet(cone, scene.mesh_bounds);
}

// x to a whole power by squaring: a specular lobe's exponent is small and whole, and
// std::pow costs as much as the rest of a pixel.
double whole_power(double x, int exponent) {
    double result = 1;
    for (; exponent > 0; exponent >>= 1, x *= x)
        if (exponent & 1) result *= x;
    return result;
}

// What the first pass of a tile keeps for its second: each primary ray and where it ended.
struct TileHit {
    Eigen::Vector3d direction;
    SurfaceHit hit;
    bool found;
};

}  // namespace

void RenderGeometry(const Scene& scene, const DeviceModel& device, const CameraModel& camera, const RayTable& rays,
                    const Ondo::ROI& region, int stride, GeometryBuffers& out, bool surface_colour) {
    scene.Caster();  // built here, not inside the parallel loop, where a failure could not be reported
    const Pose world_from_camera = device.world_from_device * camera.device_from_camera;
    const Pose world_from_projector = device.world_from_device * device.projector.device_from_projector;
    const Matrix3d rotation = world_from_camera.block<3, 3>(0, 0);
    const Vector3d centre = world_from_camera.block<3, 1>(0, 3);
    const Matrix3d projector_from_world = world_from_projector.block<3, 3>(0, 0).transpose();
    const Vector3d projector = world_from_projector.block<3, 1>(0, 3);
    const double tan_h = std::tan(device.projector.horizontal_fov_deg * M_PI / 360);
    const double tan_v = std::tan(device.projector.vertical_fov_deg * M_PI / 360);
    const double reference = ReferenceDistance(device);
    const bool with_colour = camera.colour || surface_colour;
    const int width = (region.width + stride - 1) / stride, height = (region.height + stride - 1) / stride;
    out.Resize(width, height, with_colour);
    const int tiles_across = (width + kTile - 1) / kTile, tiles_down = (height + kTile - 1) / kTile;
    // Colours of the objects that have one colour, looked up once.
    const size_t objects = scene.objects.size();
    std::vector<float> plain_albedo(objects), gloss_of(objects);
    std::vector<int> shininess_of(objects);
    std::vector<uint8_t> patterned_of(objects);
    std::vector<Eigen::Vector3f> plain_colour(objects);
    for (size_t object = 0; object < objects; ++object) {
        const auto index = static_cast<int32_t>(object);
        gloss_of[object] = scene.objects[object].material.gloss;
        shininess_of[object] = scene.objects[object].material.shininess;
        patterned_of[object] = scene.Patterned(index);
        if (patterned_of[object]) continue;
        plain_albedo[object] = scene.Albedo(index, Vector3d::Zero());
        plain_colour[object] = scene.Colour(index, Vector3d::Zero());
    }
    auto ray_of = [&](int row, int col) {
        return &rays.xy[(static_cast<size_t>(region.y + row * stride) * rays.width + region.x + col * stride) * 2];
    };

#pragma omp parallel
    {
        std::vector<TileHit> hits(kTile * kTile);
        std::vector<uint32_t> seen, shading;
#pragma omp for schedule(dynamic)
        for (int tile = 0; tile < tiles_across * tiles_down; ++tile) {
            const int row0 = tile / tiles_across * kTile, col0 = tile % tiles_across * kTile;
            const int row1 = std::min(height, row0 + kTile), col1 = std::min(width, col0 + kTile);
            double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
            for (int row = row0; row < row1; ++row)
                for (int col = col0; col < col1; ++col) {
                    const float* xy = ray_of(row, col);
                    x0 = std::min<double>(x0, xy[0]);
                    x1 = std::max<double>(x1, xy[0]);
                    y0 = std::min<double>(y0, xy[1]);
                    y1 = std::max<double>(y1, xy[1]);
                }
            const bool seen_meshes = objects_meeting(scene, cone_of_rays(centre, rotation, x0, x1, y0, y1), seen);
            const bool any_seen = seen_meshes || !seen.empty();

            // First pass: primary rays, and a box around the points the shadow rays start from.
            Vector3d low = Vector3d::Constant(INFINITY), high = Vector3d::Constant(-INFINITY);
            for (int row = row0; row < row1; ++row)
                for (int col = col0; col < col1; ++col) {
                    const float* xy = ray_of(row, col);
                    TileHit& h = hits[(row - row0) * kTile + col - col0];
                    const Vector3d direction = h.direction = rotation * Vector3d(xy[0], xy[1], 1.0);
                    h.found = any_seen ? scene.Intersect(centre, direction, h.hit, seen.data(), seen.size(), seen_meshes)
                                       : scene.IntersectPlanes(centre, direction, h.hit);
                    if (!h.found) continue;
                    const Vector3d lifted = centre + h.hit.t * direction + 1e-4 * h.hit.normal;
                    low = low.cwiseMin(lifted);
                    high = high.cwiseMax(lifted);
                }
            shading.clear();
            const bool shading_meshes =
                low.x() <= high.x() &&
                objects_meeting(scene, cone_of_ball(projector, {(low + high) / 2, (high - low).norm() / 2}), shading);
            const bool shading_planes = low.x() <= high.x() && scene.PlanesMayBlock(low, high, projector);
            const bool any_shading = shading_meshes || shading_planes || !shading.empty();

            // Second pass: shading and shadow rays.
            for (int row = row0; row < row1; ++row)
                for (int col = col0; col < col1; ++col) {
                    const size_t i = static_cast<size_t>(row) * width + col;
                    const TileHit& h = hits[(row - row0) * kTile + col - col0];
                    const Vector3d& direction = h.direction;
                    const SurfaceHit& hit = h.hit;
                    if (!h.found) {
                        out.depth[i] = NAN;
                        out.albedo[i] = out.light[i] = out.gloss[i] = out.cos_view[i] = out.projector_x[i] = 0;
                        if (with_colour) out.colour[i * 3] = out.colour[i * 3 + 1] = out.colour[i * 3 + 2] = 0;
                        continue;
                    }
                    const Vector3d point = centre + hit.t * direction;
                    const Vector3d to_camera = direction * (-1 / direction.norm());
                    out.depth[i] = hit.t;  // the direction has unit camera z
                    const bool patterned = patterned_of[hit.object];
                    Eigen::Vector3f colour;
                    if (patterned) {
                        Eigen::Vector2d across, down;
                        rays.Steps(region.x + col * stride, region.y + row * stride, across, down);
                        colour = scene.PixelColour(hit.object, centre, direction, hit.t,
                                                   rotation * Vector3d(across.x(), across.y(), 0),
                                                   rotation * Vector3d(down.x(), down.y(), 0));
                    }
                    out.albedo[i] = patterned ? Grey(colour) : plain_albedo[hit.object];
                    if (with_colour) {
                        if (!patterned) colour = plain_colour[hit.object];
                        out.colour[i * 3] = colour.x();
                        out.colour[i * 3 + 1] = colour.y();
                        out.colour[i * 3 + 2] = colour.z();
                    }
                    out.cos_view[i] = static_cast<float>(std::max(0.0, hit.normal.dot(to_camera)));

                    float light = 0, gloss = 0, projector_x = 0;
                    const Vector3d lifted = point + 1e-4 * hit.normal;  // keeps the shadow ray off its own surface
                    const Vector3d to_projector = projector - lifted;
                    const Vector3d q = projector_from_world * (point - projector);
                    const double distance = to_projector.norm(), inverse_distance = 1 / distance;
                    const Vector3d towards = to_projector * inverse_distance;
                    const double cos_in = hit.normal.dot(towards);
                    if (q.z() > 0 && std::abs(q.x()) <= tan_h * q.z() && std::abs(q.y()) <= tan_v * q.z() &&
                        cos_in > 0 &&
                        !(any_shading && scene.Blocked(lifted, to_projector, shading.data(), shading.size(), shading_planes,
                                                      shading_meshes))) {
                        const double falloff = (reference * inverse_distance) * (reference * inverse_distance);
                        light = static_cast<float>(cos_in * falloff);
                        projector_x = static_cast<float>(q.x() / (q.z() * tan_h));
                        const float strength = gloss_of[hit.object];
                        if (strength > 0) {
                            const double alignment =
                                std::max(0.0, hit.normal.dot((towards + to_camera).normalized()));
                            gloss = static_cast<float>(
                                strength * whole_power(alignment, shininess_of[hit.object]) *
                                falloff);
                        }
                    }
                    out.light[i] = light;
                    out.gloss[i] = gloss;
                    out.projector_x[i] = projector_x;
                }
        }
    }
}

}  // namespace virt
