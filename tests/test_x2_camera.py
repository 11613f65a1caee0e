"""The X2 camera of the virtual SDK: which devices have one, one open handle per device,
per-camera calibration, temperatures, the device clock and the custom transformation."""
import time

import numpy as np
import pytest

import ondo_virtual
import PyOndo
from PyOndo import X1, X2

P = PyOndo
LEFT, RIGHT, EXTRA = P.CameraID.CameraID_Left, P.CameraID.CameraID_Right, P.CameraID.CameraID_Extra
MONO_USB = "M1A2304017"      # single camera: no X2
COLOUR_GIGE = "D2C2211080"   # left, right and a colour extra camera
ERROR_INVALID_HANDLE, ERROR_INVALID_ARGUMENT, ERROR_WRONG_STATE, ERROR_BUSY, ERROR_NOT_SUPPORTED, ERROR_DEVICE = (
    3, 4, 5, 6, 7, 9)


@pytest.fixture
def x2(sdk):
    camera = X2.Create(P.SystemFindDevice(COLOUR_GIGE))
    assert camera.Open(), P.GetLastErrorMessage()
    yield camera
    camera.Close()
    X2.Destroy(camera)


def last_error():
    return P.GetLastError(), P.GetLastErrorMessage()


def test_a_device_without_a_stereo_pair_has_no_x2(sdk):
    camera = X2.Create(P.SystemFindDevice(MONO_USB))
    assert not camera.IsValid()
    assert last_error() == (ERROR_NOT_SUPPORTED,
                            f"device {MONO_USB} does not support X2: it needs a left and a right camera")
    assert camera.Open() is False and P.GetLastError() == ERROR_INVALID_HANDLE


@pytest.mark.parametrize("first", ["X1", "X2"])
def test_one_open_handle_per_device_and_the_refusal_names_the_holder(sdk, first):
    device = P.SystemFindDevice(COLOUR_GIGE)
    x1, x2 = X1.Create(device, LEFT), X2.Create(device)
    holder, other = (x1, x2) if first == "X1" else (x2, x1)
    assert holder.Open()
    assert other.Open() is False and not other.IsOpen()
    code, message = last_error()
    assert code == ERROR_BUSY
    assert message.startswith(f"device {COLOUR_GIGE} is already open by {first} handle {{")
    holder.Close()
    assert other.Open() and other.IsOpen()
    other.Close()


def test_destroy_closes_and_leaves_a_stale_handle(sdk):
    device = P.SystemFindDevice(COLOUR_GIGE)
    x2 = X2.Create(device)
    assert x2.Open() and x2.IsValid() and x2.IsPhysicallyConnected()
    X2.Destroy(x2)
    assert not x2.IsValid() and not x2.IsOpen()
    assert x2.Open() is False and P.GetLastError() == ERROR_INVALID_HANDLE
    x1 = X1.Create(device, LEFT)
    assert x1.Open()  # the device was given up
    x1.Close()


def test_an_unplugged_device_makes_the_handle_stale(x2):
    ondo_virtual.set_unplugged(COLOUR_GIGE)
    assert not x2.IsValid() and not x2.IsOpen() and not x2.IsPhysicallyConnected()
    assert x2.GetCameraResolution()[0] is False and P.GetLastError() == ERROR_DEVICE


@pytest.mark.parametrize("camera", [LEFT, RIGHT])
def test_each_stereo_camera_reports_what_x1_reports_for_it(sdk, camera):
    """One camera model: X2's view of a camera is the X1 of that camera."""
    device = P.SystemFindDevice(COLOUR_GIGE)
    x2 = X2.Create(device)
    x1 = X1.Create(device, camera)
    assert x2.GetIntrinsicParameters(camera) == x1.GetIntrinsicParameters()
    assert x2.GetExtrinsicMatrix(camera) == x1.GetExtrinsicMatrix()
    assert x2.GetCameraResolution()[1].width == x1.GetCameraResolution()[1].width


def test_the_stereo_pair_is_a_rigid_pair_with_a_baseline(x2):
    poses = {}
    for camera in (LEFT, RIGHT, EXTRA):
        status, values = x2.GetExtrinsicMatrix(camera)
        assert status
        pose = np.array(values).reshape(4, 4)
        np.testing.assert_allclose(pose[:3, :3] @ pose[:3, :3].T, np.eye(3), atol=1e-6)
        np.testing.assert_allclose(pose[3], [0, 0, 0, 1])
        poses[camera] = pose
    right_from_left = np.linalg.inv(poses[RIGHT]) @ poses[LEFT]
    assert 100 < np.linalg.norm(right_from_left[:3, 3]) < 1000  # millimetres
    assert x2.GetIntrinsicParameters(LEFT) != x2.GetIntrinsicParameters(RIGHT)


