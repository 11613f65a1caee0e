"""The SDK's lifetime, shared by every camera and listing of this process."""
import contextlib
import logging
import threading
from typing import Iterator

import PyOndo

from .errors import check

log = logging.getLogger("ondo")

_lock = threading.Lock()
_users = 0
# Whether ondo started the SDK: one a program started itself is left for it to stop.
_started_here = False


def acquire() -> None:
    """Start the SDK for one more user (the first user starts it)."""
    global _users, _started_here
    with _lock:
        if _users == 0:
            if PyOndo.SystemIsInited():
                _started_here = False
            else:
                check(PyOndo.SystemInit(), "SystemInit")
                _started_here = True
                log.info("SDK started (%s)", PyOndo.GetVersion())
        _users += 1


def release() -> None:
    """One user less; the last one stops the SDK when ondo started it."""
    global _users
    with _lock:
        if _users == 0:
            return
        _users -= 1
        if _users == 0 and _started_here:
            PyOndo.SystemShutdown()
            log.info("SDK stopped")


def users() -> int:
    """How many cameras and listings hold the SDK now."""
    return _users


@contextlib.contextmanager
def session() -> Iterator[None]:
    """The SDK started for the duration of a with block."""
    acquire()
    try:
        yield
    finally:
        release()
