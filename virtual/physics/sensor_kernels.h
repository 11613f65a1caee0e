// The sensor's row kernels written once for every vector width: Highway compiles each for
// the x86 and Arm targets and picks the widest the processor has at run time (fewer where
// ONDO_VIRTUAL_NO_AVX512 or ONDO_VIRTUAL_NO_AVX2 is set). Each comes with its one-pixel
// reference loop, which the vector code matches bit for bit: the same operations in the
// same order, no fused multiply-adds. Self-contained (no libOndo types), so that the kernel
// test builds it alone, for any target.
#pragma once

#include <cstdint>

#pragma GCC visibility push(hidden)
namespace virt::kernels {

// A row's filtered depths into `out`, NaN where `remove` is set, and the confidence of
// those 0 (the others' confidence is left as it is, unread and unwritten).
void KeepUnremoved(const uint8_t* remove, const double* filtered, int width, double* out, double* confidence);
void KeepUnremovedReference(const uint8_t* remove, const double* filtered, int width, double* out,
                            double* confidence);

// What a mono image with a linear response takes from the options; under a coloured
// light (`channel` 0 to 2) the lit share of a pixel is that channel of its colour.
struct MonoExposure {
    double scale, flood, ambient, read_variance, shot_variance_per_level;
    int channel;
};

// A row of such an image from the rendered light, gloss and albedo (and `colour`, three
// per pixel, under a coloured light) and the noise draws: the 8-bit levels into `out`,
// their sum added to `sum` and the saturated pixels to `saturated`.
void MonoRow(const MonoExposure& e, const float* light, const float* gloss, const float* albedo,
             const float* colour, const double* draws, int width, uint8_t* out, int64_t& sum, int64_t& saturated);
void MonoRowReference(const MonoExposure& e, const float* light, const float* gloss, const float* albedo,
                      const float* colour, const double* draws, int width, uint8_t* out, int64_t& sum,
                      int64_t& saturated);

// A row's depth measured again from the response cache where the reflection bias is +0:
// (seen + sigma * noise) + 0, NaN where nothing is seen; the cached confidence copied to
// `confidence_out` unless that is null.
void MeasureAgain(const double* seen, const double* sigma, const double* confidence, const double* noise, int width,
                  double* depth, double* confidence_out);
void MeasureAgainReference(const double* seen, const double* sigma, const double* confidence, const double* noise,
                           int width, double* depth, double* confidence_out);

// The noise removal's test in a 3 x 3 window: a valid point is isolated where fewer than
// `points` of its eight neighbours lie within the limit, `distance_mm` or, `automatic`, one
// that grows with the pixel pitch and the expected noise at its depth.
struct IsolationTest {
    int points;
    bool automatic;
    double distance_mm, fx, noise_per_mm2;
};

// Marks the isolated points of a row's columns `first` to `last` - 1 in `remove` (1, and 0
// for the rest, missing points too), `up` and `down` being the rows above and below; every
// column from first - 1 to `last` of the three rows is read.
void Isolated(const IsolationTest& t, const double* up, const double* row, const double* down, int first, int last,
              uint8_t* remove);
void IsolatedReference(const IsolationTest& t, const double* up, const double* row, const double* down, int first,
                       int last, uint8_t* remove);

// Which pixels of a row's columns `first` to `last` - 1 have a neighbour (left, right, above
// or below) across a depth edge, further than 2 mm + 0.5 % of the depth away: 1 in
// `near_edge`, else 0. Every column from first - 1 to `last` of `row` is read.
void NearEdges(const double* up, const double* row, const double* below, int first, int last, uint8_t* near_edge);
void NearEdgesReference(const double* up, const double* row, const double* below, int first, int last,
                        uint8_t* near_edge);

// The name of the target the kernels run on, such as "AVX3", "AVX2" or "NEON".
const char* TargetName();

}  // namespace virt::kernels
#pragma GCC visibility pop
