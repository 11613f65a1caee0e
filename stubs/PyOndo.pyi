"""Python bindings of the Ondo structured-light 3D camera SDK.

Failures are status results, never exceptions: a call returns ``False`` (or a tuple whose
first element is the status) and :func:`GetLastError` / :func:`GetLastErrorMessage` say
why. Objects hold copies of SDK handles; SDK resources end only through the explicit
``Destroy`` calls. Points and depths are in millimetres unless a unit says otherwise.
Paths are ``str`` (or ``bytes``); pass ``str(path)`` for a :class:`pathlib.Path`.

Every enumeration ``E`` works alike: members are class attributes (most also copied into
the module), ``E(value)`` makes one from an integer, ``member.value`` and ``int(member)``
give the integer, ``member.name`` the name of the first member with that value, and a
member compares equal to its integer. Enumeration parameters take members, not integers.
"""

from typing import ClassVar, overload

import numpy as np
import numpy.typing as npt
from typing_extensions import Self

# --- Version and last error ------------------------------------------------------------

def GetVersion() -> str | None:
    """The SDK's version text; ``None`` when the SDK gives none."""

def GetLastError() -> int:
    """Code of the calling thread's last failure (0 before any). Success does not clear it.

    Codes of the virtual SDK: 1 not implemented, 2 SDK not started, 3 invalid handle (empty,
    stale or destroyed), 4 invalid argument, 5 wrong state (for example a camera that is not
    open), 6 busy (opened by another handle), 7 not supported by the device, 8 file (missing,
    unreadable, malformed, or a failed write), 9 device unplugged or not answering, 10 out of
    memory, 11 invalid virtual-device configuration, 12 internal failure, 100 a fault
    injected with ``ondo_virtual.inject_fault``."""

def GetLastErrorMessage() -> str:
    """What the calling thread's last failure was, for example ``camera is not open``."""

class _BindingType(type):
    # pybind11's metaclass of every class here.
    ...

# --- Records -----------------------------------------------------------------------------

class Size(metaclass=_BindingType):
    """A size in pixels: ``width`` columns by ``height`` rows."""

    width: int
    height: int
    cols: int
    """The same field as ``width``."""
    rows: int
    """The same field as ``height``."""
    @overload
    def __init__(self) -> None:
        """0 x 0."""
    @overload
    def __init__(self, width: int, height: int, /) -> None: ...

class ROI(metaclass=_BindingType):
    """A region of interest in pixels: top-left corner (``x``, ``y``) and extent.

    A region of all zeros means the whole sensor to every camera call."""

    x: int
    y: int
    width: int
    height: int
    @overload
    def __init__(self) -> None:
        """All four fields 0."""
    @overload
    def __init__(self, x: int, y: int, width: int, height: int, /) -> None: ...

class ROIRange(metaclass=_BindingType):
    """The regions a camera accepts (filled by ``X1.GetRoiRange``): the step of each value
    and the smallest and largest width and height, in pixels."""

    x_step: int
    y_step: int
    width_step: int
    height_step: int
    width_min: int
    height_min: int
    width_max: int
    height_max: int
    def __init__(self) -> None:
        """All eight fields 0."""

# --- Enumerations ------------------------------------------------------------------------

class _Enum(metaclass=_BindingType):
    # The protocol every enumeration shares; members compare equal to their integers.
    __members__: ClassVar[dict[str, Self]]
    def __init__(self, value: int) -> None:
        """Any 32-bit integer, also one that names no member."""
    @property
    def value(self) -> int:
        """The integer."""
    @property
    def name(self) -> str:
        """Name of the first member with this value, or ``???``."""
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...

class CameraID(_Enum):
    """The cameras of a device, as bits: numbered (``CameraID_0`` ...) or by role."""

    CameraID_NONE: ClassVar[CameraID]
    CameraID_0: ClassVar[CameraID]
    CameraID_1: ClassVar[CameraID]
    CameraID_2: ClassVar[CameraID]
    CameraID_3: ClassVar[CameraID]
    CameraID_Left: ClassVar[CameraID]
    """Same value as ``CameraID_0``."""
    CameraID_Right: ClassVar[CameraID]
    """Same value as ``CameraID_1``."""
    CameraID_Both: ClassVar[CameraID]
    """Left and right together."""
    CameraID_Extra: ClassVar[CameraID]
    """The colour camera, where a device has one; same value as ``CameraID_2``."""

class PortType(_Enum):
    """How a device is connected."""

    PortType_NONE: ClassVar[PortType]
    PortType_USB: ClassVar[PortType]
    PortType_GIGE: ClassVar[PortType]

class CameraTempSelector(_Enum):
    """Which temperature ``X1.GetCameraTemperature`` reads."""

    CameraTempSelector_Camera: ClassVar[CameraTempSelector]
    CameraTempSelector_CoreBoard: ClassVar[CameraTempSelector]
    CameraTempSelector_FpgaCore: ClassVar[CameraTempSelector]
    CameraTempSelector_Framegrabberboard: ClassVar[CameraTempSelector]
    CameraTempSelector_Sensor: ClassVar[CameraTempSelector]
    CameraTempSelector_SensorBoard: ClassVar[CameraTempSelector]

class ProjectorColor(_Enum):
    """Projector colours, as bits."""

    ProjectorColor_None: ClassVar[ProjectorColor]
    ProjectorColor_Red: ClassVar[ProjectorColor]
    ProjectorColor_Green: ClassVar[ProjectorColor]
    ProjectorColor_Blue: ClassVar[ProjectorColor]
    ProjectorColor_White: ClassVar[ProjectorColor]

class BalanceSelector(_Enum):
    """The colour channel of a white-balance ratio."""

    BalanceSelector_None: ClassVar[BalanceSelector]
    BalanceSelector_Red: ClassVar[BalanceSelector]
    BalanceSelector_Green: ClassVar[BalanceSelector]
    BalanceSelector_Blue: ClassVar[BalanceSelector]

class NetworkType(_Enum):
    """How a GigE part gets its address."""

    NetworkType_DHCP: ClassVar[NetworkType]
    NetworkType_STATIC: ClassVar[NetworkType]

class NetworkDevice(_Enum):
    """The part of a device whose network settings are meant."""

    NetworkDevice_LightMachine: ClassVar[NetworkDevice]
    """The projector."""
    NetworkDevice_LeftCamera: ClassVar[NetworkDevice]
    NetworkDevice_RightCamera: ClassVar[NetworkDevice]
    NetworkDevice_ExtraCamera: ClassVar[NetworkDevice]

class X1CustomTransformCoordinate(_Enum):
    """The frame an X1 custom transformation starts from."""

    CoordinateSelect_Disabled: ClassVar[X1CustomTransformCoordinate]
    CoordinateSelect_Camera: ClassVar[X1CustomTransformCoordinate]
    CoordinateSelect_CaliBoard: ClassVar[X1CustomTransformCoordinate]

class X2CustomTransformCoordinate(_Enum):
    """The frame an X2 custom transformation starts from."""

    CoordinateSelect_Disabled: ClassVar[X2CustomTransformCoordinate]
    CoordinateSelect_CameraLeft: ClassVar[X2CustomTransformCoordinate]
    CoordinateSelect_CameraRight: ClassVar[X2CustomTransformCoordinate]
    CoordinateSelect_CaliBoard: ClassVar[X2CustomTransformCoordinate]
    CoordinateSelect_CameraExtra: ClassVar[X2CustomTransformCoordinate]

class SystemListDeviceTypeEnum(_Enum):
    """Which devices :func:`SystemListDevices` lists."""

    USB: ClassVar[SystemListDeviceTypeEnum]
    GigE: ClassVar[SystemListDeviceTypeEnum]
    All: ClassVar[SystemListDeviceTypeEnum]

