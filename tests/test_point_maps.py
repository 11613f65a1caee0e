"""Point maps and their normals: creation, zero-copy views, files, lifetime."""
import io
import os
import time

import numpy as np
import plyfile
import pytest

import ondo_virtual
import PyOndo
from PyOndo import PointMapTypeEnum, PointMapUnitEnum, Size
from conftest import run_isolated

MM, M = PointMapUnitEnum.Millimeter, PointMapUnitEnum.Meter


def make_point_map(width, height, normals=False, seed=0):
    """A point map of random points, a fifth of them invalid (NaN), unit normals."""
    kind = PointMapTypeEnum.PointsNormals if normals else PointMapTypeEnum.PointsOnly
    pm = PyOndo.PointMapCreate(kind, Size(width, height))
    rng = np.random.default_rng(seed)
    points = np.asarray(pm)
    points[:] = rng.uniform(-800.0, 800.0, points.shape)
    points[rng.random((height, width)) < 0.2] = np.nan
    if normals:
        directions = rng.normal(size=points.shape)
        np.asarray(pm.GetNormalDataPtr())[:] = directions / np.linalg.norm(directions, axis=2, keepdims=True)
    return pm


def read_ply(path):
    """The organised grid of a PLY file, read with plyfile."""
    data = plyfile.PlyData.read(str(path))
    info = dict(line.split() for line in data.obj_info)
    width, height = int(info["width"]), int(info["height"])
    vertex = data["vertex"].data
    names = vertex.dtype.names

    def grid(*fields):
        return np.stack([vertex[f] for f in fields], axis=-1).reshape(height, width, len(fields))

    return {
        "points": grid("x", "y", "z"),
        "normals": grid("nx", "ny", "nz") if "nx" in names else None,
        "rgb": grid("red", "green", "blue") if "red" in names else None,
        "text": data.text,
    }


def read_pcd(path):
    """The organised grid of a PCD file, read with numpy from its header."""
    raw = open(path, "rb").read()
    header, offset = {}, 0
    while True:
        end = raw.index(b"\n", offset)
        words = raw[offset:end].decode().split()
        offset = end + 1
        if words and not words[0].startswith("#"):
            header[words[0]] = words[1:]
        if words and words[0] == "DATA":
            break
    fields = header["FIELDS"]
    kinds = {("F", "8"): "<f8", ("F", "4"): "<f4", ("U", "4"): "<u4"}
    dtype = np.dtype([(f, kinds[t, s]) for f, s, t in zip(fields, header["SIZE"], header["TYPE"])])
    width, height = int(header["WIDTH"][0]), int(header["HEIGHT"][0])
    if header["DATA"] == ["binary"]:
        records = np.frombuffer(raw, dtype, count=width * height, offset=offset)
    else:
        columns = np.loadtxt(io.StringIO(raw[offset:].decode()), ndmin=2)
        records = np.empty(width * height, dtype)
        for i, f in enumerate(fields):
            records[f] = columns[:, i]

    def grid(*names):
        return np.stack([records[n] for n in names], axis=-1).reshape(height, width, len(names))

    rgb = None
    if "rgb" in fields:
        word = records["rgb"].reshape(height, width)
        rgb = np.stack([(word >> 16) & 255, (word >> 8) & 255, word & 255], axis=-1)
    return {
        "points": grid("x", "y", "z"),
        "normals": grid("normal_x", "normal_y", "normal_z") if "normal_x" in fields else None,
        "rgb": rgb,
        "binary": header["DATA"] == ["binary"],
    }


FORMATS = [("ply", True), ("ply", False), ("pcd", True), ("pcd", False)]


def independent_read(path, extension):
    return read_ply(path) if extension == "ply" else read_pcd(path)


def assert_same_points(actual, expected, unit):
    assert np.array_equal(np.isnan(actual), np.isnan(expected))
    if unit == MM:
        np.testing.assert_array_equal(actual, expected)
    else:
        np.testing.assert_allclose(actual, expected, rtol=1e-15, atol=0)


# ---- creation and views ---------------------------------------------------


@pytest.mark.parametrize("kind", [PointMapTypeEnum.PointsOnly, PointMapTypeEnum.PointsNormals])
def test_a_new_point_map_holds_only_nan(kind):
    pm = PyOndo.PointMapCreate(kind, Size(7, 5))
    assert pm.IsValid()
    assert (pm.GetSize().width, pm.GetSize().height) == (7, 5)
    assert np.isnan(np.asarray(pm)).all()
    normals = pm.GetNormalDataPtr()
    assert normals.IsValid() == (kind == PointMapTypeEnum.PointsNormals)
    assert (normals.GetSize().width, normals.GetSize().height) == (7, 5)
    if normals.IsValid():
        assert np.isnan(np.asarray(normals)).all()


