#include "physics/render.h"

#include "physics/mesh_caster.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace virt {

using Eigen::Matrix3d;
using Eigen::Vector3d;

void RayTable::Build(const CameraModel& camera) {
    // Empty until the table is whole: a failed allocation must not leave a size that
    // promises rays.
    width = height = 0;
    const int columns = camera.width, rows = camera.height;
    xy.resize(static_cast<size_t>(columns) * rows * 2);
    const double k1 = camera.distortion[0], k2 = camera.distortion[1], p1 = camera.distortion[2],
                 p2 = camera.distortion[3], k3 = camera.distortion[4];
#pragma omp parallel for schedule(static)
    for (int v = 0; v < rows; ++v) {
        for (int u = 0; u < columns; ++u) {
            const double xd = (u - camera.cx) / camera.fx, yd = (v - camera.cy) / camera.fy;
            double x = xd, y = yd;
            // Fixed-point inversion of the Brown-Conrady model; converges in a few steps
            // for the mild distortion of a measuring lens.
            for (int iteration = 0; iteration < 8; ++iteration) {
                const double r2 = x * x + y * y;
                const double radial = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
                const double dx = 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
                const double dy = p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
                x = (xd - dx) / radial;
                y = (yd - dy) / radial;
            }
            float* out = &xy[(static_cast<size_t>(v) * columns + u) * 2];
            out[0] = static_cast<float>(x);
            out[1] = static_cast<float>(y);
        }
    }
    width = columns;
    height = rows;
}

void RayTable::Steps(int u, int v, Eigen::Vector2d& across, Eigen::Vector2d& down) const {
    // Central differences, one-sided at the edges.
    auto at = [&](int x, int y) {
        const float* p = &xy[(static_cast<size_t>(y) * width + x) * 2];
        return Eigen::Vector2d(p[0], p[1]);
    };
    const int left = std::max(u - 1, 0), right = std::min(u + 1, width - 1);
    const int up = std::max(v - 1, 0), below = std::min(v + 1, height - 1);
    across = right > left ? Eigen::Vector2d((at(right, v) - at(left, v)) / (right - left)) : Eigen::Vector2d::Zero();
    down = below > up ? Eigen::Vector2d((at(u, below) - at(u, up)) / (below - up)) : Eigen::Vector2d::Zero();
}

void GeometryBuffers::Resize(int w, int h, bool with_colour) {
    width = height = 0;  // until every buffer holds the new size
    const size_t n = static_cast<size_t>(w) * h;
    depth.resize(n);
    albedo.resize(n);
    colour.resize(with_colour ? n * 3 : 0);
    light.resize(n);
    gloss.resize(n);
    cos_view.resize(n);
    projector_x.resize(n);
    width = w;
    height = h;
}

bool UseAvx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2") && !std::getenv("ONDO_VIRTUAL_NO_AVX2");
    return avx2;
}

bool UseAvx512() {
    static const bool avx512 = UseAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                               !std::getenv("ONDO_VIRTUAL_NO_AVX512");
    return avx512;
}

double ReferenceDistance(const DeviceModel& device) {
    const double near = device.info.workingdist_near_mm, far = device.info.workingdist_far_mm;
    return far > near && near > 0 ? (near + far) / 2 : 700.0;
}

