// Ray casting of the scene's triangle meshes through Embree's bounding-volume
// hierarchies: one per distinct mesh (file and scale), in the mesh's own frame, and every
// object of it an Embree instance placed by its pose, so a bin of a thousand copies of a
// part costs one part's hierarchy and a thousand small records. Embree finds the nearest
// triangle in single precision; the hit is then worked out again in double precision from
// that triangle in the object's frame, so depths match the analytic solids'.
#pragma once

#include <Eigen/Core>

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace virt {

struct Scene;
struct TriangleMesh;

// The hierarchies of distinct meshes, each built at its first use and kept for the scenes
// made from one document: a conveyor's scene moved on for every capture, or one with an
// object moved or removed, builds no mesh again.
class MeshLibrary {
public:
    // The Embree scene (an RTCScene) of the mesh in its own frame; throws std::runtime_error
    // when Embree fails.
    std::shared_ptr<void> Get(const std::shared_ptr<const TriangleMesh>& mesh);

private:
    std::mutex mutex_;
    // By the mesh's address, with the mesh kept so the address names it while listed.
    std::map<const TriangleMesh*, std::pair<std::shared_ptr<const TriangleMesh>, std::shared_ptr<void>>> built_;
};

class MeshCaster {
public:
    // Every mesh object of the scene, as an instance of its mesh's hierarchy from
    // `library`; throws std::runtime_error when Embree fails.
    MeshCaster(const Scene& scene, MeshLibrary& library);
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
    struct Instance {
        int32_t object;
        Eigen::Matrix3d rotation;  // world from object
        Eigen::Vector3d position;
        const TriangleMesh* mesh;
    };
    // A hit Embree found on a triangle of an instance, worked out again in double
    // precision in the object's frame.
    bool Refine(unsigned instance, unsigned triangle, float t_float, const Eigen::Vector3d& o, const Eigen::Vector3d& d,
                double t_max, double& t, Eigen::Vector3d& normal, int32_t& object) const;

    std::vector<Instance> instances_;            // by Embree geometry id
    std::vector<std::shared_ptr<void>> meshes_;  // the hierarchies they instance, held while this caster lives
    std::shared_ptr<void> scene_;                // the RTCScene of the instances, released with it
};

}  // namespace virt
