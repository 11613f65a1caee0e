#!/usr/bin/env bash
# The sensor kernels' test (tests/kernels/) built alone from their sources and run: every
# vector kernel against its reference loop under every target the processor runs.
#   scripts/test_kernels.sh            native, with the system's compiler and Highway
#   scripts/test_kernels.sh --aarch64  cross-compiled for 64-bit Arm and run under qemu-aarch64
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sources=(virtual/physics/sensor_kernels.cpp tests/kernels/sensor_kernels_test.cpp)
flags=(-std=c++17 -O2 -Wall -Wextra -ffp-contract=off -fno-math-errno -Ivirtual)
if [ "${1:-}" = "--aarch64" ]; then
  # Highway's and doctest's headers from the build machine, the cross compiler's own for
  # the rest; the kernels for the Arm baseline (NEON) alone, so no libhwy for arm64.
  mkdir "$work/include"
  ln -s /usr/include/hwy /usr/include/doctest "$work/include/"
  aarch64-linux-gnu-g++ "${flags[@]}" -idirafter "$work/include" -DONDO_KERNELS_STATIC_TARGET "${sources[@]}" \
    -static -o "$work/kernels"
  qemu-aarch64 "$work/kernels"
else
  g++ "${flags[@]}" "${sources[@]}" -lhwy -o "$work/kernels"
  "$work/kernels"
fi
