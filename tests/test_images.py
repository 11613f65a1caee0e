"""Images: type functions, creation and destruction, pixel views, PNG and BMP files."""
import gc
import struct
import weakref
import zlib

import numpy as np
import pytest
from PIL import Image as PILImage

import ondo_virtual
import PyOndo
from PyOndo import Image, ImageTypeEnum, Size
from conftest import png_contents, run_isolated

NO_TYPE = getattr(ImageTypeEnum, "None")  # "None" is a keyword in Python
TYPES = [
    (NO_TYPE, "None", 0),
    (ImageTypeEnum.Mono8, "Mono8", 1),
    (ImageTypeEnum.RGB8, "RGB8", 3),
    (ImageTypeEnum.BGR8, "BGR8", 3),
]
COLOUR_TYPES = [ImageTypeEnum.Mono8, ImageTypeEnum.RGB8, ImageTypeEnum.BGR8]


def random_image(image_type, width, height, seed=0):
    image = PyOndo.ImageCreate(image_type, Size(width, height))
    pixels = np.asarray(image)
    pixels[...] = np.random.default_rng(seed).integers(0, 256, pixels.shape, dtype=np.uint8)
    del pixels
    return image


def png_chunk(kind, payload):
    return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))


def png_claiming(width, height):
    """A well-formed PNG header for a huge RGB picture, followed by a few bytes of data."""
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(b"\0" * 64))
            + png_chunk(b"IEND", b""))


def bmp_claiming(width, height, bits=24, pixel_bytes=16):
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 0, 0, 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 54 + pixel_bytes, 0, 0, 54) + header + b"\0" * pixel_bytes


@pytest.mark.parametrize("image_type, name, pixel_size", TYPES)
def test_type_functions(image_type, name, pixel_size):
    assert PyOndo.ImageTypeToString(image_type) == name
    assert PyOndo.ImageTypeGetPixelSize(image_type) == pixel_size


@pytest.mark.parametrize(
    "image_type, width, height, shape, strides",
    [
        (ImageTypeEnum.Mono8, 640, 480, (480, 640), (640, 1)),
        (ImageTypeEnum.BGR8, 1280, 1024, (1024, 1280, 3), (3840, 3, 1)),
        (ImageTypeEnum.RGB8, 5, 2, (2, 5, 3), (15, 3, 1)),
    ],
)
def test_new_image_gives_a_writable_zeroed_view_of_its_pixels(image_type, width, height, shape, strides):
    image = PyOndo.ImageCreate(image_type, Size(width, height))
    assert image.IsValid() and image.GetType() == image_type
    assert (image.GetSize().width, image.GetSize().height) == (width, height)
    view = memoryview(image)
    assert (view.format, view.itemsize, view.shape, view.strides, view.readonly) == ("B", 1, shape, strides, False)
    assert view.nbytes == width * height * PyOndo.ImageTypeGetPixelSize(image_type)
    assert not np.asarray(image).any()


def empty_views():
    yield "empty handle", Image()
    yield "zero width", PyOndo.ImageCreate(ImageTypeEnum.Mono8, Size(0, 480))
    yield "zero height", PyOndo.ImageCreate(ImageTypeEnum.BGR8, Size(640, 0))
    destroyed = PyOndo.ImageCreate(ImageTypeEnum.Mono8, Size(8, 8))
    PyOndo.ImageDestroy(destroyed)
    yield "destroyed", destroyed


@pytest.mark.parametrize("case", ["empty handle", "zero width", "zero height", "destroyed"])
def test_images_without_pixels_give_the_empty_description(case):
    image = dict(empty_views())[case]
    view = memoryview(image)
    assert (view.ndim, view.itemsize, view.format, view.nbytes, view.readonly) == (0, 0, "", 0, False)
    assert np.asarray(image).nbytes == 0


