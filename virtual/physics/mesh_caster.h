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

    // The same for up to kPacket rays at once, which Embree traverses together: cheaper
    // for neighbouring rays, with the results of the calls above, ray by ray.
    static constexpr int kPacket = 8;
    struct Hit {
        bool found;
        double t;
        Eigen::Vector3d normal;
        int32_t object;
    };
    void Intersect(const Eigen::Vector3d& o, const Eigen::Vector3d* d, const double* t_max, int count, Hit* hits) const;
    void Occluded(const Eigen::Vector3d* o, const Eigen::Vector3d* d, int count, bool* blocked) const;

private:
    struct Geometry {
        int32_t object;
        std::vector<Eigen::Vector3d> vertices;  // world
        const std::vector<Eigen::Vector3i>* triangles;
    };
    // A hit Embree found on a triangle, worked out again in double precision.
    bool Refine(unsigned geometry, unsigned triangle, float t_float, const Eigen::Vector3d& o, const Eigen::Vector3d& d,
                double t_max, double& t, Eigen::Vector3d& normal, int32_t& object) const;

    std::vector<Geometry> geometries_;  // by Embree geometry id
    std::shared_ptr<void> scene_;       // the RTCScene, released with it
};

}  // namespace virt
