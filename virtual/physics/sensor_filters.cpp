// The depth filters in the order a capture applies them: the edge filter (marks of pixels
// next to missing data or a depth jump, and the pixels near them removed), the bilateral
// filter, smoothing, the noise removal, the reflection filter and the confidence
// threshold. Reads and writes the frame's depth and confidence (and its reflection share,
// marks, counts and scratch).
#include <vector>

#include "physics/sensor_stages.h"

namespace virt {

using namespace stages;

namespace {

// A pixel next to missing data or a depth jump: where edge noise lives.
inline bool far_from(double z, double jump, double n) { return !valid(n) || std::abs(n - z) > jump; }

void mark_edges(const DepthFrame& f, std::vector<uint8_t>& marks) {
    const int w = f.width, h = f.height;
    const double* depth = f.depth.data();
    // Border pixels lack a neighbour or two.
    auto mark_with_bounds = [&](int u, int v) {
        const size_t i = static_cast<size_t>(v) * w + u;
        const double z = depth[i];
        bool edge = !valid(z);
        if (!edge) {
            const double jump = depth_jump_mm(z);
            if (u > 0) edge |= far_from(z, jump, depth[i - 1]);
            if (u + 1 < w) edge |= far_from(z, jump, depth[i + 1]);
            if (v > 0) edge |= far_from(z, jump, depth[i - w]);
            if (v + 1 < h) edge |= far_from(z, jump, depth[i + w]);
        }
        marks[i] = edge;
    };
#pragma omp parallel for schedule(static)
    for (int v = 0; v < h; ++v) {
        if (v == 0 || v + 1 == h || w < 3) {
            for (int u = 0; u < w; ++u) mark_with_bounds(u, v);
            continue;
        }
        mark_with_bounds(0, v);
        const double* row = depth + static_cast<size_t>(v) * w;
        const double *up = row - w, *down = row + w;
        uint8_t* out = marks.data() + static_cast<size_t>(v) * w;
        // Without branches, so that the loop vectorises.
        for (int u = 1; u + 1 < w; ++u) {
            const double z = row[u], jump = depth_jump_mm(z);
            out[u] = static_cast<uint8_t>(!valid(z) | far_from(z, jump, row[u - 1]) | far_from(z, jump, row[u + 1]) |
                                          far_from(z, jump, up[u]) | far_from(z, jump, down[u]));
        }
        mark_with_bounds(w - 1, v);
    }
}

void edge_filter(DepthFrame& f, int range) {
    const int w = f.width, h = f.height;
    const std::vector<uint8_t>& marks = f.marks;
    mark_edges(f, f.marks);
    // Separable sliding counts: a pixel goes when a marked pixel lies within `range`
    // in both directions (a square neighbourhood). Both passes walk rows in memory order.
    std::vector<int32_t>& near_row = f.counts;
#pragma omp parallel for schedule(static)
    for (int v = 0; v < h; ++v) {
        int32_t count = 0;
        const size_t row = static_cast<size_t>(v) * w;
        for (int u = 0; u < std::min(range, w); ++u) count += marks[row + u];
        for (int u = 0; u < w; ++u) {
            if (u + range < w) count += marks[row + u + range];
            if (u - range - 1 >= 0) count -= marks[row + u - range - 1];
            near_row[row + u] = count;
        }
    }
    // The column pass slides down bands of columns, a running count per column.
    constexpr int kBand = 256;
    const int bands = (w + kBand - 1) / kBand;
#pragma omp parallel for schedule(static)
    for (int b = 0; b < bands; ++b) {
        const int u0 = b * kBand, n = std::min(kBand, w - u0);
        int32_t count[kBand] = {};
        for (int v = 0; v < std::min(range, h); ++v) {
            const int32_t* add = &near_row[static_cast<size_t>(v) * w + u0];
            for (int k = 0; k < n; ++k) count[k] += add[k];
        }
        for (int v = 0; v < h; ++v) {
            if (v + range < h) {
                const int32_t* add = &near_row[static_cast<size_t>(v + range) * w + u0];
                for (int k = 0; k < n; ++k) count[k] += add[k];
            }
            if (v - range - 1 >= 0) {
                const int32_t* drop = &near_row[static_cast<size_t>(v - range - 1) * w + u0];
                for (int k = 0; k < n; ++k) count[k] -= drop[k];
            }
            const size_t row = static_cast<size_t>(v) * w + u0;
            double* depth = &f.depth[row];
            double* confidence = &f.confidence[row];
            for (int k = 0; k < n; ++k)
                if (count[k] > 0 && valid(depth[k])) {
                    depth[k] = NAN;
                    confidence[k] = 0;
                }
        }
    }
}

// Separable Gaussian over valid neighbours that do not lie across a depth jump.
void smooth(DepthFrame& f, int level, double sigma_px) {
    const double sigma = sigma_px * level / 2.0;
    const int r = std::max(1, static_cast<int>(std::ceil(2 * sigma)));
    std::vector<double> taps(2 * r + 1);
    for (int k = -r; k <= r; ++k) taps[k + r] = std::exp(-k * k / (2 * sigma * sigma));
    const int w = f.width, h = f.height;
    constexpr double kJumpMm = 5.0;
    auto pass = [&](const std::vector<double>& in, std::vector<double>& out, bool along_rows) {
#pragma omp parallel for schedule(static)
        for (int v = 0; v < h; ++v)
            for (int u = 0; u < w; ++u) {
                const size_t i = static_cast<size_t>(v) * w + u;
                const double z = in[i];
                if (!valid(z)) {
                    out[i] = NAN;
                    continue;
                }
                double sum = 0, weights = 0;
                for (int k = -r; k <= r; ++k) {
                    const int uu = along_rows ? u + k : u, vv = along_rows ? v : v + k;
                    if (uu < 0 || vv < 0 || uu >= w || vv >= h) continue;
                    const double n = in[static_cast<size_t>(vv) * w + uu];
                    if (!valid(n) || std::abs(n - z) > kJumpMm) continue;
                    sum += taps[k + r] * n;
                    weights += taps[k + r];
                }
                out[i] = sum / weights;
            }
    };
    pass(f.depth, f.scratch, true);
    pass(f.scratch, f.depth, false);
}

void bilateral_then_remove_noise(DepthFrame& f, const Bilateral& filter, const NoiseRemoval& removal) {
    const int w = f.width;
    struct InPlace {
        DepthFrame& f;
        int w;
        const double* depth_row(int v, double*) const { return &f.depth[static_cast<size_t>(v) * w]; }
        void take(int v, const double* filtered, const uint8_t* remove) const {
            const size_t row = static_cast<size_t>(v) * w;
            kernels::KeepUnremoved(remove, filtered, w, &f.scratch[row], &f.confidence[row]);
        }
    };
    filter_in_blocks(w, f.height, filter, removal, [&] { return InPlace{f, w}; });
    f.depth.swap(f.scratch);
}

}  // namespace

namespace stages {

DepthFilters filters_of(const Options& o, const SensorContext& c) {
    // The filters are the device's: they expect the model's noise whatever the noise scale.
    const double noise_per_mm2 = expected_noise_per_square_mm(c, o.first_scans(), o.capture_mode);
    DepthFilters filters;
    if (o.auto_bilateral)
        filters.bilateral.emplace(3, 0, 1.0, true, noise_per_mm2);
    else if (o.bilateral_kernel > 0)
        filters.bilateral.emplace(o.bilateral_kernel, o.bilateral_depth_sigma_mm, o.bilateral_space_sigma_px, false,
                                  noise_per_mm2);
    if (o.auto_noise_removal)
        filters.removal.emplace(0, 3, true, c, noise_per_mm2);  // a 3 x 3 window: isolated points go
    else if (o.noise_removal_distance_mm > 0)
        filters.removal.emplace(o.noise_removal_distance_mm, o.noise_removal_points, false, c, noise_per_mm2);
    filters.smoothing = o.smoothness != Ondo::SmoothnessLevel_Off;
    return filters;
}

}  // namespace stages

void FilterDepth(const Options& o, const SensorContext& c, DepthFrame& f) {
    if (o.edge_filter_range > 0) edge_filter(f, o.edge_filter_range);
    const DepthFilters filters = filters_of(o, c);
    if (filters.bilateral && filters.removal && !filters.smoothing) {
        bilateral_then_remove_noise(f, *filters.bilateral, *filters.removal);
    } else {
        if (filters.bilateral) bilateral(f, *filters.bilateral);
        if (filters.smoothing) smooth(f, o.smoothness, o.smooth_sigma_px);
        if (filters.removal) remove_noise(f, *filters.removal);
    }
    if (o.reflection_filter_threshold <= 0 && o.confidence_threshold <= 0) return;
    const double reflection_limit = 100.0 - o.reflection_filter_threshold;
    const size_t n = f.depth.size();
#pragma omp parallel for schedule(static)
    for (size_t i = 0; i < n; ++i) {
        const bool reflected = o.reflection_filter_threshold > 0 && f.reflection[i] > reflection_limit;
        if (reflected || (o.confidence_threshold > 0 && f.confidence[i] < o.confidence_threshold)) {
            f.depth[i] = NAN;
            f.confidence[i] = 0;
        }
    }
}

}  // namespace virt
