// What every stage of the sensor model shares: the counter-based random draws (one pixel,
// four lanes and eight lanes, the same bits), the device's noise model, the small
// per-pixel helpers and the lanes' loads. Reads and writes nothing itself; internal to the
// sensor's sources, whose symbols stay inside libOndo.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ONDO_AVX2_LANES 1
#endif

#include "physics/sensor.h"

#pragma GCC visibility push(hidden)
namespace virt::stages {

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

inline double mode_noise_factor(Ondo::CaptureMode mode) {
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

// Depth noise per squared millimetre of depth that the filters expect: the model's at the
// reference contrast over the device's own baseline.
double expected_noise_per_square_mm(const SensorContext& c, int scan_times, Ondo::CaptureMode mode);

// The channel (red 0, green 1, blue 2) of a coloured projector light; -1 for white.
inline int light_channel(const Options& o) {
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

inline double exposure_scale(int32_t exposure_ms, float gain_db) {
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

inline int shots_of(const Options& o, std::array<Shot, Ondo::kHdrSlots>& shots) {
    const int count = std::min(std::max(o.exposure_count, 1), Ondo::kHdrSlots);
    for (int s = 0; s < count; ++s) {
        const Options::Exposure& e = o.exposures[s];
        shots[s] = {exposure_scale(e.time_ms, e.gain_db), e.brightness / 240.0, e.scans};
    }
    return count;
}

inline int radius_for_points(int points) {
    int r = 1;
    while ((2 * r + 1) * (2 * r + 1) - 1 < points) ++r;
    return r;
}

inline bool valid(double z) { return !std::isnan(z); }

#if defined(ONDO_AVX2_LANES)
__attribute__((target("avx2"))) inline __m256d set(double x) { return _mm256_set1_pd(x); }
__attribute__((target("avx2"))) inline __m256d widen(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
// Gamma of a linear response: the level clamped to 0..255, as std::min and std::max do it.
__attribute__((target("avx2"))) inline __m256d clamp_level(__m256d level) {
    return _mm256_min_pd(_mm256_max_pd(level, _mm256_setzero_pd()), set(255.0));
}
ONDO_WIDE inline __m512d set_wide(double x) { return _mm512_set1_pd(x); }
ONDO_WIDE inline __m512d widen_wide(const float* p) { return _mm512_cvtps_pd(_mm256_loadu_ps(p)); }
ONDO_WIDE inline __m512d clamp_level_wide(__m512d level) {
    return _mm512_min_pd(_mm512_max_pd(level, _mm512_setzero_pd()), set_wide(255.0));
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
#endif

}  // namespace virt::stages
#pragma GCC visibility pop
