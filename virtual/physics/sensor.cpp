#include "physics/sensor.h"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ONDO_AVX2_LANES 1
#endif

#if defined(_OPENMP)
#include <omp.h>
#endif

#include "core/hooks.h"
#include "data/point_cloud.h"
#include "physics/lens.h"
#include "physics/thermal_drift.h"

namespace virt {

namespace {

using Options = CaptureDescription;

constexpr double kFullScale = 200.0;        // 8-bit level of a white surface in full projector light
constexpr double kReferenceExposureMs = 11.0;
constexpr double kReferenceContrast = 100.0;
constexpr double kOutlierRate = 0.0008;     // phase-unwrapping errors per pixel
constexpr double kReflectionBiasMm = 2.5;   // depth error of a purely specular return
// Image sensor at 0 dB: read noise, and the 8-bit levels one photo-electron makes (a full
// well of 6000 electrons at 255), whose square root is the shot noise.
constexpr double kReadNoiseLevels = 0.5;
constexpr double kLevelsPerElectron = 255.0 / 6000.0;

std::atomic<double> noise_scale{1.0};
const ResetHook default_noise_scale([] { noise_scale = 1.0; });

// Counter-based random numbers: every pixel's draw depends only on the seed, the frame
// and the pixel, so results do not depend on how rows are shared among threads.
inline uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}
constexpr uint64_t kPixelKey = 0x8cb92ba72f3d8dd7ULL;
enum Stream : uint64_t { kDepthNoise = 1, kOutlier = 2, kOutlierSize = 3, kImageNoise = 4 };
// The draws of one frame; the part of the key that only depends on the seed and the
// frame is mixed once.
class FrameKeys {
public:
    explicit FrameKeys(const SensorContext& c) : frame_(mix(c.seed ^ (c.frame * 0xd1b54a32d192ed03ULL))) {}
    uint64_t operator()(uint64_t pixel, Stream stream) const {
        return mix(frame_ ^ (pixel * kPixelKey) ^ stream);
    }
    uint64_t frame() const { return frame_; }

private:
    uint64_t frame_;
};
#if defined(ONDO_AVX2_LANES)
// 64-bit products of four lanes from 32-bit ones (AVX2 has no 64-bit multiply): the low
// 64 bits, as the scalar product keeps.
__attribute__((target("avx2"))) inline __m256i multiply_lanes(__m256i a, uint64_t b) {
    const __m256i low = _mm256_set1_epi64x(static_cast<int64_t>(b & 0xffffffffULL));
    const __m256i high = _mm256_set1_epi64x(static_cast<int64_t>(b >> 32));
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), low), _mm256_mul_epu32(a, high));
    return _mm256_add_epi64(_mm256_mul_epu32(a, low), _mm256_slli_epi64(cross, 32));
}
__attribute__((target("avx2"))) inline __m256i mix_lanes(__m256i x) {
    x = _mm256_add_epi64(x, _mm256_set1_epi64x(static_cast<int64_t>(0x9e3779b97f4a7c15ULL)));
    x = multiply_lanes(_mm256_xor_si256(x, _mm256_srli_epi64(x, 30)), 0xbf58476d1ce4e5b9ULL);
    x = multiply_lanes(_mm256_xor_si256(x, _mm256_srli_epi64(x, 27)), 0x94d049bb133111ebULL);
    return _mm256_xor_si256(x, _mm256_srli_epi64(x, 31));
}
// mix(key(pixel, stream)) of four pixels, `pixels` their counters: the bits a draw is made of.
__attribute__((target("avx2"))) inline __m256i draw_bits_lanes(uint64_t frame, __m256i pixels, uint64_t stream) {
    const __m256i keyed = _mm256_xor_si256(_mm256_set1_epi64x(static_cast<int64_t>(frame ^ stream)),
                                           multiply_lanes(pixels, kPixelKey));
    return mix_lanes(mix_lanes(keyed));
}
// gaussian(key(pixel, stream)) of four pixels; the same bits.
__attribute__((target("avx2"))) inline __m256d gaussian_lanes(uint64_t frame, __m256i pixels, uint64_t stream) {
    const __m256i h = draw_bits_lanes(frame, pixels, stream);
    const __m256i field = _mm256_set1_epi64x(0xffff);
    const __m256i sum = _mm256_add_epi64(
        _mm256_add_epi64(_mm256_and_si256(h, field), _mm256_and_si256(_mm256_srli_epi64(h, 16), field)),
        _mm256_add_epi64(_mm256_and_si256(_mm256_srli_epi64(h, 32), field), _mm256_srli_epi64(h, 48)));
    // Each sum is below 2^18: its low 32 bits are the whole of it.
    const __m256i packed = _mm256_permutevar8x32_epi32(sum, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
    const __m256d value = _mm256_cvtepi32_pd(_mm256_castsi256_si128(packed));
    // Dividing by 2^16 is exact, as is multiplying by 2^-16.
    return _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(value, _mm256_set1_pd(0x1.0p-16)), _mm256_set1_pd(2.0)),
                         _mm256_set1_pd(1.7320508075688772));
}

// The same in eight lanes, where AVX-512 has the 64-bit product.
#define ONDO_WIDE __attribute__((target("avx2,avx512f,avx512dq")))
// A plain _mm512_srli_epi64 trips GCC 12's -Wmaybe-uninitialized; all-ones masking is the
// same instruction.
ONDO_WIDE inline __m512i srli_wide(__m512i x, unsigned bits) { return _mm512_maskz_srli_epi64(0xff, x, bits); }
ONDO_WIDE inline __m512i mix_wide(__m512i x) {
    x = _mm512_add_epi64(x, _mm512_set1_epi64(static_cast<int64_t>(0x9e3779b97f4a7c15ULL)));
    x = _mm512_mullo_epi64(_mm512_xor_si512(x, srli_wide(x, 30)),
                           _mm512_set1_epi64(static_cast<int64_t>(0xbf58476d1ce4e5b9ULL)));
    x = _mm512_mullo_epi64(_mm512_xor_si512(x, srli_wide(x, 27)),
                           _mm512_set1_epi64(static_cast<int64_t>(0x94d049bb133111ebULL)));
    return _mm512_xor_si512(x, srli_wide(x, 31));
}
// The pixel part of the key, pixel * kPixelKey, of eight counters `step` apart from `first`,
// and what it grows by from one eight to the next: products modulo 2^64 add up exactly, so a
// row's loop adds instead of multiplying (the product takes three micro-operations).
struct KeyedPixels {
    __m512i products, advance;
    ONDO_WIDE KeyedPixels(uint64_t first, int64_t step)
        : products(_mm512_mullo_epi64(
              _mm512_add_epi64(_mm512_set1_epi64(static_cast<int64_t>(first)),
                               _mm512_mullo_epi64(_mm512_set1_epi64(step), _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7))),
              _mm512_set1_epi64(static_cast<int64_t>(kPixelKey)))),
          advance(_mm512_set1_epi64(static_cast<int64_t>(8 * static_cast<uint64_t>(step) * kPixelKey))) {}
    ONDO_WIDE void Next() { products = _mm512_add_epi64(products, advance); }
};
// mix(key(pixel, stream)) of eight pixels, from their keyed counters.
ONDO_WIDE inline __m512i draw_bits_wide(uint64_t frame, __m512i keyed, uint64_t stream) {
    return mix_wide(mix_wide(_mm512_xor_si512(_mm512_set1_epi64(static_cast<int64_t>(frame ^ stream)), keyed)));
}
ONDO_WIDE inline __m512d gaussian_wide(uint64_t frame, __m512i keyed, uint64_t stream) {
    const __m512i h = draw_bits_wide(frame, keyed, stream);
    const __m512i field = _mm512_set1_epi64(0xffff);
    const __m512i sum = _mm512_add_epi64(
        _mm512_add_epi64(_mm512_and_si512(h, field), _mm512_and_si512(srli_wide(h, 16), field)),
        _mm512_add_epi64(_mm512_and_si512(srli_wide(h, 32), field), srli_wide(h, 48)));
    return _mm512_mul_pd(_mm512_sub_pd(_mm512_mul_pd(_mm512_cvtepi64_pd(sum), _mm512_set1_pd(0x1.0p-16)),
                                       _mm512_set1_pd(2.0)),
                         _mm512_set1_pd(1.7320508075688772));
}
#endif
inline double uniform(uint64_t k) { return static_cast<double>(mix(k) >> 11) * 0x1.0p-53; }
// uniform(k) < p exactly when (mix(k) >> 11) < uniform_threshold(p): the draw is n * 2^-53
// for an integer n below 2^53, and n * 2^-53 < p is n < p * 2^53, so n < ceil(p * 2^53).
inline int64_t uniform_threshold(double p) {
    if (!(p > 0)) return 0;
    return p >= 1 ? int64_t{1} << 53 : static_cast<int64_t>(std::ceil(p * 0x1.0p53));
}
// Irwin-Hall sum of four uniforms: close to a unit Gaussian and cheap.
inline double gaussian(uint64_t k) {
    const uint64_t h = mix(k);
    // Added as integers: every partial sum is exact in a double too, so this is their sum.
    const double sum = static_cast<double>((h & 0xffff) + ((h >> 16) & 0xffff) + ((h >> 32) & 0xffff) + (h >> 48));
    return (sum / 65536.0 - 2.0) * 1.7320508075688772;
}

double mode_noise_factor(Ondo::CaptureMode mode) {
    switch (mode) {
        case Ondo::CaptureMode_Fast: return 1.6;
        case Ondo::CaptureMode_Ultra: return 0.6;
        case Ondo::CaptureMode_Robust: return 1.2;
        case Ondo::CaptureMode_AntiInterReflection: return 1.1;
        default: return 1.0;
    }
}

// How the depth noise grows as the fringe contrast falls below the reference.
inline double contrast_factor(double contrast) { return std::sqrt(kReferenceContrast / std::max(contrast, 1.0)); }

// Disparity noise in camera pixels at the reference contrast, for a number of scans and a mode.
inline double shot_phase_noise_px(double device_px, int scan_times, Ondo::CaptureMode mode) {
    return device_px / std::sqrt(std::max(scan_times, 1)) * mode_noise_factor(mode);
}

// Triangulation: a disparity error of `phase_px` moves a point at `depth_mm` by this much.
inline double triangulation_noise_mm(double depth_mm, double baseline_mm, double focal_px, double phase_px) {
    return depth_mm * depth_mm * phase_px / (focal_px * baseline_mm);
}

}  // namespace

