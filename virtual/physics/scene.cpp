/*
 * Answers which surface a ray meets first, whether anything blocks a segment, and what colour a
 * hit has, over a list of posed objects; it also keeps the current scene, the device clock and the
 * noise seed. Finish() turns the poses into what the ray tests read: per-object frames and
 * bounding balls, a list of planes, a list of solids with a tree over many of them, and a mesh
 * caster built on first use. It has to run after a change of objects and before rays are cast.
 * Scenes are handed out as shared pointers to const, so a moving belt yields a fresh, finished
 * copy instead of altering the scene in use.
 */
#include "physics/scene.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "physics/mesh_caster.h"
#include "physics/scene_document.h"
#include "core/hooks.h"

namespace virt {

namespace {

using Eigen::Matrix2d;
using Eigen::Matrix3d;
using Eigen::Vector2d;
using Eigen::Vector3d;

// The smallest t that counts as a hit, which keeps a ray that leaves a surface from meeting that
// same surface at t = 0. It is measured in lengths of the direction vector, not in millimetres.
constexpr double kEpsilon = Scene::kHitEpsilon;
constexpr double kPi = 3.14159265358979323846;


// An object's frame from the world's and back; a turn about z alone (most parts on a
// table) skips the products with the zeros, with the same bits as the full product.
inline Vector3d local_of(const Object& object, const Vector3d& v) {
    if (!object.about_z) return to_local(object.rotation, v);
    const double c = object.rotation(0, 0), s = object.rotation(1, 0);
    // The rows here are the transposed turn: with c = 0 and s = 1 (a quarter turn) the world
    // vector (0, 1, 0) becomes (1, 0, 0) in the object's frame. world_of has the signs of s the
    // other way round.
    return Vector3d(c * v.x() + s * v.y(), -s * v.x() + c * v.y(), v.z());
}
inline Vector3d world_of(const Object& object, const Vector3d& v) {
    if (!object.about_z) return to_world(object.rotation, v);
    const double c = object.rotation(0, 0), s = object.rotation(1, 0);
    return Vector3d(c * v.x() - s * v.y(), s * v.x() + c * v.y(), v.z());
}

// Rejects rays that pass a solid by a wide margin before the exact test.
inline bool near_sphere(const Vector3d& o, const Vector3d& d, const Vector3d& centre, double radius) {
    const Vector3d oc = centre - o;
    const double along = oc.dot(d);
    const double dd = d.squaredNorm();
    // Both sides carry the factor |d|^2, so no square root or division is needed and d may have
    // any length. With d = (0, 0, 2), the centre 3 aside and 10 ahead and a radius of 5: 109 * 4 -
    // 20 * 20 = 36 <= 100, so the ray passes on to the exact test. It tests the whole line, so a
    // ball behind the origin gets through as well.
    return oc.squaredNorm() * dd - along * along <= radius * radius * dd;
}

// Slab test in the box's own frame; returns the entry t (or the exit t when the origin is inside).
bool hit_box(const Object& box, const Vector3d& o, const Vector3d& d, double t_max, double& t_hit, Vector3d* normal) {
    if (!near_sphere(o, d, box.centre, box.bounds.radius)) return false;
    const Vector3d lo = local_of(box, o - box.centre);
    const Vector3d ld = local_of(box, d);
    // The ray is inside the box where it is inside all three slabs at once: from the latest entry,
    // t_near, to the earliest exit, t_far. The axis and sign of the latest entry name the face
    // that was hit.
    double t_near = -INFINITY, t_far = INFINITY;
    int axis_near = 0;
    double sign_near = 1;
    for (int axis = 0; axis < 3; ++axis) {
        const double h = box.half_size[axis];
        // A ray along the slab has no usable crossing, and dividing by its component would give
        // infinities or NaN. It misses if it runs outside the slab; otherwise this axis sets no
        // limit.
        if (std::abs(ld[axis]) < 1e-12) {
            if (std::abs(lo[axis]) > h) return false;
            continue;
        }
        double t0 = (-h - lo[axis]) / ld[axis], t1 = (h - lo[axis]) / ld[axis];
        // t0 belongs to the face at -h, whose outward normal is negative. If the ray travels the
        // other way it enters at +h, so the swap of the crossings has to flip the sign too.
        double sign = -1;
        if (t0 > t1) {
            std::swap(t0, t1);
            sign = 1;
        }
        if (t0 > t_near) {
            t_near = t0;
            axis_near = axis;
            sign_near = sign;
        }
        t_far = std::min(t_far, t1);
        if (t_near > t_far) return false;
    }
    // An entry at or behind the start is no hit, so a ray that begins inside the box is not
    // stopped by it.
    if (t_near <= kEpsilon || t_near >= t_max) return false;
    t_hit = t_near;
    if (normal) {
        Vector3d local = Vector3d::Zero();
        local[axis_near] = sign_near;
        *normal = world_of(box, local);
    }
    return true;
}

// Solves a t^2 + 2 b t + c = 0 for a direction of any length but zero. With the centre 10 ahead,
// radius 2 and a unit direction, a = 1, b = -10, c = 96, so the discriminant is 4 and t = 10 - 2 =
// 8.
bool hit_sphere(const Object& sphere, const Vector3d& o, const Vector3d& d, double t_max, double& t_hit) {
    const Vector3d oc = o - sphere.centre;
    const double a = d.squaredNorm(), b = oc.dot(d), c = oc.squaredNorm() - sphere.radius * sphere.radius;
    const double disc = b * b - a * c;
    if (disc < 0) return false;
    const double root = std::sqrt(disc);
    double t = (-b - root) / a;
    // The near crossing lies behind the start when the ray begins inside the sphere or on its
    // surface; the far one is then tried, so the sphere is hit from within, unlike the box.
    if (t <= kEpsilon) t = (-b + root) / a;
    if (t <= kEpsilon || t >= t_max) return false;
    t_hit = t;
    return true;
}

// Local frame: the axis along z, the base at z = 0, the top at z = height.
bool hit_cylinder(const Object& cyl, const Vector3d& o, const Vector3d& d, double t_max, double& t_hit,
                  Vector3d* normal) {
    if (!near_sphere(o, d, cyl.bounds.centre, cyl.bounds.radius)) return false;
    const Vector3d lo = local_of(cyl, o - cyl.world_from_object.block<3, 1>(0, 3));
    const Vector3d ld = local_of(cyl, d);
    // Starting from t_max lets the side and both caps compete by the same test: a candidate counts
    // only if it is nearer than the best so far. If best is still t_max at the end, nothing was
    // hit.
    double best = t_max;
    Vector3d best_normal = Vector3d::UnitZ();
    const double ox = lo.x(), oy = lo.y();
    const double a = ld.x() * ld.x() + ld.y() * ld.y();
    const double r2 = cyl.radius * cyl.radius;
    // A ray parallel to the axis cannot cross the side, and dividing by a would blow up; only the
    // caps are tried then.
    if (a > 1e-12) {
        const double b = ox * ld.x() + oy * ld.y(), c = ox * ox + oy * oy - r2;
        const double disc = b * b - a * c;
        if (disc >= 0) {
            // Only the near crossing of the side is considered. From inside the cylinder it lies
            // behind the start, so such a ray can meet a cap but not the wall.
            const double t = (-b - std::sqrt(disc)) / a;
            const double z = lo.z() + t * ld.z();
            if (t > kEpsilon && t < best && z >= 0 && z <= cyl.height) {
                best = t;
                best_normal = Vector3d(ox + t * ld.x(), oy + t * ld.y(), 0) / cyl.radius;
            }
        }
    }
    if (std::abs(ld.z()) > 1e-12) {
        for (const double cap : {cyl.height, 0.0}) {
            const double t = (cap - lo.z()) / ld.z();
            const double x = ox + t * ld.x(), y = oy + t * ld.y();
            if (t > kEpsilon && t < best && x * x + y * y <= r2) {
                best = t;
                best_normal = Vector3d(0, 0, cap > 0 ? 1 : -1);
            }
        }
    }
    if (best >= t_max) return false;
    t_hit = best;
    if (normal) *normal = world_of(cyl, best_normal);
    return true;
}

// The one dispatch shared by the nearest-hit and the blocking queries; the latter pass a null
// `normal` to skip that work. It reads fields that Object::Prepare() derives, so the object must
// be prepared. Meshes fall to the default and report no hit here, because they are traced through
// Caster().
__attribute__((always_inline)) inline bool hit_solid(const Object& object, const Vector3d& o, const Vector3d& d, double t_max, double& t, Vector3d* normal) {
    switch (object.shape) {
        case Shape::Plane:
            if (!HitPlaneAt(object.centre, object.rotation, object.half_size.x(), object.half_size.y(), object.upright,
                            o, d, t_max, t))
                return false;
            if (normal) *normal = PlaneNormalAt(object.centre, object.rotation, object.upright, o);
            return true;
        case Shape::Box:
        case Shape::Board: return hit_box(object, o, d, t_max, t, normal);
        case Shape::Cylinder: return hit_cylinder(object, o, d, t_max, t, normal);
        case Shape::Sphere:
            if (!hit_sphere(object, o, d, t_max, t)) return false;
            if (normal) *normal = (o + t * d - object.centre) / object.radius;
            return true;
        default: return false;
    }
}

// The board's frame: origin at the centre of the top face.
Vector3d board_top(const Object& board) { return board.world_from_object.block<3, 1>(0, 3); }

Vector3d board_world(const Object& board, const Vector2d& local) {
    return board_top(board) + to_world(board.rotation, Vector3d(local.x(), local.y(), 0));
}

}  // namespace

// Samples the print at one point of the top face, in the board's own millimetres. Concentric
// markers are tried first, then the coded ones in order, and the first marker that covers the
// point decides; bare board is white.
bool BoardPrint::White(const Vector2d& q) const {
    if (rows > 0 && cols > 0 && !radii.empty()) {
        const Vector2d grid = (q - grid_origin) / spacing_mm;
        // Rounding picks the one grid marker nearest to the point, and no neighbour is tested, so
        // a marker's discs must not reach past half the spacing.
        const int col = static_cast<int>(std::lround(grid.x())), row = static_cast<int>(std::lround(grid.y()));
        if (col >= 0 && col < cols && row >= 0 && row < rows) {
            const double r = (grid - Vector2d(col, row)).norm() * spacing_mm;
            // The radii must run from the outermost inwards: front() is the quick rejection here,
            // and WhiteShare() takes back() as the innermost.
            if (r <= radii.front()) {
                int covering = 0;  // discs this point lies in; the outermost is black
                for (const double radius : radii) covering += r <= radius;
                // Odd is black. A point in the outer disc alone counts 1 and is black; one that is
                // in the next disc as well counts 2 and is white.
                return covering % 2 == 0;
            }
        }
    }
    for (size_t i = 0; i < coded_positions.size(); ++i) {
        const Vector2d rel = q - coded_positions[i];
        if (rel.squaredNorm() > r2 * r2) continue;
        const double r = rel.norm();
        // From the centre outwards: a black disc to r0, a white ring to r1, then the code ring to
        // r2, where a set bit makes its sector black. Bit 0 starts at the local x axis and the
        // sectors go on towards y.
        if (r <= r0) return false;
        if (r <= r1) return true;
        double angle = std::atan2(rel.y(), rel.x());
        if (angle < 0) angle += 2 * kPi;
        // The clamp is for an angle a hair below zero: adding 2 pi can round to 2 pi itself, which
        // would give a sector one past the last.
        const int sector = std::min(sectors - 1, static_cast<int>(angle / (2 * kPi) * sectors));
        return !((codes[i] >> sector) & 1);
    }
    return true;
}

namespace {

// The share of a unit pixel centred at 0 where n . p < t, for a unit n = (+-a, +-b): the
// box filter of a straight edge, piecewise quadratic in t.
double half_plane_share(double t, double a, double b) {
    // The share depends only on the two magnitudes, so a can be made the larger. With a = 0.8 and
    // b = 0.6, half is 0.7 and corner 0.1: at t = -0.1 the edge stops cutting off a mere corner,
    // and both formulas give 0.36 / 0.96 = 0.5 - 0.1 / 0.8 = 0.375. With b = 0 the two bounds
    // coincide, so the divisions by b are not reached.
    if (a < b) std::swap(a, b);
    const double half = (a + b) / 2, corner = (a - b) / 2;
    if (t <= -half) return 0;
    if (t >= half) return 1;
    if (t < -corner) return (t + half) * (t + half) / (2 * a * b);
    if (t > corner) return 1 - (half - t) * (half - t) / (2 * a * b);
    return 0.5 + t / a;
}

// The share of the pixel inside |x| < radius, `rel` its centre (|rel| = r) and `reach` the
// farthest its footprint goes from it; the edge is taken straight across the pixel.
double disc_share(const Vector2d& rel, double r, double radius, const Matrix2d& footprint, double reach) {
    if (r >= radius + reach) return 0;
    if (r <= radius - reach) return 1;
    const Vector2d g = footprint.transpose() * (rel / r);  // change of r one pixel across and down
    const double length = g.norm();
    // Written as a negation so that it also catches NaN, which rel / r gives when the pixel sits
    // exactly on the marker's centre. The centre's own side of the edge then decides.
    if (!(length > 0)) return r < radius ? 1 : 0;
    // Dividing by the gradient's length turns the distance to the edge from millimetres into
    // pixels and makes the normal a unit vector, as half_plane_share() needs.
    return half_plane_share((radius - r) / length, std::abs(g.x()) / length, std::abs(g.y()) / length);
}

constexpr int kSubsamples = 16;  // per side, where a code sector's edge crosses a pixel

}  // namespace

// Averages the print over one pixel instead of sampling it at a point, which smooths the marker
// edges. The columns of `footprint` are how far the point moves on the board, in millimetres, for
// one pixel across and one down. Markers take precedence in the same order as in White().
double BoardPrint::WhiteShare(const Vector2d& q, const Matrix2d& footprint) const {
    // Half the sum of the column lengths is at least the distance from the centre to any corner of
    // the footprint, so a marker farther off than this cannot touch the pixel.
    const double reach = (footprint.col(0).norm() + footprint.col(1).norm()) / 2;
    // A footprint wider than the rings (a board seen edge-on) falls back to the centre's
    // sample rather than mixing neighbouring markers.
    const double narrowest = std::min(radii.empty() ? INFINITY : radii.back(), r1 - r0);
    // With a narrowest ring of 1 mm, the area average is used only while reach stays below 0.5 mm.
    // The negated comparison sends a NaN footprint to the point sample too.
    if (!(reach < narrowest / 2)) return White(q) ? 1 : 0;
    if (rows > 0 && cols > 0 && !radii.empty()) {
        const Vector2d grid = (q - grid_origin) / spacing_mm;
        const int col = static_cast<int>(std::lround(grid.x())), row = static_cast<int>(std::lround(grid.y()));
        if (col >= 0 && col < cols && row >= 0 && row < rows) {
            const Vector2d rel = (grid - Vector2d(col, row)) * spacing_mm;
            const double r = rel.norm();
            if (r < radii.front() + reach) {
                // Nested discs, the outermost black: white = 1 - D0 + D1 - D2 ...
                double white = 1, sign = -1;
                // A pixel wholly inside two discs gives 1 - 1 + 1 = 1 and one wholly in the outer
                // disc alone gives 0, the same alternation as in White(); partly covered discs
                // contribute fractions.
                for (const double radius : radii) {
                    white += sign * disc_share(rel, r, radius, footprint, reach);
                    sign = -sign;
                }
                return std::clamp(white, 0.0, 1.0);
            }
        }
    }
    const double sector_angle = 2 * kPi / sectors;
    auto angle_of = [](const Vector2d& rel) {
        const double angle = std::atan2(rel.y(), rel.x());
        return angle < 0 ? angle + 2 * kPi : angle;
    };
    auto sector_dark = [&](size_t i, double angle) {
        const int sector = std::min(sectors - 1, static_cast<int>(angle / sector_angle));
        return ((codes[i] >> sector) & 1) != 0;
    };
    for (size_t i = 0; i < coded_positions.size(); ++i) {
        const Vector2d rel = q - coded_positions[i];
        if (rel.squaredNorm() >= (r2 + reach) * (r2 + reach)) continue;
        const double r = rel.norm();
        const bool on_code_ring = r > r1 - reach && r < r2 + reach;
        const double angle = on_code_ring ? angle_of(rel) : 0;
        if (on_code_ring) {
            // Distance to the nearest sector edge, a ray from the centre.
            const double off = std::remainder(angle, sector_angle);
            if (r * std::abs(std::sin(off)) < reach) {
                // The samples lie on either side of that edge: a sample clearly inside one of
                // the two sectors beside it (by far more than atan2 and the division can be
                // off) is in that sector, as the atan2 of its angle would say; only the rare
                // one on an edge takes the atan2.
                const long edge = std::lround((angle - off) / sector_angle);
                auto unit = [&](long k) {
                    return Vector2d(std::cos(k * sector_angle), std::sin(k * sector_angle));
                };
                const Vector2d before = unit(edge - 1), at = unit(edge), after = unit(edge + 1);
                const bool wedges = sectors >= 3;  // each sector narrower than a half turn
                // In C++ the remainder of a negative number is negative, so the sector before edge
                // 0, k = -1, is wrapped to sectors - 1 by adding `sectors` first.
                auto dark_sector = [&](long k) { return ((codes[i] >> ((k % sectors + sectors) % sectors)) & 1) != 0; };
                const bool dark_after = dark_sector(edge), dark_before = dark_sector(edge - 1);
                auto cross = [](const Vector2d& u, const Vector2d& p) { return u.x() * p.y() - u.y() * p.x(); };
                int dark = 0;
                for (int s = 0; s < kSubsamples; ++s)
                    for (int t = 0; t < kSubsamples; ++t) {
                        const Vector2d p = rel + footprint * Vector2d((s + 0.5) / kSubsamples - 0.5,
                                                                      (t + 0.5) / kSubsamples - 0.5);
                        const double rp = p.norm();
                        if (rp <= r0) {
                            ++dark;
                            continue;
                        }
                        if (!(rp > r1 && rp <= r2)) continue;
                        const double margin = 1e-9 * rp, side = cross(at, p);
                        // A positive cross product puts the sample on the counter-clockwise side
                        // of an edge. Being past `at` but not yet at `after` means the sector that
                        // starts at this edge. Two signs settle this only for wedges narrower than
                        // a half turn, hence the check on `wedges`.
                        if (wedges && side > margin && cross(after, p) < -margin)
                            dark += dark_after;
                        else if (wedges && side < -margin && cross(before, p) > margin)
                            dark += dark_before;
                        else
                            dark += sector_dark(i, angle_of(p));
                    }
                // The samples are counted over the whole marker, centre disc included, so this is
                // the final answer for the pixel: 64 dark ones of 256 give 0.75.
                return 1 - static_cast<double>(dark) / (kSubsamples * kSubsamples);
            }
        }
        double dark = disc_share(rel, r, r0, footprint, reach);
        // Away from sector edges the whole pixel lies in one sector, so the ring's share is simply
        // the disc to r2 less the disc to r1.
        if (on_code_ring && sector_dark(i, angle))
            dark += disc_share(rel, r, r2, footprint, reach) - disc_share(rel, r, r1, footprint, reach);
        return std::clamp(1 - dark, 0.0, 1.0);
    }
    return 1;
}

// The result is Rz * Ry * Rx: the turn about x acts first and the one about z last. Prepare()
// relies on the exact zeros and ones, since it recognises unturned and z-only objects by exact
// comparison.
Matrix3d RotationFromDegrees(const Vector3d& degrees) {
    // Sines and cosines of the angles as written (degrees * pi / 180), multiplied out
    // so that zero angles leave exact zeros and ones.
    auto cos_sin = [](double deg) {
        const double radians = deg * kPi / 180;
        return Vector2d(std::cos(radians), std::sin(radians));
    };
    const Vector2d x = cos_sin(degrees.x()), y = cos_sin(degrees.y()), z = cos_sin(degrees.z());
    Matrix3d rx, ry, rz;
    rx << 1, 0, 0, 0, x[0], -x[1], 0, x[1], x[0];
    ry << y[0], 0, y[1], 0, 1, 0, -y[1], 0, y[0];
    rz << z[0], -z[1], 0, z[1], z[0], 0, 0, 0, 1;
    Matrix3d result;
    const Matrix3d zy = [&] {
        Matrix3d m;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) m(r, c) = rz(r, 0) * ry(0, c) + rz(r, 1) * ry(1, c) + rz(r, 2) * ry(2, c);
        return m;
    }();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) result(r, c) = zy(r, 0) * rx(0, c) + zy(r, 1) * rx(1, c) + zy(r, 2) * rx(2, c);
    return result;
}

