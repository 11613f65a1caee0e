"""X1 device settings: ranges, temperatures, white balance, stored and automatic options,
setting files, regions of interest, the protective cover and user sets."""
import math

import pytest

import ondo_virtual
import PyOndo
from conftest import run_isolated
from PyOndo import X1, X1_CaptureOptions

OPTION_FIELDS = [n for n in vars(X1_CaptureOptions) if not n.startswith("_") and not n[0].isupper()]
HDR_GETTERS = [n for n in vars(X1_CaptureOptions) if n.startswith("GetHDR")]


def option_values(options):
    """Everything Python can read of an options record, ROI unpacked."""
    values = {n: getattr(options, n) for n in OPTION_FIELDS if n != "roi"}
    values["roi"] = (options.roi.x, options.roi.y, options.roi.width, options.roi.height)
    for getter in HDR_GETTERS:
        values[getter] = [getattr(options, getter)(i) for i in range(3)]
    return values


DEFAULTS = option_values(X1_CaptureOptions())


# --- What a caller sees when the SDK reports success but writes nothing -------------

IDENTITY = [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0]


@pytest.mark.parametrize(
    "function, call, expected",
    [
        ("GetCurrentUserSet", lambda x: x.GetCurrentUserSet(), (True, 0)),
        ("GetUserSetName", lambda x: x.GetUserSetName(2), (True, b"")),
        ("GetProtectiveCoverStatus", lambda x: x.GetProtectiveCoverStatus(),
         (True, PyOndo.ProtectiveCoverStatus.ProtectiveCoverStatus_Unknown)),
        ("GetExtrinsicMatrix", lambda x: x.GetExtrinsicMatrix(), (True, IDENTITY)),
        ("GetIntrinsicParameters", lambda x: x.GetIntrinsicParameters(), (True, [0.0] * 9, [0.0] * 5)),
        ("GetCameraResolution", lambda x: (lambda s, r: (s, r.width, r.height))(*x.GetCameraResolution()),
         (True, 0, 0)),
        ("GetCustomTransformation", lambda x: (lambda s, r: (s, r.coordinate_select))(*x.GetCustomTransformation()),
         (True, PyOndo.X1CustomTransformCoordinate.CoordinateSelect_Disabled)),
        ("LoadCaptureOptionParameters", lambda x: (lambda s, o: (s, option_values(o)))(*x.LoadCaptureOptionParameters()),
         (True, DEFAULTS)),
    ],
)
def test_outputs_keep_their_presets_when_the_sdk_writes_nothing(function, call, expected):
    ondo_virtual.inject_fault(f"Ondo::X1::{function}", status=1, code=0)
    assert call(X1()) == expected


@pytest.mark.parametrize("function", ["GetAutoCaptureSetting", "GetAutoHdrCaptureSetting", "GetAuto2DExposureTime"])
def test_automatic_settings_return_the_input_when_the_sdk_changes_nothing(function):
    ondo_virtual.inject_fault(f"Ondo::X1::{function}", status=1, code=0)
    given = X1_CaptureOptions()
    given.exposure_time_3d = 42
    status, adjusted = getattr(X1(), function)(given, PyOndo.ROI(0, 0, 64, 64))
    assert status is True and adjusted is not given
    assert option_values(adjusted) == option_values(given)


def test_a_failing_sdk_call_is_a_status_not_an_exception():
    ondo_virtual.inject_fault("Ondo::X1::GetExposureTimeRange", status=0, code=9, message="unplugged")
    status, *_ = X1().GetExposureTimeRange()
    assert status is False
    assert (PyOndo.GetLastError(), PyOndo.GetLastErrorMessage()) == (9, "unplugged")


# --- Argument rules ------------------------------------------------------------------

@pytest.mark.parametrize(
    "call",
    [
        lambda x: x.Capture(opts=X1_CaptureOptions()),
        lambda x: x.GetAutoNoiseRemovalSetting(),
        lambda x: x.AutoWhiteBalance(1, X1_CaptureOptions()),
        lambda x: x.AutoWhiteBalance(iterations=1, opts=X1_CaptureOptions(), roi=PyOndo.ROI()),
        lambda x: x.GetCameraTemperature(0),
        lambda x: x.SetBalanceRatio(1, 1.0),
        lambda x: x.SetCurrentUserSet(index=1),
        lambda x: x.GetUserSetName(index=1),
    ],
)
def test_calls_the_binding_refuses(call):
    with pytest.raises(TypeError):
        call(X1())


