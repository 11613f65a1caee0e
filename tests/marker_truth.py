"""Where the virtual scene's marker centres land in a camera's image, from its primary
rays: an independent check of the marker detectors."""
import numpy as np

import ondo_virtual


def projector_of(camera):
    """A function taking world points (mm) to sub-pixel image positions of the camera."""
    rays, _ = ondo_virtual.camera_rays(camera)
    origins = rays[..., :3].astype(np.float64)
    directions = rays[..., 3:].astype(np.float64)
    height, width = directions.shape[:2]

    def project(point):
        point = np.asarray(point, dtype=np.float64)
        to_point = point - origins
        along = np.einsum("ijk,ijk->ij", to_point, directions) / np.einsum("ijk,ijk->ij", directions, directions)
        miss = np.linalg.norm(to_point - along[..., None] * directions, axis=-1)
        y, x = np.unravel_index(np.argmin(miss), miss.shape)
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
