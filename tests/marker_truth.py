"""Where the virtual scene's marker centres land in a camera's image, from its primary
rays: an independent check of the marker detectors; and the scenes the marker tests and
benchmarks share."""
import json
import pathlib

import numpy as np

import ondo_virtual


def projector_of(camera):
    """A function taking world points (mm) to sub-pixel image positions of the camera."""
    rays, _ = ondo_virtual.camera_rays(camera)
    origins = rays[..., :3].astype(np.float64)
    directions = rays[..., 3:].astype(np.float64)
    height, width = directions.shape[:2]

    def nearest_ray(point, rows, cols):
        """The pixel among rows x cols whose ray passes nearest the point."""
        o, d = origins[rows, cols], directions[rows, cols]
        to_point = point - o
        along = np.einsum("ijk,ijk->ij", to_point, d) / np.einsum("ijk,ijk->ij", d, d)
        miss = np.linalg.norm(to_point - along[..., None] * d, axis=-1)
        y, x = np.unravel_index(np.argmin(miss), miss.shape)
        return rows.start + y * (rows.step or 1), cols.start + x * (cols.step or 1)

    def project(point):
        point = np.asarray(point, dtype=np.float64)
        # Every 8th ray first, then every ray around the nearest of those: the distance
        # from the rays to a point has one minimum over the image.
        y, x = nearest_ray(point, slice(0, height, 8), slice(0, width, 8))
        y, x = nearest_ray(point, slice(max(y - 16, 0), y + 17), slice(max(x - 16, 0), x + 17))
        # Directions have unit camera z, so they lie on one plane: solve for the point's
        # place between the pixel's ray and its neighbours' there.
        for _ in range(4):
            x, y = min(max(x, 0), width - 2), min(max(y, 0), height - 2)
            d0 = directions[y, x]
            du, dv = directions[y, x + 1] - d0, directions[y + 1, x] - d0
            axis = np.cross(du, dv)
            axis /= np.dot(axis, d0)
            seen = point - origins[y, x]
            offset, *_ = np.linalg.lstsq(np.stack([du, dv], 1), seen / np.dot(seen, axis) - d0, rcond=None)
            u, v = x + offset[0], y + offset[1]
            if (int(np.floor(u)), int(np.floor(v))) == (x, y):
                break
            x, y = int(np.floor(u)), int(np.floor(v))
        return np.array([u, v])

    return project


def board():
    return ondo_virtual.scene_ground_truth()["board"]


def default_scene():
    """The built-in scene's document, to be changed and loaded."""
    return json.loads((pathlib.Path(__file__).parents[1] / "examples" / "default_scene.json").read_text())


def board_of(document):
    """The calibration board object of a scene document."""
    return next(item for item in document["objects"] if item["type"] == "marker_board")


def load_board_pose(position, rotation_deg, cameras=()):
    """The built-in scene with the calibration board moved (and external cameras added)."""
    document = default_scene()
    board_of(document)["pose"] = {"position": list(position), "rotation_deg": list(rotation_deg)}
    if cameras:
        document["cameras"] = list(cameras)
    ondo_virtual.load_scene(json.dumps(document))


EXTERNAL_CAMERA = {
    "name": "overview", "width": 1600, "height": 1200, "fx": 2400, "fy": 2400, "cx": 801.5, "cy": 598.0,
    "distortion": [-0.08, 0.05, 0.001, -0.0005, 0],
    "pose": {"position": [-60, -140, 520], "target": [-95, -95, 3], "up": [0, 1, 0]},
}
EXTERNAL_LENS = ([2400.0, 0, 801.5, 0, 2400.0, 598.0, 0, 0, 1], [-0.08, 0.05, 0.001, -0.0005, 0])
# Three board poses (position mm, rotation deg) both cameras see, not all on one plane.
EXTERNAL_BOARD_POSES = (([-95, -95, 3], [0, 0, -8]), ([-80, -90, 60], [20, 0, 0]), ([-100, -80, 40], [0, -25, 15]))


def turn_deg(a, b):
    """The angle between two rotations, from the chord between them: the arccos of the
    trace cannot resolve angles below about 0.02 degrees in a matrix of 32-bit floats."""
    return np.degrees(2 * np.arcsin(min(np.linalg.norm(np.asarray(a) - np.asarray(b)) / np.sqrt(8), 1.0)))


def world_from_camera(camera):
    """The X1's pose in the world, fitted from its truth points and its rays."""
    truth = ondo_virtual.truth(camera)
    rays, _ = ondo_virtual.camera_rays(camera)
    valid = np.isfinite(truth["depth"])
    local = truth["points"][valid][::50]
    world = (rays[..., :3] + truth["depth"][..., None] * rays[..., 3:])[valid][::50].astype(np.float64)
    local_mean, world_mean = local.mean(0), world.mean(0)
    u, _, vt = np.linalg.svd((world - world_mean).T @ (local - local_mean))
    rotation = u @ np.diag([1, 1, np.linalg.det(u @ vt)]) @ vt
    pose = np.eye(4)
    pose[:3, :3], pose[:3, 3] = rotation, world_mean - rotation @ local_mean
    return pose


def external_pose_error(camera, matrix):
    """Degrees and millimetres between an estimated external-camera pose (4 x 4 from the
    X1's frame, row by row) and the scene's."""
    found = np.array(matrix, dtype=np.float64).reshape(4, 4)
    pose = ondo_virtual.scene()["cameras"][0]["pose"]
    world_from_external = np.eye(4)
    world_from_external[:3, :3], world_from_external[:3, 3] = pose["rotation"], pose["position"]
    expected = np.linalg.inv(world_from_external) @ world_from_camera(camera)
    return turn_deg(found[:3, :3], expected[:3, :3]), np.linalg.norm(found[:3, 3] - expected[:3, 3])


# Twelve coded markers in two rows and two rows of concentric ones, for the detection
# tests and benchmarks: a board of its own, whatever the built-in scene's holds.
TWELVE_CODES = [15, 51, 85, 227, 459, 679, 23, 43, 77, 109, 183, 347]


def load_twelve_marker_board(position=(-95, -95, 3), rotation_deg=(0, 0, -8), ink=0.05, extra_objects=(),
                             size=(180, 120, 3)):
    board_object = {
        "name": "calibration board", "type": "marker_board", "size": list(size),
        "pose": {"position": list(position), "rotation_deg": list(rotation_deg)},
        "material": {"grey": 0.9}, "ink": ink,
        "coded": {"N": 12, "r0": 3, "r1_to_r0_ratio": 2, "r2_to_r0_ratio": 3,
                  "grid": {"rows": 2, "cols": 6, "pitch": 24, "origin": [-60, -42], "codes": TWELVE_CODES}},
        "concentric": {"rows": 2, "cols": 6, "spacing": 20, "radii": [6, 4, 2], "origin": [-50, 5]},
    }
    table = [{"name": "table", "type": "plane", "size": [1200, 1200], "material": {"bgr": [0.35, 0.45, 0.55]}}]
    if position[2] < 0:  # below the table top: the board alone, as if held past a table's edge
        table = []
    ondo_virtual.load_scene(json.dumps({"ambient": 0.1, "objects": [*table, board_object, *extra_objects]}))


def on_board(board_xy, height=0.0, position=(-95, -95, 3), yaw_deg=-8):
    """World position of a point given in the flat board's frame (x, y on its top face)."""
    a = np.radians(yaw_deg)
    x, y = board_xy
    return [position[0] + x * np.cos(a) - y * np.sin(a), position[1] + x * np.sin(a) + y * np.cos(a),
            position[2] + height]
