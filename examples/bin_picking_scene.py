#!/usr/bin/env python3
"""Capture a bin of your own parts with the virtual camera and write the truth beside it.

Builds a scene document with a bin on the table and copies of a part (an STL, PLY or OBJ
file of yours, or a sample bracket) scattered in it from a seed (with --settle, dropped into
a pile by MuJoCo: pip install mujoco), captures it with the first device's left camera and
writes into the output folder:

  scene.json    the scene document (load it again with ondo_virtual.load_scene_file)
  points.ply    the captured point cloud, coloured from the camera image
  image.png     the camera image
  objects.png   the truth: every pixel coloured by the object it sees (black = nothing)
  truth.npz     the truth as arrays: depth, points, normals, object_index, poses

and prints how many parts the camera sees and how far the capture lies from the truth.
"""
import argparse
import json
import pathlib
import sys
from typing import Any, Dict, Optional, Sequence

import numpy as np
import numpy.typing as npt

import ondo_virtual
import PyOndo

BIN_INSIDE = (300.0, 220.0)  # mm
BIN_WALL, BIN_HEIGHT = 8.0, 90.0


def write_sample_part(path: pathlib.Path) -> None:
    """An L-shaped bracket, 40 x 24 x 30 mm, as a binary STL."""
    boxes = [((0, 0, 0), (40, 24, 6)), ((0, 0, 6), (6, 24, 30))]
    triangles = []
    for (x0, y0, z0), (x1, y1, z1) in boxes:
        corners = np.array([[x, y, z] for x in (x0, x1) for y in (y0, y1) for z in (z0, z1)], dtype=np.float32)
        for face in ([0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                     [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]):
            triangles.append(corners[face] - np.array([20, 12, 15], dtype=np.float32))
    records = np.zeros(len(triangles), dtype=[("normal", "<f4", 3), ("corners", "<f4", (3, 3)), ("attribute", "<u2")])
    records["corners"] = np.array(triangles)
    path.write_bytes(b"sample bracket".ljust(80) + np.uint32(len(triangles)).tobytes() + records.tobytes())


def bin_scene(part: pathlib.Path, scale: float, count: int, seed: int, settle: bool = False) -> Dict[str, Any]:
    """A table, a bin of five boxes and the part scattered inside it (to be settled)."""
    width, depth = BIN_INSIDE
    grey = {"grey": 0.35}
    walls = [
        ("bin floor", [width + 2 * BIN_WALL, depth + 2 * BIN_WALL, BIN_WALL], [0, 0, BIN_WALL / 2]),
        ("bin wall -x", [BIN_WALL, depth + 2 * BIN_WALL, BIN_HEIGHT], [-(width + BIN_WALL) / 2, 0, BIN_HEIGHT / 2]),
        ("bin wall +x", [BIN_WALL, depth + 2 * BIN_WALL, BIN_HEIGHT], [(width + BIN_WALL) / 2, 0, BIN_HEIGHT / 2]),
        ("bin wall -y", [width, BIN_WALL, BIN_HEIGHT], [0, -(depth + BIN_WALL) / 2, BIN_HEIGHT / 2]),
        ("bin wall +y", [width, BIN_WALL, BIN_HEIGHT], [0, (depth + BIN_WALL) / 2, BIN_HEIGHT / 2]),
    ]
    objects: list[Dict[str, Any]] = [
        {"name": "table", "type": "plane", "size": [1200, 1200], "material": {"bgr": [0.35, 0.45, 0.55]}}
    ]
    objects += [{"name": name, "type": "box", "size": size, "pose": {"position": centre}, "material": grey}
                for name, size, centre in walls]
    margin = 25.0
    objects.append({
        "name": "part", "type": "mesh", "mesh": str(part.resolve()), "scale": scale,
        "material": {"bgr": [0.62, 0.64, 0.66], "gloss": 0.3, "shininess": 30},
        "scatter": {"count": count, "seed": seed, "rotation": "any",
                    "min": [-width / 2 + margin, -depth / 2 + margin, BIN_WALL + 15],
                    "max": [width / 2 - margin, depth / 2 - margin, BIN_WALL + 60], "settle": settle},
    })
    return {"objects": objects}


def index_picture(index: npt.NDArray[np.int32]) -> npt.NDArray[np.uint8]:
    """A distinct colour per object index, black where nothing is seen."""
    hues = (np.arange(index.max() + 2) * 0.618034) % 1.0
    palette = np.stack([np.abs(((hues * 6 + shift) % 6) - 3) - 1 for shift in (0, 4, 2)], axis=1)
    colours = (np.clip(palette, 0, 1) * 200 + 55).astype(np.uint8)
    picture: npt.NDArray[np.uint8] = colours[np.maximum(index, 0)]
    picture[index < 0] = 0
    return picture


def save_rgb(pixels: npt.NDArray[np.uint8], path: pathlib.Path) -> None:
    image = PyOndo.ImageCreate(PyOndo.ImageTypeEnum.RGB8, PyOndo.Size(pixels.shape[1], pixels.shape[0]))
    view = np.asarray(image)
    view[...] = pixels
    del view  # an image with a live view cannot be destroyed
    written = image.SaveImage(str(path))
    PyOndo.Image.Destroy(image)
    if not written:
        raise RuntimeError(f"writing {path}: {PyOndo.GetLastErrorMessage()}")


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--part", type=pathlib.Path, help="STL, PLY or OBJ file of the part (default: a sample bracket)")
    parser.add_argument("--scale", type=float, default=1.0,
                        help="millimetres per unit of the part file: 1000 for metres, 25.4 for inches (default: 1)")
    parser.add_argument("--count", type=int, default=30, help="copies of the part in the bin (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the scatter (default: %(default)s)")
    parser.add_argument("--settle", action="store_true",
                        help="drop the parts into a pile that obeys physics (needs MuJoCo: pip install mujoco)")
    parser.add_argument("--output", "-o", type=pathlib.Path, default=pathlib.Path("bin_out"),
                        help="folder to write into (default: %(default)s)")
    arguments = parser.parse_args(argv)
    arguments.output.mkdir(parents=True, exist_ok=True)
    part = arguments.part
    if part is None:
        part = arguments.output / "bracket.stl"
        write_sample_part(part)

    scene_path = arguments.output / "scene.json"
    document = bin_scene(part, arguments.scale, arguments.count, arguments.seed, arguments.settle)
    if arguments.settle:
        try:
            from ondo.settle import settle_document
            document = settle_document(document)
        except (ImportError, ValueError) as error:
            print(f"the parts could not be settled: {error}", file=sys.stderr)
            return 1
    scene_path.write_text(json.dumps(document, indent=2))
    try:
        ondo_virtual.load_scene_file(str(scene_path))
    except ValueError as error:
        print(f"the scene was refused: {error}", file=sys.stderr)
        return 1
    if not PyOndo.SystemInit():
        print(PyOndo.GetLastErrorMessage(), file=sys.stderr)
        return 1
    _, devices = PyOndo.SystemListDevices(PyOndo.SystemListDeviceTypeEnum.All)
    camera = PyOndo.X1.Create(devices[0], PyOndo.CameraID.CameraID_Left) if devices else PyOndo.X1()
    try:
        if not camera.Open() or not camera.Capture(PyOndo.X1_CaptureOptions()):
            raise RuntimeError(PyOndo.GetLastErrorMessage())
        truth = ondo_virtual.truth(camera)
        point_map, image = camera.GetPointMap(), camera.GetImage()
        if not point_map.SaveWithImage(str(arguments.output / "points.ply"), image):
            raise RuntimeError(PyOndo.GetLastErrorMessage())
        if not image.SaveImage(str(arguments.output / "image.png")):
            raise RuntimeError(PyOndo.GetLastErrorMessage())
        save_rgb(index_picture(truth["object_index"]), arguments.output / "objects.png")
        np.savez_compressed(arguments.output / "truth.npz", depth=truth["depth"], points=truth["points"],
                            normals=truth["normals"], object_index=truth["object_index"],
                            poses=np.array(truth["poses"]), objects=np.array(truth["objects"]))

        names = truth["objects"]
        parts = [k for k, name in enumerate(names) if name.startswith("part[")]
        seen = set(np.unique(truth["object_index"]).tolist())
        depth = np.array(camera.GetDepthMap())
        measured = ~np.isnan(depth) & (truth["object_index"] >= 0)
        deviation = np.abs(depth[measured] - truth["depth"][measured])
        print(f"{len(seen & set(parts))} of {len(parts)} parts in view; "
              f"capture against truth: median {np.median(deviation):.3f} mm over {int(measured.sum())} pixels")
        print(f"wrote {arguments.output}/: scene.json points.ply image.png objects.png truth.npz")
        return 0
    except RuntimeError as error:
        print(error, file=sys.stderr)
        return 1
    finally:
        camera.Close()
        PyOndo.X1.Destroy(camera)
        PyOndo.SystemShutdown()


if __name__ == "__main__":
    sys.exit(main())
