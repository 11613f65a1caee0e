#!/usr/bin/env python3
"""Capture and write the surface as a triangle mesh (STL, or PLY or OBJ by extension).

A mesh joins neighbouring points of the organised point map: two triangles per grid cell
whose four points are valid, leaving out triangles with an edge longer than --max-edge
(those span depth jumps between objects).
"""
import argparse
import pathlib
import sys
from typing import Optional, Sequence

import PyOndo


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--output", "-o", type=pathlib.Path, default=pathlib.Path("surface.stl"),
                        help=".stl, .ply or .obj file to write (default: %(default)s)")
    parser.add_argument("--max-edge", type=float, default=5.0,
                        help="longest triangle edge kept, millimetres (default: %(default)s)")
    arguments = parser.parse_args(argv)
    if not PyOndo.SystemInit():
        return 1
    _, devices = PyOndo.SystemListDevices(PyOndo.SystemListDeviceTypeEnum.All)
    camera = PyOndo.X1.Create(devices[0]) if devices else PyOndo.X1()
    mesh = PyOndo.Mesh()
    try:
        if not camera.Open() or not camera.Capture(PyOndo.X1_CaptureOptions()):
            raise RuntimeError(PyOndo.GetLastErrorMessage())
        mesh = PyOndo.Mesh.CreateFromPointMap(camera.GetPointMap(), arguments.max_edge)  # ours to destroy
        if not mesh.IsValid():
            raise RuntimeError(PyOndo.GetLastErrorMessage())
        size = mesh.GetSize()
        print(f"{size.height} triangles over {size.width} vertices (edges up to {arguments.max_edge} mm)")
        if not mesh.Save(str(arguments.output), PyOndo.PointMapUnitEnum.Millimeter):
            raise RuntimeError(PyOndo.GetLastErrorMessage())
        print(f"wrote {arguments.output}")
        return 0
    except RuntimeError as error:
        print(f"mesh_stl.py: {error}", file=sys.stderr)
        return 1
    finally:
        PyOndo.Mesh.Destroy(mesh)
        camera.Close()
        PyOndo.X1.Destroy(camera)
        PyOndo.SystemShutdown()


if __name__ == "__main__":
    sys.exit(main())
