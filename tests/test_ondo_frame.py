"""ondo frames: they own their data, view it without copies, and free it when let go."""
import dataclasses
import gc
import struct
import sys

import numpy as np
import pytest
from plyfile import PlyData
from PIL import Image as PilImage

import ondo
import ondo_virtual
import PyOndo
from conftest import png_contents
from ondo_fixtures import SMALL, usb_camera  # noqa: F401


def live():
    counts = ondo_virtual.live_data_objects()
    return counts["point_maps"], counts["images"]


@pytest.fixture
def warm_camera(usb_camera):
    """A camera that has made its own result buffers, so that live() counts only frames' copies."""
    usb_camera.capture(SMALL).close()
    return usb_camera


@pytest.fixture
def frame(usb_camera):
    with usb_camera.capture(SMALL) as captured:
        yield captured


def test_a_frame_keeps_its_data_across_later_captures(usb_camera, frame):
    points = frame.points.copy()
    usb_camera.capture(SMALL).close()
    np.testing.assert_array_equal(frame.points, points)


def test_the_arrays_are_views_of_the_frames_own_memory(frame):
    assert frame.points is frame.points and not frame.points.flags.owndata
    assert frame.points.shape == (256, 320, 3) and frame.image.shape == (256, 320)
    assert frame.depth.shape == frame.confidence.shape == frame.valid.shape == (256, 320)
    np.testing.assert_array_equal(frame.valid, np.isfinite(frame.points[:, :, 2]))
    assert frame.valid.mean() > 0.9 and frame.normals is None and frame.correspondence is None
    np.testing.assert_allclose(frame.depth[frame.valid], frame.points[:, :, 2][frame.valid])
    assert np.all(frame.confidence[~frame.valid] == 0)


def test_colours_of_a_grey_image_are_its_levels_on_valid_points(frame):
    colours = frame.colours
    assert colours.shape == (256, 320, 3) and colours.dtype == np.float32
    valid = frame.valid
    np.testing.assert_allclose(colours[valid][:, 0], frame.image[valid] / 255, rtol=1e-6)
    assert np.all(colours[valid][:, 0] == colours[valid][:, 2]) and np.isnan(colours[~valid]).all()
    np.testing.assert_array_equal(frame.coloured, valid)


def test_calibration_timestamp_and_settings_come_with_the_frame(usb_camera, frame):
    assert frame.intrinsics.shape == (3, 3) and frame.intrinsics[0, 0] == pytest.approx(1750)
    assert frame.distortion.shape == (5,) and np.array_equal(frame.extrinsics, np.eye(4))
    assert frame.settings == SMALL and frame.settings is not SMALL
    assert frame.points_frame == "left" and frame.colour_camera is None
    with usb_camera.capture(SMALL) as later:
        assert later.timestamp_us > frame.timestamp_us > 0


def test_normals_are_kept_when_captured(usb_camera):
    with usb_camera.capture(ondo.Settings(roi=SMALL.roi, calc_normal=True)) as frame:
        normals = frame.normals[frame.valid]
        np.testing.assert_allclose(np.linalg.norm(normals[np.isfinite(normals[:, 0])], axis=1), 1, atol=1e-6)


def test_a_closed_frame_frees_its_copies_and_refuses_use(warm_camera):
    before = live()
    frame = warm_camera.capture(SMALL)
    assert live() == (before[0] + 1, before[1] + 1)
    frame.close()
    assert live() == before and frame.closed and repr(frame) == "<ondo.Frame closed>"
    with pytest.raises(ValueError, match="closed"):
        frame.points
    frame.close()


def test_dropped_frames_are_freed_without_a_close(warm_camera):
    before = live()
    for _ in range(5):
        warm_camera.capture(SMALL).points.sum()
    assert live() == before


def test_an_array_kept_from_a_closed_frame_stays_valid_until_it_goes(warm_camera):
    before = live()
    frame = warm_camera.capture(SMALL)
    depth_column = frame.points[:, 100, 2]
    copy = depth_column.copy()
    frame.close()
    del frame
    gc.collect()
    assert live()[0] == before[0] + 1
    warm_camera.capture(SMALL).close()
    np.testing.assert_array_equal(depth_column, copy)
    del depth_column
    assert live() == before


def test_a_frame_outlives_its_camera_and_the_sdk():
    with ondo.open() as camera:
        frame = camera.capture(SMALL)
        points = frame.points.copy()
    assert not PyOndo.SystemIsInited()
    assert ondo.devices()  # the SDK starts and stops again meanwhile
    np.testing.assert_array_equal(frame.points, points)
    # Maps first read now, after the camera closed, are still this capture's.
    np.testing.assert_array_equal(frame.depth[frame.valid], points[:, :, 2][frame.valid])
    assert np.all(frame.confidence[frame.valid] > 0)
    frame.close()


