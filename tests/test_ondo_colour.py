"""Colour for two-camera captures: points coloured from the colour camera, hidden ones left out."""
import numpy as np
import pytest

import ondo
import ondo_virtual
from ondo.colour import colour_points, project
from ondo_fixtures import STEREO_SERIAL

# The region of the left camera that holds the red box and the points the colour camera
# cannot see (behind the sphere, from its viewpoint).
REGION = (512, 384, 896, 800)


def near_surface(points, surface, cell=1.0):
    """Which points lie within about a cell of a point of the surface (both (n, 3), mm)."""
    def keys(cells):
        return (cells[:, 0] * 1_000_003 + cells[:, 1]) * 1_000_003 + cells[:, 2]

    occupied = np.unique(keys(np.floor(surface / cell).astype(np.int64)))
    cells = np.floor(points / cell).astype(np.int64)
    near = np.zeros(len(points), bool)
    for step in np.stack(np.meshgrid(*[(-1, 0, 1)] * 3), axis=-1).reshape(-1, 3):
        open_ = np.flatnonzero(~near)
        wanted = keys(cells[open_] + step)
        at = np.minimum(np.searchsorted(occupied, wanted), len(occupied) - 1)
        near[open_[occupied[at] == wanted]] = True
    return near


@pytest.fixture(scope="module")
def coloured_capture(tmp_path_factory):
    """A colour capture of the default scene (its arrays copied, and saved as a PLY file),
    with the truth of what the 3D camera and the colour camera see."""
    ondo_virtual.reset()
    ondo_virtual.set_noise_scale(0)
    ondo_virtual.set_warm_up_time(0)
    with ondo.open(STEREO_SERIAL, camera="extra") as colour_camera:
        # What the colour camera sees, in its own frame, as one camera of the device.
        colour_camera.capture(ondo.Settings(enable_2d_in_capture=False)).close()
        seen = ondo_virtual.truth(colour_camera._handle)
    with ondo.open(STEREO_SERIAL, stereo=True) as camera:
        with camera.capture(ondo.StereoSettings(roi=REGION), colour=True) as frame:
            ply = tmp_path_factory.mktemp("colour") / "coloured.ply"
            frame.save(ply)
            captured = {name: getattr(frame, name).copy() for name in ("points", "valid", "colours", "coloured")}
        truth = ondo_virtual.truth(camera._handle)
        extra_from_left = np.linalg.inv(camera.models["extra"].extrinsic) @ camera.models["left"].extrinsic
    ondo_virtual.reset()
    return {**captured, "truth": truth, "seen": seen, "extra_from_left": extra_from_left, "ply": ply}


def test_points_on_the_red_box_have_the_boxs_colour(coloured_capture):
    truth = coloured_capture["truth"]
    box = truth["object_index"] == truth["objects"].index("box")
    on_box = box & coloured_capture["coloured"]
    assert on_box.sum() > 0.8 * (box & coloured_capture["valid"]).sum() > 10000
    colour = np.median(coloured_capture["colours"][on_box], axis=0)
    albedo = np.array([o for o in ondo_virtual.scene()["objects"] if o["name"] == "box"][0]["material"]["bgr"])[::-1]
    np.testing.assert_allclose(colour / colour.max(), albedo / albedo.max(), atol=0.04)


def test_points_hidden_from_the_colour_camera_get_no_colour(coloured_capture):
    valid, extra_from_left = coloured_capture["valid"], coloured_capture["extra_from_left"]
    in_extra = coloured_capture["points"][valid] @ extra_from_left[:3, :3].T + extra_from_left[:3, 3]
    seen = coloured_capture["seen"]["points"]
    # A point the colour camera sees lies on the surface it sees.
    visible = near_surface(in_extra, seen[np.isfinite(seen[:, :, 2])])
    coloured = coloured_capture["coloured"][valid]
    assert (~visible).sum() > 50
    assert (~coloured[~visible]).mean() > 0.95
    assert coloured[visible].mean() > 0.99
    assert np.isnan(coloured_capture["colours"][valid][~coloured]).all()


