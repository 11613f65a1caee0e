"""Meshes built from point maps: triangulation, files, lifetime, argument checks."""
import math

import numpy as np
import plyfile
import pytest

import ondo_virtual
import PyOndo
from PyOndo import Mesh, PointMapTypeEnum, PointMapUnitEnum, Size

MM, M = PointMapUnitEnum.Millimeter, PointMapUnitEnum.Meter
WIDTH, HEIGHT = 12, 9


def scene_points():
    """A plane 500 mm in front of the camera, 1 mm grid, a 50 mm step at column 6, two holes."""
    rows, columns = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float64)
    points = np.stack([columns, rows, 500.0 + 50.0 * (columns >= 6)], axis=-1)
    points[2, 3] = np.nan
    points[7, 9, 2] = np.nan
    return points


def scene_map(normals=None):
    kind = PointMapTypeEnum.PointsOnly if normals is None else PointMapTypeEnum.PointsNormals
    pm = PyOndo.PointMapCreate(kind, Size(WIDTH, HEIGHT))
    np.asarray(pm)[:] = scene_points()
    if normals is not None:
        np.asarray(pm.GetNormalDataPtr())[:] = normals
    return pm


def reference_mesh(points, max_edge):
    """The documented rule, written out plainly: two triangles per cell of four valid
    points, none with an edge over max_edge; used points become vertices in row order.
    Returns the vertices, the faces and the (rows, columns) of the used points."""
    height, width, _ = points.shape
    valid = np.isfinite(points).all(axis=2)
    triangles = []
    for r in range(height - 1):
        for c in range(width - 1):
            a, b, cc, d = (r, c), (r, c + 1), (r + 1, c), (r + 1, c + 1)
            if not all(valid[p] for p in (a, b, cc, d)):
                continue
            for triangle in ((a, cc, b), (b, cc, d)):
                edges = [np.linalg.norm(points[p] - points[q]) for p, q in zip(triangle, triangle[1:] + triangle[:1])]
                if max(edges) <= max_edge:
                    triangles.append(triangle)
    used = sorted({p for t in triangles for p in t})
    index = {p: i for i, p in enumerate(used)}
    vertices = np.array([points[p] for p in used]).reshape(-1, 3)
    faces = np.array([[index[p] for p in t] for t in triangles], dtype=np.int64).reshape(-1, 3)
    return vertices, faces, tuple(np.array(used).reshape(-1, 2).T)


def read_ply_mesh(path):
    data = plyfile.PlyData.read(str(path))
    v = data["vertex"].data
    vertices = np.stack([v["x"], v["y"], v["z"]], axis=-1)
    normals = np.stack([v["nx"], v["ny"], v["nz"]], axis=-1) if "nx" in v.dtype.names else None
    faces = np.array([list(f) for f in data["face"].data["vertex_indices"]], dtype=np.int64).reshape(-1, 3)
    return vertices, faces, normals


def read_obj(path):
    vertices, normals, faces = [], [], []
    for line in open(path):
        words = line.split()
        if words and words[0] == "v":
            vertices.append([float(w) for w in words[1:]])
        elif words and words[0] == "vn":
            normals.append([float(w) for w in words[1:]])
        elif words and words[0] == "f":
            corners = [w.split("//") for w in words[1:]]
            assert all(len(c) == 1 or c[0] == c[1] for c in corners)
            faces.append([int(c[0]) - 1 for c in corners])
    return np.array(vertices).reshape(-1, 3), np.array(faces, dtype=np.int64).reshape(-1, 3), normals


STL_FACET = np.dtype([("normal", "<f4", 3), ("corners", "<f4", (3, 3)), ("attribute", "<u2")])


def read_stl(path):
    raw = open(path, "rb").read()
    assert not raw.startswith(b"solid")
    count = int(np.frombuffer(raw, "<u4", 1, 80)[0])
    assert len(raw) == 84 + 50 * count
    return np.frombuffer(raw, STL_FACET, count, 84)


@pytest.mark.parametrize("max_edge", [0.5, 1.2, 1.5, 49.0, 100.0, math.inf])
def test_triangulation_follows_the_grid(tmp_path, max_edge):
    mesh = Mesh.CreateFromPointMap(scene_map(), max_edge)
    assert mesh.IsValid()
    vertices, faces, _ = reference_mesh(scene_points(), max_edge)
    size = mesh.GetSize()
    assert (size.width, size.height) == (len(vertices), len(faces))
    assert mesh.Save(str(tmp_path / "mesh.ply"), MM)
    written_vertices, written_faces, _ = read_ply_mesh(tmp_path / "mesh.ply")
    np.testing.assert_array_equal(written_vertices, vertices)
    np.testing.assert_array_equal(written_faces, faces)


def test_triangles_face_the_camera(tmp_path):
    mesh = Mesh.CreateFromPointMap(scene_map(), 2.0)
    assert mesh.Save(str(tmp_path / "mesh.stl"), MM)
    facets = read_stl(tmp_path / "mesh.stl")
    assert len(facets) > 0
    np.testing.assert_allclose(facets["normal"], np.tile([0.0, 0.0, -1.0], (len(facets), 1)), atol=1e-6)


