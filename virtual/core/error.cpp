/*
 * Keeps one error code and message per thread and turns failures and caught exceptions into that
 * record. Formatted messages and exception texts go through SetErrorText, which escapes them
 * before storing; the out-of-memory path writes the record directly with fixed ASCII texts. As the
 * record is thread-local, it needs no lock and a thread reads back only its own failures.
 */
#include "error.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <vector>

namespace virt {
namespace {
struct LastError {
    int code = Ondo::Error_None;
    std::string message;
};
thread_local LastError last_error;

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence of two or more bytes at `text`, else 0
// (overlong forms, surrogates and code points above U+10FFFF are not well formed).
size_t sequence_length(std::string_view text) {
    const unsigned char lead = static_cast<unsigned char>(text[0]);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // These leads narrow the second byte: E0 80 80 would be overlong, and ED A0 80 a
        // surrogate.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Must precede the read of text[1]; a sequence cut off by the end of the text counts as
    // malformed.
    if (text.size() < length) return 0;
    const unsigned char second = static_cast<unsigned char>(text[1]);
    if (second < low || second > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (!continuation(static_cast<unsigned char>(text[i]))) return 0;
    return length;
}

// Keeps the last error when even a short message cannot be allocated: a text that
// fits the string's inline buffer needs no memory.
void set_out_of_memory() noexcept {
    last_error.code = Ondo::Error_OutOfMemory;
    try {
        last_error.message = "out of memory: the system could not give the memory this call needs";
    } catch (...) {
        last_error.message.assign("out of memory");
    }
}
}  // namespace

std::string EscapedText(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            escaped += static_cast<char>(c);
            ++i;
        } else if (const size_t length = sequence_length(text.substr(i))) {
            // C3 A9 is kept as one character, but C3 followed by '(' becomes \xc3 and the scan
            // resumes at '('.
            escaped.append(text.substr(i, length));
            i += length;
        } else {
            // Backslash, x, two hex digits and the terminator: a newline gives \x0a.
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            escaped += code;
            ++i;
        }
    }
    return escaped;
}

void SetErrorText(int code, std::string message) {
    last_error.code = code;
    last_error.message = EscapedText(message);
}

void SetError(int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The measuring pass uses up its argument list, so it gets a copy and the second pass still
    // has the original.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The extra byte is the terminator, which lands on the string's own. A negative length from a
    // formatting error leaves the message empty.
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    SetErrorText(code, std::move(text));
}

const std::string& LastErrorMessage() { return last_error.message; }
int LastErrorCode() { return last_error.code; }

void ReportCaughtException() noexcept {
    try {
        // Rethrows the exception being handled to sort it by type; with none active this would
        // terminate. The two allocation cases come first because both derive from std::exception.
        throw;
    } catch (const std::bad_alloc&) {
        set_out_of_memory();
    } catch (const std::length_error&) {  // a size beyond what any allocation can hold
        set_out_of_memory();
    } catch (const std::exception& error) {
        // Building the text can itself run out of memory, and an exception leaving this noexcept
        // function would end the process.
        try {
            SetErrorText(Ondo::Error_Internal, std::string("internal error: ") + error.what());
        } catch (...) {
            set_out_of_memory();
        }
    } catch (...) {
        try {
            SetErrorText(Ondo::Error_Internal, "internal error: an unknown exception");
        } catch (...) {
            set_out_of_memory();
        }
    }
}

}  // namespace virt
