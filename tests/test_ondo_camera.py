"""ondo's devices, cameras and exceptions: opening, closing, the SDK's lifetime, covers, failures."""
import dataclasses
import gc
import logging
import threading

import pytest

import ondo
import ondo_virtual
import PyOndo
from ondo import _system
from ondo_fixtures import SMALL, SMALL_STEREO, STEREO_SERIAL, USB_SERIAL, usb_camera  # noqa: F401


def test_devices_are_frozen_values_of_the_catalog():
    found = {info.serial: info for info in ondo.devices()}
    assert set(found) == {USB_SERIAL, STEREO_SERIAL}
    usb, stereo = found[USB_SERIAL], found[STEREO_SERIAL]
    assert (usb.connection, usb.cameras, usb.stereo, usb.protective_cover) == ("usb", ("left",), False, False)
    assert (stereo.connection, stereo.cameras, stereo.colour_camera) == ("gige", ("left", "right", "extra"), True)
    assert "anti_inter_reflection" in stereo.capture_modes and stereo.working_distance_mm == (600, 1600)
    with pytest.raises(dataclasses.FrozenInstanceError):
        usb.serial = "x"  # type: ignore[misc]
    # The listing started the SDK for itself and stopped it again.
    assert not PyOndo.SystemIsInited() and _system.users() == 0


@pytest.mark.parametrize("arguments, serial, kind", [
    ({}, USB_SERIAL, "left"),
    ({"camera": "extra"}, STEREO_SERIAL, "extra"),
    ({"stereo": True, "open_cover": False}, STEREO_SERIAL, "stereo"),
    ({"serial": STEREO_SERIAL, "camera": "right", "open_cover": False}, STEREO_SERIAL, "right"),
])
def test_open_finds_the_device_and_repr_tells_what_is_open(arguments, serial, kind):
    with ondo.open(**arguments) as camera:
        assert camera.serial == serial and camera.is_open
        width, height = camera.resolution
        assert repr(camera) == f"<ondo.Camera {serial} {kind}, open, {width} x {height}>"
    assert not camera.is_open and repr(camera).endswith(f"closed, {width} x {height}>")


@pytest.mark.parametrize("arguments, error, words", [
    ({"serial": "NOPE123"}, ondo.DeviceNotFound, "NOPE123"),
    ({"camera": "middle"}, ValueError, "left"),
    ({"stereo": True, "camera": "right"}, ValueError, "stereo"),
])
def test_open_refuses_what_no_device_offers(arguments, error, words):
    with pytest.raises(error, match=words):
        ondo.open(**arguments)
    assert _system.users() == 0 and not PyOndo.SystemIsInited()


def test_the_sdk_runs_while_any_camera_is_open_and_stops_with_the_last():
    first = ondo.open(USB_SERIAL)
    second = ondo.open(STEREO_SERIAL, camera="extra", open_cover=False)
    assert _system.users() == 2
    first.close()
    assert PyOndo.SystemIsInited()
    second.close()
    second.close()  # closing twice is harmless
    assert not PyOndo.SystemIsInited() and _system.users() == 0


def test_cameras_opened_and_closed_in_many_threads_keep_the_count():
    errors = []

    def work(serial, camera):
        try:
            for _ in range(10):
                with ondo.open(serial, camera=camera, open_cover=False) as opened:
                    assert opened.is_open
        except Exception as error:  # reported below
            errors.append(error)

    # A device opens for one handle at a time: one thread per device.
    threads = [threading.Thread(target=work, args=args) for args in [(USB_SERIAL, "left"), (STEREO_SERIAL, "extra")]]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors and _system.users() == 0 and not PyOndo.SystemIsInited()


def test_a_program_that_started_the_sdk_itself_keeps_it_running():
    assert PyOndo.SystemInit()
    with ondo.open(USB_SERIAL):
        pass
    assert PyOndo.SystemIsInited()
    PyOndo.SystemShutdown()


def test_the_cover_is_opened_on_request_and_can_be_closed(caplog):
    with caplog.at_level(logging.INFO, logger="ondo"):
        with ondo.open(STEREO_SERIAL, stereo=True) as camera:
            assert camera.cover == "open"
            camera.close_cover()
            assert camera.cover == "closed"
            with pytest.raises(ondo.WrongState, match="cover"):
                camera.capture(SMALL_STEREO)
    messages = [record.getMessage() for record in caplog.records]
    assert any("cover of D2C2211080 open" in m for m in messages)
    assert any(m.startswith("opened <ondo.Camera D2C2211080") for m in messages)
    assert any(m.startswith("closing <ondo.Camera D2C2211080") for m in messages)