namespace {

// Culling: rays are cast in square tiles of the sampled grid, each tested only against
// the solids whose bounding balls its rays can reach. The tests are conservative, so
// every pixel gets exactly what testing every solid would give.
constexpr int kTile = 32;
// CastNearest culls a tile again in blocks of this many pixels a side when it may see
// more than kCrowded solids.
constexpr int kSubTile = 8;
constexpr size_t kCrowded = 64;

// The rays from `apex` within an angle of `axis` (unit) whose cosine is `cos_half`; a
// cone with cos_half <= -1 holds every direction.
struct Cone {
    Vector3d apex, axis;
    double cos_half, sin_half;
};

Cone cone_around(const Vector3d& apex, const Vector3d& axis, double cos_half) {
    cos_half = std::min(1.0, cos_half);
    return {apex, axis, cos_half, std::sqrt(std::max(0.0, 1 - cos_half * cos_half))};
}

// The directions rotation * (x, y, 1) for x, y in a rectangle: those of its corners
// bound the rest, since the directions within an angle of the axis meet the plane z = 1
// in a convex region.
Cone cone_of_rays(const Vector3d& apex, const Matrix3d& rotation, double x0, double x1, double y0, double y1) {
    const Vector3d axis = (rotation * Vector3d((x0 + x1) / 2, (y0 + y1) / 2, 1)).normalized();
    double cos_half = 1;
    for (const double x : {x0, x1})
        for (const double y : {y0, y1}) cos_half = std::min(cos_half, axis.dot((rotation * Vector3d(x, y, 1)).normalized()));
    return cone_around(apex, axis, cos_half);
}

// The rays from `apex` through a ball.
Cone cone_of_ball(const Vector3d& apex, const Ball& ball) {
    const Vector3d v = ball.centre - apex;
    const double distance = v.norm();
    if (!(distance > ball.radius)) return {apex, Vector3d::UnitZ(), -1, 0};
    const double sin_half = ball.radius / distance;
    return cone_around(apex, v / distance, std::sqrt(1 - sin_half * sin_half));
}

// Whether a ray of the cone may meet the ball: the angle from the axis to the ball's
// centre is at most the cone's half angle plus the angle the ball subtends. The ball is
// grown a little so rounding can only keep a solid in.
bool may_meet(const Cone& cone, const Ball& ball) {
    if (cone.cos_half <= -1) return true;
    const Vector3d v = ball.centre - cone.apex;
    const double distance = v.norm();
    const double radius = ball.radius * (1 + 1e-6) + 1e-3;
    if (!(distance > radius)) return true;
    const double sin_ball = radius / distance, cos_ball = std::sqrt(1 - sin_ball * sin_ball);
    const double cos_limit = cone.cos_half * cos_ball - cone.sin_half * sin_ball;  // of the two angles' sum
    return cone.axis.dot(v) >= cos_limit * distance;
}

// The objects rays of the cone may meet: the solids listed in `out` in the order of
// Scene::solids (the order every ray tests them in), and whether the meshes are among them.
// Many solids are found through their tree, so the cost grows with what the cone holds.
bool objects_meeting(const Scene& scene, const Cone& cone, std::vector<uint32_t>& out) {
    out.clear();
    if (scene.solid_tree.empty()) {
        for (const uint32_t solid : scene.solids)
            if (may_meet(cone, scene.objects[solid].bounds)) out.push_back(solid);
    } else {
        int32_t stack[64];
        int depth = 0;
        stack[depth++] = 0;
        while (depth > 0) {
            const int32_t at = stack[--depth];
            const Scene::SolidNode& node = scene.solid_tree[at];
            if (!may_meet(cone, node.ball)) continue;
            if (node.second < 0) {
                for (uint32_t k = node.first; k < node.first + node.count; ++k)
                    if (may_meet(cone, scene.objects[scene.solid_order[k]].bounds)) out.push_back(scene.solid_order[k]);
            } else {
                stack[depth++] = node.second;
                stack[depth++] = at + 1;
            }
        }
        std::sort(out.begin(), out.end());  // Scene::solids is in object order
    }
    return !scene.meshes.empty() && may_meet(cone, scene.mesh_bounds);
}

// x to a whole power by squaring: a specular lobe's exponent is small and whole, and
// std::pow costs as much as the rest of a pixel.
double whole_power(double x, int exponent) {
    double result = 1;
    for (; exponent > 0; exponent >>= 1, x *= x)
        if (exponent & 1) result *= x;
    return result;
}

// A tile's rays and what they met, a field per array so that the arithmetic common to
// every pixel runs as vector loops.
struct TileRays {
    double dx[kTile * kTile], dy[kTile * kTile], dz[kTile * kTile];  // world directions, unit camera z
    double t[kTile * kTile];                                         // infinite where nothing was met
    double nx[kTile * kTile], ny[kTile * kTile], nz[kTile * kTile];  // surface normals
    int32_t object[kTile * kTile];                                   // -1 where nothing was met
    // Lighting without shadows: the cosines toward the camera and the projector, the hit
    // in the projector's frame, the light and where it lands in the projector's field.
    double cos_view[kTile * kTile], cos_in[kTile * kTile];
    double qx[kTile * kTile], qy[kTile * kTile], qz[kTile * kTile];
    float light[kTile * kTile], projector_x[kTile * kTile], gloss[kTile * kTile];
    uint8_t lit[kTile * kTile];      // by the projector: in its field, facing it and not in shadow
    int32_t waiting[kTile * kTile];  // pixels whose rays the meshes are still to meet
};

// What the vector loops of a tile need of the camera, the projector and the planes.
struct TileFrame {
    double ox, oy, oz;  // the camera
    double lx, ly, lz;  // the projector
    double m[9];        // projector from world, row by row
    double reference, tan_h, tan_v;
};

// HitPlane's upright case over a tile's rays, keeping the nearer hits.
__attribute__((always_inline)) inline void upright_plane_over(TileRays& r, int n, const TileFrame& f,
                                                              const PlaneRecord& plane, int32_t index) {
    const double at_x = plane.at.x(), at_y = plane.at.y(), at_z = plane.at.z();
    const double half_x = plane.half_x, half_y = plane.half_y;
    const double ox = f.ox, oy = f.oy, oz = f.oz;
    for (int k = 0; k < n; ++k) {
        const double t = (at_z - oz) / r.dz[k];
        // & rather than &&: no branches, so the loop runs in vectors
        const bool hit = (t > kSurfaceEpsilon) & (t < r.t[k]) &
                         !((std::abs(ox + t * r.dx[k] - at_x) > half_x) | (std::abs(oy + t * r.dy[k] - at_y) > half_y));
        r.t[k] = hit ? t : r.t[k];
        r.object[k] = hit ? index : r.object[k];
    }
}

// The lighting every hit gets, shadows aside; nonsense where nothing was met, which the
// passes after it leave out. Written out as Eigen's vector expressions sum their terms,
// and without branches, so that it runs in vectors. Then which hits the projector may
// light: in its field and facing it, shadows aside.
__attribute__((always_inline)) inline void light_over(TileRays& r, int n, const TileFrame& f) {
    const double ox = f.ox, oy = f.oy, oz = f.oz, lx = f.lx, ly = f.ly, lz = f.lz;
    const double m00 = f.m[0], m01 = f.m[1], m02 = f.m[2], m10 = f.m[3], m11 = f.m[4], m12 = f.m[5];
    const double m20 = f.m[6], m21 = f.m[7], m22 = f.m[8];
    const double reference = f.reference, tan_h = f.tan_h, tan_v = f.tan_v;
    for (int k = 0; k < n; ++k) {
        const double t = r.t[k], dx = r.dx[k], dy = r.dy[k], dz = r.dz[k];
        const double nx = r.nx[k], ny = r.ny[k], nz = r.nz[k];
        const double px = ox + t * dx, py = oy + t * dy, pz = oz + t * dz;
        const double to_camera = -1 / std::sqrt(dx * dx + dy * dy + dz * dz);
        r.cos_view[k] = nx * (dx * to_camera) + ny * (dy * to_camera) + nz * (dz * to_camera);
        const double tx = lx - (px + 1e-4 * nx), ty = ly - (py + 1e-4 * ny), tz = lz - (pz + 1e-4 * nz);
        const double qx0 = px - lx, qy0 = py - ly, qz0 = pz - lz;
        const double qx = m00 * qx0 + m01 * qy0 + m02 * qz0;
        const double qy = m10 * qx0 + m11 * qy0 + m12 * qz0;
        const double qz = m20 * qx0 + m21 * qy0 + m22 * qz0;
        const double inverse_distance = 1 / std::sqrt(tx * tx + ty * ty + tz * tz);
        const double cos_in = nx * (tx * inverse_distance) + ny * (ty * inverse_distance) + nz * (tz * inverse_distance);
        r.cos_in[k] = cos_in;
        r.qx[k] = qx;
        r.qy[k] = qy;
        r.qz[k] = qz;
        const double falloff = (reference * inverse_distance) * (reference * inverse_distance);
        r.light[k] = static_cast<float>(cos_in * falloff);
        r.projector_x[k] = static_cast<float>(qx / (qz * tan_h));
    }
    for (int k = 0; k < n; ++k) {
        const double qx = r.qx[k], qy = r.qy[k], qz = r.qz[k];
        r.lit[k] = (r.object[k] >= 0) & (qz > 0) & (std::abs(qx) <= tan_h * qz) & (std::abs(qy) <= tan_v * qz) &
                   (r.cos_in[k] > 0);
    }
}

// The loops above in 128-bit vectors, and in 256-bit ones where the processor has AVX2:
// the same operations in the same order on each pixel, so the same bits. AVX2 alone
// brings no fused multiply-add, so nothing is contracted.
void upright_plane_sse2(TileRays& r, int n, const TileFrame& f, const PlaneRecord& plane, int32_t index) {
    upright_plane_over(r, n, f, plane, index);
}
__attribute__((target("avx2"))) void upright_plane_avx2(TileRays& r, int n, const TileFrame& f,
                                                        const PlaneRecord& plane, int32_t index) {
    upright_plane_over(r, n, f, plane, index);
}
void light_sse2(TileRays& r, int n, const TileFrame& f) { light_over(r, n, f); }
__attribute__((target("avx2"))) void light_avx2(TileRays& r, int n, const TileFrame& f) { light_over(r, n, f); }

// A row of baselines, without branches; what it gives where nothing was hit is replaced
// by 0. `step` is constant for the whole row.
__attribute__((always_inline)) inline void baselines_over(const double* depth, const float* xy, int step, int width,
                                                          const Eigen::Vector3d& projector, float* base) {
    const double px = projector.x(), py = projector.y(), pz = projector.z();
    for (int col = 0; col < width; ++col) {
        const double z = depth[col];
        const double x = xy[col * step], y = xy[col * step + 1];
        const double dx = x * z - px, dy = y * z - py, dz = z - pz;
        const double cx = y * dz - dy, cy = dx - x * dz, cz = x * dy - y * dx;
        const float b = static_cast<float>(z * z * std::sqrt(cx * cx + cy * cy + cz * cz) / (dx * dx + dy * dy + dz * dz));
        base[col] = z > 0 ? b : 0.0f;
    }
}
void baselines_sse2(const double* depth, const float* xy, int step, int width, const Eigen::Vector3d& projector,
                    float* base) {
    baselines_over(depth, xy, step, width, projector, base);
}
// The compiler leaves the loop above scalar; four pixels at a time here, the same
// operations in the same order (no fused multiply-add), so the same bits.
__attribute__((target("avx2"))) void baselines_avx2(const double* depth, const float* xy, int step, int width,
                                                    const Eigen::Vector3d& projector, float* base) {
    if (step != 2) return baselines_over(depth, xy, step, width, projector, base);
    const __m256d px = _mm256_set1_pd(projector.x()), py = _mm256_set1_pd(projector.y()),
                  pz = _mm256_set1_pd(projector.z());
    const __m256i apart = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    int col = 0;
    for (; col + 4 <= width; col += 4) {
        const __m256d z = _mm256_loadu_pd(depth + col);
        const __m256 pairs = _mm256_permutevar8x32_ps(_mm256_loadu_ps(xy + 2 * col), apart);
        const __m256d x = _mm256_cvtps_pd(_mm256_castps256_ps128(pairs));
        const __m256d y = _mm256_cvtps_pd(_mm256_extractf128_ps(pairs, 1));
        const __m256d dx = _mm256_sub_pd(_mm256_mul_pd(x, z), px), dy = _mm256_sub_pd(_mm256_mul_pd(y, z), py);
        const __m256d dz = _mm256_sub_pd(z, pz);
        const __m256d cx = _mm256_sub_pd(_mm256_mul_pd(y, dz), dy), cy = _mm256_sub_pd(dx, _mm256_mul_pd(x, dz));
        const __m256d cz = _mm256_sub_pd(_mm256_mul_pd(x, dy), _mm256_mul_pd(y, dx));
        const __m256d cross2 =
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(cx, cx), _mm256_mul_pd(cy, cy)), _mm256_mul_pd(cz, cz));
        const __m256d d2 =
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
        const __m256d b = _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(z, z), _mm256_sqrt_pd(cross2)), d2);
        const __m256d hit = _mm256_cmp_pd(z, _mm256_setzero_pd(), _CMP_GT_OQ);
        _mm_storeu_ps(base + col, _mm256_cvtpd_ps(_mm256_and_pd(hit, b)));
    }
    baselines_over(depth + col, xy + 2 * col, 2, width - col, projector, base + col);
}



