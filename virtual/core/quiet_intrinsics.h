// The x86 intrinsics, included first into the physics sources (CMakeLists.txt) under a
// pragma: GCC 12's AVX headers make their "undefined" vectors with `__m512 __Y = __Y;`,
// and once inlined every such use is reported as "may be used uninitialized" (GCC bug
// 105593). The pragma covers only the lines of the headers; a vector of ours used
// uninitialised is still reported. Other processors have no such headers.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
