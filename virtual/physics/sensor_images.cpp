// The 2D images: 8-bit Mono8 (or BGR8 for a colour camera) from the rendered light, gloss,
// albedo and colour under the 2D exposure, with shot and read noise. Reads the geometry;
// writes the image, its mean level and its saturated pixels.
#include <vector>

#include "physics/sensor_kernels.h"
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
    const bool linear_mono = !colour && gamma.inverse == 1.0;
    const kernels::MonoExposure exposure{scale, flood, ambient, read_variance, shot_variance_per_level, channel};
#if defined(ONDO_AVX2_LANES)
    const bool quad = UseAvx2(), wide = UseAvx512();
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
            // A mono image with a linear response in the vector kernel, whole rows; the loop
            // below for colour or a gamma.
            if (linear_mono) {
                const size_t first = static_cast<size_t>(row) * g.width;
                kernels::MonoRow(exposure, &g.light[first], &g.gloss[first], &g.albedo[first],
                                 channel < 0 ? nullptr : &g.colour[first * 3], draws.data(), g.width, pixels + first,
                                 sum, saturated);
                continue;
            }
            for (int col = 0; col < g.width; ++col) {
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
