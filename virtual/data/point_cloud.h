// Point-map rules shared by the point-map and mesh code, and their file formats.
//
// Point maps are saved as PLY (binary little-endian or ASCII) or PCD (binary or
// ASCII), always organised: width x height vertices in row order, invalid points NaN.
// Meshes are saved as binary PLY with faces, OBJ or binary STL.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Ondo.h"
#include "data/objects.h"

namespace virt {

// Most points one map may hold (an 8192 x 8192 map with normals is 3 GiB); larger
// sizes are refused before anything is allocated.
constexpr int64_t kMaxPoints = int64_t(1) << 26;

// False, with an InvalidArgument last error naming `function`, when a caller's size
// is negative or too large.
bool CheckPointMapSize(const Ondo::Size& size, const char* function);

// What a point-cloud file is written from. Coordinates are millimetres and are
// divided by `millimetres_per_unit` on the way out (1000 for metres).
struct CloudSource {
    Ondo::Size size;
    const double* points = nullptr;
    const double* normals = nullptr;      // null: the file has no normals
    const ImageData* colours = nullptr;   // null: no colours; else Mono8, RGB8 or BGR8 of `size`
    double millimetres_per_unit = 1.0;
};

// Writes atomically; false with the last error set.
bool WritePly(const std::string& path, const CloudSource& cloud, bool binary);
bool WritePcd(const std::string& path, const CloudSource& cloud, bool binary);

// Reads a PLY or PCD file (told apart by content) organised as `size`; the file's
// coordinates are multiplied by `scale` to give millimetres. Null with the last
// error set (naming the file) when the file is missing, malformed or of another size.
std::shared_ptr<PointMapData> ReadPointCloud(const std::string& path, const Ondo::Size& size,
                                             double scale);

// Triangles over the grid of a point map, as Mesh::CreateFromPointMap makes them, for a
// caller that already holds the map's writer lock; throws std::bad_alloc.
std::shared_ptr<MeshData> MeshOfPointMap(const PointMapData& map, double max_edge_mm);

// Writes a mesh as .ply, .obj or .stl, by extension, coordinates divided by
// `millimetres_per_unit`.
bool WriteMesh(const std::string& path, const MeshData& mesh, double millimetres_per_unit);

// Reserves room for `count` values in an empty vector, asking the kernel to back it
// with huge pages: the first touch of a large map then costs a few hundred page
// faults instead of tens of thousands. A hint only; the caller fills the vector.
void ReserveLargePages(PointValues& values, size_t count);

// Millimetres per file unit.
double MillimetresPer(Ondo::PointMapUnit::Enum unit);

}  // namespace virt
