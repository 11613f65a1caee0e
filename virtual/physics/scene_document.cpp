/*
 * Turns JSON scene documents into Scene objects and back, and makes the run-time changes to the
 * current scene. A Reader walks the parsed document, checks fields as it goes and throws a
 * SceneError at the first problem; ParseScene turns that into a message beside a null scene.
 * Objects are read before the conveyor, which looks its names up among them, and Finish comes
 * last. Loading, moving and removing run under one mutex and publish a new Scene through SetScene,
 * so a failed change leaves the current one in place. A flag beside the mutex stops SystemInit
 * from replacing such a change with the environment's document.
 */
#include "physics/scene_document.h"

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <sstream>
#include <map>
#include <set>

#include "physics/mesh_reader.h"
#include "physics/truth.h"
#include "devices/catalog.h"
#include "core/error.h"
#include "core/hooks.h"
#include "core/json_document.h"
#include "data/input_file.h"

namespace virt {

namespace {

using json = nlohmann::json;
using Eigen::Matrix3d;
using Eigen::Vector2d;
using Eigen::Vector3d;

// The budget of a scene, so that an accepted document's first capture takes bounded time
// and memory on a 2-core machine of 24 GB (docs/scenes.md): objects after copies are made
// (solids and mesh instances: a copy of a mesh costs a small record, not its triangles),
// and the triangles of the distinct meshes (file and scale), whose hierarchies the first
// capture builds: about 220 bytes and 0.3 microseconds of 2 cores a triangle at their peak.
constexpr size_t kMaxInstances = 100000;
// Spent across the whole document by ReadMesh, which passes what is left of it to the mesh reader
// as that mesh's own limit.
constexpr uint64_t kMaxDistinctTriangles = 20000000;
constexpr double kMaxExtentMm = 1e6;        // positions and sizes

// Raw bytes with no terminator, so the length has to come from sizeof, as DefaultScene does.
const unsigned char kDefaultDocument[] = {
#include "default_scene.inc"
};

// Carries a refusal from any depth of the reader up to ParseScene or MoveObject, which catch it
// and return its text as a string.
struct SceneError {
    std::string message;
};

// Reads one document; every check throws a SceneError naming the field.
class Reader {
public:
    // `source` opens the error messages. `folder` is put before relative mesh paths; when it is
    // empty they are used as written, and so resolve against the process's working directory.
    Reader(std::string source, std::string folder) : source_(std::move(source)), folder_(std::move(folder)) {}

    // Gives messages such as "scene document: objects[2].size[0]: must be positive". Because it
    // does not return, the code after a failed check may rely on the check having held.
    [[noreturn]] void Fail(const std::string& path, const std::string& why) const {
        throw SceneError{source_ + ": " + path + ": " + why};
    }

    // A syntax error has no field to name yet, so the message holds the source and the parser's
    // own words.
    json Parse(const std::string& text) const {
        json document;
        std::string error;
        if (!ParseJsonDocument(text, document, error)) throw SceneError{source_ + ": " + error};
        return document;
    }

    // Refusing unknown keys turns a misspelt optional key into an error, where it would otherwise
    // be ignored and its default used. The test for an object comes first, so callers can look
    // keys up afterwards without testing the type again.
    void Keys(const json& object, const std::string& path, std::initializer_list<const char*> allowed) const {
        if (!object.is_object()) Fail(path, "expected an object");
        for (auto it = object.begin(); it != object.end(); ++it) {
            bool known = false;
            for (const char* key : allowed) known = known || it.key() == key;
            if (!known) Fail(path + "." + DescribeKey(it.key()), "unknown key");
        }
    }

    // Document text in a message: escaped, and cut so the message stays short.
    static std::string Printable(const std::string& text) { return EscapedText(text.substr(0, 60)); }

    // The lookup must follow the test: operator[] on a const json object has undefined behaviour
    // for an absent key. The result refers into the document, so it is valid just as long as the
    // document is.
    const json& Required(const json& object, const char* key, const std::string& path) const {
        if (!object.contains(key)) Fail(path + "." + key, "missing");
        return object[key];
    }

    // Accepts integers as well as fractions. Refusing NaN here matters to the range checks built
    // on top: in `number < low || number > high` both comparisons are false for NaN, so it would
    // pass as in range.
    double Number(const json& value, const std::string& path) const {
        if (!value.is_number()) Fail(path, "expected a number");
        const double number = value.get<double>();
        if (!std::isfinite(number)) Fail(path, "must be finite");
        return number;
    }
    // Zero is refused, the maximum itself is accepted. The default maximum suits lengths in
    // millimetres; callers with another unit or a tighter limit pass their own.
    double Positive(const json& value, const std::string& path, double max = kMaxExtentMm) const {
        const double number = Number(value, path);
        if (!(number > 0)) Fail(path, "must be positive");
        if (number > max) Fail(path, "must be at most " + Format(max));
        return number;
    }
    // Both ends are allowed values, so a grey of exactly 0 or 1 passes.
    double Within(const json& value, const std::string& path, double low, double high) const {
        const double number = Number(value, path);
        if (number < low || number > high) Fail(path, "must be between " + Format(low) + " and " + Format(high));
        return number;
    }
    // Takes JSON integers alone: 3.0 is refused although its value is whole. `max` must not be
    // negative, because it is cast to unsigned for the first comparison.
    long long Integer(const json& value, const std::string& path, long long min, long long max) const {
        if (!value.is_number_integer()) Fail(path, "expected an integer");
        // Large unsigned values are caught before the conversion to a signed type.
        // 18446744073709551615 would otherwise become -1 and be reported as too small, or be
        // accepted where the minimum allows it.
        if (value.is_number_unsigned() && value.get<unsigned long long>() > static_cast<unsigned long long>(max))
            Fail(path, "must be at most " + std::to_string(max));
        const long long number = value.get<long long>();
        if (number < min || number > max)
            Fail(path, "must be between " + std::to_string(min) + " and " + std::to_string(max));
        return number;
    }
    // Returns a non-empty string, which ReadMesh relies on when it looks at the first character of
    // a path. A NUL inside would cut the text short wherever it is used as a C string.
    std::string Text(const json& value, const std::string& path) const {
        if (!value.is_string()) Fail(path, "expected a string");
        const std::string& text = value.get_ref<const std::string&>();
        if (text.empty()) Fail(path, "is empty");
        if (text.size() > 4096) Fail(path, "longer than 4096 bytes");
        if (text.find('\0') != std::string::npos) Fail(path, "contains a NUL character");
        return text;
    }
    // Reads an array of exactly N numbers. An element's path gets its index, so a bad third
    // coordinate is reported as "position[2]".
    template <int N>
    Eigen::Matrix<double, N, 1> Numbers(const json& value, const std::string& path) const {
        if (!value.is_array() || value.size() != N) Fail(path, "expected an array of " + std::to_string(N) + " numbers");
        Eigen::Matrix<double, N, 1> numbers;
        for (int i = 0; i < N; ++i) numbers[i] = Number(value[i], path + "[" + std::to_string(i) + "]");
        return numbers;
    }
    // Numbers for full edge lengths: each must be above zero and within the extent limit. Callers
    // halve the result to get half_size.
    template <int N>
    Eigen::Matrix<double, N, 1> Sizes(const json& value, const std::string& path) const {
        Eigen::Matrix<double, N, 1> sizes = Numbers<N>(value, path);
        for (int i = 0; i < N; ++i) {
            if (!(sizes[i] > 0)) Fail(path + "[" + std::to_string(i) + "]", "must be positive");
            if (sizes[i] > kMaxExtentMm) Fail(path + "[" + std::to_string(i) + "]", "must be at most " + Format(kMaxExtentMm));
        }
        return sizes;
    }

