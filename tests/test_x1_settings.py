"""X1 device settings: ranges, temperatures, white balance, stored and automatic options,
setting files, regions of interest, the protective cover and user sets."""
import math

import pytest

import ondo_virtual
import PyOndo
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
