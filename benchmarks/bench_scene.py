"""Scenes at scale: instanced parts, many solids, settled piles, a bin of meshes and large STLs.

    OMP_NUM_THREADS=2 taskset -c 0,1 python benchmarks/bench_scene.py [section ...]

Sections (all by default): instances, solids, settle, mesh, stl.

Prints: a new scene's load and first 2048 x 1536 capture (its render stage, which builds the
hierarchies, and the peak memory it adds) against the number of copies of a 100,000-triangle
part (1 to 10,000) and against the number of planes, spheres and boxes (10 to 99,999), with
Open3D's RaycastingScene building and casting the same primary and shadow rays on the same
triangles beside it where they fit in memory (copies duplicated: it has no instances), and
render_external's time per pixel against the number of solids;
settling 10, 100 and 500 parts into a bin with MuJoCo; then the ray casting stage on a bin of
thirty parts of about 3,400 triangles each beside Open3D, and loading a scene of one binary
STL of 1,000,000 triangles beside numpy.fromfile of the same bytes, and the bounding-volume
hierarchy its first capture builds. The default scene's figures are in bench_capture.py.
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

import ondo_virtual
import PyOndo as ondo

SECTIONS = ("instances", "solids", "settle", "mesh", "stl")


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


def open_camera():
    ondo.SystemInit()
    _, devices = ondo.SystemListDevices(ondo.SystemListDeviceTypeEnum.All)
    camera = ondo.X1.Create(devices[1], ondo.CameraID.CameraID_Left)
    camera.Open()
    if camera.GetProtectiveCoverStatus()[0]:  # nothing is seen through a closed cover
        assert camera.OpenProtectiveCover(), ondo.GetLastErrorMessage()
    return camera


def held_mb_of(document, folder):
    """The memory (MB) a fresh process holds more once it has loaded the document and
    captured it: in this one, memory freed by the scene before would be reused and hide it."""
    path = pathlib.Path(folder) / "memory.json"
    path.write_text(json.dumps(document))
    code = (f"import sys; sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r}); "
            "import bench_scene, ondo_virtual; camera = bench_scene.open_camera(); camera.Capture(); "
            "before = bench_scene.rss_mb(); "
            f"ondo_virtual.load_scene_file({str(path)!r}); assert camera.Capture(); "
            "print(bench_scene.rss_mb() - before)")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    return float(result.stdout.split()[-1]) if result.returncode == 0 else float("nan")


def rss_mb(field="VmRSS"):
    """The process's resident memory now (VmRSS) or at its peak (VmHWM), in MB."""
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024
    return float("nan")


def tiled_box(size, tiles):
    """A box centred at its origin whose top face is tiles x tiles squares: 2 tiles^2 + 10 triangles."""
    hx, hy, hz = np.asarray(size, dtype=float) / 2
    u, v = np.meshgrid(np.linspace(-hx, hx, tiles + 1), np.linspace(-hy, hy, tiles + 1), indexing="ij")
    vertices = np.r_[np.c_[u.ravel(), v.ravel(), np.full(u.size, hz)],
                     [[-hx, -hy, -hz], [hx, -hy, -hz], [hx, hy, -hz], [-hx, hy, -hz]]]
    at = np.arange((tiles + 1) ** 2).reshape(tiles + 1, tiles + 1)
    a, b, c, d = at[:-1, :-1].ravel(), at[1:, :-1].ravel(), at[1:, 1:].ravel(), at[:-1, 1:].ravel()
    top, bottom = [at[0, 0], at[-1, 0], at[-1, -1], at[0, -1]], u.size + np.arange(4)
    sides = [[bottom[k], bottom[(k + 1) % 4], top[(k + 1) % 4]] for k in range(4)]
    sides += [[bottom[k], top[(k + 1) % 4], top[k]] for k in range(4)]
    sides += [[bottom[0], bottom[2], bottom[1]], [bottom[0], bottom[3], bottom[2]]]
    return vertices, np.r_[np.c_[a, b, c], np.c_[a, c, d], np.array(sides)]


