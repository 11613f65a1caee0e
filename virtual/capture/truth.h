// What the virtual world is made of, in plain types for ondo_virtual and its tests.
#pragma once

#include <cstdint>
#include <string>

#include "Ondo.h"

namespace virt {

// The current scene as a JSON document, world millimetres (z up, table top at z = 0):
// table_z, sphere, cylinder, box, and the board with its pose and marker centres.
std::string SceneGroundTruthJson();

// Depth noise (one standard deviation, mm) of a point at `depth_mm` measured with
// fringe contrast `contrast` (8-bit levels): it grows with distance squared and falls
// with the square root of the number of scans and with slower capture modes.
double DepthNoiseMm(double depth_mm, double contrast, int scan_times, Ondo::CaptureMode mode);

// The seed of every capture's noise; a reset restores the default.
uint64_t NoiseSeed();
void SetNoiseSeed(uint64_t seed);

}  // namespace virt
