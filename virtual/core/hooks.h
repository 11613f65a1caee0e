// Lifecycle hooks: each area of the virtual SDK registers what it does when the SDK
// starts, stops, or the virtual world is reset, without the core knowing the areas.
#pragma once

#include <functional>
#include <string>

namespace virt {

// Returns an empty string on success, otherwise the reason SystemInit fails.
using InitFunction = std::function<std::string()>;

struct InitHook {
    explicit InitHook(InitFunction function, int order = 0);
};
struct ShutdownHook {
    explicit ShutdownHook(std::function<void()> function, int order = 0);
};
struct ResetHook {
    explicit ResetHook(std::function<void()> function, int order = 0);
};

// Hooks run in ascending order; shutdown hooks in descending order.
std::string RunInitHooks();
void RunShutdownHooks();
void RunResetHooks();

}  // namespace virt