def test_an_image_reported_as_type_none_gives_the_empty_description_without_fetching_pixels():
    image = PyOndo.ImageCreate(ImageTypeEnum.Mono8, Size(640, 480))
    ondo_virtual.inject_fault("Ondo::Image::GetType", status=0, code=0)
    ondo_virtual.record_calls()
    view = memoryview(image)
    ondo_virtual.record_calls(False)
    assert (view.ndim, view.nbytes) == (0, 0)
    assert [name for name, _ in ondo_virtual.calls()] == ["Ondo::Image::GetSize", "Ondo::Image::GetType"]


@pytest.mark.parametrize(
    "image_type, size, message",
    [
        (ImageTypeEnum.Mono8, Size(-1, 10), "negative"),
        (ImageTypeEnum.Mono8, Size(10, -1), "negative"),
        (ImageTypeEnum.BGR8, Size(-3, -2), "negative"),
        (ImageTypeEnum.RGB8, Size(100000, 100000), "bytes"),
        (NO_TYPE, Size(10, 10), "no pixel layout"),
    ],
)
def test_impossible_images_are_refused_with_a_reason(image_type, size, message):
    image = PyOndo.ImageCreate(image_type, size)
    assert not image.IsValid()
    assert message in PyOndo.GetLastErrorMessage()


def test_pixels_written_through_numpy_are_what_the_sdk_saves(tmp_path):
    image = PyOndo.ImageCreate(ImageTypeEnum.Mono8, Size(64, 32))
    pixels = np.asarray(image)
    pixels[:, :] = np.arange(64, dtype=np.uint8)
    path = tmp_path / "ramp.png"
    assert image.SaveImage(str(path))
    assert np.array_equal(np.asarray(PILImage.open(path)), pixels)


def test_clone_copies_the_pixels():
    original = random_image(ImageTypeEnum.BGR8, 16, 8)
    clone = original.Clone()
    assert clone.IsValid() and clone.GetType() == ImageTypeEnum.BGR8
    assert np.array_equal(np.asarray(clone), np.asarray(original))
    np.asarray(clone)[...] = 0
    assert np.asarray(original).any()


@pytest.mark.parametrize("image_type", COLOUR_TYPES)
@pytest.mark.parametrize("extension", ["png", "bmp"])
def test_saved_images_load_back_as_they_were_and_show_true_colours(tmp_path, image_type, extension):
    image = random_image(image_type, 37, 19)
    pixels = np.asarray(image)
    path = tmp_path / f"picture.{extension}"
    assert image.SaveImage(str(path))

    loaded = Image.CreateFromFile(str(path))
    assert loaded.GetType() == image_type
    assert np.array_equal(np.asarray(loaded), pixels)

    seen = np.asarray(PILImage.open(path).convert("L" if image_type == ImageTypeEnum.Mono8 else "RGB"))
    assert np.array_equal(seen, pixels[..., ::-1] if image_type == ImageTypeEnum.BGR8 else pixels)


def picture_with_runs(image_type, width, height, seed=0):
    """Noise over the top half, one flat colour below: rows that deflate as literals and as runs."""
    image = random_image(image_type, width, height, seed)
    np.asarray(image)[height // 2:] = 37
    return image


# Sizes whose rows fill one block, several, or only part of one.
@pytest.mark.parametrize("width, height", [(1, 1), (3, 30000), (700, 400), (20000, 20)])
@pytest.mark.parametrize("image_type", COLOUR_TYPES)
def test_saved_pictures_are_standard_png_that_loads_back_exactly(tmp_path, image_type, width, height):
    image = picture_with_runs(image_type, width, height)
    pixels = np.array(image)  # a copy: no view outlives a failure
    path = tmp_path / "picture.png"
    assert image.SaveImage(str(path))

    chunks, inflated = png_contents(path)
    channels = 1 if image_type == ImageTypeEnum.Mono8 else 3
    assert chunks[0][1] == struct.pack(">IIBBBBB", width, height, 8, 0 if channels == 1 else 2, 0, 0, 0)
    assert len(inflated) == height * (1 + width * channels)
    seen = np.asarray(PILImage.open(path))
    assert np.array_equal(seen.reshape(pixels.shape), pixels[..., ::-1] if image_type == ImageTypeEnum.BGR8 else pixels)
    assert np.array_equal(np.asarray(Image.CreateFromFile(str(path))), pixels)


def test_opencv_reads_saved_pictures_exactly(tmp_path):
    cv2 = pytest.importorskip("cv2")
    for image_type in COLOUR_TYPES:
        image = picture_with_runs(image_type, 700, 400)
        path = tmp_path / "picture.png"
        assert image.SaveImage(str(path))
        seen = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)  # B, G, R order
        pixels = np.array(image)
        assert np.array_equal(seen.reshape(pixels.shape), pixels[..., ::-1] if image_type == ImageTypeEnum.RGB8 else pixels)


