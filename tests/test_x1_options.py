"""X1 capture option records: defaults, properties, HDR slots and the custom transform."""
import gc
import math
import weakref

import numpy as np
import pytest

import PyOndo
from PyOndo import X1_CaptureOptions, X1_CustomTransformOptions


@pytest.mark.parametrize(
    "name, default",
    [
        ("calc_normal", False),
        ("calc_normal_radius", 5),
        ("light_contrast_threshold", 3),
        ("transform_to_camera", True),
        ("filter_range", 0),
        ("use_auto_noise_removal", True),
        ("noise_removal_distance", 0.0),
        ("noise_removal_point_number", 40),
        ("phase_filter_range", 0),
        ("projector_brightness", 240),
        ("exposure_time_2d", 11),
        ("exposure_time_3d", 11),
        ("gain_2d", 0.0),
        ("gain_3d", 0.0),
        ("gamma_2d", 1.0),
        ("gamma_3d", 1.0),
        ("hdr_exposure_times", 0),
        ("use_projector_capturing_2d_image", True),
        ("smoothness", PyOndo.SmoothnessLevel.SmoothnessLevel_Off),
        ("downsample_distance", 0.0),
        ("scan_times", 1),
        ("truncate_z_min", -9999.0),
        ("truncate_z_max", 9999.0),
        ("use_auto_bilateral_filter", True),
        ("bilateral_filter_kernal_size", 0),
        ("bilateral_filter_depth_sigma", 0.0),
        ("bilateral_filter_space_sigma", 0.0),
        ("reflection_filter_threshold", 0),
        ("smooth_sigma", 1.75),
        ("enable_2d_in_capture", True),
        ("capture_mode", PyOndo.CaptureMode.CaptureMode_Normal),
        ("confidence_threshold", 0.0),
    ],
)
def test_new_options_hold_the_sdk_defaults(name, default):
    value = getattr(X1_CaptureOptions(), name)
    assert value == default
    assert type(value) is type(default)


def test_properties_are_registered_in_record_order():
    names = [n for n in vars(X1_CaptureOptions) if not n.startswith("_")]
    assert names[:30] == [
        "calc_normal", "calc_normal_radius", "light_contrast_threshold", "transform_to_camera",
        "filter_range", "use_auto_noise_removal", "noise_removal_distance",
        "noise_removal_point_number", "phase_filter_range", "projector_brightness",
        "exposure_time_2d", "exposure_time_3d", "gain_2d", "gain_3d", "gamma_2d", "gamma_3d",
        "hdr_exposure_times", "use_projector_capturing_2d_image", "smoothness",
        "downsample_distance", "scan_times", "truncate_z_min", "truncate_z_max",
        "use_auto_bilateral_filter", "bilateral_filter_kernal_size",
        "bilateral_filter_depth_sigma", "bilateral_filter_space_sigma",
        "reflection_filter_threshold", "smooth_sigma", "enable_2d_in_capture",
    ]
    assert names[30:] == [
        "GetHDRExposureTimeContent", "SetHDRExposureTimeContent", "GetHDRGainContent",
        "SetHDRGainContent", "GetHDRScanTimesContent", "SetHDRScanTimesContent",
        "GetHDRProjectorBrightnessContent", "SetHDRProjectorBrightnessContent",
        "capture_mode", "confidence_threshold", "roi",
    ]


def test_default_roi_is_all_zero():
    roi = X1_CaptureOptions().roi
    assert (roi.x, roi.y, roi.width, roi.height) == (0, 0, 0, 0)


@pytest.mark.parametrize(
    "name, value, accepted",
    [
        ("calc_normal_radius", -1, False),        # uint32
        ("calc_normal_radius", 2**32 - 1, True),
        ("calc_normal_radius", 2**32, False),
        ("filter_range", -1, True),               # int32
        ("filter_range", 2**31, False),
        ("exposure_time_3d", 1.5, False),         # no float for an int
        ("smoothness", 1, False),                 # enums take members only
        ("capture_mode", 4, False),
        ("roi", (0, 0, 8, 8), False),
        ("gain_2d", 3, True),                     # an int converts to float
    ],
)
def test_property_writes_convert_or_refuse(name, value, accepted):
    options = X1_CaptureOptions()
    before = getattr(options, name)
    if accepted:
        setattr(options, name, value)
        assert getattr(options, name) == value
    else:
        with pytest.raises(TypeError):
            setattr(options, name, value)
        assert getattr(options, name) == before


def test_roi_is_read_by_reference_and_written_by_copy():
    options = X1_CaptureOptions()
    options.roi.width = 640
    assert options.roi.width == 640

    region = PyOndo.ROI(8, 16, 320, 240)
    options.roi = region
    region.height = 1
    assert (options.roi.x, options.roi.y, options.roi.width, options.roi.height) == (8, 16, 320, 240)


@pytest.mark.parametrize("name", ["roi", "smoothness", "capture_mode"])
def test_a_field_reference_keeps_its_options_alive(name):
    options = X1_CaptureOptions()
    alive = weakref.ref(options)
    field = getattr(options, name)
    del options
    gc.collect()
    assert alive() is not None
    del field
    gc.collect()
    assert alive() is None


def test_enum_fields_take_new_members():
    options = X1_CaptureOptions()
    options.capture_mode = PyOndo.CaptureMode.CaptureMode_Ultra
    options.smoothness = PyOndo.SmoothnessLevel.SmoothnessLevel_Strong
    assert options.capture_mode == 4 and options.smoothness == 3


