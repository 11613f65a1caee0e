"""Capture settings as values: dataclasses over the SDK's capture options records."""
import copy as _copy
import dataclasses
from typing import Any, ClassVar, Dict, Mapping, Optional, Tuple, Type, TypeVar, Union

import PyOndo

from .devices import CAMERA_BITS, CAPTURE_MODES, PROJECTOR_COLOURS
from .errors import SettingOutOfRange

SMOOTHNESS = {"off": 0, "weak": 1, "normal": 2, "strong": 3}
TRIGGER_MODES = {"software": 0, "hardware": 1, "fixed_rate": 2}
Options = Union[PyOndo.X1_CaptureOptions, PyOndo.X2_CaptureOptions]
Roi = Tuple[int, int, int, int]
S = TypeVar("S", bound="_CaptureSettings")


@dataclasses.dataclass(frozen=True)
class HdrExposure:
    """One exposure of an HDR capture."""

    exposure_time_ms: int
    gain_db: float = 0.0
    scan_times: int = 1
    projector_brightness: int = 240


# Limits every device shares (the options records' own); the device's exposure, gain,
# gamma and region ranges come from the camera when settings reach it.
_COMMON_LIMITS: Dict[str, Tuple[float, float]] = {
    "projector_brightness": (1, 240), "light_contrast_threshold": (0, 255),
    "confidence_threshold": (0.0, 1.0), "reflection_filter_threshold": (0, 100),
    "calc_normal_radius": (0, 1000), "noise_removal_distance": (0.0, 1e6),
    "noise_removal_point_number": (0, 1_000_000), "downsample_distance": (0.0, 1e6),
    "bilateral_filter_kernal_size": (0, 31), "bilateral_filter_depth_sigma": (0.0, 1e6),
    "bilateral_filter_space_sigma": (0.0, 1e6), "smooth_sigma": (0.1, 10.0),
}
_HDR_LIMITS = {"exposure_time_ms": (3, 100), "gain_db": (0.0, 20.0), "projector_brightness": (1, 240)}


def _name_of(table: Mapping[str, int], value: int, field: str) -> str:
    for name, number in table.items():
        if number == value:
            return name
    raise ValueError(f"{field}: the SDK reported {value}, which names no known value")


class _CaptureSettings:
    """What Settings and StereoSettings share: conversion, checks and dictionaries."""

    _options_type: ClassVar[Any]
    _enums: ClassVar[Dict[str, Tuple[Any, Mapping[str, int]]]]
    _limits: ClassVar[Dict[str, Tuple[float, float]]]
    _hdr_scan_limits: ClassVar[Tuple[int, int]]
    roi: Optional[Roi]
    hdr: Tuple[HdrExposure, ...]

    def __setattr__(self, name: str, value: Any) -> None:
        self._check_field(name, value)
        object.__setattr__(self, name, value)

    def _check_field(self, name: str, value: Any) -> None:
        if name in self._enums and value not in self._enums[name][1]:
            raise ValueError(f"{name} = {value!r} is not one of {', '.join(self._enums[name][1])}")
        if name in self._limits and not isinstance(value, bool):
            low, high = self._limits[name]
            if not low <= value <= high:
                raise SettingOutOfRange(name, value, low, high)
        if name == "roi" and value is not None and (len(value) != 4 or min(value) < 0):
            raise ValueError(f"roi = {value!r} is not (x, y, width, height) of non-negative pixels")
        if name == "hdr":
            if len(value) > 3:
                raise ValueError(f"hdr holds {len(value)} exposures; a capture takes at most 3")
            limits = {**_HDR_LIMITS, "scan_times": self._hdr_scan_limits}
            for k, exposure in enumerate(value):
                for field, (low, high) in limits.items():
                    if not low <= getattr(exposure, field) <= high:
                        raise SettingOutOfRange(f"hdr[{k}].{field}", getattr(exposure, field), low, high)

    def copy(self: S) -> S:
        """An independent copy (``dataclasses.replace(settings, field=...)`` changes fields too)."""
        return _copy.copy(self)

    def to_options(self) -> Any:
        """The SDK's capture options record holding these settings."""
        options = self._options_type()
        for field in dataclasses.fields(self):  # type: ignore[arg-type]
            value = getattr(self, field.name)
            if field.name in self._enums:
                enum, table = self._enums[field.name]
                setattr(options, field.name, enum(table[value]))
            elif field.name == "roi":
                options.roi = PyOndo.ROI(*(value or (0, 0, 0, 0)))
            elif field.name == "hdr":
                options.hdr_exposure_times = len(value)
                for k, exposure in enumerate(value):
                    _set_hdr_slot(options, k, exposure)
            else:
                setattr(options, field.name, value)
        return options

    @classmethod
    def from_options(cls: Type[S], options: Any) -> S:
        """The settings an SDK capture options record holds."""
        values: Dict[str, Any] = {}
        for field in dataclasses.fields(cls):  # type: ignore[arg-type]
            if field.name in cls._enums:
                values[field.name] = _name_of(cls._enums[field.name][1], getattr(options, field.name).value, field.name)
            elif field.name == "roi":
                roi = options.roi
                values["roi"] = None if roi.width == 0 and roi.height == 0 else (roi.x, roi.y, roi.width, roi.height)
            elif field.name == "hdr":
                values["hdr"] = tuple(
                    HdrExposure(options.GetHDRExposureTimeContent(k), options.GetHDRGainContent(k),
                                options.GetHDRScanTimesContent(k), options.GetHDRProjectorBrightnessContent(k))
                    for k in range(options.hdr_exposure_times))
            else:
                values[field.name] = getattr(options, field.name)
        return cls(**values)

    def to_dict(self) -> Dict[str, Any]:
        """Plain values (numbers, strings, lists, dicts): ready for JSON."""
        values = dataclasses.asdict(self)  # type: ignore[call-overload]
        values["roi"] = list(self.roi) if self.roi is not None else None
        return dict(values)

    @classmethod
    def from_dict(cls: Type[S], values: Mapping[str, Any]) -> S:
        """Settings from ``to_dict``'s form; fields left out keep their defaults, unknown ones raise."""
        names = {field.name for field in dataclasses.fields(cls)}  # type: ignore[arg-type]
        unknown = set(values) - names
        if unknown:
            raise ValueError(f"unknown settings: {', '.join(sorted(unknown))}")
        given = dict(values)
        if given.get("roi") is not None:
            given["roi"] = tuple(given["roi"])
        if "hdr" in given:
            given["hdr"] = tuple(HdrExposure(**h) if isinstance(h, Mapping) else h for h in given["hdr"])
        return cls(**given)


