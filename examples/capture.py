#!/usr/bin/env python3
"""Capture 3D data with an Ondo camera and write what it saw.

Starts the SDK, opens the first device that can capture with one camera (or the one
given by --serial), captures with the default options and writes into the output folder:

  points.ply  the point cloud with the image's colours (organised, millimetres)
  image.png   the camera image
  depth.png   the depth map, colour-mapped (near red, far blue, black = no depth)

With no hardware attached the built-in virtual camera system answers.
"""
import argparse
import pathlib
import sys
import time
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np

import PyOndo


def parse_arguments(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="Example: python examples/capture.py --output capture_out --count 3",
    )
    parser.add_argument("--output", "-o", type=pathlib.Path, default=pathlib.Path("capture_out"),
                        help="folder for points.ply, image.png and depth.png (made if missing; default: %(default)s)")
    parser.add_argument("--serial", "-s", help="serial number of the device to use (default: the first X1-capable one)")
    parser.add_argument("--count", "-n", type=int, default=1,
                        help="number of captures; the files hold the last one (default: %(default)s)")
    arguments = parser.parse_args(argv)
    if arguments.count < 1:
        parser.error("--count must be at least 1")
    return arguments


def sdk_failure(what: str) -> str:
    return f"{what} failed: {PyOndo.GetLastErrorMessage()} (error {PyOndo.GetLastError()})"


def choose_device(serial: Optional[str]) -> Tuple[PyOndo.Device, PyOndo.DeviceInfo]:
    """The device with `serial`, or the first that supports X1; with its DeviceInfo."""
    if serial:
        candidates = [PyOndo.SystemFindDevice(serial)]
        if not candidates[0].IsValid():
            raise RuntimeError(f"no device with serial number {serial}")
    else:
        status, candidates = PyOndo.SystemListDevices(PyOndo.SystemListDeviceTypeEnum.All)
        if status != 0:
            raise RuntimeError(sdk_failure("listing devices"))
    for device in candidates:
        ok, info = device.GetDeviceInfo()
        if ok and info.support_x1:
            return device, info
    raise RuntimeError(f"device {serial} cannot capture with one camera" if serial else "no X1-capable device found")


def capture(camera: PyOndo.X1, count: int) -> List[float]:
    """Captures `count` times with the default options; returns the seconds of each."""
    options = PyOndo.X1_CaptureOptions()
    durations = []
    # On a terminal the progress line rewrites itself; in a log each capture gets a line.
    ending = "" if sys.stdout.isatty() else "\n"
    for number in range(1, count + 1):
        start = time.perf_counter()
        if not camera.Capture(options):
            raise RuntimeError(sdk_failure(f"capture {number}"))
        durations.append(time.perf_counter() - start)
        if count > 1:
            print(f"\rcapture {number}/{count}  {durations[-1] * 1000:7.1f} ms", end=ending, flush=True)
    if count > 1 and ending == "":
        print()
    return durations


def save(camera: PyOndo.X1, folder: pathlib.Path) -> Tuple[Dict[str, pathlib.Path], "np.ndarray"]:
    """Writes the last capture's files; returns their paths and the depth values."""
    folder.mkdir(parents=True, exist_ok=True)
    image, point_map, depth_map = camera.GetImage(), camera.GetPointMap(), camera.GetDepthMap()
    paths = {"points": folder / "points.ply", "image": folder / "image.png", "depth": folder / "depth.png"}
    written = {
        "points": point_map.SaveWithImage(str(paths["points"]), image),
        "image": image.SaveImage(str(paths["image"])),
        "depth": depth_map.SaveDepthMap(str(paths["depth"]), True),
    }
    for name, ok in written.items():
        if not ok:
            raise RuntimeError(sdk_failure(f"writing {paths[name]}"))
    return paths, np.array(depth_map, copy=True)


def main(argv: Optional[Sequence[str]] = None) -> int:
    arguments = parse_arguments(argv)
    if not PyOndo.SystemInit():
        print(sdk_failure("starting the SDK"), file=sys.stderr)
        return 1
    camera = None
    try:
        device, info = choose_device(arguments.serial)
        camera = PyOndo.X1.Create(device, PyOndo.CameraID.CameraID_Left)
        if not camera.IsValid() or not camera.Open():
            raise RuntimeError(sdk_failure(f"opening {info.name} {info.sn}"))
        ok, resolution = camera.GetCameraResolution()
        print(f"device      {info.name}, serial {info.sn}, {info.port}")
        if ok:
            print(f"resolution  {resolution.width} x {resolution.height}")

        durations = capture(camera, arguments.count)
        paths, depth = save(camera, arguments.output)

        valid = np.isfinite(depth)
        print(f"valid       {int(valid.sum())} of {depth.size} points ({100.0 * valid.mean():.1f} %)")
        if valid.any():
            print(f"depth       {depth[valid].min():.1f} to {depth[valid].max():.1f} mm")
        times = np.array(durations) * 1000
        print(f"time        {times.mean():.1f} ms per capture" + (f" (min {times.min():.1f}, max {times.max():.1f})"
                                                                 if len(times) > 1 else ""))
        for path in paths.values():
            print(f"wrote       {path}")
        return 0
    except RuntimeError as error:
        print(f"capture.py: {error}", file=sys.stderr)
        return 1
    finally:
        if camera is not None:
            camera.Close()
            PyOndo.X1.Destroy(camera)
        PyOndo.SystemShutdown()


if __name__ == "__main__":
    sys.exit(main())
