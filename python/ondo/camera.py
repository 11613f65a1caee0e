"""Cameras as context managers: opening, capturing frames, streams."""
import asyncio
import collections
import functools
import logging
import os
import threading
import weakref
from typing import Any, Callable, Deque, Dict, Iterator, List, Optional, Tuple, Union

import numpy as np

import PyOndo

from . import _system
from .colour import colour_points
from .devices import CAMERA_BITS, DeviceInfo, find
from .errors import (DeviceError, InvalidArgument, NotSupported, OndoError, SettingOutOfRange, WrongState, check,
                     last_error)
from .frame import CameraModel, FloatArray, Frame, PendingMaps, _Storage
from .settings import Settings, StereoSettings

log = logging.getLogger("ondo")
AnySettings = Union[Settings, StereoSettings]
Handle = Union[PyOndo.X1, PyOndo.X2]
COVER_STATES = {0: "unknown", 1: "closed", 2: "closing", 3: "open", 4: "opening"}
DROP_POLICIES = ("oldest", "newest", "none")


def _stage_times(handle: Handle) -> Optional[Dict[str, Any]]:
    # Only the virtual SDK reports its stage times; over another library there are none.
    try:
        import ondo_virtual
    except ImportError:
        return None
    return ondo_virtual.capture_stage_times(handle)


def _copy_if_valid(correspond_map: PyOndo.CorrespondMap) -> Optional[FloatArray]:
    return np.array(correspond_map) if correspond_map.IsValid() else None


def _release_held(held: List[Any]) -> None:
    """Close and destroy a camera's handle and its device's, then let the SDK go."""
    while held:
        handle = held.pop()
        if isinstance(handle, PyOndo.Device):
            PyOndo.Device.Destroy(handle)
        else:
            handle.Close()
            (PyOndo.X2 if isinstance(handle, PyOndo.X2) else PyOndo.X1).Destroy(handle)
    _system.release()


