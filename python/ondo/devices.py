"""The connected devices, described as values."""
import dataclasses
from typing import List, Optional, Tuple

import PyOndo

from . import _system
from .errors import DeviceNotFound, check

CAMERA_BITS = {"left": 1, "right": 2, "extra": 4}
CAPTURE_MODES = {"fast": 1, "normal": 2, "ultra": 4, "robust": 8, "anti_inter_reflection": 16,
                 "swing_line_scan": 32, "fixed_line_scan": 64, "line_array_shift": 128}
PROJECTOR_COLOURS = {"none": 0, "red": 1, "green": 2, "blue": 4, "white": 8}


def _names(bits: int, table: "dict[str, int]") -> Tuple[str, ...]:
    return tuple(name for name, bit in table.items() if bit and bits & bit)


@dataclasses.dataclass(frozen=True)
class DeviceInfo:
    """What a connected device is and can do."""

    name: str
    serial: str
    factory_date: str
    port: str
    """The connection as the device reports it (for example ``USB3.0`` or an address)."""
    connection: str
    """``"usb"``, ``"gige"`` or ``"none"``."""
    cameras: Tuple[str, ...]
    """The cameras it has, of ``"left"``, ``"right"`` and ``"extra"``."""
    single_camera: bool
    """Whether it captures with one camera (``ondo.open(stereo=False)``)."""
    stereo: bool
    """Whether it captures with both cameras (``ondo.open(stereo=True)``)."""
    colour_camera: bool
    """Whether it has an extra colour camera."""
    protective_cover: bool
    projector_colours: Tuple[str, ...]
    capture_modes: Tuple[str, ...]
    working_distance_mm: Tuple[int, int]
    """Nearest and farthest working distance."""

    @classmethod
    def from_sdk(cls, info: PyOndo.DeviceInfo) -> "DeviceInfo":
        """The value of an SDK ``DeviceInfo`` record."""
        connection = {1: "usb", 2: "gige"}.get(info.type.value, "none")
        return cls(
            name=info.name, serial=info.sn, factory_date=info.factroydate, port=info.port,
            connection=connection, cameras=_names(info.cameraid.value, CAMERA_BITS),
            single_camera=info.support_x1, stereo=info.support_x2, colour_camera=info.support_extra,
            protective_cover=info.support_protective_cover,
            projector_colours=_names(info.support_color.value, PROJECTOR_COLOURS),
            capture_modes=_names(info.support_capture_mode.value, CAPTURE_MODES),
            working_distance_mm=(info.workingdist_near_mm, info.workingdist_far_mm),
        )


def _listed() -> List[Tuple[PyOndo.Device, DeviceInfo]]:
    status, handles = PyOndo.SystemListDevices(PyOndo.SystemListDeviceTypeEnum.All)
    check(status, "SystemListDevices")
    found = []
    for handle in handles:
        ok, info = handle.GetDeviceInfo()
        if ok:
            found.append((handle, DeviceInfo.from_sdk(info)))
        else:
            PyOndo.Device.Destroy(handle)
    return found


def devices() -> List[DeviceInfo]:
    """Every connected device (USB and GigE), starting the SDK for the listing if needed."""
    with _system.session():
        listed = _listed()
        for handle, _ in listed:
            PyOndo.Device.Destroy(handle)
    return [info for _, info in listed]


def find(serial: Optional[str], camera: str, stereo: bool) -> Tuple[PyOndo.Device, DeviceInfo]:
    """The device with this serial number, or the first that has the camera and mode asked
    for; the SDK must be started. Raises DeviceNotFound."""
    if serial is not None:
        handle = PyOndo.SystemFindDevice(serial)
        ok, record = handle.GetDeviceInfo() if handle.IsValid() else (False, None)
        if not ok or record is None:
            raise DeviceNotFound(f"no connected device has serial number {serial!r}", call="SystemFindDevice")
        return handle, DeviceInfo.from_sdk(record)
    chosen: Optional[Tuple[PyOndo.Device, DeviceInfo]] = None
    for handle, info in _listed():
        fits = camera in info.cameras and (info.stereo if stereo else info.single_camera)
        if fits and chosen is None:
            chosen = (handle, info)
        else:
            PyOndo.Device.Destroy(handle)
    if chosen is None:
        mode = "stereo capture" if stereo else f"a {camera} camera"
        raise DeviceNotFound(f"no connected device offers {mode}", call="SystemListDevices")
    return chosen
