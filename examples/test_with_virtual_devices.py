"""Test your own camera code without hardware: pytest with the virtual devices.

Copy this file next to your code and run it with `python -m pytest test_with_virtual_devices.py`
(`--help` lists pytest's options). The fixtures put the virtual world back to its defaults
around every test; ondo_virtual then unplugs devices and makes SDK calls fail on purpose, so
the tests show how your code behaves when the cable is pulled or a capture fails.
"""
from typing import Iterator

import numpy as np
import numpy.typing as npt
import pytest

import ondo_virtual
import PyOndo

SERIAL = "M1A2304017"  # the built-in USB device


class CameraError(RuntimeError):
    """What the code under test raises when the camera fails."""


def capture_depth(serial: str, attempts: int = 2) -> npt.NDArray[np.float64]:
    """The code under test: a depth map from the device, retrying a failed capture once."""
    device = PyOndo.SystemFindDevice(serial)
    if not device.IsValid():
        raise CameraError(f"device {serial} not found: {PyOndo.GetLastErrorMessage()}")
    camera = PyOndo.X1.Create(device)
    try:
        if not camera.Open():
            raise CameraError(f"cannot open {serial}: {PyOndo.GetLastErrorMessage()}")
        for _ in range(attempts):
            if camera.Capture(PyOndo.X1_CaptureOptions()):
                return np.array(camera.GetDepthMap(), copy=True)  # a copy: the camera reuses its buffer
        raise CameraError(f"capture failed {attempts} times: {PyOndo.GetLastErrorMessage()}")
    finally:
        camera.Close()
        PyOndo.X1.Destroy(camera)


@pytest.fixture(autouse=True)
def sdk() -> Iterator[None]:
    """The default virtual world, started; reset afterwards whatever the test did."""
    ondo_virtual.reset()
    assert PyOndo.SystemInit()
    yield
    ondo_virtual.reset()


def test_a_capture_gives_depth_in_the_working_range() -> None:
    depth = capture_depth(SERIAL)
    assert depth.shape == (1024, 1280)
    assert 400 < np.nanmin(depth) < np.nanmax(depth) < 1000  # millimetres


def test_an_unplugged_device_is_reported_with_its_serial() -> None:
    ondo_virtual.set_unplugged(SERIAL)
    with pytest.raises(CameraError, match=SERIAL):
        capture_depth(SERIAL)


def test_one_failed_capture_is_retried() -> None:
    ondo_virtual.inject_fault("Ondo::X1::Capture", message="frame lost", count=1)
    ondo_virtual.record_calls()
    depth = capture_depth(SERIAL)
    assert np.isfinite(depth).any()
    captures = [name for name, _ in ondo_virtual.calls() if name == "Ondo::X1::Capture"]
    assert len(captures) == 2


def test_a_capture_that_keeps_failing_says_why() -> None:
    ondo_virtual.inject_fault("Ondo::X1::Capture", message="cable pulled")
    with pytest.raises(CameraError, match="failed 2 times: cable pulled"):
        capture_depth(SERIAL)


def test_a_device_of_your_own_catalog() -> None:
    PyOndo.SystemShutdown()
    ondo_virtual.load_config('{"devices": [{"sn": "LAB-1", "name": "bench camera"}]}')
    assert PyOndo.SystemInit()
    with pytest.raises(CameraError, match="not found"):
        capture_depth(SERIAL)