class PointMapUnitEnum(_Enum):
    """The unit of coordinates in a file."""

    Meter: ClassVar[PointMapUnitEnum]
    Millimeter: ClassVar[PointMapUnitEnum]

class ImageTypeEnum(_Enum):
    """Pixel formats; ``getattr(ImageTypeEnum, "None")`` is the empty one."""

    Mono8: ClassVar[ImageTypeEnum]
    RGB8: ClassVar[ImageTypeEnum]
    BGR8: ClassVar[ImageTypeEnum]

class ProtectiveCoverStatus(_Enum):
    """The state of a protective cover; its members are not copied into the module."""

    ProtectiveCoverStatus_Unknown: ClassVar[ProtectiveCoverStatus]
    ProtectiveCoverStatus_Closed: ClassVar[ProtectiveCoverStatus]
    ProtectiveCoverStatus_Closing: ClassVar[ProtectiveCoverStatus]
    ProtectiveCoverStatus_Open: ClassVar[ProtectiveCoverStatus]
    ProtectiveCoverStatus_Opening: ClassVar[ProtectiveCoverStatus]

class PointMapTypeEnum(_Enum):
    """What a point map holds; ``getattr(PointMapTypeEnum, "None")`` is the empty kind."""

    PointsOnly: ClassVar[PointMapTypeEnum]
    PointsNormals: ClassVar[PointMapTypeEnum]

class SmoothnessLevel(_Enum):
    """Strength of the surface smoothing of a capture."""

    SmoothnessLevel_Off: ClassVar[SmoothnessLevel]
    SmoothnessLevel_Weak: ClassVar[SmoothnessLevel]
    SmoothnessLevel_Normal: ClassVar[SmoothnessLevel]
    SmoothnessLevel_Strong: ClassVar[SmoothnessLevel]

class CaptureMode(_Enum):
    """Capture modes, as bits (combine them on the integers: ``CaptureMode(a.value | b.value)``)."""

    CaptureMode_Fast: ClassVar[CaptureMode]
    CaptureMode_Normal: ClassVar[CaptureMode]
    CaptureMode_Ultra: ClassVar[CaptureMode]
    CaptureMode_Robust: ClassVar[CaptureMode]
    CaptureMode_AntiInterReflection: ClassVar[CaptureMode]
    CaptureMode_SwingLineScan: ClassVar[CaptureMode]
    CaptureMode_FixedLineScan: ClassVar[CaptureMode]
    CaptureMode_LineArrayShift: ClassVar[CaptureMode]

class TriggerMode(_Enum):
    """What starts a capture."""

    TriggerMode_SoftWare: ClassVar[TriggerMode]
    TriggerMode_HardWare: ClassVar[TriggerMode]
    TriggerMode_FixedRate: ClassVar[TriggerMode]

# --- Devices -----------------------------------------------------------------------------

class DeviceInfo(metaclass=_BindingType):
    """What a device is (from ``Device.GetDeviceInfo``); read-only, not constructible."""

    @property
    def name(self) -> str:
        """Model name."""
    @property
    def sn(self) -> str:
        """Serial number, as :func:`SystemFindDevice` takes it."""
    @property
    def factroydate(self) -> str:
        """Date of manufacture."""
    @property
    def port(self) -> str:
        """Connection, for example ``USB3.0``."""
    @property
    def type(self) -> PortType: ...
    @property
    def cameraid(self) -> CameraID:
        """The cameras the device has, as bits."""
    @property
    def boardmodel(self) -> int: ...
    @property
    def support_x2(self) -> bool:
        """Whether the device captures with both cameras (X2)."""
    @property
    def support_color(self) -> ProjectorColor:
        """The projector's colours, as bits."""
    @property
    def workingdist_near_mm(self) -> int:
        """Nearest working distance, millimetres."""
    @property
    def workingdist_far_mm(self) -> int:
        """Farthest working distance, millimetres."""
    @property
    def support_x1(self) -> bool:
        """Whether the device captures with one camera (X1)."""
    @property
    def support_capture_mode(self) -> CaptureMode:
        """The capture modes it supports, as bits."""
    @property
    def support_protective_cover(self) -> bool: ...
    @property
    def support_extra(self) -> bool:
        """Whether the device has an extra (colour) camera."""

class Device(metaclass=_BindingType):
    """A connected device, from :func:`SystemListDevices` or :func:`SystemFindDevice`.

    Not constructible. Every copy names the same device; ``Device.Destroy`` releases it."""

    @staticmethod
    def Destroy(device: Device, /) -> None:
        """Release the device handle: it and its copies become invalid."""
    def IsValid(self) -> bool:
        """Whether the handle names a live device (False once unplugged or destroyed)."""
    def Print(self) -> None:
        """Print a readable summary on standard output."""
    def GetDeviceInfo(self) -> tuple[bool, DeviceInfo]:
        """(status, information); the information is meaningful only when status is True."""
    def IsFirmwareMatch(self) -> bool:
        """Whether the device's firmware suits this SDK."""
    def SetNetworkConfig(
        self, part: NetworkDevice, type: NetworkType, address: str | bytes, netmask: str | bytes,
        gateway: str | bytes, /,
    ) -> bool:
        """Set one part's network settings; dotted quads (ignored for DHCP). True on success."""
    def GetNetworkConfig(self, part: NetworkDevice, /) -> tuple[NetworkType, bytes, bytes, bytes, int]:
        """(type, address, netmask, gateway, prefix length) of one part; no status."""
    def AutoConfigureNetwork(self) -> int:
        """Give every GigE part an address in one subnet: the number configured, or a
        negative error code."""

def SystemListDeviceTypeToString(filter: SystemListDeviceTypeEnum, /) -> str | None:
    """The filter's name."""

def SystemListDevices(filter: SystemListDeviceTypeEnum, /) -> tuple[int, list[Device]]:
    """(status, devices): status 0 on success, else an error code. At most 16 handles are
    read; further entries of a longer list are empty handles."""

# --- Images ------------------------------------------------------------------------------

def ImageTypeToString(type: ImageTypeEnum, /) -> str | None:
    """The pixel format's name."""

def ImageTypeGetPixelSize(type: ImageTypeEnum, /) -> int:
    """Bytes per pixel: 0, 1, 3 or 3."""

def ImageCreate(type: ImageTypeEnum, size: Size, /) -> Image:
    """A new image of zeroed pixels, yours to destroy; invalid for a bad type or size."""

def ImageDestroy(img: Image, no_reuse: bool = True) -> None:
    """Destroy the image

    With ``no_reuse=False`` its buffer may serve a later image of the same type and size.
    Raises BufferError, destroying nothing, while numpy views of it are alive."""

class Image(metaclass=_BindingType):
    """An image: rows of 8-bit pixels (1 or 3 samples). ``numpy.asarray(image)`` views the
    pixels in place as (height, width) or (height, width, 3) uint8, writable."""

    def __init__(self) -> None:
        """The empty handle (not valid)."""
    @staticmethod
    def CreateFromFile(path: str | bytes, /) -> Image:
        """Load a PNG or BMP: a new image, yours to destroy; invalid when it cannot be read
        (the last error names why)."""
    @staticmethod
    def Destroy(image: Image, /) -> None:
        """Destroy the image; raises BufferError, destroying nothing, while views are alive."""
    def IsValid(self) -> bool: ...
    def GetSize(self) -> Size:
        """Pixels; 0 x 0 for an invalid handle."""
    def SaveImage(self, path: str | bytes, /) -> bool:
        """Write a .png or .bmp file; True on success."""
    def GetType(self) -> ImageTypeEnum: ...
    def Clone(self) -> Image:
        """A copy with its own pixels, yours to destroy."""
    def __buffer__(self, flags: int, /) -> memoryview: ...

# --- Depth, confidence and correspondence maps -------------------------------------------
# A map with a zero extent (an empty handle reads 0 x 0) keeps its view's dimensions and
# float64 format, with no values.

