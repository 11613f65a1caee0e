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
