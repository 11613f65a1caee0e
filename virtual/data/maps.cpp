// Depth, confidence and correspondence maps: containers in the SDK's registries
// (a camera's results, or made by ondo_virtual), and depth files.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/faults.h"
#include "data/objects.h"
#include "data/png.h"

namespace virt {

namespace {

constexpr double kDepthUnitsPerMm = 10.0;  // 16-bit depth files count tenths of a millimetre

// The map, when the handle names one whose values cover its size (a size that promised
// more values than are stored would let a caller read past them). `writer`, when given,
// receives the lock to read the values whole under.
std::shared_ptr<MapData> Lookup(Registry<MapData>& registry, const Ondo::Handle& handle, const char* kind,
                                WriterLock* writer = nullptr) {
    Registered<MapData> found = registry.GetWithWriter(handle);
    std::shared_ptr<MapData> map = std::move(found.object);
    if (writer) *writer = std::move(found.writer);
    if (!map) {
        SetError(Ondo::Error_InvalidHandle, "the %s handle is empty or no longer exists", kind);
        return nullptr;
    }
    const uint64_t needed = static_cast<uint64_t>(std::max(map->size.width, 0)) *
                            static_cast<uint64_t>(std::max(map->size.height, 0)) * static_cast<uint64_t>(map->channels);
    if (map->values.size() < needed) {
        SetError(Ondo::Error_WrongState, "the %s holds fewer values than its size needs", kind);
        return nullptr;
    }
    return map;
}

Ondo::Size SizeOf(Registry<MapData>& registry, const Ondo::Handle& handle, const char* kind) {
    auto map = Lookup(registry, handle, kind);
    return map ? map->size : Ondo::Size{};
}

double* DataOf(Registry<MapData>& registry, const Ondo::Handle& handle, const char* kind) {
    auto map = Lookup(registry, handle, kind);
    return map && !map->values.empty() ? map->values.data() : nullptr;
}

bool HasDepth(double depth) { return std::isfinite(depth) && depth > 0.0; }

uint16_t DepthUnits(double depth) {
    if (!HasDepth(depth)) return 0;
    const double units = std::round(depth * kDepthUnitsPerMm);
    return units <= 65535.0 ? static_cast<uint16_t>(units) : 0;
}

// Near red to far blue through the hues in between; black is kept for "no depth".
void DepthColour(double t, uint8_t* rgb) {
    const double hue = 4.0 * std::clamp(t, 0.0, 1.0);  // 0 red, 2 green, 4 blue (sixths of the circle)
    const double x = 1.0 - std::fabs(std::fmod(hue, 2.0) - 1.0);
    double r = 0, g = 0, b = 0;
    if (hue < 1) r = 1, g = x;
    else if (hue < 2) r = x, g = 1;
    else if (hue < 3) g = 1, b = x;
    else g = x, b = 1;
    rgb[0] = static_cast<uint8_t>(std::lround(255 * r));
    rgb[1] = static_cast<uint8_t>(std::lround(255 * g));
    rgb[2] = static_cast<uint8_t>(std::lround(255 * b));
}

bool SaveDepth(const MapData& map, const std::string& path, bool colour_mapped) {
    const size_t count = map.values.size();
    const uint32_t width = static_cast<uint32_t>(map.size.width), height = static_cast<uint32_t>(map.size.height);
    if (!colour_mapped) {
        std::vector<uint16_t> units(count);
        std::transform(map.values.begin(), map.values.end(), units.begin(), DepthUnits);
        return png::Write16(path, width, height, units.data());
    }
    double nearest = INFINITY, farthest = -INFINITY;
    for (double depth : map.values) {
        if (!HasDepth(depth)) continue;
        nearest = std::min(nearest, depth);
        farthest = std::max(farthest, depth);
    }
    const double span = farthest > nearest ? farthest - nearest : 1.0;
    std::vector<uint8_t> rgb(count * 3, 0);
    for (size_t i = 0; i < count; ++i)
        if (HasDepth(map.values[i])) DepthColour((map.values[i] - nearest) / span, &rgb[3 * i]);
    return png::Write8(path, width, height, 3, false, rgb.data());
}

}  // namespace

}  // namespace virt

namespace Ondo {

bool DepthMap::IsValid() const try {
    OV_ENTER(bool, "Ondo::DepthMap::IsValid");
    return virt::DepthMaps().Get(*this) != nullptr;
} OV_CATCH(false)

Size DepthMap::GetSize() const try {
    OV_ENTER(Size, "Ondo::DepthMap::GetSize");
    return virt::SizeOf(virt::DepthMaps(), *this, "depth map");
} OV_CATCH(Size{})

bool DepthMap::SaveDepthMap(const char* path, bool colour_mapped) const try {
    OV_ENTER(bool, "Ondo::DepthMap::SaveDepthMap", path, colour_mapped);
    if (!path) return virt::Fail(false, Error_InvalidArgument, "cannot save a depth map: no file name given");
    virt::WriterLock writer;
    auto map = virt::Lookup(virt::DepthMaps(), *this, "depth map", &writer);
    if (!map) return false;
    const std::string name(path);
    if (virt::LowerExtension(name) != "png")
        return virt::Fail(false, Error_InvalidArgument, "cannot save " + name + ": depth maps are saved as .png");
    if (map->size.width <= 0 || map->size.height <= 0)
        return virt::Fail(false, Error_InvalidArgument, "cannot save " + name + ": the depth map has no pixels");
    const virt::WholeRead reading(writer);
    try {
        return virt::SaveDepth(*map, name, colour_mapped);
    } catch (const std::bad_alloc&) {
        return virt::Fail(false, Error_OutOfMemory, "cannot save " + name + ": out of memory");
    }
} OV_CATCH(false)

double* DepthMap::GetDataPtr() const try {
    OV_ENTER(double*, "Ondo::DepthMap::GetDataPtr");
    return virt::DataOf(virt::DepthMaps(), *this, "depth map");
} OV_CATCH(nullptr)

bool ConfidenceMap::IsValid() const try {
    OV_ENTER(bool, "Ondo::ConfidenceMap::IsValid");
    return virt::ConfidenceMaps().Get(*this) != nullptr;
} OV_CATCH(false)

Size ConfidenceMap::GetSize() const try {
    OV_ENTER(Size, "Ondo::ConfidenceMap::GetSize");
    return virt::SizeOf(virt::ConfidenceMaps(), *this, "confidence map");
} OV_CATCH(Size{})

double* ConfidenceMap::GetDataPtr() const try {
    OV_ENTER(double*, "Ondo::ConfidenceMap::GetDataPtr");
    return virt::DataOf(virt::ConfidenceMaps(), *this, "confidence map");
} OV_CATCH(nullptr)

bool CorrespondMap::IsValid() const try {
    OV_ENTER(bool, "Ondo::CorrespondMap::IsValid");
    return virt::CorrespondMaps().Get(*this) != nullptr;
} OV_CATCH(false)

Size CorrespondMap::GetSize() const try {
    OV_ENTER(Size, "Ondo::CorrespondMap::GetSize");
    return virt::SizeOf(virt::CorrespondMaps(), *this, "correspondence map");
} OV_CATCH(Size{})

double* CorrespondMap::GetDataPtr() const try {
    OV_ENTER(double*, "Ondo::CorrespondMap::GetDataPtr");
    return virt::DataOf(virt::CorrespondMaps(), *this, "correspondence map");
} OV_CATCH(nullptr)

}  // namespace Ondo
