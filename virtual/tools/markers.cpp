// Circle-marker detection: a tile threshold, one pass of run-length labelling with each
// region's moments and enclosing region, then per candidate its rings are checked (and
// a coded ring read) by sampling along the ellipse its disc's moments give.
//
// Moments rather than edge points: the sensor samples the scene at pixel centres, so a
// disc's image is the set of pixel centres inside its ellipse, whose mean and covariance
// are unbiased estimates of the ellipse's centre and shape. The centre reported is that
// of the largest whole disc of the marker, whose mean has the least aliasing error.
#include "tools/markers.h"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>


namespace virt {
namespace {

using Eigen::Matrix2d;
using Eigen::Vector2d;

constexpr double kPi = 3.14159265358979323846;
constexpr int kTile = 32;           // threshold tiles, pixels
// Grey levels a marker's dark and light must differ by: the least contrast that still
// leaves a board readable at the shortest exposure, raised above what the sensor's noise
// spreads a uniform surface over (the range of 3 x 3 tiles of noise of deviation sigma is
// about 7 sigma).
constexpr double kMinContrastFloor = 12;
constexpr double kContrastPerNoise = 9;
constexpr int64_t kMinDiscPixels = 12;  // smallest disc whose moments are worth fitting
// An image breaking into more runs than this is noise, not a board: it is given up
// before the labels grow past about 100 MB.
constexpr size_t kMaxRuns = size_t(1) << 22;

// Grey samples and a per-pixel dark/light threshold from the darkest and lightest
// levels of the surrounding 3 x 3 tiles, where they differ by more than the noise could.
// A tile without contrast is one class whole, by its mean against the image's mean
// threshold: thresholding its pixels would split a uniform surface at that level into as
// many specks as the sensor noise makes.
struct Binarised {
    int width = 0, height = 0;
    const uint8_t* grey = nullptr;  // the image's own samples when it is grey
    std::vector<uint8_t> owned_grey;
    std::vector<uint16_t> tile_threshold;  // 256: every level dark
    int tiles_x = 0, tiles_y = 0;
    bool any_contrast = false;
    double min_contrast = kMinContrastFloor;  // levels between dark and light, for this image

