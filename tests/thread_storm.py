"""A seeded storm of threads over the virtual cameras, run in a process of its own.

Eight threads mix captures on a camera four of them share and on cameras of their own,
numpy views, clones, saves, destroys, close and open, listing, unplugging, SDK restarts and
ondo_virtual.reset(). It accepts every documented answer (a False status, an empty view,
BufferError from a destroy or reset while views are alive) and reports as failures any
other exception and any clone or saved file whose frame holds parts of two captures.

Each capture is tagged twice so that a frame tells which capture wrote each part of it:
its points are moved by a whole band in z (the camera's custom transformation) and its
image is exposed at one of four levels, each twice the one before.

A watchdog dumps every thread's stack and ends the process when no operation has finished
for --stall seconds. The last line of output is a JSON summary: operations per kind and
answer, frames checked, failures. A longer storm than the suite's:

    .venv/bin/python tests/thread_storm.py --seed 7 --ops 3000
"""
import argparse
import faulthandler
import json
import os
import random
import sys
import tempfile
import threading
import time
import traceback
from collections import Counter, defaultdict

import numpy as np

import ondo_virtual
import PyOndo

WIDTH, HEIGHT = 320, 256
SERIALS = ("STORM-A", "STORM-B", "STORM-C")
THREAD_DEVICES = ("STORM-A",) * 4 + ("STORM-B",) * 2 + ("STORM-C",) * 2
ROIS = ((0, 0, 0, 0), (64, 32, 192, 160), (8, 2, 64, 64), (96, 64, 224, 192))
EXPOSURES_2D = (3, 6, 12, 24)  # ms; the levels stay below saturation
BAND_MM = 2000.0  # wider than the working range, so every point keeps its capture's band
FAILURES_FOUND = 3  # the exit status then; the watchdog's is 1
ALL = PyOndo.SystemListDeviceTypeEnum.All
LEFT = PyOndo.CameraID.CameraID_Left


def device_document(serial, colour):
    """A small camera over the table (the Mini M1's optics at a quarter of its resolution)."""
    return {
        "sn": serial, "type": "USB", "workingdist_near_mm": 400, "workingdist_far_mm": 1000,
        "support_capture_mode": ["Fast", "Normal"],
        "cameras": [{"id": "Left", "width": WIDTH, "height": HEIGHT, "fx": 437.5, "fy": 437.5, "colour": colour}],
        "projector": {"device_from_projector": {"position": [80, 0, 0], "target": [0, 0, 700], "up": [0, -1, 0]},
                      "horizontal_fov_deg": 50.0, "vertical_fov_deg": 42.0},
        "world_from_device": {"translation": [0, 0, 700], "rotation_deg": [180, 0, 0]},
    }


def shifted_by_band(band):
    transform = PyOndo.X1_CustomTransformOptions()
    transform.coordinate_select = PyOndo.X1CustomTransformCoordinate.CoordinateSelect_Camera
    matrix = np.eye(4)
    matrix[2, 3] = band * BAND_MM
    transform.SetTransform(matrix)
    return transform


def grey_levels(pixels):
    return pixels.astype(np.float64).mean(axis=2) if pixels.ndim == 3 else pixels.astype(np.float64)


def reference_images():
    """Per device, a full image at each exposure, captured before the threads start."""
    references = {}
    for serial in SERIALS:
        camera = PyOndo.X1.Create(PyOndo.SystemFindDevice(serial), LEFT)
        assert camera.Open(), PyOndo.GetLastErrorMessage()
        levels = []
        for exposure in EXPOSURES_2D:
            options = PyOndo.X1_CaptureOptions()
            options.exposure_time_2d = exposure
            assert camera.Capture2D(options), PyOndo.GetLastErrorMessage()
            levels.append(grey_levels(np.array(camera.GetImage())))
        camera.Close()
        PyOndo.X1.Destroy(camera)
        references[serial] = np.stack(levels)
    return references


