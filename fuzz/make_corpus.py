"""Writes the seed inputs of every fuzz target into fuzz/corpus/<target>/.

The seeds are files the project's own writers make (small captures of the virtual
cameras, saved in every format and flavour), plus hand-made edge cases of known
faults. Run it with the built package: .venv/bin/python fuzz/make_corpus.py
Only seed-* and edge-* files are rewritten; crash-* and timeout-* inputs stay.
"""
import json
import pathlib
import struct
import tempfile

import numpy as np

import ondo_virtual
import PyOndo as ondo

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"
EXAMPLES = CORPUS.parents[1] / "examples"
MESH_FORMATS = {"stl": 0, "ply": 1, "obj": 2}  # the mesh target's first byte


def point_map_input(width, height, file_bytes):
    """The point-map target reads the size it asks for from the first four bytes."""
    return struct.pack("<HH", width, height) + file_bytes


def deeply_nested(levels):
    return "[" * levels + "]" * levels


def captured(camera, **fields):
    """A capture's point map, image and depth map cut down to a few pixels: small seeds fuzz faster."""
    opts = ondo.X1_CaptureOptions()
    for name, value in fields.items():
        setattr(opts, name, value)
    assert camera.Capture(opts), ondo.GetLastErrorMessage()
    points, image, depth = camera.GetPointMap(), camera.GetImage(), camera.GetDepthMap()
    size = points.GetSize()
    rows = slice(size.height // 2 - 3, size.height // 2 + 3)
    columns = slice(size.width // 2 - 4, size.width // 2 + 4)
    small = ondo.Size(8, 6)
    normals = points.GetNormalDataPtr()
    kind = ondo.PointMapTypeEnum.PointsNormals if normals.IsValid() else ondo.PointMapTypeEnum.PointsOnly
    small_points = ondo.PointMapCreate(kind, small)
    np.asarray(small_points)[:] = np.asarray(points)[rows, columns]
    np.asarray(small_points)[0, :2] = np.nan  # missing points too
    if normals.IsValid():
        np.asarray(small_points.GetNormalDataPtr())[:] = np.asarray(normals)[rows, columns]
    small_image = ondo.ImageCreate(image.GetType(), small)
    pixels = np.asarray(image)
    np.asarray(small_image)[:] = pixels[rows, columns].reshape(np.asarray(small_image).shape)
    return small_points, small_image, depth


def saved(folder, name, save):
    path = folder / name
    assert save(str(path)), ondo.GetLastErrorMessage()
    return path.read_bytes()


def write_seeds(seeds):
    for target, files in seeds.items():
        folder = CORPUS / target
        folder.mkdir(parents=True, exist_ok=True)
        for old in list(folder.glob("seed-*")) + list(folder.glob("edge-*")):
            old.unlink()
        for name, content in files.items():
            (folder / name).write_bytes(content if isinstance(content, bytes) else content.encode())


CAMERAS = {"usb-left": (0, ondo.CameraID.CameraID_Left), "gige-left": (1, ondo.CameraID.CameraID_Left),
           "gige-colour": (1, ondo.CameraID.CameraID_Extra)}


def opened(name):
    """One camera of a device may be open at a time: close it before the next."""
    _, devices = ondo.SystemListDevices(ondo.SystemListDeviceTypeEnum.All)
    device, camera_id = CAMERAS[name]
    camera = ondo.X1.Create(devices[device], camera_id)
    assert camera.Open(), ondo.GetLastErrorMessage()
    return camera


def point_map_seeds(folder, cameras):
    ply, pcd = {}, {}
    mm, metre = ondo.PointMapUnitEnum.Millimeter, ondo.PointMapUnitEnum.Meter
    for normals in (False, True):
        points, image, _ = captured(cameras["usb-left"], calc_normal=normals)
        size = points.GetSize()
        kind = "normals" if normals else "points"
        for binary in (True, False):
            flavour = f"{kind}-{'binary' if binary else 'ascii'}"
            for extension, seeds in (("ply", ply), ("pcd", pcd)):
                for unit_name, unit in (("mm", mm), ("m", metre)):
                    data = saved(folder, f"map.{extension}", lambda p: points.Save(p, unit, binary))
                    seeds[f"seed-{flavour}-{unit_name}"] = point_map_input(size.width, size.height, data)
                data = saved(folder, f"map.{extension}", lambda p: points.SaveWithImage(p, image, mm, binary))
                seeds[f"seed-{flavour}-grey"] = point_map_input(size.width, size.height, data)
    points, image, _ = captured(cameras["gige-colour"])
    size = points.GetSize()
    for binary in (True, False):
        for extension, seeds in (("ply", ply), ("pcd", pcd)):
            data = saved(folder, f"map.{extension}", lambda p: points.SaveWithImage(p, image, mm, binary))
            seeds[f"seed-colour-{'binary' if binary else 'ascii'}"] = point_map_input(size.width, size.height, data)
    empty = ondo.PointMapCreate(ondo.PointMapTypeEnum.PointsOnly, ondo.Size(0, 0))
    for extension, seeds in (("ply", ply), ("pcd", pcd)):
        seeds["seed-empty"] = point_map_input(0, 0, saved(folder, f"empty.{extension}", empty.Save))
    # Values split across lines: each line of an ASCII file holds exactly one point.
    ply["edge-ascii-line-ends"] = point_map_input(2, 1, (
        b"ply\nformat ascii 1.0\nelement vertex 2\nproperty double x\nproperty double y\nproperty double z\n"
        b"end_header\n1 2 3 4\n5 6\n"))
    pcd["edge-ascii-line-ends"] = point_map_input(2, 1, (
        b"# .PCD v0.7\nVERSION 0.7\nFIELDS x y z\nSIZE 8 8 8\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 2\nHEIGHT 1\n"
        b"VIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA ascii\n1 2 3 4\n5 6\n"))
    return ply, pcd


def image_seeds(folder, cameras):
    png, bmp = {}, {}
    # A small region keeps the whole depth map small.
    region = cameras["usb-left"].AutoAdjustRoi(ondo.ROI(600, 480, 8, 6))
    _, grey, depth = captured(cameras["usb-left"], roi=region)
    _, colour, _ = captured(cameras["gige-colour"])
    rgb = ondo.ImageCreate(ondo.ImageTypeEnum.RGB8, ondo.Size(3, 2))
    np.asarray(rgb)[:] = np.arange(18, dtype=np.uint8).reshape(2, 3, 3) * 13
    for name, image in (("mono8", grey), ("bgr8", colour), ("rgb8", rgb)):
        png[f"seed-{name}"] = saved(folder, "image.png", image.SaveImage)
        bmp[f"seed-{name}"] = saved(folder, "image.bmp", image.SaveImage)
    png["seed-depth16"] = saved(folder, "depth.png", lambda p: depth.SaveDepthMap(p, False))
    png["seed-depth-colour"] = saved(folder, "depth.png", lambda p: depth.SaveDepthMap(p, True))
    # Headers that lie: pixels said to start inside the headers, info headers of sizes
    # the format does not define.
    grey_bmp = bmp["seed-mono8"]
    bmp["edge-pixels-inside-headers"] = grey_bmp[:10] + struct.pack("<I", 20) + grey_bmp[14:]
    for size in (49, 77, 86):
        bmp[f"edge-info-header-{size}"] = grey_bmp[:14] + struct.pack("<I", size) + grey_bmp[18:]
    return png, bmp


def settings_seeds(folder):
    seeds = {}
    for name in CAMERAS:
        camera = opened(name)
        seeds[f"seed-{name}"] = saved(folder, "settings.json", camera.SaveSettingToFile)
        camera.Close()
    document = json.loads(seeds["seed-gige-colour"])
    edges = {
        "nested-value": dict(document, capture_options=dict(document["capture_options"],
                                                            exposure_time_2d="@")),
        "nested-format": dict(document, format="@"),
        "nested-coordinate-select": dict(document, custom_transformation=dict(
            document["custom_transformation"], coordinate_select="@")),
        "huge-number": dict(document, capture_options=dict(document["capture_options"], gain_2d="@")),
    }
    for name, edge in edges.items():
        text = json.dumps(edge, indent=1)
        seeds[f"edge-{name}"] = text.replace('"@"', "1e999" if name == "huge-number" else deeply_nested(60000))
    seeds["edge-not-utf8"] = seeds["seed-usb-left"][:40] + b"\xff\xfe\x80 not json"
    return seeds


def catalog_seeds():
    example = (EXAMPLES / "virtual_config.json").read_text()
    minimal = {"devices": [{"sn": "FUZZ0001", "cameras": [{"id": "Left", "width": 64, "height": 48,
                                                          "fx": 80.0, "fy": 80.0}]}]}
    return {
        "seed-example": example,
        "seed-minimal": json.dumps(minimal),
        "seed-empty": '{"devices": []}',
        "edge-nested": '{"devices": [{"sn": "A", "name": ' + deeply_nested(60000) + "}]}",
        "edge-huge-number": '{"devices": [{"sn": "A", "boardmodel": 1e999}]}',
        "edge-not-utf8": b'{"devices": [{"sn": "\xff\xfe\x80',
    }


def mesh_seeds(folder, cameras):
    points, _, _ = captured(cameras["usb-left"], calc_normal=True)
    seeds = {}
    for normals, source in (("normals", points), ("points", None)):
        if source is None:
            source = ondo.PointMapCreate(ondo.PointMapTypeEnum.PointsOnly, points.GetSize())
            np.asarray(source)[:] = np.asarray(points)
        mesh = ondo.Mesh.CreateFromPointMap(source, 50.0)
        for extension, first in MESH_FORMATS.items():
            data = saved(folder, f"mesh.{extension}", lambda p: mesh.Save(p, ondo.PointMapUnitEnum.Millimeter))
            seeds[f"seed-{normals}-{extension}"] = bytes([first]) + data
    # Forms other tools write and ours does not: ASCII STL, ASCII PLY with polygons.
    seeds["edge-ascii-stl"] = bytes([MESH_FORMATS["stl"]]) + (
        b"solid part\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
        b"endloop\nendfacet\nendsolid part\n")
    seeds["edge-ascii-ply-quad"] = bytes([MESH_FORMATS["ply"]]) + (
        b"ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
        b"element face 1\nproperty list uchar int vertex_indices\nend_header\n"
        b"0 0 0\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 3\n")
    seeds["edge-obj-index-out-of-range"] = bytes([MESH_FORMATS["obj"]]) + b"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n"
    return seeds


def marker_input(pixels, colour=False, bits=12, r1=2.0, r2=3.0):
    """The marker target's header (size, pixel type, family) before the pixels."""
    height, width = pixels.shape[:2]
    ratios = round((r1 - 1) * 32), round((r2 - r1) * 32)
    return struct.pack("<HHBBBB", width, height, int(colour), bits, *ratios) + pixels.tobytes()


def marker_seeds(camera):
    """Crops of a capture of the board around a coded and two concentric markers."""
    opts = ondo.X1_CaptureOptions()
    opts.enable_2d_in_capture = True
    assert camera.Capture(opts), ondo.GetLastErrorMessage()
    image = camera.GetImage()
    pixels = np.array(image)
    coded = ondo.DetectCodedCircleMarker(pixels, ondo.CodedCircleMarkerType())[0]
    _, _, flat = ondo.DetectConcentricCircleMarker2d(image)

    def around(x, y, width, height):
        x0, y0 = int(x) - width // 2, int(y) - height // 2
        return np.ascontiguousarray(pixels[y0:y0 + height, x0:x0 + width])

    one_coded = around(coded.x, coded.y, 64, 64)
    two_concentric = around((flat[0] + flat[2]) / 2, (flat[1] + flat[3]) / 2, 96, 48)
    return {
        "seed-coded": marker_input(one_coded),
        "seed-coded-bgr8": marker_input(np.repeat(one_coded[..., None], 3, axis=2), colour=True),
        "seed-concentric": marker_input(two_concentric),
        "seed-other-family": marker_input(one_coded, bits=8, r1=1.5, r2=2.5),
        "edge-unreadable-family": marker_input(one_coded, bits=31),
        "edge-one-pixel": marker_input(np.zeros((1, 1), np.uint8)),
    }


def scene_seeds():
    default = (EXAMPLES / "default_scene.json").read_text()
    return {
        "seed-default": default,
        "seed-filled-in": json.dumps(ondo_virtual.scene()),
        "edge-nested": default.replace('"ambient": 0.1', '"ambient": ' + deeply_nested(60000)),
        "edge-huge-number": default.replace('"radius": 55', '"radius": 1e999'),
        "edge-not-utf8": default.encode()[:60] + b"\xff\xfe\x80",
    }


def main():
    ondo_virtual.reset()
    assert ondo.SystemInit(), ondo.GetLastErrorMessage()
    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(scratch)
        cameras = {name: opened(name) for name in ("usb-left", "gige-colour")}
        ply, pcd = point_map_seeds(folder, cameras)
        png, bmp = image_seeds(folder, cameras)
        mesh = mesh_seeds(folder, cameras)
        markers = marker_seeds(cameras["usb-left"])
        for camera in cameras.values():
            camera.Close()
        settings = settings_seeds(folder)
    ondo_virtual.reset()
    write_seeds({"ply": ply, "pcd": pcd, "png": png, "bmp": bmp, "settings": settings, "catalog": catalog_seeds(),
                 "mesh": mesh, "scene": scene_seeds(), "markers": markers})


if __name__ == "__main__":
    main()
