"""Shared pieces of the ondo package's tests."""
import ondo

USB_SERIAL = "M1A2304017"
STEREO_SERIAL = "D2C2211080"
# A small region in the middle of each sensor keeps captures fast.
SMALL = ondo.Settings(roi=(480, 384, 320, 256))
SMALL_STEREO = ondo.StereoSettings(roi=(768, 576, 512, 384))

import pytest


@pytest.fixture
def usb_camera():
    """The USB device's camera, opened through ondo."""
    with ondo.open(USB_SERIAL) as camera:
        yield camera


@pytest.fixture
def stereo_camera():
    """The GigE device as a stereo camera, its cover opened."""
    with ondo.open(STEREO_SERIAL, stereo=True) as camera:
        yield camera