class DepthMap(metaclass=_BindingType):
    """Depth per pixel along the camera's z axis, millimetres, NaN where nothing was
    measured. ``numpy.asarray(depth_map)`` views it in place as (height, width) float64."""

    def __init__(self) -> None:
        """The empty handle (not valid)."""
    def IsValid(self) -> bool: ...
    def GetSize(self) -> Size: ...
    def SaveDepthMap(self, path: str | bytes, colour_mapped: bool, /) -> bool:
        """Write a .png: 16-bit depth in 0.1 mm steps (0 = none), or with ``colour_mapped``
        an 8-bit picture for people (near red, far blue, black = none). True on success."""
    def __buffer__(self, flags: int, /) -> memoryview: ...

class ConfidenceMap(metaclass=_BindingType):
    """Confidence per pixel, 0 (nothing measured) to 1; viewed as (height, width) float64."""

    def __init__(self) -> None:
        """The empty handle (not valid)."""
    def IsValid(self) -> bool: ...
    def GetSize(self) -> Size: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

class CorrespondMap(metaclass=_BindingType):
    """For each left-camera pixel, the (x, y) of the matching right-camera pixel, NaN where
    there is none; viewed as (height, width, 2) float64."""

    def __init__(self) -> None:
        """The empty handle (not valid)."""
    def IsValid(self) -> bool: ...
    def GetSize(self) -> Size: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

# --- Point maps --------------------------------------------------------------------------

def PointMapTypeToString(type: PointMapTypeEnum, /) -> str | None:
    """The kind's name."""

def PointMapCreate(type: PointMapTypeEnum, size: Size, /) -> PointMap:
    """A new point map of NaN points (and normals), yours to destroy."""

def PointMapDestroy(point_map: PointMap, /) -> None:
    """Destroy the point map; raises BufferError, destroying nothing, while views are alive."""

class PointMap(metaclass=_BindingType):
    """Organised 3D points, one per pixel, millimetres, NaN where none.
    ``numpy.asarray(point_map)`` views them in place as (height, width, 3) float64, also
    when an extent is 0 (a line scan before its first profile is (0, width, 3))."""

    def __init__(self) -> None:
        """The empty handle (not valid)."""
    @staticmethod
    def CreateFromFile(path: str | bytes, size: Size, unit: PointMapUnitEnum, /) -> PointMap:
        """Load an organised PLY or PCD whose organisation is ``size`` and whose coordinates
        are in ``unit``: a new point map, yours to destroy; invalid when it cannot be read."""
    @staticmethod
    def Destroy(point_map: PointMap, /) -> None:
        """Destroy the point map; raises BufferError, destroying nothing, while views are alive."""
    def IsValid(self) -> bool: ...
    def GetSize(self) -> Size: ...
    def Clone(self) -> PointMap:
        """A copy with its own points (and normals), yours to destroy."""
    def GetNormalDataPtr(self) -> NormalData:
        """The normals (unit vectors, same layout as the points), when the map has them."""
    def Save(self, filename: str | bytes, unit: PointMapUnitEnum = ..., isBinary: bool = True) -> bool:
        """Write a .ply (binary or ASCII) or .pcd, organised, in ``unit``; True on success."""
    def SaveWithImage(
        self, filename: str | bytes, image: Image, unit: PointMapUnitEnum = ..., isBinary: bool = True
    ) -> bool:
        """As ``Save``, with each point coloured from the image of the same size. False, with
        the last error, for an image of another size or an empty or destroyed one."""
    def GetTimestamp(self) -> int:
        """When the points were captured (the SDK's clock)."""
    def SetTimestamp(self, timestamp: int, /) -> bool: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

class NormalData(metaclass=_BindingType):
    """The normals of a point map as (height, width, 3) float64, viewed in place; empty once
    the point map is gone or has lost those normals (a 0 x 0 or (0, width) size keeps the
    layout, with no values)."""

    def __init__(self) -> None:
        """Without normals."""
    def IsValid(self) -> bool:
        """Whether the point map had normals when this was taken."""
    def GetSize(self) -> Size: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

# --- Meshes ------------------------------------------------------------------------------

class Mesh(metaclass=_BindingType):
    """Triangles built from organised points (two per grid cell of four valid points).
    Has no buffer view."""

    def __init__(self) -> None:
        """The empty handle (not valid)."""
    @staticmethod
    def CreateFromPointMapData(size: Size, points: npt.ArrayLike, max_edge_mm: float, /) -> Mesh:
        """Mesh (height, width, 3) float64 points, millimetres, dropping triangles with an edge
        longer than ``max_edge_mm``: a new mesh, yours to destroy. Raises ValueError when the
        array's shape is not the size's."""
    @staticmethod
    def CreateFromPointMap(point_map: PointMap, max_edge_mm: float, /) -> Mesh:
        """As ``CreateFromPointMapData``, from a point map (its normals are kept)."""
    @staticmethod
    def Destroy(mesh: Mesh, /) -> None: ...
    def IsValid(self) -> bool: ...
    def GetSize(self) -> Size:
        """``width`` is the number of vertices, ``height`` the number of triangles."""
    def Clone(self) -> Mesh:
        """A copy, yours to destroy."""
    def Save(self, path: str | bytes, unit: PointMapUnitEnum, /) -> bool:
        """Write a binary .ply, .obj or binary .stl in ``unit``; True on success."""

# --- System ------------------------------------------------------------------------------

def SystemInit() -> bool:
    """Initialize system."""

def SystemIsInited() -> bool:
    """System Is Inited?"""

def SystemShutdown() -> None:
    """Shut down the system.

    Closes every camera and invalidates device and camera handles; data you made or cloned
    stays valid."""

def SystemFindDevice(serialNumber: str | bytes) -> Device:
    """Find the device with serial number.

    An invalid handle when there is none (test with ``IsValid``)."""

# --- X1 capture options ------------------------------------------------------------------

