"""Device handles, DeviceInfo records and per-part network settings."""
import gc
import json

import numpy as np
import pytest

import ondo_virtual
import PyOndo
from PyOndo import (
    CameraID,
    CaptureMode,
    Device,
    DeviceInfo,
    NetworkDevice,
    NetworkType,
    PortType,
    ProjectorColor,
)

MINI = "M1A2304017"
PRO = "D2C2211080"
ERROR_NOT_SUPPORTED = 7
ERROR_DEVICE = 9

PROPERTIES = [
    "name", "sn", "factroydate", "port", "type", "cameraid", "boardmodel", "support_x2", "support_color",
    "workingdist_near_mm", "workingdist_far_mm", "support_x1", "support_capture_mode", "support_protective_cover",
    "support_extra",
]

BENCH = {
    "name": "Bench scanner with a 31-byte na",
    "sn": "BENCH-0042",
    "factroydate": "",
    "port": "192.168.7.40",
    "type": "GigE",
    "boardmodel": -17,
    "support_color": 12,
    "support_capture_mode": 3,
    "workingdist_near_mm": 250,
    "workingdist_far_mm": 750,
    "support_protective_cover": True,
    "firmware_version": "0.9.1-rc2",
    "firmware_match": False,
    "cameras": [
        {"id": "Left", "width": 1024, "height": 768, "fx": 1200, "fy": 1200},
        {"id": "Extra", "width": 640, "height": 480, "fx": 700, "fy": 700, "colour": True,
         "device_from_camera": {"translation": [60, 0, 0]}},
    ],
}


def start_with(*devices):
    ondo_virtual.load_config(json.dumps({"devices": list(devices)}))
    assert PyOndo.SystemInit(), PyOndo.GetLastErrorMessage()


def info_of(serial):
    ok, info = PyOndo.SystemFindDevice(serial).GetDeviceInfo()
    assert ok, PyOndo.GetLastErrorMessage()
    return info


def test_device_info_properties_in_order_and_read_only(sdk):
    info = info_of(MINI)
    assert [name for name in vars(DeviceInfo) if not name.startswith("_")] == PROPERTIES
    for name in PROPERTIES:
        with pytest.raises(AttributeError):
            setattr(info, name, getattr(info, name))


def test_factroydate_is_spelled_as_the_sdk_spells_it(sdk):
    info = info_of(PRO)
    assert info.factroydate == "2022-11-08"
    assert not hasattr(info, "factorydate")
    with pytest.raises(AttributeError):
        info.factorydate


def test_device_info_reports_the_configured_values():
    start_with(BENCH)
    info = info_of("BENCH-0042")
    assert len(BENCH["name"]) == 31 and info.name == BENCH["name"]
    assert info.factroydate == ""
    assert (info.sn, info.port, info.boardmodel) == ("BENCH-0042", "192.168.7.40", -17)
    assert (info.workingdist_near_mm, info.workingdist_far_mm) == (250, 750)
    assert info.type == PortType.PortType_GIGE and type(info.type) is PortType
    assert info.support_color == ProjectorColor.ProjectorColor_Blue.value | ProjectorColor.ProjectorColor_White.value
    assert info.cameraid == CameraID.CameraID_Left.value | CameraID.CameraID_Extra.value, "derived from the cameras"
    assert (info.support_x1, info.support_x2, info.support_extra, info.support_protective_cover) == (
        True, False, True, True)
    mode = info.support_capture_mode
    assert type(mode) is CaptureMode and mode.value == 3 and mode.name == "???"


def test_default_catalog_has_a_usb_and_a_gige_device(sdk):
    mini, pro = info_of(MINI), info_of(PRO)
    assert (mini.type, pro.type) == (PortType.PortType_USB, PortType.PortType_GIGE)
    assert (mini.cameraid.value, pro.cameraid.value) == (1, 7)
    assert (mini.support_x2, pro.support_x2, pro.support_extra, pro.support_protective_cover) == (
        False, True, True, True)
    assert mini.workingdist_near_mm < mini.workingdist_far_mm < pro.workingdist_far_mm


