"""Replay devices: captures return, in turn, the frames recorded in a folder."""
import json
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image as PillowImage

import ondo_virtual
import PyOndo
from PyOndo import PointMapTypeEnum, Size

MAIN_JOB = pathlib.Path(__file__).resolve().parent.parent / "examples" / "capture.py"
MM = PyOndo.PointMapUnitEnum.Millimeter


def write_frame(folder, width=8, height=6, z=500.0, image=True, extension="ply", normals=False):
    """A recorded frame: a tilted plane at depth z, a hole, and a grey ramp image."""
    folder.mkdir(parents=True, exist_ok=True)
    kind = PointMapTypeEnum.PointsNormals if normals else PointMapTypeEnum.PointsOnly
    pm = PyOndo.PointMapCreate(kind, Size(width, height))
    rows, columns = np.mgrid[0:height, 0:width].astype(np.float64)
    points = np.asarray(pm)
    points[:] = np.stack([columns, rows, z + columns], axis=-1)
    points[1, 2] = np.nan
    if normals:
        np.asarray(pm.GetNormalDataPtr())[:] = (0.0, 0.0, -1.0)
    picture = PyOndo.ImageCreate(PyOndo.ImageTypeEnum.Mono8, Size(width, height))
    np.asarray(picture)[:] = (rows * 10 + columns).astype(np.uint8)
    path = str(folder / f"points.{extension}")
    assert (pm.SaveWithImage(path, picture) if image else pm.Save(path))
    if image:
        assert picture.SaveImage(str(folder / "image.png"))
    expected = np.array(points, copy=True)
    del points
    PyOndo.PointMapDestroy(pm)
    PyOndo.ImageDestroy(picture)
    return expected


def replay_entry(folder, **fields):
    return {"sn": "REPLAY-1", "name": "replay", "replay": {"folder": str(folder), **fields}}