class X1_CaptureOptions(metaclass=_BindingType):
    """How an X1 captures; a new record holds the SDK's defaults. The camera reads a copy:
    passing options never changes them. Times are milliseconds, distances millimetres."""

    def __init__(self) -> None: ...
    calc_normal: bool
    """Compute normals (see ``PointMap.GetNormalDataPtr``)."""
    calc_normal_radius: int
    """Neighbourhood radius of a normal, pixels (0 or more)."""
    light_contrast_threshold: int
    """Least fringe contrast a pixel needs to be measured: 8-bit levels between the lit and
    the unlit fringe image, after ``gamma_3d`` (half this in ``CaptureMode_Robust``); 0 to 255."""
    transform_to_camera: bool
    """Points in the camera frame (True) or the device frame."""
    filter_range: int
    """Edge filter, pixels (0: off, up to 16): points within this many pixels (a square
    neighbourhood) of a depth jump or of a pixel without data go, where mixed pixels live."""
    use_auto_noise_removal: bool
    """Remove isolated points with automatic thresholds."""
    noise_removal_distance: float
    """Neighbour distance of the noise removal, millimetres (0: automatic)."""
    noise_removal_point_number: int
    """Neighbours a point needs to be kept by the noise removal."""
    phase_filter_range: int
    """Slope filter, degrees (0: off, up to 90): points whose surface turns more than
    90 minus this from facing the camera go (30 keeps surfaces up to 60 degrees)."""
    projector_brightness: int
    """Projector light, 1 to 240 (full); the fringe contrast grows with it."""
    exposure_time_2d: int
    """Milliseconds (``X1.GetExposureTimeRange``); the image's brightness grows in proportion."""
    exposure_time_3d: int
    """Milliseconds of the fringe images (``X1.GetExposureTimeRange``); more raises the
    contrast until pixels saturate, and saturated pixels are not measured."""
    gain_2d: float
    """Decibels (``X1.GetGainRange``); amplifies the image and its noise alike."""
    gain_3d: float
    """Decibels of the fringe images (``X1.GetGainRange``)."""
    gamma_2d: float
    """Gamma of the 2D image (``X1.GetGammaRange``; 1: linear): a level becomes
    ``255 * (level / 255) ** (1 / gamma)``, so above 1 dark parts brighten."""
    gamma_3d: float
    """Gamma of the fringe images (``X1.GetGammaRange``; 1: linear), applied before the
    contrast is measured: above 1 dark surfaces gain contrast and bright ones lose it."""
    hdr_exposure_times: int
    """Number of HDR exposures, up to 3 (0 or 1: one exposure, from the fields above); their
    settings are the HDR slots 0 to 2, and each pixel takes the unsaturated one with the best
    contrast."""
    use_projector_capturing_2d_image: bool
    """Light the 2D image with the projector."""
    smoothness: SmoothnessLevel
    """Edge-preserving Gaussian smoothing of the depth (``SmoothnessLevel_Off``: none); its
    width is ``smooth_sigma`` times 0.5, 1 or 1.5 for weak, normal and strong, and depths more
    than 5 mm apart are not mixed."""
    downsample_distance: float
    """Grid of the downsampling, millimetres (0: off)."""
    scan_times: int
    """Scans averaged per capture, 1 to 4; the depth noise falls with their square root."""
    truncate_z_min: float
    """Nearest depth kept, millimetres."""
    truncate_z_max: float
    """Farthest depth kept, millimetres."""
    use_auto_bilateral_filter: bool
    """A 3 x 3 bilateral depth filter whose depth sigma follows the noise expected at
    each depth; when on, the ``bilateral_filter_*`` fields are not used."""
    bilateral_filter_kernal_size: int
    """Window of the bilateral depth filter, pixels (0: off)."""
    bilateral_filter_depth_sigma: float
    """Millimetres."""
    bilateral_filter_space_sigma: float
    """Pixels."""
    reflection_filter_threshold: int
    """Reflection filter, percent (0: off, up to 100): a point goes when more than
    100 minus this percent of its light is a mirror reflection of the projector, which reads
    deep; higher removes more."""
    smooth_sigma: float
    """Width of the ``smoothness`` filter at ``SmoothnessLevel_Normal``, pixels (0.1 to 10)."""
    enable_2d_in_capture: bool
    """Capture the 2D image with the 3D data."""
    def GetHDRExposureTimeContent(self, index: int, /) -> int:
        """HDR slot 0 to 2, milliseconds; -1 for another index."""
    def SetHDRExposureTimeContent(self, index: int, milliseconds: int, /) -> bool:
        """Store 3 to 100 in slot 0 to 2; False (storing nothing) otherwise."""
    def GetHDRGainContent(self, index: int, /) -> float:
        """HDR slot 0 to 2, decibels; -1.0 for another index."""
    def SetHDRGainContent(self, index: int, decibels: float, /) -> bool:
        """Store 0.0 to 20.0 in slot 0 to 2; False (storing nothing) otherwise."""
    def GetHDRScanTimesContent(self, index: int, /) -> int:
        """HDR slot 0 to 2; -1 for another index."""
    def SetHDRScanTimesContent(self, index: int, scans: int, /) -> bool:
        """Store 2 to 4 in slot 0 to 2; False (storing nothing) otherwise."""
    def GetHDRProjectorBrightnessContent(self, index: int, /) -> int:
        """HDR slot 0 to 2; -1 for another index."""
    def SetHDRProjectorBrightnessContent(self, index: int, brightness: int, /) -> bool:
        """Store 1 to 240 in slot 0 to 2; False (storing nothing) otherwise."""
    capture_mode: CaptureMode
    """One of the device's modes (``DeviceInfo.support_capture_mode``): ``CaptureMode_Fast``
    is noisier, ``CaptureMode_Ultra`` quieter, ``CaptureMode_Robust`` measures at half the
    contrast threshold, ``CaptureMode_AntiInterReflection`` reads mirror reflections far less
    deep."""
    confidence_threshold: float
    """Least confidence (0 to 1) a point needs to be kept."""
    roi: ROI
    """Region of the sensor to capture (all zeros: the whole sensor). Reading gives a view
    of the field: ``options.roi.width = 640`` changes the options."""

class X1_CustomTransformOptions(metaclass=_BindingType):
    """An output frame for X1 points: where it starts from and a 4 x 4 matrix (millimetres)."""

    def __init__(self) -> None:
        """Disabled, with the identity matrix."""
    coordinate_select: X1CustomTransformCoordinate
    """What the matrix multiplies: with ``CoordinateSelect_Camera`` the points as
    ``transform_to_camera`` gives them, with ``CoordinateSelect_CaliBoard`` the points in the
    calibration board's frame; ``CoordinateSelect_Disabled`` leaves the points as they are."""
    def SetTransform(self, matrix: npt.ArrayLike, /) -> None:
        """Store the first 16 values in C order: a 4 x 4 matrix row by row. Raises
        ValueError for fewer than 16."""

# --- X1 camera ---------------------------------------------------------------------------