@pytest.mark.parametrize(
    "call, journal",
    [
        (lambda x: x.Capture(), ("Ondo::X1::Capture", "")),
        (lambda x: x.Capture(X1_CaptureOptions()), ("Ondo::X1::Capture", "<record>")),
        (lambda x: x.Capture2D(), ("Ondo::X1::Capture2D", "<record>")),
        (lambda x: x.Capture2D(opts=X1_CaptureOptions()), ("Ondo::X1::Capture2D", "<record>")),
        (lambda x: x.GetAutoCaptureSetting(roi=PyOndo.ROI(8, 8, 64, 32)),
         ("Ondo::X1::GetAutoCaptureSetting", "<record>, ROI(8,8,64,32)")),
        (lambda x: x.GetAuto2DExposureTime(), ("Ondo::X1::GetAuto2DExposureTime", "<record>, ROI(0,0,0,0)")),
        (lambda x: x.SetUserSetName(1, None), ("Ondo::X1::SetUserSetName", "1, null")),
        (lambda x: x.SetUserSetName(1, "Ünïcode"), ("Ondo::X1::SetUserSetName", '1, "Ünïcode"')),
        (lambda x: x.SetBandwidth(0.5), ("Ondo::X1::SetBandwidth", "0.5")),
        (lambda x: x.CheckRoi(PyOndo.ROI(1, 2, 3, 4)), ("Ondo::X1::CheckRoi", "ROI(1,2,3,4)")),
        (lambda x: x.GetCameraTemperature(PyOndo.CameraTempSelector.CameraTempSelector_Sensor),
         ("Ondo::X1::GetCameraTemperature", "4, 0")),
    ],
)
def test_what_reaches_the_sdk(call, journal):
    ondo_virtual.record_calls()
    call(X1())
    ondo_virtual.record_calls(False)
    assert journal in ondo_virtual.calls()


def test_shared_defaults_are_never_changed_by_the_sdk():
    """The SDK writes into the module's copy: a default stays default-constructed."""
    ondo_virtual.inject_fault("Ondo::X1::GetAutoCaptureSetting", status=1, code=0)
    first = X1().GetAutoCaptureSetting()[1]
    first.exposure_time_3d = 99
    assert option_values(X1().GetAutoCaptureSetting()[1]) == DEFAULTS


# --- Settings of open cameras --------------------------------------------------------

MONO_USB = "M1A2304017"      # single-camera USB device of the default catalog
COLOUR_GIGE = "D2C2211080"   # dual-camera GigE device with a colour camera and a cover


@pytest.fixture
def open_camera(sdk):
    """Opens an X1 on a device of the default catalog; closes and destroys it afterwards."""
    opened = []

    def open_(serial=MONO_USB, camid=PyOndo.CameraID.CameraID_Left):
        camera = X1.Create(PyOndo.SystemFindDevice(serial), camid)
        assert camera.Open(), PyOndo.GetLastErrorMessage()
        opened.append(camera)
        return camera

    yield open_
    for camera in opened:
        camera.Close()
        X1.Destroy(camera)


ERROR_WRONG_STATE = 5


def failure_message():
    return PyOndo.GetLastErrorMessage()


def valid_points(camera):
    import numpy as np
    return int(np.isfinite(np.asarray(camera.GetDepthMap())).sum())


@pytest.mark.parametrize(
    "range_getter, field",
    [("GetExposureTimeRange", "exposure_time_3d"), ("GetGainRange", "gain_3d"), ("GetGammaRange", "gamma_3d")],
)
def test_reported_ranges_are_the_ones_a_capture_accepts(open_camera, range_getter, field):
    camera = open_camera()
    status, low, high = getattr(camera, range_getter)()
    assert status and low < high
    step = 1 if isinstance(low, int) else 0.01
    for value, accepted in [(low, True), (high, True), (low - step, False), (high + step, False)]:
        options = X1_CaptureOptions()
        setattr(options, field, value)
        assert camera.Capture(options) is accepted, (value, failure_message())
        if not accepted:
            assert field in failure_message()


