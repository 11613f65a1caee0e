// Calibration and marker tools.
//
// Images and point maps that a camera rewrites at each capture are read under its writer
// lock (see core/registry.h), so a detection sees one frame even while the camera
// captures; a point map is transformed under the same lock.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "core/error.h"
#include "core/faults.h"
#include "core/stub.h"
#include "data/objects.h"
#include "data/picture.h"
#include "data/point_cloud.h"
#include "tools/markers.h"

namespace Ondo {

CodedCircleMarker::CodedCircleMarker() : x(0.0), y(0.0), code(0) {}

}  // namespace Ondo

namespace virt {
namespace {

using Eigen::Matrix3d;
using Eigen::Vector2d;
using Eigen::Vector3d;

// The image (and point map) of a call, found and held under their writers' locks while
// `use` runs on them; false with the last error set when a handle names nothing or the
// two do not fit together.
template <class Use>
bool WithInputs(const Ondo::Image& image_handle, const Ondo::PointMap* map_handle, const char* function, Use&& use) {
    // The lookup returns the object together with its writer's lock; a stale or destroyed handle
    // gives no object. Holding `image` and `map` here keeps both alive until `use` has returned.
    const Registered<ImageData> image = Images().GetWithWriter(image_handle);
    if (!image.object) {
        SetError(Ondo::Error_InvalidHandle, "%s: the image handle is empty, stale or destroyed", function);
        return false;
    }
    // Stays empty when the caller passes no map. The size check below is then skipped and `use`
    // receives a null map, so a callback may dereference its map argument only if its caller
    // passed a map handle.
    Registered<PointMapData> map;
    if (map_handle) {
        map = PointMaps().GetWithWriter(*map_handle);
        if (!map.object) {
            SetError(Ondo::Error_InvalidHandle, "%s: the point map handle is empty, stale or destroyed", function);
            return false;
        }
    }
    // Both writers are held at once, so the grey levels and the points belong together and neither
    // changes between finding a marker and reading the points around it. The lock lasts until this
    // function returns.
    const WholeRead reading(image.writer, map.writer);
    const ImageData& pixels = *image.object;
    // The bytes per pixel double as the channel count of the view; 0 marks a pixel type that the
    // marker search cannot read.
    const int channels = static_cast<int>(PixelSize(pixels.type));
    // An image of zero bytes may have a null buffer and still passes; a null buffer with bytes
    // expected does not.
    if (channels == 0 || (!pixels.pixels && pixels.ByteCount() > 0)) {
        SetError(Ondo::Error_InvalidArgument, "%s: the image has no Mono8, RGB8 or BGR8 pixels", function);
        return false;
    }
    // MarkerPoint indexes the map with pixel coordinates found in the image, so the two must have
    // the same width and height. A smaller map would be read at the wrong rows.
    if (map.object && (map.object->size.width != pixels.size.width || map.object->size.height != pixels.size.height)) {
        SetError(Ondo::Error_InvalidArgument, "%s: the image is %d x %d, the point map %d x %d", function,
                 pixels.size.width, pixels.size.height, map.object->size.width, map.object->size.height);
        return false;
    }
    // The callback returns nothing and hands its results out through captured variables. It must
    // not keep the view or the map pointer, since the lock and the references end with this call.
    use(GreyView{pixels.pixels, pixels.size.width, pixels.size.height, channels}, map.object.get());
    return true;
}

// Pinhole intrinsics with Brown-Conrady distortion (k1, k2, p1, p2, k3), to turn a pixel
// into its viewing ray.
struct Lens {
    // The order of the fields matters, because callers fill them by position from a row-major 3 x
    // 3 matrix: elements 0, 4, 2 and 5. In `k` the tangential terms sit at 2 and 3, and the
    // sixth-order radial term comes last, at 4.
    double fx, fy, cx, cy, k[5];
    // Undoes the distortion by fixed-point iteration, as the model has no closed inverse: the
    // distortion is evaluated at the current guess and taken off the measured position. With k1 =
    // 0.1 alone and xd = 0.5, x goes 0.5, 0.4878, 0.48838, 0.48835. The count is fixed at 20 and
    // convergence is not tested. The ray has z = 1, not unit length. fx and fy must not be zero,
    // which callers check.
    Vector3d Ray(const Vector2d& pixel) const {
        const double xd = (pixel.x() - cx) / fx, yd = (pixel.y() - cy) / fy;
        double x = xd, y = yd;
        for (int iteration = 0; iteration < 20; ++iteration) {
            const double r2 = x * x + y * y;
            const double radial = 1 + r2 * (k[0] + r2 * (k[1] + r2 * k[4]));
            const double dx = 2 * k[2] * x * y + k[3] * (r2 + 2 * x * x);
            const double dy = k[2] * (r2 + 2 * y * y) + 2 * k[3] * x * y;
            x = (xd - dx) / radial;
            y = (yd - dy) / radial;
        }
        return Vector3d(x, y, 1);
    }
    // The forward model that Ray inverts, from a point in the camera's frame to a pixel. It
    // divides by q.z(), so callers first rule out points at or behind the camera.
    Vector2d Project(const Vector3d& q) const {
        const double x = q.x() / q.z(), y = q.y() / q.z(), r2 = x * x + y * y;
        const double radial = 1 + r2 * (k[0] + r2 * (k[1] + r2 * k[4]));
        const double xd = x * radial + 2 * k[2] * x * y + k[3] * (r2 + 2 * x * x);
        const double yd = y * radial + k[2] * (r2 + 2 * y * y) + 2 * k[3] * x * y;
        return Vector2d(fx * xd + cx, fy * yd + cy);
    }
};

// Turns a rotation vector (axis times angle in radians) into a matrix. Near zero length the axis w
// / angle is undefined, hence the identity there.
Matrix3d Rodrigues(const Vector3d& w) {
    const double angle = w.norm();
    return angle < 1e-15 ? Matrix3d::Identity() : Eigen::AngleAxisd(angle, w / angle).toRotationMatrix();
}

// The camera pose q = R p + t that images `points` at `pixels` through `lens`: a linear
// estimate on undistorted rays, refined by Gauss-Newton on the pixel residuals.
bool SolvePose(const std::vector<Vector3d>& points, const std::vector<Vector2d>& pixels, const Lens& lens,
               Eigen::Matrix4d& pose, double& rms_px) {
    const size_t n = points.size();
    // The 3 x 4 projection has 12 entries, 11 of them free as its scale is arbitrary, and a point
    // gives two equations. Six points are the fewest that determine it.
    if (n < 6) return false;
    // The points are centred and divided by their mean distance from the centre before the linear
    // solve. Raw coordinates of hundreds of millimetres next to the constant 1 would leave the
    // system badly conditioned.
    Vector3d mean = Vector3d::Zero();
    for (const Vector3d& p : points) mean += p;
    mean /= double(n);
    double spread = 0;
    for (const Vector3d& p : points) spread += (p - mean).norm();
    spread /= double(n);
    Eigen::MatrixXd a(2 * n, 12);
    for (size_t i = 0; i < n; ++i) {
        // The ray already has the intrinsics and the distortion removed, so the unknown matrix is
        // [R | t] up to one scale factor.
        const Vector3d ray = lens.Ray(pixels[i]);
        Eigen::Vector4d x;
        x << (points[i] - mean) / spread, 1;
        // With P1, P2, P3 the rows of the projection, x = P1.X / P3.X becomes P1.X - x P3.X = 0,
        // which is linear in the twelve unknowns; the next row does the same for y.
        a.row(2 * i) << x.transpose(), Eigen::RowVector4d::Zero(), -ray.x() * x.transpose();
        a.row(2 * i + 1) << Eigen::RowVector4d::Zero(), x.transpose(), -ray.y() * x.transpose();
    }
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeFullV);
    // Singular values come in decreasing order, so the last right singular vector is the unit
    // vector that brings a * v nearest to zero. Its sign is arbitrary.
    const Eigen::VectorXd v = svd.matrixV().col(11);
    // A second singular value near zero means that a whole family of projections fits equally
    // well, so none can be picked. The comparison is relative to the largest value and so
    // independent of the overall scale.
    if (svd.singularValues()(10) < 1e-9 * svd.singularValues()(0)) return false;  // points on one plane
    Eigen::Matrix<double, 3, 4> projection;
    for (int r = 0; r < 3; ++r) projection.row(r) = v.segment<4>(4 * r).transpose();
    Matrix3d m = projection.leftCols<3>();
    // The left block is a rotation times an unknown factor f, with determinant f cubed. The cube
    // root recovers f with its sign: a determinant of -8 gives -2, and dividing by it leaves
    // determinant +1. This also settles the arbitrary sign of the singular vector.
    double scale = std::cbrt(m.determinant());
    // Written as a negated comparison so that a NaN is refused along with zero.
    if (!(std::abs(scale) > 0)) return false;
    m /= scale;
    Vector3d t = projection.col(3) / scale;
    // Noise leaves `m` only near a rotation. Replacing its singular values by ones gives the
    // nearest orthogonal matrix, and since the determinant of `m` is +1 the result is a rotation
    // and not a reflection.
    const Eigen::JacobiSVD<Matrix3d> nearest(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Matrix3d r = nearest.matrixU() * nearest.matrixV().transpose();
    // Back from the normalised points: q = R (p - mean) / spread + t, scaled by spread.
    t = t * spread - r * mean;
    // Two entries per point, the x and y misses in pixels. A point at or behind the camera gets a
    // huge constant miss instead of a projection, so a step that pushes a point there raises the
    // sum and is refused below.
    auto residuals = [&](const Matrix3d& rotation, const Vector3d& translation, Eigen::VectorXd& out) {
        out.resize(2 * n);
        for (size_t i = 0; i < n; ++i) {
            const Vector3d q = rotation * points[i] + translation;
            out.segment<2>(2 * i) = q.z() > 0 ? Vector2d(lens.Project(q) - pixels[i]) : Vector2d(1e6, 1e6);
        }
    };
    Eigen::VectorXd e, e_step;
    residuals(r, t, e);
    // Gauss-Newton over six parameters, a small rotation applied on the left of `r` and a shift of
    // `t`. Updating by a small turn keeps `r` a rotation without any constraint in the solve.
    for (int iteration = 0; iteration < 30; ++iteration) {
        Eigen::MatrixXd jacobian(2 * n, 6);
        // The Jacobian comes from forward differences. Columns 0 to 2 turn by 1e-7 radian about
        // one axis, columns 3 to 5 shift by 1e-5 of the points' unit; the divisor below must stay
        // equal to the step used here.
        for (int k = 0; k < 6; ++k) {
            Vector3d dw = Vector3d::Zero(), dt = Vector3d::Zero();
            (k < 3 ? dw : dt)(k % 3) = k < 3 ? 1e-7 : 1e-5;
            residuals(Rodrigues(dw) * r, t + dt, e_step);
            jacobian.col(k) = (e_step - e) / (k < 3 ? 1e-7 : 1e-5);
        }
        const Eigen::Matrix<double, 6, 1> step = (jacobian.transpose() * jacobian).ldlt().solve(-jacobian.transpose() * e);
        const Matrix3d r_next = Rodrigues(step.head<3>()) * r;
        const Vector3d t_next = t + step.tail<3>();
        residuals(r_next, t_next, e_step);
        // A step that does not reduce the error is thrown away and ends the refinement, so `r`,
        // `t` and `e` remain those of the best pose so far. The negated form also stops on a NaN
        // from a singular solve.
        if (!(e_step.squaredNorm() <= e.squaredNorm())) break;
        // Worked out before `e` is overwritten on the next line; afterwards the difference would
        // be zero and the loop would end after its first step.
        const bool settled = e.squaredNorm() - e_step.squaredNorm() < 1e-12 * (1 + e.squaredNorm());
        r = r_next, t = t_next, e = e_step;
        if (settled) break;
    }
    pose.setIdentity();
    pose.topLeftCorner<3, 3>() = r;
    pose.topRightCorner<3, 1>() = t;
    // Divided by the number of points, not of residuals, so this is the RMS of the distance in the
    // image: points that each miss by 3 px in x and 4 px in y give 5.
    rms_px = std::sqrt(e.squaredNorm() / double(n));
    return pose.allFinite();
}

// The 3D point of a marker's centre from the valid points around it: a least-squares
// projective map from pixels to points, p = A (du, dv, 1) / (1 + w . (du, dv)), exact for
// a plane seen through a pinhole (an affine map is not: its fit over the patch is off by
// the perspective's second order), evaluated at the centre; with a lens, the centre's ray
// meets the fitted plane.
//
// The fit is trusted only between its samples: a centre is given only where valid points
// on the patch's plane surround it, every quarter of the patch (split at the centre along
// the image axes) holding them at no fewer than kSurroundedShare of its pixels. A full
// patch holds them at 80-98 % in each quarter; one cut by the working range's end or a
// depth edge extrapolates, millimetres off at a 50 degree tilt.
constexpr double kSurroundedShare = 0.5;

// `map` must have the size of the image in which the marker was found. On false, `point` may
// already have been written by a later stage, so callers must use it only after true.
bool MarkerPoint(const PointMapData& map, const FoundMarker& marker, const Lens* lens, Vector3d& point) {
    // Reaches 30 % past the outermost circle, which takes in some of the surface around the marker
    // and gives the fit more points than the rings alone.
    const double reach = 1.3 * marker.radius_px;
    // The window is clipped to the map. For a centre far outside it the range is empty, no samples
    // are collected, and the sample count check below refuses the marker.
    const int x0 = std::max(0, static_cast<int>(std::floor(marker.centre.x() - reach)));
    const int x1 = std::min(map.size.width - 1, static_cast<int>(std::ceil(marker.centre.x() + reach)));
    const int y0 = std::max(0, static_cast<int>(std::floor(marker.centre.y() - reach)));
    const int y1 = std::min(map.size.height - 1, static_cast<int>(std::ceil(marker.centre.y() + reach)));
    // Dividing the offset by the reach keeps du and dv within -1 to 1, comparable to the constant
    // 1 beside them in the fit, whatever the marker's size in pixels.
    struct Sample {
        Vector2d uv;  // offset from the centre over the reach
        Vector3d p;
    };
    std::vector<Sample> samples;
    // Numbers the quarters 0 to 3: one for the right half plus two for the lower half. An offset
    // of exactly zero counts as right or lower, so a sample falls into exactly one quarter.
    auto quarter = [](const Vector2d& offset) { return int(offset.x() >= 0) + 2 * int(offset.y() >= 0); };
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            const Vector2d offset = Vector2d(x, y) - marker.centre;
            if (offset.squaredNorm() > reach * reach) continue;
            // Points are stored row by row as x, y, z triples. The index is widened to size_t
            // before multiplying, and pixels without a measurement are recognised by coordinates
            // that are not finite.
            const double* p = map.points + (size_t(y) * map.size.width + x) * 3;
            if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) continue;
            samples.push_back({offset / reach, Vector3d(p[0], p[1], p[2])});
        }
    using Vector11d = Eigen::Matrix<double, 11, 1>;
    using Matrix11d = Eigen::Matrix<double, 11, 11>;
    // Layout: 0 to 2 is the row giving x, 3 to 5 the one giving y, 6 to 8 the one giving z, and 9
    // to 10 the shared denominator's w. The indices further down rely on this order.
    Vector11d fit = Vector11d::Zero();  // A row by row, then w
    auto predict = [&](const Sample& s) -> Vector3d {  // a value: an Eigen expression would outlive uv1
        const Vector3d uv1(s.uv.x(), s.uv.y(), 1);
        return Vector3d(fit.segment<3>(0).dot(uv1), fit.segment<3>(3).dot(uv1), fit.segment<3>(6).dot(uv1)) /
               (1 + fit.segment<2>(9).dot(s.uv));
    };
    std::vector<bool> kept(samples.size(), true);
    // The first pass fits the whole set and judges the samples by it; the second refits without
    // those that were dropped.
    for (int pass = 0; pass < 2; ++pass) {
        // Each sample gives three rows, A_j . a - p_j w . b = p_j with a = (du, dv, 1) and
        // b = (du, dv). Their normal equations are summed by blocks: the three A_j share
        // one sum of a a^T, so a sample costs a few dozen products, not three 11 x 11 ones.
        Matrix3d sum_aa = Matrix3d::Zero(), sum_pa = Matrix3d::Zero();  // column j: p_j a
        Eigen::Matrix<double, 3, 2> sum_pab[3] = {Eigen::Matrix<double, 3, 2>::Zero(),
                                                  Eigen::Matrix<double, 3, 2>::Zero(),
                                                  Eigen::Matrix<double, 3, 2>::Zero()};
        Eigen::Matrix2d sum_qbb = Eigen::Matrix2d::Zero();  // q = |p|^2
        Vector2d sum_qb = Vector2d::Zero();
        size_t used = 0;
        for (size_t i = 0; i < samples.size(); ++i) {
            if (!kept[i]) continue;
            const Sample& s = samples[i];
            const Vector3d a(s.uv.x(), s.uv.y(), 1);
            // The w block adds up p_j squared over the three coordinates, so a sample enters it
            // weighted by its squared distance from the origin.
            const double q = s.p.squaredNorm();
            sum_aa += a * a.transpose();
            for (int j = 0; j < 3; ++j) {
                sum_pa.col(j) += s.p[j] * a;
                sum_pab[j] += (s.p[j] * a) * s.uv.transpose();
            }
            sum_qbb += q * s.uv * s.uv.transpose();
            sum_qb += q * s.uv;
            ++used;
        }
        // Twelve samples give 36 equations for 11 unknowns. This also covers an empty sample list,
        // which would have no median to take below.
        if (used < 12) return false;
        Matrix11d normal = Matrix11d::Zero();
        Vector11d rhs;
        // The rows of A do not interact with one another, so their blocks lie on the diagonal and
        // are coupled only through the last two rows and columns, those of w. The minus signs come
        // from the term -p_j w . b.
        for (int j = 0; j < 3; ++j) {
            normal.block<3, 3>(3 * j, 3 * j) = sum_aa;
            normal.block<3, 2>(3 * j, 9) = -sum_pab[j];
            normal.block<2, 3>(9, 3 * j) = -sum_pab[j].transpose();
            rhs.segment<3>(3 * j) = sum_pa.col(j);
        }
        normal.block<2, 2>(9, 9) = sum_qbb;
        rhs.segment<2>(9) = -sum_qb;
        fit = normal.ldlt().solve(rhs);
        // A degenerate set of samples can make the solve return infinities or NaN, which must not
        // reach the residuals.
        if (!fit.allFinite()) return false;
        // Leaving here keeps `kept` as the first pass set it, so the quarters counted below hold
        // the same samples that the final fit used.
        if (pass == 1) break;
        // Points off the patch's plane (another surface behind an edge) are dropped.
        std::vector<double> residuals;
        // Residuals are taken for the whole list, so their indices match those of `samples` and
        // `kept`.
        for (const Sample& s : samples) residuals.push_back((predict(s) - s.p).norm());
        // nth_element reorders its input, so the median is taken from a copy; `residuals` has to
        // stay in sample order for the loop below.
        std::vector<double> sorted = residuals;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        // The factor 1.4826 turns a median absolute deviation into a standard deviation for normal
        // noise, so the limit is about four sigma. A median of 0.02 gives 0.119; a median of 0.005
        // would give 0.030 and is raised to the floor of 0.05, so that a very smooth patch does
        // not lose good points.
        const double limit = std::max(0.05, 4 * 1.4826 * sorted[sorted.size() / 2]);
        for (size_t i = 0; i < samples.size(); ++i) kept[i] = residuals[i] <= limit;
    }
    // Measured against a whole quarter's area, so the image's edge cuts a quarter as
    // invalid points do.
    const double quarter_area = std::atan(1.0) * reach * reach;
    // The area above is a quarter disc, pi / 4 times the reach squared. For a marker of radius 10
    // px the reach is 13, the quarter covers 132.7 pixels, and at least 67 kept samples are needed
    // in it.
    int points_in[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < samples.size(); ++i)
        if (kept[i]) ++points_in[quarter(samples[i].uv)];
    // One thin quarter is enough to refuse the marker: the centre would then lie at the border of
    // the data, where the fit extrapolates.
    for (const int held : points_in)
        if (held < kSurroundedShare * quarter_area) return false;
    // At the centre du = dv = 0, so the denominator is 1 and only the constant column of A
    // remains.
    point = Vector3d(fit[2], fit[5], fit[8]);
    if (lens) {
        // The patch's tangents at the centre: d p / d(du, dv) there.
        const Vector3d along_u = Vector3d(fit[0], fit[3], fit[6]) - point * fit[9];
        const Vector3d along_v = Vector3d(fit[1], fit[4], fit[7]) - point * fit[10];
        // Normal to the fitted surface at the centre. Its length is arbitrary but cancels out: the
        // test below is relative to it, and the intersection divides one product with it by
        // another.
        const Vector3d normal = along_u.cross(along_v);
        // The ray starts at the origin of the points' frame, so this branch needs a map expressed
        // in the frame of the camera that `lens` describes.
        const Vector3d ray = lens->Ray(marker.centre);
        const double along = normal.dot(ray);
        // A ray nearly parallel to the plane meets it nowhere useful. A normal of zero length
        // passes this test, and the 0 / 0 that follows is caught by the finite check at the end.
        if (std::abs(along) < 1e-12 * normal.norm()) return false;
        // Scales the ray until normal . x equals its value at the fitted point. The result lies
        // exactly on the centre's ray and takes only its depth from the fit.
        point = ray * (normal.dot(point) / along);
    }
    return point.allFinite();
}

