#!/usr/bin/env bash
# Everything a fresh machine needs: system libraries, a virtual environment in .venv
# with the build and test tools, and PyOndo built and installed into it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_system_deps.sh
[ -x .venv/bin/python ] || python3 -m venv .venv
.venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
# Without build isolation the build folder is reused: rebuilds are incremental.
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
