// Meshes.
#include "core/stub.h"

namespace Ondo {

Mesh Mesh::CreateFromPointMapData(const Size& size, const double* points, const double& max_edge_mm)
    OV_NOT_IMPLEMENTED(Mesh, Mesh{}, "Ondo::Mesh::CreateFromPointMapData", size, points, max_edge_mm)
Mesh Mesh::CreateFromPointMap(const PointMap& point_map, const double& max_edge_mm)
    OV_NOT_IMPLEMENTED(Mesh, Mesh{}, "Ondo::Mesh::CreateFromPointMap", point_map, max_edge_mm)
void Mesh::Destroy(Mesh mesh, bool no_reuse)
    OV_NOT_IMPLEMENTED_VOID("Ondo::Mesh::Destroy", mesh, no_reuse)
bool Mesh::IsValid() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::Mesh::IsValid")
Size Mesh::GetSize() const
    OV_NOT_IMPLEMENTED(Size, Size{}, "Ondo::Mesh::GetSize")
Mesh Mesh::Clone() const
    OV_NOT_IMPLEMENTED(Mesh, Mesh{}, "Ondo::Mesh::Clone")
bool Mesh::Save(const char* path, PointMapUnit::Enum unit) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::Mesh::Save", path, unit)

}  // namespace Ondo
