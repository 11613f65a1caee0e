// The sensor's row kernels, compiled once per vector target by Highway (this file includes
// itself through foreach_target.h); see sensor_kernels.h. Reads and writes only the rows
// it is given. With ONDO_KERNELS_STATIC_TARGET they are compiled for the compiler's own
// target alone (NEON on 64-bit Arm) and need none of libhwy, as a cross-compiled test does.
#if !defined(ONDO_KERNELS_STATIC_TARGET)
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "physics/sensor_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#endif

#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "physics/sensor_kernels.h"

HWY_BEFORE_NAMESPACE();
namespace virt::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// KeepUnremoved over whole vectors; returns how many pixels it did. Confidences are read
// and written only where a point goes, so the rows of a frame with little noise are not
// brought into the cache and written back.
int KeepUnremovedLanes(const uint8_t* remove, const double* filtered, int width, double* out, double* confidence) {
    const hn::ScalableTag<double> d;
    const hn::RebindToUnsigned<decltype(d)> du;
    const hn::Rebind<uint32_t, decltype(d)> d32;
    const hn::Rebind<uint8_t, decltype(d)> d8;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const auto missing = hn::Set(d, NAN);
    int u = 0;
    for (; u + lanes <= width; u += lanes) {
        const auto flags = hn::PromoteTo(du, hn::PromoteTo(d32, hn::LoadU(d8, remove + u)));
        const auto removed = hn::RebindMask(d, hn::Ne(flags, hn::Zero(du)));
        hn::StoreU(hn::IfThenElse(removed, missing, hn::LoadU(d, filtered + u)), d, out + u);
        hn::BlendedStore(hn::Zero(d), removed, d, confidence + u);
    }
    return u;
}

// MonoRow over whole vectors under white light (kChannel -1) or a coloured one: the
// reference loop's operations lane by lane. Returns how many pixels it made.
template <int kChannel>
int mono_row_lanes(const MonoExposure& e, const float* light, const float* gloss, const float* albedo,
                   const float* colour, const double* draws, int width, uint8_t* out, int64_t& sum,
                   int64_t& saturated) {
    const hn::ScalableTag<double> d;
    const hn::Rebind<float, decltype(d)> df;
    const hn::Rebind<int32_t, decltype(d)> di32;
    const hn::Rebind<uint32_t, decltype(d)> du32;
    const hn::Rebind<uint8_t, decltype(d)> du8;
    const int lanes = static_cast<int>(hn::Lanes(d));
    // In registers, not read through `e`: the byte stores could alias it.
    const auto zero = hn::Zero(d), full = hn::Set(d, 255.0), half = hn::Set(d, 0.5), one = hn::Set(d, 1.0);
    const auto flood = hn::Set(d, e.flood), ambient = hn::Set(d, e.ambient), scale = hn::Set(d, e.scale);
    const auto read = hn::Set(d, e.read_variance), shot = hn::Set(d, e.shot_variance_per_level);
    auto levels = hn::Zero(d);
    size_t full_levels = 0;
    int col = 0;
    for (; col + lanes <= width; col += lanes) {
        const auto lit = hn::Mul(flood, hn::PromoteTo(d, hn::LoadU(df, light + col)));
        const auto shine = hn::Mul(flood, hn::PromoteTo(d, hn::LoadU(df, gloss + col)));
        const auto reflectance = hn::PromoteTo(d, hn::LoadU(df, albedo + col));
        hn::Vec<decltype(d)> diffuse;
        if constexpr (kChannel < 0) {
            diffuse = hn::Mul(reflectance, hn::Add(ambient, lit));
        } else {
            hn::Vec<decltype(df)> red, green, blue;
            hn::LoadInterleaved3(df, colour + 3 * col, red, green, blue);
            const auto lit_share = hn::PromoteTo(d, kChannel == 0 ? red : kChannel == 1 ? green : blue);
            diffuse = hn::Add(hn::Mul(reflectance, ambient), hn::Mul(lit_share, lit));
        }
        const auto signal = hn::Mul(scale, hn::Add(diffuse, shine));
        const auto spread = hn::Sqrt(hn::Add(read, hn::Mul(shot, signal)));
        const auto level = hn::Min(hn::Max(hn::Add(signal, hn::Mul(spread, hn::LoadU(d, draws + col))), zero), full);
        // Rounded half up from the truncated level, as the reference rounds (truncating a
        // level of 0..255 is what the conversion to int and back makes of it).
        const auto down = hn::Trunc(level);
        const auto value = hn::IfThenElse(hn::Ge(hn::Sub(level, down), half), hn::Add(down, one), down);
        hn::StoreU(hn::TruncateTo(du8, hn::BitCast(du32, hn::DemoteTo(di32, value))), du8, out + col);
        // Whole levels add up exactly in doubles too, below 2^53.
        levels = hn::Add(levels, value);
        full_levels += hn::CountTrue(d, hn::Eq(value, full));
    }
    sum += static_cast<int64_t>(hn::GetLane(hn::SumOfLanes(d, levels)));
    saturated += static_cast<int64_t>(full_levels);
    return col;
}

