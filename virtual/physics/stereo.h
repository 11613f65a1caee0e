// What a stereo pair adds to the sensor model: a point needs the partner camera's view of
// its surface as well, and it has a matching position in the partner's image.
#pragma once

#include "physics/render.h"
#include "physics/scene.h"
#include "physics/sensor.h"

namespace virt {

// Takes out of the triangulation (baseline 0) every pixel whose surface point the partner
// camera (context.partner) does not see: outside its image, behind it, or hidden by
// another surface or by the surface's own far side.
void KeepSeenByPartner(const Scene& scene, const GeometryBuffers& geometry, const SensorContext& context, int stride,
                       Triangulation& triangulation);

// For `count` points in the frame `output_from_camera` maps context.camera's frame to, the
// partner image position (x, y) of each, through its intrinsics and distortion; NaN for
// a point that is NaN or not in front of the partner.
void PartnerPositions(const double* points, size_t count, const SensorContext& context, const Pose& output_from_camera,
                      double* positions);

}  // namespace virt
