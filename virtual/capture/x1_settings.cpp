// Single camera with projector: device settings.
//
// Ranges, temperatures, bandwidth, white balance, stored options and user sets, the
// automatic settings (searches over trial captures), setting files, regions of
// interest and the protective cover. Every call needs an open camera.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/camera.h"
#include "capture/device_settings.h"
#include "capture/x1_options_json.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/faults.h"
#include "core/json_document.h"
#include "data/input_file.h"

namespace virt {
namespace {

using Options = Ondo::X1::CaptureOptions;
using Transform = Ondo::X1::CustomTransformOptions;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// An open camera with the settings its device keeps.
struct Target {
    std::shared_ptr<X1Camera> camera;
    std::shared_ptr<DeviceSettings> settings;
    explicit operator bool() const { return camera != nullptr; }
    const Ondo::DeviceInfo& info() const { return camera->device->model->info; }
    std::string serial() const { return camera->device->model->serial(); }
};

Target OpenTarget(const Ondo::X1& handle) {
    std::shared_ptr<X1Camera> camera = FindOpenX1(handle);
    if (!camera) return {};
    return {camera, SettingsOf(*camera->device->model)};
}

bool NullArgument(const char* what) { return Fail(false, Ondo::Error_InvalidArgument, std::string(what) + " is null"); }

// ---- temperatures ----

float Temperature(const WarmUp& curve, const X1Camera& camera) {
    std::lock_guard<std::mutex> lock(camera.mutex);
    return WarmUpTemperature(curve, camera.opened_at);
}

// ---- white balance ----

constexpr float kBalanceMin = 0.25f, kBalanceMax = 4.0f;

bool NeedsColour(const X1Camera& camera, const Target& target) {
    if (camera.camera.colour) return true;
    return Fail(false, Ondo::Error_NotSupported,
                "white balance needs a colour camera; camera " + std::to_string(camera.camera.id) + " of " +
                    target.serial() + " is monochrome");
}

// Index into balance_ratio (red, green, blue), or -1 with the last error set.
int BalanceChannel(Ondo::BalanceSelector selector) {
    switch (selector) {
        case Ondo::BalanceSelector_Red: return 0;
        case Ondo::BalanceSelector_Green: return 1;
        case Ondo::BalanceSelector_Blue: return 2;
        default:
            SetError(Ondo::Error_InvalidArgument, "balance selector %d is not Red (1), Green (2) or Blue (3)",
                     static_cast<int>(selector));
            return -1;
    }
}

std::string BalanceProblem(double ratio) {
    if (ratio >= kBalanceMin && ratio <= kBalanceMax) return {};
    char text[96];
    std::snprintf(text, sizeof text, "balance ratio %g is outside %g..%g", ratio, kBalanceMin, kBalanceMax);
    return text;
}

// ---- bandwidth ----

std::string BandwidthProblem(const Target& target, double fraction) {
    return BandwidthProblem(*target.camera->device->model, fraction);
}

// ---- automatic settings ----

// How good a trial looks: points gained, saturation punished harder than darkness.
double Score(const TrialStatistics& statistics) {
    return statistics.valid_fraction - 3.0 * statistics.saturated_fraction;
}

struct Trial {
    Options options;
    TrialStatistics statistics;
};

bool RunTrial(X1Camera& camera, const Options& options, const Ondo::ROI& roi, Trial& trial) {
    if (const std::string cover = CoverProblem(*camera.device->model); !cover.empty()) return Fail(false, Ondo::Error_WrongState, cover);
    std::string error;
    trial.options = options;
    if (TrialCapture(camera, options, roi, trial.statistics, error)) return true;
    return Fail(false, Ondo::Error_InvalidArgument, error);
}

// Exposure times a search tries: roughly even steps on a log scale over the limits.
std::vector<int32_t> ExposureLadder() {
    const CaptureLimits& limits = Limits();
    std::vector<int32_t> ladder;
    for (double exposure = limits.exposure_min_ms; exposure < limits.exposure_max_ms; exposure *= 1.5)
        ladder.push_back(static_cast<int32_t>(std::lround(exposure)));
    ladder.push_back(limits.exposure_max_ms);
    ladder.erase(std::unique(ladder.begin(), ladder.end()), ladder.end());
    return ladder;
}

// Single exposures along the ladder, from the given options.
bool ExposureSweep(X1Camera& camera, const Options& given, const Ondo::ROI& roi, std::vector<Trial>& sweep) {
    for (int32_t exposure : ExposureLadder()) {
        Options candidate = given;
        candidate.exposure_time_3d = exposure;
        candidate.hdr_exposure_times = 0;
        Trial trial;
        if (!RunTrial(camera, candidate, roi, trial)) return false;
        sweep.push_back(trial);
    }
    return true;
}

// The best of the candidates, the given options winning ties (never worse than given).
const Trial& Best(const Trial& given, const std::vector<Trial>& candidates) {
    const Trial* best = &given;
    for (const Trial& candidate : candidates)
        if (Score(candidate.statistics) > Score(best->statistics) + 1e-9) best = &candidate;
    return *best;
}

Options WithHdr(const Options& base, const std::vector<int32_t>& exposures) {
    Options options = base;
    options.hdr_exposure_times = static_cast<int32_t>(exposures.size());
    for (size_t slot = 0; slot < exposures.size(); ++slot) {
        options.hdr_exposure_time_content[slot] = exposures[slot];
        options.hdr_projector_brightness_content[slot] = base.projector_brightness;
    }
    return options;
}

// ---- settings files ----

constexpr const char* kSettingsFormat = "ondo-x1-settings";
constexpr int kSettingsVersion = 1;
constexpr uint64_t kSettingsFileMax = 1 << 20;

constexpr const char* kCoordinateNames[] = {"Disabled", "Camera", "CaliBoard"};

json TransformToJson(const Transform& transform) {
    const int select = static_cast<int>(transform.coordinate_select);
    json object = {{"transform", transform.transform}};
    if (select >= 0 && select < static_cast<int>(std::size(kCoordinateNames)))
        object["coordinate_select"] = kCoordinateNames[select];
    else
        object["coordinate_select"] = select;
    return object;
}

// The parts of a settings file, all checked before any is applied.
struct SettingsFile {
    Options options;
    Transform transform;
    bool has_bandwidth = false;
    float bandwidth = 1.0f;
    bool has_balance = false;
    float balance[3] = {1.0f, 1.0f, 1.0f};
};

bool Bad(std::string& error, const std::string& field, const std::string& why) {
    error = field + ": " + why;
    return false;
}

bool ReadTransform(const json& j, Transform& transform, std::string& error) {
    const std::string path = "custom_transformation";
    if (!j.is_object()) return Bad(error, path, "expected an object");
    for (const auto& item : j.items())
        if (item.key() != "coordinate_select" && item.key() != "transform")
            return Bad(error, path + "." + DescribeKey(item.key()), "unknown field");
    if (const auto select = j.find("coordinate_select"); select != j.end()) {
        int value = -1;
        for (int i = 0; i < static_cast<int>(std::size(kCoordinateNames)); ++i)
            if (*select == kCoordinateNames[i]) value = i;
        if (value < 0) return Bad(error, path + ".coordinate_select", DescribeJson(*select) + " is not Disabled, Camera or CaliBoard");
        transform.coordinate_select = static_cast<Transform::CoordinateSelect>(value);
    }
    if (const auto matrix = j.find("transform"); matrix != j.end()) {
        if (!matrix->is_array() || matrix->size() != 16) return Bad(error, path + ".transform", "expected 16 numbers");
        for (size_t i = 0; i < 16; ++i) {
            const json& value = (*matrix)[i];
            if (!value.is_number() || !std::isfinite(value.get<double>()))
                return Bad(error, path + ".transform[" + std::to_string(i) + "]", "expected a finite number");
            transform.transform[i] = value.get<double>();
        }
    }
    if (const std::string problem = CustomTransformProblem(transform); !problem.empty()) return Bad(error, path, problem);
    return true;
}

bool ReadSettings(const json& document, const Target& target, SettingsFile& file, std::string& error) {
    if (!document.is_object()) return Bad(error, "(document)", "expected a JSON object");
    const char* known[] = {"format", "version", "device", "capture_options", "custom_transformation",
                           "bandwidth", "balance_ratio"};
    for (const auto& item : document.items())
        if (std::find(std::begin(known), std::end(known), item.key()) == std::end(known))
            return Bad(error, DescribeKey(item.key()), "unknown field");
    if (document.value("format", json()) != kSettingsFormat)
        return Bad(error, "format", std::string("expected \"") + kSettingsFormat + "\"");
    if (document.value("version", json()) != kSettingsVersion)
        return Bad(error, "version", "expected " + std::to_string(kSettingsVersion));

    const auto options = document.find("capture_options");
    if (options == document.end()) return Bad(error, "capture_options", "missing");
    if (!X1OptionsFromJson(*options, "capture_options", file.options, error)) return false;
    if (const std::string problem = CaptureOptionsProblem(*target.camera, file.options); !problem.empty())
        return Bad(error, "capture_options", problem);

    if (const auto transform = document.find("custom_transformation"); transform != document.end())
        if (!ReadTransform(*transform, file.transform, error)) return false;

    if (const auto bandwidth = document.find("bandwidth"); bandwidth != document.end()) {
        if (!bandwidth->is_number()) return Bad(error, "bandwidth", "expected a number");
        if (const std::string problem = BandwidthProblem(target, bandwidth->get<double>()); !problem.empty())
            return Bad(error, "bandwidth", problem);
        file.has_bandwidth = true;
        file.bandwidth = bandwidth->get<float>();
    }

    if (const auto balance = document.find("balance_ratio"); balance != document.end()) {
        if (!target.camera->camera.colour) return Bad(error, "balance_ratio", "this camera is monochrome");
        if (!balance->is_object()) return Bad(error, "balance_ratio", "expected an object");
        const char* channels[] = {"red", "green", "blue"};
        for (const auto& item : balance->items())
            if (std::find(std::begin(channels), std::end(channels), item.key()) == std::end(channels))
                return Bad(error, "balance_ratio." + DescribeKey(item.key()), "unknown field");
        for (int c = 0; c < 3; ++c) {
            const std::string path = std::string("balance_ratio.") + channels[c];
            const auto value = balance->find(channels[c]);
            if (value == balance->end()) continue;
            if (!value->is_number()) return Bad(error, path, "expected a number");
            if (const std::string problem = BalanceProblem(value->get<double>()); !problem.empty())
                return Bad(error, path, problem);
            file.balance[c] = value->get<float>();
        }
        file.has_balance = true;
    }
    return true;
}

}  // namespace
}  // namespace virt

