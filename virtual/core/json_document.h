// Untrusted JSON documents (settings files, the device catalog, scenes): every one is
// parsed here, and their values reach messages only through the describers below.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace virt {

// Levels of arrays and objects a document may nest; the formats need a handful, and
// deeper values would recurse without bound when copied, compared or printed.
constexpr int kMaxJsonDepth = 64;

// False with `error` saying why (nlohmann's reason with its position, or the depth)
// when `text` is not one JSON value nested at most kMaxJsonDepth levels.
bool ParseJsonDocument(const std::string& text, nlohmann::json& document, std::string& error);

// A value for a message: scalars as JSON, strings cut after 60 bytes, arrays and
// objects by their size, so an untrusted value is never printed whole.
std::string DescribeJson(const nlohmann::json& value);

// An object's key for a field path in a message, cut after 60 bytes.
std::string DescribeKey(std::string_view key);

}  // namespace virt