// A tile's row of results into the output buffers: rows a whole number of cache lines
// long that start on one are streamed past the caches (the buffers are far larger than
// them, and the sensor model reads them in a later pass), others stored as usual.
// Vectors carry the same values the scalar loops give.
bool streams(const void* row, int bytes) {
    return reinterpret_cast<uintptr_t>(row) % 64 == 0 && bytes % 64 == 0;
}

// Depth (NaN for a miss), the grey albedo from the table shifted by one, and the viewing
// cosine clamped at 0 (0 for a miss).
void surface_row_sse2(const TileRays& r, int base, int columns, const float* albedo_after_miss, double* depth,
                      float* albedo, float* cos_view) {
    for (int col = 0; col < columns; ++col) {
        const int k = base + col;
        const bool met = r.object[k] >= 0;
        depth[col] = met ? r.t[k] : NAN;  // the direction has unit camera z
        albedo[col] = albedo_after_miss[r.object[k] + 1];
        cos_view[col] = met ? static_cast<float>(std::max(0.0, r.cos_view[k])) : 0.0f;
    }
}
__attribute__((target("avx2"))) void surface_row_avx2(const TileRays& r, int base, int columns,
                                                      const float* albedo_after_miss, double* depth, float* albedo,
                                                      float* cos_view) {
    const bool stream = streams(depth, columns * 8) && streams(albedo, columns * 4) && streams(cos_view, columns * 4);
    const __m256d nan = _mm256_set1_pd(NAN);
    int col = 0;
    for (; col + 4 <= columns; col += 4) {
        const int k = base + col;
        const __m128i object = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.object + k));
        const __m128i met = _mm_cmpgt_epi32(object, _mm_set1_epi32(-1));
        const __m256d t = _mm256_blendv_pd(nan, _mm256_loadu_pd(r.t + k), _mm256_castsi256_pd(_mm256_cvtepi32_epi64(met)));
        // std::max(0.0, x) is x > 0 ? x : 0, as max_pd(x, 0) is, NaN included
        const __m128 cosine = _mm_and_ps(_mm_castsi128_ps(met),
                                         _mm256_cvtpd_ps(_mm256_max_pd(_mm256_loadu_pd(r.cos_view + k), _mm256_setzero_pd())));
        const __m128 grey = _mm_setr_ps(albedo_after_miss[r.object[k] + 1], albedo_after_miss[r.object[k + 1] + 1],
                                        albedo_after_miss[r.object[k + 2] + 1], albedo_after_miss[r.object[k + 3] + 1]);
        if (stream) {
            _mm256_stream_pd(depth + col, t);
            _mm_stream_ps(albedo + col, grey);
            _mm_stream_ps(cos_view + col, cosine);
        } else {
            _mm256_storeu_pd(depth + col, t);
            _mm_storeu_ps(albedo + col, grey);
            _mm_storeu_ps(cos_view + col, cosine);
        }
    }
    surface_row_sse2(r, base + col, columns - col, albedo_after_miss, depth + col, albedo + col, cos_view + col);
}

