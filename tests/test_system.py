"""Starting and stopping the SDK, listing devices, finding one by serial number."""
import copy
import json
import pathlib

import pytest

import ondo_virtual
import PyOndo
from conftest import run_isolated
from PyOndo import SystemListDeviceTypeEnum as Filter

MINI = "M1A2304017"  # the built-in USB device
PRO = "D2C2211080"  # the built-in GigE device
ERROR_NOT_INITIALIZED = 2
ERROR_CONFIG = 11
EXAMPLE_CONFIG = pathlib.Path(__file__).resolve().parent.parent / "examples" / "virtual_config.json"


def serials(devices):
    return [device.GetDeviceInfo()[1].sn for device in devices]


def catalog(*devices):
    return json.dumps({"devices": list(devices)})


def usb(sn):
    return {"name": "Ondo Mini M1", "sn": sn, "type": "USB", "port": "USB3.0"}


def gige(sn):
    return {"name": "Ondo Pro D2", "sn": sn, "type": "GigE", "port": "192.168.10.40"}


def test_calls_before_init_fail_with_a_status():
    assert not PyOndo.SystemIsInited()
    assert PyOndo.SystemListDevices(Filter.All) == (ERROR_NOT_INITIALIZED, [])
    assert "SystemInit" in PyOndo.GetLastErrorMessage()
    device = PyOndo.SystemFindDevice(MINI)
    assert isinstance(device, PyOndo.Device) and not device.IsValid()
    assert PyOndo.GetLastError() == ERROR_NOT_INITIALIZED


def test_init_twice_keeps_devices_and_shutdown_without_init_is_harmless():
    PyOndo.SystemShutdown()
    assert not PyOndo.SystemIsInited()
    assert PyOndo.SystemInit() is True
    device = PyOndo.SystemFindDevice(MINI)
    assert PyOndo.SystemInit() is True
    assert PyOndo.SystemIsInited() and device.IsValid()
    PyOndo.SystemShutdown()
    PyOndo.SystemShutdown()
    assert not PyOndo.SystemIsInited()


def test_shutdown_invalidates_every_device_handle(sdk):
    _, before = sdk.SystemListDevices(Filter.All)
    assert [device.IsValid() for device in before] == [True, True]
    sdk.SystemShutdown()
    assert not any(device.IsValid() for device in before)
    assert sdk.SystemInit()
    assert not any(device.IsValid() for device in before), "handles from before the shutdown stay stale"
    assert sdk.SystemFindDevice(MINI).IsValid()


@pytest.mark.parametrize(
    "kind, expected", [(Filter.USB, [MINI]), (Filter.GigE, [PRO]), (Filter.All, [MINI, PRO])]
)
def test_listing_filters_the_default_catalog(sdk, kind, expected):
    status, devices = sdk.SystemListDevices(kind)
    assert status == 0
    assert all(type(device) is PyOndo.Device for device in devices)
    assert serials(devices) == expected


@pytest.mark.parametrize(
    "kind, expected",
    [(Filter.USB, ["U1", "U2", "U3"]), (Filter.GigE, ["G1", "G2"]), (Filter.All, ["U1", "G1", "U2", "G2", "U3"])],
)
def test_listing_filters_a_configured_catalog(kind, expected):
    ondo_virtual.load_config(catalog(usb("U1"), gige("G1"), usb("U2"), gige("G2"), usb("U3")))
    assert PyOndo.SystemInit()
    status, devices = PyOndo.SystemListDevices(kind)
    assert status == 0 and serials(devices) == expected


def test_no_devices_gives_an_empty_list():
    ondo_virtual.load_config(catalog())
    assert PyOndo.SystemInit()
    assert PyOndo.SystemListDevices(Filter.All) == (0, [])


@pytest.mark.parametrize("added", [14, 15, 18, 30])
def test_count_above_sixteen_pads_with_empty_handles(sdk, added):
    for n in range(added):
        ondo_virtual.add_device(json.dumps(usb(f"VX{n:04d}")))
    total = 2 + added
    status, devices = sdk.SystemListDevices(Filter.All)
    assert status == 0
    assert len(devices) == total
    assert [device.IsValid() for device in devices] == [True] * min(total, 16) + [False] * max(0, total - 16)
    assert serials(devices[:16]) == [MINI, PRO] + [f"VX{n:04d}" for n in range(min(added, 14))]


def test_find_by_serial(sdk):
    device = sdk.SystemFindDevice(serialNumber=PRO)
    ok, info = device.GetDeviceInfo()
    assert device.IsValid() and ok and info.sn == PRO
    assert sdk.SystemFindDevice(PRO.encode()).IsValid(), "bytes pass as raw text"


