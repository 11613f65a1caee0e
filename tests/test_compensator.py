"""Thermal drift of the virtual cameras along their warm-up, and the fixed-marker
compensator that takes it out, both against the scene's truth."""
import threading

import numpy as np
import pytest

import ondo_virtual
import PyOndo
from marker_truth import board

WARM = 3600.0  # seconds after Open: the camera body is within 1 % of its full rise


@pytest.fixture
def camera(sdk):
    """The M1's left camera, open, its warm-up clock held at Open."""
    ondo_virtual.set_warm_up_time(0)
    _, devices = PyOndo.SystemListDevices(PyOndo.SystemListDeviceTypeEnum.All)
    camera = PyOndo.X1.Create(devices[0], PyOndo.CameraID.CameraID_Left)
    assert camera.Open(), PyOndo.GetLastErrorMessage()
    yield camera
    camera.Close()
    PyOndo.X1.Destroy(camera)


def capture_at(camera, seconds, **fields):
    """(image, point map) of a capture `seconds` into the warm-up."""
    ondo_virtual.set_warm_up_time(seconds)
    opts = PyOndo.X1_CaptureOptions()
    opts.enable_2d_in_capture = True
    for name, value in fields.items():
        setattr(opts, name, value)
    assert camera.Capture(opts), PyOndo.GetLastErrorMessage()
    return camera.GetImage(), camera.GetPointMap()


def concentric_points(image, points):
    status, count, _, flat = PyOndo.DetectConcentricCircleMarker3d(image, points)
    assert status == 0 and count == 24
    return np.asarray(flat[: 3 * count]).reshape(count, 3)


# --- the drift -----------------------------------------------------------------------------

@pytest.mark.parametrize("seconds", [0.0, 600.0, WARM])
def test_measured_depth_drifts_along_each_ray_as_the_body_warms(camera, seconds):
    ondo_virtual.set_noise_scale(0)
    _, points = capture_at(camera, seconds)
    truth = ondo_virtual.truth(camera)["points"]
    measured = np.array(points)
    valid = np.isfinite(measured[..., 2]) & np.isfinite(truth[..., 2])
    assert valid.mean() > 0.5
    drift = ondo_virtual.thermal_drift(seconds)
    x, y = truth[..., 0] / truth[..., 2], truth[..., 1] / truth[..., 2]
    factor = 1 + drift["scale"] + drift["tilt_x"] * x + drift["tilt_y"] * y
    # Off the mixed pixels of depth edges and the sphere's highlight, the points are the
    # truth moved along their rays by the factor.
    error = np.linalg.norm(measured - truth * factor[..., None], axis=-1)[valid]
    assert np.percentile(error, 90) < 1e-6
    ok, body = camera.GetCameraTemperature(PyOndo.CameraTempSelector.CameraTempSelector_Camera)
    assert ok and body == pytest.approx(23.5 + drift["rise_celsius"], abs=1e-3)


def test_drift_grows_with_the_warm_up_to_a_few_tenths_of_a_millimetre(sdk):
    drifts = [ondo_virtual.thermal_drift(seconds) for seconds in (0, 60, 300, 900, WARM)]
    rises = [d["rise_celsius"] for d in drifts]
    assert rises[0] == 0 and all(a < b for a, b in zip(rises, rises[1:]))
    _, devices = PyOndo.SystemListDevices(PyOndo.SystemListDeviceTypeEnum.All)
    ok, info = devices[0].GetDeviceInfo()
    assert ok
    # A warm camera measures short by tenths of a millimetre at the far end of its range.
    assert 0.1 < -drifts[-1]["scale"] * info.workingdist_far_mm < 0.5


def test_captures_within_one_minute_see_the_same_geometry(camera):
    ondo_virtual.set_noise_scale(0)
    depth = {}
    for seconds in (600.0, 659.0, 660.0):
        capture_at(camera, seconds)
        depth[seconds] = np.array(camera.GetDepthMap())
    assert np.array_equal(depth[600.0], depth[659.0], equal_nan=True)
    assert not np.array_equal(depth[600.0], depth[660.0], equal_nan=True)