def test_enumeration_properties_keep_their_record_alive(sdk):
    mode = info_of(PRO).support_capture_mode
    colour = info_of(PRO).support_color
    gc.collect()
    assert mode.value == 0b11111 and colour.value == 12


@pytest.mark.parametrize("field", ["name", "sn", "factroydate", "port"])
def test_a_text_field_filled_without_nul_reads_as_its_32_bytes(field):
    ondo_virtual.set_info_text(MINI, field, b"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345")
    assert PyOndo.SystemInit()
    _, devices = PyOndo.SystemListDevices(PyOndo.SystemListDeviceTypeEnum.USB)
    ok, info = devices[0].GetDeviceInfo()
    assert ok and getattr(info, field) == "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"
    if field == "sn":
        assert PyOndo.SystemFindDevice("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345").IsValid()


@pytest.mark.parametrize("field", ["name", "sn", "factroydate", "port"])
def test_a_text_longer_than_its_field_is_refused_and_changes_nothing(field):
    before = info_text(field)
    with pytest.raises(ValueError, match="at most 32 bytes"):
        ondo_virtual.set_info_text(MINI, field, b"x" * 33)
    assert info_text(field) == before


def info_text(field):
    """The Mini M1's DeviceInfo text as a fresh SystemInit reports it."""
    assert PyOndo.SystemInit()
    text = getattr(info_of(MINI), field)
    PyOndo.SystemShutdown()
    return text


def test_undecodable_text_raises_unicode_decode_error():
    ondo_virtual.set_info_text(MINI, "name", b"Mini \xff\xfe")
    assert PyOndo.SystemInit()
    info = info_of(MINI)
    with pytest.raises(UnicodeDecodeError):
        info.name
    assert info.sn == MINI


@pytest.mark.parametrize("cls, text", [(Device, "PyOndo.Device: No constructor defined!"),
                                       (DeviceInfo, "PyOndo.DeviceInfo: No constructor defined!")])
def test_device_and_device_info_are_not_constructible(cls, text):
    with pytest.raises(TypeError, match=text):
        cls()


def test_an_invalid_device_still_returns_a_device_info(sdk):
    device = sdk.SystemFindDevice("NO-SUCH-SN")
    ok, info = device.GetDeviceInfo()
    assert ok is False and type(info) is DeviceInfo
    assert (info.name, info.sn, info.boardmodel, info.type.value) == ("", "", 0, 0)
    assert "stale" in PyOndo.GetLastErrorMessage() or "empty" in PyOndo.GetLastErrorMessage()


def test_none_for_a_device_raises_before_the_sdk_is_called(sdk):
    ondo_virtual.record_calls()
    for method in (Device.Destroy, Device.IsValid, Device.Print, Device.GetDeviceInfo, Device.IsFirmwareMatch,
                   Device.AutoConfigureNetwork, lambda device: Device.GetNetworkConfig(device, NetworkDevice(0))):
        with pytest.raises(RuntimeError, match="^$"):
            method(None)
    assert not [call for call in ondo_virtual.calls() if call[0].startswith("Ondo::Device::")]


def test_destroy_invalidates_the_handle_not_the_device(sdk):
    device = sdk.SystemFindDevice(PRO)
    Device.Destroy(device)
    assert not device.IsValid()
    assert not device.GetDeviceInfo()[0]
    Device.Destroy(device)  # a stale handle is refused quietly
    assert sdk.SystemFindDevice(PRO).IsValid()


def test_firmware_match_follows_the_catalog():
    start_with({"sn": "NEW-FW", "firmware_version": "9.0.0"}, {"sn": "OLD-FW", "firmware_version": "1.0.0",
                                                             "firmware_match": False})
    assert PyOndo.SystemFindDevice("NEW-FW").IsFirmwareMatch() is True
    assert PyOndo.SystemFindDevice("OLD-FW").IsFirmwareMatch() is False
    assert "1.0.0" in PyOndo.GetLastErrorMessage()


def test_print_writes_a_summary_to_standard_output(sdk, capfd):
    assert sdk.SystemFindDevice(PRO).Print() is None
    out = capfd.readouterr().out
    assert "Ondo Pro D2 Color" in out and PRO in out and "3.2.0" in out and "1920x1200 BGR8" in out


