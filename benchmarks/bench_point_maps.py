"""Point maps: view cost, PLY save and load, side by side with what numpy does alone.

    python benchmarks/bench_point_maps.py [repeats]

Each figure is the best of `repeats` runs (default 5)."""
import os
import sys
import tempfile
import time
import timeit

import numpy as np

import PyOndo
from PyOndo import PointMapTypeEnum, PointMapUnitEnum, Size


def best_of_each(first, second, repeats):
    """Best times of two functions run in turn, so both meet the same page-cache state."""
    times = ([], [])
    for _ in range(repeats):
        for function, record in zip((first, second), times):
            start = time.perf_counter()
            function()
            record.append(time.perf_counter() - start)
    return min(times[0]), min(times[1])


def filled_map(width, height):
    pm = PyOndo.PointMapCreate(PointMapTypeEnum.PointsOnly, Size(width, height))
    points = np.asarray(pm)
    points[:] = np.random.default_rng(0).uniform(-1000.0, 1000.0, points.shape)
    points[::7] = np.nan
    del points
    return pm


def row(label, ours, reference, reference_label):
    print(f"{label:<44} {ours * 1e3:10.3f} ms   {reference_label:<28} {reference * 1e3:10.3f} ms   x{ours / reference:5.2f}")


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    large, small = filled_map(2048, 1536), filled_map(640, 480)

    calls = 20000
    per_call = {pm: min(timeit.repeat(lambda: np.asarray(pm), number=calls, repeat=repeats)) / calls
                for pm in (large, small)}
    print(f"{'numpy.asarray(point map) 2048 x 1536':<44} {per_call[large] * 1e6:10.3f} us   "
          f"{'640 x 480':<28} {per_call[small] * 1e6:10.3f} us   x{per_call[large] / per_call[small]:5.2f}")

    with tempfile.TemporaryDirectory() as folder:
        ours, theirs = os.path.join(folder, "ours.ply"), os.path.join(folder, "numpy.raw")
        points = np.asarray(large)
        save, tofile = best_of_each(lambda: large.Save(ours, PointMapUnitEnum.Millimeter, True),
                                    lambda: points.tofile(theirs), repeats)
        row("PointMap.Save binary PLY 2048 x 1536", save, tofile, "ndarray.tofile")

        header = os.path.getsize(ours) - points.nbytes
        size = Size(2048, 1536)

        def load():
            # Destroyed at once, as numpy frees the array fromfile returns.
            PyOndo.PointMapDestroy(PyOndo.PointMap.CreateFromFile(ours, size, PointMapUnitEnum.Millimeter))

        load_time, fromfile = best_of_each(load, lambda: np.fromfile(ours, np.float64, offset=header), repeats)
        row("PointMap.CreateFromFile binary PLY", load_time, fromfile, "numpy.fromfile")
        check = PyOndo.PointMap.CreateFromFile(ours, size, PointMapUnitEnum.Millimeter)
        assert np.array_equal(np.asarray(check), points, equal_nan=True), PyOndo.GetLastErrorMessage()

if __name__ == "__main__":
    main()
