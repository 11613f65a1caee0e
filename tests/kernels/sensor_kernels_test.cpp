// Each vector kernel of the sensor against its one-pixel reference loop, on generated rows,
// under every target Highway compiled and this processor runs (scalar and SSE4 to AVX-512
// on x86, NEON on Arm): the same bits, and nothing written past a row.
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "physics/sensor_kernels.h"

namespace {

using namespace virt::kernels;

// Runs `check` once under each target this processor can run, named in the failure
// messages; once under the one target of kernels compiled without dispatch.
template <typename Check>
void for_every_target(Check check) {
#if defined(ONDO_KERNELS_STATIC_TARGET)
    MESSAGE("target " << std::string(TargetName()));
    check();
#else
    const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
    REQUIRE(!targets.empty());
    for (const int64_t target : targets) {
        hwy::SetSupportedTargetsForTest(target);
        MESSAGE("target " << std::string(hwy::TargetName(target)));
        CAPTURE(hwy::TargetName(target));
        REQUIRE(std::strcmp(TargetName(), hwy::TargetName(target)) == 0);
        check();
    }
    hwy::SetSupportedTargetsForTest(0);
#endif
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Widths about every lane count, and a row of a 2048-pixel camera.
const int kWidths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 2048};

}  // namespace

TEST_CASE("KeepUnremoved: removed points NaN of no confidence, the rest as they were") {
    std::mt19937_64 random(7);
    for_every_target([&] {
        for (const int width : kWidths) {
            CAPTURE(width);
            // One spare element past the row on each side: nothing may be written there.
            std::vector<uint8_t> remove(width + 2);
            std::vector<double> filtered(width + 2), confidence(width + 2);
            for (int u = 0; u < width + 2; ++u) {
                remove[u] = random() % 3 == 0 ? static_cast<uint8_t>(1 + random() % 255) : 0;
                filtered[u] = random() % 5 == 0 ? NAN : 300.0 + static_cast<double>(random() % 100000) / 64;
                confidence[u] = static_cast<double>(random() % 1000) / 1000;
            }
            std::vector<double> out(width + 2, -1.0), expected(width + 2, -1.0);
            std::vector<double> kept = confidence, expected_kept = confidence;
            KeepUnremoved(remove.data() + 1, filtered.data() + 1, width, out.data() + 1, kept.data() + 1);
            KeepUnremovedReference(remove.data() + 1, filtered.data() + 1, width, expected.data() + 1,
                                   expected_kept.data() + 1);
            CHECK(same_bits(out, expected));
            CHECK(same_bits(kept, expected_kept));
            CHECK((out.front() == -1.0 && out.back() == -1.0));
        }
    });
}

TEST_CASE("MonoRow: the levels, their sum and the saturated pixels of the reference loop") {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<float> share(0.0f, 1.0f);
    std::normal_distribution<double> draw(0.0, 1.0);
    // White light and each coloured channel; a bright exposure saturates some pixels, and
    // the levels' halves meet the rounding.
    const MonoExposure exposures[] = {{180.0, 0.6, 0.2, 0.25, 0.04, -1},
                                      {650.0, 0.6, 0.2, 0.25, 0.04, -1},
                                      {180.0, 0.5, 0.1, 0.25, 0.04, 0},
                                      {180.0, 0.5, 0.1, 0.25, 0.04, 1},
                                      {400.0, 0.5, 0.1, 0.25, 0.04, 2}};
    for_every_target([&] {
        for (const MonoExposure& e : exposures)
            for (const int width : kWidths) {
                CAPTURE(width);
                CAPTURE(e.channel);
                std::vector<float> light(width), gloss(width), albedo(width), colour(3 * width);
                std::vector<double> draws(width);
                for (int u = 0; u < width; ++u) {
                    light[u] = share(random);
                    gloss[u] = random() % 4 == 0 ? 0.3f * share(random) : 0.0f;
                    albedo[u] = share(random);
                    for (int k = 0; k < 3; ++k) colour[3 * u + k] = share(random);
                    draws[u] = random() % 16 == 0 ? 0.5 : draw(random);
                }
                std::vector<uint8_t> out(width + 1, 7), expected(width + 1, 7);
                int64_t sum = 3, saturated = 2, expected_sum = 3, expected_saturated = 2;
                const float* lit_colour = e.channel < 0 ? nullptr : colour.data();
                MonoRow(e, light.data(), gloss.data(), albedo.data(), lit_colour, draws.data(), width, out.data(),
                        sum, saturated);
                MonoRowReference(e, light.data(), gloss.data(), albedo.data(), lit_colour, draws.data(), width,
                                 expected.data(), expected_sum, expected_saturated);
                CHECK(out == expected);
                CHECK(sum == expected_sum);
                CHECK(saturated == expected_saturated);
            }
    });
}

TEST_CASE("MonoRow: the bright exposure saturates, the dim one does not") {
    // The table above must meet both cases, or the saturated counts are never compared.
    const int width = 64;
    std::vector<float> light(width, 0.9f), gloss(width, 0.0f), albedo(width, 0.9f);
    std::vector<double> draws(width, 0.0);
    std::vector<uint8_t> out(width);
    int64_t sum = 0, bright = 0, dim = 0;
    MonoRowReference({650.0, 0.6, 0.2, 0.25, 0.04, -1}, light.data(), gloss.data(), albedo.data(), nullptr,
                     draws.data(), width, out.data(), sum, bright);
    MonoRowReference({180.0, 0.6, 0.2, 0.25, 0.04, -1}, light.data(), gloss.data(), albedo.data(), nullptr,
                     draws.data(), width, out.data(), sum, dim);
    CHECK(bright == width);
    CHECK(dim == 0);
}

