"""Calibration and marker tools: the bindings' buffers and checks, point-cloud transforms
against numpy, and the marker detectors against the virtual scene's truth."""

import json
import re

import numpy as np
import pytest

import ondo_virtual
import PyOndo
from conftest import options, run_isolated
from marker_truth import (EXTERNAL_BOARD_POSES, EXTERNAL_CAMERA, EXTERNAL_LENS, board, board_of, default_scene,
                          external_pose_error, load_board_pose, projector_of, turn_deg, world_from_camera)

MM = PyOndo.PointMapUnitEnum.Millimeter


def capture(device_index=0, camera_id=PyOndo.CameraID.CameraID_Left, **fields):
    """(camera, image, point map) of one capture of the default scene; the camera stays open."""
    _, devices = PyOndo.SystemListDevices(PyOndo.SystemListDeviceTypeEnum.All)
    camera = PyOndo.X1.Create(devices[device_index], camera_id)
    assert camera.Open(), PyOndo.GetLastErrorMessage()
    if device_index == 1:  # the Pro D2's protective cover starts closed
        assert camera.OpenProtectiveCover(), PyOndo.GetLastErrorMessage()
    opts = PyOndo.X1_CaptureOptions()
    opts.enable_2d_in_capture = True
    for name, value in fields.items():
        setattr(opts, name, value)
    assert camera.Capture(opts), PyOndo.GetLastErrorMessage()
    return camera, camera.GetImage(), camera.GetPointMap()


def centres(flat, count, dims):
    return np.asarray(flat[: count * dims]).reshape(count, dims)


# --- records and buffers -------------------------------------------------------------------

@pytest.mark.parametrize("record, fields", [
    (PyOndo.CodedCircleMarkerType, {"N": 12, "r1_to_r0_ratio": 2.0, "r2_to_r0_ratio": 3.0}),
    (PyOndo.CodedCircleMarker, {"x": 0.0, "y": 0.0, "code": 0}),
])
def test_marker_records_start_with_their_defaults_and_keep_what_is_set(record, fields):
    value = record()
    assert {name: getattr(value, name) for name in fields} == fields
    for name, default in fields.items():
        setattr(value, name, type(default)(7))
        assert getattr(value, name) == 7


@pytest.mark.parametrize("image", ["invalid", "captured"])
def test_concentric_lists_have_their_full_length_whatever_the_count(sdk, image):
    if image == "captured":
        _, picture, points = capture()
    else:
        picture, points = PyOndo.Image(), PyOndo.PointMap()
    status, count, flat = PyOndo.DetectConcentricCircleMarker2d(picture)
    status_3d, count_3d, flat_2d, flat_3d = PyOndo.DetectConcentricCircleMarker3d(picture, points)
    assert (len(flat), len(flat_2d), len(flat_3d)) == (2000, 2000, 3000)
    if image == "invalid":
        assert status == status_3d == PyOndo.GetLastError() == 3 and count == count_3d == 0
    else:
        assert status == status_3d == 0 and count == count_3d == 24
    assert not any(flat[2 * count:]) and not any(flat_2d[2 * count:]) and not any(flat_3d[3 * count:])


def tiled_concentric_markers(rows, cols, radius=3, pitch=22):
    """A light image of rows x cols concentric markers (rings of radius, 2 and 3 times it)."""
    y, x = np.mgrid[0:rows * pitch, 0:cols * pitch]
    r = np.hypot((x % pitch) - pitch / 2 + 0.3, (y % pitch) - pitch / 2 + 0.2)
    dark = (r <= radius) | ((r > 2 * radius) & (r <= 3 * radius))
    return np.where(dark, 10, 230).astype(np.uint8)


def test_more_markers_than_the_buffers_hold_give_full_buffers(sdk):
    pixels = tiled_concentric_markers(34, 34)
    image = PyOndo.ImageCreate(PyOndo.ImageTypeEnum.Mono8, PyOndo.Size(pixels.shape[1], pixels.shape[0]))
    np.asarray(image)[...] = pixels
    status, count, flat = PyOndo.DetectConcentricCircleMarker2d(image)
    assert status == 0 and count == 1000 and len(flat) == 2000 and all(flat[-2:])
    PyOndo.ImageDestroy(image)


@pytest.mark.parametrize("shape, kind", [((48, 64), 1), ((48, 64, 1), 1), ((48, 64, 3), 3)])
def test_an_array_becomes_an_image_over_its_pixels_destroyed_after_the_detection(shape, kind):
    ondo_virtual.record_calls()
    assert PyOndo.DetectCodedCircleMarker(np.zeros(shape, np.uint8), PyOndo.CodedCircleMarkerType()) == []
    calls = ondo_virtual.calls()
    assert [name for name, _ in calls] == ["Ondo::Image::Create", "Ondo::DetectCodedCircleMarker",
                                           "Ondo::Image::Destroy"]
    assert calls[0][1] == f"{kind}, 64x48, ptr, false"
    assert calls[1][1].split(",")[0] == calls[2][1].split(",")[0]  # the same image