// Derives everything the ray tests read from world_from_object and the sizes, so it must run again
// whenever either changes; Scene::Finish() does this for each object.
void Object::Prepare() {
    rotation = world_from_object.block<3, 3>(0, 0);
    const Vector3d position = world_from_object.block<3, 1>(0, 3);
    upright = rotation == Matrix3d::Identity();
    // Exact on purpose: local_of() and world_of() drop the other terms entirely, which is right
    // only if they are exactly 0 and 1. A turn that is off by rounding merely takes the full
    // product.
    about_z = rotation(2, 0) == 0 && rotation(2, 1) == 0 && rotation(0, 2) == 0 && rotation(1, 2) == 0 &&
              rotation(2, 2) == 1 && rotation(1, 1) == rotation(0, 0) && rotation(0, 1) == -rotation(1, 0);
    switch (shape) {
        case Shape::Board:
            // The body hangs below the top face, its frame's origin.
            centre = position + to_world(rotation, Vector3d(0, 0, -half_size.z()));
            bounds = {centre, half_size.norm()};
            break;
        case Shape::Box: centre = position; bounds = {centre, half_size.norm()}; break;
        case Shape::Sphere: centre = position; bounds = {centre, radius}; break;
        case Shape::Cylinder:
            centre = position + to_world(rotation, Vector3d(0, 0, height / 2));
            // The ball reaches the rims from the middle of the axis: radius 30 and height 80 give
            // sqrt(900 + 1600) = 50.
            bounds = {centre, std::sqrt(radius * radius + height * height / 4)};
            break;
        case Shape::Plane: centre = position; bounds = {centre, std::hypot(half_size.x(), half_size.y())}; break;
        case Shape::Mesh:
            // The mesh's own ball moved by the pose: a copy costs nothing per vertex.
            centre = position;
            // A rotation and a shift leave lengths alone, so the radius carries over unchanged.
            // The object's mesh must be set by now, as it is dereferenced here.
            bounds = {to_world(rotation, mesh->bounds.centre) + position, mesh->bounds.radius};
            break;
    }
}

