"""X2 capture against the virtual world's truth: stereo points in the frame
transform_to_camera names, the correspondence map, what only one camera sees, the stereo
noise model, per-camera images under the projector's colour, and captures in threads."""
import json
import threading

import numpy as np
import pytest

import ondo_virtual
import PyOndo as P
from conftest import run_isolated

LEFT, RIGHT, EXTRA = P.CameraID.CameraID_Left, P.CameraID.CameraID_Right, P.CameraID.CameraID_Extra
COLOUR_GIGE = "D2C2211080"  # the built-in Pro D2: left, right and a colour extra camera
MONO_USB = "M1A2304017"
ERROR_INVALID_ARGUMENT, ERROR_WRONG_STATE = 4, 5


def x2_options(**fields):
    opts = P.X2_CaptureOptions()
    for name, value in fields.items():
        setattr(opts, name, value)
    return opts


def open_x2(serial=COLOUR_GIGE):
    camera = P.X2.Create(P.SystemFindDevice(serial))
    assert camera.Open(), P.GetLastErrorMessage()
    if camera.GetProtectiveCoverStatus()[0]:
        assert camera.OpenProtectiveCover(), P.GetLastErrorMessage()
    return camera


@pytest.fixture
def x2(sdk):
    camera = open_x2()
    yield camera
    camera.Close()
    P.X2.Destroy(camera)


@pytest.fixture
def noiseless():
    ondo_virtual.set_noise_scale(0)


def capture(camera, opts):
    assert camera.Capture(opts), P.GetLastErrorMessage()
    return np.array(camera.GetPointMap()), np.array(camera.GetDepthMap()), np.array(camera.GetConfidenceMap())


def extrinsic(camera, cid):
    status, matrix = camera.GetExtrinsicMatrix(cid)
    assert status, P.GetLastErrorMessage()
    return np.array(matrix, dtype=np.float64).reshape(4, 4)


def transform(pose, points):
    return points @ pose[:3, :3].T + pose[:3, 3]


def project(camera, cid, points):
    """Pixels of camera-frame points through the camera's reported intrinsics and distortion."""
    status, matrix, distortion = camera.GetIntrinsicParameters(cid)
    assert status
    fx, _, cx, _, fy, cy = matrix[:6]
    k1, k2, p1, p2, k3 = distortion
    x, y = points[..., 0] / points[..., 2], points[..., 1] / points[..., 2]
    r2 = x * x + y * y
    radial = 1 + r2 * (k1 + r2 * (k2 + r2 * k3))
    xd = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x)
    yd = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y
    return np.stack([fx * xd + cx, fy * yd + cy], axis=-1)


def valid(points):
    return ~np.isnan(points[..., 2])


# ---------------------------------------------------------------------------
# Geometry against the truth


@pytest.mark.parametrize("cid", [LEFT, RIGHT, EXTRA])
def test_points_are_the_scene_s_surfaces_in_the_frame_transform_to_camera_names(x2, noiseless, cid):
    points, depth, confidence = capture(x2, x2_options(transform_to_camera=cid))
    truth = ondo_virtual.truth(x2)
    measured = valid(points)
    assert measured.mean() > 0.3
    # Off the depth edges, where pixels mix two surfaces, the points are the truth's.
    names = truth["objects"]
    index = truth["object_index"]
    error = np.linalg.norm(points - truth["points"], axis=-1)
    for name in ("table", "sphere"):
        on = measured & (index == names.index(name))
        assert on.sum() > 1000, name
        assert np.median(error[on]) < 0.05, name
    # The truth is in the named camera's frame: the left frame's points moved by the extrinsics.
    named_from_left = np.linalg.inv(extrinsic(x2, cid)) @ extrinsic(x2, LEFT)
    assert points.shape[:2] == (1536, 2048)
    assert capture(x2, x2_options(transform_to_camera=LEFT))[0].shape == points.shape
    left_points = np.array(x2.GetPointMap())
    both = measured & valid(left_points)
    assert np.abs(transform(named_from_left, left_points[both]) - points[both]).max() < 1e-3
    # Depth is z in that frame; nothing measured is NaN with confidence 0.
    np.testing.assert_allclose(depth[measured], points[measured][:, 2], atol=1e-9)
    assert np.isnan(depth[~measured]).all() and (confidence[~measured] == 0).all()
    assert (confidence[measured] > 0).all()