    int Threshold(int x, int y) const { return tile_threshold[(y / kTile) * tiles_x + x / kTile]; }
    // Row y as 1 (dark) and 0 (light), a tile's stretch at a time.
    void DarkRow(int y, uint8_t* out) const {
        const uint8_t* row = &grey[size_t(y) * width];
        const uint16_t* thresholds = &tile_threshold[size_t(y / kTile) * tiles_x];
        for (int tx = 0; tx < tiles_x; ++tx) {
            const int x0 = tx * kTile, x1 = std::min(width, x0 + kTile);
            const int threshold = thresholds[tx];
            if (threshold == 0 || threshold > 255) {
                std::memset(out + x0, threshold > 255, x1 - x0);
                continue;
            }
            const uint8_t level = static_cast<uint8_t>(threshold);
            for (int x = x0; x < x1; ++x) out[x] = row[x] < level;
        }
    }
    // Bilinear grey at a sub-pixel point; the caller keeps it inside the image.
    double Sample(double x, double y) const {
        const int x0 = std::clamp(static_cast<int>(std::floor(x)), 0, width - 2);
        const int y0 = std::clamp(static_cast<int>(std::floor(y)), 0, height - 2);
        const double fx = x - x0, fy = y - y0;
        const uint8_t* row = &grey[size_t(y0) * width + x0];
        const double top = row[0] + fx * (row[1] - row[0]);
        const double bottom = row[width] + fx * (row[width + 1] - row[width]);
        return top + fy * (bottom - top);
    }
    double ThresholdAt(double x, double y) const {
        return Threshold(std::clamp(static_cast<int>(std::lround(x)), 0, width - 1),
                         std::clamp(static_cast<int>(std::lround(y)), 0, height - 1));
    }
    bool Inside(double x, double y, double margin) const {
        return x >= margin && y >= margin && x <= width - 1 - margin && y <= height - 1 - margin;
    }
};

// The sensor noise's deviation in levels, from the median step between neighbouring
// pixels of every 16th row (edges are too few to move a median; pairs both clipped at 0
// or 255 are left out): for Gaussian noise the median of |a - b| is 0.954 sigma.
// Interpolated within the unit bins, as noise below a level would otherwise read as none.
double NoiseDeviation(const Binarised& b) {
    std::array<int64_t, 256> histogram{};
    int64_t total = 0;
    for (int y = 0; y < b.height; y += 16) {
        const uint8_t* row = &b.grey[size_t(y) * b.width];
        for (int x = 1; x < b.width; ++x) {
            const int l = row[x - 1], r = row[x];
            if (l == r && (l == 0 || l == 255)) continue;  // clipped: no noise to see
            ++histogram[std::abs(l - r)];
            ++total;
        }
    }
    if (total == 0) return 0;
    int64_t below = 0;
    for (int level = 0; level < 256; ++level) {
        const int64_t here = histogram[level];
        if (2 * (below + here) >= total && here > 0) {
            // Bin `level` holds differences in [level - 0.5, level + 0.5), [0, 0.5) for 0.
            const double start = level == 0 ? 0 : level - 0.5, width = level == 0 ? 0.5 : 1;
            return (start + width * (0.5 * total - below) / here) / 0.954;
        }
        below += here;
    }
    return 0;
}

Binarised Binarise(const GreyView& image) {
    Binarised b;
    b.width = image.width;
    b.height = image.height;
    const size_t count = size_t(image.width) * image.height;
    if (image.channels == 1) {
        b.grey = image.pixels;
    } else {
        b.owned_grey.resize(count);
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* p = image.pixels + i * image.channels;
            b.owned_grey[i] = static_cast<uint8_t>((p[0] + p[1] + p[2] + 1) / 3);
        }
        b.grey = b.owned_grey.data();
    }
    b.min_contrast = std::max(kMinContrastFloor, kContrastPerNoise * NoiseDeviation(b));
    b.tiles_x = (image.width + kTile - 1) / kTile;
    b.tiles_y = (image.height + kTile - 1) / kTile;
    std::vector<uint8_t> lo(size_t(b.tiles_x) * b.tiles_y, 255), hi(lo.size(), 0);
    std::vector<int64_t> level_sum(lo.size(), 0);
    for (int y = 0; y < image.height; ++y) {
        const uint8_t* row = &b.grey[size_t(y) * image.width];
        for (int tx = 0; tx < b.tiles_x; ++tx) {
            const int x0 = tx * kTile, x1 = std::min(image.width, x0 + kTile);
            // Plain loops the compiler turns into vector min, max and sum.
            uint8_t mn = 255, mx = 0;
            uint32_t sum = 0;
            for (int x = x0; x < x1; ++x) {
                mn = std::min(mn, row[x]);
                mx = std::max(mx, row[x]);
                sum += row[x];
            }
            const size_t t = size_t(y / kTile) * b.tiles_x + tx;
            lo[t] = std::min(lo[t], mn);
            hi[t] = std::max(hi[t], mx);
            level_sum[t] += sum;
        }
    }
    b.tile_threshold.assign(lo.size(), 0);
    std::vector<bool> contrasted(lo.size(), false);
    double sum = 0;
    int counted = 0;
    for (int ty = 0; ty < b.tiles_y; ++ty)
        for (int tx = 0; tx < b.tiles_x; ++tx) {
            int l = 255, h = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int x = tx + dx, y = ty + dy;
                    if (x < 0 || y < 0 || x >= b.tiles_x || y >= b.tiles_y) continue;
                    l = std::min<int>(l, lo[size_t(y) * b.tiles_x + x]);
                    h = std::max<int>(h, hi[size_t(y) * b.tiles_x + x]);
                }
            const size_t t = size_t(ty) * b.tiles_x + tx;
            if (h - l >= b.min_contrast) {
                b.tile_threshold[t] = static_cast<uint16_t>((l + h + 1) / 2);
                contrasted[t] = true;
                sum += b.tile_threshold[t];
                ++counted;
            }
        }
    b.any_contrast = counted > 0;
    const double fallback = counted ? sum / counted : 0;
    for (int ty = 0; ty < b.tiles_y; ++ty)
        for (int tx = 0; tx < b.tiles_x; ++tx) {
            const size_t t = size_t(ty) * b.tiles_x + tx;
            if (contrasted[t]) continue;
            const int64_t pixels = int64_t(std::min(kTile, image.width - tx * kTile)) *
                                   std::min(kTile, image.height - ty * kTile);
            b.tile_threshold[t] = double(level_sum[t]) < fallback * double(pixels) ? 256 : 0;
        }
    return b;
}

// Pixel moments of a region, accumulated run by run.
struct Moments {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    void AddRun(int y, int x0, int x1) {  // pixels x0 .. x1-1 of row y
        const double len = x1 - x0;
        auto squares = [](double k) { return k * (k + 1) * (2 * k + 1) / 6; };  // 0^2 + ... + k^2
        const double row_sx = len * (x0 + x1 - 1) / 2;
        n += len;
        sx += row_sx;
        sy += len * y;
        sxx += squares(x1 - 1) - squares(x0 - 1);
        sxy += row_sx * y;
        syy += len * double(y) * y;
    }
    void AddPixel(int x, int y, double w) {
        n += w, sx += w * x, sy += w * y, sxx += w * x * x, sxy += w * x * y, syy += w * y * y;
    }
    void Add(const Moments& o) {
        n += o.n, sx += o.sx, sy += o.sy, sxx += o.sxx, sxy += o.sxy, syy += o.syy;
    }
    Vector2d Mean() const { return Vector2d(sx / n, sy / n); }
    Matrix2d Covariance() const {
        const Vector2d m = Mean();
        Matrix2d c;
        c << sxx / n - m.x() * m.x(), sxy / n - m.x() * m.y(), sxy / n - m.x() * m.y(), syy / n - m.y() * m.y();
        return c;
    }
};