Scene::Scene() : library_(std::make_shared<MeshLibrary>()) {}
Scene::~Scene() = default;
// A copy shares the mesh library and also the lazily built caster, until its own Finish() replaces
// the caster.
Scene::Scene(const Scene&) = default;
Scene& Scene::operator=(const Scene&) = default;

namespace {

constexpr size_t kTreeLeaf = 8;      // solids in a leaf of the solid tree
constexpr size_t kTreeFrom = 64;     // fewer solids are culled one by one

// The ball holding every ball of the solids listed.
Ball ball_around(const std::vector<Object>& objects, const uint32_t* listed, size_t count) {
    Vector3d low = Vector3d::Constant(INFINITY), high = Vector3d::Constant(-INFINITY);
    for (size_t k = 0; k < count; ++k) {
        const Ball& ball = objects[listed[k]].bounds;
        low = low.cwiseMin(ball.centre - Vector3d::Constant(ball.radius));
        high = high.cwiseMax(ball.centre + Vector3d::Constant(ball.radius));
    }
    // The centre is that of the box around all the balls. Measuring the radius afresh from there
    // gives a ball no larger than half the box's diagonal, and often smaller.
    const Vector3d centre = (low + high) / 2;
    double radius = 0;
    for (size_t k = 0; k < count; ++k) {
        const Ball& ball = objects[listed[k]].bounds;
        radius = std::max(radius, (ball.centre - centre).norm() + ball.radius);
    }
    // The slight enlargement covers rounding, so that a solid touching the ball's surface is not
    // culled by mistake.
    return {centre, radius * (1 + 1e-9)};
}

// Splits the solids at the median of their centres along the axis they spread most.
int32_t build_tree(const std::vector<Object>& objects, std::vector<uint32_t>& order, size_t first, size_t count,
                   std::vector<Scene::SolidNode>& nodes) {
    // Nodes are stored parent first: the first child directly follows its parent, and only the
    // second child's index needs recording, with -1 marking a leaf. The node is kept as an index,
    // not a reference, because the recursion appends to `nodes` and may move them.
    const auto node = static_cast<int32_t>(nodes.size());
    nodes.push_back({ball_around(objects, &order[first], count), static_cast<uint32_t>(first),
                     static_cast<uint32_t>(count), -1});
    if (count <= kTreeLeaf) return node;
    Vector3d low = Vector3d::Constant(INFINITY), high = Vector3d::Constant(-INFINITY);
    for (size_t k = first; k < first + count; ++k) {
        low = low.cwiseMin(objects[order[k]].bounds.centre);
        high = high.cwiseMax(objects[order[k]].bounds.centre);
    }
    Eigen::Index axis;
    (high - low).maxCoeff(&axis);
    // Splitting by count rather than by position leaves neither half empty, so the recursion ends
    // even if all centres coincide: 64 solids become 32, 16 and then leaves of 8, 15 nodes in all.
    const size_t half = count / 2;
    const auto begin = order.begin() + static_cast<std::ptrdiff_t>(first);
    std::nth_element(begin, begin + static_cast<std::ptrdiff_t>(half), begin + static_cast<std::ptrdiff_t>(count),
                     [&](uint32_t a, uint32_t b) {
                         const double ca = objects[a].bounds.centre[axis], cb = objects[b].bounds.centre[axis];
                         // Breaking ties by index gives a strict order, so which solids land in
                         // which half is fixed even among equal centres.
                         return ca != cb ? ca < cb : a < b;
                     });
    build_tree(objects, order, first, half, nodes);
    const int32_t second = build_tree(objects, order, first + half, count - half, nodes);
    nodes[node].second = second;
    return node;
}

}  // namespace

