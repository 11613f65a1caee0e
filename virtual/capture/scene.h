// The virtual world the cameras look at: analytic solids on a table, in world
// millimetres with z up and the table top at z = 0, plus the calibration board's markers
// at known positions for the marker tools and their tests.
#pragma once

#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/truth.h"
#include "devices/model.h"

namespace virt {

enum SceneObject : uint8_t { kNothing = 0, kTable, kBox, kSphere, kCylinder, kBoard, kObjectCount };

// Solids a ray is tested against, one bit (1 << SceneObject) each; the table is not a
// solid and is always tested.
using SolidSet = uint32_t;
constexpr SolidSet kAllSolids = (1u << kBox) | (1u << kSphere) | (1u << kCylinder) | (1u << kBoard);
constexpr SceneObject kSolids[] = {kBox, kSphere, kCylinder, kBoard};

// A ball that holds a solid: a ray that misses the ball misses the solid.
struct Ball {
    Eigen::Vector3d centre;
    double radius;
};

// A box turned about the vertical axis. `centre` is its middle (half-way up).
struct OrientedBox {
    OrientedBox() = default;
    OrientedBox(const Eigen::Vector3d& centre_, const Eigen::Vector3d& half_size_, double yaw_rad);
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    Eigen::Vector3d half_size = Eigen::Vector3d::Zero();
    double cos_yaw = 1, sin_yaw = 0;  // kept, not recomputed for every ray
    double bounding_radius = 0;
};

struct Sphere {
    Eigen::Vector3d centre;
    double radius = 0;
};

// Upright, standing on the table.
struct Cylinder {
    Eigen::Vector2d axis;  // x, y of its axis
    double radius = 0;
    double height = 0;
};

// Coded circle marker: a black dot of radius r0, a white ring out to r1 = 2 r0, then a
// code ring out to r2 = 3 r0 of 12 sectors; sector k (counter-clockwise from the board's
// x axis, seen from above) is black when bit k of `code` is set.
struct CodedMarker {
    Eigen::Vector3d centre;  // world, on the board's top
    int code = 0;
};

// Concentric marker: black disc of radius 6 mm, white disc of 4 mm, black centre of 2 mm.
struct ConcentricMarker {
    Eigen::Vector3d centre;  // world, on the board's top
    int row = 0, col = 0;
};

struct Board {
    OrientedBox body;  // lies flat on the table
    double coded_r0_mm = 3.0;
    int rows = 4, cols = 6;
    double spacing_mm = 20.0;
    double ring_radius_mm = 6.0;
    Eigen::Vector2d grid_origin;  // board-frame x, y of marker (0, 0)
    std::vector<Eigen::Vector2d> coded_positions;  // board frame
    std::vector<int> codes;
};

struct SurfaceHit {
    double t;                 // along the ray's direction vector (not normalised)
    Eigen::Vector3d normal;   // world, unit
    SceneObject object;
};

// Used only inside the library: hidden, so the ray caster's calls bind directly and the
// link-time optimiser can inline them.
struct __attribute__((visibility("hidden"))) Scene {
    double table_half_extent_mm = 600.0;  // the table ends here; beyond is far floor
    OrientedBox box;
    Sphere sphere;
    Cylinder cylinder;
    Board board;
    double ambient = 0.1;  // room light, relative to the projector at the reference distance

    // Nearest surface along o + t d with t > 0; false when the ray leaves the scene.
    // Solids left out of `solids` must be ones the ray cannot meet (see Bounds).
    bool Intersect(const Eigen::Vector3d& o, const Eigen::Vector3d& d, SurfaceHit& hit,
                   SolidSet solids = kAllSolids) const;
    // Intersect with no solid in the way: the table or nothing. Inline, for the many rays
    // that can only meet the table.
    bool IntersectTable(const Eigen::Vector3d& o, const Eigen::Vector3d& d, SurfaceHit& hit) const {
        hit.t = INFINITY;
        hit.object = kNothing;
        if (d.z() < 0) {
            const double t = -o.z() / d.z();
            const Eigen::Vector3d p = o + t * d;
            if (t > kHitEpsilon && std::abs(p.x()) <= table_half_extent_mm && std::abs(p.y()) <= table_half_extent_mm) {
                hit.t = t;
                hit.normal = Eigen::Vector3d(0, 0, 1);
                hit.object = kTable;
            }
        }
        return hit.object != kNothing;
    }
    static constexpr double kHitEpsilon = 1e-6;  // hits closer than this to a ray's origin are its own surface
    // Whether a solid blocks the open segment o + t d, 0 < t < 1 (the table cannot:
    // everything lies on it and light comes from above).
    bool Blocked(const Eigen::Vector3d& o, const Eigen::Vector3d& d, SolidSet solids = kAllSolids) const;
    // The ball the exact tests of a solid start from, so rays outside it never hit it.
    Ball Bounds(SceneObject solid) const;
    // Diffuse reflectance at a world point of an object: grey, and red, green, blue.
    float Albedo(SceneObject object, const Eigen::Vector3d& p) const;
    Eigen::Vector3f Colour(SceneObject object, const Eigen::Vector3d& p) const;
    // Whether an object's colour varies over it (the board's print); the others have one.
    static bool Patterned(SceneObject object) { return object == kBoard; }
    // Strength and sharpness (a whole exponent) of the specular lobe (the sphere is glossy).
    static float Gloss(SceneObject object) { return object == kSphere ? 0.9f : 0.0f; }
    static float Shininess(SceneObject object) { return object == kSphere ? 60.0f : 10.0f; }

    // The board's frame: origin at the centre of its top, x along its length, z up.
    Pose WorldFromBoard() const;
    std::vector<CodedMarker> CodedMarkers() const;
    std::vector<ConcentricMarker> ConcentricMarkers() const;
};

Scene DefaultScene();

// The scene captures use now; a reset restores the default.
std::shared_ptr<const Scene> CurrentScene();
void SetScene(Scene scene);

}  // namespace virt
