"""Capture speed of the virtual X1 camera, side by side in one run.

    OMP_NUM_THREADS=2 taskset -c 0,1 python benchmarks/bench_capture.py [section ...]
    OMP_NUM_THREADS=2 taskset -c 0-3 python benchmarks/bench_capture.py pair   # 2 cores each

Sections (all by default): memory, captures, default (the 2048 x 1536 default capture alone),
pair, views, open3d.

Prints: the memory's speed with numpy in as many threads as the captures use; capture time
at 1280 x 1024 and 2048 x 1536 with default options and with normals, and where a default
capture's time goes (a still world's geometry is rendered once and reused, so the render
stage of repeated captures is next to nothing; the next two lines time it when the world
has changed, whole and its ray casting alone); two identical 2048 x 1536 cameras capturing
in two threads against one camera alone (threads that keep capturing, and threads started
for each round); the time to view results with numpy; and, when Open3D is installed, its
RaycastingScene casting the same primary and shadow rays on the scene triangulated, beside
our ray casting stage at the same thread count.
"""
import argparse
import concurrent.futures
import json
import os
import threading
import time

import numpy as np

import ondo_virtual
import PyOndo as ondo

STAGES = ("render", "measure", "filter", "points", "image")

def look_at(position, target, up):
    """An optical frame at `position` looking at `target` (z forward, y down in the image)."""
    z = np.subtract(target, position) / np.linalg.norm(np.subtract(target, position))
    x = np.cross(z, up) / np.linalg.norm(np.cross(z, up))
    pose = np.eye(4)
    pose[:3, :3] = np.column_stack([x, np.cross(z, x), z])
    pose[:3, 3] = position
    return pose


# A second device with the built-in Pro D2's left camera, projector and pose, so two
# threads capture the same work.
WORLD_FROM_TWIN = look_at((-125, 0, 1100), (0, 0, 0), (0, 1, 0))
TWIN = {
    "name": "Ondo Pro D2 Twin", "sn": "D2T0000001", "type": "USB",
    "workingdist_near_mm": 600, "workingdist_far_mm": 1600,
    "support_capture_mode": ["Fast", "Normal", "Ultra", "Robust", "AntiInterReflection"],
    "cameras": [{"id": "Left", "width": 2048, "height": 1536, "fx": 2900.0, "fy": 2900.0, "cx": 1026.4,
                 "cy": 765.1, "distortion": [-0.031, 0.054, 0.0002, 0.0001, -0.008]}],
    "projector": {"device_from_projector": {"matrix": (np.linalg.inv(WORLD_FROM_TWIN) @ look_at(
                      (0, 0, 1100), (0, 0, 0), (0, 1, 0))).tolist()},
                  "horizontal_fov_deg": 42.0, "vertical_fov_deg": 33.0},
    "world_from_device": {"position": [-125, 0, 1100], "target": [0, 0, 0], "up": [0, 1, 0]},
}


def best_of(function, repeats=7):
    function()  # warm: ray tables, buffers
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times) * 1000


def stage_times(camera, options, repeats=5):
    """Per-stage minimum over several captures, in ms."""
    best = None
    for _ in range(repeats):
        camera.Capture(options)
        times = ondo_virtual.capture_stage_times(camera)
        best = times if best is None else {k: min(best[k], times[k]) for k in times}
    return best


def threads_used():
    return int(os.environ.get("OMP_NUM_THREADS", len(os.sched_getaffinity(0))))


MEMORY_VALUES = 1 << 24