class X1(metaclass=_BindingType):
    """One camera of a device with its projector.

    Capture results (``GetImage``, ``GetDepthMap``, ``GetPointMap``, ``GetConfidenceMap``)
    are the camera's own buffers: the next capture overwrites them in place. ``Clone()`` a
    result to keep it. Closing or destroying the camera leaves its results to you."""

    def __init__(self) -> None:
        """The empty handle (not valid)."""
    @staticmethod
    def Create(device: Device, camid: CameraID = ...) -> X1:
        """A handle for one camera of the device (``CameraID_0``, the left one, by default);
        test ``IsValid``. Opening is ``Open``."""
    @staticmethod
    def Destroy(camera: X1, /) -> None:
        """Release the handle (it becomes the empty one)."""
    def Open(self) -> bool:
        """True once open; False when the device is gone or opened by someone else."""
    def IsOpen(self) -> bool: ...
    def Close(self) -> None: ...
    def IsValid(self) -> bool: ...
    def IsPhysicallyConnected(self) -> bool: ...
    @overload
    def Capture(self, options: X1_CaptureOptions, /) -> bool:
        """Capture 3D data (and the 2D image when enabled) with these options; True on
        success. The interpreter lock is released meanwhile."""
    @overload
    def Capture(self) -> bool:
        """Capture with the camera's current options (its user set's)."""
    @overload
    def Capture2D(self, opts: X1_CaptureOptions = ...) -> bool:
        """Capture the 2D image only, with these options (the defaults when left out)."""
    @overload
    def Capture2D(self) -> bool:  # type: ignore[overload-cannot-match]
        """Registered second, never chosen: the first takes every call without options."""
    def SetBandwidth(self, fraction: float, /) -> bool:
        """GigE only: the share of the link to use, 0 < fraction <= 1."""
    def SetCustomTransformation(self, options: X1_CustomTransformOptions, /) -> bool:
        """The output frame of later captures."""
    def GetCustomTransformation(self) -> tuple[bool, X1_CustomTransformOptions]: ...
    def GetCameraResolution(self) -> tuple[bool, Size]:
        """(status, sensor size in pixels)."""
    def GetProjectorTemperature(self) -> tuple[bool, float]:
        """(status, degrees Celsius)."""
    def GetImage(self) -> Image:
        """The last capture's 2D image (the camera's buffer)."""
    def GetExposureTimeRange(self) -> tuple[bool, int, int]:
        """(status, least, most) exposure time, milliseconds."""
    def GetGainRange(self) -> tuple[bool, float, float]:
        """(status, least, most) gain, decibels."""
    def GetGammaRange(self) -> tuple[bool, float, float]: ...
    def GetCameraTemperature(self, selector: CameraTempSelector, /) -> tuple[bool, float]:
        """(status, degrees Celsius)."""
    def GetDepthMap(self) -> DepthMap:
        """The last capture's depth map (the camera's buffer)."""
    def GetPointMap(self) -> PointMap:
        """The last capture's point map (the camera's buffer)."""
    def GetMesh(self) -> Mesh:
        """A mesh of the last point map."""
    def GetConfidenceMap(self) -> ConfidenceMap:
        """The last capture's confidence map (the camera's buffer)."""
    def SaveEncodedImagesData(self, folder: str | bytes, /) -> bool:
        """Write the last capture's pattern images (PNG) and a manifest.json into a folder."""
    def SetBalanceRatio(self, selector: BalanceSelector, ratio: float, /) -> bool:
        """Colour cameras: the white-balance gain of one channel."""
    def GetBalanceRatio(self, selector: BalanceSelector, /) -> tuple[bool, float]: ...
    def GetBalanceRange(self, selector: BalanceSelector, /) -> tuple[bool, float, float]:
        """(status, least, most) ratio."""
    def AutoWhiteBalance(self, iterations: int, options: X1_CaptureOptions, roi: ROI, /) -> bool:
        """Colour cameras: ``iterations`` rounds (1 to 20) of grey-world balancing, each a 2D
        capture with ``options``, scaling red and blue until their means over ``roi`` match
        green; a monochrome camera refuses it (``Error_NotSupported``)."""
    def GetExtrinsicMatrix(self) -> tuple[bool, list[float]]:
        """(status, 16 values): row-major 4 x 4 from the camera frame to the device frame,
        millimetres; the identity when the SDK writes nothing."""
    def GetIntrinsicParameters(self) -> tuple[bool, list[float], list[float]]:
        """(status, 9 values fx 0 cx / 0 fy cy / 0 0 1 in pixels, 5 distortion values
        k1 k2 p1 p2 k3)."""
    def SaveCaptureOptionParameters(self, options: X1_CaptureOptions, /) -> bool:
        """Store the options in the current user set of the camera."""
    def LoadCaptureOptionParameters(self) -> tuple[bool, X1_CaptureOptions]:
        """(status, the options stored in the current user set)."""
    def GetAutoCaptureSetting(self, opts: X1_CaptureOptions = ..., roi: ROI = ...) -> tuple[bool, X1_CaptureOptions]:
        """(status, a copy of ``opts`` with exposure settings suited to the scene in ``roi``)."""
    def GetAutoHdrCaptureSetting(
        self, opts: X1_CaptureOptions = ..., roi: ROI = ...
    ) -> tuple[bool, X1_CaptureOptions]:
        """(status, a copy of ``opts`` with HDR exposures suited to the scene in ``roi``)."""
    def GetAutoNoiseRemovalSetting(self, options: X1_CaptureOptions, /) -> tuple[bool, X1_CaptureOptions]:
        """(status, a copy of the options with noise-removal settings suited to the scene)."""
    def LoadSettingFromFile(self, path: str | bytes, /) -> bool:
        """Apply a settings file (JSON) whole, or nothing; the last error names a bad field."""
    def SaveSettingToFile(self, path: str | bytes, /) -> bool:
        """Write the camera's settings as JSON."""
    def CheckRoi(self, roi: ROI, /) -> bool:
        """Whether the camera accepts the region (see ``GetRoiRange``)."""
    def AutoAdjustRoi(self, roi: ROI, /) -> ROI:
        """The nearest region the camera accepts."""
    def GetRoiRange(self) -> tuple[bool, ROIRange]: ...
    def OpenProtectiveCover(self) -> bool:
        """Open the cover and wait until it is open."""
    def CloseProtectiveCover(self) -> bool:
        """Close the cover and wait until it is closed."""
    def ResetProtectiveCover(self) -> bool: ...
    def OpenProtectiveCoverAsync(self) -> bool:
        """Start opening the cover; ``GetProtectiveCoverStatus`` tells when it is open."""
    def CloseProtectiveCoverAsync(self) -> bool: ...
    def GetProtectiveCoverStatus(self) -> tuple[bool, ProtectiveCoverStatus]: ...
    def GetAuto2DExposureTime(self, opts: X1_CaptureOptions = ..., roi: ROI = ...) -> tuple[bool, X1_CaptureOptions]:
        """(status, a copy of ``opts`` with a 2D exposure time suited to ``roi``)."""
    def SetCurrentUserSet(self, index: int, /) -> bool:
        """Select user set 0 (read-only defaults) to 3; a parameterless ``Capture`` uses it."""
    def GetCurrentUserSet(self) -> tuple[bool, int]: ...
    def SetUserSetName(self, index: int, name: str | bytes, /) -> bool:
        """Name a writable user set (at most 63 bytes)."""
    def GetUserSetName(self, index: int, /) -> tuple[bool, bytes]:
        """(status, the name's bytes)."""

# --- X2 capture options ------------------------------------------------------------------

