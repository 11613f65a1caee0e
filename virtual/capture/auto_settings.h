// The automatic settings, searches over trial captures, the same for X1 and X2. A handle
// type provides TrialCapture(camera, options, roi, statistics, error) and
// HandleSettings<Camera>::Sensor(camera), the camera whose pixels the point map has.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Ondo.h"
#include "capture/camera.h"
#include "capture/option_table.h"
#include "capture/stored_settings.h"
#include "core/error.h"

namespace virt {
namespace auto_settings {

// How good a trial looks: points gained, saturation punished harder than darkness.
inline double Score(const TrialStatistics& statistics) {
    return statistics.valid_fraction - 3.0 * statistics.saturated_fraction;
}

template <class Options>
struct Trial {
    Options options;
    TrialStatistics statistics;
};

template <class Camera, class Options>
bool Run(Camera& camera, const Options& options, const Ondo::ROI& roi, Trial<Options>& trial) {
    if (const std::string cover = CoverProblem(*camera.device->model); !cover.empty()) return Fail(false, Ondo::Error_WrongState, cover);
    std::string error;
    trial.options = options;
    if (TrialCapture(camera, options, roi, trial.statistics, error)) return true;
    return Fail(false, Ondo::Error_InvalidArgument, error);
}

// Exposure times a search tries: roughly even steps on a log scale over the limits.
template <class Options>
std::vector<int32_t> ExposureLadder() {
    const FieldLimit limit = LimitOf<Options>("exposure_time_3d");
    std::vector<int32_t> ladder;
    for (double exposure = limit.low; exposure < limit.high; exposure *= 1.5)
        ladder.push_back(static_cast<int32_t>(std::lround(exposure)));
    ladder.push_back(static_cast<int32_t>(limit.high));
    ladder.erase(std::unique(ladder.begin(), ladder.end()), ladder.end());
    return ladder;
}

// The given options, then single exposures along the ladder from them.
template <class Camera, class Options>
bool ExposureSweep(Camera& camera, const Options& given, const Ondo::ROI& roi, Trial<Options>& first,
                   std::vector<Trial<Options>>& sweep) {
    if (!Run(camera, given, roi, first)) return false;
    for (int32_t exposure : ExposureLadder<Options>()) {
        Options candidate = given;
        candidate.exposure_time_3d = exposure;
        candidate.hdr_exposure_times = 0;
        Trial<Options> trial;
        if (!Run(camera, candidate, roi, trial)) return false;
        sweep.push_back(trial);
    }
    return true;
}

// The best of the candidates, the given options winning ties (never worse than given).
template <class Options>
const Trial<Options>& Best(const Trial<Options>& given, const std::vector<Trial<Options>>& candidates) {
    const Trial<Options>* best = &given;
    for (const Trial<Options>& candidate : candidates)
        if (Score(candidate.statistics) > Score(best->statistics) + 1e-9) best = &candidate;
    return *best;
}

template <class Options>
Options WithHdr(const Options& base, const std::vector<int32_t>& exposures) {
    Options options = base;
    options.hdr_exposure_times = static_cast<int32_t>(exposures.size());
    for (size_t slot = 0; slot < exposures.size(); ++slot) {
        options.hdr_exposure_time_content[slot] = exposures[slot];
        options.hdr_projector_brightness_content[slot] = base.projector_brightness;
    }
    return options;
}

}  // namespace auto_settings

// The best single exposure along the ladder, or the given options when none is better.
template <class Camera, class Options>
bool AutoCaptureSetting(Camera& camera, Options& options, const Ondo::ROI& roi) {
    auto_settings::Trial<Options> given;
    std::vector<auto_settings::Trial<Options>> sweep;
    if (!auto_settings::ExposureSweep(camera, options, roi, given, sweep)) return false;
    options = auto_settings::Best(given, sweep).options;
    return true;
}

// Picks a short exposure that saturates nothing and a long one that leaves the least
// surface too dark, then the better of two or three exposures between them (unless the
// given options already do better).
template <class Camera, class Options>
bool AutoHdrCaptureSetting(Camera& camera, Options& options, const Ondo::ROI& roi) {
    using Trial = auto_settings::Trial<Options>;
    Trial given;
    std::vector<Trial> sweep;
    if (!auto_settings::ExposureSweep(camera, options, roi, given, sweep)) return false;

    int32_t shortest = sweep.front().options.exposure_time_3d;
    for (const Trial& trial : sweep)
        if (trial.statistics.saturated_fraction <= 1e-3) shortest = trial.options.exposure_time_3d;
    double least_dark = 1.0;
    for (const Trial& trial : sweep) least_dark = std::min(least_dark, trial.statistics.low_contrast_fraction);
    int32_t longest = sweep.back().options.exposure_time_3d;
    for (auto trial = sweep.rbegin(); trial != sweep.rend(); ++trial)
        if (trial->statistics.low_contrast_fraction <= least_dark + 1e-3) longest = trial->options.exposure_time_3d;
    if (longest <= shortest)
        longest = std::min(static_cast<int32_t>(LimitOf<Options>("exposure_time_3d").high), shortest * 3);
    const auto middle = static_cast<int32_t>(std::lround(std::sqrt(double(shortest) * longest)));

    std::vector<Trial> candidates;
    for (const std::vector<int32_t>& exposures :
         {std::vector<int32_t>{shortest, longest}, std::vector<int32_t>{shortest, middle, longest}}) {
        Trial trial;
        if (!auto_settings::Run(camera, auto_settings::WithHdr(options, exposures), roi, trial)) return false;
        candidates.push_back(trial);
    }
    options = auto_settings::Best(given, candidates).options;
    return true;
}

// Outliers are points with too few neighbours: the radius covers a few pixel spacings
// or a few noise sigmas, the count a quarter of the pixels a flat patch puts inside it.
template <class Camera, class Options>
bool AutoNoiseRemovalSetting(Camera& camera, Options& options) {
    auto_settings::Trial<Options> trial;
    if (!auto_settings::Run(camera, options, Ondo::ROI(), trial)) return false;
    if (trial.statistics.valid_fraction <= 0)
        return Fail(false, Ondo::Error_WrongState, "the camera sees no surface to measure its noise on");
    const FieldLimit distance = LimitOf<Options>("noise_removal_distance");
    const FieldLimit points = LimitOf<Options>("noise_removal_point_number");
    const DeviceModel& device = *camera.device->model;
    const double distance_mm = device.world_from_device.template block<3, 1>(0, 3).norm();
    const double spacing_mm = distance_mm / HandleSettings<Camera>::Sensor(camera).fx;
    const double radius =
        std::clamp(std::max(3.0 * spacing_mm, 4.0 * trial.statistics.mean_depth_noise_mm), 0.1, distance.high);
    const double pixels_inside = 3.14159265358979 * (radius / spacing_mm) * (radius / spacing_mm);
    options.use_auto_noise_removal = false;
    options.noise_removal_distance = std::round(radius * 100.0) / 100.0;
    options.noise_removal_point_number = std::clamp(static_cast<int32_t>(std::lround(0.25 * pixels_inside)),
                                                    static_cast<int32_t>(points.low), static_cast<int32_t>(points.high));
    return true;
}

// Walks the 2D exposure toward a mid-grey image, backing off while pixels clip.
template <class Camera, class Options>
bool Auto2DExposureTime(Camera& camera, Options& options, const Ondo::ROI& roi) {
    constexpr double kTargetGrey = 128.0, kClippedAllowed = 0.005;
    const FieldLimit exposure = LimitOf<Options>("exposure_time_2d");
    auto miss = [&](const TrialStatistics& s) {
        return std::fabs(s.mean_intensity_2d - kTargetGrey) + 1000.0 * std::max(0.0, s.saturated_fraction_2d - kClippedAllowed);
    };
    auto_settings::Trial<Options> best;
    if (!auto_settings::Run(camera, options, roi, best)) return false;
    auto_settings::Trial<Options> trial = best;
    for (int step = 0; step < 8; ++step) {
        const TrialStatistics& seen = trial.statistics;
        const double factor =
            seen.saturated_fraction_2d > kClippedAllowed ? 0.6 : kTargetGrey / std::max(seen.mean_intensity_2d, 1.0);
        Options next = trial.options;
        next.exposure_time_2d = std::clamp(static_cast<int32_t>(std::lround(trial.options.exposure_time_2d * factor)),
                                           static_cast<int32_t>(exposure.low), static_cast<int32_t>(exposure.high));
        if (next.exposure_time_2d == trial.options.exposure_time_2d) break;
        if (!auto_settings::Run(camera, next, roi, trial)) return false;
        if (miss(trial.statistics) < miss(best.statistics)) best = trial;
    }
    options = best.options;
    return true;
}

}  // namespace virt
