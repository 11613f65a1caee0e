// Thermal drift: as a camera warms up after Open, its camera-projector geometry moves
// (the baseline bracket expands, the projector's mount bends) while the calibration the
// points are triangulated with stays that of the cold device. Each measured depth is off
// by a factor along its pixel's ray, so the image stays put and the points move:
//
//     depth' = depth * (1 + scale + tilt_x * x/z + tilt_y * y/z)
//
// with x/z, y/z the pixel's undistorted ray. The three follow the camera body's rise
// over ambient: scale = -23 ppm/K (an aluminium bracket's expansion: a longer true
// baseline makes every depth shorter), tilt_x = +6 ppm/K, tilt_y = -4 ppm/K. A fully warm
// M1 (14 K) measures 0.13 mm short at 400 mm and 0.32 mm at 1000 mm, and up to a further
// 35 um off toward the image's edges.
#pragma once

#include <chrono>
#include <optional>

#include "Ondo.h"

namespace virt {

struct RayTable;    // render.h
struct DepthFrame;  // sensor.h

// Seconds since `opened_at` on the warm-up clock: real time, unless frozen.
double WarmUpSeconds(std::chrono::steady_clock::time_point opened_at);
// Holds every camera's warm-up clock at `seconds` after its Open (temperatures and drift
// alike); nullopt lets the clocks run again, as a reset does.
void FreezeWarmUp(std::optional<double> seconds);
std::optional<double> FrozenWarmUp();

struct ThermalDrift {
    double rise_celsius = 0;  // of the camera body over ambient
    double scale = 0, tilt_x = 0, tilt_y = 0;
    bool None() const { return scale == 0 && tilt_x == 0 && tilt_y == 0; }
};
// The drift of a body `rise_celsius` over ambient.
ThermalDrift DriftAt(double rise_celsius);
// The drift a capture sees that many seconds after Open: the camera body's warm-up curve
// is with the cameras' other curves (capture/camera.h, WarmUpDrift).
ThermalDrift WarmUpDriftAfter(double seconds);
// The measured depth of a frame over `region` of the sensor, moved by the drift.
void ApplyDrift(const ThermalDrift& drift, const RayTable& rays, const Ondo::ROI& region, DepthFrame& frame);
// The same for one row of depth, `xy` its rays (x/z and y/z of each pixel).
void ApplyDriftToRow(const ThermalDrift& drift, const float* xy, int width, double* depth);

}  // namespace virt