def test_saved_files_do_not_depend_on_the_thread_count(tmp_path):
    script = """
        import sys, numpy as np, ondo_virtual, PyOndo
        image = PyOndo.ImageCreate(PyOndo.BGR8, PyOndo.Size(900, 500))
        np.asarray(image)[...] = np.random.default_rng(3).integers(0, 256, (500, 900, 3), dtype=np.uint8)
        assert image.SaveImage(sys.argv[1] + "/image.png")
        depth = ondo_virtual.make_depth_map(np.random.default_rng(4).uniform(300, 900, (500, 900)))
        assert depth.SaveDepthMap(sys.argv[1] + "/depth16.png", False)
        assert depth.SaveDepthMap(sys.argv[1] + "/depth_view.png", True)
        points = PyOndo.PointMapCreate(PyOndo.PointMapTypeEnum.PointsOnly, PyOndo.Size(900, 500))
        np.asarray(points)[:] = np.random.default_rng(5).uniform(-900, 900, (500, 900, 3))
        for extension in ("ply", "pcd"):
            assert points.SaveWithImage(sys.argv[1] + "/points." + extension, image, isBinary=False)
    """.replace("sys.argv[1]", "{folder!r}")
    files = {}
    for threads in ("1", "3"):
        folder = tmp_path / threads
        folder.mkdir()
        result = run_isolated(script.format(folder=str(folder)), env={"OMP_NUM_THREADS": threads})
        assert result.returncode == 0, result.stderr
        files[threads] = {p.name: p.read_bytes() for p in folder.iterdir()}
    assert len(files["1"]) == 5 and files["1"] == files["3"]


@pytest.mark.parametrize(
    "mode, extension, expected_type",
    [
        ("L", "png", ImageTypeEnum.Mono8),
        ("RGB", "png", ImageTypeEnum.RGB8),
        ("RGBA", "png", ImageTypeEnum.RGB8),
        ("P", "png", ImageTypeEnum.RGB8),
        ("I;16", "png", ImageTypeEnum.Mono8),
        ("L", "bmp", ImageTypeEnum.Mono8),
        ("RGB", "bmp", ImageTypeEnum.BGR8),
    ],
)
def test_files_from_other_programs_are_read(tmp_path, mode, extension, expected_type):
    rng = np.random.default_rng(1)
    rgb = rng.integers(0, 256, (23, 41, 3), dtype=np.uint8)
    picture = PILImage.fromarray(rgb)
    if mode == "I;16":
        grey16 = rng.integers(0, 65536, (23, 41), dtype=np.uint16)
        picture = PILImage.fromarray(grey16)
        expected = np.round(grey16 / 257).astype(np.uint8)
    elif mode == "P":
        picture = picture.quantize(16)
        expected = np.asarray(picture.convert("RGB"))
    else:
        picture = picture.convert(mode)
        expected = np.asarray(picture.convert("L" if mode == "L" else "RGB"))
    path = tmp_path / f"other.{extension}"
    picture.save(path)

    image = Image.CreateFromFile(str(path))
    assert image.GetType() == expected_type
    pixels = np.asarray(image)
    if expected_type == ImageTypeEnum.BGR8:
        pixels = pixels[..., ::-1]
    assert np.array_equal(pixels, expected)


