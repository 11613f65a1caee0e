"""The sensor model against the truth: triangulation noise from the device's geometry, the
noise scale, shot and read noise in images, mixed pixels at depth edges."""
import json

import numpy as np
import pytest

import ondo_virtual
import PyOndo as ondo
from conftest import options

FOCAL = 1750.0


def edge_band(depth, width=2, jump_mm=5.0):
    """Pixels within `width` pixels of a jump in depth between 4-neighbours."""
    band = np.zeros(depth.shape, bool)
    across = np.abs(np.diff(depth, axis=1)) > jump_mm
    down = np.abs(np.diff(depth, axis=0)) > jump_mm
    band[:, :-1] |= across
    band[:, 1:] |= across
    band[:-1] |= down
    band[1:] |= down
    for _ in range(width):
        grown = band.copy()
        grown[1:] |= band[:-1]
        grown[:-1] |= band[1:]
        grown[:, 1:] |= band[:, :-1]
        grown[:, :-1] |= band[:, 1:]
        band = grown
    return band


def true_depth(camera):
    """Noise-free depth of every pixel of the camera's last capture."""
    return ondo_virtual.truth(camera)["depth"]


def raw(**fields):
    """Options with the default filters off, to see the sensor itself."""
    return options(use_auto_bilateral_filter=False, use_auto_noise_removal=False, **fields)


def overhead_device(serial, height, baseline, phase_noise_px=0.02):
    """A camera looking straight down at the table from `height`, its projector `baseline`
    beside it aimed at the middle of the view. The working range is centred where the light
    at the middle has the strength of the reference: inverse square times Lambert's cosine."""
    to_middle = np.hypot(height, baseline)
    reference = round(to_middle / np.sqrt(height / to_middle))
    return {
        "sn": serial, "workingdist_near_mm": reference - 400, "workingdist_far_mm": reference + 400,
        "support_capture_mode": ["Normal"],
        "cameras": [{"id": "Left", "width": 1280, "height": 1024, "fx": FOCAL, "fy": FOCAL}],
        "projector": {"device_from_projector": {"position": [baseline, 0, 0], "target": [0, 0, height],
                                                "up": [0, -1, 0]},
                      "horizontal_fov_deg": 50.0, "vertical_fov_deg": 42.0, "phase_noise_px": phase_noise_px},
        "world_from_device": {"position": [0, 0, height], "target": [0, 0, 0], "up": [0, 1, 0]},
    }


def open_device(sdk, device):
    ondo_virtual.add_device(json.dumps(device))
    camera = ondo.X1.Create(sdk.SystemFindDevice(device["sn"]), ondo.CameraID.CameraID_Left)
    assert camera.Open(), ondo.GetLastErrorMessage()
    return camera


