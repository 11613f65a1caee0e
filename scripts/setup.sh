#!/usr/bin/env bash
# Everything a fresh machine needs: system libraries, a virtual environment in .venv
# with the build and test tools, and PyOndo built and installed into it.
set -euo pipefail
cd "$(dirname "$0")/.."
stage() { echo "setup: $*"; }
stage "system libraries"
bash scripts/install_system_deps.sh
if [ ! -x .venv/bin/python ]; then
  stage "virtual environment in .venv"
  python3 -m venv .venv
fi
stage "Python packages of requirements-dev.txt"
.venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
# Without build isolation the build folder is reused: rebuilds are incremental.
stage "building and installing PyOndo (about a minute from scratch, seconds after a change)"
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
stage "done: .venv/bin/python imports PyOndo, ondo_virtual and ondo"
