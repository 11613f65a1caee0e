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

// The name of the target the kernels run on, such as "AVX3", "AVX2" or "NEON".
const char* TargetName();

}  // namespace virt::kernels
#pragma GCC visibility pop
