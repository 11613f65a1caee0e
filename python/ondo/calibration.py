"""Calibration helpers: markers as structured arrays, the transform between two cameras,
the accuracy test's figures."""
import dataclasses
from typing import TYPE_CHECKING, Optional, Tuple

import numpy as np
import numpy.typing as npt

import PyOndo

from .errors import ERRORS_BY_CODE, OndoError

if TYPE_CHECKING:
    from .frame import Frame

CODED_MARKER = np.dtype([("x", "f8"), ("y", "f8"), ("code", "i4")])
"""A coded marker: centre in pixels and its code."""
CONCENTRIC_MARKER = np.dtype([("x", "f8"), ("y", "f8"), ("centre", "f8", (3,))])
"""A concentric marker: centre in pixels and in space (mm, the frame's points' frame)."""


def check_status(status: int, call: str) -> None:
    """Raises the class of the SDK's integer status (0 is success) with its last error."""
    if status != 0:
        raise ERRORS_BY_CODE.get(status, OndoError)(PyOndo.GetLastErrorMessage() or f"status {status}",
                                                    code=status, call=call)


def marker_family(sectors: int = 12, r1_to_r0_ratio: float = 2.0,
                  r2_to_r0_ratio: float = 3.0) -> PyOndo.CodedCircleMarkerType:
    """The SDK's description of a coded marker family (the default: 12 sectors, ratios 2 and 3)."""
    family = PyOndo.CodedCircleMarkerType()
    family.N, family.r1_to_r0_ratio, family.r2_to_r0_ratio = sectors, r1_to_r0_ratio, r2_to_r0_ratio
    return family


def coded_markers(frame: "Frame", family: Optional[PyOndo.CodedCircleMarkerType] = None) -> npt.NDArray[np.void]:
    """The coded markers in the frame's image, top to bottom, as a CODED_MARKER array."""
    found = PyOndo.DetectCodedCircleMarker(frame._sdk_image("coded markers"), family or marker_family())
    return np.array([(m.x, m.y, m.code) for m in found], dtype=CODED_MARKER)


def concentric_markers(frame: "Frame") -> npt.NDArray[np.void]:
    """The concentric markers in the frame's image with their centres in space, as a
    CONCENTRIC_MARKER array; markers without points around them are left out."""
    status, count, pixels, space = PyOndo.DetectConcentricCircleMarker3d(
        frame._sdk_image("concentric markers"), frame._sdk_point_map())
    check_status(status, "DetectConcentricCircleMarker3d")
    markers = np.zeros(count, CONCENTRIC_MARKER)
    markers["x"], markers["y"] = np.reshape(pixels[:2 * count], (count, 2)).T
    markers["centre"] = np.reshape(space[:3 * count], (count, 3))
    return markers


@dataclasses.dataclass(frozen=True, eq=False)
class TwoCameraTransform:
    """The rigid transform taking the first camera's points into the second's frame."""

    matrix: npt.NDArray[np.float64]
    """4 x 4, millimetres: q = matrix @ [p, 1]."""
    residual_mm: float
    """RMS distance between the common markers of the second frame and the first's, transformed."""
    markers: int
    """How many coded markers both frames hold with a point at their centre."""


def _marker_points(frame: "Frame", family: PyOndo.CodedCircleMarkerType) -> Tuple[npt.NDArray[np.int32],
                                                                                  npt.NDArray[np.float64]]:
    markers = coded_markers(frame, family)
    points = frame.points
    height, width = points.shape[:2]
    rows = np.clip(np.rint(markers["y"]).astype(np.intp), 0, height - 1)
    cols = np.clip(np.rint(markers["x"]).astype(np.intp), 0, width - 1)
    centres = points[rows, cols]
    kept = np.isfinite(centres).all(axis=1)
    return markers["code"][kept], centres[kept]


def two_camera_transform(first: "Frame", second: "Frame",
                         family: Optional[PyOndo.CodedCircleMarkerType] = None) -> TwoCameraTransform:
    """The transform from the first frame's camera to the second's, fitted by the SDK to
    the coded markers both frames see. Raises the OndoError of the SDK's refusal: fewer
    than three common markers, markers too near one line (the rotation about it is then
    undetermined) or a residual above the SDK's bound."""
    family = family or marker_family()
    status, rotation, translation = PyOndo.GetTwoCameraTransformByCodedCircleMarker(
        first._sdk_point_map(), first._sdk_image("coded markers"), second._sdk_point_map(),
        second._sdk_image("coded markers"), family)
    check_status(status, "GetTwoCameraTransformByCodedCircleMarker")
    codes_1, points_1 = _marker_points(first, family)
    codes_2, points_2 = _marker_points(second, family)
    common, at_1, at_2 = np.intersect1d(codes_1, codes_2, return_indices=True)
    p, q = points_1[at_1], points_2[at_2]
    matrix = np.eye(4)
    matrix[:3, :3], matrix[:3, 3] = rotation, translation
    residual = float(np.sqrt(np.mean(np.sum((p @ rotation.T + translation - q) ** 2, axis=1))))
    return TwoCameraTransform(matrix, residual, len(common))


@dataclasses.dataclass(frozen=True, eq=False)
class AccuracyReport:
    """The accuracy test's figures over a board of concentric markers (VDI/VDE 2634 part 2)."""

    length_error_mm: float
    """Largest difference between a measured distance of two markers and the grid's."""
    flatness_mm: float
    """Span of the centres' distances from their least-squares plane."""
    centres_px: npt.NDArray[np.float64]
    """(rows, cols, 2) marker centres in the image."""
    centres_mm: npt.NDArray[np.float64]
    """(rows, cols, 3) marker centres in space."""


def measure_accuracy(frame: "Frame", rows: int, cols: int, spacing_mm: float, *,
                  through_camera: bool = False) -> AccuracyReport:
    """Measure a board of ``rows`` x ``cols`` concentric markers ``spacing_mm`` apart; with
    ``through_camera`` each centre is where its ray through the frame's camera meets the
    plane around it. Raises InvalidArgument when the markers do not make the board's grid."""
    if rows < 2 or cols < 2:
        raise ValueError(f"a board of {rows} x {cols} markers: each side at least 2")
    image, point_map = frame._sdk_image("the accuracy test"), frame._sdk_point_map()
    if through_camera:
        result = PyOndo.TestAccuracy(image, point_map, frame.intrinsics.reshape(-1).tolist(),
                                     frame.distortion.tolist(), rows, cols, spacing_mm)
    else:
        result = PyOndo.TestAccuracy(image, point_map, rows, cols, spacing_mm)
    status, pixels, space, length_error, flatness = result
    check_status(status, "TestAccuracy")
    return AccuracyReport(length_error, flatness, np.reshape(pixels, (rows, cols, 2)).astype(np.float64),
                          np.reshape(space, (rows, cols, 3)).astype(np.float64))