@pytest.mark.parametrize(
    "getter, expected",
    [
        ("GetHDRExposureTimeContent", [11, 20, 50]),
        ("GetHDRGainContent", [0.0, 0.0, 0.0]),
        ("GetHDRScanTimesContent", [1, 1, 1]),
        ("GetHDRProjectorBrightnessContent", [240, 240, 240]),
    ],
)
def test_hdr_slots_start_at_their_defaults(getter, expected):
    get = getattr(X1_CaptureOptions(), getter)
    assert [get(i) for i in range(3)] == expected
    missing = -1.0 if "Gain" in getter else -1
    for index in (-1, 3, 5, 2**31 - 1):
        result = get(index)
        assert result == missing and type(result) is type(missing)


@pytest.mark.parametrize(
    "kind, index, value, stored",
    [
        ("ExposureTime", 0, 2, False),
        ("ExposureTime", 0, 3, True),
        ("ExposureTime", 0, 100, True),
        ("ExposureTime", 0, 101, False),
        ("ExposureTime", 3, 50, False),
        ("ScanTimes", 1, 1, False),
        ("ScanTimes", 1, 2, True),
        ("ScanTimes", 1, 4, True),
        ("ScanTimes", 1, 5, False),
        ("Gain", 2, 20.0, True),
        ("Gain", 2, 0.0, True),
        ("Gain", 2, 20.5, False),
        ("Gain", 2, -0.1, False),
        ("Gain", 2, math.nan, False),
        ("Gain", -1, 1.0, False),
        ("ProjectorBrightness", 0, 0, False),
        ("ProjectorBrightness", 0, 1, True),
        ("ProjectorBrightness", 0, 240, True),
        ("ProjectorBrightness", 0, 241, False),
        ("ProjectorBrightness", 3, 100, False),
    ],
)
def test_hdr_setters_store_only_values_in_range(kind, index, value, stored):
    options = X1_CaptureOptions()
    get = getattr(options, f"GetHDR{kind}Content")
    before = [get(i) for i in range(3)]
    assert getattr(options, f"SetHDR{kind}Content")(index, value) is stored
    after = list(before)
    if stored:
        after[index] = value
    assert [get(i) for i in range(3)] == after


def test_hdr_accessors_are_positional_only():
    options = X1_CaptureOptions()
    with pytest.raises(TypeError):
        options.GetHDRExposureTimeContent(index=0)
    with pytest.raises(TypeError):
        options.SetHDRGainContent(0, value=1.0)


def test_custom_transform_defaults_and_coordinate_reference():
    record = X1_CustomTransformOptions()
    assert record.coordinate_select == PyOndo.X1CustomTransformCoordinate.CoordinateSelect_Disabled
    record.coordinate_select = PyOndo.X1CustomTransformCoordinate.CoordinateSelect_CaliBoard
    assert record.coordinate_select == 2
    with pytest.raises(TypeError):
        record.coordinate_select = 1
    assert not hasattr(record, "transform")


@pytest.mark.parametrize(
    "matrix",
    [
        np.arange(16.0).reshape(4, 4),
        np.arange(16.0),
        list(range(16)),
        np.arange(16, dtype=np.int32).reshape(4, 4),
        np.arange(32.0)[::2],                  # strided
        np.arange(16.0).reshape(4, 4).T,       # Fortran order
        np.arange(25.0).reshape(5, 5),
    ],
)
def test_set_transform_accepts_16_or_more_values(matrix):
    assert X1_CustomTransformOptions().SetTransform(matrix) is None


@pytest.mark.parametrize("matrix", [np.arange(15.0), np.zeros((3, 3)), np.zeros(0), [1.0, 2.0], None])
def test_set_transform_refuses_fewer_than_16_values(matrix):
    with pytest.raises(ValueError, match="at least 16"):
        X1_CustomTransformOptions().SetTransform(matrix)


@pytest.mark.parametrize("matrix", ["sixteen", [[1, 2], [3]], object()])
def test_set_transform_refuses_what_is_not_a_float_array(matrix):
    with pytest.raises(TypeError):
        X1_CustomTransformOptions().SetTransform(matrix)


ROTATE_AND_SHIFT = np.array([[0.0, -1, 0, 10], [1, 0, 0, 20], [0, 0, 1, 30], [0, 0, 0, 1]])


def strided(matrix):
    wide = np.zeros((4, 8))
    wide[:, ::2] = matrix
    return wide[:, ::2]


@pytest.mark.parametrize(
    "given",
    [
        ROTATE_AND_SHIFT,
        ROTATE_AND_SHIFT.ravel(),
        ROTATE_AND_SHIFT.tolist(),
        np.asfortranarray(ROTATE_AND_SHIFT),
        strided(ROTATE_AND_SHIFT),
    ],
    ids=["4x4", "flat", "list", "fortran", "strided"],
)
def test_set_transform_stores_the_matrix_row_by_row_as_numpy_sees_it(sdk, given):
    """Checked where it matters: the camera's custom output frame."""
    camera = PyOndo.X1.Create(PyOndo.SystemFindDevice("M1A2304017"))
    assert camera.Open()
    options = X1_CaptureOptions()
    options.roi = PyOndo.ROI(0, 0, 256, 128)
    assert camera.Capture(options)
    plain = np.array(camera.GetPointMap(), copy=True)

    record = X1_CustomTransformOptions()
    record.coordinate_select = PyOndo.X1CustomTransformCoordinate.CoordinateSelect_Camera
    record.SetTransform(given)
    assert camera.SetCustomTransformation(record)
    assert camera.Capture(options)
    moved = np.array(camera.GetPointMap(), copy=True)
    camera.Close()
    PyOndo.X1.Destroy(camera)

    expected = plain @ ROTATE_AND_SHIFT[:3, :3].T + ROTATE_AND_SHIFT[:3, 3]
    both = np.isfinite(plain[..., 0]) & np.isfinite(moved[..., 0])
    assert both.mean() > 0.9
    assert np.median(np.abs(moved[both] - expected[both])) < 0.5  # capture noise only