def test_the_table_and_the_sphere_are_where_the_scene_puts_them(x2, noiseless):
    board = P.X2_CustomTransformOptions()
    board.coordinate_select = P.X2CustomTransformCoordinate.CoordinateSelect_CaliBoard
    assert x2.SetCustomTransformation(board)
    points, _, _ = capture(x2, x2_options())
    scene = ondo_virtual.scene_ground_truth()
    world = transform(np.array(scene["board"]["world_from_board"]).reshape(4, 4), points)
    truth = ondo_virtual.truth(x2)
    index, names = truth["object_index"], truth["objects"]
    table = valid(points) & (index == names.index("table"))
    assert np.median(np.abs(world[table][:, 2] - scene["table_z"])) < 0.05
    sphere = valid(points) & (index == names.index("sphere"))
    radius = np.linalg.norm(world[sphere] - np.array(scene["sphere"]["centre"]), axis=-1)
    assert np.median(np.abs(radius - scene["sphere"]["radius"])) < 0.1


def test_points_only_one_camera_sees_are_nan(sdk, noiseless):
    # The right camera's own view of the scene, through an X1 on it.
    single = P.X1.Create(P.SystemFindDevice(COLOUR_GIGE), RIGHT)
    assert single.Open() and single.OpenProtectiveCover()
    assert single.Capture(P.X1_CaptureOptions()), P.GetLastErrorMessage()
    right_depth = ondo_virtual.truth(single)["depth"]
    single.Close()
    P.X1.Destroy(single)

    camera = open_x2()
    points, _, _ = capture(camera, x2_options())
    true_left = ondo_virtual.truth(camera)["points"]
    in_right = transform(np.linalg.inv(extrinsic(camera, RIGHT)) @ extrinsic(camera, LEFT), true_left)
    pixel = np.rint(project(camera, RIGHT, in_right))
    h, w = right_depth.shape
    inside = (pixel[..., 0] >= 0) & (pixel[..., 0] < w) & (pixel[..., 1] >= 0) & (pixel[..., 1] < h)
    # The right camera's depth around where each left point lands, pixels off included.
    around = np.stack([right_depth[np.clip(pixel[..., 1] + dv, 0, h - 1).astype(int),
                                   np.clip(pixel[..., 0] + du, 0, w - 1).astype(int)]
                       for dv in (-1, 0, 1) for du in (-1, 0, 1)])
    # Something nearer stands in the right camera's way all around.
    hidden = inside & (np.nanmax(around, axis=0) < in_right[..., 2] - 20)
    assert hidden.sum() > 2000
    assert not valid(points)[hidden].any()
    visible = inside & (np.abs(around[4] - in_right[..., 2]) < 0.5)
    assert valid(points)[visible].mean() > 0.8


# ---------------------------------------------------------------------------
# Correspondence


def test_the_correspondence_reprojects_through_the_right_camera(x2, noiseless):
    points, _, _ = capture(x2, x2_options(correspond2d=True))
    correspondence = np.array(x2.GetCorrespondMap())
    assert correspondence.shape == points.shape[:2] + (2,)
    measured = valid(points)
    assert measured.mean() > 0.3
    # NaN exactly where there is no point.
    assert np.isnan(correspondence[~measured]).all()
    assert not np.isnan(correspondence[measured]).any()
    in_right = transform(np.linalg.inv(extrinsic(x2, RIGHT)) @ extrinsic(x2, LEFT), points[measured])
    error = np.linalg.norm(project(x2, RIGHT, in_right) - correspondence[measured], axis=-1)
    assert error.max() < 0.01
    # The same surface point: where the true surface seen through the left pixel lands.
    true_right = transform(np.linalg.inv(extrinsic(x2, RIGHT)) @ extrinsic(x2, LEFT), ondo_virtual.truth(x2)["points"])
    offset = np.linalg.norm(project(x2, RIGHT, true_right[measured]) - correspondence[measured], axis=-1)
    assert np.median(offset) < 0.01