// Rebuilds every list and cache derived from `objects`, from scratch, so it can be called
// repeatedly. Indices in the lists refer to `objects`, so adding, removing, reordering or moving
// objects calls for another run.
void Scene::Finish() {
    planes.clear();
    solids.clear();
    meshes.clear();
    // This comes first because the sorting, the balls and the tree below all read the centres and
    // bounds it sets.
    for (Object& object : objects) object.Prepare();
    // Many small planes (tiles, shelves, labels) are culled as solids are; the largest few
    // (the table, walls) are tested at every ray, where their quicker path pays.
    std::vector<uint32_t> plane_objects;
    for (size_t i = 0; i < objects.size(); ++i)
        if (objects[i].shape == Shape::Plane) plane_objects.push_back(static_cast<uint32_t>(i));
    std::vector<uint8_t> always_tested(objects.size(), 0);
    if (plane_objects.size() > kAlwaysTestedPlanes) {
        std::vector<uint32_t> largest = plane_objects;
        std::partial_sort(largest.begin(), largest.begin() + kAlwaysTestedPlanes, largest.end(), [&](uint32_t a, uint32_t b) {
            const double ra = objects[a].bounds.radius, rb = objects[b].bounds.radius;
            return ra != rb ? ra > rb : a < b;
        });
        for (size_t k = 0; k < kAlwaysTestedPlanes; ++k) always_tested[largest[k]] = 1;
    } else {
        for (const uint32_t plane : plane_objects) always_tested[plane] = 1;
    }
    Vector3d low = Vector3d::Constant(INFINITY), high = Vector3d::Constant(-INFINITY);
    for (size_t i = 0; i < objects.size(); ++i) {
        const Object& object = objects[i];
        const auto index = static_cast<uint32_t>(i);
        if (object.shape == Shape::Plane && always_tested[i]) {
            // The record copies the plane's geometry, so a later change to the object does not
            // reach it until the next Finish(). The index is kept so that a hit can be traced back
            // to its object.
            planes.push_back({object.centre, object.rotation, object.half_size.x(), object.half_size.y(),
                              static_cast<int32_t>(index), object.upright});
        } else if (object.shape == Shape::Mesh) {
            meshes.push_back(index);
            low = low.cwiseMin(object.bounds.centre - Vector3d::Constant(object.bounds.radius));
            high = high.cwiseMax(object.bounds.centre + Vector3d::Constant(object.bounds.radius));
        } else {
            solids.push_back(index);
        }
    }
    // Without meshes low and high are still infinite and would give NaN, hence the explicit empty
    // ball.
    mesh_bounds = meshes.empty() ? Ball{Vector3d::Zero(), 0} : Ball{(low + high) / 2, (high - low).norm() / 2};
    solid_tree.clear();
    solid_order.clear();
    // Below this count the tree stays empty. build_tree() permutes solid_order so that each node
    // covers a contiguous run of it, while `solids` keeps the order of the objects.
    if (solids.size() >= kTreeFrom) {
        solid_order = solids;
        solid_tree.reserve(2 * solids.size() / kTreeLeaf + 1);
        build_tree(objects, solid_order, 0, solid_order.size(), solid_tree);
    }
    // A new holder drops whatever caster was built for the earlier poses. The new one is not built
    // until a ray asks for it, so a scene that is never traced does not pay for it.
    caster_ = meshes.empty() ? nullptr : std::make_shared<LazyCaster>();
}