@pytest.mark.parametrize("width, height", [(640, 480), (2048, 1536), (1, 1)])
def test_point_view_layout(width, height):
    pm = PyOndo.PointMapCreate(PointMapTypeEnum.PointsNormals, Size(width, height))
    for source in (pm, pm.GetNormalDataPtr()):
        view = memoryview(source)
        assert (view.format, view.itemsize, view.readonly) == ("d", 8, False)
        assert view.shape == (height, width, 3)
        assert view.strides == (24 * width, 24, 8)


def test_views_are_zero_copy():
    pm = PyOndo.PointMapCreate(PointMapTypeEnum.PointsNormals, Size(4, 3))
    points = np.asarray(pm)
    points[1, 2] = (1.5, -2.5, 300.0)
    assert np.asarray(pm)[1, 2].tolist() == [1.5, -2.5, 300.0]
    np.asarray(pm.GetNormalDataPtr())[0, 0] = (0.0, 0.0, 1.0)
    assert np.asarray(pm.GetNormalDataPtr())[0, 0].tolist() == [0.0, 0.0, 1.0]


def test_writing_through_numpy_changes_what_save_writes(tmp_path):
    pm = make_point_map(6, 4)
    np.asarray(pm)[3, 5] = (11.0, 22.0, 33.0)
    assert pm.Save(str(tmp_path / "map.ply"))
    assert read_ply(tmp_path / "map.ply")["points"][3, 5].tolist() == [11.0, 22.0, 33.0]


def assert_view_of_no_memory(source, height, width):
    """The point layout, format "d" and three dimensions, over no memory."""
    view = memoryview(source)
    assert (view.format, view.itemsize, view.ndim, view.nbytes) == ("d", 8, 3, 0)
    assert (view.shape, view.strides) == ((height, width, 3), (24 * width, 24, 8))
    array = np.asarray(source)
    assert array.dtype == np.float64 and array[..., 2].shape == (height, width)


def test_empty_handles_give_views_of_no_memory():
    # An empty handle reads 0 x 0: the layout of a map of that size, no bytes.
    for source in (PyOndo.PointMap(), PyOndo.NormalData(), PyOndo.PointMap().GetNormalDataPtr()):
        assert_view_of_no_memory(source, 0, 0)
    assert not PyOndo.NormalData().IsValid()
    assert (PyOndo.NormalData().GetSize().width, PyOndo.NormalData().GetSize().height) == (0, 0)


@pytest.mark.parametrize("kind", [PointMapTypeEnum.PointsOnly, PointMapTypeEnum.PointsNormals])
@pytest.mark.parametrize("width, height", [(1536, 0), (0, 0), (0, 5), (1, 0)])
def test_maps_with_a_zero_extent_keep_the_point_layout(kind, width, height):
    # A line scan read before its first profile is 1536 x 0: its z column is empty, not missing.
    pm = PyOndo.PointMapCreate(kind, Size(width, height))
    assert pm.IsValid()
    for source in (pm, pm.GetNormalDataPtr()):
        assert_view_of_no_memory(source, height, width)
    PyOndo.PointMapDestroy(pm)  # a view of no memory holds no destroy back
    assert_view_of_no_memory(pm, 0, 0)


def test_normals_without_normals_give_an_empty_view_with_the_map_size():
    pm = PyOndo.PointMapCreate(PointMapTypeEnum.PointsOnly, Size(8, 2))
    normals = pm.GetNormalDataPtr()
    assert not normals.IsValid()
    assert (normals.GetSize().width, normals.GetSize().height) == (8, 2)
    assert memoryview(normals).nbytes == 0


def test_normal_view_is_empty_once_its_point_map_is_gone():
    pm = PyOndo.PointMapCreate(PointMapTypeEnum.PointsNormals, Size(3, 3))
    normals = pm.GetNormalDataPtr()
    assert memoryview(normals).nbytes == 3 * 3 * 3 * 8
    PyOndo.PointMapDestroy(pm)
    assert normals.IsValid()  # a snapshot of what it was
    assert memoryview(normals).nbytes == 0
    assert memoryview(pm).nbytes == 0


@pytest.mark.parametrize(
    "kind, width, height, expected",
    [
        (PointMapTypeEnum.PointsOnly, -1, 10, "negative"),
        (PointMapTypeEnum.PointsOnly, 10, -1, "negative"),
        (PointMapTypeEnum.PointsNormals, 100000, 100000, "exceeds"),
        (PointMapTypeEnum.PointsOnly, 2**31 - 1, 2**31 - 1, "exceeds"),
        (PointMapTypeEnum(0), 10, 10, "type"),
    ],
)
def test_impossible_point_maps_are_refused(kind, width, height, expected):
    pm = PyOndo.PointMapCreate(kind, Size(width, height))
    assert not pm.IsValid()
    assert PyOndo.GetLastError() == 4  # invalid argument
    assert expected in PyOndo.GetLastErrorMessage()


def test_type_names():
    names = [PyOndo.PointMapTypeToString(t) for t in (PointMapTypeEnum.PointsOnly, PointMapTypeEnum.PointsNormals)]
    assert names == ["PointsOnly", "PointsNormals"]


# ---- timestamps and clones ----------------------------------------------------


