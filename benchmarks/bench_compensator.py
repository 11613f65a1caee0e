"""Fixed-marker compensation along the warm-up: how far the M1's fixed markers and its
whole cloud drift from the cold camera's, before and after Compensator_FixedMarkers, and
what the three calls cost.

    OMP_NUM_THREADS=2 taskset -c 2,3 python benchmarks/bench_compensator.py [repeats]

The compensator is initialised on a capture at Open; later captures are taken with the
warm-up clock held at each time. Marker figures are the concentric markers' 3D centres
against where the cold capture saw them (max over the 24); cloud figures the median
distance of every point from the scene's truth. Times are the best of `repeats`
(default 9) on the warm capture.
"""
import sys
import time

import numpy as np

import ondo_virtual
import PyOndo as ondo

TIMES_S = (60, 300, 600, 1200, 3600)


def best_ms(function, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times) * 1000


def capture(camera, seconds):
    ondo_virtual.set_warm_up_time(seconds)
    opts = ondo.X1_CaptureOptions()
    opts.enable_2d_in_capture = True
    assert camera.Capture(opts), ondo.GetLastErrorMessage()
    return camera.GetImage(), camera.GetPointMap()


def marker_points(image, points):
    _, count, _, flat = ondo.DetectConcentricCircleMarker3d(image, points)
    return np.asarray(flat[: 3 * count]).reshape(count, 3)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    for noise in (0.0, 1.0):
        ondo_virtual.reset()
        ondo_virtual.set_noise_scale(noise)
        assert ondo.SystemInit()
        _, devices = ondo.SystemListDevices(ondo.SystemListDeviceTypeEnum.All)
        camera = ondo.X1.Create(devices[0], ondo.CameraID.CameraID_Left)
        assert camera.Open()
        compensator = ondo.Compensator_FixedMarkers()
        image, points = capture(camera, 0)
        found = compensator.Initialize(points, image, 6)
        reference = marker_points(image, points)
        print(f"\nnoise scale {noise}: {found} fixed markers")
        print(f"{'warm-up s':>9} {'body +K':>8} {'Update mm':>10} {'markers before':>15} {'after':>8}"
              f" {'cloud before':>13} {'after':>8}")
        for seconds in TIMES_S:
            image, points = capture(camera, seconds)
            truth = ondo_virtual.truth(camera)["points"]
            cloud_before = np.nanmedian(np.linalg.norm(np.array(points) - truth, axis=-1))
            before = np.linalg.norm(marker_points(image, points) - reference, axis=-1).max()
            ok, drift_mm = compensator.Update(points, image)
            assert ok and compensator.Apply(points)[0], ondo.GetLastErrorMessage()
            after = np.linalg.norm(marker_points(image, points) - reference, axis=-1).max()
            cloud_after = np.nanmedian(np.linalg.norm(np.array(points) - truth, axis=-1))
            rise = ondo_virtual.thermal_drift(seconds)["rise_celsius"]
            print(f"{seconds:>9} {rise:>8.2f} {drift_mm:>10.4f} {before:>15.4f} {after:>8.4f}"
                  f" {cloud_before:>13.4f} {cloud_after:>8.4f}")
        image, points = capture(camera, TIMES_S[-1])
        cold = ondo.Compensator_FixedMarkers()
        initialize = best_ms(lambda: cold.Initialize(points, image, 6), repeats)
        update = best_ms(lambda: compensator.Update(points, image), repeats)
        apply = best_ms(lambda: compensator.Apply(points), repeats)
        print(f"times (1280 x 1024): Initialize {initialize:.1f} ms, Update {update:.1f} ms, Apply {apply:.1f} ms")
        camera.Close()
        ondo.SystemShutdown()


if __name__ == "__main__":
    main()
