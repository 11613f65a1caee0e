#!/usr/bin/env python3
"""Capture 3D data with an Ondo camera and write what it saw.

Starts the SDK, opens the first device that can capture with the chosen camera (or the one
given by --serial), captures with the default options and writes into the output folder:

  points.ply        the point cloud (organised, millimetres), coloured from the camera
                    image: in colour with the colour camera (--camera extra), grey otherwise
  image.png         the camera image
  depth.png         the depth map in the turbo colour map (near red, far blue, black = no
                    depth), spread over the depths present: from a little before the 2nd
                    percentile to a little past the 98th; points beyond take the end colours
  depth_legend.png  the colour bar of depth.png with its depths in millimetres
  view.html         a page to look at it all: the coloured cloud in 3D (rotate, zoom), seen
                    obliquely with a button back to the camera's view, beside the image and
                    the depth legend; self-contained, works offline
                    (needs plotly: pip install plotly; --no-view leaves it out)

The first capture of a scene takes longer than the next ones (the virtual camera casts the
scene's rays once and reuses them while nothing moves); the timing line shows both.
With no hardware attached the built-in virtual camera system answers.
"""
import argparse
import base64
import pathlib
import sys
import time
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

import PyOndo

CAMERAS = {
    "left": PyOndo.CameraID.CameraID_Left,
    "right": PyOndo.CameraID.CameraID_Right,
    "extra": PyOndo.CameraID.CameraID_Extra,
}


def parse_arguments(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="Example: python examples/capture.py --output capture_out --count 3 --camera extra",
    )
    parser.add_argument("--output", "-o", type=pathlib.Path, default=pathlib.Path("capture_out"),
                        help="folder for the files (made if missing; default: %(default)s)")
    parser.add_argument("--serial", "-s", help="serial number of the device to use (default: the first that fits)")
    parser.add_argument("--camera", "-c", choices=sorted(CAMERAS), default="left",
                        help="camera to capture with; extra is the colour camera where a device has one "
                             "(default: %(default)s)")
    parser.add_argument("--count", "-n", type=int, default=1,
                        help="number of captures; the files hold the last one (default: %(default)s)")
    parser.add_argument("--no-view", action="store_true", help="do not write view.html")
    arguments = parser.parse_args(argv)
    if arguments.count < 1:
        parser.error("--count must be at least 1")
    return arguments


def sdk_failure(what: str) -> str:
    return f"{what} failed: {PyOndo.GetLastErrorMessage()} (error {PyOndo.GetLastError()})"


def choose_device(serial: Optional[str], camera: str) -> Tuple[PyOndo.Device, PyOndo.DeviceInfo]:
    """The device with `serial`, or the first that captures with one camera and has `camera`."""
    if serial:
        candidates = [PyOndo.SystemFindDevice(serial)]
        if not candidates[0].IsValid():
            raise RuntimeError(f"no device with serial number {serial}")
    else:
        status, candidates = PyOndo.SystemListDevices(PyOndo.SystemListDeviceTypeEnum.All)
        if status != 0:
            raise RuntimeError(sdk_failure("listing devices"))
    for device in candidates:
        ok, info = device.GetDeviceInfo()
        if ok and info.support_x1 and info.cameraid.value & CAMERAS[camera].value:
            return device, info
    raise RuntimeError(f"device {serial} has no {camera} camera that captures alone" if serial
                       else f"no device has a {camera} camera that captures alone")


def capture(camera: PyOndo.X1, count: int) -> List[float]:
    """Captures `count` times with the default options; returns the seconds of each."""
    options = PyOndo.X1_CaptureOptions()
    durations = []
    # On a terminal the progress line rewrites itself; in a log each capture gets a line.
    ending = "" if sys.stdout.isatty() else "\n"
    for number in range(1, count + 1):
        start = time.perf_counter()
        if not camera.Capture(options):
            raise RuntimeError(sdk_failure(f"capture {number}"))
        durations.append(time.perf_counter() - start)
        if count > 1:
            print(f"\rcapture {number}/{count}  {durations[-1] * 1000:7.1f} ms", end=ending, flush=True)
    if count > 1 and ending == "":
        print()
    return durations


