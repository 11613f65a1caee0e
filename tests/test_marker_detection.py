"""Coded and concentric marker detection in hard views against the scene's truth: rings
partly hidden, cut or altered never give a wrong code; low contrast and steep views are
still read; blobs that are not discs are not markers."""
import numpy as np
import pytest

import ondo_virtual
import PyOndo
from marker_truth import TWELVE_CODES, board, load_twelve_marker_board, on_board, projector_of
from test_tools import CENTRE_ERROR, capture, centres, errors_against_truth

FAMILY = PyOndo.CodedCircleMarkerType()
M1, D2 = 0, 1
LEFT = PyOndo.CameraID.CameraID_Left


def coded_truth(camera):
    """Per printed code: its projected centre and the local map from board mm to pixels."""
    project = projector_of(camera)
    markers = board()["coded_markers"]
    world = {m["code"]: np.asarray(m["centre"], float) for m in markers}
    along = world[TWELVE_CODES[1]] - world[TWELVE_CODES[0]]  # board x, between neighbours
    across = world[TWELVE_CODES[6]] - world[TWELVE_CODES[0]]  # board y, to the next row
    along, across = along / np.linalg.norm(along), across / np.linalg.norm(across)
    truth = {}
    for code, centre in world.items():
        at = project(centre)
        jacobian = np.stack([project(centre + along) - at, project(centre + across) - at], axis=1)
        truth[code] = (at, jacobian)
    return truth


def assert_no_wrong_code(found, truth):
    for marker in found:
        assert marker.code in truth, f"code {marker.code} is not on the board"
        distance = np.linalg.norm(truth[marker.code][0] - [marker.x, marker.y])
        assert distance < 1.0, f"code {marker.code} found {distance:.1f} px from where it is printed"


def board_frame_coordinates(shape, centre, jacobian):
    """Each pixel's board position (mm) relative to a marker centre, from its local map."""
    rows, cols = np.mgrid[0:shape[0], 0:shape[1]]
    offsets = np.stack([cols - centre[0], rows - centre[1]], axis=-1)
    return offsets @ np.linalg.inv(jacobian).T


# --- partly hidden, cut, crowded and altered rings -------------------------------------------

R0 = 3.0  # mm: the disc's radius; the code ring spans 2 r0 to 3 r0


def cell_mask(pixels, truth, code, which, radii):
    """Pixels of one code cell of a marker between two radii (in r0), `which` the first
    dark or light sector by its mean level."""
    centre, jacobian = truth[code]
    xy = board_frame_coordinates(pixels.shape, centre, jacobian)
    radius, angle = np.hypot(xy[..., 0], xy[..., 1]) / R0, np.arctan2(xy[..., 1], xy[..., 0]) % (2 * np.pi)
    sector = (angle / (2 * np.pi / 12)).astype(int)
    ring = (radius > 2.1) & (radius < 2.9)
    means = np.array([pixels[ring & (sector == k)].mean() for k in range(12)])
    middle = (means.max() + means.min()) / 2
    k = next(k for k in range(12) if (means[k] < middle) == (which == "dark"))
    # Within the sector, away from its sides, so the painted part cannot pass for a whole cell.
    inner = (angle - k * 2 * np.pi / 12 > 0.08) & ((k + 1) * 2 * np.pi / 12 - angle > 0.08)
    return (sector == k) & inner & (radius > radii[0]) & (radius < radii[1]), means.max(), means.min()


def paint_cell(which, radii, level):
    def alter(pixels, truth):
        mask, light, dark = cell_mask(pixels, truth, TWELVE_CODES[2], which, radii)
        pixels[mask] = {"light": light, "grey": (light + dark) / 2}[level]
        return pixels, 0
    return alter


def cut(side, through):
    """The image ends inside a marker: at its centre or across its code ring (with the
    column where the cut image starts)."""
    def alter(pixels, truth):
        centre, jacobian = truth[TWELVE_CODES[0] if side in ("left", "bottom") else TWELVE_CODES[11]]
        reach = {"centre": 0.0, "ring": 2.5 * R0}[through] * np.abs(jacobian).max()
        if side == "left":
            return pixels[:, int(centre[0] + reach):], int(centre[0] + reach)
        if side == "right":
            return pixels[:, :int(centre[0] - reach)], 0
        return pixels[:int(centre[1] + reach)], 0
    return alter


def bar(board_y, height=15.0, grey=0.9):
    """A bar held above the board along its x axis, its near edge at board y (mm)."""
    return {"name": "bar", "type": "box", "size": [60, 20, 4],
            "pose": {"position": on_board((-36, board_y + 10), height), "rotation_deg": [0, 0, -8]},
            "material": {"grey": grey}}


