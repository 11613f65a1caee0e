import os
import pathlib
import struct
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest

import ondo_virtual
import PyOndo


@pytest.fixture(autouse=True)
def virtual_world():
    """Every test starts from the default virtual world with the SDK stopped."""
    ondo_virtual.reset()
    yield
    ondo_virtual.reset()


@pytest.fixture
def sdk():
    """The SDK started over the default device catalog."""
    assert PyOndo.SystemInit()
    yield PyOndo
    PyOndo.SystemShutdown()


@pytest.fixture
def camera(sdk):
    """An opened X1 on the left camera of the first device (the USB one by default)."""
    _, devices = PyOndo.SystemListDevices(PyOndo.SystemListDeviceTypeEnum.All)
    camera = PyOndo.X1.Create(devices[0], PyOndo.CameraID.CameraID_Left)
    assert camera.Open(), PyOndo.GetLastErrorMessage()
    yield camera
    camera.Close()
    PyOndo.X1.Destroy(camera)


def options(**fields):
    """X1 capture options: the defaults with the given fields changed."""
    opts = PyOndo.X1_CaptureOptions()
    for name, value in fields.items():
        setattr(opts, name, value)
    return opts


# AddressSanitizer reserves terabytes of address space for its shadow memory and ends the
# process when operator new finds no memory, instead of throwing std::bad_alloc.
UNDER_ADDRESS_SANITIZER = "libasan" in pathlib.Path("/proc/self/maps").read_text()

# Set only in the sanitized run; a child process that gets an environment of its own
# must keep them, or the instrumented modules cannot load.
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")


def sanitizer_environment():
    return {name: os.environ[name] for name in SANITIZER_VARIABLES if name in os.environ}


def preload(library):
    """LD_PRELOAD with `library` added after what is already preloaded (a sanitizer runtime must stay first)."""
    return " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(library)]))


def run_isolated(code, env=None, timeout=120):
    """Runs Python code in a fresh interpreter, so a crash fails one test, not the run.

    Returns the CompletedProcess; a negative returncode means a signal (a crash)."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env={**os.environ, **(env or {})},
    )


def png_contents(path):
    """The chunks of a PNG file as (type, payload), every CRC checked, and its image data
    inflated as one whole zlib stream (zlib checks the stream's own checksum)."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    chunks, at = [], 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        payload = data[at + 8:at + 8 + length]
        assert data[at + 8 + length:at + 12 + length] == struct.pack(">I", zlib.crc32(kind + payload)), kind
        chunks.append((kind, payload))
        at += 12 + length
    assert chunks[0][0] == b"IHDR" and chunks[-1] == (b"IEND", b"")
    stream = zlib.decompressobj()
    inflated = stream.decompress(b"".join(payload for kind, payload in chunks if kind == b"IDAT"))
    assert stream.eof and not stream.unused_data
    return chunks, inflated


def pytest_terminal_summary(terminalreporter):
    """What each thread storm did, so that every run shows it."""
    for report in terminalreporter.stats.get("passed", []) + terminalreporter.stats.get("failed", []):
        for name, value in getattr(report, "user_properties", []):
            if name == "thread storm" and report.when == "call":
                terminalreporter.write_line(f"thread storm {value}")


def assert_table_coloured(rgb):
    """The colours (R, G, B last) are the default scene's table, which fills most of the
    view: their median stands in the ratios of its material (given there as BGR)."""
    table = next(o for o in ondo_virtual.scene()["objects"] if o["name"] == "table")
    expected = np.array(table["material"]["bgr"][::-1])
    median = np.median(np.asarray(rgb, dtype=float).reshape(-1, 3), axis=0)
    np.testing.assert_allclose(median / median[1], expected / expected[1], rtol=0.06)
