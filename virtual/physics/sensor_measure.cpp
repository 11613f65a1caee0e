// The measurement: from the rendered geometry (depth, light, albedo, gloss, colour, view
// angle) and its triangulation (baselines, mixed pixels at depth edges) to the frame's
// measured depth, confidence and reflection share, with the counts of valid, saturated and
// low-contrast pixels. Fills the response cache of a still scene, or measures from it.
#include <vector>

#include "data/point_cloud.h"
#include "physics/sensor_stages.h"

namespace virt {

using namespace stages;

// Baselines are made or kept, then the pixels whose footprint a depth edge crosses are listed with
// their depth shift and loss of modulation. Threads work on whole rows, each row filling a list of
// its own; joining these in row order leaves `mixed` sorted by pixel index, which the cursor in
// MeasureDepth relies on.
void Triangulation::Compute(const GeometryBuffers& g, const SensorContext& c, int stride, bool baselines_made) {
    version = NewContentVersion();
    // With `baselines_made` the old values must still fit this frame: the resize keeps them only
    // as they lie, and the loop below does not write them again.
    baseline.resize(static_cast<size_t>(g.width) * g.height);
    std::vector<std::vector<Mixed>> mixed_rows(g.height);
    const Eigen::Vector3d projector = PartnerInCamera(c);
    const RayTable& rays = *c.rays;
    // Pixels are counted over the whole sensor, not over the region, so a given sensor pixel keeps
    // its draws when the region moves or the stride changes.
    const int64_t sensor_width = c.camera->width;
#pragma omp parallel
    {
        // One buffer per thread, reused from row to row. Every entry is rewritten for each row
        // (the kernel does the inner columns, edge_at the two ends), so nothing is left over from
        // the row before.
        std::vector<uint8_t> near_edge(g.width);
#pragma omp for schedule(static)
        for (int row = 0; row < g.height; ++row) {
            const float* xy = &rays.xy[(static_cast<size_t>(c.region.y + row * stride) * rays.width + c.region.x) * 2];
            const size_t begin = static_cast<size_t>(row) * g.width;
            const double* depth = &g.depth[begin];
            float* base = &baseline[begin];
            // A ray takes two floats, so neighbouring columns of the frame are 2 * stride floats
            // apart in `xy`.
            if (!baselines_made) Baselines(depth, xy, 2 * stride, g.width, projector, base);

            // Which pixels have a neighbour across a depth edge: the few that need the
            // mixing below. A neighbour off the frame stands in as the pixel itself, which
            // is no edge.
            const double* up = row > 0 ? depth - g.width : depth;
            const double* below = row + 1 < g.height ? depth + g.width : depth;
            const int last = g.width - 1;
            // The kernel's test for the first and last column, where it would read beyond the row.
            // A comparison with NaN is false, so neither a missing pixel nor a missing neighbour
            // makes an edge.
            auto edge_at = [&](int col, double left, double right) {
                const double z = depth[col], jump = depth_jump_mm(z);
                return static_cast<uint8_t>((std::abs(right - z) > jump) | (std::abs(below[col] - z) > jump) |
                                            (std::abs(left - z) > jump) | (std::abs(up[col] - z) > jump));
            };
            // For a width of 640, `last` is 639: the kernel marks columns 1 to 638 and reads 0 to
            // 639, just inside the row. Widths of 1 and 2 leave it an empty range.
            kernels::NearEdges(up, depth, below, 1, last, near_edge.data());
            near_edge[0] = edge_at(0, depth[0], last > 0 ? depth[1] : depth[0]);
            if (last > 0) near_edge[last] = edge_at(last, depth[last - 1], depth[last]);

            for (int col = 0; col < g.width; ++col) {
                if (!near_edge[col]) continue;
                const size_t i = begin + col;
                const double z = g.depth[i];
                // Written as a negation so that NaN is skipped along with zero and negative
                // depths.
                if (!(z > 0)) continue;
                // Mixed pixels: where a depth edge crosses the pixel's footprint, the fringes of
                // both surfaces add up by their shares of the light. The edge lies anywhere
                // between two pixel centres (a fixed draw per pair of pixels): the pixel nearer
                // to it takes in 0.5 - distance of its neighbour's surface. The decoded depth
                // lies between the two; the modulation falls to what two phases out of step
                // leave of the pixel's own.
                const uint64_t pixel =
                    static_cast<uint64_t>(c.region.y + row * stride) * sensor_width + c.region.x + col * stride;
                // The limit grows with the depth: 7 mm at 1000 mm, 4.5 mm at 500 mm.
                const double jump = depth_jump_mm(z);
                double share = 0, foreign = 0, foreign_depth = 0;
                // Adds what one neighbour contributes. `lower` says that this pixel has the
                // smaller counter of the pair, which decides the side from which the edge's
                // position is measured.
                auto take = [&](int dr, int dc, bool lower) {
                    const int r = row + dr, k = col + dc;
                    if (r < 0 || k < 0 || r >= g.height || k >= g.width) return;
                    const size_t j = static_cast<size_t>(r) * g.width + k;
                    const double other = g.depth[j];
                    if (!(std::abs(other - z) > jump)) return;
                    // Both pixels of a pair must find the same draw, so it is keyed by the lower
                    // counter of the two, doubled, plus 1 for a vertical pair to keep it apart
                    // from the horizontal one. Neither seed nor frame enters, so the edge stays
                    // put from frame to frame.
                    const uint64_t first = lower ? pixel : pixel - (dr ? sensor_width * stride : stride);
                    const double from_lower = uniform(mix(first * 2 + (dr != 0)));
                    // The two sides get opposite signs, so at most one pixel of a pair takes in
                    // the other's surface. With a draw of 0.2 the lower pixel gets a share of 0.3
                    // and the upper one -0.3, which is dropped.
                    const double s = lower ? 0.5 - from_lower : from_lower - 0.5;
                    if (s <= 0) return;
                    // Weighted by the light the neighbour sends back, so a dark surface hardly
                    // shifts the depth of a bright one.
                    const double weight = s * g.albedo[j] * g.light[j];
                    share += s;
                    foreign += weight;
                    foreign_depth += weight * other;
                };
                take(0, 1, true);
                take(1, 0, true);
                take(0, -1, false);
                take(-1, 0, false);
                const double own_light = g.albedo[i] * g.light[i];
                // Positive light of the pixel's own is needed for the divisions below; with it,
                // and the cap on the share, their denominators cannot be zero.
                if (share <= 0 || !(own_light > 0)) continue;
                // Four neighbours can each give up to 0.5, together more than the whole pixel. The
                // cap leaves the pixel at least a quarter of its own light.
                const double own = (1.0 - std::min(share, 0.75)) * own_light;
                // Example with equal light of 1: z = 1000, a neighbour at 1100 and a share of 0.2
                // give own 0.8, foreign 0.2 and foreign_depth 220. The shift is (800 + 220) / 1 -
                // 1000 = 20 mm and the modulation |0.8 - 0.2| / 1 = 0.6.
                mixed_rows[row].push_back({static_cast<uint32_t>(i),
                                           static_cast<float>((own * z + foreign_depth) / (own + foreign) - z),
                                           static_cast<float>(std::abs(own - foreign) / own_light)});
            }
        }
    }
    mixed.clear();
    // Ends up with height + 1 entries: row r owns the entries from mixed_row_begin[r] up to
    // mixed_row_begin[r + 1], an empty range where the row has no mixed pixel.
    mixed_row_begin.assign(1, 0);
    for (const std::vector<Mixed>& in_row : mixed_rows) {
        mixed.insert(mixed.end(), in_row.begin(), in_row.end());
        mixed_row_begin.push_back(static_cast<uint32_t>(mixed.size()));
    }
}

namespace {

// What one thread gathers. The counts run on over all its rows, while `noise_sum` is set back to 0
// at each row and saved per row, because a floating-point sum depends on its order.
struct MeasureTally {
    int64_t valid = 0, saturated = 0, low_contrast = 0;
    double noise_sum = 0;
};

// Where a measurement that fills the response cache puts a row's part of it.
struct KeptRow {
    // These point at the start of the whole frame's arrays, whereas `reflected` is the list of a
    // single row, so threads on different rows never append to the same vector.
    double *seen, *sigma, *confidence;  // indexed by pixel, as the frame
    std::vector<ResponseCache::Reflected>* reflected;
};

// The reflection bias of the measured lanes where it is not +0.
inline void keep_reflected(const double* bias, int lanes, int measured_lanes, size_t i, const KeptRow& keep) {
    // Compared by bits because -0 equals 0 but is not +0. Measuring from the cache adds +0
    // everywhere, so any other bias, -0 and NaN included, needs an entry. Lanes are visited
    // upwards, which keeps the row's list in pixel order.
    for (int k = 0; k < lanes; ++k) {
        uint64_t bits;
        std::memcpy(&bits, &bias[k], sizeof bits);
        if ((measured_lanes >> k & 1) && bits != 0)
            keep.reflected->push_back({static_cast<uint32_t>(i + k), bias[k]});
    }
}

#if defined(ONDO_AVX2_LANES)
// Draws whole groups of eight columns and returns how many columns that made; depth_draws goes on
// from there in fours.
ONDO_WIDE int depth_draws_wide(uint64_t frame, uint64_t row_pixel, int64_t step, int width, int64_t outlier_below,
                               double* noise, uint8_t* outliers) {
    const __m512i below = _mm512_set1_epi64(outlier_below);
    KeyedPixels keyed(row_pixel, step);
    int col = 0;
    for (; col + 8 <= width; col += 8, keyed.Next()) {
        _mm512_storeu_pd(noise + col, gaussian_wide(frame, keyed.products, kDepthNoise));
        // The integer form of uniform(k) < p. The shifted draw is below 2^53 and the threshold at
        // most 2^53, so the signed comparison is right for both.
        const __mmask8 outlier =
            _mm512_cmpgt_epi64_mask(below, srli_wide(draw_bits_wide(frame, keyed.products, kOutlier), 11));
        // One byte holds the flags of four pixels, whatever the lane width. A mask of 0x92 (pixels
        // 1, 4 and 7) becomes 0x2 and then 0x9.
        outliers[col / 4] = outlier & 0xf;
        outliers[col / 4 + 1] = outlier >> 4;
    }
    return col;
}
#endif

}  // namespace

namespace stages {

#if defined(ONDO_AVX2_LANES)
// Fills the noise and outlier flags for as many columns as fit whole lanes and returns their
// number; measure_pixel makes its own draws for the rest. For a width of 1302 with `wide`, 1296
// columns are drawn in eights and 4 more here, so 1300 is returned and 2 are left. `wide` changes
// the speed, not the bits.
__attribute__((target("avx2"))) int depth_draws(uint64_t frame, uint64_t row_pixel, int64_t step, int width,
                                                int64_t outlier_below, bool wide, double* noise, uint8_t* outliers) {
    const __m256i offsets = _mm256_setr_epi64x(0, step, 2 * step, 3 * step), below = _mm256_set1_epi64x(outlier_below);
    int col = wide ? depth_draws_wide(frame, row_pixel, step, width, outlier_below, noise, outliers) : 0;
    for (; col + 4 <= width; col += 4) {
        const __m256i pixels = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<int64_t>(row_pixel + col * step)), offsets);
        _mm256_storeu_pd(noise + col, gaussian_lanes(frame, pixels, kDepthNoise));
        // The comparison sets a passing lane to all ones, and movemask collects the sign bits: the
        // first pixel's flag is bit 0.
        outliers[col / 4] = static_cast<uint8_t>(_mm256_movemask_pd(_mm256_castsi256_pd(
            _mm256_cmpgt_epi64(below, _mm256_srli_epi64(draw_bits_lanes(frame, pixels, kOutlier), 11)))));
    }
    return col;
}
#endif

}  // namespace stages