namespace Ondo {

using virt::Fail;

bool X1::SetBandwidth(float fraction) const try {
    OV_ENTER(bool, "Ondo::X1::SetBandwidth", fraction);
    const virt::Target target = virt::OpenTarget(*this);
    return target && virt::SetBandwidth(*target.camera->device->model, *target.settings, fraction);
} OV_CATCH(false)

bool X1::GetProjectorTemperature(float& celsius) const try {
    OV_ENTER(bool, "Ondo::X1::GetProjectorTemperature", celsius);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target) return false;
    celsius = virt::Temperature(virt::kProjectorWarmUp, *target.camera);
    return true;
} OV_CATCH(false)

bool X1::GetExposureTimeRange(int32_t* min_ms, int32_t* max_ms) const try {
    OV_ENTER(bool, "Ondo::X1::GetExposureTimeRange", min_ms, max_ms);
    return virt::OpenTarget(*this) &&
           virt::WriteRange(min_ms, max_ms, virt::Limits().exposure_min_ms, virt::Limits().exposure_max_ms, "exposure");
} OV_CATCH(false)

bool X1::GetGainRange(float* min_db, float* max_db) const try {
    OV_ENTER(bool, "Ondo::X1::GetGainRange", min_db, max_db);
    return virt::OpenTarget(*this) &&
           virt::WriteRange(min_db, max_db, virt::Limits().gain_min_db, virt::Limits().gain_max_db, "gain");
} OV_CATCH(false)

