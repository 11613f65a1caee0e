// The bilateral filter: an edge-preserving weighted mean of the depth over a square window,
// one output row at a time from the rows around it. Reads the depth; writes the filtered
// depth (NaN where the centre has none).
#include "physics/sensor_stages.h"

namespace virt {

using namespace stages;

namespace {

// exp(-x) for x in [0, 8], the range weight of the bilateral filter.
struct ExpTable {
    static constexpr int kSteps = 64;
    std::array<double, 8 * kSteps + 1> values;
    ExpTable() {
        for (size_t i = 0; i < values.size(); ++i) values[i] = std::exp(-static_cast<double>(i) / kSteps);
    }
    double operator()(double x) const { return x >= 8.0 ? 0.0 : values[static_cast<int>(x * kSteps)]; }
};
const ExpTable& exp_table() {
    static const ExpTable table;
    return table;
}

#if defined(ONDO_AVX2_LANES)
// The 3 x 3 bilateral means of four valid neighbouring pixels away from the border, one in
// each lane: the two-lane loop's operations (no fused multiply-adds), so the same results.
__attribute__((target("avx2"))) void mean_of_quad(const double* const* rows, int u, const double* spatial,
                                                  bool depth_relative, double depth_sigma_mm, double noise_per_mm2,
                                                  const double* table, double* out) {
    const __m256d z = _mm256_loadu_pd(rows[1] + u);
    const __m256d sigma = depth_relative ? _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(4.0 * noise_per_mm2), z), z)
                                         : _mm256_set1_pd(depth_sigma_mm);
    const __m256d inverse =
        _mm256_div_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), sigma), sigma));
    const __m256d limit = _mm256_set1_pd(8.0), steps = _mm256_set1_pd(ExpTable::kSteps);
    __m256d sum = _mm256_setzero_pd(), weights = _mm256_setzero_pd();
    for (int dv = -1; dv <= 1; ++dv)
        for (int du = -1; du <= 1; ++du) {
            const __m256d n = _mm256_loadu_pd(rows[1 + dv] + u + du);
            const __m256d present = _mm256_cmp_pd(n, n, _CMP_ORD_Q);
            const __m256d d = _mm256_sub_pd(n, z);
            const __m256d x = _mm256_mul_pd(_mm256_mul_pd(d, d), inverse);
            const __m256d in_table = _mm256_and_pd(present, _mm256_cmp_pd(x, limit, _CMP_LT_OQ));
            alignas(16) int32_t step[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(step),
                            _mm256_cvttpd_epi32(_mm256_and_pd(in_table, _mm256_mul_pd(x, steps))));
            // Lanes past the table's end, or without a neighbour, read entry 0 and weigh 0.
            // The centre's difference is 0, so it reads entry 0 in every lane. Elsewhere four
            // loads, not a gather: gathers are slow on many processors.
            const __m256d entries = du == 0 && dv == 0
                                        ? _mm256_set1_pd(table[0])
                                        : _mm256_setr_pd(table[step[0]], table[step[1]], table[step[2]], table[step[3]]);
            const __m256d looked_up = _mm256_and_pd(in_table, entries);
            const __m256d weight = _mm256_mul_pd(_mm256_set1_pd(spatial[(dv + 1) * 3 + du + 1]), looked_up);
            sum = _mm256_add_pd(sum, _mm256_and_pd(present, _mm256_mul_pd(weight, n)));
            weights = _mm256_add_pd(weights, weight);
        }
    _mm256_storeu_pd(out, _mm256_div_pd(sum, weights));
}

