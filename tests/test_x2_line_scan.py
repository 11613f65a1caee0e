"""Fixed line scans of the X2 camera over the scene's conveyor, and the device clock that
moves the conveyor, stamps the captures and paces the scans."""
import json
import re
import threading
import time

import numpy as np
import pytest

import ondo_virtual
import PyOndo as P
from PyOndo import X1, X2

COLOUR_GIGE = "D2C2211080"  # the stereo device
MONO_USB = "M1A2304017"
SOFTWARE, HARDWARE, FIXED_RATE = (P.TriggerMode.TriggerMode_SoftWare, P.TriggerMode.TriggerMode_HardWare,
                                  P.TriggerMode.TriggerMode_FixedRate)
ERROR_INVALID_HANDLE, ERROR_INVALID_ARGUMENT, ERROR_WRONG_STATE, ERROR_BUSY, ERROR_DEVICE = 3, 4, 5, 6, 9
BOX = {"size": [110, 80, 50], "x": -95.0}  # on the belt, ahead of the laser's plane (x = 0)
BELT_MM_S = 250.0
ENCODER_TICK_MM = 0.05
DEADLINE_S = 120


def conveyor_scene(speed=BELT_MM_S, box_x=BOX["x"]):
    length, width, height = BOX["size"]
    return json.dumps({
        "objects": [
            {"name": "table", "type": "plane", "size": [1200, 1200], "material": {"grey": 0.45}},
            {"name": "box", "type": "box", "size": [length, width, height],
             "pose": {"position": [box_x, 0, height / 2]}, "material": {"grey": 0.5}}],
        "conveyor": {"direction": [1, 0, 0], "speed": speed, "objects": ["box"]}})


@pytest.fixture
def x2(sdk):
    camera = X2.Create(P.SystemFindDevice(COLOUR_GIGE))
    assert camera.Open(), P.GetLastErrorMessage()
    assert camera.OpenProtectiveCover(), P.GetLastErrorMessage()
    yield camera
    camera.Close()
    X2.Destroy(camera)


@pytest.fixture
def fast_clock():
    """A second of device time in a millisecond of waiting."""
    ondo_virtual.set_clock_rate(1000)


def options(**fields):
    opts = P.X2_CaptureOptions()
    for name, value in fields.items():
        setattr(opts, name, value)
    return opts


def device_time(x2):
    status, now = x2.GetTimestamp()
    assert status
    return now


def wait_for_device_time(x2, until_us):
    deadline = time.monotonic() + DEADLINE_S
    while device_time(x2) < until_us:
        assert time.monotonic() < deadline, "the device clock stood still"
        time.sleep(0.001)


def scan(x2, opts, scene=None):
    """A whole scan, with the scene loaded as it starts: stopped once the device clock, a
    second in a millisecond, has passed its scan time."""
    ondo_virtual.set_clock_rate(0)  # the belt stands still until the scan has begun
    if scene:
        ondo_virtual.load_scene(scene)
    assert x2.StartFixedLineScan(opts), P.GetLastErrorMessage()
    start = device_time(x2)
    ondo_virtual.set_clock_rate(1000)
    wait_for_device_time(x2, start + opts.line_scanner_scan_time_ms * 1000)
    assert x2.StopFixedLineScan(), P.GetLastErrorMessage()
    point_map = x2.GetFixedLineScanPointMap()
    assert point_map.IsValid(), P.GetLastErrorMessage()
    return point_map, np.array(point_map)


def last_error():
    return P.GetLastError(), P.GetLastErrorMessage()


def fit_plane(points):
    """Unit normal and offset of the least-squares plane."""
    centre = points.mean(axis=0)
    normal = np.linalg.svd(points - centre, full_matrices=False)[2][2]
    return normal, normal @ centre