def middle_table_noise(camera, opts=None):
    """Spread of the depth about a plane fitted to a patch of table in the middle of the
    view, without the rare phase-unwrapping outliers."""
    assert camera.Capture(opts or raw()), ondo.GetLastErrorMessage()
    points = np.asarray(camera.GetPointMap())
    h, w = points.shape[:2]
    patch = points[h // 2 - 40 : h // 2 + 40, w // 2 - 40 : w // 2 + 40].reshape(-1, 3)
    patch = patch[np.isfinite(patch[:, 2])]
    design = np.c_[patch[:, :2], np.ones(len(patch))]
    inliers = np.ones(len(patch), bool)
    for _ in range(2):
        coefficients, *_ = np.linalg.lstsq(design[inliers], patch[inliers, 2], rcond=None)
        residual = patch[:, 2] - design @ coefficients
        inliers = np.abs(residual) < 6 * np.std(residual[inliers]) + 1e-9
    return np.std(residual[inliers])


# ---------------------------------------------------------------------------
# Triangulation noise

GEOMETRIES = [(500.0, 20.0), (500.0, 200.0), (900.0, 20.0), (900.0, 200.0)]  # (height, baseline) mm


def test_depth_noise_follows_triangulation_over_baselines_and_depths(sdk):
    """sigma_z = z^2 sd / (f b) with the baseline the point sees: a projector aimed at the point
    from b beside the camera at depth z meets its ray at sin = b / hypot(z, b), so the
    baseline seen is b z^2 / (z^2 + b^2)."""
    ratios = []
    for index, (height, baseline) in enumerate(GEOMETRIES):
        camera = open_device(sdk, overhead_device(f"TRI-{index}", height, baseline))
        seen = baseline * height**2 / (height**2 + baseline**2)
        expected = ondo_virtual.depth_noise_mm(height, seen, FOCAL)
        ratios.append(middle_table_noise(camera) / expected)
    # The table's contrast is the same in every geometry, so one factor (its contrast
    # against the reference) relates every measured noise to the formula.
    assert np.ptp(ratios) / np.mean(ratios) < 0.03, ratios
    assert 0.8 < np.mean(ratios) < 1.25, ratios  # the table is seen at about the reference contrast


def test_noise_grows_as_the_device_phase_noise(sdk):
    fine = open_device(sdk, overhead_device("FINE", 700.0, 100.0, phase_noise_px=0.02))
    coarse = open_device(sdk, overhead_device("COARSE", 700.0, 100.0, phase_noise_px=0.06))
    assert middle_table_noise(coarse) / middle_table_noise(fine) == pytest.approx(3.0, rel=0.08)


def test_a_camera_close_to_the_projector_measures_coarser(sdk):
    """The built-in Pro D2: its colour camera sits 45 mm from the projector, the left one
    125 mm, with a shorter focal length too."""
    _, devices = ondo.SystemListDevices(ondo.SystemListDeviceTypeEnum.All)
    noise = {}
    for camid in (ondo.CameraID.CameraID_Left, ondo.CameraID.CameraID_Extra):
        camera = ondo.X1.Create(devices[1], camid)
        assert camera.Open() and camera.OpenProtectiveCover()
        rays, projector = ondo_virtual.camera_rays(camera)
        baseline = np.linalg.norm(rays[0, 0, :3] - projector)
        focal = camera.GetIntrinsicParameters()[1][0]
        noise[camid] = middle_table_noise(camera), baseline * focal
        camera.Close()
    (left, left_bf), (extra, extra_bf) = noise.values()
    assert extra / left == pytest.approx(left_bf / extra_bf, rel=0.15)


def test_the_filters_expect_the_model_noise_of_the_device(sdk):
    """The automatic bilateral filter smooths a coarse device as well as a fine one."""
    for serial, phase_noise in (("FINE", 0.02), ("COARSE", 0.06)):
        camera = open_device(sdk, overhead_device(serial, 700.0, 100.0, phase_noise_px=phase_noise))
        before = middle_table_noise(camera)
        after = middle_table_noise(camera, options(use_auto_noise_removal=False))
        assert after < 0.7 * before, (serial, before, after)


# ---------------------------------------------------------------------------
# The noise scale


@pytest.mark.parametrize("scale", [0.5, 2.0])
def test_the_noise_scale_scales_the_depth_noise(camera, scale):
    model = middle_table_noise(camera)
    ondo_virtual.set_noise_scale(scale)
    assert ondo_virtual.noise_scale() == scale
    assert middle_table_noise(camera) == pytest.approx(scale * model, rel=0.08)


def test_noise_scale_zero_gives_noiseless_captures_and_images(camera):
    ondo_virtual.set_noise_scale(0)
    first, second = [], []
    for images in (first, second):
        assert camera.Capture(raw())
        images.append(np.array(camera.GetDepthMap()))
        truth = true_depth(camera)
        assert camera.Capture2D(options())
        images.append(np.array(camera.GetImage()))
    assert np.array_equal(first[0], second[0], equal_nan=True) and np.array_equal(first[1], second[1])
    depth = first[0]
    away = np.isfinite(depth) & ~edge_band(truth)
    # Off the depth edges the depth is the truth itself (no noise, no outliers), but for the
    # glossy sphere's specular bias.
    error = np.abs(depth - truth)[away]
    assert (error < 1e-6).mean() > 0.97 and np.max(error) < 2.5


@pytest.mark.parametrize("scale", [-1.0, float("nan"), 101.0])
def test_a_noise_scale_out_of_range_is_refused(scale):
    with pytest.raises(ValueError, match="noise scale"):
        ondo_virtual.set_noise_scale(scale)
    assert ondo_virtual.noise_scale() == 1.0


def test_reset_restores_the_noise_model():
    ondo_virtual.set_noise_scale(0.0)
    ondo_virtual.reset()
    assert ondo_virtual.noise_scale() == 1.0


# ---------------------------------------------------------------------------
# Image noise


def image_noise_by_level(camera, opts, bins):
    """Variance of the image noise against the mean level, from two images of a still scene."""
    assert camera.Capture2D(opts)
    a = np.array(camera.GetImage(), dtype=float)
    assert camera.Capture2D(opts)
    b = np.array(camera.GetImage(), dtype=float)
    level, difference = ((a + b) / 2).ravel(), (a - b).ravel()
    variances = []
    for low, high in bins:
        inside = (level >= low) & (level < high)
        assert inside.sum() > 2000, (low, high)
        variances.append(np.var(difference[inside]) / 2)
    return np.array(variances)


LEVELS = [(10, 30), (50, 80), (110, 150), (180, 230)]


def test_image_noise_grows_with_the_signal(camera):
    """Shot noise: the variance grows linearly with the level, over a floor of read noise."""
    variance = image_noise_by_level(camera, options(exposure_time_2d=20), LEVELS)
    assert np.all(np.diff(variance) > 0), variance
    middles = np.array([np.mean(b) for b in LEVELS])
    slope, floor = np.polyfit(middles, variance, 1)
    assert slope > 0 and floor > 0
    assert np.max(np.abs(np.polyval([slope, floor], middles) - variance) / variance) < 0.15, variance
    assert variance[-1] > 4 * variance[0]


def test_gain_amplifies_the_noise_of_the_same_level(camera):
    """At the same image level, 6 dB more gain means half the light and twice the shot
    noise variance."""
    bins = [(60, 100)]
    plain = image_noise_by_level(camera, options(exposure_time_2d=20, gain_2d=0.0), bins)
    gained = image_noise_by_level(camera, options(exposure_time_2d=10, gain_2d=6.0206), bins)
    assert gained[0] / plain[0] == pytest.approx(2.0, rel=0.2)


# ---------------------------------------------------------------------------
# Mixed pixels at depth edges


@pytest.fixture
def noiseless_edges(camera):
    """The camera with the noise off, the truth of its pixels and where depth edges lie."""
    ondo_virtual.set_noise_scale(0)
    assert camera.Capture(raw())
    truth = true_depth(camera)
    return camera, truth, edge_band(truth, width=2)


def wrong_points(camera, truth, opts):
    """Measured pixels more than 1.5 mm off the truth (the sphere's specular bias stays below)."""
    assert camera.Capture(opts)
    depth = np.array(camera.GetDepthMap())
    return depth, np.isfinite(depth) & (np.abs(depth - truth) > 1.5)


def test_mixed_pixels_lie_between_the_surfaces_at_depth_edges(noiseless_edges):
    camera, truth, band = noiseless_edges
    depth, wrong = wrong_points(camera, truth, raw())
    assert wrong[band].mean() > 0.03 and wrong[~band].sum() == 0
    # A mixed pixel's depth lies between the surfaces its footprint spans.
    neighbourhood = np.stack([np.roll(truth, (dv, du), axis=(0, 1)) for dv in (-1, 0, 1) for du in (-1, 0, 1)])
    low, high = np.nanmin(neighbourhood, axis=0), np.nanmax(neighbourhood, axis=0)
    assert np.all((depth[wrong] > low[wrong]) & (depth[wrong] < high[wrong]))
    # Some are lost: where the two surfaces' fringes nearly cancel.
    lit_table_elsewhere = np.isfinite(depth[~band]).mean()
    assert np.isfinite(depth[band]).mean() < lit_table_elsewhere


@pytest.mark.parametrize("filter_range", [1, 3])
def test_the_edge_filter_removes_the_mixed_pixels(noiseless_edges, filter_range):
    camera, truth, band = noiseless_edges
    _, wrong_before = wrong_points(camera, truth, raw())
    depth, wrong_after = wrong_points(camera, truth, raw(filter_range=filter_range))
    assert wrong_before.sum() > 500 and wrong_after.sum() == 0
    assert not np.isfinite(depth[wrong_before]).any()


def edge_filtered(depth, filter_range):
    """The edge filter by its definition: a pixel goes when, within `filter_range` in both
    directions, a pixel lacks depth or jumps from one of its four neighbours by more than
    2 mm + 0.5 % of its depth."""
    h, w = depth.shape
    padded = np.pad(depth, 1, mode="edge")  # a pixel outside the border is its own neighbour
    edge = np.isnan(depth)
    for dv, du in ((-1, 0), (1, 0), (0, -1), (0, 1)):
        neighbour = padded[1 + dv:1 + dv + h, 1 + du:1 + du + w]
        with np.errstate(invalid="ignore"):
            edge |= np.isnan(neighbour) | (np.abs(neighbour - depth) > 2 + 0.005 * depth)
    near = np.pad(edge, filter_range)
    gone = np.zeros_like(edge)
    for dv in range(2 * filter_range + 1):
        for du in range(2 * filter_range + 1):
            gone |= near[dv:dv + h, du:du + w]
    return np.where(gone, np.nan, depth)


@pytest.mark.parametrize("roi", [None, ondo.ROI(1024, 720, 64, 64)], ids=["whole sensor", "small region"])
@pytest.mark.parametrize("filter_range", [1, 4])
def test_the_edge_filter_drops_exactly_the_pixels_near_an_edge(noiseless_edges, filter_range, roi):
    camera = noiseless_edges[0]
    region = {} if roi is None else {"roi": roi}
    assert camera.Capture(raw(**region))
    before = np.array(camera.GetDepthMap())
    assert camera.Capture(raw(filter_range=filter_range, **region))
    after = np.array(camera.GetDepthMap())
    assert np.isfinite(before).sum() > np.isfinite(after).sum() > 0
    np.testing.assert_array_equal(after, edge_filtered(before, filter_range))


def test_mixed_pixels_stay_put_from_capture_to_capture(noiseless_edges):
    """Where an edge crosses a pixel is geometry, not noise."""
    camera, truth, _ = noiseless_edges
    first, _ = wrong_points(camera, truth, raw())
    again, _ = wrong_points(camera, truth, raw())
    assert np.array_equal(first, again, equal_nan=True)


# ---------------------------------------------------------------------------
# Downsampling


def project(points, camera):
    """Pixel coordinates of camera-frame points through the intrinsics and distortion the
    camera reports."""
    _, matrix, (k1, k2, p1, p2, k3) = camera.GetIntrinsicParameters()
    fx, _, cx, _, fy, cy = matrix[:6]
    x, y = points[:, 0] / points[:, 2], points[:, 1] / points[:, 2]
    r2 = x * x + y * y
    radial = 1 + r2 * (k1 + r2 * (k2 + r2 * k3))
    xd = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x)
    yd = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y
    return np.c_[fx * xd + cx, fy * yd + cy]