def test_settings_need_an_open_camera(sdk):
    camera = X1.Create(PyOndo.SystemFindDevice(MONO_USB))
    assert camera.GetExposureTimeRange()[0] is False
    assert "not open" in failure_message()
    assert camera.GetRoiRange()[0] is False


def test_temperatures_rise_from_ambient_after_open(open_camera):
    import time
    camera = open_camera()
    selectors = list(PyOndo.CameraTempSelector.__members__.values())
    first = [camera.GetCameraTemperature(s) for s in selectors] + [camera.GetProjectorTemperature()]
    time.sleep(0.3)
    later = [camera.GetCameraTemperature(s) for s in selectors] + [camera.GetProjectorTemperature()]
    for (ok_a, a), (ok_b, b) in zip(first, later):
        assert ok_a and ok_b
        assert 15.0 < a < b < 60.0
    assert camera.GetCameraTemperature(PyOndo.CameraTempSelector(9))[0] is False


@pytest.mark.parametrize(
    "serial, value, accepted, message",
    [
        (MONO_USB, 0.5, False, "GigE"),
        (COLOUR_GIGE, 0.5, True, None),
        (COLOUR_GIGE, 1.0, True, None),
        (COLOUR_GIGE, 0.0, False, "bandwidth"),
        (COLOUR_GIGE, 1.5, False, "bandwidth"),
        (COLOUR_GIGE, math.nan, False, "bandwidth"),
    ],
)
def test_bandwidth_is_a_gige_fraction_of_the_link(open_camera, serial, value, accepted, message):
    assert open_camera(serial).SetBandwidth(value) is accepted
    if message:
        assert message in failure_message()


def test_a_mono_camera_refuses_white_balance(open_camera):
    camera = open_camera(MONO_USB)
    red = PyOndo.BalanceSelector.BalanceSelector_Red
    for call in (lambda: camera.SetBalanceRatio(red, 1.0), lambda: camera.GetBalanceRatio(red),
                 lambda: camera.GetBalanceRange(red),
                 lambda: camera.AutoWhiteBalance(3, X1_CaptureOptions(), PyOndo.ROI())):
        result = call()
        assert (result if isinstance(result, bool) else result[0]) is False
        assert "monochrome" in failure_message()


def test_balance_ratios_of_a_colour_camera(open_camera):
    camera = open_camera(COLOUR_GIGE, PyOndo.CameraID.CameraID_Extra)
    blue = PyOndo.BalanceSelector.BalanceSelector_Blue
    ok, low, high = camera.GetBalanceRange(blue)
    assert ok and 0 < low < 1 < high
    assert camera.SetBalanceRatio(blue, 1.5)
    assert camera.GetBalanceRatio(blue) == (True, 1.5)
    for refused in (low / 2, high * 2, math.nan):
        assert camera.SetBalanceRatio(blue, refused) is False
    assert camera.GetBalanceRatio(blue) == (True, 1.5)
    assert camera.SetBalanceRatio(PyOndo.BalanceSelector.BalanceSelector_None, 1.0) is False


def test_auto_white_balance_evens_out_the_channels(open_camera):
    import numpy as np
    camera = open_camera(COLOUR_GIGE, PyOndo.CameraID.CameraID_Extra)
    assert camera.OpenProtectiveCover()
    red = PyOndo.BalanceSelector.BalanceSelector_Red
    assert camera.SetBalanceRatio(red, 3.0)
    options = X1_CaptureOptions()

    def red_to_green():
        assert camera.Capture2D(options)
        bgr = np.asarray(camera.GetImage()).reshape(-1, 3).astype(float)
        unclipped = bgr[(bgr < 255).all(axis=1)]
        return unclipped[:, 2].mean() / unclipped[:, 1].mean()

    before = red_to_green()
    assert camera.AutoWhiteBalance(4, options, PyOndo.ROI())
    after = red_to_green()
    assert abs(after - 1) < abs(before - 1) / 2
    assert camera.GetBalanceRatio(red)[1] < 3.0


