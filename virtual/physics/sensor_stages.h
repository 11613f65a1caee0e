// What the sensor model's stages take from one another: the measurement's setup and
// draws, the response cache, the window filters and their pass over blocks of rows, and a
// row's points. Internal to the sensor's sources, whose symbols stay inside libOndo.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#if defined(_OPENMP)
#include <omp.h>
#endif

#include "physics/sensor_kernels.h"
#include "physics/sensor_lanes.h"

#pragma GCC visibility push(hidden)
namespace virt::stages {

// Measurement (sensor_measure.cpp).

// What a measurement takes from the options and the device, the same for every pixel.
struct MeasureSetup {
    std::array<Shot, Ondo::kHdrSlots> shots;
    int shot_count;
    std::array<double, Ondo::kHdrSlots> phase_noise;
    Gamma gamma;
    double near, far, ambient;
    int channel;  // under a coloured light the lit share of a pixel is that channel of the surface's colour
    double threshold, reflection_bias, steepest_cos, noise, outlier_rate, focal;
    int64_t outlier_below;  // uniform_threshold(outlier_rate)
};

MeasureSetup setup_of(const GeometryBuffers& g, const Options& o, const SensorContext& c);

#if defined(ONDO_AVX2_LANES)
// A row's depth noise and outlier draws ahead of its measurement, four pixels at a time
// (eight with `wide`): `noise` gets each pixel's Gaussian, `outliers` a nibble per four
// pixels with a bit set where uniform(key(pixel, kOutlier)) < outlier_rate. Returns how
// many pixels it drew.
int depth_draws(uint64_t frame, uint64_t row_pixel, int64_t step, int width, int64_t outlier_below, bool wide,
                double* noise, uint8_t* outliers);
#endif

// The response cache (sensor_response.cpp).

// What a measurement's response depends on, beside the draws: the geometry and its
// triangulation (by version), the region and the setup.
std::vector<uint64_t> response_key(const MeasureSetup& m, const GeometryBuffers& g, const Triangulation& t,
                                   const SensorContext& c);
#if defined(ONDO_AVX2_LANES)
// A row measured from the response cache: the random draws are all that is made again,
// and every value is the one the full measurement gives. `noise` and `outliers` hold the
// row's first `drawn` draws, as depth_draws makes them. The row's depth goes to `depth`,
// its confidence to `confidence` unless that is null.
void measure_row_again(const ResponseCache& r, const MeasureSetup& m, const FrameKeys& key, size_t row_first,
                       int width, uint64_t row_pixel, int64_t step, const double* noise, const uint8_t* outliers,
                       int drawn, int row, double* depth, double* confidence);
#endif

// The bilateral filter (sensor_bilateral.cpp).

// Edge-preserving weighted mean over a square window, one output row at a time.
class Bilateral {
public:
    Bilateral(int kernel, double depth_sigma_mm, double space_sigma_px, bool depth_relative, double noise_per_mm2)
        : r_(kernel / 2),
          spatial_((2 * r_ + 1) * (2 * r_ + 1)),
          depth_sigma_mm_(depth_sigma_mm),
          depth_relative_(depth_relative),
          noise_per_mm2_(noise_per_mm2) {
        for (int dv = -r_; dv <= r_; ++dv)
            for (int du = -r_; du <= r_; ++du)
                spatial_[(dv + r_) * (2 * r_ + 1) + du + r_] =
                    std::exp(-(du * du + dv * dv) / (2 * space_sigma_px * space_sigma_px));
    }

    int radius() const { return r_; }

    // Row v of a frame w x h into `out`; rows[radius() + dv] is row v + dv of the depth, for
    // the rows within the radius that the frame holds.
    void row(int w, int h, int v, const double* const* rows, double* out) const;

private:
    int r_;
    std::vector<double> spatial_;
    double depth_sigma_mm_;
    bool depth_relative_;
    double noise_per_mm2_;
};

void bilateral(DepthFrame& f, const Bilateral& filter);

// The noise removal (sensor_noise_removal.cpp).

// Finds points with fewer than `points` neighbours closer than `distance_mm` within
// the window that could hold that many.
class NoiseRemoval {
public:
    NoiseRemoval(double distance_mm, int points, bool automatic, const SensorContext& c, double noise_per_mm2)
        : r_(radius_for_points(points)),
          points_(points),
          automatic_(automatic),
          distance_mm_(distance_mm),
          fx_(c.camera->fx),
          noise_per_mm2_(noise_per_mm2) {}

    int radius() const { return r_; }

