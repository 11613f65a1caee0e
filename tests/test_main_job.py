"""The README's main job: examples/capture.py captures and writes files common tools open."""
import importlib.util
import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest
from conftest import assert_table_coloured
from PIL import Image
from plyfile import PlyData

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "examples" / "capture.py"


def run(*arguments):
    return subprocess.run([sys.executable, str(SCRIPT), *arguments], capture_output=True, text=True, timeout=120)


def test_help_explains_the_options():
    result = run("--help")
    assert result.returncode == 0
    for option in ("--output", "--serial", "--count", "--camera", "depth_legend.png"):
        assert option in result.stdout


def test_the_main_job_writes_a_point_cloud_an_image_and_a_depth_picture(tmp_path):
    result = run("--output", str(tmp_path / "out"), "--count", "2")
    assert result.returncode == 0, result.stderr
    for line in ("device", "resolution", "valid", "depth", "capture 2/2", "time        first capture",
                 "median of 1"):
        assert line in result.stdout

    image = Image.open(tmp_path / "out" / "image.png")
    width, height = image.size
    assert f"{width} x {height}" in result.stdout

    cloud = PlyData.read(str(tmp_path / "out" / "points.ply"))
    vertices = cloud["vertex"]
    assert vertices.count == width * height
    names = vertices.data.dtype.names
    assert {"x", "y", "z"} <= set(names) and {"red", "green", "blue"} <= set(names)
    z = np.asarray(vertices["z"])
    finite = np.isfinite(z)
    assert finite.any()
    assert f"{int(finite.sum())} of {width * height} points" in result.stdout
    assert f"depth       {z[finite].min():.1f} to {z[finite].max():.1f} mm" in result.stdout

    depth = Image.open(tmp_path / "out" / "depth.png")
    assert depth.size == (width, height) and depth.mode == "RGB"
    pixels = np.asarray(depth)
    assert (pixels.reshape(-1, 3)[~finite.ravel()] == 0).all()  # black where nothing was measured
    assert len(np.unique(pixels.reshape(-1, 3)[finite.ravel()], axis=0)) > 10


def colours_of(folder):
    vertices = PlyData.read(str(folder / "points.ply"))["vertex"]
    return np.stack([np.asarray(vertices[c]) for c in ("red", "green", "blue")], axis=-1)


@pytest.mark.parametrize("camera, coloured", [("extra", True), ("right", False)])
def test_the_camera_is_chosen_and_the_cloud_is_coloured_when_it_sees_colour(tmp_path, camera, coloured):
    result = run("--output", str(tmp_path), "--camera", camera)
    assert result.returncode == 0, result.stderr
    assert f"{camera} camera" in result.stdout
    image = Image.open(tmp_path / "image.png")
    assert image.mode == ("RGB" if coloured else "L")
    rgb = colours_of(tmp_path)
    grey = (rgb[:, 0] == rgb[:, 1]) & (rgb[:, 1] == rgb[:, 2])
    assert grey.all() != coloured
    if coloured:
        np.testing.assert_array_equal(rgb.reshape(image.size[1], image.size[0], 3), np.asarray(image))


def main_job_module():
    module_spec = importlib.util.spec_from_file_location("capture_example", SCRIPT)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def picture_limits(stdout):
    near, far = re.search(r"depth.png   red at ([\d.]+) mm and nearer, blue at ([\d.]+) mm and farther", stdout).groups()
    return float(near), float(far)


@pytest.fixture(scope="module")
def depth_output(tmp_path_factory):
    """The main job's depth picture, legend and depths of one capture of the default scene."""
    folder = tmp_path_factory.mktemp("depth")
    result = run("--output", str(folder), "--no-view")
    assert result.returncode == 0, result.stderr
    depth = np.asarray(Image.open(folder / "depth.png"))
    z = np.asarray(PlyData.read(str(folder / "points.ply"))["vertex"]["z"]).reshape(depth.shape[:2])
    legend = np.asarray(Image.open(folder / "depth_legend.png").convert("RGB"))
    return depth, z, legend, picture_limits(result.stdout)