struct Region {
    bool dark = false;
    bool open = false;     // touches the image's edge
    int parent = -1;       // the region around it; -1 when open or unknown
    int children = 0;
    int first_child = -1;  // one of them, enough for a single child
    Moments moments;
};

struct Run {
    int x0, x1;
    int node;  // union-find node
};

// Dark regions join across corners (8-connected), light ones only across sides, so the
// two never cross each other and every region has one enclosing region.
std::vector<Region> Label(const Binarised& b) {
    std::vector<int> parent;
    auto find = [&](int i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    auto unite = [&](int a, int b) {
        a = find(a), b = find(b);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);  // the earlier run stays root
    };
    std::vector<bool> node_dark;
    std::vector<int> node_left;  // node of the run to the left of a region's first run
    std::vector<Run> previous, current;
    struct RowRun {
        int y, x0, x1, node;
    };
    std::vector<RowRun> all_runs;
    std::vector<uint8_t> mask(b.width);
    for (int y = 0; y < b.height; ++y) {
        b.DarkRow(y, mask.data());
        current.clear();
        int x = 0;
        while (x < b.width) {
            const bool dark = mask[x];
            // memchr finds the run's end a vector at a time.
            const void* next = std::memchr(&mask[x], dark ? 0 : 1, b.width - x);
            const int end = next ? static_cast<int>(static_cast<const uint8_t*>(next) - mask.data()) : b.width;
            const int node = static_cast<int>(parent.size());
            parent.push_back(node);
            node_dark.push_back(dark);
            node_left.push_back(current.empty() ? -1 : current.back().node);
            current.push_back({x, end, node});
            all_runs.push_back({y, x, end, node});
            x = end;
        }
        // Runs of the row above that touch each run, by class.
        size_t j = 0;
        for (const Run& run : current) {
            const bool dark = node_dark[run.node];
            while (j < previous.size() && previous[j].x1 < run.x0) ++j;
            for (size_t k = j; k < previous.size() && previous[k].x0 <= run.x1; ++k) {
                const Run& above = previous[k];
                if (node_dark[above.node] != dark) continue;
                const bool touching = dark ? (above.x0 <= run.x1 && run.x0 <= above.x1)
                                           : (above.x0 < run.x1 && run.x0 < above.x1);
                if (touching) unite(run.node, above.node);
            }
        }
        std::swap(previous, current);
        if (parent.size() > kMaxRuns) return {};
    }
    // Roots are the first runs of their regions (unite keeps the smaller index).
    std::vector<int> region_of(parent.size(), -1);
    std::vector<Region> regions;
    for (size_t i = 0; i < parent.size(); ++i) {
        if (find(static_cast<int>(i)) != static_cast<int>(i)) continue;
        region_of[i] = static_cast<int>(regions.size());
        Region region;
        region.dark = node_dark[i];
        regions.push_back(region);
    }
    for (const RowRun& run : all_runs) {
        Region& region = regions[region_of[find(run.node)]];
        region.moments.AddRun(run.y, run.x0, run.x1);
        if (run.y == 0 || run.y == b.height - 1 || run.x0 == 0 || run.x1 == b.width) region.open = true;
    }
    for (size_t i = 0; i < parent.size(); ++i) {
        if (region_of[i] < 0) continue;
        Region& region = regions[region_of[i]];
        // The run left of a region's first run belongs to the region around it: a region
        // enclosed by this one cannot reach its top row.
        if (region.open || node_left[i] < 0) continue;
        region.parent = region_of[find(node_left[i])];
        Region& around = regions[region.parent];
        ++around.children;
        around.first_child = region_of[i];
    }
    return regions;
}

// An ellipse from a region's moments.
struct Ellipse {
    Vector2d centre;
    Matrix2d axes;    // maps the unit circle onto the ellipse (orientation kept)
    double radius;    // geometric mean of the semi-axes
};

bool DiscEllipse(const Moments& m, Ellipse& e) {
    if (m.n < kMinDiscPixels) return false;
    const Matrix2d cov = m.Covariance();
    const double det = cov.determinant();
    if (!(det > 0) || cov(0, 0) <= 0) return false;
    // A uniform ellipse with semi-axes a, b has variances a^2 / 4 and b^2 / 4.
    const double area = 4 * kPi * std::sqrt(det);
    if (std::abs(area / m.n - 1) > 0.15) return false;  // not a filled ellipse
    const Eigen::SelfAdjointEigenSolver<Matrix2d> eig(cov);
    if (eig.eigenvalues()(0) < 0.04 * eig.eigenvalues()(1)) return false;  // seen too edge-on
    e.centre = m.Mean();
    e.axes = 2 * Eigen::LLT<Matrix2d>(cov).matrixL().toDenseMatrix();
    e.radius = 2 * std::pow(det, 0.25);
    return true;
}

