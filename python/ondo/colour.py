"""Colouring points from a second (colour) camera: projection with its calibration and a
depth test against what that camera sees."""
from typing import Tuple

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]


def project(points: FloatArray, matrix: FloatArray, distortion: FloatArray) -> Tuple[FloatArray, FloatArray]:
    """Pixel coordinates (u, v) of (n, 3) points in a camera's frame through its pinhole
    ``matrix`` and distortion k1 k2 p1 p2 k3; NaN for points not in front of it."""
    return _project(points[:, 0], points[:, 1], points[:, 2], matrix, distortion)


def _project(x: FloatArray, y: FloatArray, z: FloatArray, matrix: FloatArray,
             distortion: FloatArray) -> Tuple[FloatArray, FloatArray]:
    with np.errstate(divide="ignore", invalid="ignore"):
        inverse = np.where(z > 0, 1.0 / z, np.nan)
        x = x * inverse
        y = y * inverse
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
    # Column by column: a (n, 3) @ (3, 3) product is many times slower for large n.
    x, y, z = (flat[valid, k] for k in range(3))
    rotation, translation = colour_from_points[:3, :3], colour_from_points[:3, 3]
    seen = [rotation[k, 0] * x + rotation[k, 1] * y + rotation[k, 2] * z + translation[k] for k in range(3)]
    u, v = _project(seen[0], seen[1], seen[2], matrix, distortion)
    rows, cols = image.shape[:2]
    with np.errstate(invalid="ignore"):
        inside = np.flatnonzero((u >= 0) & (u <= cols - 1) & (v >= 0) & (v <= rows - 1))
    valid, z, u, v = valid[inside], seen[2][inside], u[inside], v[inside]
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
    x0 = np.minimum(u.astype(np.intp), cols - 2)  # u, v >= 0: truncation is the floor
    y0 = np.minimum(v.astype(np.intp), rows - 2)
    fx = (u - x0).astype(np.float32)[:, None]
    fy = (v - y0).astype(np.float32)[:, None]
    pixels = image.reshape(rows * cols, -1)
    corner = y0 * cols + x0

    def at(offset: int) -> npt.NDArray[np.float32]:
        values: npt.NDArray[np.float32] = np.take(pixels, corner + offset, axis=0).astype(np.float32)
        return values

    top = at(0)
    top += (at(1) - top) * fx
    bottom = at(cols)
    bottom += (at(cols + 1) - bottom) * fx
    mixed = (top + (bottom - top) * fy) * np.float32(1 / 255)
    return mixed[:, ::-1] if mixed.shape[1] == 3 else np.repeat(mixed, 3, axis=1)