// Rigid transform q = R p + t by least squares (Kabsch), refitted without the pairs
// that miss by much more than the rest (`kept` tells which stayed). With `scale`,
// q = s R p + t (Umeyama).
bool FitRigid(const std::vector<Vector3d>& from, const std::vector<Vector3d>& to, Matrix3d& rotation,
              Vector3d& translation, double* scale = nullptr, std::vector<bool>* kept_pairs = nullptr) {
    // Stands in when the caller does not want the mask, so the rest works on one reference either
    // way. `from` and `to` must be equally long, since they are indexed as pairs.
    std::vector<bool> local_kept;
    std::vector<bool>& kept = kept_pairs ? *kept_pairs : local_kept;
    kept.assign(from.size(), true);
    // A pass fits the pairs kept so far and then judges the whole list again, so a pair dropped
    // early can return once the fit improves. The mask after the third pass is measured against
    // the returned transform and is not followed by another fit.
    for (int pass = 0; pass < 3; ++pass) {
        Vector3d mean_from = Vector3d::Zero(), mean_to = Vector3d::Zero();
        int used = 0;
        for (size_t i = 0; i < from.size(); ++i)
            if (kept[i]) mean_from += from[i], mean_to += to[i], ++used;
        // Three pairs are the fewest that fix a rigid transform. This can also trigger in a later
        // pass, after pairs were dropped, and then the outputs hold the previous pass's fit.
        if (used < 3) return false;
        mean_from /= used;
        mean_to /= used;
        // The products have `to` on the left and `from` on the right, which makes U V^T the
        // rotation from the first set to the second. Swapping them would give the inverse.
        Matrix3d cross = Matrix3d::Zero();
        for (size_t i = 0; i < from.size(); ++i)
            if (kept[i]) cross += (to[i] - mean_to) * (from[i] - mean_from).transpose();
        const Eigen::JacobiSVD<Matrix3d> svd(cross, Eigen::ComputeFullU | Eigen::ComputeFullV);
        Matrix3d fix = Matrix3d::Identity();
        // For flat or noisy sets the best orthogonal matrix can be a reflection. Negating the
        // direction of the smallest singular value, the last one, turns it into a rotation at the
        // least cost in error.
        fix(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
        rotation = svd.matrixU() * fix * svd.matrixV().transpose();
        double s = 1;
        if (scale) {
            // The scale is the sum of the sign-corrected singular values over the summed squared
            // distances of the `from` points. Neither sum is divided by the number of pairs, so
            // that count cancels. Coinciding points have no spread and are refused.
            double spread = 0;
            for (size_t i = 0; i < from.size(); ++i)
                if (kept[i]) spread += (from[i] - mean_from).squaredNorm();
            if (!(spread > 0)) return false;
            s = *scale = svd.singularValues().dot(fix.diagonal()) / spread;
        }
        // Makes the transform carry one mean exactly onto the other, which is the least-squares
        // translation for any given rotation and scale.
        translation = mean_to - s * rotation * mean_from;
        std::vector<double> residuals;
        for (size_t i = 0; i < from.size(); ++i) residuals.push_back((s * rotation * from[i] + translation - to[i]).norm());
        std::vector<double> sorted = residuals;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        // Four times the median miss, but at least 0.5. A median of 0.03 would give 0.12, so 0.5
        // applies; a median of 0.2 gives 0.8. The median holds as long as fewer than half of the
        // pairs are wrong.
        const double limit = std::max(0.5, 4 * sorted[sorted.size() / 2]);
        for (size_t i = 0; i < from.size(); ++i) kept[i] = residuals[i] <= limit;
    }
    return rotation.allFinite() && translation.allFinite() && (!scale || std::isfinite(*scale));
}

// What makes the rigid fit of the two-camera transform trustworthy. Its pairs must span a
// plane: the second singular value of the kept centres (the first camera's, about their
// mean) at least kMinSpreadRatio of the first, since the turn about the set's long axis
// is known 1 / ratio times less well than the turns across it. A row of markers leaves
// that turn to the noise (a board with one row: 1e-4, and 2 degrees off at default
// noise); the built-in board gives 0.55. And the kept pairs must agree: the RMS of their
// residuals at most kMaxResidualMm, where a good capture's centres leave 0.01-0.2 mm.
constexpr double kMinSpreadRatio = 0.2;
constexpr double kMaxResidualMm = 0.5;

// Why the fit over the pairs is not to be trusted, or empty when it is.
std::string RigidFitRefusal(const std::vector<Vector3d>& from, const std::vector<Vector3d>& to,
                            const std::vector<bool>& kept, const Matrix3d& rotation, const Vector3d& translation) {
    // Only the kept pairs are judged here. Agreement among the rest was already decided by
    // FitRigid, whose mask this takes; the mask must be as long as `from`.
    std::vector<Vector3d> centres;
    double squared = 0;
    for (size_t i = 0; i < from.size(); ++i)
        if (kept[i]) {
            centres.push_back(from[i]);
            squared += (rotation * from[i] + translation - to[i]).squaredNorm();
        }
    const size_t n = centres.size();
    // Puts the counts in front of a reason, such as "8 markers seen by both cameras, 6 of them
    // agreeing on one transform: ...". The middle part is left out when no pair was dropped.
    auto counted = [&](const std::string& why) {
        return std::to_string(from.size()) + " markers seen by both cameras" +
               (n < from.size() ? ", " + std::to_string(n) + " of them agreeing on one transform" : "") + ": " + why;
    };
    // Must come before the mean, which divides by n. The caller relies on it too: after a failed
    // fit it passes a mask of false values and gets this message.
    if (n < 3) return counted("at least 3 agreeing markers are needed");
    Vector3d mean = Vector3d::Zero();
    for (const Vector3d& c : centres) mean += c;
    mean /= double(n);
    Matrix3d scatter = Matrix3d::Zero();
    for (const Vector3d& c : centres) scatter += (c - mean) * (c - mean).transpose();
    // Eigenvalues come in increasing order, and their square roots are the singular values of the
    // centred points. Rounding can make the smallest slightly negative for a flat board, hence the
    // clamp before the root.
    const Vector3d spread = Eigen::SelfAdjointEigenSolver<Matrix3d>(scatter).eigenvalues().cwiseMax(0).cwiseSqrt();
    // Compares the middle extent with the longest; the smallest is ignored, as a flat board is
    // fine. Centres at (+-100, 0) and (0, +-10) give roots of 141.4 and 14.14, so 0.1, and are
    // refused. If the points coincide the ratio is 0 and they are refused as well.
    const double ratio = spread(2) > 0 ? spread(1) / spread(2) : 0;
    char text[200];
    if (!(ratio >= kMinSpreadRatio)) {
        std::snprintf(text, sizeof text,
                      "they lie too near one line (their spread across it is %.3g of that along it, at least %.2g "
                      "is needed), which leaves the turn about it undetermined",
                      ratio, kMinSpreadRatio);
        return counted(text);
    }
    const double rms = std::sqrt(squared / double(n));
    if (!(rms <= kMaxResidualMm)) {
        std::snprintf(text, sizeof text, "they disagree by %.3g mm RMS after the fit, at most %.2g mm is accepted", rms,
                      kMaxResidualMm);
        return counted(text);
    }
    return {};
}

// Checks a caller's marker type and converts it. A refusal is told by a family with 0 bits, which
// no valid type can give, and the last error is already set, so callers test `bits` and return.
CodedFamily FamilyOf(const Ondo::CodedCircleMarkerType& type, const char* function) {
    // A NaN ratio fails the comparisons. The finite check on the outer ratio covers the inner one
    // as well, since that must be smaller.
    const bool valid = type.N >= 2 && type.N <= kMaxCodeBits && type.r1_to_r0_ratio > 1 &&
                       type.r2_to_r0_ratio > type.r1_to_r0_ratio && std::isfinite(type.r2_to_r0_ratio);
    if (!valid) {
        SetError(Ondo::Error_InvalidArgument,
                 "%s: a marker family needs 2 to %d code bits and 1 < r1_to_r0_ratio < r2_to_r0_ratio", function,
                 kMaxCodeBits);
        return CodedFamily{0, 0, 0};
    }
    return CodedFamily{type.N, type.r1_to_r0_ratio, type.r2_to_r0_ratio};
}

// Coded markers of one camera with their 3D centres, by code; codes seen twice in one
// image are dropped (which of the two is meant cannot be told).
bool CodedPoints(const Ondo::PointMap& map_handle, const Ondo::Image& image_handle, const CodedFamily& family,
                 const char* function, std::map<int, Vector3d>& points) {
    return WithInputs(image_handle, &map_handle, function, [&](const GreyView& grey, const PointMapData* map) {
        // Counts sightings, whether or not a 3D point could be found for them.
        std::map<int, int> seen;
        for (const FoundMarker& marker : FindCodedMarkers(grey, family)) {
            Vector3d point;
            // The count goes up before the 3D point is tried. A code first seen on a marker
            // without a usable point is therefore still known as a duplicate when it turns up
            // again, and its second sighting is not taken for the only one.
            if (++seen[marker.code] == 1 && MarkerPoint(*map, marker, nullptr, point)) points[marker.code] = point;
        }
        // Takes back the point stored at a code's first sighting once a second one has shown up.
        for (const auto& [code, times] : seen)
            if (times > 1) points.erase(code);
    });
}

// Markers of a rows x cols grid `spacing_mm` apart in row order, or false when the
// centres do not make that grid. Rows and columns are told apart by their counts.
bool OrderGrid(std::vector<Vector3d>& points, std::vector<Vector2d>& pixels, int rows, int cols, double spacing_mm) {
    const size_t n = points.size();
    // The count must match exactly, so one missing marker or one extra circle found in the
    // background fails the whole grid.
    if (n == 0 || n != size_t(rows) * cols) return false;
    Vector3d mean = Vector3d::Zero();
    for (const Vector3d& p : points) mean += p;
    mean /= double(n);
    Matrix3d scatter = Matrix3d::Zero();
    for (const Vector3d& p : points) scatter += (p - mean) * (p - mean).transpose();
    const Eigen::SelfAdjointEigenSolver<Matrix3d> eig(scatter);
    // Eigenvalues increase, so columns 2 and 1 span the plane of the board and column 0 is its
    // normal. These axes need not follow the rows; a square board leaves them free to take any
    // direction in the plane.
    Vector3d e1 = eig.eigenvectors().col(2), e2 = eig.eigenvectors().col(1);
    // The grid's direction from each marker's nearest neighbour, folded to a quarter turn.
    double sum_c = 0, sum_s = 0;
    // Nearest neighbours lie one spacing away along a row or a column, so the direction to them
    // shows the grid's axes up to a multiple of 90 degrees.
    for (size_t i = 0; i < n; ++i) {
        double best = INFINITY;
        Vector3d nearest = Vector3d::Zero();
        for (size_t j = 0; j < n; ++j)
            if (j != i && (points[j] - points[i]).squaredNorm() < best) best = (points[j] - points[i]).squaredNorm(), nearest = points[j] - points[i];
        const double angle = std::atan2(nearest.dot(e2), nearest.dot(e1));
        // Four times the angle maps directions 90 degrees apart onto one another: 10, 100 and 190
        // degrees become 40, 400 and 760, which are the same direction. They add up instead of
        // cancelling, and a quarter of the sum's angle gives 10 again.
        sum_c += std::cos(4 * angle), sum_s += std::sin(4 * angle);
    }
    const double turn = std::atan2(sum_s, sum_c) / 4;
    const Vector3d a = std::cos(turn) * e1 + std::sin(turn) * e2;
    // The in-plane direction at a right angle to `a`. The signs of the eigenvectors are arbitrary,
    // so which corner of the board becomes the first marker is not fixed; distances between cells
    // do not depend on it.
    const Vector3d b = e1.cross(e2).cross(a).normalized();
    std::vector<std::pair<double, double>> grid(n);
    double min_u = INFINITY, min_v = INFINITY;
    for (size_t i = 0; i < n; ++i) {
        // Positions along the two axes in units of the spacing, so that neighbours differ by about
        // 1.
        grid[i] = {(points[i] - mean).dot(a) / spacing_mm, (points[i] - mean).dot(b) / spacing_mm};
        min_u = std::min(min_u, grid[i].first), min_v = std::min(min_v, grid[i].second);
    }
    std::vector<int> slot(n), along(n), across(n);
    int max_u = 0, max_v = 0;
    for (size_t i = 0; i < n; ++i) {
        // Counted from the lowest marker, the cells start at 0. A marker may be off by almost half
        // a spacing and still round to its own cell: 2.04 and 1.7 both become 2.
        along[i] = static_cast<int>(std::lround(grid[i].first - min_u));
        across[i] = static_cast<int>(std::lround(grid[i].second - min_v));
        max_u = std::max(max_u, along[i]), max_v = std::max(max_v, across[i]);
    }
    // For 3 rows and 4 columns the extents are 3 and 2 when `a` runs along the columns' count, and
    // 2 and 3 when it runs the other way. On a square board both readings fit and the first is
    // taken.
    const bool cols_along = max_u == cols - 1 && max_v == rows - 1;
    if (!cols_along && !(max_u == rows - 1 && max_v == cols - 1)) return false;
    // Maps a cell, row * cols + col, to the marker in it; -1 marks a free cell.
    std::vector<int> order(n, -1);
    for (size_t i = 0; i < n; ++i) {
        const int row = cols_along ? across[i] : along[i], col = cols_along ? along[i] : across[i];
        int& place = order[size_t(row) * cols + col];
        // Two markers in one cell mean the centres are no full grid. As there are as many markers
        // as cells, getting through the loop without a clash also proves that no cell stayed
        // empty, so `order` holds no -1 below.
        if (place >= 0) return false;
        place = static_cast<int>(i);
    }
    // Built aside and moved in at the end, so `points` and `pixels` are left untouched on failure
    // and keep matching each other on success.
    std::vector<Vector3d> sorted_points(n);
    std::vector<Vector2d> sorted_pixels(n);
    for (size_t k = 0; k < n; ++k) sorted_points[k] = points[order[k]], sorted_pixels[k] = pixels[order[k]];
    points = std::move(sorted_points);
    pixels = std::move(sorted_pixels);
    return true;
}

// Points and normals of a map moved in place: points by q = linear p + t, normals by
// `rotation` alone; NaN coordinates stay NaN. The caller holds the map's writer lock.
void MovePoints(PointMapData& map, const Matrix3d& linear, const Vector3d& translation, const Matrix3d& rotation) {
    // A signed 64-bit count, so that the product of two ints cannot overflow. An iteration touches
    // one point and its normal alone, which is what lets the loop run in parallel without locking.
    const int64_t count = int64_t(map.size.width) * map.size.height;
    double* normals = map.normals.empty() ? nullptr : map.normals.data();
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < count; ++i) {
        // A Map is a view onto the map's own memory, so the assignment writes straight into the
        // buffer. Eigen evaluates a matrix product into a temporary first, which is why `p` may
        // stand on both sides.
        Eigen::Map<Vector3d> p(map.points + 3 * i);
        p = linear * p + translation;
        if (normals) {
            Eigen::Map<Vector3d> n(normals + 3 * i);
            // Kept apart from `linear` so that a scale in it does not stretch the normals, which
            // have no position to shift either.
            n = rotation * n;
        }
    }
}