def roi_options(x=0, y=0, width=256, height=256):
    options = X1_CaptureOptions()
    options.roi = PyOndo.ROI(x, y, width, height)
    return options


def measured_only_inside(camera, roi):
    """Capture() with the camera's current options measured `roi`: results cover just the region."""
    import numpy as np
    assert camera.Capture(), failure_message()
    depth = np.asarray(camera.GetDepthMap())
    return depth.shape[:2] == (roi.height, roi.width) and np.isfinite(depth).any()


def test_saved_options_are_kept_by_the_device_and_used_by_capture(open_camera):
    camera = open_camera()
    options = roi_options(64, 32, 512, 256)
    options.exposure_time_3d = 20
    assert camera.SaveCaptureOptionParameters(options)
    assert measured_only_inside(camera, options.roi)

    camera.Close()
    PyOndo.SystemShutdown()
    PyOndo.SystemInit()
    again = open_camera()
    status, loaded = again.LoadCaptureOptionParameters()
    assert status and option_values(loaded) == option_values(options)
    other_device = open_camera(COLOUR_GIGE).LoadCaptureOptionParameters()[1]
    assert option_values(other_device) == DEFAULTS


def test_saving_options_the_camera_cannot_use_fails_and_names_the_option(open_camera):
    camera = open_camera()
    options = X1_CaptureOptions()
    options.exposure_time_3d = 5000
    assert camera.SaveCaptureOptionParameters(options) is False
    assert "exposure_time_3d" in failure_message()
    assert option_values(camera.LoadCaptureOptionParameters()[1]) == DEFAULTS


def test_user_sets(open_camera):
    camera = open_camera()
    assert camera.GetCurrentUserSet() == (True, 1)
    assert camera.GetUserSetName(0) == (True, b"Default")
    assert camera.SetUserSetName(0, "mine") is False
    for index in (-1, 4):
        assert camera.SetCurrentUserSet(index) is False
        assert camera.GetUserSetName(index)[0] is False

    assert camera.SetUserSetName(2, "x" * 63)
    assert camera.GetUserSetName(2) == (True, b"x" * 63)
    assert camera.SetUserSetName(2, "y" * 64) is False
    assert "63" in failure_message()
    assert camera.SetUserSetName(3, "Köln")
    assert camera.GetUserSetName(3) == (True, "Köln".encode())

    narrow = roi_options(0, 0, 128, 128)
    assert camera.SetCurrentUserSet(2) and camera.SaveCaptureOptionParameters(narrow)
    assert camera.SetCurrentUserSet(1)
    assert option_values(camera.LoadCaptureOptionParameters()[1]) == DEFAULTS
    assert camera.SetCurrentUserSet(2)
    assert measured_only_inside(camera, narrow.roi)

    assert camera.SetCurrentUserSet(0)
    assert camera.SaveCaptureOptionParameters(narrow) is False
    assert "read-only" in failure_message()


def test_user_set_names_are_kept_per_device(open_camera):
    mono, colour = open_camera(MONO_USB), open_camera(COLOUR_GIGE)
    assert mono.SetUserSetName(1, "mono set")
    assert colour.GetUserSetName(1) == (True, b"UserSet1")
    second = X1.Create(PyOndo.SystemFindDevice(MONO_USB))
    assert second.Open() is False  # the device is taken
    mono.Close()
    assert second.Open()
    assert second.GetUserSetName(1) == (True, b"mono set")
    second.Close()
    X1.Destroy(second)


# --- Automatic settings: searches over trial captures --------------------------------

def captured(camera, options):
    import numpy as np
    assert camera.Capture(options), failure_message()
    return valid_points(camera), np.asarray(camera.GetImage()).mean()