def print_beside(board_xy, size):
    """A dark patch printed (a thin dark slab) on the board."""
    return {"name": "print", "type": "box", "size": [*size, 0.2],
            "pose": {"position": on_board(board_xy, 0.1), "rotation_deg": [0, 0, -8]}, "material": {"grey": 0.05}}


# Changes to the image (a function of the pixels and the truth, returning the changed
# pixels and the column of the clean image where they start) or objects added to the scene.
HARD_CASES = {
    "bar over half the lower row": {"objects": [bar(-42)]},
    "bar over the lower row's outer rings": {"objects": [bar(-36)]},
    "bar over half the upper row": {"objects": [bar(-18)]},
    "dark bar over half the upper row": {"objects": [bar(-19, grey=0.1)]},
    "print touching a code ring": {"objects": [print_beside((-36, -42 - 3 * R0 - 2), (8, 4))]},
    "print over a ring's outer edge": {"objects": [print_beside((-12, -42 - 3 * R0 + 0.5), (10, 2))]},
    "cut at the right through a centre": {"image": cut("right", "centre")},
    "cut at the right through a ring": {"image": cut("right", "ring")},
    "cut at the left through a ring": {"image": cut("left", "ring")},
    "cut at the bottom through a ring": {"image": cut("bottom", "ring")},
    "dark cell lightened in its outer half": {"image": paint_cell("dark", (2.5, 3.2), "light")},
    "dark cell lightened in its inner half": {"image": paint_cell("dark", (1.8, 2.5), "light")},
    "dark cell grey": {"image": paint_cell("dark", (1.8, 3.2), "grey")},
    "light cell grey": {"image": paint_cell("light", (1.8, 3.2), "grey")},
}


@pytest.mark.parametrize("case", list(HARD_CASES))
def test_hidden_cut_crowded_or_altered_rings_never_give_a_wrong_code(sdk, case):
    """Every code found is where it is printed, and every marker whose surroundings the
    change leaves as they were is still found."""
    ondo_virtual.set_noise_scale(0.0)
    load_twelve_marker_board()
    camera, image, _ = capture()
    clean = np.array(image)
    truth = coded_truth(camera)
    assert sorted(m.code for m in PyOndo.DetectCodedCircleMarker(clean, FAMILY)) == sorted(TWELVE_CODES)
    change = HARD_CASES[case]
    if "objects" in change:
        load_twelve_marker_board(extra_objects=change["objects"])
        assert camera.Capture(capture_options()), PyOndo.GetLastErrorMessage()
        altered, start = np.array(camera.GetImage()), 0
    else:
        altered, start = change["image"](clean.copy(), truth)
    found = PyOndo.DetectCodedCircleMarker(np.ascontiguousarray(altered), FAMILY)
    for marker in found:
        marker.x += start
    assert_no_wrong_code(found, truth)
    changed = np.ones(clean.shape, bool)  # what the cut image no longer holds counts as changed
    height, width = altered.shape
    changed[:height, start:start + width] = np.abs(altered.astype(int) - clean[:height, start:start + width]) > 2
    untouched = []
    for code, (centre, jacobian) in truth.items():
        xy = board_frame_coordinates(clean.shape, centre, jacobian)
        if not changed[np.hypot(xy[..., 0], xy[..., 1]) < 4.2 * R0].any():
            untouched.append(code)
    assert 3 <= len(untouched) < 12  # the case touches some markers and leaves others
    assert set(untouched) <= {m.code for m in found}
    camera.Close()


def capture_options():
    opts = PyOndo.X1_CaptureOptions()
    opts.enable_2d_in_capture = True
    return opts


# --- low contrast and steep views ------------------------------------------------------------

def found_against_truth(camera, image):
    """(coded markers found, their centre errors in px, concentric count, their errors)."""
    truth = coded_truth(camera)
    coded = PyOndo.DetectCodedCircleMarker(image, FAMILY)
    assert_no_wrong_code(coded, truth)
    coded_error = np.array([np.linalg.norm(truth[m.code][0] - [m.x, m.y]) for m in coded])
    _, count, flat = PyOndo.DetectConcentricCircleMarker2d(image)
    concentric_error, _ = errors_against_truth(camera, centres(flat, count, 2),
                                               [m["centre"] for m in board()["concentric_markers"]])
    return coded, coded_error, count, concentric_error