def sample_spacing(points, apart=200):
    """Median distance between neighbouring samples of the profiles (on the table), from
    samples far enough apart that the noise does not count."""
    middle = points.shape[1] // 2
    steps = np.linalg.norm(points[:, middle + apart // 2] - points[:, middle - apart // 2], axis=1) / apart
    return np.nanmedian(steps)


# Profiles per second for each way of triggering, from the belt's speed and the spacing of a
# profile's samples (what auto_set_fixed_rate matches).
TRIGGERS = {
    "software": (dict(trigger_mode=SOFTWARE), lambda spacing: 1000.0),
    "software, a shorter scan": (dict(trigger_mode=SOFTWARE, line_scanner_scan_time_ms=700), lambda spacing: 1000.0),
    "encoder every 8 ticks": (dict(trigger_mode=HARDWARE), lambda spacing: BELT_MM_S / (8 * ENCODER_TICK_MM)),
    "encoder every 20 ticks": (dict(trigger_mode=HARDWARE, encoder_trigger_interval=20),
                               lambda spacing: BELT_MM_S / (20 * ENCODER_TICK_MM)),
    "fixed rate": (dict(trigger_mode=FIXED_RATE, auto_set_fixed_rate=False, fixed_rate=0.4), lambda spacing: 400.0),
    "fixed rate matched to the belt": (dict(trigger_mode=FIXED_RATE), lambda spacing: BELT_MM_S / spacing),
}


@pytest.mark.parametrize("fields, rate", TRIGGERS.values(), ids=TRIGGERS.keys())
def test_a_scan_of_a_box_on_the_conveyor_gives_its_size_and_a_profile_per_trigger(sdk, x2, fields, rate):
    opts = options(**fields)
    point_map, points = scan(x2, opts, conveyor_scene())
    rows, width = points.shape[:2]
    assert (point_map.GetSize().width, point_map.GetSize().height) == (width, rows)
    assert width == x2.GetCameraResolution()[1].height  # a sample per row of the left camera

    # Until the box reaches the laser (its front at x = -40 mm, 0.16 s in) every profile is of the table.
    table = points[: int(rows * 0.1)]
    spacing = sample_spacing(table)
    expected = opts.line_scanner_scan_time_ms / 1000 * rate(spacing)
    assert abs(rows - expected) <= 1

    normal, offset = fit_plane(table[np.isfinite(table[..., 2])])
    valid = points[np.isfinite(points[..., 2])]
    above = np.abs(valid @ normal - offset)
    top = valid[above > 25]
    length, width_mm, height = BOX["size"]
    assert np.median(above[above > 25]) == pytest.approx(height, abs=0.3)
    # Rows are moved back by the belt's travel, so the box stands whole as at the start of the
    # scan: its top is as long along the belt as it is, and as wide across.
    top_rows = np.flatnonzero((np.abs(points.reshape(-1, 3) @ normal - offset) > 25).reshape(rows, width).any(axis=1))
    row_step = BELT_MM_S / rate(spacing)
    centre_column = int(np.median(np.nonzero(np.abs(points[top_rows[len(top_rows) // 2]] @ normal - offset) > 25)))
    ends = points[[top_rows[0], top_rows[-1]], centre_column]
    assert np.linalg.norm(ends[1] - ends[0]) == pytest.approx(length, abs=row_step + 0.5)
    across = np.linalg.svd(top - top.mean(axis=0), full_matrices=False)[2][:2]  # the top's two axes
    extents = sorted(np.ptp(top @ across.T, axis=0))
    assert extents == pytest.approx([width_mm, length], abs=row_step + 1.0)


def test_the_scanned_box_stands_where_a_capture_sees_it_as_the_scan_begins(sdk, x2):
    # Rows moved the wrong way along the belt would mirror the box about the laser's
    # plane (x = 0), 190 mm from where it stood: its size alone does not show that.
    ondo_virtual.set_clock_rate(0)
    ondo_virtual.load_scene(conveyor_scene())
    assert x2.Capture(options()), P.GetLastErrorMessage()
    still = np.array(x2.GetPointMap())
    _, scanned = scan(x2, options(), conveyor_scene())
    table = scanned[: len(scanned) // 10]
    normal, offset = fit_plane(table[np.isfinite(table[..., 2])])

    def top_centre(points):
        valid = points[np.isfinite(points[..., 2])]
        return valid[np.abs(valid @ normal - offset) > BOX["size"][2] - 5].mean(axis=0)

    assert np.linalg.norm(top_centre(scanned) - top_centre(still)) < 3.0


def test_the_point_map_is_stamped_with_the_device_clock_at_the_first_trigger(sdk, x2):
    ondo_virtual.set_clock_rate(0)
    ondo_virtual.set_device_clock(COLOUR_GIGE, 5_000_000)
    point_map, _ = scan(x2, options(line_scanner_scan_time_ms=20), conveyor_scene())
    assert point_map.GetTimestamp() == 5_000_000  # the clock stood still until the scan began
    ondo_virtual.set_clock_rate(0)
    ondo_virtual.set_device_clock(COLOUR_GIGE, 9_000_000)
    assert x2.StartFixedLineScan(options(line_scanner_scan_time_ms=20))
    assert x2.StopFixedLineScan()
    assert x2.GetFixedLineScanPointMap().GetTimestamp() == 9_000_000


def static_scene_scan(x2, box_x=0, **fields):
    """Profiles of the box standing still (under the laser unless told)."""
    return scan(x2, options(line_scanner_scan_time_ms=20, **fields), conveyor_scene(speed=0, box_x=box_x))[1]


def depths(points):
    return points[..., 2][np.isfinite(points[..., 2])]


TABLE_DEPTH = 1100  # the box's top (50 mm up) lies nearer the camera than this, the table further
OPTION_EFFECTS = {
    "too short an exposure sees nothing": (dict(line_scanner_exposure_time_us=10), lambda d, c: c.size == 0),
    "a longer exposure sees the dark as well": (dict(line_scanner_exposure_time_us=900),
                                                lambda d, c: c.size >= d.size),
    "no line is that bright": (dict(line_scanner_brightness_threshold=255), lambda d, c: c.size == 0),
    "full confidence is never reached": (dict(line_scanner_confidence=1.0), lambda d, c: c.size == 0),
    "no confidence needed keeps what the default keeps": (dict(line_scanner_confidence=0.0),
                                                          lambda d, c: c.size >= d.size),
    "a nearest distance drops the table": (dict(line_scanner_min_distance=TABLE_DEPTH),
                                           lambda d, c: 0 < c.size < d.size and c.min() >= TABLE_DEPTH),
    "a furthest distance keeps only the box": (dict(line_scanner_max_distance=TABLE_DEPTH),
                                               lambda d, c: 0 < c.size < d.size and c.max() <= TABLE_DEPTH),
}


@pytest.mark.parametrize("fields, holds", OPTION_EFFECTS.values(), ids=OPTION_EFFECTS.keys())
def test_line_scanner_options_act_as_their_names_say(sdk, x2, fields, holds):
    default = depths(static_scene_scan(x2))
    assert default.size > 0 and default.min() < TABLE_DEPTH < default.max()
    changed = depths(static_scene_scan(x2, **fields))
    assert holds(default, changed)


def test_the_laser_position_moves_the_line_symmetrically_about_the_middle(sdk, x2):
    def line_centre(position):
        points = static_scene_scan(x2, box_x=500, line_scanner_laser_position=position)  # the table alone
        return np.nanmean(points.reshape(-1, 3), axis=0)

    middle, right, left = line_centre(32768), line_centre(32768 + 8000), line_centre(32768 - 8000)
    assert np.linalg.norm(right - middle) > 50
    assert right - middle == pytest.approx(middle - left, abs=2.0)


REFUSED = {
    "scan time": (dict(line_scanner_scan_time_ms=0), "line_scanner_scan_time_ms 0 is outside 1..60000 ms"),
    "exposure": (dict(line_scanner_exposure_time_us=5), "line_scanner_exposure_time_us 5 is outside 10..10000 us"),
    "exposure longer than a trigger's period": (
        dict(line_scanner_exposure_time_us=1500), "line_scanner_exposure_time_us 1500 is longer than the 1000 us between triggers"),
    "distances the wrong way round": (
        dict(line_scanner_min_distance=900, line_scanner_max_distance=800),
        "line_scanner_max_distance 800 must be above line_scanner_min_distance 900 (or 0 for no limit)"),
    "confidence": (dict(line_scanner_confidence=1.5), "line_scanner_confidence 1.5 is outside 0..1"),
    "brightness": (dict(line_scanner_brightness_threshold=-1), "line_scanner_brightness_threshold -1 is outside 0..255"),
    "encoder interval": (dict(encoder_trigger_interval=0), "encoder_trigger_interval 0 is outside 1..65535 ticks"),
    "rate": (dict(fixed_rate=float("nan")), "fixed_rate nan is outside 0.001..20 kHz"),
    "too many profiles": (
        dict(line_scanner_scan_time_ms=60000, trigger_mode=FIXED_RATE, auto_set_fixed_rate=False, fixed_rate=1.0),
        "the scan would take 60000 profiles, more than the 20000 a scan holds: shorten line_scanner_scan_time_ms"
        " or lower the trigger rate"),
    "output camera": (dict(transform_to_camera=P.CameraID(8)), f"transform_to_camera 8 names no camera of device {COLOUR_GIGE}"),
}


@pytest.mark.parametrize("fields, message", REFUSED.values(), ids=REFUSED.keys())
def test_a_scan_the_device_cannot_make_is_refused_with_the_option_named(sdk, x2, fields, message):
    assert x2.StartFixedLineScan(options(**fields)) is False
    assert last_error() == (ERROR_INVALID_ARGUMENT, message)
    assert x2.StopFixedLineScan() is False  # nothing started


def test_a_closed_cover_blocks_the_laser(sdk):
    camera = X2.Create(P.SystemFindDevice(COLOUR_GIGE))
    assert camera.Open()
    assert camera.StartFixedLineScan() is False
    assert last_error() == (ERROR_WRONG_STATE,
                            f"the protective cover of {COLOUR_GIGE} is closed and blocks the view; open it first")
    camera.Close()


def test_an_encoder_on_a_still_belt_never_triggers(sdk, x2):
    point_map, _ = scan(x2, options(trigger_mode=HARDWARE, line_scanner_scan_time_ms=50), conveyor_scene(speed=0))
    width = point_map.GetSize().width
    assert point_map.GetSize().height == 0 and width > 0
    # No profile yet: the points of none, not a view without dimensions.
    assert np.asarray(point_map)[..., 2].shape == (0, width)
    assert memoryview(point_map).format == "d"


# A scan that goes on for the whole test: a minute of a real-time clock.
LONG = dict(line_scanner_scan_time_ms=60000, trigger_mode=FIXED_RATE, auto_set_fixed_rate=False, fixed_rate=0.1)


def test_getting_before_a_start_and_stopping_twice_fail_with_the_reason(sdk, x2):
    point_map = x2.GetFixedLineScanPointMap()
    assert not point_map.IsValid()
    assert last_error() == (ERROR_WRONG_STATE, "no fixed line scan was started on this camera since it was opened")
    assert x2.GetFixedLineScanPointMap(P.PointMap()) is False
    assert x2.StopFixedLineScan() is False
    assert last_error() == (ERROR_WRONG_STATE, "no fixed line scan to stop: none was started since the last stop")
    assert x2.StartFixedLineScan(options(**LONG))
    assert x2.StopFixedLineScan()
    assert x2.StopFixedLineScan() is False and P.GetLastError() == ERROR_WRONG_STATE
    assert x2.GetFixedLineScanPointMap().IsValid()  # the stopped scan's profiles stay


def test_starting_twice_is_refused_while_the_scan_runs_and_allowed_once_it_has_run_its_time(sdk, x2):
    # The long scan at the real clock rate: under a fast clock its profiles would all fall
    # due before a slow (sanitized) build reached the stop, which takes every one due.
    assert x2.StartFixedLineScan(options(**LONG))
    assert x2.StartFixedLineScan(options(**LONG)) is False
    assert last_error() == (ERROR_BUSY, "a fixed line scan is already running on this camera; stop it first")
    assert x2.StopFixedLineScan()
    ondo_virtual.set_clock_rate(1000)  # a second of device time in a millisecond
    short = options(line_scanner_scan_time_ms=10)
    assert x2.StartFixedLineScan(short)
    wait_for_device_time(x2, device_time(x2) + 10_000)
    deadline = time.monotonic() + DEADLINE_S
    while x2.GetFixedLineScanPointMap().GetSize().height < 10:  # the scan takes its last profile
        assert time.monotonic() < deadline
        time.sleep(0.001)  # a loop without a pause takes the core the scan's thread needs
    assert x2.StartFixedLineScan(short), P.GetLastErrorMessage()  # not stopped, but over
    assert x2.StopFixedLineScan()


def profiles_so_far(x2):
    # Each read is a new map of its own: destroyed at once, so a busy loop of reads
    # does not pile up gigabytes of snapshots.
    snapshot = x2.GetFixedLineScanPointMap()
    height = snapshot.GetSize().height
    P.PointMapDestroy(snapshot)
    return height


def test_a_scan_whose_last_profile_shows_is_over(sdk, x2, fast_clock):
    # The end of the scan is published with its last profile: a restart at once never
    # finds it still running (it did, a few times in a hundred, when the two were apart).
    short = options(line_scanner_scan_time_ms=10)
    for _ in range(100):
        assert x2.StartFixedLineScan(short), P.GetLastErrorMessage()
        deadline = time.monotonic() + DEADLINE_S
        while profiles_so_far(x2) < 10:
            assert time.monotonic() < deadline
        assert x2.StartFixedLineScan(short), P.GetLastErrorMessage()
        assert x2.StopFixedLineScan()


ENDINGS = {
    "close": lambda x2: x2.Close(),
    "destroy": lambda x2: X2.Destroy(x2),
    "unplug": lambda x2: ondo_virtual.set_unplugged(COLOUR_GIGE),
    "shutdown": lambda x2: P.SystemShutdown(),
    "reset": lambda x2: ondo_virtual.reset(),
}


@pytest.mark.parametrize("ending", ENDINGS.values(), ids=ENDINGS.keys())
def test_ending_the_camera_during_a_scan_ends_the_scan(sdk, ending):
    x2 = X2.Create(P.SystemFindDevice(COLOUR_GIGE))
    assert x2.Open() and x2.OpenProtectiveCover()
    assert x2.StartFixedLineScan(options(**LONG))
    ending(x2)
    assert not x2.GetFixedLineScanPointMap().IsValid()
    assert x2.StopFixedLineScan() is False
    if x2.IsValid():  # closed: opened again, the scan is gone and a new one may start
        assert x2.Open()
        assert not x2.GetFixedLineScanPointMap().IsValid()
        assert last_error() == (ERROR_WRONG_STATE, "no fixed line scan was started on this camera since it was opened")
        assert x2.StartFixedLineScan(options(**LONG)), P.GetLastErrorMessage()
        assert x2.StopFixedLineScan()
    X2.Destroy(x2)


def test_an_unplugged_device_fails_the_getter_with_a_device_error(sdk, x2):
    assert x2.StartFixedLineScan(options(**LONG))
    ondo_virtual.set_unplugged(COLOUR_GIGE)
    assert not x2.GetFixedLineScanPointMap().IsValid()
    assert P.GetLastError() == ERROR_DEVICE


def test_each_get_returns_a_new_map_and_a_given_map_is_filled_in_place_when_its_size_fits(sdk, x2):
    first, points = scan(x2, options(line_scanner_scan_time_ms=100), conveyor_scene())
    second = x2.GetFixedLineScanPointMap()
    assert np.array_equal(np.asarray(second), points, equal_nan=True)
    P.PointMap.Destroy(second)
    assert first.IsValid()  # each is the program's own

    given = P.PointMap()
    assert x2.GetFixedLineScanPointMap(given) and given.IsValid()
    view = np.asarray(given)
    view[:] = 0
    assert x2.GetFixedLineScanPointMap(given)
    assert np.array_equal(view, points, equal_nan=True)  # the same buffer, written again

    kept = ondo_virtual.same_handle(given)
    scan(x2, options(line_scanner_scan_time_ms=50))
    assert x2.GetFixedLineScanPointMap(given)
    assert given.GetSize().height == 50
    assert kept.IsValid() and np.array_equal(np.asarray(kept), points, equal_nan=True)  # left as it was


def test_a_line_scan_runs_while_other_python_threads_work(sdk, x2):
    ondo_virtual.load_scene(conveyor_scene())
    assert x2.StartFixedLineScan(options(**LONG))  # 100 profiles a second of real time
    snapshots, work = [], [0]
    stop = threading.Event()

    def poll():
        try:  # a failure here must end the counter too, or the joins below never return
            given = P.PointMap()
            deadline = time.monotonic() + DEADLINE_S
            while len(snapshots) < 4 and time.monotonic() < deadline:
                assert x2.GetFixedLineScanPointMap(given), P.GetLastErrorMessage()
                rows = given.GetSize().height  # 0 before the first profile: an empty view
                if rows and (not snapshots or rows != len(snapshots[-1])):
                    snapshots.append(np.array(given))
        finally:
            stop.set()

    def count():
        while not stop.is_set():
            work[0] += 1

    threads = [threading.Thread(target=poll), threading.Thread(target=count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert x2.StopFixedLineScan()
    final = np.array(x2.GetFixedLineScanPointMap())
    rows = [len(s) for s in snapshots]
    assert len(rows) == 4 and rows == sorted(rows) and work[0] > 0
    for snapshot in snapshots:  # a profile once taken never changes
        assert np.array_equal(snapshot, final[: len(snapshot)], equal_nan=True)


# --- The device clock --------------------------------------------------------------------


@pytest.mark.parametrize("rate, text", [(-1, "-1"), (float("nan"), "nan"), (1e7, "1e+07")])
def test_a_clock_rate_outside_its_range_is_refused(rate, text):
    with pytest.raises(ValueError, match=f"^{re.escape(f'clock rate {text} is outside 0..1e6')}$"):
        ondo_virtual.set_clock_rate(rate)


@pytest.mark.parametrize("rate", [0, 1e-3, 1e6])
def test_a_clock_rate_within_its_range_is_taken(rate):
    assert ondo_virtual.set_clock_rate(rate) is None  # a refusal raises ValueError


def test_a_clock_at_rate_0_stands_still_and_goes_on_from_there(sdk, x2):
    ondo_virtual.set_clock_rate(0)
    still = device_time(x2)
    time.sleep(0.01)
    assert device_time(x2) == still
    ondo_virtual.set_clock_rate(1)
    time.sleep(0.01)
    assert still + 10_000 <= device_time(x2) < still + 3_600_000_000


def test_a_faster_clock_runs_on_from_where_it_stands(sdk, x2):
    before = device_time(x2)
    ondo_virtual.set_clock_rate(1000)
    after_change = device_time(x2)
    time.sleep(0.01)
    later = device_time(x2)
    assert before <= after_change < before + 1_000_000  # no jump at the change
    assert later - after_change >= 10_000 * 1000


def test_captures_truth_and_conveyor_agree_on_the_device_clock(sdk):
    ondo_virtual.load_scene(conveyor_scene(box_x=0))
    ondo_virtual.set_device_clock(MONO_USB, 7_000_000)
    ondo_virtual.set_clock_rate(100)
    camera = X1.Create(P.SystemFindDevice(MONO_USB), P.CameraID.CameraID_Left)
    assert camera.Open()
    stamps, box_x = [], []
    for _ in range(2):
        assert camera.Capture(), P.GetLastErrorMessage()
        truth = ondo_virtual.truth(camera)
        stamps.append(camera.GetPointMap().GetTimestamp())
        assert truth["time_us"] == stamps[-1]
        box_x.append(np.asarray(truth["poses"][truth["objects"].index("box")])[0, 3])
    assert 7_000_000 <= stamps[0] < stamps[1] < 7_000_000 + 3_600_000_000
    assert box_x[1] - box_x[0] == pytest.approx(BELT_MM_S * (stamps[1] - stamps[0]) * 1e-6, abs=1e-6)
    camera.Close()
    X1.Destroy(camera)
