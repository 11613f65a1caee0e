/*
 * Casts rays against placed triangle meshes with Embree, searching in single precision and
 * settling nearest hits in double. Each distinct mesh gets one hierarchy in its own frame, built
 * on first request and kept by the library. The caster's constructor then places these hierarchies
 * as instances in a top-level scene, one per mesh object. Nearest-hit queries, single or in
 * packets, take Embree's instance and triangle numbers back to the original double-precision mesh,
 * which gives the final distance and normal or rejects the hit. Shadow queries need just a yes or
 * no, so they use Embree's answer directly.
 */
#include "physics/mesh_caster.h"

#include <Eigen/Geometry>
#include <embree3/rtcore.h>

#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "physics/scene.h"

namespace virt {

namespace {

constexpr float kShadowStartMm = 0.01f;  // past the float rounding of a shadow ray's origin

// One device serves the whole process and is not released here. The static's initialisation runs
// once even when several threads arrive together; if it throws, the next call tries again.
RTCDevice device() {
    static RTCDevice shared = [] {
        RTCDevice made = rtcNewDevice(nullptr);
        // With no device to ask, the creation error is read through a null device.
        if (!made) throw std::runtime_error("Embree could not start: error " + std::to_string(rtcGetDeviceError(nullptr)));
        return made;
    }();
    return shared;
}

// Turns Embree's stored error code into an exception. Reading the code also clears it, so `what`
// names the right step only if a check follows closely after each group of calls.
void check(const char* what) {
    const RTCError error = rtcGetDeviceError(device());
    if (error != RTC_ERROR_NONE) throw std::runtime_error(std::string("Embree failed to ") + what + ": error " + std::to_string(error));
}

RTCScene scene_of(const std::shared_ptr<void>& scene) { return static_cast<RTCScene>(scene.get()); }

// The deleter gives the scene back to Embree when the last holder lets go, also when a later step
// of a build throws.
std::shared_ptr<void> new_scene() {
    RTCScene handle = rtcNewScene(device());
    check("make a scene");
    std::shared_ptr<void> held(handle, [](void* s) { rtcReleaseScene(static_cast<RTCScene>(s)); });
    // A slower build in exchange for faster ray queries.
    rtcSetSceneBuildQuality(handle, RTC_BUILD_QUALITY_HIGH);
    return held;
}

// A mesh's triangles in its own frame, single precision, and their hierarchy.
std::shared_ptr<void> build_mesh(const TriangleMesh& mesh) {
    std::shared_ptr<void> held = new_scene();
    RTCGeometry triangles = rtcNewGeometry(device(), RTC_GEOMETRY_TYPE_TRIANGLE);
    check("make a mesh");
    auto* vertices = static_cast<float*>(rtcSetNewGeometryBuffer(
        triangles, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), mesh.vertices.size()));
    auto* corners = static_cast<unsigned*>(rtcSetNewGeometryBuffer(
        triangles, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), mesh.triangles.size()));
    // The geometry is not yet owned by any scene, so it has to be released by hand before
    // throwing. The check throws with Embree's own code if there is one; the plain message covers
    // the case without.
    if (!vertices || !corners) {
        rtcReleaseGeometry(triangles);
        check("allocate a mesh");
        throw std::runtime_error("Embree could not allocate a mesh");
    }
    for (size_t i = 0; i < mesh.vertices.size(); ++i)
        for (int axis = 0; axis < 3; ++axis) vertices[3 * i + axis] = static_cast<float>(mesh.vertices[i][axis]);
    for (size_t i = 0; i < mesh.triangles.size(); ++i)
        for (int c = 0; c < 3; ++c) corners[3 * i + c] = static_cast<unsigned>(mesh.triangles[i][c]);
    rtcCommitGeometry(triangles);
    rtcAttachGeometry(scene_of(held), triangles);
    // The attached scene holds its own reference, so dropping this one leaves the scene as the
    // geometry's owner.
    rtcReleaseGeometry(triangles);
    check("add a mesh");
    rtcCommitScene(scene_of(held));
    check("build a mesh's hierarchy");
    return held;
}

}  // namespace

// The lock is held through the build, so two threads asking for the same mesh build it once, while
// requests for other meshes wait. A build that throws leaves no entry behind.
std::shared_ptr<void> MeshLibrary::Get(const std::shared_ptr<const TriangleMesh>& mesh) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto known = built_.find(mesh.get());
    if (known != built_.end()) return known->second.second;
    std::shared_ptr<void> built = build_mesh(*mesh);
    // The key is a bare address, so the entry keeps the mesh itself too: its address cannot be
    // reused by another mesh while the entry exists.
    built_[mesh.get()] = {mesh, built};
    return built;
}

