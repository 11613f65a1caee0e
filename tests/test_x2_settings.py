"""X2 device settings in the virtual SDK: the option table's X2 ranges, stored options and
user sets, setting files and white balance, shared with X1 but held to X2's record."""
import json

import numpy as np
import pytest

import ondo_virtual
import PyOndo as P
from PyOndo import X1, X2

LEFT, EXTRA = P.CameraID.CameraID_Left, P.CameraID.CameraID_Extra
COLOUR_GIGE = "D2C2211080"  # left, right and a colour extra camera
ERROR_INVALID_ARGUMENT, ERROR_WRONG_STATE, ERROR_NOT_SUPPORTED, ERROR_FILE = 4, 5, 7, 8


@pytest.fixture
def x2(sdk):
    camera = X2.Create(P.SystemFindDevice(COLOUR_GIGE))
    assert camera.Open(), P.GetLastErrorMessage()
    yield camera
    camera.Close()
    X2.Destroy(camera)


def x2_options(**fields):
    opts = P.X2_CaptureOptions()
    for name, value in fields.items():
        setattr(opts, name, value)
    return opts


def saved(handle, opts):
    """Whether the device stores these options (user set 1 is the current one at power-up)."""
    return handle.SaveCaptureOptionParameters(opts)


# ---------------------------------------------------------------------------
# The option table: X2's ranges where they differ from X1's


def load_edited(handle, edits, path):
    """Saves the handle's settings to `path`, applies `edits` (dicts merge) and loads them back."""
    assert handle.SaveSettingToFile(str(path)), P.GetLastErrorMessage()
    document = json.loads(path.read_text())
    merge(document, edits)
    path.write_text(json.dumps(document))
    return handle.LoadSettingFromFile(str(path))


SCAN_TIMES_CASES = [
    # (field, value, X2 accepts, X1 accepts, the message's range on X2, on X1)
    ("scan_times", 4, True, True, "1..4", "1..4"),
    ("scan_times", 5, False, False, "1..4", "1..4"),
    ("hdr_scan_times_content", 1, True, True, "1..8", "1..4"),
    ("hdr_scan_times_content", 8, True, False, "1..8", "1..4"),
    ("hdr_scan_times_content", 9, False, False, "1..8", "1..4"),
]


@pytest.mark.parametrize("field, value, x2_accepts, x1_accepts, x2_range, x1_range", SCAN_TIMES_CASES)
def test_hdr_scan_times_run_to_8_on_x2_and_to_4_on_x1(sdk, tmp_path, field, value, x2_accepts, x1_accepts,
                                                      x2_range, x1_range):
    device = P.SystemFindDevice(COLOUR_GIGE)
    for handle, accepts, limits in ((X2.Create(device), x2_accepts, x2_range),
                                    (X1.Create(device, LEFT), x1_accepts, x1_range)):
        assert handle.Open(), P.GetLastErrorMessage()
        if field == "scan_times":
            edits, named = {"scan_times": value}, "scan_times"
        else:  # through a setting file: the records' own setters refuse what X1 refuses
            edits, named = {"hdr_exposure_times": 2, "hdr_scan_times_content": [1, value, 1]}, "hdr_scan_times_content[1]"
        assert load_edited(handle, {"capture_options": edits}, tmp_path / "settings.json") is accepts
        if not accepts:
            assert P.GetLastErrorMessage().endswith(f"{named} {value} is outside {limits}")
        handle.Close()


def merge(document, edits):
    for key, value in edits.items():
        if isinstance(value, dict) and isinstance(document.get(key), dict):
            merge(document[key], value)
        else:
            document[key] = value


@pytest.mark.parametrize("getter, field", [
    ("GetExposureTimeRange", "exposure_time_3d"),
    ("GetGainRange", "gain_3d"),
    ("GetGammaRange", "gamma_3d"),
])
def test_reported_ranges_are_the_ones_stored_options_are_held_to(x2, getter, field):
    status, low, high = getattr(x2, getter)()
    assert status and low < high
    step = 1 if isinstance(low, int) else 0.01
    for value, accepted in ((low, True), (high, True), (low - step, False), (high + step, False)):
        assert saved(x2, x2_options(**{field: value})) is accepted, (value, P.GetLastErrorMessage())
        if not accepted:
            assert P.GetLastError() == ERROR_INVALID_ARGUMENT and P.GetLastErrorMessage().startswith(f"{field} ")