@pytest.mark.parametrize("stamp", [0, 1, 1_700_000_000_123_456, 2**64 - 1])
def test_timestamps_are_kept_per_point_map(stamp):
    first, second = make_point_map(2, 2), make_point_map(2, 2)
    assert first.SetTimestamp(stamp)
    assert second.SetTimestamp(7)
    assert (first.GetTimestamp(), second.GetTimestamp()) == (stamp, 7)


@pytest.mark.parametrize("bad", [-1, 2**64, 1.0])
def test_timestamps_that_do_not_fit_are_type_errors(bad):
    with pytest.raises(TypeError):
        make_point_map(2, 2).SetTimestamp(bad)


def test_clone_copies_points_normals_and_timestamp():
    pm = make_point_map(5, 4, normals=True)
    pm.SetTimestamp(123456789)
    clone = pm.Clone()
    assert clone.IsValid() and clone.GetTimestamp() == 123456789
    np.testing.assert_array_equal(np.asarray(clone), np.asarray(pm))
    np.testing.assert_array_equal(np.asarray(clone.GetNormalDataPtr()), np.asarray(pm.GetNormalDataPtr()))
    np.asarray(clone)[:] = 0.0
    assert not (np.asarray(pm) == 0.0).any()


# ---- stale handles -----------------------------------------------------------------


def test_a_destroyed_point_map_fails_cleanly(tmp_path):
    pm = make_point_map(3, 2)
    other = PyOndo.PointMap.Clone(pm)
    PyOndo.PointMap.Destroy(pm)
    assert not pm.IsValid() and other.IsValid()
    size = pm.GetSize()
    assert (size.width, size.height) == (0, 0)
    assert PyOndo.GetLastError() == 3  # invalid handle
    assert not pm.Save(str(tmp_path / "gone.ply"))
    assert "point map" in PyOndo.GetLastErrorMessage()
    assert not pm.Clone().IsValid()
    assert not pm.SetTimestamp(5) and pm.GetTimestamp() == 0
    assert not os.path.exists(tmp_path / "gone.ply")


def test_what_reaches_the_sdk(tmp_path):
    pm = make_point_map(2, 2)
    path = str(tmp_path / "a.ply")
    ondo_virtual.record_calls(True)
    pm.Save(path)
    pm.Save(path, PointMapUnitEnum.Meter, False)
    PyOndo.PointMapDestroy(pm)
    ondo_virtual.record_calls(False)
    calls = [(f, a) for f, a in ondo_virtual.calls() if f in ("Ondo::PointMap::Save", "Ondo::PointMap::Destroy")]
    handle = calls[-1][1].split(", ")[0]
    assert calls == [
        ("Ondo::PointMap::Save", f'"{path}", 1, true, {{0,0}}'),
        ("Ondo::PointMap::Save", f'"{path}", 0, false, {{0,0}}'),
        ("Ondo::PointMap::Destroy", f"{handle}, true"),
    ]


def test_save_keywords_and_defaults(tmp_path):
    pm = make_point_map(4, 4)
    paths = [tmp_path / f"{i}.ply" for i in range(3)]
    assert pm.Save(str(paths[0]))
    assert pm.Save(isBinary=True, unit=MM, filename=str(paths[1]))
    assert pm.Save(str(paths[2]), MM, True)
    assert paths[0].read_bytes() == paths[1].read_bytes() == paths[2].read_bytes()
    with pytest.raises(TypeError):
        PyOndo.PointMap.CreateFromFile(path=str(paths[0]), size=Size(4, 4), unit=MM)


# ---- files ---------------------------------------------------------------------------


@pytest.mark.parametrize("extension, binary", FORMATS)
@pytest.mark.parametrize("normals", [False, True])
@pytest.mark.parametrize("unit", [MM, M])
def test_round_trip(tmp_path, extension, binary, normals, unit):
    pm = make_point_map(13, 7, normals=normals)
    path = str(tmp_path / f"map.{extension}")
    assert pm.Save(path, unit, binary)

    written = independent_read(path, extension)
    scale = 1000.0 if unit == M else 1.0
    # Binary PCD holds 4-byte floats, as the common readers take it; the rest doubles.
    single = extension == "pcd" and binary
    stored = (lambda values: values.astype(np.float32)) if single else (lambda values: values)
    points = np.asarray(pm)
    assert written["points"].dtype == (np.float32 if single else np.float64)
    assert_same_points(written["points"].astype(np.float64) * scale, stored(points / scale).astype(np.float64) * scale, unit)
    if normals:
        np.testing.assert_array_equal(written["normals"], stored(np.asarray(pm.GetNormalDataPtr())))
    else:
        assert written["normals"] is None
    if extension == "ply":
        assert ("binary_little_endian" in open(path, "rb").read(64).decode("latin1")) == binary
    else:
        assert written["binary"] == binary

    loaded = PyOndo.PointMap.CreateFromFile(path, Size(13, 7), unit)
    assert loaded.IsValid(), PyOndo.GetLastErrorMessage()
    assert_same_points(np.asarray(loaded), stored(points / scale).astype(np.float64) * scale, unit)
    assert loaded.GetNormalDataPtr().IsValid() == normals
    if normals:
        np.testing.assert_array_equal(np.asarray(loaded.GetNormalDataPtr()),
                                      stored(np.asarray(pm.GetNormalDataPtr())).astype(np.float64))