@pytest.mark.parametrize("distance", [1.5, 3.0, 8.0])
def test_downsampled_points_stay_at_their_pixels_with_consistent_maps(camera, distance):
    assert camera.Capture(options(downsample_distance=distance, calc_normal=True))
    point_map = camera.GetPointMap()
    points, normals = np.array(point_map), np.array(point_map.GetNormalDataPtr())
    depth, confidence = np.array(camera.GetDepthMap()), np.array(camera.GetConfidenceMap())
    kept = np.isfinite(points[..., 2])
    pitch = 700.0 / camera.GetIntrinsicParameters()[1][0]  # mm between pixels on the table
    assert kept.mean() == pytest.approx((pitch / distance) ** 2, rel=0.3)
    assert np.array_equal(np.isfinite(depth), kept) and np.array_equal(confidence > 0, kept)
    assert np.array_equal(depth[kept], points[..., 2][kept])
    has_normal = np.isfinite(normals[..., 2])
    assert not (has_normal & ~kept).any() and has_normal[kept].mean() > 0.95
    assert np.allclose(np.linalg.norm(normals[has_normal], axis=1), 1.0)
    rows, cols = np.nonzero(kept)
    assert np.max(np.abs(project(points[kept], camera) - np.c_[cols, rows])) < 0.5 + 1e-4