// A fixed marker as one capture sees it: where in the image, which (a coded marker's
// code, or -1 for a concentric marker) and where in space.
struct FixedMarker {
    Vector2d pixel;
    int code;
    Vector3d point;
};

// The coded markers of the default family and the concentric markers of a capture that
// have a 3D centre; coded markers whose code is seen twice are left out.
bool FixedMarkers(const Ondo::PointMap& map_handle, const Ondo::Image& image_handle, const char* function,
                  std::vector<FixedMarker>& markers, Ondo::Size& size) {
    return WithInputs(image_handle, &map_handle, function, [&](const GreyView& grey, const PointMapData* map) {
        // Handed out from inside the lock, together with the markers, so that it is the size of
        // the capture they were found in.
        size = map->size;
        std::map<int, int> seen;
        const std::vector<FoundMarker> coded = FindCodedMarkers(grey, CodedFamily{});
        // All sightings are counted before any marker is taken, so both copies of a repeated code
        // are left out without having to remove one later.
        for (const FoundMarker& marker : coded) ++seen[marker.code];
        for (const FoundMarker& marker : coded) {
            Vector3d point;
            if (seen[marker.code] == 1 && MarkerPoint(*map, marker, nullptr, point))
                markers.push_back({marker.centre, marker.code, point});
        }
        // Concentric markers carry no identity, so they all get -1. A code is never negative,
        // hence the matching cannot confuse the two kinds.
        for (const FoundMarker& marker : FindConcentricMarkers(grey)) {
            Vector3d point;
            if (MarkerPoint(*map, marker, nullptr, point)) markers.push_back({marker.centre, -1, point});
        }
    });
}