def test_unplugged_devices_leave_listings_and_their_handles_fail(sdk):
    device = sdk.SystemFindDevice(PRO)
    ondo_virtual.set_unplugged(PRO)
    assert [d.GetDeviceInfo()[1].sn for d in sdk.SystemListDevices(PyOndo.All)[1]] == [MINI]
    assert not sdk.SystemFindDevice(PRO).IsValid()
    assert not device.IsValid()
    assert device.GetDeviceInfo()[0] is False
    assert PyOndo.GetLastError() == ERROR_DEVICE and "unplugged" in PyOndo.GetLastErrorMessage()
    sdk.SystemShutdown()
    assert sdk.SystemInit() and not sdk.SystemFindDevice(PRO).IsValid(), "still unplugged after a restart"
    ondo_virtual.set_unplugged(PRO, False)
    assert sdk.SystemFindDevice(PRO).IsValid()


def test_devices_added_and_removed_while_started(sdk):
    ondo_virtual.add_device(json.dumps({"sn": "HOT-1", "type": "GigE"}))
    hot = sdk.SystemFindDevice("HOT-1")
    assert hot.IsValid()
    ondo_virtual.remove_device("HOT-1")
    assert not hot.IsValid()
    with pytest.raises(ValueError, match="duplicate serial"):
        ondo_virtual.add_device(json.dumps({"sn": MINI}))
    with pytest.raises(ValueError, match="no device"):
        ondo_virtual.remove_device("HOT-1")


# --- network settings ------------------------------------------------------------------

LIGHT = NetworkDevice.NetworkDevice_LightMachine
STATIC = NetworkType.NetworkType_STATIC
DHCP = NetworkType.NetworkType_DHCP


@pytest.mark.parametrize(
    "address, netmask, gateway, stored_prefix",
    [
        ("192.168.10.50", "255.255.255.0", "192.168.10.1", 24),
        ("192.168.10.20", "255.255.255.0", "192.168.10.1", 24),  # the part's own address, set again
        ("10.1.2.3", "255.0.0.0", "10.0.0.1", 8),
        ("172.16.5.9", "255.255.255.252", "172.16.5.10", 30),
        (b"192.168.10.77", b"255.255.254.0", b"192.168.11.254", 23),
    ],
)
def test_valid_static_settings_are_stored(sdk, address, netmask, gateway, stored_prefix):
    device = sdk.SystemFindDevice(PRO)
    assert device.SetNetworkConfig(LIGHT, STATIC, address, netmask, gateway) is True
    as_bytes = [text if isinstance(text, bytes) else text.encode() for text in (address, netmask, gateway)]
    assert device.GetNetworkConfig(LIGHT) == (STATIC, *as_bytes, stored_prefix)


@pytest.mark.parametrize(
    "address, netmask, gateway, why",
    [
        ("192.168.10", "255.255.255.0", "192.168.10.1", "not a dotted-quad"),
        ("192.168.10.256", "255.255.255.0", "192.168.10.1", "not a dotted-quad"),
        ("192.168.010.5", "255.255.255.0", "192.168.10.1", "not a dotted-quad"),
        (" 192.168.10.5", "255.255.255.0", "192.168.10.1", "not a dotted-quad"),
        ("192.168.10.5", "255.0.255.0", "192.168.10.1", "not contiguous"),
        ("192.168.10.5", "255.255.255.255", "192.168.10.1", "no room"),
        ("192.168.10.5", "0.0.0.0", "192.168.10.1", "no room"),
        ("192.168.10.0", "255.255.255.0", "192.168.10.1", "network address"),
        ("192.168.10.255", "255.255.255.0", "192.168.10.1", "broadcast address"),
        ("127.0.0.5", "255.0.0.0", "127.0.0.1", "not a unicast host"),
        ("224.0.0.5", "255.255.255.0", "224.0.0.1", "not a unicast host"),
        ("192.168.10.5", "255.255.255.0", "192.168.11.1", "outside the subnet"),
        ("192.168.10.5", "255.255.255.0", "192.168.10.255", "not a host address"),
        ("192.168.10.5", "255.255.255.0", "192.168.10.5", "the address itself"),
        ("192.168.10.21", "255.255.255.0", "192.168.10.1", "already used by the LeftCamera"),
        (None, "255.255.255.0", "192.168.10.1", "null"),
    ],
)
def test_invalid_static_settings_are_refused_and_change_nothing(sdk, address, netmask, gateway, why):
    device = sdk.SystemFindDevice(PRO)
    before = device.GetNetworkConfig(LIGHT)
    assert device.SetNetworkConfig(LIGHT, STATIC, address, netmask, gateway) is False
    assert why in PyOndo.GetLastErrorMessage()
    assert device.GetNetworkConfig(LIGHT) == before