namespace {

#if defined(ONDO_AVX2_LANES)
// What `Lanes` neighbouring pixels from pixel counter `pixel` on add to the tally, where
// `measured_lanes` has their bits; the outliers among them get their offsets.
template <int Lanes>
inline void tally_lanes(const double* sigmas, int measured_lanes, int outliers, uint64_t pixel, int64_t step,
                        const FrameKeys& key, size_t i, DepthFrame& f, MeasureTally& tally) {
    // In pixel order, as the scalar loop adds; in a register, not through memory.
    double noise_sum = tally.noise_sum;
    for (int k = 0; k < Lanes; ++k)
        if (measured_lanes >> k & 1) noise_sum += sigmas[k];
    tally.noise_sum = noise_sum;
    tally.valid += __builtin_popcount(measured_lanes);
    // An outlier draw on an unmeasured pixel counts for nothing: its depth stays NaN and its size
    // is not drawn.
    outliers &= measured_lanes;
    // Adds to depths already in the frame, so the caller must have stored its lanes first. Sizes
    // run from 4 to 24 mm: a draw of 0.25 gives 9 mm, added for an odd pixel counter and
    // subtracted for an even one.
    for (int k = 0; k < Lanes; ++k)
        if (outliers >> k & 1) {
            const uint64_t p = pixel + static_cast<uint64_t>(k * step);
            const double size = 4.0 + 20.0 * uniform(key(p, kOutlierSize));
            f.depth[i + k] += (p & 1) ? size : -size;
        }
}

// Four neighbouring pixels of a row in lanes, under white or coloured light with a linear
// response: the scalar loop's operations in its order, without fused multiply-adds, and
// every test the exact negation of the scalar one, so the same bits and counts. `shift`
// and `modulation` are the mixed-pixel terms (0 and 1 where a pixel is not mixed, which
// change nothing); `pixel` is the first lane's counter; `noise` and `outliers` are the
// lanes' draws, as depth_draws makes them.
__attribute__((target("avx2"))) void measure_quad(const MeasureSetup& m, const GeometryBuffers& g,
                                                  const float* baseline, size_t i, uint64_t pixel, int64_t step,
                                                  const FrameKeys& key, const double* noise, int outliers,
                                                  const float* shift, const float* modulation, DepthFrame& f,
                                                  MeasureTally& tally, const KeptRow* keep) {
    const __m256d z = _mm256_loadu_pd(&g.depth[i]);
    const __m256d light = widen(&g.light[i]);
    // The depth tests are ordered, so a NaN depth is out of view. The light test is "not <= 0", as
    // measure_pixel returns on light <= 0, and so lets a NaN light through as that does.
    const __m256d in_view = _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(z, set(m.near), _CMP_GE_OQ),
                                                        _mm256_cmp_pd(z, set(m.far), _CMP_LE_OQ)),
                                          _mm256_cmp_pd(light, _mm256_setzero_pd(), _CMP_NLE_UQ));
    const int in_view_lanes = _mm256_movemask_pd(in_view);
    // Four background pixels end here. The cache's arrays are written too, or a refill would keep
    // values from an earlier fill at these places.
    if (!in_view_lanes) {
        _mm256_storeu_pd(&f.depth[i], set(NAN));
        _mm256_storeu_pd(&f.confidence[i], _mm256_setzero_pd());
        _mm_storeu_ps(&f.reflection[i], _mm_setzero_ps());
        if (keep) {
            _mm256_storeu_pd(keep->seen + i, set(NAN));
            _mm256_storeu_pd(keep->sigma + i, _mm256_setzero_pd());
            _mm256_storeu_pd(keep->confidence + i, _mm256_setzero_pd());
        }
        return;
    }
    const __m256d albedo = widen(&g.albedo[i]), gloss = widen(&g.gloss[i]);
    const __m256d lit_albedo = m.channel < 0 ? albedo : widen_channel(&g.colour[i * 3], m.channel);
    const __m256d ambient = set(m.ambient);
    // Starting at -1 lets a usable shot with a contrast of 0 still win. `unsaturated` gathers the
    // lanes where at least one shot was usable.
    __m256d contrast = set(-1.0), phase_px = _mm256_setzero_pd(), unsaturated = _mm256_setzero_pd();
    for (int s = 0; s < m.shot_count; ++s) {
        const Shot& shot = m.shots[s];
        const __m256d brightness = set(shot.brightness), scale = set(shot.scale);
        const __m256d lit = _mm256_mul_pd(brightness, light);
        // The level under full projector light. White and coloured light are summed in different
        // orders, each as in measure_pixel: floating-point addition is not associative, so
        // regrouping could change the last bits.
        const __m256d high = _mm256_mul_pd(
            scale,
            _mm256_add_pd(m.channel < 0 ? _mm256_mul_pd(albedo, _mm256_add_pd(ambient, lit))
                                     : _mm256_add_pd(_mm256_mul_pd(albedo, ambient), _mm256_mul_pd(lit_albedo, lit)),
                       _mm256_mul_pd(gloss, brightness)));
        const __m256d usable = _mm256_cmp_pd(high, set(255.0), _CMP_NGE_UQ);
        unsaturated = _mm256_or_pd(unsaturated, usable);
        // The level with the projector dark, from ambient light alone; the contrast is the
        // distance between the two once clamped.
        const __m256d low = _mm256_mul_pd(_mm256_mul_pd(scale, albedo), ambient);
        const __m256d shot_contrast = _mm256_sub_pd(clamp_level(high), clamp_level(low));
        // The shot with the highest contrast among the unsaturated ones wins, and on a tie the
        // earlier one, as the test is strict. Highs of 260, 180 and 90 over lows of 10, 7 and 3
        // drop the first shot and choose the second with 173 over 87, so its phase noise is used.
        const __m256d better = _mm256_and_pd(usable, _mm256_cmp_pd(shot_contrast, contrast, _CMP_GT_OQ));
        contrast = _mm256_blendv_pd(contrast, shot_contrast, better);
        phase_px = _mm256_blendv_pd(phase_px, set(m.phase_noise[s]), better);
    }
    const __m256d lit_surface = _mm256_and_pd(in_view, unsaturated);
    // The tests follow one another as in measure_pixel, so a pixel enters at most one count:
    // saturated, low contrast or valid.
    tally.saturated += __builtin_popcount(in_view_lanes & ~_mm256_movemask_pd(unsaturated));
    const __m256d seen = _mm256_add_pd(z, widen(shift));
    contrast = _mm256_mul_pd(contrast, widen(modulation));
    const __m256d contrasted = _mm256_and_pd(lit_surface, _mm256_cmp_pd(contrast, set(m.threshold), _CMP_NLT_UQ));
    tally.low_contrast += __builtin_popcount(_mm256_movemask_pd(lit_surface) & ~_mm256_movemask_pd(contrasted));
    const __m256d cos_view = widen(&g.cos_view[i]), base = widen(baseline + i);
    // Pixels seen too steeply, or on the line through camera and projector, drop out without being
    // counted as saturated or low in contrast.
    const __m256d measured_mask =
        _mm256_and_pd(_mm256_and_pd(contrasted, _mm256_cmp_pd(cos_view, set(m.steepest_cos), _CMP_NLT_UQ)),
                      _mm256_cmp_pd(base, set(1e-6), _CMP_GT_OQ));
    const int measured_lanes = _mm256_movemask_pd(measured_mask);

    // contrast_factor's std::max(contrast, 1.0) as a blend, which leaves a NaN contrast as it is.
    // From here on all lanes are computed, even those not measured, and the mask picks the results
    // at the stores.
    const __m256d at_least_one = _mm256_blendv_pd(contrast, set(1.0), _mm256_cmp_pd(contrast, set(1.0), _CMP_LT_OQ));
    const __m256d factor = _mm256_sqrt_pd(_mm256_div_pd(set(kReferenceContrast), at_least_one));
    // Example with m.noise at 1: a depth of 1000 mm, phase_px * factor of 0.05, a focal length of
    // 2000 px and a baseline of 100 mm give 1000000 * 0.05 / 200000 = 0.25 mm. The grouping of the
    // products follows triangulation_noise_mm.
    const __m256d sigma = _mm256_mul_pd(
        set(m.noise), _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(seen, seen), _mm256_mul_pd(phase_px, factor)),
                                    _mm256_mul_pd(set(m.focal), base)));
    const __m256d diffuse = _mm256_mul_pd(lit_albedo, light);
    // Tested as bits so that -0 does not pass for +0. The second condition below also turns away
    // lanes where `diffuse` is NaN or negative, for which the shortcut would not hold.
    const __m128i gloss_bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&g.gloss[i]));
    // Most surfaces have no gloss: +0 over a positive sum is +0, so the divide is skipped.
    const __m256d reflection =
        _mm_testz_si128(gloss_bits, gloss_bits) &&
                _mm256_movemask_pd(_mm256_cmp_pd(diffuse, _mm256_setzero_pd(), _CMP_GE_OQ)) == 0xf
            ? _mm256_setzero_pd()
            : _mm256_div_pd(gloss, _mm256_add_pd(_mm256_add_pd(diffuse, gloss), set(1e-12)));
    const __m256d bias = _mm256_mul_pd(set(m.reflection_bias), reflection);
    // Added in this order because the cache path computes (seen + sigma * noise) + 0; another
    // grouping would break the bit match between a fresh measurement and a cached one.
    const __m256d measured = _mm256_add_pd(_mm256_add_pd(seen, _mm256_mul_pd(sigma, _mm256_loadu_pd(noise))), bias);
    // A contrast of 75 seen head on (cosine 1) gives 0.75 * 1 = 0.75; a contrast of 25 at a cosine
    // of 0.5 gives 0.5 * 0.65 = 0.325.
    const __m256d confidence =
        _mm256_mul_pd(_mm256_div_pd(contrast, _mm256_add_pd(contrast, set(25.0))),
                      _mm256_add_pd(set(0.3), _mm256_mul_pd(set(0.7), cos_view)));
    _mm256_storeu_pd(&f.depth[i], _mm256_blendv_pd(set(NAN), measured, measured_mask));
    _mm256_storeu_pd(&f.confidence[i], _mm256_and_pd(measured_mask, confidence));
    _mm_storeu_ps(&f.reflection[i],
                  _mm256_cvtpd_ps(_mm256_and_pd(measured_mask, _mm256_mul_pd(set(100.0), reflection))));
    if (keep) {
        _mm256_storeu_pd(keep->seen + i, _mm256_blendv_pd(set(NAN), seen, measured_mask));
        // Stored unmasked: `seen` is NaN where nothing was measured, and that NaN carries through
        // whatever sigma holds.
        _mm256_storeu_pd(keep->sigma + i, sigma);
        _mm256_storeu_pd(keep->confidence + i, _mm256_and_pd(measured_mask, confidence));
        alignas(32) double biases[4];
        _mm256_store_pd(biases, bias);
        keep_reflected(biases, 4, measured_lanes, i, *keep);
    }
    if (!measured_lanes) return;
    alignas(32) double sigmas[4];
    _mm256_store_pd(sigmas, sigma);
    tally_lanes<4>(sigmas, measured_lanes, outliers, pixel, step, key, i, f, tally);
}