// mean_of_quad for sixteen pixels in two groups of eight lanes, worked on side by side so
// that the processor overlaps their long chains of dependent operations. Lanes whose centre
// is missing come out NaN, as the narrower loops write them; every other lane is computed
// with the same operations as theirs.
ONDO_WIDE void mean_of_two_octs(const double* const* rows, int u, const double* spatial, bool depth_relative,
                                double depth_sigma_mm, double noise_per_mm2, const double* table, double* out) {
    constexpr int kGroups = 2;
    __m512d z[kGroups], inverse[kGroups], sum[kGroups], weights[kGroups];
    __mmask8 valid[kGroups];
    for (int g = 0; g < kGroups; ++g) {
        z[g] = _mm512_loadu_pd(rows[1] + u + 8 * g);
        valid[g] = _mm512_cmp_pd_mask(z[g], z[g], _CMP_ORD_Q);
        const __m512d sigma = depth_relative
                                  ? _mm512_mul_pd(_mm512_mul_pd(_mm512_set1_pd(4.0 * noise_per_mm2), z[g]), z[g])
                                  : _mm512_set1_pd(depth_sigma_mm);
        inverse[g] =
            _mm512_div_pd(_mm512_set1_pd(1.0), _mm512_mul_pd(_mm512_mul_pd(_mm512_set1_pd(2.0), sigma), sigma));
        sum[g] = _mm512_setzero_pd();
        weights[g] = _mm512_setzero_pd();
    }
    const __m512d limit = _mm512_set1_pd(8.0), steps = _mm512_set1_pd(ExpTable::kSteps);
    // Kept in registers: GCC would otherwise make each again, on the shuffle port.
    __m512i entries_held = _mm512_set1_epi64(64), bit4 = _mm512_set1_epi64(16), bit5 = _mm512_set1_epi64(32);
    __asm__("" : "+v"(entries_held), "+v"(bit4), "+v"(bit5));
    // The first 64 entries in eight registers, which permutes pick from without loads.
    __m512d first[8];
    for (int k = 0; k < 8; ++k) first[k] = _mm512_loadu_pd(table + 8 * k);
#pragma GCC unroll 9
    for (int k = 0; k < 9; ++k) {
        const int dv = k / 3 - 1, du = k % 3 - 1;
        const __m512d spatial_weight = _mm512_set1_pd(spatial[k]);
#pragma GCC unroll 2
        for (int g = 0; g < kGroups; ++g) {
            const __m512d n = _mm512_loadu_pd(rows[1 + dv] + u + 8 * g + du);
            const __m512d d = _mm512_sub_pd(n, z[g]);
            const __m512d x = _mm512_mul_pd(_mm512_mul_pd(d, d), inverse[g]);
            // False where the neighbour is missing too (x is NaN there).
            const __mmask8 in_table = _mm512_cmp_pd_mask(x, limit, _CMP_LT_OQ);
            __m512d entries;
            if (k == 4) {
                entries = _mm512_set1_pd(table[0]);
            } else {
                const __m512i index = _mm512_cvttpd_epi64(_mm512_maskz_mul_pd(in_table, x, steps));
                if (_mm512_cmpge_epu64_mask(index, entries_held) == 0) {
                    // 98 in 100 groups of neighbours lie there: the branch is rarely mispredicted.
                    const __mmask8 has_bit4 = _mm512_test_epi64_mask(index, bit4);
                    const __m512d low =
                        _mm512_mask_blend_pd(has_bit4, _mm512_permutex2var_pd(first[0], index, first[1]),
                                             _mm512_permutex2var_pd(first[2], index, first[3]));
                    const __m512d high =
                        _mm512_mask_blend_pd(has_bit4, _mm512_permutex2var_pd(first[4], index, first[5]),
                                             _mm512_permutex2var_pd(first[6], index, first[7]));
                    entries = _mm512_mask_blend_pd(_mm512_test_epi64_mask(index, bit5), low, high);
                } else {
                    alignas(32) int32_t step[8];
                    _mm256_store_si256(reinterpret_cast<__m256i*>(step), _mm512_cvtepi64_epi32(index));
                    // Read back from memory: the load ports are idler than the shuffle port
                    // that taking the lanes out of the register would keep busy.
                    __asm__("" : "+m"(step));
                    entries = _mm512_setr_pd(table[step[0]], table[step[1]], table[step[2]], table[step[3]],
                                             table[step[4]], table[step[5]], table[step[6]], table[step[7]]);
                }
            }
            // Lanes out of the table weigh +0 and add a zero: the sums stay what the narrower
            // loops make them.
            const __m512d weight = _mm512_maskz_mul_pd(in_table, spatial_weight, entries);
            sum[g] = _mm512_add_pd(sum[g], _mm512_maskz_mul_pd(in_table, weight, n));
            weights[g] = _mm512_add_pd(weights[g], weight);
        }
    }
    for (int g = 0; g < kGroups; ++g)
        _mm512_storeu_pd(out + 8 * g, _mm512_mask_div_pd(_mm512_set1_pd(NAN), valid[g], sum[g], weights[g]));
}
#endif

#if defined(__SSE2__)
// The 3 x 3 means of two valid neighbouring pixels away from the border, one in each
// lane: the same operations in the same order as for one pixel, so the same results.
void mean_of_pair(const double* const* rows, int u, const double* spatial, bool depth_relative,
                         double depth_sigma_mm, double noise_per_mm2, const ExpTable& range_weight, double* out) {
    const __m128d z = _mm_loadu_pd(rows[1] + u);
    const __m128d sigma = depth_relative ? _mm_mul_pd(_mm_mul_pd(_mm_set1_pd(4.0 * noise_per_mm2), z), z)
                                         : _mm_set1_pd(depth_sigma_mm);
    const __m128d inverse = _mm_div_pd(_mm_set1_pd(1.0), _mm_mul_pd(_mm_mul_pd(_mm_set1_pd(2.0), sigma), sigma));
    const __m128d limit = _mm_set1_pd(8.0), steps = _mm_set1_pd(ExpTable::kSteps);
    __m128d sum = _mm_setzero_pd(), weights = _mm_setzero_pd();
    for (int dv = -1; dv <= 1; ++dv)
        for (int du = -1; du <= 1; ++du) {
            const __m128d n = _mm_loadu_pd(rows[1 + dv] + u + du);
            const __m128d present = _mm_cmpord_pd(n, n);
            const __m128d d = _mm_sub_pd(n, z);
            const __m128d x = _mm_mul_pd(_mm_mul_pd(d, d), inverse);
            // Lanes past the table's end weigh 0, as do missing neighbours (which add nothing).
            const __m128d in_table = _mm_and_pd(present, _mm_cmplt_pd(x, limit));
            alignas(16) int32_t step[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(step), _mm_cvttpd_epi32(_mm_and_pd(in_table, _mm_mul_pd(x, steps))));
            // As in the four-lane loop, the centre reads entry 0.
            const __m128d entries = du == 0 && dv == 0
                                        ? _mm_set1_pd(range_weight.values[0])
                                        : _mm_set_pd(range_weight.values[step[1]], range_weight.values[step[0]]);
            const __m128d looked_up = _mm_and_pd(in_table, entries);
            const __m128d weight = _mm_mul_pd(_mm_set1_pd(spatial[(dv + 1) * 3 + du + 1]), looked_up);
            sum = _mm_add_pd(sum, _mm_and_pd(present, _mm_mul_pd(weight, n)));
            weights = _mm_add_pd(weights, weight);
        }
    _mm_storeu_pd(out, _mm_div_pd(sum, weights));
}
#endif

}  // namespace