@pytest.mark.parametrize("unit, millimetres", [(MM, 1.0), (M, 1000.0)])
def test_every_format_holds_the_same_mesh(tmp_path, unit, millimetres):
    mesh = Mesh.CreateFromPointMap(scene_map(), 100.0)
    vertices, faces, _ = reference_mesh(scene_points(), 100.0)
    for extension in ("ply", "obj", "stl"):
        assert mesh.Save(str(tmp_path / f"mesh.{extension}"), unit), PyOndo.GetLastErrorMessage()

    ply_vertices, ply_faces, _ = read_ply_mesh(tmp_path / "mesh.ply")
    np.testing.assert_allclose(ply_vertices * millimetres, vertices, rtol=1e-15)
    np.testing.assert_array_equal(ply_faces, faces)
    obj_vertices, obj_faces, _ = read_obj(tmp_path / "mesh.obj")
    np.testing.assert_allclose(obj_vertices * millimetres, vertices, rtol=1e-15)
    np.testing.assert_array_equal(obj_faces, faces)
    facets = read_stl(tmp_path / "mesh.stl")
    np.testing.assert_allclose(facets["corners"].astype(np.float64) * millimetres, vertices[faces], rtol=1e-6)
    assert "unit " + ("mm" if unit == MM else "m") in open(tmp_path / "mesh.obj").readline()


@pytest.mark.parametrize("extension", ["ply", "obj", "stl"])
def test_our_meshes_open_in_open3d(tmp_path, extension):
    open3d = pytest.importorskip("open3d", reason="Open3D is not installed: pip install open3d to check our meshes")
    path = str(tmp_path / f"mesh.{extension}")
    assert Mesh.CreateFromPointMap(scene_map(), 100.0).Save(path, MM)
    vertices, faces, _ = reference_mesh(scene_points(), 100.0)
    opened = open3d.io.read_triangle_mesh(path)
    triangles = np.asarray(opened.triangles)
    corners = np.asarray(opened.vertices)[triangles]
    assert len(triangles) == len(faces)
    np.testing.assert_allclose(corners, vertices[faces], rtol=1e-6 if extension == "stl" else 1e-15)


def test_normals_of_the_point_map_are_kept(tmp_path):
    normals = np.zeros((HEIGHT, WIDTH, 3))
    normals[..., 2] = -1.0
    normals[0, 0] = (0.0, -0.6, -0.8)
    mesh = Mesh.CreateFromPointMap(scene_map(normals), 100.0)
    assert mesh.Save(str(tmp_path / "mesh.ply"), MM) and mesh.Save(str(tmp_path / "mesh.obj"), MM)
    used = reference_mesh(scene_points(), 100.0)[2]
    _, _, ply_normals = read_ply_mesh(tmp_path / "mesh.ply")
    np.testing.assert_array_equal(ply_normals, normals[used])
    _, _, obj_normals = read_obj(tmp_path / "mesh.obj")
    np.testing.assert_array_equal(np.array(obj_normals), normals[used])


def test_normals_missing_on_a_used_vertex_are_left_out(tmp_path):
    normals = np.zeros((HEIGHT, WIDTH, 3))
    normals[4, 4] = np.nan
    mesh = Mesh.CreateFromPointMap(scene_map(normals), 100.0)
    assert mesh.Save(str(tmp_path / "mesh.ply"), MM)
    assert read_ply_mesh(tmp_path / "mesh.ply")[2] is None


# ---- point data given as an array ------------------------------------------------


def every_other_column(points):
    """The points as a non-contiguous view: every other column of a wider array."""
    wide = np.zeros((points.shape[0], 2 * points.shape[1], 3))
    wide[:, ::2] = points
    return wide[:, ::2]


def saved_bytes(mesh, path):
    assert mesh.Save(str(path), MM)
    return path.read_bytes()


@pytest.mark.parametrize(
    "layout",
    [
        lambda p: p,
        lambda p: np.asfortranarray(p),
        every_other_column,
        lambda p: np.pad(p, ((1, 1), (2, 2), (0, 0)))[1:-1, 2:-2],
        lambda p: p.astype(np.float32).astype(np.float64),
    ],
    ids=["c-order", "fortran", "strided", "padded", "from-float32"],
)
def test_point_data_gives_the_same_mesh_as_the_point_map(tmp_path, layout):
    pm = scene_map()
    expected = saved_bytes(Mesh.CreateFromPointMap(pm, 3.0), tmp_path / "from_map.ply")
    points = layout(np.asarray(pm).copy())
    assert np.array_equal(points, np.asarray(pm), equal_nan=True)
    mesh = Mesh.CreateFromPointMapData(Size(WIDTH, HEIGHT), points, 3.0)
    assert mesh.IsValid()
    assert saved_bytes(mesh, tmp_path / "from_data.ply") == expected