    // {"position": [x, y, z], "rotation_deg": [roll, pitch, yaw]}, {"position", "rotation":
    // 3 rows of 3} or {"position", "target", "up"} (an optical frame looking at the target);
    // any key but target and up may be left out.
    Pose ReadPose(const json& value, const std::string& path) const {
        // The three ways to give a rotation are counted by adding booleans, with target and up
        // counted together as one. "rotation_deg" with "up" gives 2 and is refused; "target" alone
        // gives 1 and fails further down, where "up" is required.
        Keys(value, path, {"position", "rotation_deg", "rotation", "target", "up"});
        const int rotations = value.contains("rotation_deg") + value.contains("rotation") +
                              (value.contains("target") || value.contains("up"));
        if (rotations > 1) Fail(path, "give one of rotation_deg, rotation, and target with up");
        if (value.contains("target") || value.contains("up")) {
            const Vector3d position =
                value.contains("position") ? Numbers<3>(value["position"], path + ".position") : Vector3d::Zero();
            const Vector3d target = Numbers<3>(Required(value, "target", path), path + ".target");
            const Vector3d up = Numbers<3>(Required(value, "up", path), path + ".up");
            // A viewing direction cannot be normalised when target and position coincide, so this
            // test has to come before the next one.
            if ((target - position).norm() < 1e-9) Fail(path + ".target", "is the position itself");
            // With a unit viewing direction the cross product's length is |up| times the sine of
            // the angle between the two. It vanishes both for a zero `up` and for a parallel one,
            // and in either case the camera's roll would be undefined.
            if ((target - position).normalized().cross(up).norm() < 1e-9)
                Fail(path + ".up", "is zero or parallel to the viewing direction");
            return LookAt(position, target, up);
        }
        // Starts from the identity, so a missing position means the origin and a missing rotation
        // means none; an empty object is a valid pose.
        Pose pose = Pose::Identity();
        if (value.contains("position")) {
            const Vector3d position = Numbers<3>(value["position"], path + ".position");
            if (position.cwiseAbs().maxCoeff() > kMaxExtentMm) Fail(path + ".position", "lies too far away");
            pose.block<3, 1>(0, 3) = position;
        }
        if (value.contains("rotation_deg")) {
            pose.block<3, 3>(0, 0) = RotationFromDegrees(Numbers<3>(value["rotation_deg"], path + ".rotation_deg"));
        } else if (value.contains("rotation")) {
            const json& rows = value["rotation"];
            const std::string at = path + ".rotation";
            if (!rows.is_array() || rows.size() != 3) Fail(at, "expected 3 rows of 3 numbers");
            Matrix3d rotation;
            for (int r = 0; r < 3; ++r) rotation.row(r) = Numbers<3>(rows[r], at + "[" + std::to_string(r) + "]");
            // The first test bounds how far the matrix is from orthonormal, with 1e-6 left for
            // rounded decimals in the document. A mirror such as diag(1, 1, -1) passes it, since
            // its transpose times itself is the identity; its determinant of -1 is what gives it
            // away.
            if ((rotation.transpose() * rotation - Matrix3d::Identity()).norm() > 1e-6 || rotation.determinant() < 0)
                Fail(at, "is not a rotation (rows must be orthonormal, determinant +1)");
            pose.block<3, 3>(0, 0) = rotation;
        }
        return pose;
    }

    // `material` comes in holding the shape's defaults and goes out with the given keys replaced,
    // so a board that sets just "gloss" keeps its light base colour.
    Material ReadMaterial(const json& value, const std::string& path, Material material) const {
        Keys(value, path, {"grey", "bgr", "gloss", "shininess"});
        if (value.contains("grey") && value.contains("bgr")) Fail(path, "give grey or bgr, not both");
        if (value.contains("grey"))
            material.rgb = Eigen::Vector3f::Constant(static_cast<float>(Within(value["grey"], path + ".grey", 0, 1)));
        if (value.contains("bgr")) {
            const Vector3d bgr = Numbers<3>(value["bgr"], path + ".bgr");
            for (int i = 0; i < 3; ++i)
                if (bgr[i] < 0 || bgr[i] > 1) Fail(path + ".bgr[" + std::to_string(i) + "]", "must be between 0 and 1");
            // The document lists blue first and Material stores red first: bgr [0.1, 0.2, 0.3]
            // becomes rgb (0.3, 0.2, 0.1).
            material.rgb = Eigen::Vector3f(static_cast<float>(bgr[2]), static_cast<float>(bgr[1]), static_cast<float>(bgr[0]));
        }
        if (value.contains("gloss")) material.gloss = static_cast<float>(Within(value["gloss"], path + ".gloss", 0, 10));
        if (value.contains("shininess"))
            material.shininess = static_cast<int>(Integer(value["shininess"], path + ".shininess", 1, 1000));
        return material;
    }