TEST_CASE("MeasureAgain: the cached response plus its draws, NaN where nothing is seen") {
    std::mt19937_64 random(13);
    std::normal_distribution<double> draw(0.0, 1.0);
    for_every_target([&] {
        for (const bool with_confidence : {true, false})
            for (const int width : kWidths) {
                CAPTURE(width);
                CAPTURE(with_confidence);
                std::vector<double> seen(width), sigma(width), confidence(width), noise(width);
                for (int u = 0; u < width; ++u) {
                    seen[u] = random() % 4 == 0 ? NAN : 600.0 + static_cast<double>(random() % 100000) / 97;
                    // A zero product and a negative zero sum meet the + 0.
                    sigma[u] = random() % 8 == 0 ? 0.0 : 0.05 + static_cast<double>(random() % 100) / 300;
                    noise[u] = draw(random);
                    confidence[u] = static_cast<double>(random() % 1000) / 1000;
                }
                if (width > 2) seen[2] = -0.0, sigma[2] = 0.0;
                std::vector<double> depth(width + 1, -1.0), expected(width + 1, -1.0);
                std::vector<double> kept(width + 1, -1.0), expected_kept(width + 1, -1.0);
                MeasureAgain(seen.data(), sigma.data(), confidence.data(), noise.data(), width, depth.data(),
                             with_confidence ? kept.data() : nullptr);
                MeasureAgainReference(seen.data(), sigma.data(), confidence.data(), noise.data(), width,
                                      expected.data(), with_confidence ? expected_kept.data() : nullptr);
                CHECK(same_bits(depth, expected));
                CHECK(same_bits(kept, expected_kept));
            }
    });
}

TEST_CASE("Isolated: the 3 x 3 noise removal's marks, missing points never isolated") {
    std::mt19937_64 random(17);
    std::normal_distribution<double> noise(0.0, 0.4);
    int64_t isolated = 0, kept = 0;
    for_every_target([&] {
        for (const bool automatic : {true, false})
            for (const int points : {1, 3, 5, 8})
                for (const int width : kWidths) {
                    CAPTURE(width);
                    CAPTURE(points);
                    CAPTURE(automatic);
                    const IsolationTest t{points, automatic, 1.5, 2900.0, 2.0e-7};
                    // Three rows of a surface near 900 mm, with holes and points off it;
                    // one column more on each side, which the window reads.
                    std::vector<double> rows[3];
                    for (std::vector<double>& r : rows) {
                        r.resize(width + 2);
                        for (double& z : r) {
                            const uint64_t kind = random() % 10;
                            z = kind == 0 ? NAN : 900.0 + noise(random) + (kind == 1 ? 3.0 + noise(random) * 10 : 0.0);
                        }
                    }
                    std::vector<uint8_t> remove(width + 2, 7), expected(width + 2, 7);
                    Isolated(t, rows[0].data(), rows[1].data(), rows[2].data(), 1, width + 1, remove.data());
                    IsolatedReference(t, rows[0].data(), rows[1].data(), rows[2].data(), 1, width + 1,
                                      expected.data());
                    CHECK(remove == expected);
                    for (int u = 1; u <= width; ++u) (expected[u] ? isolated : kept) += 1;
                }
    });
    // The rows meet both answers, or the comparison would prove little.
    CHECK(isolated > 1000);
    CHECK(kept > 1000);
}

TEST_CASE("NearEdges: the pixels with a neighbour across a depth edge") {
    std::mt19937_64 random(19);
    std::normal_distribution<double> noise(0.0, 1.0);
    int64_t edges = 0, inside = 0;
    for_every_target([&] {
        for (const int width : kWidths) {
            CAPTURE(width);
            // Two surfaces 5 mm apart at 1 m (the jump there is 7 mm, so the step alone is
            // none), a few steps of 30 mm, missing depths (NaN) and nothing hit (+inf).
            std::vector<double> rows[3];
            for (std::vector<double>& r : rows) {
                r.resize(width + 2);
                for (double& z : r) {
                    const uint64_t kind = random() % 20;
                    z = kind == 0 ? NAN : kind == 1 ? INFINITY : kind < 4 ? 1030.0 : 1000.0 + (kind % 2) * 5.0;
                    z += noise(random) * 0.5;
                }
            }
            std::vector<uint8_t> near_edge(width + 2, 7), expected(width + 2, 7);
            NearEdges(rows[0].data(), rows[1].data(), rows[2].data(), 1, width + 1, near_edge.data());
            NearEdgesReference(rows[0].data(), rows[1].data(), rows[2].data(), 1, width + 1, expected.data());
            CHECK(near_edge == expected);
            for (int u = 1; u <= width; ++u) (expected[u] ? edges : inside) += 1;
        }
    });
    CHECK(edges > 1000);
    CHECK(inside > 1000);
}