// measure_quad in eight lanes: the same operations, so the same bits and counts.
ONDO_WIDE void measure_oct(const MeasureSetup& m, const GeometryBuffers& g, const float* baseline, size_t i,
                           uint64_t pixel, int64_t step, const FrameKeys& key, const double* noise, int outliers,
                           const float* shift, const float* modulation, DepthFrame& f, MeasureTally& tally,
                           const KeptRow* keep) {
    const __m512d z = _mm512_loadu_pd(&g.depth[i]);
    const __m512d light = widen_wide(&g.light[i]);
    // Mask registers take the place of the four-lane blend masks; each comparison keeps the
    // predicate used there, so NaN goes the same way in both widths.
    const __mmask8 in_view = _mm512_cmp_pd_mask(z, set_wide(m.near), _CMP_GE_OQ) &
                             _mm512_cmp_pd_mask(z, set_wide(m.far), _CMP_LE_OQ) &
                             _mm512_cmp_pd_mask(light, _mm512_setzero_pd(), _CMP_NLE_UQ);
    if (!in_view) {
        _mm512_storeu_pd(&f.depth[i], set_wide(NAN));
        _mm512_storeu_pd(&f.confidence[i], _mm512_setzero_pd());
        _mm256_storeu_ps(&f.reflection[i], _mm256_setzero_ps());
        if (keep) {
            _mm512_storeu_pd(keep->seen + i, set_wide(NAN));
            _mm512_storeu_pd(keep->sigma + i, _mm512_setzero_pd());
            _mm512_storeu_pd(keep->confidence + i, _mm512_setzero_pd());
        }
        return;
    }
    const __m512d albedo = widen_wide(&g.albedo[i]), gloss = widen_wide(&g.gloss[i]);
    const __m512d lit_albedo = m.channel < 0 ? albedo : widen_channel_wide(&g.colour[i * 3], m.channel);
    const __m512d ambient = set_wide(m.ambient);
    __m512d contrast = set_wide(-1.0), phase_px = _mm512_setzero_pd();
    __mmask8 unsaturated = 0;
    for (int s = 0; s < m.shot_count; ++s) {
        const Shot& shot = m.shots[s];
        const __m512d brightness = set_wide(shot.brightness), scale = set_wide(shot.scale);
        const __m512d lit = _mm512_mul_pd(brightness, light);
        const __m512d high = _mm512_mul_pd(
            scale,
            _mm512_add_pd(m.channel < 0 ? _mm512_mul_pd(albedo, _mm512_add_pd(ambient, lit))
                                     : _mm512_add_pd(_mm512_mul_pd(albedo, ambient), _mm512_mul_pd(lit_albedo, lit)),
                       _mm512_mul_pd(gloss, brightness)));
        const __mmask8 usable = _mm512_cmp_pd_mask(high, set_wide(255.0), _CMP_NGE_UQ);
        unsaturated |= usable;
        const __m512d low = _mm512_mul_pd(_mm512_mul_pd(scale, albedo), ambient);
        const __m512d shot_contrast = _mm512_sub_pd(clamp_level_wide(high), clamp_level_wide(low));
        const __mmask8 better = usable & _mm512_cmp_pd_mask(shot_contrast, contrast, _CMP_GT_OQ);
        contrast = _mm512_mask_blend_pd(better, contrast, shot_contrast);
        phase_px = _mm512_mask_blend_pd(better, phase_px, set_wide(m.phase_noise[s]));
    }
    const __mmask8 lit_surface = in_view & unsaturated;
    tally.saturated += __builtin_popcount(in_view & ~unsaturated & 0xff);
    const __m512d seen = _mm512_add_pd(z, widen_wide(shift));
    contrast = _mm512_mul_pd(contrast, widen_wide(modulation));
    const __mmask8 contrasted = lit_surface & _mm512_cmp_pd_mask(contrast, set_wide(m.threshold), _CMP_NLT_UQ);
    tally.low_contrast += __builtin_popcount(lit_surface & ~contrasted & 0xff);
    const __m512d cos_view = widen_wide(&g.cos_view[i]), base = widen_wide(baseline + i);
    const __mmask8 measured_lanes = contrasted &
                                    _mm512_cmp_pd_mask(cos_view, set_wide(m.steepest_cos), _CMP_NLT_UQ) &
                                    _mm512_cmp_pd_mask(base, set_wide(1e-6), _CMP_GT_OQ);

    const __m512d at_least_one =
        _mm512_mask_blend_pd(_mm512_cmp_pd_mask(contrast, set_wide(1.0), _CMP_LT_OQ), contrast, set_wide(1.0));
    const __m512d factor = _mm512_sqrt_pd(_mm512_div_pd(set_wide(kReferenceContrast), at_least_one));
    const __m512d sigma = _mm512_mul_pd(
        set_wide(m.noise), _mm512_div_pd(_mm512_mul_pd(_mm512_mul_pd(seen, seen), _mm512_mul_pd(phase_px, factor)),
                                         _mm512_mul_pd(set_wide(m.focal), base)));
    const __m512d diffuse = _mm512_mul_pd(lit_albedo, light);
    const __m256i gloss_bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&g.gloss[i]));
    // Most surfaces have no gloss: +0 over a positive sum is +0, so the divide is skipped.
    const __m512d reflection =
        _mm256_testz_si256(gloss_bits, gloss_bits) &&
                _mm512_cmp_pd_mask(diffuse, _mm512_setzero_pd(), _CMP_GE_OQ) == 0xff
            ? _mm512_setzero_pd()
            : _mm512_div_pd(gloss, _mm512_add_pd(_mm512_add_pd(diffuse, gloss), set_wide(1e-12)));
    const __m512d bias = _mm512_mul_pd(set_wide(m.reflection_bias), reflection);
    const __m512d measured = _mm512_add_pd(_mm512_add_pd(seen, _mm512_mul_pd(sigma, _mm512_loadu_pd(noise))), bias);
    const __m512d confidence =
        _mm512_mul_pd(_mm512_div_pd(contrast, _mm512_add_pd(contrast, set_wide(25.0))),
                      _mm512_add_pd(set_wide(0.3), _mm512_mul_pd(set_wide(0.7), cos_view)));
    _mm512_storeu_pd(&f.depth[i], _mm512_mask_blend_pd(measured_lanes, set_wide(NAN), measured));
    _mm512_storeu_pd(&f.confidence[i], _mm512_maskz_mov_pd(measured_lanes, confidence));
    _mm256_storeu_ps(&f.reflection[i],
                     _mm512_cvtpd_ps(_mm512_maskz_mov_pd(measured_lanes, _mm512_mul_pd(set_wide(100.0), reflection))));
    if (keep) {
        _mm512_storeu_pd(keep->seen + i, _mm512_mask_blend_pd(measured_lanes, set_wide(NAN), seen));
        _mm512_storeu_pd(keep->sigma + i, sigma);
        _mm512_storeu_pd(keep->confidence + i, _mm512_maskz_mov_pd(measured_lanes, confidence));
        // Testing all eight biases at once saves the store and the loop where none needs an entry;
        // keep_reflected then tests each lane again.
        if (_mm512_test_epi64_mask(_mm512_castpd_si512(bias), _mm512_castpd_si512(bias)) & measured_lanes) {
            alignas(64) double biases[8];
            _mm512_store_pd(biases, bias);
            keep_reflected(biases, 8, measured_lanes, i, *keep);
        }
    }
    if (!measured_lanes) return;
    alignas(64) double sigmas[8];
    _mm512_store_pd(sigmas, sigma);
    tally_lanes<8>(sigmas, measured_lanes, outliers, pixel, step, key, i, f, tally);
}
#endif