def test_a_warm_camera_measures_the_board_short_by_the_drift_and_still_flat(camera):
    ondo_virtual.set_noise_scale(0)
    spacing = ondo_virtual.scene_ground_truth()["board"]["spacing_mm"]
    figures = {}
    for seconds in (0.0, WARM):
        status, _, flat_3d, _, flatness = PyOndo.TestAccuracy(*capture_at(camera, seconds), 4, 6, spacing)
        assert status == 0, PyOndo.GetLastErrorMessage()
        figures[seconds] = np.asarray(flat_3d).reshape(24, 3), flatness
    pairs = np.triu_indices(24, 1)
    lengths = {s: np.linalg.norm(c[pairs[0]] - c[pairs[1]], axis=-1) for s, (c, _) in figures.items()}
    shrink = np.median(lengths[WARM] / lengths[0.0]) - 1
    assert shrink == pytest.approx(ondo_virtual.thermal_drift(WARM)["scale"], rel=0.25)
    assert figures[WARM][1] < figures[0.0][1] + 2e-3  # the drift bends no plane


@pytest.mark.parametrize("seconds", [-1.0, float("nan"), float("inf")])
def test_warm_up_time_must_be_a_time(seconds):
    with pytest.raises(ValueError, match="seconds"):
        ondo_virtual.set_warm_up_time(seconds)
    with pytest.raises(ValueError, match="seconds"):
        ondo_virtual.thermal_drift(seconds)
    assert ondo_virtual.warm_up_time() is None


def test_reset_lets_the_warm_up_clocks_run_again():
    ondo_virtual.set_warm_up_time(120)
    assert ondo_virtual.warm_up_time() == 120
    ondo_virtual.reset()
    assert ondo_virtual.warm_up_time() is None


# --- the compensator -----------------------------------------------------------------------

# The default board's coded and concentric markers.
FIXED_MARKERS = sum(len(board()[kind]) for kind in ("coded_markers", "concentric_markers"))


@pytest.mark.parametrize("noise", [0.0, 1.0])
@pytest.mark.parametrize("seconds", [600.0, WARM])
def test_compensated_fixed_markers_stay_where_initialize_saw_them(camera, noise, seconds):
    ondo_virtual.set_noise_scale(noise)
    compensator = PyOndo.Compensator_FixedMarkers()
    image, points = capture_at(camera, 0)
    assert compensator.Initialize(points, image, 6) == FIXED_MARKERS
    reference = concentric_points(image, points)
    image, points = capture_at(camera, seconds)
    before = np.linalg.norm(concentric_points(image, points) - reference, axis=-1)
    ok, drift_mm = compensator.Update(points, image)
    assert ok, PyOndo.GetLastErrorMessage()
    # The drift reported is the markers' RMS displacement (coded ones too, so not exactly
    # that of the concentric ones alone).
    assert drift_mm == pytest.approx(np.sqrt(np.mean(before ** 2)), rel=0.1)
    assert before.min() > 0.1
    ok, same = compensator.Apply(points)
    after = np.linalg.norm(concentric_points(image, points) - reference, axis=-1)
    assert ok and after.max() < 0.05
    assert after.max() < before.min() / 5


def test_compensated_cloud_meets_the_truth_of_the_cold_camera(camera):
    ondo_virtual.set_noise_scale(0)
    compensator = PyOndo.Compensator_FixedMarkers()
    assert compensator.Initialize(*reversed(capture_at(camera, 0)), 3) == FIXED_MARKERS
    image, points = capture_at(camera, WARM)
    truth = ondo_virtual.truth(camera)
    before = np.array(points)
    assert compensator.Update(points, image)[0] and compensator.Apply(points)[0]
    after = np.array(points)
    # Every surface, not only the board the markers are on, comes back to the truth.
    for index, name in enumerate(truth["objects"]):
        on = (truth["object_index"] == index) & np.isfinite(before[..., 2])
        error_before = np.median(np.linalg.norm(before - truth["points"], axis=-1)[on])
        error_after = np.median(np.linalg.norm(after - truth["points"], axis=-1)[on])
        assert error_before > 0.15 and error_after < 0.01, name


