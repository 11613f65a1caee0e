#!/usr/bin/env python3
"""List the connected devices and what each can do.

For every device: its information (name, serial number, connection, working distance), the
cameras it has with their resolution and intrinsics, and the capture modes it supports.
"""
import argparse
import sys
from typing import Optional, Sequence

import ondo
import PyOndo


def describe_camera(info: ondo.DeviceInfo, name: str) -> str:
    try:
        with ondo.open(info.serial, camera=name, open_cover=False) as camera:
            width, height = camera.resolution
            return f"{name}: {width} x {height} pixels, focal length {camera.models[name].matrix[0, 0]:.1f} px"
    except ondo.OndoError as error:
        return f"{name}: cannot open ({error.message})"


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", choices=["all", "gige", "usb"], default="all",
                        help="which devices to list (default: all)")
    arguments = parser.parse_args(argv)
    try:
        devices = [d for d in ondo.devices() if arguments.port in ("all", d.connection)]
    except ondo.OndoError as error:
        print(f"discover.py: {error}", file=sys.stderr)
        return 1
    print(f"{len(devices)} device(s), SDK {PyOndo.GetVersion()}")
    for info in devices:
        print(f"- {info.name}, serial {info.serial}, {info.connection.upper()} at {info.port},"
              f" made {info.factory_date}")
        near, far = info.working_distance_mm
        print(f"  working distance {near} to {far} mm; X1 {info.single_camera}, X2 {info.stereo},"
              f" cover {info.protective_cover}")
        modes = ("".join(word.capitalize() for word in mode.split("_")) for mode in info.capture_modes)
        print(f"  capture modes: {', '.join(modes)}")
        if info.single_camera:
            for name in info.cameras:
                print(f"  {describe_camera(info, name)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
