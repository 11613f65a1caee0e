#!/usr/bin/env python3
"""Keep capture settings: in a settings file, and in the camera's user sets.

Writes the camera's settings to a JSON file, changes the capture options of user set 1 and
names it, shows that a parameterless Capture() then uses them, and loads the file back to
return to where it started. Settings files are JSON: capture options, custom transformation
and the device's own settings; loading applies all of a file or nothing.
"""
import argparse
import pathlib
import sys
import tempfile
from typing import Optional, Sequence

import numpy as np

import PyOndo


def check(ok: bool, what: str) -> None:
    if not ok:
        raise RuntimeError(f"{what} failed: {PyOndo.GetLastErrorMessage()}")


def valid_points(camera: PyOndo.X1) -> int:
    check(camera.Capture(), "capture with the current user set")
    return int(np.isfinite(np.asarray(camera.GetPointMap())[:, :, 2]).sum())


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--file", type=pathlib.Path,
                        help="settings file to write and load back (default: one in a temporary folder)")
    arguments = parser.parse_args(argv)
    path = arguments.file or pathlib.Path(tempfile.mkdtemp()) / "settings.json"
    check(PyOndo.SystemInit(), "starting the SDK")
    _, devices = PyOndo.SystemListDevices(PyOndo.SystemListDeviceTypeEnum.All)
    camera = PyOndo.X1.Create(devices[0]) if devices else PyOndo.X1()
    try:
        check(camera.Open(), "opening the camera")
        check(camera.SaveSettingToFile(str(path)), f"writing {path}")
        print(f"settings written to {path} ({path.stat().st_size} bytes)")
        _, current = camera.GetCurrentUserSet()
        _, name = camera.GetUserSetName(current)
        print(f"user set {current} ({name.decode()!r}): {valid_points(camera)} valid points")

        # User set 0 holds the read-only defaults; 1 to 3 are ours.
        narrow = PyOndo.X1_CaptureOptions()
        narrow.truncate_z_min, narrow.truncate_z_max = 0.0, 700.0  # millimetres: only what is near
        check(camera.SetCurrentUserSet(1), "selecting user set 1")
        check(camera.SetUserSetName(1, "near only"), "naming user set 1")
        check(camera.SaveCaptureOptionParameters(narrow), "storing the options in user set 1")
        _, stored = camera.LoadCaptureOptionParameters()
        print(f"user set 1 ('near only'): truncate_z_max {stored.truncate_z_max} mm,"
              f" {valid_points(camera)} valid points")

        check(camera.SetCurrentUserSet(0), "selecting the defaults")
        check(camera.LoadSettingFromFile(str(path)), f"loading {path}")
        print(f"after loading the file: {valid_points(camera)} valid points")
        return 0
    except RuntimeError as error:
        print(f"settings.py: {error}", file=sys.stderr)
        return 1
    finally:
        camera.Close()
        PyOndo.X1.Destroy(camera)
        PyOndo.SystemShutdown()


if __name__ == "__main__":
    sys.exit(main())
