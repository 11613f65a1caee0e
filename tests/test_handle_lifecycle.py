"""The lifecycle of SDK handles across Python, in random orders: the SDK started and shut
down, cameras created, opened, capturing, closed and destroyed, their results and normals
viewed, cloned and destroyed, and the virtual world reset, each checked against a small
model of what every handle should answer."""
from dataclasses import dataclass, field

import numpy as np
import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import Bundle, RuleBasedStateMachine, initialize, invariant, multiple, precondition, rule

import ondo_virtual
import PyOndo as ondo

INVALID_HANDLE, WRONG_STATE, BUSY = 3, 5, 6
SIZES = [(160, 128), (96, 64)]  # small regions keep captures quick
DEVICES = [0, 1]  # the default catalog: a USB device and a GigE one
COVERED = {1}  # the GigE device's protective cover stays closed here: nothing is captured through it
RESULTS = {  # kind: the camera's getter, the destroy call (None: the kind has none)
    "points": (ondo.X1.GetPointMap, ondo.PointMapDestroy),
    "image": (ondo.X1.GetImage, ondo.ImageDestroy),
    "depth": (ondo.X1.GetDepthMap, None),
    "confidence": (ondo.X1.GetConfidenceMap, None),
    "mesh": (ondo.X1.GetMesh, ondo.Mesh.Destroy),
}
CLONEABLE = {"points", "image", "mesh"}
# Hypothesis draws a rule, then its arguments: repeats here make the common calls common.
SDK_ACTIONS = ["init"] * 4 + ["shutdown", "reset"]
CAMERA_ACTIONS = ["open"] * 3 + ["create", "close", "destroy"]


@dataclass(eq=False)
class Handle:
    """One SDK data handle; several Python objects may hold it."""
    kind: str
    size: tuple  # None for a mesh of the camera, rewritten by each GetMesh after a capture
    valid: bool = True
    views: int = 0  # of its data, and of its normals for a point map
    normals: bool = False


@dataclass(eq=False)
class Camera:
    x1: ondo.X1
    device: int
    valid: bool
    open: bool = False
    results: dict = field(default_factory=dict)  # kind -> Handle its getter returns
    captures_3d: int = 0
    mesh_of: int = -1  # the 3D capture its mesh was made from


def view_shape(kind, size):
    width, height = size
    return (height, width, 3) if kind == "points" else (height, width)


def shape_without_memory(kind, size):
    """A map of a zero extent keeps its layout; an image, or a map with no data behind a
    size, gives the empty description."""
    return view_shape(kind, size) if kind != "image" and 0 in size else ()