// Returns null when the scene has no meshes. Several threads may call this at once: one builds the
// caster and the others wait for it. The pointer stays owned by the holder, so it must not outlive
// the scenes that share it.
const MeshCaster* Scene::Caster() const {
    if (!caster_) return nullptr;
    std::call_once(caster_->built, [this] { caster_->caster = std::make_unique<MeshCaster>(*this, *library_); });
    return caster_->caster.get();
}

bool Scene::Intersect(const Vector3d& o, const Vector3d& d, SurfaceHit& hit, const uint32_t* listed, size_t count,
                      bool with_meshes) const {
    IntersectPlanes(o, d, hit);
    return IntersectObjects(o, d, hit, listed, count, with_meshes);
}

// On entry hit.t is the farthest distance accepted, and each closer hit lowers it, so the order of
// the list matters only for ties. The result also counts a hit that was already in `hit`, such as
// one on a plane, so a caller starting afresh must pass a negative hit.object.
bool Scene::IntersectObjects(const Vector3d& o, const Vector3d& d, SurfaceHit& hit, const uint32_t* listed,
                             size_t count, bool with_meshes) const {
    double t;
    Vector3d normal;
    for (size_t k = 0; k < count; ++k)
        if (hit_solid(objects[listed[k]], o, d, hit.t, t, &normal)) hit = {t, normal, static_cast<int32_t>(listed[k])};
    if (with_meshes && !meshes.empty()) {
        int32_t object;
        if (Caster()->Intersect(o, d, hit.t, t, normal, object)) hit = {t, normal, object};
    }
    return hit.object >= 0;
}

