// PointMap, its functions, point view, and NormalData.
#include <cstring>

#include "convert.h"
#include "registration.h"
#include "views.h"

namespace pyondo {

namespace {

using Ondo::PointMap;

// The normals of a point map as they were when GetNormalDataPtr was called. It
// remembers its point map so that a view is only ever given while those normals are
// still the map's.
struct NormalData {
    bool valid = false;
    double* data = nullptr;
    Ondo::Size size;
    PointMap point_map;
};

views::Key point_map_key(const PointMap& point_map) { return views::key(views::Kind::PointMap, point_map); }

views::View describe_points(const PointMap& point_map) {
    const Ondo::Size size = point_map.GetSize();
    return views::grid(point_map_key(point_map), point_map.GetPointDataPtr(), size, 3);
}

// A record of a zero extent gives its layout over no memory. Otherwise the view is
// empty when the record has no normals, or its point map is gone, has lost its normals
// or changed size since the record was made.
views::View describe_normals(const NormalData& normals) {
    const views::Key owner = point_map_key(normals.point_map);
    if (normals.size.width == 0 || normals.size.height == 0) return views::grid(owner, normals.data, normals.size, 3);
    if (!normals.valid || !normals.data || !normals.point_map.IsValid()) return views::View(owner);
    const Ondo::Size size = normals.point_map.GetSize();
    if (normals.point_map.GetNormalDataPtr() != normals.data || size.width != normals.size.width ||
        size.height != normals.size.height)
        return views::View(owner);
    return views::grid(owner, normals.data, normals.size, 3);
}

bool is_empty_handle(const Ondo::Image& image) {
    const Ondo::Image empty{};
    return std::memcmp(&image, &empty, sizeof(Ondo::Image)) == 0;
}

void destroy_point_map(const PointMap& point_map) {
    views::destroy_unless_viewed(point_map_key(point_map), "point map",
                                 [copy = point_map] { PointMap::Destroy(copy, true); });
}

}  // namespace

void register_point_map_functions(py::module_& m) {
    m.def("PointMapTypeToString",
          [](Ondo::PointMapType::Enum type) { return copy_text(Ondo::PointMapType::ToString(type)); },
          release_gil());
    m.def("PointMapCreate",
          [](Ondo::PointMapType::Enum type, const Ondo::Size& size) {
              return PointMap::Create(type, size, nullptr, true);
          },
          release_gil());
    // Takes the lock itself: it may raise BufferError while views are alive.
    m.def("PointMapDestroy", &destroy_point_map);
}

void register_point_map_class(py::module_& m) {
    // Defaults become Python objects here, before the class exists (step 18).
    py::arg_v save_binary = py::arg("isBinary") = true;
    py::arg_v save_unit = py::arg_v("unit", Ondo::PointMapUnit::Millimeter, "PointMapUnitEnum.Millimeter");
    py::arg_v with_image_binary = py::arg("isBinary") = true;
    py::arg_v with_image_unit = py::arg_v("unit", Ondo::PointMapUnit::Millimeter, "PointMapUnitEnum.Millimeter");

    py::class_<PointMap>(m, "PointMap", py::buffer_protocol(), views::exporter<PointMap, describe_points>())
        .def(py::init<>(), release_gil())
        .def_static("CreateFromFile", &PointMap::CreateFromFile, release_gil())
        .def_static("Destroy", &destroy_point_map)
        .def("IsValid", &PointMap::IsValid, release_gil())
        .def("GetSize", &PointMap::GetSize, release_gil())
        .def("Clone", &PointMap::Clone, release_gil())
        .def("GetNormalDataPtr",
             [](const PointMap& self) {
                 double* data = self.GetNormalDataPtr();
                 return NormalData{data != nullptr, data, self.GetSize(), self};
             },
             release_gil())
        .def("Save",
             [](const PointMap& self, const char* filename, Ondo::PointMapUnit::Enum unit, bool isBinary) {
                 return self.Save(filename, unit, isBinary, Ondo::Image{});
             },
             py::arg("filename"), save_unit, save_binary, release_gil())
        .def("SaveWithImage",
             [](const PointMap& self, const char* filename, const Ondo::Image& image, Ondo::PointMapUnit::Enum unit,
                bool isBinary) {
                 // The SDK's save reads the empty image as "no colours" and would write the map
                 // without them; asked to save with an image, that is a failure. Reading its
                 // size makes the SDK report the empty handle as the last error.
                 if (is_empty_handle(image)) {
                     image.GetSize();
                     return false;
                 }
                 return self.Save(filename, unit, isBinary, image);
             },
             py::arg("filename"), py::arg("image"), with_image_unit, with_image_binary, release_gil())
        .def("GetTimestamp", &PointMap::GetTimestamp, release_gil())
        .def("SetTimestamp", &PointMap::SetTimestamp, release_gil());
}

void register_normal_data_class(py::module_& m) {
    py::class_<NormalData>(m, "NormalData", py::buffer_protocol(), views::exporter<NormalData, describe_normals>())
        .def(py::init<>(), release_gil())
        .def("IsValid", [](const NormalData& self) { return self.valid; }, release_gil())
        .def("GetSize", [](const NormalData& self) { return self.size; }, release_gil());
}

}  // namespace pyondo
