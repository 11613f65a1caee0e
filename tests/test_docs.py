"""The docs: the site builds without a warning (guides, quick start, the API reference of every
module), and what the README says of noise, downsampling and point files is what the code does."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import PyOndo

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """The site built as CI builds it: warnings are errors."""
    build = tmp_path_factory.mktemp("site")
    result = subprocess.run(
        [sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q", "-E", "-d", str(build / "doctrees"),
         str(ROOT / "docs"), str(build / "html")],
        capture_output=True, text=True, timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return build / "html"


def test_the_api_reference_builds_without_warnings(site):
    pyondo = (site / "autoapi" / "PyOndo" / "index.html").read_text()
    for name in ("PyOndo.X1.Capture", "PyOndo.PointMap.SaveWithImage", "PyOndo.X1_CaptureOptions.roi"):
        assert f'id="{name}"' in pyondo
    assert 'id="ondo_virtual.inject_fault"' in (site / "autoapi" / "ondo_virtual" / "index.html").read_text()


@pytest.mark.parametrize("page, title", [("quickstart", "Quick start"), ("scenes", "Scenes: what the virtual cameras see"),
                                         ("virtual-config", "Configuring the virtual devices"),
                                         ("fuzzing", "Sanitizers and fuzzing")])
def test_the_front_page_leads_to_every_guide(site, page, title):
    front = (site / "index.html").read_text()
    assert f'href="{page}.html"' in front
    text = (site / f"{page}.html").read_text()
    assert f"<h1>{title}" in text
    assert "furo" in text  # the site's theme, not Sphinx's default


def test_the_quick_start_runs_as_written(tmp_path, monkeypatch):
    """Its Python blocks capture and write their files on the virtual camera."""
    monkeypatch.chdir(tmp_path)
    text = (ROOT / "docs" / "quickstart.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    assert len(blocks) == 2
    for block in blocks:
        exec(compile(block, "quickstart.md", "exec"), {})
    assert {"scan.ply", "depth.png"} <= {path.name for path in tmp_path.iterdir()}


README = (ROOT / "README.md").read_text()


def test_the_readme_works_the_noise_formula_as_the_sensor_model_does():
    import ondo_virtual

    # The Mini M1 of the built-in catalog: projector 80 mm beside the camera, f = 1750 px;
    # a point on the camera's axis at 700 mm.
    point, projector = np.array([0.0, 0.0, 700.0]), np.array([80.0, 0.0, 0.0])
    to_projector = point - projector
    ray = point / np.linalg.norm(point)
    sine = np.linalg.norm(np.cross(ray, -projector / 80.0))  # camera's ray and camera-projector line
    factor = point[2] * np.linalg.norm(point) / to_projector.dot(to_projector)
    baseline = 80.0 * sine * factor
    noise = ondo_virtual.depth_noise_mm(700.0, baseline, 1750.0)
    assert f"b = 80 mm · sin 90° · {factor:.3f} = {baseline:.1f} mm" in README
    assert f"700² · 0.02 / (1750 · {baseline:.1f})\n= {noise:.3f} mm" in README
    # The angle between the two rays at the point, the old reading, gives about 9 times that.
    wrong = 80.0 * np.linalg.norm(np.cross(ray, to_projector / np.linalg.norm(to_projector)))
    assert f"`b = {wrong:.1f} mm` and a noise {round(ondo_virtual.depth_noise_mm(700.0, wrong, 1750.0) / noise)}×" in README


@pytest.fixture
def captured(camera):
    assert camera.Capture(PyOndo.X1_CaptureOptions()), PyOndo.GetLastErrorMessage()
    return camera


@pytest.mark.parametrize("name, binary, relative", [
    ("binary.pcd", True, 6e-8),  # 4-byte floats: half a float's step
    ("ascii.pcd", False, 0.0), ("binary.ply", True, 0.0), ("ascii.ply", False, 0.0),
])
def test_point_files_round_trip_as_the_readme_says(captured, tmp_path, name, binary, relative):
    point_map = captured.GetPointMap()
    points = np.array(point_map, copy=True)
    path = str(tmp_path / name)
    assert point_map.Save(path, PyOndo.PointMapUnitEnum.Millimeter, binary)
    _, size = captured.GetCameraResolution()
    back = PyOndo.PointMap.CreateFromFile(path, size, PyOndo.PointMapUnitEnum.Millimeter)
    assert back.IsValid(), PyOndo.GetLastErrorMessage()
    read = np.array(back, copy=True)
    PyOndo.PointMap.Destroy(back)
    finite = np.isfinite(points)
    np.testing.assert_array_equal(np.isfinite(read), finite)
    error = np.abs(read[finite] - points[finite])
    assert (error <= relative * np.abs(points[finite])).all()
    if relative:
        assert error.max() > 0  # floats indeed, not doubles
        np.testing.assert_array_equal(read[finite], points[finite].astype(np.float32))
    assert "binary PCD stores 4-byte floats" in README and "a relative 6e-8" in README


def test_a_downsampled_point_lies_half_a_pixel_from_the_pixel_that_holds_it(camera):
    """On the flat table, a cell of 2 x 2 pixels: its mean lies on a pixel corner."""
    import ondo_virtual

    ondo_virtual.set_noise_scale(0)
    assert camera.Capture(PyOndo.X1_CaptureOptions())
    full = np.array(camera.GetPointMap(), copy=True)
    options = PyOndo.X1_CaptureOptions()
    options.downsample_distance = 2 * 700.0 / 1750  # two pixels at the table's depth
    assert camera.Capture(options)
    thinned = np.array(camera.GetPointMap(), copy=True)
    rows, columns = np.nonzero(np.isfinite(thinned[..., 2]))
    on_table = (np.abs(rows - 512) < 30) & (np.abs(columns - 640) < 30)  # the table, between the parts
    rows, columns = rows[on_table], columns[on_table]
    assert len(rows) > 500
    pixel_mm = 700.0 / 1750
    offset = (thinned[rows, columns, :2] - full[rows, columns, :2]) / pixel_mm
    np.testing.assert_allclose(np.abs(offset), 0.5, atol=0.01)
    assert "on the ray through a pixel corner" in README


CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


@pytest.mark.skipif(CHROMIUM is None, reason="no Chromium to open the site (Debian: apt-get install chromium)")
def test_the_front_page_renders_in_a_browser_without_errors(site, tmp_path):
    shot = tmp_path / "front.png"
    result = subprocess.run(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--window-size=1300,1000",
         "--virtual-time-budget=5000", "--enable-logging=stderr", "--v=0", f"--user-data-dir={tmp_path / 'profile'}",
         f"--screenshot={shot}", (site / "index.html").as_uri()],
        capture_output=True, text=True, timeout=180,
        env={k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")})
    console = [line for line in result.stderr.splitlines() if ":CONSOLE" in line]
    assert not [line for line in console if "Uncaught" in line or "Error" in line], console
    pixels = np.asarray(Image.open(shot).convert("RGB"))
    sidebar, text = pixels[:, :300], pixels[:, 400:1100]
    assert (sidebar != 255).any(axis=2).mean() > 0.5  # the theme's shaded navigation
    assert 0.01 < (text.min(axis=2) < 128).mean() < 0.3  # dark text on a light page, styled
