"""The ondo layer's cost: a capture through ondo beside the same capture in PyOndo with
Clone, a stream's frame rate beside a loop of captures, and the colouring of a 2048 x 1536
stereo frame.

    OMP_NUM_THREADS=2 taskset -c 2,3 python benchmarks/bench_ondo.py [repeats]

Captures alternate between the two ways compared, so both meet the same warm caches; each
figure is the median of `repeats` rounds (default 15). A frame copies its depth and
confidence maps only when they are read or the camera is about to overwrite them, so a
frame closed unread (as here) costs the points' clone and the image's."""
import statistics
import sys
import time

import numpy as np

import ondo
import PyOndo
from ondo.colour import colour_points

USB, STEREO = "M1A2304017", "D2C2211080"


def medians(functions, repeats):
    """Median seconds of each function, run in turns."""
    times = [[] for _ in functions]
    for _ in range(repeats):
        for function, record in zip(functions, times):
            start = time.perf_counter()
            function()
            record.append(time.perf_counter() - start)
    return [statistics.median(record) for record in times]


def row(label, seconds, reference=None, reference_label=""):
    ratio = f"  {seconds / reference:5.3f} x {reference_label}" if reference else ""
    print(f"  {label:52} {seconds * 1000:8.2f} ms{ratio}")


def layer_cost(repeats):
    print("capture, 1280 x 1024 single camera, default settings")
    with ondo.open(USB) as camera:
        handle = camera._handle
        options = PyOndo.X1_CaptureOptions()

        def bare_capture():
            assert handle.Capture(options)

        def capture_and_clone():
            assert handle.Capture(options)
            PyOndo.PointMap.Destroy(handle.GetPointMap().Clone())

        def capture_and_copy_all():
            # What a frame holds: the points and the image cloned, depth and confidence copied.
            assert handle.Capture(options)
            point_map, image = handle.GetPointMap().Clone(), handle.GetImage().Clone()
            np.array(handle.GetDepthMap()), np.array(handle.GetConfidenceMap())
            PyOndo.PointMap.Destroy(point_map)
            PyOndo.Image.Destroy(image)

        def through_ondo():
            camera.capture().close()

        through_ondo()
        # In pairs: a path that frees large arrays changes the page faults of the next one's
        # allocations, so each comparison runs only its own two paths in turns.
        bare, clone = medians([bare_capture, capture_and_clone], repeats)
        clone, layer = medians([capture_and_clone, through_ondo], repeats)
        copy_all, layer_beside_copies = medians([capture_and_copy_all, through_ondo], repeats)
        row("PyOndo Capture", bare)
        row("PyOndo Capture + PointMap.Clone", clone, bare, "Capture")
        row("ondo camera.capture() + frame.close()", layer, clone, "Capture + Clone")
        row("PyOndo Capture + Clone of points and image, maps copied", copy_all)
        row("ondo camera.capture() + frame.close(), beside it", layer_beside_copies, copy_all, "those copies")


def stream_rate(count, rounds):
    print(f"stream against a capture loop, {count} frames a round, 1280 x 1024, median of {rounds} rounds")
    with ondo.open(USB) as camera:
        camera.capture().close()

        def work(frame):
            # A reader's work on each frame: the centre of its points.
            frame.points[frame.valid].mean(axis=0)

        def loop(use):
            for _ in range(count):
                with camera.capture() as frame:
                    use(frame)

        def loop_keeping_the_last():
            # As a stream's queue does: a frame is still held while the next is captured,
            # so its maps are copied before the camera's buffers change.
            last = None
            for _ in range(count):
                frame = camera.capture()
                if last is not None:
                    last.close()
                last = frame
            last.close()

        def stream(use):
            for frame in camera.stream(count):
                with frame:
                    use(frame)

        idle = lambda frame: None  # noqa: E731
        looped, kept, streamed = medians([lambda: loop(idle), loop_keeping_the_last, lambda: stream(idle)], rounds)
        looped_work, streamed_work = medians([lambda: loop(work), lambda: stream(work)], rounds)
    print(f"  {'loop of camera.capture(), each frame closed at once':52} {count / looped:8.2f} frames/s")
    print(f"  {'loop keeping each frame until the next is captured':52} {count / kept:8.2f} frames/s")
    print(f"  {'camera.stream(count), queue 2, drop oldest':52} {count / streamed:8.2f} frames/s  "
          f"{looped / streamed:5.3f} x the loop's rate")
    print(f"  {'loop, the mean of the valid points of each frame':52} {count / looped_work:8.2f} frames/s")
    print(f"  {'stream, the same work while the next is captured':52} {count / streamed_work:8.2f} frames/s  "
          f"{looped_work / streamed_work:5.3f} x the loop's rate")


def colouring(repeats):
    print("colour for a two-camera capture, 2048 x 1536 left grid, colour camera 1920 x 1200")
    with ondo.open(STEREO, stereo=True) as camera:
        frame = camera.capture(colour=True)
        assert frame.coloured is not None
        handle = camera._handle
        image = np.array(handle.GetImage(PyOndo.CameraID_Extra))
        extra = camera.models["extra"]
        colour_from_points = np.linalg.inv(extra.extrinsic) @ camera.models["left"].extrinsic
        points = frame.points
        print(f"  {int(frame.valid.sum())} points, {int(frame.coloured.sum())} coloured")
        (colour_only,) = medians([lambda: colour_points(points, image, colour_from_points, extra.matrix,
                                                        extra.distortion)], repeats)
        plain, coloured = medians([lambda: camera.capture().close(), lambda: camera.capture(colour=True).close()],
                                  max(3, repeats // 3))
        frame.close()
    row("colour_points (projection, depth test, sampling)", colour_only)
    row("camera.capture()", plain)
    row("camera.capture(colour=True)", coloured, plain, "capture()")


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    layer_cost(repeats)
    stream_rate(20, max(3, repeats // 3))
    colouring(repeats)


if __name__ == "__main__":
    main()
