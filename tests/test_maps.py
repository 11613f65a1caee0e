"""Depth, confidence and correspondence maps: views in place, depth files."""
import numpy as np
import pytest
from PIL import Image as PILImage

import ondo_virtual
import PyOndo
from conftest import png_contents

MAKERS = {
    "DepthMap": (ondo_virtual.make_depth_map, ()),
    "ConfidenceMap": (ondo_virtual.make_confidence_map, ()),
    "CorrespondMap": (ondo_virtual.make_correspond_map, (2,)),
}


def make(kind, width, height, seed=0):
    maker, channels = MAKERS[kind]
    values = np.random.default_rng(seed).uniform(100, 2000, (height, width) + channels)
    return maker(values), values


@pytest.mark.parametrize(
    "kind, width, height, shape, strides",
    [
        ("DepthMap", 640, 480, (480, 640), (5120, 8)),
        ("ConfidenceMap", 640, 480, (480, 640), (5120, 8)),
        ("CorrespondMap", 640, 480, (480, 640, 2), (10240, 16, 8)),
        ("DepthMap", 1280, 1024, (1024, 1280), (10240, 8)),
        ("CorrespondMap", 1280, 1024, (1024, 1280, 2), (20480, 16, 8)),
    ],
)
def test_maps_are_viewed_in_place_as_float64(kind, width, height, shape, strides):
    map_, values = make(kind, width, height)
    assert isinstance(map_, getattr(PyOndo, kind)) and map_.IsValid()
    assert (map_.GetSize().width, map_.GetSize().height) == (width, height)
    view = memoryview(map_)
    assert (view.format, view.itemsize, view.shape, view.strides, view.readonly) == ("d", 8, shape, strides, False)
    array = np.asarray(map_)
    assert np.array_equal(array, values)
    array[0, 0] = -1.0
    assert np.asarray(map_)[0, 0].flat[0] == -1.0


LAYOUTS = {"DepthMap": (), "ConfidenceMap": (), "CorrespondMap": (2,)}


def assert_view_of_no_memory(map_, kind, height, width):
    """The map's layout, format "d", over no memory."""
    values = LAYOUTS[kind]
    view = memoryview(map_)
    assert (view.format, view.itemsize, view.nbytes) == ("d", 8, 0)
    assert view.shape == (height, width) + values
    assert view.strides == ((8 * width, 8) if not values else (16 * width, 16, 8))
    assert np.asarray(map_).shape == (height, width) + values


@pytest.mark.parametrize("kind", sorted(MAKERS))
def test_empty_and_stale_maps_have_no_size_and_a_view_of_no_memory(kind):
    stale, _ = make(kind, 4, 3)
    ondo_virtual.retire_map(stale)
    for map_ in (getattr(PyOndo, kind)(), stale):
        assert not map_.IsValid()
        assert (map_.GetSize().width, map_.GetSize().height) == (0, 0)
        assert_view_of_no_memory(map_, kind, 0, 0)


@pytest.mark.parametrize("kind", sorted(MAKERS))
@pytest.mark.parametrize("width, height", [(1536, 0), (0, 1024), (0, 0)])
def test_maps_with_a_zero_extent_keep_their_layout(kind, width, height):
    map_, _ = make(kind, width, height)
    assert map_.IsValid() and (map_.GetSize().width, map_.GetSize().height) == (width, height)
    assert_view_of_no_memory(map_, kind, height, width)


def test_a_view_taken_before_a_map_is_retired_keeps_its_values_readable():
    # A camera retires a result buffer without freeing memory still in view.
    depth, values = make("DepthMap", 8, 4)
    array = np.asarray(depth)
    copy = ondo_virtual.same_handle(depth)
    ondo_virtual.retire_map(copy)
    assert np.array_equal(array, values)


def test_depth_written_through_numpy_is_what_the_16_bit_file_holds(tmp_path):
    depth = ondo_virtual.make_depth_map(np.full((3, 5), np.nan))
    array = np.asarray(depth)
    array[:] = [[0.04, 0.06, 1.0, 250.25, 6553.5],
                [6553.6, -3.0, np.nan, np.inf, 1234.56],
                [100.0, 100.04, 100.05, 999.99, 0.0]]
    path = tmp_path / "depth.png"
    assert depth.SaveDepthMap(str(path), False)
    saved = PILImage.open(path)
    assert saved.mode.startswith("I;16") or saved.mode == "I"
    assert np.asarray(saved).astype(int).tolist() == [
        [0, 1, 10, 2503, 65535],  # tenths of a millimetre, halves rounded up
        [0, 0, 0, 0, 12346],       # out of range, negative, NaN, inf: no depth
        [1000, 1000, 1001, 10000, 0],
    ]