def memory_pass_ms(threads):
    """The machine's own memory speed: numpy reading 128 MB and writing 128 MB in `threads`
    threads, each on its share. A capture moves a few hundred MB, so how much faster it
    gets with more threads is held back by how much faster this gets."""
    source, target = np.ones(MEMORY_VALUES), np.empty(MEMORY_VALUES)
    shares = [slice(k * MEMORY_VALUES // threads, (k + 1) * MEMORY_VALUES // threads) for k in range(threads)]
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        return best_of(lambda: list(pool.map(lambda share: np.multiply(source[share], 1.5, out=target[share]), shares)))


def open3d_scene(o3d, truth):
    """The scene's table and solids as triangles in one RaycastingScene."""
    meshes = []

    def placed(mesh, rotation_deg, centre):
        yaw = np.radians(rotation_deg)
        mesh.rotate(np.array([[np.cos(yaw), -np.sin(yaw), 0], [np.sin(yaw), np.cos(yaw), 0], [0, 0, 1]]),
                    center=(0, 0, 0))
        mesh.translate(centre)
        meshes.append(mesh)

    def box(entry):
        size = np.array(entry["size"])
        mesh = o3d.geometry.TriangleMesh.create_box(*size)
        mesh.translate(-size / 2)
        placed(mesh, entry["yaw_deg"], entry["centre"])

    box(truth["box"])
    box(truth["board"])
    table = o3d.geometry.TriangleMesh.create_box(1200, 1200, 1e-3)
    table.translate((-600, -600, -1e-3))
    meshes.append(table)
    sphere = truth["sphere"]
    placed(o3d.geometry.TriangleMesh.create_sphere(sphere["radius"], resolution=40), 0, sphere["centre"])
    cylinder = truth["cylinder"]
    placed(o3d.geometry.TriangleMesh.create_cylinder(cylinder["radius"], cylinder["height"], resolution=64), 0,
           (*cylinder["axis"], cylinder["height"] / 2))
    scene = o3d.t.geometry.RaycastingScene()
    for mesh in meshes:
        scene.add_triangles(o3d.t.geometry.TriangleMesh.from_legacy(mesh))
    return scene, sum(len(mesh.triangles) for mesh in meshes)


def compare_open3d(camera):
    try:
        import open3d as o3d
    except ImportError:
        print("Open3D RaycastingScene: not installed, no side-by-side ray casting figure")
        return
    scene, triangles = open3d_scene(o3d, ondo_virtual.scene_ground_truth())
    rays, projector = ondo_virtual.camera_rays(camera)
    flat = o3d.core.Tensor(rays.reshape(-1, 6))
    threads = threads_used()

    # The shadow rays start where the primary rays hit, lifted off the surface as ours are;
    # only the two casts are timed.
    hits = scene.cast_rays(flat, nthreads=threads)
    t = hits["t_hit"].numpy()
    found = np.isfinite(t)
    primary = rays.reshape(-1, 6)[found]
    lifted = primary[:, :3] + t[found, None] * primary[:, 3:] + 1e-4 * hits["primitive_normals"].numpy()[found]
    shadow = o3d.core.Tensor(np.hstack([lifted, np.float32(projector) - lifted]).astype(np.float32))
    # In turns, so both meet the same load on the machine.
    ours, theirs = [], []
    for _ in range(5):
        ours.append(ondo_virtual.time_ray_casting(camera))
        theirs.append(best_of(lambda: scene.cast_rays(flat, nthreads=threads), repeats=1) + best_of(
            lambda: scene.test_occlusions(shadow, tnear=0.0, tfar=1.0, nthreads=threads), repeats=1))
    ours_ms, theirs_ms = min(ours), min(theirs)
    depth = np.asarray(camera.GetDepthMap()).reshape(-1)
    both = np.isfinite(t) & np.isfinite(depth)
    print(f"ray casting, primary + shadow, {rays.shape[1]} x {rays.shape[0]}, {threads} threads:")
    print(f"{'  ours (with shading)':<34}{ours_ms:>10.1f}")
    print(f"{f'  Open3D RaycastingScene ({triangles} tri)':<34}{theirs_ms:>10.1f}   ours is {theirs_ms / ours_ms:.1f}x faster")
    print(f"{'  median |depth difference| (mm)':<34}{np.median(np.abs(t[both] - depth[both])):>10.3f}")


SECTIONS = ("memory", "captures", "default", "pair", "views", "open3d")


def compare_pair(big, twin, default, rounds=3, repeats=5):
    """Two identical cameras capturing in two threads against one alone: threads that keep
    capturing, as a cell with two cameras runs, and threads started for each round. The
    three are timed in turns, so they meet the same load, and each is the best of `repeats`.
    The scheduler first runs a new thread's OpenMP team on fewer cores than it has threads,
    in 4 ms slices, until it spreads them, so a new thread's first capture is slower."""
    start, done = threading.Barrier(3), threading.Barrier(3)
    stopping = False

    def keep_capturing(camera):
        while True:
            start.wait()
            if stopping:
                return
            for _ in range(rounds):
                camera.Capture(default)
            done.wait()

    def one_alone():
        for _ in range(rounds):
            big.Capture(default)

    def kept_threads():
        start.wait()
        done.wait()

    def new_threads():
        threads = [threading.Thread(target=lambda c=c: [c.Capture(default) for _ in range(rounds)])
                   for c in (big, twin)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    workers = [threading.Thread(target=keep_capturing, args=(c,), daemon=True) for c in (big, twin)]
    for worker in workers:
        worker.start()
    ways = (one_alone, kept_threads, new_threads)
    times = {way: [] for way in ways}
    for repeat in range(repeats + 1):  # the first turn warms
        for way in ways:
            begin = time.perf_counter()
            way()
            if repeat:
                times[way].append((time.perf_counter() - begin) * 1000)
    stopping = True
    start.wait()
    for worker in workers:
        worker.join()
    one, kept, fresh = (min(times[way]) for way in ways)
    print(f"{f'one 2048 x 1536 camera, {rounds} captures':<34}{one:>10.1f}")
    print(f"{f'two of them in two threads, {rounds} each':<34}{kept:>10.1f}   throughput {2 * one / kept:.2f}x one")
    print(f"{'  the same, threads started anew':<34}{fresh:>10.1f}   throughput {2 * one / fresh:.2f}x one"
          "   (a new thread's OpenMP team shares cores until the OS spreads it)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("sections", nargs="*", metavar="section", help=f"{', '.join(SECTIONS)} (default: all)")
    sections = parser.parse_args().sections or SECTIONS
    if set(sections) - set(SECTIONS):
        parser.error(f"unknown section among {' '.join(sections)}; choose from {', '.join(SECTIONS)}")
    ondo_virtual.reset()
    ondo_virtual.add_device(json.dumps(TWIN))
    ondo.SystemInit()
    _, devices = ondo.SystemListDevices(ondo.SystemListDeviceTypeEnum.All)
    small, big, twin = (ondo.X1.Create(device, ondo.CameraID.CameraID_Left) for device in devices[:3])
    for camera in (small, big, twin):
        camera.Open()
    big.OpenProtectiveCover()  # the built-in Pro D2 sees nothing through it closed
    default, normals = ondo.X1_CaptureOptions(), ondo.X1_CaptureOptions()
    normals.calc_normal = True
    print(f"threads: OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, "
          f"cpus allowed={len(os.sched_getaffinity(0))}")
    if "memory" in sections:
        ms = memory_pass_ms(threads_used())
        print(f"{'memory, 128 MB read and written':<34}{ms:>10.1f}   {2 * MEMORY_VALUES * 8 / ms / 1e6:.1f} GB/s")
    if "captures" in sections:
        print(f"{'capture':<34}{'ms':>10}   stages of the default capture (ms)")
    for camera in (small, big) if "captures" in sections else ():
        size = camera.GetCameraResolution()[1]
        label = f"{size.width} x {size.height}"
        stages = stage_times(camera, default)
        breakdown = "  ".join(f"{name} {stages[name]:.0f}" for name in STAGES)
        print(f"{label + ' default':<34}{best_of(lambda: camera.Capture(default)):>10.1f}   {breakdown}")
        print(f"{label + ' with normals':<34}{best_of(lambda: camera.Capture(normals)):>10.1f}")
        stage = best_of(lambda: ondo_virtual.time_ray_casting(camera, whole_render_stage=True))
        print(f"{label + ' render, world changed':<34}{stage:>10.1f}   (ray casting and the triangulation made with it)")
        casting = best_of(lambda: ondo_virtual.time_ray_casting(camera))
        print(f"{label + ' ray casting alone':<34}{casting:>10.1f}   (primary and shadow rays, with shading)")

    if "default" in sections and "captures" not in sections:
        print(f"{'2048 x 1536 default':<34}{best_of(lambda: big.Capture(default)):>10.1f}")
    if "pair" in sections:
        compare_pair(big, twin, default)
    for camera in (small, big) if "views" in sections else ():
        size = camera.GetCameraResolution()[1]
        views = best_of(lambda: (np.asarray(camera.GetPointMap()), np.asarray(camera.GetDepthMap()),
                                 np.asarray(camera.GetImage())), repeats=50)
        print(f"{f'view results {size.width} x {size.height} (ms)':<34}{views:>10.3f}")

    if "open3d" in sections:
        big.Capture(default)
        compare_open3d(big)
    for camera in (small, big, twin):
        camera.Close()
    ondo.SystemShutdown()


if __name__ == "__main__":
    main()