@pytest.mark.parametrize("call", [lambda x: x.GetIntrinsicParameters(P.CameraID(3)),
                                  lambda x: x.GetExtrinsicMatrix(P.CameraID(0)),
                                  lambda x: x.GetCameraTemperature(P.CameraID(8), P.CameraTempSelector(0))])
def test_a_camera_the_device_lacks_fails_with_a_message(x2, call):
    assert call(x2)[0] is False
    code, message = last_error()
    assert code == ERROR_INVALID_ARGUMENT and message.startswith(f"device {COLOUR_GIGE} has no camera ")


def test_temperatures_need_an_open_camera_and_rise_from_ambient(sdk):
    x2 = X2.Create(P.SystemFindDevice(COLOUR_GIGE))
    assert x2.GetProjectorTemperature()[0] is False and P.GetLastError() == ERROR_WRONG_STATE
    assert x2.Open()
    for camera in (LEFT, RIGHT, EXTRA):
        for selector in range(6):
            status, celsius = x2.GetCameraTemperature(camera, P.CameraTempSelector(selector))
            assert status and 23.5 <= celsius < 24.0
    first = x2.GetProjectorTemperature()[1]
    time.sleep(0.05)
    assert x2.GetProjectorTemperature()[1] > first
    assert x2.GetCameraTemperature(LEFT, P.CameraTempSelector(6))[0] is False
    assert P.GetLastError() == ERROR_INVALID_ARGUMENT


def test_the_device_clock_counts_microseconds_from_its_reset(x2):
    status, before = x2.GetTimestamp()
    assert status and before > 10**15  # microseconds since 1970 until reset
    assert x2.ResetTimestamp()
    start = time.monotonic()
    stamps = [x2.GetTimestamp()[1] for _ in range(200)]
    time.sleep(0.02)
    later = x2.GetTimestamp()[1]
    elapsed_us = (time.monotonic() - start) * 1e6
    assert stamps == sorted(stamps) and stamps[0] < 10**6
    assert 20_000 <= later <= elapsed_us + 1000


@pytest.mark.parametrize("start", [2**63 + 5, 2**64 - 10**9, 0])
def test_timestamps_above_2_63_are_non_negative_ints(x2, start):
    ondo_virtual.set_device_clock(COLOUR_GIGE, start)
    status, stamp = x2.GetTimestamp()
    assert status and type(stamp) is int
    assert start <= stamp < start + 10**6  # within a second of being set
    assert x2.GetTimestamp()[1] >= stamp


@pytest.mark.parametrize("serial, microseconds, error", [("nope", 1, ValueError), (COLOUR_GIGE, -1, TypeError),
                                                        (COLOUR_GIGE, 2**64, TypeError)])
def test_set_device_clock_refuses_what_it_cannot_set(serial, microseconds, error):
    with pytest.raises(error):
        ondo_virtual.set_device_clock(serial, microseconds)


def test_the_clock_needs_an_open_camera(sdk):
    x2 = X2.Create(P.SystemFindDevice(COLOUR_GIGE))
    assert x2.GetTimestamp()[0] is False and x2.ResetTimestamp() is False
    assert P.GetLastError() == ERROR_WRONG_STATE


def test_custom_transformation_round_trip(x2):
    record = P.X2_CustomTransformOptions()
    record.coordinate_select = P.X2CustomTransformCoordinate.CoordinateSelect_CameraRight
    matrix = np.array([[0.0, -1, 0, 10], [1, 0, 0, 20], [0, 0, 1, 30], [0, 0, 0, 1]])
    record.SetTransform(matrix)
    assert x2.SetCustomTransformation(record)
    status, stored = x2.GetCustomTransformation()
    assert status and repr(stored) == repr(record)


@pytest.mark.parametrize(
    "select, matrix, message",
    [
        (5, np.eye(4), "coordinate_select 5 is outside 0..4"),
        (1, np.diag([1.0, 1, 1, 2]), "transform must be finite with a last row of 0 0 0 1"),
        (1, np.full((4, 4), np.nan), "transform must be finite with a last row of 0 0 0 1"),
    ],
)
def test_custom_transformation_refuses_what_it_cannot_use(x2, select, matrix, message):
    record = P.X2_CustomTransformOptions()
    record.coordinate_select = P.X2CustomTransformCoordinate(select)
    record.SetTransform(matrix)
    assert x2.SetCustomTransformation(record) is False
    assert last_error() == (ERROR_INVALID_ARGUMENT, message)
    assert x2.GetCustomTransformation()[1].coordinate_select == P.X2CustomTransformCoordinate.CoordinateSelect_Disabled


# --- Settings the device keeps itself, whichever handle talks to it -----------------------

