"""Circle-marker detection: PyOndo beside OpenCV on the same captures, in time and centre
error against the scene's truth.

    OMP_NUM_THREADS=2 taskset -c 2,3 python benchmarks/bench_markers.py [repeats]

Captures the M1's board (1280 x 1024) without and with the sensor noise, then times
DetectConcentricCircleMarker2d and DetectCodedCircleMarker beside OpenCV's contour and
ellipse-fitting route (Otsu threshold, contour tree, fitEllipse of each marker's outer
contour) and its blob detector on the same pixels; each figure is the best of `repeats`
(default 9), run in turns. Errors are pixels from where the scene's marker centres
project. Also times the two-camera transform of the Pro D2's two cameras, with its error
against their extrinsics at default noise, and the external camera's calibration from
three board poses with its pose error against the scene (noiseless renders, as its
target is stated).
"""
import os
import sys
import time

import numpy as np

import ondo_virtual
import PyOndo as ondo

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from marker_truth import (EXTERNAL_BOARD_POSES, EXTERNAL_CAMERA, EXTERNAL_LENS, board,  # noqa: E402
                          external_pose_error, load_board_pose, projector_of, turn_deg)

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


def capture(device, camera_id):
    _, devices = ondo.SystemListDevices(ondo.SystemListDeviceTypeEnum.All)
    camera = ondo.X1.Create(devices[device], camera_id)
    assert camera.Open(), ondo.GetLastErrorMessage()
    if device == 1:  # the Pro D2's protective cover starts closed
        assert camera.OpenProtectiveCover(), ondo.GetLastErrorMessage()
    opts = ondo.X1_CaptureOptions()
    opts.enable_2d_in_capture = True
    assert camera.Capture(opts), ondo.GetLastErrorMessage()
    return camera


def opencv_contours(pixels):
    """Centres of dark rings holding a light disc holding a dark disc: the outer ellipses."""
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
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 9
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