def test_the_correspondence_is_made_on_request_and_follows_the_frame(x2, noiseless):
    capture(x2, x2_options())
    assert not x2.GetCorrespondMap().IsValid()
    assert P.GetLastError() == ERROR_WRONG_STATE and "correspond2d" in P.GetLastErrorMessage()
    points, _, _ = capture(x2, x2_options(correspond2d=True, transform_to_camera=RIGHT))
    correspondence = np.array(x2.GetCorrespondMap())
    measured = valid(points)
    error = np.linalg.norm(project(x2, RIGHT, points[measured]) - correspondence[measured], axis=-1)
    assert error.max() < 0.01


# ---------------------------------------------------------------------------
# Options that fail the capture


@pytest.mark.parametrize(
    "fields, message",
    [
        ({"transform_to_camera": P.CameraID.CameraID_Both}, "transform_to_camera 3"),
        ({"transform_to_camera": P.CameraID.CameraID_NONE}, "transform_to_camera 0"),
        ({"transform_to_camera": P.CameraID.CameraID_3}, "transform_to_camera 8"),
        ({"projector_color": P.ProjectorColor.ProjectorColor_Red}, "projector_color 1"),
        ({"exposure_time_3d": 200}, "exposure_time_3d 200"),
        ({"edge_noise_reduction_threshold": -1}, "edge_noise_reduction_threshold -1"),
    ],
)
def test_options_the_device_cannot_take_fail_the_capture(x2, fields, message):
    assert not x2.Capture(x2_options(**fields))
    assert P.GetLastError() == ERROR_INVALID_ARGUMENT and message in P.GetLastErrorMessage()
    assert not x2.GetPointMap().IsValid()


def test_hdr_takes_up_to_eight_scans_per_exposure(x2):
    opts = x2_options(hdr_exposure_times=2)
    assert opts.SetHDRScanTimesContent(0, 8)
    assert x2.Capture(opts), P.GetLastErrorMessage()


# ---------------------------------------------------------------------------
# Noise


def stereo_device(serial, baseline):
    """Two parallel 800 x 600 cameras `baseline` apart, 1000 mm over the table, the
    projector between them."""
    camera = {"width": 800, "height": 600, "fx": 900.0, "fy": 900.0}
    return {
        "sn": serial, "type": "GigE", "workingdist_near_mm": 600, "workingdist_far_mm": 1400,
        "support_capture_mode": ["Normal"], "support_color": ["Blue", "White"],
        "cameras": [dict(camera, id="Left"),
                    dict(camera, id="Right", device_from_camera={"position": [baseline, 0, 0],
                                                                 "target": [baseline, 0, 1000], "up": [0, -1, 0]})],
        "projector": {"device_from_projector": {"position": [baseline / 2, 0, 0], "target": [0, 0, 1000],
                                                "up": [0, -1, 0]},
                      "horizontal_fov_deg": 60.0, "vertical_fov_deg": 50.0},
        "world_from_device": {"position": [0, 0, 1000], "target": [0, 0, 0], "up": [0, 1, 0]},
    }


def table_noise(camera):
    opts = x2_options(use_auto_bilateral_filter=False, use_auto_noise_removal=False)
    points, _, _ = capture(camera, opts)
    truth = ondo_virtual.truth(camera)
    table = valid(points) & (truth["object_index"] == truth["objects"].index("table"))
    table[:, :200] = table[:, 600:] = table[:150] = table[450:] = False  # the middle, near the reference depth
    patch = points[table]
    design = np.c_[patch[:, :2], np.ones(len(patch))]
    coefficients, *_ = np.linalg.lstsq(design, patch[:, 2], rcond=None)
    residual = patch[:, 2] - design @ coefficients
    return 1.4826 * np.median(np.abs(residual - np.median(residual)))


def test_a_wider_baseline_is_less_noisy_as_triangulation_says(sdk):
    noise = {}
    for baseline in (100, 300):
        serial = f"STEREO-{baseline}"
        ondo_virtual.add_device(json.dumps(stereo_device(serial, baseline)))
        camera = open_x2(serial)
        noise[baseline] = table_noise(camera)
        camera.Close()
    # sigma_z = z^2 sigma_d / (f b) with the baseline a point sees, the cameras' distance
    # times the sine of the angle between their rays: 99.8 and 275 mm in the middle.
    assert noise[100] / noise[300] == pytest.approx(275 / 99.8, rel=0.2)
    # At most the contrast of a grey table under blue light above the model's reference.
    assert 1.0 < noise[300] / ondo_virtual.depth_noise_mm(1000, 275, 900.0) < 1.6