// Fixed markers stay where they are in the image (the drift moves the measured points,
// not the view): each reference marker is the one of the same kind nearest to it within
// a few pixels, when it is also the nearest to that one.
std::vector<std::pair<size_t, size_t>> MatchFixedMarkers(const std::vector<FixedMarker>& reference,
                                                        const std::vector<FixedMarker>& current) {
    // Drift is expected to leave a marker within this distance of where it was; it is an exclusive
    // limit, as the comparison below is strict.
    constexpr double kReachPx = 3.0;
    // Returns the index of the nearest marker with the same code, or the size of `among` when none
    // is close enough. Callers must test for that value before indexing. Of equally near markers
    // the first one wins.
    auto nearest = [](const FixedMarker& to, const std::vector<FixedMarker>& among) {
        size_t best = among.size();
        double best_distance = kReachPx;
        for (size_t i = 0; i < among.size(); ++i) {
            const double distance = (among[i].pixel - to.pixel).norm();
            if (among[i].code == to.code && distance < best_distance) best = i, best_distance = distance;
        }
        return best;
    };
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t r = 0; r < reference.size(); ++r) {
        const size_t c = nearest(reference[r], current);
        // The look back makes the pairing one to one. With references at x = 100 and 102 and a
        // single current marker at 101.5, both references choose it, but it is nearest to 102, so
        // 100 stays without a partner.
        if (c < current.size() && nearest(current[c], reference) == r) pairs.emplace_back(r, c);
    }
    return pairs;
}

}  // namespace

