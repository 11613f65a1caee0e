"""Circle-marker detection: PyOndo beside OpenCV on the same captures, in time and centre
error against the scene's truth, on the default board and on hard views.

    OMP_NUM_THREADS=2 taskset -c 2,3 python benchmarks/bench_markers.py [repeats]

First the M1's built-in board (1280 x 1024) without and with the sensor noise. Then a
board of 12 coded and 12 concentric markers in hard cases at default noise: a bar held
above half of it, the image cut through markers, the shortest and a saturating exposure,
tilts of 30, 50 and 65 degrees (65 also about the board's other axis, facing away from
the light), and the near and far ends of each device's working range. Each row gives the
markers found (coded ones with their wrong codes), the median and maximum centre error
in pixels from where the scene's centres project and the time, for PyOndo's two
detectors and for OpenCV's contour route (Otsu or adaptive threshold, contour tree,
fitEllipse of each marker's outer contour) and its blob detector, which find concentric
markers only. A detection further than 2 px from every marker counts as false. Times are
the best of `repeats` (default 5), run in turns. Also times the two-camera transform of
the Pro D2's two cameras, with its error against their extrinsics at default noise, and
the external camera's calibration from three board poses with its pose error against
the scene (noiseless renders, as its target is stated).
"""
import os
import sys
import time

import numpy as np

import ondo_virtual
import PyOndo as ondo

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from marker_truth import (EXTERNAL_BOARD_POSES, EXTERNAL_CAMERA, EXTERNAL_LENS, board,  # noqa: E402
                          external_pose_error, load_board_pose, load_twelve_marker_board, on_board, projector_of,
                          turn_deg)

try:
    import cv2
except ImportError:
    cv2 = None


def best_of_each(functions, repeats):
    times = [[] for _ in functions]
    for _ in range(repeats):
        for function, record in zip(functions, times):
            start = time.perf_counter()
            function()
            record.append(time.perf_counter() - start)
    return [min(t) * 1000 for t in times]


def capture(device, camera_id, **fields):
    _, devices = ondo.SystemListDevices(ondo.SystemListDeviceTypeEnum.All)
    camera = ondo.X1.Create(devices[device], camera_id)
    assert camera.Open(), ondo.GetLastErrorMessage()
    if device == 1:  # the Pro D2's protective cover starts closed
        assert camera.OpenProtectiveCover(), ondo.GetLastErrorMessage()
    opts = ondo.X1_CaptureOptions()
    opts.enable_2d_in_capture = True
    for name, value in fields.items():
        setattr(opts, name, value)
    assert camera.Capture(opts), ondo.GetLastErrorMessage()
    return camera


def opencv_contours(pixels, adaptive=False):
    """Centres of dark rings holding a light disc holding a dark disc: the outer ellipses."""
    if adaptive:
        binary = cv2.adaptiveThreshold(pixels, 255, cv2.ADAPTIVE_THRESH_MEAN_C, cv2.THRESH_BINARY_INV, 51, 5)
    else:
        _, binary = cv2.threshold(pixels, 0, 255, cv2.THRESH_BINARY_INV | cv2.THRESH_OTSU)
    contours, hierarchy = cv2.findContours(binary, cv2.RETR_TREE, cv2.CHAIN_APPROX_NONE)
    found = []
    if hierarchy is None:
        return np.zeros((0, 2))
    for index, (_, _, child, parent) in enumerate(hierarchy[0]):
        if child < 0 or hierarchy[0][child][2] < 0 or len(contours[index]) < 20:
            continue  # needs a hole holding another dark disc
        (x, y), _, _ = cv2.fitEllipse(contours[index])
        found.append((x, y))
    return np.array(found).reshape(-1, 2)


def opencv_blobs(detector, pixels):
    return np.array([k.pt for k in detector.detect(pixels)]).reshape(-1, 2)


def errors(found, truth):
    if len(found) == 0:
        return np.array([np.inf])
    distances = np.linalg.norm(found[:, None, :] - truth[None, :, :], axis=-1)
    return distances.min(axis=0)  # per true marker: the nearest found centre


def report(label, ms, error):
    print(f"{label:<44}{ms:7.2f} ms   median {np.median(error):.3f} px   max {error.max():.3f} px")


def matched(found, truth, reach=2.0):
    """(errors of the true markers found within reach, count of found centres near none)."""
    if len(found) == 0 or len(truth) == 0:
        return np.zeros(0), len(found)
    distances = np.linalg.norm(np.asarray(found)[:, None, :] - truth[None, :, :], axis=-1)
    near = distances.min(axis=1) <= reach
    hits = distances[near]
    per_truth = np.full(len(truth), np.inf)
    np.minimum.at(per_truth, hits.argmin(axis=1), hits.min(axis=1))
    return per_truth[np.isfinite(per_truth)], int((~near).sum())


def cell(found, total, false, error, ms):
    figures = f"{np.median(error):5.3f} {error.max():5.3f}" if len(error) else "    -     -"
    return f"{found:>2}/{total:<2} {false:>2}  {figures} {ms:6.1f}"