    // Reads the print from the keys of the board object itself. Both patterns are optional:
    // without "coded" there are no coded markers, and without "concentric" rows stays 0, which
    // SceneDocument takes to mean no grid.
    std::shared_ptr<const BoardPrint> ReadPrint(const json& object, const std::string& path) const {
        auto print = std::make_shared<BoardPrint>();
        if (object.contains("ink")) print->ink = static_cast<float>(Within(object["ink"], path + ".ink", 0, 1));
        if (object.contains("coded")) {
            const json& coded = object["coded"];
            const std::string at = path + ".coded";
            Keys(coded, at, {"N", "r0", "r1_to_r0_ratio", "r2_to_r0_ratio", "markers", "grid"});
            // 62 sectors is the upper limit so that `1LL << sectors` below stays within a signed
            // 64-bit integer.
            if (coded.contains("N")) print->sectors = static_cast<int>(Integer(coded["N"], at + ".N", 4, 62));
            if (coded.contains("r0")) print->r0 = Positive(coded["r0"], at + ".r0", 1000);
            // The document gives the outer radii as multiples of r0. The defaults 2 and 3 with r0
            // = 3 give 6 and 9, the same as BoardPrint's own. Setting r1's ratio to 3 or more
            // therefore requires r2's ratio too, or the check below refuses the pair.
            const double r1 = coded.contains("r1_to_r0_ratio") ? Within(coded["r1_to_r0_ratio"], at + ".r1_to_r0_ratio", 1, 100) : 2.0;
            const double r2 = coded.contains("r2_to_r0_ratio") ? Within(coded["r2_to_r0_ratio"], at + ".r2_to_r0_ratio", 1, 100) : 3.0;
            if (r2 <= r1) Fail(at + ".r2_to_r0_ratio", "must be larger than r1_to_r0_ratio");
            print->r1 = print->r0 * r1;
            print->r2 = print->r0 * r2;
            // The largest code that fits with one bit per sector: 12 sectors allow 0 to 4095.
            const long long code_limit = (1LL << print->sectors) - 1;
            // Equal answers mean that both were given or neither was, and both cases are refused.
            if (coded.contains("markers") == coded.contains("grid")) Fail(at, "give markers or grid");
            if (coded.contains("markers")) {
                const json& markers = coded["markers"];
                if (!markers.is_array()) Fail(at + ".markers", "expected an array of markers");
                for (size_t i = 0; i < markers.size(); ++i) {
                    const std::string m = at + ".markers[" + std::to_string(i) + "]";
                    Keys(markers[i], m, {"code", "position"});
                    // codes and coded_positions run in parallel, entry i of one belonging to entry
                    // i of the other. SceneDocument indexes both by the length of codes, so they
                    // have to grow together.
                    print->codes.push_back(Integer(Required(markers[i], "code", m), m + ".code", 0, code_limit));
                    print->coded_positions.push_back(Numbers<2>(Required(markers[i], "position", m), m + ".position"));
                }
            } else {
                const json& grid = coded["grid"];
                const std::string g = at + ".grid";
                Keys(grid, g, {"rows", "cols", "pitch", "origin", "codes"});
                const int rows = static_cast<int>(Integer(Required(grid, "rows", g), g + ".rows", 1, 1000));
                const int cols = static_cast<int>(Integer(Required(grid, "cols", g), g + ".cols", 1, 1000));
                const double pitch = Positive(Required(grid, "pitch", g), g + ".pitch");
                const Vector2d origin = grid.contains("origin") ? Numbers<2>(grid["origin"], g + ".origin") : Vector2d::Zero();
                const json& codes = Required(grid, "codes", g);
                // The length is settled before the loop, which then indexes `codes` without
                // further tests. With both counts limited to 1000 the product is at most a million
                // and fits an int.
                if (!codes.is_array() || codes.size() != static_cast<size_t>(rows) * cols)
                    Fail(g + ".codes", "expected an array of rows x cols = " + std::to_string(rows * cols) + " codes");
                for (int row = 0; row < rows; ++row)
                    for (int col = 0; col < cols; ++col) {
                        // Codes are listed row by row, with columns along x and rows along y. In a
                        // grid of 4 columns, row 2 and column 1 take code 2 * 4 + 1 = 9, placed at
                        // origin + pitch * (1, 2).
                        const size_t i = static_cast<size_t>(row) * cols + col;
                        print->codes.push_back(Integer(codes[i], g + ".codes[" + std::to_string(i) + "]", 0, code_limit));
                        print->coded_positions.push_back(origin + pitch * Vector2d(col, row));
                    }
            }
        }
        if (object.contains("concentric")) {
            const json& grid = object["concentric"];
            const std::string at = path + ".concentric";
            Keys(grid, at, {"rows", "cols", "spacing", "radii", "origin"});
            print->rows = static_cast<int>(Integer(Required(grid, "rows", at), at + ".rows", 1, 1000));
            print->cols = static_cast<int>(Integer(Required(grid, "cols", at), at + ".cols", 1, 1000));
            print->spacing_mm = Positive(Required(grid, "spacing", at), at + ".spacing");
            if (grid.contains("origin")) print->grid_origin = Numbers<2>(grid["origin"], at + ".origin");
            const json& radii = Required(grid, "radii", at);
            if (!radii.is_array() || radii.empty() || radii.size() > 16)
                Fail(at + ".radii", "expected an array of 1 to 16 radii, outermost first");
            for (size_t i = 0; i < radii.size(); ++i) {
                const std::string r = at + ".radii[" + std::to_string(i) + "]";
                print->radii.push_back(Positive(radii[i], r));
                // The radii must shrink strictly, so the discs nest and the first is the largest.
                // That is why the overlap test below needs to look at the first alone.
                if (i > 0 && print->radii[i] >= print->radii[i - 1]) Fail(r, "must be smaller than the radius before it");
            }
            // Neighbouring markers may touch but not overlap: a spacing of 20 mm allows an
            // outermost radius of up to 10 mm.
            if (2 * print->radii.front() > print->spacing_mm) Fail(at + ".radii[0]", "markers overlap: more than half the spacing");
        }
        return print;
    }

