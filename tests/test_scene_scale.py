"""Scenes at the scale of real cells: many copies of a large part through one hierarchy,
many solids culled per tile, and the budget that keeps a first capture bounded."""
import json

import numpy as np
import pytest

import ondo_virtual
import PyOndo as ondo
from conftest import options
from test_scene import RAW, open_left, scene_with, write_mesh


def tiled_box(size, tiles):
    """A box centred at its origin whose top face is a grid of tiles x tiles squares: a part
    of 2 tiles^2 + 10 triangles that is still a box."""
    hx, hy, hz = np.asarray(size, dtype=float) / 2
    u = np.linspace(-hx, hx, tiles + 1)
    v = np.linspace(-hy, hy, tiles + 1)
    grid = np.stack(np.meshgrid(u, v, indexing="ij"), axis=-1).reshape(-1, 2)
    vertices = np.r_[np.c_[grid, np.full(len(grid), hz)], [[-hx, -hy, -hz], [hx, -hy, -hz], [hx, hy, -hz], [-hx, hy, -hz]]]
    at = np.arange((tiles + 1) ** 2).reshape(tiles + 1, tiles + 1)
    a, b, c, d = at[:-1, :-1].ravel(), at[1:, :-1].ravel(), at[1:, 1:].ravel(), at[:-1, 1:].ravel()
    top = np.r_[np.c_[a, b, c], np.c_[a, c, d]]
    corner_top = [at[0, 0], at[-1, 0], at[-1, -1], at[0, -1]]  # (-,-), (+,-), (+,+), (-,+)
    bottom = len(grid) + np.arange(4)
    sides = []
    for k in range(4):
        j = (k + 1) % 4
        sides += [[bottom[k], bottom[j], corner_top[j]], [bottom[k], corner_top[j], corner_top[k]]]
    sides += [[bottom[0], bottom[2], bottom[1]], [bottom[0], bottom[3], bottom[2]]]
    return vertices, np.r_[top, np.array(sides)]