class Frames:
    """Tells whether a frame holds parts of two captures."""

    def __init__(self, references):
        self.row_levels = {}  # (serial, height, width) -> mean level of each row at each exposure
        for serial, levels in references.items():
            for x, y, width, height in ROIS:
                width, height = width or WIDTH, height or HEIGHT
                self.row_levels[serial, height, width] = levels[:, y:y + height, x:x + width].mean(axis=2)

    @staticmethod
    def points_problem(points):
        z = points[..., 2]
        bands = np.unique(np.floor(z[np.isfinite(z)] / BAND_MM))
        return f"points from the z bands {bands.tolist()} of different captures" if len(bands) > 1 else None

    def image_problem(self, serial, pixels):
        rows = grey_levels(pixels).mean(axis=1)
        expected = self.row_levels.get((serial, *pixels.shape[:2]))
        if expected is None:
            return f"an image of {pixels.shape} matches no region captured"
        distance = np.abs(expected - rows)
        nearest, second = np.sort(distance, axis=0)[:2]
        exposures = np.argmin(distance, axis=0)[nearest < 0.25 * second]  # rows that tell clearly
        found = sorted({EXPOSURES_2D[i] for i in exposures})
        return f"rows exposed at {found} ms, from different captures" if len(found) > 1 else None


class Rig:
    """The current camera of each device. Threads hold their own Python objects with its
    handle (ondo_virtual.same_handle), so a thread destroying its camera rewrites only its
    own object, as the SDK does."""

    def __init__(self):
        self.lock = threading.Lock()
        self.cameras = {}  # serial -> (version, X1)
        self.resets = (0, 0)  # (resets begun, resets under way)

    def reset(self):
        with self.lock:
            begun, running = self.resets
            self.resets = (begun + 1, running + 1)
        try:
            ondo_virtual.reset()
        finally:
            with self.lock:
                begun, running = self.resets
                self.resets = (begun, running - 1)

    def reset_since(self, resets):
        """Whether a reset was under way at `resets` (a read of self.resets) or began since:
        it frees every object, and views asked for while it runs are empty."""
        return resets[1] > 0 or self.resets[0] != resets[0]

    def camera(self, serial):
        with self.lock:
            version, master = self.cameras.get(serial, (0, None))
        return version, ondo_virtual.same_handle(master) if master is not None else PyOndo.X1()

    def revive(self, serial, version):
        """Opens the camera again, or makes a new one once it is gone (destroyed, reset)."""
        with self.lock:
            current, master = self.cameras.get(serial, (0, None))
            if current != version:
                return  # another thread has already made a new one
            if master is not None and master.IsValid():
                master.Open()
                return
            PyOndo.SystemInit()
            camera = PyOndo.X1.Create(PyOndo.SystemFindDevice(serial), LEFT)
            camera.Open()
            self.cameras[serial] = (version + 1, camera)