# ---------------------------------------------------------------------------
# Images


def image(camera, cid):
    picture = camera.GetImage(cid)
    assert picture.IsValid(), P.GetLastErrorMessage()
    return picture, np.array(picture)


def test_a_capture_takes_both_stereo_images_and_capture2d_one_camera(sdk, noiseless):
    # Each camera's image as an X1 on that camera takes it, under the same white light.
    alone = {}
    for cid in (LEFT, RIGHT):
        single = P.X1.Create(P.SystemFindDevice(COLOUR_GIGE), cid)
        assert single.Open() and single.OpenProtectiveCover()
        assert single.Capture2D(P.X1_CaptureOptions()), P.GetLastErrorMessage()
        alone[cid] = np.array(single.GetImage())
        single.Close()
        P.X1.Destroy(single)
    x2 = open_x2()
    assert not x2.GetImage(LEFT).IsValid() and not x2.GetImage(EXTRA).IsValid()
    capture(x2, x2_options(projector_color=P.ProjectorColor.ProjectorColor_White))
    left, left_pixels = image(x2, LEFT)
    right, right_pixels = image(x2, RIGHT)
    for picture, pixels, cid in ((left, left_pixels, LEFT), (right, right_pixels, RIGHT)):
        assert picture.GetType() == P.ImageTypeEnum.Mono8 and pixels.shape[:2] == (1536, 2048)
        np.testing.assert_array_equal(pixels, alone[cid])
    assert not np.array_equal(left_pixels, right_pixels)
    assert not x2.GetImage(EXTRA).IsValid() and P.GetLastError() == ERROR_WRONG_STATE
    assert x2.Capture2D(EXTRA), P.GetLastErrorMessage()
    extra, extra_pixels = image(x2, EXTRA)
    assert extra.GetType() == P.ImageTypeEnum.BGR8 and extra_pixels.shape == (1200, 1920, 3)
    # A 2D capture leaves the other cameras' images as they were.
    np.testing.assert_array_equal(np.array(x2.GetImage(LEFT)), left_pixels)


@pytest.mark.parametrize("cid", [P.CameraID.CameraID_3, P.CameraID.CameraID_Both])
def test_a_camera_the_device_lacks_has_no_image(x2, cid):
    capture(x2, x2_options())
    assert not x2.GetImage(cid).IsValid()
    assert P.GetLastError() == ERROR_INVALID_ARGUMENT and f"no camera {int(cid)}" in P.GetLastErrorMessage()
    assert not x2.Capture2D(cid) and P.GetLastError() == ERROR_INVALID_ARGUMENT


EXTRA_CAMERA_CALLS = {
    "GetImage": lambda x2: x2.GetImage(P.CameraID.CameraID_Extra).IsValid(),
    "Capture2D": lambda x2: x2.Capture2D(P.CameraID.CameraID_Extra),
    "GetExtrinsicMatrix": lambda x2: x2.GetExtrinsicMatrix(P.CameraID.CameraID_Extra)[0],
    "GetIntrinsicParameters": lambda x2: x2.GetIntrinsicParameters(P.CameraID.CameraID_Extra)[0],
}


@pytest.mark.parametrize("call", EXTRA_CAMERA_CALLS.values(), ids=EXTRA_CAMERA_CALLS.keys())
def test_a_stereo_device_without_an_extra_camera_answers_for_none(sdk, call):
    ondo_virtual.add_device(json.dumps(stereo_device("STEREO-NO-EXTRA", 100)))
    camera = open_x2("STEREO-NO-EXTRA")
    capture(camera, x2_options(roi=P.ROI(0, 0, 256, 128)))
    assert not call(camera)
    assert P.GetLastError() == ERROR_INVALID_ARGUMENT and "no camera 4" in P.GetLastErrorMessage()
    camera.Close()


def test_capture2d_needs_a_camera(x2):
    assert not x2.Capture2D(P.CameraID.CameraID_NONE)
    assert P.GetLastError() == ERROR_INVALID_ARGUMENT