// Whether a region and the nearly concentric disc inside it belong to one marker.
bool Concentric(const Ellipse& inner, const Ellipse& outer, double ratio) {
    const double r = outer.radius / inner.radius;
    return std::abs(r / ratio - 1) < 0.25 && (outer.centre - inner.centre).norm() < 0.2 * outer.radius;
}

// Sampling in a marker's disc frame: `axes` take the unit circle (the disc's edge) onto
// the image, so a point at radius rho and angle theta (turning as the sectors do) is:
Vector2d DiscPoint(const Ellipse& disc, double rho, double theta) {
    return disc.centre + rho * disc.axes * Vector2d(std::cos(theta), -std::sin(theta));
}

constexpr int kSamplesPerSector = 16;

// --- sub-pixel centres from the grey levels --------------------------------------------
//
// The sensor integrates each pixel's area, so a pixel an edge crosses holds the share of it
// on either side. A disc's coverage (1 inside, the share on its edge) has the moments of
// the disc itself, without the aliasing of a threshold: its mean is the centre of the
// disc's image ellipse. That centre is not where the circle's centre projects: under
// perspective (and lens distortion) the ellipses of concentric circles of radius r are
// centred at c + b r^2 to first order, so markers with several circles give c from the
// line through their ellipses' centres.

constexpr double kBand = 1.2;      // pixels either side of an edge its blur and our first guess reach
constexpr double kSurround = 3.0;  // pixels of background outside a marker for its levels

// A preliminary edge: the ellipse of a binary region and which side of it is dark.
struct Edge {
    Vector2d centre;
    Matrix2d inverse;  // image to the unit circle
    bool dark_inside;
    // Squared unit-frame radii within which a pixel may lie within kBand of the edge: the
    // gradient of the unit-frame radius is between 1 / major and 1 / minor semi-axis.
    double minor, major, near_inside, near_outside;
    Edge(const Ellipse& e, bool dark) : centre(e.centre), inverse(e.axes.inverse()), dark_inside(dark) {
        const Eigen::SelfAdjointEigenSolver<Matrix2d> eig(e.axes * e.axes.transpose());
        minor = std::sqrt(std::max(eig.eigenvalues()(0), 0.0));
        major = std::sqrt(std::max(eig.eigenvalues()(1), 0.0));
        const double inner = std::max(0.0, 1 - kBand / minor);
        near_inside = inner * inner;
        near_outside = (1 + kBand / minor) * (1 + kBand / minor);
    }
    // Signed distance in pixels, positive outside; first order near the edge. Pixels
    // clearly off the band get +-kClear without the exact figure. `rho2` is the squared
    // unit-frame radius.
    static constexpr double kClear = 2 * kBand;
    double Distance(const Vector2d& x, double& rho2) const {
        const Vector2d v = inverse * (x - centre);
        rho2 = v.squaredNorm();
        if (rho2 < near_inside) return -kClear;
        if (rho2 > near_outside) return kClear;
        const double rho = std::sqrt(rho2);
        if (!(rho > 1e-9)) return -kClear;
        return (rho - 1) / (inverse.transpose() * (v / rho)).norm();
    }
    // Squared unit-frame radius within which every point lies at most `reach` pixels out.
    double Within(double reach) const { return (1 + reach / major) * (1 + reach / major); }
};

// Light level over a marker, a plane a + g . (x - origin) fitted to pixels clear of its
// edges (the illumination falls off across a board); dark level their mean.
struct Levels {
    Vector2d origin = Vector2d::Zero();
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0, si = 0, sxi = 0, syi = 0;
    double dark_sum = 0, dark_n = 0;
    Eigen::Vector3d plane = Eigen::Vector3d::Zero();
    double dark = 0;
    void AddLight(const Vector2d& x, double level) {
        const double dx = x.x() - origin.x(), dy = x.y() - origin.y();
        n += 1, sx += dx, sy += dy, sxx += dx * dx, sxy += dx * dy, syy += dy * dy;
        si += level, sxi += dx * level, syi += dy * level;
    }
    void AddDark(double level) { dark_sum += level, dark_n += 1; }
    bool Solve(double min_contrast) {
        if (n < 12 || dark_n < 4) return false;
        Eigen::Matrix3d a;
        a << n, sx, sy, sx, sxx, sxy, sy, sxy, syy;
        plane = a.ldlt().solve(Eigen::Vector3d(si, sxi, syi));
        dark = dark_sum / dark_n;
        return plane.allFinite() && Light(origin) - dark >= min_contrast;
    }
    double Light(const Vector2d& x) const {
        return plane[0] + plane[1] * (x.x() - origin.x()) + plane[2] * (x.y() - origin.y());
    }
    // The dark share of a grey level at x.
    double Darkness(const Vector2d& x, double level) const {
        const double light = Light(x);
        return (light - level) / (light - dark);
    }
};