class Worker(threading.Thread):
    def __init__(self, index, seed, ops, rig, frames, folder):
        super().__init__(name=f"storm-{index}")
        self.index, self.ops, self.rig, self.frames, self.folder = index, ops, rig, frames, folder
        self.serial = THREAD_DEVICES[index % len(THREAD_DEVICES)]
        self.random = random.Random(seed * 1000 + index)
        self.answers = defaultdict(Counter)  # operation -> answer -> count
        self.checked = 0  # frames checked for parts of two captures
        self.failures = []
        self.steps = 0
        self.operation = None

    def run(self):
        kinds, weights = zip(*OPERATIONS.items())
        names = [kind.__name__ for kind in kinds]
        for step in range(self.ops):
            choice = self.random.choices(range(len(kinds)), [w for w, _ in weights])[0]
            self.operation = names[choice]
            version, camera = self.rig.camera(self.serial)
            try:
                answer = kinds[choice](self, camera, step)
            except BufferError:
                if not weights[choice][1]:
                    self.fail(step, traceback.format_exc())
                answer = "refused"
            except Exception:
                self.fail(step, traceback.format_exc())
                answer = "raised"
            self.answers[self.operation][answer] += 1
            if not (camera.IsValid() and camera.IsOpen()):
                self.rig.revive(self.serial, version)
            self.steps += 1
        self.operation = None

    def fail(self, step, problem):
        self.failures.append({"thread": self.index, "step": step, "operation": self.operation, "problem": problem})

    def check(self, step, problem):
        self.checked += 1
        if problem:
            self.fail(step, problem)

    def path(self, step, extension):
        return os.path.join(self.folder, f"{self.index}-{step}.{extension}")

    def pause(self):
        time.sleep(self.random.random() * 0.002)

    # --- operations: each returns its answer -----------------------------------------

    def capture(self, camera, step):
        camera.SetCustomTransformation(shifted_by_band(self.random.randrange(4)))
        options = PyOndo.X1_CaptureOptions()
        options.exposure_time_2d = self.random.choice(EXPOSURES_2D)
        options.roi = PyOndo.ROI(*self.random.choice(ROIS))
        options.calc_normal = self.random.random() < 0.25
        if self.random.random() < 0.15:
            return "ok" if camera.Capture2D(options) else "failed"
        return "ok" if camera.Capture(options) else "failed"

    def view(self, camera, step):
        source = self.random.choice((camera.GetPointMap, camera.GetImage, camera.GetDepthMap, camera.GetConfidenceMap))()
        views = [np.asarray(source)]
        if isinstance(source, PyOndo.PointMap):
            views.append(np.asarray(source.GetNormalDataPtr()))
        views = [view for view in views if view.nbytes]  # an empty view has no items to read
        for _ in range(2):  # the memory must stay readable while the views live
            for view in views:
                view.max()  # reads in place: a copy would race the capture writing it, as views may
            self.pause()
        return "ok" if views else "empty"

    def clone_points(self, camera, step):
        clone = camera.GetPointMap().Clone()
        points = np.array(clone)
        PyOndo.PointMapDestroy(clone)
        if not points.nbytes:
            return "empty"
        self.check(step, Frames.points_problem(points))
        return "ok"

    def clone_image(self, camera, step):
        clone = camera.GetImage().Clone()
        pixels = np.array(clone)
        PyOndo.ImageDestroy(clone)
        if not pixels.nbytes:
            return "empty"
        self.check(step, self.frames.image_problem(self.serial, pixels))
        return "ok"

    def save_points(self, camera, step):
        path = self.path(step, self.random.choice(("ply", "pcd")))
        source = camera.GetPointMap()
        size = source.GetSize()  # a handle's size never changes: a new size is a new object
        if not source.Save(path, isBinary=self.random.random() < 0.8):
            return "failed"
        resets = self.rig.resets
        loaded = PyOndo.PointMap.CreateFromFile(path, size, PyOndo.PointMapUnitEnum.Millimeter)
        points = np.array(loaded)
        PyOndo.PointMapDestroy(loaded)
        os.remove(path)
        if not points.nbytes and self.rig.reset_since(resets):
            return "reset"
        if not points.nbytes:
            self.fail(step, f"a point map saved to {path} does not load: {PyOndo.GetLastErrorMessage()}")
        else:
            self.check(step, Frames.points_problem(points))
        return "ok"

    def save_image(self, camera, step):
        path = self.path(step, self.random.choice(("png", "bmp")))
        if not camera.GetImage().SaveImage(path):
            return "failed"
        resets = self.rig.resets
        loaded = PyOndo.Image.CreateFromFile(path)
        pixels = np.array(loaded)
        PyOndo.ImageDestroy(loaded)
        os.remove(path)
        if not pixels.nbytes and self.rig.reset_since(resets):
            return "reset"
        if not pixels.nbytes:
            self.fail(step, f"an image saved to {path} does not load: {PyOndo.GetLastErrorMessage()}")
        else:
            self.check(step, self.frames.image_problem(self.serial, pixels))
        return "ok"

    def save_depth(self, camera, step):
        path = self.path(step, "png")
        saved = camera.GetDepthMap().SaveDepthMap(path, self.random.random() < 0.5)
        if saved:
            os.remove(path)
        return "ok" if saved else "failed"

    def mesh(self, camera, step):
        mesh = camera.GetMesh()
        if not mesh.IsValid():
            return "failed"
        clone = mesh.Clone()
        cloned = clone.IsValid()
        PyOndo.Mesh.Destroy(clone)
        return "ok" if cloned else "failed"

    def destroy_result(self, camera, step):
        kind = self.random.randrange(3)
        if kind == 0:
            PyOndo.PointMapDestroy(camera.GetPointMap())
        elif kind == 1:
            PyOndo.ImageDestroy(camera.GetImage())
        else:
            PyOndo.Mesh.Destroy(camera.GetMesh())
        return "ok"

    def close_open(self, camera, step):
        camera.Close()
        self.pause()
        return "ok" if camera.Open() else "failed"

    def destroy_camera(self, camera, step):
        PyOndo.X1.Destroy(camera)
        return "ok"

    def list_devices(self, camera, step):
        status, devices = PyOndo.SystemListDevices(ALL)
        for device in devices:
            ok, info = device.GetDeviceInfo()
            if ok and info.sn not in SERIALS:
                self.fail(step, f"listed a device that does not exist: {info.sn!r}")
        return "ok" if status == 0 else "failed"

    def find_device(self, camera, step):
        return "ok" if PyOndo.SystemFindDevice(self.random.choice(SERIALS)).IsValid() else "failed"

    def unplug(self, camera, step):
        serial = self.random.choice(SERIALS)
        try:
            ondo_virtual.set_unplugged(serial, True)
            self.pause()
            ondo_virtual.set_unplugged(serial, False)
        except ValueError as error:
            # Between a reset and the next SystemInit the catalog is the built-in one.
            if "no device with serial number" not in str(error):
                raise
            return "unknown"
        return "ok"

    def restart(self, camera, step):
        PyOndo.SystemShutdown()
        return "ok" if PyOndo.SystemInit() else "failed"

    def reset(self, camera, step):
        self.rig.reset()
        PyOndo.SystemInit()
        return "ok"


