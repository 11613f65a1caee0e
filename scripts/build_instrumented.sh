#!/usr/bin/env bash
# Builds and installs PyOndo, ondo_virtual and libOndo instrumented by a sanitizer into a
# folder of their own (FOLDER/venv, FOLDER/cmake), so .venv and build/ stay as they are.
#   scripts/build_instrumented.sh FOLDER "COMPILE FLAGS" "LINK FLAGS" [pip -C setting ...]
set -euo pipefail
cd "$(dirname "$0")/.."
folder=$1 compile=$2 link=$3
shift 3
bash scripts/install_system_deps.sh
[ -x "$folder/venv/bin/python" ] || python3 -m venv "$folder/venv"
python="$folder/venv/bin/python"
"$python" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
# Line tables are all a sanitizer's report needs; full debug information on the Eigen and
# pybind11 templates made a fifth of the build's time.
# The build takes minutes: its progress is shown, its whole output kept in FOLDER/build.log.
"$python" -m pip install -v --disable-pip-version-check --no-build-isolation \
  -C build-dir="$folder/cmake" \
  -C cmake.build-type=RelWithDebInfo \
  -C cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -C cmake.define.CMAKE_CXX_FLAGS="$compile" \
  -C cmake.define.CMAKE_SHARED_LINKER_FLAGS="$link" \
  -C cmake.define.CMAKE_MODULE_LINKER_FLAGS="$link" \
  "$@" . 2>&1 | python3 scripts/build_progress.py "$folder" "$folder/build.log" ||
  { tail -40 "$folder/build.log" >&2; echo "the build failed; its whole output is in $folder/build.log" >&2; exit 1; }
