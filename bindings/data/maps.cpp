// DepthMap, ConfidenceMap, CorrespondMap and their views.
#include "convert.h"
#include "registration.h"
#include "views.h"

namespace pyondo {

namespace {

// The kind is part of the key, so maps of different classes with equal slot and generation keep
// separate view counts. A null pointer or a non-positive extent needs no check here: views::make
// turns either into the empty view.
template <class Map, views::Kind kind, py::ssize_t channels>
views::View describe_values(const Map& map) {
    const Ondo::Size size = map.GetSize();
    return views::grid(views::key(kind, map), map.GetDataPtr(), size, channels);
}

}  // namespace

void register_map_classes(py::module_& m) {
    using Ondo::DepthMap;
    using Ondo::ConfidenceMap;
    using Ondo::CorrespondMap;

    // One value per pixel, so the view is two-dimensional: (height, width).
    py::class_<DepthMap>(m, "DepthMap", py::buffer_protocol(),
                         views::exporter<DepthMap, describe_values<DepthMap, views::Kind::DepthMap, 1>>())
        .def(py::init<>(), release_gil())
        .def("IsValid", &DepthMap::IsValid, release_gil())
        .def("GetSize", &DepthMap::GetSize, release_gil())
        .def("SaveDepthMap", &DepthMap::SaveDepthMap, release_gil());

    // These two keep the interpreter lock throughout.
    py::class_<ConfidenceMap>(m, "ConfidenceMap", py::buffer_protocol(),
                              views::exporter<ConfidenceMap, describe_values<ConfidenceMap, views::Kind::ConfidenceMap, 1>>())
        .def(py::init<>())
        .def("IsValid", &ConfidenceMap::IsValid)
        .def("GetSize", &ConfidenceMap::GetSize);

    // Two values per pixel add a third axis: a map 640 wide and 480 high is seen as (480, 640, 2),
    // with the two values of a pixel adjacent in memory.
    py::class_<CorrespondMap>(m, "CorrespondMap", py::buffer_protocol(),
                              views::exporter<CorrespondMap, describe_values<CorrespondMap, views::Kind::CorrespondMap, 2>>())
        .def(py::init<>())
        .def("IsValid", &CorrespondMap::IsValid)
        .def("GetSize", &CorrespondMap::GetSize);
}

}  // namespace pyondo
