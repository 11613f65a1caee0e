#include "error.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace virt {
namespace {
struct LastError {
    int code = Ondo::Error_None;
    std::string message;
};
thread_local LastError last_error;
}  // namespace

void SetErrorText(int code, std::string message) {
    last_error.code = code;
    last_error.message = std::move(message);
}

void SetError(int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    SetErrorText(code, std::move(text));
}

const std::string& LastErrorMessage() { return last_error.message; }
int LastErrorCode() { return last_error.code; }

}  // namespace virt
