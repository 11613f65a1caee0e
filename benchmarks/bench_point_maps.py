"""Point maps: view cost, PLY save and load, side by side with what numpy does alone
on the same bytes, and ASCII PLY beside Open3D's (when installed).

    OMP_NUM_THREADS=2 taskset -c 2,3 python benchmarks/bench_point_maps.py [repeats]

Each figure is the best of `repeats` runs (default 5), ours and the peer in turns. The
ASCII file is checked to give back every double bit for bit."""
import os
import sys
import tempfile
import time
import timeit

import numpy as np

import PyOndo
from PyOndo import PointMapTypeEnum, PointMapUnitEnum, Size


def best_of_each(first, second, repeats, between=None):
    """Best times of two functions run in turn, so both meet the same page-cache state;
    `between` runs untimed after each round."""
    times = ([], [])
    for _ in range(repeats):
        for function, record in zip((first, second), times):
            start = time.perf_counter()
            function()
            record.append(time.perf_counter() - start)
        if between:
            between()
    return min(times[0]), min(times[1])


def save_rows(label, save, records, folder, repeats):
    """A save beside ndarray.tofile of the same bytes, into new files and replacing files.

    Replacing differs: ours writes a new file and renames it over the old one, so that
    a failed save keeps the old file (on ext4 the rename also starts the new data on its
    way to disk, the file system's guard against an empty file after a crash); tofile
    truncates the old file in place. Times per save."""
    ours, theirs = os.path.join(folder, "ours.ply"), os.path.join(folder, "numpy.raw")

    def remove():
        for path in (ours, theirs):
            if os.path.exists(path):
                os.remove(path)

    new, new_tofile = best_of_each(lambda: save(ours), lambda: records.tofile(theirs), repeats, remove)
    row(f"{label}, new file", new, new_tofile, "ndarray.tofile, new file")
    save(ours)
    records.tofile(theirs)
    replacing, replacing_tofile = best_of_each(lambda: save(ours), lambda: records.tofile(theirs), repeats)
    row(f"{label}, replacing", replacing, replacing_tofile, "ndarray.tofile, replacing")
    # Ours lets a large replaced file go on a thread of its own; in a run of saves that work
    # falls within the run, not into the peer's turn.
    run = 5
    in_a_row, in_a_row_tofile = best_of_each(lambda: [save(ours) for _ in range(run)],
                                             lambda: [records.tofile(theirs) for _ in range(run)], repeats)
    row(f"{label}, replacing, {run} in a row", in_a_row / run, in_a_row_tofile / run, "ndarray.tofile, the same")


def filled_map(width, height):
    pm = PyOndo.PointMapCreate(PointMapTypeEnum.PointsOnly, Size(width, height))
    points = np.asarray(pm)
    points[:] = np.random.default_rng(0).uniform(-1000.0, 1000.0, points.shape)
    points[::7] = np.nan
    del points
    return pm


def row(label, ours, reference, reference_label):
    print(f"{label:<62} {ours * 1e3:10.3f} ms   {reference_label:<28} {reference * 1e3:10.3f} ms   x{ours / reference:5.2f}")


def coloured(points):
    """A BGR image of the map's size, for SaveWithImage."""
    image = PyOndo.ImageCreate(PyOndo.BGR8, Size(points.shape[1], points.shape[0]))
    np.asarray(image)[...] = np.random.default_rng(1).integers(0, 256, points.shape, dtype=np.uint8)
    return image


def compare_ascii(pm, folder, repeats):
    """ASCII PLY: ours against Open3D's writer and reader on the same points."""
    points = np.asarray(pm)
    ours = os.path.join(folder, "ascii.ply")
    size = Size(points.shape[1], points.shape[0])
    try:
        import open3d as o3d
    except ImportError:
        o3d = None
    if o3d is None:
        save, _ = best_of_each(lambda: pm.Save(ours, PointMapUnitEnum.Millimeter, False), lambda: None, repeats)
        print(f"{'PointMap.Save ASCII PLY 2048 x 1536':<62} {save * 1e3:10.3f} ms   Open3D not installed")
    else:
        cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points.reshape(-1, 3)))
        theirs = os.path.join(folder, "open3d_ascii.ply")
        save, o3d_save = best_of_each(lambda: pm.Save(ours, PointMapUnitEnum.Millimeter, False),
                                      lambda: o3d.io.write_point_cloud(theirs, cloud, write_ascii=True), repeats)
        row("PointMap.Save ASCII PLY 2048 x 1536", save, o3d_save, "Open3D write_point_cloud")
        load, o3d_load = best_of_each(
            lambda: PyOndo.PointMapDestroy(PyOndo.PointMap.CreateFromFile(ours, size, PointMapUnitEnum.Millimeter)),
            lambda: o3d.io.read_point_cloud(ours), repeats)
        row("PointMap.CreateFromFile ASCII PLY", load, o3d_load, "Open3D read_point_cloud")
    back = PyOndo.PointMap.CreateFromFile(ours, size, PointMapUnitEnum.Millimeter)
    loaded, valid = np.array(back), ~np.isnan(points)
    assert np.array_equal(np.isnan(loaded), ~valid) and np.array_equal(
        loaded.view(np.uint64)[valid], points.view(np.uint64)[valid]), "ASCII PLY is not exact"
    PyOndo.PointMapDestroy(back)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    large, small = filled_map(2048, 1536), filled_map(640, 480)

    calls = 20000
    per_call = {pm: min(timeit.repeat(lambda: np.asarray(pm), number=calls, repeat=repeats)) / calls
                for pm in (large, small)}
    print(f"{'numpy.asarray(point map) 2048 x 1536':<62} {per_call[large] * 1e6:10.3f} us   "
          f"{'640 x 480':<28} {per_call[small] * 1e6:10.3f} us   x{per_call[large] / per_call[small]:5.2f}")

    with tempfile.TemporaryDirectory() as folder:
        ours = os.path.join(folder, "ours.ply")
        points = np.asarray(large)
        save_rows("PointMap.Save binary PLY 2048 x 1536",
                  lambda path: large.Save(path, PointMapUnitEnum.Millimeter, True), points, folder, repeats)

        header = os.path.getsize(ours) - points.nbytes
        size = Size(2048, 1536)

        def load():
            # Destroyed at once, as numpy frees the array fromfile returns.
            PyOndo.PointMapDestroy(PyOndo.PointMap.CreateFromFile(ours, size, PointMapUnitEnum.Millimeter))

        load_time, fromfile = best_of_each(load, lambda: np.fromfile(ours, np.float64, offset=header), repeats)
        row("PointMap.CreateFromFile binary PLY", load_time, fromfile, "numpy.fromfile")
        check = PyOndo.PointMap.CreateFromFile(ours, size, PointMapUnitEnum.Millimeter)
        assert np.array_equal(np.asarray(check), points, equal_nan=True), PyOndo.GetLastErrorMessage()

        # With the camera image: the same records numpy writes from a structured array.
        image = coloured(points)
        record = np.dtype([("x", "<f8"), ("y", "<f8"), ("z", "<f8"), ("r", "u1"), ("g", "u1"), ("b", "u1")])
        assert large.SaveWithImage(ours, image)
        records = np.fromfile(ours, record, offset=os.path.getsize(ours) - points.shape[0] * points.shape[1] * 27)
        save_rows("PointMap.SaveWithImage binary PLY (BGR8)", lambda path: large.SaveWithImage(path, image),
                  records, folder, repeats)

        compare_ascii(large, folder, max(1, repeats // 2))

if __name__ == "__main__":
    main()
