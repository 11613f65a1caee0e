"""PNG save and load of a 1280 x 1024 image: PyOndo against Pillow at the same
compression level, on the same pixels (loads read the same file). Prints the best of
several runs side by side."""
import os
import tempfile
import time

import numpy as np
from PIL import Image as PILImage

import PyOndo

COMPRESSION_LEVEL = 6  # what the SDK writes with
WIDTH, HEIGHT = 1280, 1024
REPEATS = 15


def best_of(action):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return min(times) * 1000.0


def camera_like(channels):
    """Smooth shading with sensor noise: compresses like a real capture, unlike pure noise."""
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    shade = 128 + 90 * np.sin(x / 97.0) * np.cos(y / 61.0)
    noise = np.random.default_rng(0).normal(0, 4, (HEIGHT, WIDTH, channels))
    return np.clip(shade[..., None] * np.array([1.0, 0.8, 0.6][:channels]) + noise, 0, 255).astype(np.uint8)


def measure(image_type, channels, folder):
    pixels = camera_like(channels)
    image = PyOndo.ImageCreate(image_type, PyOndo.Size(WIDTH, HEIGHT))
    view = np.asarray(image)
    view[...] = pixels.reshape(view.shape)
    del view
    ours = os.path.join(folder, "ours.png")
    theirs = os.path.join(folder, "pillow.png")
    pil_image = PILImage.fromarray(pixels[..., 0] if channels == 1 else pixels)

    def load_ours():
        loaded = PyOndo.Image.CreateFromFile(ours)
        PyOndo.ImageDestroy(loaded)

    def load_pillow():
        with PILImage.open(ours) as opened:
            np.asarray(opened)

    save_ours = best_of(lambda: image.SaveImage(ours))
    save_pillow = best_of(lambda: pil_image.save(theirs, compress_level=COMPRESSION_LEVEL))
    load_ours_ms = best_of(load_ours)
    load_pillow_ms = best_of(load_pillow)
    name = PyOndo.ImageTypeToString(image_type)
    print(f"{name:6} save  PyOndo {save_ours:7.1f} ms  Pillow {save_pillow:7.1f} ms  "
          f"ratio {save_ours / save_pillow:4.2f}   size {os.path.getsize(ours) / 1e6:5.2f} MB vs "
          f"{os.path.getsize(theirs) / 1e6:5.2f} MB")
    print(f"{name:6} load  PyOndo {load_ours_ms:7.1f} ms  Pillow {load_pillow_ms:7.1f} ms  "
          f"ratio {load_ours_ms / load_pillow_ms:4.2f}")
    PyOndo.ImageDestroy(image)


def main():
    print(f"PNG {WIDTH} x {HEIGHT}, zlib level {COMPRESSION_LEVEL}, best of {REPEATS}")
    with tempfile.TemporaryDirectory() as folder:
        measure(PyOndo.Mono8, 1, folder)
        measure(PyOndo.BGR8, 3, folder)


if __name__ == "__main__":
    main()