def grid_poses(count, spacing, z):
    side = int(np.ceil(np.sqrt(count)))
    return [{"position": [spacing * (k % side - (side - 1) / 2), spacing * (k // side - (side - 1) / 2), z],
             "rotation_deg": [0, 0, (37 * k) % 360]} for k in range(count)]


CENTRE = ondo.ROI(576, 448, 128, 128)  # about 60 mm of table under the M1, seen from 700 mm


def truth_in(document, roi=CENTRE):
    ondo_virtual.load_scene(document)
    camera = open_left()
    try:
        assert camera.Capture(options(roi=roi, **RAW)), ondo.GetLastErrorMessage()
        return ondo_virtual.truth(camera)
    finally:
        camera.Close()
        ondo.X1.Destroy(camera)


@pytest.fixture(scope="module")
def large_part(tmp_path_factory):
    vertices, triangles = tiled_box([4, 4, 3], 224)
    assert len(triangles) > 100000
    return write_mesh(tmp_path_factory.mktemp("part") / "part.stl", vertices, triangles)


def test_ten_thousand_copies_of_a_large_part_have_the_truth_of_as_many_boxes(sdk, large_part):
    poses = grid_poses(10000, 6, 1.5)
    meshed = truth_in(scene_with({"name": "part", "type": "mesh", "mesh": large_part, "poses": poses}))
    analytic = truth_in(scene_with({"name": "part", "type": "box", "size": [4, 4, 3], "poses": poses}))
    assert len(meshed["objects"]) == 10001 and meshed["objects"][-1] == "part[9999]"
    for key in ("objects", "poses"):
        assert np.array_equal(np.asarray(meshed[key]), np.asarray(analytic[key]))
    index_m, index_a = meshed["object_index"], analytic["object_index"]
    seen = np.unique(index_a[index_a > 0])
    assert len(seen) > 50  # many copies in view, each a different pose
    assert np.mean(index_m != index_a) < 2e-3  # a pixel here and there along an outline
    both = (index_m == index_a) & (index_a > 0)
    assert np.abs(meshed["depth"][both] - analytic["depth"][both]).max() < 0.01
    assert np.abs(meshed["points"][both] - analytic["points"][both]).max() < 0.01


SHAPES = {"plane": {"type": "plane", "size": [6, 4]}, "sphere": {"type": "sphere", "radius": 3},
          "box": {"type": "box", "size": [6, 4, 5]}}
NEAR = [{"position": [8 * (k % 3 - 1), 8 * (k // 3 - 1), 4 + k], "rotation_deg": [5 * k, 0, 20 * k]}
        for k in range(9)]


def crowd(kind, count):
    """The nine `kind` solids in view, and count of larger ones around them out of view."""
    side = int(np.ceil(np.sqrt(count / 0.85)))  # the grid less its middle, 400 mm across
    spread = np.linspace(-580, 580, side)
    far = [{"position": [x, y, 3], "rotation_deg": [0, 0, 7]} for x in spread for y in spread
           if max(abs(x), abs(y)) > 200][:count]
    assert len(far) == count
    larger = dict(SHAPES[kind])
    larger.update(size=[9, 9] if kind == "plane" else [9, 9, 9]) if "size" in larger else larger.update(radius=5)
    return [{"name": "near", **SHAPES[kind], "poses": NEAR}, {"name": "far", **larger, "poses": far}]


def capture_and_truth(document, roi=CENTRE):
    ondo_virtual.load_scene(document)
    ondo_virtual.set_noise_scale(0)
    camera = open_left()
    try:
        assert camera.Capture(options(roi=roi, **RAW)), ondo.GetLastErrorMessage()
        return ondo_virtual.truth(camera), np.array(camera.GetDepthMap())
    finally:
        camera.Close()
        ondo.X1.Destroy(camera)


def names_seen(truth):
    return np.array(truth["objects"] + [""])[truth["object_index"]]  # -1 reads the ""


@pytest.mark.parametrize("kind", SHAPES)
def test_solids_out_of_view_change_nothing_in_view(sdk, kind):
    # Among 99,999 the nine in view are found through the culling tree (and planes other
    # than the largest sixteen as solids); alone they are tested one by one.
    crowded = crowd(kind, 99990)
    alone_truth, alone_depth = capture_and_truth(scene_with(crowded[0]))
    truth, depth = capture_and_truth(scene_with(*crowded))
    assert len(truth["objects"]) == 1 + 9 + 99990
    seen = names_seen(truth)
    assert np.array_equal(seen, names_seen(alone_truth))
    assert len(set(seen.ravel()) - {"table"}) == 9
    assert np.array_equal(truth["depth"], alone_truth["depth"], equal_nan=True)
    # The capture's shadows too: the culling of shadow rays keeps every solid that matters.
    assert np.array_equal(depth, alone_depth, equal_nan=True)


def test_an_external_camera_culls_as_the_devices_do():
    camera = {"name": "top", "width": 160, "height": 120, "fx": 400, "fy": 400,
              "pose": {"position": [0, -60, 150], "target": [0, 0, 0], "up": [0, 0, 1]}}
    images = []
    for objects in (crowd("box", 9990)[:1], crowd("box", 9990)):
        document = json.loads(scene_with(*objects))
        document["cameras"] = [camera]
        ondo_virtual.load_scene(json.dumps(document))
        images.append(ondo_virtual.render_external("top"))
    assert np.array_equal(images[0], images[1])
    assert len(np.unique(images[0])) > 5  # the nine boxes are in the picture


def over_objects(folder):
    ball = {"type": "sphere", "radius": 1, "scatter": {"count": 60000, "min": [-500, -500, 1], "max": [500, 500, 1]}}
    return [{"name": "a", **ball}, {"name": "b", **ball}], "objects[2]: the scene would have 120001 objects, more " \
        "than its budget of 100000"


def over_triangles(folder):
    # One face of 20,000,003 corners fans into a triangle more than the budget holds.
    (folder / "fan.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf " + "1 2 3 " * 6666668 + "\n")
    return [{"name": "fan", "type": "mesh", "mesh": "fan.obj"}], "objects[1].mesh: cannot read 'fan.obj': holds " \
        "20000002 triangles, more than the 20000000 the scene's budget of distinct triangles leaves"


def over_triangles_together(folder):
    # What the meshes before it took is counted, a mesh used twice once.
    write_mesh(folder / "part.stl", *tiled_box([4, 4, 3], 16))  # 522 triangles
    (folder / "fan.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf " + "1 2 3 " * 6666493 + "1 2\n")
    return [{"name": "part", "type": "mesh", "mesh": "part.stl"},
            {"name": "again", "type": "mesh", "mesh": "part.stl"},
            {"name": "fan", "type": "mesh", "mesh": "fan.obj"}], \
        "objects[3].mesh: cannot read 'fan.obj': holds 19999479 triangles, more than the 19999478 the scene's " \
        "budget of distinct triangles leaves"


@pytest.mark.parametrize("document", [over_objects, over_triangles, over_triangles_together])
def test_a_document_over_budget_is_refused_naming_the_figure_and_changes_nothing(tmp_path, document):
    objects, expected = document(tmp_path)
    path = tmp_path / "scene.json"
    path.write_text(scene_with(*objects))
    before = ondo_virtual.scene()
    with pytest.raises(ValueError) as raised:
        ondo_virtual.load_scene_file(str(path))
    assert str(raised.value) == f"{path}: {expected}"
    assert ondo_virtual.scene() == before


# ---------------------------------------------------------------------------
# Settling: piles that obey physics

BIN = (160.0, 120.0, 60.0, 8.0)  # inside width and depth, wall height, wall and floor thickness
PART = np.array([40.0, 24.0, 10.0])  # a box part whose origin is a corner, not its middle


def bin_document(count, seed, settle=True):
    width, depth, height, wall = BIN
    boxes = [("floor", [width + 2 * wall, depth + 2 * wall, wall], [0, 0, wall / 2]),
             ("wall -x", [wall, depth + 2 * wall, height], [-(width + wall) / 2, 0, height / 2]),
             ("wall +x", [wall, depth + 2 * wall, height], [(width + wall) / 2, 0, height / 2]),
             ("wall -y", [width, wall, height], [0, -(depth + wall) / 2, height / 2]),
             ("wall +y", [width, wall, height], [0, (depth + wall) / 2, height / 2])]
    objects = [{"name": "table", "type": "plane", "size": [1200, 1200]}]
    objects += [{"name": name, "type": "box", "size": size, "pose": {"position": centre}} for name, size, centre in boxes]
    objects.append({"name": "part", "type": "mesh", "mesh": "part.stl", "scatter": {
        "count": count, "seed": seed, "min": [-width / 2 + 25, -depth / 2 + 25, wall],
        "max": [width / 2 - 25, depth / 2 - 25, 40], "settle": settle}})
    return {"objects": objects}


@pytest.fixture
def bin_folder(tmp_path):
    vertices, triangles = tiled_box(PART, 1)
    write_mesh(tmp_path / "part.stl", vertices + PART / 2, triangles)
    return tmp_path


def part_surface(samples=9):
    """Points over the part's six faces, in its frame."""
    g = np.linspace(0, 1, samples)
    points = []
    for axis in range(3):
        a, b = [i for i in range(3) if i != axis]
        for side in (0.0, PART[axis]):
            face = np.zeros((samples * samples, 3))
            face[:, axis] = side
            face[:, a] = np.repeat(g, samples) * PART[a]
            face[:, b] = np.tile(g, samples) * PART[b]
            points.append(face)
    return np.concatenate(points)


def matrices(poses):
    out = []
    for pose in poses:
        m = np.eye(4)
        m[:3, :3], m[:3, 3] = pose["rotation"], pose["position"]
        out.append(m)
    return out


def test_settled_parts_rest_in_the_bin_without_passing_through_each_other(bin_folder):
    settle = pytest.importorskip("ondo.settle")
    pytest.importorskip("mujoco")
    settled = settle.settle_document(bin_document(20, seed=3), bin_folder)
    group = settled["objects"][-1]
    assert "scatter" not in group and len(group["poses"]) == 20
    poses = matrices(group["poses"])
    surface = part_surface()
    width, depth, height, wall = BIN
    for i, pose in enumerate(poses):
        world = surface @ pose[:3, :3].T + pose[:3, 3]
        # Inside the bin: within its walls and on or above its floor, to the 0.5 mm allowed.
        assert np.all(np.abs(world[:, 0]) <= width / 2 + 0.5) and np.all(np.abs(world[:, 1]) <= depth / 2 + 0.5)
        assert world[:, 2].min() >= wall - 0.5
        for j, other in enumerate(poses):
            if i != j:  # how deep any point of part i lies inside part j
                local = (world - other[:3, 3]) @ other[:3, :3]
                assert np.minimum(local, PART - local).min(axis=1).max() <= 0.5, (i, j)
    # Fallen, not left where they were dropped: every part's middle is below the walls' top.
    assert max((pose[:3, :3] @ PART / 2 + pose[:3, 3])[2] for pose in poses) < height
    # The document loads as it is, the poses unchanged.
    (bin_folder / "settled.json").write_text(json.dumps(settled))
    ondo_virtual.load_scene_file(str(bin_folder / "settled.json"))
    loaded = [o for o in ondo_virtual.scene()["objects"] if o["name"].startswith("part[")]
    assert np.allclose([o["pose"]["position"] for o in loaded], [p["position"] for p in group["poses"]])


def test_settling_is_the_same_for_a_seed(bin_folder):
    settle = pytest.importorskip("ondo.settle")
    pytest.importorskip("mujoco")
    first, again, other = (settle.settle_document(bin_document(8, seed), bin_folder)["objects"][-1]["poses"]
                           for seed in (5, 5, 6))
    assert first == again and first != other


def test_a_document_to_settle_is_not_loaded_floating(bin_folder):
    (bin_folder / "bin.json").write_text(json.dumps(bin_document(8, 1)))
    with pytest.raises(ValueError, match=r"objects\[6\]\.scatter\.settle: settle the document first: "
                                         r"ondo\.settle\.settle_document"):
        ondo_virtual.load_scene_file(str(bin_folder / "bin.json"))
    (bin_folder / "bin.json").write_text(json.dumps(bin_document(8, 1, settle=False)))
    ondo_virtual.load_scene_file(str(bin_folder / "bin.json"))  # "settle": false is the scatter as it is


def test_settling_without_mujoco_names_the_package(bin_folder, monkeypatch):
    settle = pytest.importorskip("ondo.settle")
    monkeypatch.setitem(__import__("sys").modules, "mujoco", None)  # an import of it fails
    with pytest.raises(ImportError, match="pip install mujoco"):
        settle.settle_document(bin_document(8, 1), bin_folder)


def test_a_crowd_of_tiny_solids_has_the_truth_of_testing_every_one(sdk):
    # Some 80 spheres a tile: the truth's tiles are culled again in smaller blocks.
    side, spacing, radius = 40, 1.7, 0.6
    centres = np.array([[spacing * (k % side - (side - 1) / 2), spacing * (k // side - (side - 1) / 2), 2.0]
                        for k in range(side * side)])
    ondo_virtual.load_scene(scene_with({"name": "dot", "type": "sphere", "radius": radius,
                                        "poses": [{"position": c.tolist()} for c in centres]}))
    camera = open_left()
    try:
        assert camera.Capture(options(roi=CENTRE, **RAW)), ondo.GetLastErrorMessage()
        truth = ondo_virtual.truth(camera)
        rays, _ = ondo_virtual.camera_rays(camera)
    finally:
        camera.Close()
        ondo.X1.Destroy(camera)
    rays = rays[CENTRE.y:CENTRE.y + CENTRE.height, CENTRE.x:CENTRE.x + CENTRE.width].reshape(-1, 6).astype(float)
    origin, direction = rays[:, :3], rays[:, 3:]
    # Every sphere against every ray, and the table under them: the nearest is the truth's.
    oc = origin[:, None, :] - centres[None, :, :]
    a = np.einsum("ij,ij->i", direction, direction)[:, None]
    b = np.einsum("ijk,ik->ij", oc, direction)
    c = np.einsum("ijk,ijk->ij", oc, oc) - radius ** 2
    disc = b * b - a * c
    t = np.where(disc >= 0, (-b - np.sqrt(np.maximum(disc, 0))) / a, np.inf)
    nearest = np.argmin(t, axis=1)
    t_sphere = t[np.arange(len(t)), nearest]
    t_table = -origin[:, 2] / direction[:, 2]
    expected = np.where(t_sphere < t_table, nearest + 1, 0).reshape(CENTRE.height, CENTRE.width)
    seen = truth["object_index"]
    assert len(np.unique(seen)) > 900
    # Rays that graze a sphere may fall either way in float rays against the truth's doubles.
    grazing = (np.abs(disc[np.arange(len(t)), nearest]) < 1e-3 * a[:, 0]).reshape(seen.shape)
    assert np.array_equal(seen[~grazing], expected[~grazing]) and grazing.mean() < 0.01