def timing_line(durations: List[float]) -> str:
    milliseconds = np.array(durations) * 1000
    line = f"first capture {milliseconds[0]:.1f} ms"
    if len(milliseconds) > 1:
        rest = milliseconds[1:]
        line += (f", then {np.median(rest):.1f} ms median of {len(rest)} (min {rest.min():.1f}, max {rest.max():.1f}):"
                 " later captures of a still scene skip the set-up")
    return line


# --- depth.png and its legend ------------------------------------------------------------------

# Turbo, a perceptually ordered rainbow, sampled at 17 even steps from far (0) to near (1);
# linear interpolation between them stays within 7 of 255 of the full map.
TURBO = np.array([
    [48, 18, 59], [64, 64, 162], [70, 107, 227], [66, 148, 255], [40, 188, 235], [24, 221, 194],
    [50, 242, 152], [109, 254, 98], [164, 252, 60], [205, 236, 52], [238, 207, 58], [253, 172, 52],
    [251, 126, 33], [235, 80, 14], [208, 47, 5], [169, 22, 1], [122, 4, 3]], dtype=np.float64)
DEPTH_PERCENTILES = (2.0, 98.0)  # a few stray points must not flatten everything else
# The limits reach this share of their span past the percentiles: a scene's table or top face
# is often at one, and turbo's very ends are dark enough to pass for the black of no depth.
DEPTH_PADDING = 0.05


def valid_depth(depth: npt.NDArray[np.float64]) -> npt.NDArray[np.bool_]:
    return np.asarray(np.isfinite(depth) & (depth > 0))


def depth_limits(depth: npt.NDArray[np.float64]) -> Tuple[float, float]:
    """The depths that get the map's two end colours: robust percentiles of the valid depths,
    a little apart (DEPTH_PADDING), and at least 1 mm apart so that a flat scene still maps."""
    near, far = (float(value) for value in np.percentile(depth[valid_depth(depth)], DEPTH_PERCENTILES))
    padding = max(DEPTH_PADDING * (far - near), (1.0 - (far - near)) / 2)
    return near - padding, far + padding


def depth_colours(depth: npt.NDArray[np.float64], near: float, far: float) -> npt.NDArray[np.uint8]:
    """RGB of each depth: red at `near` and nearer, blue at `far` and farther."""
    nearness = np.clip((far - depth) / (far - near), 0.0, 1.0)
    steps = np.linspace(0.0, 1.0, len(TURBO))
    channels = [np.interp(nearness, steps, TURBO[:, channel]) for channel in range(3)]
    return np.rint(np.stack(channels, axis=-1)).astype(np.uint8)


def depth_picture(depth: npt.NDArray[np.float64], near: float, far: float) -> npt.NDArray[np.uint8]:
    """The colour-mapped depth map, black where nothing was measured."""
    picture = np.zeros(depth.shape + (3,), dtype=np.uint8)
    valid = valid_depth(depth)
    picture[valid] = depth_colours(depth[valid], near, far)
    return picture


# A 5 x 7 pixel font for the legend's labels.
GLYPHS = {
    "0": ["01110", "10001", "10011", "10101", "11001", "10001", "01110"],
    "1": ["00100", "01100", "00100", "00100", "00100", "00100", "01110"],
    "2": ["01110", "10001", "00001", "00010", "00100", "01000", "11111"],
    "3": ["11110", "00001", "00001", "01110", "00001", "00001", "11110"],
    "4": ["00010", "00110", "01010", "10010", "11111", "00010", "00010"],
    "5": ["11111", "10000", "11110", "00001", "00001", "10001", "01110"],
    "6": ["00110", "01000", "10000", "11110", "10001", "10001", "01110"],
    "7": ["11111", "00001", "00010", "00100", "01000", "01000", "01000"],
    "8": ["01110", "10001", "10001", "01110", "10001", "10001", "01110"],
    "9": ["01110", "10001", "10001", "01111", "00001", "00010", "01100"],
    ".": ["00000", "00000", "00000", "00000", "00000", "01100", "01100"],
    "-": ["00000", "00000", "00000", "11111", "00000", "00000", "00000"],
    "m": ["00000", "00000", "11010", "10101", "10101", "10101", "10101"],
    " ": ["00000"] * 7,
}
SCALE = 2  # screen pixels per font pixel
BAR = (16, 40)  # columns of the colour bar
LEGEND_SIZE = (200, 420)  # width, height
MARGIN = 16  # rows above and below the bar


