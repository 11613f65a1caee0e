"""ondo: a Pythonic layer over PyOndo.

Cameras are context managers, frames own their data, failed statuses raise exceptions and
settings are values::

    import ondo

    with ondo.open() as camera:
        with camera.capture() as frame:
            print(frame.points[frame.valid].mean(axis=0))
            frame.save("scan.ply")

Only PyOndo's public names are used, so the package works unchanged over any library
that implements the SDK.
"""
import logging

from .calibration import AccuracyReport, TwoCameraTransform, two_camera_transform
from .camera import Camera, Stream, open
from .devices import DeviceInfo, devices
from .errors import (Busy, ConfigError, DeviceError, DeviceNotFound, FileError, InjectedFault, InternalError,
                     InvalidArgument, InvalidHandle, NotImplementedBySDK, NotInitialized, NotSupported, OndoError,
                     OutOfMemory, SettingOutOfRange, WrongState)
from .frame import CameraModel, Frame
from .settings import HdrExposure, Settings, StereoSettings

__version__ = "0.1.0"

logging.getLogger(__name__).addHandler(logging.NullHandler())

__all__ = [
    "__version__", "open", "devices", "Camera", "Stream", "Frame", "CameraModel", "DeviceInfo",
    "Settings", "StereoSettings", "HdrExposure", "two_camera_transform", "TwoCameraTransform", "AccuracyReport",
    "OndoError", "NotImplementedBySDK", "NotInitialized", "InvalidHandle", "InvalidArgument", "WrongState",
    "Busy", "NotSupported", "FileError", "DeviceError", "DeviceNotFound", "OutOfMemory", "ConfigError",
    "InternalError", "InjectedFault", "SettingOutOfRange",
]
