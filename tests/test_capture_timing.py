"""Stage times of X1 and X2 captures and the reuse of a still world's geometry between captures."""
import numpy as np
import pytest

import ondo_virtual
import PyOndo as ondo
from conftest import options

STAGES = ("render", "measure", "filter", "points", "image")


def capture(camera, opts):
    assert camera.Capture(opts), ondo.GetLastErrorMessage()
    return ondo_virtual.capture_stage_times(camera)


def test_stage_times_add_up_to_the_total(camera):
    times = capture(camera, options())
    assert all(times[stage] >= 0 for stage in STAGES)
    assert times["total"] == pytest.approx(sum(times[stage] for stage in STAGES))
    assert times["measure"] > 0 and times["image"] > 0


def test_an_x2_reports_the_stage_times_of_its_last_3d_capture(sdk):
    camera = ondo.X2.Create(ondo.SystemFindDevice("D2C2211080"))
    assert camera.Open(), ondo.GetLastErrorMessage()
    if camera.GetProtectiveCoverStatus()[0]:
        assert camera.OpenProtectiveCover()
    times = capture(camera, ondo.X2_CaptureOptions())
    assert times["total"] == pytest.approx(sum(times[stage] for stage in STAGES))
    assert times["rendered"] and times["measure"] > 0 and times["filter"] > 0 and times["image"] > 0
    assert camera.Capture2D(ondo.CameraID.CameraID_Left, ondo.X2_CaptureOptions())
    assert ondo_virtual.capture_stage_times(camera) == times
    camera.Close()
    ondo.X2.Destroy(camera)
    with pytest.raises(ValueError):
        ondo_virtual.capture_stage_times(camera)


@pytest.mark.parametrize("between, renders_again", [
    (options(), False),                                  # nothing changed: geometry reused
    (options(roi=ondo.ROI(64, 64, 256, 256)), True),     # another region in between
])
def test_a_still_world_is_rendered_once_per_region(camera, between, renders_again):
    assert capture(camera, options())["rendered"]
    capture(camera, between)
    assert capture(camera, options())["rendered"] is renders_again


def second_frame(first_region):
    """Depth of the second capture after a reset, the first one over `first_region`."""
    ondo_virtual.reset()
    ondo.SystemInit()
    ondo_virtual.set_noise_seed(7)
    _, devices = ondo.SystemListDevices(ondo.SystemListDeviceTypeEnum.All)
    camera = ondo.X1.Create(devices[0], ondo.CameraID.CameraID_Left)
    assert camera.Open()
    capture(camera, options(roi=first_region))
    rendered = capture(camera, options())["rendered"]
    return np.array(camera.GetDepthMap()), rendered


def test_reused_geometry_gives_the_frame_a_fresh_render_gives(sdk):
    reused, rendered = second_frame(ondo.ROI(0, 0, 0, 0))
    assert not rendered
    fresh, rendered = second_frame(ondo.ROI(64, 64, 256, 256))
    assert rendered
    np.testing.assert_array_equal(reused, fresh)  # same seed and frame number, bit for bit


@pytest.mark.parametrize("whole_render_stage", [False, True])
def test_time_ray_casting_leaves_the_results_alone(camera, whole_render_stage):
    capture(camera, options())
    depth = np.array(camera.GetDepthMap())
    assert ondo_virtual.time_ray_casting(camera, whole_render_stage=whole_render_stage) > 0
    np.testing.assert_array_equal(np.array(camera.GetDepthMap()), depth)
    assert not capture(camera, options())["rendered"]


def test_ray_casting_a_changed_world_leaves_the_next_capture_to_render_it(camera):
    capture(camera, options())
    ondo_virtual.move_object("box", np.eye(4))
    ondo_virtual.time_ray_casting(camera)  # renders the new world without its triangulation
    assert capture(camera, options())["rendered"]
    assert not capture(camera, options())["rendered"]


def test_camera_rays_start_at_the_camera_and_reach_the_table(camera):
    rays, projector = ondo_virtual.camera_rays(camera)
    size = camera.GetCameraResolution()[1]
    assert rays.shape == (size.height, size.width, 6) and len(projector) == 3
    origins, directions = rays[..., :3], rays[..., 3:]
    assert np.ptp(origins.reshape(-1, 3), axis=0).max() == 0
    capture(camera, options(use_auto_bilateral_filter=False, use_auto_noise_removal=False))
    depth = np.array(camera.GetDepthMap())
    table = np.isfinite(depth)
    hit_z = origins[..., 2] + depth * directions[..., 2]
    assert np.median(np.abs(hit_z[table])) < 1.0  # most of the view is the table top, z = 0


@pytest.mark.parametrize("control", [ondo_virtual.capture_stage_times, ondo_virtual.time_ray_casting,
                                     ondo_virtual.camera_rays])
def test_controls_refuse_a_destroyed_camera(sdk, control):
    _, devices = ondo.SystemListDevices(ondo.SystemListDeviceTypeEnum.All)
    camera = ondo.X1.Create(devices[0], ondo.CameraID.CameraID_Left)
    ondo.X1.Destroy(camera)
    with pytest.raises(ValueError):
        control(camera)
