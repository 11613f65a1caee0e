#!/usr/bin/env bash
# The thread storm and the suite's other thread tests against PyOndo, ondo_virtual and
# libOndo built with ThreadSanitizer and without OpenMP (TSan cannot see inside libgomp).
# Everything lives in build-tsan/ (its own virtual environment and build folder), so
# .venv and build/ stay as they are. Fails on any report. Extra arguments go to pytest
# instead of the default selection.
set -euo pipefail
cd "$(dirname "$0")/.."
folder=build-tsan
python="$folder/venv/bin/python"
scripts/build_instrumented.sh "$folder" "-fsanitize=thread -fno-omit-frame-pointer" -fsanitize=thread \
  -C cmake.define.ONDO_OPENMP=OFF

# A capture of every default camera with the filters on, as one digest: the build
# without OpenMP must give what the normal one gives, bit for bit.
digest() {
  "$1" - <<'PY'
import hashlib
import numpy as np
import PyOndo as ondo
assert ondo.SystemInit()
_, devices = ondo.SystemListDevices(ondo.SystemListDeviceTypeEnum.All)
digest = hashlib.sha256()
for device in devices:
    camera = ondo.X1.Create(device, ondo.CameraID.CameraID_Left)
    assert camera.Open(), ondo.GetLastErrorMessage()
    camera.OpenProtectiveCover()  # a closed cover blocks the view; without one this just fails
    options = ondo.X1_CaptureOptions()
    options.calc_normal = True
    options.roi = ondo.ROI(256, 256, 512, 384)
    assert camera.Capture(options), ondo.GetLastErrorMessage()
    points = camera.GetPointMap()
    for result in (points, points.GetNormalDataPtr(), camera.GetImage(), camera.GetDepthMap(), camera.GetConfidenceMap()):
        digest.update(np.array(result).tobytes())
print(digest.hexdigest())
PY
}

# The interpreter is not instrumented: the runtime is preloaded so that it comes first.
# Reports go to files, counted below; any report also makes its process exit with 66.
rm -f "$folder"/report.*
export LD_PRELOAD="$(g++ -print-file-name=libtsan.so)${LD_PRELOAD:+ $LD_PRELOAD}"
export THREAD_STORM_STALL_SECONDS=600
# Allocations far too large for the machine fail as they do without the runtime.
export TSAN_OPTIONS="log_path=$PWD/$folder/report second_deadlock_stack=1 allocator_may_return_null=1 suppressions=$PWD/scripts/tsan.supp"

status=0
serial=$(digest "$python") || status=$?
if [ -x .venv/bin/python ]; then
  parallel=$(env -u LD_PRELOAD -u TSAN_OPTIONS bash -c "$(declare -f digest); digest .venv/bin/python")
  if [ "$serial" != "$parallel" ]; then
    echo "a capture without OpenMP differs from the normal build's: $serial vs $parallel" >&2
    status=1
  else
    echo "capture digest without OpenMP: the normal build's, $serial"
  fi
fi
# Tests of results against the OpenMP thread count are left out: this build has no OpenMP.
[ $# -gt 0 ] || set -- tests -k "(thread or race or while) and not thread_count"
"$python" -m pytest -q -p no:cacheprovider "$@" || status=$?

# A report file holds warnings, or a fatal error of the runtime itself: either fails.
reports=$(cat "$folder"/report.* 2>/dev/null | grep -c "^WARNING: ThreadSanitizer" || true)
echo "ThreadSanitizer reports: $reports"
if [ -n "$(cat "$folder"/report.* 2>/dev/null)" ]; then
  cat "$folder"/report.* >&2
  status=1
fi
exit "$status"
