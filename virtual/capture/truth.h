// What the virtual world is made of, in plain types for ondo_virtual and its tests.
#pragma once

#include <cstdint>
#include <string>

#include "Ondo.h"

namespace virt {

// The current scene as a JSON document, world millimetres (z up, table top at z = 0):
// table_z, sphere, cylinder, box, and the board with its pose and marker centres.
std::string SceneGroundTruthJson();

// Depth noise (one standard deviation, mm) of triangulation, depth^2 * sd / (focal * baseline):
// sd is the disparity noise in camera pixels, `phase_noise_px` (the projector's) at the
// reference fringe contrast of 100 levels, growing as the contrast falls and falling with
// the square root of the number of scans and with slower capture modes. A capture takes at
// each point the baseline that point sees: the device's times the sine of the angle
// between the camera ray and the projector ray, depth^2 |r x (p - projector)| / |p - projector|^2
// with r the ray at unit depth.
double DepthNoiseMm(double depth_mm, double baseline_mm, double focal_px, double contrast, int scan_times,
                    Ondo::CaptureMode mode, double phase_noise_px);

// Scale of every noise source of captures and images (depth noise, phase-unwrapping
// outliers, shot and read noise): 0 gives ideal data, 1 the model; a reset restores 1.
// Mixed pixels at depth edges and the specular bias are no noise and stay.
double NoiseScale();
void SetNoiseScale(double scale);

// The seed of every capture's noise; a reset restores the default.
uint64_t NoiseSeed();
void SetNoiseSeed(uint64_t seed);

}  // namespace virt
