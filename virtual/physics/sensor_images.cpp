// The 2D images: 8-bit Mono8 (or BGR8 for a colour camera) from the rendered light, gloss,
// albedo and colour under the 2D exposure, with shot and read noise. Reads the geometry;
// writes the image, its mean level and its saturated pixels.
#include <vector>

#include "physics/sensor_lanes.h"

namespace virt {

using namespace stages;

namespace {

#if defined(ONDO_AVX2_LANES)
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

}  // namespace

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

}  // namespace virt