bool X1::GetGammaRange(float* min, float* max) const try {
    OV_ENTER(bool, "Ondo::X1::GetGammaRange", min, max);
    return virt::OpenTarget(*this) &&
           virt::WriteRange(min, max, virt::Limits().gamma_min, virt::Limits().gamma_max, "gamma");
} OV_CATCH(false)

bool X1::GetCameraTemperature(CameraTempSelector selector, float& celsius) const try {
    OV_ENTER(bool, "Ondo::X1::GetCameraTemperature", selector, celsius);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target) return false;
    const int index = static_cast<int>(selector);
    if (index < 0 || index >= static_cast<int>(std::size(virt::kCameraWarmUp)))
        return Fail(false, Error_InvalidArgument, "temperature selector " + std::to_string(index) + " is not 0..5");
    celsius = virt::Temperature(virt::kCameraWarmUp[index], *target.camera);
    return true;
} OV_CATCH(false)

bool X1::SetBalanceRatio(BalanceSelector selector, float ratio) const try {
    OV_ENTER(bool, "Ondo::X1::SetBalanceRatio", selector, ratio);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target || !virt::NeedsColour(*target.camera, target)) return false;
    const int channel = virt::BalanceChannel(selector);
    if (channel < 0) return false;
    if (const std::string problem = virt::BalanceProblem(ratio); !problem.empty())
        return Fail(false, Error_InvalidArgument, problem);
    std::lock_guard<std::mutex> lock(target.camera->mutex);
    target.camera->balance_ratio[channel] = ratio;
    return true;
} OV_CATCH(false)

