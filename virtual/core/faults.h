// The boundary of every SDK entry point, and its test hooks: injected failures and a
// journal of calls.
//
// Every SDK entry point is a function-try-block that starts with
// OV_ENTER(Result, "Ondo::Class::Function", args...) and ends with OV_CATCH(failure):
//
//     bool X1::Open() try {
//         OV_ENTER(bool, "Ondo::X1::Open");
//         ...
//     } OV_CATCH(false)
//
// Whatever the body throws becomes the last error and the failure result, so no
// exception leaves the library. When a fault is armed for the name, the function skips
// its work (writing no outputs) and returns what the fault says, or throws what it
// says. When recording is on, the call and its arguments are journalled so tests can
// see exactly what reached the SDK.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Ondo.h"
#include "error.h"

namespace virt {

struct Fault {
    enum class Throw { Nothing, BadAlloc, RuntimeError };
    int status = 0;             // bool functions return status != 0, int functions status
    int code = Ondo::Error_Injected;  // 0 leaves the last error alone
    std::string message = "injected failure";
    bool null_text = false;     // text functions return a null pointer
    int remaining = -1;         // calls it still affects; -1 until cleared
    Throw exception = Throw::Nothing;  // thrown inside the function instead (message as its text)
};

// Arms a fault for `function`; false (nothing armed) when no SDK call reports that name.
bool InjectFault(const std::string& function, Fault fault);
// Every name an SDK call reports, sorted: those of every OV_ENTER in the library.
const std::vector<std::string>& FaultNames();
// Why `function` names no SDK call, with the closest names that do; empty when it does.
std::string UnknownFaultName(const std::string& function);
void ClearFaults();
std::optional<Fault> TakeFault(const char* function);
[[noreturn]] void ThrowFault(const Fault& fault);

void SetRecording(bool on);
void RecordCall(const char* function, std::string arguments);
std::vector<std::pair<std::string, std::string>> RecordedCalls();
void ClearRecordedCalls();

extern std::atomic<bool> recording;
extern std::atomic<int> armed_faults;

inline void Describe(std::ostream& out, const char* text) {
    if (text) out << '"' << text << '"'; else out << "null";
}
inline void Describe(std::ostream& out, char* text) { Describe(out, static_cast<const char*>(text)); }
inline void Describe(std::ostream& out, bool value) { out << (value ? "true" : "false"); }
inline void Describe(std::ostream& out, const Ondo::Size& size) { out << size.width << 'x' << size.height; }
inline void Describe(std::ostream& out, const Ondo::ROI& r) {
    out << "ROI(" << r.x << ',' << r.y << ',' << r.width << ',' << r.height << ')';
}
template <class T>
void Describe(std::ostream& out, const T& value) {
    if constexpr (std::is_enum_v<T>) {
        out << static_cast<long long>(value);
    } else if constexpr (std::is_arithmetic_v<T>) {
        out << value;
    } else if constexpr (std::is_base_of_v<Ondo::Handle, T>) {
        out << '{' << value.slot << ',' << value.generation << '}';
    } else if constexpr (std::is_pointer_v<T>) {
        out << (value ? "ptr" : "null");
    } else {
        out << "<record>";
    }
}

template <class... Args>
std::optional<Fault> Enter(const char* function, const Args&... args) {
    if (recording.load(std::memory_order_relaxed)) {
        std::ostringstream out;
        bool first = true;
        [[maybe_unused]] auto describe = [&](const auto& value) {
            if (!first) out << ", ";
            first = false;
            Describe(out, value);
        };
        (describe(args), ...);
        RecordCall(function, out.str());
    }
    if (armed_faults.load(std::memory_order_relaxed) == 0) return std::nullopt;
    std::optional<Fault> fault = TakeFault(function);
    if (fault && fault->exception != Fault::Throw::Nothing) ThrowFault(*fault);
    return fault;
}

// What a function returns when a fault is armed for it.
template <class R>
R FaultResult(const Fault& fault) {
    if (fault.code != 0) SetErrorText(fault.code, fault.message);
    if constexpr (std::is_same_v<R, void>) {
        return;
    } else if constexpr (std::is_same_v<R, bool>) {
        return fault.status != 0;
    } else if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else if constexpr (std::is_arithmetic_v<R>) {
        return static_cast<R>(fault.status);
    } else {
        return R{};
    }
}

}  // namespace virt

// The name of every entry point goes into a section of its own when the library is
// built, whether the function is ever called or not, so the names faults may be armed
// for can be listed and checked (FaultNames()).
#define OV_FIRST_ARGUMENT_(first, ...) first
#define OV_FAULT_POINT_(name)                                                             \
    __attribute__((section("ondo_fault_names"), used)) static const char* const ov_name_ = \
        name

// First line of every SDK entry point.
#define OV_ENTER(ResultType, ...)                                            \
    do {                                                                     \
        OV_FAULT_POINT_(OV_FIRST_ARGUMENT_(__VA_ARGS__, unused));            \
        if (auto ov_fault_ = ::virt::Enter(__VA_ARGS__))                     \
            return ::virt::FaultResult<ResultType>(*ov_fault_);              \
    } while (0)

// Handler of every SDK entry point's function-try-block; the arguments are the value
// it returns (none for void functions), evaluated after the last error is set.
#define OV_CATCH(...)                                                        \
    catch (...) {                                                            \
        ::virt::ReportCaughtException();                                     \
        return __VA_ARGS__;                                                  \
    }
