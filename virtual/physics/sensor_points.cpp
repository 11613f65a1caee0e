// Points and normals: a filtered frame's depth along the rays of its pixels, in the
// output frame, truncated in z, and the normals from the points' differences over a
// radius. Reads the depth and confidence; writes the points and normals, and removes the
// truncated points' depth and confidence.
#include <Eigen/Geometry>

#include "physics/sensor_stages.h"

namespace virt {

using namespace stages;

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

}  // namespace

namespace stages {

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

}  // namespace stages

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

}  // namespace virt