bool X1::GetBalanceRatio(BalanceSelector selector, float* ratio) const try {
    OV_ENTER(bool, "Ondo::X1::GetBalanceRatio", selector, ratio);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target || !virt::NeedsColour(*target.camera, target)) return false;
    const int channel = virt::BalanceChannel(selector);
    if (channel < 0) return false;
    if (!ratio) return virt::NullArgument("the balance ratio output");
    std::lock_guard<std::mutex> lock(target.camera->mutex);
    *ratio = target.camera->balance_ratio[channel];
    return true;
} OV_CATCH(false)

bool X1::GetBalanceRange(BalanceSelector selector, float* min, float* max) const try {
    OV_ENTER(bool, "Ondo::X1::GetBalanceRange", selector, min, max);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target || !virt::NeedsColour(*target.camera, target)) return false;
    if (virt::BalanceChannel(selector) < 0) return false;
    if (!min || !max) return virt::NullArgument("a balance range output");
    *min = virt::kBalanceMin;
    *max = virt::kBalanceMax;
    return true;
} OV_CATCH(false)

// Grey world: captures 2D images and scales red and blue until their means over the
// region match green. The last image stays the camera's image.
bool X1::AutoWhiteBalance(int32_t iterations, const CaptureOptions& options, const ROI& roi) const try {
    OV_ENTER(bool, "Ondo::X1::AutoWhiteBalance", iterations, options, roi);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target || !virt::NeedsColour(*target.camera, target)) return false;
    constexpr int32_t kMaxIterations = 20;
    if (iterations < 1 || iterations > kMaxIterations)
        return Fail(false, Error_InvalidArgument,
                    "white balance iterations " + std::to_string(iterations) + " is outside 1.." +
                        std::to_string(kMaxIterations));
    if (const std::string problem = virt::RoiProblem(target.camera->camera, roi); !problem.empty())
        return Fail(false, Error_InvalidArgument, problem);
    const ROI region = virt::EffectiveRoi(target.camera->camera, roi);

    for (int32_t round = 0; round < iterations; ++round) {
        if (!Capture2D(options)) return false;
        const Image image = GetImage();
        const uint8_t* pixels = image.GetDataPtr();
        const Size size = image.GetSize();
        if (!pixels || image.GetType() != ImageType::BGR8 || size.width < region.x + region.width ||
            size.height < region.y + region.height)
            return Fail(false, Error_Device, "the colour camera gave no image to balance");
        double sums[3] = {0, 0, 0};  // blue, green, red as stored
        long count = 0;
        for (int32_t y = region.y; y < region.y + region.height; ++y) {
            const uint8_t* row = pixels + (static_cast<size_t>(y) * size.width + region.x) * 3;
            for (int32_t x = 0; x < region.width; ++x, row += 3) {
                if (row[0] == 255 || row[1] == 255 || row[2] == 255) continue;  // clipped
                for (int c = 0; c < 3; ++c) sums[c] += row[c];
                ++count;
            }
        }
        if (count == 0 || sums[0] <= 0 || sums[2] <= 0)
            return Fail(false, Error_InvalidArgument, "the region has no unclipped lit pixels to balance on");
        std::lock_guard<std::mutex> lock(target.camera->mutex);
        float* ratio = target.camera->balance_ratio;
        ratio[0] = std::clamp(static_cast<float>(ratio[0] * sums[1] / sums[2]), virt::kBalanceMin, virt::kBalanceMax);
        ratio[2] = std::clamp(static_cast<float>(ratio[2] * sums[1] / sums[0]), virt::kBalanceMin, virt::kBalanceMax);
    }
    return true;
} OV_CATCH(false)