# Doubles whose text is hard to get right both ways: signed zeros, subnormals, the ends of
# the range, ties and long mantissas, infinities.
HARD_DOUBLES = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308,
                1.7976931348623157e308, -1.7976931348623157e308, 0.1, 1 / 3, 2.0 ** 53, 2.0 ** 53 + 2,
                1e22, 1e23, 123456789012345680.0, 9.999999999999999e-5, 0.30000000000000004,
                np.inf, -np.inf]


@pytest.mark.parametrize("extension, binary", FORMATS)
def test_large_files_give_back_every_value_bit_for_bit(tmp_path, extension, binary):
    # Many chunks of records, made in parallel, with normals and colours.
    width, height = 300, 250
    pm = PyOndo.PointMapCreate(PointMapTypeEnum.PointsNormals, Size(width, height))
    rng = np.random.default_rng(7)
    bits = rng.integers(0, 2 ** 63, (2, height, width, 3), dtype=np.uint64) | (
        rng.integers(0, 2, (2, height, width, 3), dtype=np.uint64) << np.uint64(63))
    values = bits.view(np.float64)
    values[~np.isfinite(values)] = 1.5
    values.reshape(2, -1)[:, :len(HARD_DOUBLES)] = HARD_DOUBLES
    if extension == "pcd" and binary:  # 4-byte floats: values they hold exactly
        values = rng.uniform(-1e3, 1e3, values.shape).astype(np.float32).astype(np.float64)
    values[0, 100:120] = np.nan
    np.asarray(pm)[:] = values[0]
    np.asarray(pm.GetNormalDataPtr())[:] = values[1]
    image = PyOndo.ImageCreate(PyOndo.ImageTypeEnum.RGB8, Size(width, height))
    colours = rng.integers(0, 256, (height, width, 3), dtype=np.uint8)
    np.asarray(image)[:] = colours
    path = str(tmp_path / f"exact.{extension}")
    assert pm.SaveWithImage(path, image, MM, binary)
    # Room for binary records is allocated ahead: theirs exactly, nothing left over on disk.
    assert os.stat(path).st_blocks * 512 < os.path.getsize(path) + 64 * 1024

    def same_bits(actual, expected):
        actual = actual.astype(np.float64)
        assert np.array_equal(np.isnan(actual), np.isnan(expected))
        finite = ~np.isnan(expected)
        assert np.array_equal(actual.view(np.uint64)[finite], expected.view(np.uint64)[finite])

    loaded = PyOndo.PointMap.CreateFromFile(path, Size(width, height), MM)
    assert loaded.IsValid(), PyOndo.GetLastErrorMessage()
    same_bits(np.array(loaded), values[0])  # copies: no view outlives a failure
    same_bits(np.array(loaded.GetNormalDataPtr()), values[1])
    written = independent_read(path, extension)
    same_bits(written["points"], values[0])
    same_bits(written["normals"], values[1])
    np.testing.assert_array_equal(written["rgb"], colours)


def test_files_from_other_tools_load(tmp_path):
    """A PLY of floats with extra properties and faces, as other tools write them."""
    rng = np.random.default_rng(3)
    vertex = np.zeros(12, dtype=[("x", "f4"), ("y", "f4"), ("z", "f4"), ("intensity", "u2"), ("nx", "f4"),
                                 ("ny", "f4"), ("nz", "f4")])
    for name in ("x", "y", "z", "nx", "ny", "nz"):
        vertex[name] = rng.uniform(-1, 1, 12)
    faces = np.array([([0, 1, 2],)], dtype=[("vertex_indices", "i4", (3,))])
    for text, byte_order in ((False, "<"), (False, ">"), (True, "=")):
        path = tmp_path / f"other-{text}-{byte_order == '>'}.ply"
        plyfile.PlyData([plyfile.PlyElement.describe(vertex, "vertex"), plyfile.PlyElement.describe(faces, "face")],
                        text=text, byte_order=byte_order).write(str(path))
        pm = PyOndo.PointMap.CreateFromFile(str(path), Size(4, 3), MM)
        assert pm.IsValid(), PyOndo.GetLastErrorMessage()
        expected = np.stack([vertex["x"], vertex["y"], vertex["z"]], -1).astype(np.float64).reshape(3, 4, 3)
        np.testing.assert_array_equal(np.asarray(pm), expected)
        assert pm.GetNormalDataPtr().IsValid()


def split_header(data, extension):
    """The header (through its end line) and the records of an ASCII file we wrote."""
    marker = b"end_header\n" if extension == "ply" else b"DATA ascii\n"
    cut = data.index(marker) + len(marker)
    return data[:cut], data[cut:]