// The projector's light and where it lands, 0 where it does not light the hit, and the
// specular light.
void light_row_sse2(const TileRays& r, int base, int columns, float* light, float* projector_x, float* gloss) {
    for (int col = 0; col < columns; ++col) {
        const bool lit = r.lit[base + col];
        light[col] = lit ? r.light[base + col] : 0.0f;
        projector_x[col] = lit ? r.projector_x[base + col] : 0.0f;
        gloss[col] = r.gloss[base + col];
    }
}
__attribute__((target("avx2"))) void light_row_avx2(const TileRays& r, int base, int columns, float* light,
                                                    float* projector_x, float* gloss) {
    const bool stream = streams(light, columns * 4) && streams(projector_x, columns * 4) && streams(gloss, columns * 4);
    int col = 0;
    for (; col + 8 <= columns; col += 8) {
        const int k = base + col;
        const __m256i lit_bytes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.lit + k)));
        const __m256 lit = _mm256_castsi256_ps(_mm256_cmpgt_epi32(lit_bytes, _mm256_setzero_si256()));
        const __m256 l = _mm256_and_ps(lit, _mm256_loadu_ps(r.light + k));
        const __m256 x = _mm256_and_ps(lit, _mm256_loadu_ps(r.projector_x + k));
        const __m256 g = _mm256_loadu_ps(r.gloss + k);
        if (stream) {
            _mm256_stream_ps(light + col, l);
            _mm256_stream_ps(projector_x + col, x);
            _mm256_stream_ps(gloss + col, g);
        } else {
            _mm256_storeu_ps(light + col, l);
            _mm256_storeu_ps(projector_x + col, x);
            _mm256_storeu_ps(gloss + col, g);
        }
    }
    light_row_sse2(r, base + col, columns - col, light + col, projector_x + col, gloss + col);
}

}  // namespace