@pytest.mark.parametrize("fields, message", [
    ({"transform_to_camera": P.CameraID.CameraID_Both}, "transform_to_camera 3 is not a camera of this device"),
    ({"projector_color": P.ProjectorColor.ProjectorColor_None}, "projector_color 0 is not one of this device's colours"),
    ({"line_scanner_scan_time_ms": 0}, "line_scanner_scan_time_ms 0 is outside 1..60000 ms"),
    ({"line_scanner_confidence": 1.5}, "line_scanner_confidence 1.5 is outside 0..1"),
    ({"encoder_trigger_interval": 0}, "encoder_trigger_interval 0 is outside 1..65535 ticks"),
    ({"fixed_rate": 0.0}, "fixed_rate 0 is outside 0.001..20 kHz"),
    ({"edge_noise_reduction_threshold": -1}, "edge_noise_reduction_threshold -1 is outside 0..16 px"),
    ({"truncate_z_min": 10.0, "truncate_z_max": 5.0}, "truncate_z_min 10.000000 must be below truncate_z_max"),
    ({"roi": P.ROI(0, 0, 100, 64)}, "ROI width 100 is not a multiple of 8"),
])
def test_options_x2_cannot_use_are_refused_naming_the_field(x2, fields, message):
    assert saved(x2, x2_options(**fields)) is False
    assert P.GetLastError() == ERROR_INVALID_ARGUMENT
    assert P.GetLastErrorMessage().startswith(message)


def test_the_defaults_and_the_extremes_of_the_laser_position_are_usable(x2):
    assert saved(x2, P.X2_CaptureOptions())
    for position in (0, 65535):
        assert saved(x2, x2_options(line_scanner_laser_position=position))
        assert x2.LoadCaptureOptionParameters()[1].line_scanner_laser_position == position


# ---------------------------------------------------------------------------
# Stored options and user sets


X2_ONLY = {"line_scanner_scan_time_ms": 250, "projector_color": P.ProjectorColor.ProjectorColor_White,
           "trigger_mode": P.TriggerMode.TriggerMode_FixedRate, "fixed_rate": 2.5, "correspond2d": True,
           "transform_to_camera": P.CameraID.CameraID_Right, "edge_noise_reduction_threshold": 5}


def fields_of(opts, names):
    return {name: getattr(opts, name) for name in names}


def test_stored_options_keep_every_x2_field_per_user_set(x2):
    status, fresh = x2.LoadCaptureOptionParameters()
    assert status and fields_of(fresh, X2_ONLY) == fields_of(P.X2_CaptureOptions(), X2_ONLY)
    assert x2.SetCurrentUserSet(2) and saved(x2, x2_options(**X2_ONLY))
    assert x2.SetCurrentUserSet(1)
    assert fields_of(x2.LoadCaptureOptionParameters()[1], X2_ONLY) == fields_of(P.X2_CaptureOptions(), X2_ONLY)
    assert x2.SetCurrentUserSet(2)
    assert fields_of(x2.LoadCaptureOptionParameters()[1], X2_ONLY) == X2_ONLY
    assert x2.SetCurrentUserSet(0) and not saved(x2, P.X2_CaptureOptions())
    assert P.GetLastError() == ERROR_WRONG_STATE and "read-only" in P.GetLastErrorMessage()
    assert not x2.SetCurrentUserSet(4) and P.GetLastError() == ERROR_INVALID_ARGUMENT


def test_the_device_keeps_x1_and_x2_options_apart_in_one_user_set(sdk):
    device = P.SystemFindDevice(COLOUR_GIGE)
    x2, x1 = X2.Create(device), X1.Create(device, LEFT)
    assert x2.Open() and saved(x2, x2_options(exposure_time_3d=40))
    x2.Close()
    assert x1.Open()
    assert x1.LoadCaptureOptionParameters()[1].exposure_time_3d == P.X1_CaptureOptions().exposure_time_3d
    assert x1.SaveCaptureOptionParameters(P.X1_CaptureOptions())
    x1.Close()
    assert x2.Open() and x2.LoadCaptureOptionParameters()[1].exposure_time_3d == 40
    x2.Close()


def test_settings_need_an_open_device(sdk):
    x2 = X2.Create(P.SystemFindDevice(COLOUR_GIGE))
    for call in (lambda: x2.SaveCaptureOptionParameters(P.X2_CaptureOptions()), x2.LoadCaptureOptionParameters,
                 lambda: x2.SetCurrentUserSet(1), lambda: x2.SaveSettingToFile("never.json"),
                 lambda: x2.AutoWhiteBalance(1, P.X2_CaptureOptions(), P.ROI())):
        result = call()
        assert (result[0] if isinstance(result, tuple) else result) is False
        assert P.GetLastError() == ERROR_WRONG_STATE


