"""Every example runs on the virtual devices and does what its description says."""
import json
import pathlib
import re
import struct
import subprocess
import sys

import numpy as np
import pytest
from conftest import assert_table_coloured
from plyfile import PlyData

import PyOndo

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
SCRIPTS = sorted(p.name for p in EXAMPLES.glob("*.py") if not p.name.startswith("test_"))


def run(script, *arguments, cwd=None):
    result = subprocess.run([sys.executable, str(EXAMPLES / script), *arguments], capture_output=True, text=True,
                            timeout=300, cwd=cwd)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_every_example_is_run_here():
    tested = {name[len("test_"):] for name in globals() if name.startswith("test_")}
    for script in SCRIPTS:
        assert any(test.startswith(script[:-3]) for test in tested), f"{script} has no test of its own"


@pytest.mark.parametrize("script", SCRIPTS)
def test_help_describes_the_example(script):
    text = run(script, "--help")
    first_line = (EXAMPLES / script).read_text().split('"""')[1].splitlines()[0]
    assert text.startswith("usage:") and first_line in text


def test_discover_lists_every_device_with_its_cameras():
    text = run("discover.py")
    assert text.startswith("2 device(s)")
    assert "serial M1A2304017" in text and "serial D2C2211080" in text
    assert "left: 1280 x 1024 pixels" in text and "extra: 1920 x 1200 pixels" in text
    assert "Fast, Normal, Ultra, Robust, AntiInterReflection" in text
    assert run("discover.py", "--port", "usb").startswith("1 device(s)")


def test_capture_options_shows_what_each_option_changes():
    rows = {}
    for line in run("capture_options.py").splitlines()[1:]:
        what, size, valid, roughness = re.fullmatch(r"(.+?)\s+(\d+ x \d+)\s+([\d.]+)%\s+([\d.]+) mm", line).groups()
        rows[what] = (size, float(valid), float(roughness))
    assert rows["exposure 60 ms"][1] < 50 < rows["exposure 60 ms with HDR"][1]
    assert rows["region of interest"][0] == "640 x 512" and rows["default options"][0] == "1280 x 1024"
    assert rows["bilateral filter, strong smoothing"][2] < rows["no depth filters"][2] / 3


def test_settings_file_and_user_sets(tmp_path):
    path = tmp_path / "kept.json"
    text = run("settings.py", "--file", str(path))
    assert "capture_options" in json.loads(path.read_text())
    counts = [int(n) for n in re.findall(r"(\d+) valid points", text)]
    assert len(counts) == 3
    assert counts[1] < 0.8 * counts[0]  # user set 1 keeps only what is nearer than 700 mm
    assert abs(counts[2] - counts[0]) < 0.01 * counts[0]  # the file brought the first settings back
    assert "user set 1 ('near only')" in text


def test_colour_cloud_holds_the_colour_image(tmp_path):
    path = tmp_path / "cloud.ply"
    text = run("colour_cloud.py", "--output", str(path))
    vertices = PlyData.read(str(path))["vertex"]
    rgb = np.stack([np.asarray(vertices[c]) for c in ("red", "green", "blue")], axis=-1)
    valid = np.isfinite(np.asarray(vertices["z"]))
    assert f"{int(valid.sum())} coloured points" in text
    assert (rgb[valid, 0] != rgb[valid, 2]).mean() > 0.5  # colour, not grey
    assert_table_coloured(rgb[valid])
    printed = [float(v) for v in re.search(r"mean colour R (\d+) G (\d+) B (\d+)", text).groups()]
    np.testing.assert_allclose(printed, rgb[valid].mean(axis=0), atol=0.5)


def test_numpy_and_open3d_share_the_camera_buffer():
    text = run("numpy_and_open3d.py")
    assert "owns its data False" in text
    assert "the view follows the next capture: True; the copy does not: True" in text
    try:
        import open3d  # noqa: F401
    except ImportError:
        assert "skipped the Open3D part" in text
        pytest.skip("Open3D is not installed: the example's Open3D part did not run")
    assert "Open3D tensor point cloud on the same memory: True" in text


