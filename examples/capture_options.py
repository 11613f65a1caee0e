#!/usr/bin/env python3
"""Capture with different options and see what each one changes.

Captures the same scene with the default options, then with a saturating exposure without
and with HDR, with a region of interest, and without and with the depth filters, and
prints for each the size of the point map, the share of valid points and the roughness of
the surfaces (the median jump in depth between neighbouring pixels).
"""
import argparse
import sys
from typing import Callable, List, Optional, Sequence, Tuple

import numpy as np

import PyOndo

Edit = Callable[[PyOndo.X1, PyOndo.X1_CaptureOptions], None]


def saturating(camera: PyOndo.X1, options: PyOndo.X1_CaptureOptions) -> None:
    options.exposure_time_3d = 60  # milliseconds: bright surfaces saturate and lose their points


def hdr(camera: PyOndo.X1, options: PyOndo.X1_CaptureOptions) -> None:
    saturating(camera, options)
    options.hdr_exposure_times = 3  # three exposures, merged: slots 0 to 2 hold their settings
    for slot, milliseconds in enumerate((5, 20, 60)):
        options.SetHDRExposureTimeContent(slot, milliseconds)


def centre_region(camera: PyOndo.X1, options: PyOndo.X1_CaptureOptions) -> None:
    _, size = camera.GetCameraResolution()
    wanted = PyOndo.ROI(size.width // 4, size.height // 4, size.width // 2, size.height // 2)
    options.roi = camera.AutoAdjustRoi(wanted)  # the nearest region the camera accepts


def unfiltered(camera: PyOndo.X1, options: PyOndo.X1_CaptureOptions) -> None:
    options.use_auto_bilateral_filter = False
    options.use_auto_noise_removal = False


def filtered(camera: PyOndo.X1, options: PyOndo.X1_CaptureOptions) -> None:
    unfiltered(camera, options)
    options.bilateral_filter_kernal_size = 7
    options.bilateral_filter_depth_sigma = 1.0  # millimetres
    options.bilateral_filter_space_sigma = 3.0  # pixels
    options.smoothness = PyOndo.SmoothnessLevel.SmoothnessLevel_Strong


CASES: List[Tuple[str, Edit]] = [
    ("default options", lambda camera, options: None),
    ("exposure 60 ms", saturating),
    ("exposure 60 ms with HDR", hdr),
    ("region of interest", centre_region),
    ("no depth filters", unfiltered),
    ("bilateral filter, strong smoothing", filtered),
]


def measure(camera: PyOndo.X1, options: PyOndo.X1_CaptureOptions) -> Tuple[str, float, float]:
    if not camera.Capture(options):
        raise RuntimeError(f"capture failed: {PyOndo.GetLastErrorMessage()}")
    points = np.asarray(camera.GetPointMap())  # a view of the camera's buffer, no copy
    z = points[:, :, 2]
    valid = np.isfinite(z)
    steps = np.abs(np.diff(z, axis=1))
    roughness = float(np.median(steps[np.isfinite(steps) & (steps < 5.0)]))  # depth edges left out
    return f"{z.shape[1]} x {z.shape[0]}", 100.0 * float(valid.mean()), roughness


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--serial", "-s", help="device to use (default: the first)")
    arguments = parser.parse_args(argv)
    if not PyOndo.SystemInit():
        print(f"capture_options.py: {PyOndo.GetLastErrorMessage()}", file=sys.stderr)
        return 1
    camera = PyOndo.X1()
    try:
        if arguments.serial:
            device = PyOndo.SystemFindDevice(arguments.serial)
        else:
            _, devices = PyOndo.SystemListDevices(PyOndo.SystemListDeviceTypeEnum.All)
            if not devices:
                raise RuntimeError("no device found")
            device = devices[0]
        camera = PyOndo.X1.Create(device)
        if not camera.Open():
            raise RuntimeError(f"cannot open a camera: {PyOndo.GetLastErrorMessage()}")
        print(f"{'options':36} {'points':>12} {'valid':>8} {'roughness':>10}")
        for what, edit in CASES:
            options = PyOndo.X1_CaptureOptions()
            edit(camera, options)
            size, valid, roughness = measure(camera, options)
            print(f"{what:36} {size:>12} {valid:7.1f}% {roughness:7.3f} mm")
        return 0
    except RuntimeError as error:
        print(f"capture_options.py: {error}", file=sys.stderr)
        return 1
    finally:
        camera.Close()
        PyOndo.X1.Destroy(camera)
        PyOndo.SystemShutdown()


if __name__ == "__main__":
    sys.exit(main())