// Here d is the whole segment from o to its target, so t = 1 is the far end and what lies beyond
// does not block. Any hit will do, so it stops at the first one and computes no normals.
bool Scene::Blocked(const Vector3d& o, const Vector3d& d, const uint32_t* listed, size_t count, bool with_planes,
                    bool with_meshes) const {
    double t;
    for (size_t k = 0; k < count; ++k)
        if (hit_solid(objects[listed[k]], o, d, 1.0, t, nullptr)) return true;
    if (with_planes)
        for (const PlaneRecord& plane : planes)
            if (HitPlane(plane, o, d, 1.0, t)) return true;
    return with_meshes && !meshes.empty() && Caster()->Occluded(o, d);
}

// Tells whether any listed plane could come between the light and some point of the box low..high;
// if not, the caller can leave planes out of the blocking tests. Planes are taken as endless, so
// the answer may be true needlessly. For a table at z = 0, a light at z = 600 and a box from z = 5
// to 20, nearest is 5 and side is 600: both are above it, and it cannot block.
bool Scene::PlanesMayBlock(const Vector3d& low, const Vector3d& high, const Vector3d& light) const {
    for (const PlaneRecord& plane : planes) {
        const Vector3d normal = plane.rotation.col(2);
        const double offset = normal.dot(plane.at);
        // The box's nearest and farthest reach along the normal.
        double nearest = -offset, farthest = -offset;
        for (int axis = 0; axis < 3; ++axis) {
            const double a = normal[axis] * low[axis], b = normal[axis] * high[axis];
            nearest += std::min(a, b);
            farthest += std::max(a, b);
        }
        const double side = normal.dot(light) - offset;
        // A margin for the rounding of the tests above.
        const double margin = 1e-9 * (1 + std::abs(offset) + high.cwiseAbs().maxCoeff() + low.cwiseAbs().maxCoeff());
        // Negated so that doubtful cases, such as a box touching the plane, a light lying in it or
        // a NaN, count as possible blockers.
        if (!((side > 0 && nearest > margin) || (side < 0 && farthest < -margin))) return true;
    }
    return false;
}

float Scene::Albedo(int32_t object, const Vector3d& p) const { return Grey(Colour(object, p)); }

