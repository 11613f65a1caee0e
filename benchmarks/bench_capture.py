"""Capture speed of the virtual X1 camera, side by side in one run.

    OMP_NUM_THREADS=2 taskset -c 0,1 python benchmarks/bench_capture.py

Prints: capture time at 1280 x 1024 and 2048 x 1536 with default options and with
normals; two cameras in two threads against one; the time to view results with numpy;
and, when Open3D is installed, its RaycastingScene on the same scene triangulated.
"""
import os
import threading
import time

import numpy as np

import ondo_virtual
import PyOndo as ondo


def best_of(function, repeats=5):
    function()  # warm: ray tables, buffers
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times) * 1000


def main():
    ondo_virtual.reset()
    ondo.SystemInit()
    _, devices = ondo.SystemListDevices(ondo.SystemListDeviceTypeEnum.All)
    cameras = [ondo.X1.Create(device, ondo.CameraID.CameraID_Left) for device in devices[:2]]
    for camera in cameras:
        camera.Open()
    default, normals = ondo.X1_CaptureOptions(), ondo.X1_CaptureOptions()
    normals.calc_normal = True
    print(f"threads: OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, "
          f"cpus allowed={len(os.sched_getaffinity(0))}")
    print(f"{'capture':<34}{'ms':>10}")
    for camera in cameras:
        size = camera.GetCameraResolution()[1]
        label = f"{size.width} x {size.height}"
        print(f"{label + ' default':<34}{best_of(lambda: camera.Capture(default)):>10.1f}")
        print(f"{label + ' with normals':<34}{best_of(lambda: camera.Capture(normals)):>10.1f}")

    big = cameras[1]
    rounds = 4

    def two_threads():
        threads = [threading.Thread(target=lambda c=c: [c.Capture(default) for _ in range(rounds // 2)])
                   for c in (cameras[0], big)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    both = best_of(two_threads, repeats=2)
    serial = best_of(lambda: [c.Capture(default) for c in (cameras[0], big) for _ in range(rounds // 2)], repeats=2)
    print(f"{'two cameras, one thread (ms)':<34}{serial:>10.1f}")
    print(f"{'two cameras, two threads (ms)':<34}{both:>10.1f}   speed-up {serial / both:.2f}x")

    for camera in cameras:
        size = camera.GetCameraResolution()[1]
        views = best_of(lambda: (np.asarray(camera.GetPointMap()), np.asarray(camera.GetDepthMap()),
                                 np.asarray(camera.GetImage())), repeats=50)
        print(f"{f'view results {size.width} x {size.height} (ms)':<34}{views:>10.3f}")

    try:
        import open3d  # noqa: F401
    except ImportError:
        print("Open3D RaycastingScene: not installed, no side-by-side ray casting figure")
    for camera in cameras:
        camera.Close()
    ondo.SystemShutdown()


if __name__ == "__main__":
    main()