    // Returns a mesh shared by the objects that name the same file and scale, so a repeated
    // mention costs neither a second read nor more of the triangle budget. The scale belongs to
    // the key because the vertices are read with it.
    std::shared_ptr<const TriangleMesh> ReadMesh(const json& object, const std::string& path, double scale) {
        const std::string file = Text(Required(object, "mesh", path), path + ".mesh");
        const std::string full = !folder_.empty() && file[0] != '/' ? folder_ + "/" + file : file;
        const std::string key = full + "\n" + std::to_string(scale);
        auto known = meshes_.find(key);
        if (known != meshes_.end()) return known->second;
        auto mesh = std::make_shared<TriangleMesh>();
        // Hands over what remains of the budget: after 15 million triangles the next mesh may have
        // 5 million. The reader must refuse anything larger, because a total above the limit would
        // make this unsigned subtraction wrap round to a huge allowance.
        const std::string problem = ReadTriangleMesh(full, scale, *mesh, kMaxDistinctTriangles - distinct_triangles_);
        if (!problem.empty()) Fail(path + ".mesh", "cannot read '" + Printable(file) + "': " + problem);
        // Counted and cached after a successful read, so a mesh found in the cache is not counted
        // twice.
        distinct_triangles_ += mesh->triangles.size();
        meshes_[key] = mesh;
        return mesh;
    }

    // The poses of an object's copies: one pose, a list, or a seeded scatter.
    std::vector<Pose> ReadPlacements(const json& object, const std::string& path) const {
        // The result holds at least one pose: an empty "poses" is refused, a scatter's count
        // starts at 1, and an object with none of the three keys gets the identity.
        const int given = object.contains("pose") + object.contains("poses") + object.contains("scatter");
        if (given > 1) Fail(path, "give one of pose, poses and scatter");
        if (object.contains("poses")) {
            const json& poses = object["poses"];
            if (!poses.is_array() || poses.empty()) Fail(path + ".poses", "expected a non-empty array of poses");
            // Checked before the poses are read, so an oversized list is refused without the work
            // of converting it.
            if (poses.size() > kMaxInstances) Fail(path + ".poses", "more than " + std::to_string(kMaxInstances) + " poses");
            std::vector<Pose> placements;
            for (size_t i = 0; i < poses.size(); ++i)
                placements.push_back(ReadPose(poses[i], path + ".poses[" + std::to_string(i) + "]"));
            return placements;
        }
        if (object.contains("scatter")) return ReadScatter(object["scatter"], path + ".scatter");
        return {object.contains("pose") ? ReadPose(object["pose"], path + ".pose") : Pose::Identity()};
    }

    // Positions uniform in a box, rotations uniform (or about z only), from a seed.
    std::vector<Pose> ReadScatter(const json& value, const std::string& path) const {
        Keys(value, path, {"count", "seed", "min", "max", "rotation", "settle"});
        // Settling is physics this library does not run: a document asking for it is made
        // into one of resting poses first, never loaded as the floating scatter it was.
        if (value.contains("settle")) {
            // "settle": false is accepted and changes nothing, so a document can state that its
            // scatter is meant to float.
            if (!value["settle"].is_boolean()) Fail(path + ".settle", "expected true or false");
            if (value["settle"].get<bool>())
                Fail(path + ".settle", "settle the document first: ondo.settle.settle_document(document) drops the "
                                       "parts into place (pip install mujoco)");
        }
        // The count is capped here, before any pose is made; ReadObject later checks the total
        // together with the objects already in the scene.
        const auto count = static_cast<size_t>(Integer(Required(value, "count", path), path + ".count", 1, kMaxInstances));
        // A missing seed means 1, not a random one, so the same document gives the same scatter at
        // every load.
        const uint64_t seed = value.contains("seed") ? static_cast<uint64_t>(Integer(value["seed"], path + ".seed", 0, std::numeric_limits<long long>::max())) : 1;
        const Vector3d low = Numbers<3>(Required(value, "min", path), path + ".min");
        const Vector3d high = Numbers<3>(Required(value, "max", path), path + ".max");
        // Equal bounds are allowed and fix that coordinate: min and max z both 50 put every copy
        // at z = 50.
        for (int i = 0; i < 3; ++i)
            if (high[i] < low[i]) Fail(path + ".max[" + std::to_string(i) + "]", "is below min");
        if (std::max(low.cwiseAbs().maxCoeff(), high.cwiseAbs().maxCoeff()) > kMaxExtentMm) Fail(path, "lies too far away");
        std::string rotation = "any";
        if (value.contains("rotation")) {
            rotation = Text(value["rotation"], path + ".rotation");
            if (rotation != "any" && rotation != "yaw" && rotation != "none")
                Fail(path + ".rotation", "expected \"any\", \"yaw\" or \"none\"");
        }
        // The state is captured by reference, so each call moves the sequence on by one.
        uint64_t state = seed;
        auto uniform = [&state] {
            // The SplitMix64 generator written out. The standard library's distributions may turn
            // the same seed into different numbers on different implementations; this gives the
            // same poses everywhere.
            uint64_t x = (state += 0x9e3779b97f4a7c15ULL);
            x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
            x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
            // Keeps the top 53 bits, as many as a double's significand holds, and scales them by
            // 2^-53. The result lies in [0, 1): 2^52 gives 0.5, and the largest value stays just
            // below 1.
            return static_cast<double>((x ^ (x >> 31)) >> 11) * 0x1.0p-53;
        };
        std::vector<Pose> placements;
        // The order of the draws is part of what a seed means: x, y, z, then the rotation. A copy
        // takes 3 draws with "none", 4 with "yaw" and 6 with "any", so an added or reordered draw
        // would move the copies of existing documents.
        for (size_t k = 0; k < count; ++k) {
            Pose pose = Pose::Identity();
            for (int i = 0; i < 3; ++i) pose(i, 3) = low[i] + (high[i] - low[i]) * uniform();
            if (rotation == "yaw") {
                pose.block<3, 3>(0, 0) = Eigen::AngleAxisd(2 * M_PI * uniform(), Vector3d::UnitZ()).toRotationMatrix();
            } else if (rotation == "any") {
                // Shoemake's uniform random rotation.
                const double u1 = uniform(), u2 = 2 * M_PI * uniform(), u3 = 2 * M_PI * uniform();
                // Eigen's constructor takes w first, then x, y, z. The squares add up to u1 + (1 -
                // u1) = 1, so the quaternion has unit length apart from rounding, which
                // normalized() below removes before the matrix is made.
                const Eigen::Quaterniond q(std::sqrt(u1) * std::cos(u3), std::sqrt(1 - u1) * std::sin(u2),
                                           std::sqrt(1 - u1) * std::cos(u2), std::sqrt(u1) * std::sin(u3));
                pose.block<3, 3>(0, 0) = q.normalized().toRotationMatrix();
            }
            placements.push_back(pose);
        }
        return placements;
    }

