#!/usr/bin/env python3
"""Hand capture results to numpy and Open3D without copying them.

numpy.asarray(result) is a view of the camera's own buffer: no copy is made, and the view
shows the next capture too (Clone() or numpy.array() to keep one). Open3D's tensor API takes
the same memory through DLPack; its legacy geometry types always copy. Without Open3D the
script does the numpy part and says so.
"""
import argparse
import sys
from typing import Optional, Sequence

import numpy as np

import PyOndo


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.parse_args(argv)
    if not PyOndo.SystemInit():
        return 1
    _, devices = PyOndo.SystemListDevices(PyOndo.SystemListDeviceTypeEnum.All)
    camera = PyOndo.X1.Create(devices[0]) if devices else PyOndo.X1()
    try:
        if not camera.Open() or not camera.Capture(PyOndo.X1_CaptureOptions()):
            print(f"numpy_and_open3d.py: {PyOndo.GetLastErrorMessage()}", file=sys.stderr)
            return 1
        point_map = camera.GetPointMap()
        points = np.asarray(point_map)          # (height, width, 3) float64, millimetres
        depth = np.asarray(camera.GetDepthMap())  # (height, width) float64, millimetres
        print(f"points {points.shape} {points.dtype}, writable {points.flags.writeable}, owns its data "
              f"{points.flags.owndata}")
        print(f"depth equals the points' z where both are valid: "
              f"{bool(np.allclose(depth, points[:, :, 2], equal_nan=True))}")
        first = points[points.shape[0] // 2, points.shape[1] // 2].copy()
        kept = np.array(point_map, copy=True)  # a copy that the next capture leaves alone
        camera.Capture(PyOndo.X1_CaptureOptions())
        print(f"the view follows the next capture: {not np.array_equal(first, points[points.shape[0] // 2, points.shape[1] // 2])};"
              f" the copy does not: {np.array_equal(first, kept[kept.shape[0] // 2, kept.shape[1] // 2])}")
        try:
            import open3d
        except ImportError:
            print("Open3D is not installed (pip install open3d): skipped the Open3D part")
            return 0
        flat = points.reshape(-1, 3)  # still a view: the buffer is contiguous
        tensor = open3d.core.Tensor.from_dlpack(flat.__dlpack__())
        cloud = open3d.t.geometry.PointCloud(tensor)
        shared = np.shares_memory(tensor.numpy(), points)
        valid = cloud.select_by_mask(open3d.core.Tensor.from_numpy(np.isfinite(flat).all(axis=1)))
        print(f"Open3D tensor point cloud on the same memory: {shared}; {len(valid.point.positions)} valid points")
        return 0
    finally:
        camera.Close()
        PyOndo.X1.Destroy(camera)
        PyOndo.SystemShutdown()


if __name__ == "__main__":
    sys.exit(main())
