/*
 * Holds the armed faults by function name and the journal of calls, both under one mutex. Two
 * atomics sit outside it, so Enter can skip the lock when nothing is recorded or armed;
 * armed_faults is therefore updated with each change in the map's size.
 */
#include "faults.h"

#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

#include "hooks.h"

namespace virt {

std::atomic<bool> recording{false};
std::atomic<int> armed_faults{0};

namespace {
std::mutex mutex;
std::map<std::string, Fault> faults;
std::vector<std::pair<std::string, std::string>> journal;
constexpr size_t kJournalLimit = 100000;  // a forgotten recording must not eat memory

// Each of these calls takes the non-recursive mutex itself where needed, so the hook must not hold
// it.
const ResetHook reset_faults([] {
    ClearFaults();
    SetRecording(false);
    ClearRecordedCalls();
});
}  // namespace

void InjectFault(const std::string& function, Fault fault) {
    std::lock_guard<std::mutex> lock(mutex);
    // Arming a name again replaces its earlier fault, remaining count included.
    faults[function] = std::move(fault);
    armed_faults.store(static_cast<int>(faults.size()));
}

void ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex);
    faults.clear();
    armed_faults.store(0);
}

std::optional<Fault> TakeFault(const char* function) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = faults.find(function);
    if (it == faults.end()) return std::nullopt;
    // Copied first, as the erase below destroys the entry.
    Fault fault = it->second;
    // With remaining 2, the first call leaves 1 and the second erases the entry; -1 is not counted
    // down.
    if (it->second.remaining > 0 && --it->second.remaining == 0) {
        faults.erase(it);
        armed_faults.store(static_cast<int>(faults.size()));
    }
    return fault;
}

void ThrowFault(const Fault& fault) {
    if (fault.exception == Fault::Throw::BadAlloc) throw std::bad_alloc();
    throw std::runtime_error(fault.message);
}

void SetRecording(bool on) { recording.store(on); }

void RecordCall(const char* function, std::string arguments) {
    std::lock_guard<std::mutex> lock(mutex);
    // Once full, the journal keeps its earliest calls and drops new ones.
    if (journal.size() < kJournalLimit) journal.emplace_back(function, std::move(arguments));
}

std::vector<std::pair<std::string, std::string>> RecordedCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    return journal;
}

void ClearRecordedCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    journal.clear();
}

}  // namespace virt