def draw_text(canvas: npt.NDArray[np.uint8], text: str, left: int, middle: int) -> None:
    """Black text whose vertical middle is row `middle`."""
    top = middle - 7 * SCALE // 2
    for index, character in enumerate(text):
        glyph = np.array([[bit == "1" for bit in row] for row in GLYPHS[character]])
        mask = np.kron(glyph, np.ones((SCALE, SCALE), dtype=bool))
        x = left + index * 6 * SCALE
        region = canvas[top:top + mask.shape[0], x:x + mask.shape[1]]
        region[mask[:region.shape[0], :region.shape[1]]] = 0


def legend_pixels(near: float, far: float) -> npt.NDArray[np.uint8]:
    """The legend of depth_picture(..., near, far): near at the top, far at the bottom."""
    width, height = LEGEND_SIZE
    canvas = np.full((height, width, 3), 255, dtype=np.uint8)
    rows = np.arange(MARGIN, height - MARGIN)
    depths = near + (far - near) * (rows - rows[0]) / max(1, rows[-1] - rows[0])
    canvas[rows, BAR[0]:BAR[1]] = depth_colours(depths, near, far)[:, None, :]
    for fraction in np.linspace(0.0, 1.0, 5):
        row = int(round(rows[0] + fraction * (rows[-1] - rows[0])))
        canvas[row, BAR[1]:BAR[1] + 6] = 0
        draw_text(canvas, f"{near + fraction * (far - near):.1f} mm", BAR[1] + 10, row)
    return canvas


def save_rgb(pixels: npt.NDArray[np.uint8], path: pathlib.Path) -> None:
    """Writes RGB pixels as a PNG with the SDK's own image type."""
    image = PyOndo.ImageCreate(PyOndo.ImageTypeEnum.RGB8, PyOndo.Size(pixels.shape[1], pixels.shape[0]))
    view = np.asarray(image)
    view[...] = pixels
    del view  # an image with a live view cannot be destroyed
    written = image.SaveImage(str(path))
    PyOndo.Image.Destroy(image)
    if not written:
        raise RuntimeError(sdk_failure(f"writing {path}"))


# --- view.html ---------------------------------------------------------------------------------

MAX_VIEW_POINTS = 200_000  # what a browser rotates smoothly


def colours_of(image: PyOndo.Image) -> npt.NDArray[np.uint8]:
    """The image's pixels as RGB, (height, width, 3)."""
    pixels = np.asarray(image)
    if image.GetType() == PyOndo.ImageTypeEnum.BGR8:
        return np.array(pixels[:, :, ::-1])
    if image.GetType() == PyOndo.ImageTypeEnum.RGB8:
        return np.array(pixels)
    return np.repeat(pixels.reshape(pixels.shape[0], pixels.shape[1], 1), 3, axis=2)


def embedded_png(path: pathlib.Path) -> str:
    return "data:image/png;base64," + base64.b64encode(path.read_bytes()).decode("ascii")


