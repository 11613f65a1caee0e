"""A point map resampled into an external camera: which point each of its pixels keeps."""
import numpy as np
import pytest

import PyOndo

LENS = [100.0, 0, 2.0, 0, 100.0, 2.0, 0, 0, 1], [0.0] * 5  # a 5 x 5 pinhole, its centre pixel (2, 2)
IDENTITY = [float(v) for v in np.eye(4).ravel()]


def point_map_of(points):
    """A one-row point map holding the points (mm)."""
    point_map = PyOndo.PointMapCreate(PyOndo.PointMapTypeEnum.PointsOnly, PyOndo.Size(len(points), 1))
    np.asarray(point_map)[0] = points
    return point_map


@pytest.mark.parametrize("points", [
    [[0, 0, 300], [0, 0, 100]],
    [[0, 0, 100], [0, 0, 300]],
    [[0, 0, 300], [0, 0, 100], [0, 0, 200]],
    [[0.3, 0, 300], [0, 0.1, 100], [0, 0, 200]],  # within the pixel, not on its centre ray
], ids=["far first", "near first", "near between", "off the centre ray"])
def test_a_pixel_keeps_the_nearest_of_the_points_it_sees(points):
    # A surface hidden behind a nearer one must not show through it.
    source = point_map_of(points)
    seen = np.array(PyOndo.GetExternalCameraPointMap(source, 5, 5, *LENS, IDENTITY))  # a copy: no view outlives it
    nearest = min(points, key=lambda p: p[2])
    np.testing.assert_array_equal(seen[2, 2], nearest)
    assert np.isnan(np.delete(seen.reshape(-1, 3), 2 * 5 + 2, axis=0)).all()
