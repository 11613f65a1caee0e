// Interface functions this library does not implement yet: they fail cleanly.
#pragma once

#include "error.h"
#include "faults.h"

namespace virt {
template <class... Rest>
void ReportNotImplemented(const char* function, const Rest&...) {
    SetError(Ondo::Error_NotImplemented, "%s is not implemented in the virtual SDK", function);
}
}  // namespace virt

// Body of a function that is not implemented (a function-try-block, like every entry
// point): fault point, last error, failure result. Arguments: result type, failure
// value, "Ondo::Name", then the function's parameters.
#define OV_NOT_IMPLEMENTED(ResultType, failure, ...) \
    try {                                            \
        OV_ENTER(ResultType, __VA_ARGS__);           \
        ::virt::ReportNotImplemented(__VA_ARGS__);   \
        return failure;                              \
    }                                                \
    OV_CATCH(failure)
#define OV_NOT_IMPLEMENTED_VOID(...)               \
    try {                                          \
        OV_ENTER(void, __VA_ARGS__);               \
        ::virt::ReportNotImplemented(__VA_ARGS__); \
    }                                              \
    OV_CATCH()
