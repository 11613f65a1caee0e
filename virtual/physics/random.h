// Counter-based random numbers: every draw depends only on its key (seed, frame, pixel),
// so results do not depend on how the work is shared among threads.
#pragma once

#include <cstdint>

namespace virt {

inline uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}
inline double uniform(uint64_t k) { return static_cast<double>(mix(k) >> 11) * 0x1.0p-53; }
// Irwin-Hall sum of four uniforms: close to a unit Gaussian and cheap.
inline double gaussian(uint64_t k) {
    const uint64_t h = mix(k);
    const double sum = static_cast<double>(h & 0xffff) + static_cast<double>((h >> 16) & 0xffff) +
                       static_cast<double>((h >> 32) & 0xffff) + static_cast<double>(h >> 48);
    return (sum / 65536.0 - 2.0) * 1.7320508075688772;
}

}  // namespace virt
