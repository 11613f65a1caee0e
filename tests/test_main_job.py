"""The README's main job: examples/capture.py captures and writes files common tools open."""
import pathlib
import subprocess
import sys

import numpy as np
import pytest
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


def test_the_depth_legend_reads_the_picture_near_to_far(tmp_path):
    assert run("--output", str(tmp_path)).returncode == 0
    depth = np.asarray(Image.open(tmp_path / "depth.png"))
    z = np.asarray(PlyData.read(str(tmp_path / "points.ply"))["vertex"]["z"]).reshape(depth.shape[:2])
    legend = np.asarray(Image.open(tmp_path / "depth_legend.png").convert("RGB"))
    bar = legend[:, 28]
    coloured_rows = np.flatnonzero((bar != 255).any(axis=1))
    finite = np.isfinite(z)
    nearest, farthest = np.unravel_index(np.argmin(np.where(finite, z, np.inf)), z.shape), \
        np.unravel_index(np.argmax(np.where(finite, z, -np.inf)), z.shape)
    np.testing.assert_array_equal(bar[coloured_rows[0]], depth[nearest])
    np.testing.assert_array_equal(bar[coloured_rows[-1]], depth[farthest])
    labels = legend[:, 50:]
    assert (labels < 128).any(axis=(1, 2)).sum() >= 5 * 14  # five labels of 14 rows of text


@pytest.mark.parametrize("arguments, message", [(("--serial", "NO-SUCH"), "NO-SUCH"), (("--count", "0"), "--count"),
                                                (("--serial", "M1A2304017", "--camera", "extra"), "no extra camera")])
def test_the_main_job_explains_what_went_wrong(tmp_path, arguments, message):
    result = run("--output", str(tmp_path), *arguments)
    assert result.returncode != 0 and message in result.stderr