# ---------------------------------------------------------------------------
# Setting files


def test_a_setting_file_names_x2_fields_and_round_trips(x2, tmp_path):
    assert saved(x2, x2_options(**X2_ONLY))
    first, second = tmp_path / "first.json", tmp_path / "second.json"
    assert x2.SaveSettingToFile(str(first))
    document = json.loads(first.read_text())
    assert document["format"] == "ondo-x2-settings" and document["device"]["serial"] == COLOUR_GIGE
    options = document["capture_options"]
    assert options["projector_color"] == "White" and options["trigger_mode"] == "FixedRate"
    assert options["transform_to_camera"] == "Right" and options["line_scanner_scan_time_ms"] == 250
    assert "filter_range" not in options and "bandwidth" in document and "balance_ratio" in document
    options["projector_color"] = "Blue"
    options["line_scanner_laser_position"] = 65535
    document["bandwidth"] = 0.5
    document["custom_transformation"]["coordinate_select"] = "CameraExtra"
    first.write_text(json.dumps(document))
    assert x2.LoadSettingFromFile(str(first)), P.GetLastErrorMessage()
    assert x2.SaveSettingToFile(str(second))
    again = json.loads(second.read_text())
    assert again == document
    status, transform = x2.GetCustomTransformation()
    assert status and transform.coordinate_select == P.X2CustomTransformCoordinate.CoordinateSelect_CameraExtra


@pytest.mark.parametrize("edits, named", [
    ({"capture_options": {"hdr_exposure_times": 1, "hdr_scan_times_content": [9, 1, 1]}},
     "capture_options: hdr_scan_times_content[0] 9 is outside 1..8"),
    ({"capture_options": {"filter_range": 2}}, "capture_options.filter_range: unknown field"),
    ({"capture_options": {"line_scanner_laser_position": 65536}}, "capture_options.line_scanner_laser_position: 65536 does not fit the field"),
    ({"capture_options": {"trigger_mode": "Sometimes"}}, "capture_options.trigger_mode: \"Sometimes\" is not one of SoftWare, HardWare, FixedRate"),
    ({"capture_options": {"transform_to_camera": "Both"}}, "capture_options.transform_to_camera: \"Both\" is not one of Left, Right, Extra"),
    ({"balance_ratio": {"red": 9}}, "balance_ratio.red: balance ratio 9 is outside 0.25..4"),
    ({"format": "ondo-x1-settings"}, "format: expected \"ondo-x2-settings\""),
    ({"custom_transformation": {"coordinate_select": "Camera"}},
     "custom_transformation.coordinate_select: \"Camera\" is not Disabled, CameraLeft, CameraRight, CaliBoard or CameraExtra"),
])
def test_a_bad_setting_file_changes_nothing_and_names_the_field(x2, tmp_path, edits, named):
    before, after = tmp_path / "before.json", tmp_path / "after.json"
    assert x2.SaveSettingToFile(str(before))
    # Valid edits ride along: none of them may be applied when the file fails.
    good = {"capture_options": {"exposure_time_3d": 50}, "bandwidth": 0.25}
    merge(good, edits)
    assert load_edited(x2, good, tmp_path / "edited.json") is False
    assert P.GetLastError() == ERROR_FILE
    assert P.GetLastErrorMessage().endswith(named)
    assert x2.SaveSettingToFile(str(after))
    assert json.loads(after.read_text()) == json.loads(before.read_text())


# ---------------------------------------------------------------------------
# White balance


MONO_DEVICES = {
    "no extra camera": [],
    "a monochrome extra camera": [{"id": "Extra", "width": 1280, "height": 1024, "fx": 1800.0, "fy": 1800.0,
                                   "device_from_camera": {"translation": [0, 45, 0], "rotation_deg": [0, 0, 0]}}],
}


