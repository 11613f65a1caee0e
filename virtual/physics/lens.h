// Where a point in a camera's frame lands on its sensor: the pinhole with the
// Brown-Conrady distortion (k1 k2 p1 p2 k3) that RayTable inverts.
#pragma once

#include <Eigen/Core>

#include "devices/model.h"

namespace virt {

// Pixel (x, y) of a point in front of the camera (z > 0), unrounded.
inline Eigen::Vector2d ProjectToPixel(const CameraModel& camera, const Eigen::Vector3d& in_camera) {
    const double x = in_camera.x() / in_camera.z(), y = in_camera.y() / in_camera.z();
    const double* k = camera.distortion;
    const double r2 = x * x + y * y, radial = 1 + r2 * (k[0] + r2 * (k[1] + r2 * k[4]));
    const double xd = x * radial + 2 * k[2] * x * y + k[3] * (r2 + 2 * x * x);
    const double yd = y * radial + k[2] * (r2 + 2 * y * y) + 2 * k[3] * x * y;
    return Eigen::Vector2d(camera.fx * xd + camera.cx, camera.fy * yd + camera.cy);
}

}  // namespace virt