void Baselines(const double* depth, const float* xy, int step, int width, const Vector3d& partner, float* baseline) {
    if (UseAvx2())
        baselines_avx2(depth, xy, step, width, partner, baseline);
    else
        baselines_sse2(depth, xy, step, width, partner, baseline);
}

uint64_t NewContentVersion() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}

void RenderGeometry(const Scene& scene, const DeviceModel& device, const CameraModel& camera, const RayTable& rays,
                    const Ondo::ROI& region, int stride, GeometryBuffers& out, bool surface_colour,
                    const BaselineOutput* baselines) {
    scene.Caster();  // built here, not inside the parallel loop, where a failure could not be reported
    const Pose world_from_camera = device.world_from_device * camera.device_from_camera;
    const Pose world_from_projector = device.world_from_device * device.projector.device_from_projector;
    const Matrix3d rotation = world_from_camera.block<3, 3>(0, 0);
    const Vector3d centre = world_from_camera.block<3, 1>(0, 3);
    const Matrix3d projector_from_world = world_from_projector.block<3, 3>(0, 0).transpose();
    const Vector3d projector = world_from_projector.block<3, 1>(0, 3);
    const double tan_h = std::tan(device.projector.horizontal_fov_deg * M_PI / 360);
    const double tan_v = std::tan(device.projector.vertical_fov_deg * M_PI / 360);
    const double reference = ReferenceDistance(device);
    const bool with_colour = camera.colour || surface_colour;
    const int width = (region.width + stride - 1) / stride, height = (region.height + stride - 1) / stride;
    out.Resize(width, height, with_colour);
    out.version = NewContentVersion();
    const int tiles_across = (width + kTile - 1) / kTile, tiles_down = (height + kTile - 1) / kTile;
    // Colours of the objects that have one colour, looked up once.
    const size_t objects = scene.objects.size();
    std::vector<float> plain_albedo(objects), gloss_of(objects);
    std::vector<int> shininess_of(objects);
    std::vector<uint8_t> patterned_of(objects);
    std::vector<Eigen::Vector3f> plain_colour(objects, Eigen::Vector3f::Zero());
    for (size_t object = 0; object < objects; ++object) {
        const auto index = static_cast<int32_t>(object);
        gloss_of[object] = scene.objects[object].material.gloss;
        shininess_of[object] = scene.objects[object].material.shininess;
        patterned_of[object] = scene.Patterned(index);
        if (patterned_of[object]) continue;
        plain_albedo[object] = scene.Albedo(index, Vector3d::Zero());
        plain_colour[object] = scene.Colour(index, Vector3d::Zero());
    }
    // The same shifted by one, with zeros first for a miss; a board's entries are
    // overwritten per pixel.
    std::vector<float> albedo_after_miss(objects + 1, 0.0f), colour_after_miss((objects + 1) * 3, 0.0f);
    for (size_t object = 0; object < objects; ++object) {
        albedo_after_miss[object + 1] = plain_albedo[object];
        for (int c = 0; c < 3; ++c) colour_after_miss[(object + 1) * 3 + c] = plain_colour[object][c];
    }
    bool glossy_planes = false, glossy_meshes = false;
    for (const PlaneRecord& plane : scene.planes) glossy_planes |= gloss_of[plane.object] > 0;
    for (const uint32_t mesh : scene.meshes) glossy_meshes |= gloss_of[mesh] > 0;
    // Every ray starts at the camera, so each plane shows it the same side.
    std::vector<Vector3d> plane_normal;
    for (const PlaneRecord& plane : scene.planes) plane_normal.push_back(PlaneNormal(plane, centre));
    const double r00 = rotation(0, 0), r01 = rotation(0, 1), r02 = rotation(0, 2);
    const double r10 = rotation(1, 0), r11 = rotation(1, 1), r12 = rotation(1, 2);
    const double r20 = rotation(2, 0), r21 = rotation(2, 1), r22 = rotation(2, 2);
    const double ox = centre.x(), oy = centre.y(), oz = centre.z();
    const double lx = projector.x(), ly = projector.y(), lz = projector.z();
    const Matrix3d& m = projector_from_world;
    const TileFrame frame{ox, oy, oz, lx, ly, lz,
                          {m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1), m(2, 2)},
                          reference, tan_h, tan_v};
    const bool avx2 = UseAvx2();

