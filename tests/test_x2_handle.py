"""The X2 handle as the module binds it: members and their order, arguments, what
reaches the SDK, and what a caller sees when the SDK writes nothing."""
import pytest

import ondo_virtual
import PyOndo
from PyOndo import X2, X2_CaptureOptions

P = PyOndo
LEFT, RIGHT = P.CameraID.CameraID_Left, P.CameraID.CameraID_Right
SENSOR = P.CameraTempSelector.CameraTempSelector_Sensor

MEMBERS = [
    "Create", "Destroy", "Open", "IsOpen", "Close", "IsValid", "IsPhysicallyConnected", "Capture",
    "StartFixedLineScan", "GetFixedLineScanPointMap", "StopFixedLineScan", "Capture2D", "SetBandwidth",
    "SetCustomTransformation", "GetCustomTransformation", "GetCameraResolution", "GetTimestamp", "ResetTimestamp",
    "GetProjectorTemperature", "GetImage", "GetPointMap", "GetMesh", "GetConfidenceMap", "GetCorrespondMap",
    "SaveEncodedImagesData", "GetDepthMap", "AutoWhiteBalance", "GetExtrinsicMatrix", "GetIntrinsicParameters",
    "GetExposureTimeRange", "GetGainRange", "GetGammaRange", "GetCameraTemperature",
    "SaveCaptureOptionParameters", "LoadCaptureOptionParameters", "GetAutoCaptureSetting",
    "GetAutoHdrCaptureSetting", "GetAutoNoiseRemovalSetting", "LoadSettingFromFile", "SaveSettingToFile",
    "CheckRoi", "AutoAdjustRoi", "GetRoiRange", "OpenProtectiveCover", "CloseProtectiveCover",
    "ResetProtectiveCover", "OpenProtectiveCoverAsync", "CloseProtectiveCoverAsync", "GetProtectiveCoverStatus",
    "GetAuto2DExposureTime", "SetCurrentUserSet", "GetCurrentUserSet", "SetUserSetName", "GetUserSetName",
]
OPTION_FIELDS = [n for n in vars(X2_CaptureOptions) if not n.startswith("_") and not n[0].isupper()]


def option_values(options):
    values = {n: getattr(options, n) for n in OPTION_FIELDS if n != "roi"}
    values["roi"] = (options.roi.x, options.roi.y, options.roi.width, options.roi.height)
    values["hdr"] = repr(options)[repr(options).index("hdr_exposure_time_content="):]
    return values


DEFAULTS = option_values(X2_CaptureOptions())


def test_members_are_registered_in_order_without_docstrings():
    names = [n for n in vars(X2) if not n.startswith("_")]
    assert names == MEMBERS
    assert X2.__doc__ is None
    for name in MEMBERS:
        lines = [line for line in getattr(X2, name).__doc__.splitlines() if line]
        signatures = [line.split(". ", 1)[-1] for line in lines if line != "Overloaded function."]
        assert all(line.startswith(name + "(") for line in signatures), name


@pytest.mark.parametrize("name", ["SetBalanceRatio", "GetBalanceRatio", "GetBalanceRange"])
def test_x2_has_no_white_balance_ratios(name):
    assert not hasattr(X2(), name)


@pytest.mark.parametrize(
    "call",
    [
        lambda x: X2.Create(P.SystemFindDevice("none"), LEFT),       # no camera id
        lambda x: x.Capture(opts=X2_CaptureOptions()),
        lambda x: x.StartFixedLineScan(opts=X2_CaptureOptions()),
        lambda x: x.Capture2D(),                                     # cid is required
        lambda x: x.Capture2D(opts=X2_CaptureOptions()),
        lambda x: x.Capture2D(1),                                    # a member, not an int
        lambda x: x.GetImage(),
        lambda x: x.GetExtrinsicMatrix(),
        lambda x: x.GetIntrinsicParameters(),
        lambda x: x.GetCameraTemperature(SENSOR),                    # camera id first
        lambda x: x.GetAutoNoiseRemovalSetting(),
        lambda x: x.AutoWhiteBalance(1, X2_CaptureOptions()),
        lambda x: x.GetFixedLineScanPointMap(None),
        lambda x: x.Capture(P.X1_CaptureOptions()),
        lambda x: x.GetUserSetName(index=1),
    ],
)
def test_calls_the_binding_refuses(call):
    ondo_virtual.record_calls()
    with pytest.raises((TypeError, RuntimeError)):
        call(X2())
    assert [c for c in ondo_virtual.calls() if c[0].startswith("Ondo::X2")] == []


