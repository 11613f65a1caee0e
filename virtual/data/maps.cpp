// Depth, confidence and correspondence maps.
#include "core/stub.h"

namespace Ondo {

bool DepthMap::IsValid() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::DepthMap::IsValid")
Size DepthMap::GetSize() const
    OV_NOT_IMPLEMENTED(Size, Size{}, "Ondo::DepthMap::GetSize")
bool DepthMap::SaveDepthMap(const char* path, bool colour_mapped) const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::DepthMap::SaveDepthMap", path, colour_mapped)
double* DepthMap::GetDataPtr() const
    OV_NOT_IMPLEMENTED(double*, nullptr, "Ondo::DepthMap::GetDataPtr")

bool ConfidenceMap::IsValid() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::ConfidenceMap::IsValid")
Size ConfidenceMap::GetSize() const
    OV_NOT_IMPLEMENTED(Size, Size{}, "Ondo::ConfidenceMap::GetSize")
double* ConfidenceMap::GetDataPtr() const
    OV_NOT_IMPLEMENTED(double*, nullptr, "Ondo::ConfidenceMap::GetDataPtr")

bool CorrespondMap::IsValid() const
    OV_NOT_IMPLEMENTED(bool, false, "Ondo::CorrespondMap::IsValid")
Size CorrespondMap::GetSize() const
    OV_NOT_IMPLEMENTED(Size, Size{}, "Ondo::CorrespondMap::GetSize")
double* CorrespondMap::GetDataPtr() const
    OV_NOT_IMPLEMENTED(double*, nullptr, "Ondo::CorrespondMap::GetDataPtr")

}  // namespace Ondo
