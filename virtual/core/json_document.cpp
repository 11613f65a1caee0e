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

namespace {

// nlohmann's DOM builder, refusing a value before it nests deeper than the limit. (Its
// builder with a callback does the same, but searches the parent for discarded values at
// the end of every object: an array of n objects cost n^2 steps, 2.6 s for a scene of
// 100,000 poses.)
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    explicit DepthLimitedBuilder(json& document) : json_sax_dom_parser(document, true) {}
    bool start_object(std::size_t size) {
        enter();
        return json_sax_dom_parser::start_object(size);
    }
    bool start_array(std::size_t size) {
        enter();
        return json_sax_dom_parser::start_array(size);
    }
    bool end_object() {
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser::end_array();
    }

private:
    void enter() {
        if (depth_ >= kMaxJsonDepth) throw TooDeep{};
        ++depth_;
    }
    int depth_ = 0;  // of the arrays and objects open
};

}  // namespace

bool ParseJsonDocument(const std::string& text, json& document, std::string& error) {
    try {
        json parsed;
        DepthLimitedBuilder builder(parsed);
        json::sax_parse(text, &builder);
        document = std::move(parsed);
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