// Nested edges of one marker (outermost first, alternately dark and light inside, light
// outside the first) refined to their discs' coverage ellipses. `light_reach` is how far
// outside the first edge the background is light. False when a ring is too narrow for
// its edges' blur or the levels cannot be told apart; `levels` is left fitted otherwise.
bool RefineEdges(const Binarised& b, const std::vector<Edge>& edges, double light_reach,
                 std::vector<Ellipse>& refined, Levels& levels) {
    const Edge& outer = edges.front();
    const double light_limit = outer.Within(light_reach);
    const Matrix2d axes = outer.inverse.inverse();
    const double reach_x = axes.row(0).norm() + light_reach + 1, reach_y = axes.row(1).norm() + light_reach + 1;
    const int x0 = std::max(0, static_cast<int>(std::floor(outer.centre.x() - reach_x)));
    const int x1 = std::min(b.width - 1, static_cast<int>(std::ceil(outer.centre.x() + reach_x)));
    const int y0 = std::max(0, static_cast<int>(std::floor(outer.centre.y() - reach_y)));
    const int y1 = std::min(b.height - 1, static_cast<int>(std::ceil(outer.centre.y() + reach_y)));
    const size_t k_edges = edges.size();
    levels = Levels{};
    levels.origin = outer.centre;
    std::vector<double> distance(size_t(x1 - x0 + 1) * (y1 - y0 + 1) * k_edges);
    // First pass: the levels away from every edge.
    for (int y = y0, i = 0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x, ++i) {
            const Vector2d p(x, y);
            int inside = 0;
            bool clear = true;
            double outer_rho2 = 0;
            for (size_t k = 0; k < k_edges; ++k) {
                double rho2;
                const double d = distance[i * k_edges + k] = edges[k].Distance(p, rho2);
                if (k == 0) outer_rho2 = rho2;
                inside += d < 0;
                clear = clear && std::abs(d) > kBand;
            }
            if (!clear || outer_rho2 > light_limit) continue;
            const double level = b.grey[size_t(y) * b.width + x];
            // Inside `inside` edges: dark when that is odd.
            if (inside % 2) levels.AddDark(level);
            else levels.AddLight(p, level);
        }
    if (!levels.Solve(b.min_contrast)) return false;
    // Second pass: each disc's coverage.
    std::vector<Moments> discs(k_edges);
    for (int y = y0, i = 0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x, ++i) {
            const Vector2d p(x, y);
            const double level = b.grey[size_t(y) * b.width + x];
            for (size_t k = 0; k < k_edges; ++k) {
                const double d = distance[i * k_edges + k];
                if (d < -kBand) discs[k].AddPixel(x, y, 1);
                else if (d <= kBand) {
                    const double dark = levels.Darkness(p, level);
                    discs[k].AddPixel(x, y, edges[k].dark_inside ? dark : 1 - dark);
                }
            }
        }
    refined.resize(k_edges);
    for (size_t k = 0; k < k_edges; ++k)
        if (!DiscEllipse(discs[k], refined[k])) return false;
    return true;
}

// Whether a ring `width` disc radii wide leaves room for the blur of both its edges.
bool RingWideEnough(const Ellipse& disc, double width) {
    const Eigen::SelfAdjointEigenSolver<Matrix2d> eig(disc.axes * disc.axes.transpose());
    return width * std::sqrt(eig.eigenvalues()(0)) > 2 * kBand + 0.5;
}

// The centre c of concentric circles from their ellipses' centres c + b r^2, by least
// squares weighted by r (the mean of a larger disc is less noisy).
Vector2d ProjectedCentre(const std::vector<Ellipse>& ellipses, const std::vector<double>& radii) {
    double sw = 0, ss = 0, sss = 0;
    Vector2d sc = Vector2d::Zero(), ssc = Vector2d::Zero();
    for (size_t k = 0; k < ellipses.size(); ++k) {
        const double w = radii[k], s = radii[k] * radii[k];
        sw += w, ss += w * s, sss += w * s * s;
        sc += w * ellipses[k].centre, ssc += w * s * ellipses[k].centre;
    }
    const double spread = sss - ss * ss / sw;
    const Vector2d slope = (ssc - ss / sw * sc) / spread;
    return (sc - slope * ss) / sw;
}

// A coded marker has one whole circle (its disc); its code ring's dark sectors show arcs
// of the two others. Given the disc's ellipse, the projective maps taking the unit circle
// onto it differ (up to a turn) by where they take the circle's centre, a point a of the
// ellipse's unit frame: the boost of the circle-preserving group moving 0 to a. The a
// that puts the arcs' edge points on their circles gives the projected centre.
Eigen::Vector2d FromBoost(const Vector2d& a, const Vector2d& v) {
    const double beta = a.norm();
    if (beta < 1e-15) return v;
    const Vector2d n = a / beta;
    const double gamma = 1 / std::sqrt(1 - beta * beta);
    // The inverse boost (towards -a) applied to (v, 1).
    const double along = n.dot(v);
    const Vector2d xy = v + ((gamma - 1) * along - gamma * beta) * n;
    const double w = gamma - gamma * beta * along;
    return xy / w;
}

struct ArcPoint {
    Vector2d unit;  // in the disc ellipse's unit frame
    double radius;  // of its circle, in disc radii
};