class X2_CaptureOptions(metaclass=_BindingType):
    """How an X2 captures and scans; a new record holds the SDK's defaults. The camera reads
    a copy: passing options never changes them. Times are milliseconds unless a name says
    otherwise, distances millimetres."""

    def __init__(self) -> None: ...
    transform_to_camera: CameraID
    """The camera whose frame the points are given in, and whose z the depth map holds (left
    by default; right, or the extra camera where there is one). Any other value fails the
    capture."""
    projector_brightness: int
    """Projector light, 1 to 240 (full); the fringe contrast grows with it."""
    calc_normal: bool
    """Compute normals (see ``PointMap.GetNormalDataPtr``)."""
    calc_normal_radius: int
    """Neighbourhood radius of a normal, pixels (0 or more)."""
    light_contrast_threshold: int
    """Least fringe contrast a pixel needs to be measured, 8-bit levels, as in
    ``X1_CaptureOptions``."""
    edge_noise_reduction_threshold: int
    """Edge filter, pixels (0: off), as ``X1_CaptureOptions.filter_range``: points within this
    many pixels of a depth jump or of a pixel without data go."""
    use_auto_noise_removal: bool
    """Remove isolated points with automatic thresholds."""
    noise_removal_distance: float
    """Neighbour distance of the noise removal, millimetres (0: automatic)."""
    noise_removal_point_number: int
    """Neighbours a point needs to be kept by the noise removal."""
    exposure_time_2d: int
    """Milliseconds (``X2.GetExposureTimeRange``)."""
    exposure_time_3d: int
    """Milliseconds of the fringe images (``X2.GetExposureTimeRange``)."""
    gain_2d: float
    """Decibels."""
    gain_3d: float
    """Decibels."""
    hdr_exposure_times: int
    """Number of HDR exposures (0: no HDR); their settings are the HDR slots 0 to 2."""
    use_projector_capturing_2d_image: bool
    """Light the 2D images with the projector."""
    correspond2d: bool
    """Compute the correspondence map with the capture (``X2.GetCorrespondMap``)."""
    smoothness: SmoothnessLevel
    """Edge-preserving smoothing of the depth, as in ``X1_CaptureOptions``
    (``SmoothnessLevel_Off``: none)."""
    downsample_distance: float
    """Grid of the downsampling, millimetres (0: off)."""
    scan_times: int
    """Scans averaged per capture; the depth noise falls with their square root."""
    use_auto_bilateral_filter: bool
    """The bilateral depth filter with automatic thresholds, as in ``X1_CaptureOptions``;
    when on, the ``bilateral_filter_*`` fields are not used."""
    bilateral_filter_kernal_size: int
    """Window of the bilateral depth filter, pixels (0: off)."""
    bilateral_filter_depth_sigma: float
    """Millimetres."""
    bilateral_filter_space_sigma: float
    """Pixels."""
    line_scanner_scan_time_ms: int
    """How long a fixed line scan lasts."""
    line_scanner_exposure_time_us: int
    """Exposure of one laser profile, microseconds."""
    line_scanner_min_distance: int
    """Nearest distance a profile keeps, millimetres."""
    line_scanner_max_distance: int
    """Farthest distance a profile keeps, millimetres."""
    line_scanner_laser_position: int
    """Where the laser line lies across the image, 0 to 65535."""
    line_scanner_brightness_threshold: int
    """Least brightness of the laser line (8-bit levels)."""
    line_scanner_confidence: float
    """Least confidence (0 to 1) a profile point needs to be kept."""
    reflection_filter_threshold: int
    """Reflection filter, percent (0: off), as in ``X1_CaptureOptions``: higher removes more
    of the points lit by a mirror reflection of the projector."""
    smooth_sigma: float
    """Width of the ``smoothness`` filter at ``SmoothnessLevel_Normal``, pixels."""
    roi: ROI
    """Region of the sensor to capture (all zeros: the whole sensor). Reading gives a view
    of the field: ``options.roi.width = 640`` changes the options."""
    enable_2d_in_capture: bool
    """Capture the 2D images with the 3D data."""
    pointcloud_completion: bool
    truncate_z_min: float
    """Nearest depth kept, millimetres."""
    truncate_z_max: float
    """Farthest depth kept, millimetres."""
    trigger_mode: TriggerMode
    """What starts each profile of a fixed line scan."""
    encoder_trigger_interval: int
    """Hardware trigger: encoder ticks between profiles."""
    fixed_rate: float
    """Fixed-rate trigger: profiles per second."""
    auto_set_fixed_rate: bool
    """Fixed-rate trigger: match the rate to the conveyor."""
    enable_transfer_control: bool
    def GetHDRExposureTimeContent(self, index: int, /) -> int:
        """HDR slot 0 to 2, milliseconds; -1 for another index."""
    def SetHDRExposureTimeContent(self, index: int, milliseconds: int, /) -> bool:
        """Store 3 to 100 in slot 0 to 2; False (storing nothing) otherwise."""
    def GetHDRGainContent(self, index: int, /) -> float:
        """HDR slot 0 to 2, decibels; -1.0 for another index."""
    def SetHDRGainContent(self, index: int, decibels: float, /) -> bool:
        """Store 0.0 to 20.0 in slot 0 to 2; False (storing nothing) otherwise."""
    def GetHDRProjectorBrightnessContent(self, index: int, /) -> int:
        """HDR slot 0 to 2; -1 for another index."""
    def SetHDRProjectorBrightnessContent(self, index: int, brightness: int, /) -> bool:
        """Store 1 to 240 in slot 0 to 2; False (storing nothing) otherwise."""
    def SetHDRScanTimesContent(self, index: int, scans: int, /) -> bool:
        """Store 1 to 8 in slot 0 to 2; False (storing nothing) otherwise."""
    def GetHDRScanTimesContent(self, index: int, /) -> int:
        """HDR slot 0 to 2; -1 for another index."""
    gamma_2d: float
    """Gamma of the 2D images (``X2.GetGammaRange``; 1: linear), as in ``X1_CaptureOptions``."""
    gamma_3d: float
    """Gamma of the fringe images (``X2.GetGammaRange``; 1: linear), as in ``X1_CaptureOptions``."""
    projector_color: ProjectorColor
    """The projector's light; it colours the 2D images, and the fringes are seen through that
    channel of a surface's colour (a red surface under blue light gives little contrast)."""
    capture_mode: CaptureMode
    """One of the device's modes (``DeviceInfo.support_capture_mode``), as in
    ``X1_CaptureOptions``."""
    confidence_threshold: float
    """Least confidence (0 to 1) a point needs to be kept."""

class X2_CustomTransformOptions(metaclass=_BindingType):
    """An output frame for X2 points: where it starts from and a 4 x 4 matrix (millimetres)."""

    def __init__(self) -> None:
        """Disabled, with the identity matrix."""
    coordinate_select: X2CustomTransformCoordinate
    """The frame whose points the matrix multiplies (a camera's or the calibration board's);
    ``CoordinateSelect_Disabled`` leaves the points as they are."""
    def SetTransform(self, matrix: npt.ArrayLike, /) -> None:
        """Store the first 16 values in C order: a 4 x 4 matrix row by row. Raises
        ValueError for fewer than 16."""

# --- X2 camera ---------------------------------------------------------------------------