@pytest.mark.parametrize("search", ["GetAutoCaptureSetting", "GetAutoHdrCaptureSetting"])
def test_automatic_3d_settings_measure_more_than_a_poor_start(open_camera, search):
    camera = open_camera()
    poor = X1_CaptureOptions()
    poor.exposure_time_3d = 3
    poor.projector_brightness = 20
    untouched = option_values(poor)
    status, better = getattr(camera, search)(poor)
    assert status, failure_message()
    assert option_values(poor) == untouched
    assert captured(camera, better)[0] > captured(camera, poor)[0]
    if search == "GetAutoHdrCaptureSetting":
        assert better.hdr_exposure_times >= 2


def test_automatic_2d_exposure_aims_at_a_mid_grey_image(open_camera):
    camera = open_camera()
    dark = X1_CaptureOptions()
    dark.exposure_time_2d = 3
    status, better = camera.GetAuto2DExposureTime(dark)
    assert status and better.exposure_time_2d > dark.exposure_time_2d
    assert camera.Capture2D(better)
    import numpy as np
    after = np.asarray(camera.GetImage()).mean()
    assert camera.Capture2D(dark)
    before = np.asarray(camera.GetImage()).mean()
    assert abs(after - 128) < abs(before - 128)


def test_automatic_noise_removal_picks_explicit_values_in_range(open_camera):
    camera = open_camera()
    status, chosen = camera.GetAutoNoiseRemovalSetting(X1_CaptureOptions())
    assert status and chosen.use_auto_noise_removal is False
    assert 0 < chosen.noise_removal_distance and chosen.noise_removal_point_number >= 1
    assert camera.Capture(chosen), failure_message()
    fast = X1_CaptureOptions()
    fast.capture_mode = PyOndo.CaptureMode.CaptureMode_Fast
    noisier = camera.GetAutoNoiseRemovalSetting(fast)[1]
    assert noisier.noise_removal_distance >= chosen.noise_removal_distance


def test_automatic_settings_refuse_a_bad_region(open_camera):
    camera = open_camera()
    assert camera.GetAutoCaptureSetting(X1_CaptureOptions(), PyOndo.ROI(3, 0, 100, 100))[0] is False
    assert "ROI" in failure_message()


# --- Setting files -------------------------------------------------------------------

def test_setting_files_round_trip_and_drive_capture(open_camera, tmp_path):
    import json
    camera = open_camera()
    path = tmp_path / "camera.json"
    assert camera.SaveSettingToFile(str(path)), failure_message()
    document = json.loads(path.read_text())
    assert document["capture_options"]["exposure_time_3d"] == 11
    document["capture_options"]["roi"] = {"x": 128, "y": 64, "width": 256, "height": 128}
    path.write_text(json.dumps(document))

    assert camera.LoadSettingFromFile(str(path)), failure_message()
    assert measured_only_inside(camera, PyOndo.ROI(128, 64, 256, 128))
    again = tmp_path / "again.json"
    assert camera.SaveSettingToFile(str(again))
    assert json.loads(again.read_text())["capture_options"]["roi"]["width"] == 256


@pytest.mark.parametrize(
    "edit, named",
    [
        (lambda d: d["capture_options"].update(exposure_time_3d=5000), "exposure_time_3d"),
        (lambda d: d["capture_options"].update(exposure_time_3d="long"), "capture_options.exposure_time_3d"),
        (lambda d: d["capture_options"].update(smoothness="Silky"), "capture_options.smoothness"),
        (lambda d: d["capture_options"]["roi"].update(x=3), "ROI"),
        (lambda d: d["capture_options"].update(hdr_gain_content=[0, 0]), "capture_options.hdr_gain_content"),
        (lambda d: d["capture_options"].update(exposure_tme_3d=5), "capture_options.exposure_tme_3d"),
        (lambda d: d["custom_transformation"]["transform"].pop(), "custom_transformation.transform"),
        (lambda d: d.update(bandwidth=0.5), "bandwidth"),
        (lambda d: d.update(format="other"), "format"),
        (lambda d: d.pop("capture_options"), "capture_options"),
    ],
)
def test_a_bad_setting_file_changes_nothing_and_names_the_field(open_camera, tmp_path, edit, named):
    import json
    camera = open_camera()
    path = tmp_path / "settings.json"
    assert camera.SaveSettingToFile(str(path))
    document = json.loads(path.read_text())
    document["capture_options"]["roi"] = {"x": 0, "y": 0, "width": 128, "height": 128}
    edit(document)
    path.write_text(json.dumps(document))
    assert camera.LoadSettingFromFile(str(path)) is False
    assert named in failure_message() and str(path) in failure_message()
    saved = tmp_path / "after.json"
    assert camera.SaveSettingToFile(str(saved))
    assert json.loads(saved.read_text())["capture_options"]["roi"]["width"] == 0


