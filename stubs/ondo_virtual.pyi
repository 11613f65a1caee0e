"""Control of the virtual Ondo camera system: devices, scene, faults.

The virtual SDK that PyOndo runs on without hardware. Tests and scripts use this module to
choose the devices (``load_config``, ``add_device``), unplug them, make SDK calls fail
(``inject_fault``), record the calls that reached the SDK and read the scene's ground truth.
"""

from typing import Any, overload

import numpy as np
import numpy.typing as npt

import PyOndo

# --- The whole world ---------------------------------------------------------------------

def reset() -> None:
    """Stop the SDK and put the whole virtual world back to its defaults (every data object
    is freed). Raises BufferError while numpy views of PyOndo data are alive."""

def inject_fault(
    function: str,
    status: int = 0,
    code: int = 100,
    message: str = "injected failure",
    null_text: bool = False,
    count: int = -1,
    exception: str = "",
) -> None:
    """Make the named SDK function (one of ``fault_names()``, for example
    ``"Ondo::X1::Capture"``) skip its work and return ``status`` (bool functions:
    ``status != 0``; handle functions: the empty handle; text functions: a null pointer),
    setting the last error to ``code`` and ``message`` unless ``code`` is 0. It affects the
    next ``count`` calls, or every call with -1. With ``exception`` (``"bad_alloc"``, or
    ``"runtime_error"`` carrying ``message``) the function throws that C++ exception inside
    instead, as a failure deep in the SDK would. A name that no SDK call reports (a typo,
    ``"Ondo::PointMap::SaveWithImage"`` for the call ``"Ondo::PointMap::Save"``) is refused
    with ``ValueError`` naming the closest real names; nothing is armed."""

def clear_faults() -> None:
    """Disarm every injected fault."""

def fault_names() -> list[str]:
    """The names of every SDK call, sorted: those ``inject_fault`` accepts and ``calls()``
    reports."""

def set_last_error(code: int, message: str) -> None:
    """Set the calling thread's last error, as a failing call would."""

def record_calls(on: bool = True) -> None:
    """Journal every SDK call with its arguments (see ``calls``)."""

def calls() -> list[tuple[str, str]]:
    """The journalled calls as (function, arguments) pairs, oldest first."""

def clear_calls() -> None:
    """Empty the journal."""

# --- Devices -----------------------------------------------------------------------------

def load_config(document: str) -> None:
    """Validate a config document (JSON text, the format ``ONDO_VIRTUAL_CONFIG`` names) and
    use its devices from the next ``SystemInit`` on. Raises ValueError naming the field,
    changing nothing."""

def use_default_catalog() -> None:
    """Use the built-in devices from the next ``SystemInit`` on, whatever
    ``ONDO_VIRTUAL_CONFIG`` says."""

def add_device(device: str) -> None:
    """Add one device (a JSON object as in the config's ``devices`` array); plugged in at
    once when the SDK is started."""

def remove_device(serial: str) -> None:
    """Remove a device from the catalog; when started, its handles become invalid at once."""

def set_unplugged(serial: str, unplugged: bool = True) -> None:
    """Unplug (or plug in again) a device: unplugged, it is not listed or found and its
    handles are stale (``IsValid()`` False, other calls fail with ``Error_Device``); plugged
    in again it is found anew with new handles. Kept across ``SystemShutdown`` and
    ``SystemInit`` until ``reset``."""

def set_info_text(serial: str, field: str, raw: bytes) -> None:
    """Set the raw bytes (at most 32, no NUL needed) of a DeviceInfo text field (``name``,
    ``sn``, ``factroydate``, ``port``) of a device, from the next ``SystemInit`` on."""

def set_device_clock(serial: str, microseconds: int) -> None:
    """Set a device's clock (what ``X2.GetTimestamp`` reads, in microseconds) to read this
    value now; it runs on from there. Kept across ``SystemShutdown`` and ``SystemInit``
    until ``reset``. Raises ValueError for a serial number the catalog lacks."""