@pytest.mark.parametrize("serial, message", [("NO-SUCH-SN", "NO-SUCH-SN"), (None, "null"), ("", '""')])
def test_find_gives_an_invalid_device_for_unknown_or_null_serials(sdk, serial, message):
    device = sdk.SystemFindDevice(serial)
    assert type(device) is PyOndo.Device
    assert message in PyOndo.GetLastErrorMessage()
    assert not device.IsValid()


def test_two_finds_return_distinct_objects_naming_one_device(sdk):
    ondo_virtual.record_calls()
    first, second = sdk.SystemFindDevice(MINI), sdk.SystemFindDevice(MINI)
    assert first is not second
    PyOndo.Device.Destroy(first)
    PyOndo.Device.Destroy(second)
    destroyed = [arguments for function, arguments in ondo_virtual.calls() if function == "Ondo::Device::Destroy"]
    assert len(destroyed) == 2 and destroyed[0] == destroyed[1]
    assert not first.IsValid() and not second.IsValid()
    assert sdk.SystemFindDevice(MINI).IsValid(), "a destroyed handle is replaced, the device stays"


@pytest.mark.parametrize(
    "call",
    [
        lambda: PyOndo.SystemListDevices(3),
        lambda: PyOndo.SystemListDevices(filter=Filter.All),
        lambda: PyOndo.SystemListDeviceTypeToString(1),
        lambda: PyOndo.SystemFindDevice(42),
        lambda: PyOndo.SystemFindDevice(serial=MINI),
    ],
    ids=["int filter", "keyword filter", "int to string", "int serial", "wrong keyword"],
)
def test_bad_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("kind, text", [(Filter.USB, "USB"), (Filter.GigE, "GigE"), (Filter.All, "All")])
def test_list_device_type_to_string(kind, text):
    assert PyOndo.SystemListDeviceTypeToString(kind) == text


def test_list_device_type_to_string_gives_none_for_a_null_text():
    ondo_virtual.inject_fault("Ondo::SystemListDeviceType::ToString", null_text=True)
    assert PyOndo.SystemListDeviceTypeToString(Filter.All) is None


def test_listing_returns_the_sdk_status_unchanged():
    ondo_virtual.inject_fault("Ondo::SystemListDevices", status=-7)
    assert PyOndo.SystemListDevices(Filter.All) == (-7, [])


@pytest.mark.parametrize(
    "function, signature, text",
    [
        (PyOndo.SystemInit, "SystemInit() -> bool", "Initialize system."),
        (PyOndo.SystemIsInited, "SystemIsInited() -> bool", "System Is Inited?"),
        (PyOndo.SystemShutdown, "SystemShutdown() -> None", "Shut down the system."),
        (PyOndo.SystemFindDevice, "SystemFindDevice(serialNumber: str) -> PyOndo.Device",
         "Find the device with serial number."),
    ],
)
def test_docstrings(function, signature, text):
    assert function.__doc__.splitlines()[0] == signature
    assert function.__doc__.rstrip().endswith("\n" + text)


# --- the config file named by ONDO_VIRTUAL_CONFIG --------------------------------------

GOOD = {
    "devices": [
        {"name": "Bench unit", "sn": "BENCH-01", "type": "GigE", "cameras": [{"id": "Left", "width": 640,
                                                                            "height": 480, "fx": 900, "fy": 900}]},
    ]
}


def faulty(edit):
    document = copy.deepcopy(GOOD)
    edit(document["devices"][0], document)
    return json.dumps(document)


