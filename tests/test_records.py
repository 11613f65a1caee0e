"""Size, ROI, ROIRange and the enumeration protocol shared by every enumeration."""
import pickle

import pytest

import PyOndo
from PyOndo import CameraID, CaptureMode, ImageTypeEnum, PointMapTypeEnum, PortType, ROI, ROIRange, Size


def test_size_aliases_share_fields():
    size = Size(640, 480)
    assert (size.width, size.height, size.cols, size.rows) == (640, 480, 640, 480)
    size.rows = 10
    size.cols = 20
    assert (size.width, size.height) == (20, 10)
    assert (Size().width, Size().height) == (0, 0)


def test_roi_and_roi_range_constructors():
    roi = ROI(1, 2, 3, 4)
    assert (roi.x, roi.y, roi.width, roi.height) == (1, 2, 3, 4)
    assert (ROI().x, ROI().y, ROI().width, ROI().height) == (0, 0, 0, 0)
    fields = ["x_step", "y_step", "width_step", "height_step", "width_min", "height_min", "width_max", "height_max"]
    limits = ROIRange()
    assert [getattr(limits, f) for f in fields] == [0] * 8
    limits.width_max = 2048
    assert limits.width_max == 2048


@pytest.mark.parametrize(
    "make",
    [lambda: Size(1.5, 2), lambda: Size(2**31, 0), lambda: ROI(1, 2, 3), lambda: ROIRange(1)],
    ids=["float", "int32 overflow", "too few", "no such constructor"],
)
def test_record_constructors_refuse_bad_arguments(make):
    with pytest.raises(TypeError):
        make()


@pytest.mark.parametrize(
    "member, name, value, text",
    [
        (CameraID.CameraID_Left, "CameraID_0", 1, "<CameraID.CameraID_0: 1>"),
        (CameraID.CameraID_Right, "CameraID_1", 2, "<CameraID.CameraID_1: 2>"),
        (CameraID.CameraID_Extra, "CameraID_2", 4, "<CameraID.CameraID_2: 4>"),
        (CameraID.CameraID_Both, "CameraID_Both", 3, "<CameraID.CameraID_Both: 3>"),
        (CaptureMode(3), "???", 3, "<CaptureMode.???: 3>"),
        (PortType.PortType_GIGE, "PortType_GIGE", 2, "<PortType.PortType_GIGE: 2>"),
    ],
)
def test_enum_names_come_from_the_first_member_with_that_value(member, name, value, text):
    assert member.name == name
    assert member.value == value == int(member)
    assert repr(member) == text
    assert str(member) == f"{type(member).__name__}.{name}"


def test_enum_equality_hash_and_index():
    assert CameraID.CameraID_Left == CameraID.CameraID_0 == 1
    assert CameraID.CameraID_Left != 2
    assert (PortType.PortType_USB == None) is False  # noqa: E711
    assert (PortType.PortType_USB != None) is True  # noqa: E711
    assert hash(PortType.PortType_USB) == 1
    assert [10, 20, 30][PortType.PortType_GIGE] == 30
    with pytest.raises(TypeError):
        CaptureMode.CaptureMode_Fast < CaptureMode.CaptureMode_Normal
    with pytest.raises(TypeError):
        CaptureMode.CaptureMode_Fast | CaptureMode.CaptureMode_Normal


@pytest.mark.parametrize("member", [CameraID.CameraID_Extra, CaptureMode(3), getattr(ImageTypeEnum, "None")])
def test_enum_pickles_to_an_equal_member(member):
    copy = pickle.loads(pickle.dumps(member))
    assert type(copy) is type(member) and copy == member and copy.value == member.value


def test_enum_members_and_doc():
    names = list(PortType.__members__)
    assert names == ["PortType_NONE", "PortType_USB", "PortType_GIGE"]
    assert PortType.__members__["PortType_USB"] is PortType.PortType_USB
    assert PortType.__doc__ == "Members:\n\n  PortType_NONE\n\n  PortType_USB\n\n  PortType_GIGE"
    assert CameraID(value=8) == CameraID.CameraID_3