#pragma omp parallel
    {
        auto tile_rays = std::make_unique<TileRays>();
        TileRays& r = *tile_rays;
        std::vector<uint32_t> seen, shading;
#pragma omp for schedule(dynamic)
        for (int tile = 0; tile < tiles_across * tiles_down; ++tile) {
            const int row0 = tile / tiles_across * kTile, col0 = tile % tiles_across * kTile;
            const int row1 = std::min(height, row0 + kTile), col1 = std::min(width, col0 + kTile);
            const int columns = col1 - col0, n = (row1 - row0) * columns;

            // The rays' directions, and their extent for culling.
            float fx0 = INFINITY, fx1 = -INFINITY, fy0 = INFINITY, fy1 = -INFINITY;
            for (int row = row0; row < row1; ++row) {
                const float* xy =
                    &rays.xy[(static_cast<size_t>(region.y + row * stride) * rays.width + region.x + col0 * stride) * 2];
                const int base = (row - row0) * columns;
                for (int col = 0; col < columns; ++col) {
                    const float x = xy[col * stride * 2], y = xy[col * stride * 2 + 1];
                    fx0 = std::min(fx0, x);
                    fx1 = std::max(fx1, x);
                    fy0 = std::min(fy0, y);
                    fy1 = std::max(fy1, y);
                }
                // rotation * (x, y, 1), term by term as the matrix product sums them
                auto directions = [&](int step) {
                    for (int col = 0; col < columns; ++col) {
                        const double x = xy[col * step], y = xy[col * step + 1];
                        r.dx[base + col] = r00 * x + r01 * y + r02 * 1.0;
                        r.dy[base + col] = r10 * x + r11 * y + r12 * 1.0;
                        r.dz[base + col] = r20 * x + r21 * y + r22 * 1.0;
                    }
                };
                if (stride == 1)
                    directions(2);  // a constant step, which the loop runs in vectors with
                else
                    directions(2 * stride);
            }
            const bool seen_meshes = objects_meeting(scene, cone_of_rays(centre, rotation, fx0, fx1, fy0, fy1), seen);
            const bool any_seen = seen_meshes || !seen.empty();

            // Primary rays: the planes for every pixel, then the objects the tile may see.
            for (int k = 0; k < n; ++k) {
                r.t[k] = INFINITY;
                r.object[k] = -1;
            }
            for (size_t p = 0; p < scene.planes.size(); ++p) {
                const PlaneRecord& plane = scene.planes[p];
                const int32_t index = static_cast<int32_t>(p);
                if (plane.upright) {
                    if (avx2)
                        upright_plane_avx2(r, n, frame, plane, index);
                    else
                        upright_plane_sse2(r, n, frame, plane, index);
                } else {
                    for (int k = 0; k < n; ++k)
                        if (HitPlane(plane, centre, Vector3d(r.dx[k], r.dy[k], r.dz[k]), r.t[k], r.t[k])) r.object[k] = index;
                }
            }
            for (int k = 0; k < n; ++k) {
                if (r.object[k] < 0) continue;
                const PlaneRecord& plane = scene.planes[r.object[k]];
                r.object[k] = plane.object;
                const Vector3d& normal = plane_normal[&plane - scene.planes.data()];
                r.nx[k] = normal.x();
                r.ny[k] = normal.y();
                r.nz[k] = normal.z();
            }
            auto keep = [&r](int k, double t, const Vector3d& normal, int32_t object) {
                r.t[k] = t;
                r.nx[k] = normal.x();
                r.ny[k] = normal.y();
                r.nz[k] = normal.z();
                r.object[k] = object;
            };
            if (any_seen) {
                for (int k = 0; k < n; ++k) {
                    SurfaceHit hit{r.t[k], Vector3d(r.nx[k], r.ny[k], r.nz[k]), r.object[k]};
                    if (scene.IntersectObjects(centre, Vector3d(r.dx[k], r.dy[k], r.dz[k]), hit, seen.data(),
                                               seen.size(), false))
                        keep(k, hit.t, hit.normal, hit.object);
                }
                // The meshes last, as Scene::Intersect tests them, in packets of neighbouring rays.
                for (int first = 0; seen_meshes && first < n; first += MeshCaster::kPacket) {
                    const int count = std::min(MeshCaster::kPacket, n - first);
                    Vector3d directions[MeshCaster::kPacket];
                    MeshCaster::Hit hits[MeshCaster::kPacket];
                    for (int j = 0; j < count; ++j)
                        directions[j] = Vector3d(r.dx[first + j], r.dy[first + j], r.dz[first + j]);
                    scene.Caster()->Intersect(centre, directions, &r.t[first], count, hits);
                    for (int j = 0; j < count; ++j)
                        if (hits[j].found) keep(first + j, hits[j].t, hits[j].normal, hits[j].object);
                }
            }

            // Where the shadow ray of a hit starts: off its surface, so that it does not meet it.
            auto shadow_origin = [&](int k) {
                const Vector3d point = centre + r.t[k] * Vector3d(r.dx[k], r.dy[k], r.dz[k]);
                return Vector3d(point + 1e-4 * Vector3d(r.nx[k], r.ny[k], r.nz[k]));
            };
            // A box around the points the shadow rays start from, for culling them.
            Vector3d low = Vector3d::Constant(INFINITY), high = Vector3d::Constant(-INFINITY);
            for (int k = 0; k < n; ++k) {
                if (r.object[k] < 0) continue;
                const Vector3d lifted = Vector3d(ox + r.t[k] * r.dx[k], oy + r.t[k] * r.dy[k], oz + r.t[k] * r.dz[k]) +
                                        1e-4 * Vector3d(r.nx[k], r.ny[k], r.nz[k]);
                low = low.cwiseMin(lifted);
                high = high.cwiseMax(lifted);
            }
            shading.clear();
            const bool shading_meshes =
                low.x() <= high.x() &&
                objects_meeting(scene, cone_of_ball(projector, {(low + high) / 2, (high - low).norm() / 2}), shading);
            const bool shading_planes = low.x() <= high.x() && scene.PlanesMayBlock(low, high, projector);
            const bool any_shading = shading_meshes || shading_planes || !shading.empty();

            // The lighting every hit gets, shadows aside, and which hits the projector may light.
            if (avx2)
                light_avx2(r, n, frame);
            else
                light_sse2(r, n, frame);

            // Depth and the materials of one colour, a row at a time without branches:
            // the tables are shifted by one so that a miss (object -1) reads zeros.
            for (int row = row0; row < row1; ++row) {
                const size_t first = static_cast<size_t>(row) * width + col0;
                const int base = (row - row0) * columns;
                double* depth = &out.depth[first];
                if (avx2)
                    surface_row_avx2(r, base, columns, albedo_after_miss.data(), depth, &out.albedo[first],
                                     &out.cos_view[first]);
                else
                    surface_row_sse2(r, base, columns, albedo_after_miss.data(), depth, &out.albedo[first],
                                     &out.cos_view[first]);
                if (baselines) {
                    const float* xy = &rays.xy[(static_cast<size_t>(region.y + row * stride) * rays.width + region.x +
                                                col0 * stride) * 2];
                    Baselines(depth, xy, 2 * stride, columns, baselines->partner, baselines->values + first);
                }
                if (with_colour) {
                    float* colour = &out.colour[first * 3];
                    for (int col = 0; col < columns; ++col) {
                        const float* c = &colour_after_miss[(r.object[base + col] + 1) * 3];
                        colour[col * 3] = c[0];
                        colour[col * 3 + 1] = c[1];
                        colour[col * 3 + 2] = c[2];
                    }
                }
            }
            // A board's print, averaged over each pixel's footprint.
            bool patterned_seen = false;
            for (const uint32_t solid : seen) patterned_seen |= patterned_of[solid] != 0;
            for (int k = 0; patterned_seen && k < n; ++k) {
                const int32_t object = r.object[k];
                if (object < 0 || !patterned_of[object]) continue;
                const int row = row0 + k / columns, col = col0 + k % columns;
                const size_t i = static_cast<size_t>(row) * width + col;
                Eigen::Vector2d across, down;
                rays.Steps(region.x + col * stride, region.y + row * stride, across, down);
                const Eigen::Vector3f colour = scene.PixelColour(object, centre, Vector3d(r.dx[k], r.dy[k], r.dz[k]),
                                                                 r.t[k], rotation * Vector3d(across.x(), across.y(), 0),
                                                                 rotation * Vector3d(down.x(), down.y(), 0));
                out.albedo[i] = Grey(colour);
                if (with_colour) {
                    out.colour[i * 3] = colour.x();
                    out.colour[i * 3 + 1] = colour.y();
                    out.colour[i * 3 + 2] = colour.z();
                }
            }

            // Shadows: the shadow rays meet the analytic objects here, the meshes after it
            // in packets.
            int waiting = 0;
            for (int k = 0; any_shading && k < n; ++k) {
                if (!r.lit[k]) continue;
                const Vector3d lifted = shadow_origin(k);
                if (scene.Blocked(lifted, projector - lifted, shading.data(), shading.size(), shading_planes, false))
                    r.lit[k] = 0;
                else if (shading_meshes)
                    r.waiting[waiting++] = k;
            }
            for (int first = 0; first < waiting; first += MeshCaster::kPacket) {
                const int count = std::min(MeshCaster::kPacket, waiting - first);
                Vector3d origins[MeshCaster::kPacket], directions[MeshCaster::kPacket];
                bool blocked[MeshCaster::kPacket];
                for (int j = 0; j < count; ++j) {
                    origins[j] = shadow_origin(r.waiting[first + j]);
                    directions[j] = projector - origins[j];
                }
                scene.Caster()->Occluded(origins, directions, count, blocked);
                for (int j = 0; j < count; ++j)
                    if (blocked[j]) r.lit[r.waiting[first + j]] = 0;
            }

            // The specular lobe of the glossy lit hits, then the light of the lit ones.
            std::fill(r.gloss, r.gloss + n, 0.0f);
            bool glossy_seen = glossy_planes || (seen_meshes && glossy_meshes);
            for (const uint32_t solid : seen) glossy_seen |= gloss_of[solid] > 0;
            for (int k = 0; glossy_seen && k < n; ++k) {
                if (!r.lit[k]) continue;
                const int32_t object = r.object[k];
                const float strength = gloss_of[object];
                if (!(strength > 0)) continue;
                const Vector3d direction(r.dx[k], r.dy[k], r.dz[k]), normal(r.nx[k], r.ny[k], r.nz[k]);
                const Vector3d to_projector = projector - shadow_origin(k);
                const double inverse_distance = 1 / to_projector.norm();
                const Vector3d towards = to_projector * inverse_distance;
                const Vector3d to_camera = direction * (-1 / direction.norm());
                const double falloff = (reference * inverse_distance) * (reference * inverse_distance);
                const double alignment = std::max(0.0, normal.dot((towards + to_camera).normalized()));
                r.gloss[k] = static_cast<float>(strength * whole_power(alignment, shininess_of[object]) * falloff);
            }
            for (int row = row0; row < row1; ++row) {
                const size_t first = static_cast<size_t>(row) * width + col0;
                const int base = (row - row0) * columns;
                if (avx2)
                    light_row_avx2(r, base, columns, &out.light[first], &out.projector_x[first], &out.gloss[first]);
                else
                    light_row_sse2(r, base, columns, &out.light[first], &out.projector_x[first], &out.gloss[first]);
            }
            if (avx2) _mm_sfence();  // the streamed rows, before other threads read them
        }
    }
}