@pytest.mark.parametrize(
    "text, field, why",
    [
        (faulty(lambda d, doc: d.update(factorydate="2024-01-01")), "devices[0].factorydate", "unknown key"),
        (faulty(lambda d, doc: doc.update(version=2)), "(document).version", "unknown key"),
        (faulty(lambda d, doc: d.update(name=5)), "devices[0].name", "expected a string"),
        (faulty(lambda d, doc: d.update(boardmodel="520")), "devices[0].boardmodel", "expected an integer"),
        (faulty(lambda d, doc: d.update(name="N" * 32)), "devices[0].name", "32 bytes is longer than 31"),
        (faulty(lambda d, doc: d.update(port="é" * 16)), "devices[0].port", "32 bytes is longer than 31"),
        (faulty(lambda d, doc: doc["devices"].append(dict(d))), "devices[1].sn", "duplicate serial"),
        (faulty(lambda d, doc: d.pop("sn")), "devices[0].sn", "missing"),
        (faulty(lambda d, doc: d.update(type="FireWire")), "devices[0].type", "is not one of"),
        (faulty(lambda d, doc: d.update(support_capture_mode=["Fast", "Turbo"])),
         "devices[0].support_capture_mode[1]", "is not one of"),
        (faulty(lambda d, doc: d["cameras"][0].update(fx=-900)), "devices[0].cameras[0].fx", "positive"),
        (faulty(lambda d, doc: d["cameras"][0].update(fy=0)), "devices[0].cameras[0].fy", "positive"),
        (faulty(lambda d, doc: d["cameras"][0].update(cx=700)), "devices[0].cameras[0].cx", "within"),
        (faulty(lambda d, doc: d["cameras"].append(dict(d["cameras"][0]))), "devices[0].cameras[1].id",
         "a second camera with this id"),
        (faulty(lambda d, doc: d["cameras"][0].update(id="Right")), "devices[0].cameras", "Left camera"),
        (faulty(lambda d, doc: d["cameras"][0].update(distortion=[0, 0, 0])), "devices[0].cameras[0].distortion",
         "5 numbers"),
        (faulty(lambda d, doc: d.update(world_from_device={"matrix": [[2, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0],
                                                                     [0, 0, 0, 1]]})),
         "devices[0].world_from_device.matrix", "not a rotation"),
        (faulty(lambda d, doc: d.update(world_from_device={"position": [0, 0, 5], "target": [0, 0, 5],
                                                           "up": [0, 1, 0]})),
         "devices[0].world_from_device.target", "position itself"),
        (faulty(lambda d, doc: d.update(workingdist_near_mm=900, workingdist_far_mm=300)),
         "devices[0].workingdist_far_mm", "nearer"),
        (faulty(lambda d, doc: d.update(workingdist_near_mm=0, workingdist_far_mm=0)),
         "devices[0].workingdist_far_mm", "empty working range"),
        (faulty(lambda d, doc: d.update(workingdist_near_mm=1000, workingdist_far_mm=1000)),
         "devices[0].workingdist_far_mm", "empty working range"),
        (faulty(lambda d, doc: d.update(network=[{"part": "LightMachine", "type": "STATIC", "address": "10.0.0.255",
                                                  "netmask": "255.255.255.0", "gateway": "10.0.0.1"}])),
         "devices[0].network[0]", "broadcast"),
        (faulty(lambda d, doc: d.update(network=[{"part": "RightCamera"}])), "devices[0].network[0].part",
         "no RightCamera"),
        ('{"devices": [', "not valid JSON", ""),
        ('{"devices": [{"sn": "A", "boardmodel": 1e999}]}', "not valid JSON", "1e999"),
    ],
)
def test_a_bad_config_file_fails_init_and_changes_nothing(tmp_path, monkeypatch, text, field, why):
    path = tmp_path / "devices.json"
    path.write_text(json.dumps(GOOD))
    monkeypatch.setenv("ONDO_VIRTUAL_CONFIG", str(path))
    assert PyOndo.SystemInit()
    assert serials(PyOndo.SystemListDevices(Filter.All)[1]) == ["BENCH-01"]
    PyOndo.SystemShutdown()

    path.write_text(text)
    assert PyOndo.SystemInit() is False
    assert not PyOndo.SystemIsInited()
    assert PyOndo.GetLastError() == ERROR_CONFIG
    message = PyOndo.GetLastErrorMessage()
    assert message.startswith(f"{path}: ") and field in message and why in message

    monkeypatch.delenv("ONDO_VIRTUAL_CONFIG")
    assert PyOndo.SystemInit()
    assert serials(PyOndo.SystemListDevices(Filter.All)[1]) == ["BENCH-01"], "the last good catalog stays"


def test_a_config_file_that_is_not_utf8_fails_init_with_a_readable_message(tmp_path, monkeypatch):
    path = tmp_path / "devices.json"
    path.write_bytes(b'{"devices": [{"sn": "\xff\xfe"}]}')
    monkeypatch.setenv("ONDO_VIRTUAL_CONFIG", str(path))
    assert PyOndo.SystemInit() is False
    assert PyOndo.GetLastError() == ERROR_CONFIG
    assert "not valid JSON" in PyOndo.GetLastErrorMessage() and "\\xff" in PyOndo.GetLastErrorMessage()


@pytest.mark.parametrize(
    "load",
    [
        lambda document: ondo_virtual.load_config(document),
        lambda document: ondo_virtual.add_device(document[len('{"devices": ['):-len("]}")]),
    ],
    ids=["load_config", "add_device"],
)
@pytest.mark.parametrize(
    "document, why",
    [
        (b'{"devices": [{"sn": "A", "boardmodel": 1e999}]}', "1e999"),
        (b'{"devices": [{"sn": "A", "name": \xff}]}', "\\xff"),
    ],
)
def test_run_time_config_problems_raise_value_error(load, document, why):
    with pytest.raises(ValueError, match="not valid JSON") as raised:
        load(document)
    assert why in str(raised.value)


DEEP = "[" * 200_000 + "]" * 200_000
DEEP_CATALOG = '{"devices": [{"sn": "A", "support_color": %s}]}' % DEEP


