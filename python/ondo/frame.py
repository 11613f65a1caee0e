"""Frames: the results of one capture, owned by the frame and viewed as numpy arrays."""
import dataclasses
import os
import struct
import tempfile
import weakref
import zlib
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

import PyOndo

from .errors import FileError, check
from .settings import Settings, StereoSettings

if TYPE_CHECKING:
    from .calibration import AccuracyReport

FloatArray = npt.NDArray[np.float64]
SdkData = Union[PyOndo.PointMap, PyOndo.Image]
UNITS = {"mm": PyOndo.PointMapUnitEnum.Millimeter, "m": PyOndo.PointMapUnitEnum.Meter}


@dataclasses.dataclass(frozen=True, eq=False)
class CameraModel:
    """A camera's calibration: pinhole ``matrix`` (3 x 3, pixels), ``distortion``
    (k1 k2 p1 p2 k3), ``extrinsic`` (4 x 4 from the camera's frame to the device's,
    millimetres) and sensor ``resolution`` (width, height)."""

    matrix: FloatArray
    distortion: FloatArray
    extrinsic: FloatArray
    resolution: Tuple[int, int]


def _destroy(contents: List[Any]) -> None:
    views, objects = contents
    # The module refuses to destroy data that views still describe: let them go first.
    views.clear()
    for data in objects:
        if isinstance(data, PyOndo.PointMap):
            PyOndo.PointMap.Destroy(data)
        else:
            PyOndo.Image.Destroy(data)
    objects.clear()


class _Storage:
    """SDK data of the program's (clones) and the module's views of it; destroyed once
    neither a frame nor any array handed out refers to it."""

    def __init__(self, objects: List[SdkData]) -> None:
        self.views: Dict[str, np.ndarray[Any, Any]] = {}
        self.objects = objects
        self._finalizer = weakref.finalize(self, _destroy, [self.views, objects])

    def view(self, key: str, data: Any) -> np.ndarray[Any, Any]:
        """A numpy view of ``data`` (an SDK object of this storage) that keeps the storage alive."""
        self.views[key] = np.asarray(data)
        return np.asarray(_Export(self.views[key], self))

    def free(self) -> None:
        self._finalizer()


class _Export:
    """An array's memory offered to numpy together with the storage that owns it: every
    array and view numpy makes from it holds this object, so the storage outlives them."""

    def __init__(self, array: np.ndarray[Any, Any], storage: _Storage) -> None:
        self.__array_interface__ = array.__array_interface__
        self._storage = storage


class PendingMaps:
    """Maps a frame copies from its camera's buffers when first read, or when the camera is
    about to overwrite them (its next capture, its close), whichever comes first: a frame
    closed before then never copies them. ``lock`` is the camera's."""

    def __init__(self, lock: Any, fetch: Dict[str, Callable[[], Optional[FloatArray]]]) -> None:
        self.lock = lock
        self.fetch = fetch