# Weight of each operation, and whether BufferError is one of its documented answers.
OPERATIONS = {
    Worker.capture: (24, False),
    Worker.view: (14, False),
    Worker.clone_points: (10, False),
    Worker.clone_image: (8, False),
    Worker.save_points: (4, False),
    Worker.save_image: (4, False),
    Worker.save_depth: (2, False),
    Worker.mesh: (3, False),
    Worker.destroy_result: (5, True),
    Worker.close_open: (2, False),
    Worker.destroy_camera: (1, False),
    Worker.list_devices: (5, False),
    Worker.find_device: (3, False),
    Worker.unplug: (2, False),
    Worker.restart: (0.5, False),
    Worker.reset: (0.5, True),
}


def watch(workers, stall_seconds, finished):
    """Re-arms faulthandler's watchdog while operations finish. When they stop, or when a
    thread keeps the interpreter lock, it fires: every thread's stack, then exit."""
    progress, since = -1, time.monotonic()
    warned = False
    while not finished.wait(1.0):
        now = sum(worker.steps for worker in workers)
        if now != progress:
            progress, since, warned = now, time.monotonic(), False
            faulthandler.dump_traceback_later(stall_seconds, exit=True)
        elif not warned and time.monotonic() - since > stall_seconds / 2:
            warned = True
            under_way = {worker.name: worker.operation for worker in workers if worker.operation}
            print(f"no operation finished for {time.monotonic() - since:.0f} s; under way: {under_way}",
                  file=sys.stderr, flush=True)


def storm(seed, threads, ops, stall_seconds, folder):
    ondo_virtual.reset()
    ondo_virtual.set_noise_seed(seed)
    assert PyOndo.SystemInit(), PyOndo.GetLastErrorMessage()
    frames = Frames(reference_images())
    rig = Rig()
    workers = [Worker(index, seed, ops, rig, frames, folder) for index in range(threads)]
    finished = threading.Event()
    faulthandler.dump_traceback_later(stall_seconds, exit=True)
    watchdog = threading.Thread(target=watch, args=(workers, stall_seconds, finished), name="watchdog")
    watchdog.start()
    start = time.monotonic()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    seconds = time.monotonic() - start
    finished.set()
    watchdog.join()
    faulthandler.cancel_dump_traceback_later()

    answers = defaultdict(Counter)
    for worker in workers:
        for operation, counts in worker.answers.items():
            answers[operation].update(counts)
    failures = [failure for worker in workers for failure in worker.failures]
    return {
        "seed": seed,
        "threads": threads,
        "operations": sum(sum(counts.values()) for counts in answers.values()),
        "seconds": round(seconds, 1),
        "frames_checked": sum(worker.checked for worker in workers),
        "answers": {operation: dict(counts) for operation, counts in sorted(answers.items())},
        "failures": failures,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--threads", type=int, default=len(THREAD_DEVICES))
    parser.add_argument("--ops", type=int, default=150, help="operations per thread")
    parser.add_argument("--stall", type=float, default=60.0, help="seconds without progress that mean a deadlock")
    parser.add_argument("--folder", help="where files are saved (default: a new temporary folder)")
    args = parser.parse_args()
    folder = args.folder or tempfile.mkdtemp(prefix="thread-storm-")
    config = os.path.join(folder, "devices.json")
    with open(config, "w") as file:
        json.dump({"devices": [device_document(serial, colour=serial == "STORM-C") for serial in SERIALS]}, file)
    os.environ["ONDO_VIRTUAL_CONFIG"] = config  # read again at every SystemInit, also after reset()
    sys.setswitchinterval(1e-4)  # interleave the threads finely
    summary = storm(args.seed, args.threads, args.ops, args.stall, folder)
    print(json.dumps(summary))
    return FAILURES_FOUND if summary["failures"] else 0


if __name__ == "__main__":
    sys.exit(main())
