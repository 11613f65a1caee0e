"""Exceptions for the SDK's failed statuses, one class per error code."""
from typing import Dict, Optional, Type

import PyOndo


class OndoError(Exception):
    """A call into the camera SDK failed.

    ``code`` is the SDK's error code, ``message`` its last-error text and ``call`` the SDK
    function (or ``ondo`` operation) that failed."""

    code: int = -1

    def __init__(self, message: str, *, code: Optional[int] = None, call: str = "") -> None:
        super().__init__(f"{call}: {message}" if call else message)
        if code is not None:
            self.code = code
        self.message = message
        self.call = call


class NotImplementedBySDK(OndoError):
    """The library implements no such function (code 1)."""
    code = 1


class NotInitialized(OndoError):
    """The SDK is not started (code 2)."""
    code = 2


class InvalidHandle(OndoError):
    """An empty, stale or destroyed handle (code 3)."""
    code = 3


class InvalidArgument(OndoError, ValueError):
    """A value outside what the call accepts (code 4)."""
    code = 4


class WrongState(OndoError):
    """The call does not fit the object's state, such as capturing with a closed camera (code 5)."""
    code = 5


class Busy(OndoError):
    """The resource is held by someone else, such as a device opened elsewhere (code 6)."""
    code = 6


class NotSupported(OndoError):
    """The device has no such feature (code 7)."""
    code = 7


class FileError(OndoError):
    """A missing, unreadable or malformed file, or a failed write (code 8)."""
    code = 8


class DeviceError(OndoError):
    """The device is unplugged or not answering (code 9)."""
    code = 9


class DeviceNotFound(DeviceError):
    """No connected device matches what was asked for."""


class OutOfMemory(OndoError, MemoryError):
    """The SDK ran out of memory (code 10)."""
    code = 10


class ConfigError(OndoError):
    """The virtual-device configuration is invalid (code 11)."""
    code = 11


class InternalError(OndoError):
    """The library failed inside (code 12)."""
    code = 12


class InjectedFault(OndoError):
    """A fault injected for a test (code 100)."""
    code = 100


class SettingOutOfRange(ValueError):
    """A setting's value lies outside what it (or the device) accepts.

    ``field`` names the setting, ``low`` and ``high`` bound the accepted range."""

    def __init__(self, field: str, value: object, low: object, high: object, where: str = "",
                 reason: str = "") -> None:
        source = f" of {where}" if where else ""
        super().__init__(f"{field} = {value!r} is outside the range{source} {low} to {high}"
                         + (f" ({reason})" if reason else ""))
        self.field = field
        self.value = value
        self.low = low
        self.high = high


ERRORS_BY_CODE: Dict[int, Type[OndoError]] = {
    cls.code: cls
    for cls in (NotImplementedBySDK, NotInitialized, InvalidHandle, InvalidArgument, WrongState, Busy,
                NotSupported, FileError, DeviceError, OutOfMemory, ConfigError, InternalError, InjectedFault)
}


def last_error(call: str) -> OndoError:
    """The exception for the calling thread's last SDK failure, raised by ``call``."""
    code = PyOndo.GetLastError()
    cls = ERRORS_BY_CODE.get(code, OndoError)
    return cls(PyOndo.GetLastErrorMessage() or "failed", code=code, call=call)


def check(ok: object, call: str) -> None:
    """Raises the last error unless the SDK's status ``ok`` says success (True, or 0 for an int)."""
    if isinstance(ok, bool):
        failed = not ok
    else:
        failed = ok != 0
    if failed:
        raise last_error(call)
