"""Scenes of meshes: ray casting a bin of parts beside Open3D, and reading a large STL.

    OMP_NUM_THREADS=2 taskset -c 0,1 python benchmarks/bench_scene.py

Prints: the ray casting stage (primary and shadow rays of every pixel, with shading) of
the 2048 x 1536 camera on a bin of thirty parts of about 3,400 triangles each, and, when
Open3D is installed, its RaycastingScene casting the same primary and shadow rays on the
same triangles with the same number of threads; then loading a scene of one binary STL
of 1,000,000 triangles (read and checked) beside numpy.fromfile of the same bytes, and
the bounding-volume hierarchy its first capture builds. The default scene's figures are in bench_capture.py.
"""
import argparse
import json
import os
import pathlib
import tempfile
import time

import numpy as np

import ondo_virtual
import PyOndo as ondo

SECTIONS = ("mesh", "stl")


def threads_used():
    return int(os.environ.get("OMP_NUM_THREADS", len(os.sched_getaffinity(0))))


def best_of(function, repeats=5):
    function()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times) * 1000


def torus(major, minor, around, across):
    """A ring part: 2 * around * across triangles."""
    u, v = np.meshgrid(np.arange(around) * 2 * np.pi / around, np.arange(across) * 2 * np.pi / across, indexing="ij")
    vertices = np.stack([(major + minor * np.cos(v)) * np.cos(u), (major + minor * np.cos(v)) * np.sin(u),
                         minor * np.sin(v)], axis=-1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(around), np.arange(across), indexing="ij")
    a, b = i * across + j, ((i + 1) % around) * across + j
    c, d = ((i + 1) % around) * across + (j + 1) % across, i * across + (j + 1) % across
    triangles = np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([a, c, d], -1).reshape(-1, 3)])
    return vertices, triangles


def write_stl(path, vertices, triangles):
    records = np.zeros(len(triangles), dtype=[("normal", "<f4", 3), ("corners", "<f4", (3, 3)), ("attribute", "<u2")])
    records["corners"] = vertices[triangles]
    with open(path, "wb") as out:
        out.write(b"benchmark part".ljust(80) + np.uint32(len(triangles)).tobytes())
        records.tofile(out)


def bin_document(part):
    rng = np.random.default_rng(3)
    poses = [{"position": [-150 + 60 * col, -100 + 50 * row, 12], "rotation_deg": rng.uniform(-40, 40, 3).tolist()}
             for row in range(5) for col in range(6)]
    return {"objects": [{"name": "table", "type": "plane", "size": [1200, 1200]},
                        {"name": "part", "type": "mesh", "mesh": str(part), "poses": poses}]}


def open3d_bin(o3d, vertices, triangles):
    """The same table and parts as triangles in one RaycastingScene."""
    scene = o3d.t.geometry.RaycastingScene()
    count = 2
    table = np.array([[-600, -600, 0], [600, -600, 0], [600, 600, 0], [-600, 600, 0]], dtype=np.float32)
    scene.add_triangles(o3d.core.Tensor(table), o3d.core.Tensor(np.array([[0, 1, 2], [0, 2, 3]], dtype=np.uint32)))
    for entry in ondo_virtual.scene()["objects"][1:]:
        rotation, position = np.array(entry["pose"]["rotation"]), np.array(entry["pose"]["position"])
        placed = (vertices @ rotation.T + position).astype(np.float32)
        scene.add_triangles(o3d.core.Tensor(placed), o3d.core.Tensor(triangles.astype(np.uint32)))
        count += len(triangles)
    return scene, count