Eigen::Vector3d PartnerInCamera(const SensorContext& c) {
    const Pose& device_from_partner =
        c.partner ? c.partner->device_from_camera : c.device->projector.device_from_projector;
    const Pose camera_from_partner = c.camera->device_from_camera.inverse() * device_from_partner;
    return camera_from_partner.block<3, 1>(0, 3);
}

namespace {

// Depth noise per squared millimetre of depth that the filters expect: the model's at the
// reference contrast over the device's own baseline.
double expected_noise_per_square_mm(const SensorContext& c, int scan_times, Ondo::CaptureMode mode) {
    const double baseline = std::max(PartnerInCamera(c).norm(), 1e-3);
    return triangulation_noise_mm(1.0, baseline, c.camera->fx,
                                  shot_phase_noise_px(c.device->projector.phase_noise_px, scan_times, mode));
}

// The channel (red 0, green 1, blue 2) of a coloured projector light; -1 for white.
int light_channel(const Options& o) {
    switch (o.light) {
        case Ondo::ProjectorColor_Red: return 0;
        case Ondo::ProjectorColor_Green: return 1;
        case Ondo::ProjectorColor_Blue: return 2;
        default: return -1;
    }
}

// Neighbouring depths further apart than this lie on two surfaces.
inline double depth_jump_mm(double z) { return 2.0 + 0.005 * z; }

struct Gamma {
    double inverse;
    double operator()(double level) const {
        level = std::min(255.0, std::max(0.0, level));
        return inverse == 1.0 ? level : 255.0 * std::pow(level / 255.0, inverse);
    }
};

double exposure_scale(int32_t exposure_ms, float gain_db) {
    return kFullScale * exposure_ms / kReferenceExposureMs * std::pow(10.0, gain_db / 20.0);
}

struct Shot {
    double scale;       // 8-bit level per unit of reflected light
    double brightness;  // projector output, 0..1
    int scans;
};

// Rounds half away from zero, as std::round does, for levels 0..255 without a library call.
inline double round_level(double level) {
    const int whole = static_cast<int>(level);
    return whole + (level - whole >= 0.5 ? 1 : 0);
}

int shots_of(const Options& o, std::array<Shot, Ondo::kHdrSlots>& shots) {
    const int count = std::min(std::max(o.exposure_count, 1), Ondo::kHdrSlots);
    for (int s = 0; s < count; ++s) {
        const Options::Exposure& e = o.exposures[s];
        shots[s] = {exposure_scale(e.time_ms, e.gain_db), e.brightness / 240.0, e.scans};
    }
    return count;
}

int radius_for_points(int points) {
    int r = 1;
    while ((2 * r + 1) * (2 * r + 1) - 1 < points) ++r;
    return r;
}

inline bool valid(double z) { return !std::isnan(z); }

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

ONDO_WIDE int mono_draws_wide(uint64_t frame, uint64_t row_pixel, int64_t step, int width, double* draws) {
    // Channel 0 of pixel p counts as 3p.
    KeyedPixels keyed(3 * row_pixel, 3 * step);
    int col = 0;
    for (; col + 8 <= width; col += 8, keyed.Next())
        _mm512_storeu_pd(draws + col, gaussian_wide(frame, keyed.products, kImageNoise));
    return col;
}

// The image noise draws of a mono row four pixels at a time (eight with `wide`); returns
// how many it made.
__attribute__((target("avx2"))) int mono_draws(uint64_t frame, uint64_t row_pixel, int stride, int width, bool wide,
                                               double* draws) {
    const int64_t step = stride;
    const __m256i offsets = _mm256_setr_epi64x(0, step, 2 * step, 3 * step);
    int col = wide ? mono_draws_wide(frame, row_pixel, step, width, draws) : 0;
    for (; col + 4 <= width; col += 4) {
        const __m256i pixels = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<int64_t>(row_pixel + col * step)), offsets);
        // Channel 0 of pixel p counts as 3p.
        const __m256i counters = _mm256_add_epi64(pixels, _mm256_add_epi64(pixels, pixels));
        _mm256_storeu_pd(draws + col, gaussian_lanes(frame, counters, kImageNoise));
    }
    return col;
}

// Channel `channel` of four interleaved colours from `colour` on.
__attribute__((target("avx2"))) inline __m256d widen_channel(const float* colour, int channel) {
    return _mm256_cvtps_pd(_mm_i32gather_ps(colour + channel, _mm_setr_epi32(0, 3, 6, 9), 4));
}
// ... and of eight: the 24 floats in two loads, the channel picked by a permute (quicker
// than a gather).
ONDO_WIDE inline __m512d widen_channel_wide(const float* colour, int channel) {
    const __m512 first = _mm512_loadu_ps(colour), rest = _mm512_castps256_ps512(_mm256_loadu_ps(colour + 16));
    const __m512i pick = _mm512_add_epi32(_mm512_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21, 0, 0, 0, 0, 0, 0, 0, 0),
                                          _mm512_set1_epi32(channel));
    return _mm512_cvtps_pd(_mm512_castps512_ps256(_mm512_permutex2var_ps(first, pick, rest)));
}

// What a mono image with a linear response takes from the options; under a coloured
// light (`channel` 0 to 2) the lit share of a pixel is that channel of its colour.
struct MonoExposure {
    double scale, flood, ambient, read_variance, shot_variance_per_level;
    int channel;
};

ONDO_WIDE int mono_row_wide(const MonoExposure& e, const float* light, const float* gloss, const float* albedo,
                            const float* colour, const double* draws, int width, uint8_t* out, int64_t& sum,
                            int64_t& saturated) {
    const __m512d zero = _mm512_setzero_pd(), full = _mm512_set1_pd(255.0), half = _mm512_set1_pd(0.5);
    const __m512d one = _mm512_set1_pd(1.0), flood = _mm512_set1_pd(e.flood), ambient = _mm512_set1_pd(e.ambient);
    const __m512d scale = _mm512_set1_pd(e.scale), read = _mm512_set1_pd(e.read_variance);
    const __m512d shot = _mm512_set1_pd(e.shot_variance_per_level);
    __m512i levels = _mm512_setzero_si512();
    int col = 0;
    for (; col + 8 <= width; col += 8) {
        const __m512d lit = _mm512_mul_pd(flood, _mm512_cvtps_pd(_mm256_loadu_ps(light + col)));
        const __m512d shine = _mm512_mul_pd(flood, _mm512_cvtps_pd(_mm256_loadu_ps(gloss + col)));
        const __m512d reflectance = _mm512_cvtps_pd(_mm256_loadu_ps(albedo + col));
        const __m512d diffuse =
            e.channel < 0 ? _mm512_mul_pd(reflectance, _mm512_add_pd(ambient, lit))
                          : _mm512_add_pd(_mm512_mul_pd(reflectance, ambient),
                                          _mm512_mul_pd(widen_channel_wide(colour + 3 * col, e.channel), lit));
        const __m512d signal = _mm512_mul_pd(scale, _mm512_add_pd(diffuse, shine));
        const __m512d spread = _mm512_sqrt_pd(_mm512_add_pd(read, _mm512_mul_pd(shot, signal)));
        __m512d level = _mm512_add_pd(signal, _mm512_mul_pd(spread, _mm512_loadu_pd(draws + col)));
        level = _mm512_min_pd(_mm512_max_pd(level, zero), full);
        const __m512d down = _mm512_cvtepi32_pd(_mm512_cvttpd_epi32(level));
        const __m512d value =
            _mm512_mask_add_pd(down, _mm512_cmp_pd_mask(_mm512_sub_pd(level, down), half, _CMP_GE_OS), down, one);
        const __m512i bytes = _mm512_cvttpd_epi64(value);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + col), _mm512_cvtepi64_epi8(bytes));
        levels = _mm512_add_epi64(levels, bytes);
        saturated += __builtin_popcount(_mm512_cmpeq_epi64_mask(bytes, _mm512_set1_epi64(255)));
    }
    sum += _mm512_reduce_add_epi64(levels);
    return col;
}

// A row of such an image four pixels at a time (eight with `wide`): the scalar loop's
// operations lane by lane. `colour` is the row's colours, three per pixel, under a
// coloured light. Adds the row's levels to `sum` and its saturated pixels to `saturated`;
// returns how many pixels it made.
__attribute__((target("avx2"))) int mono_row(const MonoExposure& e, const float* light, const float* gloss,
                                             const float* albedo, const float* colour, const double* draws, int width,
                                             bool wide, uint8_t* out, int64_t& sum, int64_t& saturated) {
    const __m256d zero = _mm256_setzero_pd(), full = _mm256_set1_pd(255.0), half = _mm256_set1_pd(0.5);
    const __m256d one = _mm256_set1_pd(1.0), flood = _mm256_set1_pd(e.flood), ambient = _mm256_set1_pd(e.ambient);
    const __m256d scale = _mm256_set1_pd(e.scale), read = _mm256_set1_pd(e.read_variance);
    const __m256d shot = _mm256_set1_pd(e.shot_variance_per_level);
    // Per lane below 255 * 2^23 for any row: int32 sums hold them.
    __m128i levels = _mm_setzero_si128(), full_lanes = _mm_setzero_si128();
    int col = wide ? mono_row_wide(e, light, gloss, albedo, colour, draws, width, out, sum, saturated) : 0;
    for (; col + 4 <= width; col += 4) {
        const __m256d lit = _mm256_mul_pd(flood, _mm256_cvtps_pd(_mm_loadu_ps(light + col)));
        const __m256d shine = _mm256_mul_pd(flood, _mm256_cvtps_pd(_mm_loadu_ps(gloss + col)));
        const __m256d reflectance = _mm256_cvtps_pd(_mm_loadu_ps(albedo + col));
        const __m256d diffuse =
            e.channel < 0 ? _mm256_mul_pd(reflectance, _mm256_add_pd(ambient, lit))
                          : _mm256_add_pd(_mm256_mul_pd(reflectance, ambient),
                                          _mm256_mul_pd(widen_channel(colour + 3 * col, e.channel), lit));
        const __m256d signal = _mm256_mul_pd(scale, _mm256_add_pd(diffuse, shine));
        const __m256d spread = _mm256_sqrt_pd(_mm256_add_pd(read, _mm256_mul_pd(shot, signal)));
        __m256d level = _mm256_add_pd(signal, _mm256_mul_pd(spread, _mm256_loadu_pd(draws + col)));
        level = _mm256_min_pd(_mm256_max_pd(level, zero), full);
        const __m256d down = _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(level));
        const __m256d value =
            _mm256_add_pd(down, _mm256_and_pd(_mm256_cmp_pd(_mm256_sub_pd(level, down), half, _CMP_GE_OS), one));
        const __m128i bytes = _mm256_cvttpd_epi32(value);
        const __m128i packed = _mm_packus_epi16(_mm_packus_epi32(bytes, bytes), _mm_setzero_si128());
        const int four = _mm_cvtsi128_si32(packed);
        std::memcpy(out + col, &four, 4);
        levels = _mm_add_epi32(levels, bytes);
        full_lanes = _mm_sub_epi32(full_lanes, _mm_cmpeq_epi32(bytes, _mm_set1_epi32(255)));
    }
    alignas(16) int32_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), levels);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4), full_lanes);
    for (int k = 0; k < 4; ++k) {
        sum += lanes[k];
        saturated += lanes[4 + k];
    }
    return col;
}