@pytest.mark.parametrize(
    "call, journal",
    [
        (lambda x: x.Capture(), ("Ondo::X2::Capture", "")),
        (lambda x: x.Capture(X2_CaptureOptions()), ("Ondo::X2::Capture", "<record>")),
        (lambda x: x.StartFixedLineScan(), ("Ondo::X2::StartFixedLineScan", "")),
        (lambda x: x.StartFixedLineScan(X2_CaptureOptions()), ("Ondo::X2::StartFixedLineScan", "<record>")),
        (lambda x: x.GetFixedLineScanPointMap(), ("Ondo::X2::GetFixedLineScanPointMap", "")),
        (lambda x: x.GetFixedLineScanPointMap(P.PointMap()), ("Ondo::X2::GetFixedLineScanPointMap", "{0,0}")),
        (lambda x: x.Capture2D(RIGHT), ("Ondo::X2::Capture2D", "2, <record>")),   # the defaulted options
        (lambda x: x.Capture2D(cid=LEFT, opts=X2_CaptureOptions()), ("Ondo::X2::Capture2D", "1, <record>")),
        (lambda x: x.GetImage(RIGHT), ("Ondo::X2::GetImage", "2")),
        (lambda x: x.GetExtrinsicMatrix(LEFT), ("Ondo::X2::GetExtrinsicMatrix", "1, ptr")),
        (lambda x: x.GetIntrinsicParameters(RIGHT), ("Ondo::X2::GetIntrinsicParameters", "2, ptr, ptr")),
        (lambda x: x.GetCameraTemperature(RIGHT, SENSOR), ("Ondo::X2::GetCameraTemperature", "2, 4, 0")),
        (lambda x: x.AutoWhiteBalance(3, X2_CaptureOptions(), P.ROI(1, 2, 3, 4)),
         ("Ondo::X2::AutoWhiteBalance", "3, <record>, ROI(1,2,3,4)")),
        (lambda x: x.GetAuto2DExposureTime(), ("Ondo::X2::GetAuto2DExposureTime", "<record>, ROI(0,0,0,0)")),
        (lambda x: x.GetAutoHdrCaptureSetting(roi=P.ROI(8, 8, 64, 32)),
         ("Ondo::X2::GetAutoHdrCaptureSetting", "<record>, ROI(8,8,64,32)")),
        (lambda x: x.SetUserSetName(1, None), ("Ondo::X2::SetUserSetName", "1, null")),
        (lambda x: x.GetUserSetName(2), ("Ondo::X2::GetUserSetName", '2, ""')),
        (lambda x: x.SetBandwidth(0.5), ("Ondo::X2::SetBandwidth", "0.5")),
        (lambda x: X2.Destroy(x), ("Ondo::X2::Destroy", "{0,0}")),
    ],
)
def test_what_reaches_the_sdk(call, journal):
    ondo_virtual.record_calls()
    call(X2())
    ondo_virtual.record_calls(False)
    assert journal in ondo_virtual.calls()


def resolution(status, size):
    return status, size.width, size.height


