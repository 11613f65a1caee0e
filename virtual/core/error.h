// Last error of the calling thread, as the SDK reports it.
#pragma once

#include <string>
#include <string_view>

#include "Ondo.h"

namespace virt {

// Records a failure for the calling thread. Printf-style message. Every message is
// stored escaped (see EscapedText), so it is valid UTF-8 whatever bytes it quotes.
void SetError(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
void SetErrorText(int code, std::string message);

int LastErrorCode();
const std::string& LastErrorMessage();

// Convenience for the common "fail and return" shape.
template <class R>
R Fail(R result, int code, const std::string& message) {
    SetErrorText(code, message);
    return result;
}

// Text for a message: printable ASCII and well-formed UTF-8 stay, control characters
// and every byte that is not UTF-8 become \xNN.
std::string EscapedText(std::string_view text);

// The last error for an exception that reached an entry point: out of memory for
// bad_alloc, an internal error naming anything else. Call inside a catch handler.
void ReportCaughtException() noexcept;

}  // namespace virt