    // Reads one entry of "objects" and appends one Object for each of its placements. It also
    // records the names in names_ and copies_, which the conveyor needs later, so the entries must
    // be read before it.
    void ReadObject(const json& value, const std::string& path, Scene& scene) {
        if (!value.is_object()) Fail(path, "expected an object");
        const std::string type = Text(Required(value, "type", path), path + ".type");
        // The keys common to every type; the branches below add those of the shape, so "radius" on
        // a box is refused as unknown. The list is built at run time, which is why Keys with its
        // fixed list is not used here.
        std::vector<const char*> allowed = {"name", "type", "pose", "poses", "scatter", "material"};
        Object object;
        Material material;
        if (type == "plane") {
            object.shape = Shape::Plane;
            allowed.push_back("size");
        } else if (type == "box") {
            object.shape = Shape::Box;
            allowed.push_back("size");
        } else if (type == "sphere") {
            object.shape = Shape::Sphere;
            allowed.push_back("radius");
        } else if (type == "cylinder") {
            object.shape = Shape::Cylinder;
            allowed.insert(allowed.end(), {"radius", "height"});
        } else if (type == "marker_board") {
            object.shape = Shape::Board;
            // Set before the "material" key is read, so it is the board's default and the document
            // can still override it.
            material.rgb = Eigen::Vector3f::Constant(0.9f);
            allowed.insert(allowed.end(), {"size", "coded", "concentric", "ink"});
        } else if (type == "mesh") {
            object.shape = Shape::Mesh;
            allowed.insert(allowed.end(), {"mesh", "scale"});
        } else {
            Fail(path + ".type", "\"" + Printable(type) + "\" is not one of plane, box, sphere, cylinder, marker_board, mesh");
        }
        for (auto it = value.begin(); it != value.end(); ++it)
            if (std::find_if(allowed.begin(), allowed.end(), [&](const char* key) { return it.key() == key; }) ==
                allowed.end())
                Fail(path + "." + DescribeKey(it.key()), "unknown key for a " + type);
        const std::string name = Text(Required(value, "name", path), path + ".name");
        switch (object.shape) {
            // Documents give full sizes and Object keeps halves: a plane of [100, 60] becomes (50,
            // 30, 0), flat along its local z.
            case Shape::Plane: object.half_size << Sizes<2>(Required(value, "size", path), path + ".size") / 2, 0; break;
            case Shape::Box:
            case Shape::Board: object.half_size = Sizes<3>(Required(value, "size", path), path + ".size") / 2; break;
            case Shape::Sphere: object.radius = Positive(Required(value, "radius", path), path + ".radius"); break;
            case Shape::Cylinder:
                object.radius = Positive(Required(value, "radius", path), path + ".radius");
                object.height = Positive(Required(value, "height", path), path + ".height");
                break;
            case Shape::Mesh:
                object.mesh_scale = value.contains("scale") ? Positive(value["scale"], path + ".scale", 1e6) : 1.0;
                object.mesh = ReadMesh(value, path, object.mesh_scale);
                break;
        }
        if (object.shape == Shape::Board) object.print = ReadPrint(value, path);
        if (value.contains("material")) material = ReadMaterial(value["material"], path + ".material", material);
        // From here `object` serves as a template. The copies made below differ in name and pose
        // and share one print or mesh through its shared pointer.
        object.material = material;
        const std::vector<Pose> placements = ReadPlacements(value, path);
        // Checked before anything is appended. Both terms are at most kMaxInstances by now, so
        // their sum cannot overflow.
        if (scene.objects.size() + placements.size() > kMaxInstances)
            Fail(path, "the scene would have " + std::to_string(scene.objects.size() + placements.size()) +
                           " objects, more than its budget of " + std::to_string(kMaxInstances));
        // A single placement keeps the plain name, even when it came from a list of one pose or a
        // scatter of one. The pointer stays valid through the loop because a std::map does not
        // move its values.
        std::vector<std::string>* copies = placements.size() > 1 ? &copies_[name] : nullptr;
        for (size_t k = 0; k < placements.size(); ++k) {
            // Three copies of "bolt" become "bolt[0]", "bolt[1]" and "bolt[2]". The uniqueness
            // test is on these final names, so a separate object called "bolt[1]" collides with
            // the group.
            object.name = copies ? name + "[" + std::to_string(k) + "]" : name;
            if (!names_.insert(object.name).second) Fail(path + ".name", "a second object named \"" + Printable(object.name) + "\"");
            if (copies) copies->push_back(object.name);
            object.world_from_object = placements[k];
            scene.objects.push_back(object);
        }
    }

    // Lets MoveObject accept the same pose forms as a scene document, with "pose" as the root of
    // the field names in its messages.
    Pose ReadPoseText(const std::string& text) { return ReadPose(Parse(text), "pose"); }