class Camera:
    """An opened camera of a device: one camera with the projector, or both (``stereo``).

    Made by :func:`ondo.open`; a context manager that closes and destroys everything it
    made on exit. Capturing is thread-safe: one capture at a time per camera."""

    def __init__(self, serial: Optional[str], camera: str, stereo: bool, open_cover: bool) -> None:
        if camera not in CAMERA_BITS:
            raise ValueError(f"camera must be 'left', 'right' or 'extra', not {camera!r}")
        if stereo and camera != "left":
            raise ValueError("a stereo camera captures with the left and right cameras: leave camera='left'")
        self.role = camera
        """``"left"``, ``"right"`` or ``"extra"``: the camera whose pixel grid frames are in."""
        self.stereo = stereo
        self._lock = threading.RLock()
        self._streams: "set[Stream]" = set()
        self._handle: Optional[Handle] = None
        self._device: Optional[PyOndo.Device] = None
        self._last_frame: "Optional[weakref.ref[Frame]]" = None
        _system.acquire()
        # What a camera dropped without close releases when it is collected (or at exit).
        self._held: List[Any] = []
        self._finalizer = weakref.finalize(self, _release_held, self._held)
        try:
            self._device, self.info = find(serial, camera, stereo)
            self._held.append(self._device)
            if stereo:
                self._handle = PyOndo.X2.Create(self._device)
                self._held.append(self._handle)
                check(self._handle.IsValid(), "X2.Create")
                check(self._handle.Open(), "X2.Open")
            else:
                self._handle = PyOndo.X1.Create(self._device, PyOndo.CameraID(CAMERA_BITS[camera]))
                self._held.append(self._handle)
                check(self._handle.IsValid(), "X1.Create")
                check(self._handle.Open(), "X1.Open")
            log.info("opened %s", self)
            self._read_calibration()
            if open_cover and self.info.protective_cover:
                self.open_cover()
        except BaseException:
            self._release()
            raise
        self._settings: AnySettings = StereoSettings() if stereo else Settings()

    def _read_calibration(self) -> None:
        handle = self._require()
        ok, size = handle.GetCameraResolution()
        check(ok, f"{self._kind}.GetCameraResolution")
        self.resolution: Tuple[int, int] = (size.width, size.height)
        """(width, height) of the sensor in pixels."""
        self.models: Dict[str, CameraModel] = {}
        """The calibration of each camera of the device this handle reads, by role."""
        roles = [r for r in ("left", "right", "extra") if r in self.info.cameras] if self.stereo else [self.role]
        for role in roles:
            if isinstance(handle, PyOndo.X2):
                cid = PyOndo.CameraID(CAMERA_BITS[role])
                ok, matrix, distortion = handle.GetIntrinsicParameters(cid)
                check(ok, "X2.GetIntrinsicParameters")
                ok, extrinsic = handle.GetExtrinsicMatrix(cid)
                check(ok, "X2.GetExtrinsicMatrix")
            else:
                ok, matrix, distortion = handle.GetIntrinsicParameters()
                check(ok, "X1.GetIntrinsicParameters")
                ok, extrinsic = handle.GetExtrinsicMatrix()
                check(ok, "X1.GetExtrinsicMatrix")
            self.models[role] = CameraModel(np.array(matrix).reshape(3, 3), np.array(distortion),
                                            np.array(extrinsic).reshape(4, 4), self.resolution)
        self.ranges: Dict[str, Tuple[float, float]] = {}
        """The device's ranges of exposure times (ms), gains (dB) and gammas, by field."""
        for query, fields in (("GetExposureTimeRange", ("exposure_time_2d", "exposure_time_3d")),
                              ("GetGainRange", ("gain_2d", "gain_3d")), ("GetGammaRange", ("gamma_2d", "gamma_3d"))):
            ok, low, high = getattr(handle, query)()
            check(ok, f"{self._kind}.{query}")
            self.ranges.update({field: (low, high) for field in fields})

    @property
    def _kind(self) -> str:
        return "X2" if self.stereo else "X1"

    @property
    def serial(self) -> str:
        return self.info.serial

    @property
    def is_open(self) -> bool:
        return self._handle is not None

    def _require(self) -> Handle:
        if self._handle is None:
            raise WrongState("the camera is closed", call="ondo.Camera")
        return self._handle

    def __repr__(self) -> str:
        kind = "stereo" if self.stereo else self.role
        state = "open" if self.is_open else "closed"
        resolution = getattr(self, "resolution", None)
        size = f", {resolution[0]} x {resolution[1]}" if resolution else ""
        return f"<ondo.Camera {self.info.serial if hasattr(self, 'info') else '?'} {kind}, {state}{size}>"

    def __enter__(self) -> "Camera":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Stop the camera's streams, close and destroy the camera and its device handle,
        and stop the SDK when this was its last user. Frames already captured stay valid."""
        for stream in list(self._streams):
            stream.close()
        with self._lock:
            if self._handle is None:
                return
            log.info("closing %s", self)
            self._detach_last_frame()
            self._release()

    def _release(self) -> None:
        self._handle = self._device = None
        self._finalizer()

    # --- Cover -------------------------------------------------------------------------

    @property
    def cover(self) -> str:
        """The protective cover: ``"open"``, ``"closed"``, ``"opening"``, ``"closing"`` or ``"unknown"``."""
        ok, status = self._require().GetProtectiveCoverStatus()
        check(ok, f"{self._kind}.GetProtectiveCoverStatus")
        return COVER_STATES.get(status.value, "unknown")

    def open_cover(self) -> None:
        """Open the protective cover and wait until it is open."""
        log.info("opening the cover of %s", self.info.serial)
        check(self._require().OpenProtectiveCover(), f"{self._kind}.OpenProtectiveCover")
        log.info("cover of %s open", self.info.serial)

    def close_cover(self) -> None:
        """Close the protective cover and wait until it is closed."""
        log.info("closing the cover of %s", self.info.serial)
        check(self._require().CloseProtectiveCover(), f"{self._kind}.CloseProtectiveCover")
        log.info("cover of %s closed", self.info.serial)

    # --- Settings ----------------------------------------------------------------------

    @property
    def settings(self) -> AnySettings:
        """The settings a capture without its own uses (a copy: assign to change them)."""
        return self._settings.copy()

    @settings.setter
    def settings(self, settings: AnySettings) -> None:
        self.check_settings(settings)
        self._settings = settings.copy()

    def check_settings(self, settings: AnySettings) -> None:
        """Raise SettingOutOfRange for a value outside the device's ranges (exposure, gain,
        gamma, region of interest), TypeError for the other camera kind's settings."""
        expected = StereoSettings if self.stereo else Settings
        if type(settings) is not expected:
            raise TypeError(f"a {'stereo' if self.stereo else 'single'} camera takes {expected.__name__}, "
                            f"not {type(settings).__name__}")
        where = f"device {self.info.serial}"
        for field, (low, high) in self.ranges.items():
            value = getattr(settings, field)
            if not low <= value <= high:
                raise SettingOutOfRange(field, value, low, high, where)
        if settings.roi is not None and not self._require().CheckRoi(PyOndo.ROI(*settings.roi)):
            if PyOndo.GetLastError() != InvalidArgument.code:
                raise last_error(f"{self._kind}.CheckRoi")
            ok, r = self._require().GetRoiRange()
            check(ok, f"{self._kind}.GetRoiRange")
            raise SettingOutOfRange("roi", settings.roi, f"{r.width_min} x {r.height_min}",
                                    f"{r.width_max} x {r.height_max}", where, PyOndo.GetLastErrorMessage())

    def save_settings(self, path: "os.PathLike[str] | str", settings: Optional[AnySettings] = None) -> None:
        """Write a settings file (the SDK's JSON) holding ``settings`` (the camera's when None)."""
        handle = self._require()
        with self._lock:
            if settings is not None:
                self.check_settings(settings)
                check(handle.SaveCaptureOptionParameters(settings.to_options()),
                      f"{self._kind}.SaveCaptureOptionParameters")
            check(handle.SaveSettingToFile(os.fspath(path)), f"{self._kind}.SaveSettingToFile")

    def load_settings(self, path: "os.PathLike[str] | str") -> AnySettings:
        """Apply a settings file to the device and return its capture settings, which also
        become the camera's. Raises FileError for a missing or malformed file."""
        handle = self._require()
        with self._lock:
            check(handle.LoadSettingFromFile(os.fspath(path)), f"{self._kind}.LoadSettingFromFile")
            ok, options = handle.LoadCaptureOptionParameters()
            check(ok, f"{self._kind}.LoadCaptureOptionParameters")
        settings = (StereoSettings if self.stereo else Settings).from_options(options)
        self._settings = settings
        return settings.copy()

    # --- Capture -----------------------------------------------------------------------

    def capture(self, settings: Optional[AnySettings] = None, *, colour: bool = False) -> Frame:
        """Capture a frame with ``settings`` (the camera's when None). With ``colour`` (a
        stereo camera of a device with a colour camera) the colour camera's image colours the
        points too. Raises the OndoError subclass of the SDK's failure."""
        settings = self._settings if settings is None else settings
        if settings is not self._settings:
            self.check_settings(settings)
        if colour and not (self.stereo and "extra" in self.models):
            raise NotSupported("colour capture needs a stereo camera of a device with a colour camera",
                               call="ondo.Camera.capture")
        options = settings.to_options()
        with self._lock:
            handle = self._require()
            self._detach_last_frame()
            check(handle.Capture(options), f"{self._kind}.Capture")
            if log.isEnabledFor(logging.DEBUG):
                log.debug("capture stage times (ms) %s", _stage_times(handle))
            try:
                frame = self._frame(handle, settings)
            except OndoError as error:
                # Unplugged between the capture and the copies: its results went with it.
                if not handle.IsValid():
                    raise DeviceError(f"device {self.info.serial} went away during the capture: {error.message}",
                                      call=error.call) from error
                raise
            if colour:
                self._colour(frame, options)
        return frame

    def _frame(self, handle: Handle, settings: AnySettings) -> Frame:
        objects: List[Any] = []
        try:
            point_map = handle.GetPointMap().Clone()
            check(point_map.IsValid(), "PointMap.Clone")
            objects.append(point_map)
            image = None
            if settings.enable_2d_in_capture:
                captured = handle.GetImage(PyOndo.CameraID_Left) if isinstance(handle, PyOndo.X2) else handle.GetImage()
                if captured.IsValid() and captured.GetSize().width > 0:
                    image = captured.Clone()
                    check(image.IsValid(), "Image.Clone")
                    objects.append(image)
        except BaseException:
            _Storage(objects).free()
            raise
        fetch: Dict[str, Callable[[], Optional[FloatArray]]] = {
            "depth": lambda: np.array(handle.GetDepthMap()),
            "confidence": lambda: np.array(handle.GetConfidenceMap())}
        if isinstance(handle, PyOndo.X2) and isinstance(settings, StereoSettings) and settings.correspond2d:
            fetch["correspondence"] = lambda: _copy_if_valid(handle.GetCorrespondMap())
        points_frame = settings.transform_to_camera if isinstance(settings, StereoSettings) else self.role
        frame = Frame(storage=_Storage(objects), point_map=point_map, image=image,
                      pending=PendingMaps(self._lock, fetch), settings=settings,
                     camera_model=self.models["left" if self.stereo else self.role], points_frame=points_frame,
                      timestamp_us=point_map.GetTimestamp())
        self._last_frame = weakref.ref(frame)
        return frame

    def _detach_last_frame(self) -> None:
        # Under the lock: the camera's buffers are about to change.
        frame = self._last_frame() if self._last_frame is not None else None
        if frame is not None:
            frame._detach()
        self._last_frame = None

    def _colour(self, frame: Frame, options: Any) -> None:
        handle = self._require()
        assert isinstance(handle, PyOndo.X2)
        # True colours need white light (or none): the 3D capture's projector colour would tint them.
        if "white" in self.info.projector_colours:
            options.projector_color = PyOndo.ProjectorColor_White
        else:
            options.use_projector_capturing_2d_image = False
        check(handle.Capture2D(PyOndo.CameraID_Extra, options), "X2.Capture2D")
        image = handle.GetImage(PyOndo.CameraID_Extra)
        check(image.IsValid(), "X2.GetImage")
        pixels = np.asarray(image)
        extra = self.models["extra"]
        colour_from_points = np.linalg.inv(extra.extrinsic) @ self.models[frame.points_frame].extrinsic
        colours, coloured = colour_points(frame.points, pixels, colour_from_points, extra.matrix, extra.distortion)
        del pixels
        frame._set_colours(colours, coloured, extra)

    async def capture_async(self, settings: Optional[AnySettings] = None, *, colour: bool = False) -> Frame:
        """``capture`` in a worker thread, so the event loop runs on meanwhile."""
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(None, functools.partial(self.capture, settings, colour=colour))

    def stream(self, count: Optional[int] = None, *, queue: int = 2, drop: str = "oldest",
               settings: Optional[AnySettings] = None, colour: bool = False) -> "Stream":
        """Frames captured one after another by a background thread into a queue of at most
        ``queue`` frames; iterate over it (``count`` frames, or until closed). When the queue
        is full, ``drop`` says which frame goes: ``"oldest"`` queued, ``"newest"`` captured,
        or ``"none"`` (the thread waits). An error of a capture is raised by the iteration
        after the frames captured before it. Closing the stream or the camera ends it."""
        return Stream(self, count, queue, drop, settings, colour)