MeshCaster::MeshCaster(const Scene& scene, MeshLibrary& library) {
    scene_ = new_scene();
    RTCScene handle = scene_of(scene_);
    std::map<const TriangleMesh*, RTCScene> prototypes;
    for (const uint32_t index : scene.meshes) {
        const Object& object = scene.objects[index];
        // A mesh seen for the first time gets a null entry here, filled just below; further
        // objects with the same mesh share its hierarchy and differ only in their transform.
        RTCScene& prototype = prototypes[object.mesh.get()];
        if (!prototype) {
            meshes_.push_back(library.Get(object.mesh));
            prototype = scene_of(meshes_.back());
        }
        const Instance instance{static_cast<int32_t>(index), object.world_from_object.block<3, 3>(0, 0),
                                object.world_from_object.block<3, 1>(0, 3), object.mesh.get()};
        RTCGeometry placed = rtcNewGeometry(device(), RTC_GEOMETRY_TYPE_INSTANCE);
        check("make an instance");
        rtcSetGeometryInstancedScene(placed, prototype);
        float transform[12];  // 3 x 4, column by column
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) transform[3 * c + r] = static_cast<float>(instance.rotation(r, c));
        // The fourth column is the translation, so position x, y, z go to elements 9, 10 and 11.
        for (int r = 0; r < 3; ++r) transform[9 + r] = static_cast<float>(instance.position[r]);
        rtcSetGeometryTransform(placed, 0, RTC_FORMAT_FLOAT3X4_COLUMN_MAJOR, transform);
        rtcCommitGeometry(placed);
        const unsigned id = rtcAttachGeometry(handle, placed);
        rtcReleaseGeometry(placed);
        check("add an instance");
        // Refine uses Embree's instance number as an index into instances_, so the two must count
        // alike from 0.
        if (id != instances_.size()) throw std::logic_error("Embree numbered the instances out of order");
        instances_.push_back(instance);
    }
    rtcCommitScene(handle);
    check("build the hierarchy");
}

MeshCaster::~MeshCaster() = default;

namespace {

// For t_max = 1000 the search reaches 1000.01, so rounding to float cannot lose a hit just inside
// the limit. An infinite limit stays infinite.
float tfar_of(double t_max) {
    // A little beyond t_max: the exact t decides.
    return std::isfinite(t_max) ? static_cast<float>(t_max * (1 + 1e-5)) : INFINITY;
}

// The ray parameter counts in lengths of d, so the start distance is divided by that length: for a
// 500 mm ray, 0.01 mm becomes 0.00002.
float shadow_tnear(const Eigen::Vector3d& d) { return kShadowStartMm / static_cast<float>(d.norm()); }

}  // namespace

// Recomputes a float hit as the crossing of the ray with the triangle's plane in double. On false
// the outputs are left untouched.
bool MeshCaster::Refine(unsigned instance_id, unsigned triangle, float t_float, const Eigen::Vector3d& o,
                        const Eigen::Vector3d& d, double t_max, double& t, Eigen::Vector3d& normal,
                        int32_t& object) const {
    const Instance& instance = instances_[instance_id];
    // t is the same in the object's frame: the pose is rigid.
    const Eigen::Vector3d lo = to_local(instance.rotation, o - instance.position), ld = to_local(instance.rotation, d);
    const std::vector<Eigen::Vector3d>& vertices = instance.mesh->vertices;
    const Eigen::Vector3i& corners = instance.mesh->triangles[triangle];
    const Eigen::Vector3d& a = vertices[corners[0]];
    const Eigen::Vector3d n = (vertices[corners[1]] - a).cross(vertices[corners[2]] - a);
    const double facing = n.dot(ld);
    double exact = t_float;
    if (facing != 0) {
        const double plane_t = n.dot(a - lo) / facing;
        // Seen almost edge-on, the plane's crossing is ill-conditioned, so it replaces the float
        // value only when they agree: within 0.5 at t = 500, within 0.001 below t = 1.
        if (std::abs(plane_t - exact) <= 1e-3 * std::max(1.0, exact)) exact = plane_t;
    }
    // Written as a negation so that a NaN is refused as well.
    if (!(exact > Scene::kHitEpsilon && exact < t_max)) return false;
    const double length = n.norm();
    // A triangle without area has no normal to report.
    if (!(length > 0)) return false;
    t = exact;
    // Flipped where needed to face against the ray, whatever the triangle's winding.
    normal = to_world(instance.rotation, n * ((facing > 0 ? -1.0 : 1.0) / length));
    object = instance.object;
    return true;
}

bool MeshCaster::Intersect(const Eigen::Vector3d& o, const Eigen::Vector3d& d, double t_max, double& t,
                           Eigen::Vector3d& normal, int32_t& object) const {
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    RTCRayHit ray;
    ray.ray.org_x = static_cast<float>(o.x());
    ray.ray.org_y = static_cast<float>(o.y());
    ray.ray.org_z = static_cast<float>(o.z());
    ray.ray.dir_x = static_cast<float>(d.x());
    ray.ray.dir_y = static_cast<float>(d.y());
    ray.ray.dir_z = static_cast<float>(d.z());
    ray.ray.tnear = static_cast<float>(Scene::kHitEpsilon);
    ray.ray.tfar = tfar_of(t_max);
    ray.ray.time = 0;
    ray.ray.mask = ~0u;
    ray.ray.id = 0;
    ray.ray.flags = 0;
    ray.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    ray.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene_of(scene_), &context, &ray);
    if (ray.hit.geomID == RTC_INVALID_GEOMETRY_ID) return false;
    // Embree has shortened tfar to the hit distance, and primID is the triangle's index in the
    // mesh because the index buffer was filled in that order.
    return Refine(ray.hit.instID[0], ray.hit.primID, ray.ray.tfar, o, d, t_max, t, normal, object);
}

