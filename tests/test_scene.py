"""Scenes as data: the scene document and its validation, the built-in scene as a
document, the truth beside each capture, changes between captures, and meshes."""
import copy
import hashlib
import json
import os
import pathlib
import time

import numpy as np
import pytest

import ondo_virtual
import PyOndo as ondo
from conftest import options, run_isolated
from test_x1_capture import baseline_and_focal

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
DEFAULT_DOCUMENT = EXAMPLES / "default_scene.json"
RAW = dict(use_auto_bilateral_filter=False, use_auto_noise_removal=False)


def digest(camera, opts=None):
    """A capture's point map, depth and image, hashed."""
    assert camera.Capture(opts or options(enable_2d_in_capture=True)), ondo.GetLastErrorMessage()
    h = hashlib.sha256()
    for array in (np.array(camera.GetPointMap()), np.array(camera.GetDepthMap()), np.array(camera.GetImage())):
        h.update(np.ascontiguousarray(array).tobytes())
    return h.hexdigest()


def scene_with(*objects, table=True):
    plane = {"name": "table", "type": "plane", "size": [1200, 1200], "material": {"grey": 0.5}}
    return json.dumps({"objects": ([plane] if table else []) + list(objects)})


def open_left(index=0):
    _, devices = ondo.SystemListDevices(ondo.SystemListDeviceTypeEnum.All)
    camera = ondo.X1.Create(devices[index], ondo.CameraID.CameraID_Left)
    assert camera.Open(), ondo.GetLastErrorMessage()
    if camera.GetProtectiveCoverStatus()[0]:  # nothing is seen through a closed cover
        assert camera.OpenProtectiveCover(), ondo.GetLastErrorMessage()
    return camera


def first_capture(load=None, opts=None, index=0):
    """The digest of a new camera's first capture (the same frame number, so the same noise)
    after a reset, with `load()` changing the scene first."""
    ondo_virtual.reset()
    assert ondo.SystemInit()
    if load:
        load()
    camera = open_left(index)
    try:
        return digest(camera, opts)
    finally:
        camera.Close()
        ondo.X1.Destroy(camera)


# ---------------------------------------------------------------------------
# The built-in scene is the shipped document


@pytest.mark.parametrize("device", [0, 1], ids=["USB", "GigE"])
def test_default_scene_is_the_shipped_document(device):
    built_in = first_capture(index=device)
    built_in_document = ondo_virtual.scene()
    from_file = first_capture(lambda: ondo_virtual.load_scene_file(str(DEFAULT_DOCUMENT)), index=device)
    assert from_file == built_in
    assert ondo_virtual.scene() == built_in_document


def test_scene_document_round_trips_with_defaults_filled_in():
    before = first_capture(opts=options(**RAW))
    document = ondo_virtual.scene()
    assert [o["name"] for o in document["objects"]] == ["table", "box", "sphere", "cylinder", "calibration board"]
    sphere = document["objects"][2]
    assert sphere["material"]["gloss"] == pytest.approx(0.9) and sphere["material"]["shininess"] == 60
    assert np.allclose(sphere["pose"]["rotation"], np.eye(3))
    assert document["objects"][4]["coded"]["N"] == 12
    assert first_capture(lambda: ondo_virtual.load_scene(json.dumps(document)), options(**RAW)) == before
    assert ondo_virtual.scene() == document


# ---------------------------------------------------------------------------
# Mesh files as a CAD tool writes them

