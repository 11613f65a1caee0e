#include "core/json_document.h"

namespace virt {
namespace {

using json = nlohmann::json;

constexpr size_t kShown = 60;

struct TooDeep {};

// The text after nlohmann's "[json.exception.parse_error.101] " tag, its quote of the
// input cut short: it may hold a whole string of the document.
std::string reason(const json::exception& error) {
    std::string what = error.what();
    const size_t tag = what.find("] ");
    if (tag != std::string::npos) what.erase(0, tag + 2);
    const std::string quote = "last read: '";
    const size_t start = what.find(quote);
    if (start == std::string::npos) return what;
    const size_t begin = start + quote.size();
    const size_t end = what.find("'; ", begin);
    const size_t length = (end == std::string::npos ? what.size() : end) - begin;
    if (length > kShown) what.replace(begin + kShown, length - kShown, "...");
    return what;
}

}  // namespace

bool ParseJsonDocument(const std::string& text, json& document, std::string& error) {
    // The callback sees each array and object start with the depth of its parent, and
    // stops the parse before the value nests deeper than the limit.
    const json::parser_callback_t limit_depth = [](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth)
            throw TooDeep{};
        return true;
    };
    try {
        document = json::parse(text, limit_depth);
        return true;
    } catch (const TooDeep&) {
        error = "arrays and objects nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    } catch (const json::exception& problem) {  // syntax, also numbers out of range
        error = reason(problem);
    }
    return false;
}

std::string DescribeJson(const json& value) {
    if (value.is_object()) return "an object of " + std::to_string(value.size()) + " fields";
    if (value.is_array()) return "an array of " + std::to_string(value.size()) + " values";
    if (!value.is_string()) return value.dump();
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() <= kShown) return value.dump();
    // A cut may split a character: replace it rather than fail.
    return json(text.substr(0, kShown)).dump(-1, ' ', false, json::error_handler_t::replace) + "...";
}

std::string DescribeKey(std::string_view key) {
    if (key.size() <= kShown) return std::string(key);
    return std::string(key.substr(0, kShown)) + "...";
}

}  // namespace virt