    // Marks row v's isolated points in `remove`; around[r + dv] is row v + dv of the depth,
    // for the rows within the radius that the frame holds.
    void row(int w, int h, int v, const double* const* around, uint8_t* remove) const;

private:
    int r_;
    int points_;
    bool automatic_;
    double distance_mm_;
    double fx_;
    double noise_per_mm2_;
};

void remove_noise(DepthFrame& f, const NoiseRemoval& removal);


// The filters together (sensor_filters.cpp).

// Points `around` at the rows of `frame` (w x h) within `r` of row v: around[r + dv] is row v + dv.
inline void rows_around(const double* frame, int w, int h, int v, int r, const double** around) {
    for (int dv = std::max(-r, -v); dv <= std::min(r, h - 1 - v); ++dv)
        around[r + dv] = frame + static_cast<size_t>(v + dv) * w;
}

// Where a thread's time in a pass over blocks went, in nanoseconds.
struct PassTimes {
    double source = 0, filter = 0, sink = 0;
};

// The bilateral filter and the removal of noise in one pass over blocks of rows: each block
// keeps the rows of depth it filters and the filtered rows the removal looks at in rings of
// its own, so neither is read back from memory. A block takes and filters the radius rows
// beyond its ends again; the results are the same as the two passes one after the other.
// Each thread makes a worker: worker.depth_row(v, slot) gives row v of the depth to filter
// (made in `slot`, w doubles, or found elsewhere), and worker.take(v, filtered, remove)
// gets row v filtered, with the points the removal takes out. With `times`, each part's
// time is added there.
template <typename MakeWorker>
void filter_in_blocks(int w, int h, const Bilateral& filter, const NoiseRemoval& removal, MakeWorker make_worker,
                      PassTimes* times = nullptr) {
    const int rb = filter.radius(), rn = removal.radius();
    const int source_rows = 2 * rb + 1, filtered_rows = 2 * rn + 1;
    // Blocks of 8 to 64 rows, about four per thread or more, handed out as threads come
    // free: on a shared machine some cores run slower than others. Each block filters
    // the rows its first and last rows need again, so blocks are not made smaller.
    int threads = 1;
#if defined(_OPENMP)
    threads = omp_get_max_threads();
#endif
    const int block_rows = std::clamp((h + 4 * threads - 1) / (4 * threads), 8, 64);
    const int blocks = (h + block_rows - 1) / block_rows;
#pragma omp parallel
    {
        auto worker = make_worker();
        std::vector<double> sources(static_cast<size_t>(source_rows) * w);
        std::vector<double> filtered(static_cast<size_t>(filtered_rows) * w);
        std::vector<const double*> source_at(source_rows), around_source(source_rows), around_filtered(filtered_rows);
        std::vector<uint8_t> remove(w);
        auto filtered_row = [&](int vv) { return &filtered[static_cast<size_t>(vv % filtered_rows) * w]; };
        PassTimes spent;
        auto now = [&] { return times ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}; };
        auto lap = [&](std::chrono::steady_clock::time_point& since, double& into) {
            if (!times) return;
            const auto at = std::chrono::steady_clock::now();
            into += std::chrono::duration<double, std::nano>(at - since).count();
            since = at;
        };
#pragma omp for schedule(dynamic)
        for (int b = 0; b < blocks; ++b) {
            const int first = b * block_rows, last = std::min(h, first + block_rows);
            for (int ahead = std::max(0, first - rn - rb); ahead < last + rn + rb; ++ahead) {
                auto since = now();
                if (ahead < h) source_at[ahead % source_rows] =
                    worker.depth_row(ahead, &sources[static_cast<size_t>(ahead % source_rows) * w]);
                lap(since, spent.source);
                const int fv = ahead - rb;
                if (fv >= std::max(0, first - rn) && fv < std::min(h, last + rn)) {
                    for (int dv = std::max(-rb, -fv); dv <= std::min(rb, h - 1 - fv); ++dv)
                        around_source[rb + dv] = source_at[(fv + dv) % source_rows];
                    filter.row(w, h, fv, around_source.data(), filtered_row(fv));
                }
                const int v = fv - rn;
                if (v < first) {
                    lap(since, spent.filter);
                    continue;
                }
                for (int dv = std::max(-rn, -v); dv <= std::min(rn, h - 1 - v); ++dv)
                    around_filtered[rn + dv] = filtered_row(v + dv);
                removal.row(w, h, v, around_filtered.data(), remove.data());
                lap(since, spent.filter);
                worker.take(v, filtered_row(v), remove.data());
                lap(since, spent.sink);
            }
        }
        if (times) {
#pragma omp critical
            {
                times->source += spent.source;
                times->filter += spent.filter;
                times->sink += spent.sink;
            }
        }
    }
}

// The depth filters a capture's options ask for.
struct DepthFilters {
    std::optional<Bilateral> bilateral;
    std::optional<NoiseRemoval> removal;
    bool smoothing;
};

DepthFilters filters_of(const Options& o, const SensorContext& c);

// Points (sensor_points.cpp).

// The rays of row v of `region`, x/z and y/z of each pixel.
inline const float* row_rays(const RayTable& rays, const Ondo::ROI& region, int v) {
    return &rays.xy[(static_cast<size_t>(region.y + v) * rays.width + region.x) * 2];
}

// A row's points from its depth, truncated as they are made with `truncate_now` (the
// depth and confidence of the points cut go too); with `final_depth` and
// `final_confidence`, the row's depth and confidence as they end up are written there.
void points_row(double* depth, double* confidence, const float* xy, int w, bool truncate_now, const Options& o,
                double* points, double* final_depth, double* final_confidence);

}  // namespace virt::stages
#pragma GCC visibility pop
