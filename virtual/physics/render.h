// Ray casting of the scene through one camera: per-pixel geometry and lighting that the
// sensor model (sensor.h) turns into images and depth.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <new>
#include <vector>

#include "Ondo.h"
#include "physics/scene.h"
#include "devices/model.h"

namespace virt {

// Undistorted viewing directions of every sensor pixel, (x/z, y/z) in the camera frame.
// Built once per camera: the distortion is inverted iteratively, which is too slow to
// repeat per capture.
struct RayTable {
    int width = 0, height = 0;
    std::vector<float> xy;  // 2 per pixel, row-major
    void Build(const CameraModel& camera);
    // How the direction (x/z, y/z, 1) of pixel (u, v) changes one pixel across and down.
    void Steps(int u, int v, Eigen::Vector2d& across, Eigen::Vector2d& down) const;
};

// Storage that starts on a cache line, so that rows a whole number of lines long do too
// and the render can stream them to memory past the caches.
template <typename T>
struct LineAligned {
    using value_type = T;
    static constexpr std::align_val_t kLine{64};
    LineAligned() = default;
    template <typename U>
    LineAligned(const LineAligned<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kLine)); }
    void deallocate(T* p, size_t) { ::operator delete(p, kLine); }
    template <typename U>
    bool operator==(const LineAligned<U>&) const { return true; }
    template <typename U>
    bool operator!=(const LineAligned<U>&) const { return false; }
};
template <typename T>
using LineBuffer = std::vector<T, LineAligned<T>>;

// What the camera sees over a region, sampled every `stride` pixels.
struct GeometryBuffers {
    int width = 0, height = 0;  // of the sampled grid
    LineBuffer<double> depth;   // camera z in mm, NaN where no surface
    LineBuffer<float> albedo;   // grey reflectance
    std::vector<float> colour;  // red, green, blue reflectance; colour cameras and coloured light only
    LineBuffer<float> light;    // projector irradiance relative to the reference distance; 0 in shadow
    LineBuffer<float> gloss;    // specular light toward the camera per unit of projector light
    LineBuffer<float> cos_view;     // surface normal against the direction to the camera
    LineBuffer<float> projector_x;  // where the projector ray lands, -1..1 across its field
    uint64_t version = 0;  // NewContentVersion() of the last render into these buffers
    void Resize(int width, int height, bool with_colour);
};

// A number no call returned before: what rendered or derived buffers hold is tagged with
// one, so that results kept from them can tell whether they still hold.
uint64_t NewContentVersion();

// The distance at which the projector's light and the noise model are referenced: the
// middle of the device's working range.
double ReferenceDistance(const DeviceModel& device);

// Whether the vector loops run in 256 bits: the processor has AVX2 and the environment
// variable ONDO_VIRTUAL_NO_AVX2 is not set. Either way the results are the same bits.
bool UseAvx2();
// Whether the random draws run in 512 bits as well: UseAvx2(), the processor has AVX-512 F
// and DQ, and ONDO_VIRTUAL_NO_AVX512 is not set. The same bits again.
bool UseAvx512();

// The baseline each hit sees toward a partner at `partner` (the camera frame, mm): with the
// ray at unit depth r = (x, y, 1) and d = point - partner, z^2 |r x d| / |d|^2; 0 where
// nothing was hit. Over a row of `width` pixels, `step` floats apart in `xy`.
void Baselines(const double* depth, const float* xy, int step, int width, const Eigen::Vector3d& partner,
               float* baseline);

// Baselines to make while a tile's rays are at hand, rather than in a pass of their own.
struct BaselineOutput {
    Eigen::Vector3d partner;  // in the camera frame
    float* values;            // one per sampled pixel, row-major
};

// `surface_colour` keeps the surfaces' colour for a mono camera too, for a coloured light.
void RenderGeometry(const Scene& scene, const DeviceModel& device, const CameraModel& camera, const RayTable& rays,
                    const Ondo::ROI& region, int stride, GeometryBuffers& out, bool surface_colour = false,
                    const BaselineOutput* baselines = nullptr);

// The solids (listed in `out`), and whether the meshes, that a segment from `apex` to a
// point within `ball` may meet: conservative, as the render's culling is.
bool ObjectsMeetingSegments(const Scene& scene, const Eigen::Vector3d& apex, const Ball& ball,
                            std::vector<uint32_t>& out);

// The nearest surface every pixel of `region` sees from a camera at `world_from_camera`,
// exactly what Scene::Intersect over every object gives, but cast in tiles culled as
// RenderGeometry's are. `pixel(u, v, xy, hit)` gets the pixel within the region, its
// ray's (x/z, y/z) and the hit; it is called only where something is hit, from several
// threads at once.
void CastNearest(const Scene& scene, const Pose& world_from_camera, const RayTable& rays, const Ondo::ROI& region,
                 const std::function<void(int u, int v, const float* xy, const SurfaceHit& hit)>& pixel);

}  // namespace virt