@pytest.mark.parametrize(
    "points",
    [
        np.float64(5.0),
        np.zeros((HEIGHT, WIDTH)),
        np.zeros((WIDTH, HEIGHT, 3)),
        np.zeros((HEIGHT, WIDTH, 4)),
        np.zeros(HEIGHT * WIDTH * 3),
        np.zeros((1, HEIGHT, WIDTH, 3)),
    ],
    ids=["lone-number", "no-channels", "transposed", "four-channels", "flat", "batched"],
)
def test_point_data_of_another_shape_is_refused(points):
    with pytest.raises(ValueError, match=r"must have shape \(9, 12, 3\)"):
        Mesh.CreateFromPointMapData(Size(WIDTH, HEIGHT), points, 3.0)


def test_point_data_with_a_negative_size_is_refused():
    with pytest.raises(ValueError, match="negative"):
        Mesh.CreateFromPointMapData(Size(-3, 1), np.zeros((1, 3, 3)), 3.0)


def test_point_data_signature():
    assert "numpy.ndarray[numpy.float64]" in Mesh.CreateFromPointMapData.__doc__
    with pytest.raises(TypeError):
        Mesh.CreateFromPointMapData(Size(1, 1), np.zeros((1, 1, 3)), max_edge=3.0)


# ---- numbers, handles, lifetime ---------------------------------------------------------


@pytest.mark.parametrize("max_edge", [math.nan, -1.0])
def test_impossible_edge_limits_are_refused(max_edge):
    mesh = Mesh.CreateFromPointMap(scene_map(), max_edge)
    assert not mesh.IsValid()
    assert PyOndo.GetLastError() == 4 and "edge" in PyOndo.GetLastErrorMessage()


def test_an_integer_edge_limit_is_a_float(tmp_path):
    pm = scene_map()
    ondo_virtual.record_calls(True)
    from_int = Mesh.CreateFromPointMap(pm, 2)
    ondo_virtual.record_calls(False)
    assert [a for f, a in ondo_virtual.calls() if f == "Ondo::Mesh::CreateFromPointMap"][0].endswith(", 2")
    from_float = Mesh.CreateFromPointMap(pm, 2.0)
    assert saved_bytes(from_int, tmp_path / "a.ply") == saved_bytes(from_float, tmp_path / "b.ply")


def test_the_empty_mesh():
    mesh = Mesh()
    assert not mesh.IsValid()
    assert (mesh.GetSize().width, mesh.GetSize().height) == (0, 0)
    ondo_virtual.record_calls(True)
    Mesh.Destroy(mesh)
    ondo_virtual.record_calls(False)
    assert ("Ondo::Mesh::Destroy", "{0,0}, true") in ondo_virtual.calls()
    assert PyOndo.GetLastError() == 3


def test_a_destroyed_mesh_fails_cleanly_and_its_clone_lives_on(tmp_path):
    mesh = Mesh.CreateFromPointMap(scene_map(), 3.0)
    clone = mesh.Clone()
    before = saved_bytes(mesh, tmp_path / "before.ply")
    Mesh.Destroy(mesh)
    assert not mesh.IsValid() and (mesh.GetSize().width, mesh.GetSize().height) == (0, 0)
    assert not mesh.Save(str(tmp_path / "after.ply"), MM)
    assert "mesh handle" in PyOndo.GetLastErrorMessage()
    assert not mesh.Clone().IsValid()
    assert clone.IsValid() and saved_bytes(clone, tmp_path / "clone.ply") == before


def test_a_mesh_of_a_destroyed_point_map_is_invalid():
    pm = scene_map()
    PyOndo.PointMapDestroy(pm)
    assert not Mesh.CreateFromPointMap(pm, 3.0).IsValid()
    assert "point map handle" in PyOndo.GetLastErrorMessage()


def test_a_mesh_outlives_its_point_map(tmp_path):
    pm = scene_map()
    mesh = Mesh.CreateFromPointMap(pm, 3.0)
    before = saved_bytes(mesh, tmp_path / "before.ply")
    PyOndo.PointMapDestroy(pm)
    assert saved_bytes(mesh, tmp_path / "after.ply") == before


def test_save_arguments(tmp_path):
    mesh = Mesh.CreateFromPointMap(scene_map(), 3.0)
    with pytest.raises(TypeError):
        mesh.Save(str(tmp_path / "mesh.ply"))
    with pytest.raises(TypeError):
        mesh.Save(str(tmp_path / "mesh.ply"), unit=MM)
    ondo_virtual.record_calls(True)
    assert mesh.Save(str(tmp_path / "mesh.ply"), M)
    ondo_virtual.record_calls(False)
    assert [a for f, a in ondo_virtual.calls() if f == "Ondo::Mesh::Save"] == [f'"{tmp_path / "mesh.ply"}", 0']
    assert not mesh.Save(str(tmp_path / "mesh.xyz"), MM)
    assert ".ply, .obj or .stl" in PyOndo.GetLastErrorMessage()
    assert not (tmp_path / "mesh.xyz").exists()
    assert not mesh.Save(None, MM)


@pytest.mark.parametrize("make", [lambda: Mesh.CreateFromPointMap(scene_map(), 3.0), Mesh], ids=["made", "empty"])
def test_a_mesh_has_no_buffer(make):
    with pytest.raises(BufferError, match=r"^a Mesh has no buffer view: save it \(Mesh.Save\)"):
        memoryview(make())