# (exposure ms, ink reflectance, board size): the M1's shortest exposure, where the board
# reads about 32 levels above its print, and print 20 levels below the board at the
# default exposure on a board wide enough that no darker surface lies within three
# threshold tiles of a marker (the tiles' darkest level would then be the table's).
# Centre error bounds (px, median and worst): the default capture's at the shortest
# exposure; with 20 levels of print the noise is five times the default capture's share
# of the contrast, and the bounds grow with it.
LOW_CONTRAST = {"shortest exposure": (3, 0.05, (180, 120, 3), CENTRE_ERROR[1.0]),
                "20 levels of print": (11, 0.75, (180, 180, 3), (0.1, 0.2))}


@pytest.mark.parametrize("case", list(LOW_CONTRAST))
def test_low_contrast_boards_are_found_with_the_accuracy_of_the_default_capture(sdk, case):
    exposure, ink, size, (median, worst) = LOW_CONTRAST[case]
    load_twelve_marker_board(ink=ink, size=size)
    camera, image, _ = capture(exposure_time_2d=exposure)
    coded, coded_error, count, concentric_error = found_against_truth(camera, image)
    assert len(coded) == 12 and count == 12
    for error in (coded_error, concentric_error):
        assert np.median(error) <= median and error.max() <= worst
    camera.Close()


@pytest.mark.parametrize("tilt, at_least", [(30, 12), (50, 12), (65, 11)])
@pytest.mark.parametrize("device", [M1, D2])
def test_steep_views_still_read_the_codes(sdk, device, tilt, at_least):
    load_twelve_marker_board(position=(-60, -60, 80), rotation_deg=(tilt, 0, -8))
    camera, image, _ = capture(device, LEFT)
    coded, _, _, _ = found_against_truth(camera, image)
    assert len(coded) >= at_least
    camera.Close()


# --- blobs that are not discs ----------------------------------------------------------------

def centre_shape(shape, x, y, radius):
    """Whether board points (in pixels from the marker's centre) lie in the centre shape:
    a disc, or shapes with a disc's size that are not filled ellipses."""
    if shape == "disc":
        return np.hypot(x, y) <= radius
    if shape == "cross":  # arms a third as wide as they are long
        arm, reach = 0.3 * radius, 1.0 * radius
        return ((np.abs(x) <= arm) & (np.abs(y) <= reach)) | ((np.abs(y) <= arm) & (np.abs(x) <= reach))
    if shape == "star":  # five points
        return np.hypot(x, y) <= radius * (0.7 + 0.35 * np.cos(5 * np.arctan2(y, x)))
    raise ValueError(shape)


def drawn_marker(kind, shape, radius=8.0, size=96, code=TWELVE_CODES[3]):
    """A light image holding one marker drawn with its pixels' area coverage (4 x 4
    samples): concentric (dark to r, light to 2 r, dark to 3 r) or coded (code ring from
    2 r to 3 r), its centre disc replaced by `shape`."""
    ticks = (np.arange(4 * size) + 0.5) / 4 - size / 2 - 0.23
    x, y = np.meshgrid(ticks, ticks)
    r = np.hypot(x, y)
    ring = (r > 2 * radius) & (r <= 3 * radius)
    if kind == "coded":
        sector = ((np.arctan2(-y, x) % (2 * np.pi)) / (2 * np.pi / 12)).astype(int)
        ring &= (code >> sector) & 1 == 1
    dark = centre_shape(shape, x, y, radius) | ring
    coverage = dark.reshape(size, 4, size, 4).mean(axis=(1, 3))
    return np.round(200 - 180 * coverage).astype(np.uint8)


def found_in(kind, pixels):
    if kind == "coded":
        return [(m.x, m.y) for m in PyOndo.DetectCodedCircleMarker(pixels, FAMILY)]
    image = PyOndo.ImageCreate(PyOndo.ImageTypeEnum.Mono8, PyOndo.Size(pixels.shape[1], pixels.shape[0]))
    np.asarray(image)[...] = pixels
    _, count, flat = PyOndo.DetectConcentricCircleMarker2d(image)
    PyOndo.ImageDestroy(image)
    return [tuple(c) for c in centres(flat, count, 2)]


@pytest.mark.parametrize("kind", ["concentric", "coded"])
@pytest.mark.parametrize("shape, is_marker", [("disc", True), ("cross", False), ("star", False)])
def test_a_centre_that_is_not_a_disc_is_not_a_marker(sdk, kind, shape, is_marker):
    found = found_in(kind, drawn_marker(kind, shape))
    if is_marker:
        assert len(found) == 1 and np.allclose(found[0], (47.5 + 0.23, 47.5 + 0.23), atol=0.05)
    else:
        assert found == []