@pytest.mark.parametrize("extra", MONO_DEVICES.values(), ids=MONO_DEVICES.keys())
def test_white_balance_needs_a_colour_extra_camera(sdk, tmp_path, extra):
    stereo = [{"id": "Left", "width": 1280, "height": 1024, "fx": 1800.0, "fy": 1800.0},
              {"id": "Right", "width": 1280, "height": 1024, "fx": 1800.0, "fy": 1800.0,
               "device_from_camera": {"translation": [200, 0, 0], "rotation_deg": [0, -10, 0]}}]
    ondo_virtual.add_device(json.dumps({"sn": "MONO-X2", "type": "GigE", "cameras": stereo + extra,
                                            "support_capture_mode": ["Normal"], "support_color": ["Blue"]}))
    x2 = X2.Create(P.SystemFindDevice("MONO-X2"))
    assert x2.Open(), P.GetLastErrorMessage()
    assert x2.AutoWhiteBalance(3, P.X2_CaptureOptions(), P.ROI()) is False
    assert P.GetLastError() == ERROR_NOT_SUPPORTED
    assert P.GetLastErrorMessage() == "white balance needs a colour extra camera; device MONO-X2 has " + (
        "a monochrome one" if extra else "none")
    assert load_edited(x2, {"balance_ratio": {"red": 1.5}}, tmp_path / "settings.json") is False
    assert P.GetLastErrorMessage().endswith("balance_ratio: this device has no colour camera")
    x2.Close()


@pytest.mark.parametrize("iterations", [0, 21])
def test_white_balance_rounds_are_1_to_20(x2, iterations):
    assert x2.AutoWhiteBalance(iterations, P.X2_CaptureOptions(), P.ROI()) is False
    assert P.GetLastError() == ERROR_INVALID_ARGUMENT
    assert P.GetLastErrorMessage() == f"white balance iterations {iterations} is outside 1..20"


def test_white_balance_of_the_colour_extra_camera_evens_out_its_channels(x2, tmp_path):
    assert x2.OpenProtectiveCover()
    opts = P.X2_CaptureOptions()

    def red_to_green():
        assert x2.Capture2D(EXTRA, opts), P.GetLastErrorMessage()
        bgr = np.asarray(x2.GetImage(EXTRA)).reshape(-1, 3).astype(float)
        unclipped = bgr[(bgr < 255).all(axis=1)]
        return unclipped[:, 2].mean() / unclipped[:, 1].mean()

    # A ratio far off, as a setting file may leave it.
    assert load_edited(x2, {"balance_ratio": {"red": 3.0}}, tmp_path / "skewed.json")
    before = red_to_green()
    assert x2.AutoWhiteBalance(4, opts, P.ROI()), P.GetLastErrorMessage()
    after = red_to_green()
    assert abs(after - 1) < abs(before - 1) / 2


# ---------------------------------------------------------------------------
# Automatic settings: the searches X1 makes, over X2's trial captures

REGION = P.ROI(512, 384, 1024, 768)


def valid_points(x2, opts):
    assert x2.Capture(opts), P.GetLastErrorMessage()
    return int(np.isfinite(np.asarray(x2.GetPointMap())[:, :, 2]).sum())


@pytest.mark.parametrize("search", ["GetAutoCaptureSetting", "GetAutoHdrCaptureSetting"])
def test_automatic_3d_settings_measure_more_than_a_poor_start(x2, search):
    assert x2.OpenProtectiveCover()
    poor = x2_options(exposure_time_3d=3, projector_brightness=20, roi=REGION)
    status, better = getattr(x2, search)(poor, REGION)
    assert status, P.GetLastErrorMessage()
    assert poor.exposure_time_3d == 3 and poor.hdr_exposure_times == 0  # the input is left as it was
    assert valid_points(x2, better) > valid_points(x2, poor)
    if search == "GetAutoHdrCaptureSetting":
        assert better.hdr_exposure_times >= 2


def test_automatic_2d_exposure_aims_at_a_mid_grey_image(x2):
    assert x2.OpenProtectiveCover()
    dark = x2_options(exposure_time_2d=3, roi=REGION)
    status, better = x2.GetAuto2DExposureTime(dark, REGION)
    assert status and better.exposure_time_2d > dark.exposure_time_2d

    def grey(opts):
        assert x2.Capture2D(LEFT, opts)
        return float(np.asarray(x2.GetImage(LEFT)).mean())

    assert abs(grey(better) - 128) < abs(grey(dark) - 128)


def test_automatic_noise_removal_picks_explicit_values_in_range(x2):
    assert x2.OpenProtectiveCover()
    status, chosen = x2.GetAutoNoiseRemovalSetting(P.X2_CaptureOptions())
    assert status, P.GetLastErrorMessage()
    assert chosen.use_auto_noise_removal is False
    assert 0 < chosen.noise_removal_distance <= 100 and 1 <= chosen.noise_removal_point_number <= 80
    assert saved(x2, chosen)


def test_automatic_settings_need_the_view_clear(x2):
    status, _ = x2.GetAutoCaptureSetting(P.X2_CaptureOptions(), P.ROI())
    assert status is False and P.GetLastError() == ERROR_WRONG_STATE
    assert "protective cover" in P.GetLastErrorMessage()
