"""The sensor's vector kernels against their one-pixel reference loops, under every vector
target this processor runs (scripts/test_kernels.sh builds the C++ kernel test alone and
runs it; a few seconds, most of them compiling)."""
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.mark.skipif(shutil.which("g++") is None, reason="no C++ compiler")
def test_every_vector_kernel_gives_the_reference_bits_on_every_target():
    run = subprocess.run([str(ROOT / "scripts" / "test_kernels.sh")], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Status: SUCCESS" in run.stdout
    # The scalar fallback and at least one vector target ran.
    targets = {line.split("target ", 1)[1].strip() for line in run.stdout.splitlines() if "MESSAGE: target " in line}
    assert len(targets) >= 2, run.stdout