    // Relies on names_ and copies_ being complete, so it runs after the last object. Group names
    // are expanded into the names of their copies, and the Scene keeps no trace of the group.
    void ReadConveyor(const json& value, const std::string& path, Scene& scene) const {
        Keys(value, path, {"direction", "speed", "objects"});
        Conveyor& belt = scene.conveyor;
        const Vector3d direction = Numbers<3>(Required(value, "direction", path), path + ".direction");
        if (!(direction.norm() > 1e-9)) Fail(path + ".direction", "must not be zero");
        // Conveyor wants a unit vector, so the length given in the document has no effect: [2, 0,
        // 0] and [1, 0, 0] give the same belt.
        belt.direction = direction.normalized();
        // A negative speed is allowed and runs the belt against its direction.
        belt.speed_mm_s = Within(Required(value, "speed", path), path + ".speed", -1e5, 1e5);
        const json& names = Required(value, "objects", path);
        if (!names.is_array()) Fail(path + ".objects", "expected an array of object names");
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string at = path + ".objects[" + std::to_string(i) + "]";
            const std::string name = Text(names[i], at);
            // An object by its own name, and the name of a group of copies carries them all;
            // nothing else of a like name ("a[0]x" is not a copy of "a").
            const size_t before = belt.names.size();
            if (names_.count(name)) belt.names.push_back(name);
            const auto group = copies_.find(name);
            if (group != copies_.end()) belt.names.insert(belt.names.end(), group->second.begin(), group->second.end());
            // An unchanged length means that neither an object nor a group had this name.
            if (belt.names.size() == before) Fail(at, "no object named \"" + Printable(name) + "\"");
        }
    }

    // Focal lengths and the principal point are in pixels. Keys left out keep the defaults of
    // CameraModel and ExternalCamera, apart from cx and cy, which are derived from the image size.
    ExternalCamera ReadCamera(const json& value, const std::string& path) const {
        Keys(value, path, {"name", "width", "height", "fx", "fy", "cx", "cy", "distortion", "pose", "format", "exposure"});
        ExternalCamera camera;
        camera.name = Text(Required(value, "name", path), path + ".name");
        CameraModel& model = camera.model;
        model.width = static_cast<int>(Integer(Required(value, "width", path), path + ".width", 1, 16384));
        model.height = static_cast<int>(Integer(Required(value, "height", path), path + ".height", 1, 16384));
        model.fx = Positive(Required(value, "fx", path), path + ".fx");
        model.fy = Positive(Required(value, "fy", path), path + ".fy");
        // The default principal point is the middle of the image with pixel centres at whole
        // numbers: a width of 640 has columns 0 to 639 and gives 319.5.
        model.cx = value.contains("cx") ? Within(value["cx"], path + ".cx", 0, model.width) : (model.width - 1) / 2.0;
        model.cy = value.contains("cy") ? Within(value["cy"], path + ".cy", 0, model.height) : (model.height - 1) / 2.0;
        if (value.contains("distortion")) {
            const Eigen::Matrix<double, 5, 1> k = Numbers<5>(value["distortion"], path + ".distortion");
            for (int i = 0; i < 5; ++i) {
                if (std::abs(k[i]) > 10) Fail(path + ".distortion[" + std::to_string(i) + "]", "is implausibly large");
                model.distortion[i] = k[i];
            }
        }
        camera.world_from_camera = ReadPose(Required(value, "pose", path), path + ".pose");
        if (value.contains("format")) {
            const std::string format = Text(value["format"], path + ".format");
            if (format != "Mono8" && format != "BGR8") Fail(path + ".format", "expected \"Mono8\" or \"BGR8\"");
            model.colour = format == "BGR8";
        }
        if (value.contains("exposure")) camera.exposure = Within(value["exposure"], path + ".exposure", 0, 100);
        return camera;
    }

    // Builds the whole scene or throws, in which case the partly filled one is discarded. Names,
    // meshes and the triangle count gather in the Reader, so a Reader is good for one document.
    std::shared_ptr<const Scene> ReadScene(const json& document) {
        Keys(document, "(document)", {"ambient", "objects", "cameras", "conveyor"});
        auto scene = std::make_shared<Scene>();
        if (document.contains("ambient")) scene->ambient = Within(document["ambient"], "ambient", 0, 10);
        const json& objects = Required(document, "objects", "(document)");
        if (!objects.is_array()) Fail("objects", "expected an array of objects");
        for (size_t i = 0; i < objects.size(); ++i) ReadObject(objects[i], "objects[" + std::to_string(i) + "]", *scene);
        if (document.contains("cameras")) {
            const json& cameras = document["cameras"];
            if (!cameras.is_array() || cameras.size() > 64) Fail("cameras", "expected an array of at most 64 cameras");
            std::set<std::string> camera_names;
            for (size_t i = 0; i < cameras.size(); ++i) {
                const std::string at = "cameras[" + std::to_string(i) + "]";
                scene->cameras.push_back(ReadCamera(cameras[i], at));
                // Camera names must differ among themselves but may repeat an object's name, since
                // they are kept in their own set.
                if (!camera_names.insert(scene->cameras.back().name).second)
                    Fail(at + ".name", "a second camera named \"" + Printable(scene->cameras.back().name) + "\"");
            }
        }
        if (document.contains("conveyor")) ReadConveyor(document["conveyor"], "conveyor", *scene);
        // The poses in the document are those at this moment, and belts carry their objects on
        // from here.
        scene->start_us = DeviceClockUs();
        // Finish sorts the objects into the lists the ray caster uses, so it has to come after the
        // last of them has been added.
        scene->Finish();
        return scene;
    }

private:
    // Uses the stream's default of six significant digits, so the extent limit appears in messages
    // as "1e+06".
    static std::string Format(double value) {
        std::ostringstream out;
        out << value;
        return out.str();
    }

    std::string source_, folder_;
    std::map<std::string, std::shared_ptr<const TriangleMesh>> meshes_;  // a file read once for all its copies
    std::set<std::string> names_;                                       // of the objects so far
    uint64_t distinct_triangles_ = 0;                                   // of the meshes in meshes_
    std::map<std::string, std::vector<std::string>> copies_;            // a group's name: its copies' names
};

// Writes an array of 3 rows, the layout ReadPose expects under "rotation".
json Matrix(const Matrix3d& m) {
    json rows = json::array();
    for (int r = 0; r < 3; ++r) rows.push_back({m(r, 0), m(r, 1), m(r, 2)});
    return rows;
}

json Triple(const Vector3d& v) { return json::array({v.x(), v.y(), v.z()}); }

}  // namespace

