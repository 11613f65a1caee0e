// The virtual world the cameras look at, in world millimetres with z up: a list of
// objects (planes, analytic solids, marker boards and triangle meshes), each with a rigid
// pose and a material. A Scene is immutable once made: a change makes a new one, so a
// capture can tell by the pointer whether the world it rendered is still the current one.
#pragma once

#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "physics/truth.h"
#include "devices/model.h"

namespace virt {

class MeshCaster;  // mesh_caster.h
class MeshLibrary;

enum class Shape : uint8_t { Plane, Box, Sphere, Cylinder, Board, Mesh };

// A ball that holds an object: a ray that misses the ball misses the object.
struct Ball {
    Eigen::Vector3d centre;
    double radius;
};

struct Material {
    Eigen::Vector3f rgb = Eigen::Vector3f::Constant(0.5f);  // diffuse reflectance
    float gloss = 0.0f;  // strength of the specular lobe
    int shininess = 10;  // its sharpness, a whole exponent
};

// The print of a marker board on its top face, in the board's frame (origin at the
// centre of the top face, x along its length, z up).
struct BoardPrint {
    // Coded circle markers: a black dot of radius r0, a white ring out to r1, then a code
    // ring out to r2 of `sectors` sectors; sector k (counter-clockwise from the board's x
    // axis, seen from above) is black when bit k of the code is set.
    double r0 = 3.0, r1 = 6.0, r2 = 9.0;
    int sectors = 12;
    std::vector<Eigen::Vector2d> coded_positions;
    std::vector<int64_t> codes;
    // Concentric markers on a grid: alternately black and white discs of `radii`
    // (outermost first, the outermost black) centred at origin + spacing * (col, row).
    int rows = 0, cols = 0;
    double spacing_mm = 20.0;
    std::vector<double> radii;
    Eigen::Vector2d grid_origin = Eigen::Vector2d::Zero();
    float ink = 0.05f;  // reflectance of the black print

    // Whether a point of the top face (board frame) is white.
    bool White(const Eigen::Vector2d& q) const;
    // The white share of a pixel whose footprint on the top face is q + footprint * (s, t)
    // for s, t in [-1/2, 1/2]: a sensor pixel integrates its whole area, and sampling its
    // centre alone would alias the circles' edges by up to half a pixel. Exact for straight
    // edges (the circles are many pixels across); supersampled where a code sector's edge
    // crosses the pixel.
    double WhiteShare(const Eigen::Vector2d& q, const Eigen::Matrix2d& footprint) const;
};

// Triangles in an object's own frame, millimetres.
struct TriangleMesh {
    std::vector<Eigen::Vector3d> vertices;
    std::vector<Eigen::Vector3i> triangles;  // vertex indices, checked in range
    std::string source;  // the file it was read from
    Ball bounds{Eigen::Vector3d::Zero(), 0};  // of the vertices, in the mesh's frame
};

// Coded circle marker / concentric marker centres in world coordinates.
struct CodedMarker {
    Eigen::Vector3d centre;
    int64_t code = 0;
};
struct ConcentricMarker {
    Eigen::Vector3d centre;
    int row = 0, col = 0;
};

struct Object {
    std::string name;
    Shape shape = Shape::Box;
    Pose world_from_object = Pose::Identity();
    // Box, board: half the size along each local axis. Plane: half the size along x, y.
    Eigen::Vector3d half_size = Eigen::Vector3d::Zero();
    double radius = 0, height = 0;  // sphere; cylinder (local z from 0 to height)
    Material material;
    std::shared_ptr<const BoardPrint> print;   // boards
    std::shared_ptr<const TriangleMesh> mesh;  // meshes
    double mesh_scale = 1.0;                   // millimetres per unit of the mesh file

    // Kept, not recomputed for every ray.
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();  // box, board body, sphere: the middle
    Ball bounds{Eigen::Vector3d::Zero(), 0};
    bool upright = true;  // rotation is the identity (planes take a quicker path then)
    bool about_z = true;  // rotation turns about z alone

