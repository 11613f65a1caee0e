// Controls for captured-data containers: depth, confidence and correspondence maps
// made without a camera, handed to Python as the PyOndo types.
#include <pybind11/numpy.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control.h"
#include "data/objects.h"

namespace ovcontrol {

namespace {

using Values = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A map of the array's size holding a copy of its values; the last axis of a
// two-channel map holds the channels.
template <class Map>
py::object make_map(virt::Registry<virt::MapData>& registry, const Values& values, int channels) {
    const py::ssize_t dimensions = channels == 1 ? 2 : 3;
    if (values.ndim() != dimensions || (channels > 1 && values.shape(2) != channels))
        throw py::value_error("expected an array of shape (height, width" +
                              std::string(channels > 1 ? ", " + std::to_string(channels) : "") + ")");
    if (values.shape(0) > INT32_MAX || values.shape(1) > INT32_MAX) throw py::value_error("array too large");
    auto map = std::make_shared<virt::MapData>();
    map->size = Ondo::Size(static_cast<int32_t>(values.shape(1)), static_cast<int32_t>(values.shape(0)));
    map->channels = channels;
    map->values.assign(values.data(), values.data() + values.size());
    Map handle = virt::MakeHandle<Map>(registry.Add(std::move(map)));
    py::module_::import("PyOndo");  // registers the handle types this returns
    return py::cast(handle);
}

// Retired maps are kept for the life of the process, like a camera's retired buffers.
bool retire(std::shared_ptr<virt::MapData> map) {
    static std::mutex mutex;
    static std::vector<std::shared_ptr<virt::MapData>> retired;
    if (!map) return false;
    std::lock_guard<std::mutex> lock(mutex);
    retired.push_back(std::move(map));
    return true;
}

template <class Map>
void def_map_controls(py::module_& m, const char* make_name, virt::Registry<virt::MapData>& (*registry)(),
                      int channels, const char* doc) {
    m.def(make_name, [registry, channels](const Values& values) { return make_map<Map>(registry(), values, channels); },
          py::arg("values"), doc);
    m.def("retire_map", [registry](const Map& map) { return retire(registry().Remove(map)); }, py::arg("map"),
          "Take a map out of the SDK as a camera retires a result buffer: its handles go stale,\n"
          "its memory stays for views taken before. Returns whether the handle named a map.");
}

// A second Python object holding the same handle value, as a camera's getter returns
// one handle again and again, or as threads each hold their own copy of a camera.
template <class Handle>
void def_same_handle(py::module_& m) {
    m.def("same_handle", [](const Handle& handle) { return handle; }, py::arg("handle"),
          "A new Python object holding a copy of the same SDK handle.");
}

}  // namespace

void register_data_controls(py::module_& m) {
    def_same_handle<Ondo::Image>(m);
    def_same_handle<Ondo::DepthMap>(m);
    def_same_handle<Ondo::ConfidenceMap>(m);
    def_same_handle<Ondo::CorrespondMap>(m);
    def_same_handle<Ondo::PointMap>(m);
    def_same_handle<Ondo::X1>(m);
    def_map_controls<Ondo::DepthMap>(m, "make_depth_map", &virt::DepthMaps, 1,
                                     "A PyOndo.DepthMap holding a copy of `values` (height x width, millimetres, NaN = none).");
    def_map_controls<Ondo::ConfidenceMap>(m, "make_confidence_map", &virt::ConfidenceMaps, 1,
                                          "A PyOndo.ConfidenceMap holding a copy of `values` (height x width).");
    def_map_controls<Ondo::CorrespondMap>(m, "make_correspond_map", &virt::CorrespondMaps, 2,
                                          "A PyOndo.CorrespondMap holding a copy of `values` (height x width x 2).");
    m.def(
        "live_data_objects",
        [] {
            py::dict counts;
            counts["images"] = virt::Images().Count();
            counts["depth_maps"] = virt::DepthMaps().Count();
            counts["confidence_maps"] = virt::ConfidenceMaps().Count();
            counts["correspond_maps"] = virt::CorrespondMaps().Count();
            counts["point_maps"] = virt::PointMaps().Count();
            counts["meshes"] = virt::Meshes().Count();
            return counts;
        },
        "How many images, maps, point maps and meshes the SDK holds now, by kind: those a program\n"
        "made and not destroyed, and the cameras' result buffers.");
}

}  // namespace ovcontrol