int MonoRowLanes(const MonoExposure& e, const float* light, const float* gloss, const float* albedo,
                 const float* colour, const double* draws, int width, uint8_t* out, int64_t& sum,
                 int64_t& saturated) {
    switch (e.channel) {
        case 0: return mono_row_lanes<0>(e, light, gloss, albedo, colour, draws, width, out, sum, saturated);
        case 1: return mono_row_lanes<1>(e, light, gloss, albedo, colour, draws, width, out, sum, saturated);
        case 2: return mono_row_lanes<2>(e, light, gloss, albedo, colour, draws, width, out, sum, saturated);
        default: return mono_row_lanes<-1>(e, light, gloss, albedo, colour, draws, width, out, sum, saturated);
    }
}

// MeasureAgain over whole vectors; returns how many pixels it did.
int MeasureAgainLanes(const double* seen, const double* sigma, const double* confidence, const double* noise,
                      int width, double* depth, double* confidence_out) {
    const hn::ScalableTag<double> d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const auto missing = hn::Set(d, NAN), zero = hn::Zero(d);
    int col = 0;
    for (; col + lanes <= width; col += lanes) {
        const auto at = hn::LoadU(d, seen + col);
        const auto measured = hn::Add(hn::Add(at, hn::Mul(hn::LoadU(d, sigma + col), hn::LoadU(d, noise + col))), zero);
        hn::StoreU(hn::IfThenElse(hn::IsNaN(at), missing, measured), d, depth + col);
        if (confidence_out) hn::StoreU(hn::LoadU(d, confidence + col), d, confidence_out + col);
    }
    return col;
}

// A pixel's eight neighbours (du, dv), the four beside it first.
constexpr int kAround[8][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};

// Isolated for kGroups vectors of pixels from column u on, worked on side by side so that
// the processor overlaps their chains of dependent operations: the reference's distances,
// and once every lane has enough near neighbours the rest are not counted (which changes
// no answer).
template <int kGroups, class D>
HWY_INLINE void isolated_groups(D d, const IsolationTest& t, const double* const* rows, int u, uint8_t* remove) {
    const hn::RebindToUnsigned<D> du64;
    const hn::Rebind<uint8_t, D> du8;
    const size_t lanes = hn::Lanes(d);
    const auto enough = hn::Set(d, t.points), one = hn::Set(d, 1.0);
    hn::Vec<D> z[kGroups], limit2[kGroups], lateral2[kGroups][2], counts[kGroups];
    for (int g = 0; g < kGroups; ++g) {
        z[g] = hn::LoadU(d, rows[1] + u + lanes * g);
        const auto pitch = hn::Div(z[g], hn::Set(d, t.fx));
        const auto limit = t.automatic ? hn::Add(hn::Mul(hn::Set(d, 3.0), pitch),
                                                 hn::Mul(hn::Mul(hn::Set(d, 8 * t.noise_per_mm2), z[g]), z[g]))
                                       : hn::Set(d, t.distance_mm);
        limit2[g] = hn::Mul(limit, limit);
        // The squared lateral distances of the four beside and of the four diagonal.
        for (int kind = 0; kind < 2; ++kind)
            lateral2[g][kind] = hn::Mul(hn::Mul(hn::Set(d, kind + 1.0), pitch), pitch);
        counts[g] = hn::Zero(d);
    }
    for (int k = 0; k < 8; ++k) {
        if (k >= t.points) {
            bool short_of = false;
            for (int g = 0; g < kGroups; ++g) short_of |= !hn::AllFalse(d, hn::Lt(counts[g], enough));
            if (!short_of) break;
        }
        const int du = kAround[k][0], dv = kAround[k][1];
        for (int g = 0; g < kGroups; ++g) {
            const auto n = hn::LoadU(d, rows[1 + dv] + u + lanes * g + du);
            const auto difference = hn::Sub(n, z[g]);
            // False where the neighbour or the centre is missing (NaN).
            const auto near = hn::Le(hn::Add(lateral2[g][k >= 4], hn::Mul(difference, difference)), limit2[g]);
            counts[g] = hn::Add(counts[g], hn::IfThenElseZero(near, one));
        }
    }
    for (int g = 0; g < kGroups; ++g) {
        const auto isolated = hn::AndNot(hn::IsNaN(z[g]), hn::Lt(counts[g], enough));
        const auto flags = hn::ShiftRight<63>(hn::VecFromMask(du64, hn::RebindMask(du64, isolated)));
        hn::StoreU(hn::TruncateTo(du8, flags), du8, remove + u + lanes * g);
    }
}

