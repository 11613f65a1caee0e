// Last error of the calling thread, as the SDK reports it.
#pragma once

#include <string>

#include "Ondo.h"

namespace virt {

// Records a failure for the calling thread. Printf-style message.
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

}  // namespace virt
