// Handle registries: every SDK object lives in one, addressed by {slot, generation}.
//
// A slot's generation changes whenever its object is removed, so a stale copy of a
// handle never reaches the object that later takes the slot. Slot 0 and generation 0
// are never issued: the all-zero handle is always empty.
//
// An object whose owner rewrites it in place (a camera its results) is registered with
// the owner's writer lock. A copy or a save reads such an object whole under that lock
// (WholeRead), so it sees one version of it; views read without it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Ondo.h"

namespace virt {

template <class H>
H MakeHandle(const Ondo::Handle& value) {
    H handle;
    static_cast<Ondo::Handle&>(handle) = value;
    return handle;
}

using WriterLock = std::shared_ptr<std::mutex>;

// Holds the writer locks of the objects a copy or a save reads (null ones are none). Two
// distinct locks are taken together, so readers of two owners' objects cannot deadlock;
// one owner's lock is taken once however many of its objects are read.
class WholeRead {
public:
    explicit WholeRead(WriterLock first, WriterLock second = nullptr)
        : writers_{std::move(first), std::move(second)} {
        WriterLock& a = writers_[0];
        WriterLock& b = writers_[1];
        if (a && b && a != b) {
            std::lock(*a, *b);
            held_[0] = std::unique_lock<std::mutex>(*a, std::adopt_lock);
            held_[1] = std::unique_lock<std::mutex>(*b, std::adopt_lock);
        } else if (a || b) {
            held_[0] = std::unique_lock<std::mutex>(a ? *a : *b);
        }
    }

private:
    WriterLock writers_[2];                 // kept alive while held
    std::unique_lock<std::mutex> held_[2];  // released before the writers
};

template <class T>
struct Registered {
    std::shared_ptr<T> object;  // null for stale or destroyed handles
    WriterLock writer;          // null when nobody rewrites the object
};

template <class T>
class Registry {
public:
    Ondo::Handle Add(std::shared_ptr<T> object, WriterLock writer = nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        uint32_t index;
        if (!free_.empty()) {
            index = free_.back();
            free_.pop_back();
        } else {
            slots_.emplace_back();
            index = static_cast<uint32_t>(slots_.size() - 1);
        }
        Slot& slot = slots_[index];
        if (++slot.generation == 0) slot.generation = 1;
        slot.object = std::move(object);
        slot.writer = std::move(writer);
        return Ondo::Handle{index + 1, slot.generation};
    }

    // Null for the empty handle and for stale or destroyed ones.
    std::shared_ptr<T> Get(const Ondo::Handle& handle) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const Slot* slot = find(handle);
        return slot ? slot->object : nullptr;
    }

    // The object with its writer lock, for reading it whole.
    Registered<T> GetWithWriter(const Ondo::Handle& handle) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const Slot* slot = find(handle);
        return slot ? Registered<T>{slot->object, slot->writer} : Registered<T>{};
    }

    // Removes and returns the object; null when the handle named nothing.
    std::shared_ptr<T> Remove(const Ondo::Handle& handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot* slot = const_cast<Slot*>(find(handle));
        if (!slot) return nullptr;
        std::shared_ptr<T> object = std::move(slot->object);
        slot->writer.reset();
        if (++slot->generation == 0) slot->generation = 1;
        free_.push_back(handle.slot - 1);
        return object;
    }

    // Objects alive in the registry now.
    size_t Count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return slots_.size() - free_.size();
    }

    template <class F>
    void ForEach(F&& visit) const {
        std::vector<std::pair<Ondo::Handle, std::shared_ptr<T>>> live;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 0; i < slots_.size(); ++i)
                if (slots_[i].object)
                    live.emplace_back(Ondo::Handle{static_cast<uint32_t>(i + 1), slots_[i].generation},
                                      slots_[i].object);
        }
        for (auto& [handle, object] : live) visit(handle, object);
    }

    void Clear() {
        std::vector<std::shared_ptr<T>> doomed;  // released outside the lock
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < slots_.size(); ++i) {
            if (!slots_[i].object) continue;
            doomed.push_back(std::move(slots_[i].object));
            slots_[i].writer.reset();
            if (++slots_[i].generation == 0) slots_[i].generation = 1;
            free_.push_back(static_cast<uint32_t>(i));
        }
    }

private:
    struct Slot {
        uint32_t generation = 0;
        std::shared_ptr<T> object;
        WriterLock writer;
    };

    const Slot* find(const Ondo::Handle& handle) const {
        if (handle.slot == 0 || handle.slot > slots_.size()) return nullptr;
        const Slot& slot = slots_[handle.slot - 1];
        return slot.object && slot.generation == handle.generation ? &slot : nullptr;
    }

    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    std::vector<uint32_t> free_;
};

}  // namespace virt