// Isolated over whole vectors, two at a time and then one; returns the first column it
// left to the reference loop.
int IsolatedLanes(const IsolationTest& t, const double* up, const double* row, const double* down, int first,
                  int last, uint8_t* remove) {
    const hn::ScalableTag<double> d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const double* const rows[3] = {up, row, down};
    int u = first;
    for (; u + 2 * lanes <= last; u += 2 * lanes) isolated_groups<2>(d, t, rows, u, remove);
    for (; u + lanes <= last; u += lanes) isolated_groups<1>(d, t, rows, u, remove);
    return u;
}

// NearEdges over whole vectors; returns the first column it left to the reference loop.
int NearEdgesLanes(const double* up, const double* row, const double* below, int first, int last,
                   uint8_t* near_edge) {
    const hn::ScalableTag<double> d;
    const hn::RebindToUnsigned<decltype(d)> du64;
    const hn::Rebind<uint8_t, decltype(d)> du8;
    const int lanes = static_cast<int>(hn::Lanes(d));
    int col = first;
    for (; col + lanes <= last; col += lanes) {
        const auto z = hn::LoadU(d, row + col);
        const auto jump = hn::Add(hn::Set(d, 2.0), hn::Mul(hn::Set(d, 0.005), z));
        auto beyond = [&](const double* p) { return hn::Gt(hn::Abs(hn::Sub(hn::LoadU(d, p), z)), jump); };
        const auto edge = hn::Or(hn::Or(beyond(row + col + 1), beyond(below + col)),
                                 hn::Or(beyond(row + col - 1), beyond(up + col)));
        const auto flags = hn::ShiftRight<63>(hn::VecFromMask(du64, hn::RebindMask(du64, edge)));
        hn::StoreU(hn::TruncateTo(du8, flags), du8, near_edge + col);
    }
    return col;
}