bool X1::SaveCaptureOptionParameters(const CaptureOptions& options) const try {
    OV_ENTER(bool, "Ondo::X1::SaveCaptureOptionParameters", options);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target) return false;
    if (const std::string problem = virt::CaptureOptionsProblem(*target.camera, options); !problem.empty())
        return Fail(false, Error_InvalidArgument, problem);
    std::lock_guard<std::mutex> settings_lock(target.settings->mutex);
    const int index = target.settings->current_user_set;
    if (index < virt::DeviceSettings::kFirstWritableSet)
        return Fail(false, Error_WrongState,
                    "user set 0 (Default) is read-only; choose user set 1 to " +
                        std::to_string(virt::DeviceSettings::kUserSets - 1) + " with SetCurrentUserSet first");
    target.settings->user_sets[index].options = options;
    std::lock_guard<std::mutex> lock(target.camera->mutex);
    target.camera->current_options = options;
    return true;
} OV_CATCH(false)

bool X1::LoadCaptureOptionParameters(CaptureOptions& options) const try {
    OV_ENTER(bool, "Ondo::X1::LoadCaptureOptionParameters", options);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target) return false;
    std::lock_guard<std::mutex> settings_lock(target.settings->mutex);
    options = target.settings->user_sets[target.settings->current_user_set].options;
    std::lock_guard<std::mutex> lock(target.camera->mutex);
    target.camera->current_options = options;
    return true;
} OV_CATCH(false)

bool X1::GetAutoCaptureSetting(CaptureOptions& options, const ROI& roi) const try {
    OV_ENTER(bool, "Ondo::X1::GetAutoCaptureSetting", options, roi);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target) return false;
    virt::Trial given;
    std::vector<virt::Trial> sweep;
    if (!virt::RunTrial(*target.camera, options, roi, given) || !virt::ExposureSweep(*target.camera, options, roi, sweep))
        return false;
    options = virt::Best(given, sweep).options;
    return true;
} OV_CATCH(false)

