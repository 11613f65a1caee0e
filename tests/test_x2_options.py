"""X2 capture option records: defaults, field order, the ranges that differ from X1's,
and the custom transform."""
import gc
import weakref

import numpy as np
import pytest

import PyOndo
from PyOndo import X1_CaptureOptions, X2_CaptureOptions, X2_CustomTransformOptions

P = PyOndo

DEFAULTS = [
    ("transform_to_camera", P.CameraID.CameraID_Left),
    ("projector_brightness", 240),
    ("calc_normal", False),
    ("calc_normal_radius", 5),
    ("light_contrast_threshold", 3),
    ("edge_noise_reduction_threshold", 2),
    ("use_auto_noise_removal", True),
    ("noise_removal_distance", 0.0),
    ("noise_removal_point_number", 40),
    ("exposure_time_2d", 11),
    ("exposure_time_3d", 11),
    ("gain_2d", 0.0),
    ("gain_3d", 0.0),
    ("hdr_exposure_times", 0),
    ("use_projector_capturing_2d_image", True),
    ("correspond2d", False),
    ("smoothness", P.SmoothnessLevel.SmoothnessLevel_Off),
    ("downsample_distance", 0.0),
    ("scan_times", 1),
    ("use_auto_bilateral_filter", True),
    ("bilateral_filter_kernal_size", 0),
    ("bilateral_filter_depth_sigma", 0.0),
    ("bilateral_filter_space_sigma", 0.0),
    ("line_scanner_scan_time_ms", 1000),
    ("line_scanner_exposure_time_us", 300),
    ("line_scanner_min_distance", 0),
    ("line_scanner_max_distance", 0),
    ("line_scanner_laser_position", 32768),
    ("line_scanner_brightness_threshold", 5),
    ("line_scanner_confidence", 0.72),
    ("reflection_filter_threshold", 0),
    ("smooth_sigma", 1.75),
    ("roi", None),  # checked field by field below
    ("enable_2d_in_capture", True),
    ("pointcloud_completion", False),
    ("truncate_z_min", -29999.0),
    ("truncate_z_max", 29999.0),
    ("trigger_mode", P.TriggerMode.TriggerMode_SoftWare),
    ("encoder_trigger_interval", 8),
    ("fixed_rate", 1.0),
    ("auto_set_fixed_rate", True),
    ("enable_transfer_control", False),
]
LATE = [
    ("gamma_2d", 1.0),
    ("gamma_3d", 1.0),
    ("projector_color", P.ProjectorColor.ProjectorColor_Blue),
    ("capture_mode", P.CaptureMode.CaptureMode_Normal),
    ("confidence_threshold", 0.0),
]
HDR = ["GetHDRExposureTimeContent", "SetHDRExposureTimeContent", "GetHDRGainContent", "SetHDRGainContent",
       "GetHDRProjectorBrightnessContent", "SetHDRProjectorBrightnessContent",
       "SetHDRScanTimesContent", "GetHDRScanTimesContent"]


@pytest.mark.parametrize("name, default", [d for d in DEFAULTS + LATE if d[1] is not None])
def test_new_options_hold_the_sdk_defaults(name, default):
    value = getattr(X2_CaptureOptions(), name)
    assert value == default
    assert type(value) is type(default)


def test_default_roi_is_all_zero():
    roi = X2_CaptureOptions().roi
    assert (roi.x, roi.y, roi.width, roi.height) == (0, 0, 0, 0)


def test_members_are_registered_in_order():
    names = [n for n in vars(X2_CaptureOptions) if not n.startswith("_")]
    assert names == [n for n, _ in DEFAULTS] + HDR + [n for n, _ in LATE]


@pytest.mark.parametrize("name", ["filter_range", "phase_filter_range"])
def test_x1_only_fields_are_absent(name):
    with pytest.raises(AttributeError):
        getattr(X2_CaptureOptions(), name)


@pytest.mark.parametrize(
    "name, value, accepted",
    [
        ("line_scanner_laser_position", 65535, True),   # uint16
        ("line_scanner_laser_position", 0, True),
        ("line_scanner_laser_position", 65536, False),
        ("line_scanner_laser_position", -1, False),
        ("calc_normal_radius", -1, False),              # uint32
        ("transform_to_camera", True, False),           # a CameraID now, not a bool
        ("transform_to_camera", P.CameraID.CameraID_Right, True),
        ("projector_color", 2, False),
        ("projector_color", P.ProjectorColor.ProjectorColor_Red, True),
        ("trigger_mode", P.TriggerMode.TriggerMode_HardWare, True),
        ("fixed_rate", 3, True),                        # an int converts to float
        ("encoder_trigger_interval", 1.5, False),
    ],
)
def test_property_writes_convert_or_refuse(name, value, accepted):
    options = X2_CaptureOptions()
    before = getattr(options, name)
    if accepted:
        setattr(options, name, value)
        assert getattr(options, name) == value
    else:
        with pytest.raises(TypeError):
            setattr(options, name, value)
        assert getattr(options, name) == before