@pytest.mark.parametrize("shape", [(), (64,), (48, 64, 2), (48, 64, 4), (48, 64, 0), (64, 64, 3, 2),
                                   (48, 64, 1, 1), (48, 64, 3, 1, 1)])
def test_arrays_that_are_not_images_are_refused_before_the_sdk(shape):
    ondo_virtual.record_calls()
    with pytest.raises(ValueError, match=f"^DetectCodedCircleMarker: .* got {re.escape(str(shape))}$"):
        PyOndo.DetectCodedCircleMarker(np.zeros(shape, np.uint8), PyOndo.CodedCircleMarkerType())
    assert ondo_virtual.calls() == []


def test_an_array_of_no_bytes_with_an_image_shape_in_front_is_refused_not_read():
    # Read as a 8192 x 8192 BGR image, it sent the SDK past the array's one-byte buffer.
    result = run_isolated("""
        import numpy as np, PyOndo
        try:
            PyOndo.DetectCodedCircleMarker(np.zeros((8192, 8192, 3, 0), np.uint8), PyOndo.CodedCircleMarkerType())
        except ValueError as error:
            print(error)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith("got (8192, 8192, 3, 0)")


@pytest.mark.parametrize("shape, size", [((0, 64), "64x0"), ((48, 0), "0x48"), ((0, 0, 3), "0x0")])
def test_empty_image_arrays_reach_the_sdk_as_images_without_pixels(shape, size):
    ondo_virtual.record_calls()
    assert PyOndo.DetectCodedCircleMarker(np.zeros(shape, np.uint8), PyOndo.CodedCircleMarkerType()) == []
    assert ondo_virtual.calls()[0][1].split(", ")[1] == size


def test_float_and_strided_arrays_are_converted_to_c_ordered_bytes(sdk):
    _, image, _ = capture()
    pixels = np.asarray(image)
    family = PyOndo.CodedCircleMarkerType()
    expected = [(m.x, m.y, m.code) for m in PyOndo.DetectCodedCircleMarker(image, family)]
    assert len(expected) == len(board()["coded_markers"])
    wide = np.zeros((pixels.shape[0], pixels.shape[1] * 2), np.uint8)
    wide[:, ::2] = pixels
    for variant in (pixels.astype(np.float64), wide[:, ::2], pixels.tolist()):
        assert [(m.x, m.y, m.code) for m in PyOndo.DetectCodedCircleMarker(variant, family)] == expected


@pytest.mark.parametrize("rows, cols, lengths", [(7, 5, (70, 105)), (0, 3, (0, 0)), (3, 0, (0, 0)),
                                              (1001, 1, (2002, 3003)), (40, 30, (2400, 3600)),
                                              (-2, -3, (12, 18))])
def test_accuracy_lists_are_sized_by_the_board(rows, cols, lengths):
    ondo_virtual.record_calls()
    status, centres_2d, centres_3d, mean, worst = PyOndo.TestAccuracy(PyOndo.Image(), PyOndo.PointMap(), rows, cols, 20.0)
    assert status != 0 and (len(centres_2d), len(centres_3d)) == lengths and (mean, worst) == (0.0, 0.0)
    arguments = ondo_virtual.calls()[0][1].split(", ")
    assert arguments[2:4] == ["null", "null"]  # five arguments: no camera given
    assert arguments[7:9] == (["ptr", "ptr"] if lengths[0] else ["null", "null"])


@pytest.mark.parametrize("rows, cols, error, expected", [
    (-2, 3, ValueError, "rows x cols must not be negative"),
    (3, -2, ValueError, "rows x cols must not be negative"),
    # Results no machine holds: 4.3e9 and 4.6e18 markers of 180 bytes each.
    (65536, 65536, MemoryError, "65536 x 65536 markers needs 180 bytes a marker"),
    (2**31 - 1, 2**31 - 1, MemoryError, "bytes of memory"),
])
def test_accuracy_boards_of_impossible_sizes_are_refused_before_anything_is_allocated(rows, cols, error, expected):
    ondo_virtual.record_calls()
    with pytest.raises(error, match=expected):
        PyOndo.TestAccuracy(PyOndo.Image(), PyOndo.PointMap(), rows, cols, 20.0)
    with pytest.raises(error, match=expected):
        PyOndo.TestAccuracy(PyOndo.Image(), PyOndo.PointMap(), [0.0] * 9, [0.0] * 5, rows, cols, 20.0)
    assert ondo_virtual.calls() == []


def camera_lists(matrix=9, distortion=5):
    return [1000.0, 0, 640, 0, 1000.0, 512, 0, 0, 1][:matrix] + [0.0] * max(0, matrix - 9), [0.0] * distortion


@pytest.mark.parametrize("call, expected", [
    (lambda: PyOndo.TestAccuracy(PyOndo.Image(), PyOndo.PointMap(), *camera_lists(matrix=8), 2, 3, 20.0), "9 floats"),
    (lambda: PyOndo.TestAccuracy(PyOndo.Image(), PyOndo.PointMap(), *camera_lists(distortion=4), 2, 3, 20.0), "5 floats"),
    (lambda: PyOndo.GetExternalCameraPointMap(PyOndo.PointMap(), 4, 4, *camera_lists(), [0.0] * 15), "16 floats"),
    (lambda: PyOndo.GetExternalCameraPointMap(PyOndo.PointMap(), 4, 4, *camera_lists(distortion=0), [0.0] * 16),
     "5 floats"),
    (lambda: PyOndo.TransformPointCloud(np.eye(3).ravel()[:8], np.zeros(3), PyOndo.PointMap()), "9 float64"),
    (lambda: PyOndo.TransformPointCloud(np.eye(3), np.zeros(2), PyOndo.PointMap()), "3 float64"),
    (lambda: external_extrinsics(width=4, height=3, short=11), "12 bytes"),
    (lambda: external_extrinsics(width=4, height=3, matrix=3), "9 floats"),
])
def test_short_arrays_and_lists_raise_value_error_naming_the_length_the_sdk_reads(call, expected):
    ondo_virtual.record_calls()
    with pytest.raises(ValueError, match=expected):
        call()
    assert ondo_virtual.calls() == []


def external_extrinsics(width, height, short=None, matrix=9):
    frames = [np.zeros(width * height, np.uint8) for _ in range(3)]
    if short is not None:
        frames[1] = np.zeros(short, np.uint8)
    groups = [value for frame in frames for value in (PyOndo.Image(), PyOndo.PointMap(), frame)]
    return PyOndo.GetExternalCameraExtrinsicMatrix(*groups, width, height, *camera_lists(matrix=matrix))


def test_external_camera_calibration_of_invalid_captures_fails_with_its_fixed_outputs():
    status, matrix, rms = external_extrinsics(width=8, height=8)
    assert (status, matrix, rms) == (False, [0.0] * 16, 0.0)
    assert PyOndo.GetLastError() == 3
    assert not PyOndo.GetExternalCameraPointMap(PyOndo.PointMap(), 4, 4, *camera_lists(), [0.0] * 16).IsValid()


# --- point-cloud transform -----------------------------------------------------------------

def rotation_about(axis, degrees):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    a = np.radians(degrees)
    return np.eye(3) + np.sin(a) * k + (1 - np.cos(a)) * k @ k


@pytest.mark.parametrize("rotation, translation", [
    (rotation_about([0, 0, 1], 90), [10.0, -20.0, 30.0]),
    (rotation_about([1, 2, 3], 37), [0.5, 0.25, -1000.0]),
    (np.asfortranarray(rotation_about([1, -1, 0.2], -120)), np.array([[1.0], [2.0], [3.0]])),  # not C order
    (np.eye(3).astype(int).tolist(), [1, 2, 3]),  # lists of ints
])
def test_transform_point_cloud_matches_numpy_and_rotates_normals_only(sdk, rotation, translation):
    camera, _, points = capture(calc_normal=True, roi=PyOndo.ROI(400, 300, 320, 256))
    before = np.array(points)
    normals_before = np.array(points.GetNormalDataPtr())
    assert PyOndo.TransformPointCloud(rotation, translation, points) is None
    r, t = np.asarray(rotation, float), np.asarray(translation, float).ravel()
    valid = np.isfinite(before).all(axis=-1)
    assert 0 < valid.sum() < valid.size
    np.testing.assert_allclose(np.asarray(points)[valid], before[valid] @ r.T + t, rtol=0, atol=1e-9)
    assert np.isnan(np.asarray(points)[~valid]).all()
    normals_valid = np.isfinite(normals_before).all(axis=-1)
    np.testing.assert_allclose(np.asarray(points.GetNormalDataPtr())[normals_valid], normals_before[normals_valid] @ r.T,
                               rtol=0, atol=1e-12)
    camera.Close()


def test_transform_of_an_invalid_point_map_sets_the_last_error():
    PyOndo.TransformPointCloud(np.eye(3), np.zeros(3), PyOndo.PointMap())
    assert PyOndo.GetLastError() == 3


# --- detection against the scene's truth ---------------------------------------------------

VIEWS = [  # (device, camera): the single-camera M1 and both cameras of the Pro D2
    (0, PyOndo.CameraID.CameraID_Left), (1, PyOndo.CameraID.CameraID_Left), (1, PyOndo.CameraID.CameraID_Right),
]


def errors_against_truth(camera, found, truth_points):
    """Each found centre's distance (px) from the nearest true projection, and which it is."""
    project = projector_of(camera)
    projected = np.array([project(point) for point in truth_points])
    distances = np.linalg.norm(found[:, None, :] - projected[None, :, :], axis=-1)
    return distances.min(axis=1), distances.argmin(axis=1)


# Centre error (px) against the scene, median and worst: without noise the area-sampled
# edges leave only the rendering's own rounding; with a default capture's sensor noise
# the levels of the pixels along each edge scatter the centres.
CENTRE_ERROR = {0.0: (0.01, 0.01), 1.0: (0.03, 0.08)}


@pytest.mark.parametrize("noise", [0.0, 1.0])
@pytest.mark.parametrize("view", VIEWS)
def test_markers_are_found_where_the_scene_puts_them_with_their_codes(sdk, view, noise):
    ondo_virtual.set_noise_scale(noise)
    camera, image, _ = capture(*view)
    truth = board()
    coded = PyOndo.DetectCodedCircleMarker(image, PyOndo.CodedCircleMarkerType())
    found = np.array([[m.x, m.y] for m in coded])
    error, nearest = errors_against_truth(camera, found, [m["centre"] for m in truth["coded_markers"]])
    assert sorted(m.code for m in coded) == sorted(m["code"] for m in truth["coded_markers"])
    assert [m.code for m in coded] == [truth["coded_markers"][i]["code"] for i in nearest]
    median, worst = CENTRE_ERROR[noise]
    assert np.median(error) <= median and error.max() <= worst
    status, count, flat = PyOndo.DetectConcentricCircleMarker2d(image)
    assert status == 0 and count == len(truth["concentric_markers"])
    error, nearest = errors_against_truth(camera, centres(flat, count, 2), [m["centre"] for m in truth["concentric_markers"]])
    assert sorted(nearest) == list(range(count))
    assert np.median(error) <= median and error.max() <= worst
    camera.Close()


def test_concentric_centres_in_space_keep_the_grid_spacing(sdk):
    ondo_virtual.set_noise_scale(0.0)
    camera, image, points = capture()
    truth = board()
    status, count, flat_2d, flat_3d = PyOndo.DetectConcentricCircleMarker3d(image, points)
    assert status == 0 and count == 24
    measured = centres(flat_3d, count, 3)
    true_points = np.array([m["centre"] for m in truth["concentric_markers"]])
    _, nearest = errors_against_truth(camera, centres(flat_2d, count, 2), true_points)
    # Every pair's distance, a frame-free comparison with the scene.
    pairs = np.triu_indices(count, 1)
    found = np.linalg.norm(measured[pairs[0]] - measured[pairs[1]], axis=-1)
    expected = np.linalg.norm(true_points[nearest][pairs[0]] - true_points[nearest][pairs[1]], axis=-1)
    assert np.abs(found - expected).max() < 0.1
    camera.Close()


def board_alone_at(position, rotation_deg):
    """The built-in board without the table and the other objects, at a pose."""
    document = default_scene()
    board_object = board_of(document)
    board_object["pose"] = {"position": list(position), "rotation_deg": list(rotation_deg)}
    document["objects"] = [board_object]
    ondo_virtual.load_scene(json.dumps(document))


# The board 1580 mm from the Pro D2, near the far end of its range, tilted 50 degrees:
# its far rows pass out of the range, so their markers' patches hold valid points on one
# side only (a fit there is 1-9 mm off).
FAR_AND_TILTED = {
    "top away": ([0, 0, -480], [-50, 0, 0]),
    "top near": ([0, 0, -490], [50, 0, 0]),
}


@pytest.mark.parametrize("camera_id", [PyOndo.CameraID.CameraID_Left, PyOndo.CameraID.CameraID_Right],
                         ids=["left", "right"])
@pytest.mark.parametrize("pose", list(FAR_AND_TILTED))
def test_3d_centres_only_where_valid_points_surround_the_marker(sdk, pose, camera_id):
    board_alone_at(*FAR_AND_TILTED[pose])
    camera, image, points = capture(1, camera_id)
    truth = board()
    camera_from_world = np.linalg.inv(world_from_camera(camera))
    world = np.array([m["centre"] for m in truth["concentric_markers"]])
    true_points = world @ camera_from_world[:3, :3].T + camera_from_world[:3, 3]
    _, seen_2d, _ = PyOndo.DetectConcentricCircleMarker2d(image)
    status, count, flat_2d, flat_3d = PyOndo.DetectConcentricCircleMarker3d(image, points)
    assert status == 0 and len(truth["concentric_markers"]) // 2 <= count < seen_2d
    measured = centres(flat_3d, count, 3)
    distances = np.linalg.norm(measured[:, None] - true_points[None], axis=-1)
    # Markers with a whole patch are 0.1-0.2 mm off at this distance, from the depth noise.
    assert distances.min(axis=1).max() < 0.25
    # Entry i of both lists is the same marker.
    _, nearest_2d = errors_against_truth(camera, centres(flat_2d, count, 2), world)
    assert list(nearest_2d) == list(distances.argmin(axis=1))
    camera.Close()


def grid_figures(points, rows, cols, spacing_mm):
    """(length error, flatness) of markers in row order: the largest error of all pair
    distances against the grid's, and the span of the distances from the best plane."""
    grid = np.array([(i // cols, i % cols) for i in range(rows * cols)], float) * spacing_mm
    pairs = np.triu_indices(rows * cols, 1)
    measured = np.linalg.norm(points[pairs[0]] - points[pairs[1]], axis=-1)
    nominal = np.linalg.norm(grid[pairs[0]] - grid[pairs[1]], axis=-1)
    centred = points - points.mean(axis=0)
    heights = centred @ np.linalg.svd(centred)[2][-1]
    return np.abs(measured - nominal).max(), heights.max() - heights.min()


def test_accuracy_on_the_board_grid(sdk):
    ondo_virtual.set_noise_scale(0.0)
    camera, image, points = capture()
    truth = board()
    status, centres_2d, centres_3d, length_error, flatness = PyOndo.TestAccuracy(image, points, 4, 6,
                                                                                truth["spacing_mm"])
    assert status == 0, PyOndo.GetLastErrorMessage()
    expected = grid_figures(centres(centres_3d, 24, 3), 4, 6, truth["spacing_mm"])
    assert (length_error, flatness) == pytest.approx(expected, abs=1e-5)
    assert 0 < length_error < 0.1 and flatness < 0.02
    _, count, flat_2d, _ = PyOndo.DetectConcentricCircleMarker3d(image, points)
    # The same centres, as floats: each within float precision of one of the detector's.
    apart = np.linalg.norm(centres(centres_2d, 24, 2)[:, None] - centres(flat_2d, count, 2)[None], axis=-1)
    assert sorted(apart.argmin(axis=1)) == list(range(count)) and apart.min(axis=1).max() < 1e-3
    ok, camera_matrix, distortion = camera.GetIntrinsicParameters()
    assert ok
    status, _, with_lens, length_lens, flatness_lens = PyOndo.TestAccuracy(image, points, camera_matrix, distortion,
                                                                           4, 6, truth["spacing_mm"])
    assert status == 0 and 0 < length_lens < 0.1 and flatness_lens < 0.02
    assert (length_lens, flatness_lens) == pytest.approx(
        grid_figures(centres(with_lens, 24, 3), 4, 6, truth["spacing_mm"]), abs=1e-5)
    # A board the image does not hold is reported, not guessed.
    status, *_ = PyOndo.TestAccuracy(image, points, 5, 6, truth["spacing_mm"])
    assert status == 4 and "grid" in PyOndo.GetLastErrorMessage()
    camera.Close()


def concentric_board_scene(rows, cols, spacing_mm, radii_mm):
    """A scene of the table and one board of rows x cols concentric markers under the M1."""
    board_object = {
        "name": "large board", "type": "marker_board", "pose": {"position": [0, 0, 3]},
        "size": [cols * spacing_mm + 10, rows * spacing_mm + 10, 3], "material": {"grey": 0.9}, "ink": 0.05,
        "concentric": {"rows": rows, "cols": cols, "spacing": spacing_mm, "radii": radii_mm,
                       "origin": [-(cols - 1) * spacing_mm / 2, -(rows - 1) * spacing_mm / 2]},
    }
    table = {"name": "table", "type": "plane", "size": [1200, 1200], "material": {"grey": 0.3}}
    ondo_virtual.load_scene(json.dumps({"ambient": 0.1, "objects": [table, board_object]}))


def test_accuracy_on_a_board_of_more_markers_than_a_detection_returns(sdk):
    ondo_virtual.set_noise_scale(0.0)
    rows, cols, spacing = 30, 40, 11.0
    concentric_board_scene(rows, cols, spacing, [4.5, 3.0, 1.5])
    assert len(board()["concentric_markers"]) == 1200
    camera, image, points = capture()
    assert PyOndo.DetectConcentricCircleMarker2d(image)[1] == 1000  # what its buffer holds
    status, centres_2d, centres_3d, length_error, flatness = PyOndo.TestAccuracy(image, points, rows, cols, spacing)
    assert status == 0, PyOndo.GetLastErrorMessage()
    found = centres(centres_3d, rows * cols, 3)
    assert np.isfinite(found).all() and np.all(np.asarray(centres_2d) > 0)
    assert (length_error, flatness) == pytest.approx(grid_figures(found, rows, cols, spacing), abs=1e-5)
    assert 0 < length_error < 0.1 and flatness < 0.05
    # Row by row from a corner: neighbours along a row and down a column are one spacing apart.
    grid = found.reshape(rows, cols, 3)
    for step in (np.diff(grid, axis=1), np.diff(grid, axis=0)):
        assert np.linalg.norm(step, axis=-1) == pytest.approx(spacing, abs=0.1)
    camera.Close()


def test_accuracy_flatness_follows_the_noise_model(sdk):
    """Noiseless, the board's centres lie on one plane; with noise their span grows in
    proportion to the noise scale, as the depth noise of the model does."""
    camera, _, _ = capture()
    spacing = board()["spacing_mm"]

    def mean_flatness(scale):
        ondo_virtual.set_noise_scale(scale)
        figures = []
        for seed in (1, 2, 3):
            ondo_virtual.set_noise_seed(seed)
            assert camera.Capture(options(enable_2d_in_capture=True))
            status, _, _, _, flatness = PyOndo.TestAccuracy(camera.GetImage(), camera.GetPointMap(), 4, 6, spacing)
            assert status == 0, PyOndo.GetLastErrorMessage()
            figures.append(flatness)
        return np.mean(figures)

    noiseless, model, fourfold = mean_flatness(0.0), mean_flatness(1.0), mean_flatness(4.0)
    assert noiseless < 1e-3 and model > 5e-3
    assert fourfold / model == pytest.approx(4.0, rel=0.3)
    camera.Close()


def pro_d2_left_and_right(between):
    """((points, image) of the Pro D2's left and right cameras, the right's frame from the
    left's by their extrinsics); `between` runs between the two captures."""
    views, device_from = [], []
    for camera_id in (PyOndo.CameraID.CameraID_Left, PyOndo.CameraID.CameraID_Right):
        camera, image, points = capture(1, camera_id)  # one device opens one camera at a time
        ok, matrix = camera.GetExtrinsicMatrix()
        assert ok
        device_from.append(np.array(matrix, float).reshape(4, 4))
        views.append((points.Clone(), image.Clone()))
        camera.Close()
        between()
    return views, np.linalg.inv(device_from[1]) @ device_from[0]


def turned(axis, degrees):
    """The rotation about a unit axis (Rodrigues' formula)."""
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    angle = np.radians(degrees)
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k


# The M1's output moved by a custom transformation: a turn of 20 degrees about a slanted
# axis and a shift, which its second capture's points differ from its first's by.
CUSTOM_MOVE = np.eye(4)
CUSTOM_MOVE[:3, :3] = turned(np.array([1.0, -2.0, 2.0]) / 3, 20)
CUSTOM_MOVE[:3, 3] = [35.0, -12.0, 8.0]


def m1_before_and_after_a_custom_transformation(between):
    camera, image, points = capture()
    views = [(points.Clone(), image.Clone())]
    between()
    transform = PyOndo.X1_CustomTransformOptions()
    transform.coordinate_select = PyOndo.X1CustomTransformCoordinate.CoordinateSelect_Camera
    transform.SetTransform(CUSTOM_MOVE)
    assert camera.SetCustomTransformation(transform)
    assert camera.Capture(options(enable_2d_in_capture=True))
    views.append((camera.GetPointMap().Clone(), camera.GetImage().Clone()))
    camera.Close()
    return views, CUSTOM_MOVE


VIEW_PAIRS = {"Pro D2 left to right": pro_d2_left_and_right,
              "M1 before and after a custom transformation": m1_before_and_after_a_custom_transformation}


def two_camera_transform(views):
    return PyOndo.GetTwoCameraTransformByCodedCircleMarker(*views[0], *views[1], PyOndo.CodedCircleMarkerType())


@pytest.mark.parametrize("pair", list(VIEW_PAIRS))
def test_the_built_in_board_gives_the_transform_between_two_views(sdk, pair):
    """At default noise: within 0.05 mm and 0.01 degrees of the transform the views differ by."""
    views, expected = VIEW_PAIRS[pair](lambda: None)
    status, rotation, translation = two_camera_transform(views)
    assert status == 0, PyOndo.GetLastErrorMessage()
    assert rotation.shape == (3, 3) and translation.shape == (3,)
    assert turn_deg(rotation, expected[:3, :3]) < 0.01
    assert np.linalg.norm(translation - expected[:3, 3]) < 0.05


def coded_layout(change):
    """A scene document loader: the built-in scene with the board's coded markers changed."""
    def load():
        document = default_scene()
        coded = board_of(document)["coded"]
        coded["markers"] = change(coded["markers"])
        ondo_virtual.load_scene(json.dumps(document))
        return len(coded["markers"])
    return load


def shrunk(markers, factor=0.97):
    """The markers drawn 3 % closer to the board's centre: no rigid move maps them onto their places."""
    return [{**m, "position": [factor * c for c in m["position"]]} for m in markers]


ONE_ROW = coded_layout(lambda markers: [m for m in markers if m["position"][1] == markers[0]["position"][1]])
TWO_MARKERS = coded_layout(lambda markers: markers[:2])
BUILT_IN = coded_layout(lambda markers: markers)
SHRUNK = coded_layout(shrunk)

# (layout of the first view, of the second, what the last error says with the count of
# markers the views share put in)
REFUSED_LAYOUTS = {
    "the old board's one row": (ONE_ROW, ONE_ROW, r"{} markers seen by both cameras: they lie too near one line"),
    "two markers": (TWO_MARKERS, TWO_MARKERS, r"{} markers seen by both cameras; at least 3 are needed"),
    "a layout shrunk 3 % between the views": (
        BUILT_IN, SHRUNK, r"{} markers seen by both cameras(, \d+ of them agreeing on one transform)?: they "
                             r"disagree by [\d.]+ mm RMS after the fit, at most 0.5 mm"),
}


@pytest.mark.parametrize("layout", list(REFUSED_LAYOUTS))
@pytest.mark.parametrize("pair", list(VIEW_PAIRS))
def test_markers_that_do_not_determine_a_transform_are_refused(sdk, pair, layout):
    first, second, message = REFUSED_LAYOUTS[layout]
    common = first()
    views, _ = VIEW_PAIRS[pair](second)
    status, rotation, translation = two_camera_transform(views)
    assert status == 4 and PyOndo.GetLastError() == 4
    assert re.search(message.format(common), PyOndo.GetLastErrorMessage()), PyOndo.GetLastErrorMessage()
    assert not rotation.any() and not translation.any()


def test_two_camera_transform_needs_three_common_markers(sdk):
    camera, image, points = capture()
    blank = PyOndo.ImageCreate(PyOndo.ImageTypeEnum.Mono8, image.GetSize())
    status, rotation, translation = PyOndo.GetTwoCameraTransformByCodedCircleMarker(
        points, image, points, blank, PyOndo.CodedCircleMarkerType())
    assert status == 4 and "0 markers seen by both" in PyOndo.GetLastErrorMessage()
    assert not rotation.any() and not translation.any()
    PyOndo.ImageDestroy(blank)
    camera.Close()


def test_hidden_and_cut_markers_are_left_out(sdk):
    ondo_virtual.set_noise_scale(0.0)
    camera, image, _ = capture()
    pixels = np.array(image)
    family = PyOndo.CodedCircleMarkerType()
    whole = PyOndo.DetectCodedCircleMarker(pixels, family)
    first, last = whole[0], whole[-1]
    hidden = pixels.copy()
    hidden[int(first.y) - 15:int(first.y) + 15, int(first.x):int(first.x) + 15] = 128  # half of it under grey
    cut = pixels[:, : int(last.x) + 3]  # the image ends inside the last one
    # and inside or before every other marker whose code ring reaches past it
    truth = board()
    centre = np.array(truth["coded_markers"][0]["centre"])
    board_x = np.array(truth["world_from_board"]).reshape(4, 4)[:3, 0]
    project = projector_of(camera)
    ring_px = np.linalg.norm(project(centre + 3 * truth["coded_r0_mm"] * board_x) - project(centre))
    beyond_cut = {m.code for m in whole if m.x + ring_px > cut.shape[1] - 1}
    for variant, gone in ((hidden, {first.code}), (cut, beyond_cut)):
        codes = sorted(m.code for m in PyOndo.DetectCodedCircleMarker(variant, family))
        assert codes == sorted(m.code for m in whole if m.code not in gone)
    camera.Close()


def hostile_images():
    rng = np.random.default_rng(7)
    return {
        "noise": rng.integers(0, 256, (1024, 1280), dtype=np.uint8),
        "noise colour": rng.integers(0, 256, (1024, 1280, 3), dtype=np.uint8),
        "black": np.zeros((1024, 1280), np.uint8),
        "white": np.full((1024, 1280), 255, np.uint8),
        "1 x 1": np.zeros((1, 1), np.uint8),
        "0 x 5": np.zeros((0, 5), np.uint8),
        "stripes": np.tile(np.array([0, 255], np.uint8), (1024, 640)),
        "10000 x 10000": np.zeros((10000, 10000), np.uint8),
    }


@pytest.mark.parametrize("name", list(hostile_images()))
def test_hostile_images_give_no_markers(sdk, name):
    pixels = hostile_images()[name]
    assert PyOndo.DetectCodedCircleMarker(pixels, PyOndo.CodedCircleMarkerType()) == []
    if pixels.size:
        kind = PyOndo.ImageTypeEnum.BGR8 if pixels.ndim == 3 else PyOndo.ImageTypeEnum.Mono8
        image = PyOndo.ImageCreate(kind, PyOndo.Size(pixels.shape[1], pixels.shape[0]))
        np.asarray(image)[...] = pixels
        assert PyOndo.DetectConcentricCircleMarker2d(image)[:2] == (0, 0)
        PyOndo.ImageDestroy(image)


@pytest.mark.parametrize("n, r1, r2", [(1, 2.0, 3.0), (31, 2.0, 3.0), (12, 1.0, 3.0), (12, 2.0, 2.0),
                                       (12, 2.0, float("nan"))])
def test_families_that_cannot_be_read_are_refused(n, r1, r2):
    family = PyOndo.CodedCircleMarkerType()
    family.N, family.r1_to_r0_ratio, family.r2_to_r0_ratio = n, r1, r2
    assert PyOndo.DetectCodedCircleMarker(np.zeros((64, 64), np.uint8), family) == []
    assert PyOndo.GetLastError() == 4 and "marker family" in PyOndo.GetLastErrorMessage()


def canonical(code, bits=12):
    """The least rotation of a ring's code: what any reading of it reports."""
    mask = (1 << bits) - 1
    return min(((code >> r) | (code << (bits - r))) & mask for r in range(bits))


def test_codes_are_read_whatever_the_rings_rotation():
    assert [canonical(m["code"]) for m in board()["coded_markers"]] == [m["code"] for m in board()["coded_markers"]]


def test_a_seeded_mutation_loop_over_a_captured_image_reports_only_valid_codes_inside_it(sdk):
    # Patches may repaint a code ring into another valid code; never into an invalid one.
    camera, image, _ = capture()
    pixels = np.array(image)
    family = PyOndo.CodedCircleMarkerType()
    rng = np.random.default_rng(12)
    for _ in range(40):
        mutated = pixels.copy()
        for _ in range(rng.integers(1, 20)):
            y, x = rng.integers(0, pixels.shape[0] - 40), rng.integers(0, pixels.shape[1] - 40)
            h, w = rng.integers(1, 40, size=2)
            patch = mutated[y:y + h, x:x + w]
            patch[...] = rng.integers(0, 256, patch.shape) if rng.random() < 0.5 else rng.integers(0, 256)
        found = PyOndo.DetectCodedCircleMarker(mutated, family)
        assert len(found) <= 2 * len(board()["coded_markers"])
        for marker in found:
            assert 0 < marker.code < 4095 and canonical(marker.code) == marker.code
            assert 0 <= marker.x <= pixels.shape[1] - 1 and 0 <= marker.y <= pixels.shape[0] - 1
    camera.Close()


BOARD_POSES = {  # board position (mm) and rotation (degrees about x, y, z)
    "on the table": ([-95, -95, 3], [0, 0, -8]),
    "raised 100 mm": ([-95, -95, 100], [0, 0, -8]),
    "tilted 25 deg about x": ([-60, -60, 100], [25, 0, -8]),
    "tilted 35 deg about y": ([-60, -60, 100], [0, -35, 20]),
    "tilted 40 deg back": ([-60, -60, 60], [-40, 10, 0]),
}


@pytest.mark.parametrize("pose", list(BOARD_POSES))
def test_markers_and_accuracy_on_boards_at_other_distances_and_tilts(sdk, pose):
    ondo_virtual.set_noise_scale(0.0)
    load_board_pose(*BOARD_POSES[pose])
    camera, image, points = capture()
    truth = board()
    coded = PyOndo.DetectCodedCircleMarker(image, PyOndo.CodedCircleMarkerType())
    error, nearest = errors_against_truth(camera, np.array([[m.x, m.y] for m in coded]),
                                          [m["centre"] for m in truth["coded_markers"]])
    assert [m.code for m in coded] == [truth["coded_markers"][i]["code"] for i in nearest]
    # Seen at an angle, an ellipse's centre is not the circle's: the tilted boards move
    # them apart by more than the bound.
    assert len(coded) == len(truth["coded_markers"]) and error.max() <= CENTRE_ERROR[0.0][1]
    status, count, flat = PyOndo.DetectConcentricCircleMarker2d(image)
    error, _ = errors_against_truth(camera, centres(flat, count, 2), [m["centre"] for m in truth["concentric_markers"]])
    assert count == len(truth["concentric_markers"]) and error.max() <= CENTRE_ERROR[0.0][1]
    status, _, _, length_error, flatness = PyOndo.TestAccuracy(image, points, 4, 6, truth["spacing_mm"])
    assert status == 0 and length_error < 0.1 and flatness < 0.03
    camera.Close()


def test_external_camera_pose_from_three_board_poses_and_its_point_map(sdk):
    ondo_virtual.set_noise_scale(0.0)
    camera = None
    groups = []
    for position, rotation in EXTERNAL_BOARD_POSES:
        load_board_pose(position, rotation, cameras=[EXTERNAL_CAMERA])
        if camera:
            assert camera.Capture(options(enable_2d_in_capture=True))
            image, points = camera.GetImage(), camera.GetPointMap()
        else:
            camera, image, points = capture()
        groups += [image.Clone(), points.Clone(), ondo_virtual.render_external("overview")]
    ok, matrix, rms = PyOndo.GetExternalCameraExtrinsicMatrix(*groups, 1600, 1200, *EXTERNAL_LENS)
    assert ok, PyOndo.GetLastErrorMessage()
    angle, distance = external_pose_error(camera, matrix)
    assert angle < 0.01 and distance < 0.1 and 0 < rms < 0.05
    # The last capture as the external camera would see it: every point in its own pixel.
    resampled = PyOndo.GetExternalCameraPointMap(groups[-2], 1600, 1200, *EXTERNAL_LENS, matrix)
    assert resampled.IsValid() and (resampled.GetSize().width, resampled.GetSize().height) == (1600, 1200)
    seen = np.asarray(resampled)
    rows, cols = np.nonzero(np.isfinite(seen[..., 2]))
    assert len(rows) > 10000
    x, y = seen[rows, cols, 0] / seen[rows, cols, 2], seen[rows, cols, 1] / seen[rows, cols, 2]
    (fx, _, cx, _, fy, cy, *_), (k1, k2, p1, p2, k3) = EXTERNAL_LENS
    r2 = x * x + y * y
    radial = 1 + r2 * (k1 + r2 * (k2 + r2 * k3))
    u = fx * (x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x)) + cx
    v = fy * (y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y) + cy
    assert np.abs(u - cols).max() <= 0.5 + 1e-6 and np.abs(v - rows).max() <= 0.5 + 1e-6
    del seen
    PyOndo.PointMapDestroy(resampled)
    camera.Close()