    // Fills the kept members from the pose and the sizes.
    void Prepare();
};

// R^T v and R v written out term by term, so that a rotation about z alone gives the
// same bits as the two-term sums it reduces to.
inline Eigen::Vector3d to_local(const Eigen::Matrix3d& r, const Eigen::Vector3d& v) {
    return Eigen::Vector3d(r(0, 0) * v.x() + r(1, 0) * v.y() + r(2, 0) * v.z(),
                           r(0, 1) * v.x() + r(1, 1) * v.y() + r(2, 1) * v.z(),
                           r(0, 2) * v.x() + r(1, 2) * v.y() + r(2, 2) * v.z());
}
inline Eigen::Vector3d to_world(const Eigen::Matrix3d& r, const Eigen::Vector3d& v) {
    return Eigen::Vector3d(r(0, 0) * v.x() + r(0, 1) * v.y() + r(0, 2) * v.z(),
                           r(1, 0) * v.x() + r(1, 1) * v.y() + r(1, 2) * v.z(),
                           r(2, 0) * v.x() + r(2, 1) * v.y() + r(2, 2) * v.z());
}

// Hits closer than this to a ray's origin are its own surface.
constexpr double kSurfaceEpsilon = 1e-6;

// A plane as the ray caster tests it, kept small and together: every ray meets the planes.
// It faces its local +z and is seen from either side.
struct PlaneRecord {
    Eigen::Vector3d at;  // its origin
    Eigen::Matrix3d rotation;
    double half_x, half_y;
    int32_t object;
    bool upright;  // rotation is the identity
};

// t within (kSurfaceEpsilon, t_max) where the ray meets the plane at `at`, turned by
// `rotation` (the identity when `upright`), of half sizes half_x, half_y.
inline bool HitPlaneAt(const Eigen::Vector3d& at, const Eigen::Matrix3d& rotation, double half_x, double half_y,
                       bool upright, const Eigen::Vector3d& o, const Eigen::Vector3d& d, double t_max, double& t_hit) {
    if (upright) {
        // A ray along the plane gives an infinite or undefined t, refused below.
        const double t = (at.z() - o.z()) / d.z();
        if (!(t > kSurfaceEpsilon && t < t_max)) return false;
        if (std::abs(o.x() + t * d.x() - at.x()) > half_x || std::abs(o.y() + t * d.y() - at.y()) > half_y)
            return false;
        t_hit = t;
        return true;
    }
    const Eigen::Vector3d lo = to_local(rotation, o - at), ld = to_local(rotation, d);
    const double t = -lo.z() / ld.z();
    if (!(t > kSurfaceEpsilon && t < t_max)) return false;
    if (std::abs(lo.x() + t * ld.x()) > half_x || std::abs(lo.y() + t * ld.y()) > half_y) return false;
    t_hit = t;
    return true;
}
inline bool HitPlane(const PlaneRecord& plane, const Eigen::Vector3d& o, const Eigen::Vector3d& d, double t_max,
                     double& t_hit) {
    return HitPlaneAt(plane.at, plane.rotation, plane.half_x, plane.half_y, plane.upright, o, d, t_max, t_hit);
}

// The normal of such a plane on the side of `o`.
inline Eigen::Vector3d PlaneNormalAt(const Eigen::Vector3d& at, const Eigen::Matrix3d& rotation, bool upright,
                                     const Eigen::Vector3d& o) {
    if (upright) return Eigen::Vector3d(0, 0, o.z() >= at.z() ? 1 : -1);
    const Eigen::Vector3d normal = rotation.col(2);
    return normal.dot(o - at) >= 0 ? normal : Eigen::Vector3d(-normal);
}
inline Eigen::Vector3d PlaneNormal(const PlaneRecord& plane, const Eigen::Vector3d& o) {
    return PlaneNormalAt(plane.at, plane.rotation, plane.upright, o);
}

// A 2D camera of the scene apart from the devices (an overview or inspection camera):
// rendered on request, under the room's diffuse light.
struct ExternalCamera {
    std::string name;
    CameraModel model;          // resolution, intrinsics, distortion, colour (BGR8) or Mono8
    Pose world_from_camera;     // optical frame: x right, y down, z forward
    double exposure = 1.0;      // 8-bit levels per unit of reflectance, over 255
};

// A belt that carries objects along `direction` (unit) at `speed_mm_s` by the device
// clock: an object on it is at its pose plus direction * speed * (t - start).
struct Conveyor {
    Eigen::Vector3d direction = Eigen::Vector3d::UnitX();
    double speed_mm_s = 0;
    std::vector<std::string> names;  // of the objects it carries
};

struct SurfaceHit {
    double t;                // along the ray's direction vector (not normalised)
    Eigen::Vector3d normal;  // world, unit
    int32_t object;          // index into Scene::objects, -1 for none
};

// Used only inside the library: hidden, so the ray caster's calls bind directly and the
// link-time optimiser can inline them.
struct __attribute__((visibility("hidden"))) Scene {
    Scene();
    ~Scene();
    Scene(const Scene&);
    Scene& operator=(const Scene&);

    std::vector<Object> objects;
    std::vector<ExternalCamera> cameras;
    Conveyor conveyor;
    uint64_t start_us = 0;  // device clock when the scene was made: the poses are those at this time
    double ambient = 0.1;  // room light, relative to the projector at the reference distance

    // Made by Finish(): which objects take which path.
    std::vector<PlaneRecord> planes;  // always tested: the table lies under everything
    std::vector<uint32_t> solids;  // analytic, culled by their bounds (planes beyond the largest few too)
    std::vector<uint32_t> meshes;  // through the mesh caster
    Ball mesh_bounds{Eigen::Vector3d::Zero(), 0};
    // The planes tested at every ray: the largest this many, the others culled as solids.
    static constexpr size_t kAlwaysTestedPlanes = 16;
    // A tree of the solids' balls, so that culling among many solids visits only the
    // branches a cone of rays may meet. Node k's children are k + 1 and `second`; a leaf
    // (second -1) holds solid_order[first, first + count). Empty for a few solids.
    struct SolidNode {
        Ball ball;  // holds every ball below it
        uint32_t first, count;
        int32_t second;
    };
    std::vector<SolidNode> solid_tree;
    std::vector<uint32_t> solid_order;  // the solids, leaf by leaf
    // Prepares every object; call once the objects are set.
    void Finish();
    // The meshes' caster, built at its first use (a scene may be loaded, changed and
    // replaced before it is ever captured); null without meshes. Throws std::runtime_error
    // when Embree cannot build it.
    const MeshCaster* Caster() const;

