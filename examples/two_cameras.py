#!/usr/bin/env python3
"""Capture with two cameras at once, one Python thread each.

The SDK captures without holding the interpreter lock, so threads capture in parallel: the
script opens the left camera of the first two devices, captures with each in its own
thread, and compares the time of both together with the time of one after the other.
"""
import argparse
import sys
import threading
import time
from typing import Dict, List, Optional, Sequence

import ondo


def capture_loop(camera: ondo.Camera, count: int, valid: Dict[int, List[int]], key: int) -> None:
    """Captures `count` times, noting the valid points of each capture under `key` (-1: failed)."""
    for _ in range(count):
        try:
            with camera.capture() as frame:
                valid[key].append(int(frame.valid.sum()))
        except ondo.OndoError:
            valid[key].append(-1)


def timed(cameras: List[ondo.Camera], count: int, threaded: bool) -> "tuple[float, Dict[int, List[int]]]":
    valid: Dict[int, List[int]] = {key: [] for key in range(len(cameras))}
    threads = [threading.Thread(target=capture_loop, args=(camera, count, valid, key))
               for key, camera in enumerate(cameras)]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
        if not threaded:
            thread.join()
    for thread in threads:
        thread.join()
    return time.perf_counter() - start, valid


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", "-n", type=int, default=2, help="captures per camera (default: %(default)s)")
    arguments = parser.parse_args(argv)
    devices = ondo.devices()
    if len(devices) < 2:
        print("two_cameras.py: needs two devices", file=sys.stderr)
        return 1
    try:
        with ondo.open(devices[0].serial) as first, ondo.open(devices[1].serial) as second:
            cameras = [first, second]
            timed(cameras, 1, threaded=False)  # the first capture of a scene sets up: not timed
            one_after_other, _ = timed(cameras, arguments.count, threaded=False)
            together, valid = timed(cameras, arguments.count, threaded=True)
    except ondo.OndoError as error:
        print(f"two_cameras.py: {error}", file=sys.stderr)
        return 1
    for key in valid:
        print(f"camera {key + 1}: valid points per capture {valid[key]}")
    print(f"one after the other {one_after_other * 1000:.0f} ms, in two threads {together * 1000:.0f} ms")
    return 0 if all(count > 0 for counts in valid.values() for count in counts) else 1


if __name__ == "__main__":
    sys.exit(main())
