// Capture options as JSON, the form setting files keep them in: every field of the
// option table by name, enumerations by their short names ("Normal", "Strong").
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "Ondo.h"

namespace virt {

nlohmann::json OptionsToJson(const Ondo::X1::CaptureOptions& options);
nlohmann::json OptionsToJson(const Ondo::X2::CaptureOptions& options);

// Reads an object written by OptionsToJson. Missing fields keep the defaults of a new
// record; an unknown field, a wrong type or a value out of its type's range fails. On
// failure `error` names the field under `path` ("capture_options.roi.x: ...") and
// `options` is untouched.
bool OptionsFromJson(const nlohmann::json& object, const std::string& path, Ondo::X1::CaptureOptions& options,
                     std::string& error);
bool OptionsFromJson(const nlohmann::json& object, const std::string& path, Ondo::X2::CaptureOptions& options,
                     std::string& error);

}  // namespace virt
