"""ondo's calibration helpers: markers as arrays, the two-camera transform, the accuracy test."""
import json

import numpy as np
import pytest

import ondo
import ondo_virtual
from ondo.calibration import CODED_MARKER, CONCENTRIC_MARKER, marker_family
from ondo_fixtures import STEREO_SERIAL

def default_coded_markers():
    return next(o for o in ondo_virtual.scene()["objects"] if o["type"] == "marker_board")["coded"]["markers"]


def capture(camera, **settings):
    with ondo.open(STEREO_SERIAL, camera=camera) as opened:
        return opened.capture(ondo.Settings(**settings)), opened.models[camera].extrinsic


@pytest.fixture(autouse=True)
def virtual_world():
    """This module's tests share the board's captures (opening the device's cover takes a
    second): the world is reset around the module, the faults and the scene after each test."""
    yield
    ondo_virtual.clear_faults()


@pytest.fixture(scope="module")
def board_frames():
    """Captures of the default marker board by the device's left and extra cameras."""
    ondo_virtual.reset()
    ondo_virtual.set_noise_scale(0)
    left, _ = capture("left")
    extra, _ = capture("extra")
    yield left, extra
    left.close()
    extra.close()
    ondo_virtual.reset()


def two_camera_fit(markers):
    """The left and extra cameras' transform fitted over a board with these coded markers,
    and the one the calibration holds."""
    scene = ondo_virtual.scene()
    original = json.dumps(scene)
    next(o for o in scene["objects"] if o["type"] == "marker_board")["coded"]["markers"] = markers
    ondo_virtual.load_scene(json.dumps(scene))
    try:
        left, left_extrinsic = capture("left")
        extra, extra_extrinsic = capture("extra")
        with left, extra:
            return ondo.two_camera_transform(left, extra), np.linalg.inv(extra_extrinsic) @ left_extrinsic
    finally:
        ondo_virtual.load_scene(original)


def test_coded_markers_are_a_structured_array_of_the_boards_codes(board_frames):
    markers = board_frames[0].coded_markers()
    assert markers.dtype == CODED_MARKER
    assert sorted(markers["code"]) == sorted(m["code"] for m in default_coded_markers())
    assert np.all(np.diff(markers["y"]) >= 0)  # top to bottom
    np.testing.assert_array_equal(board_frames[0].coded_markers(marker_family(12, 2.0, 3.0)), markers)


def test_concentric_markers_carry_their_centres_in_space(board_frames):
    frame = board_frames[0]
    markers = frame.concentric_markers()
    assert markers.dtype == CONCENTRIC_MARKER and len(markers) == 24
    rows = np.rint(markers["y"]).astype(int)
    cols = np.rint(markers["x"]).astype(int)
    np.testing.assert_allclose(markers["centre"], frame.points[rows, cols], atol=1.0)


def test_the_two_camera_transform_matches_the_calibration(board_frames):
    found, expected = two_camera_fit(default_coded_markers())
    assert found.markers == len(default_coded_markers()) and found.residual_mm < 0.5
    np.testing.assert_allclose(found.matrix[:3, :3], expected[:3, :3], atol=2e-3)
    np.testing.assert_allclose(found.matrix[:3, 3], expected[:3, 3], atol=1.0)
    np.testing.assert_array_equal(found.matrix[3], [0, 0, 0, 1])


def test_markers_on_one_line_give_no_transform(board_frames):
    # The bottom row of the board's coded markers alone leaves the rotation about it open.
    row = [m for m in default_coded_markers() if m["position"][1] == min(n["position"][1] for n in default_coded_markers())]
    assert len(row) >= 3
    with pytest.raises(ondo.InvalidArgument, match="one line"):
        two_camera_fit(row)


def test_two_common_markers_give_no_transform(board_frames):
    with pytest.raises(ondo.InvalidArgument):
        two_camera_fit(default_coded_markers()[:2])


@pytest.mark.parametrize("code, error", [(4, ondo.InvalidArgument), (3, ondo.InvalidHandle), (12, ondo.InternalError)])
def test_a_refused_fit_raises_the_class_of_the_sdks_status(board_frames, code, error):
    ondo_virtual.inject_fault("Ondo::GetTwoCameraTransformByCodedCircleMarker", status=code, code=code,
                              message="fit refused")
    with pytest.raises(error, match="fit refused") as raised:
        ondo.two_camera_transform(*board_frames)
    assert raised.value.call == "GetTwoCameraTransformByCodedCircleMarker" and raised.value.code == code


@pytest.mark.parametrize("through_camera", [False, True])
def test_the_accuracy_figures_come_as_a_report(board_frames, through_camera):
    report = board_frames[0].measure_accuracy(4, 6, 20.0, through_camera=through_camera)
    assert isinstance(report, ondo.AccuracyReport)
    assert report.centres_px.shape == (4, 6, 2) and report.centres_mm.shape == (4, 6, 3)
    assert 0 <= report.length_error_mm < 0.1 and 0 <= report.flatness_mm < 0.1
    steps = np.linalg.norm(np.diff(report.centres_mm, axis=1), axis=2)
    np.testing.assert_allclose(steps, 20.0, atol=0.1)


@pytest.mark.parametrize("rows, cols, error", [(5, 6, ondo.InvalidArgument), (1, 6, ValueError),
                                               (40, 40, ondo.InvalidArgument)])
def test_a_board_that_does_not_match_is_refused(board_frames, rows, cols, error):
    with pytest.raises(error):
        board_frames[0].measure_accuracy(rows, cols, 20.0)


def test_marker_helpers_need_the_frames_image(board_frames):
    with ondo.open(STEREO_SERIAL, camera="left") as camera:
        with camera.capture(ondo.Settings(enable_2d_in_capture=False, roi=(480, 384, 320, 256))) as frame:
            assert frame.image is None
            with pytest.raises(ValueError, match="image"):
                frame.coded_markers()