class Frame:
    """One capture's results, owned by the frame.

    The arrays are views of the frame's own copies (the camera's buffers are overwritten by
    its next capture). They are freed when the frame is closed (``close`` or a with block)
    or collected, and not before the last array viewing them is gone, so an array kept
    from a closed frame stays valid. Maps are (height, width) in the pixel grid of the
    capturing camera (an X2's left camera); points and depths are millimetres."""

    def __init__(self, *, storage: _Storage, point_map: PyOndo.PointMap, image: Optional[PyOndo.Image],
                 maps: "Optional[Dict[str, Optional[FloatArray]]]" = None, pending: "Optional[PendingMaps]" = None,
                 settings: Union[Settings, StereoSettings], camera_model: CameraModel, points_frame: str,
                 timestamp_us: int,
                 colours: Optional[npt.NDArray[np.float32]] = None, coloured: Optional[npt.NDArray[np.bool_]] = None,
                 image_storage: Optional[_Storage] = None) -> None:
        self._storages = [storage] + ([image_storage] if image_storage is not None else [])
        self._point_map = point_map
        self._image = image
        self._points = storage.view("points", point_map)
        normals = point_map.GetNormalDataPtr()
        self._normals = storage.view("normals", normals) if normals.IsValid() else None
        owner = image_storage or storage
        self._image_array = owner.view("image", image) if image is not None else None
        self._maps: Dict[str, Optional[FloatArray]] = dict(maps or {})
        self._pending = pending
        self._colours = colours
        self._coloured = coloured
        self._valid: Optional[npt.NDArray[np.bool_]] = None
        self._closed = False
        self.settings = settings.copy()
        """The settings this frame was captured with."""
        self.camera_model = camera_model
        """The calibration of the camera whose pixel grid the maps are in."""
        self.timestamp_us = timestamp_us
        """When the points were captured, microseconds of the device's clock."""
        self.points_frame = points_frame
        """The camera (``"left"``, ``"right"`` or ``"extra"``) whose frame the points are in."""
        self.colour_camera: Optional[CameraModel] = None
        """The calibration of the colour camera that coloured the points, if one did."""

    def _set_colours(self, colours: npt.NDArray[np.float32], coloured: npt.NDArray[np.bool_],
                     colour_camera: CameraModel) -> None:
        self._colours, self._coloured, self.colour_camera = colours, coloured, colour_camera

    def _map(self, name: str) -> Optional[FloatArray]:
        self._open()
        if name not in self._maps:
            pending = self._pending
            if pending is None:
                return None
            with pending.lock:
                if name not in self._maps:
                    self._maps[name] = pending.fetch[name]() if name in pending.fetch else None
        return self._maps[name]

    def _detach(self) -> None:
        """Copy what the frame still reads from its camera's buffers: called by the camera,
        under its lock, before they are overwritten."""
        pending, self._pending = self._pending, None
        if pending is not None and not self._closed:
            for name, fetch in pending.fetch.items():
                if name not in self._maps:
                    self._maps[name] = fetch()

    def _open(self) -> None:
        if self._closed:
            raise ValueError("the frame is closed")

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def points(self) -> FloatArray:
        """(height, width, 3) float64 points, NaN where nothing was measured."""
        self._open()
        return self._points

    @property
    def normals(self) -> Optional[FloatArray]:
        """(height, width, 3) unit normals, or None when the capture computed none."""
        self._open()
        return self._normals

    @property
    def depth(self) -> FloatArray:
        """(height, width) depth along the camera's z axis, NaN where nothing was measured."""
        self._open()
        values = self._map("depth")
        assert values is not None
        return values

    @property
    def confidence(self) -> FloatArray:
        """(height, width) confidence, 0 (nothing measured) to 1."""
        self._open()
        values = self._map("confidence")
        assert values is not None
        return values

    @property
    def correspondence(self) -> Optional[FloatArray]:
        """(height, width, 2) right-camera pixel of each left pixel (stereo captures with
        ``correspond2d``), else None."""
        self._open()
        return self._map("correspondence")

    @property
    def image(self) -> Optional[npt.NDArray[np.uint8]]:
        """The 2D image as captured: (height, width) grey or (height, width, 3) BGR uint8;
        None when the capture took none."""
        self._open()
        return self._image_array

    @property
    def valid(self) -> npt.NDArray[np.bool_]:
        """(height, width) mask of the pixels that hold a point."""
        self._open()
        if self._valid is None:
            self._valid = np.isfinite(self._points[:, :, 2])
        return self._valid

    @property
    def colours(self) -> Optional[npt.NDArray[np.float32]]:
        """(height, width, 3) RGB colour of each point, 0 to 1, NaN where a point has none
        (see ``coloured``); None when the frame has no image of its pixel grid."""
        self._open()
        if self._colours is None and self._image_array is not None:
            self._colours, self._coloured = _colours_of_image(self._image_array, self.valid)
        return self._colours

    @property
    def coloured(self) -> Optional[npt.NDArray[np.bool_]]:
        """(height, width) mask of the points that have a colour (a colour capture leaves out
        those the colour camera does not see); None without colours."""
        return None if self.colours is None else self._coloured

    @property
    def size(self) -> Tuple[int, int]:
        """(width, height) of the maps."""
        self._open()
        return self._points.shape[1], self._points.shape[0]

    @property
    def intrinsics(self) -> FloatArray:
        """The 3 x 3 camera matrix of the maps' pixel grid."""
        return self.camera_model.matrix

    @property
    def distortion(self) -> FloatArray:
        """k1 k2 p1 p2 k3 of the maps' camera."""
        return self.camera_model.distortion

    @property
    def extrinsics(self) -> FloatArray:
        """4 x 4 from the maps' camera frame to the device's, millimetres."""
        return self.camera_model.extrinsic

    def close(self) -> None:
        """Let the frame's data go (freed once no array of it is left); closing twice is allowed."""
        if self._closed:
            return
        self._closed = True
        self._maps = {}
        self._pending = None
        for name in ("_points", "_normals", "_image_array",
                     "_colours", "_coloured", "_valid", "_point_map", "_image"):
            setattr(self, name, None)
        self._storages = []

    def __enter__(self) -> "Frame":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        if self._closed:
            return "<ondo.Frame closed>"
        width, height = self.size
        return f"<ondo.Frame {width} x {height}, {int(self.valid.sum())} points, t={self.timestamp_us} us>"

    def save(self, path: "os.PathLike[str] | str", *, what: str = "points", unit: str = "mm",
             binary: bool = True) -> None:
        """Write the frame to a file chosen by its suffix: ``.ply`` or ``.pcd`` (organised
        points, coloured when the frame has colours, in ``unit`` ``"mm"`` or ``"m"``),
        ``.png`` or ``.bmp`` (the image; with ``what="depth"`` a 16-bit PNG of the depth in
        0.1 mm steps, 0 where none). Raises FileError when the write fails."""
        self._open()
        target = os.fspath(path)
        suffix = os.path.splitext(target)[1].lower()
        if suffix in (".ply", ".pcd"):
            if unit not in UNITS:
                raise ValueError(f"unit must be 'mm' or 'm', not {unit!r}")
            self._save_points(target, UNITS[unit], binary)
        elif suffix == ".png" and what == "depth":
            write_depth_png(target, self.depth)
        elif suffix in (".png", ".bmp") and what in ("image", "points"):
            if self._image is None:
                raise ValueError("the frame holds no image (capture with enable_2d_in_capture)")
            check(self._image.SaveImage(target), "Image.SaveImage")
        else:
            raise ValueError(f"cannot save {what} as {suffix or 'a file without suffix'}: "
                             "use .ply, .pcd, .png or .bmp (.png with what='depth' for depth)")

    def _save_points(self, target: str, unit: PyOndo.PointMapUnitEnum, binary: bool) -> None:
        colours = self.colours
        if colours is None:
            check(self._point_map.Save(target, unit, binary), "PointMap.Save")
            return
        if self.colour_camera is None and self._image is not None:
            check(self._point_map.SaveWithImage(target, self._image, unit, binary), "PointMap.SaveWithImage")
            return
        width, height = self.size
        image = PyOndo.ImageCreate(PyOndo.ImageTypeEnum.RGB8, PyOndo.Size(width, height))
        check(image.IsValid(), "ImageCreate")
        try:
            pixels = np.asarray(image)
            pixels[:] = np.nan_to_num(np.rint(colours * 255), nan=0).astype(np.uint8)
            del pixels
            check(self._point_map.SaveWithImage(target, image, unit, binary), "PointMap.SaveWithImage")
        finally:
            PyOndo.ImageDestroy(image)

    def filtered(self, *, min_confidence: float) -> "Frame":
        """A new frame whose points below ``min_confidence`` (0 to 1) are removed: NaN
        points, depths and normals, confidence 0. This frame is unchanged."""
        self._open()
        if not 0.0 <= min_confidence <= 1.0:
            raise ValueError(f"min_confidence = {min_confidence} is outside 0 to 1")
        clone = self._point_map.Clone()
        check(clone.IsValid(), "PointMap.Clone")
        storage = _Storage([clone])
        dropped = ~(self.confidence >= min_confidence)
        points = np.asarray(clone)
        points[dropped] = np.nan
        normals = clone.GetNormalDataPtr()
        if normals.IsValid():
            np.asarray(normals)[dropped] = np.nan
        del points, normals
        maps: Dict[str, Optional[FloatArray]] = {
            "depth": np.where(dropped, np.nan, self.depth), "confidence": np.where(dropped, 0.0, self.confidence)}
        colours = coloured = None
        if self._colours is not None and self._coloured is not None:
            colours = np.where(dropped[:, :, None], np.float32(np.nan), self._colours)
            coloured = self._coloured & ~dropped
        correspondence = self.correspondence
        maps["correspondence"] = None if correspondence is None else np.where(dropped[:, :, None], np.nan,
                                                                              correspondence)
        return Frame(storage=storage, point_map=clone, image=self._image, maps=maps, settings=self.settings,
                     camera_model=self.camera_model,
                     points_frame=self.points_frame, timestamp_us=self.timestamp_us, colours=colours, coloured=coloured,
                     image_storage=self._storages[-1] if self._image is not None else None)

    def _sdk_point_map(self) -> PyOndo.PointMap:
        self._open()
        return self._point_map

    def _sdk_image(self, purpose: str) -> PyOndo.Image:
        self._open()
        if self._image is None:
            raise ValueError(f"{purpose} need the frame's image: capture with enable_2d_in_capture")
        return self._image

    def coded_markers(self, family: Optional[PyOndo.CodedCircleMarkerType] = None) -> npt.NDArray[np.void]:
        """The coded markers of the image (``ondo.calibration.marker_family()`` by default) as
        a structured array of ``x``, ``y`` (pixels) and ``code``, top to bottom."""
        from .calibration import coded_markers
        return coded_markers(self, family)

    def concentric_markers(self) -> npt.NDArray[np.void]:
        """The concentric markers as a structured array of ``x``, ``y`` (pixels) and
        ``centre`` (3 values, mm)."""
        from .calibration import concentric_markers
        return concentric_markers(self)

    def measure_accuracy(self, rows: int, cols: int, spacing_mm: float, *,
                         through_camera: bool = False) -> "AccuracyReport":
        """The accuracy test over a board of ``rows`` x ``cols`` concentric markers; see
        ``ondo.calibration.measure_accuracy``."""
        from .calibration import measure_accuracy
        return measure_accuracy(self, rows, cols, spacing_mm, through_camera=through_camera)

    def to_open3d(self, *, legacy: bool = False, remove_invalid: bool = False) -> Any:
        """The points (and colours, normals) as an Open3D point cloud: a tensor cloud over
        the frame's own memory where Open3D allows (all points, NaN included, while
        ``remove_invalid`` is False), else a copy; ``legacy`` gives an
        ``open3d.geometry.PointCloud`` of the valid points. Needs the extra ``open3d``."""
        self._open()
        try:
            import open3d as o3d  # type: ignore[import-not-found,unused-ignore]
        except ImportError as error:
            raise ImportError("Frame.to_open3d needs Open3D: pip install 'pyondo[open3d]'") from error
        keep = self.valid.reshape(-1) if (remove_invalid or legacy) else None
        fields: Dict[str, Optional[np.ndarray[Any, Any]]] = {
            "positions": self._points, "normals": self._normals, "colors": self.colours}
        flat = {name: a.reshape(-1, 3) for name, a in fields.items() if a is not None}
        if keep is not None:
            flat = {name: a[keep] for name, a in flat.items()}
        if legacy:
            legacy_cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(flat["positions"]))
            if "normals" in flat:
                legacy_cloud.normals = o3d.utility.Vector3dVector(flat["normals"])
            if "colors" in flat:
                legacy_cloud.colors = o3d.utility.Vector3dVector(np.nan_to_num(flat["colors"]).astype(np.float64))
            return legacy_cloud
        tensor_cloud = o3d.t.geometry.PointCloud()
        for name, values in flat.items():
            tensor_cloud.point[name] = o3d.core.Tensor.from_numpy(values)
        return tensor_cloud