def set_clock_rate(rate: float) -> None:
    """Make every device's clock, and the conveyor that moves by it, run ``rate`` times as
    fast as real time from now on (0 to 1e6): at 1000 a one-second line scan takes a
    millisecond of waiting; at 0 they stand still, so a scene can be loaded and a scan started
    at one instant. The clocks go on from where they stand. Until ``reset``, which restores 1.
    Raises ValueError outside that range."""

# --- Data --------------------------------------------------------------------------------

@overload
def same_handle(handle: PyOndo.Image) -> PyOndo.Image:
    """A new Python object holding a copy of the same SDK handle."""

@overload
def same_handle(handle: PyOndo.DepthMap) -> PyOndo.DepthMap: ...
@overload
def same_handle(handle: PyOndo.ConfidenceMap) -> PyOndo.ConfidenceMap: ...
@overload
def same_handle(handle: PyOndo.CorrespondMap) -> PyOndo.CorrespondMap: ...
@overload
def same_handle(handle: PyOndo.PointMap) -> PyOndo.PointMap: ...
@overload
def same_handle(handle: PyOndo.X1) -> PyOndo.X1: ...
def make_depth_map(values: npt.ArrayLike) -> PyOndo.DepthMap:
    """A depth map holding a copy of ``values`` (height x width, millimetres, NaN = none)."""

def make_confidence_map(values: npt.ArrayLike) -> PyOndo.ConfidenceMap:
    """A confidence map holding a copy of ``values`` (height x width)."""

def make_correspond_map(values: npt.ArrayLike) -> PyOndo.CorrespondMap:
    """A correspondence map holding a copy of ``values`` (height x width x 2)."""

@overload
def retire_map(map: PyOndo.DepthMap) -> bool:
    """Take a map out of the SDK as a camera retires a result buffer: its handles go stale,
    its memory stays for views taken before. Returns whether the handle named a map."""

@overload
def retire_map(map: PyOndo.ConfidenceMap) -> bool: ...
@overload
def retire_map(map: PyOndo.CorrespondMap) -> bool: ...
def live_data_objects() -> dict[str, int]:
    """How many images, maps, point maps and meshes the SDK holds now, by kind: those a program
    made and not destroyed, and the cameras' result buffers."""

# --- Scene and sensor --------------------------------------------------------------------

def set_noise_seed(seed: int) -> None:
    """Seed of every capture's noise from now on (``reset`` restores the default). The same
    seed, configuration and calls give the same data, bit for bit (at the same minute of
    the cameras' warm-up: ``set_warm_up_time``)."""

def noise_seed() -> int:
    """The seed of the captures' noise."""

def scene_ground_truth() -> dict[str, Any]:
    """The scene as a dict, world millimetres (z up, table top at z = 0): ``table_z``, and
    the first ``sphere``, ``cylinder``, ``box`` and marker ``board`` with its pose and
    marker centres."""

def load_scene(text: str) -> None:
    """Validate a scene document (JSON text, docs/scenes.md) and make it the scene every
    capture sees from now on. Raises ValueError naming the field, changing nothing."""

def load_scene_file(path: str) -> None:
    """As ``load_scene``, from a file; mesh paths are relative to the file's folder."""

def scene() -> dict[str, Any]:
    """The current scene document, every object on its own (copies named ``name[k]``) and
    every default filled in; ``load_scene(json.dumps(scene()))`` gives the same scene."""

def move_object(name: str, pose: dict[str, Any] | npt.ArrayLike) -> None:
    """Give an object a new pose (a dict as in the document, or a 4 x 4
    ``world_from_object`` matrix); the next capture sees it there."""

def remove_object(name: str) -> None:
    """Take an object out of the scene (a robot picked it); the next capture sees it gone."""

def render_external(name: str) -> np.ndarray[Any, np.dtype[np.uint8]]:
    """The image of the scene's external 2D camera ``name`` as a uint8 array, (height, width)
    for Mono8 or (height, width, 3) BGR for BGR8: the scene as it is now, under the room's
    diffuse light, without noise."""

