"""Dual-camera capture against the single-camera capture of the same scene, side by side.

    OMP_NUM_THREADS=2 taskset -c 0,1 python benchmarks/bench_stereo.py

The built-in Pro D2 (2048 x 1536): its X2 (both stereo cameras, both images) and an X1 on
its left camera, default options, in turns so that both meet the same load. In a still
world the geometry of each camera is rendered once and reused; the second pair of lines
moves the box before every capture, so each one casts its rays again (the left camera's
primary and shadow rays, the right camera's view of every point, the right image's rays).
Prints the median and the best of each, and the ratio of the medians.
"""
import statistics
import time

import ondo_virtual
import PyOndo as ondo

SERIAL = "D2C2211080"
ROUNDS = 7


def opened(make):
    camera = make()
    assert camera.Open(), ondo.GetLastErrorMessage()
    if camera.GetProtectiveCoverStatus()[0]:
        assert camera.OpenProtectiveCover(), ondo.GetLastErrorMessage()
    return camera


def timed(function):
    start = time.perf_counter()
    assert function(), ondo.GetLastErrorMessage()
    return (time.perf_counter() - start) * 1000


def side_by_side(moving):
    """Times of ROUNDS captures of each camera, taken in turns."""
    box = ondo_virtual.scene()["objects"][1]
    position = list(box["pose"]["position"])
    cameras = {
        "X2, both cameras": (lambda: ondo.X2.Create(ondo.SystemFindDevice(SERIAL)), ondo.X2_CaptureOptions()),
        "X1, left camera": (lambda: ondo.X1.Create(ondo.SystemFindDevice(SERIAL), ondo.CameraID.CameraID_Left),
                            ondo.X1_CaptureOptions()),
    }
    times = {name: [] for name in cameras}
    for round_ in range(ROUNDS + 1):
        for name, (make, options) in cameras.items():
            camera = opened(make)  # one open handle per device: the two take turns
            assert camera.Capture(options), ondo.GetLastErrorMessage()  # warm: rays, buffers
            if moving:
                position[0] += 1.0
                ondo_virtual.move_object(box["name"], {"position": position, "rotation": box["pose"]["rotation"]})
            ms = timed(lambda: camera.Capture(options))
            if round_:
                times[name].append(ms)
            camera.Close()
            type(camera).Destroy(camera)
    return times


def main():
    ondo.SystemInit()
    print(f"{'2048 x 1536 capture, default options':<44}{'median ms':>10}{'best ms':>10}")
    for moving in (False, True):
        times = side_by_side(moving)
        for name, values in times.items():
            label = f"{name}, {'world moved' if moving else 'still world'}"
            print(f"{label:<44}{statistics.median(values):>10.1f}{min(values):>10.1f}")
        dual, single = (statistics.median(v) for v in times.values())
        print(f"{'  ratio dual / single (medians)':<44}{dual / single:>10.2f}")
    ondo.SystemShutdown()


if __name__ == "__main__":
    main()