BOX_CORNERS = np.array([[x, y, z] for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)], dtype=float)
# Two triangles per face, counter-clockwise seen from outside.
BOX_TRIANGLES = np.array([
    [0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
    [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3],
])


def box_mesh(size):
    return BOX_CORNERS * np.asarray(size, dtype=float) / 2, BOX_TRIANGLES


def write_mesh(path, vertices, triangles, form=None):
    """A mesh file in the form its extension (and `form`) names."""
    path = pathlib.Path(path)
    kind = path.suffix.lower()
    if kind == ".stl" and form != "ascii":
        records = np.zeros(len(triangles), dtype=[("normal", "<f4", 3), ("corners", "<f4", (3, 3)), ("attribute", "<u2")])
        records["corners"] = vertices[triangles]
        path.write_bytes(b"binary test mesh".ljust(80, b" ") + np.uint32(len(triangles)).tobytes() + records.tobytes())
    elif kind == ".stl":
        lines = ["solid part"]
        for triangle in triangles:
            lines += ["  facet normal 0 0 0", "    outer loop"]
            lines += ["      vertex %.17g %.17g %.17g" % tuple(vertices[i]) for i in triangle]
            lines += ["    endloop", "  endfacet"]
        path.write_text("\n".join(lines + ["endsolid part", ""]))
    elif kind == ".obj":
        lines = ["# test mesh"] + ["v %.17g %.17g %.17g" % tuple(v) for v in vertices]
        lines += ["f " + " ".join(str(i + 1) for i in triangle) for triangle in triangles]
        path.write_text("\n".join(lines) + "\n")
    elif kind == ".ply" and form == "ascii":
        header = ["ply", "format ascii 1.0", f"element vertex {len(vertices)}", "property double x",
                  "property double y", "property double z", f"element face {len(triangles)}",
                  "property list uchar int vertex_indices", "end_header"]
        body = ["%.17g %.17g %.17g" % tuple(v) for v in vertices] + ["3 %d %d %d" % tuple(t) for t in triangles]
        path.write_text("\n".join(header + body) + "\n")
    else:
        header = (f"ply\nformat binary_little_endian 1.0\nelement vertex {len(vertices)}\nproperty float x\n"
                  f"property float y\nproperty float z\nproperty uchar red\nelement face {len(triangles)}\n"
                  "property list uchar uint vertex_indices\nend_header\n").encode()
        points = np.zeros(len(vertices), dtype=[("xyz", "<f4", 3), ("red", "u1")])
        points["xyz"] = vertices
        faces = np.zeros(len(triangles), dtype=[("n", "u1"), ("corners", "<u4", 3)])
        faces["n"] = 3
        faces["corners"] = triangles
        path.write_bytes(header + points.tobytes() + faces.tobytes())
    return str(path)


# ---------------------------------------------------------------------------
# Validation: nothing applied, the error names the document and the field


def valid_document():
    return {
        "ambient": 0.1,
        "objects": [
            {"name": "table", "type": "plane", "size": [1000, 1000]},
            {"name": "block", "type": "box", "size": [50, 40, 30], "pose": {"position": [0, 0, 15]}},
            {"name": "ball", "type": "sphere", "radius": 20, "pose": {"position": [80, 0, 20]},
             "material": {"grey": 0.6, "gloss": 0.5, "shininess": 40}},
            {"name": "part", "type": "mesh", "mesh": "part.stl", "scale": 1.0, "pose": {"position": [-80, 0, 10]}},
        ],
    }


DELETE, FOLDER = object(), object()


def edit(path, value):
    """A change that sets (or, with DELETE, removes) the entry at a path of keys and indices."""
    def change(document, folder):
        *parents, last = path
        node = document
        for key in parents:
            node = node[key]
        if value is DELETE:
            del node[last]
        else:
            node[last] = value
    return change


def mesh_file(name, content):
    """A change that makes the part's mesh a file of this name and content."""
    def change(document, folder):
        target = folder / name
        if content is FOLDER:
            target.mkdir()
        elif isinstance(content, bytes):
            target.write_bytes(content)
        elif content is not None:
            target.write_text(content)
        document["objects"][3]["mesh"] = name
    return change


def scaled(change, scale):
    """A change, then the part's scale set."""
    def both(document, folder):
        change(document, folder)
        document["objects"][3]["scale"] = scale
    return both


PLY_HEADER = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
VALIDATION_CASES = [
    # (what, change to the valid document, the field and the reason the error names)
    ("unknown top key", edit(["lights"], []), "(document).lights: unknown key"),
    ("objects missing", edit(["objects"], DELETE), "(document).objects: missing"),
    ("objects not a list", edit(["objects"], {}), "objects: expected an array"),
    ("unknown object key", edit(["objects", 1, "colour"], [1, 0, 0]), "objects[1].colour: unknown key for a box"),
    ("key of another type", edit(["objects", 2, "size"], [1, 2, 3]), "objects[2].size: unknown key for a sphere"),
    ("unknown type", edit(["objects", 1, "type"], "cone"), 'objects[1].type: "cone" is not one of'),
    ("missing name", edit(["objects", 1, "name"], DELETE), "objects[1].name: missing"),
    ("empty name", edit(["objects", 1, "name"], ""), "objects[1].name: is empty"),
    ("duplicate name", edit(["objects", 2, "name"], "block"), 'objects[2].name: a second object named "block"'),
    ("size wrong type", edit(["objects", 1, "size"], "50"), "objects[1].size: expected an array of 3 numbers"),
    ("size too short", edit(["objects", 1, "size"], [50, 40]), "objects[1].size: expected an array of 3 numbers"),
    ("size zero", edit(["objects", 1, "size", 2], 0), "objects[1].size[2]: must be positive"),
    ("size negative", edit(["objects", 0, "size", 0], -5), "objects[0].size[0]: must be positive"),
    ("radius negative", edit(["objects", 2, "radius"], -1), "objects[2].radius: must be positive"),
    ("radius a string", edit(["objects", 2, "radius"], "20"), "objects[2].radius: expected a number"),
    ("position not numbers", edit(["objects", 1, "pose", "position"], [0, "a", 0]),
     "objects[1].pose.position[1]: expected a number"),
    ("rotation not rigid", edit(["objects", 1, "pose", "rotation"], [[1, 0, 0], [0, 2, 0], [0, 0, 1]]),
     "objects[1].pose.rotation: is not a rotation"),
    ("rotation a mirror", edit(["objects", 1, "pose", "rotation"], [[-1, 0, 0], [0, 1, 0], [0, 0, 1]]),
     "objects[1].pose.rotation: is not a rotation"),
    ("both rotations", edit(["objects", 1, "pose"], {"rotation_deg": [0, 0, 1], "rotation": np.eye(3).tolist()}),
     "objects[1].pose: give one of rotation_deg, rotation, and target with up"),
    ("unknown pose key", edit(["objects", 1, "pose", "translation"], [0, 0, 0]),
     "objects[1].pose.translation: unknown key"),
    ("pose and poses", edit(["objects", 1, "poses"], [{}]), "objects[1]: give one of pose, poses and scatter"),
    ("bad pose in a list", edit(["objects", 0, "poses"], [{}, {"position": [0, 0]}]),
     "objects[0].poses[1].position: expected an array of 3 numbers"),
    ("scatter max below min", edit(["objects", 1], {"name": "b", "type": "box", "size": [1, 1, 1],
                                                   "scatter": {"count": 3, "min": [0, 0, 0], "max": [9, -1, 9]}}),
     "objects[1].scatter.max[1]: is below min"),
    ("grey out of range", edit(["objects", 2, "material", "grey"], 1.5),
     "objects[2].material.grey: must be between 0 and 1"),
    ("grey and bgr", edit(["objects", 2, "material", "bgr"], [0, 0, 0]), "objects[2].material: give grey or bgr"),
    ("shininess not whole", edit(["objects", 2, "material", "shininess"], 2.5),
     "objects[2].material.shininess: expected an integer"),
    ("scale zero", edit(["objects", 3, "scale"], 0), "objects[3].scale: must be positive"),
    ("camera without pose", edit(["cameras"], [{"name": "top", "width": 640, "height": 480, "fx": 800, "fy": 800}]),
     "cameras[0].pose: missing"),
    ("camera focal negative", edit(["cameras"], [{"name": "top", "width": 640, "height": 480, "fx": -800, "fy": 800,
                                                  "pose": {}}]), "cameras[0].fx: must be positive"),
    ("camera format", edit(["cameras"], [{"name": "top", "width": 64, "height": 48, "fx": 80, "fy": 80, "pose": {},
                                          "format": "RGB8"}]), 'cameras[0].format: expected "Mono8" or "BGR8"'),
    ("conveyor of nothing", edit(["conveyor"], {"direction": [1, 0, 0], "speed": 50, "objects": ["crate"]}),
     'conveyor.objects[0]: no object named "crate"'),
    ("conveyor without direction", edit(["conveyor"], {"direction": [0, 0, 0], "speed": 50, "objects": ["block"]}),
     "conveyor.direction: must not be zero"),
    ("look-at without up", edit(["cameras"], [{"name": "top", "width": 64, "height": 48, "fx": 80, "fy": 80,
                                               "pose": {"position": [0, 0, 500], "target": [0, 0, 0]}}]),
     "cameras[0].pose.up: missing"),
    ("mesh missing", mesh_file("no/such/part.stl", None),
     "objects[3].mesh: cannot read 'no/such/part.stl': no such file"),
    ("mesh is a folder", mesh_file("parts.stl", FOLDER), "objects[3].mesh: cannot read 'parts.stl': is a directory, not a regular file"),
    ("mesh of another kind", mesh_file("part.step", "ISO-10303-21;"),
     "objects[3].mesh: cannot read 'part.step': the extension must be .stl, .ply or .obj"),
    ("binary STL cut short", mesh_file("cut.stl", b"x" * 80 + np.uint32(5).tobytes() + bytes(100)),
     "objects[3].mesh: cannot read 'cut.stl': binary STL of 5 triangles needs 334 bytes, the file has 184"),
    ("STL without triangles", mesh_file("empty.stl", "solid empty\nendsolid empty\n"),
     "objects[3].mesh: cannot read 'empty.stl': no triangles"),
    ("OBJ index out of range", mesh_file("bad.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n"),
     "objects[3].mesh: cannot read 'bad.obj': face index 4 on line 4 is out of range (3 vertices so far)"),
    ("OBJ index zero", mesh_file("zero.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n"),
     "objects[3].mesh: cannot read 'zero.obj': face index 0 on line 4 is out of range"),
    ("PLY index out of range", mesh_file("bad.ply", PLY_HEADER + "element face 1\nproperty list uchar int "
                                         "vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 3\n"),
     "objects[3].mesh: cannot read 'bad.ply': face 0 uses vertex 3 of 3"),
    ("PLY list count far too large", mesh_file("long.ply", PLY_HEADER + "element face 1\nproperty list uchar int "
                                               "vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n8.9e44 0 1 2\n"),
     "objects[3].mesh: cannot read 'long.ply': a list of 8.9e+44 entries"),
    ("PLY index as a huge float", mesh_file("huge.ply", PLY_HEADER + "element face 1\nproperty list uchar double "
                                            "vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 1e300\n"),
     "objects[3].mesh: cannot read 'huge.ply': face 0 uses vertex 1e+300 of 3"),
    ("PLY count that lies", mesh_file("lies.ply", PLY_HEADER.replace("ascii", "binary_little_endian")
                                      .replace("vertex 3", "vertex 100000") + "end_header\n"),
     "objects[3].mesh: cannot read 'lies.ply': element 'vertex' announces more items than the file could hold"),
    ("PLY without faces", mesh_file("points.ply", PLY_HEADER + "end_header\n0 0 0\n1 0 0\n0 1 0\n"),
     "objects[3].mesh: cannot read 'points.ply': no triangles"),
    ("OBJ corner of odd bytes", mesh_file("odd.obj", b"v 0 0 0\n\nf 2\xff\xff 2 4\n"),
     "objects[3].mesh: cannot read 'odd.obj': a face corner '2\\xff\\xff' on line 3 is not an index"),
    ("mesh with a NaN", mesh_file("nan.obj", "v 0 0 nan\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"),
     "objects[3].mesh: cannot read 'nan.obj': a vertex coordinate is not finite"),
    ("vertex infinite once scaled", scaled(mesh_file("huge.obj", "v 1e303 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"), 1e6),
     "objects[3].mesh: cannot read 'huge.obj': a vertex coordinate is beyond 1000000 mm once scaled"),
    ("vertex beyond the bound once scaled", scaled(mesh_file("far.obj", "v 0 -1000.5 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"),
                                                   1000), "objects[3].mesh: cannot read 'far.obj': a vertex coordinate "
     "is beyond 1000000 mm once scaled"),
]


@pytest.mark.parametrize("what, change, expected", VALIDATION_CASES, ids=[c[0] for c in VALIDATION_CASES])
def test_invalid_documents_change_nothing_and_name_the_field(tmp_path, what, change, expected):
    write_mesh(tmp_path / "part.stl", *box_mesh([40, 30, 20]))
    document = valid_document()
    change(document, tmp_path)
    path = tmp_path / "scene.json"
    path.write_text(json.dumps(document))
    before = ondo_virtual.scene()
    with pytest.raises(ValueError) as raised:
        ondo_virtual.load_scene_file(str(path))
    assert str(raised.value).startswith(f"{path}: {expected}"), str(raised.value)
    assert ondo_virtual.scene() == before


def test_a_vertex_on_the_bound_once_scaled_is_accepted(tmp_path):
    (tmp_path / "edge.obj").write_text("v 0 -1000 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    document = valid_document()
    document["objects"][3].update(mesh="edge.obj", scale=1000)
    (tmp_path / "scene.json").write_text(json.dumps(document))
    ondo_virtual.load_scene_file(str(tmp_path / "scene.json"))
    assert ondo_virtual.scene()["objects"][3]["scale"] == 1000


def test_valid_document_loads_with_meshes_beside_it(tmp_path):
    write_mesh(tmp_path / "part.stl", *box_mesh([40, 30, 20]))
    (tmp_path / "scene.json").write_text(json.dumps(valid_document()))
    ondo_virtual.load_scene_file(str(tmp_path / "scene.json"))
    objects = ondo_virtual.scene()["objects"]
    assert [o["name"] for o in objects] == ["table", "block", "ball", "part"]
    assert objects[3]["mesh"] == f"{tmp_path}/part.stl"
    with pytest.raises(ValueError, match=r"^scene document: objects\[3\]\.mesh: cannot read 'part.stl'"):
        ondo_virtual.load_scene(json.dumps(valid_document()))  # text: relative to the working folder


@pytest.mark.parametrize("text, expected", [
    ("{", "scene document: parse error at line 1, column 2"),
    ("[" * 100000 + "]" * 100000, "scene document: arrays and objects nested deeper than 64 levels"),
    ('{"objects": [], "\\u0001": 1}', "scene document: (document).\\x01: unknown key"),
], ids=["truncated", "deeply nested", "odd bytes in a key"])
def test_unreadable_documents_are_refused_safely(text, expected):
    with pytest.raises(ValueError) as raised:
        ondo_virtual.load_scene(text)
    assert str(raised.value).startswith(expected)


def test_a_file_of_bytes_that_are_not_utf8_gets_a_readable_message(tmp_path):
    path = tmp_path / "scene.json"
    path.write_bytes(b'{"objects": [{"name": "\xff\xfe\x80')
    with pytest.raises(ValueError) as raised:
        ondo_virtual.load_scene_file(str(path))
    assert str(raised.value).startswith(f"{path}: parse error") and "\\xff" in str(raised.value)


# ---------------------------------------------------------------------------
# The truth beside a capture


def world_truth(camera, opts=None):
    """Truth of a capture in the board's frame, moved to world millimetres."""
    transform = ondo.X1_CustomTransformOptions()
    transform.coordinate_select = ondo.X1CustomTransformCoordinate.CoordinateSelect_CaliBoard
    assert camera.SetCustomTransformation(transform)
    assert camera.Capture(opts or options())
    truth = ondo_virtual.truth(camera)
    pose = np.array(ondo_virtual.scene_ground_truth()["board"]["world_from_board"]).reshape(4, 4)
    return truth, np.array(camera.GetPointMap()), pose


def to_world(pose, vectors, translate=True):
    return vectors @ pose[:3, :3].T + (pose[:3, 3] if translate else 0)


def test_truth_is_the_exact_surface_of_every_object(camera):
    truth, _, pose = world_truth(camera)
    names = truth["objects"]
    index = truth["object_index"]
    points = to_world(pose, truth["points"])
    normals = to_world(pose, truth["normals"], translate=False)
    known = ondo_virtual.scene_ground_truth()
    seen = set(np.unique(index)) - {-1}
    assert seen == set(range(len(names)))  # every default object is in view
    table = index == names.index("table")
    assert np.abs(points[table][:, 2]).max() < 1e-9
    assert np.allclose(normals[table], [0, 0, 1], atol=1e-12)
    sphere = index == names.index("sphere")
    offsets = points[sphere] - known["sphere"]["centre"]
    assert np.abs(np.linalg.norm(offsets, axis=1) - known["sphere"]["radius"]).max() < 1e-9
    assert np.allclose(normals[sphere], offsets / known["sphere"]["radius"], atol=1e-9)
    assert np.allclose(np.linalg.norm(truth["normals"][index >= 0], axis=1), 1)
    assert np.all(np.isnan(truth["depth"][index < 0])) and not np.any(np.isnan(truth["depth"][index >= 0]))


def test_capture_agrees_with_its_truth_within_the_noise_model(camera):
    assert camera.Capture(options(**RAW))
    truth = ondo_virtual.truth(camera)
    depth = np.array(camera.GetDepthMap())
    table = (truth["object_index"] == truth["objects"].index("table")) & ~np.isnan(depth)
    error = depth[table] - truth["depth"][table]
    expected = ondo_virtual.depth_noise_mm(float(np.median(truth["depth"][table])), *baseline_and_focal(camera))
    assert abs(np.median(error)) < 0.05 * expected
    assert 0.6 * expected < 1.4826 * np.median(np.abs(error)) < 1.6 * expected
    assert np.mean(np.abs(error) > 6 * expected) < 0.002  # unwrapping outliers only
    # Wherever the capture measured something, it is the surface the truth names.
    measured = ~np.isnan(depth)
    assert not np.any(np.isnan(truth["depth"][measured]))
    assert np.mean(np.abs(depth[measured] - truth["depth"][measured]) < 3.0) > 0.99
    points = np.array(camera.GetPointMap())
    inside = interior(truth) & measured
    assert np.mean(np.linalg.norm(points[inside] - truth["points"][inside], axis=1) < 3.0) > 0.999


def interior(truth, margin=2):
    """Pixels whose neighbours within `margin` see the same object without a depth step:
    away from the edges, where a pixel's footprint may straddle two surfaces."""
    index, depth = truth["object_index"], truth["depth"]
    same = index >= 0
    for dv in range(-margin, margin + 1):
        for du in range(-margin, margin + 1):
            same &= np.roll(index, (dv, du), axis=(0, 1)) == index
            same &= np.abs(np.roll(depth, (dv, du), axis=(0, 1)) - depth) < 1.0
    return same


@pytest.mark.parametrize("device", [0, 1], ids=["USB", "GigE"])
def test_capture_is_its_truth_exactly_where_noise_is_off(device):
    ondo_virtual.set_noise_scale(0)
    assert ondo.SystemInit()
    camera = open_left(device)
    assert camera.Capture(options(**RAW, calc_normal=True))
    truth = ondo_virtual.truth(camera)
    depth, points = np.array(camera.GetDepthMap()), np.array(camera.GetPointMap())
    matte = interior(truth) & (truth["object_index"] != truth["objects"].index("sphere"))
    measured = matte & ~np.isnan(depth)
    assert measured.sum() > 0.8 * matte.sum()
    assert np.array_equal(depth[measured], truth["depth"][measured])
    assert np.array_equal(points[measured], truth["points"][measured])


def test_truth_follows_the_region_and_output_frame(camera):
    roi = ondo.ROI(); roi.x, roi.y, roi.width, roi.height = 320, 256, 640, 512
    opts = options(roi=roi, transform_to_camera=False)
    assert camera.Capture(opts)
    truth = ondo_virtual.truth(camera)
    assert truth["depth"].shape == (512, 640) and truth["points"].shape == (512, 640, 3)
    whole = options()
    assert camera.Capture(whole)
    full = ondo_virtual.truth(camera)
    assert np.array_equal(full["depth"][256:768, 320:960], truth["depth"], equal_nan=True)
    assert np.array_equal(full["object_index"][256:768, 320:960], truth["object_index"])


def test_truth_needs_a_capture(camera):
    with pytest.raises(ValueError, match="has not captured"):
        ondo_virtual.truth(camera)


# ---------------------------------------------------------------------------
# Changes between captures


def test_moving_an_object_changes_the_next_capture_only(camera):
    assert camera.Capture()
    before = ondo_virtual.truth(camera)
    assert camera.Capture()
    assert not ondo_virtual.capture_stage_times(camera)["rendered"]  # a still world reuses its rays
    sphere = before["objects"].index("sphere")
    pose = np.eye(4)
    pose[:3, 3] = [-60, -160, 55]
    ondo_virtual.move_object("sphere", pose)
    assert camera.Capture()
    assert ondo_virtual.capture_stage_times(camera)["rendered"]
    after = ondo_virtual.truth(camera)
    assert np.any(before["object_index"] != after["object_index"])
    known = ondo_virtual.scene_ground_truth()["sphere"]
    assert known["centre"] == [-60, -160, 55]
    moved = ondo_virtual.scene()["objects"][sphere]["pose"]["position"]
    assert moved == [-60, -160, 55]
    ondo_virtual.move_object("sphere", {"position": [105, 75, 55]})  # back, as a document pose
    assert camera.Capture()
    assert np.array_equal(ondo_virtual.truth(camera)["object_index"], before["object_index"])


def test_removing_an_object_takes_it_out_of_the_next_capture(camera):
    assert camera.Capture()
    before = ondo_virtual.truth(camera)
    under_box = before["object_index"] == before["objects"].index("box")
    assert under_box.sum() > 10000
    ondo_virtual.remove_object("box")
    assert camera.Capture()
    truth = ondo_virtual.truth(camera)
    assert "box" not in truth["objects"]
    # Where the box was, the table shows; its points lie on the table now.
    assert np.all(truth["object_index"][under_box] == truth["objects"].index("table"))
    assert np.all(truth["depth"][under_box] >= before["depth"][under_box])
    assert np.mean(truth["depth"][under_box] - before["depth"][under_box]) > 20
    assert [o["name"] for o in ondo_virtual.scene()["objects"]] == ["table", "sphere", "cylinder", "calibration board"]


@pytest.mark.parametrize("call, message", [
    (lambda: ondo_virtual.move_object("lid", np.eye(4)), 'no object named "lid"'),
    (lambda: ondo_virtual.remove_object("lid"), 'no object named "lid"'),
    (lambda: ondo_virtual.move_object("box", np.diag([1, 1, 2, 1])), "pose.rotation: is not a rotation"),
    (lambda: ondo_virtual.move_object("box", np.eye(3)), "4 x 4 matrix"),
    (lambda: ondo_virtual.move_object("box", {"spin": 1}), "pose.spin: unknown key"),
], ids=["move unknown", "remove unknown", "not rigid", "not 4 x 4", "unknown key"])
def test_bad_changes_are_refused_and_change_nothing(call, message):
    before = ondo_virtual.scene()
    with pytest.raises(ValueError, match=message):
        call()
    assert ondo_virtual.scene() == before


def test_environment_names_the_scene_at_init(tmp_path):
    good = tmp_path / "good.json"
    good.write_text(scene_with({"name": "puck", "type": "cylinder", "radius": 30, "height": 10}))
    bad = tmp_path / "bad.json"
    bad.write_text(scene_with({"name": "puck", "type": "cylinder", "radius": -30, "height": 10}))
    result = run_isolated("""
        import ondo_virtual, PyOndo
        assert PyOndo.SystemInit(), PyOndo.GetLastErrorMessage()
        print([o["name"] for o in ondo_virtual.scene()["objects"]])
        PyOndo.SystemShutdown()
        ondo_virtual.load_scene('{"objects": []}')   # run-time changes win until a reset
        assert PyOndo.SystemInit()
        print(len(ondo_virtual.scene()["objects"]))
    """, env={"ONDO_VIRTUAL_SCENE": str(good)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["['table', 'puck']", "0"]
    result = run_isolated("""
        import ondo_virtual, PyOndo
        assert not PyOndo.SystemInit()
        print(PyOndo.GetLastError(), PyOndo.GetLastErrorMessage())
        print(len(ondo_virtual.scene()["objects"]))
    """, env={"ONDO_VIRTUAL_SCENE": str(bad)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"11 {bad} (ONDO_VIRTUAL_SCENE): objects[1].radius: must be positive", "5"]


# ---------------------------------------------------------------------------
# Meshes


def prism_mesh(radius, height, sides=24):
    """A closed upright prism standing on z = 0: a stand-in for a turned part."""
    angles = np.arange(sides) * 2 * np.pi / sides
    ring = np.c_[radius * np.cos(angles), radius * np.sin(angles)]
    vertices = np.r_[np.c_[ring, np.zeros(sides)], np.c_[ring, np.full(sides, height)], [[0, 0, 0], [0, 0, height]]]
    triangles = []
    for k in range(sides):
        j = (k + 1) % sides
        triangles += [[k, j, sides + j], [k, sides + j, sides + k], [2 * sides, j, k], [2 * sides + 1, sides + k, sides + j]]
    return vertices, np.array(triangles)


BOX_POSE = {"position": [-30, 20, 60], "rotation_deg": [10, 20, 30]}


def truth_of(document, index=0):
    ondo_virtual.load_scene(document)
    camera = open_left(index)
    try:
        assert camera.Capture(options(**RAW)), ondo.GetLastErrorMessage()
        return ondo_virtual.truth(camera), np.array(camera.GetDepthMap())
    finally:
        camera.Close()
        ondo.X1.Destroy(camera)


def test_mesh_of_a_box_gives_the_depths_of_the_analytic_box(sdk, tmp_path):
    size = [110, 80, 50]
    mesh = write_mesh(tmp_path / "box.stl", *box_mesh(size))
    analytic, analytic_depth = truth_of(scene_with({"name": "box", "type": "box", "size": size, "pose": BOX_POSE}))
    meshed, meshed_depth = truth_of(scene_with({"name": "box", "type": "mesh", "mesh": mesh, "pose": BOX_POSE}))
    box_a, box_m = analytic["object_index"] == 1, meshed["object_index"] == 1
    assert box_a.sum() > 50000
    assert np.mean(box_a != box_m) < 1e-4  # at most a pixel here and there along the outline
    both = box_a & box_m
    assert np.abs(analytic["depth"][both] - meshed["depth"][both]).max() < 0.01
    assert np.abs(analytic["normals"][both] - meshed["normals"][both]).max() < 1e-6
    # The capture sees it alike: same lighting, shadows and noise.
    measured = both & ~np.isnan(analytic_depth) & ~np.isnan(meshed_depth)
    assert measured.sum() > 0.9 * both.sum()
    assert np.abs(analytic_depth[measured] - meshed_depth[measured]).max() < 0.01


MESH_FORMATS = [
    ("binary STL", "part.stl", None, 1.0),
    ("ASCII STL", "part.stl", "ascii", 1.0),
    ("ASCII PLY", "part.ply", "ascii", 1.0),
    ("binary PLY", "part.ply", None, 1.0),
    ("OBJ", "part.obj", None, 1.0),
    ("STL in metres", "part.stl", None, 1000.0),
    ("OBJ in inches", "part.obj", None, 25.4),
]


@pytest.mark.parametrize("what, name, form, scale", MESH_FORMATS, ids=[c[0] for c in MESH_FORMATS])
def test_every_mesh_format_and_unit_gives_the_same_part(sdk, tmp_path, what, name, form, scale):
    vertices, triangles = box_mesh([64, 48, 32])
    reference = write_mesh(tmp_path / "reference.stl", vertices, triangles)
    expected, _ = truth_of(scene_with({"name": "part", "type": "mesh", "mesh": reference, "pose": BOX_POSE}))
    path = write_mesh(tmp_path / name, vertices / scale, triangles, form)
    got, _ = truth_of(scene_with({"name": "part", "type": "mesh", "mesh": path, "scale": scale, "pose": BOX_POSE}))
    assert np.array_equal(got["object_index"], expected["object_index"])
    assert np.nanmax(np.abs(got["depth"] - expected["depth"])) < 1e-4  # rounding of the unit only


def bin_document(part):
    poses = []
    for row in range(5):
        for col in range(6):
            poses.append({"position": [-150 + 60 * col, -100 + 50 * row, 5],
                          "rotation_deg": [7 * row - 10, 5 * col - 12, 37 * (row * 6 + col)]})
    return scene_with({"name": "part", "type": "mesh", "mesh": part, "poses": poses,
                       "material": {"bgr": [0.6, 0.62, 0.65]}})


def test_a_bin_of_thirty_parts_has_every_visible_part_in_the_truth(sdk, tmp_path):
    part = write_mesh(tmp_path / "part.stl", *prism_mesh(18, 25))
    truth, depth = truth_of(bin_document(part))
    camera = open_left()
    geometry = baseline_and_focal(camera)
    camera.Close()
    names = truth["objects"]
    assert names == ["table"] + [f"part[{k}]" for k in range(30)]
    index = truth["object_index"]
    assert set(np.unique(index)) == set(range(31))
    for k in range(1, 31):
        seen = (index == k) & ~np.isnan(depth)
        assert seen.sum() > 500, names[k]
        noise = ondo_virtual.depth_noise_mm(float(np.median(truth["depth"][seen])), *geometry)
        assert abs(np.median(depth[seen] - truth["depth"][seen])) < 0.3 * noise
    scene = ondo_virtual.scene()["objects"]
    assert scene[8]["name"] == "part[7]" and scene[8]["pose"]["position"] == [-150 + 60, -100 + 50, 5]


@pytest.mark.parametrize("device", [0, 1], ids=["USB", "GigE"])
def test_mesh_capture_is_its_truth_exactly_where_noise_is_off(tmp_path, device):
    # The capture casts neighbouring rays through the meshes together, the truth one by one:
    # both must find the same triangles.
    part = write_mesh(tmp_path / "part.stl", *prism_mesh(18, 25))
    ondo_virtual.load_scene(bin_document(part))
    ondo_virtual.set_noise_scale(0)
    assert ondo.SystemInit()
    camera = open_left(device)
    assert camera.Capture(options(**RAW))
    truth = ondo_virtual.truth(camera)
    depth = np.array(camera.GetDepthMap())
    parts = interior(truth) & (truth["object_index"] >= truth["objects"].index("part[0]"))
    measured = parts & ~np.isnan(depth)
    assert parts.sum() > 100000 and measured.sum() > 0.8 * parts.sum()
    assert np.array_equal(depth[measured], truth["depth"][measured])
    camera.Close()
    ondo.X1.Destroy(camera)


def test_a_scatter_is_reproducible_from_its_seed(sdk, tmp_path):
    part = write_mesh(tmp_path / "part.stl", *prism_mesh(10, 12))
    def scatter(seed):
        ondo_virtual.load_scene(scene_with({"name": "part", "type": "mesh", "mesh": part, "scatter": {
            "count": 30, "seed": seed, "min": [-150, -120, 0], "max": [150, 120, 40]}}))
        return [o["pose"] for o in ondo_virtual.scene()["objects"][1:]]
    first, again, other = scatter(7), scatter(7), scatter(8)
    assert first == again and first != other and len(first) == 30
    positions = np.array([p["position"] for p in first])
    assert np.all(positions.min(axis=0) >= [-150, -120, 0]) and np.all(positions.max(axis=0) <= [150, 120, 40])
    for pose in first:
        rotation = np.array(pose["rotation"])
        assert np.allclose(rotation @ rotation.T, np.eye(3)) and np.isclose(np.linalg.det(rotation), 1)


def test_mesh_captures_do_not_depend_on_the_thread_count(tmp_path):
    part = write_mesh(tmp_path / "part.stl", *prism_mesh(18, 25))
    (tmp_path / "bin.json").write_text(bin_document(part))
    code = """
        import hashlib, numpy as np, ondo_virtual, PyOndo
        ondo_virtual.load_scene_file(%r)
        assert PyOndo.SystemInit()
        _, devices = PyOndo.SystemListDevices(PyOndo.SystemListDeviceTypeEnum.All)
        camera = PyOndo.X1.Create(devices[1], PyOndo.CameraID.CameraID_Left)
        assert camera.Open() and camera.OpenProtectiveCover() and camera.Capture()
        truth = ondo_virtual.truth(camera)
        h = hashlib.sha256()
        for a in (np.array(camera.GetPointMap()), np.array(camera.GetImage()), truth["object_index"], truth["normals"]):
            h.update(np.ascontiguousarray(a).tobytes())
        print(h.hexdigest())
    """ % str(tmp_path / "bin.json")
    digests = set()
    for threads in ("1", "3"):
        result = run_isolated(code, env={"OMP_NUM_THREADS": threads})
        assert result.returncode == 0, result.stderr
        digests.add(result.stdout)
    assert len(digests) == 1


def has_avx2():
    try:
        return " avx2" in pathlib.Path("/proc/cpuinfo").read_text()
    except OSError:
        return False


@pytest.mark.skipif(not has_avx2(), reason="the processor has no AVX2: there is one path only")
@pytest.mark.parametrize("scene", ["default", "bin"])
def test_captures_are_the_same_in_128_and_256_bit_vectors(tmp_path, scene):
    load = ""
    if scene == "bin":
        part = write_mesh(tmp_path / "part.stl", *prism_mesh(18, 25))
        (tmp_path / "bin.json").write_text(bin_document(part))
        load = "ondo_virtual.load_scene_file(%r)" % str(tmp_path / "bin.json")
    code = """
        import hashlib, numpy as np, ondo_virtual, PyOndo
        %s
        assert PyOndo.SystemInit()
        _, devices = PyOndo.SystemListDevices(PyOndo.SystemListDeviceTypeEnum.All)
        h = hashlib.sha256()
        for device in devices[:2]:
            camera = PyOndo.X1.Create(device, PyOndo.CameraID.CameraID_Left)
            assert camera.Open()
            if camera.GetProtectiveCoverStatus()[0]:
                assert camera.OpenProtectiveCover()
            assert camera.Capture()
            truth = ondo_virtual.truth(camera)
            depth = np.array(camera.GetDepthMap())
            assert np.isfinite(depth).mean() > 0.5
            for a in (np.array(camera.GetPointMap()), depth, np.array(camera.GetImage()), truth["object_index"],
                      truth["normals"]):
                h.update(np.ascontiguousarray(a).tobytes())
            camera.Close()
        print(h.hexdigest())
    """ % load
    digests = []
    for env in ({}, {"ONDO_VIRTUAL_NO_AVX2": "1"}):
        result = run_isolated(code, env=env)
        assert result.returncode == 0, result.stderr
        digests.append(result.stdout)
    assert digests[0] == digests[1]


# ---------------------------------------------------------------------------
# External 2D cameras


def project(points, pose, fx, fy, cx, cy, k):
    """World points to pixels through a pinhole with Brown-Conrady distortion (k1 k2 p1 p2 k3)."""
    local = (points - pose[:3, 3]) @ pose[:3, :3]
    x, y = local[:, 0] / local[:, 2], local[:, 1] / local[:, 2]
    r2 = x * x + y * y
    radial = 1 + r2 * (k[0] + r2 * (k[1] + r2 * k[4]))
    xd = x * radial + 2 * k[2] * x * y + k[3] * (r2 + 2 * x * x)
    yd = y * radial + k[2] * (r2 + 2 * y * y) + 2 * k[3] * x * y
    return np.c_[fx * xd + cx, fy * yd + cy]


def test_external_camera_sees_the_board_where_its_model_says(tmp_path):
    document = json.loads(DEFAULT_DOCUMENT.read_text())
    k = [-0.08, 0.05, 0.001, -0.0005, 0.0]
    camera = {"name": "overview", "width": 1600, "height": 1200, "fx": 2400, "fy": 2400, "cx": 801.5, "cy": 598.0,
              "distortion": k, "pose": {"position": [-60, -140, 520], "target": [-95, -95, 3], "up": [0, 1, 0]}}
    document["cameras"] = [camera, {**camera, "name": "colour", "format": "BGR8"}]
    ondo_virtual.load_scene(json.dumps(document))
    image = ondo_virtual.render_external("overview")
    assert image.shape == (1200, 1600) and image.dtype == np.uint8
    assert ondo_virtual.render_external("colour").shape == (1200, 1600, 3)
    pose = np.array(ondo_virtual.scene()["cameras"][0]["pose"]["rotation"])
    world_from_camera = np.eye(4)
    world_from_camera[:3, :3] = pose
    world_from_camera[:3, 3] = camera["pose"]["position"]
    board = ondo_virtual.scene_ground_truth()["board"]
    r0 = board["coded_r0_mm"]
    for marker in board["coded_markers"]:
        centre = np.array(marker["centre"])
        # The black dot, the white ring around it at 1.5 r0, in eight directions.
        ring = centre + 1.5 * r0 * np.array([[np.cos(a), np.sin(a), 0] for a in np.arange(8) * np.pi / 4])
        u, v = np.round(project(centre[None], world_from_camera, 2400, 2400, 801.5, 598.0, k)[0]).astype(int)
        assert image[v, u] < 40, marker
        for u, v in np.round(project(ring, world_from_camera, 2400, 2400, 801.5, 598.0, k)).astype(int):
            assert image[v, u] > 180, marker


def printed_dark(kind, x, y):
    """Whether points (board mm from a marker's centre) of the default board's first coded
    (code 15) or concentric marker are inked."""
    r = np.hypot(x, y)
    if kind == "concentric":
        return ((r <= 6).astype(int) + (r <= 4) + (r <= 2)) % 2 == 1
    sector = np.minimum((np.mod(np.arctan2(y, x), 2 * np.pi) / (2 * np.pi) * 12).astype(int), 11)
    return (r <= 3) | ((r > 6) & (r <= 9) & ((15 >> sector) & 1).astype(bool))


@pytest.mark.parametrize("kind", ["concentric", "coded"])
def test_a_pixel_holds_the_share_of_the_print_its_area_covers(kind):
    # Off the optical axis and through the lens distortion, so the pixels' footprints on
    # the board are skewed. Sampling each pixel at its centre alone leaves an edge pixel
    # all ink or all white, a quarter of the range off on average.
    document = json.loads(DEFAULT_DOCUMENT.read_text())
    k = [-0.08, 0.05, 0.001, -0.0005, 0.0]
    lens = (2400, 2400, 801.5, 598.0, k)
    camera = {"name": "top", "width": 1600, "height": 1200, "fx": 2400, "fy": 2400, "cx": 801.5, "cy": 598.0,
              "distortion": k, "pose": {"position": [-90, -100, 400], "target": [-90, -100, 0], "up": [0, 1, 0]}}
    document["cameras"] = [camera]
    ondo_virtual.load_scene(json.dumps(document))
    image = ondo_virtual.render_external("top").astype(float)
    pose = ondo_virtual.scene()["cameras"][0]["pose"]
    world_from_camera = np.eye(4)
    world_from_camera[:3, :3], world_from_camera[:3, 3] = pose["rotation"], pose["position"]
    board = ondo_virtual.scene_ground_truth()["board"]
    world_from_board = np.array(board["world_from_board"]).reshape(4, 4)
    marker = board[f"{kind}_markers"][0]
    centre = np.linalg.solve(world_from_board, np.r_[marker["centre"], 1])[:2]
    # The print sampled every 15 um (about 100 samples a pixel), each sample binned into
    # the pixel it projects into: the share of each pixel's area that is white.
    offsets = np.arange(-10, 10, 0.015) + 0.0075
    x, y = np.meshgrid(offsets, offsets)
    dark = printed_dark(kind, x, y).ravel()
    local = np.c_[x.ravel() + centre[0], y.ravel() + centre[1], np.zeros(x.size), np.ones(x.size)]
    pixels = np.round(project((local @ world_from_board.T)[:, :3], world_from_camera, *lens)).astype(int)
    (u0, v0), (u1, v1) = pixels.min(0), pixels.max(0)
    index = (pixels[:, 1] - v0) * (u1 - u0 + 1) + pixels[:, 0] - u0
    samples = np.bincount(index, minlength=(v1 - v0 + 1) * (u1 - u0 + 1))
    whole = samples > 0.9 * np.median(samples[samples > 0])  # pixels inside the sampled square
    expected = 1 - np.bincount(index, weights=dark, minlength=samples.size)[whole] / samples[whole]
    levels = image[v0:v1 + 1, u0:u1 + 1].ravel()[whole]
    white, ink = np.median(levels[expected == 1]), np.median(levels[expected == 0])
    error = np.abs((levels - ink) / (white - ink) - expected)
    edge = (expected > 0) & (expected < 1)
    assert edge.sum() > 300
    # The binning's own grain is about 1 / 100 of a pixel's share.
    assert error[edge].mean() < 0.02 and error.max() < 0.08


def test_external_cameras_follow_the_scene_and_round_trip():
    document = json.loads(DEFAULT_DOCUMENT.read_text())
    document["cameras"] = [{"name": "side", "width": 320, "height": 240, "fx": 300, "fy": 300,
                            "pose": {"position": [0, -900, 300], "target": [0, 0, 50], "up": [0, 0, 1]}}]
    ondo_virtual.load_scene(json.dumps(document))
    before = ondo_virtual.render_external("side")
    ondo_virtual.remove_object("box")
    assert np.any(ondo_virtual.render_external("side") != before)
    written = ondo_virtual.scene()
    ondo_virtual.load_scene(json.dumps(written))
    assert ondo_virtual.scene() == written
    with pytest.raises(ValueError, match='no camera named "top"'):
        ondo_virtual.render_external("top")


# ---------------------------------------------------------------------------
# Conveyor


CONVEYOR_NAMES = [
    # (the names the conveyor lists, the objects it carries)
    (["a"], ["a[0]", "a[1]"]),
    (["a[0]x"], ["a[0]x"]),
    (["a[1]"], ["a[1]"]),
    (["ab"], ["ab"]),
    (["a", "ab"], ["a[0]", "a[1]", "ab"]),
]


@pytest.mark.parametrize("listed, carried", CONVEYOR_NAMES, ids=["+".join(c[0]) for c in CONVEYOR_NAMES])
def test_a_conveyor_carries_exactly_the_objects_and_copies_it_names(listed, carried):
    cube = {"type": "box", "size": [10, 10, 10]}
    document = json.loads(scene_with({**cube, "name": "a", "poses": [{"position": [0, 0, 5]}, {"position": [20, 0, 5]}]},
                                     {**cube, "name": "a[0]x", "pose": {"position": [40, 0, 5]}},
                                     {**cube, "name": "ab", "pose": {"position": [60, 0, 5]}}))
    document["conveyor"] = {"direction": [1, 0, 0], "speed": 10, "objects": listed}
    ondo_virtual.load_scene(json.dumps(document))
    assert ondo_virtual.scene()["conveyor"]["objects"] == carried


def test_conveyor_carries_its_objects_by_the_device_clock(sdk):
    ondo_virtual.load_scene(scene_with(
        {"name": "crate", "type": "box", "size": [60, 40, 30], "pose": {"position": [-100, 0, 15]}},
        {"name": "post", "type": "cylinder", "radius": 10, "height": 40, "pose": {"position": [0, 120, 0]}},
    )[:-1] + ', "conveyor": {"direction": [2, 0, 0], "speed": 250, "objects": ["crate"]}}')
    camera = open_left()
    stamps, poses, masks = [], [], []
    for _ in range(2):
        assert camera.Capture()
        truth = ondo_virtual.truth(camera)
        assert truth["time_us"] == camera.GetPointMap().GetTimestamp()
        stamps.append(truth["time_us"])
        poses.append(truth["poses"])
        masks.append(truth["object_index"] == 1)
        time.sleep(0.2)
    moved = poses[1][1][:3, 3] - poses[0][1][:3, 3]
    assert moved == pytest.approx([250 * (stamps[1] - stamps[0]) * 1e-6, 0, 0], abs=1e-6)
    assert moved[0] > 40
    assert np.array_equal(poses[0][2], poses[1][2])  # the post stands still
    assert np.any(masks[0] != masks[1])
    assert ondo_virtual.capture_stage_times(camera)["rendered"]
    # scene() and move_object speak of the pose now.
    now = ondo_virtual.scene()["objects"][1]["pose"]["position"][0]
    assert now > poses[1][1][0, 3]
    ondo_virtual.move_object("crate", {"position": [-100, 0, 15]})
    assert camera.Capture()
    assert ondo_virtual.truth(camera)["poses"][1][0, 3] == pytest.approx(-100, abs=30)
    camera.Close()
