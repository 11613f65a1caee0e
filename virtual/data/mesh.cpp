// Meshes: triangles over the grid of an organised point map.
#include <cmath>
#include <limits>
#include <new>

#include "core/error.h"
#include "core/faults.h"
#include "data/point_cloud.h"

namespace virt {
namespace {

// `writer` receives the lock to read the mesh under (a camera rewrites its mesh in place).
std::shared_ptr<MeshData> FindMesh(const Ondo::Mesh& handle, const char* function, WriterLock& writer) {
    // The object and its writer lock come out of the registry in one call. The shared pointer
    // handed back keeps the mesh alive for the caller even if its handle is destroyed meanwhile.
    Registered<MeshData> found = Meshes().GetWithWriter(handle);
    // After the error is set the function still runs on and returns null, so callers must test the
    // result before they read under `writer`.
    if (!found.object)
        SetError(Ondo::Error_InvalidHandle, "%s: the mesh handle is empty, stale or destroyed", function);
    writer = std::move(found.writer);
    return found.object;
}

Ondo::Mesh Register(std::shared_ptr<MeshData> mesh) {
    return MakeHandle<Ondo::Mesh>(Meshes().Add(std::move(mesh)));
}

// Reads three doubles. One NaN or infinite coordinate is enough to reject the whole point, or the
// whole normal when Triangulate passes one.
bool IsMeasured(const double* point) {
    return std::isfinite(point[0]) && std::isfinite(point[1]) && std::isfinite(point[2]);
}

// Left squared to spare a square root per edge; the caller compares it with a squared limit.
double SquaredDistance(const double* a, const double* b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// Two triangles per grid cell whose four corners were measured, wound so that they
// face a camera looking along +z (x right, y down); a triangle with an edge longer
// than max_edge_mm is dropped. Only points used by a triangle become vertices, in
// row order; normals are kept when every such point has one.
std::shared_ptr<MeshData> Triangulate(const Ondo::Size& size, const double* points, const double* normals,
                                      double max_edge_mm) {
    const size_t width = static_cast<size_t>(size.width), height = static_cast<size_t>(size.height);
    // A limit of 5 mm becomes 25, so an edge of (3, 4, 0) is just kept. Squaring loses the sign,
    // so a negative length has to be refused before this point.
    const double limit = max_edge_mm * max_edge_mm;
    auto point = [points](size_t index) { return points + 3 * index; };
    auto short_edges = [&](size_t a, size_t b, size_t c) {
        return SquaredDistance(point(a), point(b)) <= limit && SquaredDistance(point(b), point(c)) <= limit &&
               SquaredDistance(point(c), point(a)) <= limit;
    };

    std::vector<uint32_t> corners;  // grid indices, three per triangle
    // Written as `row + 1 < height` because `height - 1` would wrap around for an empty grid. A
    // grid with fewer than two rows or columns has no cells and gives an empty mesh.
    for (size_t row = 0; row + 1 < height; ++row)
        for (size_t column = 0; column + 1 < width; ++column) {
            // In a grid 3 wide, the cell at row 1, column 1 has a = 4, b = 5, c = 7 and d = 8.
            const size_t a = row * width + column, b = a + 1, c = a + width, d = c + 1;
            if (!IsMeasured(point(a)) || !IsMeasured(point(b)) || !IsMeasured(point(c)) || !IsMeasured(point(d)))
                continue;
            // The order a, c, b gives the facing: with a at (0, 0), c at (0, 1) and b at (1, 0)
            // the cross product of the edges is (0, 0, -1), back towards the camera. Swapping two
            // corners would flip the triangle.
            if (short_edges(a, c, b)) corners.insert(corners.end(), {uint32_t(a), uint32_t(c), uint32_t(b)});
            // Both triangles share the edge from b to c, so a long diagonal drops both, while a
            // long outer edge drops just the one it belongs to.
            if (short_edges(b, c, d)) corners.insert(corners.end(), {uint32_t(b), uint32_t(c), uint32_t(d)});
        }

    constexpr uint32_t unused = std::numeric_limits<uint32_t>::max();
    std::vector<uint32_t> vertex_of(width * height, unused);
    // Any value other than `unused` will do as a mark here; the loop below replaces it with the
    // real vertex number.
    for (uint32_t corner : corners) vertex_of[corner] = 0;
    auto mesh = std::make_shared<MeshData>();
    bool all_normals = normals != nullptr;
    uint32_t next = 0;
    for (size_t index = 0; index < vertex_of.size(); ++index) {
        if (vertex_of[index] == unused) continue;
        // Numbers follow grid order. If the triangle 4, 7, 5 is the only one, points 4, 5 and 7
        // become vertices 0, 1 and 2.
        vertex_of[index] = next++;
        mesh->vertices.insert(mesh->vertices.end(), point(index), point(index) + 3);
        // The first normal that isn't finite ends the copying, since the partial list is thrown
        // away afterwards anyway.
        if (all_normals) {
            const double* normal = normals + 3 * index;
            all_normals = IsMeasured(normal);
            mesh->normals.insert(mesh->normals.end(), normal, normal + 3);
        }
    }
    // Leaves the normals either empty or as long as the vertices, which the file writers rely on
    // when they index both alike.
    if (!all_normals) mesh->normals.clear();
    mesh->triangles.reserve(corners.size());
    // Must run after the numbering is complete: the triangle 4, 7, 5 from above is stored as 0, 2,
    // 1.
    for (uint32_t corner : corners) mesh->triangles.push_back(vertex_of[corner]);
    return mesh;
}

Ondo::Mesh Build(const Ondo::Size& size, const double* points, const double* normals, double max_edge_mm,
                 const char* function) {
    // NaN needs its own test because `NaN < 0` is false. Zero passes and keeps only triangles
    // whose corners coincide; infinity passes and drops none for length.
    if (std::isnan(max_edge_mm) || max_edge_mm < 0)
        return Fail(Ondo::Mesh{}, Ondo::Error_InvalidArgument,
                    std::string(function) + ": the longest edge must be a length of 0 mm or more");
    try {
        return Register(Triangulate(size, points, normals, max_edge_mm));
    } catch (const std::bad_alloc&) {
        return Fail(Ondo::Mesh{}, Ondo::Error_OutOfMemory, std::string(function) + ": not enough memory");
    }
}

}  // namespace

// Goes round the checks and the registry in Build: the caller must supply a length of 0 or more,
// keep the map from being rewritten meanwhile, and handle std::bad_alloc.
std::shared_ptr<MeshData> MeshOfPointMap(const PointMapData& map, double max_edge_mm) {
    return Triangulate(map.size, map.points, map.normals.empty() ? nullptr : map.normals.data(), max_edge_mm);
}

}  // namespace virt

namespace Ondo {

Mesh Mesh::CreateFromPointMapData(const Size& size, const double* points, const double& max_edge_mm) try {
    OV_ENTER(Mesh, "Ondo::Mesh::CreateFromPointMapData", size, points, max_edge_mm);
    if (!virt::CheckPointMapSize(size, "Ondo::Mesh::CreateFromPointMapData")) return Mesh{};
    // A null pointer is accepted for an empty grid, as Triangulate then never reads a point.
    if (!points && size.width > 0 && size.height > 0)
        return virt::Fail(Mesh{}, Error_InvalidArgument, "Ondo::Mesh::CreateFromPointMapData: no point data given");
    return virt::Build(size, points, nullptr, max_edge_mm, "Ondo::Mesh::CreateFromPointMapData");
} OV_CATCH(Mesh{})

Mesh Mesh::CreateFromPointMap(const PointMap& point_map, const double& max_edge_mm) try {
    OV_ENTER(Mesh, "Ondo::Mesh::CreateFromPointMap", point_map, max_edge_mm);
    const virt::Registered<virt::PointMapData> map = virt::PointMaps().GetWithWriter(point_map);
    if (!map.object)
        return virt::Fail(Mesh{}, Error_InvalidHandle,
                          "Ondo::Mesh::CreateFromPointMap: the point map handle is empty, stale or destroyed");
    // Held until Build returns, because the points and normals are read in place rather than
    // copied first.
    const virt::WholeRead reading(map.writer);
    const virt::PointMapData& points = *map.object;
    return virt::Build(points.size, points.points, points.normals.empty() ? nullptr : points.normals.data(),
                       max_edge_mm, "Ondo::Mesh::CreateFromPointMap");
} OV_CATCH(Mesh{})

void Mesh::Destroy(Mesh mesh, bool no_reuse) try {
    OV_ENTER(void, "Ondo::Mesh::Destroy", mesh, no_reuse);
    if (!virt::Meshes().Remove(mesh))
        virt::SetError(Error_InvalidHandle, "Ondo::Mesh::Destroy: the mesh handle is empty, stale or destroyed");
} OV_CATCH()

bool Mesh::IsValid() const try {
    OV_ENTER(bool, "Ondo::Mesh::IsValid");
    // Asks the registry directly instead of through FindMesh, which would set an error for a
    // handle that is merely being tested.
    return virt::Meshes().Get(*this) != nullptr;
} OV_CATCH(false)

Size Mesh::GetSize() const try {
    OV_ENTER(Size, "Ondo::Mesh::GetSize");
    virt::WriterLock writer;
    auto mesh = virt::FindMesh(*this, "Ondo::Mesh::GetSize", writer);
    if (!mesh) return Size{};
    const virt::WholeRead reading(writer);
    // Width carries the vertex count and height the triangle count: a single full cell has 12
    // coordinates and 6 indices, giving 4 x 2.
    return Size(static_cast<int32_t>(mesh->vertices.size() / 3), static_cast<int32_t>(mesh->triangles.size() / 3));
} OV_CATCH(Size{})

Mesh Mesh::Clone() const try {
    OV_ENTER(Mesh, "Ondo::Mesh::Clone");
    virt::WriterLock writer;
    auto mesh = virt::FindMesh(*this, "Ondo::Mesh::Clone", writer);
    if (!mesh) return Mesh{};
    const virt::WholeRead reading(writer);
    try {
        // Copies all three arrays under the read lock and registers the copy under a handle of its
        // own, so later changes to the source don't reach it.
        return virt::Register(std::make_shared<virt::MeshData>(*mesh));
    } catch (const std::bad_alloc&) {
        return virt::Fail(Mesh{}, Error_OutOfMemory, "Ondo::Mesh::Clone: not enough memory");
    }
} OV_CATCH(Mesh{})

bool Mesh::Save(const char* path, PointMapUnit::Enum unit) const try {
    OV_ENTER(bool, "Ondo::Mesh::Save", path, unit);
    virt::WriterLock writer;
    auto mesh = virt::FindMesh(*this, "Ondo::Mesh::Save", writer);
    if (!mesh) return false;
    if (!path) return virt::Fail(false, Error_InvalidArgument, "Ondo::Mesh::Save: no file path given");
    // Checked before the unit is turned into a scale, so only the two known units get as far as
    // MillimetresPer.
    if (unit != PointMapUnit::Meter && unit != PointMapUnit::Millimeter)
        return virt::Fail(false, Error_InvalidArgument, "Ondo::Mesh::Save: unknown unit " + std::to_string(unit));
    // Covers the whole file write, so the vertices and triangles in the file belong to the same
    // state of the mesh.
    const virt::WholeRead reading(writer);
    try {
        return virt::WriteMesh(path, *mesh, virt::MillimetresPer(unit));
    } catch (const std::bad_alloc&) {
        return virt::Fail(false, Error_OutOfMemory, "Ondo::Mesh::Save: not enough memory");
    }
} OV_CATCH(false)

}  // namespace Ondo
