#!/usr/bin/env bash
# Fuzzes every file loader of libOndo under AddressSanitizer and
# UndefinedBehaviorSanitizer: coverage-guided with clang's libFuzzer where clang
# installs, with the plain mutation loop of fuzz/mutate.cpp otherwise.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     (default: 25 s, every target)
#
# Each target first replays every file of fuzz/corpus/<target> (the seeds and every
# input that ever crashed), then fuzzes for the given time. Inputs libFuzzer
# finds interesting collect in build-fuzz/corpus/<target>, so a long run goes on
# where the last one stopped; an input that crashes or hangs is written into
# fuzz/corpus/<target>/ at once, to be kept there as a regression case.
# ONDO_FUZZ_ENGINE=mutate forces the mutation loop.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-25}"
shift $(( $# > 0 ? 1 : 0 ))

# corpus folder -> fuzz executable
declare -A executable=(
  [ply]=fuzz_point_map [pcd]=fuzz_point_map
  [png]=fuzz_image [bmp]=fuzz_image
  [settings]=fuzz_settings [catalog]=fuzz_catalog
  [scene]=fuzz_scene [mesh]=fuzz_mesh [markers]=fuzz_markers
)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(ply pcd png bmp settings catalog scene mesh markers)

bash scripts/install_system_deps.sh
installed() {
  for package; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || return 1
  done
}
clang_packages=(clang-14 libfuzzer-14-dev libomp-14-dev)
engine="${ONDO_FUZZ_ENGINE:-}"
if [ -z "$engine" ]; then
  if installed "${clang_packages[@]}"; then
    engine=libFuzzer
  elif [ "$(id -u)" -eq 0 ] && apt-get update -qq &&
       DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${clang_packages[@]}" >/dev/null; then
    engine=libFuzzer
  else
    echo "clang-14 and libFuzzer cannot be installed here: fuzzing with the plain mutation loop" >&2
    engine=mutate
  fi
fi

folder="build-fuzz"
[ -x "$folder/venv/bin/cmake" ] || {
  python3 -m venv "$folder/venv"
  "$folder/venv/bin/python" -m pip install -q --disable-pip-version-check "cmake>=3.18" ninja
}
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
if [ "$engine" = libFuzzer ]; then
  compiler=clang++-14
  flags="$sanitizers -fsanitize=fuzzer-no-link"
  # libFuzzer catches aborts and signals itself and writes the input out.
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
else
  compiler=g++
  flags="$sanitizers"
  # An abort (a broken rule, an uncaught exception) is reported like a memory error,
  # so the mutation loop's death callback writes the input out.
  export ASAN_OPTIONS="${ASAN_OPTIONS:-handle_abort=1}"
fi
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
# Two threads still take the loaders' parallel paths, without a pool of idle threads
# spinning between the many small inputs.
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}"
build="$folder/$engine"
# Line tables only, as in scripts/build_instrumented.sh: enough for a report, a fifth faster.
configure_and_build() {
  cmake -S . -B "$build" -G Ninja \
    -DONDO_FUZZERS=ON -DONDO_FUZZ_ENGINE="$engine" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$sanitizers" -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" &&
  cmake --build "$build" -- -j"$(nproc)"
}
if ! PATH="$PWD/$folder/venv/bin:$PATH" configure_and_build >"$folder/build.log" 2>&1; then
  tail -30 "$folder/build.log" >&2
  echo "fuzz targets: the build failed (full log: $folder/build.log)" >&2
  exit 1
fi

status=0
for target in "${targets[@]}"; do
  binary="$build/fuzz/${executable[$target]:?unknown target $target}"
  seeds="fuzz/corpus/$target"
  work="$folder/corpus/$target"
  log="$folder/$target.log"
  mkdir -p "$work"
  result=ok
  # Each file of the corpus once, whole: every regression case is replayed as it is.
  if ! "$binary" -runs=0 -timeout=20 -artifact_prefix="$folder/" "$seeds"/* >"$log" 2>&1; then
    result="FAILED on the corpus"
  elif ! "$binary" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=4096 \
         -artifact_prefix="$seeds/" "$work" "$seeds" >>"$log" 2>&1; then
    result="FAILED (the input is in $seeds/)"
  fi
  runs="$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)"
  echo "fuzz $target ($engine): ${runs:-no} inputs in ${seconds} s: $result"
  if [ "$result" != ok ]; then
    status=1
    grep -m 20 -E "ERROR|SUMMARY|runtime error|what\(\)|uncaught exception|Running: |: .*(UTF-8|without|another size|out of range)|input written|Test unit written" "$log" >&2 || true
    echo "full log: $log" >&2
  fi
done
exit "$status"