Eigen::Vector3f Scene::Colour(int32_t index, const Vector3d& p) const {
    const Object& object = objects[index];
    if (object.shape != Shape::Board) return object.material.rgb;
    const Vector3d local = local_of(object, p - board_top(object));
    // Hits on the top face lie at local z = 0 only up to rounding, hence the small tolerance;
    // anything lower is a side or the underside, which carries no print.
    const bool top = local.z() >= -1e-6;
    if (!top || object.print->White(local.head<2>())) return object.material.rgb;
    return Eigen::Vector3f::Constant(object.print->ink);
}

// Like Colour(), but averaged over the pixel's patch on the board. `du` and `dv` are the changes
// of d for one pixel across and down.
Eigen::Vector3f Scene::PixelColour(int32_t index, const Vector3d& o, const Vector3d& d, double t, const Vector3d& du,
                                   const Vector3d& dv) const {
    const Object& object = objects[index];
    if (object.shape != Shape::Board) return object.material.rgb;
    const Vector3d p = o + t * d;
    const Vector3d local = local_of(object, p - board_top(object));
    if (local.z() < -1e-6) return object.material.rgb;  // a side of the board
    // The ray's hit slides over the top face as its direction turns: d(o + t d) with
    // t = n.(a - o) / n.d.
    const Vector3d normal = object.rotation.col(2);
    const double facing = normal.dot(d);
    // A ray along the top face would have an endless footprint, so it falls back to the point
    // sample.
    if (!(std::abs(facing) > 0)) return Colour(index, p);
    Matrix2d footprint;
    // As the ray turns, t changes by -t (n.du) / (n.d), which gives this shift of the hit. It is
    // perpendicular to n, so dropping the local z loses nothing. Looking straight down from t =
    // 500 with du = (0.001, 0, 0), the pixel covers 0.5 mm.
    footprint.col(0) = to_local(object.rotation, t * (du - d * (normal.dot(du) / facing))).head<2>();
    footprint.col(1) = to_local(object.rotation, t * (dv - d * (normal.dot(dv) / facing))).head<2>();
    const float white = static_cast<float>(object.print->WhiteShare(local.head<2>(), footprint));
    if (white == 1) return object.material.rgb;
    const Eigen::Vector3f ink = Eigen::Vector3f::Constant(object.print->ink);
    // Pure ink and pure board are returned exactly, and the rest is blended: a quarter white
    // between ink 0.1 and board 0.9 gives 0.1 + 0.25 * 0.8 = 0.3.
    return white == 0 ? ink : Eigen::Vector3f(ink + white * (object.material.rgb - ink));
}

// The first board in the list is the one that the pose, the markers and the ground truth refer to;
// further boards are still drawn but not reported. The pointer goes into `objects` and lasts as
// long as that vector is unchanged.
const Object* Scene::Board() const {
    for (const Object& object : objects)
        if (object.shape == Shape::Board) return &object;
    return nullptr;
}

Pose Scene::WorldFromBoard() const {
    const Object* board = Board();
    return board ? board->world_from_object : Pose::Identity();
}

// Marker centres in the world, in the order of the print; empty without a board. The print must
// have a code for each coded position.
std::vector<CodedMarker> Scene::CodedMarkers() const {
    std::vector<CodedMarker> markers;
    if (const Object* board = Board())
        for (size_t i = 0; i < board->print->coded_positions.size(); ++i)
            markers.push_back({board_world(*board, board->print->coded_positions[i]), board->print->codes[i]});
    return markers;
}

std::vector<ConcentricMarker> Scene::ConcentricMarkers() const {
    std::vector<ConcentricMarker> markers;
    if (const Object* board = Board()) {
        const BoardPrint& print = *board->print;
        for (int row = 0; row < print.rows; ++row)
            for (int col = 0; col < print.cols; ++col)
                markers.push_back(
                    {board_world(*board, print.grid_origin + print.spacing_mm * Vector2d(col, row)), row, col});
    }
    return markers;
}

// Names need not be unique: the first match wins, and -1 means there is none.
int32_t Scene::Find(const std::string& name) const {
    for (size_t i = 0; i < objects.size(); ++i)
        if (objects[i].name == name) return static_cast<int32_t>(i);
    return -1;
}

namespace {
// Guards which scene is current, not its content: a reader keeps the scene it was given even after
// another is set.
std::mutex scene_mutex;
std::shared_ptr<const Scene> current_scene;
constexpr uint64_t kDefaultSeed = 20240611;
std::atomic<uint64_t> seed{kDefaultSeed};

const ResetHook restore_world([] {
    SetScene(DefaultScene());
    SetNoiseSeed(kDefaultSeed);
});
}  // namespace

namespace {
// The devices' clock starts at the wall time and runs on the steady clock, `rate` times as
// fast: a change of rate starts a new stretch from where the clock stands, so it never
// jumps or runs back.
struct ClockStretch {
    std::mutex mutex;
    uint64_t start_us = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    std::chrono::steady_clock::time_point anchor = std::chrono::steady_clock::now();
    double rate = 1.0;

    // Call it with the mutex held, as start_us, anchor and rate have to belong together. With
    // start_us at 1,000,000 and a rate of 2, three seconds later it returns 7,000,000. The rate
    // must not be negative, because the product is converted to an unsigned number.
    uint64_t Now() const {
        const double elapsed_us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - anchor).count();
        return start_us + static_cast<uint64_t>(elapsed_us * rate);
    }
};
ClockStretch& device_clock() {
    // Created on first use, which is thread-safe and also works if another static initialiser asks
    // for the time first.
    static ClockStretch clock;
    return clock;
}
const ResetHook normal_clock_rate([] { SetDeviceClockRate(1.0); });
}  // namespace