def open_replay(entry):
    ondo_virtual.load_config(json.dumps({"devices": [entry]}))
    assert PyOndo.SystemInit(), PyOndo.GetLastErrorMessage()
    camera = PyOndo.X1.Create(PyOndo.SystemFindDevice(entry["sn"]))
    assert camera.Open(), PyOndo.GetLastErrorMessage()
    return camera


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """What the main job wrote, as a one-frame recording."""
    folder = tmp_path_factory.mktemp("recording")
    result = subprocess.run([sys.executable, str(MAIN_JOB), "--output", str(folder)], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    return folder


def test_the_main_jobs_output_plays_back_as_it_was_written(recording):
    camera = open_replay(replay_entry(recording))
    written = PyOndo.PointMap.CreateFromFile(str(recording / "points.ply"), Size(1280, 1024), MM)
    expected = np.array(written, copy=True)
    PyOndo.PointMapDestroy(written)
    ok, size = camera.GetCameraResolution()  # taken from the files
    assert ok and (size.width, size.height) == (1280, 1024)
    for _ in range(2):  # looping by default: the one frame again
        assert camera.Capture(PyOndo.X1_CaptureOptions()), PyOndo.GetLastErrorMessage()
        np.testing.assert_array_equal(np.asarray(camera.GetPointMap()), expected)
        np.testing.assert_array_equal(np.asarray(camera.GetImage()), np.asarray(PillowImage.open(recording / "image.png")))
        depth = np.asarray(camera.GetDepthMap())
        np.testing.assert_array_equal(depth, expected[:, :, 2])
        np.testing.assert_array_equal(np.asarray(camera.GetConfidenceMap()), np.isfinite(expected[:, :, 2]) * 1.0)


@pytest.mark.parametrize("at_end, third", [({}, 0), ({"at_end": "loop"}, 0), ({"at_end": "stop"}, None)])
def test_frames_come_in_turn_then_loop_or_stop(tmp_path, at_end, third):
    frames = [write_frame(tmp_path / name, z=z) for name, z in (("2", 600.0), ("1", 500.0))]
    frames.reverse()  # taken in name order: "1" first
    camera = open_replay(replay_entry(tmp_path, **at_end))
    for expected in frames:
        assert camera.Capture()
        np.testing.assert_array_equal(np.asarray(camera.GetPointMap()), expected)
    if third is None:
        assert not camera.Capture()
        assert PyOndo.GetLastErrorMessage() == f"the recording {tmp_path} has ended after 2 frame(s)"
    else:
        assert camera.Capture()
        np.testing.assert_array_equal(np.asarray(camera.GetPointMap()), frames[third])


def test_a_recording_of_pcd_with_normals_and_no_image(tmp_path):
    expected = write_frame(tmp_path, extension="pcd", image=False, normals=True)
    camera = open_replay({**replay_entry(tmp_path), "replay": str(tmp_path)})  # the short form: a folder
    assert camera.Capture()
    np.testing.assert_allclose(np.asarray(camera.GetPointMap()), expected, rtol=1e-7)  # 4-byte floats
    np.testing.assert_array_equal(np.asarray(camera.GetPointMap().GetNormalDataPtr())[0, 0], (0.0, 0.0, -1.0))
    assert camera.GetImage().GetType() == PyOndo.ImageTypeEnum.Mono8
    assert not np.asarray(camera.GetImage()).any()


def test_the_entrys_camera_gives_size_and_intrinsics(tmp_path):
    write_frame(tmp_path)
    camera_entry = {"id": "Left", "width": 8, "height": 6, "fx": 900.0, "fy": 901.0, "cx": 3.5, "cy": 2.5}
    camera = open_replay({**replay_entry(tmp_path), "cameras": [camera_entry]})
    ok, matrix, _ = camera.GetIntrinsicParameters()
    assert ok and matrix[0] == 900.0 and matrix[4] == 901.0


def truncate(path):
    data = path.read_bytes()
    path.write_bytes(data[: len(data) - 20])


HOSTILE = {
    "missing folder": (lambda root: None, lambda root: root / "nowhere", "no such folder"),
    "empty folder": (lambda root: None, lambda root: root, "holds no recording"),
    "truncated points": (lambda root: (write_frame(root / "1"), truncate(root / "1" / "points.ply")),
                         lambda root: root, "points.ply"),
    "mixed sizes": (lambda root: (write_frame(root / "1"), write_frame(root / "2", width=10)),
                    lambda root: root, "2/points.ply: the file is organised as 10 x 6, not 8 x 6"),
    "image of another size": (lambda root: (write_frame(root / "1"), write_frame(root / "x", width=4),
                                            shutil.copy(root / "x" / "image.png", root / "1" / "image.png"),
                                            shutil.rmtree(root / "x")),
                              lambda root: root, "1/image.png: the image is 4 x 6, its points 8 x 6"),
    "not an image": (lambda root: (write_frame(root / "1"), (root / "1" / "image.png").write_bytes(b"nonsense")),
                     lambda root: root, "1/image.png: not a PNG or BMP file"),
}


@pytest.mark.parametrize("make, folder, message", HOSTILE.values(), ids=HOSTILE.keys())
def test_a_recording_that_cannot_be_played_is_refused_naming_the_file(tmp_path, make, folder, message):
    make(tmp_path)
    with pytest.raises(ValueError, match="devices\\[0\\].replay.folder: ") as refused:
        ondo_virtual.load_config(json.dumps({"devices": [replay_entry(folder(tmp_path))]}))
    assert message in str(refused.value)


@pytest.mark.parametrize("replay, message", [(7, "expected an object"), ({"at_end": "loop"}, "folder: missing"),
                                             ({"folder": "/tmp", "at_end": "again"}, "is not one of")])
def test_replay_entries_are_validated(replay, message):
    with pytest.raises(ValueError, match=message):
        ondo_virtual.load_config(json.dumps({"devices": [{"sn": "R", "replay": replay}]}))
