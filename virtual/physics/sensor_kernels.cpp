// The sensor's row kernels, compiled once per vector target by Highway (this file includes
// itself through foreach_target.h); see sensor_kernels.h. Reads and writes only the rows
// it is given.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "physics/sensor_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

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

const char* TargetNameLanes() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace virt::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace virt::kernels {

HWY_EXPORT(KeepUnremovedLanes);
HWY_EXPORT(TargetNameLanes);

namespace {

// The environment's switches, applied before the first kernel runs: without AVX-512 the
// kernels take AVX2, without AVX2 two-lane SSE4.
bool switches_applied() {
    static const bool applied = [] {
        int64_t disabled = 0;
        if (std::getenv("ONDO_VIRTUAL_NO_AVX512") || std::getenv("ONDO_VIRTUAL_NO_AVX2"))
            disabled |= HWY_AVX3 | HWY_AVX3_DL;
        if (std::getenv("ONDO_VIRTUAL_NO_AVX2")) disabled |= HWY_AVX2;
        if (disabled) hwy::DisableTargets(disabled);
        return true;
    }();
    return applied;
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
    switches_applied();
    const int u = HWY_DYNAMIC_DISPATCH(KeepUnremovedLanes)(remove, filtered, width, out, confidence);
    KeepUnremovedReference(remove + u, filtered + u, width - u, out + u, confidence + u);
}

const char* TargetName() {
    switches_applied();
    return HWY_DYNAMIC_DISPATCH(TargetNameLanes)();
}

}  // namespace virt::kernels
#endif  // HWY_ONCE
