// Downsampling: the organised points thinned to about one per distance, the largest surface
// of each cell averaged and kept at the pixel its mean projects to. Reads and writes the
// points, normals, depth and confidence.
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include <vector>

#include "physics/lens.h"
#include "physics/sensor_lanes.h"

namespace virt {

using namespace stages;

// Turns the mean depth into a cell size in pixels, reduces each cell to at most one averaged
// point, then rewrites the frame with those points alone. Cells are worked on in parallel and only
// read the buffers; their results wait in `kept` until all are done, because a mean may land on a
// pixel of another cell. After that the buffers are cleared and filled again in place. Surfaces
// are found on the depth but averaged from `points`, so both must describe the same pixels.
// `normals` may be null.
void Downsample(DepthFrame& f, double* points, double* normals, const SensorContext& c, const Options& o,
                const Pose& output_from_camera, double distance_mm) {
    const int w = f.width, h = f.height;
    const size_t n = static_cast<size_t>(w) * h;
    const CameraModel& camera = *c.camera;
    double depth_sum = 0;
    int64_t count = 0;
    for (size_t i = 0; i < n; ++i)
        if (valid(f.depth[i])) {
            depth_sum += f.depth[i];
            ++count;
        }
    // With no valid depth there is no mean to size the cells by, and the division below would be 0
    // / 0.
    if (count == 0) return;
    // Depth over focal length is the spacing of neighbouring pixels on the surface. At a mean
    // depth of 600 mm and fx 1200 it is 0.5 mm, so a distance of 2 mm gives cells of 4 pixels.
    const int cell = static_cast<int>(std::lround(distance_mm / (depth_sum / count / camera.fx)));
    // The points are already as sparse as asked for, so the frame stays as it is.
    if (cell <= 1) return;
    const Pose camera_from_output = output_from_camera.inverse();
    // Compared with zero tolerance: the transform is skipped only where it would change nothing.
    const bool identity = output_from_camera.isIdentity(0);
    // Neighbours on one surface: no further apart in depth than a few pixel spacings (a
    // steep flank) and the noise allow; a step of a few millimetres parts two surfaces.
    const int scans = o.first_scans();
    // Noise at a depth of 1 mm; it grows with the square of the depth, hence the factors z * z
    // below.
    const double noise_per_mm2 = expected_noise_per_square_mm(c, scans, o.capture_mode);
    auto one_surface = [&](double z, double other) {
        // With z = 600 and fx = 1200 the first term allows 1.5 mm, and the noise term adds to it.
        return std::abs(other - z) <= 3 * z / camera.fx + 8 * noise_per_mm2 * z * z;
    };

    struct Kept {
        size_t pixel;
        Eigen::Vector3d point, normal;
        double depth, confidence;
    };
    // Rounded up, so that a narrower last cell covers the remainder: a width of 10 with cells of 4
    // gives 3, the last 2 pixels wide.
    const int cells_across = (w + cell - 1) / cell, cells_down = (h + cell - 1) / cell;
    // One list per row of cells: threads never append to the same one, and the order of the
    // results does not depend on the scheduling.
    std::vector<std::vector<Kept>> kept(cells_down);
#pragma omp parallel
    {
        std::vector<int> label(static_cast<size_t>(cell) * cell);
        std::vector<int> stack, members, largest;
#pragma omp for schedule(dynamic)
        for (int down = 0; down < cells_down; ++down)
            for (int across = 0; across < cells_across; ++across) {
                const int top = down * cell, left = across * cell;
                const int cell_h = std::min(cell, h - top), cell_w = std::min(cell, w - left);
                // From a pixel's number within the cell to its index in the frame. The numbers run
                // along the cell's clipped width: with w = 10, top = 4, left = 8 and cell_w = 2, k
                // = 3 is row 5, column 9, index 59.
                auto index = [&](int k) { return static_cast<size_t>(top + k / cell_w) * w + left + k % cell_w; };
                std::fill(label.begin(), label.begin() + cell_h * cell_w, 0);
                largest.clear();
                // The cell's surfaces: points joined through neighbours without a depth jump.
                for (int seed = 0; seed < cell_h * cell_w; ++seed) {
                    if (label[seed] || !valid(f.depth[index(seed)])) continue;
                    members.clear();
                    stack.assign(1, seed);
                    // Marked when pushed, not when popped, so that no pixel gets onto the stack
                    // twice and counts double in the mean.
                    label[seed] = 1;
                    while (!stack.empty()) {
                        const int k = stack.back();
                        stack.pop_back();
                        members.push_back(k);
                        const double z = f.depth[index(k)];
                        const int row = k / cell_w, col = k % cell_w;
                        const int next[4][2] = {{row - 1, col}, {row + 1, col}, {row, col - 1}, {row, col + 1}};
                        for (const auto& [r, q] : next) {
                            if (r < 0 || q < 0 || r >= cell_h || q >= cell_w) continue;
                            const int j = r * cell_w + q;
                            if (label[j]) continue;
                            const double other = f.depth[index(j)];
                            // Compared with the adjoining pixel, not with the seed, so a slope
                            // stays one surface however much depth it spans. A pixel refused here
                            // stays unmarked and can still be reached another way or start its own
                            // group.
                            if (!valid(other) || !one_surface(z, other)) continue;
                            label[j] = 1;
                            stack.push_back(j);
                        }
                    }
                    // Of equally large groups the one met first stays.
                    if (members.size() > largest.size()) largest.swap(members);
                }
                if (largest.empty()) continue;
                Eigen::Vector3d mean = Eigen::Vector3d::Zero();
                Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
                for (const int k : largest) {
                    const Eigen::Vector3d p(points + index(k) * 3);
                    mean += p;
                    scatter += p * p.transpose();
                }
                mean /= static_cast<double>(largest.size());
                const Eigen::Matrix3d covariance = scatter / static_cast<double>(largest.size()) - mean * mean.transpose();
                // The smallest eigenvalue, which Eigen puts first, is the variance across the
                // thinnest direction; its root is near zero for a plane. Rounding in the
                // subtraction above can make it slightly negative, hence the clamp.
                const double thickness =
                    std::sqrt(std::max(0.0, Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(covariance,
                                                                                        Eigen::EigenvaluesOnly)
                                                .eigenvalues()(0)));
                // The depth of a single member, halfway through the visiting order, which serves
                // to scale the noise.
                const double z_mean = f.depth[index(largest[largest.size() / 2])];
                // A flat patch keeps its mean, which lies on it. Across a crease the mean would
                // float off both faces: the member nearest to it stands for the cell instead,
                // averaged with its own neighbours of the surface.
                if (thickness > 2 * noise_per_mm2 * z_mean * z_mean + 0.05 * distance_mm) {
                    int nearest = largest[0];
                    double best = INFINITY;
                    for (const int k : largest) {
                        const double d = (Eigen::Vector3d(points + index(k) * 3) - mean).squaredNorm();
                        if (d < best) best = d, nearest = k;
                    }
                    std::vector<int> around;
                    const int row = nearest / cell_w, col = nearest % cell_w;
                    // Includes the nearest member itself, so the group never becomes empty; it
                    // holds at most 9 points, all from this cell.
                    for (const int k : largest)
                        if (std::abs(k / cell_w - row) <= 1 && std::abs(k % cell_w - col) <= 1) around.push_back(k);
                    largest.swap(around);
                }
                Eigen::Vector3d point = Eigen::Vector3d::Zero(), normal = Eigen::Vector3d::Zero();
                double confidence = 0;
                for (const int k : largest) {
                    const size_t i = index(k);
                    point += Eigen::Vector3d(points + i * 3);
                    // Members without a normal still count towards the point and the confidence.
                    if (normals && valid(normals[i * 3])) normal += Eigen::Vector3d(normals + i * 3);
                    confidence += f.confidence[i];
                }
                point /= static_cast<double>(largest.size());
                // The pixel the mean projects to, through the lens.
                const Eigen::Vector3d in_camera =
                    identity ? point : Eigen::Vector3d((camera_from_output * point.homogeneous()).head<3>());
                // Written as a negation so that NaN is dropped too.
                if (!(in_camera.z() > 0)) continue;
                const Eigen::Vector2d pixel = ProjectToPixel(camera, in_camera);
                // The projection is in pixels of the whole sensor, the frame starts at the
                // region's corner: 351.6 with region.x = 200 becomes column 152.
                const long u = std::lround(pixel.x()) - c.region.x;
                const long v = std::lround(pixel.y()) - c.region.y;
                if (u < 0 || v < 0 || u >= w || v >= h) continue;
                kept[down].push_back({static_cast<size_t>(v) * w + u, point,
                                      normal.norm() > 0 ? normal.normalized() : Eigen::Vector3d::Constant(NAN),
                                      in_camera.z(), confidence / static_cast<double>(largest.size())});
            }
    }
#pragma omp parallel for schedule(static)
    // Must come after all cells are done, since they read these buffers.
    for (size_t i = 0; i < n; ++i) {
        points[i * 3] = points[i * 3 + 1] = points[i * 3 + 2] = NAN;
        if (normals) normals[i * 3] = normals[i * 3 + 1] = normals[i * 3 + 2] = NAN;
        f.depth[i] = NAN;
        f.confidence[i] = 0;
    }
    // Serial and in cell order, so which of two colliding means stays is the same on every run.
    for (const std::vector<Kept>& row : kept)
        for (const Kept& point : row) {
            if (valid(f.depth[point.pixel])) continue;  // two means on one pixel: the first stays
            std::copy(point.point.data(), point.point.data() + 3, points + point.pixel * 3);
            if (normals) std::copy(point.normal.data(), point.normal.data() + 3, normals + point.pixel * 3);
            f.depth[point.pixel] = point.depth;
            f.confidence[point.pixel] = point.confidence;
        }
}

}  // namespace virt
