"""The thread storm (thread_storm.py) in processes of its own, so that a crash or a
deadlock fails one test: no undocumented exception, no clone or saved file holding
parts of two captures."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

STORM = Path(__file__).with_name("thread_storm.py")
sys.path.insert(0, str(STORM.parent))
from thread_storm import FAILURES_FOUND, OPERATIONS  # noqa: E402

# Every result the storm copies, checked for parts of two captures.
CHECKED_COPIES = ("clone_points", "clone_image", "save_points", "save_image")


def run_storm(seed, folder, ops):
    # Under ThreadSanitizer an operation can take far longer: its run sets a longer stall.
    stall = os.environ.get("THREAD_STORM_STALL_SECONDS", "60")
    result = subprocess.run(
        [sys.executable, str(STORM), "--seed", str(seed), "--ops", str(ops), "--stall", stall, "--folder", str(folder)],
        capture_output=True, text=True, timeout=1800)
    if result.returncode not in (0, FAILURES_FOUND):
        pytest.fail(f"the storm crashed or stalled (exit status {result.returncode}); its threads:\n"
                    + result.stderr[-30000:], pytrace=False)
    return json.loads(result.stdout.splitlines()[-1])


def describe(summary):
    kinds = ", ".join(f"{kind} {sum(answers.values())}" for kind, answers in summary["answers"].items())
    return (f"seed {summary['seed']}: {summary['operations']} operations by {summary['threads']} threads in "
            f"{summary['seconds']} s, {summary['frames_checked']} copies checked ({kinds})")


@pytest.mark.parametrize("seed", [1, 2])
def test_thread_storm(seed, tmp_path, record_property):
    summary = run_storm(seed, tmp_path, ops=300)
    record_property("thread storm", describe(summary))
    problems = [f"thread {f['thread']} step {f['step']} {f['operation']}: {f['problem']}" for f in summary["failures"]]
    assert not problems, "\n".join(problems[:10])
    # The storm did what it is for: every operation ran, and the copies it checks were made.
    assert set(summary["answers"]) == {operation.__name__ for operation in OPERATIONS}
    for kind in ("capture",) + CHECKED_COPIES:
        assert summary["answers"][kind].get("ok", 0) > 0, (kind, summary["answers"][kind])
    assert summary["frames_checked"] >= 100
