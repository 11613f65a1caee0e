#!/usr/bin/env python3
"""Capture with two cameras at once, one Python thread each.

PyOndo releases the interpreter lock while the SDK captures, so threads capture in
parallel: the script opens the left camera of the first two devices, captures with each
in its own thread, and compares the time of both together with the time of one after the
other.
"""
import argparse
import sys
import threading
import time
from typing import Dict, List, Optional, Sequence

import numpy as np

import PyOndo


def capture_loop(camera: PyOndo.X1, count: int, valid: Dict[int, List[int]], key: int) -> None:
    """Captures `count` times, noting the valid points of each capture under `key`."""
    options = PyOndo.X1_CaptureOptions()
    for _ in range(count):
        if camera.Capture(options):
            valid[key].append(int(np.isfinite(np.asarray(camera.GetDepthMap())).sum()))
        else:
            valid[key].append(-1)  # -1: the capture failed (GetLastErrorMessage is per thread)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", "-n", type=int, default=2, help="captures per camera (default: %(default)s)")
    arguments = parser.parse_args(argv)
    if not PyOndo.SystemInit():
        return 1
    cameras: List[PyOndo.X1] = []
    try:
        _, devices = PyOndo.SystemListDevices(PyOndo.SystemListDeviceTypeEnum.All)
        if len(devices) < 2:
            print("two_cameras.py: needs two devices", file=sys.stderr)
            return 1
        for device in devices[:2]:
            camera = PyOndo.X1.Create(device, PyOndo.CameraID.CameraID_Left)
            cameras.append(camera)
            if not camera.Open():
                print(f"two_cameras.py: {PyOndo.GetLastErrorMessage()}", file=sys.stderr)
                return 1
            ok, info = device.GetDeviceInfo()
            if ok and info.support_protective_cover and not camera.OpenProtectiveCover():  # it blocks the view
                print(f"two_cameras.py: {PyOndo.GetLastErrorMessage()}", file=sys.stderr)
                return 1
        valid: Dict[int, List[int]] = {0: [], 1: []}
        for key, camera in enumerate(cameras):  # the first capture of a scene sets up: not timed
            capture_loop(camera, 1, valid, key)
        valid = {0: [], 1: []}
        start = time.perf_counter()
        for key, camera in enumerate(cameras):
            capture_loop(camera, arguments.count, valid, key)
        one_after_other = time.perf_counter() - start

        valid = {0: [], 1: []}
        threads = [threading.Thread(target=capture_loop, args=(camera, arguments.count, valid, key))
                   for key, camera in enumerate(cameras)]
        start = time.perf_counter()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        together = time.perf_counter() - start
        for key in valid:
            print(f"camera {key + 1}: valid points per capture {valid[key]}")
        print(f"one after the other {one_after_other * 1000:.0f} ms, in two threads {together * 1000:.0f} ms")
        return 0 if all(count > 0 for counts in valid.values() for count in counts) else 1
    finally:
        for camera in cameras:
            camera.Close()
            PyOndo.X1.Destroy(camera)
        PyOndo.SystemShutdown()


if __name__ == "__main__":
    sys.exit(main())