#endif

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
    void row(int w, int h, int v, const double* const* rows, double* out) const {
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

private:
#if defined(__SSE2__)
    // The 3 x 3 means of two valid neighbouring pixels away from the border, one in each
    // lane: the same operations in the same order as for one pixel, so the same results.
    static void mean_of_pair(const double* const* rows, int u, const double* spatial, bool depth_relative,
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

    int r_;
    std::vector<double> spatial_;
    double depth_sigma_mm_;
    bool depth_relative_;
    double noise_per_mm2_;
};

// Points `around` at the rows of `frame` (w x h) within `r` of row v: around[r + dv] is row v + dv.
void rows_around(const double* frame, int w, int h, int v, int r, const double** around) {
    for (int dv = std::max(-r, -v); dv <= std::min(r, h - 1 - v); ++dv)
        around[r + dv] = frame + static_cast<size_t>(v + dv) * w;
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
    void row(int w, int h, int v, const double* const* around, uint8_t* remove) const {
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

private:
#if defined(__SSE2__)
    // Whether two valid neighbouring pixels away from the border are isolated in their 3 x 3
    // windows, one in each lane: the same distances as for one pixel, every neighbour counted.
    static void isolated_pair(const double* const* around, int u, int points, bool automatic, double distance_mm,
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

    int r_;
    int points_;
    bool automatic_;
    double distance_mm_;
    double fx_;
    double noise_per_mm2_;
};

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

#if defined(ONDO_AVX2_LANES)
// A row's filtered depths into `out`, four at a time, with the removed points NaN and of
// no confidence, as the scalar loop writes them; returns how many it wrote.
__attribute__((target("avx2"))) int keep_unremoved(const uint8_t* remove, const double* filtered, int width,
                                                   double* out, double* confidence) {
    const __m256d missing = _mm256_set1_pd(NAN);
    int u = 0;
    for (; u + 4 <= width; u += 4) {
        int32_t flags;
        std::memcpy(&flags, remove + u, 4);
        const __m256d removed = _mm256_castsi256_pd(
            _mm256_cmpgt_epi64(_mm256_cvtepu8_epi64(_mm_cvtsi32_si128(flags)), _mm256_setzero_si256()));
        _mm256_storeu_pd(out + u, _mm256_blendv_pd(_mm256_loadu_pd(filtered + u), missing, removed));
        _mm256_storeu_pd(confidence + u, _mm256_andnot_pd(removed, _mm256_loadu_pd(confidence + u)));
    }
    return u;
}

// keep_unremoved eight at a time. Confidences are read and written only where a point goes,
// so the rows of a frame with little noise are not brought into the cache and written back.
ONDO_WIDE int keep_unremoved_wide(const uint8_t* remove, const double* filtered, int width, double* out,
                                  double* confidence) {
    const __m512d missing = _mm512_set1_pd(NAN);
    int u = 0;
    for (; u + 8 <= width; u += 8) {
        const __m512i flags = _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(remove + u)));
        const __mmask8 removed = _mm512_test_epi64_mask(flags, flags);
        _mm512_storeu_pd(out + u, _mm512_mask_blend_pd(removed, _mm512_loadu_pd(filtered + u), missing));
        _mm512_mask_storeu_pd(confidence + u, removed, _mm512_setzero_pd());
    }
    return u;
}
#endif

// A row's filtered depths into `out`, NaN where `remove` is set, and the confidence of
// those 0.
void keep_unremoved_row(const uint8_t* remove, const double* filtered, int w, double* out, double* confidence) {
    int u = 0;
#if defined(ONDO_AVX2_LANES)
    if (UseAvx512())
        u = keep_unremoved_wide(remove, filtered, w, out, confidence);
    else if (UseAvx2())
        u = keep_unremoved(remove, filtered, w, out, confidence);
#endif
    for (; u < w; ++u) {
        out[u] = remove[u] ? NAN : filtered[u];
        if (remove[u]) confidence[u] = 0;
    }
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

void bilateral_then_remove_noise(DepthFrame& f, const Bilateral& filter, const NoiseRemoval& removal) {
    const int w = f.width;
    struct InPlace {
        DepthFrame& f;
        int w;
        const double* depth_row(int v, double*) const { return &f.depth[static_cast<size_t>(v) * w]; }
        void take(int v, const double* filtered, const uint8_t* remove) const {
            const size_t row = static_cast<size_t>(v) * w;
            keep_unremoved_row(remove, filtered, w, &f.scratch[row], &f.confidence[row]);
        }
    };
    filter_in_blocks(w, f.height, filter, removal, [&] { return InPlace{f, w}; });
    f.depth.swap(f.scratch);
}

// The depth filters a capture's options ask for.
struct DepthFilters {
    std::optional<Bilateral> bilateral;
    std::optional<NoiseRemoval> removal;
    bool smoothing;
};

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

}  // namespace

void DepthFrame::Resize(int w, int h) {
    width = height = 0;  // until every buffer holds the new size
    const size_t n = static_cast<size_t>(w) * h;
    depth.resize(n);
    confidence.resize(n);
    reflection.resize(n);
    scratch.resize(n);
    marks.resize(n);
    counts.resize(n);
    width = w;
    height = h;
}

double DepthNoiseMm(double depth_mm, double baseline_mm, double focal_px, double contrast, int scan_times,
                    Ondo::CaptureMode mode, double phase_noise_px) {
    return triangulation_noise_mm(depth_mm, baseline_mm, focal_px,
                                  shot_phase_noise_px(phase_noise_px, scan_times, mode) * contrast_factor(contrast));
}

double NoiseScale() { return noise_scale.load(); }
void SetNoiseScale(double scale) { noise_scale = scale; }

namespace {

#if defined(ONDO_AVX2_LANES)
// |n - z| > jump of four neighbours n at `p`, std::abs being the sign bit cleared.
__attribute__((target("avx2"))) inline __m256d beyond_jump(const double* p, __m256d z, __m256d jump) {
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    return _mm256_cmp_pd(_mm256_and_pd(_mm256_sub_pd(_mm256_loadu_pd(p), z), magnitude), jump, _CMP_GT_OQ);
}
// Triangulation::Compute's test for a neighbour across a depth edge, four pixels at a time
// from column 1 while all four have both row neighbours: the same comparisons, so the same
// answers. Returns the first column it left to the scalar loop.
__attribute__((target("avx2"))) int near_edges_avx2(const double* up, const double* depth, const double* below,
                                                    int last, uint8_t* near_edge) {
    int col = 1;
    for (; col + 4 <= last; col += 4) {
        const __m256d z = _mm256_loadu_pd(depth + col);
        const __m256d jump = _mm256_add_pd(_mm256_set1_pd(2.0), _mm256_mul_pd(_mm256_set1_pd(0.005), z));
        const int edges = _mm256_movemask_pd(
            _mm256_or_pd(_mm256_or_pd(beyond_jump(depth + col + 1, z, jump), beyond_jump(below + col, z, jump)),
                         _mm256_or_pd(beyond_jump(depth + col - 1, z, jump), beyond_jump(up + col, z, jump))));
        for (int k = 0; k < 4; ++k) near_edge[col + k] = static_cast<uint8_t>(edges >> k & 1);
    }
    return col;
}
#endif

}  // namespace

void Triangulation::Compute(const GeometryBuffers& g, const SensorContext& c, int stride, bool baselines_made) {
#if defined(ONDO_AVX2_LANES)
    const bool avx2 = UseAvx2();
#endif
    version = NewContentVersion();
    baseline.resize(static_cast<size_t>(g.width) * g.height);
    std::vector<std::vector<Mixed>> mixed_rows(g.height);
    const Eigen::Vector3d projector = PartnerInCamera(c);
    const RayTable& rays = *c.rays;
    const int64_t sensor_width = c.camera->width;
#pragma omp parallel
    {
        std::vector<uint8_t> near_edge(g.width);
#pragma omp for schedule(static)
        for (int row = 0; row < g.height; ++row) {
            const float* xy = &rays.xy[(static_cast<size_t>(c.region.y + row * stride) * rays.width + c.region.x) * 2];
            const size_t begin = static_cast<size_t>(row) * g.width;
            const double* depth = &g.depth[begin];
            float* base = &baseline[begin];
            if (!baselines_made) Baselines(depth, xy, 2 * stride, g.width, projector, base);

            // Which pixels have a neighbour across a depth edge: the few that need the
            // mixing below. A neighbour off the frame stands in as the pixel itself, which
            // is no edge.
            const double* up = row > 0 ? depth - g.width : depth;
            const double* below = row + 1 < g.height ? depth + g.width : depth;
            const int last = g.width - 1;
            auto edge_at = [&](int col, double left, double right) {
                const double z = depth[col], jump = depth_jump_mm(z);
                return static_cast<uint8_t>((std::abs(right - z) > jump) | (std::abs(below[col] - z) > jump) |
                                            (std::abs(left - z) > jump) | (std::abs(up[col] - z) > jump));
            };
            int inner = 1;
#if defined(ONDO_AVX2_LANES)
            if (avx2) inner = near_edges_avx2(up, depth, below, last, near_edge.data());
#endif
            for (; inner < last; ++inner) near_edge[inner] = edge_at(inner, depth[inner - 1], depth[inner + 1]);
            near_edge[0] = edge_at(0, depth[0], last > 0 ? depth[1] : depth[0]);
            if (last > 0) near_edge[last] = edge_at(last, depth[last - 1], depth[last]);

            for (int col = 0; col < g.width; ++col) {
                if (!near_edge[col]) continue;
                const size_t i = begin + col;
                const double z = g.depth[i];
                if (!(z > 0)) continue;
                // Mixed pixels: where a depth edge crosses the pixel's footprint, the fringes of
                // both surfaces add up by their shares of the light. The edge lies anywhere
                // between two pixel centres (a fixed draw per pair of pixels): the pixel nearer
                // to it takes in 0.5 - distance of its neighbour's surface. The decoded depth
                // lies between the two; the modulation falls to what two phases out of step
                // leave of the pixel's own.
                const uint64_t pixel =
                    static_cast<uint64_t>(c.region.y + row * stride) * sensor_width + c.region.x + col * stride;
                const double jump = depth_jump_mm(z);
                double share = 0, foreign = 0, foreign_depth = 0;
                auto take = [&](int dr, int dc, bool lower) {
                    const int r = row + dr, k = col + dc;
                    if (r < 0 || k < 0 || r >= g.height || k >= g.width) return;
                    const size_t j = static_cast<size_t>(r) * g.width + k;
                    const double other = g.depth[j];
                    if (!(std::abs(other - z) > jump)) return;
                    const uint64_t first = lower ? pixel : pixel - (dr ? sensor_width * stride : stride);
                    const double from_lower = uniform(mix(first * 2 + (dr != 0)));
                    const double s = lower ? 0.5 - from_lower : from_lower - 0.5;
                    if (s <= 0) return;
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
                if (share <= 0 || !(own_light > 0)) continue;
                const double own = (1.0 - std::min(share, 0.75)) * own_light;
                mixed_rows[row].push_back({static_cast<uint32_t>(i),
                                           static_cast<float>((own * z + foreign_depth) / (own + foreign) - z),
                                           static_cast<float>(std::abs(own - foreign) / own_light)});
            }
        }
    }
    mixed.clear();
    mixed_row_begin.assign(1, 0);
    for (const std::vector<Mixed>& in_row : mixed_rows) {
        mixed.insert(mixed.end(), in_row.begin(), in_row.end());
        mixed_row_begin.push_back(static_cast<uint32_t>(mixed.size()));
    }
}

namespace {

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

struct MeasureTally {
    int64_t valid = 0, saturated = 0, low_contrast = 0;
    double noise_sum = 0;
};

// Where a measurement that fills the response cache puts a row's part of it.
struct KeptRow {
    double *seen, *sigma, *confidence;  // indexed by pixel, as the frame
    std::vector<ResponseCache::Reflected>* reflected;
};

// The reflection bias of the measured lanes where it is not +0.
inline void keep_reflected(const double* bias, int lanes, int measured_lanes, size_t i, const KeptRow& keep) {
    for (int k = 0; k < lanes; ++k) {
        uint64_t bits;
        std::memcpy(&bits, &bias[k], sizeof bits);
        if ((measured_lanes >> k & 1) && bits != 0)
            keep.reflected->push_back({static_cast<uint32_t>(i + k), bias[k]});
    }
}

#if defined(ONDO_AVX2_LANES)
__attribute__((target("avx2"))) inline __m256d set(double x) { return _mm256_set1_pd(x); }
__attribute__((target("avx2"))) inline __m256d widen(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
// Gamma of a linear response: the level clamped to 0..255, as std::min and std::max do it.
__attribute__((target("avx2"))) inline __m256d clamp_level(__m256d level) {
    return _mm256_min_pd(_mm256_max_pd(level, _mm256_setzero_pd()), set(255.0));
}

ONDO_WIDE int depth_draws_wide(uint64_t frame, uint64_t row_pixel, int64_t step, int width, int64_t outlier_below,
                               double* noise, uint8_t* outliers) {
    const __m512i below = _mm512_set1_epi64(outlier_below);
    KeyedPixels keyed(row_pixel, step);
    int col = 0;
    for (; col + 8 <= width; col += 8, keyed.Next()) {
        _mm512_storeu_pd(noise + col, gaussian_wide(frame, keyed.products, kDepthNoise));
        const __mmask8 outlier =
            _mm512_cmpgt_epi64_mask(below, srli_wide(draw_bits_wide(frame, keyed.products, kOutlier), 11));
        outliers[col / 4] = outlier & 0xf;
        outliers[col / 4 + 1] = outlier >> 4;
    }
    return col;
}

// A row's depth noise and outlier draws ahead of its measurement, four pixels at a time
// (eight with `wide`): `noise` gets each pixel's Gaussian, `outliers` a nibble per four
// pixels with a bit set where uniform(key(pixel, kOutlier)) < outlier_rate. Returns how
// many pixels it drew.
__attribute__((target("avx2"))) int depth_draws(uint64_t frame, uint64_t row_pixel, int64_t step, int width,
                                                int64_t outlier_below, bool wide, double* noise, uint8_t* outliers) {
    const __m256i offsets = _mm256_setr_epi64x(0, step, 2 * step, 3 * step), below = _mm256_set1_epi64x(outlier_below);
    int col = wide ? depth_draws_wide(frame, row_pixel, step, width, outlier_below, noise, outliers) : 0;
    for (; col + 4 <= width; col += 4) {
        const __m256i pixels = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<int64_t>(row_pixel + col * step)), offsets);
        _mm256_storeu_pd(noise + col, gaussian_lanes(frame, pixels, kDepthNoise));
        outliers[col / 4] = static_cast<uint8_t>(_mm256_movemask_pd(_mm256_castsi256_pd(
            _mm256_cmpgt_epi64(below, _mm256_srli_epi64(draw_bits_lanes(frame, pixels, kOutlier), 11)))));
    }
    return col;
}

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
    outliers &= measured_lanes;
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
    const __m256d in_view = _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(z, set(m.near), _CMP_GE_OQ),
                                                        _mm256_cmp_pd(z, set(m.far), _CMP_LE_OQ)),
                                          _mm256_cmp_pd(light, _mm256_setzero_pd(), _CMP_NLE_UQ));
    const int in_view_lanes = _mm256_movemask_pd(in_view);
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
    __m256d contrast = set(-1.0), phase_px = _mm256_setzero_pd(), unsaturated = _mm256_setzero_pd();
    for (int s = 0; s < m.shot_count; ++s) {
        const Shot& shot = m.shots[s];
        const __m256d brightness = set(shot.brightness), scale = set(shot.scale);
        const __m256d lit = _mm256_mul_pd(brightness, light);
        const __m256d high = _mm256_mul_pd(
            scale,
            _mm256_add_pd(m.channel < 0 ? _mm256_mul_pd(albedo, _mm256_add_pd(ambient, lit))
                                     : _mm256_add_pd(_mm256_mul_pd(albedo, ambient), _mm256_mul_pd(lit_albedo, lit)),
                       _mm256_mul_pd(gloss, brightness)));
        const __m256d usable = _mm256_cmp_pd(high, set(255.0), _CMP_NGE_UQ);
        unsaturated = _mm256_or_pd(unsaturated, usable);
        const __m256d low = _mm256_mul_pd(_mm256_mul_pd(scale, albedo), ambient);
        const __m256d shot_contrast = _mm256_sub_pd(clamp_level(high), clamp_level(low));
        const __m256d better = _mm256_and_pd(usable, _mm256_cmp_pd(shot_contrast, contrast, _CMP_GT_OQ));
        contrast = _mm256_blendv_pd(contrast, shot_contrast, better);
        phase_px = _mm256_blendv_pd(phase_px, set(m.phase_noise[s]), better);
    }
    const __m256d lit_surface = _mm256_and_pd(in_view, unsaturated);
    tally.saturated += __builtin_popcount(in_view_lanes & ~_mm256_movemask_pd(unsaturated));
    const __m256d seen = _mm256_add_pd(z, widen(shift));
    contrast = _mm256_mul_pd(contrast, widen(modulation));
    const __m256d contrasted = _mm256_and_pd(lit_surface, _mm256_cmp_pd(contrast, set(m.threshold), _CMP_NLT_UQ));
    tally.low_contrast += __builtin_popcount(_mm256_movemask_pd(lit_surface) & ~_mm256_movemask_pd(contrasted));
    const __m256d cos_view = widen(&g.cos_view[i]), base = widen(baseline + i);
    const __m256d measured_mask =
        _mm256_and_pd(_mm256_and_pd(contrasted, _mm256_cmp_pd(cos_view, set(m.steepest_cos), _CMP_NLT_UQ)),
                      _mm256_cmp_pd(base, set(1e-6), _CMP_GT_OQ));
    const int measured_lanes = _mm256_movemask_pd(measured_mask);

    const __m256d at_least_one = _mm256_blendv_pd(contrast, set(1.0), _mm256_cmp_pd(contrast, set(1.0), _CMP_LT_OQ));
    const __m256d factor = _mm256_sqrt_pd(_mm256_div_pd(set(kReferenceContrast), at_least_one));
    const __m256d sigma = _mm256_mul_pd(
        set(m.noise), _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(seen, seen), _mm256_mul_pd(phase_px, factor)),
                                    _mm256_mul_pd(set(m.focal), base)));
    const __m256d diffuse = _mm256_mul_pd(lit_albedo, light);
    const __m128i gloss_bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&g.gloss[i]));
    // Most surfaces have no gloss: +0 over a positive sum is +0, so the divide is skipped.
    const __m256d reflection =
        _mm_testz_si128(gloss_bits, gloss_bits) &&
                _mm256_movemask_pd(_mm256_cmp_pd(diffuse, _mm256_setzero_pd(), _CMP_GE_OQ)) == 0xf
            ? _mm256_setzero_pd()
            : _mm256_div_pd(gloss, _mm256_add_pd(_mm256_add_pd(diffuse, gloss), set(1e-12)));
    const __m256d bias = _mm256_mul_pd(set(m.reflection_bias), reflection);
    const __m256d measured = _mm256_add_pd(_mm256_add_pd(seen, _mm256_mul_pd(sigma, _mm256_loadu_pd(noise))), bias);
    const __m256d confidence =
        _mm256_mul_pd(_mm256_div_pd(contrast, _mm256_add_pd(contrast, set(25.0))),
                      _mm256_add_pd(set(0.3), _mm256_mul_pd(set(0.7), cos_view)));
    _mm256_storeu_pd(&f.depth[i], _mm256_blendv_pd(set(NAN), measured, measured_mask));
    _mm256_storeu_pd(&f.confidence[i], _mm256_and_pd(measured_mask, confidence));
    _mm_storeu_ps(&f.reflection[i],
                  _mm256_cvtpd_ps(_mm256_and_pd(measured_mask, _mm256_mul_pd(set(100.0), reflection))));
    if (keep) {
        _mm256_storeu_pd(keep->seen + i, _mm256_blendv_pd(set(NAN), seen, measured_mask));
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

ONDO_WIDE inline __m512d set_wide(double x) { return _mm512_set1_pd(x); }
ONDO_WIDE inline __m512d widen_wide(const float* p) { return _mm512_cvtps_pd(_mm256_loadu_ps(p)); }
ONDO_WIDE inline __m512d clamp_level_wide(__m512d level) {
    return _mm512_min_pd(_mm512_max_pd(level, _mm512_setzero_pd()), set_wide(255.0));
}

// measure_quad in eight lanes: the same operations, so the same bits and counts.
ONDO_WIDE void measure_oct(const MeasureSetup& m, const GeometryBuffers& g, const float* baseline, size_t i,
                           uint64_t pixel, int64_t step, const FrameKeys& key, const double* noise, int outliers,
                           const float* shift, const float* modulation, DepthFrame& f, MeasureTally& tally,
                           const KeptRow* keep) {
    const __m512d z = _mm512_loadu_pd(&g.depth[i]);
    const __m512d light = widen_wide(&g.light[i]);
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
        keep_reflected(&bias, 1, 1, i, *keep);
    }
    ++tally.valid;
    tally.noise_sum += sigma;
}