def grid(count, extent, z, spacing=None):
    """count poses on a square grid over extent x extent mm (or `spacing` apart), each turned about z."""
    side = int(np.ceil(np.sqrt(count)))
    spacing = spacing or extent / side
    return [{"position": [spacing * (k % side - (side - 1) / 2), spacing * (k // side - (side - 1) / 2), z],
             "rotation_deg": [0, 0, (37 * k) % 360]} for k in range(count)], spacing


def first_capture(camera, document, folder):
    """Load, then the first capture: ms of each, its render stage, and the MB the scene holds."""
    start = time.perf_counter()
    ondo_virtual.load_scene(json.dumps(document))
    loaded = time.perf_counter()
    assert camera.Capture(), ondo.GetLastErrorMessage()
    done = time.perf_counter()
    return ((loaded - start) * 1000, (done - loaded) * 1000, ondo_virtual.capture_stage_times(camera)["render"],
            held_mb_of(document, folder))


def open3d_peer(o3d, camera, meshes):
    """Open3D building a RaycastingScene of the (vertices, triangles) and casting the camera's
    primary rays and the hits' shadow rays: ms, and the growth of this process's peak memory."""
    rays, projector = ondo_virtual.camera_rays(camera)
    flat = o3d.core.Tensor(rays.reshape(-1, 6))
    before = rss_mb("VmHWM")
    start = time.perf_counter()
    scene = o3d.t.geometry.RaycastingScene()
    for vertices, triangles in meshes:
        scene.add_triangles(o3d.core.Tensor(vertices.astype(np.float32)), o3d.core.Tensor(triangles.astype(np.uint32)))
    hits = scene.cast_rays(flat, nthreads=threads_used())
    t = hits["t_hit"].numpy()
    found = np.isfinite(t)
    primary = rays.reshape(-1, 6)[found]
    lifted = primary[:, :3] + t[found, None] * primary[:, 3:] + 1e-4 * hits["primitive_normals"].numpy()[found]
    shadow = o3d.core.Tensor(np.hstack([lifted, np.float32(projector) - lifted]).astype(np.float32))
    scene.test_occlusions(shadow, tnear=0.0, tfar=1.0, nthreads=threads_used())
    return (time.perf_counter() - start) * 1000, rss_mb("VmHWM") - before


def placed(vertices, triangles, poses):
    """The triangles of every copy in world coordinates, as a peer without instances needs them."""
    out = []
    for pose in poses:
        yaw = np.radians(pose["rotation_deg"][2])
        rotation = np.array([[np.cos(yaw), -np.sin(yaw), 0], [np.sin(yaw), np.cos(yaw), 0], [0, 0, 1]])
        out.append((vertices @ rotation.T + pose["position"], triangles))
    return out


TABLE = {"name": "table", "type": "plane", "size": [1200, 1200]}
TABLE_TRIANGLES = (np.array([[-600, -600, 0], [600, -600, 0], [600, 600, 0], [-600, 600, 0]], dtype=float),
                   np.array([[0, 1, 2], [0, 2, 3]]))


def try_open3d():
    try:
        import open3d as o3d
        return o3d
    except ImportError:
        return None


def compare_instances(camera, folder):
    vertices, triangles = tiled_box([16, 12, 8], 224)
    part = folder / "part.stl"
    write_stl(part, vertices, triangles)
    o3d = try_open3d()
    print(f"copies of a {len(triangles)}-triangle part 20 mm apart, first 2048 x 1536 capture, "
          f"{threads_used()} threads (Open3D: copies duplicated, up to 100):")
    print(f"{'copies':>8}{'load ms':>10}{'capture ms':>12}{'render ms':>11}{'held MB':>9}{'us/copy':>9}"
          f"{'Open3D ms':>11}{'Open3D MB':>11}")
    print("  (us/copy: load and capture time added per copy since the row before; Open3D MB: growth of the peak)")
    before = None
    for count in (1, 10, 100, 1000, 10000):
        poses, _ = grid(count, 0, 4, spacing=20)
        document = {"objects": [TABLE, {"name": "part", "type": "mesh", "mesh": str(part), "poses": poses}]}
        load, capture, render, memory = first_capture(camera, document, folder)
        per_copy = (load + capture - before[0]) / (count - before[1]) * 1000 if before else float("nan")
        before = (load + capture, count)
        peer = "" if not o3d or count > 100 else "{:>11.0f}{:>11.0f}".format(
            *open3d_peer(o3d, camera, [TABLE_TRIANGLES] + placed(vertices, triangles, poses)))
        print(f"{count:>8}{load:>10.1f}{capture:>12.1f}{render:>11.1f}{memory:>9.0f}{per_copy:>9.1f}{peer}")


def solid_triangles(kind, size):
    """The solid as triangles, centred at its origin, for the peer: a sphere as an icosphere of 320."""
    if kind == "plane":
        h = size / 2
        return np.array([[-h, -h, 0], [h, -h, 0], [h, h, 0], [-h, h, 0]], dtype=float), np.array([[0, 1, 2], [0, 2, 3]])
    if kind == "box":
        return tiled_box([size] * 3, 1)
    t = (1 + 5 ** 0.5) / 2
    vertices = [[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t], [0, -1, -t], [0, 1, -t],
                [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]]
    faces = [[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4], [11, 10, 2],
             [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8], [3, 8, 9], [4, 9, 5], [2, 4, 11],
             [6, 2, 10], [8, 6, 7], [9, 8, 1]]
    vertices = [np.array(v) / np.linalg.norm(v) for v in vertices]
    for _ in range(2):
        middle, split = {}, []
        def mid(a, b):
            key = (min(a, b), max(a, b))
            if key not in middle:
                vertices.append((vertices[a] + vertices[b]) / np.linalg.norm(vertices[a] + vertices[b]))
                middle[key] = len(vertices) - 1
            return middle[key]
        for a, b, c in faces:
            ab, bc, ca = mid(a, b), mid(b, c), mid(c, a)
            split += [[a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca]]
        faces = split
    return np.array(vertices) * size / 2, np.array(faces)


def compare_solids(camera, folder):
    o3d = try_open3d()
    print(f"small solids on a 600 mm grid, first 2048 x 1536 capture, {threads_used()} threads "
          "(Open3D: the same solids as triangles, a sphere as 320):")
    print(f"{'solids':>14}{'load ms':>10}{'capture ms':>12}{'render ms':>11}{'held MB':>9}{'Open3D ms':>11}"
          f"{'Open3D MB':>11}")
    for kind in ("plane", "sphere", "box"):
        for count in (10, 100, 1000, 10000, 99999):
            poses, spacing = grid(count, 600, 0)
            size = spacing * 0.6
            for pose in poses:
                pose["position"][2] = 1 if kind == "plane" else size / 2 + 1
            shape = {"plane": {"size": [size, size]}, "sphere": {"radius": size / 2}, "box": {"size": [size] * 3}}
            document = {"objects": [TABLE, {"name": kind, "type": kind, **shape[kind], "poses": poses}]}
            load, capture, render, memory = first_capture(camera, document, folder)
            peer = "" if not o3d else "{:>11.0f}{:>11.0f}".format(
                *open3d_peer(o3d, camera, [TABLE_TRIANGLES] + placed(*solid_triangles(kind, size), poses)))
            print(f"{f'{count} {kind}s'.replace('xs', 'xes'):>14}{load:>10.1f}{capture:>12.1f}{render:>11.1f}{memory:>9.0f}{peer}")


def compare_external():
    print("render_external of a 256 x 256 camera over the table's middle, small spheres on a 600 mm grid:")
    print(f"{'spheres':>10}{'ms':>9}{'ns/pixel':>10}")
    camera = {"name": "top", "width": 256, "height": 256, "fx": 300, "fy": 300,
              "pose": {"position": [0, 0, 800], "target": [0, 0, 0], "up": [0, 1, 0]}}
    for count in (10, 10000, 99999):
        poses, spacing = grid(count, 600, 0)
        for pose in poses:
            pose["position"][2] = spacing * 0.3 + 1
        ondo_virtual.load_scene(json.dumps({"objects": [TABLE, {"name": "ball", "type": "sphere",
                                                                "radius": spacing * 0.3, "poses": poses}],
                                            "cameras": [camera]}))
        ms = best_of(lambda: ondo_virtual.render_external("top"), repeats=3)
        print(f"{count:>10}{ms:>9.1f}{ms * 1e6 / 256 ** 2:>10.0f}")


def compare_settle(folder):
    try:
        from ondo.settle import settle_document
        import mujoco  # noqa: F401
    except ImportError:
        print("settling: MuJoCo not installed (pip install mujoco)")
        return
    vertices, triangles = tiled_box([30, 20, 10], 1)
    write_stl(folder / "block.stl", vertices, triangles)
    width, depth, height, wall = 400.0, 300.0, 150.0, 8.0
    boxes = [([width + 2 * wall, depth + 2 * wall, wall], [0, 0, wall / 2]),
             ([wall, depth + 2 * wall, height], [-(width + wall) / 2, 0, height / 2]),
             ([wall, depth + 2 * wall, height], [(width + wall) / 2, 0, height / 2]),
             ([width, wall, height], [0, -(depth + wall) / 2, height / 2]),
             ([width, wall, height], [0, (depth + wall) / 2, height / 2])]
    print(f"settling 30 x 20 x 10 mm blocks into a {width:.0f} x {depth:.0f} x {height:.0f} mm bin with MuJoCo:")
    print(f"{'parts':>8}{'settle s':>10}{'top mm':>8}")  # top: the highest block's middle
    for count in (10, 100, 500):
        document = {"objects": [TABLE] + [{"name": f"bin{k}", "type": "box", "size": size, "pose": {"position": at}}
                                          for k, (size, at) in enumerate(boxes)] + [
            {"name": "block", "type": "mesh", "mesh": "block.stl", "scatter": {
                "count": count, "seed": 1, "min": [-width / 2 + 20, -depth / 2 + 20, wall],
                "max": [width / 2 - 20, depth / 2 - 20, 60], "settle": True}}]}
        start = time.perf_counter()
        settled = settle_document(document, folder)
        seconds = time.perf_counter() - start
        top = max(pose["position"][2] for pose in settled["objects"][-1]["poses"])
        print(f"{count:>8}{seconds:>10.2f}{top:>8.0f}")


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
    camera = open_camera()
    print(f"threads: OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, "
          f"cpus allowed={len(os.sched_getaffinity(0))}")
    assert camera.Capture()  # ray tables and buffers, before anything is timed
    with tempfile.TemporaryDirectory() as folder:
        if "instances" in sections:
            compare_instances(camera, pathlib.Path(folder))
        if "solids" in sections:
            compare_solids(camera, pathlib.Path(folder))
            compare_external()
        if "settle" in sections:
            compare_settle(pathlib.Path(folder))
        if "mesh" in sections:
            compare_mesh(camera, pathlib.Path(folder))
        if "stl" in sections:
            compare_stl(camera, pathlib.Path(folder))
    camera.Close()
    ondo.X1.Destroy(camera)
    ondo.SystemShutdown()


if __name__ == "__main__":
    main()