// Picks a short exposure that saturates nothing and a long one that leaves the least
// surface too dark, then the better of two or three exposures between them (unless the
// given options already do better).
bool X1::GetAutoHdrCaptureSetting(CaptureOptions& options, const ROI& roi) const try {
    OV_ENTER(bool, "Ondo::X1::GetAutoHdrCaptureSetting", options, roi);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target) return false;
    virt::Trial given;
    std::vector<virt::Trial> sweep;
    if (!virt::RunTrial(*target.camera, options, roi, given) || !virt::ExposureSweep(*target.camera, options, roi, sweep))
        return false;

    int32_t shortest = sweep.front().options.exposure_time_3d;
    for (const virt::Trial& trial : sweep)
        if (trial.statistics.saturated_fraction <= 1e-3) shortest = trial.options.exposure_time_3d;
    double least_dark = 1.0;
    for (const virt::Trial& trial : sweep) least_dark = std::min(least_dark, trial.statistics.low_contrast_fraction);
    int32_t longest = sweep.back().options.exposure_time_3d;
    for (auto trial = sweep.rbegin(); trial != sweep.rend(); ++trial)
        if (trial->statistics.low_contrast_fraction <= least_dark + 1e-3) longest = trial->options.exposure_time_3d;
    if (longest <= shortest) longest = std::min(virt::Limits().exposure_max_ms, shortest * 3);
    const auto middle = static_cast<int32_t>(std::lround(std::sqrt(double(shortest) * longest)));

    std::vector<virt::Trial> candidates;
    for (const std::vector<int32_t>& exposures :
         {std::vector<int32_t>{shortest, longest}, std::vector<int32_t>{shortest, middle, longest}}) {
        virt::Trial trial;
        if (!virt::RunTrial(*target.camera, virt::WithHdr(options, exposures), roi, trial)) return false;
        candidates.push_back(trial);
    }
    options = virt::Best(given, candidates).options;
    return true;
} OV_CATCH(false)

// Outliers are points with too few neighbours: the radius covers a few pixel spacings
// or a few noise sigmas, the count a quarter of the pixels a flat patch puts inside it.
bool X1::GetAutoNoiseRemovalSetting(CaptureOptions& options) const try {
    OV_ENTER(bool, "Ondo::X1::GetAutoNoiseRemovalSetting", options);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target) return false;
    virt::Trial trial;
    if (!virt::RunTrial(*target.camera, options, ROI(), trial)) return false;
    if (trial.statistics.valid_fraction <= 0)
        return Fail(false, Error_WrongState, "the camera sees no surface to measure its noise on");
    const virt::CaptureLimits& limits = virt::Limits();
    const virt::DeviceModel& device = *target.camera->device->model;
    const double distance_mm = device.world_from_device.block<3, 1>(0, 3).norm();
    const double spacing_mm = distance_mm / target.camera->camera.fx;
    const double radius = std::clamp(std::max(3.0 * spacing_mm, 4.0 * trial.statistics.mean_depth_noise_mm), 0.1,
                                     limits.noise_removal_distance_max_mm);
    const double pixels_inside = 3.14159265358979 * (radius / spacing_mm) * (radius / spacing_mm);
    options.use_auto_noise_removal = false;
    options.noise_removal_distance = std::round(radius * 100.0) / 100.0;
    options.noise_removal_point_number = std::clamp(static_cast<int32_t>(std::lround(0.25 * pixels_inside)),
                                                    limits.noise_removal_points_min, limits.noise_removal_points_max);
    return true;
} OV_CATCH(false)

bool X1::LoadSettingFromFile(const char* path) const try {
    OV_ENTER(bool, "Ondo::X1::LoadSettingFromFile", path);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target) return false;
    if (!path) return virt::NullArgument("the settings file path");
    std::string text;
    {
        virt::InputFile input(path);
        if (!input.Open() || !input.ReadAll(text, virt::kSettingsFileMax, "settings file")) return false;
    }
    virt::json document;
    std::string error;
    if (!virt::ParseJsonDocument(text, document, error))
        return Fail(false, Error_File, std::string(path) + ": not JSON: " + error);
    virt::SettingsFile file;
    {
        std::lock_guard<std::mutex> lock(target.camera->mutex);
        file.transform = target.camera->custom_transform;
        std::copy(std::begin(target.camera->balance_ratio), std::end(target.camera->balance_ratio), file.balance);
    }
    if (!virt::ReadSettings(document, target, file, error)) return Fail(false, Error_File, std::string(path) + ": " + error);

    std::lock_guard<std::mutex> settings_lock(target.settings->mutex);
    if (file.has_bandwidth) target.settings->bandwidth = file.bandwidth;
    std::lock_guard<std::mutex> lock(target.camera->mutex);
    target.camera->current_options = file.options;
    target.camera->custom_transform = file.transform;
    if (file.has_balance) std::copy(std::begin(file.balance), std::end(file.balance), target.camera->balance_ratio);
    return true;
} OV_CATCH(false)