def test_colour_mapped_depth_runs_from_red_near_to_blue_far_and_black_where_none(tmp_path):
    values = np.tile(np.linspace(500.0, 900.0, 9), (2, 1))
    values[1, 4] = np.nan
    path = tmp_path / "depth_view.png"
    assert ondo_virtual.make_depth_map(values).SaveDepthMap(str(path), True)
    saved = PILImage.open(path)
    assert saved.mode == "RGB"
    rgb = np.asarray(saved).astype(int)
    assert rgb[0, 0].tolist() == [255, 0, 0]
    assert rgb[0, -1].tolist() == [0, 0, 255]
    assert rgb[1, 4].tolist() == [0, 0, 0]
    assert rgb[0, 4].tolist() == [0, 255, 0]  # the middle of the range


def test_a_large_16_bit_depth_file_holds_every_value_in_tenths_of_a_millimetre(tmp_path):
    rng = np.random.default_rng(2)
    units = rng.integers(1, 65536, (700, 900))
    depth = units / 10.0 + 0.03  # clear of the halves, so each rounds to its units
    depth[rng.random(depth.shape) < 0.1] = np.nan
    depth[:, :50] = 7000.0  # beyond the 16-bit range: no depth
    path = tmp_path / "depth.png"
    assert ondo_virtual.make_depth_map(depth).SaveDepthMap(str(path), False)
    _, inflated = png_contents(path)
    assert len(inflated) == 700 * (1 + 2 * 900)
    expected = np.where(np.isnan(depth) | (depth == 7000.0), 0, units)
    assert np.array_equal(np.asarray(PILImage.open(path)).astype(int), expected)


def test_a_large_colour_mapped_depth_file_colours_every_row_as_a_single_row_is_coloured(tmp_path):
    ramp = np.linspace(400.0, 1500.0, 1500)
    ramp[::17] = np.nan
    single, tall = tmp_path / "row.png", tmp_path / "tall.png"
    assert ondo_virtual.make_depth_map(ramp[None, :]).SaveDepthMap(str(single), True)
    assert ondo_virtual.make_depth_map(np.tile(ramp, (300, 1))).SaveDepthMap(str(tall), True)
    png_contents(tall)
    row = np.asarray(PILImage.open(single))
    assert len(np.unique(row.reshape(-1, 3), axis=0)) > 500  # a ramp, not a few flat colours
    assert np.array_equal(np.asarray(PILImage.open(tall)), np.tile(row, (300, 1, 1)))


@pytest.mark.parametrize("flag", [True, False])
def test_save_depth_map_passes_its_flag_unchanged(tmp_path, flag):
    depth, _ = make("DepthMap", 4, 4)
    ondo_virtual.record_calls()
    assert depth.SaveDepthMap(str(tmp_path / "d.png"), flag)
    assert ondo_virtual.calls() == [("Ondo::DepthMap::SaveDepthMap", f'"{tmp_path / "d.png"}", {str(flag).lower()}')]


@pytest.mark.parametrize(
    "name, stale, message",
    [("depth.tiff", False, "saved as .png"), ("missing/dir/depth.png", False, "No such file"),
     ("depth.png", True, "no longer exists")],
)
def test_failed_depth_saves_return_false_with_a_reason(tmp_path, name, stale, message):
    depth, _ = make("DepthMap", 4, 4)
    if stale:
        ondo_virtual.retire_map(depth)
    assert not depth.SaveDepthMap(str(tmp_path / name), False)
    assert message in PyOndo.GetLastErrorMessage()
    assert list(tmp_path.iterdir()) == []


def test_arguments_are_positional_and_the_flag_is_required(tmp_path):
    depth, _ = make("DepthMap", 2, 2)
    with pytest.raises(TypeError):
        depth.SaveDepthMap(str(tmp_path / "d.png"))
    with pytest.raises(TypeError):
        depth.SaveDepthMap(path=str(tmp_path / "d.png"), flag=True)
    assert not list(tmp_path.iterdir())