@pytest.mark.parametrize("read_first", [False, True], ids=["read after", "read before"])
def test_maps_stay_the_frames_own_across_the_next_capture(usb_camera, read_first):
    first = usb_camera.capture(SMALL)
    if read_first:
        first.depth
    median = float(np.median(first.points[:, :, 2][first.valid]))
    # The next capture overwrites the camera's maps with a truncated scene.
    with usb_camera.capture(dataclasses.replace(SMALL, truncate_z_max=median)) as second:
        assert second.valid.sum() < 0.8 * first.valid.sum()
        np.testing.assert_array_equal(np.isfinite(first.depth), first.valid)
        np.testing.assert_array_equal(first.confidence > 0, first.valid)
        np.testing.assert_array_equal(np.isfinite(second.depth), second.valid)
    first.close()


def test_filtered_removes_points_below_the_confidence(frame):
    threshold = float(np.median(frame.confidence[frame.valid]))
    with frame.filtered(min_confidence=threshold) as kept:
        dropped = frame.confidence < threshold
        assert np.isnan(kept.points[dropped]).all() and np.isnan(kept.depth[dropped]).all()
        np.testing.assert_array_equal(kept.points[~dropped], frame.points[~dropped])
        assert np.all(kept.confidence[dropped] == 0) and kept.valid.sum() < frame.valid.sum()
        assert kept.image is frame.image or np.array_equal(kept.image, frame.image)
    assert frame.valid.mean() > 0.9  # the original is untouched
    with pytest.raises(ValueError, match="outside 0 to 1"):
        frame.filtered(min_confidence=1.5)


def test_save_writes_points_that_other_readers_open(frame, tmp_path):
    path = tmp_path / "scan.ply"
    frame.save(path)
    vertices = PlyData.read(str(path))["vertex"]
    assert vertices.count == 256 * 320
    z = np.asarray(vertices["z"]).reshape(256, 320)
    np.testing.assert_allclose(z[frame.valid], frame.points[:, :, 2][frame.valid], rtol=1e-6)
    assert "red" in vertices.data.dtype.names  # the grey image colours the points
    frame.save(tmp_path / "scan_m.pcd", unit="m")
    header = (tmp_path / "scan_m.pcd").read_bytes()[:200]
    assert b"unit m\n" in header and b"WIDTH 320\nHEIGHT 256\n" in header


def test_save_writes_the_image_and_the_depth_as_png(frame, tmp_path):
    frame.save(tmp_path / "image.png")
    np.testing.assert_array_equal(np.asarray(PilImage.open(tmp_path / "image.png")), frame.image)
    frame.save(tmp_path / "depth.png", what="depth")
    chunks, inflated = png_contents(tmp_path / "depth.png")
    width, height, bits, kind = struct.unpack(">IIBB", chunks[0][1][:10])
    assert (width, height, bits, kind) == (320, 256, 16, 0)
    rows = np.frombuffer(inflated, np.uint8).reshape(height, 1 + 2 * width)
    assert np.all(rows[:, 0] == 0)
    steps = rows[:, 1:].copy().view(">u2")
    np.testing.assert_allclose(steps[frame.valid] / 10, frame.depth[frame.valid], atol=0.05)
    assert np.all(steps[~frame.valid] == 0)


@pytest.mark.parametrize("name, what, error, words", [
    ("scan.xyz", "points", ValueError, "cannot save"),
    ("depth.bmp", "depth", ValueError, "cannot save"),
    ("missing/scan.ply", "points", ondo.FileError, "PointMap.Save"),
    ("missing/depth.png", "depth", ondo.FileError, "cannot write"),
])
def test_save_refuses_unknown_suffixes_and_reports_failed_writes(frame, tmp_path, name, what, error, words):
    with pytest.raises(error, match=words):
        frame.save(tmp_path / name, what=what)
    assert not list(tmp_path.rglob("*"))


def test_save_refuses_an_unknown_unit(frame, tmp_path):
    with pytest.raises(ValueError, match="unit"):
        frame.save(tmp_path / "scan.ply", unit="inch")


def test_to_open3d_names_the_extra_when_open3d_is_missing(frame, monkeypatch):
    monkeypatch.setitem(sys.modules, "open3d", None)
    with pytest.raises(ImportError, match=r"pyondo\[open3d\]"):
        frame.to_open3d()


def test_to_open3d_shares_the_frames_memory_and_keeps_it(warm_camera):
    o3d = pytest.importorskip("open3d")
    before = live()
    frame = warm_camera.capture(SMALL)
    cloud = frame.to_open3d()
    assert np.shares_memory(cloud.point["positions"].numpy(), frame.points)
    legacy = frame.to_open3d(legacy=True)
    assert isinstance(legacy, o3d.geometry.PointCloud) and len(legacy.points) == frame.valid.sum()
    points = frame.points.copy()
    frame.close()
    del frame
    gc.collect()
    # The tensor cloud holds the frame's memory until it goes.
    np.testing.assert_array_equal(cloud.point["positions"].numpy(), points.reshape(-1, 3))
    del cloud
    gc.collect()
    assert live() == before