@pytest.mark.parametrize("extension", ["ply", "pcd"])
@pytest.mark.parametrize("respace", [
    pytest.param(lambda line: line + b"\r", id="windows line ends"),
    pytest.param(lambda line: b" \t" + line.replace(b" ", b"\t  ") + b"  ", id="tabs and blanks around values"),
    pytest.param(lambda line: b" ".join(w if w.startswith(b"-") or w == b"nan" else b"+" + w for w in line.split()),
                 id="plus signs"),
])
@pytest.mark.parametrize("ending", [b"", b"\n\n"], ids=["no last line end", "blank lines after"])
def test_ascii_records_keep_their_points_whatever_the_blanks(tmp_path, extension, respace, ending):
    pm = make_point_map(5, 3, normals=True, seed=4)
    path = tmp_path / f"spaced.{extension}"
    assert pm.Save(str(path), MM, False)
    header, records = split_header(path.read_bytes(), extension)
    lines = records.split(b"\n")[:-1]
    path.write_bytes(header + b"\n".join(respace(line) for line in lines) + ending)
    loaded = PyOndo.PointMap.CreateFromFile(str(path), Size(5, 3), MM)
    assert loaded.IsValid(), PyOndo.GetLastErrorMessage()
    assert_same_points(np.asarray(loaded), np.asarray(pm), MM)
    np.testing.assert_array_equal(np.asarray(loaded.GetNormalDataPtr()), np.asarray(pm.GetNormalDataPtr()))


@pytest.mark.parametrize("image_type", [PyOndo.ImageTypeEnum.Mono8, PyOndo.ImageTypeEnum.RGB8,
                                        PyOndo.ImageTypeEnum.BGR8])
@pytest.mark.parametrize("extension, binary", FORMATS)
def test_save_with_image_writes_colours(tmp_path, image_type, extension, binary):
    pm = make_point_map(6, 5, normals=True)
    image = PyOndo.ImageCreate(image_type, Size(6, 5))
    pixels = np.asarray(image)
    pixels[:] = np.random.default_rng(1).integers(0, 256, pixels.shape, dtype=np.uint8)
    if image_type == PyOndo.ImageTypeEnum.Mono8:
        expected = np.repeat(pixels[:, :, None], 3, axis=2)
    elif image_type == PyOndo.ImageTypeEnum.BGR8:
        expected = pixels[:, :, ::-1]
    else:
        expected = pixels
    path = str(tmp_path / f"colour.{extension}")
    assert pm.SaveWithImage(image=image, isBinary=binary, filename=path)
    written = independent_read(path, extension)
    np.testing.assert_array_equal(written["rgb"], expected)
    np.testing.assert_array_equal(written["points"], np.asarray(pm).astype(written["points"].dtype))
    assert PyOndo.PointMap.CreateFromFile(path, Size(6, 5), MM).IsValid()


@pytest.mark.parametrize("extension, binary", FORMATS)
def test_our_files_open_in_open3d_with_equal_points_normals_and_colours(tmp_path, extension, binary):
    open3d = pytest.importorskip("open3d", reason="Open3D is not installed: pip install open3d to check our files")
    pm = make_point_map(9, 6, normals=True, seed=7)
    image = PyOndo.ImageCreate(PyOndo.ImageTypeEnum.RGB8, Size(9, 6))
    pixels = np.asarray(image)
    pixels[:] = np.random.default_rng(2).integers(0, 256, pixels.shape, dtype=np.uint8)
    path = str(tmp_path / f"cloud.{extension}")
    assert pm.SaveWithImage(path, image, MM, binary)

    cloud = open3d.io.read_point_cloud(path, remove_nan_points=False, remove_infinite_points=False)
    precision = np.float32 if (extension, binary) == ("pcd", True) else np.float64
    expected_points = np.asarray(pm).reshape(-1, 3).astype(precision).astype(np.float64)
    expected_normals = np.asarray(pm.GetNormalDataPtr()).reshape(-1, 3).astype(precision).astype(np.float64)
    np.testing.assert_array_equal(np.asarray(cloud.points), expected_points)
    np.testing.assert_array_equal(np.asarray(cloud.normals), expected_normals)
    np.testing.assert_array_equal(np.round(np.asarray(cloud.colors) * 255), pixels.reshape(-1, 3))



def destroyed_image(width, height):
    image = PyOndo.ImageCreate(PyOndo.ImageTypeEnum.Mono8, Size(width, height))
    PyOndo.ImageDestroy(image)
    return image