def with_last_row(row):
    matrix = [float(v) for v in IDENTITY]
    matrix[12:] = row
    return matrix


@pytest.mark.parametrize(
    "matrix",
    [with_last_row([0, 0, 0, 2]), with_last_row([0, 0, 1, 1]), with_last_row([0.5, 0, 0, 1])],
    ids=["scaled last row", "projective z", "projective x"],
)
def test_the_setter_and_a_setting_file_refuse_the_same_transformations(open_camera, tmp_path, matrix):
    import json
    camera = open_camera()
    transform = PyOndo.X1_CustomTransformOptions()
    transform.coordinate_select = PyOndo.X1CustomTransformCoordinate.CoordinateSelect_Camera
    transform.SetTransform(matrix)
    assert camera.SetCustomTransformation(transform) is False
    refused_by_setter = failure_message()
    path = tmp_path / "settings.json"
    assert camera.SaveSettingToFile(str(path))
    document = json.loads(path.read_text())
    document["custom_transformation"] = {"coordinate_select": "Camera", "transform": matrix}
    path.write_text(json.dumps(document))
    assert camera.LoadSettingFromFile(str(path)) is False
    assert "custom_transformation" in failure_message() and refused_by_setter in failure_message()
    status, kept = camera.GetCustomTransformation()
    assert status and kept.coordinate_select == PyOndo.X1CustomTransformCoordinate.CoordinateSelect_Disabled


@pytest.mark.parametrize(
    "content, message",
    [
        (None, "no such file"),
        (b"{not json", "not JSON"),
        (b"[]", "object"),
        (b'{"bandwidth": 1e999}', "not JSON"),
        (b'{"format": "\xff\xfe"}', "\\xff"),
        (b'{"format": \xc3}', "\\xc3"),
    ],
)
def test_unreadable_setting_files_fail_with_a_message(open_camera, tmp_path, content, message):
    path = tmp_path / "settings.json"
    if content is not None:
        path.write_bytes(content)
    assert open_camera().LoadSettingFromFile(str(path)) is False
    assert message in failure_message()


def nested(levels, inner="0"):
    return "[" * levels + inner + "]" * levels


# (where the untrusted value goes in a saved settings file, as a function of its JSON text)
PLACES = [
    ("format", lambda value: '{"format": %s}' % value),
    ("capture_options.smoothness", lambda value: '{"format": "ondo-x1-settings", "version": 1, '
                                                 '"capture_options": {"smoothness": %s}}' % value),
    ("custom_transformation.coordinate_select",
     lambda value: '{"format": "ondo-x1-settings", "version": 1, "capture_options": {}, '
                   '"custom_transformation": {"coordinate_select": %s}}' % value),
]