HEADER = ("case", "PyOndo coded", "PyOndo concentric", "OpenCV Otsu contours", "OpenCV adaptive contours",
          "OpenCV blobs")


def hard_case_row(label, device, setup, fields, repeats, cut=None):
    """One row of the hard-case table: found/total, wrong or false, median and max px, ms."""
    setup()
    camera = capture(device, ondo.CameraID.CameraID_Left, **fields)
    pixels = np.ascontiguousarray(np.array(camera.GetImage())[cut] if cut else np.array(camera.GetImage()))
    start = cut[1].start or 0 if cut else 0
    image = ondo.ImageCreate(ondo.ImageTypeEnum.Mono8, ondo.Size(pixels.shape[1], pixels.shape[0]))
    np.asarray(image)[...] = pixels
    project = projector_of(camera)
    truth = board()
    shift = np.array([start, 0.0])
    coded_truth = {m["code"]: project(m["centre"]) - shift for m in truth["coded_markers"]}
    concentric = np.array([project(m["centre"]) for m in truth["concentric_markers"]]) - shift
    every = np.vstack([concentric, list(coded_truth.values())])
    family = ondo.CodedCircleMarkerType()
    parameters = cv2.SimpleBlobDetector_Params()
    parameters.filterByArea, parameters.minArea, parameters.maxArea = True, 10, 20000
    detector = cv2.SimpleBlobDetector_create(parameters)
    routes = [lambda: ondo.DetectCodedCircleMarker(image, family), lambda: ondo.DetectConcentricCircleMarker2d(image),
              lambda: opencv_contours(pixels), lambda: opencv_contours(pixels, adaptive=True),
              lambda: opencv_blobs(detector, pixels)]
    times = best_of_each(routes, repeats)
    coded = routes[0]()
    right = [m for m in coded if m.code in coded_truth and np.hypot(*(coded_truth[m.code] - [m.x, m.y])) <= 2]
    coded_error = np.array([np.hypot(*(coded_truth[m.code] - [m.x, m.y])) for m in right])
    cells = [cell(len(right), len(coded_truth), len(coded) - len(right), coded_error, times[0])]
    _, count, flat = routes[1]()
    for found, ms in ((np.array(flat[:2 * count]).reshape(-1, 2), times[1]), (routes[2](), times[2]),
                      (routes[3](), times[3]), (routes[4](), times[4])):
        error, _ = matched(found, concentric)
        _, false = matched(found, every)  # a blob on a coded marker's disc is not false
        cells.append(cell(len(error), len(concentric), false, error, ms))
    print(f"{label:<29}" + " | ".join(cells))
    ondo.ImageDestroy(image)
    camera.Close()


def hard_cases(repeats):
    """The table of hard cases: each row's columns are found/total, wrong codes (coded) or
    false detections, median and max error (px), time (ms)."""
    ondo_virtual.set_noise_scale(1.0)
    m1_axis, m1_height = (-40, -40), 700  # the M1 looks straight down from 700 mm
    d2_camera, d2_target = np.array([-125.0, 0, 1100]), np.array([0.0, 0, 0])
    along_d2 = (d2_target - d2_camera) / np.linalg.norm(d2_target - d2_camera)

    def at_distance(device, mm):
        if device == 0:
            return (*m1_axis, m1_height - mm)
        return tuple(d2_camera + mm * along_d2)

    flat = lambda **kw: (lambda: load_twelve_marker_board(**kw))  # noqa: E731
    bar = {"name": "bar", "type": "box", "size": [60, 20, 4], "material": {"grey": 0.9},
           "pose": {"position": on_board((-36, -32), 15), "rotation_deg": [0, 0, -8]}}
    cases = [
        ("flat, M1", 0, flat(), {}, None),
        ("bar above 6 coded, M1", 0, flat(extra_objects=[bar]), {}, None),
        ("cut at 3rd column, M1", 0, flat(), {}, "cut"),
        ("exposure 3 ms, M1", 0, flat(), {"exposure_time_2d": 3}, None),
        ("exposure 40 ms (sat.), M1", 0, flat(), {"exposure_time_2d": 40}, None),
    ]
    for tilt in (30, 50, 65):
        for device, name in ((0, "M1"), (1, "D2 left")):
            cases.append((f"tilt {tilt} deg, {name}", device,
                          flat(position=(-60, -60, 80), rotation_deg=(tilt, 0, -8)), {}, None))
    for device, name in ((0, "M1"), (1, "D2 left")):  # about the board's y axis, away from the light
        cases.append((f"tilt 65 deg about y, {name}", device,
                      flat(position=(-60, -60, 80), rotation_deg=(0, -65, 20)), {}, None))
    for device, name, near, far in ((0, "M1", 400, 1000), (1, "D2 left", 600, 1600)):
        for label, mm in (("near", near + 20), ("far", far - 20)):
            cases.append((f"{label} {mm} mm, {name}", device,
                          flat(position=at_distance(device, mm), rotation_deg=(0, 0, -8)), {}, None))
    print("\n== hard cases, default noise: found/total  wrong-or-false  median max px  ms")
    print(f"{HEADER[0]:<29}" + " | ".join(f"{h:<27}" for h in HEADER[1:]))
    for label, device, setup, fields, cut in cases:
        if cut:
            setup()
            camera = capture(device, ondo.CameraID.CameraID_Left)
            column = int(projector_of(camera)(board()["coded_markers"][2]["centre"])[0])
            camera.Close()
            cut = (slice(None), slice(column, None))
        hard_case_row(label, device, setup, fields, repeats, cut)
    load_board_pose([-95, -95, 3], [0, 0, -8])  # the built-in scene again


