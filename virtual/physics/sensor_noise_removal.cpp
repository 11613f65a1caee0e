// The noise removal: points with fewer than a number of neighbours within a distance in
// their window are isolated. Reads the (filtered) depth; writes the marks of the points to
// remove, and the depth and confidence without them.
#include <vector>

#include "physics/sensor_stages.h"

namespace virt {

using namespace stages;

namespace {

#if defined(ONDO_AVX2_LANES)
// A pixel's eight neighbours (du, dv), the four beside it first.
constexpr int kAround[8][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
// Whether four valid neighbouring pixels away from the border are isolated in their 3 x 3
// windows, one in each lane: the two-lane loop's distances, so the same answers.
__attribute__((target("avx2"))) void isolated_quad(const double* const* around, int u, int points, bool automatic,
                                                   double distance_mm, double fx, double noise_per_mm2,
                                                   uint8_t* remove) {
    const __m256d z = _mm256_loadu_pd(around[1] + u);
    const __m256d pitch = _mm256_div_pd(z, _mm256_set1_pd(fx));
    const __m256d limit =
        automatic ? _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(3.0), pitch),
                                  _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(8 * noise_per_mm2), z), z))
                  : _mm256_set1_pd(distance_mm);
    const __m256d limit2 = _mm256_mul_pd(limit, limit);
    // Per lane, the count of near neighbours as 0 - (sum of all-ones masks); the four beside
    // first, and no more once every lane has enough.
    __m256i neighbours = _mm256_setzero_si256();
    const __m256i enough = _mm256_set1_epi64x(points);
    for (int k = 0; k < 8; ++k) {
        if (k >= points && _mm256_testz_si256(_mm256_cmpgt_epi64(enough, neighbours), _mm256_set1_epi64x(-1))) break;
        const int du = kAround[k][0], dv = kAround[k][1];
        const __m256d n = _mm256_loadu_pd(around[1 + dv] + u + du);
        const __m256d lateral2 = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(du * du + dv * dv), pitch), pitch);
        const __m256d d = _mm256_sub_pd(n, z);
        const __m256d near =
            _mm256_and_pd(_mm256_cmp_pd(n, n, _CMP_ORD_Q),
                          _mm256_cmp_pd(_mm256_add_pd(lateral2, _mm256_mul_pd(d, d)), limit2, _CMP_LE_OQ));
        neighbours = _mm256_sub_epi64(neighbours, _mm256_castpd_si256(near));
    }
    alignas(32) int64_t counts[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(counts), neighbours);
    for (int lane = 0; lane < 4; ++lane) remove[lane] = counts[lane] < points;
}

// isolated_quad for sixteen pixels in two groups of eight lanes, side by side as in
// mean_of_two_octs. A missing centre is never isolated, as in the narrower loops.
ONDO_WIDE void isolated_two_octs(const double* const* around, int u, int points, bool automatic, double distance_mm,
                                 double fx, double noise_per_mm2, uint8_t* remove) {
    constexpr int kGroups = 2;
    __m512d z[kGroups], limit2[kGroups], lateral2[kGroups][2];
    __mmask8 valid[kGroups];
    __m512i neighbours[kGroups];
    for (int g = 0; g < kGroups; ++g) {
        z[g] = _mm512_loadu_pd(around[1] + u + 8 * g);
        valid[g] = _mm512_cmp_pd_mask(z[g], z[g], _CMP_ORD_Q);
        const __m512d pitch = _mm512_div_pd(z[g], _mm512_set1_pd(fx));
        const __m512d limit =
            automatic ? _mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(3.0), pitch),
                                      _mm512_mul_pd(_mm512_mul_pd(_mm512_set1_pd(8 * noise_per_mm2), z[g]), z[g]))
                      : _mm512_set1_pd(distance_mm);
        limit2[g] = _mm512_mul_pd(limit, limit);
        // The squared lateral distances of the four beside and of the four diagonal.
        for (int kind = 0; kind < 2; ++kind)
            lateral2[g][kind] = _mm512_mul_pd(_mm512_mul_pd(_mm512_set1_pd(kind + 1.0), pitch), pitch);
        neighbours[g] = _mm512_setzero_si512();
    }
    const __m512i enough = _mm512_set1_epi64(points);
    // The four beside first: once every lane has enough, counting on would not change
    // whether a pixel is isolated.
    for (int k = 0; k < 8; ++k) {
        const __mmask8 short_of = _mm512_cmplt_epi64_mask(neighbours[0], enough) |
                                  _mm512_cmplt_epi64_mask(neighbours[1], enough);
        if (k >= points && short_of == 0) break;
        const int du = kAround[k][0], dv = kAround[k][1];
        for (int g = 0; g < kGroups; ++g) {
            const __m512d n = _mm512_loadu_pd(around[1 + dv] + u + 8 * g + du);
            const __m512d d = _mm512_sub_pd(n, z[g]);
            const __mmask8 near =
                _mm512_cmp_pd_mask(n, n, _CMP_ORD_Q) &
                _mm512_cmp_pd_mask(_mm512_add_pd(lateral2[g][k >= 4], _mm512_mul_pd(d, d)), limit2[g], _CMP_LE_OQ);
            neighbours[g] = _mm512_mask_add_epi64(neighbours[g], near, neighbours[g], _mm512_set1_epi64(1));
        }
    }
    for (int g = 0; g < kGroups; ++g) {
        const __mmask8 isolated = valid[g] & _mm512_cmplt_epi64_mask(neighbours[g], enough);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(remove + 8 * g),
                         _mm512_cvtepi64_epi8(_mm512_maskz_set1_epi64(isolated, 1)));
    }
}
#endif