@pytest.mark.parametrize(
    "load",
    [
        "os.environ['ONDO_VIRTUAL_CONFIG'] = path\nprint(PyOndo.SystemInit(), PyOndo.GetLastErrorMessage())",
        "try:\n    ondo_virtual.load_config(open(path).read())\nexcept ValueError as e:\n    print(False, e)",
        "try:\n    ondo_virtual.add_device(open(path).read()[13:-2])\nexcept ValueError as e:\n    print(False, e)",
    ],
    ids=["ONDO_VIRTUAL_CONFIG", "load_config", "add_device"],
)
def test_a_deeply_nested_catalog_is_refused(tmp_path, load):
    path = tmp_path / "deep.json"
    path.write_text(DEEP_CATALOG)
    lines = ["import os", "import ondo_virtual, PyOndo", f"path = {str(path)!r}", load]
    result = run_isolated("\n".join(lines))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("False ") and "nested deeper than 64 levels" in result.stdout


@pytest.mark.parametrize(
    "device",
    [{"sn": "A", "type": "F" * 100_000}, {"sn": "A", "k" * 100_000: 1}],
    ids=["long name", "long key"],
)
def test_long_values_of_a_catalog_are_cut_in_the_message(device):
    with pytest.raises(ValueError) as raised:
        ondo_virtual.load_config(catalog(device))
    assert str(raised.value).startswith("config document: devices[0].") and len(str(raised.value)) < 300


def test_a_missing_config_file_fails_init(tmp_path, monkeypatch):
    path = tmp_path / "absent.json"
    monkeypatch.setenv("ONDO_VIRTUAL_CONFIG", str(path))
    assert not PyOndo.SystemInit()
    assert PyOndo.GetLastErrorMessage() == f"{path}: no such file (named by ONDO_VIRTUAL_CONFIG)"


def test_the_example_config_loads(monkeypatch):
    document = json.loads(EXAMPLE_CONFIG.read_text())
    monkeypatch.setenv("ONDO_VIRTUAL_CONFIG", str(EXAMPLE_CONFIG))
    assert PyOndo.SystemInit(), PyOndo.GetLastErrorMessage()
    assert serials(PyOndo.SystemListDevices(Filter.All)[1]) == [d["sn"] for d in document["devices"]]


def test_run_time_config_is_validated_the_same_way_and_waits_for_init(sdk):
    with pytest.raises(ValueError, match=r"config document: devices\[0\]\.name: text of 40 bytes"):
        ondo_virtual.load_config(catalog({"sn": "A", "name": "x" * 40}))
    ondo_virtual.load_config(catalog(usb("NEXT-1")))
    assert serials(sdk.SystemListDevices(Filter.All)[1]) == [MINI, PRO], "a started SDK keeps its devices"
    sdk.SystemShutdown()
    assert sdk.SystemInit()
    assert serials(sdk.SystemListDevices(Filter.All)[1]) == ["NEXT-1"]
    ondo_virtual.use_default_catalog()
    sdk.SystemShutdown()
    assert sdk.SystemInit()
    assert serials(sdk.SystemListDevices(Filter.All)[1]) == [MINI, PRO]


# --- threads ---------------------------------------------------------------------------

def test_threads_list_find_and_read_while_another_starts_and_stops():
    result = run_isolated(
        """
        import threading, time
        import PyOndo
        from PyOndo import SystemListDeviceTypeEnum as Filter

        SERIALS = {"M1A2304017", "D2C2211080"}
        stop = threading.Event()
        problems, calls = [], [0]

        def user():
            while not stop.is_set():
                status, devices = PyOndo.SystemListDevices(Filter.All)
                if status not in (0, 2) or (status == 2 and devices):
                    problems.append(("list", status, len(devices)))
                for device in devices + [PyOndo.SystemFindDevice("D2C2211080")]:
                    ok, info = device.GetDeviceInfo()
                    if ok and info.sn not in SERIALS:
                        problems.append(("info", info.sn))
                    device.GetNetworkConfig(PyOndo.NetworkDevice_LeftCamera)
                    device.IsFirmwareMatch()
                    if not ok and not PyOndo.GetLastErrorMessage():
                        problems.append(("no message",))
                calls[0] += 1

        def lifecycle():
            while not stop.is_set():
                PyOndo.SystemInit()
                time.sleep(0.001)
                PyOndo.SystemShutdown()

        threads = [threading.Thread(target=user) for _ in range(8)] + [threading.Thread(target=lifecycle)]
        for thread in threads:
            thread.start()
        time.sleep(1.5)
        stop.set()
        for thread in threads:
            thread.join()
        print(calls[0], problems[:5])
        assert not problems and calls[0] > 0
        """
    )
    assert result.returncode == 0, result.stdout + result.stderr
