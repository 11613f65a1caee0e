/*
 * Turns a temperature rise into a depth scale and two tilts, then multiplies measured depth by
 * them in place, row by row. One atomic value shared by all cameras replaces elapsed time while it
 * holds a number.
 */
#include "physics/thermal_drift.h"

#include <atomic>
#include <cmath>
#include <cstdint>

#include "core/hooks.h"
#include "physics/render.h"
#include "physics/sensor.h"

namespace virt {

namespace {
// NaN while the clocks run.
std::atomic<double> frozen_seconds{std::nan("")};
const ResetHook reset_clocks([] { frozen_seconds = std::nan(""); });

constexpr double kScalePerKelvin = -23e-6;
constexpr double kTiltXPerKelvin = 6e-6;
constexpr double kTiltYPerKelvin = -4e-6;
}  // namespace

double WarmUpSeconds(std::chrono::steady_clock::time_point opened_at) {
    // Loaded once, so the test and the returned value agree even if another thread unfreezes the
    // clock in between.
    const double frozen = frozen_seconds.load();
    if (!std::isnan(frozen)) return frozen;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - opened_at).count();
}

// A NaN passed in acts like nullopt.
void FreezeWarmUp(std::optional<double> seconds) { frozen_seconds = seconds ? *seconds : std::nan(""); }

std::optional<double> FrozenWarmUp() {
    const double frozen = frozen_seconds.load();
    if (std::isnan(frozen)) return std::nullopt;
    return frozen;
}

ThermalDrift DriftAt(double rise_celsius) {
    return ThermalDrift{rise_celsius, kScalePerKelvin * rise_celsius, kTiltXPerKelvin * rise_celsius,
                        kTiltYPerKelvin * rise_celsius};
}

void ApplyDriftToRow(const ThermalDrift& drift, const float* xy, int width, double* depth) {
    // At a 10 K rise, a pixel with x/z 0.5 and y/z 0 gets 1 - 0.00023 + 0.00003 = 0.9998, so 500
    // mm becomes 499.9.
    for (int u = 0; u < width; ++u)
        depth[u] *= 1 + drift.scale + drift.tilt_x * xy[2 * u] + drift.tilt_y * xy[2 * u + 1];  // NaN stays NaN
}

void ApplyDrift(const ThermalDrift& drift, const RayTable& rays, const Ondo::ROI& region, DepthFrame& frame) {
    if (drift.None()) return;
    const int w = frame.width, h = frame.height;
#pragma omp parallel for schedule(static)
    // Rays are indexed by sensor pixel, depth by region pixel, hence the offset.
    for (int v = 0; v < h; ++v)
        ApplyDriftToRow(drift, &rays.xy[(static_cast<size_t>(region.y + v) * rays.width + region.x) * 2], w,
                        &frame.depth[static_cast<size_t>(v) * w]);
}

}  // namespace virt