#if defined(ONDO_AVX2_LANES)
// measure_oct's depth and confidence from the response cache, eight pixels at a time, for
// the pixels with reflection bias +0: (seen + sigma * noise) + 0, NaN where nothing is
// measured; the confidence only where `confidence_out` is given. Returns how many it made.
ONDO_WIDE int measure_again_wide(const double* seen, const double* sigma, const double* confidence,
                                 const double* noise, int drawn, double* depth, double* confidence_out) {
    int col = 0;
    for (; col + 8 <= drawn; col += 8) {
        const __m512d at = _mm512_loadu_pd(seen + col);
        const __m512d measured = _mm512_add_pd(
            _mm512_add_pd(at, _mm512_mul_pd(_mm512_loadu_pd(sigma + col), _mm512_loadu_pd(noise + col))),
            _mm512_setzero_pd());
        _mm512_storeu_pd(depth + col,
                         _mm512_mask_blend_pd(_mm512_cmp_pd_mask(at, at, _CMP_ORD_Q), set_wide(NAN), measured));
        if (confidence_out) _mm512_storeu_pd(confidence_out + col, _mm512_loadu_pd(confidence + col));
    }
    return col;
}

// A row measured from the response cache: the random draws are all that is made again,
// and every value is the one the full measurement gives. `noise` and `outliers` hold the
// row's first `drawn` draws, as depth_draws makes them. The row's depth goes to `depth`,
// its confidence to `confidence` unless that is null.
void measure_row_again(const ResponseCache& r, const MeasureSetup& m, const FrameKeys& key, size_t row_first,
                       int width, uint64_t row_pixel, int64_t step, const double* noise, const uint8_t* outliers,
                       int drawn, int row, double* depth, double* confidence) {
    const double* seen = &r.seen[row_first];
    const double* sigma = &r.sigma[row_first];
    auto noise_at = [&](int col) {
        return col < drawn ? noise[col] : gaussian(key(row_pixel + static_cast<uint64_t>(col) * step, kDepthNoise));
    };
    int col = measure_again_wide(seen, sigma, &r.confidence[row_first], noise, drawn, depth, confidence);
    for (; col < width; ++col) {
        depth[col] = std::isnan(seen[col]) ? NAN : seen[col] + sigma[col] * noise_at(col) + 0.0;
        if (confidence) confidence[col] = r.confidence[row_first + col];
    }
    for (const ResponseCache::Reflected& at : r.reflected[row]) {
        const int c = static_cast<int>(at.pixel - row_first);
        depth[c] = seen[c] + sigma[c] * noise_at(c) + at.bias;
    }
    auto add_outlier = [&](int c) {
        if (std::isnan(seen[c])) return;
        const uint64_t p = row_pixel + static_cast<uint64_t>(c) * step;
        const double size = 4.0 + 20.0 * uniform(key(p, kOutlierSize));
        depth[c] += (p & 1) ? size : -size;
    };
    for (int quad = 0; quad < drawn / 4; ++quad)
        for (int k = 0; outliers[quad] >> k; ++k)
            if (outliers[quad] >> k & 1) add_outlier(quad * 4 + k);
    for (int c = drawn; c < width; ++c)
        if (uniform(key(row_pixel + static_cast<uint64_t>(c) * step, kOutlier)) < m.outlier_rate) add_outlier(c);
}
#endif