class HandleLifecycle(RuleBasedStateMachine):
    cameras = Bundle("cameras")
    data = Bundle("data")  # (Python object, Handle)
    normal_records = Bundle("normal_records")  # (NormalData, Handle of its point map, had normals)

    def __init__(self):
        super().__init__()
        ondo_virtual.reset()
        self.inited = False
        self.devices = []
        self.all_cameras = []
        self.all_data = []
        self.views = []  # (memoryview, Handle)

    def teardown(self):
        for view, _ in self.views:
            view.release()
        ondo_virtual.reset()

    @initialize(target=cameras)
    def start(self):
        self.sdk("init")
        camera = self.create(DEVICES[0])
        self.camera(camera, "open", DEVICES[0])
        return camera

    # ---- the SDK ----------------------------------------------------------------

    @rule(action=st.sampled_from(SDK_ACTIONS))
    def sdk(self, action):
        if action == "init":
            assert ondo.SystemInit()
            self.inited = True
            return
        if action == "reset" and self.views:
            with pytest.raises(BufferError):
                ondo_virtual.reset()
            return
        if action == "reset":
            ondo_virtual.reset()
            for _, handle in self.all_data:
                handle.valid = False
        else:
            ondo.SystemShutdown()
        self.inited = False
        for camera in self.all_cameras:
            camera.valid = camera.open = False

    # ---- cameras ----------------------------------------------------------------

    def create(self, device):
        # Without the SDK, from devices listed before it stopped: their handles are stale.
        if self.inited:
            _, self.devices = ondo.SystemListDevices(ondo.SystemListDeviceTypeEnum.All)
        if not self.devices:
            return None
        camera = Camera(ondo.X1.Create(self.devices[device], ondo.CameraID.CameraID_Left), device, self.inited)
        self.all_cameras.append(camera)
        return camera

    @rule(target=cameras, camera=cameras, action=st.sampled_from(CAMERA_ACTIONS), device=st.sampled_from(DEVICES))
    def camera(self, camera, action, device):
        if action == "create":
            made = self.create(device)
            return made if made else multiple()
        if action == "open":
            holder = any(other.valid and other.open and other.device == camera.device and other is not camera
                         for other in self.all_cameras)
            expected = camera.valid and not holder
            assert camera.x1.Open() == expected
            if expected:
                camera.open = True
            else:
                assert ondo.GetLastError() == (BUSY if camera.valid else INVALID_HANDLE)
        elif action == "close":
            camera.x1.Close()
            camera.open = False
        else:
            ondo.X1.Destroy(camera.x1)
            camera.valid = camera.open = False  # its results stay, as the program's
        return multiple()

    @rule(target=data, camera=cameras, size=st.sampled_from(SIZES), with_3d=st.booleans(), with_image=st.booleans(),
          with_normals=st.booleans())
    def capture(self, camera, size, with_3d, with_image, with_normals):
        opts = ondo.X1_CaptureOptions()
        opts.roi = ondo.ROI(0, 0, *size)
        opts.enable_2d_in_capture = with_image
        opts.calc_normal = with_normals
        captured = camera.x1.Capture(opts) if with_3d else camera.x1.Capture2D(opts)
        assert captured == (camera.valid and camera.open and camera.device not in COVERED)
        if not captured:
            assert ondo.GetLastError() == (WRONG_STATE if camera.valid else INVALID_HANDLE)
            return multiple()
        camera.captures_3d += with_3d
        written = ["points", "depth", "confidence"] if with_3d else []
        if with_image or not with_3d:
            written.append("image")
        for kind in written:
            current = camera.results.get(kind)
            normals = with_normals and kind == "points"
            # A result destroyed or of another size or kind is made anew; the old one is left as it is.
            if current is None or not current.valid or current.size != size or current.normals != normals:
                camera.results[kind] = Handle(kind, size, normals=normals)
        return multiple(*(self.get_result(camera, kind) for kind in written))

    def expected_mesh(self, camera):
        """The mesh GetMesh answers: made on request from the last point map, kept until the next 3D capture."""
        mesh, points = camera.results.get("mesh"), camera.results.get("points")
        if mesh is not None and mesh.valid and camera.mesh_of == camera.captures_3d:
            return mesh
        if points is None or not points.valid:
            return None
        if mesh is None or not mesh.valid:
            camera.results["mesh"] = Handle("mesh", None)
        camera.mesh_of = camera.captures_3d
        return camera.results["mesh"]

    @rule(target=data, camera=cameras, kind=st.sampled_from(sorted(RESULTS)))
    def get_result(self, camera, kind):
        obj = RESULTS[kind][0](camera.x1)
        current = camera.results.get(kind)
        if kind == "mesh" and camera.valid:
            current = self.expected_mesh(camera)
        handle = current if camera.valid and current is not None and current.valid else Handle(kind, (0, 0), False)
        self.all_data.append((obj, handle))
        return obj, handle

    # ---- data -------------------------------------------------------------------

    @rule(item=data, then=st.sampled_from(["keep", "destroy", "reset"]))
    def view(self, item, then):
        obj, handle = item
        if handle.kind == "mesh":
            with pytest.raises(BufferError):
                memoryview(obj)
            return
        view = memoryview(obj)
        if not handle.valid:
            assert view.nbytes == 0 and view.shape == shape_without_memory(handle.kind, (0, 0))
            return
        assert view.shape == view_shape(handle.kind, handle.size)
        handle.views += 1
        self.views.append((view, handle))
        # Both refuse while the view is alive, so the memory it shows stays.
        if then == "destroy":
            self.destroy(item)
        elif then == "reset":
            self.sdk("reset")

    @rule(target=normal_records, item=data)
    def get_normals(self, item):
        obj, handle = item
        if handle.kind != "points":
            return multiple()
        record = obj.GetNormalDataPtr()
        had_normals = handle.valid and handle.normals
        assert record.IsValid() == had_normals
        size = record.GetSize()
        assert (size.width, size.height) == (handle.size if handle.valid else (0, 0))
        return record, handle, had_normals

    @rule(item=normal_records)
    def view_normals(self, item):
        record, handle, had_normals = item
        view = memoryview(record)
        # A record outlives its point map as a Python object only: then its view is empty.
        if not (had_normals and handle.valid):
            size = record.GetSize()
            assert view.nbytes == 0 and view.shape == shape_without_memory("points", (size.width, size.height))
            return
        assert view.shape == view_shape("points", handle.size)
        handle.views += 1
        self.views.append((view, handle))

    @precondition(lambda self: self.views)
    @rule(index=st.integers(min_value=0))
    def release_view(self, index):
        view, handle = self.views.pop(index % len(self.views))
        view.release()
        handle.views -= 1

    @rule(target=data, item=data)
    def clone(self, item):
        obj, handle = item
        if handle.kind not in CLONEABLE:
            return multiple()
        copy = obj.Clone()
        assert copy.IsValid() == handle.valid
        size = handle.size
        if handle.valid and handle.kind == "mesh":
            size = (copy.GetSize().width, copy.GetSize().height)
            assert size == (obj.GetSize().width, obj.GetSize().height) and size[0] > 0
        elif handle.valid:
            with memoryview(copy) as copied, memoryview(obj) as source:
                assert np.array_equal(np.asarray(copied), np.asarray(source), equal_nan=True)
        made = Handle(handle.kind, size, handle.valid, normals=handle.normals)
        self.all_data.append((copy, made))
        return copy, made

    @rule(item=data)
    def destroy(self, item):
        obj, handle = item
        destroy = RESULTS[handle.kind][1]
        if destroy is None:
            return
        if handle.valid and handle.views:
            with pytest.raises(BufferError):
                destroy(obj)
            return
        destroy(obj)
        handle.valid = False

    # ---- what every handle answers ----------------------------------------------

    @invariant()
    def the_sdk_answers_as_modelled(self):
        assert ondo.SystemIsInited() == self.inited

    @invariant()
    def cameras_answer_as_modelled(self):
        for camera in self.all_cameras:
            assert camera.x1.IsValid() == camera.valid
            assert camera.x1.IsOpen() == camera.open

    @invariant()
    def data_handles_answer_as_modelled(self):
        for obj, handle in self.all_data:
            assert obj.IsValid() == handle.valid
            size = obj.GetSize()
            if handle.valid and handle.size is None:
                assert size.width > 0 and size.height > 0
            else:
                assert (size.width, size.height) == (handle.size if handle.valid else (0, 0))


# The same sequences in every run, a bounded number of them.
HandleLifecycle.TestCase.settings = settings(
    max_examples=150, stateful_step_count=50, derandomize=True, database=None, deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)
test_handle_lifecycle = HandleLifecycle.TestCase