// Shared by the three methods: Initialize stores the reference, Update measures against a copy of
// it, and Apply reads the measured transform. The mutex is held just for copying in and out, never
// during the marker search, so a slow detection does not block other threads.
struct CompensatorState {
    std::mutex mutex;  // the SDK object may be used from several threads at once
    uint64_t generation = 0;  // of the reference, counted by Initialize
    // Set by Initialize and applied again in Update, as the least number of markers that must be
    // found again.
    int min_markers = 0;
    Ondo::Size size{0, 0};
    std::vector<FixedMarker> reference;  // empty until Initialize succeeds
    bool measured = false;               // whether Update has measured the drift
    // Together with the rotation and translation below, this carries points of the current capture
    // back to where the reference had them. The three mean something only while `measured` is
    // true.
    double scale = 1;
    Matrix3d rotation = Matrix3d::Identity();
    Vector3d translation = Vector3d::Zero();
};

}  // namespace virt

namespace Ondo {

// The state is owned by this object. The destructor has to cast back to the allocated type, so
// that the mutex and the marker list are destroyed properly.
Compensator_FixedMarkers::Compensator_FixedMarkers() : state_(new virt::CompensatorState) {}
Compensator_FixedMarkers::~Compensator_FixedMarkers() { delete static_cast<virt::CompensatorState*>(state_); }

// Returns the number of fixed markers stored, or a negated error code. A failing call leaves an
// earlier reference and its measured drift in force, since the state is changed only at the end.
int Compensator_FixedMarkers::Initialize(const PointMap& point_map, const Image& image, int min_markers) try {
    OV_ENTER(int, "Ondo::Compensator_FixedMarkers::Initialize", point_map, image, min_markers);
    const std::string function = "Ondo::Compensator_FixedMarkers::Initialize";
    // FitRigid needs three pairs, so a smaller minimum could not be met by Update.
    if (min_markers < 3 || min_markers > kMaxMarkers)
        return virt::Fail(-int(Error_InvalidArgument), Error_InvalidArgument,
                          function + ": min_markers " + std::to_string(min_markers) + " is not 3 to " +
                              std::to_string(kMaxMarkers));
    std::vector<virt::FixedMarker> markers;
    Size size;
    if (!virt::FixedMarkers(point_map, image, function.c_str(), markers, size)) return -virt::LastErrorCode();
    if (markers.size() < size_t(min_markers))
        return virt::Fail(-int(Error_InvalidArgument), Error_InvalidArgument,
                          function + ": " + std::to_string(markers.size()) + " fixed markers found, at least " +
                              std::to_string(min_markers) + " are needed");
    auto& state = *static_cast<virt::CompensatorState*>(state_);
    const std::lock_guard<std::mutex> lock(state.mutex);
    // Lets an Update that is still searching its capture notice that the reference it copied has
    // been replaced.
    ++state.generation;
    state.min_markers = min_markers;
    state.size = size;
    state.reference = std::move(markers);
    // A drift measured against the previous reference does not apply to the new one, so Apply
    // refuses until Update has run again.
    state.measured = false;
    return static_cast<int>(state.reference.size());
}
OV_CATCH(-virt::LastErrorCode())

int Compensator_FixedMarkers::Update(const PointMap& point_map, const Image& image, double& drift_mm) try {
    OV_ENTER(int, "Ondo::Compensator_FixedMarkers::Update", point_map, image, drift_mm);
    const std::string function = "Ondo::Compensator_FixedMarkers::Update";
    auto& state = *static_cast<virt::CompensatorState*>(state_);
    std::vector<virt::FixedMarker> reference;
    Size reference_size;
    int min_markers;
    uint64_t generation;
    {
        // Takes a consistent copy, so the search and the fit below run without the mutex. The
        // generation is copied with it, to tell later whether the reference is still the current
        // one.
        const std::lock_guard<std::mutex> lock(state.mutex);
        generation = state.generation;
        reference = state.reference;
        reference_size = state.size;
        min_markers = state.min_markers;
    }
    if (reference.empty())
        return virt::Fail(0, Error_WrongState, function + ": Initialize has not found the fixed markers yet");
    std::vector<virt::FixedMarker> markers;
    Size size;
    if (!virt::FixedMarkers(point_map, image, function.c_str(), markers, size)) return 0;
    // Matching compares pixel positions, which mean nothing between captures of different sizes.
    if (size.width != reference_size.width || size.height != reference_size.height)
        return virt::Fail(0, Error_InvalidArgument,
                          function + ": the capture is " + std::to_string(size.width) + " x " +
                              std::to_string(size.height) + ", the fixed markers were found in " +
                              std::to_string(reference_size.width) + " x " + std::to_string(reference_size.height));
    // The fit goes from the current capture to the reference, so the result is the correction
    // itself and Apply needs no inverse.
    std::vector<Eigen::Vector3d> from, to;
    for (const auto& [r, c] : virt::MatchFixedMarkers(reference, markers))
        from.push_back(markers[c].point), to.push_back(reference[r].point);
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
    double scale;
    // Too few matches skip the fit. FitRigid can also fail on its own when too few pairs agree
    // with one another, and both cases end in this message.
    if (from.size() < size_t(min_markers) || !virt::FitRigid(from, to, rotation, translation, &scale))
        return virt::Fail(0, Error_InvalidArgument,
                          function + ": " + std::to_string(from.size()) + " of the " +
                              std::to_string(reference.size()) + " fixed markers found again, at least " +
                              std::to_string(min_markers) + " are needed");
    // The drift is the RMS distance of the matched markers before any correction, including pairs
    // that the fit dropped. Distances of 0.3 and 0.4 mm give sqrt((0.09 + 0.16) / 2) = 0.354 mm.
    double sum = 0;
    for (size_t i = 0; i < from.size(); ++i) sum += (from[i] - to[i]).squaredNorm();
    const std::lock_guard<std::mutex> lock(state.mutex);
    // Initialize may have run while the mutex was free. Storing the transform then would pair the
    // new reference with a drift measured against the old one.
    if (state.generation != generation)
        return virt::Fail(0, Error_WrongState, function + ": Initialize found other fixed markers meanwhile");
    state.measured = true;
    state.scale = scale;
    state.rotation = rotation;
    state.translation = translation;
    // Written on success only; the error paths leave the caller's value as it was.
    drift_mm = std::sqrt(sum / double(from.size()));
    return 1;
}
OV_CATCH(0)

int Compensator_FixedMarkers::Apply(PointMap& point_map) try {
    OV_ENTER(int, "Ondo::Compensator_FixedMarkers::Apply", point_map);
    const char* function = "Ondo::Compensator_FixedMarkers::Apply";
    auto& state = *static_cast<virt::CompensatorState*>(state_);
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
    double scale;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.measured)
            return virt::Fail(0, Error_WrongState, std::string(function) + ": Update has not measured the drift yet");
        // Copied under the mutex, which is released before the map's lock is taken, so the two
        // locks are not held together and a wait for a capture does not hold up the state.
        rotation = state.rotation, translation = state.translation, scale = state.scale;
    }
    const virt::Registered<virt::PointMapData> found = virt::PointMaps().GetWithWriter(point_map);
    if (!found.object)
        return virt::Fail(0, Error_InvalidHandle,
                          std::string(function) + ": the point map handle is empty, stale or destroyed");
    const virt::WholeRead writing(found.writer);
    // The points get the scale and the rotation, the normals the rotation alone. The map is
    // changed in place and nothing records it, so a second call on the same capture moves it
    // again.
    virt::MovePoints(*found.object, scale * rotation, translation, rotation);
    return 1;
}
OV_CATCH(0)