_HDR_SLOT_FIELDS = [("exposure_time_ms", "HDRExposureTimeContent"), ("gain_db", "HDRGainContent"),
                    ("scan_times", "HDRScanTimesContent"), ("projector_brightness", "HDRProjectorBrightnessContent")]


def _set_hdr_slot(options: Any, slot: int, exposure: HdrExposure) -> None:
    for field, name in _HDR_SLOT_FIELDS:
        value = getattr(exposure, field)
        # A slot's default may lie outside what its setter takes (one scan where X1 sets 2 to
        # 4): a value the slot holds already needs no setting.
        if getattr(options, f"Get{name}")(slot) != value and not getattr(options, f"Set{name}")(slot, value):
            raise SettingOutOfRange(f"hdr[{slot}].{field}", value, "the", "record's range")


def _enum_table(**fields: Tuple[Any, Mapping[str, int]]) -> Dict[str, Tuple[Any, Mapping[str, int]]]:
    return dict(fields)


@dataclasses.dataclass(eq=True)
class Settings(_CaptureSettings):
    """How a single camera captures (the fields of ``X1_CaptureOptions``, with the SDK's defaults).

    Enumerations are lower-case names (``capture_mode="robust"``), ``roi`` is
    ``(x, y, width, height)`` or None for the whole sensor, ``hdr`` the exposures of an HDR
    capture (none: one exposure from the fields here). Times are milliseconds, distances
    millimetres. Assigning a value outside a field's range raises SettingOutOfRange."""

    _options_type: ClassVar[Any] = PyOndo.X1_CaptureOptions
    _enums: ClassVar[Dict[str, Tuple[Any, Mapping[str, int]]]] = _enum_table(
        capture_mode=(PyOndo.CaptureMode, CAPTURE_MODES), smoothness=(PyOndo.SmoothnessLevel, SMOOTHNESS))
    _limits: ClassVar[Dict[str, Tuple[float, float]]] = {
        **_COMMON_LIMITS, "scan_times": (1, 4), "filter_range": (0, 16), "phase_filter_range": (0, 90)}
    _hdr_scan_limits: ClassVar[Tuple[int, int]] = (1, 4)

    exposure_time_2d: int = 11
    exposure_time_3d: int = 11
    gain_2d: float = 0.0
    gain_3d: float = 0.0
    gamma_2d: float = 1.0
    gamma_3d: float = 1.0
    projector_brightness: int = 240
    capture_mode: str = "normal"
    scan_times: int = 1
    hdr: Tuple[HdrExposure, ...] = ()
    roi: Optional[Roi] = None
    enable_2d_in_capture: bool = True
    use_projector_capturing_2d_image: bool = True
    transform_to_camera: bool = True
    calc_normal: bool = False
    calc_normal_radius: int = 5
    light_contrast_threshold: int = 3
    confidence_threshold: float = 0.0
    truncate_z_min: float = -9999.0
    truncate_z_max: float = 9999.0
    filter_range: int = 0
    phase_filter_range: int = 0
    reflection_filter_threshold: int = 0
    use_auto_noise_removal: bool = True
    noise_removal_distance: float = 0.0
    noise_removal_point_number: int = 40
    smoothness: str = "off"
    smooth_sigma: float = 1.75
    use_auto_bilateral_filter: bool = True
    bilateral_filter_kernal_size: int = 0
    bilateral_filter_depth_sigma: float = 0.0
    bilateral_filter_space_sigma: float = 0.0
    downsample_distance: float = 0.0


