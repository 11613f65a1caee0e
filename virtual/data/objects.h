// The data objects behind image, map, point-map and mesh handles, and their registries.
//
// Objects that a program creates (create, load, clone) live until it destroys them.
// Capture results belong to their camera, which rewrites them in place at each capture
// (see capture/); they live in the same registries so every handle call works on them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "Ondo.h"
#include "core/registry.h"

namespace virt {

// Bytes per pixel, for internal use (the public ImageType::GetPixelSize is journalled).
inline uint64_t PixelSize(Ondo::ImageType::Enum type) {
    switch (type) {
        case Ondo::ImageType::Mono8: return 1;
        case Ondo::ImageType::RGB8:
        case Ondo::ImageType::BGR8: return 3;
        case Ondo::ImageType::None: break;
    }
    return 0;
}

struct ImageData {
    Ondo::ImageType::Enum type = Ondo::ImageType::None;
    Ondo::Size size;
    std::vector<uint8_t> owned;  // empty when the image refers to a caller's memory
    uint8_t* pixels = nullptr;   // owned.data() or the caller's buffer
    size_t ByteCount() const;    // height x width x pixel size
};

// One value (depth, confidence) or two (correspondence) per pixel.
struct MapData {
    Ondo::Size size;
    int channels = 1;
    std::vector<double> values;  // height x width x channels
};

// An allocator whose containers leave new elements of trivial types uninitialised, so
// that a buffer about to be filled whole (from a file) is not first zeroed.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* place) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

// Coordinates or normals of a point map, x y z per point; resize() leaves them unset.
using PointValues = std::vector<double, UninitialisedAllocator<double>>;

struct PointMapData {
    Ondo::PointMapType::Enum type = Ondo::PointMapType::None;
    Ondo::Size size;
    PointValues owned_points;          // empty when the map refers to a caller's memory
    double* points = nullptr;          // height x width x 3, millimetres, NaN = invalid
    PointValues normals;               // same layout; empty unless PointsNormals
    std::atomic<uint64_t> timestamp{0};  // the capturing camera writes it too
};

struct MeshData {
    std::vector<double> vertices;     // x, y, z per vertex, millimetres
    std::vector<double> normals;      // per vertex, empty when unknown
    std::vector<uint32_t> triangles;  // three vertex indices per triangle
};

Registry<ImageData>& Images();
Registry<MapData>& DepthMaps();
Registry<MapData>& ConfidenceMaps();
Registry<MapData>& CorrespondMaps();
Registry<PointMapData>& PointMaps();
Registry<MeshData>& Meshes();

}  // namespace virt