def test_dhcp_ignores_the_texts_and_keeps_the_last_lease(sdk):
    device = sdk.SystemFindDevice(PRO)
    part = NetworkDevice.NetworkDevice_ExtraCamera
    assert device.SetNetworkConfig(part, DHCP, None, "garbage", None) is True
    assert device.GetNetworkConfig(part) == (DHCP, b"192.168.10.23", b"255.255.255.0", b"192.168.10.1", 24)


@pytest.mark.parametrize("part", list(NetworkDevice.__members__.values()))
def test_every_part_of_a_gige_device_has_its_own_setting(sdk, part):
    device = sdk.SystemFindDevice(PRO)
    address = f"192.168.30.{10 + part.value}"
    assert device.SetNetworkConfig(part, STATIC, address, "255.255.255.0", "192.168.30.1")
    for other in NetworkDevice.__members__.values():
        stored = device.GetNetworkConfig(other)[1]
        assert (stored == address.encode()) == (other == part)


@pytest.mark.parametrize("part", list(NetworkDevice.__members__.values()))
def test_a_usb_device_refuses_network_calls(sdk, part):
    device = sdk.SystemFindDevice(MINI)
    assert device.SetNetworkConfig(part, DHCP, None, None, None) is False
    assert PyOndo.GetLastError() == ERROR_NOT_SUPPORTED and "USB" in PyOndo.GetLastErrorMessage()
    assert device.GetNetworkConfig(part) == (DHCP, b"", b"", b"", 0)
    assert device.AutoConfigureNetwork() == -ERROR_NOT_SUPPORTED


def test_a_part_the_device_lacks_is_refused():
    start_with({"sn": "SINGLE-GIGE", "type": "GigE", "cameras": [{"id": "Left", "width": 640, "height": 480,
                                                                  "fx": 800, "fy": 800}]})
    device = PyOndo.SystemFindDevice("SINGLE-GIGE")
    right = NetworkDevice.NetworkDevice_RightCamera
    assert device.SetNetworkConfig(right, STATIC, "10.0.0.5", "255.255.255.0", "10.0.0.1") is False
    assert "has no RightCamera" in PyOndo.GetLastErrorMessage()
    assert device.GetNetworkConfig(NetworkDevice.NetworkDevice_LeftCamera) == (DHCP, b"", b"", b"", 0)
    assert device.SetNetworkConfig(NetworkDevice.NetworkDevice_LeftCamera, STATIC, "10.0.0.5", "255.255.255.0",
                                   "10.0.0.1")


def test_network_settings_last_until_reset(sdk):
    setting = ("192.168.40.8", "255.255.255.0", "192.168.40.1")
    assert sdk.SystemFindDevice(PRO).SetNetworkConfig(LIGHT, STATIC, *setting)
    sdk.SystemShutdown()
    assert sdk.SystemInit()
    assert sdk.SystemFindDevice(PRO).GetNetworkConfig(LIGHT)[1] == b"192.168.40.8"
    ondo_virtual.reset()
    assert sdk.SystemInit()
    assert sdk.SystemFindDevice(PRO).GetNetworkConfig(LIGHT)[1] == b"192.168.10.20"