// The disc's coverage ellipse and the arcs' edges may differ a little in scale (how far a
// blurred edge's share reaches); a common scale of the arcs' circles is fitted with a.
bool FitBoost(const std::vector<ArcPoint>& points, Vector2d& a, double& scale) {
    Eigen::Vector3d x(0, 0, 1);  // a, and the scale of the arcs' radii
    auto residual = [&](const Eigen::Vector3d& at, const ArcPoint& p) {
        return FromBoost(at.head<2>(), p.unit).norm() - at.z() * p.radius;
    };
    for (int iteration = 0; iteration < 8; ++iteration) {
        Eigen::Matrix3d normal = Eigen::Matrix3d::Zero();
        Eigen::Vector3d rhs = Eigen::Vector3d::Zero();
        constexpr double h = 1e-6;
        for (const ArcPoint& p : points) {
            const double r = residual(x, p);
            Eigen::Vector3d j;
            for (int k = 0; k < 3; ++k) j[k] = (residual(x + h * Eigen::Vector3d::Unit(k), p) - r) / h;
            normal += j * j.transpose();
            rhs -= j * r;
        }
        const Eigen::Vector3d step = normal.ldlt().solve(rhs);
        if (!step.allFinite()) return false;
        x += step;
        if (!(x.head<2>().norm() < 0.5) || !(std::abs(x.z() - 1) < 0.2)) return false;
        if (step.norm() < 1e-9) break;
    }
    a = x.head<2>();
    scale = x.z();
    return true;
}

// Where a radial profile from the disc's centre crosses an edge, from the integral of its
// dark share (the blur of a straight edge is symmetric about it): in disc radii.
double ProfileEdge(const Binarised& b, const Levels& levels, const Ellipse& disc, double theta, double rho,
                   bool dark_outward, bool& ok) {
    const Vector2d direction = disc.axes * Vector2d(std::cos(theta), -std::sin(theta));
    const double half = 2.0 / direction.norm();  // two pixels either side
    constexpr int kSteps = 16;
    const double step = 2 * half / kSteps;
    double sum = 0;
    for (int s = 0; s < kSteps; ++s) {
        const double at = rho - half + (s + 0.5) * step;
        const Vector2d p = disc.centre + at * direction;
        if (!b.Inside(p.x(), p.y(), 1)) {
            ok = false;
            return 0;
        }
        const double dark = levels.Darkness(p, b.Sample(p.x(), p.y()));
        sum += dark_outward ? 1 - dark : dark;
    }
    ok = true;
    return rho - half + sum * step;
}

// Where a marker's board circles lie in the image: the circle of radius rho (in disc radii)
// at angle theta is the disc's unit circle under the boost by `a`, scaled by `scale`; with
// a = 0 and scale 1, the disc's ellipse scaled (the affine view).
struct MarkerFrame {
    Ellipse disc;
    Vector2d a = Vector2d::Zero();
    double scale = 1;
    // `direction` is (cos theta, -sin theta).
    Vector2d At(double rho, const Vector2d& direction) const {
        return disc.centre + disc.axes * FromBoost(-a, scale * rho * direction);
    }
};

bool CodedCentre(const Binarised& b, const Ellipse& rough, const CodedFamily& family, uint32_t sector_bits,
                 int phase, MarkerFrame& frame) {
    if (!RingWideEnough(rough, family.inner_ratio - 1) ||
        !RingWideEnough(rough, family.outer_ratio - family.inner_ratio))
        return false;
    // The disc's light ring, clear of the code ring, gives the light level.
    const Eigen::SelfAdjointEigenSolver<Matrix2d> eig(rough.axes * rough.axes.transpose());
    const double ring_px = (family.inner_ratio - 1) * std::sqrt(eig.eigenvalues()(0));
    std::vector<Ellipse> refined;
    Levels levels;
    if (!RefineEdges(b, {Edge(rough, true)}, ring_px - kBand, refined, levels)) return false;
    const Ellipse& disc = refined[0];
    const int samples = family.bits * kSamplesPerSector;
    std::vector<ArcPoint> points;
    const Matrix2d inverse = disc.axes.inverse();
    for (int k = 0; k < family.bits; ++k) {
        if (!((sector_bits >> k) & 1)) continue;
        // The middle half of each dark sector, clear of its sides' blur.
        for (int j = 0; j < 8; ++j) {
            const double s = k * kSamplesPerSector + phase + kSamplesPerSector * (0.25 + 0.5 * (j + 0.5) / 8);
            const double theta = 2 * kPi * s / samples;
            for (const bool outer : {false, true}) {
                const double radius = outer ? family.outer_ratio : family.inner_ratio;
                bool ok = false;
                const double rho = ProfileEdge(b, levels, disc, theta, radius, !outer, ok);
                if (!ok) return false;
                const Vector2d p = DiscPoint(disc, rho, theta);
                points.push_back({inverse * (p - disc.centre), radius});
            }
        }
    }
    double scale = 1;
    Vector2d a;
    if (points.size() < 8 || !FitBoost(points, a, scale)) return false;
    frame.disc = disc;
    frame.a = a;
    frame.scale = scale;
    return true;
}