// What a measurement's response depends on, beside the draws: the geometry and its
// triangulation (by version), the region and the setup.
std::vector<uint64_t> response_key(const MeasureSetup& m, const GeometryBuffers& g, const Triangulation& t,
                                   const SensorContext& c) {
    auto bits = [](double x) {
        uint64_t b;
        std::memcpy(&b, &x, sizeof b);
        return b;
    };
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

MeasureSetup setup_of(const GeometryBuffers& g, const Options& o, const SensorContext& c) {
    MeasureSetup m;
    m.shot_count = shots_of(o, m.shots);
    m.gamma = Gamma{1.0 / o.gamma_3d};
    m.near = c.device->info.workingdist_near_mm;
    m.far = c.device->info.workingdist_far_mm;
    m.ambient = CurrentScene()->ambient;
    m.channel = g.colour.empty() ? -1 : light_channel(o);
    const bool robust = o.capture_mode == Ondo::CaptureMode_Robust;
    m.threshold = o.light_contrast_threshold * (robust ? 0.5 : 1.0);
    m.reflection_bias = kReflectionBiasMm * (o.capture_mode == Ondo::CaptureMode_AntiInterReflection ? 0.2 : 1.0);
    m.steepest_cos = o.phase_filter_range > 0 ? std::cos((90.0 - o.phase_filter_range) * M_PI / 180.0) : -1.0;
    m.noise = NoiseScale();
    m.outlier_rate = kOutlierRate * m.noise;
    m.outlier_below = uniform_threshold(m.outlier_rate);
    for (int s = 0; s < m.shot_count; ++s)
        m.phase_noise[s] = shot_phase_noise_px(c.device->projector.phase_noise_px, m.shots[s].scans, o.capture_mode);
    m.focal = c.camera->fx;
    return m;
}

}  // namespace

MeasureCounts MeasureDepth(const GeometryBuffers& g, const Triangulation& triangulation, const Options& o,
                           const SensorContext& c, int stride, DepthFrame& f) {
    f.Resize(g.width, g.height);
    const MeasureSetup m = setup_of(g, o, c);
    const int64_t sensor_width = c.camera->width;
    const FrameKeys key(c);
#if defined(ONDO_AVX2_LANES)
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
        cache.repeats = cache.last_key == key_now ? cache.repeats + 1 : 0;
        fill_cache = !use_cache && cache.repeats >= 2;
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
        return cache.counts;
    }
#endif
    cache.held = false;
    if (fill_cache) {
        const size_t n = static_cast<size_t>(counts.pixels);
        for (PointValues* values : {&cache.seen, &cache.sigma, &cache.confidence}) {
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
            tally.noise_sum = 0;
            const Triangulation::Mixed* next_mixed = triangulation.mixed.data() + triangulation.mixed_row_begin[row];
            const Triangulation::Mixed* const row_mixed_end =
                triangulation.mixed.data() + triangulation.mixed_row_begin[row + 1];
            const size_t row_first = static_cast<size_t>(row) * g.width;
            const uint64_t row_pixel = static_cast<uint64_t>(c.region.y + row * stride) * sensor_width + c.region.x;
            KeptRow kept_row{};
            const KeptRow* keep = nullptr;
            if (fill_cache) {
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
                    const int width = wide && col + 8 <= drawn ? 8 : 4;
                    float shift[8] = {0, 0, 0, 0, 0, 0, 0, 0}, modulation[8] = {1, 1, 1, 1, 1, 1, 1, 1};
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
            for (; col < g.width; ++col) {
                const size_t i = row_first + col;
                const Triangulation::Mixed* mixed = nullptr;
                if (next_mixed != row_mixed_end && next_mixed->pixel == i) mixed = next_mixed++;
                measure_pixel(m, g, triangulation.baseline.data(), i, row_pixel + static_cast<uint64_t>(col) * stride, key,
                              mixed, f, tally, keep);
            }
            row_noise[row] = tally.noise_sum;
        }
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
        cache.key = cache.last_key;
        cache.counts = counts;
        cache.held = true;
    }
    return counts;
}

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