# Plotly's scene cameras, in units of the plot's box around its centre. Image rows (y) point
# down on the screen in both; the camera's view looks along +z as the camera does, the oblique
# one from above and to the left of it, at about 40 degrees to its axis.
CAMERA_VIEW = {"up": {"x": 0, "y": -1, "z": 0}, "center": {"x": 0, "y": 0, "z": 0}, "eye": {"x": 0, "y": 0, "z": -1.6}}
OBLIQUE_VIEW = {"up": {"x": 0, "y": -1, "z": 0}, "center": {"x": 0, "y": 0, "z": 0},
                "eye": {"x": -0.5, "y": -0.65, "z": -1.0}}


def view_layout(xyz: npt.NDArray[np.float64]) -> Dict[str, object]:
    """The plot's layout: a box centred on the scene's centre (the middle of the 2nd and 98th
    percentiles, which stray points do not move), opening at the oblique view, with buttons for
    both views."""
    centre = np.percentile(xyz, DEPTH_PERCENTILES, axis=0).mean(axis=0)
    half = np.maximum(np.abs(xyz - centre).max(axis=0), 1.0)
    axes = {f"{name}axis": {"range": [float(centre[i] - half[i]), float(centre[i] + half[i])], "title": {"text": name}}
            for i, name in enumerate("xyz")}
    ratio = half / half.max()
    buttons = [{"label": label, "method": "relayout", "args": [{"scene.camera": view}]}
               for label, view in (("oblique view", OBLIQUE_VIEW), ("camera's view", CAMERA_VIEW))]
    return {"margin": {"l": 0, "r": 0, "t": 30, "b": 0},
            "scene": {**axes, "aspectmode": "manual", "aspectratio": dict(zip("xyz", ratio.tolist())),
                      "camera": OBLIQUE_VIEW},
            "updatemenus": [{"type": "buttons", "direction": "right", "x": 0, "y": 1, "xanchor": "left",
                             "yanchor": "top", "buttons": buttons}]}


def write_viewer(path: pathlib.Path, points: npt.NDArray[np.float64], rgb: npt.NDArray[np.uint8],
                 pictures: Dict[str, pathlib.Path]) -> bool:
    """A self-contained page: the coloured cloud in 3D (thinned to MAX_VIEW_POINTS) beside
    the pictures. False when plotly, the main job's optional dependency, is not installed."""
    try:
        import plotly.io
    except ImportError:
        return False
    valid = np.asarray(np.isfinite(points).all(axis=2))
    step = max(1, int(np.ceil(np.sqrt(valid.sum() / MAX_VIEW_POINTS))))  # every step-th row and column
    kept = valid[::step, ::step]
    xyz = np.round(points[::step, ::step][kept], 1)  # 0.1 mm is finer than a browser shows
    colours = rgb[::step, ::step][kept]
    cloud = {"type": "scatter3d", "x": xyz[:, 0], "y": xyz[:, 1], "z": xyz[:, 2], "mode": "markers", "hoverinfo": "skip",
             "marker": {"size": 1.5, "color": [f"rgb({r},{g},{b})" for r, g, b in colours.tolist()]}}
    layout = view_layout(xyz)
    layout["title"] = {"text": f"{len(xyz)} of {int(valid.sum())} points, millimetres"}
    # Built as a plain figure: plotly's validation of 200 000 colours takes seconds.
    plot = plotly.io.to_html({"data": [cloud], "layout": layout}, validate=False, full_html=False,
                             include_plotlyjs=True, default_height="90vh", config={"displaylogo": False})
    side = "".join(f'<h3>{title}</h3><img src="{embedded_png(picture)}" alt="{title}">'
                   for title, picture in pictures.items())
    path.write_text(
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Ondo capture</title><style>"
        "body{margin:0;font-family:sans-serif;display:grid;grid-template-columns:minmax(0,3fr) minmax(0,1fr)}"
        "#pictures{padding:8px}"
        "#pictures img{max-width:100%}h3{margin:8px 0 4px}</style></head>"
        f'<body><div id="cloud">{plot}</div><div id="pictures">{side}</div></body></html>\n',
        encoding="utf-8")
    return True


# --- files -------------------------------------------------------------------------------------