@pytest.mark.parametrize("make_image, code, words", [
    (lambda: PyOndo.ImageCreate(PyOndo.ImageTypeEnum.Mono8, Size(5, 6)), 4, ["5 x 6", "6 x 5"]),
    (lambda: PyOndo.ImageCreate(PyOndo.ImageTypeEnum.Mono8, Size(6, 4)), 4, ["6 x 4", "6 x 5"]),
    (lambda: PyOndo.ImageCreate(PyOndo.ImageTypeEnum.Mono8, Size(5, 5)), 4, ["5 x 5", "6 x 5"]),
    # Saved without colours, these were reported as a success.
    (PyOndo.Image, 3, ["image", "empty"]),
    (lambda: destroyed_image(6, 5), 3, ["image", "destroyed"]),
], ids=["another size", "another height", "another width", "empty", "destroyed"])
def test_save_with_an_image_that_cannot_colour_the_map_fails_and_keeps_the_old_file(tmp_path, make_image, code,
                                                                                    words):
    pm = make_point_map(6, 5)
    path = tmp_path / "kept.ply"
    assert pm.Save(str(path))
    before = path.read_bytes()
    assert pm.SaveWithImage(str(path), make_image()) is False
    assert PyOndo.GetLastError() == code
    assert all(word in PyOndo.GetLastErrorMessage() for word in words), PyOndo.GetLastErrorMessage()
    assert path.read_bytes() == before


def test_a_failed_save_leaves_nothing_behind(tmp_path):
    pm = make_point_map(4, 4)
    target = tmp_path / "taken.ply"
    target.mkdir()  # the rename over a folder fails after the data was written
    assert not pm.Save(str(target))
    assert "taken.ply" in PyOndo.GetLastErrorMessage()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["taken.ply"] and target.is_dir()


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts descriptors in /proc")
@pytest.mark.parametrize("width, height", [(4, 4), (512, 512)], ids=["small file", "file of megabytes"])
def test_saving_over_a_file_keeps_it_whole_for_its_readers_and_lets_it_go(tmp_path, width, height):
    path = tmp_path / "map.ply"
    first, second = make_point_map(width, height, seed=1), make_point_map(width, height, seed=2)
    assert first.Save(str(path))
    old = path.read_bytes()
    with open(path, "rb") as reader:
        assert second.Save(str(path))
        assert reader.read() == old
    loaded = PyOndo.PointMap.CreateFromFile(str(path), Size(width, height), MM)
    np.testing.assert_array_equal(np.asarray(loaded), np.asarray(second))
    assert os.listdir(tmp_path) == ["map.ply"]
    # Replaced files may be let go in the background, but each is let go.
    before = open_descriptors()
    for _ in range(5):
        assert first.Save(str(path))
    deadline = time.monotonic() + 120
    while open_descriptors() > before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert open_descriptors() <= before
    assert path.read_bytes() == old and os.listdir(tmp_path) == ["map.ply"]


@pytest.mark.parametrize("name, expected", [("map.xyz", "extension"), ("map", "extension")])
def test_unknown_extensions_are_refused(tmp_path, name, expected):
    assert not make_point_map(2, 2).Save(str(tmp_path / name))
    assert expected in PyOndo.GetLastErrorMessage()
    assert not os.listdir(tmp_path)


@pytest.mark.parametrize("extension, binary", FORMATS)
def test_loading_with_another_size_fails(tmp_path, extension, binary):
    path = str(tmp_path / f"map.{extension}")
    assert make_point_map(8, 6).Save(path, MM, binary)
    pm = PyOndo.PointMap.CreateFromFile(path, Size(6, 8), MM)
    assert not pm.IsValid()
    message = PyOndo.GetLastErrorMessage()
    assert path in message and "8 x 6" in message


def test_missing_file_and_null_path():
    assert not PyOndo.PointMap.CreateFromFile("/nonexistent/scan.ply", Size(1, 1), MM).IsValid()
    assert PyOndo.GetLastErrorMessage() == "/nonexistent/scan.ply: no such file"
    assert not PyOndo.PointMap.CreateFromFile(None, Size(1, 1), MM).IsValid()
    assert "no file path" in PyOndo.GetLastErrorMessage()


