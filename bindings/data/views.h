// Zero-copy buffer views of SDK data, and the guard that keeps a destroy from freeing
// memory a view still exposes.
//
// Usage, for a handle class T:
//
//     views::View describe(const T& value) {            // under the GIL and the views lock
//         Ondo::Size size = value.GetSize();
//         return views::grid(views::key(views::Kind::PointMap, value),
//                            value.GetPointDataPtr(), size, 3);
//     }
//     py::class_<T>(m, "T", py::buffer_protocol(), views::exporter<T, describe>())
//
//   - `grid` (or `make` for any layout) yields the empty description whenever there is
//     no data, so a view never shows memory at a null pointer.
//   - Every non-empty view counts against the `Key` it names (kind + slot + generation)
//     until it is released, whichever Python object exported it. A NormalData view
//     names its point map's key.
//   - Destroy through the guard: it raises BufferError while views of the key are alive
//     and otherwise runs the SDK call with the GIL released:
//
//     views::destroy_unless_viewed(views::key(views::Kind::PointMap, pm), "point map",
//                                  [&] { Ondo::PointMap::Destroy(pm, true); });
//
//   While a destroy is under way, view requests on that key get the empty description;
//   while a reset of the virtual world is, every view request does.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Ondo.h"
#include "convert.h"

namespace pyondo::views {

namespace py = pybind11;

// Which registry a handle value belongs to: slots and generations are per registry.
enum class Kind : uint32_t { Image, DepthMap, ConfidenceMap, CorrespondMap, PointMap };

struct Key {
    Kind kind = Kind::Image;
    uint32_t slot = 0;
    uint32_t generation = 0;
    bool operator<(const Key& other) const;
};

inline Key key(Kind kind, const Ondo::Handle& handle) { return Key{kind, handle.slot, handle.generation}; }

// A buffer description. `data` null means the empty description: item size 0,
// format "", 0 dimensions. A layout with a zero extent keeps its format and dimensions
// and describes no memory.
struct View {
    View() = default;
    explicit View(const Key& owner_of_data) : owner(owner_of_data) {}  // the empty description
    Key owner;
    void* data = nullptr;
    std::string format;
    py::ssize_t itemsize = 0;
    std::vector<py::ssize_t> shape;
    std::vector<py::ssize_t> strides;
    bool empty() const { return data == nullptr; }
    py::ssize_t bytes() const {
        py::ssize_t total = empty() ? 0 : itemsize;
        for (py::ssize_t extent : shape) total *= extent;
        return total;
    }
};

// A view of `data` with the given layout. With a zero extent it describes no memory,
// whatever `data` is; otherwise it is the empty description when data is null or an
// extent is negative. The caller vouches that the layout lies inside the SDK's buffer.
View make(const Key& owner, void* data, const char* format, py::ssize_t itemsize,
          std::vector<py::ssize_t> shape, std::vector<py::ssize_t> strides);

// Tightly packed rows of size.width pixels of `channels` values each: shape
// (height, width) when channels is 1, (height, width, channels) otherwise.
template <class T>
View grid(const Key& owner, T* data, const Ondo::Size& size, py::ssize_t channels) {
    const py::ssize_t item = sizeof(T);
    const py::ssize_t width = size.width, height = size.height;
    if (channels == 1)
        return make(owner, data, py::format_descriptor<T>::value, item, {height, width}, {width * item, item});
    return make(owner, data, py::format_descriptor<T>::value, item, {height, width, channels},
                {width * channels * item, channels * item, item});
}

// Runs `destroy` (an SDK destroy call) with the GIL released, unless views of `owner`
// are alive: then raises BufferError naming `what` and destroys nothing. Call with
// the GIL held.
void begin_destroy(const Key& owner, const char* what);
void end_destroy(const Key& owner);

template <class F>
void destroy_unless_viewed(const Key& owner, const char* what, F&& destroy) {
    begin_destroy(owner, what);
    struct Finish {
        const Key& owner;
        ~Finish() { end_destroy(owner); }
    } finish{owner};
    py::gil_scoped_release release;
    destroy();
}

// The guard of ondo_virtual's reset(), which frees every data object: begin_reset
// returns the number of live views and, when it is 0, makes every view request get
// the empty description until end_reset, so none can slip in between the check and
// the frees. Published to ondo_virtual as pybind11 shared data under these names
// (`size_t (*)()` and `void (*)()`).
size_t begin_reset();
void end_reset();
constexpr const char* kBeginResetName = "pyondo.begin_reset";
constexpr const char* kEndResetName = "pyondo.end_reset";
void publish_reset_guard();

namespace detail {

using Describe = View (*)(const void* value);
int get_buffer(PyObject* self, Py_buffer* buffer, int flags, Describe describe, const void* value);
void release_buffer(PyObject* self, Py_buffer* buffer);
int refuse_buffer(const char* message);

template <class T, View (*describe)(const T&)>
View describe_value(const void* value) {
    return describe(*static_cast<const T*>(value));
}

template <class T, View (*describe)(const T&)>
int get_buffer_of(PyObject* self, Py_buffer* buffer, int flags) {
    py::detail::make_caster<T> caster;
    if (!caster.load(self, false) || !caster.value) return refuse_buffer("object does not hold its handle");
    return get_buffer(self, buffer, flags, &describe_value<T, describe>, caster.value);
}

}  // namespace detail

// The class_ extra that makes T export views built by `describe`.
template <class T, View (*describe)(const T&)>
py::custom_type_setup exporter() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        heap_type->ht_type.tp_as_buffer = &heap_type->as_buffer;
        heap_type->as_buffer.bf_getbuffer = &detail::get_buffer_of<T, describe>;
        heap_type->as_buffer.bf_releasebuffer = &detail::release_buffer;
    });
}

}  // namespace pyondo::views
