// Where a capture's time goes, for benchmarks (light: no Eigen, usable from ondo_virtual).
#pragma once

#include "Ondo.h"

namespace virt {

// Milliseconds per stage: ray casting and shading (primary and shadow rays), the sensor
// model, the depth filters, points and normals with the result maps, and the 2D image.
struct CaptureStageTimes {
    double render_ms = 0, measure_ms = 0, filter_ms = 0, points_ms = 0, image_ms = 0, total_ms = 0;
};

// The stage times of the camera's last capture; false with the last error set when the
// handle names no X1 camera.
bool LastCaptureStageTimes(const Ondo::X1& handle, CaptureStageTimes& times);

}  // namespace virt