HOSTILE_FILES = {
    "empty": b"",
    "garbage": bytes(range(256)) * 4,
    "png signature only": b"\x89PNG\r\n\x1a\n",
    "png claiming 100000 x 100000": png_claiming(100000, 100000),
    "png claiming 30000 x 30000": png_claiming(30000, 30000),
    "png with bad crc": png_claiming(4, 4)[:29] + b"\0\0\0\0" + png_claiming(4, 4)[33:],
    "bmp header only": b"BM" + b"\0" * 12,
    "bmp claiming 100000 x 100000": bmp_claiming(100000, 100000),
    "bmp claiming more rows than it holds": bmp_claiming(64, 64),
    "bmp with 16 bits per pixel": bmp_claiming(2, 2, bits=16),
    "bmp with negative width": bmp_claiming(-5, 2),
}


def bmp_with_header(info_bytes, bits=24, width=5, height=3, offset=None):
    """A BMP of varied pixels whose info header takes `info_bytes` (12: the OS/2 core
    layout with 16-bit sizes and three-byte palette entries); `offset` overrides where
    the header says the pixels start."""
    if info_bytes == 12:
        info = struct.pack("<IHHHH", 12, width, height, 1, bits)
    else:
        info = struct.pack("<IiiHHIIiiII", info_bytes, width, height, 1, bits, 0, 0, 2835, 2835, 0, 0)
        info += bytes(info_bytes - len(info))
    palette = b""
    if bits == 8:
        entry = (lambda i: bytes([i, 255 - i, i // 2])) if info_bytes == 12 else (lambda i: bytes([i, 255 - i, i // 2, 0]))
        palette = b"".join(entry(i) for i in range(256))
    stride = (width * bits // 8 + 3) // 4 * 4
    rows = np.random.default_rng(info_bytes).integers(0, 256, (height, stride), dtype=np.uint8).tobytes()
    start = 14 + len(info) + len(palette)
    head = b"BM" + struct.pack("<IHHI", start + len(rows), 0, 0, start if offset is None else offset)
    return head + info + palette + rows


@pytest.mark.parametrize("info_bytes", [12, 40, 52, 56, 108, 124])
@pytest.mark.parametrize("bits", [8, 24])
def test_bmp_files_with_every_defined_header_size_load_as_pillow_reads_them(tmp_path, info_bytes, bits):
    path = tmp_path / "header.bmp"
    path.write_bytes(bmp_with_header(info_bytes, bits))
    image = Image.CreateFromFile(str(path))
    assert image.IsValid(), PyOndo.GetLastErrorMessage()
    assert image.GetType() == ImageTypeEnum.BGR8
    assert np.array_equal(np.asarray(image)[..., ::-1], np.asarray(PILImage.open(path).convert("RGB")))


BMP_HEADERS_THAT_LIE = {
    "info header of 49 bytes": (bmp_with_header(49), "header of 49 bytes"),
    "info header of 77 bytes": (bmp_with_header(77), "header of 77 bytes"),
    "info header of 86 bytes": (bmp_with_header(86), "header of 86 bytes"),
    "pixels at offset 0": (bmp_with_header(40, offset=0), "offset 0"),
    "pixels inside the file header": (bmp_with_header(40, offset=10), "offset 10"),
    "pixels inside the info header": (bmp_with_header(124, offset=100), "offset 100"),
    "pixels inside the core header": (bmp_with_header(12, offset=20), "offset 20"),
    "pixels inside the core palette": (bmp_with_header(12, bits=8, offset=26 + 255 * 3), "offset 791"),
}


@pytest.mark.parametrize("case", sorted(BMP_HEADERS_THAT_LIE))
def test_bmp_headers_that_lie_are_refused_with_a_reason(tmp_path, case):
    content, reason = BMP_HEADERS_THAT_LIE[case]
    path = tmp_path / "lying.bmp"
    path.write_bytes(content)
    assert not Image.CreateFromFile(str(path)).IsValid()
    message = PyOndo.GetLastErrorMessage()
    assert message.startswith(str(path)) and reason in message, message


@pytest.mark.parametrize("case", sorted(HOSTILE_FILES))
def test_hostile_files_give_an_invalid_image_and_a_message_naming_the_file(tmp_path, case):
    path = tmp_path / "hostile.img"
    path.write_bytes(HOSTILE_FILES[case])
    image = Image.CreateFromFile(str(path))
    assert not image.IsValid()
    assert str(path) in PyOndo.GetLastErrorMessage()


def test_truncated_files_are_refused_at_every_cut(tmp_path):
    for extension in ("png", "bmp"):
        whole = tmp_path / f"whole.{extension}"
        random_image(ImageTypeEnum.RGB8, 20, 20).SaveImage(str(whole))
        data = whole.read_bytes()
        cut = tmp_path / f"cut.{extension}"
        for length in range(0, len(data), max(1, len(data) // 40)):
            cut.write_bytes(data[:length])
            assert not Image.CreateFromFile(str(cut)).IsValid(), (extension, length)
            assert str(cut) in PyOndo.GetLastErrorMessage()


@pytest.mark.parametrize("path, message", [("missing.png", "no such file"), (".", "not a regular file")])
def test_unreadable_paths(tmp_path, path, message):
    target = str(tmp_path / path)
    assert not Image.CreateFromFile(target).IsValid()
    assert target in PyOndo.GetLastErrorMessage() and message in PyOndo.GetLastErrorMessage()


def test_a_null_path_reaches_the_sdk_and_fails_cleanly():
    ondo_virtual.record_calls()
    image = Image.CreateFromFile(None)
    assert ondo_virtual.calls() == [("Ondo::Image::CreateFromFile", "null")]
    assert not image.IsValid() and "no file name" in PyOndo.GetLastErrorMessage()


@pytest.mark.parametrize(
    "make_image, name, message",
    [
        (lambda: random_image(ImageTypeEnum.Mono8, 4, 4), "picture.jpg", "unknown image format"),
        (lambda: PyOndo.ImageCreate(ImageTypeEnum.Mono8, Size(0, 4)), "empty.png", "no pixels"),
        (lambda: random_image(ImageTypeEnum.Mono8, 4, 4), "no/such/folder/x.png", "No such file"),
    ],
)
def test_failed_saves_say_why_and_leave_no_file(tmp_path, make_image, name, message):
    target = tmp_path / name
    assert not make_image().SaveImage(str(target))
    assert str(target) in PyOndo.GetLastErrorMessage() and message in PyOndo.GetLastErrorMessage()
    assert list(tmp_path.iterdir()) == []


def test_a_save_that_fails_midway_keeps_the_earlier_file(tmp_path):
    earlier = b"the earlier file"
    (tmp_path / "keep.png").write_bytes(earlier)
    result = run_isolated(f"""
        import resource, signal
        import numpy as np, PyOndo
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        image = PyOndo.ImageCreate(PyOndo.RGB8, PyOndo.Size(512, 512))
        np.asarray(image)[...] = np.random.default_rng(0).integers(0, 256, (512, 512, 3), dtype=np.uint8)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        assert not image.SaveImage({str(tmp_path / "keep.png")!r})
        print(PyOndo.GetLastErrorMessage())
    """)
    assert result.returncode == 0, result.stderr
    assert "keep.png" in result.stdout
    assert (tmp_path / "keep.png").read_bytes() == earlier
    assert [p.name for p in tmp_path.iterdir()] == ["keep.png"]


@pytest.mark.parametrize(
    "destroy, flag",
    [
        (lambda img: PyOndo.ImageDestroy(img), "true"),
        (lambda img: PyOndo.ImageDestroy(img, True), "true"),
        (lambda img: PyOndo.ImageDestroy(img, no_reuse=True), "true"),
        (lambda img: PyOndo.ImageDestroy(img=img), "true"),
        (lambda img: Image.Destroy(img), "true"),
        (lambda img: PyOndo.ImageDestroy(img, no_reuse=False), "false"),
    ],
)
def test_destroy_passes_no_reuse_and_ends_the_image_for_every_copy(destroy, flag):
    image = PyOndo.ImageCreate(ImageTypeEnum.Mono8, Size(4, 4))
    copy = ondo_virtual.same_handle(image)
    ondo_virtual.record_calls()
    destroy(image)
    ondo_virtual.record_calls(False)
    destroys = [args for name, args in ondo_virtual.calls() if name == "Ondo::Image::Destroy"]
    assert len(destroys) == 1 and destroys[0].endswith(", " + flag)
    assert not image.IsValid() and not copy.IsValid()
    assert copy.GetSize().width == 0


def test_only_image_destroy_takes_keywords():
    with pytest.raises(TypeError):
        PyOndo.ImageCreate(type=ImageTypeEnum.Mono8, size=Size(1, 1))
    with pytest.raises(TypeError):
        Image.Destroy(img=Image())
    with pytest.raises(TypeError):
        PyOndo.ImageTypeToString(type=ImageTypeEnum.Mono8)
    assert "Destroy the image" in PyOndo.ImageDestroy.__doc__


def test_a_pooled_buffer_comes_back_zeroed():
    image = PyOndo.ImageCreate(ImageTypeEnum.Mono8, Size(32, 32))
    np.asarray(image)[...] = 255
    PyOndo.ImageDestroy(image, no_reuse=False)
    again = PyOndo.ImageCreate(ImageTypeEnum.Mono8, Size(32, 32))
    assert again.IsValid() and not np.asarray(again).any()


def test_destroy_refuses_while_views_of_the_handle_are_alive():
    image = PyOndo.ImageCreate(ImageTypeEnum.Mono8, Size(8, 8))
    other = ondo_virtual.same_handle(image)
    pixels = np.asarray(other)
    with pytest.raises(BufferError, match="1 view"):
        PyOndo.ImageDestroy(image)
    with pytest.raises(BufferError):
        Image.Destroy(image)
    assert image.IsValid()
    pixels[0, 0] = 7
    del pixels
    PyOndo.ImageDestroy(image)
    assert not other.IsValid()
    assert np.asarray(other).nbytes == 0


def test_a_view_keeps_its_image_object_alive():
    image = PyOndo.ImageCreate(ImageTypeEnum.Mono8, Size(4, 4))
    alive = weakref.ref(image)
    pixels = np.asarray(image)
    del image
    gc.collect()
    assert alive() is not None
    del pixels
    gc.collect()
    assert alive() is None


def test_collecting_an_image_calls_nothing_in_the_sdk():
    image = PyOndo.ImageCreate(ImageTypeEnum.Mono8, Size(4, 4))
    ondo_virtual.record_calls()
    del image
    gc.collect()
    assert ondo_virtual.calls() == []


def test_use_after_destroy_is_refused_in_a_fresh_interpreter():
    result = run_isolated("""
        import numpy as np, PyOndo
        image = PyOndo.ImageCreate(PyOndo.BGR8, PyOndo.Size(640, 480))
        view = memoryview(image)
        array = np.asarray(image)[100:]
        try:
            PyOndo.ImageDestroy(image)
            raise SystemExit("destroyed under live views")
        except BufferError:
            pass
        array[...] = 200
        view.release()
        try:
            PyOndo.Image.Destroy(image)
            raise SystemExit("destroyed under a numpy slice")
        except BufferError:
            pass
        del array
        PyOndo.Image.Destroy(image)
        assert memoryview(image).nbytes == 0 and np.asarray(image).nbytes == 0
        print("ok")
    """)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr


def test_views_and_destroys_racing_in_threads_never_touch_freed_pixels():
    result = run_isolated("""
        import threading, numpy as np, PyOndo
        for round in range(200):
            image = PyOndo.ImageCreate(PyOndo.Mono8, PyOndo.Size(256, 256))
            start = threading.Barrier(2)
            def writer():
                start.wait()
                for _ in range(50):
                    pixels = np.asarray(image)
                    if pixels.nbytes:
                        pixels[...] = 1
                    del pixels
            thread = threading.Thread(target=writer)
            thread.start()
            start.wait()
            while True:
                try:
                    PyOndo.ImageDestroy(image)
                    break
                except BufferError:
                    pass
            thread.join()
            assert not image.IsValid()
        print("ok")
    """)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr


def test_random_mutations_of_valid_files_never_crash():
    result = run_isolated("""
        import os, random, tempfile, numpy as np, PyOndo
        rng = random.Random(20240611)
        folder = tempfile.mkdtemp()
        seeds = []
        for image_type, extension in [(PyOndo.Mono8, "png"), (PyOndo.BGR8, "png"), (PyOndo.RGB8, "bmp"), (PyOndo.Mono8, "bmp")]:
            image = PyOndo.ImageCreate(image_type, PyOndo.Size(13, 9))
            np.asarray(image)[...] = np.arange(np.asarray(image).size, dtype=np.uint8).reshape(np.asarray(image).shape)
            path = os.path.join(folder, "seed." + extension)
            assert image.SaveImage(path)
            seeds.append(open(path, "rb").read())
        target = os.path.join(folder, "mutant")
        valid = 0
        for case in range(400):
            data = bytearray(rng.choice(seeds))
            for _ in range(rng.randint(1, 8)):
                data[rng.randrange(len(data))] = rng.randrange(256)
            if rng.random() < 0.3:
                del data[rng.randrange(len(data)):]
            with open(target, "wb") as f:
                f.write(data)
            image = PyOndo.Image.CreateFromFile(target)
            if image.IsValid():
                valid += 1
                size = image.GetSize()
                pixels = np.asarray(image)
                assert pixels.nbytes == size.width * size.height * PyOndo.ImageTypeGetPixelSize(image.GetType())
                pixels.sum()  # every byte of the view is readable
                del pixels
                PyOndo.ImageDestroy(image)
            else:
                assert target in PyOndo.GetLastErrorMessage()
        print("ok", valid)
    """)
    assert result.returncode == 0 and result.stdout.startswith("ok"), result.stderr


def test_resetting_the_virtual_world_waits_for_views_to_be_released():
    image = PyOndo.ImageCreate(PyOndo.ImageTypeEnum.Mono8, PyOndo.Size(8, 4))
    pixels = np.asarray(image)
    with pytest.raises(BufferError, match="1 buffer view"):
        ondo_virtual.reset()
    pixels[:] = 7  # still the image's memory
    del pixels
    ondo_virtual.reset()
    assert not image.IsValid()


def test_a_view_taken_while_another_thread_resets_never_reaches_freed_memory():
    # Images of 32 MiB are mapped on their own, so a view of a freed one faults at once.
    result = run_isolated("""
        import threading, time
        import numpy as np
        import ondo_virtual, PyOndo

        stop = threading.Event()
        sizes = []

        def viewer():
            while not stop.is_set():
                image = PyOndo.ImageCreate(PyOndo.Mono8, PyOndo.Size(8192, 4096))
                while image.IsValid() and not stop.is_set():
                    sizes.append(np.array(image).nbytes)  # a view, copied and released
                    time.sleep(0.0005)  # a gap in which a reset can succeed, even on a loaded machine

        threads = [threading.Thread(target=viewer) for _ in range(3)]
        for thread in threads:
            thread.start()
        resets = 0
        start = time.monotonic()
        # At least 3 s of racing, and on until some resets got through the views.
        while time.monotonic() - start < 3 or (resets < 5 and time.monotonic() - start < 60):
            try:
                ondo_virtual.reset()
                resets += 1
            except BufferError:
                pass
        stop.set()
        for thread in threads:
            thread.join()
        assert resets and sizes and set(sizes) <= {0, 8192 * 4096}, (resets, set(sizes))
        print("ok")
    """)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr
