#!/usr/bin/env python3
"""A coloured point cloud from the colour camera of a device.

Opens the extra (colour) camera of the first device that has one, captures, and writes the
points with the colour of each pixel as a PLY file. The frame's colours are RGB from 0 to
1; its image stays as the camera gives it (BGR8).
"""
import argparse
import pathlib
import sys
from typing import Optional, Sequence

import ondo


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--output", "-o", type=pathlib.Path, default=pathlib.Path("colour_cloud.ply"),
                        help="PLY file to write (default: %(default)s)")
    parser.add_argument("--ascii", action="store_true", help="write ASCII instead of binary PLY")
    arguments = parser.parse_args(argv)
    try:
        # The device's protective cover is closed at power-up: open() opens it.
        with ondo.open(camera="extra") as camera, camera.capture() as frame:
            assert frame.colours is not None
            mean = frame.colours[frame.valid].mean(axis=0) * 255
            print(f"{int(frame.valid.sum())} coloured points,"
                  f" mean colour R {mean[0]:.0f} G {mean[1]:.0f} B {mean[2]:.0f}")
            frame.save(arguments.output, binary=not arguments.ascii)
        print(f"wrote {arguments.output}")
        return 0
    except ondo.OndoError as error:
        print(f"colour_cloud.py: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