@dataclasses.dataclass(eq=True)
class StereoSettings(_CaptureSettings):
    """How both cameras capture (the fields of ``X2_CaptureOptions``, with the SDK's defaults).

    As Settings; ``transform_to_camera`` names the camera whose frame the points are in
    (``"left"``, ``"right"`` or ``"extra"``), ``projector_color`` the projector's light."""

    _options_type: ClassVar[Any] = PyOndo.X2_CaptureOptions
    _enums: ClassVar[Dict[str, Tuple[Any, Mapping[str, int]]]] = _enum_table(
        capture_mode=(PyOndo.CaptureMode, CAPTURE_MODES), smoothness=(PyOndo.SmoothnessLevel, SMOOTHNESS),
        projector_color=(PyOndo.ProjectorColor, PROJECTOR_COLOURS), transform_to_camera=(PyOndo.CameraID, CAMERA_BITS),
        trigger_mode=(PyOndo.TriggerMode, TRIGGER_MODES))
    _limits: ClassVar[Dict[str, Tuple[float, float]]] = {
        **_COMMON_LIMITS, "scan_times": (1, 8), "edge_noise_reduction_threshold": (0, 16),
        "line_scanner_confidence": (0.0, 1.0), "line_scanner_laser_position": (0, 65535)}
    _hdr_scan_limits: ClassVar[Tuple[int, int]] = (1, 8)

    exposure_time_2d: int = 11
    exposure_time_3d: int = 11
    gain_2d: float = 0.0
    gain_3d: float = 0.0
    gamma_2d: float = 1.0
    gamma_3d: float = 1.0
    projector_brightness: int = 240
    projector_color: str = "blue"
    capture_mode: str = "normal"
    scan_times: int = 1
    hdr: Tuple[HdrExposure, ...] = ()
    roi: Optional[Roi] = None
    enable_2d_in_capture: bool = True
    use_projector_capturing_2d_image: bool = True
    transform_to_camera: str = "left"
    correspond2d: bool = False
    calc_normal: bool = False
    calc_normal_radius: int = 5
    light_contrast_threshold: int = 3
    confidence_threshold: float = 0.0
    truncate_z_min: float = -29999.0
    truncate_z_max: float = 29999.0
    edge_noise_reduction_threshold: int = 2
    reflection_filter_threshold: int = 0
    use_auto_noise_removal: bool = True
    noise_removal_distance: float = 0.0
    noise_removal_point_number: int = 40
    smoothness: str = "off"
    smooth_sigma: float = 1.75
    use_auto_bilateral_filter: bool = True
    bilateral_filter_kernal_size: int = 0
    bilateral_filter_depth_sigma: float = 0.0
    bilateral_filter_space_sigma: float = 0.0
    downsample_distance: float = 0.0
    pointcloud_completion: bool = False
    line_scanner_scan_time_ms: int = 1000
    line_scanner_exposure_time_us: int = 300
    line_scanner_min_distance: int = 0
    line_scanner_max_distance: int = 0
    line_scanner_laser_position: int = 32768
    line_scanner_brightness_threshold: int = 5
    line_scanner_confidence: float = 0.72
    trigger_mode: str = "software"
    encoder_trigger_interval: int = 8
    fixed_rate: float = 1.0
    auto_set_fixed_rate: bool = True
    enable_transfer_control: bool = False