def test_auto_configure_puts_every_part_on_the_light_machine_subnet(sdk):
    device = sdk.SystemFindDevice(PRO)
    assert device.SetNetworkConfig(LIGHT, STATIC, "10.20.30.253", "255.255.255.0", "10.20.30.1")
    assert device.AutoConfigureNetwork() == 4
    settings = [device.GetNetworkConfig(part) for part in NetworkDevice.__members__.values()]
    assert [s[1] for s in settings] == [b"10.20.30.253", b"10.20.30.254", b"10.20.30.2", b"10.20.30.3"]
    assert {(s[0], s[2], s[3], s[4]) for s in settings} == {(STATIC, b"255.255.255.0", b"10.20.30.1", 24)}


@pytest.mark.parametrize("status, result", [(0, True), (1, False), (-1, False)])
def test_set_network_config_is_true_exactly_for_a_zero_status(sdk, status, result):
    ondo_virtual.inject_fault("Ondo::Device::SetNetworkConfig", status=status)
    assert sdk.SystemFindDevice(PRO).SetNetworkConfig(LIGHT, DHCP, None, None, None) is result


def test_network_calls_refuse_plain_integers(sdk):
    device = sdk.SystemFindDevice(PRO)
    with pytest.raises(TypeError):
        device.GetNetworkConfig(0)
    with pytest.raises(TypeError):
        device.SetNetworkConfig(LIGHT, 1, "10.0.0.5", "255.0.0.0", "10.0.0.1")
    assert device.GetNetworkConfig(NetworkDevice(0))[0] == STATIC


def test_device_info_shows_its_fields(sdk):
    _, info = sdk.SystemFindDevice(PRO).GetDeviceInfo()
    text = repr(info)
    assert text.startswith(f"DeviceInfo(name={info.name!r}, sn={PRO!r}, ")
    assert f"workingdist_far_mm={info.workingdist_far_mm}" in text and "support_extra=" in text


# ---------------------------------------------------------------------------
# Projector and stereo baselines of a catalog entry

SMALL_CAMERA = {"width": 160, "height": 128, "fx": 220.0, "fy": 220.0}


def small_device(**fields):
    """A small left camera 700 mm over the table (the default pose), measuring 400 to 1000 mm."""
    entry = {"sn": "BASE-1", "support_capture_mode": ["Normal"], "support_color": ["Blue"],
             "workingdist_near_mm": 400, "workingdist_far_mm": 1000, "cameras": [dict(SMALL_CAMERA, id="Left")]}
    entry.update(fields)
    return entry


def at(*translation):
    return {"translation": list(translation)}


def stereo(right_pose):
    return [dict(SMALL_CAMERA, id="Left"), dict(SMALL_CAMERA, id="Right", device_from_camera=right_pose)]


@pytest.mark.parametrize(
    "entry, projector_in_world",
    [
        (small_device(), (80, 0, 700)),  # 80 mm to the left camera's right, as on the Mini M1
        (small_device(projector={"horizontal_fov_deg": 70.0}), (80, 0, 700)),
        (small_device(cameras=stereo(at(120, 0, 0))), (60, 0, 700)),  # between the cameras
        (small_device(projector={"device_from_projector": at(10, 0, 0)}), (10, 0, 700)),  # the least baseline
        ({k: v for k, v in small_device().items() if not k.startswith("workingdist")}, (80, 0, 700)),
    ],
    ids=["no projector", "projector without a pose", "stereo without a projector", "10 mm baseline",
         "no working range"],
)
def test_an_entry_without_a_projector_pose_triangulates(entry, projector_in_world):
    start_with(entry)
    camera = PyOndo.X1.Create(PyOndo.SystemFindDevice("BASE-1"), CameraID.CameraID_Left)
    assert camera.Open(), PyOndo.GetLastErrorMessage()
    assert ondo_virtual.camera_rays(camera)[1] == pytest.approx(projector_in_world)
    assert camera.Capture(PyOndo.X1_CaptureOptions()), PyOndo.GetLastErrorMessage()
    depth = np.asarray(camera.GetPointMap())[..., 2]
    # The default pose puts the device 700 mm straight over the table, which fills the view.
    assert np.mean(~np.isnan(depth)) > 0.9
    assert np.nanmedian(depth) == pytest.approx(700, abs=2)
    camera.Close()


