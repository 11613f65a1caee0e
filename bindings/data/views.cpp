#include "views.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace pyondo::views {

// The generation takes part in the order, so a slot used again under a new generation gets an
// entry of its own.
bool Key::operator<(const Key& other) const {
    return std::tie(kind, slot, generation) < std::tie(other.kind, other.slot, other.generation);
}

namespace {

struct Usage {
    size_t views = 0;
    // A count rather than a flag: when two destroys of one key overlap, the first to end leaves 1
    // and views stay refused until the second ends.
    size_t destroying = 0;  // destroy calls under way on this key
};

// One lock for the counts: a view request holds it from its SDK calls to its count,
// and a destroy holds it while it checks and marks, so neither can slip between the
// other's steps.
std::mutex usage_mutex;
std::map<Key, Usage> usage;
size_t resets_under_way = 0;  // guarded by usage_mutex too

// Call with usage_mutex held, and don't touch the iterator afterwards, as the entry may be gone.
void forget_if_unused(std::map<Key, Usage>::iterator entry) {
    if (entry->second.views == 0 && entry->second.destroying == 0) usage.erase(entry);
}

// What a Py_buffer's `internal` points to: the storage its pointers refer to, and
// whether it counts against its key.
struct Export {
    View view;
    bool counted = false;
};

// What a view without memory points at: numpy wants a pointer even for no elements,
// and a null one would read as the empty description.
alignas(std::max_align_t) unsigned char no_memory[1];

}  // namespace

View make(const Key& owner, void* data, const char* format, py::ssize_t itemsize,
          std::vector<py::ssize_t> shape, std::vector<py::ssize_t> strides) {
    View view;
    view.owner = owner;
    if (itemsize <= 0 || shape.size() != strides.size()) return view;
    bool zero_extent = false;
    for (py::ssize_t extent : shape) {
        if (extent < 0) return view;
        zero_extent = zero_extent || extent == 0;
    }
    if (!data && !zero_extent) return view;
    view.data = zero_extent ? no_memory : data;
    view.format = format;
    view.itemsize = itemsize;
    view.shape = std::move(shape);
    view.strides = std::move(strides);
    return view;
}

void begin_destroy(const Key& owner, const char* what) {
    std::lock_guard<std::mutex> lock(usage_mutex);
    Usage& entry = usage[owner];
    if (entry.views > 0) {
        const size_t alive = entry.views;
        forget_if_unused(usage.find(owner));
        throw py::buffer_error("cannot destroy the " + std::string(what) + ": " + std::to_string(alive) +
                               (alive == 1 ? " view of it is" : " views of it are") +
                               " still alive; release them first");
    }
    ++entry.destroying;
}

void end_destroy(const Key& owner) {
    std::lock_guard<std::mutex> lock(usage_mutex);
    auto entry = usage.find(owner);
    if (entry == usage.end()) return;
    --entry->second.destroying;
    forget_if_unused(entry);
}

// Marks the reset only when it returns 0. After any other result there is nothing to end, and an
// extra end_reset would wrap the unsigned count and keep all views empty.
size_t begin_reset() {
    std::lock_guard<std::mutex> lock(usage_mutex);
    size_t alive = 0;
    for (const auto& entry : usage) alive += entry.second.views;
    if (alive == 0) ++resets_under_way;
    return alive;
}

void end_reset() {
    std::lock_guard<std::mutex> lock(usage_mutex);
    --resets_under_way;
}

void publish_reset_guard() {
    py::set_shared_data(kBeginResetName, reinterpret_cast<void*>(&begin_reset));
    py::set_shared_data(kEndResetName, reinterpret_cast<void*>(&end_reset));
}

namespace detail {

int refuse_buffer(const char* message) {
    PyErr_SetString(PyExc_BufferError, message);
    return -1;
}

int get_buffer(PyObject* self, Py_buffer* buffer, int flags, Describe describe, const void* value) {
    if (!buffer) return refuse_buffer("no buffer to fill");
    std::memset(buffer, 0, sizeof(Py_buffer));
    auto exported = std::make_unique<Export>();
    try {
        std::lock_guard<std::mutex> lock(usage_mutex);
        View view = resets_under_way ? View{} : describe(value);
        auto entry = usage.find(view.owner);
        const bool destroying = entry != usage.end() && entry->second.destroying > 0;
        if (!view.empty() && !destroying) {
            // A view of no memory cannot outlive what it shows: it does not hold a destroy back.
            if (view.bytes() > 0) {
                ++usage[view.owner].views;
                exported->counted = true;
            }
            exported->view = std::move(view);
        } else {
            exported->view = View{view.owner};
        }
    } catch (const std::exception& error) {
        return refuse_buffer(error.what());
    }

    View& view = exported->view;
    buffer->buf = view.data;
    buffer->itemsize = view.itemsize;
    buffer->len = view.bytes();
    buffer->readonly = 0;
    buffer->ndim = static_cast<int>(view.shape.size());
    // The layouts are C-contiguous, so any request is honoured; pointers are given
    // only where asked for.
    if ((flags & PyBUF_FORMAT) == PyBUF_FORMAT) buffer->format = const_cast<char*>(view.format.c_str());
    if ((flags & PyBUF_ND) == PyBUF_ND && !view.empty()) buffer->shape = view.shape.data();
    if ((flags & PyBUF_STRIDES) == PyBUF_STRIDES && !view.empty()) buffer->strides = view.strides.data();
    if ((flags & PyBUF_ND) != PyBUF_ND) buffer->ndim = view.empty() ? 0 : 1;
    buffer->internal = exported.release();
    buffer->obj = self;
    Py_INCREF(self);
    return 0;
}

void release_buffer(PyObject*, Py_buffer* buffer) {
    std::unique_ptr<Export> exported(static_cast<Export*>(buffer->internal));
    buffer->internal = nullptr;
    if (!exported || !exported->counted) return;
    std::lock_guard<std::mutex> lock(usage_mutex);
    auto entry = usage.find(exported->view.owner);
    if (entry == usage.end()) return;
    --entry->second.views;
    forget_if_unused(entry);
}

}  // namespace detail

}  // namespace pyondo::views