void DetectCodedCircleMarker(const Image& image, const CodedCircleMarkerType& type, int* count,
                             CodedCircleMarker* markers) try {
    OV_ENTER(void, "Ondo::DetectCodedCircleMarker", image, type, count, markers);
    const char* function = "Ondo::DetectCodedCircleMarker";
    if (!count || !markers) {
        virt::SetError(Error_InvalidArgument, "%s: no count or marker buffer given", function);
        return;
    }
    *count = 0;
    const virt::CodedFamily family = virt::FamilyOf(type, function);
    // FamilyOf has already set the last error, and the count stays 0.
    if (family.bits == 0) return;
    std::vector<virt::FoundMarker> found;
    if (!virt::WithInputs(image, nullptr, function, [&](const virt::GreyView& grey, const virt::PointMapData*) {
            found = virt::FindCodedMarkers(grey, family);
        }))
        return;
    // At most kMaxMarkers entries are written, so the caller's buffer must have room for that
    // many. As the markers come sorted from the top down, those lowest in the image are cut.
    // Repeated codes are reported here, unlike in the 3D functions.
    const int kept = static_cast<int>(std::min<size_t>(found.size(), kMaxMarkers));
    for (int i = 0; i < kept; ++i) {
        markers[i].x = found[i].centre.x();
        markers[i].y = found[i].centre.y();
        markers[i].code = found[i].code;
    }
    *count = kept;
}
OV_CATCH()

int DetectConcentricCircleMarker2d(const Image& image, int* count, double* centers_2d) try {
    OV_ENTER(int, "Ondo::DetectConcentricCircleMarker2d", image, count, centers_2d);
    const char* function = "Ondo::DetectConcentricCircleMarker2d";
    if (!count || !centers_2d) return virt::Fail(int(Error_InvalidArgument), Error_InvalidArgument,
                                                 std::string(function) + ": no count or centre buffer given");
    *count = 0;
    std::vector<virt::FoundMarker> found;
    if (!virt::WithInputs(image, nullptr, function, [&](const virt::GreyView& grey, const virt::PointMapData*) {
            found = virt::FindConcentricMarkers(grey);
        }))
        return virt::LastErrorCode();
    // The buffer takes x, y pairs, so it needs room for 2 * kMaxMarkers doubles.
    const int kept = static_cast<int>(std::min<size_t>(found.size(), kMaxMarkers));
    for (int i = 0; i < kept; ++i) {
        centers_2d[2 * i] = found[i].centre.x();
        centers_2d[2 * i + 1] = found[i].centre.y();
    }
    *count = kept;
    return Error_None;
}
OV_CATCH(virt::LastErrorCode())

int DetectConcentricCircleMarker3d(const Image& image, const PointMap& point_map, int* count, double* centers_2d,
                                   double* centers_3d) try {
    OV_ENTER(int, "Ondo::DetectConcentricCircleMarker3d", image, point_map, count, centers_2d, centers_3d);
    const char* function = "Ondo::DetectConcentricCircleMarker3d";
    if (!count || !centers_2d || !centers_3d)
        return virt::Fail(int(Error_InvalidArgument), Error_InvalidArgument,
                          std::string(function) + ": no count or centre buffers given");
    *count = 0;
    // Index into both output buffers, which keeps a marker's 2D and 3D centres at the same place.
    // It differs from the index in the search result as soon as a marker is skipped.
    int kept = 0;
    if (!virt::WithInputs(image, &point_map, function, [&](const virt::GreyView& grey, const virt::PointMapData* map) {
            // Markers without enough valid points around them have no 3D centre: left out.
            for (const virt::FoundMarker& marker : virt::FindConcentricMarkers(grey)) {
                Eigen::Vector3d point;
                // The capacity is tested first, so once the buffers are full no more fits are
                // computed and nothing is written past their end.
                if (kept == kMaxMarkers || !virt::MarkerPoint(*map, marker, nullptr, point)) continue;
                centers_2d[2 * kept] = marker.centre.x();
                centers_2d[2 * kept + 1] = marker.centre.y();
                for (int c = 0; c < 3; ++c) centers_3d[3 * kept + c] = point(c);
                ++kept;
            }
        }))
        return virt::LastErrorCode();
    *count = kept;
    return Error_None;
}
OV_CATCH(virt::LastErrorCode())

