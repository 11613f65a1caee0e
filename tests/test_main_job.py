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
    for option in ("--output", "--serial", "--count"):
        assert option in result.stdout


def test_the_main_job_writes_a_point_cloud_an_image_and_a_depth_picture(tmp_path):
    result = run("--output", str(tmp_path / "out"), "--count", "2")
    assert result.returncode == 0, result.stderr
    for line in ("device", "resolution", "valid", "depth", "time", "capture 2/2"):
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


@pytest.mark.parametrize("arguments, message", [(("--serial", "NO-SUCH"), "NO-SUCH"), (("--count", "0"), "--count")])
def test_the_main_job_explains_what_went_wrong(tmp_path, arguments, message):
    result = run("--output", str(tmp_path), *arguments)
    assert result.returncode != 0 and message in result.stderr