const char* TargetNameLanes() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace virt::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace virt::kernels {

#if defined(ONDO_KERNELS_STATIC_TARGET)
#define ONDO_KERNEL(name) HWY_STATIC_DISPATCH(name)
#else
#define ONDO_KERNEL(name) HWY_DYNAMIC_DISPATCH(name)
HWY_EXPORT(KeepUnremovedLanes);
HWY_EXPORT(MonoRowLanes);
HWY_EXPORT(MeasureAgainLanes);
HWY_EXPORT(IsolatedLanes);
HWY_EXPORT(NearEdgesLanes);
HWY_EXPORT(TargetNameLanes);
#endif

namespace {

// The environment's switches, applied before the first kernel runs: without AVX-512 the
// kernels take AVX2, without AVX2 two-lane SSE4.
void apply_switches() {
#if !defined(ONDO_KERNELS_STATIC_TARGET)
    static const bool applied = [] {
        int64_t disabled = 0;
        if (std::getenv("ONDO_VIRTUAL_NO_AVX512") || std::getenv("ONDO_VIRTUAL_NO_AVX2"))
            disabled |= HWY_AVX3 | HWY_AVX3_DL;
        if (std::getenv("ONDO_VIRTUAL_NO_AVX2")) disabled |= HWY_AVX2;
        if (disabled) hwy::DisableTargets(disabled);
        return true;
    }();
    (void)applied;
#endif
}

}  // namespace

void KeepUnremovedReference(const uint8_t* remove, const double* filtered, int width, double* out,
                            double* confidence) {
    for (int u = 0; u < width; ++u) {
        out[u] = remove[u] ? NAN : filtered[u];
        if (remove[u]) confidence[u] = 0;
    }
}

void KeepUnremoved(const uint8_t* remove, const double* filtered, int width, double* out, double* confidence) {
    apply_switches();
    const int u = ONDO_KERNEL(KeepUnremovedLanes)(remove, filtered, width, out, confidence);
    KeepUnremovedReference(remove + u, filtered + u, width - u, out + u, confidence + u);
}

void MonoRowReference(const MonoExposure& e, const float* light, const float* gloss, const float* albedo,
                      const float* colour, const double* draws, int width, uint8_t* out, int64_t& sum,
                      int64_t& saturated) {
    for (int col = 0; col < width; ++col) {
        const double lit = e.flood * light[col];
        const double shine = e.flood * gloss[col];
        const double reflectance = albedo[col];
        const double signal = e.channel < 0
                                  ? e.scale * (reflectance * (e.ambient + lit) + shine)
                                  : e.scale * (reflectance * e.ambient + colour[col * 3 + e.channel] * lit + shine);
        double level = signal + std::sqrt(e.read_variance + e.shot_variance_per_level * signal) * draws[col];
        level = std::min(255.0, std::max(0.0, level));
        // Half away from zero, as std::round for levels 0..255, without a library call.
        const int whole = static_cast<int>(level);
        const double value = whole + (level - whole >= 0.5 ? 1 : 0);
        const uint8_t byte = static_cast<uint8_t>(std::min(255.0, std::max(0.0, value)));
        out[col] = byte;
        sum += byte;
        saturated += byte == 255;
    }
}

void MonoRow(const MonoExposure& e, const float* light, const float* gloss, const float* albedo,
             const float* colour, const double* draws, int width, uint8_t* out, int64_t& sum, int64_t& saturated) {
    apply_switches();
    const int col = ONDO_KERNEL(MonoRowLanes)(e, light, gloss, albedo, colour, draws, width, out, sum,
                                                       saturated);
    MonoRowReference(e, light + col, gloss + col, albedo + col, colour ? colour + 3 * col : nullptr, draws + col,
                     width - col, out + col, sum, saturated);
}

void MeasureAgainReference(const double* seen, const double* sigma, const double* confidence, const double* noise,
                           int width, double* depth, double* confidence_out) {
    for (int col = 0; col < width; ++col) {
        depth[col] = std::isnan(seen[col]) ? NAN : seen[col] + sigma[col] * noise[col] + 0.0;
        if (confidence_out) confidence_out[col] = confidence[col];
    }
}

void MeasureAgain(const double* seen, const double* sigma, const double* confidence, const double* noise, int width,
                  double* depth, double* confidence_out) {
    apply_switches();
    const int col = ONDO_KERNEL(MeasureAgainLanes)(seen, sigma, confidence, noise, width, depth,
                                                            confidence_out);
    MeasureAgainReference(seen + col, sigma + col, confidence + col, noise + col, width - col, depth + col,
                          confidence_out ? confidence_out + col : nullptr);
}

void IsolatedReference(const IsolationTest& t, const double* up, const double* row, const double* down, int first,
                       int last, uint8_t* remove) {
    const double* const rows[3] = {up, row, down};
    for (int u = first; u < last; ++u) {
        const double z = row[u];
        remove[u] = 0;
        if (std::isnan(z)) continue;
        const double pitch = z / t.fx;  // mm between neighbouring pixels at this depth
        const double limit = t.automatic ? 3 * pitch + 8 * t.noise_per_mm2 * z * z : t.distance_mm;
        const double limit2 = limit * limit;
        int neighbours = 0;
        for (int dv = -1; dv <= 1 && neighbours < t.points; ++dv)
            for (int du = -1; du <= 1; ++du) {
                const double n = rows[1 + dv][u + du];
                if ((du == 0 && dv == 0) || std::isnan(n)) continue;
                const double lateral2 = (du * du + dv * dv) * pitch * pitch;
                if (lateral2 + (n - z) * (n - z) <= limit2) ++neighbours;
            }
        remove[u] = neighbours < t.points;
    }
}

void Isolated(const IsolationTest& t, const double* up, const double* row, const double* down, int first, int last,
              uint8_t* remove) {
    apply_switches();
    const int u = ONDO_KERNEL(IsolatedLanes)(t, up, row, down, first, last, remove);
    IsolatedReference(t, up, row, down, u, last, remove);
}

void NearEdgesReference(const double* up, const double* row, const double* below, int first, int last,
                        uint8_t* near_edge) {
    for (int col = first; col < last; ++col) {
        const double z = row[col], jump = 2.0 + 0.005 * z;
        near_edge[col] = static_cast<uint8_t>((std::abs(row[col + 1] - z) > jump) | (std::abs(below[col] - z) > jump) |
                                              (std::abs(row[col - 1] - z) > jump) | (std::abs(up[col] - z) > jump));
    }
}

void NearEdges(const double* up, const double* row, const double* below, int first, int last, uint8_t* near_edge) {
    apply_switches();
    const int col = ONDO_KERNEL(NearEdgesLanes)(up, row, below, first, last, near_edge);
    NearEdgesReference(up, row, below, col, last, near_edge);
}

const char* TargetName() {
    apply_switches();
    return ONDO_KERNEL(TargetNameLanes)();
}

}  // namespace virt::kernels
#endif  // HWY_ONCE