def save(camera: PyOndo.X1, folder: pathlib.Path,
         view: bool) -> Tuple[Dict[str, pathlib.Path], npt.NDArray[np.float64], Optional[Tuple[float, float]]]:
    """Writes the last capture's files; returns their paths, the depth values and the depths
    of depth.png's end colours (None when nothing was measured)."""
    folder.mkdir(parents=True, exist_ok=True)
    image, point_map, depth_map = camera.GetImage(), camera.GetPointMap(), camera.GetDepthMap()
    paths = {name: folder / name for name in ("points.ply", "image.png", "depth.png", "depth_legend.png")}
    written = {
        "points.ply": point_map.SaveWithImage(str(paths["points.ply"]), image),
        "image.png": image.SaveImage(str(paths["image.png"])),
    }
    for name, ok in written.items():
        if not ok:
            raise RuntimeError(sdk_failure(f"writing {paths[name]}"))
    depth = np.array(depth_map, copy=True)
    limits = depth_limits(depth) if valid_depth(depth).any() else None
    save_rgb(depth_picture(depth, *(limits or (0.0, 1.0))), paths["depth.png"])
    if limits is None:
        del paths["depth_legend.png"]
    else:
        save_rgb(legend_pixels(*limits), paths["depth_legend.png"])
    pictures = {"camera image": paths["image.png"], "depth": paths["depth.png"]}
    if "depth_legend.png" in paths:
        pictures["depth legend"] = paths["depth_legend.png"]
    if view and write_viewer(folder / "view.html", np.asarray(point_map), colours_of(image), pictures):
        paths["view.html"] = folder / "view.html"
    return paths, depth, limits


def main(argv: Optional[Sequence[str]] = None) -> int:
    arguments = parse_arguments(argv)
    if not PyOndo.SystemInit():
        print(sdk_failure("starting the SDK"), file=sys.stderr)
        return 1
    camera = None
    try:
        device, info = choose_device(arguments.serial, arguments.camera)
        camera = PyOndo.X1.Create(device, CAMERAS[arguments.camera])
        if not camera.IsValid() or not camera.Open():
            raise RuntimeError(sdk_failure(f"opening the {arguments.camera} camera of {info.name} {info.sn}"))
        if info.support_protective_cover and not camera.OpenProtectiveCover():  # nothing is seen through it
            raise RuntimeError(sdk_failure(f"opening the protective cover of {info.name} {info.sn}"))
        ok, resolution = camera.GetCameraResolution()
        print(f"device      {info.name}, serial {info.sn}, {info.port}")
        if ok:
            print(f"resolution  {resolution.width} x {resolution.height}, {arguments.camera} camera")

        durations = capture(camera, arguments.count)
        paths, depth, limits = save(camera, arguments.output, not arguments.no_view)
        colour = camera.GetImage().GetType() in (PyOndo.ImageTypeEnum.RGB8, PyOndo.ImageTypeEnum.BGR8)

        valid = np.isfinite(depth)
        print(f"valid       {int(valid.sum())} of {depth.size} points ({100.0 * valid.mean():.1f} %)")
        if valid.any():
            print(f"depth       {depth[valid].min():.1f} to {depth[valid].max():.1f} mm")
        if limits is not None:
            print(f"depth.png   red at {limits[0]:.1f} mm and nearer, blue at {limits[1]:.1f} mm and farther")
        print(f"time        {timing_line(durations)}")
        print(f"colours     {'from the colour image' if colour else 'grey, from the camera image'}")
        for path in paths.values():
            print(f"wrote       {path}")
        if not arguments.no_view and "view.html" not in paths:
            print("view.html   not written: it needs plotly (pip install plotly)")
        return 0
    except RuntimeError as error:
        print(f"capture.py: {error}", file=sys.stderr)
        return 1
    finally:
        if camera is not None:
            camera.Close()
            PyOndo.X1.Destroy(camera)
        PyOndo.SystemShutdown()


if __name__ == "__main__":
    sys.exit(main())
