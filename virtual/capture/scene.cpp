/*
 * Casts rays at a few analytic solids, colours the points they hit and holds the scene that
 * captures share. A nearest-hit query starts from the table and hands each solid's test the best
 * distance so far, so a solid can only replace a farther hit; the shadow query stops at the first
 * solid in the way. Ray directions need not be unit length, and distances are multiples of the
 * direction vector. The shared scene is immutable and replaced whole under a mutex, so a reader's
 * copy of the pointer stays consistent. The noise seed is a separate atomic.
 */
#include "capture/scene.h"

#include <Eigen/Geometry>

#include <atomic>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/hooks.h"

namespace virt {

namespace {

using Eigen::Vector2d;
using Eigen::Vector3d;

constexpr double kEpsilon = Scene::kHitEpsilon;
constexpr double kPi = 3.14159265358979323846;

// The cylinder's bounding ball: loose but cheap.
Vector3d cylinder_middle(const Cylinder& cyl) { return Vector3d(cyl.axis.x(), cyl.axis.y(), cyl.height / 2); }
// At least the true distance to the rim, since r + h/2 >= sqrt(r^2 + (h/2)^2): radius 40 and
// height 80 give 80, against an exact 56.6.
double cylinder_reach(const Cylinder& cyl) { return cyl.radius + cyl.height / 2; }

// Rejects rays that pass a solid by a wide margin before the exact test.
bool near_sphere(const Vector3d& o, const Vector3d& d, const Vector3d& centre, double radius) {
    const Vector3d oc = centre - o;
    const double along = oc.dot(d);
    const double dd = d.squaredNorm();
    // Compares squared distances scaled by dd, which avoids a root, a division and a unit
    // direction. With oc = (3, 4, 0) and d = (2, 0, 0) the left side is 25 * 4 - 36 = 64, which is
    // 4^2 * 4: the line passes 4 from the centre. The whole line is tested, so balls behind the
    // origin pass too and are left to the exact test.
    return oc.squaredNorm() * dd - along * along <= radius * radius * dd;
}

// Slab test in the box's own frame; returns the entry t (or the exit t when the origin is inside).
bool hit_box(const OrientedBox& box, const Vector3d& o, const Vector3d& d, double t_max, double& t_hit, Vector3d* normal) {
    if (!near_sphere(o, d, box.centre, box.bounding_radius)) return false;
    const double c = box.cos_yaw, s = box.sin_yaw;
    const Vector3d rel = o - box.centre;
    // Turns the ray by minus the yaw, so the box becomes axis-aligned. A rotation keeps the ray
    // parameter, so a t found here holds in the world frame as well.
    const Vector3d lo(c * rel.x() + s * rel.y(), -s * rel.x() + c * rel.y(), rel.z());
    const Vector3d ld(c * d.x() + s * d.y(), -s * d.x() + c * d.y(), d.z());
    double t_near = -INFINITY, t_far = INFINITY;
    int axis_near = 0;
    double sign_near = 1;
    for (int axis = 0; axis < 3; ++axis) {
        const double h = box.half_size[axis];
        // A ray parallel to a slab would divide by about zero. Between the faces this axis sets no
        // limit; outside them the ray misses the box.
        if (std::abs(ld[axis]) < 1e-12) {
            if (std::abs(lo[axis]) > h) return false;
            continue;
        }
        double t0 = (-h - lo[axis]) / ld[axis], t1 = (h - lo[axis]) / ld[axis];
        // t0 belongs to the face at -h, whose outward normal is negative. When the ray runs the
        // other way the swap makes +h the entry face, and the sign flips with it.
        double sign = -1;
        if (t0 > t1) {
            std::swap(t0, t1);
            sign = 1;
        }
        // The ray is inside the box only once it has entered all the slabs, so the latest entry
        // decides both the distance and the face that gives the normal.
        if (t0 > t_near) {
            t_near = t0;
            axis_near = axis;
            sign_near = sign;
        }
        t_far = std::min(t_far, t1);
        if (t_near > t_far) return false;
    }
    // Just the entry face counts: with the origin inside the box, or the box behind it, t_near is
    // not positive and no hit is reported.
    if (t_near <= kEpsilon || t_near >= t_max) return false;
    t_hit = t_near;
    if (normal) {
        Vector3d local = Vector3d::Zero();
        local[axis_near] = sign_near;
        *normal = Vector3d(c * local.x() - s * local.y(), s * local.x() + c * local.y(), local.z());
    }
    return true;
}

// Solves a t^2 + 2 b t + c = 0, where the halved b removes the usual factors 2 and 4. From 10 away
// with radius 2 and d of length 2 towards the centre, a = 4, b = -20, c = 96, so the root is 4 and
// t = 4. The direction must not be zero, because a divides.
bool hit_sphere(const Sphere& sphere, const Vector3d& o, const Vector3d& d, double t_max, double& t_hit) {
    const Vector3d oc = o - sphere.centre;
    const double a = d.squaredNorm(), b = oc.dot(d), c = oc.squaredNorm() - sphere.radius * sphere.radius;
    const double disc = b * b - a * c;
    if (disc < 0) return false;
    const double root = std::sqrt(disc);
    double t = (-b - root) / a;
    // The near crossing is behind the origin or at it, so take the far one: a ray that starts
    // inside the sphere hits its inner side.
    if (t <= kEpsilon) t = (-b + root) / a;
    if (t <= kEpsilon || t >= t_max) return false;
    t_hit = t;
    return true;
}

bool hit_cylinder(const Cylinder& cyl, const Vector3d& o, const Vector3d& d, double t_max, double& t_hit,
                  Vector3d* normal) {
    if (!near_sphere(o, d, cylinder_middle(cyl), cylinder_reach(cyl))) return false;
    // The side and the top cap compete for the same limit, so the nearer wins and anything at or
    // past t_max is ignored. The underside has no test, as it rests on the table.
    double best = t_max;
    Vector3d best_normal = Vector3d::UnitZ();
    const double ox = o.x() - cyl.axis.x(), oy = o.y() - cyl.axis.y();
    const double a = d.x() * d.x() + d.y() * d.y();
    // A vertical ray runs parallel to the side and would divide by zero; it can still meet the cap
    // below.
    if (a > 1e-12) {
        const double b = ox * d.x() + oy * d.y(), c = ox * ox + oy * oy - cyl.radius * cyl.radius;
        const double disc = b * b - a * c;
        if (disc >= 0) {
            const double t = (-b - std::sqrt(disc)) / a;
            const double z = o.z() + t * d.z();
            // The quadratic describes an endless cylinder, so the height range cuts it down to the
            // real side.
            if (t > kEpsilon && t < best && z >= 0 && z <= cyl.height) {
                best = t;
                // The hit lies one radius from the axis, so dividing by the radius already gives a
                // unit normal.
                best_normal = Vector3d(ox + t * d.x(), oy + t * d.y(), 0) / cyl.radius;
            }
        }
    }
    if (std::abs(d.z()) > 1e-12) {
        const double t = (cyl.height - o.z()) / d.z();
        const double x = ox + t * d.x(), y = oy + t * d.y();
        if (t > kEpsilon && t < best && x * x + y * y <= cyl.radius * cyl.radius) {
            best = t;
            best_normal = Vector3d(0, 0, 1);
        }
    }
    if (best >= t_max) return false;
    t_hit = best;
    if (normal) *normal = best_normal;
    return true;
}

// Position in the board's frame (x along its length, y across, origin at the top centre).
Vector2d board_local(const Board& board, const Vector3d& p) {
    // The inverse turn of board_world, with z dropped: callers must know that the point is on the
    // top face.
    const double c = board.body.cos_yaw, s = board.body.sin_yaw;
    const double x = p.x() - board.body.centre.x(), y = p.y() - board.body.centre.y();
    return Vector2d(c * x + s * y, -s * x + c * y);
}

Vector3d board_world(const Board& board, const Vector2d& local) {
    const double c = board.body.cos_yaw, s = board.body.sin_yaw;
    return Vector3d(board.body.centre.x() + c * local.x() - s * local.y(),
                    board.body.centre.y() + s * local.x() + c * local.y(),
                    board.body.centre.z() + board.body.half_size.z());
}

// 1 = white board, 0 = black print.
bool board_is_white(const Board& board, const Vector2d& q) {
    // In units of the spacing, rounding finds the one marker that can cover q, provided the rings
    // are no wider than the spacing. With the default board q = (-27, -15) gives (1.15, 0), so
    // column 1 at 3 mm from its centre, which is white.
    const Vector2d grid = (q - board.grid_origin) / board.spacing_mm;
    const int col = static_cast<int>(std::lround(grid.x())), row = static_cast<int>(std::lround(grid.y()));
    if (col >= 0 && col < board.cols && row >= 0 && row < board.rows) {
        const double r = (grid - Vector2d(col, row)).norm() * board.spacing_mm;
        const double R = board.ring_radius_mm;
        if (r <= R) return r > R / 3 && r <= R * 2 / 3;
    }
    const double r0 = board.coded_r0_mm;
    for (size_t i = 0; i < board.coded_positions.size(); ++i) {
        const Vector2d rel = q - board.coded_positions[i];
        // Squares are compared first, so the root and the arctangent are left to points within 3
        // r0 of a marker.
        if (rel.squaredNorm() > 9 * r0 * r0) continue;
        const double r = rel.norm();
        if (r <= r0) return false;
        if (r <= 2 * r0) return true;
        double angle = std::atan2(rel.y(), rel.x());
        if (angle < 0) angle += 2 * kPi;
        // An angle of 100 degrees gives 3.33 and so sector 3. A tiny negative angle plus 2 pi can
        // round to a full turn, which would give sector 12; the minimum keeps it at 11.
        const int sector = std::min(11, static_cast<int>(angle / (2 * kPi) * 12));
        return !((board.codes[i] >> sector) & 1);
    }
    return true;
}

}  // namespace

// The turn and the radius are derived here once. Writing half_size later leaves bounding_radius
// stale, and rays could then be rejected wrongly, so build a new box instead. The half diagonal
// reaches the corners at any yaw.
OrientedBox::OrientedBox(const Vector3d& centre_, const Vector3d& half_size_, double yaw_rad)
    : centre(centre_), half_size(half_size_), cos_yaw(std::cos(yaw_rad)), sin_yaw(std::sin(yaw_rad)),
      bounding_radius(half_size_.norm()) {}

bool Scene::Intersect(const Vector3d& o, const Vector3d& d, SurfaceHit& hit, SolidSet solids) const {
    // Resets hit, with t infinite when the table is missed, so the caller need not initialise it.
    // On equal distances the earlier surface stays, since the tests refuse t >= hit.t.
    IntersectTable(o, d, hit);
    double t;
    Vector3d normal;
    auto tested = [solids](SceneObject solid) { return (solids >> solid) & 1; };
    if (tested(kBox) && hit_box(box, o, d, hit.t, t, &normal)) hit = {t, normal, kBox};
    if (tested(kBoard) && hit_box(board.body, o, d, hit.t, t, &normal)) hit = {t, normal, kBoard};
    if (tested(kCylinder) && hit_cylinder(cylinder, o, d, hit.t, t, &normal)) hit = {t, normal, kCylinder};
    if (tested(kSphere) && hit_sphere(sphere, o, d, hit.t, t))
        hit = {t, (o + t * d - sphere.centre) / sphere.radius, kSphere};
    return hit.object != kNothing;
}

// Here d is the full vector to the light, so the limit 1.0 is the light itself. Any hit will do,
// so the tests stop at the first one and ask for no normal.
bool Scene::Blocked(const Vector3d& o, const Vector3d& d, SolidSet solids) const {
    auto tested = [solids](SceneObject solid) { return (solids >> solid) & 1; };
    double t;
    return (tested(kSphere) && hit_sphere(sphere, o, d, 1.0, t)) ||
           (tested(kBox) && hit_box(box, o, d, 1.0, t, nullptr)) ||
           (tested(kCylinder) && hit_cylinder(cylinder, o, d, 1.0, t, nullptr)) ||
           (tested(kBoard) && hit_box(board.body, o, d, 1.0, t, nullptr));
}

Ball Scene::Bounds(SceneObject solid) const {
    switch (solid) {
        case kBox: return {box.centre, box.bounding_radius};
        case kSphere: return {sphere.centre, sphere.radius};
        case kCylinder: return {cylinder_middle(cylinder), cylinder_reach(cylinder)};
        case kBoard: return {board.body.centre, board.body.bounding_radius};
        // Anything that is not a solid gets an endless ball, so culling by bounds cannot drop it.
        default: return {Vector3d::Zero(), INFINITY};
    }
}

float Scene::Albedo(SceneObject object, const Vector3d& p) const {
    const Eigen::Vector3f colour = Colour(object, p);
    // The usual luma weights sum to 1, so the board's grey of 0.90 stays 0.90.
    return 0.299f * colour.x() + 0.587f * colour.y() + 0.114f * colour.z();
}

Eigen::Vector3f Scene::Colour(SceneObject object, const Vector3d& p) const {
    switch (object) {
        case kTable: return Eigen::Vector3f(0.55f, 0.45f, 0.35f);
        case kBox: return Eigen::Vector3f(0.80f, 0.38f, 0.28f);
        case kSphere: return Eigen::Vector3f(0.45f, 0.55f, 0.70f);
        case kCylinder: return Eigen::Vector3f(0.30f, 0.55f, 0.32f);
        case kBoard: {
            // A hit computed as o + t d can land slightly below the top through rounding; the
            // tolerance keeps it on the print. The sides are plain white.
            const bool top = p.z() >= board.body.centre.z() + board.body.half_size.z() - 1e-6;
            const float v = !top || board_is_white(board, board_local(board, p)) ? 0.90f : 0.05f;
            return Eigen::Vector3f(v, v, v);
        }
        default: return Eigen::Vector3f::Zero();
    }
}


Pose Scene::WorldFromBoard() const {
    Pose pose = Pose::Identity();
    const double c = board.body.cos_yaw, s = board.body.sin_yaw;
    pose.block<3, 3>(0, 0) << c, -s, 0, s, c, 0, 0, 0, 1;
    pose.block<3, 1>(0, 3) = board_world(board, Vector2d::Zero());
    return pose;
}

std::vector<CodedMarker> Scene::CodedMarkers() const {
    std::vector<CodedMarker> markers;
    for (size_t i = 0; i < board.coded_positions.size(); ++i)
        markers.push_back({board_world(board, board.coded_positions[i]), board.codes[i]});
    return markers;
}

std::vector<ConcentricMarker> Scene::ConcentricMarkers() const {
    std::vector<ConcentricMarker> markers;
    for (int row = 0; row < board.rows; ++row)
        for (int col = 0; col < board.cols; ++col)
            markers.push_back({board_world(board, board.grid_origin + board.spacing_mm * Vector2d(col, row)), row, col});
    return markers;
}

Scene DefaultScene() {
    Scene scene;
    // Each solid's centre height equals its half height or radius, so it rests on z = 0; keep the
    // two in step when resizing.
    scene.box = OrientedBox(Vector3d(-110, 75, 25), Vector3d(55, 40, 25), 15 * kPi / 180);
    scene.sphere = {Vector3d(105, 75, 55), 55};
    scene.cylinder = {Vector2d(115, -100), 40, 80};
    Board& board = scene.board;
    board.body = OrientedBox(Vector3d(-95, -95, 1.5), Vector3d(90, 60, 1.5), -8 * kPi / 180);
    board.grid_origin = Vector2d(-50, -15);
    // Centres run from x = -60 to 60 in steps of 24 mm. Markers reach 9 mm out, which leaves 6 mm
    // between neighbours. Add a code below for each new position, as the two lists are matched by
    // index.
    for (int i = 0; i < 6; ++i) board.coded_positions.emplace_back(-60 + 24 * i, -42);
    board.codes = {0x00F, 0x033, 0x055, 0x0E3, 0x1CB, 0x2A7};
    return scene;
}

namespace {
// Guards the pointer alone; the scene behind it is const and is read without the lock.
std::mutex scene_mutex;
std::shared_ptr<const Scene> current_scene = std::make_shared<const Scene>(DefaultScene());
constexpr uint64_t kDefaultSeed = 20240611;
std::atomic<uint64_t> seed{kDefaultSeed};

const ResetHook restore_world([] {
    SetScene(DefaultScene());
    SetNoiseSeed(kDefaultSeed);
});
}  // namespace

std::shared_ptr<const Scene> CurrentScene() {
    std::lock_guard<std::mutex> lock(scene_mutex);
    return current_scene;
}

void SetScene(Scene scene) {
    // Allocated before the lock is taken, so readers do not wait for it.
    auto next = std::make_shared<const Scene>(std::move(scene));
    std::lock_guard<std::mutex> lock(scene_mutex);
    current_scene = std::move(next);
}

std::string SceneGroundTruthJson() {
    // One snapshot serves the whole document, so a SetScene in the meantime cannot mix two scenes.
    const std::shared_ptr<const Scene> scene = CurrentScene();
    using nlohmann::json;
    auto triple = [](const Vector3d& v) { return json::array({v.x(), v.y(), v.z()}); };
    auto box_of = [&](const OrientedBox& box) {
        return json{{"centre", triple(box.centre)},
                    {"size", triple(2 * box.half_size)},
                    {"yaw_deg", std::atan2(box.sin_yaw, box.cos_yaw) * 180 / kPi}};
    };
    json board = box_of(scene->board.body);
    const Pose world_from_board = scene->WorldFromBoard();
    json pose = json::array();
    // Sixteen numbers row by row, so the translation sits at indices 3, 7 and 11.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) pose.push_back(world_from_board(r, c));
    board["world_from_board"] = pose;
    board["coded_r0_mm"] = scene->board.coded_r0_mm;
    board["spacing_mm"] = scene->board.spacing_mm;
    board["coded_markers"] = json::array();
    for (const CodedMarker& marker : scene->CodedMarkers())
        board["coded_markers"].push_back({{"centre", triple(marker.centre)}, {"code", marker.code}});
    board["concentric_markers"] = json::array();
    for (const ConcentricMarker& marker : scene->ConcentricMarkers())
        board["concentric_markers"].push_back(
            {{"centre", triple(marker.centre)}, {"row", marker.row}, {"col", marker.col}});
    const json truth = {
        {"table_z", 0.0},
        {"sphere", {{"centre", triple(scene->sphere.centre)}, {"radius", scene->sphere.radius}}},
        {"cylinder",
         {{"axis", {scene->cylinder.axis.x(), scene->cylinder.axis.y()}},
          {"radius", scene->cylinder.radius},
          {"height", scene->cylinder.height}}},
        {"box", box_of(scene->box)},
        {"board", board},
    };
    return truth.dump();
}

uint64_t NoiseSeed() { return seed.load(); }
void SetNoiseSeed(uint64_t value) { seed.store(value); }

}  // namespace virt