def test_downsampled_points_lie_on_the_measured_surfaces(camera):
    """Across depth edges and creases (the board's rim on the table) the cells average one
    surface only: each kept point lies on the scene where its pixel looks, within the noise
    and the sphere's specular bias."""
    assert camera.Capture(options(downsample_distance=3.0))
    points = np.array(camera.GetPointMap())
    truth = ondo_virtual.truth(camera)
    kept = np.isfinite(points[..., 2])
    offset = points[kept] - truth["points"][kept]
    off = np.abs(np.einsum("ij,ij->i", offset, truth["normals"][kept]))  # mm from the surface's plane
    assert kept.sum() > 10000
    assert np.percentile(off, 99) < 0.5 and np.max(off) < 1.5


# ---------------------------------------------------------------------------
# The sphere's specular bias


def sphere_pixels(camera, opts):
    """Measured points of the sphere away from its rim, with their truth."""
    assert camera.Capture(opts), ondo.GetLastErrorMessage()
    points = np.array(camera.GetPointMap())
    truth = ondo_virtual.truth(camera)
    on_sphere = truth["object_index"] == truth["objects"].index("sphere")
    inside = on_sphere & ~edge_band(truth["depth"], width=3) & np.isfinite(points[..., 2])
    return points[inside], truth["points"][inside]