def test_apply_rotates_normals_and_returns_a_second_object_over_the_same_map(camera):
    compensator = PyOndo.Compensator_FixedMarkers()
    assert compensator.Initialize(*reversed(capture_at(camera, 0)), 3) == FIXED_MARKERS
    image, points = capture_at(camera, WARM, calc_normal=True)
    normals_before = np.array(points.GetNormalDataPtr())
    assert compensator.Update(points, image)[0]
    ok, same = compensator.Apply(points)
    assert ok is True and same is not points and isinstance(same, PyOndo.PointMap)
    assert np.array_equal(np.asarray(same), np.asarray(points), equal_nan=True)
    normals_after = np.array(points.GetNormalDataPtr())
    valid = np.isfinite(normals_before).all(axis=-1)
    # Unit normals stay unit normals: the scale of the fit moves points only.
    np.testing.assert_allclose(np.linalg.norm(normals_after[valid], axis=-1), 1.0, atol=1e-9)
    assert 0 < np.abs(normals_after - normals_before)[valid].max() < 1e-3


def blank_like(image):
    blank = PyOndo.ImageCreate(PyOndo.ImageTypeEnum.Mono8, image.GetSize())
    np.asarray(blank)[...] = 200
    return blank


@pytest.mark.parametrize("min_markers, result, message", [
    (2, -4, "min_markers 2 is not 3 to 1000"),
    (-1, -4, "min_markers -1 is not 3 to 1000"),
    (1001, -4, "min_markers 1001 is not 3 to 1000"),
    (FIXED_MARKERS + 1, -4, f"{FIXED_MARKERS} fixed markers found, at least {FIXED_MARKERS + 1} are needed"),
    (3, FIXED_MARKERS, None),
    (FIXED_MARKERS, FIXED_MARKERS, None),
])
def test_initialize_holds_min_markers_to_its_bounds_and_to_the_markers_found(camera, min_markers, result, message):
    image, points = capture_at(camera, 0)
    assert PyOndo.Compensator_FixedMarkers().Initialize(points, image, min_markers) == result
    if message:
        assert PyOndo.GetLastError() == 4 and message in PyOndo.GetLastErrorMessage()


def test_a_capture_without_markers_neither_initializes_nor_updates(camera):
    image, points = capture_at(camera, 0)
    blank = blank_like(image)
    compensator = PyOndo.Compensator_FixedMarkers()
    assert compensator.Initialize(points, blank, 3) == -4
    assert "0 fixed markers found" in PyOndo.GetLastErrorMessage()
    assert compensator.Update(points, image) == (False, 0.0) and PyOndo.GetLastError() == 5
    assert compensator.Initialize(points, image, 3) == FIXED_MARKERS
    assert compensator.Update(points, blank) == (False, 0.0)
    assert PyOndo.GetLastError() == 4 and f"0 of the {FIXED_MARKERS} fixed markers found again" in PyOndo.GetLastErrorMessage()
    # A failed Initialize keeps the markers the last good one found.
    assert compensator.Initialize(points, blank, 3) == -4
    assert compensator.Update(points, image) == (True, 0.0)
    PyOndo.ImageDestroy(blank)


