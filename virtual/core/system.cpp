// Version, last error and the started/stopped state of the SDK.
#include <atomic>
#include <mutex>

#include "error.h"
#include "faults.h"
#include "hooks.h"

namespace virt {
namespace {
// Held by SystemInit and SystemShutdown for their whole run, so two threads cannot run hooks at
// once. It is not recursive: a hook must not call either function.
std::mutex lifecycle_mutex;
// Changed under lifecycle_mutex, and atomic because SystemIsInited reads it without taking the
// lock.
std::atomic<bool> started{false};

// A reset stops the SDK before the areas restore their defaults.
const ResetHook stop_first([] { Ondo::SystemShutdown(); }, -1000);
}  // namespace
}  // namespace virt

namespace Ondo {

ROI::ROI() : x(0), y(0), width(0), height(0) {}

const char* GetVersion() try {
    OV_ENTER(const char*, "Ondo::GetVersion");
    return "ondo-virtual " ONDO_VIRTUAL_VERSION;
} OV_CATCH(nullptr)

int GetLastError() try {
    OV_ENTER(int, "Ondo::GetLastError");
    return virt::LastErrorCode();
} OV_CATCH(virt::LastErrorCode())

const char* GetLastErrorMessage() try {
    OV_ENTER(const char*, "Ondo::GetLastErrorMessage");
    return virt::LastErrorMessage().c_str();
} OV_CATCH(nullptr)

bool SystemInit() try {
    OV_ENTER(bool, "Ondo::SystemInit");
    std::lock_guard<std::mutex> lock(virt::lifecycle_mutex);
    // A repeated call succeeds without running the init hooks again.
    if (virt::started) return true;
    const std::string failure = virt::RunInitHooks();
    if (!failure.empty()) {
        virt::RunShutdownHooks();  // undo what the earlier hooks set up
        // Fail comes after the shutdown hooks, so an error set by one of them does not replace the
        // reason why the start failed.
        return virt::Fail(false, Error_Config, failure);
    }
    // Set after the hooks, so another thread does not see the SDK as started while they still run.
    virt::started = true;
    return true;
} OV_CATCH(false)

bool SystemIsInited() try {
    OV_ENTER(bool, "Ondo::SystemIsInited");
    return virt::started;
} OV_CATCH(false)

void SystemShutdown() try {
    OV_ENTER(void, "Ondo::SystemShutdown");
    std::lock_guard<std::mutex> lock(virt::lifecycle_mutex);
    // Makes a second shutdown, or one without a start, do nothing.
    if (!virt::started) return;
    virt::RunShutdownHooks();
    // Cleared last: SystemIsInited still answers true while the shutdown hooks run.
    virt::started = false;
} OV_CATCH()

namespace SystemListDeviceType {
const char* ToString(Enum type) try {
    OV_ENTER(const char*, "Ondo::SystemListDeviceType::ToString", type);
    switch (type) {
        case USB: return "USB";
        case GigE: return "GigE";
        case All: return "All";
    }
    // Reached by a number cast to Enum that matches no case.
    return "Unknown";
} OV_CATCH(nullptr)
}  // namespace SystemListDeviceType

namespace ImageType {
const char* ToString(Enum type) try {
    OV_ENTER(const char*, "Ondo::ImageType::ToString", type);
    switch (type) {
        case None: return "None";
        case Mono8: return "Mono8";
        case RGB8: return "RGB8";
        case BGR8: return "BGR8";
    }
    return "Unknown";
} OV_CATCH(nullptr)
uint64_t GetPixelSize(Enum type) try {
    OV_ENTER(uint64_t, "Ondo::ImageType::GetPixelSize", type);
    switch (type) {
        case Mono8: return 1;
        case RGB8:
        case BGR8: return 3;
        case None: break;
    }
    // None and unknown values have no pixel size, so a byte count computed from this becomes 0.
    return 0;
} OV_CATCH(0)
}  // namespace ImageType

namespace PointMapType {
const char* ToString(Enum type) try {
    OV_ENTER(const char*, "Ondo::PointMapType::ToString", type);
    switch (type) {
        case None: return "None";
        case PointsOnly: return "PointsOnly";
        case PointsNormals: return "PointsNormals";
    }
    return "Unknown";
} OV_CATCH(nullptr)
}  // namespace PointMapType

}  // namespace Ondo