def test_the_projector_s_colour_is_the_light_the_images_see(x2, noiseless):
    capture(x2, x2_options())
    truth = ondo_virtual.truth(x2)
    index, names = truth["object_index"], truth["objects"]
    lit = truth["depth"] > 0
    means = {}
    for colour in (P.ProjectorColor.ProjectorColor_White, P.ProjectorColor.ProjectorColor_Blue):
        assert x2.Capture2D(LEFT, x2_options(projector_color=colour))
        pixels = np.array(x2.GetImage(LEFT)).reshape(index.shape).astype(float)
        means[colour] = {name: pixels[lit & (index == names.index(name))].mean() for name in ("box", "calibration board")}
    white, blue = means[P.ProjectorColor.ProjectorColor_White], means[P.ProjectorColor.ProjectorColor_Blue]
    # The red box goes dark under blue light; the white board stays as bright.
    assert blue["box"] < 0.75 * white["box"]
    assert blue["calibration board"] == pytest.approx(white["calibration board"], rel=0.05)


@pytest.mark.skipif("avx2" not in open("/proc/cpuinfo").read(), reason="one loop width only without AVX2")
def test_coloured_light_gives_the_same_bits_in_every_loop_width():
    # Under the default blue light, the red box and the white board reflect it differently:
    # the measurement (eight lanes, which keep the response from the third capture on and
    # use it after, and four) and the mono images must be what the one-pixel loops make.
    # Then a region, and white light.
    code = """
        import hashlib, json
        import numpy as np
        import PyOndo as P
        P.SystemInit()
        camera = P.X2.Create(P.SystemFindDevice("D2C2211080"))
        assert camera.Open() and camera.OpenProtectiveCover()
        blue, region, white = P.X2_CaptureOptions(), P.X2_CaptureOptions(), P.X2_CaptureOptions()
        region.roi = P.ROI(96, 40, 1000, 504)
        white.projector_color = P.ProjectorColor.ProjectorColor_White
        found = []
        for opts in [blue] * 4 + [region, white]:
            assert camera.Capture(opts), P.GetLastErrorMessage()
            depth = np.array(camera.GetDepthMap())
            results = [depth, np.array(camera.GetConfidenceMap()), np.array(camera.GetPointMap()),
                       np.array(camera.GetImage(P.CameraID.CameraID_Left)),
                       np.array(camera.GetImage(P.CameraID.CameraID_Right))]
            found.append([int(np.isfinite(depth).sum()), int(np.unique(results[3]).size)] +
                         [hashlib.sha256(result.tobytes()).hexdigest() for result in results])
        print(json.dumps(found))
    """
    runs = [run_isolated(code, env=env, timeout=300)
            for env in ({}, {"ONDO_VIRTUAL_NO_AVX512": "1"}, {"ONDO_VIRTUAL_NO_AVX2": "1"})]
    for run in runs:
        assert run.returncode == 0, run.stderr
    widest, four, one = (json.loads(run.stdout) for run in runs)
    # Most of the region measured and images with noise in them, in every run.
    assert all(valid > 400_000 and levels > 10 for valid, levels, *_ in widest)
    assert widest == four == one


# ---------------------------------------------------------------------------
# Results and threads


def test_pattern_images_are_the_left_camera_s(sdk, tmp_path):
    from PIL import Image

    for kind in ("x1", "x2"):
        (tmp_path / kind).mkdir()
    roi = P.ROI(512, 384, 1024, 768)
    single = P.X1.Create(P.SystemFindDevice(COLOUR_GIGE), LEFT)
    assert single.Open() and single.OpenProtectiveCover()
    single_options = P.X1_CaptureOptions()
    single_options.roi = roi
    assert single.Capture(single_options) and single.SaveEncodedImagesData(str(tmp_path / "x1"))
    single.Close()
    P.X1.Destroy(single)
    camera = open_x2()
    assert not camera.SaveEncodedImagesData(str(tmp_path / "x2")) and P.GetLastError() == ERROR_WRONG_STATE
    capture(camera, x2_options(roi=roi))
    assert camera.SaveEncodedImagesData(str(tmp_path / "x2")), P.GetLastErrorMessage()
    manifests = [json.loads((tmp_path / kind / "manifest.json").read_text()) for kind in ("x1", "x2")]
    assert manifests[0] == manifests[1] and manifests[1]["roi"] == [512, 384, 1024, 768]
    for entry in manifests[1]["images"]:
        pictures = [np.asarray(Image.open(tmp_path / kind / entry["file"])) for kind in ("x1", "x2")]
        assert pictures[1].shape == (768, 1024)
        np.testing.assert_array_equal(*pictures)