uint64_t DeviceClockUs() {
    ClockStretch& clock = device_clock();
    std::lock_guard<std::mutex> lock(clock.mutex);
    return clock.Now();
}

double DeviceClockRate() {
    ClockStretch& clock = device_clock();
    std::lock_guard<std::mutex> lock(clock.mutex);
    return clock.rate;
}

void SetDeviceClockRate(double rate) {
    ClockStretch& clock = device_clock();
    std::lock_guard<std::mutex> lock(clock.mutex);
    // The order matters: Now() still needs the old anchor and rate. Were the rate changed first,
    // the time already elapsed would be rescaled and the clock would jump.
    clock.start_us = clock.Now();
    clock.anchor = std::chrono::steady_clock::now();
    clock.rate = rate;
}

// The scene as the belt has carried it by `time_us`. A standing or empty belt returns the very
// same scene; otherwise each call copies and finishes a new one, leaving the original untouched.
// The shift is computed from the start each time, so no error builds up: 100 mm/s over 2.5 s is
// 250 mm along a unit direction.
std::shared_ptr<const Scene> SceneAt(const std::shared_ptr<const Scene>& scene, uint64_t time_us) {
    const Conveyor& belt = scene->conveyor;
    if (belt.speed_mm_s == 0 || belt.names.empty()) return scene;
    // Converted before subtracting: a time before start_us would wrap around as an unsigned
    // difference, but here it just moves the objects backwards.
    const double seconds = (static_cast<double>(time_us) - static_cast<double>(scene->start_us)) * 1e-6;
    const Vector3d offset = belt.direction * (belt.speed_mm_s * seconds);
    auto moved = std::make_shared<Scene>(*scene);
    // A set: a belt of many copies would otherwise cost objects x names per capture.
    const std::unordered_set<std::string> carried(belt.names.begin(), belt.names.end());
    for (Object& object : moved->objects)
        if (carried.count(object.name)) object.world_from_object.block<3, 1>(0, 3) += offset;
    // The copy still has the bounds, plane records, tree and caster of the unmoved scene; this
    // replaces them all.
    moved->Finish();
    return moved;
}

std::shared_ptr<const Scene> CurrentScene() {
    std::lock_guard<std::mutex> lock(scene_mutex);
    // DefaultScene() runs with the lock held and the mutex is not recursive, so it must not call
    // CurrentScene() or SetScene().
    if (!current_scene) current_scene = DefaultScene();
    return current_scene;
}

// Setting a null pointer is allowed: the next CurrentScene() then puts the default scene in its
// place.
void SetScene(std::shared_ptr<const Scene> scene) {
    std::lock_guard<std::mutex> lock(scene_mutex);
    current_scene = std::move(scene);
}

// Describes the current scene for comparison with measured results. Only the first object of each
// shape is reported, and a shape that is absent has no entry, except that table_z falls back to 0.
// It reads the derived centres and rotations, so the scene must have been finished.
std::string SceneGroundTruthJson() {
    const std::shared_ptr<const Scene> scene = CurrentScene();
    using nlohmann::json;
    auto triple = [](const Vector3d& v) { return json::array({v.x(), v.y(), v.z()}); };
    // The heading of the object's x axis in the world's xy plane, from -180 to 180 degrees. It
    // describes the whole orientation only if the object is turned about z alone.
    auto yaw_deg = [](const Object& object) {
        return std::atan2(object.rotation(1, 0), object.rotation(0, 0)) * 180 / kPi;
    };
    auto first = [&](Shape shape) -> const Object* {
        for (const Object& object : scene->objects)
            if (object.shape == shape) return &object;
        return nullptr;
    };
    json truth = {{"table_z", 0.0}};
    if (const Object* table = first(Shape::Plane)) truth["table_z"] = table->centre.z();
    if (const Object* sphere = first(Shape::Sphere))
        truth["sphere"] = {{"centre", triple(sphere->centre)}, {"radius", sphere->radius}};
    if (const Object* cylinder = first(Shape::Cylinder))
        truth["cylinder"] = {{"axis", {cylinder->centre.x(), cylinder->centre.y()}},
                             {"radius", cylinder->radius},
                             {"height", cylinder->height}};
    if (const Object* box = first(Shape::Box))
        truth["box"] = {{"centre", triple(box->centre)}, {"size", triple(2 * box->half_size)}, {"yaw_deg", yaw_deg(*box)}};
    if (const Object* board = scene->Board()) {
        json entry = {{"centre", triple(board->centre)},
                      {"size", triple(2 * board->half_size)},
                      {"yaw_deg", yaw_deg(*board)}};
        // Sixteen numbers, row by row. Its origin is the centre of the top face, whereas "centre"
        // above is the middle of the body, half a thickness lower.
        const Pose world_from_board = scene->WorldFromBoard();
        json pose = json::array();
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) pose.push_back(world_from_board(r, c));
        entry["world_from_board"] = pose;
        entry["coded_r0_mm"] = board->print->r0;
        entry["spacing_mm"] = board->print->spacing_mm;
        entry["coded_markers"] = json::array();
        for (const CodedMarker& marker : scene->CodedMarkers())
            entry["coded_markers"].push_back({{"centre", triple(marker.centre)}, {"code", marker.code}});
        entry["concentric_markers"] = json::array();
        for (const ConcentricMarker& marker : scene->ConcentricMarkers())
            entry["concentric_markers"].push_back(
                {{"centre", triple(marker.centre)}, {"row", marker.row}, {"col", marker.col}});
        truth["board"] = entry;
    }
    return truth.dump();
}

// The seed is a single atomic value, so it needs no lock and is independent of the scene's mutex.
uint64_t NoiseSeed() { return seed.load(); }
void SetNoiseSeed(uint64_t value) { seed.store(value); }

}  // namespace virt