int GetTwoCameraTransformByCodedCircleMarker(const PointMap& point_map_1, const Image& image_1,
                                             const PointMap& point_map_2, const Image& image_2,
                                             const CodedCircleMarkerType& type, double* rotation,
                                             double* translation) try {
    OV_ENTER(int, "Ondo::GetTwoCameraTransformByCodedCircleMarker", point_map_1, image_1, point_map_2, image_2, type,
             rotation, translation);
    const char* function = "Ondo::GetTwoCameraTransformByCodedCircleMarker";
    if (!rotation || !translation)
        return virt::Fail(int(Error_InvalidArgument), Error_InvalidArgument,
                          std::string(function) + ": no rotation or translation buffer given");
    const virt::CodedFamily family = virt::FamilyOf(type, function);
    if (family.bits == 0) return Error_InvalidArgument;
    // Each camera's pair is read under that camera's lock alone.
    std::map<int, Eigen::Vector3d> first, second;
    // The second capture is not searched when the first one fails, so the last error still
    // describes the failure that is returned.
    if (!virt::CodedPoints(point_map_1, image_1, family, function, first) ||
        !virt::CodedPoints(point_map_2, image_2, family, function, second))
        return virt::LastErrorCode();
    std::vector<Eigen::Vector3d> from, to;
    // Pairs the two cameras' points by code; a code seen by one camera alone is skipped. Point i
    // of `from` and of `to` are then the same marker.
    for (const auto& [code, point] : first) {
        const auto other = second.find(code);
        if (other != second.end()) from.push_back(point), to.push_back(other->second);
    }
    if (from.size() < 3)
        return virt::Fail(int(Error_InvalidArgument), Error_InvalidArgument,
                          std::string(function) + ": " + std::to_string(from.size()) +
                              " markers seen by both cameras; at least 3 are needed");
    // Given defined values because FitRigid can return before setting them, and RigidFitRefusal
    // receives them in any case.
    Eigen::Matrix3d r = Eigen::Matrix3d::Identity();
    Eigen::Vector3d t = Eigen::Vector3d::Zero();
    std::vector<bool> kept;
    if (!virt::FitRigid(from, to, r, t, nullptr, &kept)) kept.assign(from.size(), false);  // none agree
    // A fit that succeeded may still be poorly determined, as with a single row of markers. The
    // outputs are written only after this check, so a refused call leaves them untouched.
    const std::string refusal = virt::RigidFitRefusal(from, to, kept, r, t);
    if (!refusal.empty())
        return virt::Fail(int(Error_InvalidArgument), Error_InvalidArgument, std::string(function) + ": " + refusal);
    // Written row by row: i = 5 is row 1, column 2. The transform takes points of the first camera
    // into the frame of the second, q2 = R p1 + t.
    for (int i = 0; i < 9; ++i) rotation[i] = r(i / 3, i % 3);
    for (int i = 0; i < 3; ++i) translation[i] = t(i);
    return Error_None;
}
OV_CATCH(virt::LastErrorCode())

int GetExternalCameraExtrinsicMatrix(const Image& image_1, const PointMap& point_map_1,
                                     const uint8_t* external_image_1, const Image& image_2,
                                     const PointMap& point_map_2, const uint8_t* external_image_2,
                                     const Image& image_3, const PointMap& point_map_3,
                                     const uint8_t* external_image_3, int width, int height,
                                     const float* camera_matrix, const float* distortion, float* extrinsic,
                                     double& rms_px) try {
    OV_ENTER(int, "Ondo::GetExternalCameraExtrinsicMatrix", image_1, point_map_1, external_image_1, image_2,
             point_map_2, external_image_2, image_3, point_map_3, external_image_3, width, height, camera_matrix,
             distortion, extrinsic, rms_px);
    const std::string function = "Ondo::GetExternalCameraExtrinsicMatrix";
    // Gathers the nine separate arguments by view, so that index `view` picks the image, map and
    // external image taken together.
    const Image* images[] = {&image_1, &image_2, &image_3};
    const PointMap* maps[] = {&point_map_1, &point_map_2, &point_map_3};
    const uint8_t* externals[] = {external_image_1, external_image_2, external_image_3};
    if (!camera_matrix || !distortion || !extrinsic || !externals[0] || !externals[1] || !externals[2])
        return virt::Fail(0, Error_InvalidArgument, function + ": a null image, camera or output given");
    // The product is computed in 64 bits before the comparison, since two large ints could
    // overflow. The external images are read as one byte per pixel, so a buffer must hold width *
    // height bytes.
    if (width < 8 || height < 8 || int64_t(width) * height > int64_t(virt::kMaxPixelBytes))
        return virt::Fail(0, Error_InvalidArgument, function + ": the external images' size is out of range");
    const virt::Lens lens{camera_matrix[0], camera_matrix[4], camera_matrix[2], camera_matrix[5],
                          {distortion[0], distortion[1], distortion[2], distortion[3], distortion[4]}};
    if (!(lens.fx > 0 && lens.fy > 0))
        return virt::Fail(0, Error_InvalidArgument, function + ": the camera matrix needs positive focal lengths");
    const virt::CodedFamily family;  // the default family: 12 sectors, ratios 2 and 3
    std::vector<Eigen::Vector3d> points;
    std::vector<Eigen::Vector2d> pixels;
    // The three views are pooled into one set of pairs for a single pose, so both cameras must
    // stay fixed relative to each other throughout. One flat board seen in a single position is
    // not enough for SolvePose; moving it between the views takes the points off a common plane.
    for (int view = 0; view < 3; ++view) {
        // Fresh for each view: the same code in another view is another position of the marker and
        // gives a pair of its own, not a duplicate.
        std::map<int, Eigen::Vector3d> seen;
        if (!virt::CodedPoints(*maps[view], *images[view], family, function.c_str(), seen)) return 0;
        // Counts a code's sightings in the external image. CodedPoints has removed repeated codes
        // on the other side, so the test below completes the rule that a code must be unique in
        // both.
        std::map<int, int> times;
        std::map<int, Eigen::Vector2d> outside;
        for (const virt::FoundMarker& marker :
             virt::FindCodedMarkers(virt::GreyView{externals[view], width, height, 1}, family))
            if (++times[marker.code] == 1) outside[marker.code] = marker.centre;
        for (const auto& [code, point] : seen)
            if (outside.count(code) && times[code] == 1) points.push_back(point), pixels.push_back(outside[code]);
    }
    Eigen::Matrix4d pose;
    if (!virt::SolvePose(points, pixels, lens, pose, rms_px))
        return virt::Fail(0, Error_InvalidArgument,
                          function + ": " + std::to_string(points.size()) +
                              " coded markers seen by both cameras; at least 6, not all on one plane, are needed");
    // Row by row into 16 floats. The pose takes points from the maps' frame into that of the
    // external camera, which is the direction GetExternalCameraPointMap expects.
    for (int i = 0; i < 16; ++i) extrinsic[i] = static_cast<float>(pose(i / 4, i % 4));
    return 1;
}
OV_CATCH(0)