class X2(metaclass=_BindingType):
    """Both cameras of a device with its projector, addressed by ``CameraID``.

    Capture results are the camera's own buffers: the next capture overwrites them in
    place. ``Clone()`` a result to keep it. Closing or destroying the camera leaves its
    results to you."""

    def __init__(self) -> None:
        """The empty handle (not valid)."""
    @staticmethod
    def Create(device: Device) -> X2:
        """A handle for both cameras of the device; test ``IsValid``. Opening is ``Open``."""
    @staticmethod
    def Destroy(camera: X2, /) -> None:
        """Release the handle (it becomes the empty one)."""
    def Open(self) -> bool:
        """True once open; False when the device is gone or opened by someone else."""
    def IsOpen(self) -> bool: ...
    def Close(self) -> None: ...
    def IsValid(self) -> bool: ...
    def IsPhysicallyConnected(self) -> bool: ...
    @overload
    def Capture(self, options: X2_CaptureOptions, /) -> bool:
        """Capture 3D data (and the 2D images when enabled) with these options; True on
        success. The interpreter lock is released meanwhile."""
    @overload
    def Capture(self) -> bool:
        """Capture with the camera's current options (its user set's)."""
    @overload
    def StartFixedLineScan(self, options: X2_CaptureOptions, /) -> bool:
        """Start a fixed line scan with these options; the device takes profiles meanwhile."""
    @overload
    def StartFixedLineScan(self) -> bool:
        """Start a fixed line scan with the camera's current options."""
    @overload
    def GetFixedLineScanPointMap(self) -> PointMap:
        """The profiles so far as a new point map of the program's, a row per profile."""
    @overload
    def GetFixedLineScanPointMap(self, point_map: PointMap, /) -> bool:
        """Fill the given point map with the profiles so far: in place when its size fits,
        otherwise it is given a new map's handle."""
    def StopFixedLineScan(self) -> bool: ...
    @overload
    def Capture2D(self, cid: CameraID, opts: X2_CaptureOptions = ...) -> bool:
        """Capture one camera's 2D image only, with these options (the defaults when left out)."""
    @overload
    def Capture2D(self, cid: CameraID) -> bool:  # type: ignore[overload-cannot-match]
        """Registered second, never chosen: the first takes every call without options."""
    def SetBandwidth(self, fraction: float, /) -> bool:
        """GigE only: the share of the link to use, 0 < fraction <= 1."""
    def SetCustomTransformation(self, options: X2_CustomTransformOptions, /) -> bool:
        """The output frame of later captures."""
    def GetCustomTransformation(self) -> tuple[bool, X2_CustomTransformOptions]: ...
    def GetCameraResolution(self) -> tuple[bool, Size]:
        """(status, sensor size in pixels)."""
    def GetTimestamp(self) -> tuple[bool, int]:
        """(status, the device clock in microseconds, never negative)."""
    def ResetTimestamp(self) -> bool:
        """Set the device clock to zero."""
    def GetProjectorTemperature(self) -> tuple[bool, float]:
        """(status, degrees Celsius)."""
    def GetImage(self, cid: CameraID, /) -> Image:
        """One camera's image of the last capture (the camera's buffer)."""
    def GetPointMap(self) -> PointMap:
        """The last capture's point map (the camera's buffer)."""
    def GetMesh(self) -> Mesh:
        """A mesh of the last point map."""
    def GetConfidenceMap(self) -> ConfidenceMap:
        """The last capture's confidence map (the camera's buffer)."""
    def GetCorrespondMap(self) -> CorrespondMap:
        """For each left pixel with a point, where the same surface point lies in the right
        image (x, y in pixels, through the right camera's intrinsics and distortion); NaN
        elsewhere. Only after a capture with ``correspond2d``: an invalid map otherwise."""
    def SaveEncodedImagesData(self, folder: str | bytes, /) -> bool:
        """Write the last capture's pattern images into a folder."""
    def GetDepthMap(self) -> DepthMap:
        """The last capture's depth map (the camera's buffer)."""
    def AutoWhiteBalance(self, iterations: int, options: X2_CaptureOptions, roi: ROI, /) -> bool:
        """Colour extra camera: ``iterations`` rounds (1 to 20) of grey-world balancing, each a
        2D capture of the extra camera with ``options``, scaling red and blue until their means
        over ``roi`` of its image match green; a device without a colour extra camera refuses
        it (``Error_NotSupported``)."""
    def GetExtrinsicMatrix(self, cid: CameraID, /) -> tuple[bool, list[float]]:
        """(status, 16 values): row-major 4 x 4 from the camera's frame to the device frame,
        millimetres; all zeros when the SDK writes nothing."""
    def GetIntrinsicParameters(self, cid: CameraID, /) -> tuple[bool, list[float], list[float]]:
        """(status, 9 values fx 0 cx / 0 fy cy / 0 0 1 in pixels, 5 distortion values
        k1 k2 p1 p2 k3)."""
    def GetExposureTimeRange(self) -> tuple[bool, int, int]:
        """(status, least, most) exposure time, milliseconds."""
    def GetGainRange(self) -> tuple[bool, float, float]:
        """(status, least, most) gain, decibels."""
    def GetGammaRange(self) -> tuple[bool, float, float]: ...
    def GetCameraTemperature(self, cid: CameraID, selector: CameraTempSelector, /) -> tuple[bool, float]:
        """(status, degrees Celsius) of one camera."""
    def SaveCaptureOptionParameters(self, options: X2_CaptureOptions, /) -> bool:
        """Store the options in the current user set of the camera."""
    def LoadCaptureOptionParameters(self) -> tuple[bool, X2_CaptureOptions]:
        """(status, the options stored in the current user set)."""
    def GetAutoCaptureSetting(self, opts: X2_CaptureOptions = ..., roi: ROI = ...) -> tuple[bool, X2_CaptureOptions]:
        """(status, a copy of ``opts`` with exposure settings suited to the scene in ``roi``)."""
    def GetAutoHdrCaptureSetting(
        self, opts: X2_CaptureOptions = ..., roi: ROI = ...
    ) -> tuple[bool, X2_CaptureOptions]:
        """(status, a copy of ``opts`` with HDR exposures suited to the scene in ``roi``)."""
    def GetAutoNoiseRemovalSetting(self, options: X2_CaptureOptions, /) -> tuple[bool, X2_CaptureOptions]:
        """(status, a copy of the options with noise-removal settings suited to the scene)."""
    def LoadSettingFromFile(self, path: str | bytes, /) -> bool:
        """Apply a settings file (JSON) whole, or nothing; the last error names a bad field."""
    def SaveSettingToFile(self, path: str | bytes, /) -> bool:
        """Write the camera's settings as JSON."""
    def CheckRoi(self, roi: ROI, /) -> bool:
        """Whether the camera accepts the region (see ``GetRoiRange``)."""
    def AutoAdjustRoi(self, roi: ROI, /) -> ROI:
        """The nearest region the camera accepts."""
    def GetRoiRange(self) -> tuple[bool, ROIRange]: ...
    def OpenProtectiveCover(self) -> bool:
        """Open the cover and wait until it is open."""
    def CloseProtectiveCover(self) -> bool:
        """Close the cover and wait until it is closed."""
    def ResetProtectiveCover(self) -> bool: ...
    def OpenProtectiveCoverAsync(self) -> bool:
        """Start opening the cover; ``GetProtectiveCoverStatus`` tells when it is open."""
    def CloseProtectiveCoverAsync(self) -> bool: ...
    def GetProtectiveCoverStatus(self) -> tuple[bool, ProtectiveCoverStatus]: ...
    def GetAuto2DExposureTime(self, opts: X2_CaptureOptions = ..., roi: ROI = ...) -> tuple[bool, X2_CaptureOptions]:
        """(status, a copy of ``opts`` with a 2D exposure time suited to ``roi``)."""
    def SetCurrentUserSet(self, index: int, /) -> bool:
        """Select a user set; a parameterless ``Capture`` uses it."""
    def GetCurrentUserSet(self) -> tuple[bool, int]: ...
    def SetUserSetName(self, index: int, name: str | bytes, /) -> bool:
        """Name a writable user set (at most 63 bytes)."""
    def GetUserSetName(self, index: int, /) -> tuple[bool, bytes]:
        """(status, the name's bytes)."""

# --- Calibration and marker tools ------------------------------------------------------
# Success reads differently from tool to tool, as each says: 0 (an error code otherwise),
# True, or a count. Error codes are GetLastError's: 3 an empty or destroyed handle, 4 an
# argument or data refused, 5 a call out of order; any tool may also fail with 10 (out of
# memory) or 12 (a failure inside the library).

class Compensator_FixedMarkers(metaclass=_BindingType):
    """Keeps point maps steady against markers fixed in the scene (the coded markers of the
    default family and the concentric markers one camera sees) while the camera warms up
    and its measurements drift."""

    def __init__(self) -> None: ...
    def Initialize(self, point_map: PointMap, image: Image, min_markers: int, /) -> int:
        """Learn where the fixed markers are. ``min_markers`` (3 to 1000) is the fewest this
        capture and each later one must show. Success is a count: the number found (> 0).
        Failure is a negative error code, the previous reference kept: -3 for an empty or
        destroyed image or point map, -4 for a refused ``min_markers``, fewer markers found
        or an image and point map of different sizes. Test ``status > 0``, not ``if status``."""
    def Update(self, point_map: PointMap, image: Image, /) -> tuple[bool, float]:
        """(status, the drift in mm: the markers' RMS distance from where ``Initialize`` saw
        them) of a later capture of the same size; the fit that takes them back is kept for
        ``Apply``. Status True on success; False with the last error for no ``Initialize``
        yet or one that found other markers meanwhile (5), an empty or destroyed input (3),
        or another size or fewer than ``min_markers`` found again (4)."""
    def Apply(self, point_map: PointMap, /) -> tuple[bool, PointMap]:
        """(status, a second object over the same point map, changed in place). Status True on
        success; False with the last error for no ``Update`` yet (5) or an empty or destroyed
        point map (3), the points unchanged."""

def GetExternalCameraExtrinsicMatrix(
    image_1: Image,
    point_map_1: PointMap,
    external_image_1: npt.ArrayLike,
    image_2: Image,
    point_map_2: PointMap,
    external_image_2: npt.ArrayLike,
    image_3: Image,
    point_map_3: PointMap,
    external_image_3: npt.ArrayLike,
    width: int,
    height: int,
    camera_matrix: list[float],
    distortion: list[float],
    /,
) -> tuple[bool, list[float], float]:
    """(status, the 16 values of the 4 x 4 matrix from the point maps' frame to the external
    camera, row by row, the RMS reprojection error in pixels), from the coded markers (12
    sectors, ratios 2 and 3) both cameras see in three captures of a board at three poses.
    Status True on success; False with the last error (the values then meaningless) for an
    empty or destroyed input (3), or an external size out of range (below 8 x 8), a camera
    matrix without positive focal lengths, or fewer than 6 common markers not all on one
    plane (4).
    Each external image needs width x height uint8 values, the camera matrix 9 values and
    the distortion 5; shorter ones raise ValueError."""
def GetExternalCameraPointMap(
    point_map: PointMap,
    width: int,
    height: int,
    camera_matrix: list[float],
    distortion: list[float],
    extrinsic: list[float],
    /,
) -> PointMap:
    """The point map as the external camera sees it: a new width x height map of the points
    in that camera's frame, the nearest in each pixel. No status: on failure the map is
    invalid (test ``IsValid()``) and the last error says why. Needs 9, 5 and 16 values in
    the three lists; shorter ones raise ValueError."""

