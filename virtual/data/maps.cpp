// Depth, confidence and correspondence maps: containers in the SDK's registries
// (a camera's results, or made by ondo_virtual), and depth files.
#include <algorithm>
#include <cmath>
#include <cstring>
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

// std::round (halves away from zero) of a value in [0, 2^31), without the library call.
uint32_t RoundNonNegative(double value) {
    const uint32_t whole = static_cast<uint32_t>(value);
    return whole + (value - whole >= 0.5);
}

uint16_t DepthUnits(double depth) {
    if (!HasDepth(depth)) return 0;
    const double units = depth * kDepthUnitsPerMm;
    return units < 65535.5 ? static_cast<uint16_t>(RoundNonNegative(units)) : 0;
}

// Near red to far blue through the hues in between; black is kept for "no depth".
void DepthColour(double t, uint8_t* rgb) {
    const double hue = 4.0 * std::clamp(t, 0.0, 1.0);  // 0 red, 2 green, 4 blue (sixths of the circle)
    // hue - 2 is exact on [2, 4] and equals fmod(hue, 2) there but at 4, where both give 0 below.
    const uint8_t rising =
        static_cast<uint8_t>(RoundNonNegative(255.0 * (1.0 - std::fabs((hue < 2.0 ? hue : hue - 2.0) - 1.0))));
    // Per sixth: the channels at 255, and the one that follows the hue.
    static const uint8_t kFull[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 255, 0}, {0, 0, 255}};
    static const int kFollowing[4] = {1, 0, 2, 1};
    const int sixth = std::min(static_cast<int>(hue), 3);
    std::memcpy(rgb, kFull[sixth], 3);
    rgb[kFollowing[sixth]] = rising;
}

bool SaveDepth(const MapData& map, const std::string& path, bool colour_mapped) {
    const uint32_t width = static_cast<uint32_t>(map.size.width), height = static_cast<uint32_t>(map.size.height);
    const double* values = map.values.data();
    if (!colour_mapped)
        return png::Write(path, {width, height, 1, 16, false, png::Filter::Up}, [&](uint32_t row, uint8_t* out) {
            const double* depth = values + size_t{row} * width;
            for (uint32_t x = 0; x < width; ++x) {
                const uint16_t units = DepthUnits(depth[x]);
                out[2 * x] = static_cast<uint8_t>(units >> 8);
                out[2 * x + 1] = static_cast<uint8_t>(units);
            }
        });
    double nearest = INFINITY, farthest = -INFINITY;
    const size_t count = map.values.size();
#pragma omp parallel for reduction(min : nearest) reduction(max : farthest)
    for (size_t i = 0; i < count; ++i)
        if (HasDepth(values[i])) {
            nearest = std::min(nearest, values[i]);
            farthest = std::max(farthest, values[i]);
        }
    const double span = farthest > nearest ? farthest - nearest : 1.0;
    return png::Write(path, {width, height, 3, 8, false, png::Filter::Up}, [&](uint32_t row, uint8_t* out) {
        const double* depth = values + size_t{row} * width;
        for (uint32_t x = 0; x < width; ++x, out += 3) {
            if (HasDepth(depth[x])) DepthColour((depth[x] - nearest) / span, out);
            else out[0] = out[1] = out[2] = 0;
        }
    });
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