double Render2D(const GeometryBuffers& g, const Options& o, const SensorContext& c, const float balance[3],
                int stride, uint8_t* pixels, int64_t* saturated_out) {
    const double scale = exposure_scale(o.exposure_time_2d_ms, o.gain_2d_db);
    // Shot noise grows with the signal, read noise does not; the gain amplifies both.
    const double gain = std::pow(10.0, o.gain_2d_db / 20.0), noise = NoiseScale();
    const double shot_variance_per_level = noise * noise * gain * kLevelsPerElectron;
    const double read_variance = noise * noise * gain * gain * kReadNoiseLevels * kReadNoiseLevels;
    const double flood = o.projector_lights_2d ? 0.6 * o.brightness_2d / 240.0 : 0.0;
    const Gamma gamma{1.0 / o.gamma_2d};
    const double ambient = CurrentScene()->ambient;
    const bool colour = c.camera->colour;
    const int channel = g.colour.empty() ? -1 : light_channel(o);
    const int channels = colour ? 3 : 1;
    const int64_t sensor_width = c.camera->width;
    const FrameKeys key(c);
    const bool plain_mono = !colour && channel < 0 && gamma.inverse == 1.0;
#if defined(ONDO_AVX2_LANES)
    const bool quad = UseAvx2(), wide = UseAvx512();
    const bool linear_mono = !colour && gamma.inverse == 1.0;
    const MonoExposure exposure{scale, flood, ambient, read_variance, shot_variance_per_level, channel};
#endif
    // Integer levels add up exactly, in any order.
    int64_t sum = 0, saturated = 0;
#pragma omp parallel reduction(+ : sum, saturated)
    {
        // A row's noise draws first, in a loop of independent hashes the processor overlaps.
        std::vector<double> draws(static_cast<size_t>(g.width) * channels);
#pragma omp for schedule(dynamic, 8)
        for (int row = 0; row < g.height; ++row) {
            const uint64_t row_pixel = static_cast<uint64_t>(c.region.y + row * stride) * sensor_width + c.region.x;
            int drawn = 0;
#if defined(ONDO_AVX2_LANES)
            if (channels == 1 && quad) drawn = mono_draws(key.frame(), row_pixel, stride, g.width, wide, draws.data());
#endif
            for (int col = drawn; col < g.width; ++col)
                for (int ch = 0; ch < channels; ++ch)
                    draws[static_cast<size_t>(col) * channels + ch] =
                        gaussian(key((row_pixel + static_cast<uint64_t>(col) * stride) * 3 + ch, kImageNoise));
            int col = 0;
#if defined(ONDO_AVX2_LANES)
            if (linear_mono && quad) {
                const size_t first = static_cast<size_t>(row) * g.width;
                col = mono_row(exposure, &g.light[first], &g.gloss[first], &g.albedo[first],
                               channel < 0 ? nullptr : &g.colour[first * 3], draws.data(), g.width, wide, pixels + first,
                               sum, saturated);
            }
#endif
#if defined(__SSE2__)
            // A mono image in white light and a linear response, two pixels at a time: the
            // same operations as below, lane by lane.
            if (plain_mono) {
                const size_t first = static_cast<size_t>(row) * g.width;
                const __m128d zero = _mm_setzero_pd(), full = _mm_set1_pd(255.0), half = _mm_set1_pd(0.5);
                const __m128d one = _mm_set1_pd(1.0), flood2 = _mm_set1_pd(flood), ambient2 = _mm_set1_pd(ambient);
                const __m128d scale2 = _mm_set1_pd(scale), read2 = _mm_set1_pd(read_variance);
                const __m128d shot2 = _mm_set1_pd(shot_variance_per_level);
                auto two = [](const float* p) {
                    return _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p))));
                };
                for (; col + 2 <= g.width; col += 2) {
                    const size_t i = first + col;
                    const __m128d lit = _mm_mul_pd(flood2, two(&g.light[i]));
                    const __m128d shine = _mm_mul_pd(flood2, two(&g.gloss[i]));
                    const __m128d signal =
                        _mm_mul_pd(scale2, _mm_add_pd(_mm_mul_pd(two(&g.albedo[i]), _mm_add_pd(ambient2, lit)), shine));
                    const __m128d spread = _mm_sqrt_pd(_mm_add_pd(read2, _mm_mul_pd(shot2, signal)));
                    __m128d level = _mm_add_pd(signal, _mm_mul_pd(spread, _mm_loadu_pd(&draws[col])));
                    level = _mm_min_pd(_mm_max_pd(level, zero), full);
                    const __m128i whole = _mm_cvttpd_epi32(level);
                    const __m128d down = _mm_cvtepi32_pd(whole);
                    const __m128d value = _mm_add_pd(down, _mm_and_pd(_mm_cmpge_pd(_mm_sub_pd(level, down), half), one));
                    const int a = _mm_cvtsd_si32(value), b = _mm_cvtsd_si32(_mm_unpackhi_pd(value, value));
                    pixels[i] = static_cast<uint8_t>(a);
                    pixels[i + 1] = static_cast<uint8_t>(b);
                    sum += a + b;
                    saturated += (a == 255) + (b == 255);
                }
            }
#endif
            for (; col < g.width; ++col) {
                const size_t i = static_cast<size_t>(row) * g.width + col;
                const double lit = flood * g.light[i];
                const double shine = flood * g.gloss[i];
                for (int ch = 0; ch < channels; ++ch) {
                    // BGR8 stores blue first; the reflectance and balance are red, green, blue.
                    const int rgb = colour ? 2 - ch : 0;
                    const double reflectance = colour ? g.colour[i * 3 + rgb] * balance[rgb] : g.albedo[i];
                    double signal;
                    if (channel < 0) {
                        signal = scale * (reflectance * (ambient + lit) + shine);
                    } else if (colour) {  // the light adds to its own channel only
                        signal = scale * (reflectance * ambient + (rgb == channel ? reflectance * lit + shine : 0.0));
                    } else {
                        signal = scale * (reflectance * ambient + g.colour[i * 3 + channel] * lit + shine);
                    }
                    const double level = signal + std::sqrt(read_variance + shot_variance_per_level * signal) *
                                                      draws[static_cast<size_t>(col) * channels + ch];
                    const double value = round_level(gamma(level));
                    const uint8_t byte = static_cast<uint8_t>(std::min(255.0, std::max(0.0, value)));
                    pixels[i * channels + ch] = byte;
                    sum += byte;
                    saturated += byte == 255;
                }
            }
        }
    }
    if (saturated_out) *saturated_out = saturated;
    const double count = static_cast<double>(g.width) * g.height * channels;
    return count > 0 ? static_cast<double>(sum) / count : 0.0;
}

namespace {

#if defined(__SSE2__)
// A row's points two pixels at a time, as the loop of MakePoints makes them one by one:
// the same products, and NaN (the same NaN) where there is no depth. The points are
// streamed past the caches where they start on 16 bytes: a capture writes tens of
// megabytes of them that nothing reads soon. With `final_depth`, the row's depth and
// confidence as they end up are stored there too, in the same pass (not streamed: that
// measured slower). Returns how many pixels it made.
int point_pairs(double* depth, double* confidence, const float* xy, int width, bool truncate_now, double z_min,
                double z_max, double* points, double* final_depth, double* final_confidence) {
    const bool stream = reinterpret_cast<uintptr_t>(points) % 16 == 0;
    const __m128d missing = _mm_set1_pd(NAN), low = _mm_set1_pd(z_min), high = _mm_set1_pd(z_max);
    int u = 0;
    for (; u + 2 <= width; u += 2) {
        const __m128d z = _mm_loadu_pd(depth + u);
        __m128d keep = _mm_cmpord_pd(z, z);
        if (truncate_now) {
            const __m128d inside = _mm_and_pd(_mm_cmpge_pd(z, low), _mm_cmple_pd(z, high));
            const __m128d cut = _mm_andnot_pd(inside, keep);
            const int cuts = _mm_movemask_pd(cut);
            for (int k = 0; k < 2; ++k)
                if (cuts >> k & 1) {
                    depth[u + k] = NAN;
                    confidence[u + k] = 0;
                }
            keep = _mm_and_pd(keep, inside);
            if (final_depth) {
                const __m128d z_final = _mm_or_pd(_mm_and_pd(cut, missing), _mm_andnot_pd(cut, z));
                const __m128d c_final = _mm_andnot_pd(cut, _mm_loadu_pd(confidence + u));
                _mm_storeu_pd(final_depth + u, z_final);
                _mm_storeu_pd(final_confidence + u, c_final);
            }
        }
        // A finite ray times the NaN gives that NaN.
        const __m128d kept = _mm_or_pd(_mm_and_pd(keep, z), _mm_andnot_pd(keep, missing));
        const __m128 rays = _mm_loadu_ps(xy + 2 * u);
        const __m128d first = _mm_mul_pd(_mm_cvtps_pd(rays), _mm_unpacklo_pd(kept, kept));
        const __m128d second = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(rays, rays)), _mm_unpackhi_pd(kept, kept));
        double* p = points + 3 * static_cast<size_t>(u);
        const __m128d middle = _mm_shuffle_pd(kept, second, 0), last = _mm_shuffle_pd(second, kept, 3);
        if (stream) {
            _mm_stream_pd(p, first);
            _mm_stream_pd(p + 2, middle);
            _mm_stream_pd(p + 4, last);
        } else {
            _mm_storeu_pd(p, first);
            _mm_storeu_pd(p + 2, middle);
            _mm_storeu_pd(p + 4, last);
        }
    }
    if (stream) _mm_sfence();
    return u;
}
#endif

#if defined(ONDO_AVX2_LANES)
// point_pairs eight pixels at a time, the points streamed a cache line at a time: `points`
// must start on 64 bytes. The same products, NaNs and truncation.
ONDO_WIDE int point_octs(double* depth, double* confidence, const float* xy, int width, bool truncate_now,
                         double z_min, double z_max, double* points, double* final_depth, double* final_confidence) {
    const __m512d missing = _mm512_set1_pd(NAN), low = _mm512_set1_pd(z_min), high = _mm512_set1_pd(z_max);
    // Each z twice, beside its ray's x and y; then x y z of pixels 0-7 in three lines, from
    // the products of pixels 0-3 (or 4-7) and the z (indices 8 and up).
    const __m512i twice_first = _mm512_setr_epi64(0, 0, 1, 1, 2, 2, 3, 3);
    const __m512i twice_last = _mm512_setr_epi64(4, 4, 5, 5, 6, 6, 7, 7);
    const __m512i line0 = _mm512_setr_epi64(0, 1, 8, 2, 3, 9, 4, 5);
    const __m512i line1_first = _mm512_setr_epi64(10, 6, 7, 11, 0, 0, 12, 0);
    const __m512i line1_last = _mm512_setr_epi64(0, 0, 0, 0, 0, 1, 0, 2);
    const __m512i line2 = _mm512_setr_epi64(3, 13, 4, 5, 14, 6, 7, 15);
    int u = 0;
    for (; u + 8 <= width; u += 8) {
        const __m512d z = _mm512_loadu_pd(depth + u);
        __mmask8 keep = _mm512_cmp_pd_mask(z, z, _CMP_ORD_Q);
        if (truncate_now) {
            const __mmask8 inside =
                _mm512_cmp_pd_mask(z, low, _CMP_GE_OQ) & _mm512_cmp_pd_mask(z, high, _CMP_LE_OQ);
            const __mmask8 cut = keep & ~inside;
            const __m512d c = _mm512_loadu_pd(confidence + u);
            if (cut) {
                _mm512_mask_storeu_pd(depth + u, cut, missing);
                _mm512_mask_storeu_pd(confidence + u, cut, _mm512_setzero_pd());
            }
            keep &= inside;
            if (final_depth) {
                _mm512_storeu_pd(final_depth + u, _mm512_mask_blend_pd(cut, z, missing));
                _mm512_storeu_pd(final_confidence + u, _mm512_maskz_mov_pd(static_cast<__mmask8>(~cut), c));
            }
        }
        const __m512d kept = _mm512_mask_blend_pd(keep, missing, z);
        const __m512 rays = _mm512_loadu_ps(xy + 2 * u);
        const __m512d first = _mm512_mul_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(rays)),
                                            _mm512_permutexvar_pd(twice_first, kept));
        const __m512d last = _mm512_mul_pd(
            _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(rays), 1))),
            _mm512_permutexvar_pd(twice_last, kept));
        double* p = points + 3 * static_cast<size_t>(u);
        _mm512_stream_pd(p, _mm512_permutex2var_pd(first, line0, kept));
        _mm512_stream_pd(p + 8, _mm512_mask_permutexvar_pd(_mm512_permutex2var_pd(first, line1_first, kept), 0xb0,
                                                           line1_last, last));
        _mm512_stream_pd(p + 16, _mm512_permutex2var_pd(last, line2, kept));
    }
    _mm_sfence();
    return u;
}