def reopened_as_x1(x2):
    """Closes the X2 and opens an X1 on the same device's left camera."""
    x2.Close()
    x1 = X1.Create(P.SystemFindDevice(COLOUR_GIGE), LEFT)
    assert x1.Open(), P.GetLastErrorMessage()
    return x1


@pytest.mark.parametrize("query", ["GetExposureTimeRange", "GetGainRange", "GetGammaRange"])
def test_ranges_are_those_of_the_device(x2, query):
    status, low, high = getattr(x2, query)()
    assert status and low < high
    x1 = reopened_as_x1(x2)
    assert getattr(x1, query)() == (True, low, high)
    x1.Close()


def test_settings_need_an_open_camera(sdk):
    x2 = X2.Create(P.SystemFindDevice(COLOUR_GIGE))
    for call in (lambda: x2.GetGainRange()[0], lambda: x2.SetBandwidth(0.5), lambda: x2.GetCurrentUserSet()[0],
                 lambda: x2.GetProtectiveCoverStatus()[0], lambda: x2.OpenProtectiveCoverAsync()):
        assert call() is False and P.GetLastError() == ERROR_WRONG_STATE


@pytest.mark.parametrize("value, accepted", [(0.5, True), (1.0, True), (0.0, False), (1.5, False), (float("nan"), False)])
def test_bandwidth_is_a_fraction_of_the_gige_link(x2, value, accepted):
    assert x2.SetBandwidth(value) is accepted
    if not accepted:
        assert P.GetLastError() == ERROR_INVALID_ARGUMENT and "is outside (0, 1] of the link" in P.GetLastErrorMessage()


def test_the_cover_moves_and_the_device_keeps_where_it_is(x2):
    assert x2.GetProtectiveCoverStatus() == (True, P.ProtectiveCoverStatus.ProtectiveCoverStatus_Closed)
    assert x2.OpenProtectiveCoverAsync()
    assert x2.GetProtectiveCoverStatus() == (True, P.ProtectiveCoverStatus.ProtectiveCoverStatus_Opening)
    assert x2.OpenProtectiveCover()
    assert x2.GetProtectiveCoverStatus() == (True, P.ProtectiveCoverStatus.ProtectiveCoverStatus_Open)
    x1 = reopened_as_x1(x2)
    assert x1.GetProtectiveCoverStatus() == (True, P.ProtectiveCoverStatus.ProtectiveCoverStatus_Open)
    x1.Close()


def test_user_set_names_are_the_device_s(x2):
    assert x2.GetCurrentUserSet() == (True, 1)
    assert x2.GetUserSetName(0) == (True, b"Default")
    assert x2.SetUserSetName(2, "conveyor")
    assert x2.SetUserSetName(3, "x" * 63)
    assert x2.SetUserSetName(3, "y" * 64) is False and P.GetLastError() == ERROR_INVALID_ARGUMENT
    assert x2.SetUserSetName(0, "mine") is False and P.GetLastErrorMessage() == "user set 0 (Default) is read-only"
    assert x2.GetUserSetName(4) == (False, b"") and P.GetLastError() == ERROR_INVALID_ARGUMENT
    x1 = reopened_as_x1(x2)
    assert x1.GetUserSetName(2) == (True, b"conveyor")
    assert x1.GetUserSetName(3) == (True, b"x" * 63)
    x1.Close()


REGIONS = [P.ROI(0, 0, 0, 0), P.ROI(8, 16, 640, 480), P.ROI(3, 16, 640, 480), P.ROI(0, 0, 100, 64),
           P.ROI(0, 0, 32, 32), P.ROI(2000, 1500, 512, 512), P.ROI(-8, 0, 64, 64), P.ROI(0, 0, 4096, 4096)]


def roi_tuple(roi):
    return roi.x, roi.y, roi.width, roi.height


def region_answers(camera):
    answers = []
    for roi in REGIONS:
        valid = camera.CheckRoi(roi)
        answers.append((valid, "" if valid else P.GetLastErrorMessage(), roi_tuple(camera.AutoAdjustRoi(roi))))
    status, limits = camera.GetRoiRange()
    answers.append((status, limits.width_max, limits.height_max, limits.width_step, limits.x_step))
    return answers


def test_regions_are_those_of_the_left_camera(x2):
    """The point map has the left camera's pixels, so X2's regions are X1's on that camera."""
    seen = region_answers(x2)
    assert seen[0] == (True, "", (0, 0, 0, 0))  # the whole sensor
    assert seen[2][0] is False and "not a multiple of 8" in seen[2][1]
    assert all(x2.CheckRoi(P.ROI(*adjusted)) for _, _, adjusted in seen[:-1])  # adjusted regions are valid
    x1 = reopened_as_x1(x2)
    assert region_answers(x1) == seen
    x1.Close()