def test_results_are_the_camera_s_buffers_and_the_map_is_stamped_by_the_device_clock(x2):
    assert x2.ResetTimestamp()
    capture(x2, x2_options())
    first = x2.GetPointMap()
    stamp = first.GetTimestamp()
    status, now = x2.GetTimestamp()
    assert status and 0 < stamp <= now
    second, _, _ = capture(x2, x2_options())
    # The first handle names the buffer the second capture rewrote.
    np.testing.assert_array_equal(np.array(first), second)
    assert first.GetTimestamp() >= stamp
    assert x2.GetMesh().IsValid()


def test_a_dual_and_a_single_camera_capture_in_parallel_threads(sdk):
    def sequence(make, capture_options, rounds=2):
        camera = make()
        maps = []
        for _ in range(rounds):
            assert camera.Capture(capture_options), P.GetLastErrorMessage()
            maps.append(np.array(camera.GetPointMap()).copy())
        camera.Close()
        return maps

    def make_x1():
        camera = P.X1.Create(P.SystemFindDevice(MONO_USB), LEFT)
        assert camera.Open()
        return camera

    # Regions keep it short under ThreadSanitizer, which runs without OpenMP.
    single_options = P.X1_CaptureOptions()
    single_options.roi = P.ROI(256, 256, 512, 384)
    jobs = {"x2": (open_x2, x2_options(roi=P.ROI(768, 576, 512, 384))), "x1": (make_x1, single_options)}
    alone = {name: sequence(*job) for name, job in jobs.items()}
    together, failures = {}, []

    def run(name):
        try:
            together[name] = sequence(*jobs[name])
        except AssertionError as error:  # reported by the main thread
            failures.append(error)

    threads = [threading.Thread(target=run, args=(name,)) for name in jobs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures
    # The same noise either way: each handle's captures depend on it alone.
    for name in jobs:
        for a, b in zip(alone[name], together[name]):
            np.testing.assert_array_equal(a, b)


# ---------------------------------------------------------------------------
# Result buffers

SMALL, OTHER_SMALL = P.ROI(0, 0, 256, 128), P.ROI(64, 32, 192, 96)
LAYOUT_TOGGLES = {
    "normals on and off": [{"roi": SMALL}, {"roi": SMALL, "calc_normal": True, "calc_normal_radius": 2}],
    "region of interest": [{"roi": SMALL}, {"roi": OTHER_SMALL}],
    "correspondence on and off": [{"roi": SMALL}, {"roi": SMALL, "correspond2d": True}],
}


@pytest.mark.parametrize("layouts", LAYOUT_TOGGLES.values(), ids=LAYOUT_TOGGLES.keys())
def test_a_loop_that_changes_the_layout_without_getters_stays_flat(x2, layouts):
    assert x2.Capture(x2_options(**layouts[0])), P.GetLastErrorMessage()
    assert x2.Capture(x2_options(**layouts[1])), P.GetLastErrorMessage()
    after_both = ondo_virtual.live_data_objects()
    for i in range(8):
        assert x2.Capture(x2_options(**layouts[i % 2])), P.GetLastErrorMessage()
        assert ondo_virtual.live_data_objects() == after_both


def test_a_point_map_handed_out_before_normals_are_turned_on_stays_readable(x2):
    plain, with_normals = LAYOUT_TOGGLES["normals on and off"]
    assert x2.Capture(x2_options(**plain))
    kept = x2.GetPointMap()
    view = np.asarray(kept)
    last_seen = view.copy()
    for i in range(4):
        assert x2.Capture(x2_options(**(with_normals if i % 2 == 0 else plain)))
    assert kept.IsValid() and np.array_equal(view, last_seen, equal_nan=True)
    del view
    P.PointMapDestroy(kept)
