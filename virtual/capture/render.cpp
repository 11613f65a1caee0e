/*
 * Casts one ray per sampled pixel of a camera into the scene and stores what it meets as per-pixel
 * buffers. Lens distortion is inverted once per pixel in a table of ray directions, which must be
 * built for the same camera before rendering reads it. Where a ray hits, a second test towards the
 * projector decides whether the point is lit and where in the projector's field it lies. The
 * buffers are sized before the parallel loop, and each iteration writes only to its own index, so
 * the threads need no lock.
 */
#include "capture/render.h"

#include <Eigen/Geometry>

#include <cmath>

namespace virt {

using Eigen::Matrix3d;
using Eigen::Vector3d;

void RayTable::Build(const CameraModel& camera) {
    width = camera.width;
    height = camera.height;
    xy.resize(static_cast<size_t>(width) * height * 2);
    const double k1 = camera.distortion[0], k2 = camera.distortion[1], p1 = camera.distortion[2],
                 p2 = camera.distortion[3], k3 = camera.distortion[4];
#pragma omp parallel for schedule(static)
    for (int v = 0; v < height; ++v) {
        for (int u = 0; u < width; ++u) {
            const double xd = (u - camera.cx) / camera.fx, yd = (v - camera.cy) / camera.fy;
            double x = xd, y = yd;
            // Fixed-point inversion of the Brown-Conrady model; converges in a few steps
            // for the mild distortion of a measuring lens.
            for (int iteration = 0; iteration < 8; ++iteration) {
                // With k1 = 0.1 alone and xd = 0.5, yd = 0, x goes from 0.5 to 0.4878 and then
                // 0.4884. The correction terms are all taken from the previous estimate before x
                // and y change, so both coordinates advance from the same point.
                const double r2 = x * x + y * y;
                const double radial = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
                const double dx = 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
                const double dy = p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
                x = (xd - dx) / radial;
                y = (yd - dy) / radial;
            }
            float* out = &xy[(static_cast<size_t>(v) * width + u) * 2];
            out[0] = static_cast<float>(x);
            out[1] = static_cast<float>(y);
        }
    }
}

void GeometryBuffers::Resize(int w, int h, bool with_colour) {
    width = w;
    height = h;
    const size_t n = static_cast<size_t>(w) * h;
    depth.resize(n);
    albedo.resize(n);
    // Without colour the buffer is emptied, so its size tells whether there is any. Resizing does
    // not clear kept elements; the renderer has to write each one.
    colour.resize(with_colour ? n * 3 : 0);
    light.resize(n);
    gloss.resize(n);
    cos_view.resize(n);
    projector_x.resize(n);
}

double ReferenceDistance(const DeviceModel& device) {
    const double near = device.info.workingdist_near_mm, far = device.info.workingdist_far_mm;
    // A range of 500..900 mm gives 700, and so does a device whose range is missing or reversed.
    // Illumination falloff is 1 at this distance.
    return far > near && near > 0 ? (near + far) / 2 : 700.0;
}

void RenderGeometry(const Scene& scene, const DeviceModel& device, const CameraModel& camera, const RayTable& rays,
                    const Ondo::ROI& region, int stride, GeometryBuffers& out) {
    const Pose world_from_camera = device.world_from_device * camera.device_from_camera;
    const Pose world_from_projector = device.world_from_device * device.projector.device_from_projector;
    const Matrix3d rotation = world_from_camera.block<3, 3>(0, 0);
    const Vector3d centre = world_from_camera.block<3, 1>(0, 3);
    // The transpose stands in for the inverse, which holds only while the pose is a pure rotation
    // and translation.
    const Matrix3d projector_from_world = world_from_projector.block<3, 3>(0, 0).transpose();
    const Vector3d projector = world_from_projector.block<3, 1>(0, 3);
    // Dividing by 360 converts to radians and halves the angle in one step: a 60 degree field
    // gives tan 30, about 0.577.
    const double tan_h = std::tan(device.projector.horizontal_fov_deg * M_PI / 360);
    const double tan_v = std::tan(device.projector.vertical_fov_deg * M_PI / 360);
    const double reference = ReferenceDistance(device);
    const bool with_colour = camera.colour;
    // Rounds up so a partial last step is still sampled: 5 pixels at stride 2 give 3 samples, at
    // 0, 2 and 4. The stride must be positive and the region must lie within the ray table.
    const int width = (region.width + stride - 1) / stride, height = (region.height + stride - 1) / stride;
    out.Resize(width, height, with_colour);

#pragma omp parallel for schedule(dynamic, 4)
    for (int row = 0; row < height; ++row) {
        const int v = region.y + row * stride;
        for (int col = 0; col < width; ++col) {
            const int u = region.x + col * stride;
            const size_t i = static_cast<size_t>(row) * width + col;
            const float* xy = &rays.xy[(static_cast<size_t>(v) * rays.width + u) * 2];
            // Normalising this would make hit.t a distance along the ray instead of a depth along
            // the camera axis.
            const Vector3d direction = rotation * Vector3d(xy[0], xy[1], 1.0);
            SurfaceHit hit;
            if (!scene.Intersect(centre, direction, hit)) {
                // NAN marks a miss; the other buffers get 0 so that nothing from an earlier render
                // remains.
                out.depth[i] = NAN;
                out.albedo[i] = out.light[i] = out.gloss[i] = out.cos_view[i] = out.projector_x[i] = 0;
                if (with_colour) out.colour[i * 3] = out.colour[i * 3 + 1] = out.colour[i * 3 + 2] = 0;
                continue;
            }
            const Vector3d point = centre + hit.t * direction;
            const Vector3d to_camera = -direction.normalized();
            out.depth[i] = hit.t;  // the direction has unit camera z
            out.albedo[i] = scene.Albedo(hit.object, point);
            if (with_colour) {
                const Eigen::Vector3f colour = scene.Colour(hit.object, point);
                out.colour[i * 3] = colour.x();
                out.colour[i * 3 + 1] = colour.y();
                out.colour[i * 3 + 2] = colour.z();
            }
            out.cos_view[i] = static_cast<float>(std::max(0.0, hit.normal.dot(to_camera)));

            float light = 0, gloss = 0, projector_x = 0;
            const Vector3d lifted = point + 1e-4 * hit.normal;  // keeps the shadow ray off its own surface
            const Vector3d to_projector = projector - lifted;
            const Vector3d q = projector_from_world * (point - projector);
            const double distance = to_projector.norm();
            const Vector3d towards = to_projector / distance;
            const double cos_in = hit.normal.dot(towards);
            // The point must lie in front of the projector, inside its field and on a surface
            // facing it. The shadow ray comes last, so it is cast only for points that pass the
            // cheaper tests.
            if (q.z() > 0 && std::abs(q.x()) <= tan_h * q.z() && std::abs(q.y()) <= tan_v * q.z() && cos_in > 0 &&
                !scene.Blocked(lifted, to_projector)) {
                // Inverse square: with a reference of 700, a point 1400 away gets 0.25 of the
                // light.
                const double falloff = (reference / distance) * (reference / distance);
                light = static_cast<float>(cos_in * falloff);
                // Runs from -1 to 1 across the field. Unlit pixels hold 0, which is also the
                // centre, so `light` is needed to tell them apart.
                projector_x = static_cast<float>(q.x() / (q.z() * tan_h));
                const float strength = Scene::Gloss(hit.object);
                if (strength > 0) {
                    // The half vector between light and view is compared with the normal, so the
                    // highlight peaks where the surface mirrors the projector into the camera.
                    const double alignment = std::max(0.0, hit.normal.dot((towards + to_camera).normalized()));
                    gloss = static_cast<float>(strength * std::pow(alignment, Scene::Shininess(hit.object)) * falloff);
                }
            }
            out.light[i] = light;
            out.gloss[i] = gloss;
            out.projector_x[i] = projector_x;
        }
    }
}

}  // namespace virt