def test_markers_hidden_later_leave_the_rest_to_measure_the_drift(camera):
    ondo_virtual.set_noise_scale(0)
    compensator = PyOndo.Compensator_FixedMarkers()
    image, points = capture_at(camera, 0)
    assert compensator.Initialize(points, image, 20) == FIXED_MARKERS
    image, points = capture_at(camera, WARM)
    ok, whole = compensator.Update(points, image)
    assert ok
    pixels = np.array(image)
    hidden = blank_like(image)
    covered = np.asarray(hidden)
    covered[...] = pixels
    _, count, flat = PyOndo.DetectConcentricCircleMarker2d(image)
    for x, y in np.asarray(flat[: 2 * count]).reshape(count, 2)[:8]:  # a robot arm over 8 of them
        covered[int(y) - 20:int(y) + 21, int(x) - 20:int(x) + 21] = 128
    ok, partial = compensator.Update(points, hidden)
    assert ok and partial == pytest.approx(whole, rel=0.05)
    covered[:, : covered.shape[1] // 2 + 40] = 128  # and then over most of the board
    assert compensator.Update(points, hidden) == (False, 0.0)
    assert "are needed" in PyOndo.GetLastErrorMessage()
    del covered
    PyOndo.ImageDestroy(hidden)


def test_compensator_calls_out_of_order_or_on_bad_captures_fail_with_their_errors(camera):
    compensator = PyOndo.Compensator_FixedMarkers()
    image, points = capture_at(camera, 0)
    assert compensator.Apply(points)[0] is False and PyOndo.GetLastError() == 5
    assert compensator.Initialize(PyOndo.PointMap(), image, 3) == -3
    assert compensator.Initialize(points, image, 3) == FIXED_MARKERS
    assert compensator.Apply(points)[0] is False and "Update" in PyOndo.GetLastErrorMessage()
    small_image, small_points = capture_at(camera, 0, roi=PyOndo.ROI(0, 0, 640, 512))
    assert compensator.Update(small_points, small_image) == (False, 0.0)
    assert PyOndo.GetLastError() == 4 and "640 x 512" in PyOndo.GetLastErrorMessage()
    image, points = capture_at(camera, 0)
    assert compensator.Update(points, image)[0]
    assert compensator.Apply(PyOndo.PointMap())[0] is False and PyOndo.GetLastError() == 3


def test_one_compensator_used_from_threads_at_once(camera):
    ondo_virtual.set_noise_scale(0)
    compensator = PyOndo.Compensator_FixedMarkers()
    cold_image, cold_points = capture_at(camera, 0)
    assert compensator.Initialize(cold_points, cold_image, 3) == FIXED_MARKERS
    image, points = capture_at(camera, WARM)
    maps = [PyOndo.PointMapCreate(PyOndo.PointMapTypeEnum.PointsOnly, PyOndo.Size(64, 48)) for _ in range(3)]
    for map_ in maps:
        np.asarray(map_)[...] = 500.0
    updates, applies = [], []

    def work(index):
        for _ in range(3):
            updates.append(compensator.Update(points, image))
            applies.append(compensator.Apply(maps[index])[0])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # Every Update measures the same drift, so each map is moved three times by the same fit.
    assert len(set(updates)) == 1 and updates[0][0] and updates[0][1] > 0.1 and applies == [True] * 9
    moved = [np.array(map_) for map_ in maps]
    assert all(np.array_equal(moved[0], other) for other in moved[1:]) and not np.allclose(moved[0], 500.0)
    for map_ in maps:
        PyOndo.PointMapDestroy(map_)


def test_x2_stereo_captures_drift_and_are_compensated_the_same_way(sdk):
    x2 = PyOndo.X2.Create(PyOndo.SystemFindDevice("D2C2211080"))  # the built-in Pro D2
    assert x2.Open(), PyOndo.GetLastErrorMessage()
    if x2.GetProtectiveCoverStatus()[0]:
        assert x2.OpenProtectiveCover(), PyOndo.GetLastErrorMessage()
    opts = PyOndo.X2_CaptureOptions()
    opts.enable_2d_in_capture = True

    def capture(seconds):
        ondo_virtual.set_warm_up_time(seconds)
        assert x2.Capture(opts), PyOndo.GetLastErrorMessage()
        return x2.GetImage(PyOndo.CameraID.CameraID_Left), x2.GetPointMap()

    compensator = PyOndo.Compensator_FixedMarkers()
    image, points = capture(0)
    assert compensator.Initialize(points, image, 6) == FIXED_MARKERS
    reference = concentric_points(image, points)
    image, points = capture(WARM)
    before = np.linalg.norm(concentric_points(image, points) - reference, axis=-1)
    ok, drift_mm = compensator.Update(points, image)
    assert ok and compensator.Apply(points)[0]
    after = np.linalg.norm(concentric_points(image, points) - reference, axis=-1)
    assert before.min() > 0.1 and drift_mm == pytest.approx(np.sqrt(np.mean(before ** 2)), rel=0.1)
    assert after.max() < 0.05
    x2.Close()
    PyOndo.X2.Destroy(x2)