def test_two_cameras_capture_in_two_threads():
    text = run("two_cameras.py", "--count", "2")
    counts = [[int(n) for n in re.findall(r"\d+", line.split("[")[1])] for line in text.splitlines()[:2]]
    assert all(len(c) == 2 and min(c) > 100000 for c in counts)
    assert re.search(r"one after the other \d+ ms, in two threads \d+ ms", text)


def test_mesh_stl_writes_the_triangles_it_counts(tmp_path):
    path = tmp_path / "surface.stl"
    text = run("mesh_stl.py", "--output", str(path), "--max-edge", "3")
    triangles = int(re.match(r"(\d+) triangles", text).group(1))
    data = path.read_bytes()
    assert struct.unpack_from("<I", data, 80)[0] == triangles and len(data) == 84 + 50 * triangles
    records = np.frombuffer(data, np.dtype([("normal", "<f4", 3), ("corners", "<f4", (3, 3)), ("attributes", "<u2")]),
                            offset=84)
    corners = records["corners"].astype(np.float64)
    edges = np.linalg.norm(corners - np.roll(corners, 1, axis=1), axis=2)
    assert edges.max() <= 3.0 + 1e-4  # no edge longer than --max-edge (corners are float32)


def test_with_virtual_devices_passes_as_a_users_test_file(tmp_path):
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                             str(EXAMPLES / "test_with_virtual_devices.py")],
                            capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert re.search(r"\b5 passed\b", result.stdout)


def test_bin_picking_scene_writes_the_capture_and_its_truth(tmp_path):
    # A part of the user's in metres: a 30 x 20 x 10 mm block.
    corners = np.array([[x, y, z] for x in (-15, 15) for y in (-10, 10) for z in (-5, 5)], dtype="<f4") / 1000
    faces = [[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
             [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]]
    records = b"".join(b"\0" * 12 + corners[face].tobytes() + b"\0\0" for face in faces)
    part = tmp_path / "block.stl"
    part.write_bytes(b"block".ljust(80) + struct.pack("<I", len(faces)) + records)
    out = tmp_path / "bin"
    text = run("bin_picking_scene.py", "--part", str(part), "--scale", "1000", "--count", "12", "--output", str(out))
    seen, total = map(int, re.search(r"(\d+) of (\d+) parts in view", text).groups())
    assert total == 12 and seen >= 10
    assert float(re.search(r"median ([\d.]+) mm", text).group(1)) < 0.1
    truth = np.load(out / "truth.npz")
    names = list(truth["objects"])
    assert names[-12:] == [f"part[{k}]" for k in range(12)]
    assert truth["object_index"].shape == (1024, 1280) and truth["poses"].shape == (len(names), 4, 4)
    image = PyOndo.Image.CreateFromFile(str(out / "objects.png"))
    picture = np.array(image, copy=True)
    PyOndo.Image.Destroy(image)
    assert picture.shape == (1024, 1280, 3)
    # One colour per object: as many colours as objects in view, black for nothing.
    colours = {tuple(c) for c in picture.reshape(-1, 3)[::7]}
    assert len(colours) >= seen
    scene = json.loads((out / "scene.json").read_text())
    assert scene["objects"][-1]["scatter"]["count"] == 12
    assert PlyData.read(str(out / "points.ply"))["vertex"].count == 1024 * 1280


def test_bin_picking_scene_settles_the_parts_into_the_bin(tmp_path):
    pytest.importorskip("mujoco")
    out = tmp_path / "bin"
    text = run("bin_picking_scene.py", "--count", "10", "--settle", "--output", str(out))
    assert re.search(r"(\d+) of 10 parts in view", text)
    group = json.loads((out / "scene.json").read_text())["objects"][-1]
    assert "scatter" not in group and len(group["poses"]) == 10
    positions = np.array([pose["position"] for pose in group["poses"]])
    # The sample bracket's middle is its origin: every one within the bin's walls, below their top.
    assert np.all(np.abs(positions[:, 0]) < 150) and np.all(np.abs(positions[:, 1]) < 110)
    assert np.all((positions[:, 2] > 8) & (positions[:, 2] < 90))