// x, y and z of the eight points from `p` on (24 doubles).
ONDO_WIDE inline void load_points_wide(const double* p, __m512d& x, __m512d& y, __m512d& z) {
    const __m512d a = _mm512_loadu_pd(p), b = _mm512_loadu_pd(p + 8), c = _mm512_loadu_pd(p + 16);
    // Indices 0-7 pick from a, 8-15 from b; the last lanes are then taken from c.
    x = _mm512_mask_permutexvar_pd(_mm512_permutex2var_pd(a, _mm512_setr_epi64(0, 3, 6, 9, 12, 15, 0, 0), b), 0xc0,
                                   _mm512_setr_epi64(0, 0, 0, 0, 0, 0, 2, 5), c);
    y = _mm512_mask_permutexvar_pd(_mm512_permutex2var_pd(a, _mm512_setr_epi64(1, 4, 7, 10, 13, 0, 0, 0), b), 0xe0,
                                   _mm512_setr_epi64(0, 0, 0, 0, 0, 0, 3, 6), c);
    z = _mm512_mask_permutexvar_pd(_mm512_permutex2var_pd(a, _mm512_setr_epi64(2, 5, 8, 11, 14, 0, 0, 0), b), 0xe0,
                                   _mm512_setr_epi64(0, 0, 0, 0, 0, 1, 4, 7), c);
}

// The difference of the points `offset` pixels after and before pixel i, and the lanes
// where both are there.
ONDO_WIDE inline __mmask8 difference_wide(const double* points, ptrdiff_t i, ptrdiff_t offset, __m512d& dx,
                                          __m512d& dy, __m512d& dz) {
    __m512d ax, ay, az, bx, by, bz;
    load_points_wide(points + (i + offset) * 3, ax, ay, az);
    load_points_wide(points + (i - offset) * 3, bx, by, bz);
    dx = _mm512_sub_pd(ax, bx);
    dy = _mm512_sub_pd(ay, by);
    dz = _mm512_sub_pd(az, bz);
    return _mm512_cmp_pd_mask(az, az, _CMP_ORD_Q) & _mm512_cmp_pd_mask(bz, bz, _CMP_ORD_Q);
}

// Normals of eight pixels of a row from `i` on, for the pixels whose four neighbours at the
// radius hold points: the differences, cross product, length and division of the one-pixel
// loop, in its order. Returns the lanes it wrote; the others are left to that loop.
ONDO_WIDE __mmask8 normals_oct(const double* points, int w, int r, size_t i, double* normals) {
    __m512d cx, cy, cz, ux, uy, uz, vx, vy, vz;
    load_points_wide(points + i * 3, cx, cy, cz);
    const auto at = static_cast<ptrdiff_t>(i);
    const __mmask8 found = _mm512_cmp_pd_mask(cz, cz, _CMP_ORD_Q) & difference_wide(points, at, r, ux, uy, uz) &
                           difference_wide(points, at, static_cast<ptrdiff_t>(r) * w, vx, vy, vz);
    if (!found) return 0;
    const __m512d nx = _mm512_sub_pd(_mm512_mul_pd(uy, vz), _mm512_mul_pd(uz, vy));
    const __m512d ny = _mm512_sub_pd(_mm512_mul_pd(uz, vx), _mm512_mul_pd(ux, vz));
    const __m512d nz = _mm512_sub_pd(_mm512_mul_pd(ux, vy), _mm512_mul_pd(uy, vx));
    const __m512d length = _mm512_sqrt_pd(
        _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(nx, nx), _mm512_mul_pd(ny, ny)), _mm512_mul_pd(nz, nz)));
    const __m512d missing = _mm512_set1_pd(NAN);
    const __mmask8 some = _mm512_cmp_pd_mask(length, _mm512_setzero_pd(), _CMP_GT_OQ);
    __m512d mx = _mm512_mask_div_pd(missing, some, nx, length), my = _mm512_mask_div_pd(missing, some, ny, length),
            mz = _mm512_mask_div_pd(missing, some, nz, length);
    // Facing the camera.
    const __m512d facing =
        _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(mx, cx), _mm512_mul_pd(my, cy)), _mm512_mul_pd(mz, cz));
    const __mmask8 away = _mm512_cmp_pd_mask(facing, _mm512_setzero_pd(), _CMP_GT_OQ);
    const __m512d sign = _mm512_set1_pd(-0.0);
    mx = _mm512_mask_xor_pd(mx, away, mx, sign);
    my = _mm512_mask_xor_pd(my, away, my, sign);
    mz = _mm512_mask_xor_pd(mz, away, mz, sign);
    // Interleaved again, as point_octs writes points.
    const __m512i line0 = _mm512_setr_epi64(0, 8, 0, 1, 9, 0, 2, 10);
    const __m512i line1 = _mm512_setr_epi64(0, 3, 11, 0, 4, 12, 0, 5);
    const __m512i line2 = _mm512_setr_epi64(13, 0, 6, 14, 0, 7, 15, 0);
    double* n = normals + i * 3;
    alignas(64) double lines[24];
    // All eight lanes straight to the normals, or the found ones through `lines`.
    double* out = found == 0xff ? n : lines;
    _mm512_storeu_pd(out, _mm512_mask_permutexvar_pd(_mm512_permutex2var_pd(mx, line0, my), 0x24,
                                                    _mm512_setr_epi64(0, 0, 0, 0, 0, 1, 0, 0), mz));
    _mm512_storeu_pd(out + 8, _mm512_mask_permutexvar_pd(_mm512_permutex2var_pd(mx, line1, my), 0x49,
                                                        _mm512_setr_epi64(2, 0, 0, 3, 0, 0, 4, 0), mz));
    _mm512_storeu_pd(out + 16, _mm512_mask_permutexvar_pd(_mm512_permutex2var_pd(mx, line2, my), 0x92,
                                                         _mm512_setr_epi64(0, 5, 0, 0, 6, 0, 0, 7), mz));
    if (out == lines)
        for (int lane = 0; lane < 8; ++lane)
            if (found >> lane & 1) std::memcpy(n + 3 * lane, lines + 3 * lane, 3 * sizeof(double));
    return found;
}
#endif

// The rays of row v of `region`, x/z and y/z of each pixel.
const float* row_rays(const RayTable& rays, const Ondo::ROI& region, int v) {
    return &rays.xy[(static_cast<size_t>(region.y + v) * rays.width + region.x) * 2];
}

// A row's points from its depth, truncated as they are made with `truncate_now` (the
// depth and confidence of the points cut go too); with `final_depth` and
// `final_confidence`, the row's depth and confidence as they end up are written there.
void points_row(double* depth, double* confidence, const float* xy, int w, bool truncate_now, const Options& o,
                double* points, double* final_depth, double* final_confidence) {
    const bool write_final = final_depth != nullptr;
    auto pixel = [&](int u) {
        const double z = depth[u];
        double* p = points + static_cast<size_t>(u) * 3;
        if (!valid(z)) {
            p[0] = p[1] = p[2] = NAN;
        } else if (truncate_now && !(z >= o.truncate_z_min_mm && z <= o.truncate_z_max_mm)) {
            p[0] = p[1] = p[2] = NAN;
            depth[u] = NAN;
            confidence[u] = 0;
        } else {
            p[0] = xy[2 * u] * z;
            p[1] = xy[2 * u + 1] * z;
            p[2] = z;
        }
        if (write_final) {
            final_depth[u] = depth[u];
            final_confidence[u] = confidence[u];
        }
    };
    // The lanes' loops from pixel u on, each returning how many pixels it made.
    auto lanes = [&](auto loop, int u) {
        return loop(depth + u, confidence + u, xy + 2 * u, w - u, truncate_now, o.truncate_z_min_mm,
                    o.truncate_z_max_mm, points + static_cast<size_t>(u) * 3, write_final ? final_depth + u : nullptr,
                    write_final ? final_confidence + u : nullptr);
    };
    int u = 0;
#if defined(ONDO_AVX2_LANES)
    if (UseAvx512()) {
        // One by one until the points start on a cache line.
        int lead = 0;
        while (lead < 8 && reinterpret_cast<uintptr_t>(points + lead * 3) % 64 != 0) ++lead;
        if (lead < 8) {
            for (; u < lead && u < w; ++u) pixel(u);
            u += lanes(point_octs, u);
        }
    }
#endif
#if defined(__SSE2__)
    u += lanes(point_pairs, u);
#endif
    for (; u < w; ++u) pixel(u);
}

}  // namespace