PLY_HEAD = b"ply\nformat binary_little_endian 1.0\nobj_info width 2\nobj_info height 2\n"
XYZ = b"property double x\nproperty double y\nproperty double z\n"
HOSTILE = {
    "empty": (b"", "empty"),
    "garbage": (bytes(range(256)) * 4, "not a PLY or PCD"),
    "endless first line": (b"ply" + b"x" * 100000, "header line longer"),
    "text": (b"hello world\n" * 3, "not a PLY or PCD"),
    "no end_header": (PLY_HEAD + b"element vertex 4\n" + XYZ, "ends inside its header"),
    "billion vertices": (b"ply\nformat binary_little_endian 1.0\nelement vertex 1000000000\n" + XYZ
                         + b"end_header\n", "1000000000 vertices"),
    "truncated data": (PLY_HEAD + b"element vertex 4\n" + XYZ + b"end_header\n" + bytes(80), "truncated"),
    "lying organisation": (b"ply\nformat ascii 1.0\nobj_info width 4\nobj_info height 1\nelement vertex 4\n"
                           + XYZ + b"end_header\n" + b"1 2 3\n" * 4, "organised as 4 x 1"),
    "no coordinates": (PLY_HEAD + b"element vertex 4\nproperty float q\nend_header\n" + bytes(16), "no x"),
    "list in vertex": (PLY_HEAD + b"element vertex 4\nproperty list uchar int x\nend_header\n", "unsupported"),
    "bad type": (PLY_HEAD + b"element vertex 4\nproperty quad x\nend_header\n", "unsupported"),
    "ascii word": (b"ply\nformat ascii 1.0\nelement vertex 4\n" + XYZ + b"end_header\n1 2 3\n4 five 6\n7 8 9\n1 1 1\n",
                   "'five' is not a number"),
    "ascii short": (b"ply\nformat ascii 1.0\nelement vertex 4\n" + XYZ + b"end_header\n1 2 3\n", "truncated"),
    "huge count text": (b"ply\nformat ascii 1.0\nelement vertex 99999999999999999999999\n", "bad vertex count"),
    "pcd lying points": (b"VERSION 0.7\nFIELDS x y z\nSIZE 8 8 8\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 2\nHEIGHT 2\n"
                         b"POINTS 1000000000\nDATA binary\n", "POINTS 1000000000"),
    "pcd lying height": (b"FIELDS x y z\nSIZE 8 8 8\nTYPE F F F\nWIDTH 2\nHEIGHT 1\nDATA ascii\n" + b"1 2 3\n" * 4,
                         "organised as 2 x 1, not 2 x 2"),
    "pcd points fewer than its size": (b"FIELDS x y z\nSIZE 8 8 8\nTYPE F F F\nWIDTH 2\nHEIGHT 2\nPOINTS 3\n"
                                       b"DATA ascii\n" + b"1 2 3\n" * 4, "POINTS 3 does not match"),
    "pcd truncated": (b"VERSION 0.7\nFIELDS x y z\nSIZE 8 8 8\nTYPE F F F\nWIDTH 2\nHEIGHT 2\nPOINTS 4\n"
                      b"DATA binary\n" + bytes(95), "truncated"),
    "pcd compressed": (b"FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nWIDTH 2\nHEIGHT 2\nDATA binary_compressed\n",
                       "binary_compressed"),
    "pcd mismatched fields": (b"FIELDS x y z\nSIZE 4 4\nTYPE F F F\nWIDTH 2\nHEIGHT 2\nDATA ascii\n", "agree"),
    "pcd huge count": (b"FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 4000000000\nWIDTH 2\nHEIGHT 2\n"
                       b"DATA binary\n", "unsupported PCD field"),
}
# ASCII records whose numbers add up but whose lines do not: each would shift every later point.
PLY_ASCII_HEAD = b"ply\nformat ascii 1.0\nelement vertex 4\n" + XYZ + b"end_header\n"
PCD_ASCII_HEAD = b"FIELDS x y z\nSIZE 8 8 8\nTYPE F F F\nWIDTH 2\nHEIGHT 2\nDATA ascii\n"
for head, form in ((PLY_ASCII_HEAD, "ply"), (PCD_ASCII_HEAD, "pcd")):
    HOSTILE.update({
        f"{form} ascii line of four, line of two": (head + b"1 2 3 4\n5 6\n1 2 3\n1 2 3\n", "point 0: 4 values"),
        f"{form} ascii two points a line": (head + b"1 2 3 4 5 6\n7 8 9 1 2 3\n", "point 0: 6 values"),
        f"{form} ascii point split over lines": (head + b"1 2\n3\n4 5 6\n7 8 9\n1 2 3\n", "point 0: 2 values"),
        f"{form} ascii extra value on every line": (head + b"1 2 3 9\n" * 4, "point 0: 4 values"),
        f"{form} ascii blank line between points": (head + b"1 2 3\n\n4 5 6\n7 8 9\n1 2 3\n", "point 1: 0 values"),
        f"{form} ascii numbers glued together": (head + b"1 2 3\n4 5 6-7\n8 9\n1 2 3\n", "'6-7' is not a number"),
        f"{form} ascii last point over two lines": (head + b"1 2 3\n" * 3 + b"1 2\n3\n", "point 3: 2 values"),
    })


# Long files are parsed in chunks in parallel; the first faulty line is still the one named.
@pytest.mark.parametrize(
    "faults, lines, expected",
    [
        ({9000: b"1 2\n", 5000: b"1 x 3\n"}, 10000, "point 5000: 'x' is not a number"),
        ({8000: b"1 2 3 4\n", 4097: b"\n"}, 9000, "point 4097: 0 values"),
        ({8000: b"1 2 3 4\n"}, 9000, "point 8000: 4 values"),
        ({}, 9000, "ends before point 9000"),
    ],
)
def test_the_first_faulty_line_of_a_long_ascii_file_is_the_one_reported(tmp_path, faults, lines, expected):
    records = [b"%d 2 3\n" % i for i in range(lines)]
    for line, fault in faults.items():
        records[line] = fault
    path = tmp_path / "long.ply"
    path.write_bytes(b"ply\nformat ascii 1.0\nelement vertex 10000\n" + XYZ + b"end_header\n" + b"".join(records))
    assert not PyOndo.PointMap.CreateFromFile(str(path), Size(100, 100), MM).IsValid()
    assert expected in PyOndo.GetLastErrorMessage(), PyOndo.GetLastErrorMessage()


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_files_give_invalid_point_maps_with_messages(tmp_path, name):
    content, expected = HOSTILE[name]
    path = tmp_path / "hostile.ply"
    path.write_bytes(content)
    pm = PyOndo.PointMap.CreateFromFile(str(path), Size(2, 2), MM)
    assert not pm.IsValid()
    assert PyOndo.GetLastError() == 8  # file error
    message = PyOndo.GetLastErrorMessage()
    assert message.startswith(str(path)) and expected in message, message


