"""X1 capture against the virtual world's ground truth: geometry, noise, every capture
option, results as the camera's own buffers, exclusivity and threads."""
import json
import os
import threading
import time

import numpy as np
import pytest

import ondo_virtual
import PyOndo as ondo
from conftest import UNDER_ADDRESS_SANITIZER, options, run_isolated

USB, GIGE = 0, 1  # the default catalog: a single-camera USB device, a dual-camera GigE one


def devices():
    status, found = ondo.SystemListDevices(ondo.SystemListDeviceTypeEnum.All)
    assert status == 0
    return found


def open_camera(index=USB, camid=ondo.CameraID.CameraID_Left):
    """An opened X1 that sees the scene: with the protective cover open where there is one."""
    camera = ondo.X1.Create(devices()[index], camid)
    assert camera.Open(), ondo.GetLastErrorMessage()
    if camera.GetProtectiveCoverStatus()[0]:
        assert camera.OpenProtectiveCover(), ondo.GetLastErrorMessage()
    return camera


def raw(**fields):
    """Options with the default filters off, to see the sensor itself."""
    return options(use_auto_bilateral_filter=False, use_auto_noise_removal=False, **fields)


def capture(camera, opts):
    assert camera.Capture(opts), ondo.GetLastErrorMessage()
    return np.array(camera.GetPointMap()), np.array(camera.GetDepthMap()), np.array(camera.GetConfidenceMap())


def world_points(camera, opts):
    """Points in world millimetres: captured in the board's frame, then moved by its known pose."""
    transform = ondo.X1_CustomTransformOptions()
    transform.coordinate_select = ondo.X1CustomTransformCoordinate.CoordinateSelect_CaliBoard
    assert camera.SetCustomTransformation(transform)
    points, _, _ = capture(camera, opts)
    pose = np.array(ondo_virtual.scene_ground_truth()["board"]["world_from_board"]).reshape(4, 4)
    return points @ pose[:3, :3].T + pose[:3, 3]


def robust_std(values):
    return 1.4826 * np.median(np.abs(values - np.median(values)))