def test_enum_members_are_copied_to_module_scope():
    assert PyOndo.CameraID_Extra is CameraID.CameraID_Extra
    assert PyOndo.Meter is PyOndo.PointMapUnitEnum.Meter
    # X2's members are copied after X1's and win the shared names.
    assert PyOndo.CoordinateSelect_CaliBoard is PyOndo.X2CustomTransformCoordinate.CoordinateSelect_CaliBoard
    assert PyOndo.CoordinateSelect_CaliBoard.value == 3
    assert PyOndo.X1CustomTransformCoordinate.CoordinateSelect_CaliBoard.value == 2
    assert PyOndo.CoordinateSelect_Camera is PyOndo.X1CustomTransformCoordinate.CoordinateSelect_Camera
    # Two types have a member called None; the module-scope one is copied last.
    assert getattr(ImageTypeEnum, "None").value == 0
    assert getattr(PyOndo, "None") is getattr(PointMapTypeEnum, "None")
    # The one type that keeps its members to itself.
    assert not hasattr(PyOndo, "ProtectiveCoverStatus_Open")
    assert PyOndo.ProtectiveCoverStatus.ProtectiveCoverStatus_Open.value == 3


def test_every_enumeration_has_its_members():
    expected = {
        "CameraID": 9, "PortType": 3, "CameraTempSelector": 6, "ProjectorColor": 5, "BalanceSelector": 4,
        "NetworkType": 2, "NetworkDevice": 4, "X1CustomTransformCoordinate": 3, "X2CustomTransformCoordinate": 5,
        "SystemListDeviceTypeEnum": 3, "PointMapUnitEnum": 2, "ImageTypeEnum": 4, "ProtectiveCoverStatus": 5,
        "PointMapTypeEnum": 3, "SmoothnessLevel": 4, "CaptureMode": 8, "TriggerMode": 3,
    }
    assert {name: len(getattr(PyOndo, name).__members__) for name in expected} == expected
    assert [m.value for m in CaptureMode.__members__.values()] == [1 << i for i in range(8)]


def edited(record, **fields):
    for name, value in fields.items():
        setattr(record, name, value)
    return record


def hdr_edited():
    options = PyOndo.X1_CaptureOptions()
    options.SetHDRExposureTimeContent(1, 30)
    options.roi.width = 64
    options.capture_mode = CaptureMode.CaptureMode_Fast
    return options


def transform_edited():
    record = PyOndo.X1_CustomTransformOptions()
    record.SetTransform([float(i) for i in range(16)])
    return record


@pytest.mark.parametrize(
    "record, parts",
    [
        (Size(640, 480), ["Size(width=640, height=480)"]),
        (edited(Size(), rows=7), ["Size(width=0, height=7)"]),
        (ROI(1, 2, 3, 4), ["ROI(x=1, y=2, width=3, height=4)"]),
        (edited(ROIRange(), width_step=8, height_max=1536),
         ["ROIRange(x_step=0, y_step=0, width_step=8,", "height_max=1536)"]),
        (hdr_edited(),
         ["X1_CaptureOptions(calc_normal=False, calc_normal_radius=5,", "capture_mode=<CaptureMode.CaptureMode_Fast: 1>",
          "roi=ROI(x=0, y=0, width=64, height=0)", "hdr_exposure_time_content=[11, 30, 50]",
          "hdr_gain_content=[0.0, 0.0, 0.0]", "smooth_sigma=1.75"]),
        (transform_edited(), ["X1_CustomTransformOptions(coordinate_select=<X1CustomTransformCoordinate."
                              "CoordinateSelect_Disabled: 0>, transform=[0.0, 1.0, 2.0,", "15.0])"]),
    ],
    ids=["size", "size rows", "roi", "roi range", "capture options", "custom transform"],
)
def test_records_show_their_fields(record, parts):
    text = repr(record)
    for part in parts:
        assert part in text
    assert text.startswith(type(record).__name__ + "(") and str(record) == text


def test_every_option_field_is_in_the_text():
    text = repr(PyOndo.X1_CaptureOptions())
    properties = [name for name, member in vars(PyOndo.X1_CaptureOptions).items() if isinstance(member, property)]
    assert len(properties) == 33
    for name in properties:
        assert f" {name}=" in text or f"({name}=" in text


@pytest.mark.parametrize(
    "function, default",
    [
        (PyOndo.X1.Create, "camid: PyOndo.CameraID = CameraID.CameraID_0"),
        (PyOndo.X1.Capture2D, "opts: PyOndo.X1_CaptureOptions = X1_CaptureOptions()"),
        (PyOndo.X1.GetAutoCaptureSetting, "roi: PyOndo.ROI = ROI(x=0, y=0, width=0, height=0)"),
        (PyOndo.PointMap.Save, "unit: PyOndo.PointMapUnitEnum = PointMapUnitEnum.Millimeter"),
    ],
)
def test_signatures_show_defaults_as_they_are_made(function, default):
    assert default in function.__doc__ and "object at 0x" not in function.__doc__