// One pixel, as measure_quad does four.
inline void measure_pixel(const MeasureSetup& m, const GeometryBuffers& g, const float* baseline, size_t i,
                          uint64_t pixel, const FrameKeys& key, const Triangulation::Mixed* mixed, DepthFrame& f,
                          MeasureTally& tally, const KeptRow* keep) {
    // Set before any test, so that every early return below leaves the pixel as unmeasured: NaN
    // depth, no confidence, no reflection.
    f.depth[i] = NAN;
    f.confidence[i] = 0;
    f.reflection[i] = 0;
    if (keep) {
        keep->seen[i] = NAN;
        keep->sigma[i] = 0;
        keep->confidence[i] = 0;
    }
    const double z = g.depth[i];
    const double light = g.light[i];
    if (!(z >= m.near && z <= m.far) || light <= 0) return;
    const double albedo = g.albedo[i], gloss = g.gloss[i];
    const double lit_albedo = m.channel < 0 ? albedo : g.colour[i * 3 + m.channel];
    double contrast = -1;
    double phase_px = 0;
    bool any_unsaturated = false;
    for (int s = 0; s < m.shot_count; ++s) {
        const Shot& shot = m.shots[s];
        const double lit = shot.brightness * light;
        const double high = m.channel < 0
                                ? shot.scale * (albedo * (m.ambient + lit) + gloss * shot.brightness)
                                : shot.scale * (albedo * m.ambient + lit_albedo * lit + gloss * shot.brightness);
        if (high >= 255.0) continue;
        any_unsaturated = true;
        const double low = shot.scale * albedo * m.ambient;
        // The only loop that applies the gamma curve; the lanes merely clamp, which equals Gamma
        // when its inverse is 1.
        const double shot_contrast = m.gamma(high) - m.gamma(low);
        if (shot_contrast > contrast) {
            contrast = shot_contrast;
            phase_px = m.phase_noise[s];
        }
    }
    if (!any_unsaturated) {
        ++tally.saturated;
        return;
    }

    double seen = z;
    if (mixed) {
        seen += mixed->shift;
        contrast *= mixed->modulation;
    }
    if (contrast < m.threshold) {
        ++tally.low_contrast;
        return;
    }
    if (g.cos_view[i] < m.steepest_cos) return;

    const double base = baseline[i];
    if (!(base > 1e-6)) return;  // on the line through camera and projector: no triangle
    const double sigma = m.noise * triangulation_noise_mm(seen, base, m.focal, phase_px * contrast_factor(contrast));
    const double reflection = gloss / (lit_albedo * light + gloss + 1e-12);
    const double bias = m.reflection_bias * reflection;
    // Each draw comes from the pixel's own key, so pixels that returned earlier without drawing do
    // not shift the numbers of those after them.
    double measured = seen + sigma * gaussian(key(pixel, kDepthNoise)) + bias;
    if (uniform(key(pixel, kOutlier)) < m.outlier_rate) {
        const double size = 4.0 + 20.0 * uniform(key(pixel, kOutlierSize));
        measured += (pixel & 1) ? size : -size;
    }
    f.depth[i] = measured;
    f.confidence[i] = contrast / (contrast + 25.0) * (0.3 + 0.7 * g.cos_view[i]);
    f.reflection[i] = static_cast<float>(100.0 * reflection);
    if (keep) {
        keep->seen[i] = seen;
        keep->sigma[i] = sigma;
        keep->confidence[i] = f.confidence[i];
        // One lane with its bit set. During a fill this handles the columns at the end of a row
        // that do not fill four lanes.
        keep_reflected(&bias, 1, 1, i, *keep);
    }
    ++tally.valid;
    tally.noise_sum += sigma;
}

}  // namespace

