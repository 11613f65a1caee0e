#!/usr/bin/env bash
# The whole test suite against PyOndo, ondo_virtual and libOndo built with
# AddressSanitizer and UndefinedBehaviorSanitizer. Everything lives in
# build-sanitized/ (its own virtual environment and build folder), so .venv and
# build/ stay as they are. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
folder=build-sanitized
python="$folder/venv/bin/python"
# Any undefined behaviour stops the process like an ASan report does.
scripts/build_instrumented.sh "$folder" \
  "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  "-fsanitize=address,undefined"

# The interpreter is not instrumented, so the ASan runtime is preloaded to come first,
# with the C++ library, whose __cxa_throw ASan must find at start (python itself does
# not link it). Leak checking is off: CPython keeps its own allocations alive until
# exit by design, and they would drown any report of ours. abort_on_error lets
# pytest's faulthandler name the test that was running.
runtime="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export LD_PRELOAD="$runtime${LD_PRELOAD:+ $LD_PRELOAD}"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:abort_on_error=1"
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-4}"

status=0
# Python's output is captured per test, the descriptors are not: pytest's descriptor
# capture would swallow the report of a sanitizer that ends the process.
"$python" -m pytest -q tests -p no:cacheprovider --capture=sys "$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "sanitized suite failed (exit $status); a sanitizer report, if any, is above" >&2
fi
exit "$status"
