#!/usr/bin/env python3
"""Capture 3D data with an Ondo camera and write what it saw.

Starts the SDK, opens the first device that can capture with the chosen camera (or the one
given by --serial), captures with the default options and writes into the output folder:

  points.ply        the point cloud (organised, millimetres), coloured from the camera
                    image: in colour with the colour camera (--camera extra), grey otherwise
  image.png         the camera image
  depth.png         the depth map, colour-mapped (near red, far blue, black = no depth)
  depth_legend.png  the colour bar of depth.png with its depths in millimetres
  view.html         a page to look at it all: the coloured cloud in 3D (rotate, zoom)
                    beside the image and the depth legend; self-contained, works offline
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


# --- the legend of depth.png -----------------------------------------------------------------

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


def legend_pixels(picture: npt.NDArray[np.uint8], depth: npt.NDArray[np.float64]) -> npt.NDArray[np.uint8]:
    """The legend of a colour-mapped depth picture: near at the top, far at the bottom.

    The bar's colours are read from the picture itself, each row the colour of the pixel
    whose depth is nearest to that row's, so the legend matches whatever colour map the SDK
    used."""
    width, height = LEGEND_SIZE
    canvas = np.full((height, width, 3), 255, dtype=np.uint8)
    valid = np.isfinite(depth) & (depth > 0)
    order = np.argsort(depth[valid])
    depths, colours = depth[valid][order], picture[valid][order]
    near, far = float(depths[0]), float(depths[-1])
    rows = np.arange(MARGIN, height - MARGIN)
    wanted = near + (far - near) * (rows - rows[0]) / max(1, rows[-1] - rows[0])
    nearest = np.clip(np.searchsorted(depths, wanted), 0, len(depths) - 1)
    canvas[rows, BAR[0]:BAR[1]] = colours[nearest][:, None, :]
    for fraction in np.linspace(0.0, 1.0, 5):
        row = int(round(rows[0] + fraction * (rows[-1] - rows[0])))
        canvas[row, BAR[1]:BAR[1] + 6] = 0
        draw_text(canvas, f"{near + fraction * (far - near):.1f} mm", BAR[1] + 10, row)
    return canvas


def write_depth_legend(picture_path: pathlib.Path, depth: npt.NDArray[np.float64], legend_path: pathlib.Path) -> bool:
    """Writes the legend of the colour-mapped picture; False when there is no depth at all."""
    if not (np.isfinite(depth) & (depth > 0)).any():
        return False
    picture = PyOndo.Image.CreateFromFile(str(picture_path))
    if not picture.IsValid():
        raise RuntimeError(sdk_failure(f"reading {picture_path}"))
    pixels = np.array(picture, copy=True)
    PyOndo.Image.Destroy(picture)
    canvas = legend_pixels(pixels, depth)
    legend = PyOndo.ImageCreate(PyOndo.ImageTypeEnum.RGB8, PyOndo.Size(canvas.shape[1], canvas.shape[0]))
    view = np.asarray(legend)
    view[...] = canvas
    del view  # an image with a live view cannot be destroyed
    written = legend.SaveImage(str(legend_path))
    PyOndo.Image.Destroy(legend)
    if not written:
        raise RuntimeError(sdk_failure(f"writing {legend_path}"))
    return True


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
    # Seen as the camera sees it: looking along +z, image rows (y) downwards.
    layout = {"margin": {"l": 0, "r": 0, "t": 30, "b": 0},
              "title": {"text": f"{len(xyz)} of {int(valid.sum())} points, millimetres"},
              "scene": {"aspectmode": "data", "camera": {"up": {"x": 0, "y": -1, "z": 0}, "eye": {"x": 0, "y": 0, "z": -1.6}}}}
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
         view: bool) -> Tuple[Dict[str, pathlib.Path], npt.NDArray[np.float64]]:
    """Writes the last capture's files; returns their paths and the depth values."""
    folder.mkdir(parents=True, exist_ok=True)
    image, point_map, depth_map = camera.GetImage(), camera.GetPointMap(), camera.GetDepthMap()
    paths = {name: folder / name for name in ("points.ply", "image.png", "depth.png", "depth_legend.png")}
    written = {
        "points.ply": point_map.SaveWithImage(str(paths["points.ply"]), image),
        "image.png": image.SaveImage(str(paths["image.png"])),
        "depth.png": depth_map.SaveDepthMap(str(paths["depth.png"]), True),
    }
    for name, ok in written.items():
        if not ok:
            raise RuntimeError(sdk_failure(f"writing {paths[name]}"))
    depth = np.array(depth_map, copy=True)
    if not write_depth_legend(paths["depth.png"], depth, paths["depth_legend.png"]):
        del paths["depth_legend.png"]
    pictures = {"camera image": paths["image.png"], "depth": paths["depth.png"]}
    if "depth_legend.png" in paths:
        pictures["depth legend"] = paths["depth_legend.png"]
    if view and write_viewer(folder / "view.html", np.asarray(point_map), colours_of(image), pictures):
        paths["view.html"] = folder / "view.html"
    return paths, depth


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
        paths, depth = save(camera, arguments.output, not arguments.no_view)
        colour = camera.GetImage().GetType() in (PyOndo.ImageTypeEnum.RGB8, PyOndo.ImageTypeEnum.BGR8)

        valid = np.isfinite(depth)
        print(f"valid       {int(valid.sum())} of {depth.size} points ({100.0 * valid.mean():.1f} %)")
        if valid.any():
            print(f"depth       {depth[valid].min():.1f} to {depth[valid].max():.1f} mm")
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