def test_a_cover_that_will_not_open_fails_the_open_and_releases_everything():
    ondo_virtual.inject_fault("Ondo::X2::OpenProtectiveCover", code=9, message="cover motor stalled")
    with pytest.raises(ondo.DeviceError, match="cover motor stalled") as raised:
        ondo.open(STEREO_SERIAL, stereo=True)
    assert raised.value.call == "X2.OpenProtectiveCover" and raised.value.code == 9
    assert _system.users() == 0 and not PyOndo.SystemIsInited()
    # Nothing was left open: the device opens at once again.
    ondo_virtual.clear_faults()
    with ondo.open(STEREO_SERIAL, stereo=True, open_cover=False) as camera:
        assert camera.cover == "closed"


def test_a_device_without_a_cover_is_not_asked_to_open_one(usb_camera):
    with pytest.raises(ondo.NotSupported, match="no protective cover"):
        usb_camera.open_cover()


# Each SDK error code raises its own class, carrying the SDK's code, message and call.
ERROR_CODES = [
    (1, ondo.NotImplementedBySDK), (2, ondo.NotInitialized), (3, ondo.InvalidHandle),
    (4, ondo.InvalidArgument), (5, ondo.WrongState), (6, ondo.Busy), (7, ondo.NotSupported),
    (8, ondo.FileError), (9, ondo.DeviceError), (10, ondo.OutOfMemory), (11, ondo.ConfigError),
    (12, ondo.InternalError), (100, ondo.InjectedFault), (55, ondo.OndoError),
]


@pytest.mark.parametrize("code, error", ERROR_CODES, ids=[e.__name__ + str(c) for c, e in ERROR_CODES])
def test_an_injected_capture_failure_raises_the_class_of_its_code(usb_camera, code, error):
    ondo_virtual.inject_fault("Ondo::X1::Capture", code=code, message=f"failure {code}", count=1)
    with pytest.raises(error) as raised:
        usb_camera.capture(SMALL)
    assert type(raised.value) is error
    assert (raised.value.code, raised.value.message, raised.value.call) == (code, f"failure {code}", "X1.Capture")
    assert isinstance(raised.value, ondo.OndoError)
    # The camera captures again after the failure.
    with usb_camera.capture(SMALL) as frame:
        assert frame.valid.any()


def test_errors_are_also_the_python_errors_they_resemble():
    assert issubclass(ondo.InvalidArgument, ValueError) and issubclass(ondo.OutOfMemory, MemoryError)
    assert issubclass(ondo.DeviceNotFound, ondo.DeviceError)


def test_a_device_opened_elsewhere_is_busy():
    with ondo.open(USB_SERIAL):
        with pytest.raises(ondo.Busy):
            ondo.open(USB_SERIAL)
    assert _system.users() == 0


@pytest.mark.parametrize("use", [
    lambda camera: camera.capture(),
    lambda camera: camera.cover,
    lambda camera: camera.stream(1),
    lambda camera: camera.save_settings("x.json"),
])
def test_a_closed_camera_refuses_to_work(use):
    camera = ondo.open(USB_SERIAL)
    camera.close()
    with pytest.raises(ondo.WrongState, match="closed"):
        use(camera)


def test_an_unplugged_device_fails_its_capture_with_a_device_error(usb_camera):
    ondo_virtual.set_unplugged(USB_SERIAL)
    with pytest.raises(ondo.DeviceError):
        usb_camera.capture(SMALL)


def test_each_capture_logs_its_stage_times_at_debug(usb_camera, caplog):
    with caplog.at_level(logging.DEBUG, logger="ondo"):
        usb_camera.capture(SMALL).close()
    assert any("stage times" in r.getMessage() and "'total'" in r.getMessage() for r in caplog.records)


def test_a_camera_dropped_without_close_is_released():
    camera = ondo.open(USB_SERIAL)
    frame = camera.capture(SMALL)
    del camera
    gc.collect()
    assert _system.users() == 0 and not PyOndo.SystemIsInited()
    with ondo.open(USB_SERIAL) as again:  # the device is free again
        assert again.is_open
    assert frame.valid.any()
    frame.close()


def test_a_device_unplugged_between_the_capture_and_its_copies_raises_a_device_error(usb_camera):
    # The capture reports success, then its results are gone with the device.
    usb_camera.settings = SMALL
    ondo_virtual.set_unplugged(USB_SERIAL)
    ondo_virtual.inject_fault("Ondo::X1::Capture", status=1, code=0)
    with pytest.raises(ondo.DeviceError, match="went away during the capture") as raised:
        usb_camera.capture()
    assert raised.value.call == "PointMap.Clone"
