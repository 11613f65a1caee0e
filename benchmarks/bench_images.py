"""PNG files of real captures: PyOndo against OpenCV's defaults on the same arrays.

    OMP_NUM_THREADS=2 taskset -c 2,3 python benchmarks/bench_images.py [repeats]

Captures the built-in virtual cameras (1280 x 1024 and 2048 x 1536 grey, 1920 x 1200
colour), then times Image.SaveImage, DepthMap.SaveDepthMap (16-bit and colour-mapped)
and Image.CreateFromFile beside cv2.imwrite and cv2.imread on the same pixels (loads
read the same file). Ours and OpenCV run in turns; each figure is the best of
`repeats` (default 9). Without OpenCV installed the rows say so and show ours alone.
"""
import os
import sys
import tempfile
import time

import numpy as np
from PIL import Image as PILImage

import PyOndo as ondo

try:
    import cv2
except ImportError:
    cv2 = None


def best_of_each(first, second, repeats):
    """Best times in ms of two functions run in turn, so both meet the same machine load."""
    times = ([], [])
    for _ in range(repeats):
        for function, record in zip((first, second), times):
            if function is None:
                continue
            start = time.perf_counter()
            function()
            record.append(time.perf_counter() - start)
    return tuple(min(t) * 1000 if t else None for t in times)


def row(label, ours_ms, peer_ms, ours_path=None, peer_path=None):
    sizes = ""
    if ours_path:
        ours_mb = os.path.getsize(ours_path) / 1e6
        sizes = f"   {ours_mb:5.2f} MB"
        if peer_ms is not None:
            peer_mb = os.path.getsize(peer_path) / 1e6
            sizes += f" vs {peer_mb:5.2f} MB  x{ours_mb / peer_mb:4.2f}"
    if peer_ms is None:
        print(f"{label:<44}{ours_ms:8.1f} ms   OpenCV not installed{sizes}")
    else:
        print(f"{label:<44}{ours_ms:8.1f} ms   OpenCV {peer_ms:7.1f} ms  x{ours_ms / peer_ms:4.2f}{sizes}")


def loads_exactly(path, expected):
    """Pillow (and OpenCV when there) read back exactly what was saved."""
    assert np.array_equal(np.asarray(PILImage.open(path)), expected), path
    if cv2 is not None:
        seen = cv2.imread(path, cv2.IMREAD_UNCHANGED)
        assert np.array_equal(seen, expected[..., ::-1] if expected.ndim == 3 else expected), path


def measure_camera(camera, label, folder, repeats):
    assert camera.Capture(ondo.X1_CaptureOptions()), ondo.GetLastErrorMessage()
    image, depth = camera.GetImage(), camera.GetDepthMap()
    pixels = np.array(image)
    bgr = image.GetType() == ondo.BGR8
    kind = ondo.ImageTypeToString(image.GetType())
    ours, peer = os.path.join(folder, "ours.png"), os.path.join(folder, "opencv.png")

    save_ms, cv_ms = best_of_each(lambda: image.SaveImage(ours),
                                  cv2 and (lambda: cv2.imwrite(peer, pixels)), repeats)
    row(f"SaveImage {label} {kind}", save_ms, cv_ms, ours, peer)
    loads_exactly(ours, pixels[..., ::-1] if bgr else pixels)

    def load_ours():
        ondo.ImageDestroy(ondo.Image.CreateFromFile(ours))

    load_ms, cv_ms = best_of_each(load_ours, cv2 and (lambda: cv2.imread(ours, cv2.IMREAD_UNCHANGED)), repeats)
    row(f"Image.CreateFromFile {label} {kind}", load_ms, cv_ms)
    if bgr:
        return  # the colour camera gives no depth

    for colour_mapped, name in ((False, "16-bit"), (True, "colour-mapped")):
        assert depth.SaveDepthMap(ours, colour_mapped)
        # OpenCV gets the very values our file holds (colour in its B, G, R order).
        values = np.asarray(PILImage.open(ours))
        values = values[..., ::-1].copy() if colour_mapped else values.astype(np.uint16)
        save_ms, cv_ms = best_of_each(lambda: depth.SaveDepthMap(ours, colour_mapped),
                                      cv2 and (lambda: cv2.imwrite(peer, values)), repeats)
        row(f"SaveDepthMap {label} {name}", save_ms, cv_ms, ours, peer)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    ondo.SystemInit()
    _, devices = ondo.SystemListDevices(ondo.SystemListDeviceTypeEnum.All)
    cameras = [(devices[0], ondo.CameraID.CameraID_Left), (devices[1], ondo.CameraID.CameraID_Left),
               (devices[1], ondo.CameraID.CameraID_Extra)]
    print(f"PNG of captures, best of {repeats}, {os.environ.get('OMP_NUM_THREADS', 'all')} threads, "
          f"OpenCV {cv2.__version__ if cv2 else 'not installed'} with its defaults")
    with tempfile.TemporaryDirectory() as folder:
        for device, camera_id in cameras:
            camera = ondo.X1.Create(device, camera_id)
            assert camera.Open(), ondo.GetLastErrorMessage()
            if camera.GetProtectiveCoverStatus()[0]:  # nothing is seen through a closed cover
                assert camera.OpenProtectiveCover(), ondo.GetLastErrorMessage()
            size = camera.GetCameraResolution()[1]
            measure_camera(camera, f"{size.width} x {size.height}", folder, repeats)
            camera.Close()
            ondo.X1.Destroy(camera)
    ondo.SystemShutdown()


if __name__ == "__main__":
    main()
