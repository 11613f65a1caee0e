"""ondo settings: values over the capture options records, checked against the device's ranges."""
import copy
import dataclasses
import json

import numpy as np
import pytest

import ondo
import PyOndo
from ondo_fixtures import SMALL, usb_camera  # noqa: F401

KINDS = [(ondo.Settings, PyOndo.X1_CaptureOptions), (ondo.StereoSettings, PyOndo.X2_CaptureOptions)]


@pytest.mark.parametrize("kind, record", KINDS)
def test_defaults_are_the_sdks_and_every_record_field_has_a_setting(kind, record):
    options = record()
    assert kind.from_options(options) == kind()
    fields = {f.name for f in dataclasses.fields(kind)}
    record_fields = {n for n in dir(options) if not n.startswith("_") and not callable(getattr(options, n))}
    assert record_fields - fields == {"hdr_exposure_times"} and fields - record_fields == {"hdr"}


CHANGED = [
    ondo.Settings(exposure_time_3d=40, capture_mode="robust", smoothness="strong", roi=(0, 0, 640, 512),
                  hdr=(ondo.HdrExposure(20, 1.5, 2, 200), ondo.HdrExposure(50, 0.0, 3, 240))),
    ondo.StereoSettings(projector_color="white", transform_to_camera="right", trigger_mode="fixed_rate",
                        correspond2d=True, scan_times=6, hdr=(ondo.HdrExposure(30, 2.0, 5),)),
]


@pytest.mark.parametrize("settings", CHANGED, ids=["single", "stereo"])
def test_settings_go_through_records_and_dicts_unchanged(settings):
    kind = type(settings)
    options = settings.to_options()
    assert kind.from_options(options) == settings
    assert options.hdr_exposure_times == len(settings.hdr)
    assert kind.from_dict(json.loads(json.dumps(settings.to_dict()))) == settings
    assert settings.copy() == settings and settings.copy() is not settings
    assert copy.deepcopy(settings) == settings
    changed = dataclasses.replace(settings, exposure_time_2d=30)
    assert changed != settings and changed.exposure_time_2d == 30


@pytest.mark.parametrize("field, value, error, words", [
    ("projector_brightness", 0, ondo.SettingOutOfRange, "projector_brightness = 0 is outside the range 1 to 240"),
    ("confidence_threshold", 1.5, ondo.SettingOutOfRange, "confidence_threshold"),
    ("scan_times", 5, ondo.SettingOutOfRange, "1 to 4"),
    ("capture_mode", "slow", ValueError, "fast, normal"),
    ("roi", (0, 0, -8, 8), ValueError, "non-negative"),
    ("hdr", (ondo.HdrExposure(2),), ondo.SettingOutOfRange, r"hdr\[0\].exposure_time_ms"),
    ("hdr", (ondo.HdrExposure(20),) * 4, ValueError, "at most 3"),
])
def test_a_value_outside_a_fields_range_is_refused_naming_it(field, value, error, words):
    settings = ondo.Settings()
    with pytest.raises(error, match=words):
        setattr(settings, field, value)
    assert settings == ondo.Settings()
    with pytest.raises(error, match=words):
        ondo.Settings(**{field: value})


def test_from_dict_refuses_unknown_fields():
    with pytest.raises(ValueError, match="unknown settings: colour"):
        ondo.Settings.from_dict({"colour": 1})


@pytest.mark.parametrize("field, value, words", [
    ("exposure_time_3d", 2, r"exposure_time_3d = 2 is outside the range of device M1A2304017 3 to 100"),
    ("gain_2d", 25.0, r"gain_2d = 25.0 .* 0.0 to 20.0"),
    ("gamma_3d", 4.5, "gamma_3d"),
    ("roi", (0, 0, 100, 64), r"roi .* 64 x 64 to 1280 x 1024 \(.*multiple of 8"),
])
def test_the_camera_refuses_settings_outside_the_devices_ranges(usb_camera, field, value, words):
    settings = dataclasses.replace(ondo.Settings(), **{field: value})
    with pytest.raises(ondo.SettingOutOfRange, match=words) as raised:
        usb_camera.capture(settings)
    assert raised.value.field == field
    with pytest.raises(ondo.SettingOutOfRange):
        usb_camera.settings = settings
    assert usb_camera.settings == ondo.Settings()


def test_a_stereo_settings_value_is_refused_by_a_single_camera(usb_camera):
    with pytest.raises(TypeError, match="takes Settings, not StereoSettings"):
        usb_camera.capture(ondo.StereoSettings())


def test_the_cameras_settings_are_used_by_captures_without_their_own(usb_camera):
    with usb_camera.capture(SMALL) as frame:
        median = float(np.median(frame.depth[frame.valid]))
        count = int(frame.valid.sum())
    usb_camera.settings = dataclasses.replace(SMALL, truncate_z_max=median)
    with usb_camera.capture() as frame:
        assert frame.points.shape == (256, 320, 3)
        assert np.nanmax(frame.depth) <= median and 0 < frame.valid.sum() < 0.8 * count
    settings = usb_camera.settings
    settings.truncate_z_max = 1.0  # a copy: the camera's stay
    assert usb_camera.settings.truncate_z_max == median


def test_settings_files_are_written_and_read_back(usb_camera, tmp_path):
    path = tmp_path / "near.json"
    near = dataclasses.replace(SMALL, truncate_z_max=650.0, exposure_time_3d=20)
    usb_camera.save_settings(path, near)
    assert "capture_options" in json.loads(path.read_text())
    usb_camera.settings = SMALL
    assert usb_camera.load_settings(path) == near
    assert usb_camera.settings == near


@pytest.mark.parametrize("content", [None, "{ not json"])
def test_a_missing_or_broken_settings_file_raises_a_file_error(usb_camera, tmp_path, content):
    path = tmp_path / "settings.json"
    if content is not None:
        path.write_text(content)
    with pytest.raises(ondo.FileError) as raised:
        usb_camera.load_settings(path)
    assert raised.value.call == "X1.LoadSettingFromFile" and usb_camera.settings == ondo.Settings()


def test_an_hdr_capture_runs_with_the_slots_defaults(usb_camera):
    # The record's slots hold one scan, which its setter would refuse for a single camera.
    settings = dataclasses.replace(SMALL, hdr=(ondo.HdrExposure(5), ondo.HdrExposure(20)))
    options = settings.to_options()
    assert [options.GetHDRExposureTimeContent(k) for k in range(3)] == [5, 20, 50]
    with usb_camera.capture(settings) as frame:
        assert frame.settings.hdr == settings.hdr and frame.valid.any()