bool X1::SaveSettingToFile(const char* path) const try {
    OV_ENTER(bool, "Ondo::X1::SaveSettingToFile", path);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target) return false;
    if (!path) return virt::NullArgument("the settings file path");
    virt::json document = {
        {"format", virt::kSettingsFormat},
        {"version", virt::kSettingsVersion},
        {"device", {{"name", target.camera->device->model->name()}, {"serial", target.serial()},
                    {"camera", static_cast<int>(target.camera->camera.id)}}},
    };
    if (target.info().type == PortType_GIGE) {
        std::lock_guard<std::mutex> lock(target.settings->mutex);
        document["bandwidth"] = target.settings->bandwidth;
    }
    {
        std::lock_guard<std::mutex> lock(target.camera->mutex);
        document["capture_options"] = virt::X1OptionsToJson(target.camera->current_options);
        document["custom_transformation"] = virt::TransformToJson(target.camera->custom_transform);
        if (target.camera->camera.colour) {
            const float* ratio = target.camera->balance_ratio;
            document["balance_ratio"] = {{"red", ratio[0]}, {"green", ratio[1]}, {"blue", ratio[2]}};
        }
    }
    virt::AtomicFile file(path);
    return file.Open() && file.Write(document.dump(2) + "\n") && file.Commit();
} OV_CATCH(false)

bool X1::CheckRoi(ROI roi) const try {
    OV_ENTER(bool, "Ondo::X1::CheckRoi", roi);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target) return false;
    if (const std::string problem = virt::RoiProblem(target.camera->camera, roi); !problem.empty())
        return Fail(false, Error_InvalidArgument, problem);
    return true;
} OV_CATCH(false)

ROI X1::AutoAdjustRoi(ROI roi) const try {
    OV_ENTER(ROI, "Ondo::X1::AutoAdjustRoi", roi);
    const virt::Target target = virt::OpenTarget(*this);
    return target ? virt::NearestRoi(target.camera->camera, roi) : roi;
} OV_CATCH(ROI())

bool X1::GetRoiRange(ROIRange& range) const try {
    OV_ENTER(bool, "Ondo::X1::GetRoiRange", range);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target) return false;
    range = virt::RoiRangeOf(target.camera->camera);
    return true;
} OV_CATCH(false)

}  // namespace Ondo

namespace virt {
namespace {

bool MoveX1Cover(const Ondo::X1& handle, int direction, bool wait) {
    const Target target = OpenTarget(handle);
    return target && MoveCover(*target.camera->device->model, *target.settings, direction, wait);
}

}  // namespace
}  // namespace virt