bool MakePoints(DepthFrame& f, const RayTable& rays, const SensorContext& c, const Options& o,
                const Pose& output_from_camera, double* points, double* normals, double* final_depth,
                double* final_confidence) {
    const int w = f.width, h = f.height;
    const Eigen::Matrix3d rotation = output_from_camera.block<3, 3>(0, 0);
    const Eigen::Vector3d translation = output_from_camera.block<3, 1>(0, 3);
    const bool identity = output_from_camera.isIdentity(0);
    // Points that stay where they are and have no normals to wait for are truncated as they
    // are made, saving another pass over the point map.
    const bool truncate_now = identity && !normals;
    // Then the depth and confidence are final once a row's points are made: they are
    // written out in the same pass, rather than copied after it.
    const bool write_final = truncate_now && final_depth && final_confidence;
#if defined(ONDO_AVX2_LANES)
    const bool wide = UseAvx512();
#endif
#pragma omp parallel for schedule(dynamic, 8)
    for (int v = 0; v < h; ++v) {
        const size_t first = static_cast<size_t>(v) * w;
        points_row(&f.depth[first], &f.confidence[first], row_rays(rays, c.region, v), w, truncate_now, o,
                   points + first * 3, write_final ? final_depth + first : nullptr,
                   write_final ? final_confidence + first : nullptr);
    }
    if (normals) {
        const int r = static_cast<int>(o.normal_radius_px);
        auto at = [&](int u, int v) -> const double* {
            if (u < 0 || v < 0 || u >= w || v >= h) return nullptr;
            const double* p = points + (static_cast<size_t>(v) * w + u) * 3;
            return valid(p[2]) ? p : nullptr;
        };
        // Central differences over the radius, falling back to one side at holes and edges.
        auto difference = [&](int u, int v, int du, int dv, Eigen::Vector3d& out) {
            const double* centre = at(u, v);
            for (int step = r; step >= 1; step = step / 2) {
                const double* ahead = at(u + du * step, v + dv * step);
                const double* behind = at(u - du * step, v - dv * step);
                const double* a = ahead ? ahead : centre;
                const double* b = behind ? behind : centre;
                if (a != b) {
                    out = Eigen::Vector3d(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
                    return true;
                }
            }
            return false;
        };
        auto normal_at = [&](int u, int v) {
            double* n = normals + (static_cast<size_t>(v) * w + u) * 3;
            n[0] = n[1] = n[2] = NAN;
            const double* p = at(u, v);
            Eigen::Vector3d along_u, along_v;
            if (!p || !difference(u, v, 1, 0, along_u) || !difference(u, v, 0, 1, along_v)) return;
            Eigen::Vector3d normal = along_u.cross(along_v);
            const double length = normal.norm();
            if (!(length > 0)) return;
            normal /= length;
            if (normal.dot(Eigen::Vector3d(p[0], p[1], p[2])) > 0) normal = -normal;  // face the camera
            n[0] = normal.x();
            n[1] = normal.y();
            n[2] = normal.z();
        };
#pragma omp parallel for schedule(static)
        for (int v = 0; v < h; ++v) {
            int u = 0;
#if defined(ONDO_AVX2_LANES)
            // Where the window lies inside the frame, eight at a time; the lanes the eight-lane
            // loop leaves (a neighbour missing) take the one-pixel loop's fallbacks.
            if (wide && r >= 1 && v >= r && v + r < h)
                for (u = r; u + 8 + r <= w; u += 8) {
                    const __mmask8 done = normals_oct(points, w, r, static_cast<size_t>(v) * w + u, normals);
                    for (int lane = 0; lane < 8; ++lane)
                        if (!(done >> lane & 1)) normal_at(u + lane, v);
                }
#endif
            for (int left = 0; left < std::min(u, r); ++left) normal_at(left, v);
            for (; u < w; ++u) normal_at(u, v);
        }
    }
    if (truncate_now) return write_final;
#pragma omp parallel for schedule(static)
    for (int v = 0; v < h; ++v)
        for (int u = 0; u < w; ++u) {
            const size_t i = static_cast<size_t>(v) * w + u;
            double* p = points + i * 3;
            if (!valid(p[2])) continue;
            if (!identity) {
                const Eigen::Vector3d q = rotation * Eigen::Vector3d(p[0], p[1], p[2]) + translation;
                p[0] = q.x();
                p[1] = q.y();
                p[2] = q.z();
                if (normals) {
                    double* n = normals + i * 3;
                    const Eigen::Vector3d m = rotation * Eigen::Vector3d(n[0], n[1], n[2]);
                    n[0] = m.x();
                    n[1] = m.y();
                    n[2] = m.z();
                }
            }
            if (!(p[2] >= o.truncate_z_min_mm && p[2] <= o.truncate_z_max_mm)) {
                p[0] = p[1] = p[2] = NAN;
                if (normals) normals[i * 3] = normals[i * 3 + 1] = normals[i * 3 + 2] = NAN;
                f.depth[i] = NAN;
                f.confidence[i] = 0;
            }
        }
    return false;
}

bool MeasureFilterAndMakePoints(const GeometryBuffers& g, const Triangulation& triangulation, const Options& o,
                                const SensorContext& c, const RayTable& rays, DepthFrame& f, double* points,
                                double* final_depth, double* final_confidence, double shares[3]) {
#if defined(ONDO_AVX2_LANES)
    if (!UseAvx512() || !final_depth || !final_confidence || !f.response.held) return false;
    if (o.edge_filter_range > 0 || o.reflection_filter_threshold > 0 || o.confidence_threshold > 0) return false;
    const DepthFilters filters = filters_of(o, c);
    if (!filters.bilateral || !filters.removal || filters.smoothing) return false;
    const MeasureSetup m = setup_of(g, o, c);
    if (m.gamma.inverse != 1.0) return false;
    ResponseCache& cache = f.response;
    std::vector<uint64_t> key_now = response_key(m, g, triangulation, c);
    if (cache.key != key_now) return false;
    // Counted as MeasureDepth counts a measurement the cache serves.
    cache.repeats = cache.last_key == key_now ? cache.repeats + 1 : 0;
    cache.last_key = std::move(key_now);

    const int w = g.width;
    const FrameKeys key(c);
    struct Rows {
        const ResponseCache& cache;
        const MeasureSetup& m;
        const FrameKeys& key;
        const SensorContext& c;
        const RayTable& rays;
        const Options& o;
        int w;
        double *points, *final_depth, *final_confidence;
        std::vector<double> noise = std::vector<double>(w), confidence = std::vector<double>(w),
                            kept = std::vector<double>(w);
        std::vector<uint8_t> outliers = std::vector<uint8_t>(w / 4);

        const double* depth_row(int v, double* slot) {
            const size_t first = static_cast<size_t>(v) * w;
            const uint64_t row_pixel = static_cast<uint64_t>(c.region.y + v) * c.camera->width + c.region.x;
            const int drawn =
                depth_draws(key.frame(), row_pixel, 1, w, m.outlier_below, true, noise.data(), outliers.data());
            measure_row_again(cache, m, key, first, w, row_pixel, 1, noise.data(), outliers.data(), drawn, v, slot,
                              nullptr);
            if (!c.drift.None()) ApplyDriftToRow(c.drift, row_rays(rays, c.region, v), w, slot);
            return slot;
        }
        void take(int v, const double* filtered, const uint8_t* remove) {
            const size_t first = static_cast<size_t>(v) * w;
            std::memcpy(confidence.data(), &cache.confidence[first], w * sizeof(double));
            keep_unremoved_row(remove, filtered, w, kept.data(), confidence.data());
            points_row(kept.data(), confidence.data(), row_rays(rays, c.region, v), w, true, o, points + first * 3,
                       final_depth + first, final_confidence + first);
        }
    };
    PassTimes times;
    filter_in_blocks(
        w, g.height, *filters.bilateral, *filters.removal,
        [&] { return Rows{cache, m, key, c, rays, o, w, points, final_depth, final_confidence}; }, &times);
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
    if (count == 0) return;
    const int cell = static_cast<int>(std::lround(distance_mm / (depth_sum / count / camera.fx)));
    if (cell <= 1) return;
    const Pose camera_from_output = output_from_camera.inverse();
    const bool identity = output_from_camera.isIdentity(0);
    // Neighbours on one surface: no further apart in depth than a few pixel spacings (a
    // steep flank) and the noise allow; a step of a few millimetres parts two surfaces.
    const int scans = o.first_scans();
    const double noise_per_mm2 = expected_noise_per_square_mm(c, scans, o.capture_mode);
    auto one_surface = [&](double z, double other) {
        return std::abs(other - z) <= 3 * z / camera.fx + 8 * noise_per_mm2 * z * z;
    };

    struct Kept {
        size_t pixel;
        Eigen::Vector3d point, normal;
        double depth, confidence;
    };
    const int cells_across = (w + cell - 1) / cell, cells_down = (h + cell - 1) / cell;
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
                auto index = [&](int k) { return static_cast<size_t>(top + k / cell_w) * w + left + k % cell_w; };
                std::fill(label.begin(), label.begin() + cell_h * cell_w, 0);
                largest.clear();
                // The cell's surfaces: points joined through neighbours without a depth jump.
                for (int seed = 0; seed < cell_h * cell_w; ++seed) {
                    if (label[seed] || !valid(f.depth[index(seed)])) continue;
                    members.clear();
                    stack.assign(1, seed);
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
                            if (!valid(other) || !one_surface(z, other)) continue;
                            label[j] = 1;
                            stack.push_back(j);
                        }
                    }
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
                const double thickness =
                    std::sqrt(std::max(0.0, Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(covariance,
                                                                                        Eigen::EigenvaluesOnly)
                                                .eigenvalues()(0)));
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
                    for (const int k : largest)
                        if (std::abs(k / cell_w - row) <= 1 && std::abs(k % cell_w - col) <= 1) around.push_back(k);
                    largest.swap(around);
                }
                Eigen::Vector3d point = Eigen::Vector3d::Zero(), normal = Eigen::Vector3d::Zero();
                double confidence = 0;
                for (const int k : largest) {
                    const size_t i = index(k);
                    point += Eigen::Vector3d(points + i * 3);
                    if (normals && valid(normals[i * 3])) normal += Eigen::Vector3d(normals + i * 3);
                    confidence += f.confidence[i];
                }
                point /= static_cast<double>(largest.size());
                // The pixel the mean projects to, through the lens.
                const Eigen::Vector3d in_camera =
                    identity ? point : Eigen::Vector3d((camera_from_output * point.homogeneous()).head<3>());
                if (!(in_camera.z() > 0)) continue;
                const Eigen::Vector2d pixel = ProjectToPixel(camera, in_camera);
                const long u = std::lround(pixel.x()) - c.region.x;
                const long v = std::lround(pixel.y()) - c.region.y;
                if (u < 0 || v < 0 || u >= w || v >= h) continue;
                kept[down].push_back({static_cast<size_t>(v) * w + u, point,
                                      normal.norm() > 0 ? normal.normalized() : Eigen::Vector3d::Constant(NAN),
                                      in_camera.z(), confidence / static_cast<double>(largest.size())});
            }
    }
#pragma omp parallel for schedule(static)
    for (size_t i = 0; i < n; ++i) {
        points[i * 3] = points[i * 3 + 1] = points[i * 3 + 2] = NAN;
        if (normals) normals[i * 3] = normals[i * 3 + 1] = normals[i * 3 + 2] = NAN;
        f.depth[i] = NAN;
        f.confidence[i] = 0;
    }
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