def table_roughness(points):
    """Robust spread of a plane fit over a patch of table in the middle of the view."""
    h, w = points.shape[:2]
    patch = points[h // 2 - 40 : h // 2 + 40, w // 2 - 40 : w // 2 + 40].reshape(-1, 3)
    patch = patch[~np.isnan(patch[:, 2])]
    design = np.c_[patch[:, :2], np.ones(len(patch))]
    coefficients, *_ = np.linalg.lstsq(design, patch[:, 2], rcond=None)
    return robust_std(patch[:, 2] - design @ coefficients)


def baseline_and_focal(camera):
    """Camera-projector distance (mm) and focal length (px) of an X1, as the SDK and the world report them."""
    rays, projector = ondo_virtual.camera_rays(camera)
    status, matrix, _ = camera.GetIntrinsicParameters()
    return float(np.linalg.norm(rays[0, 0, :3] - projector)), matrix[0]


def valid_fraction(points):
    return float(np.mean(~np.isnan(points[..., 2])))


# ---------------------------------------------------------------------------
# Ground truth


def test_default_capture_is_a_consistent_mostly_valid_cloud(camera):
    points, depth, confidence = capture(camera, ondo.X1_CaptureOptions())
    image = np.asarray(camera.GetImage())
    valid = ~np.isnan(points[..., 2])
    assert points.shape == (1024, 1280, 3) and image.shape == (1024, 1280)
    assert valid.mean() > 0.9
    assert np.array_equal(np.isnan(depth), ~valid)
    assert np.array_equal(depth[valid], points[..., 2][valid])
    assert np.all(confidence[~valid] == 0) and np.all((confidence[valid] > 0) & (confidence[valid] <= 1))
    assert 400 <= np.nanmin(depth) and np.nanmax(depth) <= 1000
    assert 20 < image.mean() < 200


def test_table_plane_lies_at_z_zero_with_the_model_noise(camera):
    points = world_points(camera, raw())
    table = points[np.abs(points[..., 2]) < 1.0]
    design = np.c_[table[:, :2], np.ones(len(table))]
    (slope_x, slope_y, height), *_ = np.linalg.lstsq(design, table[:, 2], rcond=None)
    assert abs(slope_x) < 1e-4 and abs(slope_y) < 1e-4 and abs(height) < 0.01
    expected = ondo_virtual.depth_noise_mm(700.0, *baseline_and_focal(camera))  # at about the reference contrast
    assert 0.6 * expected < robust_std(table[:, 2] - design @ [slope_x, slope_y, height]) < 1.6 * expected


def test_sphere_fit_recovers_the_true_radius_and_centre(camera):
    truth = ondo_virtual.scene_ground_truth()["sphere"]
    centre = np.array(truth["centre"])
    points = world_points(camera, ondo.X1_CaptureOptions()).reshape(-1, 3)
    near = points[np.abs(np.linalg.norm(points - centre, axis=1) - truth["radius"]) < 3.0]
    assert len(near) > 10000
    # |p|^2 = 2 c.p + (r^2 - |c|^2): linear in c and the constant.
    design = np.c_[2 * near, np.ones(len(near))]
    solution, *_ = np.linalg.lstsq(design, (near**2).sum(axis=1), rcond=None)
    fitted_centre = solution[:3]
    fitted_radius = np.sqrt(solution[3] + fitted_centre @ fitted_centre)
    assert abs(fitted_radius - truth["radius"]) < 0.2
    assert np.linalg.norm(fitted_centre - centre) < 0.3


def test_noise_falls_with_scans_and_slower_modes(camera):
    rough = {
        name: table_roughness(capture(camera, raw(**fields))[0])
        for name, fields in {
            "normal": {},
            "four scans": {"scan_times": 4},
            "fast": {"capture_mode": ondo.CaptureMode.CaptureMode_Fast},
            "ultra": {"capture_mode": ondo.CaptureMode.CaptureMode_Ultra},
        }.items()
    }
    assert rough["four scans"] == pytest.approx(rough["normal"] / 2, rel=0.2)
    assert rough["fast"] > rough["normal"] > rough["ultra"]


def test_normals_are_unit_length_and_face_the_camera(camera):
    assert camera.Capture(options(calc_normal=True, calc_normal_radius=3))
    point_map = camera.GetPointMap()
    points = np.asarray(point_map).reshape(-1, 3)
    normals = np.asarray(point_map.GetNormalDataPtr()).reshape(-1, 3)
    both = ~np.isnan(points[:, 2]) & ~np.isnan(normals[:, 2])
    assert both.mean() > 0.85
    assert np.allclose(np.linalg.norm(normals[both], axis=1), 1.0)
    assert np.all(np.einsum("ij,ij->i", normals[both], points[both]) < 0)  # the camera is the origin
    # The table, seen straight down, faces back along -z.
    h, w = 1024, 1280
    centre = normals.reshape(h, w, 3)[h // 2 - 20 : h // 2 + 20, w // 2 - 20 : w // 2 + 20].reshape(-1, 3)
    assert np.nanmean(centre[:, 2]) < -0.99


# ---------------------------------------------------------------------------
# Every option acts as its name says


def image_mean(camera, opts):
    assert camera.Capture2D(opts)
    return float(np.asarray(camera.GetImage()).mean())


def reflection_points(camera, opts):
    points = world_points(camera, opts).reshape(-1, 3)
    truth = ondo_virtual.scene_ground_truth()["sphere"]
    return int(np.sum(np.linalg.norm(points - truth["centre"], axis=1) < truth["radius"] + 3))


def outliers(camera, opts):
    points, _, _ = capture(camera, opts)
    h, w = points.shape[:2]
    patch = points[h // 2 - 150 : h // 2 + 150, w // 2 - 150 : w // 2 + 150, 2]
    return int(np.sum(np.abs(patch - np.nanmedian(patch)) > 3.0))


VALID = lambda camera, opts: valid_fraction(capture(camera, opts)[0])  # noqa: E731
ROUGH = lambda camera, opts: table_roughness(capture(camera, opts)[0])  # noqa: E731
EXPOSED_3 = {"exposure_time_3d": 3}
SATURATING = {"exposure_time_3d": 60}

OPTION_CASES = [
    # (what, baseline fields, changed fields, measure, how the measure moves)
    ("long exposure saturates", {}, SATURATING, VALID, "less"),
    ("gain saturates", {}, {"gain_3d": 14.0}, VALID, "less"),
    ("dim projector loses dark print", {}, {"projector_brightness": 20}, VALID, "less"),
    ("gamma lifts low contrast", EXPOSED_3, {**EXPOSED_3, "gamma_3d": 2.5}, VALID, "more"),
    ("contrast threshold", {}, {"light_contrast_threshold": 60}, VALID, "less"),
    ("confidence threshold", {}, {"confidence_threshold": 0.8}, VALID, "less"),
    ("HDR merges exposures", SATURATING, {**SATURATING, "hdr_exposure_times": 3}, VALID, "more"),
    ("edge filter", {}, {"filter_range": 6}, VALID, "less"),
    ("phase filter drops steep surfaces", {}, {"phase_filter_range": 60}, VALID, "less"),
    ("downsampling thins the cloud", {}, {"downsample_distance": 2.0}, VALID, "less"),
    ("scan times", {}, {"scan_times": 3}, ROUGH, "less"),
    ("smoothness", {"use_auto_bilateral_filter": False}, {"use_auto_bilateral_filter": False,
                                                          "smoothness": ondo.SmoothnessLevel.SmoothnessLevel_Strong}, ROUGH, "less"),
    ("automatic bilateral filter", {"use_auto_bilateral_filter": False}, {}, ROUGH, "less"),
    ("explicit bilateral filter", {"use_auto_bilateral_filter": False},
     {"use_auto_bilateral_filter": False, "bilateral_filter_kernal_size": 7,
      "bilateral_filter_depth_sigma": 1.0, "bilateral_filter_space_sigma": 3.0}, ROUGH, "less"),
    ("automatic noise removal", {"use_auto_noise_removal": False}, {}, outliers, "less"),
    ("explicit noise removal", {"use_auto_noise_removal": False},
     {"use_auto_noise_removal": False, "noise_removal_distance": 1.5, "noise_removal_point_number": 8},
     outliers, "less"),
    ("reflection filter", {}, {"reflection_filter_threshold": 95}, reflection_points, "less"),
    ("2D exposure", {}, {"exposure_time_2d": 25}, image_mean, "more"),
    ("2D gain", {}, {"gain_2d": 6.0}, image_mean, "more"),
    ("2D gamma", {}, {"gamma_2d": 2.0}, image_mean, "more"),
    ("2D without the projector", {}, {"use_projector_capturing_2d_image": False}, image_mean, "less"),
    ("projector brightness in 2D", {}, {"projector_brightness": 60}, image_mean, "less"),
]


@pytest.mark.parametrize("what, base, changed, measure, direction", OPTION_CASES, ids=[c[0] for c in OPTION_CASES])
def test_option_changes_the_result_as_named(camera, what, base, changed, measure, direction):
    before, after = measure(camera, options(**base)), measure(camera, options(**changed))
    assert (after < before) if direction == "less" else (after > before), (before, after)


@pytest.mark.parametrize("field", ["truncate_z_min", "truncate_z_max"])
def test_truncation_keeps_only_the_range(camera, field):
    points, depth, confidence = capture(camera, options(**{field: 660.0}))
    z = points[..., 2][~np.isnan(points[..., 2])]
    assert len(z) > 1000 and (np.all(z >= 660) if field == "truncate_z_min" else np.all(z <= 660))
    assert np.array_equal(np.isnan(depth), np.isnan(points[..., 2])) and np.all(confidence[np.isnan(depth)] == 0)


def test_roi_measures_only_inside_and_matches_the_full_capture(camera):
    full = capture(camera, raw())[1]
    roi = ondo.ROI(320, 256, 640, 512)
    _, depth, _ = capture(camera, raw(roi=roi))
    assert depth.shape == (512, 640)
    window = full[256:768, 320:960]
    both = ~np.isnan(window) & ~np.isnan(depth)
    # Same pixels, fresh noise: equal to within the noise.
    assert both.mean() > 0.9 and robust_std(depth[both] - window[both]) < 0.2


def test_transform_to_camera_off_reports_device_frame(sdk):
    right = open_camera(GIGE, ondo.CameraID.CameraID_Right)
    in_camera, _, _ = capture(right, raw())
    in_device, _, _ = capture(right, raw(transform_to_camera=False))
    status, matrix = right.GetExtrinsicMatrix()
    device_from_camera = np.array(matrix, dtype=float).reshape(4, 4)
    valid = ~np.isnan(in_camera[..., 2]) & ~np.isnan(in_device[..., 2])
    mapped = in_camera[valid] @ device_from_camera[:3, :3].T + device_from_camera[:3, 3]
    assert status and np.linalg.norm(device_from_camera[:3, 3]) > 100
    assert np.median(np.linalg.norm(mapped - in_device[valid], axis=1)) < 0.3


def test_custom_transformation_applies_the_matrix(camera):
    transform = ondo.X1_CustomTransformOptions()
    transform.coordinate_select = ondo.X1CustomTransformCoordinate.CoordinateSelect_Camera
    matrix = np.eye(4)
    matrix[:3, 3] = [10.0, -20.0, 30.0]
    transform.SetTransform(matrix)
    assert camera.SetCustomTransformation(transform)
    status, stored = camera.GetCustomTransformation()
    assert status and stored.coordinate_select == transform.coordinate_select
    moved, depth, _ = capture(camera, raw())
    valid = ~np.isnan(depth)
    assert np.allclose(moved[..., 2][valid], depth[valid] + 30.0)


@pytest.mark.parametrize("frame", ["CoordinateSelect_Camera", "CoordinateSelect_CaliBoard"])
def test_the_custom_matrix_goes_on_top_of_the_frame_it_names(camera, frame):
    # Points in the frame with the identity, then with a turn and a shift: the second
    # capture is the matrix applied to the first, whichever frame it builds on.
    ondo_virtual.set_noise_scale(0)
    turn = np.array([[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]])  # 90 degrees about z
    matrix = np.eye(4)
    matrix[:3, :3], matrix[:3, 3] = turn, [10.0, -20.0, 30.0]
    clouds = []
    for pose in (np.eye(4), matrix):
        transform = ondo.X1_CustomTransformOptions()
        transform.coordinate_select = getattr(ondo.X1CustomTransformCoordinate, frame)
        transform.SetTransform(pose)
        assert camera.SetCustomTransformation(transform)
        clouds.append(capture(camera, raw(roi=ondo.ROI(512, 384, 256, 256)))[0])
    base, moved = clouds
    valid = np.isfinite(base[..., 2])
    assert valid.mean() > 0.9
    np.testing.assert_allclose(moved[valid], base[valid] @ turn.T + matrix[:3, 3], atol=1e-6)


@pytest.mark.parametrize(
    "field, value, message",
    [
        ("exposure_time_3d", 200, "exposure_time_3d 200 is outside 3..100 ms"),
        ("gain_2d", 25.0, "gain_2d 25 is outside 0..20 dB"),
        ("gamma_3d", 0.0, "gamma_3d 0 is outside"),
        ("projector_brightness", 0, "projector_brightness 0 is outside 1..240"),
        ("scan_times", 9, "scan_times 9 is outside"),
        ("confidence_threshold", 1.5, "confidence_threshold 1.5 is outside 0..1"),
        ("capture_mode", ondo.CaptureMode.CaptureMode_FixedLineScan, "capture_mode 64 is not one of"),
        ("roi", ondo.ROI(4, 0, 640, 512), "ROI x 4 is not a multiple of 8"),
        ("roi", ondo.ROI(0, 512, 640, 520), "does not fit the 1280 x 1024 sensor"),
        ("roi", ondo.ROI(648, 0, 640, 512), "does not fit the 1280 x 1024 sensor"),
        ("truncate_z_min", 20000.0, "truncate_z_min"),
        ("truncate_z_min", 9999.0, "truncate_z_min 9999.000000 must be below truncate_z_max 9999.000000"),
    ],
)
def test_out_of_range_option_fails_naming_it(camera, field, value, message):
    assert not camera.Capture(options(**{field: value}))
    assert ondo.GetLastError() == ondo_error("Error_InvalidArgument")
    assert message in ondo.GetLastErrorMessage()


@pytest.mark.parametrize("kernel, accepted", [(0, True), (1, False), (3, True), (4, False), (14, False), (15, True),
                                             (17, False)])
def test_a_manual_bilateral_kernel_is_0_or_an_odd_size_up_to_15(camera, kernel, accepted):
    opts = options(use_auto_bilateral_filter=False, bilateral_filter_kernal_size=kernel, bilateral_filter_depth_sigma=1.0,
                   bilateral_filter_space_sigma=3.0, roi=ondo.ROI(0, 0, 64, 64))
    assert camera.Capture(opts) is accepted
    if not accepted:
        assert f"bilateral_filter_kernal_size {kernel} is not 0 or an odd size 3..15" in ondo.GetLastErrorMessage()


def ondo_error(name):
    return {"Error_InvalidArgument": 4, "Error_WrongState": 5, "Error_Busy": 6, "Error_InvalidHandle": 3,
            "Error_Device": 9}[name]


def test_same_seed_same_arrays_and_another_seed_differs(sdk):
    def first_capture(seed):
        ondo_virtual.reset()
        ondo_virtual.set_noise_seed(seed)
        assert ondo.SystemInit()
        return capture(open_camera(), ondo.X1_CaptureOptions())[1]

    a, b, c = first_capture(7), first_capture(7), first_capture(8)
    assert np.array_equal(a, b, equal_nan=True)
    assert not np.array_equal(a, c, equal_nan=True)


# ---------------------------------------------------------------------------
# Results are the camera's own buffers


def test_results_keep_their_handle_and_update_in_place(camera):
    assert camera.Capture(raw())
    first = camera.GetDepthMap()
    view = np.asarray(first)
    before = view.copy()
    assert camera.Capture(raw())
    again = camera.GetDepthMap()
    assert not np.array_equal(view, before, equal_nan=True)  # fresh noise, same buffer
    assert np.array_equal(view, np.asarray(again), equal_nan=True)


def test_destroyed_result_is_made_anew_and_resized_result_is_left_to_the_program(camera):
    assert camera.Capture(ondo.X1_CaptureOptions())
    ondo.PointMapDestroy(camera.GetPointMap())
    assert not camera.GetPointMap().IsValid()
    assert camera.Capture(ondo.X1_CaptureOptions())
    full = camera.GetPointMap()
    assert full.IsValid() and full.GetSize().width == 1280
    assert camera.Capture(options(roi=ondo.ROI(0, 0, 640, 512)))
    small = camera.GetPointMap()
    assert small.GetSize().width == 640
    assert full.IsValid() and full.GetSize().width == 1280  # the old one is still whole
    ondo.PointMapDestroy(full)


SMALL, OTHER_SMALL = ondo.ROI(0, 0, 256, 128), ondo.ROI(64, 32, 192, 96)
LAYOUT_TOGGLES = {
    "normals on and off": [{"roi": SMALL}, {"roi": SMALL, "calc_normal": True, "calc_normal_radius": 2}],
    "region of interest": [{"roi": SMALL}, {"roi": OTHER_SMALL}],
}


@pytest.mark.parametrize("layouts", LAYOUT_TOGGLES.values(), ids=LAYOUT_TOGGLES.keys())
def test_a_loop_that_changes_the_layout_without_getters_stays_flat(camera, layouts):
    assert camera.Capture(options(**layouts[0]))
    after_first = ondo_virtual.live_data_objects()
    for i in range(10):
        assert camera.Capture(options(**layouts[(i + 1) % 2])), ondo.GetLastErrorMessage()
        assert ondo_virtual.live_data_objects() == after_first
    assert camera.GetPointMap().GetSize().width == layouts[10 % 2]["roi"].width


@pytest.mark.parametrize("captures_between", [0, 2])
def test_a_result_handed_out_before_a_layout_change_stays_the_programs(camera, captures_between):
    plain, with_normals = LAYOUT_TOGGLES["normals on and off"]
    assert camera.Capture(options(**plain))
    kept = camera.GetPointMap()
    view = np.asarray(kept)
    for _ in range(captures_between):  # rewritten in place: the program's handle still names it
        assert camera.Capture(options(**plain))
    last_seen = view.copy()
    before = ondo_virtual.live_data_objects()["point_maps"]
    for i in range(6):
        assert camera.Capture(options(**(with_normals if i % 2 == 0 else plain)))
    assert ondo_virtual.live_data_objects()["point_maps"] == before + 1  # the kept one and the current one
    assert kept.IsValid() and kept.GetSize().width == SMALL.width
    assert np.array_equal(view, last_seen, equal_nan=True)  # no capture writes into it any more
    assert np.array_equal(np.asarray(kept), last_seen, equal_nan=True)
    current = camera.GetPointMap()
    assert current.IsValid() and not np.array_equal(np.asarray(current), last_seen, equal_nan=True)
    del view
    ondo.PointMapDestroy(kept)
    assert ondo_virtual.live_data_objects()["point_maps"] == before


def test_capture2d_renders_only_the_image(camera):
    assert camera.Capture2D(options(exposure_time_2d=20))
    assert np.asarray(camera.GetImage()).shape == (1024, 1280)
    assert not camera.GetPointMap().IsValid() and ondo.GetLastError() == ondo_error("Error_WrongState")


def test_capture_without_options_uses_the_defaults_until_others_are_set(sdk):
    def first_depth(call):
        ondo_virtual.reset()
        assert ondo.SystemInit()
        camera = open_camera()
        assert call(camera)
        return np.array(camera.GetDepthMap())

    implicit = first_depth(lambda camera: camera.Capture())
    explicit = first_depth(lambda camera: camera.Capture(ondo.X1_CaptureOptions()))
    assert np.array_equal(implicit, explicit, equal_nan=True)


def test_encoded_images_are_written_with_a_manifest(camera, tmp_path):
    from PIL import Image

    assert camera.Capture(ondo.X1_CaptureOptions())
    assert camera.SaveEncodedImagesData(str(tmp_path)), ondo.GetLastErrorMessage()
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    assert [entry["pattern"] for entry in manifest["images"]] == ["white", "black"] + ["phase"] * 4
    white, black = (np.asarray(Image.open(tmp_path / name)) for name in ("white.png", "black.png"))
    assert white.shape == (1024, 1280) and white.mean() > black.mean() + 30
    phases = np.stack([np.asarray(Image.open(tmp_path / f"phase_{k}.png"), dtype=float) for k in range(4)])
    assert np.abs(phases[0] - phases[2]).mean() > 10  # opposite fringe phases differ


# ---------------------------------------------------------------------------
# Lifecycle and exclusivity


def test_open_is_exclusive_per_device_until_closed(sdk):
    device = devices()[USB]
    first, second = ondo.X1.Create(device), ondo.X1.Create(device)
    assert first.Open()
    assert not second.Open()
    assert ondo.GetLastError() == ondo_error("Error_Busy") and "already open" in ondo.GetLastErrorMessage()
    first.Close()
    assert second.Open() and second.IsOpen() and not first.IsOpen()


def test_physical_connection_follows_unplugging(camera):
    status, info = devices()[USB].GetDeviceInfo()
    assert camera.IsPhysicallyConnected()
    ondo_virtual.set_unplugged(info.sn.decode() if isinstance(info.sn, bytes) else info.sn)
    assert not camera.IsPhysicallyConnected()
    assert not camera.Capture(ondo.X1_CaptureOptions()) and "not connected" in ondo.GetLastErrorMessage()


def test_an_unplugged_device_leaves_its_handles_stale_even_when_plugged_in_again(sdk):
    device = devices()[USB]
    serial = device.GetDeviceInfo()[1].sn
    camera = ondo.X1.Create(device, ondo.CameraID.CameraID_Left)
    assert camera.Open() and camera.IsValid() and camera.IsOpen()
    ondo_virtual.set_unplugged(serial)
    assert (camera.IsValid(), camera.IsOpen(), camera.IsPhysicallyConnected()) == (False, False, False)
    assert not camera.GetCameraResolution()[0] and ondo.GetLastError() == ondo_error("Error_Device")
    ondo_virtual.set_unplugged(serial, False)
    assert (camera.IsValid(), camera.IsOpen(), device.IsValid()) == (False, False, False)
    assert not camera.Capture(ondo.X1_CaptureOptions()) and ondo.GetLastError() == ondo_error("Error_Device")
    found_again = ondo.X1.Create(devices()[USB], ondo.CameraID.CameraID_Left)
    assert found_again.Open(), ondo.GetLastErrorMessage()  # the stale handle holds the device no more
    assert found_again.Capture(ondo.X1_CaptureOptions())
    camera.Close()
    assert found_again.IsOpen()
    ondo.X1.Destroy(camera)
    ondo.X1.Destroy(found_again)


def test_shutdown_invalidates_cameras_and_frees_the_device(sdk):
    camera = open_camera()
    ondo.SystemShutdown()
    assert not camera.IsValid() and not camera.Capture(ondo.X1_CaptureOptions())
    assert ondo.GetLastError() == ondo_error("Error_InvalidHandle")
    assert ondo.SystemInit()
    assert open_camera().IsOpen()


def test_calibration_queries(camera):
    status, matrix, distortion = camera.GetIntrinsicParameters()
    fx, _, cx, _, fy, cy, _, _, one = matrix
    assert status and fx > 1000 and fy > 1000 and 500 < cx < 780 and 400 < cy < 620 and one == 1
    assert len(distortion) == 5
    assert camera.GetCameraResolution()[1].width == 1280
    status, extrinsic = camera.GetExtrinsicMatrix()
    assert status and extrinsic == pytest.approx(list(np.eye(4).ravel()))  # the left camera is the device frame


# ---------------------------------------------------------------------------
# Threads


def test_capture_releases_the_interpreter_lock(sdk):
    camera = open_camera(GIGE)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    start = time.perf_counter()
    assert camera.Capture(ondo.X1_CaptureOptions())
    end = time.perf_counter()
    stop.set()
    ticker.join()
    assert sum(start < t < end for t in ticks) >= 3


def test_two_cameras_capture_from_two_threads(sdk):
    cameras = [open_camera(USB), open_camera(GIGE)]
    results = {}

    def run(index):
        results[index] = [cameras[index].Capture(ondo.X1_CaptureOptions()) for _ in range(2)]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == {0: [True, True], 1: [True, True]}
    assert valid_fraction(np.asarray(cameras[0].GetPointMap())) > 0.9
    assert valid_fraction(np.asarray(cameras[1].GetPointMap())) > 0.9


@pytest.mark.parametrize("ending", ["close", "destroy"])
def test_ending_a_camera_while_another_thread_captures_fails_cleanly(sdk, ending):
    camera = open_camera()
    outcomes = []

    def loop():
        while True:
            ok = camera.Capture(ondo.X1_CaptureOptions())
            outcomes.append((ok, ondo.GetLastErrorMessage()))
            if not ok:
                return

    worker = threading.Thread(target=loop)
    worker.start()
    time.sleep(0.3)
    if ending == "close":
        camera.Close()
    else:
        ondo.X1.Destroy(camera)
    worker.join(timeout=30)
    assert not worker.is_alive()
    ok, message = outcomes[-1]
    assert not ok and ("not open" in message or "invalid X1 handle" in message)
    assert all(ok for ok, _ in outcomes[:-1])


@pytest.mark.skipif(UNDER_ADDRESS_SANITIZER, reason="AddressSanitizer cannot run out of memory softly")
def test_a_capture_without_memory_fails_and_the_camera_captures_once_memory_is_back():
    # The address space is capped a little more each time above what the process holds,
    # so the allocation that fails moves through every buffer a capture makes.
    result = run_isolated(
        """
        import resource
        import PyOndo

        PyOndo.SystemInit()
        _, devices = PyOndo.SystemListDevices(PyOndo.All)
        camera = PyOndo.X1.Create(devices[1], PyOndo.CameraID.CameraID_Left)
        assert camera.Open() and camera.OpenProtectiveCover()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        failures = set()
        for margin_mb in range(0, 512, 8):
            used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (used + (margin_mb << 20), hard))
            try:
                captured = camera.Capture(PyOndo.X1_CaptureOptions())
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            if captured:
                break
            failures.add((PyOndo.GetLastError(), PyOndo.GetLastErrorMessage().split(":")[0]))
        assert camera.Capture(PyOndo.X1_CaptureOptions()), PyOndo.GetLastErrorMessage()
        print(sorted(failures))
        """,
        env={"OMP_NUM_THREADS": "1"},  # no worker threads to start under the cap: libgomp aborts if it cannot
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[(10, 'out of memory')]"


# What another thread copies of the camera's own results while it captures: each returns
# the bytes to compare (of the copy, or of the file saved).
COPIES_OF_RESULTS = {
    "PointMap.Clone": "copy = points.Clone(); found = digest(copy); PyOndo.PointMapDestroy(copy)",
    "Image.Clone": "copy = image.Clone(); found = digest(copy); PyOndo.ImageDestroy(copy)",
    "PointMap.SaveWithImage": "assert points.SaveWithImage(path + '.pcd', image); found = file_digest(path + '.pcd')",
    "Image.SaveImage": "assert image.SaveImage(path + '.bmp'); found = file_digest(path + '.bmp')",
    "DepthMap.SaveDepthMap": "assert depth.SaveDepthMap(path + '.png', False); found = file_digest(path + '.png')",
    "Mesh.Clone": "copy = mesh.Clone(); assert copy.Save(path + '.ply', MM); found = file_digest(path + '.ply');"
                  " PyOndo.Mesh.Destroy(copy)",
}


# Up to 300 frames, for at most 8 s: once copies take the camera's lock, a thread copying in
# a loop can hold it most of the time on a busy machine.
FRAMES, SECONDS = 300, 8.0


@pytest.mark.parametrize("copy", sorted(COPIES_OF_RESULTS))
def test_copies_of_results_taken_while_the_camera_captures_are_each_one_frame(tmp_path, copy):
    # Each capture draws fresh noise, so every frame differs; the capturing thread notes each
    # frame's copy while only it writes, and every copy the other thread took must be one of them.
    result = run_isolated(f"""
        import hashlib, threading, time
        import PyOndo
        MM = PyOndo.PointMapUnitEnum.Millimeter

        def digest(data):
            with memoryview(data) as view:
                return hashlib.blake2b(view).digest()

        def file_digest(name):
            with open(name, "rb") as file:
                return hashlib.blake2b(file.read()).digest()

        def copy_results(path):
            {COPIES_OF_RESULTS[copy]}
            return found

        assert PyOndo.SystemInit()
        _, devices = PyOndo.SystemListDevices(PyOndo.SystemListDeviceTypeEnum.All)
        camera = PyOndo.X1.Create(devices[0], PyOndo.CameraID.CameraID_Left)
        assert camera.Open()
        opts = PyOndo.X1_CaptureOptions()
        opts.enable_2d_in_capture = True
        opts.roi = PyOndo.ROI(0, 0, 160, 128)
        assert camera.Capture(opts)
        points, image, depth, mesh = camera.GetPointMap(), camera.GetImage(), camera.GetDepthMap(), camera.GetMesh()
        frames = {{copy_results({str(tmp_path / "frame")!r})}}
        done = threading.Event()

        captured = 0

        def capture_frames():
            global captured
            deadline = time.monotonic() + {SECONDS}
            while captured < {FRAMES} and time.monotonic() < deadline:
                assert camera.Capture(opts)
                captured += 1
                assert {copy != "Mesh.Clone"} or camera.GetMesh().IsValid()  # meshes are made on request
                frames.add(copy_results({str(tmp_path / "frame")!r}))
            done.set()

        capturing = threading.Thread(target=capture_frames)
        capturing.start()
        copies = []
        while not done.is_set():
            copies.append(copy_results({str(tmp_path / "copy")!r}))
        capturing.join()
        print(captured, len(frames), len(copies), sum(found not in frames for found in copies))
    """)
    assert result.returncode == 0, result.stderr
    captured, frames, copies, mixed = map(int, result.stdout.split())
    assert frames == captured + 1 and captured >= 20 and copies > 0
    assert mixed == 0, f"{mixed} of {copies} copies hold parts of two frames"


def test_saves_crossing_two_capturing_cameras_finish(tmp_path):
    # Each save takes both cameras' locks: in opposite orders they would deadlock.
    result = run_isolated(f"""
        import threading
        import PyOndo
        assert PyOndo.SystemInit()
        _, devices = PyOndo.SystemListDevices(PyOndo.SystemListDeviceTypeEnum.All)
        opts = PyOndo.X1_CaptureOptions()
        opts.enable_2d_in_capture = True
        opts.roi = PyOndo.ROI(0, 0, 160, 128)
        cameras = [PyOndo.X1.Create(device, PyOndo.CameraID.CameraID_Left) for device in devices[:2]]
        for camera in cameras:
            assert camera.Open()
            assert not camera.GetProtectiveCoverStatus()[0] or camera.OpenProtectiveCover()
            assert camera.Capture(opts)
        results = [(camera.GetPointMap(), camera.GetImage()) for camera in cameras]
        failures = []

        def capture(camera):
            for _ in range(100):
                failures.extend([] if camera.Capture(opts) else [PyOndo.GetLastErrorMessage()])

        def save(index):
            points, image = results[index][0], results[1 - index][1]
            for n in range(100):
                path = {str(tmp_path)!r} + f"/crossed{{index}}.ply"
                failures.extend([] if points.SaveWithImage(path, image) else [PyOndo.GetLastErrorMessage()])

        threads = [threading.Thread(target=capture, args=(camera,)) for camera in cameras]
        threads += [threading.Thread(target=save, args=(index,)) for index in (0, 1)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(failures)
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


def test_result_getters_racing_a_destroy_of_their_camera(sdk):
    # A getter may hold the last reference to a camera destroyed meanwhile: it must unlock
    # the camera's mutex before freeing it (ThreadSanitizer sees the use after free).
    getters = ("GetImage", "GetDepthMap", "GetConfidenceMap", "GetPointMap", "GetMesh")
    valid = []
    for round in range(30):
        camera = open_camera(USB)
        assert camera.Capture(options(roi=ondo.ROI(0, 0, 64, 64)))
        own = ondo_virtual.same_handle(camera)

        def get():
            while own.IsValid():
                valid.extend(getattr(own, name)().IsValid() for name in getters)

        thread = threading.Thread(target=get)
        thread.start()
        time.sleep(0.001 * (round % 5))
        ondo.X1.Destroy(camera)
        thread.join()
        assert all(getattr(own, name)().IsValid() is False for name in getters)
    assert any(valid)


@pytest.mark.parametrize("stop", [ondo.SystemShutdown, ondo_virtual.reset])
def test_a_camera_opened_while_the_sdk_stops_is_ended_with_the_others(sdk, stop):
    # Stopping waits for a running capture to finish; a camera opened in that time must
    # not keep its device claimed once its handle is gone. The window lasts one capture,
    # which a fast machine ends quickly: the race is tried until the camera opens inside it.
    for _ in range(20):
        usb = devices()[USB]
        slow = open_camera(GIGE)  # its first capture renders the whole sensor
        capturing = threading.Thread(target=slow.Capture, args=(ondo.X1_CaptureOptions(),))
        capturing.start()
        time.sleep(0.01)
        stopping = threading.Thread(target=stop)
        stopping.start()
        time.sleep(0.005)
        late = ondo.X1.Create(usb, ondo.CameraID.CameraID_Left)
        opened, message = late.Open(), ondo.GetLastErrorMessage()
        raced = stopping.is_alive()
        stopping.join()
        capturing.join()
        if raced:
            break
        assert ondo.SystemInit()
    assert raced, "the SDK stopped before the camera opened in every try: no race was made"
    assert opened, message
    assert not late.IsValid()
    assert ondo.SystemInit()
    assert open_camera(USB).IsOpen(), ondo.GetLastErrorMessage()


def test_mesh_of_the_last_capture(camera, tmp_path):
    import plyfile

    points, _, _ = capture(camera, options(roi=ondo.ROI(512, 384, 256, 256)))  # small: plyfile is slow
    mesh = camera.GetMesh()
    assert mesh.IsValid(), ondo.GetLastErrorMessage()
    size = mesh.GetSize()
    valid = np.isfinite(points).all(axis=2).sum()
    assert 0 < size.width <= valid and size.height > size.width  # about two triangles per vertex
    path = tmp_path / "scan.ply"
    assert mesh.Save(str(path), ondo.PointMapUnitEnum.Millimeter), ondo.GetLastErrorMessage()
    ply = plyfile.PlyData.read(str(path))
    assert (ply["vertex"].count, ply["face"].count) == (size.width, size.height)
    vertices = np.stack([ply["vertex"][axis] for axis in "xyz"], axis=1)
    cloud = points[np.isfinite(points).all(axis=2)]
    # Every vertex is a captured point.
    assert np.isin(vertices[:, 2], cloud[:, 2].astype(vertices.dtype)).all()


@pytest.mark.skipif("avx512dq" not in open("/proc/cpuinfo").read(), reason="the response is kept with AVX-512 only")
def test_repeated_captures_give_the_bits_of_a_full_measurement():
    # A still scene captured again with the same settings is measured from what the first
    # captures kept, and then measured, filtered and made into points in one pass; every
    # capture must still be what the full measurement makes of its draws. Settings kept,
    # changed and returned to, HDR, a moved object, a region, the reflection filter, a
    # truncation, a warm camera's drift and outliers everywhere, on a camera and on one 1021
    # pixels wide (the loops' tails); compared with four-lane loops, which measure in full
    # every time and filter the whole frame before making points.
    code = """
        import hashlib, json
        import numpy as np
        import ondo_virtual
        import PyOndo as ondo
        ondo_virtual.add_device(json.dumps({
            "sn": "ODD-1", "workingdist_near_mm": 600, "workingdist_far_mm": 1600, "support_capture_mode": ["Normal"],
            "cameras": [{"id": "Left", "width": 1021, "height": 512, "fx": 1500.0, "fy": 1500.0}],
            "projector": {"device_from_projector": {"position": [150, 0, 0], "target": [0, 0, 1100], "up": [0, -1, 0]},
                          "horizontal_fov_deg": 50.0, "vertical_fov_deg": 42.0},
            "world_from_device": {"position": [0, 0, 1100], "target": [0, 0, 0], "up": [0, 1, 0]}}))
        ondo.SystemInit()
        def options(**fields):
            o = ondo.X1_CaptureOptions()
            for name, value in fields.items():
                setattr(o, name, value)
            return o
        default, region = options(), options(roi=ondo.ROI(96, 64, 640, 400))
        brighter, hdr = options(exposure_time_3d=14), options(hdr_exposure_times=3)
        reflections = options(reflection_filter_threshold=40)
        truncated = options(truncate_z_min=650.0, truncate_z_max=1100.0)
        found = []
        for serial in ("ODD-1", None):
            device = ondo.SystemFindDevice(serial) if serial else ondo.SystemListDevices(ondo.SystemListDeviceTypeEnum.All)[1][0]
            camera = ondo.X1.Create(device, ondo.CameraID.CameraID_Left)
            assert camera.Open()
            # The third capture in a row with the same 3D settings keeps the response, the
            # fourth uses it (the reflection filter's captures after two default ones too).
            steps = [default] * 4 + [brighter] * 4 + [default] * 2 + [reflections] * 2 + [hdr] * 4
            steps += [truncated] * 4 + ["move"] + [default] * 4 + [region] * 4 + ["warm"] + [default] * 4
            steps += ["noise"] + [default] * 4
            for step in steps:
                if step == "move":
                    ondo_virtual.move_object("box", {"position": [-60, 40, 40]})
                elif step == "warm":
                    ondo_virtual.set_warm_up_time(900)
                elif step == "noise":
                    ondo_virtual.set_noise_scale(20)
                else:
                    assert camera.Capture(step), ondo.GetLastErrorMessage()
                    found.append([hashlib.sha256(np.array(result).tobytes()).hexdigest() for result in
                                  (camera.GetDepthMap(), camera.GetConfidenceMap(), camera.GetPointMap())])
            camera.Close()
            ondo_virtual.set_noise_scale(1)
            ondo_virtual.set_warm_up_time(None)
        print(json.dumps(found))
    """
    runs = [run_isolated(code, env=env, timeout=300) for env in ({}, {"ONDO_VIRTUAL_NO_AVX512": "1"})]
    for run in runs:
        assert run.returncode == 0, run.stderr
    kept, full = (json.loads(run.stdout) for run in runs)
    assert len(kept) == 72 and kept == full
    # Repeated captures draw fresh noise: no two captures are the same.
    assert len({depth for depth, *_ in kept}) == len(kept)


@pytest.mark.skipif("avx2" not in open("/proc/cpuinfo").read(), reason="one loop width only without AVX2")
def test_wide_loops_give_the_two_lane_results():
    # The measurement, the automatic 3 x 3 filters (bilateral and noise removal), a manual
    # 3 x 3 bilateral filter, the points (truncated in one capture), normals and the image noise,
    # with the eight-lane loops (where the processor has AVX-512), with four lanes only, and
    # with two lanes, on the 2048 x 1536 camera of the GigE device; the last capture in three
    # HDR exposures (saturated pixels) with the noise scaled up (outliers everywhere).
    code = """
        import hashlib, json
        import numpy as np
        import ondo_virtual
        import PyOndo as ondo
        ondo.SystemInit()
        camera = ondo.X1.Create(ondo.SystemListDevices(ondo.SystemListDeviceTypeEnum.All)[1][1],
                                ondo.CameraID.CameraID_Left)
        assert camera.Open() and camera.OpenProtectiveCover()
        manual = ondo.X1_CaptureOptions()
        manual.use_auto_bilateral_filter = False
        manual.bilateral_filter_kernal_size = 3
        manual.bilateral_filter_depth_sigma = 2.0
        manual.bilateral_filter_space_sigma = 1.0
        truncated = ondo.X1_CaptureOptions()
        truncated.truncate_z_min, truncated.truncate_z_max = 1050.0, 1100.0
        normals = ondo.X1_CaptureOptions()
        normals.calc_normal, normals.calc_normal_radius = True, 3
        hdr = ondo.X1_CaptureOptions()
        hdr.hdr_exposure_times = 3
        hdr.calc_normal = True
        found = []
        for opts in (ondo.X1_CaptureOptions(), manual, truncated, normals, hdr):
            if opts is hdr:
                ondo_virtual.set_noise_scale(20)
            assert camera.Capture(opts)
            depth, image = np.array(camera.GetDepthMap()), np.array(camera.GetImage())
            points = camera.GetPointMap()
            found.append([int(np.isfinite(depth).sum()), int(np.unique(image).size)] + [
                hashlib.sha256(result.tobytes()).hexdigest()
                for result in (depth, np.array(camera.GetConfidenceMap()), np.array(points),
                               np.array(points.GetNormalDataPtr()), image)])
        print(json.dumps(found))
    """
    runs = [run_isolated(code, env=env)
            for env in ({}, {"ONDO_VIRTUAL_NO_AVX512": "1"}, {"ONDO_VIRTUAL_NO_AVX2": "1"})]
    for run in runs:
        assert run.returncode == 0, run.stderr
    widest, four, two = (json.loads(run.stdout) for run in runs)
    # Most of the frame measured, and an image with noise in it, in every run.
    assert all(valid > 1_000_000 and levels > 50 for valid, levels, *_ in widest)
    assert widest == four == two
