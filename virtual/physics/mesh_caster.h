// Ray casting of the scene's triangle meshes through Embree's bounding-volume
// hierarchy. Embree finds the nearest triangle in single precision; the hit is then
// worked out again in double precision from that triangle, so depths match the
// analytic solids'.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace virt {

struct Scene;

class MeshCaster {
public:
    // Every mesh object of the scene, in world coordinates; throws std::runtime_error
    // when Embree fails.
    explicit MeshCaster(const Scene& scene);
    ~MeshCaster();
    MeshCaster(const MeshCaster&) = delete;
    MeshCaster& operator=(const MeshCaster&) = delete;

    // The nearest triangle along o + t d with kHitEpsilon < t < t_max: its t, its
    // normal (facing the ray's origin) and the index of its object in the scene.
    bool Intersect(const Eigen::Vector3d& o, const Eigen::Vector3d& d, double t_max, double& t,
                   Eigen::Vector3d& normal, int32_t& object) const;
    // Whether a triangle lies on the segment o + t d, 0 < t < 1, more than a hundredth
    // of a millimetre from o.
    bool Occluded(const Eigen::Vector3d& o, const Eigen::Vector3d& d) const;

private:
    struct Geometry {
        int32_t object;
        std::vector<Eigen::Vector3d> vertices;  // world
        const std::vector<Eigen::Vector3i>* triangles;
    };
    std::vector<Geometry> geometries_;  // by Embree geometry id
    std::shared_ptr<void> scene_;       // the RTCScene, released with it
};

}  // namespace virt