PointMap GetExternalCameraPointMap(const PointMap& point_map, int width, int height, const float* camera_matrix,
                                   const float* distortion, const float* extrinsic) try {
    OV_ENTER(PointMap, "Ondo::GetExternalCameraPointMap", point_map, width, height, camera_matrix, distortion,
             extrinsic);
    const char* function = "Ondo::GetExternalCameraPointMap";
    if (!camera_matrix || !distortion || !extrinsic)
        return virt::Fail(PointMap{}, Error_InvalidArgument, std::string(function) + ": a null camera given");
    if (!virt::CheckPointMapSize(Size{width, height}, function)) return PointMap{};
    const virt::Lens lens{camera_matrix[0], camera_matrix[4], camera_matrix[2], camera_matrix[5],
                          {distortion[0], distortion[1], distortion[2], distortion[3], distortion[4]}};
    if (!(lens.fx > 0 && lens.fy > 0))
        return virt::Fail(PointMap{}, Error_InvalidArgument,
                          std::string(function) + ": the camera matrix needs positive focal lengths");
    // Read row by row. The bottom row is loaded but has no part in the calculation, which uses the
    // rotation and translation blocks.
    Eigen::Matrix4d pose;
    for (int i = 0; i < 16; ++i) pose(i / 4, i % 4) = extrinsic[i];
    const virt::Registered<virt::PointMapData> found = virt::PointMaps().GetWithWriter(point_map);
    if (!found.object)
        return virt::Fail(PointMap{}, Error_InvalidHandle,
                          std::string(function) + ": the point map handle is empty, stale or destroyed");
    auto out = std::make_shared<virt::PointMapData>();
    out->type = PointMapType::PointsOnly;
    out->size = Size{width, height};
    const size_t cells = size_t(width) * height;
    // NaN marks a pixel that no point has reached. The depth test below depends on it: a cell
    // filled with zeros would look nearer than any point and stay empty.
    out->owned_points.assign(cells * 3, std::numeric_limits<double>::quiet_NaN());
    out->points = out->owned_points.data();
    {
        // The source map is locked only while it is read; the new map is not yet known to anyone
        // else and needs no lock.
        const virt::WholeRead reading(found.writer);
        const virt::PointMapData& map = *found.object;
        const int64_t count = int64_t(map.size.width) * map.size.height;
        // Each point lands on its external pixel; the nearest of several is kept.
        for (int64_t i = 0; i < count; ++i) {
            const Eigen::Vector3d p(map.points[3 * i], map.points[3 * i + 1], map.points[3 * i + 2]);
            if (!p.allFinite()) continue;
            const Eigen::Vector3d q = pose.topLeftCorner<3, 3>() * p + pose.topRightCorner<3, 1>();
            // Points at or behind the external camera cannot be seen by it, and Project would
            // divide by their depth.
            if (!(q.z() > 0)) continue;
            const Eigen::Vector2d pixel = lens.Project(q);
            // Pixel centres lie at whole coordinates, so rounding picks the pixel that contains
            // the point: 10.4 falls in column 10 and -0.3 still in column 0.
            const long u = std::lround(pixel.x()), v = std::lround(pixel.y());
            if (!pixel.allFinite() || u < 0 || v < 0 || u >= width || v >= height) continue;
            double* cell = out->points + (size_t(v) * width + size_t(u)) * 3;
            // With depths 812 and 805 landing on one cell, 805 stays whichever comes first. The
            // stored coordinates are in the external camera's frame, not in that of the source
            // map.
            if (std::isnan(cell[2]) || q.z() < cell[2]) cell[0] = q.x(), cell[1] = q.y(), cell[2] = q.z();
        }
    }
    // Registered last, when the map is complete, so no handle to a half-filled map exists.
    return virt::MakeHandle<PointMap>(virt::PointMaps().Add(std::move(out)));
}
OV_CATCH(PointMap{})

void TransformPointCloud(const double* rotation, const double* translation, PointMap& point_map) try {
    OV_ENTER(void, "Ondo::TransformPointCloud", rotation, translation, point_map);
    if (!rotation || !translation) {
        virt::SetError(Error_InvalidArgument, "Ondo::TransformPointCloud: no rotation or translation given");
        return;
    }
    const virt::Registered<virt::PointMapData> found = virt::PointMaps().GetWithWriter(point_map);
    if (!found.object) {
        virt::SetError(Error_InvalidHandle, "Ondo::TransformPointCloud: the point map handle is empty, stale or destroyed");
        return;
    }
    const virt::WholeRead writing(found.writer);
    // The caller's nine numbers are row by row while Eigen stores by column, so without RowMajor
    // the transpose, which is the inverse turn, would be applied.
    const Eigen::Matrix3d r = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(rotation);
    // The same matrix moves points and normals, so it should be a pure rotation: any scale in it
    // would also stretch the normals.
    virt::MovePoints(*found.object, r, Eigen::Vector3d(translation[0], translation[1], translation[2]), r);
}
OV_CATCH()

int TestAccuracy(const Image& image, const PointMap& point_map, const float* camera_matrix, const float* distortion,
                 int rows, int cols, float spacing_mm, float* centers_2d, float* centers_3d, float& length_error_mm,
                 float& flatness_mm) try {
    OV_ENTER(int, "Ondo::TestAccuracy", image, point_map, camera_matrix, distortion, rows, cols, spacing_mm,
             centers_2d, centers_3d, length_error_mm, flatness_mm);
    const std::string function = "Ondo::TestAccuracy";
    // Multiplied in 64 bits, so that large counts do not overflow before the checks below can
    // refuse them.
    const int64_t markers = int64_t(rows) * cols;
    if (rows < 0 || cols < 0 || !(spacing_mm > 0) || !std::isfinite(spacing_mm))
        return virt::Fail(int(Error_InvalidArgument), Error_InvalidArgument,
                          function + ": the board needs rows and cols that are not negative and a positive spacing");
    if (markers < 2) return virt::Fail(int(Error_InvalidArgument), Error_InvalidArgument,
                                       function + ": a board of fewer than 2 markers measures nothing");
    if (!centers_2d || !centers_3d)
        return virt::Fail(int(Error_InvalidArgument), Error_InvalidArgument, function + ": no centre buffers given");
    // The two negations turn the pointers into truth values, so this is true when exactly one of
    // them is given.
    if (!camera_matrix != !distortion)
        return virt::Fail(int(Error_InvalidArgument), Error_InvalidArgument,
                          function + ": give both the camera matrix and the distortion, or neither");
    // Stays zero when no camera is given. Ray would divide by its focal lengths, so MarkerPoint
    // receives a null lens in that case.
    virt::Lens lens{};
    if (camera_matrix) {
        lens = {camera_matrix[0], camera_matrix[4], camera_matrix[2], camera_matrix[5],
                {distortion[0], distortion[1], distortion[2], distortion[3], distortion[4]}};
        if (!(lens.fx > 0 && lens.fy > 0))
            return virt::Fail(int(Error_InvalidArgument), Error_InvalidArgument,
                              function + ": the camera matrix needs positive focal lengths");
    }
    std::vector<Eigen::Vector3d> points;
    std::vector<Eigen::Vector2d> pixels;
    if (!virt::WithInputs(image, &point_map, function.c_str(), [&](const virt::GreyView& grey, const virt::PointMapData* map) {
            for (const virt::FoundMarker& marker : virt::FindConcentricMarkers(grey)) {
                Eigen::Vector3d point;
                // With a lens, the centre is where the marker's viewing ray meets the fitted
                // plane; without one, it is the value of the fitted map at the centre.
                if (virt::MarkerPoint(*map, marker, camera_matrix ? &lens : nullptr, point))
                    points.push_back(point), pixels.push_back(marker.centre);
            }
        }))
        return virt::LastErrorCode();
    const size_t seen = points.size();
    // Afterwards marker i stands in row i / cols and column i % cols, in both lists. The loops
    // below and the output order rely on it.
    if (!virt::OrderGrid(points, pixels, rows, cols, spacing_mm))
        return virt::Fail(int(Error_InvalidArgument), Error_InvalidArgument,
                          function + ": " + std::to_string(seen) + " markers found do not make a " +
                              std::to_string(rows) + " x " + std::to_string(cols) + " grid " +
                              std::to_string(spacing_mm) + " mm apart");
    // Length error: every pair of markers, its measured length against the grid's.
    double worst = 0;
    // Visits each pair once, so the work grows with the square of the number of markers.
    for (int64_t i = 0; i < markers; ++i)
        for (int64_t j = i + 1; j < markers; ++j) {
            // With 4 columns and a spacing of 20, markers 1 and 10 are in cells (0, 1) and (2, 2),
            // so the nominal distance is 20 * hypot(2, 1) = 44.72. Only differences of cells
            // count, so it does not matter which corner the ordering started from.
            const double nominal = spacing_mm * std::hypot(double(i / cols - j / cols), double(i % cols - j % cols));
            worst = std::max(worst, std::abs((points[i] - points[j]).norm() - nominal));
        }
    // Flatness: the span of the markers' distances from their least-squares plane.
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d& p : points) mean += p;
    mean /= double(markers);
    Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
    for (const Eigen::Vector3d& p : points) scatter += (p - mean) * (p - mean).transpose();
    // The direction in which the markers spread least, that of the smallest eigenvalue, is the
    // normal of the plane that minimises the squared distances.
    const Eigen::Vector3d normal = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(scatter).eigenvectors().col(0);
    double lowest = INFINITY, highest = -INFINITY;
    for (const Eigen::Vector3d& p : points) {
        // Signed distance from the plane. The normal's sign is arbitrary, but flipping it just
        // swaps the extremes and leaves their difference the same.
        const double height = normal.dot(p - mean);
        lowest = std::min(lowest, height), highest = std::max(highest, height);
    }
    // The buffers need room for 2 and 3 floats per marker, rows * cols markers in all. They and
    // the two results are written after the last possible refusal, so a failing call leaves them
    // unchanged.
    for (int64_t i = 0; i < markers; ++i) {
        for (int c = 0; c < 2; ++c) centers_2d[2 * i + c] = static_cast<float>(pixels[i](c));
        for (int c = 0; c < 3; ++c) centers_3d[3 * i + c] = static_cast<float>(points[i](c));
    }
    length_error_mm = static_cast<float>(worst);
    flatness_mm = static_cast<float>(highest - lowest);
    return Error_None;
}
OV_CATCH(virt::LastErrorCode())

}  // namespace Ondo