bool ObjectsMeetingSegments(const Scene& scene, const Vector3d& apex, const Ball& ball, std::vector<uint32_t>& out) {
    return objects_meeting(scene, cone_of_ball(apex, ball), out);
}

void CastNearest(const Scene& scene, const Pose& world_from_camera, const RayTable& rays, const Ondo::ROI& region,
                 const std::function<void(int u, int v, const float* xy, const SurfaceHit& hit)>& pixel) {
    scene.Caster();  // before the parallel loop, where a failure could not be reported
    const Matrix3d rotation = world_from_camera.block<3, 3>(0, 0);
    const Vector3d centre = world_from_camera.block<3, 1>(0, 3);
    const int tiles_across = (region.width + kTile - 1) / kTile, tiles_down = (region.height + kTile - 1) / kTile;
#pragma omp parallel
    {
        std::vector<uint32_t> seen, sub;
#pragma omp for schedule(dynamic)
        for (int tile = 0; tile < tiles_across * tiles_down; ++tile) {
            const int row0 = tile / tiles_across * kTile, col0 = tile % tiles_across * kTile;
            const int row1 = std::min(region.height, row0 + kTile), col1 = std::min(region.width, col0 + kTile);
            auto ray = [&](int u, int v) {
                return &rays.xy[(static_cast<size_t>(region.y + v) * rays.width + region.x + u) * 2];
            };
            float x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
            for (int v = row0; v < row1; ++v)
                for (int u = col0; u < col1; ++u) {
                    const float* xy = ray(u, v);
                    x0 = std::min(x0, xy[0]);
                    x1 = std::max(x1, xy[0]);
                    y0 = std::min(y0, xy[1]);
                    y1 = std::max(y1, xy[1]);
                }
            const bool meshes = objects_meeting(scene, cone_of_rays(centre, rotation, x0, x1, y0, y1), seen);
            // A tile that may see many solids (a crowd of small parts seen from afar) is
            // culled again in blocks of kSubTile pixels, from what the tile may see.
            const int step = seen.size() > kCrowded ? kSubTile : kTile;
            for (int sub_row = row0; sub_row < row1; sub_row += step)
                for (int sub_col = col0; sub_col < col1; sub_col += step) {
                    const int sub_row1 = std::min(row1, sub_row + step), sub_col1 = std::min(col1, sub_col + step);
                    const std::vector<uint32_t>* listed = &seen;
                    if (step != kTile) {
                        float sx0 = INFINITY, sx1 = -INFINITY, sy0 = INFINITY, sy1 = -INFINITY;
                        for (int v = sub_row; v < sub_row1; ++v)
                            for (int u = sub_col; u < sub_col1; ++u) {
                                const float* xy = ray(u, v);
                                sx0 = std::min(sx0, xy[0]);
                                sx1 = std::max(sx1, xy[0]);
                                sy0 = std::min(sy0, xy[1]);
                                sy1 = std::max(sy1, xy[1]);
                            }
                        const Cone cone = cone_of_rays(centre, rotation, sx0, sx1, sy0, sy1);
                        sub.clear();
                        for (const uint32_t solid : seen)
                            if (may_meet(cone, scene.objects[solid].bounds)) sub.push_back(solid);
                        listed = &sub;
                    }
                    for (int v = sub_row; v < sub_row1; ++v)
                        for (int u = sub_col; u < sub_col1; ++u) {
                            const float* xy = ray(u, v);
                            SurfaceHit hit;
                            if (scene.Intersect(centre, rotation * Vector3d(xy[0], xy[1], 1.0), hit, listed->data(),
                                                listed->size(), meshes))
                                pixel(u, v, xy, hit);
                        }
                }
        }
    }
}

}  // namespace virt