class Stream:
    """Frames from a background capture thread; iterable and a context manager."""

    def __init__(self, camera: Camera, count: Optional[int], queue: int, drop: str,
                 settings: Optional[AnySettings], colour: bool) -> None:
        if drop not in DROP_POLICIES:
            raise ValueError(f"drop must be one of {', '.join(DROP_POLICIES)}, not {drop!r}")
        if queue < 1 or (count is not None and count < 0):
            raise ValueError("a stream needs a queue of at least 1 frame and a count of 0 or more")
        camera._require()
        if settings is not None:
            camera.check_settings(settings)
        self._camera = camera
        self._count = count
        self._size = queue
        self._drop = drop
        self._capture = functools.partial(camera.capture, settings, colour=colour)
        self._frames: Deque[Frame] = collections.deque()
        self._ready = threading.Condition()
        self._stop = False
        self._finished = False
        self._error: Optional[BaseException] = None
        self.delivered = 0
        """Frames handed out so far."""
        self.dropped = 0
        """Frames captured and let go because the queue was full."""
        camera._streams.add(self)
        self._thread = threading.Thread(target=self._run, name=f"ondo stream {camera.serial}", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        try:
            while True:
                with self._ready:
                    while self._drop == "none" and len(self._frames) >= self._size and not self._stop:
                        self._ready.wait()
                    if self._stop:
                        return
                frame = self._capture()
                with self._ready:
                    if self._stop:
                        frame.close()
                        return
                    if len(self._frames) >= self._size:
                        self.dropped += 1
                        if self._drop == "newest":
                            frame.close()
                            continue
                        self._frames.popleft().close()
                    self._frames.append(frame)
                    self._ready.notify_all()
        except BaseException as error:
            with self._ready:
                self._error = error
        finally:
            with self._ready:
                self._finished = True
                self._ready.notify_all()

    def __iter__(self) -> Iterator[Frame]:
        return self

    def __next__(self) -> Frame:
        if self._count is not None and self.delivered >= self._count:
            self.close()
            raise StopIteration
        with self._ready:
            while not self._frames and not self._finished:
                self._ready.wait()
            if self._frames:
                self.delivered += 1
                self._ready.notify_all()
                return self._frames.popleft()
            error, self._error = self._error, None
        self.close()
        if error is not None:
            raise error
        raise StopIteration

    def close(self) -> None:
        """Stop the thread (after its capture in progress) and free the frames not handed out."""
        with self._ready:
            self._stop = True
            self._ready.notify_all()
        if threading.current_thread() is not self._thread:
            self._thread.join()
        with self._ready:
            while self._frames:
                self._frames.popleft().close()
        self._camera._streams.discard(self)

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def open(serial: Optional[str] = None, *, camera: str = "left", stereo: bool = False,
         open_cover: bool = True) -> Camera:
    """Open a camera: of the device with this serial number, or of the first device that
    has the ``camera`` (``"left"``, ``"right"`` or ``"extra"``) and, with ``stereo``, captures
    with both. Starts the SDK when no camera holds it yet and opens the protective cover
    (waiting until it is open) unless ``open_cover`` is False. Use it in a with block."""
    return Camera(serial, camera, stereo, open_cover)


__all__ = ["Camera", "Stream", "open", "DeviceInfo"]