// A null scene in the result marks failure, with the reason beside it. Just SceneError is caught;
// other exceptions, such as running out of memory, go on to the caller.
SceneParse ParseScene(const std::string& text, const std::string& source, const std::string& folder) {
    Reader reader(source, folder);
    try {
        return {reader.ReadScene(reader.Parse(text)), {}};
    } catch (const SceneError& error) {
        return {nullptr, EscapedText(error.message)};  // the parser may quote the bytes it read
    }
}

// Writes a scene in the form ReadScene accepts, but expanded: copies and scatters come out as
// separate objects with their own poses, and a grid of codes as a list of markers. start_us is not
// written; a scene read back starts its belts at the time of that load.
std::string SceneDocument(const Scene& scene) {
    json objects = json::array();
    // Indexed by the value of Shape, so the order must match the enum; a new shape needs its name
    // at the same place here.
    static const char* const kTypes[] = {"plane", "box", "sphere", "cylinder", "marker_board", "mesh"};
    for (const Object& object : scene.objects) {
        json entry = {{"name", object.name}, {"type", kTypes[static_cast<int>(object.shape)]}};
        // The rotation is written as a matrix, which needs no conversion back to angles and is one
        // of the forms ReadPose takes.
        entry["pose"] = {{"position", Triple(object.world_from_object.block<3, 1>(0, 3))},
                         {"rotation", Matrix(object.world_from_object.block<3, 3>(0, 0))}};
        const Eigen::Vector3f& rgb = object.material.rgb;
        // Reverses the swap made in ReadMaterial, so blue comes first again.
        entry["material"] = {{"bgr", {rgb.z(), rgb.y(), rgb.x()}},
                             {"gloss", object.material.gloss},
                             {"shininess", object.material.shininess}};
        switch (object.shape) {
            case Shape::Plane: entry["size"] = {2 * object.half_size.x(), 2 * object.half_size.y()}; break;
            case Shape::Box:
            // Doubles the stored halves back to the full sizes that documents use.
            case Shape::Board: entry["size"] = Triple(2 * object.half_size); break;
            case Shape::Sphere: entry["radius"] = object.radius; break;
            case Shape::Cylinder:
                entry["radius"] = object.radius;
                entry["height"] = object.height;
                break;
            case Shape::Mesh:
                entry["mesh"] = object.mesh->source;
                entry["scale"] = object.mesh_scale;
                break;
        }
        if (object.shape == Shape::Board) {
            const BoardPrint& print = *object.print;
            entry["ink"] = print.ink;
            json markers = json::array();
            for (size_t i = 0; i < print.codes.size(); ++i)
                markers.push_back({{"code", print.codes[i]},
                                   {"position", {print.coded_positions[i].x(), print.coded_positions[i].y()}}});
            // Written for every board, even one without codes; the reader accepts an empty
            // "markers" array. Dividing by r0 recovers the ratios from the stored radii: 6 / 3
            // gives 2 and 9 / 3 gives 3.
            entry["coded"] = {{"N", print.sectors},
                              {"r0", print.r0},
                              {"r1_to_r0_ratio", print.r1 / print.r0},
                              {"r2_to_r0_ratio", print.r2 / print.r0},
                              {"markers", markers}};
            // Left out when there is no grid, because the reader requires at least one row.
            if (print.rows > 0)
                entry["concentric"] = {{"rows", print.rows},
                                       {"cols", print.cols},
                                       {"spacing", print.spacing_mm},
                                       {"radii", print.radii},
                                       {"origin", {print.grid_origin.x(), print.grid_origin.y()}}};
        }
        objects.push_back(entry);
    }
    json cameras = json::array();
    for (const ExternalCamera& camera : scene.cameras) {
        const CameraModel& m = camera.model;
        cameras.push_back({{"name", camera.name}, {"width", m.width}, {"height", m.height}, {"fx", m.fx}, {"fy", m.fy},
                           {"cx", m.cx}, {"cy", m.cy},
                           {"distortion", {m.distortion[0], m.distortion[1], m.distortion[2], m.distortion[3], m.distortion[4]}},
                           {"pose", {{"position", Triple(camera.world_from_camera.block<3, 1>(0, 3))},
                                     {"rotation", Matrix(camera.world_from_camera.block<3, 3>(0, 0))}}},
                           {"format", m.colour ? "BGR8" : "Mono8"},
                           {"exposure", camera.exposure}});
    }
    json document = {{"ambient", scene.ambient}, {"objects", objects}, {"cameras", cameras}};
    // A belt that carries nothing is left out, since it has no effect on the scene. The names are
    // those of single copies, which the reader finds as objects of their own.
    if (!scene.conveyor.names.empty())
        document["conveyor"] = {{"direction", Triple(scene.conveyor.direction)},
                                {"speed", scene.conveyor.speed_mm_s},
                                {"objects", scene.conveyor.names}};
    return document.dump(2);
}

// Parsed at the first call and kept, so later calls return the same pointer. C++ runs a local
// static's initialiser once even when threads race for it; if it throws, the next call tries
// again.
std::shared_ptr<const Scene> DefaultScene() {
    static const std::shared_ptr<const Scene> scene = [] {
        const std::string text(reinterpret_cast<const char*>(kDefaultDocument), sizeof kDefaultDocument);
        // The folder is empty because the text does not come from a file that relative mesh paths
        // could refer to.
        SceneParse parsed = ParseScene(text, "built-in scene", "");
        if (!parsed.scene) throw std::logic_error(parsed.error);
        return parsed.scene;
    }();
    return scene;
}

}  // namespace virt