def test_colour_needs_a_stereo_camera_of_a_device_with_a_colour_camera():
    with ondo.open() as camera:
        with pytest.raises(ondo.NotSupported, match="colour capture"):
            camera.capture(colour=True)


def test_a_coloured_frame_saves_its_colours(coloured_capture):
    from plyfile import PlyData
    vertices = PlyData.read(str(coloured_capture["ply"]))["vertex"]
    coloured = coloured_capture["coloured"]
    rgb = np.stack([np.asarray(vertices[c]) for c in ("red", "green", "blue")], axis=-1).reshape(*coloured.shape, 3)
    np.testing.assert_allclose(rgb[coloured] / 255, coloured_capture["colours"][coloured], atol=0.5 / 255 + 1e-6)


# A plane at z = 1000 and a 100 mm square at z = 500 in front of it, seen by a colour
# camera 100 mm to the right: the square hides a strip of the plane to its left.
def synthetic_scene():
    ys, xs = np.mgrid[-300:300:2.0, -300:300:2.0]
    points = np.stack([xs, ys, np.full_like(xs, 1000.0)], axis=-1)
    square = (np.abs(xs) < 100) & (np.abs(ys) < 100)
    points[square, :2] /= 2
    points[square, 2] = 500.0
    matrix = np.array([[800.0, 0, 320], [0, 800.0, 240], [0, 0, 1]])
    colour_from_points = np.eye(4)
    colour_from_points[0, 3] = -100.0
    return points, square, matrix, colour_from_points


def test_a_synthetic_occluder_hides_exactly_the_plane_behind_it():
    points, square, matrix, colour_from_points = synthetic_scene()
    image = np.zeros((480, 640, 3), np.uint8)
    image[:, :, 2] = 200  # red, as BGR
    colours, coloured = colour_points(points, image, colour_from_points, matrix, np.zeros(5))
    # Rays from the camera at x = 100 through the square's edges (x, y = +-50 at z = 500)
    # meet the plane at x = 100 + (edge - 100) * 2 and y = edge * 2: x from -200 to 0, y
    # from -100 to 100 (the plane has no points where the square was taken from).
    plane = ~square
    x, y = points[:, :, 0], points[:, :, 1]
    behind = plane & (x > -200 + 4) & (x < 0 - 4) & (np.abs(y) < 100 - 4)
    clear = plane & ((x < -200 - 4) | (x > 0 + 4) | (np.abs(y) > 100 + 4))
    u, v = project((points[clear] @ colour_from_points[:3, :3].T) + colour_from_points[:3, 3], matrix, np.zeros(5))
    in_view = (u >= 0) & (u <= 639) & (v >= 0) & (v <= 479)
    assert behind.sum() > 1000 and not coloured[behind].any()
    assert coloured[square].all() and coloured[clear][in_view].all() and not coloured[clear][~in_view].any()
    np.testing.assert_allclose(colours[coloured], np.broadcast_to([200 / 255, 0, 0], (coloured.sum(), 3)), rtol=1e-6)


def test_projection_applies_the_distortion_of_the_colour_camera():
    matrix = np.array([[1000.0, 0, 500], [0, 1000.0, 400], [0, 0, 1]])
    point = np.array([[100.0, 50.0, 1000.0]])  # x = 0.1, y = 0.05 on the image plane
    k1, k2, p1, p2, k3 = 0.1, 0.01, 0.001, 0.002, 0.001
    u, v = project(point, matrix, np.array([k1, k2, p1, p2, k3]))
    x, y, r2 = 0.1, 0.05, 0.0125
    radial = 1 + k1 * r2 + k2 * r2 ** 2 + k3 * r2 ** 3
    expected_x = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x)
    expected_y = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y
    np.testing.assert_allclose([u[0], v[0]], [500 + 1000 * expected_x, 400 + 1000 * expected_y])
    behind = project(np.array([[0.0, 0.0, -5.0]]), matrix, np.zeros(5))
    assert np.isnan(behind[0]).all()