def external_calibration(repeats):
    ondo_virtual.set_noise_scale(0.0)
    camera, groups = None, []
    for position, rotation in EXTERNAL_BOARD_POSES:
        load_board_pose(position, rotation, cameras=[EXTERNAL_CAMERA])
        camera = camera or capture(0, ondo.CameraID.CameraID_Left)
        opts = ondo.X1_CaptureOptions()
        opts.enable_2d_in_capture = True
        assert camera.Capture(opts), ondo.GetLastErrorMessage()
        groups += [camera.GetImage().Clone(), camera.GetPointMap().Clone(), ondo_virtual.render_external("overview")]
    size = (EXTERNAL_CAMERA["width"], EXTERNAL_CAMERA["height"])
    calibrate = lambda: ondo.GetExternalCameraExtrinsicMatrix(*groups, *size, *EXTERNAL_LENS)  # noqa: E731
    (ms,) = best_of_each([calibrate], repeats)
    ok, matrix, rms = calibrate()
    assert ok, ondo.GetLastErrorMessage()
    angle, distance = external_pose_error(camera, matrix)
    print(f"{'external camera from 3 board poses, M1':<44}{ms:7.2f} ms   {angle:.4f} deg   {distance:.3f} mm"
          f"   {rms:.4f} px RMS")
    camera.Close()
    ondo_virtual.reset()


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    assert ondo.SystemInit()
    family = ondo.CodedCircleMarkerType()
    for noise in (0.0, 1.0):
        ondo_virtual.set_noise_scale(noise)
        camera = capture(0, ondo.CameraID.CameraID_Left)
        image = camera.GetImage()
        pixels = np.array(image)
        project = projector_of(camera)
        truth = board()
        concentric = np.array([project(m["centre"]) for m in truth["concentric_markers"]])
        coded = np.array([project(m["centre"]) for m in truth["coded_markers"]])
        print(f"\n== M1 board, 1280 x 1024, noise scale {noise}")
        ours = lambda: ondo.DetectConcentricCircleMarker2d(image)  # noqa: E731
        ours_coded = lambda: ondo.DetectCodedCircleMarker(image, family)  # noqa: E731
        functions = [ours, ours_coded]
        if cv2 is not None:
            parameters = cv2.SimpleBlobDetector_Params()
            parameters.filterByArea, parameters.minArea, parameters.maxArea = True, 300, 5000
            detector = cv2.SimpleBlobDetector_create(parameters)
            functions += [lambda: opencv_contours(pixels), lambda: opencv_blobs(detector, pixels)]
        times = best_of_each(functions, repeats)
        _, count, flat = ours()
        report("concentric, PyOndo", times[0], errors(np.array(flat[:2 * count]).reshape(-1, 2), concentric))
        markers = ours_coded()
        report(f"coded ({len(markers)} codes), PyOndo", times[1], errors(np.array([[m.x, m.y] for m in markers]), coded))
        if cv2 is None:
            print("OpenCV not installed")
        else:
            report("concentric, OpenCV contours + fitEllipse", times[2], errors(opencv_contours(pixels), concentric))
            report("concentric, OpenCV SimpleBlobDetector", times[3], errors(opencv_blobs(detector, pixels), concentric))
        camera.Close()
    if cv2 is not None:
        hard_cases(repeats)
    ondo_virtual.set_noise_scale(1.0)
    views, device_from = [], []
    for camera_id in (ondo.CameraID.CameraID_Left, ondo.CameraID.CameraID_Right):
        camera = capture(1, camera_id)
        views += [camera.GetPointMap(), camera.GetImage()]
        device_from.append(np.array(camera.GetExtrinsicMatrix()[1], float).reshape(4, 4))
        camera.Close()
    (ms,) = best_of_each([lambda: ondo.GetTwoCameraTransformByCodedCircleMarker(*views, family)], repeats)
    status, rotation, translation = ondo.GetTwoCameraTransformByCodedCircleMarker(*views, family)
    assert status == 0, ondo.GetLastErrorMessage()
    expected = np.linalg.inv(device_from[1]) @ device_from[0]  # right camera from left, by the extrinsics
    angle = turn_deg(rotation, expected[:3, :3])
    print(f"\n{'two-camera transform, Pro D2 (2 x 2048 x 1536)':<44}{ms:7.2f} ms   {angle:.4f} deg"
          f"   {np.linalg.norm(translation - expected[:3, 3]):.3f} mm")
    external_calibration(repeats)
    ondo.SystemShutdown()


if __name__ == "__main__":
    main()
