// What the virtual world is made of, in plain types for ondo_virtual and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Ondo.h"

namespace virt {

// The current scene as a JSON document, world millimetres (z up, table top at z = 0):
// table_z, sphere, cylinder, box, and the board with its pose and marker centres.
std::string SceneGroundTruthJson();

// Scene documents (docs/scenes.md). Each returns an empty string on success, otherwise
// why nothing changed. A scene given here takes precedence over ONDO_VIRTUAL_SCENE until
// the next reset.
std::string LoadScene(const std::string& text);
std::string LoadSceneFile(const std::string& path);
// The current scene's document with every default filled in.
std::string CurrentSceneDocument();
// `pose` is a pose of the document as JSON text.
std::string MoveObject(const std::string& name, const std::string& pose);
std::string RemoveObject(const std::string& name);

// The truth beside a camera's last capture, over its region: noise-free camera depth
// (NaN where no surface), points and unit normals in the capture's output frame (NaN
// where no surface), and the index of the object each pixel sees (-1 for none).
struct CaptureTruth {
    int width = 0, height = 0;
    std::vector<double> depth, points, normals;
    std::vector<int32_t> object;
    std::vector<std::string> names;  // of the objects, by index
    std::vector<double> poses;       // their world_from_object at the capture, 16 each, column-major
    uint64_t time_us = 0;            // the device clock at the capture (the point map's stamp)
};
// False with `error` set when the handle names no X1 camera or it has not captured.
bool LastCaptureTruth(const Ondo::X1& camera, CaptureTruth& truth, std::string& error);
// As for X1, in the left camera's pixel grid: the stereo pair's point map is the left one's.
bool LastCaptureTruth(const Ondo::X2& camera, CaptureTruth& truth, std::string& error);

// An image of the scene's external 2D camera `name`: width x height x channels bytes
// (Mono8, or BGR8 with three channels). False with `error` set when there is no such camera.
struct ExternalImage {
    int width = 0, height = 0, channels = 1;
    std::vector<uint8_t> pixels;
};
bool RenderExternal(const std::string& name, ExternalImage& image, std::string& error);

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
