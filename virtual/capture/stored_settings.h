// Capture options kept by the device (stored options, user sets) and setting files, the
// same for X1 and X2 handles. Each handle type describes itself in a HandleSettings
// specialisation (its sensor is the camera whose pixels the point map has); everything
// else here is shared.
//
// A setting file is one JSON object: format and version, the device it was saved from,
// the capture options (every field of the option table), the custom transformation,
// the bandwidth on GigE devices and the white-balance ratios of a colour camera. It is
// read and checked whole before anything is applied.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "Ondo.h"
#include "capture/camera.h"
#include "capture/device_settings.h"
#include "capture/dual_camera.h"
#include "capture/options_json.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/json_document.h"
#include "data/input_file.h"

namespace virt {

// Left undefined, so using these templates with a handle type that has no specialisation fails to
// compile.
template <class Camera>
struct HandleSettings;

// One camera plays both parts here: its pixels carry the point map, and it is also the colour
// camera when it has colour.
template <>
struct HandleSettings<X1Camera> {
    using Options = Ondo::X1::CaptureOptions;
    using Transform = Ondo::X1::CustomTransformOptions;
    // Written by SaveSettingsFile and compared exactly by Read, so a file from the other handle
    // type is refused.
    static constexpr const char* kFormat = "ondo-x1-settings";
    // The position in this list is the value of the coordinate_select enum: one function indexes
    // by it and the other casts the index back. Keep the order in step with the enum.
    static constexpr const char* kCoordinateNames[] = {"Disabled", "Camera", "CaliBoard"};
    static const CameraModel& Sensor(const X1Camera& camera) { return camera.camera; }
    // Null means no white balance: the ratios are then left out when saving, and a file that holds
    // them is refused.
    static const CameraModel* Colour(const X1Camera& camera) { return camera.camera.colour ? &camera.camera : nullptr; }
    static nlohmann::json Cameras(const X1Camera& camera) { return static_cast<int>(camera.camera.id); }
};

template <>
struct HandleSettings<X2Camera> {
    using Options = Ondo::X2::CaptureOptions;
    using Transform = Ondo::X2::CustomTransformOptions;
    static constexpr const char* kFormat = "ondo-x2-settings";
    // The same name can have another position than for X1 ("CaliBoard" is 3 here and 2 there),
    // which is why files store names and not numbers.
    static constexpr const char* kCoordinateNames[] = {"Disabled", "CameraLeft", "CameraRight", "CaliBoard", "CameraExtra"};
    static const CameraModel& Sensor(const X2Camera& camera) { return camera.left; }
    // The extra camera, when the device has one in colour: the stereo pair is monochrome.
    static const CameraModel* Colour(const X2Camera& camera) {
        const CameraModel* extra = camera.device->model->Camera(Ondo::CameraID_Extra);
        return extra && extra->colour ? extra : nullptr;
    }
    static nlohmann::json Cameras(const X2Camera& camera) {
        // Two integers in braces become a JSON array, whereas an X1 file holds a single number.
        return {static_cast<int>(camera.left.id), static_cast<int>(camera.right.id)};
    }
};

// The options of a user set that a handle of this kind stores and loads.
inline Ondo::X1::CaptureOptions& StoredOptions(UserSet& set, const Ondo::X1::CaptureOptions&) { return set.x1_options; }
// The second argument is unused and just picks the overload by its type. The result refers into
// the set itself, so hold settings.mutex for as long as it is used.
inline Ondo::X2::CaptureOptions& StoredOptions(UserSet& set, const Ondo::X2::CaptureOptions&) { return set.x2_options; }

// SaveCaptureOptionParameters: into the current user set, and what Capture() uses.
template <class Camera, class Options>
bool SaveStoredOptions(Camera& camera, DeviceSettings& settings, const Options& options) {
    // Checked before any lock or write, so refused options leave both the user set and the camera
    // as they were.
    if (const std::string problem = CaptureOptionsProblem(camera, options); !problem.empty())
        return Fail(false, Ondo::Error_InvalidArgument, problem);
    // The order is settings.mutex first, then camera.mutex, as everywhere here that holds both;
    // taking them the other way round could deadlock. Both stay held to the end, so the stored and
    // the current options change together.
    std::lock_guard<std::mutex> settings_lock(settings.mutex);
    const int index = settings.current_user_set;
    if (index < DeviceSettings::kFirstWritableSet)
        return Fail(false, Ondo::Error_WrongState,
                    "user set 0 (Default) is read-only; choose user set 1 to " +
                        std::to_string(DeviceSettings::kUserSets - 1) + " with SetCurrentUserSet first");
    StoredOptions(settings.user_sets[index], options) = options;
    std::lock_guard<std::mutex> lock(camera.mutex);
    camera.current_options = options;
    return true;
}

// LoadCaptureOptionParameters: the current user set's options, which Capture() then uses.
template <class Camera, class Options>
bool LoadStoredOptions(Camera& camera, DeviceSettings& settings, Options& options) {
    std::lock_guard<std::mutex> settings_lock(settings.mutex);
    // The argument options picks the overload and then receives the result. Sets that cannot be
    // written can still be loaded, so there is no check against kFirstWritableSet.
    options = StoredOptions(settings.user_sets[settings.current_user_set], options);
    std::lock_guard<std::mutex> lock(camera.mutex);
    camera.current_options = options;
    return true;
}

// Switching sets also replaces the options in use, so unsaved changes in camera.current_options
// are lost.
template <class Camera>
bool SelectUserSet(Camera& camera, DeviceSettings& settings, int index) {
    // A refused index returns before the locks, with the selection and the options unchanged.
    if (!UserSetIndex(index)) return false;
    std::lock_guard<std::mutex> settings_lock(settings.mutex);
    settings.current_user_set = index;
    std::lock_guard<std::mutex> lock(camera.mutex);
    // The current options are passed for their type alone, then overwritten.
    camera.current_options = StoredOptions(settings.user_sets[index], camera.current_options);
    return true;
}

// White-balance ratios, red, green and blue gains of a colour camera.
constexpr float kBalanceMin = 0.25f, kBalanceMax = 4.0f;
// An empty string means the ratio is fine, and both limits are allowed. NaN fails both comparisons
// and so counts as outside. The argument is a double so that a value just above 4 is refused
// before narrowing to float could round it down to 4.
inline std::string BalanceProblem(double ratio) {
    if (ratio >= kBalanceMin && ratio <= kBalanceMax) return {};
    char text[96];
    std::snprintf(text, sizeof text, "balance ratio %g is outside %g..%g", ratio, kBalanceMin, kBalanceMax);
    return text;
}

namespace settings_file {

using json = nlohmann::json;
// Read accepts exactly this number, so raising it makes files saved before unreadable unless Read
// learns the old form too.
constexpr int kVersion = 1;
// 1 << 20 is 1048576 bytes, the limit given to ReadAll.
constexpr uint64_t kMaxBytes = 1 << 20;

// Returns false so that a check can report and leave in one statement. LoadSettingsFile puts the
// path in front, giving messages of the form path: field: reason.
inline bool Bad(std::string& error, const std::string& field, const std::string& why) {
    error = field + ": " + why;
    return false;
}

template <class Camera>
json TransformToJson(const typename HandleSettings<Camera>::Transform& transform) {
    const auto& names = HandleSettings<Camera>::kCoordinateNames;
    const int select = static_cast<int>(transform.coordinate_select);
    json object = {{"transform", transform.transform}};
    // A value without a name is written as a plain number, so the list is not indexed outside its
    // bounds.
    if (select >= 0 && select < static_cast<int>(std::size(names)))
        object["coordinate_select"] = names[select];
    else
        object["coordinate_select"] = select;
    return object;
}

// Fields missing from j keep the value transform came with, so the caller fills it first. A
// failure can leave it half changed, so pass a scratch copy and not the camera's own.
template <class Camera>
bool ReadTransform(const json& j, typename HandleSettings<Camera>::Transform& transform, std::string& error) {
    using Transform = typename HandleSettings<Camera>::Transform;
    const auto& names = HandleSettings<Camera>::kCoordinateNames;
    const std::string path = "custom_transformation";
    if (!j.is_object()) return Bad(error, path, "expected an object");
    // Without this a misspelt field would look like a missing one, and the old value would stay
    // without a word.
    for (const auto& item : j.items())
        if (item.key() != "coordinate_select" && item.key() != "transform")
            return Bad(error, path + "." + DescribeKey(item.key()), "unknown field");
    if (const auto select = j.find("coordinate_select"); select != j.end()) {
        int value = -1;
        std::string known;
        for (int i = 0; i < static_cast<int>(std::size(names)); ++i) {
            // A JSON value that is not a string equals none of the names, so a number or null ends
            // in the error below.
            if (*select == names[i]) value = i;
            // Builds the list for the message while searching: for X1 it reads "Disabled, Camera
            // or CaliBoard".
            known += std::string(i == 0 ? "" : i + 1 == static_cast<int>(std::size(names)) ? " or " : ", ") + names[i];
        }
        if (value < 0) return Bad(error, path + ".coordinate_select", DescribeJson(*select) + " is not " + known);
        transform.coordinate_select = static_cast<typename Transform::CoordinateSelect>(value);
    }
    if (const auto matrix = j.find("transform"); matrix != j.end()) {
        if (!matrix->is_array() || matrix->size() != 16) return Bad(error, path + ".transform", "expected 16 numbers");
        for (size_t i = 0; i < 16; ++i) {
            const json& value = (*matrix)[i];
            // The type comes first because get<double> throws on a string; the short circuit keeps
            // it from being called.
            if (!value.is_number() || !std::isfinite(value.get<double>()))
                return Bad(error, path + ".transform[" + std::to_string(i) + "]", "expected a finite number");
            transform.transform[i] = value.get<double>();
        }
    }
    // Runs on the merged result, so a matrix from the file is also checked together with a
    // selection kept from the camera.
    if (const std::string problem = CustomTransformProblem(transform); !problem.empty()) return Bad(error, path, problem);
    return true;
}

// The parts of a settings file, all checked before any is applied.
template <class Camera>
struct Contents {
    // Has no fallback from the camera, unlike the transform and the balance: Read insists on
    // capture_options.
    typename HandleSettings<Camera>::Options options;
    typename HandleSettings<Camera>::Transform transform;
    // Tells a missing entry from one that equals the default 1.0; without it a file that lacks the
    // bandwidth would reset the device's.
    bool has_bandwidth = false;
    float bandwidth = 1.0f;
    bool has_balance = false;
    float balance[3] = {1.0f, 1.0f, 1.0f};
};

// Writes to file and error alone and uses the camera just for checks, so a failure at any point
// costs nothing but the scratch contents.
template <class Camera>
bool Read(const json& document, const Camera& camera, Contents<Camera>& file, std::string& error) {
    using Handle = HandleSettings<Camera>;
    if (!document.is_object()) return Bad(error, "(document)", "expected a JSON object");
    // "device" is allowed but not looked at again: settings saved on one device load on another if
    // the values pass its checks.
    const char* known[] = {"format", "version", "device", "capture_options", "custom_transformation",
                           "bandwidth", "balance_ratio"};
    for (const auto& item : document.items())
        if (std::find(std::begin(known), std::end(known), item.key()) == std::end(known))
            return Bad(error, DescribeKey(item.key()), "unknown field");
    // A missing key yields null, which differs from the format name, so missing and wrong share
    // one message.
    if (document.value("format", json()) != Handle::kFormat)
        return Bad(error, "format", std::string("expected \"") + Handle::kFormat + "\"");
    if (document.value("version", json()) != kVersion) return Bad(error, "version", "expected " + std::to_string(kVersion));

    const auto options = document.find("capture_options");
    if (options == document.end()) return Bad(error, "capture_options", "missing");
    if (!OptionsFromJson(*options, "capture_options", file.options, error)) return false;
    // The step before turns JSON into options; this one asks whether this camera can use them.
    if (const std::string problem = CaptureOptionsProblem(camera, file.options); !problem.empty())
        return Bad(error, "capture_options", problem);

    if (const auto transform = document.find("custom_transformation"); transform != document.end())
        if (!ReadTransform<Camera>(*transform, file.transform, error)) return false;

    if (const auto bandwidth = document.find("bandwidth"); bandwidth != document.end()) {
        if (!bandwidth->is_number()) return Bad(error, "bandwidth", "expected a number");
        // The value is checked as a double, before it is narrowed to the float that is kept.
        if (const std::string problem = BandwidthProblem(*camera.device->model, bandwidth->get<double>()); !problem.empty())
            return Bad(error, "bandwidth", problem);
        file.has_bandwidth = true;
        file.bandwidth = bandwidth->get<float>();
    }

    if (const auto balance = document.find("balance_ratio"); balance != document.end()) {
        // Refused rather than skipped, so that the user learns the ratios would have no effect.
        if (!Handle::Colour(camera)) return Bad(error, "balance_ratio", "this device has no colour camera");
        if (!balance->is_object()) return Bad(error, "balance_ratio", "expected an object");
        const char* channels[] = {"red", "green", "blue"};
        for (const auto& item : balance->items())
            if (std::find(std::begin(channels), std::end(channels), item.key()) == std::end(channels))
                return Bad(error, "balance_ratio." + DescribeKey(item.key()), "unknown field");
        for (int c = 0; c < 3; ++c) {
            const std::string path = std::string("balance_ratio.") + channels[c];
            const auto value = balance->find(channels[c]);
            // A channel left out keeps the ratio the caller filled in: {"red": 2} on a camera at
            // 1, 1.5, 1 gives 2, 1.5, 1.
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

}  // namespace settings_file

// LoadSettingFromFile: the file is read and checked whole; a bad one changes nothing.
template <class Camera>
bool LoadSettingsFile(Camera& camera, DeviceSettings& settings, const char* path) {
    // Must come before path is used, as building a std::string from null is undefined.
    if (!path) return Fail(false, Ondo::Error_InvalidArgument, "the settings file path is null");
    std::string text;
    {
        InputFile input(path);
        if (!input.Open() || !input.ReadAll(text, settings_file::kMaxBytes, "settings file")) return false;
    }
    nlohmann::json document;
    std::string error;
    if (!ParseJsonDocument(text, document, error)) return Fail(false, Ondo::Error_File, std::string(path) + ": not JSON: " + error);
    settings_file::Contents<Camera> file;
    {
        // Fills in the camera's present values for whatever the file leaves out. The lock covers
        // just the copy, and the checks run without it.
        std::lock_guard<std::mutex> lock(camera.mutex);
        file.transform = camera.custom_transform;
        std::copy(std::begin(camera.balance_ratio), std::end(camera.balance_ratio), file.balance);
    }
    if (!settings_file::Read(document, camera, file, error)) return Fail(false, Ondo::Error_File, std::string(path) + ": " + error);

    // Nothing is refused from here on, so the settings apply together. They change what Capture()
    // uses and the device's bandwidth; the stored user sets stay as they are.
    std::lock_guard<std::mutex> settings_lock(settings.mutex);
    if (file.has_bandwidth) settings.bandwidth = file.bandwidth;
    std::lock_guard<std::mutex> lock(camera.mutex);
    camera.current_options = file.options;
    camera.custom_transform = file.transform;
    if (file.has_balance) std::copy(std::begin(file.balance), std::end(file.balance), camera.balance_ratio);
    return true;
}

// SaveSettingToFile: what Capture() uses and the device's settings, written atomically.
template <class Camera>
bool SaveSettingsFile(Camera& camera, DeviceSettings& settings, const char* path) {
    using Handle = HandleSettings<Camera>;
    if (!path) return Fail(false, Ondo::Error_InvalidArgument, "the settings file path is null");
    const DeviceModel& model = *camera.device->model;
    nlohmann::json document = {
        {"format", Handle::kFormat},
        {"version", settings_file::kVersion},
        {"device", {{"name", model.name()}, {"serial", model.serial()}, {"camera", Handle::Cameras(camera)}}},
    };
    if (model.info.type == Ondo::PortType_GIGE) {
        // Released before camera.mutex is taken below, so the two locks are not nested here.
        std::lock_guard<std::mutex> lock(settings.mutex);
        document["bandwidth"] = settings.bandwidth;
    }
    {
        // The JSON is built under the lock from one state of the camera; the disk is written after
        // the release, so slow storage does not hold up other users of the camera.
        std::lock_guard<std::mutex> lock(camera.mutex);
        document["capture_options"] = OptionsToJson(camera.current_options);
        document["custom_transformation"] = settings_file::TransformToJson<Camera>(camera.custom_transform);
        if (Handle::Colour(camera)) {
            const float* ratio = camera.balance_ratio;
            document["balance_ratio"] = {{"red", ratio[0]}, {"green", ratio[1]}, {"blue", ratio[2]}};
        }
    }
    AtomicFile file(path);
    // Commit is reached only if Open and Write both succeeded, so a partial write is not
    // committed.
    return file.Open() && file.Write(document.dump(2) + "\n") && file.Commit();
}

}  // namespace virt
