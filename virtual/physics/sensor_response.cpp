// The response cache of a still scene: what a measurement makes of the geometry before its
// random draws (sensor.h's ResponseCache), and the rows measured again from it. Reads the
// cache and the draws; writes the depth and confidence, or, in one pass over blocks of
// rows with the bilateral filter and the noise removal, the points, final depth and
// confidence of a default capture.
#include <vector>

#include "physics/sensor_stages.h"

namespace virt {

using namespace stages;

namespace stages {

#if defined(ONDO_AVX2_LANES)
// Rebuilds a noisy depth row from cached noise-free depth and sigma, so a repeated capture pays
// only for its random draws. The cache is usable while the key built from setup, geometry and
// region equals the stored one. After that check, the block pass has a worker per thread remake
// rows, which are drifted, filtered and turned into points. Draws are keyed by pixel, so the order
// in which rows or threads run does not change a value.
void measure_row_again(const ResponseCache& r, const MeasureSetup& m, const FrameKeys& key, size_t row_first,
                       int width, uint64_t row_pixel, int64_t step, const double* noise, const uint8_t* outliers,
                       int drawn, int row, double* depth, double* confidence) {
    const double* seen = &r.seen[row_first];
    const double* sigma = &r.sigma[row_first];
    auto noise_at = [&](int col) {
        return col < drawn ? noise[col] : gaussian(key(row_pixel + static_cast<uint64_t>(col) * step, kDepthNoise));
    };
    kernels::MeasureAgain(seen, sigma, &r.confidence[row_first], noise, drawn, depth, confidence);
    for (int col = drawn; col < width; ++col) {
        // NaN marks a pixel without depth and stays NaN. The 0.0 stands where a reflected pixel
        // has its bias, and turns a -0.0 sum into +0.0.
        depth[col] = std::isnan(seen[col]) ? NAN : seen[col] + sigma[col] * noise_at(col) + 0.0;
        if (confidence) confidence[col] = r.confidence[row_first + col];
    }
    // Reflected pixels are computed afresh from the cached depth, replacing the value above. This
    // must precede the outliers, which add to what is in depth.
    for (const ResponseCache::Reflected& at : r.reflected[row]) {
        const int c = static_cast<int>(at.pixel - row_first);
        depth[c] = seen[c] + sigma[c] * noise_at(c) + at.bias;
    }
    auto add_outlier = [&](int c) {
        if (std::isnan(seen[c])) return;
        const uint64_t p = row_pixel + static_cast<uint64_t>(c) * step;
        // A uniform draw of 0.5 gives 4 + 20 * 0.5 = 14, added at odd pixel numbers and subtracted
        // at even ones.
        const double size = 4.0 + 20.0 * uniform(key(p, kOutlierSize));
        depth[c] += (p & 1) ? size : -size;
    };
    // The inner loop ends once no higher bit is left, so a zero byte costs one test. Bits 0101 in
    // quad 3 mark pixels 12 and 14.
    for (int quad = 0; quad < drawn / 4; ++quad)
        for (int k = 0; outliers[quad] >> k; ++k)
            if (outliers[quad] >> k & 1) add_outlier(quad * 4 + k);
    for (int c = drawn; c < width; ++c)
        if (uniform(key(row_pixel + static_cast<uint64_t>(c) * step, kOutlier)) < m.outlier_rate) add_outlier(c);
}
#endif

std::vector<uint64_t> response_key(const MeasureSetup& m, const GeometryBuffers& g, const Triangulation& t,
                                   const SensorContext& c) {
    // Doubles enter the key as bit patterns, so equality is exact: a NaN matches the same NaN,
    // while 0.0 and -0.0 differ.
    auto bits = [](double x) {
        uint64_t b;
        std::memcpy(&b, &x, sizeof b);
        return b;
    };
    // The outlier rate is left out because outliers are drawn anew for each row; noise is in
    // because the cached sigma is not recomputed.
    std::vector<uint64_t> key = {g.version, t.version, static_cast<uint64_t>(g.width), static_cast<uint64_t>(g.height),
                                 static_cast<uint64_t>(c.region.x), static_cast<uint64_t>(c.region.y),
                                 static_cast<uint64_t>(m.shot_count), static_cast<uint64_t>(m.channel + 1),
                                 bits(m.gamma.inverse), bits(m.near), bits(m.far), bits(m.ambient), bits(m.threshold),
                                 bits(m.reflection_bias), bits(m.steepest_cos), bits(m.noise), bits(m.focal)};
    for (int s = 0; s < m.shot_count; ++s) {
        key.push_back(bits(m.shots[s].scale));
        key.push_back(bits(m.shots[s].brightness));
        key.push_back(static_cast<uint64_t>(m.shots[s].scans));
        key.push_back(bits(m.phase_noise[s]));
    }
    return key;
}

}  // namespace stages

// Every refusal comes before the cache's counters, the outputs or shares are touched, so after
// false the caller can still measure the ordinary way. Without the AVX2 lanes it always refuses.
bool MeasureFilterAndMakePoints(const GeometryBuffers& g, const Triangulation& triangulation, const Options& o,
                                const SensorContext& c, const RayTable& rays, DepthFrame& f, double* points,
                                double* final_depth, double* final_confidence, double shares[3]) {
#if defined(ONDO_AVX2_LANES)
    if (!UseAvx512() || !final_depth || !final_confidence || !f.response.held) return false;
    if (o.edge_filter_range > 0 || o.reflection_filter_threshold > 0 || o.confidence_threshold > 0) return false;
    const DepthFilters filters = filters_of(o, c);
    // The block pass runs exactly these two filters, so both must be wanted and smoothing must not
    // be.
    if (!filters.bilateral || !filters.removal || filters.smoothing) return false;
    const MeasureSetup m = setup_of(g, o, c);
    if (m.gamma.inverse != 1.0) return false;
    ResponseCache& cache = f.response;
    std::vector<uint64_t> key_now = response_key(m, g, triangulation, c);
    if (cache.key != key_now) return false;
    // Counted as MeasureDepth counts a measurement the cache serves.
    cache.repeats = cache.last_key == key_now ? cache.repeats + 1 : 0;
    // Moved only now, since both comparisons above still read key_now.
    cache.last_key = std::move(key_now);

    const int w = g.width;
    const FrameKeys key(c);
    // One worker per thread: the cache and setup are shared and only read, the scratch rows are
    // its own. Each output row is taken by a single block, so writes need no lock.
    struct Rows {
        const ResponseCache& cache;
        const MeasureSetup& m;
        const FrameKeys& key;
        const SensorContext& c;
        const RayTable& rays;
        const Options& o;
        // Must stay declared before the vectors, whose initializers read it.
        int w;
        double *points, *final_depth, *final_confidence;
        std::vector<double> noise = std::vector<double>(w), confidence = std::vector<double>(w),
                            kept = std::vector<double>(w);
        std::vector<uint8_t> outliers = std::vector<uint8_t>(w / 4);

        const double* depth_row(int v, double* slot) {
            const size_t first = static_cast<size_t>(v) * w;
            // Numbered across the whole sensor, unlike the region index above: with x = 100, y =
            // 50, a camera width of 1280 and v = 2, it is 52 * 1280 + 100 = 66660.
            const uint64_t row_pixel = static_cast<uint64_t>(c.region.y + v) * c.camera->width + c.region.x;
            const int drawn =
                depth_draws(key.frame(), row_pixel, 1, w, m.outlier_below, true, noise.data(), outliers.data());
            // Confidence is null here because take copies it from the cache; rows at block ends
            // are made more than once, but taken once.
            measure_row_again(cache, m, key, first, w, row_pixel, 1, noise.data(), outliers.data(), drawn, v, slot,
                              nullptr);
            if (!c.drift.None()) ApplyDriftToRow(c.drift, row_rays(rays, c.region, v), w, slot);
            return slot;
        }
        void take(int v, const double* filtered, const uint8_t* remove) {
            const size_t first = static_cast<size_t>(v) * w;
            // Copied because later steps change confidence, and the cache must survive for the
            // next capture. Likewise the kept depth goes to its own buffer, as the filtered row is
            // still a neighbour for the removal in following rows.
            std::memcpy(confidence.data(), &cache.confidence[first], w * sizeof(double));
            kernels::KeepUnremoved(remove, filtered, w, kept.data(), confidence.data());
            points_row(kept.data(), confidence.data(), row_rays(rays, c.region, v), w, true, o, points + first * 3,
                       final_depth + first, final_confidence + first);
        }
    };
    PassTimes times;
    filter_in_blocks(
        w, g.height, *filters.bilateral, *filters.removal,
        [&] { return Rows{cache, m, key, c, rays, o, w, points, final_depth, final_confidence}; }, &times);
    // Times are summed over threads, so these are shares of work, not of elapsed time. The floor
    // of 1 ns avoids dividing by zero.
    const double total = std::max(times.source + times.filter + times.sink, 1.0);
    shares[0] = times.source / total;
    shares[1] = times.filter / total;
    shares[2] = times.sink / total;
    return true;
#else
    (void)g, (void)triangulation, (void)o, (void)c, (void)rays, (void)f, (void)points, (void)final_depth,
        (void)final_confidence, (void)shares;
    return false;
#endif
}

}  // namespace virt