namespace virt {

namespace {

// 64 * 2^20 = 67108864 bytes, the 64 MiB that LoadScene names in its message. It holds for
// documents given as text and for those read from files.
constexpr size_t kMaxDocumentBytes = 64 << 20;

// Run-time changes (a document loaded, an object moved or removed) hold until a reset;
// until then SystemInit reads ONDO_VIRTUAL_SCENE.
std::mutex changes_mutex;
// Guarded by changes_mutex. Set after a change has gone through, so a refused document or move
// does not keep SystemInit from reading the environment's scene.
bool changed_at_run_time = false;

// Empty, or the reader's message naming the file.
std::string read_document(const std::string& path, std::string& text) {
    // Opening and reading report through the library's last error, which is handed on here as the
    // result. `text` is meant for use only when the result is empty.
    InputFile file(path);
    if (!file.Open() || !file.ReadAll(text, kMaxDocumentBytes, "scene document")) return LastErrorMessage();
    return {};
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // "scenes/a.json" gives "scenes" and "a.json" gives ".". For "/a.json" the slash is at 0, and
    // keeping at least one character gives "/" in place of an empty folder.
    return slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
}

// Callers hold changes_mutex, as the flag is written here. A failed parse returns before SetScene,
// so the current scene and the flag stay as they were.
std::string apply(SceneParse parsed) {
    if (!parsed.scene) return parsed.error;
    SetScene(std::move(parsed.scene));
    changed_at_run_time = true;
    return {};
}

// A copy of the current scene with one object changed, or why not.
template <class Change>
std::string change_object(const std::string& name, Change change) {
    // Held from reading the current scene until its replacement is set. Otherwise two changes
    // could start from the same scene, and the later one would undo the earlier.
    std::lock_guard<std::mutex> lock(changes_mutex);
    const std::shared_ptr<const Scene> current = CurrentScene();
    const int32_t index = current->Find(name);
    if (index < 0) return "no object named \"" + name + "\" in the scene";
    // The change is made to a copy because a capture may still be rendering the current scene. If
    // `change` reports a problem, the copy is dropped and nothing has happened.
    auto next = std::make_shared<Scene>(*current);
    const std::string problem = change(*next, static_cast<size_t>(index));
    if (!problem.empty()) return problem;
    // The copy's lists refer to objects by index and its objects keep values derived from their
    // poses. Both are out of date after a move or a removal until Finish makes them again.
    next->Finish();
    SetScene(std::move(next));
    changed_at_run_time = true;
    return {};
}

// Does nothing when the variable is unset or empty, or when a run-time change is in force. An
// empty result means there is nothing to report.
const InitHook scene_from_environment([] {
    std::lock_guard<std::mutex> lock(changes_mutex);
    const char* path = std::getenv("ONDO_VIRTUAL_SCENE");
    if (changed_at_run_time || !path || !*path) return std::string();
    std::string text;
    const std::string where = std::string(path) + " (ONDO_VIRTUAL_SCENE)";
    std::string problem = read_document(path, text);
    if (!problem.empty()) return problem + " (ONDO_VIRTUAL_SCENE)";
    // `where` makes a refusal name both the file and the variable that pointed to it; mesh paths
    // are taken relative to the document's folder.
    SceneParse parsed = ParseScene(text, where, folder_of(path));
    if (!parsed.scene) return parsed.error;
    // Does not go through apply, which would set the flag: a scene from the environment is no
    // run-time change, and the next SystemInit should read the variable again.
    SetScene(std::move(parsed.scene));
    return std::string();
});

// Clears the flag alone, and the next SystemInit then heeds the variable again.
const ResetHook forget_changes([] {
    std::lock_guard<std::mutex> lock(changes_mutex);
    changed_at_run_time = false;
});

}  // namespace

// The size is checked here because the text does not pass through read_document, which limits
// files. Relative mesh paths resolve against the working directory, as no folder is known.
std::string LoadScene(const std::string& text) {
    std::lock_guard<std::mutex> lock(changes_mutex);
    if (text.size() > kMaxDocumentBytes) return "scene document: larger than 64 MiB";
    return apply(ParseScene(text, "scene document", ""));
}

// Differs from LoadScene in that relative mesh paths start from the document's own folder. The
// lock is held while reading and parsing, so other changes wait for a slow load.
std::string LoadSceneFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(changes_mutex);
    std::string text;
    const std::string problem = read_document(path, text);
    if (!problem.empty()) return problem;
    return apply(ParseScene(text, path, folder_of(path)));
}

// Objects on a running belt are written where they are now, not where they began. Loading the
// result therefore carries on from these positions.
std::string CurrentSceneDocument() { return SceneDocument(*SceneAt(CurrentScene(), DeviceClockUs())); }

// The pose is parsed before the lock is taken, so a malformed one is refused without touching the
// scene. The name must be that of a single object: one copy is moved as "bolt[1]", not through the
// group's name.
std::string MoveObject(const std::string& name, const std::string& pose_text) {
    Reader reader("pose of " + name, "");
    Pose pose;
    try {
        pose = reader.ReadPoseText(pose_text);
    } catch (const SceneError& error) {
        return EscapedText(error.message);
    }
    const uint64_t now = DeviceClockUs();
    return change_object(name, [&](Scene& scene, size_t index) {
        // On a running belt the pose is the object's now: its pose at the start is behind it.
        Pose start = pose;
        const Conveyor& belt = scene.conveyor;
        // Stored poses are those at start_us, so the distance travelled since is taken off. With
        // 50 mm/s along x and 4 s since the start, a requested x of 300 is stored as 100, and
        // SceneAt adds the 200 back. Converting to double before subtracting lets the difference
        // be negative, where unsigned values would wrap.
        if (std::find(belt.names.begin(), belt.names.end(), name) != belt.names.end())
            start.block<3, 1>(0, 3) -= belt.direction * (belt.speed_mm_s * (static_cast<double>(now) -
                                                                           static_cast<double>(scene.start_us)) * 1e-6);
        scene.objects[index].world_from_object = start;
        return std::string();
    });
}

// The indices of later objects shift down by one, which is harmless because change_object calls
// Finish afterwards to rebuild the lists that use them.
std::string RemoveObject(const std::string& name) {
    return change_object(name, [](Scene& scene, size_t index) {
        std::vector<std::string>& carried = scene.conveyor.names;
        // The belt must forget the object as well: a conveyor naming a missing object would make
        // SceneDocument write text that ReadConveyor refuses. This comes before the erase below,
        // after which `index` refers to the next object or to none.
        carried.erase(std::remove(carried.begin(), carried.end(), scene.objects[index].name), carried.end());
        scene.objects.erase(scene.objects.begin() + static_cast<std::ptrdiff_t>(index));
        return std::string();
    });
}

}  // namespace virt
