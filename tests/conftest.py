import os
import subprocess
import sys
import textwrap

import pytest

import ondo_virtual
import PyOndo


@pytest.fixture(autouse=True)
def virtual_world():
    """Every test starts from the default virtual world with the SDK stopped."""
    ondo_virtual.reset()
    yield
    ondo_virtual.reset()


@pytest.fixture
def sdk():
    """The SDK started over the default device catalog."""
    assert PyOndo.SystemInit()
    yield PyOndo
    PyOndo.SystemShutdown()


@pytest.fixture
def camera(sdk):
    """An opened X1 on the left camera of the first device (the USB one by default)."""
    _, devices = PyOndo.SystemListDevices(PyOndo.SystemListDeviceTypeEnum.All)
    camera = PyOndo.X1.Create(devices[0], PyOndo.CameraID.CameraID_Left)
    assert camera.Open(), PyOndo.GetLastErrorMessage()
    yield camera
    camera.Close()
    PyOndo.X1.Destroy(camera)


def options(**fields):
    """X1 capture options: the defaults with the given fields changed."""
    opts = PyOndo.X1_CaptureOptions()
    for name, value in fields.items():
        setattr(opts, name, value)
    return opts


def run_isolated(code, env=None, timeout=120):
    """Runs Python code in a fresh interpreter, so a crash fails one test, not the run.

    Returns the CompletedProcess; a negative returncode means a signal (a crash)."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env={**os.environ, **(env or {})},
    )