namespace stages {

// Gathers once per frame what the pixel loops need, so that the options are not evaluated for each
// pixel.
MeasureSetup setup_of(const GeometryBuffers& g, const Options& o, const SensorContext& c) {
    MeasureSetup m;
    m.shot_count = shots_of(o, m.shots);
    m.gamma = Gamma{1.0 / o.gamma_3d};
    m.near = c.device->info.workingdist_near_mm;
    m.far = c.device->info.workingdist_far_mm;
    m.ambient = CurrentScene()->ambient;
    // Without rendered colours the light counts as white even if a coloured one is set, so the
    // loops never index an empty colour buffer.
    m.channel = g.colour.empty() ? -1 : light_channel(o);
    const bool robust = o.capture_mode == Ondo::CaptureMode_Robust;
    m.threshold = o.light_contrast_threshold * (robust ? 0.5 : 1.0);
    // The mode against inter-reflections keeps a fifth of the bias: 0.5 mm instead of 2.5 mm for a
    // purely specular return.
    m.reflection_bias = kReflectionBiasMm * (o.capture_mode == Ondo::CaptureMode_AntiInterReflection ? 0.2 : 1.0);
    // A range of 20 gives cos(70 degrees), about 0.342, and drops surfaces seen more obliquely
    // than that. Zero or less gives -1, which no cosine falls below, so the filter is off.
    m.steepest_cos = o.phase_filter_range > 0 ? std::cos((90.0 - o.phase_filter_range) * M_PI / 180.0) : -1.0;
    m.noise = NoiseScale();
    m.outlier_rate = kOutlierRate * m.noise;
    // Derived from the same rate that measure_pixel compares with, so the lanes' integer test and
    // its floating-point one pick the same outliers.
    m.outlier_below = uniform_threshold(m.outlier_rate);
    // Needs the shots filled in above. The noise falls with the square root of the scans: four
    // scans halve it.
    for (int s = 0; s < m.shot_count; ++s)
        m.phase_noise[s] = shot_phase_noise_px(c.device->projector.phase_noise_px, m.shots[s].scans, o.capture_mode);
    m.focal = c.camera->fx;
    return m;
}

}  // namespace stages

