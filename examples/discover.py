#!/usr/bin/env python3
"""List the connected devices and what each can do.

For every device: its DeviceInfo (name, serial number, connection, working distance), the
cameras it has with their resolution and intrinsics, and the capture modes it supports.
"""
import argparse
import sys
from typing import Dict, List, Optional, Sequence

import PyOndo

FILTERS = {"all": PyOndo.SystemListDeviceTypeEnum.All, "usb": PyOndo.SystemListDeviceTypeEnum.USB,
           "gige": PyOndo.SystemListDeviceTypeEnum.GigE}
CAMERAS = {"left": PyOndo.CameraID.CameraID_Left, "right": PyOndo.CameraID.CameraID_Right,
           "extra": PyOndo.CameraID.CameraID_Extra}


def bits(value: int, members: Dict[str, PyOndo.CaptureMode]) -> List[str]:
    """Names of the members whose bit is set in `value`."""
    return [name for name, member in members.items() if member.value & value]


def describe_camera(device: PyOndo.Device, name: str) -> str:
    camera = PyOndo.X1.Create(device, CAMERAS[name])
    try:
        if not camera.Open():
            return f"{name}: cannot open ({PyOndo.GetLastErrorMessage()})"
        _, size = camera.GetCameraResolution()
        _, matrix, _ = camera.GetIntrinsicParameters()
        return f"{name}: {size.width} x {size.height} pixels, focal length {matrix[0]:.1f} px"
    finally:
        camera.Close()
        PyOndo.X1.Destroy(camera)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", choices=sorted(FILTERS), default="all", help="which devices to list (default: all)")
    arguments = parser.parse_args(argv)
    if not PyOndo.SystemInit():
        print(f"discover.py: cannot start the SDK: {PyOndo.GetLastErrorMessage()}", file=sys.stderr)
        return 1
    try:
        status, devices = PyOndo.SystemListDevices(FILTERS[arguments.port])
        if status != 0:
            print(f"discover.py: listing failed: {PyOndo.GetLastErrorMessage()}", file=sys.stderr)
            return 1
        print(f"{len(devices)} device(s), SDK {PyOndo.GetVersion()}")
        modes = {name[len("CaptureMode_"):]: member for name, member in PyOndo.CaptureMode.__members__.items()}
        for device in devices:
            ok, info = device.GetDeviceInfo()
            if not ok:
                print(f"- unreadable device: {PyOndo.GetLastErrorMessage()}")
                continue
            print(f"- {info.name}, serial {info.sn}, {info.type.name} at {info.port}, made {info.factroydate}")
            print(f"  working distance {info.workingdist_near_mm} to {info.workingdist_far_mm} mm;"
                  f" X1 {info.support_x1}, X2 {info.support_x2}, cover {info.support_protective_cover}")
            print(f"  capture modes: {', '.join(bits(info.support_capture_mode.value, modes))}")
            for name, member in CAMERAS.items():
                if info.cameraid.value & member.value and info.support_x1:
                    print(f"  {describe_camera(device, name)}")
        return 0
    finally:
        PyOndo.SystemShutdown()


if __name__ == "__main__":
    sys.exit(main())