def compare_mesh(camera, folder):
    vertices, triangles = torus(16, 6, 58, 29)
    part = folder / "ring.stl"
    write_stl(part, vertices, triangles)
    ondo_virtual.load_scene(json.dumps(bin_document(part)))
    threads = threads_used()
    try:
        import open3d as o3d
    except ImportError:
        ours = best_of(lambda: ondo_virtual.time_ray_casting(camera))
        print(f"bin of 30 parts ({30 * len(triangles)} triangles), ray casting: ours {ours:.1f} ms; Open3D not installed")
        return
    scene, count = open3d_bin(o3d, vertices, triangles)
    rays, projector = ondo_virtual.camera_rays(camera)
    flat = o3d.core.Tensor(rays.reshape(-1, 6))
    hits = scene.cast_rays(flat, nthreads=threads)
    t = hits["t_hit"].numpy()
    found = np.isfinite(t)
    primary = rays.reshape(-1, 6)[found]
    lifted = primary[:, :3] + t[found, None] * primary[:, 3:] + 1e-4 * hits["primitive_normals"].numpy()[found]
    shadow = o3d.core.Tensor(np.hstack([lifted, np.float32(projector) - lifted]).astype(np.float32))
    ours, theirs = [], []
    for _ in range(5):  # in turns, so both meet the same load on the machine
        ours.append(ondo_virtual.time_ray_casting(camera))
        theirs.append(best_of(lambda: scene.cast_rays(flat, nthreads=threads), repeats=1) + best_of(
            lambda: scene.test_occlusions(shadow, tnear=0.0, tfar=1.0, nthreads=threads), repeats=1))
    assert camera.Capture()
    depth = ondo_virtual.truth(camera)["depth"].reshape(-1)
    both = np.isfinite(t) & np.isfinite(depth)
    ours_ms, theirs_ms = min(ours), min(theirs)
    print(f"bin of 30 parts, primary + shadow rays, {rays.shape[1]} x {rays.shape[0]}, {threads} threads:")
    print(f"{'  ours (with shading)':<40}{ours_ms:>10.1f}")
    print(f"{f'  Open3D RaycastingScene ({count} tri)':<40}{theirs_ms:>10.1f}   ours is {theirs_ms / ours_ms:.1f}x faster")
    print(f"{'  median |depth difference| (mm)':<40}{np.median(np.abs(t[both] - depth[both])):>10.4f}")


def compare_stl(camera, folder):
    side = 500  # a 500 x 1000 grid of quads: 1,000,000 triangles
    x, y = np.meshgrid(np.linspace(-100, 100, side + 1), np.linspace(-100, 100, 1001), indexing="ij")
    vertices = np.stack([x, y, 5 * np.sin(x / 7) * np.cos(y / 9)], axis=-1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(side), np.arange(1000), indexing="ij")
    a = i * 1001 + j
    triangles = np.concatenate([np.stack([a, a + 1001, a + 1002], -1).reshape(-1, 3),
                                np.stack([a, a + 1002, a + 1], -1).reshape(-1, 3)])
    path = folder / "large.stl"
    write_stl(path, vertices, triangles)
    record = np.dtype([("normal", "<f4", 3), ("corners", "<f4", (3, 3)), ("attribute", "<u2")])
    document = json.dumps({"objects": [{"name": "surface", "type": "mesh", "mesh": str(path)}]})
    numpy_ms, ours_ms, hierarchy_ms = [], [], []
    for _ in range(5):
        numpy_ms.append(best_of(lambda: np.fromfile(path, dtype=record, offset=84), repeats=1))
        ours_ms.append(best_of(lambda: ondo_virtual.load_scene(document), repeats=1))
        # The hierarchy is built by the first ray cast of a new scene: the first cast less a second.
        hierarchy_ms.append(ondo_virtual.time_ray_casting(camera) - ondo_virtual.time_ray_casting(camera))
    size = path.stat().st_size / 1e6
    print(f"binary STL of {len(triangles)} triangles ({size:.0f} MB), {threads_used()} threads:")
    print(f"{'  numpy.fromfile (bytes only)':<40}{min(numpy_ms):>10.1f}")
    print(f"{'  ondo_virtual.load_scene (read, check)':<40}{min(ours_ms):>10.1f}   "
          f"{min(ours_ms) / min(numpy_ms):.1f}x numpy's time")
    print(f"{'  its BVH, built at the first capture':<40}{min(hierarchy_ms):>10.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("sections", nargs="*", metavar="section", help=f"{', '.join(SECTIONS)} (default: all)")
    sections = parser.parse_args().sections or SECTIONS
    if set(sections) - set(SECTIONS):
        parser.error(f"unknown section among {' '.join(sections)}; choose from {', '.join(SECTIONS)}")
    ondo_virtual.reset()
    ondo.SystemInit()
    _, devices = ondo.SystemListDevices(ondo.SystemListDeviceTypeEnum.All)
    camera = ondo.X1.Create(devices[1], ondo.CameraID.CameraID_Left)
    camera.Open()
    if camera.GetProtectiveCoverStatus()[0]:  # nothing is seen through a closed cover
        assert camera.OpenProtectiveCover(), ondo.GetLastErrorMessage()
    print(f"threads: OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, "
          f"cpus allowed={len(os.sched_getaffinity(0))}")
    with tempfile.TemporaryDirectory() as folder:
        if "mesh" in sections:
            compare_mesh(camera, pathlib.Path(folder))
        if "stl" in sections:
            compare_stl(camera, pathlib.Path(folder))
    camera.Close()
    ondo.X1.Destroy(camera)
    ondo.SystemShutdown()


if __name__ == "__main__":
    main()