#if defined(__SSE2__)
// Whether two valid neighbouring pixels away from the border are isolated in their 3 x 3
// windows, one in each lane: the same distances as for one pixel, every neighbour counted.
void isolated_pair(const double* const* around, int u, int points, bool automatic, double distance_mm,
                          double fx, double noise_per_mm2, uint8_t* remove) {
    const __m128d z = _mm_loadu_pd(around[1] + u);
    const __m128d pitch = _mm_div_pd(z, _mm_set1_pd(fx));
    const __m128d limit =
        automatic ? _mm_add_pd(_mm_mul_pd(_mm_set1_pd(3.0), pitch),
                               _mm_mul_pd(_mm_mul_pd(_mm_set1_pd(8 * noise_per_mm2), z), z))
                  : _mm_set1_pd(distance_mm);
    const __m128d limit2 = _mm_mul_pd(limit, limit);
    int neighbours[2] = {0, 0};
    for (int dv = -1; dv <= 1; ++dv)
        for (int du = -1; du <= 1; ++du) {
            if (du == 0 && dv == 0) continue;
            const __m128d n = _mm_loadu_pd(around[1 + dv] + u + du);
            const __m128d lateral2 = _mm_mul_pd(_mm_mul_pd(_mm_set1_pd(du * du + dv * dv), pitch), pitch);
            const __m128d d = _mm_sub_pd(n, z);
            const __m128d near = _mm_and_pd(_mm_cmpord_pd(n, n),
                                            _mm_cmple_pd(_mm_add_pd(lateral2, _mm_mul_pd(d, d)), limit2));
            const int lanes = _mm_movemask_pd(near);
            neighbours[0] += lanes & 1;
            neighbours[1] += lanes >> 1;
        }
    remove[0] = neighbours[0] < points;
    remove[1] = neighbours[1] < points;
}
#endif

}  // namespace

namespace stages {

void NoiseRemoval::row(int w, int h, int v, const double* const* around, uint8_t* remove) const {
    // Locals, not members: the stores to remove[] could otherwise alias them.
    const int r = r_, points = points_;
    const bool automatic = automatic_;
    const double distance_mm = distance_mm_, fx = fx_, noise_per_mm2 = noise_per_mm2_;
    const double* centre = around[r];
#if defined(ONDO_AVX2_LANES)
    const bool quad = UseAvx2(), wide = UseAvx512();
#endif
    for (int u = 0; u < w; ++u) {
        const double z = centre[u];
        remove[u] = 0;
        if (!valid(z)) continue;
#if defined(ONDO_AVX2_LANES)
        if (wide && r == 1 && v >= 1 && v < h - 1 && u >= 1 && u + 16 < w) {
            isolated_two_octs(around, u, points, automatic, distance_mm, fx, noise_per_mm2, remove + u);
            u += 15;
            continue;
        }
        if (quad && r == 1 && v >= 1 && v < h - 1 && u >= 1 && u + 4 < w && valid(centre[u + 1]) &&
            valid(centre[u + 2]) && valid(centre[u + 3])) {
            isolated_quad(around, u, points, automatic, distance_mm, fx, noise_per_mm2, remove + u);
            u += 3;
            continue;
        }
#endif
#if defined(__SSE2__)
        if (r == 1 && v >= 1 && v < h - 1 && u >= 1 && u + 2 < w && valid(centre[u + 1])) {
            isolated_pair(around, u, points, automatic, distance_mm, fx, noise_per_mm2, remove + u);
            ++u;
            continue;
        }
#endif
        const double pitch = z / fx;  // mm between neighbouring pixels at this depth
        const double limit = automatic ? 3 * pitch + 8 * noise_per_mm2 * z * z : distance_mm;
        const double limit2 = limit * limit;
        int neighbours = 0;
        const int du0 = std::max(-r, -u), du1 = std::min(r, w - 1 - u);
        for (int dv = std::max(-r, -v); dv <= std::min(r, h - 1 - v) && neighbours < points; ++dv) {
            const double* row = around[r + dv] + u;
            for (int du = du0; du <= du1; ++du) {
                const double n = row[du];
                if ((du == 0 && dv == 0) || !valid(n)) continue;
                const double lateral2 = (du * du + dv * dv) * pitch * pitch;
                if (lateral2 + (n - z) * (n - z) <= limit2) ++neighbours;
            }
        }
        remove[u] = neighbours < points;
    }
}

void remove_noise(DepthFrame& f, const NoiseRemoval& removal) {
    const int w = f.width, h = f.height;
    std::vector<uint8_t>& remove = f.marks;
    const int r = removal.radius();
#pragma omp parallel
    {
        std::vector<const double*> around(2 * r + 1);
#pragma omp for schedule(static)
        for (int v = 0; v < h; ++v) {
            rows_around(f.depth.data(), w, h, v, r, around.data());
            removal.row(w, h, v, around.data(), &remove[static_cast<size_t>(v) * w]);
        }
    }
    const int64_t n = static_cast<int64_t>(f.depth.size());
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i)
        if (remove[i]) {
            f.depth[i] = NAN;
            f.confidence[i] = 0;
        }
}


}  // namespace stages

}  // namespace virt