namespace Ondo {

bool X1::OpenProtectiveCover() const try {
    OV_ENTER(bool, "Ondo::X1::OpenProtectiveCover");
    return virt::MoveX1Cover(*this, +1, true);
} OV_CATCH(false)

bool X1::CloseProtectiveCover() const try {
    OV_ENTER(bool, "Ondo::X1::CloseProtectiveCover");
    return virt::MoveX1Cover(*this, -1, true);
} OV_CATCH(false)

// Homing: the cover runs to its closed end stop from wherever it is.
bool X1::ResetProtectiveCover() const try {
    OV_ENTER(bool, "Ondo::X1::ResetProtectiveCover");
    return virt::MoveX1Cover(*this, -1, true);
} OV_CATCH(false)

bool X1::OpenProtectiveCoverAsync() const try {
    OV_ENTER(bool, "Ondo::X1::OpenProtectiveCoverAsync");
    return virt::MoveX1Cover(*this, +1, false);
} OV_CATCH(false)

bool X1::CloseProtectiveCoverAsync() const try {
    OV_ENTER(bool, "Ondo::X1::CloseProtectiveCoverAsync");
    return virt::MoveX1Cover(*this, -1, false);
} OV_CATCH(false)

bool X1::GetProtectiveCoverStatus(ProtectiveCoverStatus& status) const try {
    OV_ENTER(bool, "Ondo::X1::GetProtectiveCoverStatus", status);
    const virt::Target target = virt::OpenTarget(*this);
    return target && virt::CoverStatus(*target.camera->device->model, *target.settings, status);
} OV_CATCH(false)

// Walks the 2D exposure toward a mid-grey image, backing off while pixels clip.
bool X1::GetAuto2DExposureTime(CaptureOptions& options, const ROI& roi) const try {
    OV_ENTER(bool, "Ondo::X1::GetAuto2DExposureTime", options, roi);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target) return false;
    constexpr double kTargetGrey = 128.0, kClippedAllowed = 0.005;
    const virt::CaptureLimits& limits = virt::Limits();
    auto miss = [&](const virt::TrialStatistics& s) {
        return std::fabs(s.mean_intensity_2d - kTargetGrey) + 1000.0 * std::max(0.0, s.saturated_fraction_2d - kClippedAllowed);
    };
    virt::Trial best;
    if (!virt::RunTrial(*target.camera, options, roi, best)) return false;
    virt::Trial trial = best;
    for (int step = 0; step < 8; ++step) {
        const virt::TrialStatistics& seen = trial.statistics;
        const double factor = seen.saturated_fraction_2d > kClippedAllowed ? 0.6
                                                                           : kTargetGrey / std::max(seen.mean_intensity_2d, 1.0);
        CaptureOptions next = trial.options;
        next.exposure_time_2d = std::clamp(static_cast<int32_t>(std::lround(trial.options.exposure_time_2d * factor)),
                                           limits.exposure_min_ms, limits.exposure_max_ms);
        if (next.exposure_time_2d == trial.options.exposure_time_2d) break;
        if (!virt::RunTrial(*target.camera, next, roi, trial)) return false;
        if (miss(trial.statistics) < miss(best.statistics)) best = trial;
    }
    options = best.options;
    return true;
} OV_CATCH(false)

bool X1::SetCurrentUserSet(const int& index) const try {
    OV_ENTER(bool, "Ondo::X1::SetCurrentUserSet", index);
    const virt::Target target = virt::OpenTarget(*this);
    if (!target || !virt::UserSetIndex(index)) return false;
    std::lock_guard<std::mutex> settings_lock(target.settings->mutex);
    target.settings->current_user_set = index;
    std::lock_guard<std::mutex> lock(target.camera->mutex);
    target.camera->current_options = target.settings->user_sets[index].options;
    return true;
} OV_CATCH(false)

bool X1::GetCurrentUserSet(int& index) const try {
    OV_ENTER(bool, "Ondo::X1::GetCurrentUserSet", index);
    const virt::Target target = virt::OpenTarget(*this);
    return target && virt::CurrentUserSet(*target.settings, index);
} OV_CATCH(false)

bool X1::SetUserSetName(const int& index, const char* name) const try {
    OV_ENTER(bool, "Ondo::X1::SetUserSetName", index, name);
    const virt::Target target = virt::OpenTarget(*this);
    return target && virt::NameUserSet(*target.settings, index, name);
} OV_CATCH(false)

bool X1::GetUserSetName(const int& index, char* name) const try {
    OV_ENTER(bool, "Ondo::X1::GetUserSetName", index, name);
    const virt::Target target = virt::OpenTarget(*this);
    return target && virt::UserSetName(*target.settings, index, name);
} OV_CATCH(false)

}  // namespace Ondo