def _colours_of_image(image: npt.NDArray[np.uint8], valid: npt.NDArray[np.bool_]
                      ) -> Tuple[npt.NDArray[np.float32], npt.NDArray[np.bool_]]:
    rgb = image[:, :, ::-1] if image.ndim == 3 else image[:, :, None].repeat(3, axis=2)
    colours = rgb.astype(np.float32) / np.float32(255)
    colours[~valid] = np.nan
    return colours, valid.copy()


def write_depth_png(path: str, depth: FloatArray) -> None:
    """A 16-bit grey PNG of depths in 0.1 mm steps, 0 where none (or beyond 6553.5 mm),
    written to a temporary file and renamed, so a failed write leaves no partial file."""
    steps = np.rint(np.nan_to_num(depth, nan=0.0) * 10)
    values = np.where((steps > 0) & (steps <= 65535), steps, 0).astype(">u2")
    height, width = values.shape
    rows = np.concatenate([np.zeros((height, 1), np.uint8), values.view(np.uint8).reshape(height, -1)], axis=1)

    def chunk(kind: bytes, payload: bytes) -> bytes:
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))

    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 16, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows.tobytes(), 6)) + chunk(b"IEND", b""))
    descriptor, temporary = -1, ""
    try:
        descriptor, temporary = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(path)), suffix=".png.tmp")
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
        os.replace(temporary, path)
    except OSError as error:
        if temporary and os.path.exists(temporary):
            os.unlink(temporary)
        raise FileError(f"cannot write {path}: {error.strerror}", call="Frame.save") from error