namespace stages {

void Bilateral::row(int w, int h, int v, const double* const* rows, double* out) const {
    // Locals, not members: the stores to out[] could otherwise alias them.
    const int r = r_;
    const double* spatial = spatial_.data();
    const double* centre = rows[r];
    const bool depth_relative = depth_relative_;
    const double depth_sigma_mm = depth_sigma_mm_, noise_per_mm2 = noise_per_mm2_;
    const ExpTable& range_weight = exp_table();
#if defined(ONDO_AVX2_LANES)
    const bool quad = UseAvx2(), wide = UseAvx512();
#endif
    for (int u = 0; u < w; ++u) {
        const double z = centre[u];
        if (!valid(z)) {
            out[u] = NAN;
            continue;
        }
#if defined(ONDO_AVX2_LANES)
        if (wide && r == 1 && v >= 1 && v < h - 1 && u >= 1 && u + 16 < w) {
            mean_of_two_octs(rows, u, spatial, depth_relative, depth_sigma_mm, noise_per_mm2,
                             range_weight.values.data(), out + u);
            u += 15;
            continue;
        }
        if (quad && r == 1 && v >= 1 && v < h - 1 && u >= 1 && u + 4 < w && valid(centre[u + 1]) &&
            valid(centre[u + 2]) && valid(centre[u + 3])) {
            mean_of_quad(rows, u, spatial, depth_relative, depth_sigma_mm, noise_per_mm2,
                         range_weight.values.data(), out + u);
            u += 3;
            continue;
        }
#endif
#if defined(__SSE2__)
        if (r == 1 && v >= 1 && v < h - 1 && u >= 1 && u + 2 < w && valid(centre[u + 1])) {
            mean_of_pair(rows, u, spatial, depth_relative, depth_sigma_mm, noise_per_mm2, range_weight,
                         out + u);
            ++u;
            continue;
        }
#endif
        // The automatic filter scales its range to the noise expected at this depth.
        const double sigma = depth_relative ? 4.0 * noise_per_mm2 * z * z : depth_sigma_mm;
        const double inverse = 1.0 / (2 * sigma * sigma);
        // Weighted mean over the window's rows dv0..dv1 and columns du0..du1.
        auto mean = [&](int dv0, int dv1, int du0, int du1) {
            double sum = 0, weights = 0;
            for (int dv = dv0; dv <= dv1; ++dv) {
                const double* neighbours = rows[r + dv] + u;
                const double* spatial_row = &spatial[(dv + r) * (2 * r + 1) + r];
                for (int du = du0; du <= du1; ++du) {
                    const double n = neighbours[du];
                    if (!valid(n)) continue;
                    const double weight = spatial_row[du] * range_weight((n - z) * (n - z) * inverse);
                    sum += weight * n;
                    weights += weight;
                }
            }
            return sum / weights;
        };
        const bool inside = u >= r && v >= r && u < w - r && v < h - r;
        // The automatic filter's 3 x 3 window away from the border, with fixed bounds the
        // compiler unrolls.
        out[u] = r == 1 && inside ? mean(-1, 1, -1, 1)
                                  : mean(std::max(-r, -v), std::min(r, h - 1 - v), std::max(-r, -u),
                                         std::min(r, w - 1 - u));
    }
}

void bilateral(DepthFrame& f, const Bilateral& filter) {
    const int w = f.width, h = f.height, r = filter.radius();
#pragma omp parallel
    {
        std::vector<const double*> around(2 * r + 1);
#pragma omp for schedule(static)
        for (int v = 0; v < h; ++v) {
            rows_around(f.depth.data(), w, h, v, r, around.data());
            filter.row(w, h, v, around.data(), &f.scratch[static_cast<size_t>(v) * w]);
        }
    }
    f.depth.swap(f.scratch);
}

}  // namespace stages

}  // namespace virt
