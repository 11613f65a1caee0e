/*
 * Keeps the armed faults and the call journal that every SDK entry point consults through Enter.
 * Tests arm a fault by name, which is checked against the names the linker gathered from the entry
 * points, and TakeFault hands it out call by call until its count runs out. One mutex guards both
 * the fault map and the journal, while two atomics let a call with nothing armed and no recording
 * pass without locking.
 */
#include "faults.h"

#include <algorithm>
#include <map>
#include <set>
#include <mutex>
#include <new>
#include <stdexcept>

#include "hooks.h"

namespace virt {

std::atomic<bool> recording{false};
// Mirrors faults.size() and is stored under the mutex at each change of the map, so Enter can skip
// TakeFault while it reads 0.
std::atomic<int> armed_faults{0};

namespace {
std::mutex mutex;
std::map<std::string, Fault> faults;
std::vector<std::pair<std::string, std::string>> journal;
constexpr size_t kJournalLimit = 100000;  // a forgotten recording must not eat memory

// Each of the three calls does its own locking; holding the mutex around them would deadlock, as
// it is not recursive.
const ResetHook reset_faults([] {
    ClearFaults();
    SetRecording(false);
    ClearRecordedCalls();
});
}  // namespace

// The linker's bounds of the section OV_ENTER fills.
extern "C" const char* const __start_ondo_fault_names[];
extern "C" const char* const __stop_ondo_fault_names[];

const std::vector<std::string>& FaultNames() {
    static const std::vector<std::string> names = [] {
        // An entry point in an inline function may leave a copy per translation unit.
        std::set<std::string> unique(__start_ondo_fault_names, __stop_ondo_fault_names);
        // The set yields the names in sorted order, which the binary search in UnknownFaultName
        // depends on.
        return std::vector<std::string>(unique.begin(), unique.end());
    }();
    return names;
}

namespace {
// Levenshtein distance kept in a single row: before step i, row[j] is the cost of turning the
// first i-1 characters of a into the first j of b. For "ab" and "b" the row goes from 0,1 to 1,1
// to 2,1, so the distance is 1.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten, since it is the diagonal neighbour of the next
            // column.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}
}  // namespace

std::string UnknownFaultName(const std::string& function) {
    const std::vector<std::string>& names = FaultNames();
    if (std::binary_search(names.begin(), names.end(), function)) return {};
    std::vector<std::pair<size_t, const std::string*>> ranked;
    for (const std::string& name : names) ranked.emplace_back(edit_distance(function, name), &name);
    const size_t shown = std::min<size_t>(3, ranked.size());
    // Equal distances are ordered by name, so the same typo always gives the same message.
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(shown), ranked.end(),
                      [](const auto& a, const auto& b) { return a.first != b.first ? a.first < b.first : *a.second < *b.second; });
    std::string message = "no SDK call is named '" + EscapedText(function) + "'; the closest are";
    for (size_t k = 0; k < shown; ++k) message += (k ? ", '" : " '") + *ranked[k].second + "'";
    return message + " (fault_names() lists them all)";
}

bool InjectFault(const std::string& function, Fault fault) {
    if (!UnknownFaultName(function).empty()) return false;
    std::lock_guard<std::mutex> lock(mutex);
    // Arming a name again replaces its earlier fault, along with whatever count was left.
    faults[function] = std::move(fault);
    armed_faults.store(static_cast<int>(faults.size()));
    return true;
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
    Fault fault = it->second;
    // With a count of 2, the first call lowers it to 1 and the second erases the entry; -1 is
    // never lowered. The fault was copied beforehand because erasing destroys the stored one.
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
    // Once the journal is full, new calls are dropped and the earliest ones are kept.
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