@pytest.mark.parametrize(
    "entry, field, why",
    [
        (small_device(projector={"device_from_projector": at(0, 0, 0)}), "devices[1].projector.device_from_projector",
         "the projector lies 0.0 mm off the Left camera's axis"),
        (small_device(projector={"device_from_projector": at(0, 0, -50)}), "devices[1].projector.device_from_projector",
         "the projector lies 0.0 mm off the Left camera's axis"),
        (small_device(projector={"device_from_projector": at(6, 7.9, 0)}), "devices[1].projector.device_from_projector",
         "the projector lies 9.9 mm off the Left camera's axis"),
        (small_device(cameras=stereo(at(0, 0, 0)), projector={"device_from_projector": at(50, 0, 0)}),
         "devices[1].cameras[1].device_from_camera", "the right camera lies 0.0 mm off the left camera's axis"),
        (small_device(cameras=[dict(SMALL_CAMERA, id="Left"), dict(SMALL_CAMERA, id="Right")]),
         "devices[1].cameras[1].device_from_camera", "the right camera lies 0.0 mm"),
        (small_device(cameras=stereo(at(4, 0, 300)), projector={"device_from_projector": at(50, 0, 0)}),
         "devices[1].cameras[1].device_from_camera", "the right camera lies 4.0 mm"),
        (small_device(cameras=stereo(at(16, 0, 0))), "devices[1].projector",
         "the default projector pose lies 8.0 mm off the Left camera's axis"),
        (small_device(cameras=[dict(SMALL_CAMERA, id="Left"),
                               dict(SMALL_CAMERA, id="Extra", device_from_camera=at(80, 0, 0))]),
         "devices[1].projector", "the default projector pose lies 0.0 mm off the Extra camera's axis"),
    ],
    ids=["at the camera", "behind the camera on its axis", "9.9 mm across", "right camera at the left",
         "right camera without a pose", "right camera 4 mm across", "default between close cameras",
         "default at the extra camera"],
)
def test_an_entry_that_cannot_triangulate_is_refused_naming_device_and_field(entry, field, why):
    with pytest.raises(ValueError) as refused:
        ondo_virtual.load_config(json.dumps({"devices": [small_device(sn="FINE-1"), entry]}))
    message = str(refused.value)
    assert message.startswith(f"config document: {field}: ")
    assert 'device "BASE-1"' in message and why in message and "10.0 mm a triangulation needs" in message


def rotation_zyx(degrees):
    """R = Rz Ry Rx, the order a pose's rotation_deg is documented to take."""
    x, y, z = np.radians(degrees)
    rx = np.array([[1, 0, 0], [0, np.cos(x), -np.sin(x)], [0, np.sin(x), np.cos(x)]])
    ry = np.array([[np.cos(y), 0, np.sin(y)], [0, 1, 0], [-np.sin(y), 0, np.cos(y)]])
    rz = np.array([[np.cos(z), -np.sin(z), 0], [np.sin(z), np.cos(z), 0], [0, 0, 1]])
    return rz @ ry @ rx


def test_rotation_deg_turns_about_x_then_y_then_z():
    degrees, translation = [170, -20, 35], [30, -40, 700]
    matrix = np.eye(4)
    matrix[:3, :3], matrix[:3, 3] = rotation_zyx(degrees), translation
    rays = {}
    for serial, pose in [("EULER-1", {"translation": translation, "rotation_deg": degrees}),
                         ("MATRIX-1", {"matrix": matrix.tolist()})]:
        ondo_virtual.add_device(json.dumps(small_device(sn=serial, world_from_device=pose)))
    assert PyOndo.SystemInit()
    for serial in ("EULER-1", "MATRIX-1"):
        camera = PyOndo.X1.Create(PyOndo.SystemFindDevice(serial), CameraID.CameraID_Left)
        rays[serial] = ondo_virtual.camera_rays(camera)[0]
    np.testing.assert_allclose(rays["EULER-1"], rays["MATRIX-1"], atol=1e-4)