def fit_sphere(points):
    """Least squares: |p|^2 = 2 c.p + (r^2 - |c|^2), linear in c and the constant."""
    solution, *_ = np.linalg.lstsq(np.c_[2 * points, np.ones(len(points))], (points**2).sum(axis=1), rcond=None)
    centre = solution[:3]
    return centre, np.sqrt(solution[3] + centre @ centre)


def open_left(sdk, index):
    _, devices = ondo.SystemListDevices(ondo.SystemListDeviceTypeEnum.All)
    camera = ondo.X1.Create(devices[index], ondo.CameraID.CameraID_Left)
    assert camera.Open()
    if camera.GetProtectiveCoverStatus()[0]:
        assert camera.OpenProtectiveCover()
    return camera


@pytest.mark.parametrize("device", [0, 1], ids=["Mini M1", "Pro D2"])
def test_the_sphere_reads_deep_where_it_mirrors_the_projector(sdk, device):
    """A glossy return decodes a little deep: up to 2.5 mm for a purely specular one, a fifth
    of that in the mode against inter-reflection. The reflection filter takes those points."""
    camera = open_left(sdk, device)
    ondo_virtual.set_noise_scale(0)
    measured, truth = sphere_pixels(camera, raw())
    bias = measured[:, 2] - truth[:, 2]
    assert bias.min() > -1e-9 and 0.3 < bias.max() < 2.5
    assert (bias > 0.05).mean() < 0.5  # a highlight, not the whole sphere
    anti = raw(capture_mode=ondo.CaptureMode.CaptureMode_AntiInterReflection)
    if device == 1:  # the Mini M1 has no such mode
        anti_measured, anti_truth = sphere_pixels(camera, anti)
        assert np.array_equal(anti_truth, truth)
        assert np.allclose(anti_measured[:, 2] - anti_truth[:, 2], 0.2 * bias, atol=1e-9)
    filtered, filtered_truth = sphere_pixels(camera, raw(reflection_filter_threshold=80))
    assert np.max(filtered[:, 2] - filtered_truth[:, 2]) <= 0.2 * 2.5 + 1e-9


@pytest.mark.parametrize("device", [0, 1], ids=["Mini M1", "Pro D2"])
def test_the_sphere_fit_is_off_by_its_specular_bias_and_no_more(sdk, device):
    """The fitted radius comes out too large by what the bias does to the fit (measured on
    the noiseless capture against its truth); the noise adds nothing systematic."""
    camera = open_left(sdk, device)
    ondo_virtual.set_noise_scale(0)
    noiseless, truth = sphere_pixels(camera, options())
    true_centre, true_radius = fit_sphere(truth)
    assert true_radius == pytest.approx(ondo_virtual.scene_ground_truth()["sphere"]["radius"], abs=1e-6)
    biased_centre, biased_radius = fit_sphere(noiseless)
    excess = biased_radius - true_radius
    assert 0.05 < excess < 0.4
    ondo_virtual.set_noise_scale(1)
    centre, radius = fit_sphere(sphere_pixels(camera, options())[0])
    assert radius - true_radius == pytest.approx(excess, abs=0.03)
    assert np.linalg.norm(centre - biased_centre) < 0.05