class CodedCircleMarkerType(metaclass=_BindingType):
    """A coded marker family: a dark disc of radius r0, a light ring to r1 and a code ring to
    r2 of ``N`` sectors."""

    N: int
    r1_to_r0_ratio: float
    r2_to_r0_ratio: float
    def __init__(self) -> None:
        """12 sectors, ratios 2 and 3."""

class CodedCircleMarker(metaclass=_BindingType):
    """A detected coded marker: centre in pixels and its code."""

    x: float
    y: float
    code: int
    def __init__(self) -> None: ...

@overload
def DetectCodedCircleMarker(image: Image, type: CodedCircleMarkerType, /) -> list[CodedCircleMarker]:
    """The whole, readable markers of the family, top to bottom, at most 1000. No status: a
    refused image or family gives an empty list, with the last error set."""
@overload
def DetectCodedCircleMarker(image: npt.ArrayLike, type: CodedCircleMarkerType, /) -> list[CodedCircleMarker]:
    """An array of (height, width), (height, width, 1) or (height, width, 3) uint8 (BGR);
    other shapes (more than three dimensions, 0, 2 or 4 channels) raise ValueError naming
    the shape."""
def DetectConcentricCircleMarker2d(image: Image, /) -> tuple[int, int, list[float]]:
    """(status, count, 2000 values: x, y of each centre, zeros after the count). Status 0 on
    success (test ``status == 0``, not ``if status``); otherwise an error code with the last
    error: 3 for an empty or destroyed image, 4 for one without Mono8, RGB8 or BGR8 pixels."""
def DetectConcentricCircleMarker3d(image: Image, point_map: PointMap, /) -> tuple[int, int, list[float], list[float]]:
    """(status, count, 2000 values of centres in pixels, 3000 of centres in mm); markers
    without valid points around them are left out of both. Status 0 on success; otherwise 3
    for an empty or destroyed image or point map, 4 for an image without pixels or of
    another size than the point map, with the last error."""
# Refused with 4: fewer than 3 common markers, kept ones too near one line (second singular value of their
# centred centres < 0.2 of the first) or an RMS residual > 0.5 mm after outliers are dropped.
def GetTwoCameraTransformByCodedCircleMarker(
    point_map_1: PointMap,
    image_1: Image,
    point_map_2: PointMap,
    image_2: Image,
    type: CodedCircleMarkerType,
    /,
) -> tuple[int, npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """(status, rotation (3, 3), translation (3,) in mm) taking the first camera's points
    into the second's frame. Status 0 on success (test ``status == 0``, not ``if status``).
    Otherwise an error code with the last error, the arrays all zeros: 3 for an empty or
    destroyed input, 4 for a refused family or when the coded markers both cameras see do
    not determine the transform (too few, too nearly in one line, or fitting it too
    loosely); the message says how many matched and why they were refused."""
def TransformPointCloud(rotation: npt.ArrayLike, translation: npt.ArrayLike, point_map: PointMap, /) -> None:
    """Rotate (9 values, row by row) and translate (3 values, mm) the points in place, and
    rotate the normals; shorter arrays raise ValueError. No status: an empty or destroyed
    point map is left alone, with the last error set (3)."""
@overload
def TestAccuracy(
    image: Image, point_map: PointMap, rows: int, cols: int, spacing_mm: float, /
) -> tuple[int, list[float], list[float], float, float]:
    """(status, 2 x rows x cols centres in pixels, 3 x rows x cols in mm (row by row from a
    corner), the length error and the flatness in mm). The length error is the largest
    difference between the measured distance of two markers (every pair) and the grid's;
    the flatness the span of the centres' distances from their least-squares plane (after
    VDI/VDE 2634 part 2). Status 0 on success (test ``status == 0``, not ``if status``);
    otherwise an error code with the last error: 3 for an empty or destroyed image or point
    map, 4 for a refused board (fewer than 2 markers, a negative side or spacing) or camera
    (focal lengths not positive), images without pixels or of another size, or markers that
    do not make the board's grid. The
    lists have 2 x rows x cols and 3 x rows x cols values for any board; a negative
    rows x cols raises ValueError, one whose lists this machine cannot hold MemoryError."""
@overload
def TestAccuracy(
    image: Image,
    point_map: PointMap,
    camera_matrix: list[float],
    distortion: list[float],
    rows: int,
    cols: int,
    spacing_mm: float,
    /,
) -> tuple[int, list[float], list[float], float, float]:
    """As above, with centres in space where each centre's ray through the given camera
    (9 and 5 values) meets the plane around the marker."""

# --- Enumeration members copied into the module ------------------------------------------

CameraID_NONE: CameraID
CameraID_0: CameraID
CameraID_1: CameraID
CameraID_2: CameraID
CameraID_3: CameraID
CameraID_Left: CameraID
CameraID_Right: CameraID
CameraID_Both: CameraID
CameraID_Extra: CameraID
PortType_NONE: PortType
PortType_USB: PortType
PortType_GIGE: PortType
CameraTempSelector_Camera: CameraTempSelector
CameraTempSelector_CoreBoard: CameraTempSelector
CameraTempSelector_FpgaCore: CameraTempSelector
CameraTempSelector_Framegrabberboard: CameraTempSelector
CameraTempSelector_Sensor: CameraTempSelector
CameraTempSelector_SensorBoard: CameraTempSelector
ProjectorColor_None: ProjectorColor
ProjectorColor_Red: ProjectorColor
ProjectorColor_Green: ProjectorColor
ProjectorColor_Blue: ProjectorColor
ProjectorColor_White: ProjectorColor
BalanceSelector_None: BalanceSelector
BalanceSelector_Red: BalanceSelector
BalanceSelector_Green: BalanceSelector
BalanceSelector_Blue: BalanceSelector
NetworkType_DHCP: NetworkType
NetworkType_STATIC: NetworkType
NetworkDevice_LightMachine: NetworkDevice
NetworkDevice_LeftCamera: NetworkDevice
NetworkDevice_RightCamera: NetworkDevice
NetworkDevice_ExtraCamera: NetworkDevice
CoordinateSelect_Camera: X1CustomTransformCoordinate
CoordinateSelect_Disabled: X2CustomTransformCoordinate
CoordinateSelect_CameraLeft: X2CustomTransformCoordinate
CoordinateSelect_CameraRight: X2CustomTransformCoordinate
CoordinateSelect_CaliBoard: X2CustomTransformCoordinate
CoordinateSelect_CameraExtra: X2CustomTransformCoordinate
USB: SystemListDeviceTypeEnum
GigE: SystemListDeviceTypeEnum
All: SystemListDeviceTypeEnum
Meter: PointMapUnitEnum
Millimeter: PointMapUnitEnum
Mono8: ImageTypeEnum
RGB8: ImageTypeEnum
BGR8: ImageTypeEnum
PointsOnly: PointMapTypeEnum
PointsNormals: PointMapTypeEnum
SmoothnessLevel_Off: SmoothnessLevel
SmoothnessLevel_Weak: SmoothnessLevel
SmoothnessLevel_Normal: SmoothnessLevel
SmoothnessLevel_Strong: SmoothnessLevel
CaptureMode_Fast: CaptureMode
CaptureMode_Normal: CaptureMode
CaptureMode_Ultra: CaptureMode
CaptureMode_Robust: CaptureMode
CaptureMode_AntiInterReflection: CaptureMode
CaptureMode_SwingLineScan: CaptureMode
CaptureMode_FixedLineScan: CaptureMode
CaptureMode_LineArrayShift: CaptureMode
TriggerMode_SoftWare: TriggerMode
TriggerMode_HardWare: TriggerMode
TriggerMode_FixedRate: TriggerMode
