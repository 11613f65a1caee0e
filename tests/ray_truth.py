"""Noise-free depth of the default scene, cast in numpy from its ground truth: an
independent check of what the cameras measure."""
import numpy as np

import ondo_virtual


def _box_hits(origins, directions, centre, size, yaw_deg):
    """Entry t of each ray into a box turned by yaw about the vertical (slab test)."""
    c, s = np.cos(np.radians(yaw_deg)), np.sin(np.radians(yaw_deg))
    turn = np.array([[c, s, 0], [-s, c, 0], [0, 0, 1]])
    o, d = (origins - centre) @ turn.T, directions @ turn.T
    half = np.asarray(size) / 2
    with np.errstate(divide="ignore", invalid="ignore"):
        t0, t1 = (-half - o) / d, (half - o) / d
    near = np.nanmax(np.minimum(t0, t1), axis=1)
    far = np.nanmin(np.maximum(t0, t1), axis=1)
    return np.where((near <= far) & (near > 0), near, np.inf)


def _sphere_hits(origins, directions, centre, radius):
    oc = origins - centre
    a = np.einsum("ij,ij->i", directions, directions)
    b = np.einsum("ij,ij->i", directions, oc)
    disc = b * b - a * (np.einsum("ij,ij->i", oc, oc) - radius * radius)
    t = (-b - np.sqrt(np.maximum(disc, 0))) / a
    return np.where((disc >= 0) & (t > 0), t, np.inf)


def _cylinder_hits(origins, directions, axis, radius, height):
    """Upright cylinder standing on the table: its side and its top."""
    o, d = origins[:, :2] - axis, directions[:, :2]
    a = np.einsum("ij,ij->i", d, d)
    b = np.einsum("ij,ij->i", d, o)
    disc = b * b - a * (np.einsum("ij,ij->i", o, o) - radius * radius)
    side = (-b - np.sqrt(np.maximum(disc, 0))) / a
    z = origins[:, 2] + side * directions[:, 2]
    side = np.where((disc >= 0) & (side > 0) & (z >= 0) & (z <= height), side, np.inf)
    top = (height - origins[:, 2]) / directions[:, 2]
    across = o + top[:, None] * d
    top = np.where((top > 0) & (np.einsum("ij,ij->i", across, across) <= radius * radius), top, np.inf)
    return np.minimum(side, top)


def depth_along(origins, directions):
    """t of the first surface along each ray (origins, directions: (n, 3) world millimetres);
    with directions of unit camera z, t is the camera depth."""
    truth = ondo_virtual.scene_ground_truth()
    table = (truth["table_z"] - origins[:, 2]) / directions[:, 2]
    hits = [np.where(table > 0, table, np.inf)]
    hits.append(_sphere_hits(origins, directions, np.array(truth["sphere"]["centre"]), truth["sphere"]["radius"]))
    cylinder = truth["cylinder"]
    hits.append(_cylinder_hits(origins, directions, np.array(cylinder["axis"]), cylinder["radius"], cylinder["height"]))
    for solid in (truth["box"], truth["board"]):
        hits.append(_box_hits(origins, directions, np.array(solid["centre"]), solid["size"], solid["yaw_deg"]))
    t = np.min(hits, axis=0)
    return np.where(np.isfinite(t), t, np.nan)


def true_depth(camera):
    """(height, width) noise-free camera depth of every pixel of an X1."""
    rays, _ = ondo_virtual.camera_rays(camera)
    flat = rays.reshape(-1, 6).astype(np.float64)
    return depth_along(flat[:, :3], flat[:, 3:]).reshape(rays.shape[:2])


def edge_band(depth, width=2, jump_mm=5.0):
    """Pixels within `width` pixels of a jump in depth between 4-neighbours."""
    jumps = np.zeros(depth.shape, bool)
    for axis in (0, 1):
        step = np.abs(np.diff(depth, axis=axis)) > jump_mm
        low = [slice(None)] * 2
        high = [slice(None)] * 2
        low[axis], high[axis] = slice(0, -1), slice(1, None)
        jumps[tuple(low)] |= step
        jumps[tuple(high)] |= step
    band = jumps.copy()
    for _ in range(width):
        grown = band.copy()
        grown[1:] |= band[:-1]
        grown[:-1] |= band[1:]
        grown[:, 1:] |= band[:, :-1]
        grown[:, :-1] |= band[:, 1:]
        band = grown
    return band
