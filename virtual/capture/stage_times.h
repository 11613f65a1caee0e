// What benchmarks look at: where a capture's time goes, and the rays it casts (light: no
// Eigen, usable from ondo_virtual).
#pragma once

#include <vector>

#include "Ondo.h"

namespace virt {

// Milliseconds per stage: ray casting and shading (primary and shadow rays), the sensor
// model, the depth filters, points and normals with the result maps, and the 2D image.
// `rendered` is false when the capture reused the geometry of the one before (nothing
// in the world or the region changed), so render_ms is then next to nothing.
struct CaptureStageTimes {
    double render_ms = 0, measure_ms = 0, filter_ms = 0, points_ms = 0, image_ms = 0, total_ms = 0;
    bool rendered = false;
};

// The stage times of the camera's last capture (of an X2, its last 3D capture: Capture2D
// takes an image alone); false with the last error set when the handle names no camera.
bool LastCaptureStageTimes(const Ondo::X1& handle, CaptureStageTimes& times);
bool LastCaptureStageTimes(const Ondo::X2& handle, CaptureStageTimes& times);

// Milliseconds to cast and shade the primary and shadow rays of the camera's whole sensor
// once, even when nothing changed since the last capture; with `whole_render_stage`, also
// the triangulation geometry a capture's render stage makes with the rays. False with the
// last error set unless the handle names an open X1 camera.
bool TimeRayCasting(const Ondo::X1& handle, bool whole_render_stage, double& ms);

// The primary rays of every pixel of the camera's sensor in world millimetres, row-major,
// six floats each (origin, then direction with unit camera z: the depth is the ray
// parameter), and the projector's position that shadow rays go to. False with the last
// error set when the handle names no X1 camera.
bool CameraRays(const Ondo::X1& handle, std::vector<float>& rays, double projector[3]);

}  // namespace virt