@pytest.mark.parametrize(
    "function, call, expected",
    [
        ("GetExtrinsicMatrix", lambda x: x.GetExtrinsicMatrix(LEFT), (True, [0.0] * 16)),  # zeros, not X1's identity
        ("GetIntrinsicParameters", lambda x: x.GetIntrinsicParameters(RIGHT), (True, [0.0] * 9, [0.0] * 5)),
        ("GetTimestamp", lambda x: x.GetTimestamp(), (True, 0)),
        ("GetCameraResolution", lambda x: resolution(*x.GetCameraResolution()), (True, 0, 0)),
        ("GetCustomTransformation", lambda x: (lambda s, r: (s, r.coordinate_select))(*x.GetCustomTransformation()),
         (True, P.X2CustomTransformCoordinate.CoordinateSelect_Disabled)),
        ("GetProtectiveCoverStatus", lambda x: x.GetProtectiveCoverStatus(),
         (True, P.ProtectiveCoverStatus.ProtectiveCoverStatus_Unknown)),
        ("GetCurrentUserSet", lambda x: x.GetCurrentUserSet(), (True, 0)),
        ("GetUserSetName", lambda x: x.GetUserSetName(1), (True, b"")),
        ("LoadCaptureOptionParameters",
         lambda x: (lambda s, o: (s, option_values(o)))(*x.LoadCaptureOptionParameters()), (True, DEFAULTS)),
    ],
)
def test_outputs_keep_their_presets_when_the_sdk_writes_nothing(function, call, expected):
    ondo_virtual.inject_fault(f"Ondo::X2::{function}", status=1, code=0)
    result = call(X2())
    assert result == expected
    assert [type(v) for v in result] == [type(v) for v in expected]


@pytest.mark.parametrize("function", ["GetAutoCaptureSetting", "GetAutoHdrCaptureSetting", "GetAuto2DExposureTime",
                                      "GetAutoNoiseRemovalSetting"])
def test_automatic_settings_return_a_copy_and_leave_the_input(function):
    ondo_virtual.inject_fault(f"Ondo::X2::{function}", status=1, code=0)
    given = X2_CaptureOptions()
    given.line_scanner_laser_position = 1234
    arguments = (given,) if function == "GetAutoNoiseRemovalSetting" else (given, P.ROI(0, 0, 64, 64))
    status, adjusted = getattr(X2(), function)(*arguments)
    assert status is True and adjusted is not given
    assert option_values(adjusted) == option_values(given)


def test_shared_defaults_are_never_changed():
    ondo_virtual.inject_fault("Ondo::X2::GetAutoCaptureSetting", status=1, code=0)
    first = X2().GetAutoCaptureSetting()[1]
    first.exposure_time_3d = 99
    first.roi.width = 64
    assert option_values(X2().GetAutoCaptureSetting()[1]) == DEFAULTS


def test_a_failing_sdk_call_is_a_status_not_an_exception():
    ondo_virtual.inject_fault("Ondo::X2::GetGainRange", status=0, code=9, message="unplugged")
    status, *_ = X2().GetGainRange()
    assert status is False
    assert (P.GetLastError(), P.GetLastErrorMessage()) == (9, "unplugged")


@pytest.mark.parametrize(
    "call",
    [lambda: X2.Create(None), lambda: X2().Capture(None), lambda: X2().Capture2D(LEFT, None),
     lambda: X2().SetCustomTransformation(None)],
    ids=["factory", "record", "second argument", "transform"],
)
def test_none_where_an_object_is_required_is_refused_before_the_sdk(call):
    ondo_virtual.record_calls()
    with pytest.raises(RuntimeError, match="^$"):
        call()
    assert ondo_virtual.calls() == []


@pytest.mark.parametrize(
    "function, default",
    [
        (X2.Capture2D, "cid: PyOndo.CameraID, opts: PyOndo.X2_CaptureOptions = X2_CaptureOptions()"),
        (X2.GetAutoCaptureSetting, "roi: PyOndo.ROI = ROI(x=0, y=0, width=0, height=0)"),
        (X2.Create, "(device: PyOndo.Device) -> PyOndo.X2"),
    ],
)
def test_signatures_show_defaults_as_they_are_made(function, default):
    assert default in function.__doc__ and "object at 0x" not in function.__doc__
