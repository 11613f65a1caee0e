#!/usr/bin/env python3
"""Capture with different options and see what each one changes.

Captures the same scene with the default settings, then with a saturating exposure without
and with HDR, with a region of interest, and without and with the depth filters, and
prints for each the size of the point map, the share of valid points and the roughness of
the surfaces (the median jump in depth between neighbouring pixels).
"""
import argparse
import dataclasses
import sys
from typing import List, Optional, Sequence, Tuple

import numpy as np

import ondo

SATURATING = ondo.Settings(exposure_time_3d=60)  # milliseconds: bright surfaces saturate and lose their points
UNFILTERED = ondo.Settings(use_auto_bilateral_filter=False, use_auto_noise_removal=False)


def cases(resolution: Tuple[int, int]) -> List[Tuple[str, ondo.Settings]]:
    width, height = resolution
    return [
        ("default options", ondo.Settings()),
        ("exposure 60 ms", SATURATING),
        # Three exposures, merged pixel by pixel.
        ("exposure 60 ms with HDR", dataclasses.replace(SATURATING, hdr=tuple(
            ondo.HdrExposure(milliseconds) for milliseconds in (5, 20, 60)))),
        ("region of interest", ondo.Settings(roi=(width // 4, height // 4, width // 2, height // 2))),
        ("no depth filters", UNFILTERED),
        ("bilateral filter, strong smoothing", dataclasses.replace(
            UNFILTERED, bilateral_filter_kernal_size=7, bilateral_filter_depth_sigma=1.0,
            bilateral_filter_space_sigma=3.0, smoothness="strong")),
    ]


def measure(frame: ondo.Frame) -> Tuple[str, float, float]:
    z = frame.points[:, :, 2]
    steps = np.abs(np.diff(z, axis=1))
    roughness = float(np.median(steps[np.isfinite(steps) & (steps < 5.0)]))  # depth edges left out
    width, height = frame.size
    return f"{width} x {height}", 100.0 * float(frame.valid.mean()), roughness


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--serial", "-s", help="device to use (default: the first)")
    arguments = parser.parse_args(argv)
    try:
        with ondo.open(arguments.serial) as camera:
            print(f"{'options':36} {'points':>12} {'valid':>8} {'roughness':>10}")
            for what, settings in cases(camera.resolution):
                with camera.capture(settings) as frame:
                    size, valid, roughness = measure(frame)
                print(f"{what:36} {size:>12} {valid:7.1f}% {roughness:7.3f} mm")
        return 0
    except (ondo.OndoError, ValueError) as error:
        print(f"capture_options.py: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
