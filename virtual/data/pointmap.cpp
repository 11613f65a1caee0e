// Point maps.
#include "core/stub.h"

namespace Ondo {

PointMap PointMap::Create(PointMapType::Enum type, const Size& size, double* data, bool own)
    OV_NOT_IMPLEMENTED(PointMap, PointMap{}, "Ondo::PointMap::Create", type, size, data, own)
void PointMap::Destroy(PointMap point_map, bool no_reuse)
    OV_NOT_IMPLEMENTED_VOID("Ondo::PointMap::Destroy", point_map, no_reuse)
PointMap PointMap::CreateFromFile(const char* path, const Size& size, PointMapUnit::Enum unit)
    OV_NOT_IMPLEMENTED(PointMap, PointMap{}, "Ondo::PointMap::CreateFromFile", path, size, unit)
bool PointMap::IsValid() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::PointMap::IsValid")
Size PointMap::GetSize() const
    OV_NOT_IMPLEMENTED(Size, Size{}, "Ondo::PointMap::GetSize")
PointMapType::Enum PointMap::GetType() const
    OV_NOT_IMPLEMENTED(PointMapType::Enum, PointMapType::None, "Ondo::PointMap::GetType")
PointMap PointMap::Clone() const
    OV_NOT_IMPLEMENTED(PointMap, PointMap{}, "Ondo::PointMap::Clone")
double* PointMap::GetPointDataPtr() const
    OV_NOT_IMPLEMENTED(double*, nullptr, "Ondo::PointMap::GetPointDataPtr")
double* PointMap::GetNormalDataPtr() const
    OV_NOT_IMPLEMENTED(double*, nullptr, "Ondo::PointMap::GetNormalDataPtr")
bool PointMap::Save(const char* path, PointMapUnit::Enum unit, bool binary, const Image& image) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::PointMap::Save", path, unit, binary, image)
uint64_t PointMap::GetTimestamp() const
    OV_NOT_IMPLEMENTED(uint64_t, 0, "Ondo::PointMap::GetTimestamp")
bool PointMap::SetTimestamp(uint64_t timestamp)
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::PointMap::SetTimestamp", timestamp)

}  // namespace Ondo
