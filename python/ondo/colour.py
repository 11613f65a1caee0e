"""Colouring points from a second (colour) camera: projection with its calibration and a
depth test against what that camera sees."""
from typing import Tuple

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]


def project(points: FloatArray, matrix: FloatArray, distortion: FloatArray) -> Tuple[FloatArray, FloatArray]:
    """Pixel coordinates (u, v) of (n, 3) points in a camera's frame through its pinhole
    ``matrix`` and distortion k1 k2 p1 p2 k3; NaN for points not in front of it."""
    z = points[:, 2]
    with np.errstate(divide="ignore", invalid="ignore"):
        x = np.where(z > 0, points[:, 0] / z, np.nan)
        y = np.where(z > 0, points[:, 1] / z, np.nan)
    k1, k2, p1, p2, k3 = (float(c) for c in distortion)
    r2 = x * x + y * y
    radial = 1 + r2 * (k1 + r2 * (k2 + r2 * k3))
    xd = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x)
    yd = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y
    return matrix[0, 0] * xd + matrix[0, 1] * yd + matrix[0, 2], matrix[1, 1] * yd + matrix[1, 2]


def colour_points(points: FloatArray, image: npt.NDArray[np.uint8], colour_from_points: FloatArray,
                  matrix: FloatArray, distortion: FloatArray, *, tolerance_mm: float = 3.0,
                  tolerance_ratio: float = 0.01) -> Tuple[npt.NDArray[np.float32], npt.NDArray[np.bool_]]:
    """RGB colours (h, w, 3, 0 to 1, NaN where none) of organised points (h, w, 3) from
    a camera's BGR (or grey) ``image``, and the mask of the points coloured.

    ``colour_from_points`` (4 x 4) takes the points into the colour camera's frame. A point
    is coloured when it projects into the image and no other point lies nearer to the colour
    camera around its pixel (by more than ``tolerance_mm`` plus ``tolerance_ratio`` of its
    distance): points hidden from the colour camera by a nearer surface get no colour."""
    height, width = points.shape[:2]
    flat = points.reshape(-1, 3)
    valid = np.flatnonzero(np.isfinite(flat[:, 2]))
    seen = flat[valid] @ colour_from_points[:3, :3].T + colour_from_points[:3, 3]
    u, v = project(seen, matrix, distortion)
    rows, cols = image.shape[:2]
    with np.errstate(invalid="ignore"):
        inside = (u >= 0) & (u <= cols - 1) & (v >= 0) & (v <= rows - 1)
    valid, seen, u, v = valid[inside], seen[inside], u[inside], v[inside]
    z = seen[:, 2]
    pixel = np.rint(v).astype(np.intp) * cols + np.rint(u).astype(np.intp)
    nearest = np.full(rows * cols, np.inf)
    np.minimum.at(nearest, pixel, z)
    # The nearest depth around each pixel closes the gaps between a sparser surface's points.
    padded = np.pad(nearest.reshape(rows, cols), 1, constant_values=np.inf)
    around = padded[1:-1, 1:-1].copy()
    for dy in (0, 1, 2):
        for dx in (0, 1, 2):
            np.minimum(around, padded[dy:dy + rows, dx:dx + cols], out=around)
    visible = z <= around.reshape(-1)[pixel] + tolerance_mm + tolerance_ratio * z
    valid, u, v = valid[visible], u[visible], v[visible]
    rgb = _bilinear(image, u, v)
    colours = np.full((height * width, 3), np.nan, np.float32)
    colours[valid] = rgb
    coloured = np.zeros(height * width, bool)
    coloured[valid] = True
    return colours.reshape(height, width, 3), coloured.reshape(height, width)


def _bilinear(image: npt.NDArray[np.uint8], u: FloatArray, v: FloatArray) -> npt.NDArray[np.float32]:
    """RGB 0 to 1 of a BGR or grey image at sub-pixel positions inside it."""
    rows, cols = image.shape[:2]
    x0 = np.minimum(np.floor(u).astype(np.intp), cols - 2)
    y0 = np.minimum(np.floor(v).astype(np.intp), rows - 2)
    fx = (u - x0).astype(np.float32)[:, None]
    fy = (v - y0).astype(np.float32)[:, None]
    pixels = image.reshape(rows, cols, -1)

    def at(y: npt.NDArray[np.intp], x: npt.NDArray[np.intp]) -> npt.NDArray[np.float32]:
        return pixels[y, x].astype(np.float32)

    top = at(y0, x0) * (1 - fx) + at(y0, x0 + 1) * fx
    bottom = at(y0 + 1, x0) * (1 - fx) + at(y0 + 1, x0 + 1) * fx
    mixed = (top * (1 - fy) + bottom * fy) / np.float32(255)
    return mixed[:, ::-1] if mixed.shape[1] == 3 else np.repeat(mixed, 3, axis=1)