def truth(camera: PyOndo.X1 | PyOndo.X2) -> dict[str, Any]:
    """The truth beside the camera's last capture, in its pixel grid (an X2's left camera)
    and output frame:
    ``depth`` (camera z, NaN where no surface), ``points`` and unit ``normals`` (h x w x 3),
    ``object_index`` (int32, -1 where no surface), ``objects`` (the names by index),
    ``poses`` (their 4 x 4 world_from_object at the capture) and ``time_us`` (the device
    clock then, the point map's timestamp)."""

def depth_noise_mm(
    depth_mm: float,
    baseline_mm: float,
    focal_px: float,
    contrast: float = 100.0,
    scan_times: int = 1,
    capture_mode: int = 2,
    phase_noise_px: float = 0.02,
) -> float:
    """The sensor model's depth noise (one standard deviation, millimetres) of
    triangulation, ``depth_mm**2 * sd / (focal_px * baseline_mm)``, with ``sd`` the
    disparity noise in pixels: the projector's ``phase_noise_px`` (0.02 unless a config
    says otherwise; 0.05 for the built-in Pro D2) at a fringe contrast of 100 levels,
    growing as the contrast falls, falling with more scans and slower capture modes (the
    mode's integer). A capture uses it at each point with the baseline that point sees (the
    camera-projector distance times the sine of the angle between the camera's ray to the
    point and the camera-projector line, times ``depth * |CQ| / |QP|**2`` for the point Q,
    camera C and projector P, near 1 on the camera's axis; for an X2 the same with its two
    cameras), times the noise scale. Raises ValueError unless the baseline and the focal length are positive."""

def set_noise_scale(scale: float) -> None:
    """Scale every noise source of captures and 2D images from now on: depth noise,
    phase-unwrapping outliers, shot and read noise (0 gives noiseless data, 1 the model;
    ``reset`` restores 1). Mixed pixels at depth edges and the specular bias are no noise
    and stay. Raises ValueError outside 0 to 100."""

def noise_scale() -> float:
    """The scale of the captures' and images' noise."""

# --- Warm-up -----------------------------------------------------------------------------

def set_warm_up_time(seconds: float | None) -> None:
    """Hold every camera's warm-up clock at this many seconds after its Open: temperatures
    and the thermal drift of captures follow it. ``None`` lets the clocks run again (as
    after ``reset``). Raises ValueError for a negative or non-finite time."""

def warm_up_time() -> float | None:
    """The seconds the warm-up clocks are held at, or None while they run."""

def thermal_drift(seconds: float) -> dict[str, float]:
    """The drift of a capture this many seconds after Open. As a camera warms up its
    camera-projector geometry moves while its calibration stays that of the cold device:
    each measured depth becomes ``depth * (1 + scale + tilt_x * x/z + tilt_y * y/z)`` along
    its pixel's ray (the image does not move). The three follow the camera body's rise over
    ambient, ``rise_celsius`` (its temperature minus 23.5): -23, +6 and -4 ppm per kelvin,
    about -0.32 mm at 1000 mm when fully warm. The rise is taken at whole minutes of the
    warm-up, so captures within one minute of each other see the same geometry."""

# --- Timing ------------------------------------------------------------------------------

def capture_stage_times(camera: PyOndo.X1 | PyOndo.X2) -> dict[str, float | bool]:
    """Milliseconds the camera's last capture spent per stage: ``render``, ``measure``,
    ``filter``, ``points``, ``image`` and their ``total``; ``rendered`` is False when the
    capture reused the last one's geometry (the world and the region did not change). Where
    a still world's repeated captures measure, filter and make points in one pass, its time
    is shared among those three by the time each part took. Of an X2, its last 3D capture."""

def time_ray_casting(camera: PyOndo.X1, whole_render_stage: bool = False) -> float:
    """Milliseconds the camera takes to cast and shade the primary and shadow rays of its
    whole sensor. With ``whole_render_stage``, the time of a capture's render stage when the
    world has changed: the ray casting and the triangulation geometry the sensor model
    makes with it (baselines, depth edges)."""

def camera_rays(camera: PyOndo.X1) -> tuple[np.ndarray[Any, np.dtype[np.float32]], tuple[float, float, float]]:
    """(rays, projector): the camera's primary rays in world millimetres as a float32 array
    of shape (height, width, 6), origin then direction with unit camera z, and the
    projector's world position."""