// Rays from one shared origin, at most kPacket of them. A partly filled packet needs at least one
// ray, since unused lanes copy direction 0.
void MeshCaster::Intersect(const Eigen::Vector3d& o, const Eigen::Vector3d* d, const double* t_max, int count,
                           Hit* hits) const {
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    context.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
    RTCRayHit8 rays;
    // Embree expects -1 for an active lane and 0 for an idle one, and 32-byte alignment for a
    // packet of eight.
    alignas(32) int valid[kPacket];
    for (int k = 0; k < kPacket; ++k) {
        const bool used = k < count;
        valid[k] = used ? -1 : 0;
        const Eigen::Vector3d& direction = d[used ? k : 0];
        rays.ray.org_x[k] = static_cast<float>(o.x());
        rays.ray.org_y[k] = static_cast<float>(o.y());
        rays.ray.org_z[k] = static_cast<float>(o.z());
        rays.ray.dir_x[k] = static_cast<float>(direction.x());
        rays.ray.dir_y[k] = static_cast<float>(direction.y());
        rays.ray.dir_z[k] = static_cast<float>(direction.z());
        rays.ray.tnear[k] = static_cast<float>(Scene::kHitEpsilon);
        rays.ray.tfar[k] = used ? tfar_of(t_max[k]) : 0.0f;
        rays.ray.time[k] = 0;
        rays.ray.mask[k] = ~0u;
        rays.ray.id[k] = 0;
        rays.ray.flags[k] = 0;
        rays.hit.geomID[k] = RTC_INVALID_GEOMETRY_ID;
        rays.hit.instID[0][k] = RTC_INVALID_GEOMETRY_ID;
    }
    rtcIntersect8(valid, scene_of(scene_), &context, &rays);
    for (int k = 0; k < count; ++k) {
        Hit& hit = hits[k];
        hit.found = rays.hit.geomID[k] != RTC_INVALID_GEOMETRY_ID &&
                    Refine(rays.hit.instID[0][k], rays.hit.primID[k], rays.ray.tfar[k], o, d[k], t_max[k], hit.t,
                           hit.normal, hit.object);
    }
}

// The segment runs from o to o + d, as tfar = 1 ends it at the tip of d; something beyond that
// does not block.
bool MeshCaster::Occluded(const Eigen::Vector3d& o, const Eigen::Vector3d& d) const {
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    RTCRay ray;
    ray.org_x = static_cast<float>(o.x());
    ray.org_y = static_cast<float>(o.y());
    ray.org_z = static_cast<float>(o.z());
    ray.dir_x = static_cast<float>(d.x());
    ray.dir_y = static_cast<float>(d.y());
    ray.dir_z = static_cast<float>(d.z());
    ray.tnear = shadow_tnear(d);
    ray.tfar = 1.0f;
    ray.time = 0;
    ray.mask = ~0u;
    ray.id = 0;
    ray.flags = 0;
    rtcOccluded1(scene_of(scene_), &context, &ray);
    // Embree marks a blocked ray by setting tfar to minus infinity, and leaves it at 1 otherwise.
    return ray.tfar < 0;
}

// As the single query, but each ray brings its own origin; idle lanes borrow ray 0, so count must
// be from 1 to kPacket.
void MeshCaster::Occluded(const Eigen::Vector3d* o, const Eigen::Vector3d* d, int count, bool* blocked) const {
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    context.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
    RTCRay8 rays;
    alignas(32) int valid[kPacket];
    for (int k = 0; k < kPacket; ++k) {
        const bool used = k < count;
        valid[k] = used ? -1 : 0;
        const Eigen::Vector3d& origin = o[used ? k : 0];
        const Eigen::Vector3d& direction = d[used ? k : 0];
        rays.org_x[k] = static_cast<float>(origin.x());
        rays.org_y[k] = static_cast<float>(origin.y());
        rays.org_z[k] = static_cast<float>(origin.z());
        rays.dir_x[k] = static_cast<float>(direction.x());
        rays.dir_y[k] = static_cast<float>(direction.y());
        rays.dir_z[k] = static_cast<float>(direction.z());
        rays.tnear[k] = shadow_tnear(direction);
        rays.tfar[k] = used ? 1.0f : 0.0f;
        rays.time[k] = 0;
        rays.mask[k] = ~0u;
        rays.id[k] = 0;
        rays.flags[k] = 0;
    }
    rtcOccluded8(valid, scene_of(scene_), &context, &rays);
    for (int k = 0; k < count; ++k) blocked[k] = rays.tfar[k] < 0;
}

}  // namespace virt
