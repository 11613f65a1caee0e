"""Every reader of the SDK checks what a path names before it reads: a pipe, a device or a
folder is refused at once with a message saying what it is, never read or waited on."""
import pytest

from conftest import run_isolated

OPEN_CAMERA = (
    "PyOndo.SystemInit()\n"
    "camera = PyOndo.X1.Create(PyOndo.SystemFindDevice('M1A2304017'), PyOndo.CameraID.CameraID_Left)\n"
    "assert camera.Open()\n"
)
# (reader, code that sets `ok` from reading `path`)
READERS = [
    ("image", "ok = PyOndo.Image.CreateFromFile(path).IsValid()"),
    ("point map", "ok = PyOndo.PointMap.CreateFromFile(path, PyOndo.Size(0, 0), PyOndo.Millimeter).IsValid()"),
    ("settings file", OPEN_CAMERA + "ok = camera.LoadSettingFromFile(path)"),
    ("device catalog", "os.environ['ONDO_VIRTUAL_CONFIG'] = path\nok = PyOndo.SystemInit()"),
]
# (kind, code that sets `path`, what the message calls it)
PATHS = [
    ("fifo", "path = os.path.join(tempfile.mkdtemp(), 'pipe'); os.mkfifo(path)", "a FIFO"),
    ("character device", "path = '/dev/zero'", "a character device"),
    ("directory", "path = tempfile.mkdtemp()", "a directory"),
]


@pytest.mark.parametrize("make_path, kind", [p[1:] for p in PATHS], ids=[p[0] for p in PATHS])
@pytest.mark.parametrize("read", [r[1] for r in READERS], ids=[r[0] for r in READERS])
def test_a_path_that_is_not_a_regular_file_is_refused_without_reading(read, make_path, kind):
    lines = "\n".join(["import os, tempfile", "import PyOndo", make_path, read,
                       "print(ok)", "print(PyOndo.GetLastErrorMessage())", "print(path)"])
    result = run_isolated(lines, timeout=15)  # a reader that blocks or reads on times out
    assert result.returncode == 0, result.stderr
    ok, message, path = result.stdout.splitlines()
    assert ok == "False"
    assert path in message and f"is {kind}, not a regular file" in message


@pytest.mark.parametrize(
    "read, kind, limit",
    [(READERS[2][1], "settings file", 1 << 20), (READERS[3][1], "device catalog", 16 << 20)],
    ids=["settings file", "device catalog"],
)
def test_a_file_over_its_limit_is_refused_before_it_is_read(read, kind, limit):
    # Sparse: the size is there without the disk space.
    lines = "\n".join(["import os, tempfile", "import PyOndo",
                       "path = os.path.join(tempfile.mkdtemp(), 'big.json')",
                       f"with open(path, 'wb') as f: f.write(b'{{}}'); f.truncate({limit + 1})",
                       read, "print(ok)", "print(PyOndo.GetLastErrorMessage())", "print(path)"])
    result = run_isolated(lines, timeout=15)
    assert result.returncode == 0, result.stderr
    ok, message, path = result.stdout.splitlines()
    assert ok == "False"
    assert message.startswith(f"{path}: {limit + 1} bytes is larger than a {kind} may be ({limit} bytes)")
