"""The API reference builds from the stubs without a warning and shows every module."""
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]


def test_the_api_reference_builds_without_warnings(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q", "-E", "-d", str(tmp_path / "doctrees"),
         str(ROOT / "docs"), str(tmp_path / "html")],
        capture_output=True, text=True, timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    pyondo = (tmp_path / "html" / "autoapi" / "PyOndo" / "index.html").read_text()
    for name in ("PyOndo.X1.Capture", "PyOndo.PointMap.SaveWithImage", "PyOndo.X1_CaptureOptions.roi"):
        assert f'id="{name}"' in pyondo
    assert 'id="ondo_virtual.inject_fault"' in (tmp_path / "html" / "autoapi" / "ondo_virtual" / "index.html").read_text()