// Measures every pixel of the frame, either from the response cache, where only the noise is drawn
// anew, or in full, optionally filling the cache on the way. The result must be the same bits
// whichever loop, lane width or number of threads produced it.
MeasureCounts MeasureDepth(const GeometryBuffers& g, const Triangulation& triangulation, const Options& o,
                           const SensorContext& c, int stride, DepthFrame& f) {
    f.Resize(g.width, g.height);
    const MeasureSetup m = setup_of(g, o, c);
    const int64_t sensor_width = c.camera->width;
    const FrameKeys key(c);
#if defined(ONDO_AVX2_LANES)
    // The lanes have no power function, so a curved response goes through measure_pixel alone.
    // `wide` has no effect unless `lanes` is set too.
    const bool lanes = UseAvx2() && m.gamma.inverse == 1.0, wide = UseAvx512();
#endif
    MeasureCounts counts;
    counts.pixels = static_cast<int64_t>(g.width) * g.height;
    // The response cache, where the eight-lane loops run at full resolution: the third
    // measurement in a row with the same key fills it, and those after it use it. Not the
    // second: the first fill pays the page faults of the cache's new memory, which a camera
    // opened for two captures would pay for nothing.
    ResponseCache& cache = f.response;
    bool use_cache = false, fill_cache = false;
#if defined(ONDO_AVX2_LANES)
    if (lanes && wide && stride == 1) {
        std::vector<uint64_t> key_now = response_key(m, g, triangulation, c);
        use_cache = cache.held && cache.key == key_now;
        // With an unchanged key `repeats` goes 0, 1, 2: the third call fills the cache and the
        // fourth reads it. One call with another key starts the count again.
        cache.repeats = cache.last_key == key_now ? cache.repeats + 1 : 0;
        fill_cache = !use_cache && cache.repeats >= 2;
        // Must come after the comparison above. The fill copies this key into cache.key at the
        // end, so the key is moved here and not needed again.
        cache.last_key = std::move(key_now);
    }
    if (use_cache) {
#pragma omp parallel
        {
            std::vector<double> noise(g.width);
            std::vector<uint8_t> outliers(g.width / 4);
#pragma omp for schedule(dynamic, 8)
            for (int row = 0; row < g.height; ++row) {
                const size_t row_first = static_cast<size_t>(row) * g.width;
                const uint64_t row_pixel = static_cast<uint64_t>(c.region.y + row) * sensor_width + c.region.x;
                const int drawn =
                    depth_draws(key.frame(), row_pixel, 1, g.width, m.outlier_below, true, noise.data(), outliers.data());
                measure_row_again(cache, m, key, row_first, g.width, row_pixel, 1, noise.data(), outliers.data(), drawn,
                                  row, &f.depth[row_first], &f.confidence[row_first]);
            }
        }
        // The counts and the sum of the sigmas depend on no random draw, so those stored at the
        // fill hold for every frame with the same key.
        return cache.counts;
    }
#endif
    // Any full measurement gives up the cache, even one that does not refill it. Cleared before
    // the arrays are touched, so a fill that does not finish leaves nothing marked as usable.
    cache.held = false;
    if (fill_cache) {
        const size_t n = static_cast<size_t>(counts.pixels);
        for (PointValues* values : {&cache.seen, &cache.sigma, &cache.confidence}) {
            // Swapping with an empty vector frees the old block before the larger one is reserved,
            // so the two are never held together and no stale values are copied.
            if (values->capacity() < n) {
                PointValues().swap(*values);
                ReserveLargePages(*values, n);
            }
            values->resize(n);
        }
        cache.reflected.resize(g.height);
    }
    int64_t valid_count = 0, saturated = 0, low_contrast = 0;
    // Each row's noise in pixel order, whichever loop measured it, then the rows in order:
    // the same sum whichever threads made the rows.
    std::vector<double> row_noise(g.height);

#pragma omp parallel reduction(+ : valid_count, saturated, low_contrast)
    {
        MeasureTally tally;
#if defined(ONDO_AVX2_LANES)
        std::vector<double> noise(lanes ? g.width : 0);
        std::vector<uint8_t> outliers(lanes ? g.width / 4 : 0);
#endif
// Rows in small chunks as threads come free (see bilateral_then_remove_noise).
#pragma omp for schedule(dynamic, 8)
        for (int row = 0; row < g.height; ++row) {
            // Only the noise sum restarts with the row; the counts go on for the whole thread.
            tally.noise_sum = 0;
            // A cursor through the row's mixed pixels, sorted by index. The lane loop and the
            // single-pixel loop share it, so each entry is used once and no search is needed.
            const Triangulation::Mixed* next_mixed = triangulation.mixed.data() + triangulation.mixed_row_begin[row];
            const Triangulation::Mixed* const row_mixed_end =
                triangulation.mixed.data() + triangulation.mixed_row_begin[row + 1];
            const size_t row_first = static_cast<size_t>(row) * g.width;
            const uint64_t row_pixel = static_cast<uint64_t>(c.region.y + row * stride) * sensor_width + c.region.x;
            KeptRow kept_row{};
            const KeptRow* keep = nullptr;
            if (fill_cache) {
                // Rows are appended to, so entries from an earlier fill have to go first.
                cache.reflected[row].clear();
                kept_row = {cache.seen.data(), cache.sigma.data(), cache.confidence.data(), &cache.reflected[row]};
                keep = &kept_row;
            }
            int col = 0;
#if defined(ONDO_AVX2_LANES)
            if (lanes) {
                const int drawn = depth_draws(key.frame(), row_pixel, stride, g.width, m.outlier_below, wide,
                                              noise.data(), outliers.data());
                while (col < drawn) {
                    const size_t i = row_first + col;
                    // Eights while eight drawn columns remain, then a four: 1300 drawn columns
                    // make 162 groups of eight and one of four.
                    const int width = wide && col + 8 <= drawn ? 8 : 4;
                    float shift[8] = {0, 0, 0, 0, 0, 0, 0, 0}, modulation[8] = {1, 1, 1, 1, 1, 1, 1, 1};
                    // Entries before `i` were used up by earlier groups, so the differences below
                    // lie between 0 and width - 1. Lanes without an entry keep a shift of 0 and a
                    // modulation of 1.
                    for (; next_mixed != row_mixed_end && next_mixed->pixel < i + width; ++next_mixed) {
                        shift[next_mixed->pixel - i] = next_mixed->shift;
                        modulation[next_mixed->pixel - i] = next_mixed->modulation;
                    }
                    const uint64_t first = row_pixel + static_cast<uint64_t>(col) * stride;
                    if (width == 8)
                        measure_oct(m, g, triangulation.baseline.data(), i, first, stride, key, &noise[col],
                                    outliers[col / 4] | outliers[col / 4 + 1] << 4, shift, modulation, f, tally, keep);
                    else
                        measure_quad(m, g, triangulation.baseline.data(), i, first, stride, key, &noise[col],
                                     outliers[col / 4], shift, modulation, f, tally, keep);
                    col += width;
                }
            }
#endif
            // The columns left over from the lanes, or the whole row where lanes are not in use.
            for (; col < g.width; ++col) {
                const size_t i = row_first + col;
                const Triangulation::Mixed* mixed = nullptr;
                if (next_mixed != row_mixed_end && next_mixed->pixel == i) mixed = next_mixed++;
                measure_pixel(m, g, triangulation.baseline.data(), i, row_pixel + static_cast<uint64_t>(col) * stride, key,
                              mixed, f, tally, keep);
            }
            row_noise[row] = tally.noise_sum;
        }
        // Plain assignments: inside the region these names are the thread's private reduction
        // copies, and OpenMP adds them up at its end.
        valid_count = tally.valid;
        saturated = tally.saturated;
        low_contrast = tally.low_contrast;
    }
    double noise_sum = 0;
    for (const double row : row_noise) noise_sum += row;
    counts.valid = valid_count;
    counts.saturated = saturated;
    counts.low_contrast = low_contrast;
    counts.noise_sum_mm = noise_sum;
    if (fill_cache) {
        // `last_key` is this call's key, set above. `held` goes last, once the arrays, key and
        // counts all belong together.
        cache.key = cache.last_key;
        cache.counts = counts;
        cache.held = true;
    }
    return counts;
}

}  // namespace virt