def test_random_mutations_of_valid_files_never_crash(tmp_path):
    sources = []
    for i, (extension, binary) in enumerate(FORMATS):
        path = tmp_path / f"valid{i}.{extension}"
        assert make_point_map(5, 4, normals=bool(i % 2), seed=i).Save(str(path), MM, binary)
        sources.append(str(path))
    result = run_isolated(f"""
        import random, PyOndo
        rng = random.Random(20240601)
        sources = [open(p, "rb").read() for p in {sources!r}]
        target = {str(tmp_path / "mutant")!r}
        loaded = 0
        for case in range(600):
            data = bytearray(rng.choice(sources))
            for _ in range(rng.randint(1, 4)):
                if not data:
                    break
                kind = rng.randrange(4)
                at = rng.randrange(len(data))
                if kind == 0:
                    data[at] = rng.randrange(256)
                elif kind == 1:
                    del data[at:]
                elif kind == 2:
                    data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 12)))
                else:
                    digit = data.find(b"4", 0, 400)
                    if digit >= 0:
                        data[digit:digit + 1] = str(rng.choice([0, 3, 5, 40, 10**9, 2**40])).encode()
            open(target, "wb").write(data)
            pm = PyOndo.PointMap.CreateFromFile(target, PyOndo.Size(5, 4), PyOndo.PointMapUnitEnum.Millimeter)
            if pm.IsValid():
                assert memoryview(pm).shape == (4, 5, 3)
                loaded += 1
            else:
                assert PyOndo.GetLastErrorMessage().startswith(target), PyOndo.GetLastErrorMessage()
        print("ok", loaded)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ok")


# ---- destroy while viewed -----------------------------------------------------------


def test_destroy_is_refused_while_views_are_alive():
    result = run_isolated("""
        import gc, numpy as np, PyOndo
        pm = PyOndo.PointMapCreate(PyOndo.PointMapTypeEnum.PointsNormals, PyOndo.Size(64, 32))
        other = pm.Clone()  # views of another map do not block this one
        holders = {
            "points": lambda: np.asarray(pm),
            "a slice of the points": lambda: np.asarray(pm)[::2, 1:],
            "a memoryview": lambda: np.asarray(memoryview(pm)),
            "normals": lambda: np.asarray(pm.GetNormalDataPtr()),
        }
        for what, take in holders.items():
            for destroy in (PyOndo.PointMapDestroy, PyOndo.PointMap.Destroy):
                view = take()
                unrelated = np.asarray(other)
                try:
                    destroy(pm)
                except BufferError as error:
                    assert "view" in str(error), error
                else:
                    raise AssertionError("destroyed under a live view of " + what)
                assert pm.IsValid()
                view[0, 0] = 1.0   # the memory is still the map's
                del view, unrelated
                gc.collect()
        PyOndo.PointMapDestroy(pm)
        assert not pm.IsValid()
        assert memoryview(pm).nbytes == 0 and np.asarray(pm).nbytes == 0
        PyOndo.PointMapDestroy(other)
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_destroy_and_view_race_from_threads():
    result = run_isolated("""
        import sys, threading, numpy as np, PyOndo
        sys.setswitchinterval(1e-6)  # interleave the two threads as finely as possible
        outcomes, failures = set(), []
        threading.excepthook = failures.append
        for round in range(100):
            pm = PyOndo.PointMapCreate(PyOndo.PointMapTypeEnum.PointsNormals, PyOndo.Size(32, 32))
            normals = pm.GetNormalDataPtr()
            def viewer():
                for _ in range(20):
                    points, normal_view = np.asarray(pm), np.asarray(normals)
                    # a live point view blocks the destroy, so both are whole or both empty
                    assert (points.nbytes == 0) == (normal_view.nbytes == 0)
                    if points.nbytes:
                        points[:] = 1.0
                        normal_view[:] = 0.5
                        outcomes.add("viewed")
                    else:
                        outcomes.add("empty")
                    del points, normal_view
            thread = threading.Thread(target=viewer)
            thread.start()
            destroyed = False
            while not destroyed:
                try:
                    PyOndo.PointMapDestroy(pm)
                    destroyed = True
                except BufferError:
                    pass
            thread.join()
        assert not failures, failures[0].exc_value
        print(*sorted(outcomes))
    """)
    assert result.returncode == 0, result.stderr
    assert "viewed" in result.stdout.split()