def test_the_depth_legend_reads_the_picture_near_to_far(depth_output):
    depth, z, legend, (near, far) = depth_output
    bar = legend[:, 28]
    coloured_rows = np.flatnonzero((bar != 255).any(axis=1))
    finite = np.isfinite(z)
    nearest, farthest = np.unravel_index(np.argmin(np.where(finite, z, np.inf)), z.shape), \
        np.unravel_index(np.argmax(np.where(finite, z, -np.inf)), z.shape)
    # Each point has the bar's colour at its depth (the end colours past the limits): the
    # nearest, the farthest, and one in between.
    inside = np.argwhere(finite & (z > near + 1) & (z < far - 1))
    for row, column in (nearest, farthest, inside[len(inside) // 2]):
        fraction = np.clip((z[row, column] - near) / (far - near), 0, 1)
        bar_row = int(round(coloured_rows[0] + fraction * (coloured_rows[-1] - coloured_rows[0])))
        assert np.abs(bar[bar_row].astype(int) - depth[row, column]).max() <= 12, (row, column)
    np.testing.assert_array_equal(bar[coloured_rows[0]], depth[nearest])  # nearer than the limit
    labels = legend[:, 50:]
    assert (labels < 128).any(axis=(1, 2)).sum() >= 5 * 14  # five labels of 14 rows of text
    # The top label reads the near limit, the bottom one the far limit, as the example's own
    # font writes them.
    for row, depth_mm in ((coloured_rows[0], near), (coloured_rows[-1], far)):
        expected = np.full_like(legend, 255)
        main_job_module().draw_text(expected, f"{depth_mm:.1f} mm", 50, row)
        np.testing.assert_array_equal(legend[row - 8:row + 8, 50:], expected[row - 8:row + 8, 50:])


def test_the_depth_picture_spreads_its_colours_over_the_depths_present(depth_output):
    depth, z, _, (near, far) = depth_output
    values = z[np.isfinite(z)]
    # Robust limits: the few points nearest and farthest do not set them, and they sit just
    # outside the 2nd and 98th percentiles.
    low, high = np.percentile(values, [2, 98])
    assert values.min() < near < low < high < far < values.max() + 10
    assert far - near < 1.2 * (high - low)
    # Table, board and parts are told apart: none of the scene's levels takes most of the map.
    pixels = depth[np.isfinite(z)].astype(int)
    _, counts = np.unique(pixels // 24, axis=0, return_counts=True)
    assert len(counts) > 15
    table, board = z[512, 1000], z[700, 300]  # the table beside the parts, the calibration board on it
    assert 1 < table - board < 10
    assert np.abs(depth[512, 1000].astype(int) - depth[700, 300]).max() >= 10


@pytest.mark.parametrize("depths, near, far", [
    (np.full((4, 4), 650.0), 649.5, 650.5),  # flat: at least 1 mm apart
    (np.concatenate([np.linspace(600, 700, 1000), [10.0, 5000.0]]), 597.1, 702.9),  # strays ignored
])
def test_the_depth_limits_are_robust_and_never_empty(depths, near, far):
    limits = main_job_module().depth_limits(depths)
    np.testing.assert_allclose(limits, (near, far), atol=0.1)


def test_the_depth_picture_is_black_where_nothing_was_measured():
    module = main_job_module()
    depth = np.array([[np.nan, 600.0, 0.0], [650.0, 700.0, np.inf]])
    picture = module.depth_picture(depth, 600.0, 700.0)
    np.testing.assert_array_equal(picture[[0, 0, 1], [0, 2, 2]], 0)
    np.testing.assert_array_equal(picture[0, 1], module.TURBO[-1])  # near: turbo's red end
    np.testing.assert_array_equal(picture[1, 1], module.TURBO[0])  # far: its blue end
    assert (picture[1, 0] > 0).any() and not (picture[1, 0] == picture[0, 1]).all()


@pytest.mark.parametrize("arguments, message", [(("--serial", "NO-SUCH"), "NO-SUCH"), (("--count", "0"), "--count"),
                                                (("--serial", "M1A2304017", "--camera", "extra"), "no extra camera")])
def test_the_main_job_explains_what_went_wrong(tmp_path, arguments, message):
    result = run("--output", str(tmp_path), *arguments)
    assert result.returncode != 0 and message in result.stderr


@pytest.fixture(scope="module")
def viewed(tmp_path_factory):
    """The main job's folder with view.html (plotly is the main job's optional dependency)."""
    pytest.importorskip("plotly", reason="plotly is not installed: the main job writes no view.html")
    folder = tmp_path_factory.mktemp("viewed")
    result = run("--output", str(folder), "--camera", "extra")
    assert result.returncode == 0, result.stderr
    assert f"wrote       {folder / 'view.html'}" in result.stdout
    return folder


def test_the_view_page_is_self_contained(viewed):
    page = (viewed / "view.html").read_text()
    assert not re.search(r"<script[^>]+src=", page) and not re.search(r"""src=["']https?:""", page)
    assert page.count('<img src="data:image/png;base64,') == 3  # image, depth and legend
    shown, total = map(int, re.search(r"(\d+) of (\d+) points, millimetres", page).groups())
    assert 100000 < shown <= 200000 < total


def test_the_view_page_opens_obliquely_with_a_button_back_to_the_camera_view(viewed):
    page = (viewed / "view.html").read_text()
    assert '"updatemenus"' in page and "camera's view" in page and "oblique view" in page
    module = main_job_module()
    rng = np.random.default_rng(1)
    xyz = np.column_stack([rng.uniform(-200, 200, 5000), rng.uniform(-150, 150, 5000), rng.uniform(600, 700, 5000)])
    xyz[0] = (5000, 5000, 5000)  # a stray point does not move the centre
    layout = module.view_layout(xyz)
    scene = layout["scene"]
    centre = [np.mean(scene[f"{axis}axis"]["range"]) for axis in "xyz"]
    np.testing.assert_allclose(centre, (0, 0, 650), atol=10)
    eye = np.array([scene["camera"]["eye"][axis] for axis in "xyz"])
    angle = np.degrees(np.arccos(-eye[2] / np.linalg.norm(eye)))  # to the camera's axis, +z
    assert 25 < angle < 60
    views = {button["label"]: button["args"][0]["scene.camera"] for button in layout["updatemenus"][0]["buttons"]}
    assert views["oblique view"] == scene["camera"]
    camera_eye = views["camera's view"]["eye"]
    assert camera_eye["x"] == camera_eye["y"] == 0 and camera_eye["z"] < 0  # looking along +z, as the camera
    assert views["camera's view"]["up"] == {"x": 0, "y": -1, "z": 0}  # image rows downwards


def test_the_view_page_shows_the_scene_in_its_own_colours(viewed):
    page = (viewed / "view.html").read_text()
    marker_colours = re.search(r'"color":\[("rgb\(.*?)\]', page).group(1)
    assert_table_coloured(re.findall(r"rgb\((\d+),(\d+),(\d+)\)", marker_colours))


def test_the_main_job_explains_a_missing_viewer(tmp_path):
    blocker = tmp_path / "blocker" / "plotly"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError('plotly is not installed')\n")
    result = subprocess.run([sys.executable, str(SCRIPT), "--output", str(tmp_path / "out")], capture_output=True,
                            text=True, timeout=120, env={**os.environ, "PYTHONPATH": str(blocker.parent)})
    assert result.returncode == 0, result.stderr
    assert "view.html   not written: it needs plotly" in result.stdout
    assert not (tmp_path / "out" / "view.html").exists() and (tmp_path / "out" / "points.ply").exists()


CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


@pytest.mark.skipif(CHROMIUM is None, reason="no Chromium to open view.html (Debian: apt-get install chromium)")
def test_the_view_page_shows_the_cloud_in_a_browser_without_errors(viewed, tmp_path):
    shot = tmp_path / "shot.png"
    result = subprocess.run(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
         "--window-size=1400,900", "--virtual-time-budget=15000", "--enable-logging=stderr", "--v=0",
         f"--user-data-dir={tmp_path / 'profile'}", f"--screenshot={shot}", (viewed / "view.html").as_uri()],
        capture_output=True, text=True, timeout=180,
        # A browser is no place for the sanitizer runtime the sanitized suite preloads.
        env={k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")})
    console = [line for line in result.stderr.splitlines() if ":CONSOLE" in line]
    assert not [line for line in console if "Uncaught" in line or "Error" in line], console
    pixels = np.asarray(Image.open(shot).convert("RGB"))
    cloud = pixels[50:700, 50:950].reshape(-1, 3)  # the plot, left of the pictures
    # Largely drawn, not a blank canvas with axes (the oblique view leaves the corners of
    # the plot white; about 40 % of this area is cloud).
    assert (cloud != 255).any(axis=1).mean() > 0.3
    assert len(np.unique(cloud // 16, axis=0)) > 20  # the scene's colours, not one flat fill
