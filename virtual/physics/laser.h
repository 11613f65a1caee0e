// A laser line and the camera that watches it: one profile of a fixed line scan. The
// laser fans a plane of light out of the projector; where the plane meets the scene and
// the camera sees the line, the line's centre in the image is triangulated against the
// plane.
#pragma once

#include <cstdint>

#include "devices/model.h"
#include "physics/scene.h"

namespace virt {

struct LaserSetup {
    // The laser plane: through the projector's centre, at `slope` = x / z of the projector
    // frame, sampled at `samples` rays evenly in y / z across the projector's vertical field.
    double slope = 0;
    int samples = 0;
    double exposure_us = 300;
    double min_depth_mm = 0, max_depth_mm = 0;  // the watching camera's z
    double brightness_threshold = 0;            // 8-bit level of the line's peak
    double min_confidence = 0;
    double noise_scale = 1;
    uint64_t seed = 0;
};

// What the laser position (0..65535 across the projector's horizontal field, 32768 in its
// middle) makes the plane's slope.
double LaserSlope(const DeviceModel& device, uint16_t position);
// How far apart (mm) neighbouring samples of a profile lie at the reference distance.
double LaserSampleSpacingMm(const DeviceModel& device, int samples);

// Measures one profile of `scene` with `camera` of the device: setup.samples points,
// world millimetres, NaN where the line is not seen (shadow, occlusion, out of the image
// or the depth range, too dark, too little confidence). `profile` keys the noise.
void LaserProfile(const Scene& scene, const DeviceModel& device, const CameraModel& camera, const LaserSetup& setup,
                  uint64_t profile, double* points);

}  // namespace virt
