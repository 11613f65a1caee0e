/*
 * Hook constructors file callbacks into three multimaps keyed by order, and the Run functions walk
 * them on the calling thread. Hooks of equal order keep their registration order, since a multimap
 * inserts at the end of equal keys.
 */
#include "hooks.h"

#include <map>

namespace virt {
namespace {
// Function-local statics: hooks register from static initialisers in other files.
std::multimap<int, InitFunction>& init_hooks() {
    static std::multimap<int, InitFunction> hooks;
    return hooks;
}
std::multimap<int, std::function<void()>>& shutdown_hooks() {
    static std::multimap<int, std::function<void()>> hooks;
    return hooks;
}
std::multimap<int, std::function<void()>>& reset_hooks() {
    static std::multimap<int, std::function<void()>> hooks;
    return hooks;
}
}  // namespace

InitHook::InitHook(InitFunction function, int order) { init_hooks().emplace(order, std::move(function)); }
ShutdownHook::ShutdownHook(std::function<void()> function, int order) {
    shutdown_hooks().emplace(order, std::move(function));
}
ResetHook::ResetHook(std::function<void()> function, int order) {
    reset_hooks().emplace(order, std::move(function));
}

std::string RunInitHooks() {
    for (auto& entry : init_hooks()) {
        std::string failure = entry.second();
        // The first failure stops the walk: later hooks do not run, and earlier ones are not
        // undone here.
        if (!failure.empty()) return failure;
    }
    return {};
}

void RunShutdownHooks() {
    auto& hooks = shutdown_hooks();
    // Walking backwards reverses equal orders too, so the last registered stops first.
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) it->second();
}

void RunResetHooks() {
    for (auto& entry : reset_hooks()) entry.second();
}

}  // namespace virt