@pytest.mark.parametrize("place", [p[1] for p in PLACES], ids=[p[0] for p in PLACES])
@pytest.mark.parametrize("levels", [60_000, 200_000])
def test_deeply_nested_setting_files_are_refused(tmp_path, place, levels):
    path = tmp_path / "deep.json"
    path.write_text(place(nested(levels)))
    result = run_isolated(f"""
        import PyOndo
        PyOndo.SystemInit()
        camera = PyOndo.X1.Create(PyOndo.SystemFindDevice("M1A2304017"), PyOndo.CameraID.CameraID_Left)
        assert camera.Open()
        print(camera.LoadSettingFromFile({str(path)!r}))
        print(PyOndo.GetLastErrorMessage())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["False", f"{path}: not JSON: arrays and objects nested deeper than 64 levels"]


@pytest.mark.parametrize("arrays, too_deep", [(62, False), (63, True)])
def test_nesting_is_limited_to_64_levels(open_camera, tmp_path, arrays, too_deep):
    path = tmp_path / "settings.json"
    path.write_text(PLACES[1][1](nested(arrays)))  # inside two objects: 2 + arrays levels
    assert open_camera().LoadSettingFromFile(str(path)) is False
    assert ("deeper than 64 levels" in failure_message()) == too_deep
    assert too_deep or "capture_options.smoothness: expected a name or an integer" in failure_message()


@pytest.mark.parametrize(
    "document",
    [
        PLACES[1][1]('"%s"' % ("Silky" * 100_000)),
        PLACES[1][1]("[%s]" % ",".join(["1"] * 100_000)),
        PLACES[2][1]('"%s"' % ("X" * 100_000)),
        '{"format": "ondo-x1-settings", "version": 1, "capture_options": {"%s": 1}}' % ("k" * 100_000),
        '{"%s": 1}' % ("k" * 100_000),
        '{"a": "%s\\u00' % ("x" * 100_000),  # a broken string quoted by the parser
    ],
    ids=["long name", "long array", "long coordinate name", "long option key", "long key", "long broken string"],
)
def test_long_values_of_a_setting_file_are_cut_in_the_message(open_camera, tmp_path, document):
    path = tmp_path / "long.json"
    path.write_text(document)
    assert open_camera().LoadSettingFromFile(str(path)) is False
    assert str(path) in failure_message() and len(failure_message()) < len(str(path)) + 300


def test_saving_settings_replaces_a_file_whole_or_not_at_all(open_camera, tmp_path):
    camera = open_camera()
    assert camera.SaveSettingToFile(str(tmp_path / "missing" / "settings.json")) is False
    assert not (tmp_path / "missing").exists()
    target = tmp_path / "settings.json"
    target.write_text("old")
    assert camera.SaveSettingToFile(str(target))
    assert target.read_text().startswith("{") and sorted(p.name for p in tmp_path.iterdir()) == ["settings.json"]


# --- Regions of interest -------------------------------------------------------------

def test_roi_range_describes_this_sensor(open_camera):
    for serial in (MONO_USB, COLOUR_GIGE):
        camera = open_camera(serial)
        status, r = camera.GetRoiRange()
        _, size = camera.GetCameraResolution()
        assert status and (r.width_max, r.height_max) == (size.width, size.height)
        assert min(r.x_step, r.y_step, r.width_step, r.height_step) >= 1 and 0 < r.width_min <= r.width_max


@pytest.mark.parametrize(
    "roi",
    [(0, 0, 0, 0), (0, 0, 1280, 1024), (8, 2, 64, 64), (3, 0, 100, 100), (-40, -7, 50, 30), (1200, 1000, 500, 500),
     (0, 0, 5000, 5000), (17, 33, 301, 199), (2**31 - 1, 0, 64, 64)],
)
def test_auto_adjust_roi_gives_the_nearest_valid_region(open_camera, roi):
    camera = open_camera()
    asked = PyOndo.ROI(*roi)
    adjusted = camera.AutoAdjustRoi(asked)
    got = (adjusted.x, adjusted.y, adjusted.width, adjusted.height)
    assert camera.CheckRoi(adjusted), (got, failure_message())
    assert got[0] + got[2] <= 1280 and got[1] + got[3] <= 1024
    if camera.CheckRoi(asked):
        assert got == roi
    else:
        _, r = camera.GetRoiRange()
        assert abs(got[2] - min(max(roi[2], r.width_min), r.width_max)) < r.width_step


# --- Protective cover ----------------------------------------------------------------

def test_a_device_without_cover_refuses_cover_commands(open_camera):
    camera = open_camera(MONO_USB)
    for command in ("OpenProtectiveCover", "CloseProtectiveCoverAsync", "ResetProtectiveCover"):
        assert getattr(camera, command)() is False
        assert "no protective cover" in failure_message()
    assert camera.GetProtectiveCoverStatus()[0] is False


def test_the_cover_moves_through_opening_and_closing(open_camera):
    import time
    Status = PyOndo.ProtectiveCoverStatus
    camera = open_camera(COLOUR_GIGE)
    assert camera.GetProtectiveCoverStatus() == (True, Status.ProtectiveCoverStatus_Closed)

    start = time.monotonic()
    assert camera.OpenProtectiveCoverAsync()
    assert time.monotonic() - start < 0.2
    assert camera.GetProtectiveCoverStatus() == (True, Status.ProtectiveCoverStatus_Opening)
    time.sleep(0.3)
    start = time.monotonic()
    assert camera.CloseProtectiveCoverAsync()                # turns round part way
    assert camera.GetProtectiveCoverStatus() == (True, Status.ProtectiveCoverStatus_Closing)
    assert camera.CloseProtectiveCover()
    assert 0.2 < time.monotonic() - start < 0.6
    assert camera.GetProtectiveCoverStatus() == (True, Status.ProtectiveCoverStatus_Closed)

    start = time.monotonic()
    assert camera.OpenProtectiveCover()
    assert time.monotonic() - start > 1.0
    assert camera.GetProtectiveCoverStatus() == (True, Status.ProtectiveCoverStatus_Open)
    assert camera.ResetProtectiveCover()
    assert camera.GetProtectiveCoverStatus() == (True, Status.ProtectiveCoverStatus_Closed)


LEFT, EXTRA = PyOndo.CameraID.CameraID_Left, PyOndo.CameraID.CameraID_Extra
BLOCKED_CALLS = [
    ("Capture", LEFT, lambda camera: camera.Capture()),
    ("Capture2D", LEFT, lambda camera: camera.Capture2D()),
    ("Capture of the colour camera", EXTRA, lambda camera: camera.Capture()),
    ("GetAutoCaptureSetting", LEFT, lambda camera: camera.GetAutoCaptureSetting(X1_CaptureOptions(), PyOndo.ROI())[0]),
    ("GetAuto2DExposureTime", EXTRA,
     lambda camera: camera.GetAuto2DExposureTime(X1_CaptureOptions(), PyOndo.ROI())[0]),
    ("AutoWhiteBalance", EXTRA, lambda camera: camera.AutoWhiteBalance(1, X1_CaptureOptions(), PyOndo.ROI())),
]


@pytest.mark.parametrize("camid, call", [c[1:] for c in BLOCKED_CALLS], ids=[c[0] for c in BLOCKED_CALLS])
def test_nothing_is_seen_through_a_closed_cover(open_camera, camid, call):
    camera = open_camera(COLOUR_GIGE, camid)
    assert call(camera) is False  # the cover is closed at power-up
    assert PyOndo.GetLastError() == ERROR_WRONG_STATE
    assert f"protective cover of {COLOUR_GIGE} is closed" in failure_message()
    assert not camera.GetPointMap().IsValid() and not camera.GetImage().IsValid()


def test_a_cover_on_its_way_blocks_the_view_and_leaves_the_last_results(open_camera):
    import numpy as np
    camera = open_camera(COLOUR_GIGE)
    assert camera.OpenProtectiveCoverAsync()
    assert camera.Capture() is False and "is still opening" in failure_message()
    assert camera.OpenProtectiveCover()
    assert camera.Capture(), failure_message()
    depth = np.array(camera.GetDepthMap())
    assert np.isfinite(depth).mean() > 0.9
    assert camera.CloseProtectiveCoverAsync()
    assert camera.Capture() is False and "is closing" in failure_message()
    assert camera.CloseProtectiveCover()
    assert camera.Capture() is False and "is closed" in failure_message()
    assert np.array_equal(np.asarray(camera.GetDepthMap()), depth, equal_nan=True)


def test_a_blocking_cover_command_lets_other_threads_run(open_camera):
    import threading
    import time
    camera = open_camera(COLOUR_GIGE)
    done = threading.Event()
    worker = threading.Thread(target=lambda: (camera.OpenProtectiveCover(), done.set()))
    longest_pause, last = 0.0, time.monotonic()
    worker.start()
    while not done.is_set():
        now = time.monotonic()
        longest_pause, last = max(longest_pause, now - last), now
    worker.join()
    assert longest_pause < 0.5  # the 1.2 s stroke did not hold the interpreter lock
    assert camera.GetProtectiveCoverStatus()[1] == PyOndo.ProtectiveCoverStatus.ProtectiveCoverStatus_Open
