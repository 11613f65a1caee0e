#!/usr/bin/env bash
# Everything a fresh machine needs: system libraries, a virtual environment in .venv
# with the build and test tools, and PyOndo built and installed into it.
#   scripts/setup.sh [--werror]     (--werror, or ONDO_WERROR=ON in the environment as CI
#                                    sets it: any compiler warning fails the build)
set -euo pipefail
cd "$(dirname "$0")/.."
werror="${ONDO_WERROR:-OFF}"
for arg; do
  case "$arg" in
    --werror) werror=ON ;;
    *) echo "setup.sh: unknown argument $arg" >&2; exit 2 ;;
  esac
done
stage() { echo "setup: $*"; }
stage "system libraries"
bash scripts/install_system_deps.sh
if [ ! -x .venv/bin/python ]; then
  stage "virtual environment in .venv"
  python3 -m venv .venv
fi
stage "Python packages of requirements-dev.txt"
.venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
# Without build isolation the build folder is reused: rebuilds are incremental. It is
# .venv's own (scripts/test_wheel.sh --reuse-build makes its wheel there too), so a
# plain `pip install .`, which builds with other tools in build/<wheel tag>, does not
# make the next setup.sh start again from scratch, nor the other way round.
stage "building and installing PyOndo (about 2 minutes from scratch on 2 cores, 3 on one; seconds after a change)"
mkdir -p build
log=build/setup.log
.venv/bin/python -m pip install -v --disable-pip-version-check --no-build-isolation \
  -C build-dir="build/venv-{wheel_tag}" -C cmake.define.ONDO_WERROR="$werror" . 2>&1 |
  python3 scripts/build_progress.py "setup: build" "$log" ||
  { tail -40 "$log" >&2; echo "setup: the build failed; its whole output is in $log" >&2; exit 1; }
stage "done: .venv/bin/python imports PyOndo, ondo_virtual and ondo"