// The code of a marker read in `frame`, or -1 when its ring is not seen whole as ring.
//
// Levels: the disc's and the light ring's medians. A rough reading (`strict` false) only
// finds the sectors' phase and bits for the centre's fit: each sector by the majority of
// its middle. The strict reading, in the fitted frame, returns a code only when at every
// angle the disc is dark, the light ring light, the background just past the code ring's
// outer edge and further out light; when each sector's middle is clearly one class at
// the ring's inner, middle and outer radius; and when the code is valid. A light
// occluder over part of a ring turns dark cells light, and is caught where its edge or
// shadow crosses a cell or the background around it.
int ReadCode(const Binarised& b, const MarkerFrame& frame, const CodedFamily& family, bool strict,
             std::vector<double>& darkness, uint32_t& sector_bits, int& phase) {
    const int samples = family.bits * kSamplesPerSector;
    const double width = family.outer_ratio - family.inner_ratio;
    const double light_ring = (1 + family.inner_ratio) / 2, code_ring = (family.inner_ratio + family.outer_ratio) / 2;
    const double outside = family.outer_ratio + 0.5 * width;
    std::vector<Vector2d> directions(samples);
    for (int s = 0; s < samples; ++s) {
        const double theta = 2 * kPi * (s + 0.5) / samples;
        directions[s] = Vector2d(std::cos(theta), -std::sin(theta));
    }
    Vector2d p;
    auto level = [&](double rho, int s, double& out) {
        p = frame.At(rho, directions[s]);
        if (!b.Inside(p.x(), p.y(), 1)) return false;
        out = b.Sample(p.x(), p.y());
        return true;
    };
    // The levels, and the rough test: the marker inside the image out to its surround, and
    // nothing in the light ring darker than the threshold there (the surround's level is
    // left to the strict reading: that far out, the disc's ellipse strays from the
    // circles under perspective).
    std::vector<double> disc_levels(samples), ring_levels(samples);
    for (int s = 0; s < samples; ++s) {
        double outer_level;
        if (!level(0.5, s, disc_levels[s]) || !level(outside, s, outer_level) || !level(light_ring, s, ring_levels[s]))
            return -1;
        if (ring_levels[s] < b.ThresholdAt(p.x(), p.y())) return -1;  // p: the light ring's point
    }
    auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    const double dark = median(disc_levels), light = median(ring_levels);
    if (!(light - dark >= b.min_contrast)) return -1;
    auto share = [&](double grey) { return (light - grey) / (light - dark); };  // 0 light, 1 dark
    constexpr double kClear = 0.35;  // a clear class lies within this share of its level
    // Radii across the code ring, and just past its outer edge, a pixel clear of the edges
    // where the ring is wide enough (from its narrowest direction), else at its middle.
    const Eigen::SelfAdjointEigenSolver<Matrix2d> eig(frame.disc.axes * frame.disc.axes.transpose());
    const double pixel = 1 / (frame.scale * std::sqrt(std::max(eig.eigenvalues()(0), 1e-12)));  // in disc radii
    const double inset = std::min(0.5 * width, std::max(0.2 * width, pixel));
    const double across[3] = {family.inner_ratio + inset, code_ring, family.outer_ratio - inset};
    const double beyond = family.outer_ratio + std::max(0.2 * width, pixel);
    darkness.assign(samples, 0);
    std::vector<int8_t> kind(samples, 0);  // 1 clear dark, 0 clear light, -1 neither
    for (int s = 0; s < samples; ++s) {
        double mid;
        if (!level(code_ring, s, mid)) return -1;
        darkness[s] = share(mid);
        if (!strict) continue;
        double past, outer_level;
        if (!level(beyond, s, past) || !level(outside, s, outer_level)) return -1;
        if (share(disc_levels[s]) < 1 - kClear || share(ring_levels[s]) > kClear || share(past) > kClear ||
            share(outer_level) > kClear)
            return -1;
        double lo = darkness[s], hi = darkness[s];
        for (const double rho : {across[0], across[2]}) {
            double grey;
            if (!level(rho, s, grey)) return -1;
            lo = std::min(lo, share(grey)), hi = std::max(hi, share(grey));
        }
        kind[s] = lo > 1 - kClear ? 1 : hi < kClear ? 0 : -1;
    }
    // The sector boundaries: the phase that makes the sectors most uniform.
    int best_agreement = -1;
    phase = 0;
    for (int o = 0; o < kSamplesPerSector; ++o) {
        int agreement = 0;
        for (int k = 0; k < family.bits; ++k) {
            int dark_count = 0;
            for (int j = 0; j < kSamplesPerSector; ++j)
                dark_count += darkness[(k * kSamplesPerSector + o + j) % samples] > 0.5;
            agreement += std::max(dark_count, kSamplesPerSector - dark_count);
        }
        if (agreement > best_agreement) best_agreement = agreement, phase = o;
    }
    // A sector's middle half decides; its sides may blur into the neighbours.
    constexpr int kSide = kSamplesPerSector / 4, kMiddle = kSamplesPerSector - 2 * kSide;
    uint32_t bits = 0;
    for (int k = 0; k < family.bits; ++k) {
        int dark_count = 0, light_count = 0;
        for (int j = kSide; j < kSamplesPerSector - kSide; ++j) {
            const int s = (k * kSamplesPerSector + phase + j) % samples;
            if (strict) dark_count += kind[s] == 1, light_count += kind[s] == 0;
            else dark_count += darkness[s] > 0.5;
        }
        const bool is_dark = strict ? dark_count == kMiddle : 2 * dark_count > kMiddle;
        if (strict && dark_count != kMiddle && light_count != kMiddle) return -1;
        if (is_dark) bits |= 1u << k;
    }
    sector_bits = bits;
    const int code = CanonicalCode(bits, family.bits);
    return IsValidCode(code, family.bits) ? code : -1;
}

