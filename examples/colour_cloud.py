#!/usr/bin/env python3
"""A coloured point cloud from the colour camera of a device.

Opens the extra (colour) camera of the first device that has one, captures, and writes the
points with the colour of each pixel as a PLY file. Colour images are BGR8: numpy sees the
channels in that order, so image[:, :, ::-1] is RGB.
"""
import argparse
import pathlib
import sys
from typing import Optional, Sequence

import numpy as np

import PyOndo


def colour_device() -> PyOndo.Device:
    _, devices = PyOndo.SystemListDevices(PyOndo.SystemListDeviceTypeEnum.All)
    for device in devices:
        ok, info = device.GetDeviceInfo()
        if ok and info.support_extra and info.support_x1:
            return device
    raise RuntimeError("no device with a colour camera")


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--output", "-o", type=pathlib.Path, default=pathlib.Path("colour_cloud.ply"),
                        help="PLY file to write (default: %(default)s)")
    parser.add_argument("--ascii", action="store_true", help="write ASCII instead of binary PLY")
    arguments = parser.parse_args(argv)
    if not PyOndo.SystemInit():
        print(f"colour_cloud.py: {PyOndo.GetLastErrorMessage()}", file=sys.stderr)
        return 1
    camera = PyOndo.X1()
    try:
        camera = PyOndo.X1.Create(colour_device(), PyOndo.CameraID.CameraID_Extra)
        # The device's protective cover is closed at power-up, and nothing is seen through it.
        if not camera.Open() or not camera.OpenProtectiveCover() or not camera.Capture(PyOndo.X1_CaptureOptions()):
            raise RuntimeError(PyOndo.GetLastErrorMessage())
        image, points = camera.GetImage(), camera.GetPointMap()
        rgb = np.asarray(image)[:, :, ::-1] if image.GetType() == PyOndo.ImageTypeEnum.BGR8 else np.asarray(image)
        valid = np.isfinite(np.asarray(points)[:, :, 2])
        mean = rgb[valid].mean(axis=0)
        print(f"{int(valid.sum())} coloured points, mean colour R {mean[0]:.0f} G {mean[1]:.0f} B {mean[2]:.0f}")
        if not points.SaveWithImage(str(arguments.output), image, PyOndo.PointMapUnitEnum.Millimeter,
                                    not arguments.ascii):
            raise RuntimeError(PyOndo.GetLastErrorMessage())
        print(f"wrote {arguments.output}")
        return 0
    except RuntimeError as error:
        print(f"colour_cloud.py: {error}", file=sys.stderr)
        return 1
    finally:
        camera.Close()
        PyOndo.X1.Destroy(camera)
        PyOndo.SystemShutdown()


if __name__ == "__main__":
    sys.exit(main())