    // Nearest surface along o + t d with t > 0; false when the ray leaves the scene. Only
    // the `count` solids listed (and the meshes when `with_meshes`) are tested besides the
    // planes; those left out must be ones the ray cannot meet.
    bool Intersect(const Eigen::Vector3d& o, const Eigen::Vector3d& d, SurfaceHit& hit, const uint32_t* solids,
                   size_t count, bool with_meshes) const;
    // The rest of Intersect after the planes: `hit` holds what they gave (t infinite and
    // object -1 for none) and is replaced by anything nearer.
    bool IntersectObjects(const Eigen::Vector3d& o, const Eigen::Vector3d& d, SurfaceHit& hit, const uint32_t* solids,
                          size_t count, bool with_meshes) const;
    // Whether anything of those (and the planes when `with_planes`) blocks the open
    // segment o + t d, 0 < t < 1.
    bool Blocked(const Eigen::Vector3d& o, const Eigen::Vector3d& d, const uint32_t* solids, size_t count,
                 bool with_planes, bool with_meshes) const;
    // Whether a plane may lie between a point of the box low..high and `light`: false
    // when the box lies wholly on the light's side of every plane (the table under
    // everything).
    bool PlanesMayBlock(const Eigen::Vector3d& low, const Eigen::Vector3d& high, const Eigen::Vector3d& light) const;
    // The planes alone. Inline, for the many rays that can only meet the table.
    bool IntersectPlanes(const Eigen::Vector3d& o, const Eigen::Vector3d& d, SurfaceHit& hit) const {
        hit.t = INFINITY;
        hit.object = -1;
        const PlaneRecord* nearest = nullptr;
        for (const PlaneRecord& plane : planes)
            if (HitPlane(plane, o, d, hit.t, hit.t)) nearest = &plane;
        if (!nearest) return false;
        hit.object = nearest->object;
        hit.normal = PlaneNormal(*nearest, o);
        return true;
    }
    static constexpr double kHitEpsilon = kSurfaceEpsilon;

    // Diffuse reflectance at a world point of an object: grey, and red, green, blue.
    float Albedo(int32_t object, const Eigen::Vector3d& p) const;
    Eigen::Vector3f Colour(int32_t object, const Eigen::Vector3d& p) const;
    // The colour a whole pixel sees where its centre's ray o + t d meets the object; `du`
    // and `dv` are how the ray's direction changes one pixel across and down. A board's
    // print is averaged over the pixel's footprint on its top face.
    Eigen::Vector3f PixelColour(int32_t object, const Eigen::Vector3d& o, const Eigen::Vector3d& d, double t,
                                const Eigen::Vector3d& du, const Eigen::Vector3d& dv) const;
    // Whether an object's colour varies over it (a board's print).
    bool Patterned(int32_t object) const { return objects[object].shape == Shape::Board; }

    // The first marker board (the calibration board); null when there is none.
    const Object* Board() const;
    // Its frame (origin at the centre of the top face); the world frame without a board.
    Pose WorldFromBoard() const;
    std::vector<CodedMarker> CodedMarkers() const;
    std::vector<ConcentricMarker> ConcentricMarkers() const;
    // The index of the object of that name, or -1.
    int32_t Find(const std::string& name) const;

private:
    struct LazyCaster {
        std::once_flag built;
        std::unique_ptr<MeshCaster> caster;
    };
    std::shared_ptr<LazyCaster> caster_;  // made anew by Finish()
    std::shared_ptr<MeshLibrary> library_;  // shared by the copies of a scene
};

// The grey reflectance of a colour.
inline float Grey(const Eigen::Vector3f& rgb) { return 0.299f * rgb.x() + 0.587f * rgb.y() + 0.114f * rgb.z(); }

// A rotation from roll, pitch and yaw in degrees: about x, then y, then z (Rz Ry Rx).
Eigen::Matrix3d RotationFromDegrees(const Eigen::Vector3d& roll_pitch_yaw);

// Microseconds since the epoch: the clock of the world and its devices. Conveyors move by
// it; each device reads it less its own zero (devices/world.h), which stamps its point maps.
uint64_t DeviceClockUs();
// How many times faster than real time that clock runs (1 until changed, 0 standing still;
// a reset restores 1), so a long scan over a conveyor can take a moment of a test's time.
double DeviceClockRate();
void SetDeviceClockRate(double rate);

// The scene as it is at a time of the device clock: the objects on a running conveyor
// moved on; the scene itself when nothing moves.
std::shared_ptr<const Scene> SceneAt(const std::shared_ptr<const Scene>& scene, uint64_t time_us);

// The scene captures use now; a reset restores the default (the built-in document).
std::shared_ptr<const Scene> CurrentScene();
void SetScene(std::shared_ptr<const Scene> scene);

}  // namespace virt