void SortByPosition(std::vector<FoundMarker>& markers) {
    std::sort(markers.begin(), markers.end(), [](const FoundMarker& a, const FoundMarker& b) {
        return std::make_pair(a.centre.y(), a.centre.x()) < std::make_pair(b.centre.y(), b.centre.x());
    });
}

bool Usable(const GreyView& image) {
    return image.pixels && image.width >= 8 && image.height >= 8 && (image.channels == 1 || image.channels == 3);
}

}  // namespace

int CanonicalCode(uint32_t bits, int n) {
    const uint32_t mask = (1u << n) - 1;
    bits &= mask;
    uint32_t best = bits;
    for (int r = 1; r < n; ++r) best = std::min(best, ((bits >> r) | (bits << (n - r))) & mask);
    return static_cast<int>(best);
}

bool IsValidCode(int code, int n) {
    if (n < 2 || n > kMaxCodeBits) return false;
    const int all = (1 << n) - 1;
    return code > 0 && code < all && CanonicalCode(static_cast<uint32_t>(code), n) == code;
}

std::vector<FoundMarker> FindCodedMarkers(const GreyView& image, const CodedFamily& family) {
    std::vector<FoundMarker> found;
    if (!Usable(image)) return found;
    const Binarised b = Binarise(image);
    if (!b.any_contrast) return found;
    const std::vector<Region> regions = Label(b);
    std::vector<double> darkness;
    for (const Region& region : regions) {
        if (!region.dark || region.open || region.children != 0 || region.parent < 0) continue;
        MarkerFrame frame;
        if (!DiscEllipse(region.moments, frame.disc)) continue;
        uint32_t sector_bits = 0;
        int phase = 0;
        if (ReadCode(b, frame, family, false, darkness, sector_bits, phase) < 0) continue;
        // The ring is read again where the fitted circles put it; markers too small to
        // refine are read, and keep their centre, in their disc's ellipse.
        const Ellipse rough = frame.disc;
        CodedCentre(b, rough, family, sector_bits, phase, frame);
        const int code = ReadCode(b, frame, family, true, darkness, sector_bits, phase);
        if (code < 0) continue;
        const Vector2d centre = frame.disc.centre + frame.disc.axes * frame.a;
        found.push_back({centre, rough.radius * family.outer_ratio, code});
        if (found.size() >= 1000) break;
    }
    SortByPosition(found);
    return found;
}

std::vector<FoundMarker> FindConcentricMarkers(const GreyView& image) {
    std::vector<FoundMarker> found;
    if (!Usable(image)) return found;
    const Binarised b = Binarise(image);
    if (!b.any_contrast) return found;
    const std::vector<Region> regions = Label(b);
    for (const Region& centre : regions) {
        // A dark disc in a light ring in a dark ring, each the only region inside the next.
        if (!centre.dark || centre.open || centre.children != 0 || centre.parent < 0) continue;
        const Region& light = regions[centre.parent];
        if (light.children != 1 || light.parent < 0) continue;
        const Region& ring = regions[light.parent];
        if (ring.children != 1 || ring.open || ring.parent < 0) continue;
        Moments middle = light.moments, whole = ring.moments;
        middle.Add(centre.moments);
        whole.Add(middle);
        Ellipse e1, e2, e3;
        if (!DiscEllipse(centre.moments, e1) || !DiscEllipse(middle, e2) || !DiscEllipse(whole, e3)) continue;
        if (!Concentric(e1, e2, 2) || !Concentric(e1, e3, 3)) continue;
        std::vector<Ellipse> refined;
        Levels levels;
        const bool refinable =
            RingWideEnough(e1, 1) &&
            RefineEdges(b, {Edge(e3, true), Edge(e2, false), Edge(e1, true)}, kBand + kSurround, refined, levels);
        found.push_back({refinable ? ProjectedCentre(refined, {3, 2, 1}) : e3.centre, e3.radius, 0});
    }
    SortByPosition(found);
    return found;
}

}  // namespace virt
