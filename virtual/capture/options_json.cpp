// Capture options <-> JSON. The option table serves both directions.
#include "capture/options_json.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <type_traits>
#include <utility>

#include "capture/option_table.h"
#include "core/json_document.h"

namespace virt {
namespace {

using json = nlohmann::json;
template <class E>
using EnumNames = std::pair<E, const char*>;

// These spellings are used for writing and for reading, so renaming one makes files that hold the
// old name unreadable.
constexpr EnumNames<Ondo::SmoothnessLevel> kSmoothnessNames[] = {
    {Ondo::SmoothnessLevel_Off, "Off"},
    {Ondo::SmoothnessLevel_Weak, "Weak"},
    {Ondo::SmoothnessLevel_Normal, "Normal"},
    {Ondo::SmoothnessLevel_Strong, "Strong"},
};
// A mode missing from this list is written as its number and read back from it, so a forgotten
// entry costs the readable name and not the value.
constexpr EnumNames<Ondo::CaptureMode> kCaptureModeNames[] = {
    {Ondo::CaptureMode_Fast, "Fast"},
    {Ondo::CaptureMode_Normal, "Normal"},
    {Ondo::CaptureMode_Ultra, "Ultra"},
    {Ondo::CaptureMode_Robust, "Robust"},
    {Ondo::CaptureMode_AntiInterReflection, "AntiInterReflection"},
    {Ondo::CaptureMode_SwingLineScan, "SwingLineScan"},
    {Ondo::CaptureMode_FixedLineScan, "FixedLineScan"},
    {Ondo::CaptureMode_LineArrayShift, "LineArrayShift"},
};

constexpr EnumNames<Ondo::ProjectorColor> kProjectorColorNames[] = {
    {Ondo::ProjectorColor_None, "None"},   {Ondo::ProjectorColor_Red, "Red"},     {Ondo::ProjectorColor_Green, "Green"},
    {Ondo::ProjectorColor_Blue, "Blue"},   {Ondo::ProjectorColor_White, "White"},
};
constexpr EnumNames<Ondo::TriggerMode> kTriggerModeNames[] = {
    {Ondo::TriggerMode_SoftWare, "SoftWare"},
    {Ondo::TriggerMode_HardWare, "HardWare"},
    {Ondo::TriggerMode_FixedRate, "FixedRate"},
};
constexpr EnumNames<Ondo::CameraID> kCameraNames[] = {
    {Ondo::CameraID_Left, "Left"},
    {Ondo::CameraID_Right, "Right"},
    {Ondo::CameraID_Extra, "Extra"},
};

// Only the argument's type matters; it selects the table. The reference return keeps the array's
// length, which the range loops need. These overloads must stay above the templates that call
// them: the enumerations live in Ondo, so argument-dependent lookup would not find a later
// declaration in this namespace.
const auto& NamesOf(Ondo::SmoothnessLevel) { return kSmoothnessNames; }
const auto& NamesOf(Ondo::CaptureMode) { return kCaptureModeNames; }
const auto& NamesOf(Ondo::ProjectorColor) { return kProjectorColorNames; }
const auto& NamesOf(Ondo::TriggerMode) { return kTriggerModeNames; }
const auto& NamesOf(Ondo::CameraID) { return kCameraNames; }

// ---- writing ----

template <class T>
json ToJson(const T& value) {
    if constexpr (std::is_enum_v<T>) {
        for (const auto& [member, name] : NamesOf(value))
            if (member == value) return name;
        return static_cast<int32_t>(value);  // a value no member has survives as a number
    } else {
        // A float is widened to double, so 0.1f appears as about 0.100000001; narrowing it on
        // reading gives back the same float.
        return value;
    }
}
// Being no template, this wins over the generic version for a region. Its keys must match those
// VisitMembers uses for reading, or a written region is refused.
json ToJson(const Ondo::ROI& roi) {
    return {{"x", roi.x}, {"y", roi.y}, {"width", roi.width}, {"height", roi.height}};
}
template <class T, size_t N>
json ToJson(const T (&values)[N]) {
    json array = json::array();
    for (const T& value : values) array.push_back(ToJson(value));
    return array;
}

// ---- reading: each Read fills `field` or sets `error` naming `path` ----

bool Wrong(std::string& error, const std::string& path, const std::string& why) {
    // The constant false lets a caller report and fail in a single return statement.
    error = path + ": " + why;
    return false;
}

template <class T>
bool ReadInteger(const json& j, const std::string& path, T& field, std::string& error) {
    // A number written as 3.0 is stored as floating point and is refused here, even though its
    // value is whole.
    if (!j.is_number_integer()) return Wrong(error, path, "expected an integer, got " + DescribeJson(j));
    // The library keeps unsigned and signed integers apart, and each is compared in its own 64-bit
    // type so that a huge unsigned value cannot wrap to a negative one. For a uint16_t, 70000
    // fails against 65535 and -1 fails against 0.
    const bool fits = j.is_number_unsigned() ? j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max())
                                             : j.get<int64_t>() >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                                                   j.get<int64_t>() <= static_cast<int64_t>(std::numeric_limits<T>::max());
    if (!fits) return Wrong(error, path, DescribeJson(j) + " does not fit the field");
    field = j.is_number_unsigned() ? static_cast<T>(j.get<uint64_t>()) : static_cast<T>(j.get<int64_t>());
    return true;
}

bool Read(const json& j, const std::string& path, bool& field, std::string& error) {
    if (!j.is_boolean()) return Wrong(error, path, "expected true or false, got " + DescribeJson(j));
    field = j.get<bool>();
    return true;
}
// Each integer width in the records needs such an overload; a field of another width does not
// compile, since it cannot bind to these references.
bool Read(const json& j, const std::string& path, int32_t& field, std::string& error) {
    return ReadInteger(j, path, field, error);
}
bool Read(const json& j, const std::string& path, uint32_t& field, std::string& error) {
    return ReadInteger(j, path, field, error);
}
bool Read(const json& j, const std::string& path, uint16_t& field, std::string& error) {
    return ReadInteger(j, path, field, error);
}
bool Read(const json& j, const std::string& path, double& field, std::string& error) {
    // Integers count as numbers too, so a gain written as 5 is accepted.
    if (!j.is_number()) return Wrong(error, path, "expected a number, got " + DescribeJson(j));
    field = j.get<double>();
    return true;
}
bool Read(const json& j, const std::string& path, float& field, std::string& error) {
    double value = 0;
    if (!Read(j, path, value, error)) return false;
    // Checked before the cast, because converting a double beyond the float range is undefined:
    // 1e39 is refused, as FLT_MAX is about 3.4e38.
    if (std::fabs(value) > FLT_MAX) return Wrong(error, path, DescribeJson(j) + " does not fit the field");
    field = static_cast<float>(value);
    return true;
}
template <class E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
bool Read(const json& j, const std::string& path, E& field, std::string& error) {
    if (j.is_string()) {
        // The comparison is exact, including case: "Strong" matches and "strong" does not. The
        // field's present value only serves to select the table.
        for (const auto& [member, name] : NamesOf(field))
            if (j.get<std::string>() == name) {
                field = member;
                return true;
            }
        std::string known;
        for (const auto& entry : NamesOf(field)) known += (known.empty() ? "" : ", ") + std::string(entry.second);
        return Wrong(error, path, DescribeJson(j) + " is not one of " + known);
    }
    int32_t value = 0;
    if (!j.is_number_integer()) return Wrong(error, path, "expected a name or an integer, got " + DescribeJson(j));
    if (!ReadInteger(j, path, value, error)) return false;
    // The number is not compared with the members, which is what lets a value ToJson wrote as a
    // number come back.
    field = static_cast<E>(value);
    return true;
}
template <class T, size_t N>
bool Read(const json& j, const std::string& path, T (&values)[N], std::string& error) {
    // The length must match exactly; a shorter array is neither padded nor merged with the values
    // already there.
    if (!j.is_array() || j.size() != N)
        return Wrong(error, path, "expected an array of " + std::to_string(N) + " values, got " + DescribeJson(j));
    // Elements are stored as they are read, so a failure at [2] leaves [0] and [1] changed.
    // ReadObject passes in a copy, which keeps that from the caller.
    for (size_t i = 0; i < N; ++i)
        if (!Read(j[i], path + "[" + std::to_string(i) + "]", values[i], error)) return false;
    return true;
}

template <class Visit>
void VisitMembers(Ondo::ROI& roi, Visit&& visit) {
    visit("x", roi.x);
    visit("y", roi.y);
    visit("width", roi.width);
    visit("height", roi.height);
}
template <class Options, class Visit>
void VisitRecord(Options& options, Visit&& visit) {
    // The limit is dropped here, so reading checks types and not ranges: a gain_2d of 500 reads
    // without error, and refusing it is left to the range check.
    VisitOptionFields(options, [&](const char* name, auto& field, const FieldLimit&) { visit(name, field); });
}
template <class Visit>
void VisitMembers(Ondo::X1::CaptureOptions& options, Visit&& visit) {
    VisitRecord(options, visit);
}
template <class Visit>
void VisitMembers(Ondo::X2::CaptureOptions& options, Visit&& visit) {
    VisitRecord(options, visit);
}

// ReadObject calls Read for the region nested in the options, while the region's Read calls
// ReadObject. Without this declaration the template would not find the overload, because the
// region's type belongs to another namespace.
bool Read(const json& j, const std::string& path, Ondo::ROI& roi, std::string& error);

// An object's known members, in any order; unknown members are mistakes.
template <class Record>
bool ReadObject(const json& j, const std::string& path, Record& record, std::string& error) {
    if (!j.is_object()) return Wrong(error, path, "expected an object, got " + DescribeJson(j));
    // Fields are read into a copy, so a failure halfway leaves the caller's record as it was.
    Record result = record;
    std::set<std::string> known;
    bool ok = true;
    VisitMembers(result, [&](const char* name, auto& field) {
        known.insert(name);
        const auto found = j.find(name);
        // The visitor cannot end the walk, so `ok` skips the reads after a failure and the first
        // error stays. An absent member keeps the value the record came with.
        if (ok && found != j.end()) ok = Read(*found, path + "." + name, field, error);
    });
    if (!ok) return false;
    // Runs once the walk has collected every known name. It turns a misspelt key into an error,
    // where it would otherwise silently leave the field at its old value.
    for (const auto& item : j.items())
        if (!known.count(item.key())) return Wrong(error, path + "." + DescribeKey(item.key()), "unknown field");
    record = result;
    return true;
}

bool Read(const json& j, const std::string& path, Ondo::ROI& roi, std::string& error) {
    return ReadObject(j, path, roi, error);
}

template <class Options>
json to_json(const Options& options) {
    json object = json::object();
    // The library's default object sorts its keys, so the file lists fields alphabetically and not
    // in table order.
    VisitOptionFields(options, [&](const char* name, const auto& field, const FieldLimit&) { object[name] = ToJson(field); });
    return object;
}

template <class Options>
bool from_json(const json& object, const std::string& path, Options& options, std::string& error) {
    // ReadObject keeps what the record holds for absent members, so starting from a new record is
    // what gives them defaults and not the caller's earlier settings.
    Options result;
    if (!ReadObject(object, path, result, error)) return false;
    options = result;
    return true;
}

}  // namespace

json OptionsToJson(const Ondo::X1::CaptureOptions& options) { return to_json(options); }
json OptionsToJson(const Ondo::X2::CaptureOptions& options) { return to_json(options); }

bool OptionsFromJson(const json& object, const std::string& path, Ondo::X1::CaptureOptions& options, std::string& error) {
    return from_json(object, path, options, error);
}
bool OptionsFromJson(const json& object, const std::string& path, Ondo::X2::CaptureOptions& options, std::string& error) {
    return from_json(object, path, options, error);
}

}  // namespace virt