@pytest.mark.parametrize("name", ["transform_to_camera", "roi", "trigger_mode", "projector_color", "smoothness"])
def test_a_field_reference_keeps_its_options_alive(name):
    options = X2_CaptureOptions()
    alive = weakref.ref(options)
    field = getattr(options, name)
    del options
    gc.collect()
    assert alive() is not None
    del field
    gc.collect()
    assert alive() is None


def test_roi_is_read_by_reference_and_written_by_copy():
    options = X2_CaptureOptions()
    options.roi.width = 640
    assert options.roi.width == 640
    region = P.ROI(8, 16, 320, 240)
    options.roi = region
    region.height = 1
    assert (options.roi.x, options.roi.y, options.roi.width, options.roi.height) == (8, 16, 320, 240)


@pytest.mark.parametrize(
    "kind, index, value, x2_stores, x1_stores",
    [
        ("ScanTimes", 0, 1, True, False),
        ("ScanTimes", 0, 8, True, False),
        ("ScanTimes", 0, 2, True, True),
        ("ScanTimes", 0, 0, False, False),
        ("ScanTimes", 0, 9, False, False),
        ("ScanTimes", 3, 4, False, False),
        ("ExposureTime", 1, 3, True, True),
        ("ExposureTime", 1, 101, False, False),
        ("Gain", 2, 20.0, True, True),
        ("Gain", 2, float("nan"), False, False),
        ("ProjectorBrightness", 0, 240, True, True),
        ("ProjectorBrightness", 0, 0, False, False),
    ],
)
def test_hdr_setters_store_only_values_in_range(kind, index, value, x2_stores, x1_stores):
    for record, stores in ((X2_CaptureOptions(), x2_stores), (X1_CaptureOptions(), x1_stores)):
        get = getattr(record, f"GetHDR{kind}Content")
        before = [get(i) for i in range(3)]
        assert getattr(record, f"SetHDR{kind}Content")(index, value) is stores
        if stores:
            before[index] = value
        assert [get(i) for i in range(3)] == before, type(record).__name__


@pytest.mark.parametrize(
    "getter, expected",
    [
        ("GetHDRExposureTimeContent", [11, 20, 50]),
        ("GetHDRGainContent", [0.0, 0.0, 0.0]),
        ("GetHDRProjectorBrightnessContent", [240, 240, 240]),
        ("GetHDRScanTimesContent", [1, 1, 1]),
    ],
)
def test_hdr_slots_start_at_their_defaults(getter, expected):
    get = getattr(X2_CaptureOptions(), getter)
    assert [get(i) for i in range(3)] == expected
    missing = -1.0 if "Gain" in getter else -1
    for index in (-1, 3, 2**31 - 1):
        assert get(index) == missing and type(get(index)) is type(missing)


def test_the_text_shows_every_field_and_the_hidden_slots():
    options = X2_CaptureOptions()
    options.SetHDRScanTimesContent(2, 7)
    text = repr(options)
    properties = [n for n, m in vars(X2_CaptureOptions).items() if isinstance(m, property)]
    assert len(properties) == 47
    for name in properties:
        assert f" {name}=" in text or f"({name}=" in text
    assert "hdr_scan_times_content=[1, 1, 7]" in text


def test_custom_transform_defaults_and_coordinate_reference():
    record = X2_CustomTransformOptions()
    assert record.coordinate_select == P.X2CustomTransformCoordinate.CoordinateSelect_Disabled
    record.coordinate_select = P.X2CustomTransformCoordinate.CoordinateSelect_CameraExtra
    assert record.coordinate_select == 4
    with pytest.raises(TypeError):
        record.coordinate_select = P.X1CustomTransformCoordinate.CoordinateSelect_Camera
    assert "transform=[1.0, 0.0, 0.0, 0.0, 0.0, 1.0," in repr(record)


ROTATE_AND_SHIFT = np.array([[0.0, -1, 0, 10], [1, 0, 0, 20], [0, 0, 1, 30], [0, 0, 0, 1]])


def strided(matrix):
    wide = np.zeros((4, 8))
    wide[:, ::2] = matrix
    return wide[:, ::2]


@pytest.mark.parametrize(
    "given",
    [ROTATE_AND_SHIFT, ROTATE_AND_SHIFT.ravel(), ROTATE_AND_SHIFT.tolist(), np.asfortranarray(ROTATE_AND_SHIFT),
     strided(ROTATE_AND_SHIFT), np.append(ROTATE_AND_SHIFT.ravel(), [99.0, 98.0])],
    ids=["4x4", "flat", "list", "fortran", "strided", "longer"],
)
def test_set_transform_stores_16_values_row_by_row_as_numpy_sees_them(given):
    record = X2_CustomTransformOptions()
    assert record.SetTransform(given) is None
    assert f"transform={[float(v) for v in ROTATE_AND_SHIFT.ravel()]}" in repr(record)


@pytest.mark.parametrize("matrix", [np.arange(15.0), np.zeros((3, 3)), np.zeros(0), None])
def test_set_transform_refuses_fewer_than_16_values_and_keeps_the_record(matrix):
    record = X2_CustomTransformOptions()
    before = repr(record)
    with pytest.raises(ValueError, match="at least 16"):
        record.SetTransform(matrix)
    assert repr(record) == before
