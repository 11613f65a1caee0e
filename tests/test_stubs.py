"""The type stubs: installed, true to the built modules, and enough to type-check the examples."""
import os
import pathlib
import subprocess
import sys

import pytest

import PyOndo

ROOT = pathlib.Path(__file__).resolve().parents[1]
STUBS = ROOT / "stubs"
SITE = pathlib.Path(PyOndo.__file__).parent
MODULES = ["PyOndo", "ondo_virtual"]


def run_mypy_tool(arguments, cache, env=None):
    return subprocess.run(
        [sys.executable, "-m", *arguments],
        capture_output=True, text=True, timeout=600, cwd=ROOT,
        env={**os.environ, "MYPY_CACHE_DIR": str(cache), **(env or {})},
    )


def test_stubs_match_the_built_modules(tmp_path):
    allowlists = [STUBS / "stubtest-allowlist.txt"]
    if sys.version_info < (3, 12):
        allowlists.append(STUBS / "stubtest-allowlist-before-3.12.txt")
    options = [option for path in allowlists for option in ("--allowlist", str(path))]
    result = run_mypy_tool(["mypy.stubtest", *MODULES, *options], tmp_path, env={"MYPYPATH": str(STUBS)})
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("module", MODULES)
def test_the_stubs_are_installed_where_type_checkers_look(module):
    text = (STUBS / f"{module}.pyi").read_text()
    for installed in (SITE / f"{module}.pyi", SITE / f"{module}-stubs" / "__init__.pyi"):
        assert installed.read_text() == text, f"{installed} is not the repository's stub: reinstall"


def test_the_examples_type_check_strictly_against_the_installed_stubs(tmp_path):
    # No MYPYPATH: the stubs come from site-packages, as a user's checker finds them.
    result = run_mypy_tool(["mypy", "--strict", "examples"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_wrong_call_fails_the_type_check(tmp_path):
    script = tmp_path / "wrong.py"
    script.write_text(
        "import PyOndo\n"
        "camera = PyOndo.X1()\n"
        "camera.Capture(opts=PyOndo.X1_CaptureOptions())\n"   # positional only
        "PyOndo.X1.Create(PyOndo.CameraID_Left)\n"           # a device is required
        "flag: int = PyOndo.GetVersion()\n"                  # str or None
    )
    result = run_mypy_tool(["mypy", "--strict", str(script)], tmp_path / "cache")
    assert result.returncode == 1
    for line in (3, 4, 5):
        assert f"wrong.py:{line}: error" in result.stdout, result.stdout
