"""The module frame: import checks, registration order, version and last error."""
import re
import shutil
import subprocess
import sys

import pytest

import ondo_virtual
import PyOndo
from conftest import preload, run_isolated, sanitizer_environment
from test_stubs import runtime_callables, split_top_level

# The names each registration step adds, in order; "*E" stands for the members of
# enumeration E copied into module scope.
REGISTRATION = [
    "GetVersion", "GetLastError", "GetLastErrorMessage",
    "Size", "ROI", "ROIRange",
    "CameraID", "*CameraID", "PortType", "*PortType", "CameraTempSelector", "*CameraTempSelector",
    "ProjectorColor", "*ProjectorColor", "BalanceSelector", "*BalanceSelector", "NetworkType", "*NetworkType",
    "NetworkDevice", "*NetworkDevice", "X1CustomTransformCoordinate", "*X1CustomTransformCoordinate",
    "X2CustomTransformCoordinate", "*X2CustomTransformCoordinate",
    "DeviceInfo", "Device",
    "SystemListDeviceTypeEnum", "*SystemListDeviceTypeEnum", "PointMapUnitEnum", "*PointMapUnitEnum",
    "SystemListDeviceTypeToString", "SystemListDevices",
    "ImageTypeEnum", "*ImageTypeEnum", "ProtectiveCoverStatus",
    "ImageTypeToString", "ImageTypeGetPixelSize", "ImageCreate", "ImageDestroy",
    "Image",
    "DepthMap", "ConfidenceMap", "CorrespondMap",
    "PointMapTypeEnum", "*PointMapTypeEnum",
    "PointMapTypeToString", "PointMapCreate", "PointMapDestroy",
    "PointMap", "Mesh", "NormalData",
    "SystemInit", "SystemIsInited", "SystemShutdown", "SystemFindDevice",
    "X1_CaptureOptions", "X1_CustomTransformOptions",
    "SmoothnessLevel", "*SmoothnessLevel", "CaptureMode", "*CaptureMode", "TriggerMode", "*TriggerMode",
    "X1",
    "X2_CaptureOptions", "X2_CustomTransformOptions", "X2",
    "Compensator_FixedMarkers",
    "GetExternalCameraExtrinsicMatrix", "GetExternalCameraPointMap",
    "CodedCircleMarkerType", "CodedCircleMarker",
    "DetectCodedCircleMarker", "DetectConcentricCircleMarker2d", "DetectConcentricCircleMarker3d",
    "GetTwoCameraTransformByCodedCircleMarker",
    "TransformPointCloud", "TestAccuracy",
]
# What this release registers: everything, up to the accuracy test.
LAST_REGISTERED = "TestAccuracy"


def expected_names():
    names = []
    for entry in REGISTRATION:
        new = list(getattr(PyOndo, entry[1:]).__members__) if entry.startswith("*") else [entry]
        # A name registered again (an enum member copied twice) keeps its first place.
        names += [n for n in new if n not in names]
    return names


def test_module_holds_exactly_the_registered_names_in_order():
    actual = [name for name in vars(PyOndo) if not name.startswith("__")]
    expected = expected_names()
    assert actual == expected[: expected.index(LAST_REGISTERED) + 1]


def test_module_has_no_docstring_and_no_state_of_its_own():
    assert PyOndo.__doc__ is None
    assert "ondo_virtual" not in vars(PyOndo)


@pytest.fixture(scope="module")
def fake_version_library(tmp_path_factory):
    """A preloadable library whose Py_GetVersion reports $FAKE_PY_VERSION."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the version shim")
    folder = tmp_path_factory.mktemp("shim")
    source = folder / "shim.c"
    source.write_text('#include <stdlib.h>\nconst char* Py_GetVersion(void) { return getenv("FAKE_PY_VERSION"); }\n')
    library = folder / "shim.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    return library


BUILT_FOR = f"{sys.version_info.major}.{sys.version_info.minor}"


@pytest.mark.parametrize(
    "reported, accepted",
    [
        (f"{BUILT_FOR}.10 (main, Jan 1 2026)", True),
        (BUILT_FOR, True),
        (f"{BUILT_FOR}0", False),  # 3.110 is not 3.11
        ("3.1", False),
        (f"{sys.version_info.major}.{sys.version_info.minor + 1}.0", False),
    ],
)
def test_import_checks_the_interpreter_version(fake_version_library, reported, accepted):
    result = run_isolated(
        "import PyOndo; print('imported')",
        env={"LD_PRELOAD": preload(fake_version_library), "FAKE_PY_VERSION": reported},
    )
    if accepted:
        assert result.returncode == 0 and "imported" in result.stdout, result.stderr
    else:
        assert result.returncode == 1
        assert (
            "ImportError: Python version mismatch: module was compiled for Python "
            f"{BUILT_FOR}, but the interpreter version is incompatible: {reported}."
        ) in result.stderr


def test_version_is_the_sdk_text():
    assert PyOndo.GetVersion().startswith("ondo-virtual ")


def test_version_is_none_when_the_sdk_returns_no_text():
    ondo_virtual.inject_fault("Ondo::GetVersion", null_text=True, code=0)
    assert PyOndo.GetVersion() is None


@pytest.mark.parametrize("code, message", [(7, "camera is not open"), (-3, ""), (2**31 - 1, "ünïcode ✓")])
def test_last_error_reports_what_the_sdk_set(code, message):
    ondo_virtual.set_last_error(code, message)
    assert PyOndo.GetLastError() == code
    assert PyOndo.GetLastErrorMessage() == message
    # Reading it is not a failure: the state stays.
    assert PyOndo.GetLastError() == code


@pytest.mark.parametrize("count", [0, -2])
def test_an_injected_fault_needs_a_positive_count_or_minus_one(count):
    with pytest.raises(ValueError, match="count must be positive, or -1 for every call"):
        ondo_virtual.inject_fault("Ondo::GetVersion", null_text=True, code=0, count=count)
    assert PyOndo.GetVersion() is not None  # nothing was armed


@pytest.mark.parametrize("count", [1, 2, 3, -1])
def test_an_injected_fault_affects_exactly_its_count_of_calls(count):
    ondo_virtual.inject_fault("Ondo::GetVersion", null_text=True, code=0, count=count)
    calls = 6
    affected = calls if count == -1 else count
    seen = [PyOndo.GetVersion() is None for _ in range(calls)]
    assert seen == [True] * affected + [False] * (calls - affected)


def test_last_error_message_is_empty_for_a_null_text():
    ondo_virtual.inject_fault("Ondo::GetLastErrorMessage", null_text=True, code=0)
    assert PyOndo.GetLastErrorMessage() == ""


def test_last_error_belongs_to_the_calling_thread():
    import threading

    ondo_virtual.set_last_error(5, "main thread")
    seen = []
    other = threading.Thread(target=lambda: seen.append((PyOndo.GetLastError(), PyOndo.GetLastErrorMessage())))
    other.start()
    other.join()
    assert seen == [(0, "")]
    assert PyOndo.GetLastErrorMessage() == "main thread"


@pytest.mark.parametrize("function", ["GetVersion", "GetLastError", "GetLastErrorMessage"])
def test_module_functions_take_no_arguments(function):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(PyOndo, function)(1)


def test_installed_modules_find_the_sdk_library_from_any_folder(tmp_path):
    result = subprocess.run(
        [sys.executable, "-c", "import PyOndo, ondo_virtual; print(open('/proc/self/maps').read())"],
        cwd=tmp_path, capture_output=True, text=True, env={"PATH": "/usr/bin:/bin", **sanitizer_environment()},
    )
    assert result.returncode == 0, result.stderr
    libraries = {line.split()[-1] for line in result.stdout.splitlines() if "libOndo" in line}
    # One library, loaded from beside the modules: both modules share its state.
    assert len(libraries) == 1
    assert libraries.pop().endswith("PyOndo.libs/libOndo.so")


@pytest.mark.parametrize(
    "call",
    [
        lambda: PyOndo.ImageDestroy(None),
        lambda: PyOndo.Image.IsValid(None),  # self as None: a member called on nothing
        lambda: PyOndo.PointMap().SaveWithImage("x.ply", None),
        lambda: PyOndo.Mesh.CreateFromPointMap(None, 1.0),
        lambda: PyOndo.X1.Create(None),
        lambda: PyOndo.X1().Capture(None),
        lambda: setattr(PyOndo.X1_CaptureOptions(), "roi", None),
    ],
    ids=["argument", "self", "second argument", "static", "factory", "record", "property"],
)
def test_none_where_an_object_is_required_is_refused_before_the_sdk(call):
    ondo_virtual.record_calls()
    with pytest.raises(RuntimeError, match="^$"):
        call()
    assert ondo_virtual.calls() == []


@pytest.mark.parametrize(
    "call, accepted",
    [
        (lambda: PyOndo.ImageTypeToString(1), False),
        (lambda: PyOndo.ImageTypeToString(PyOndo.ImageTypeEnum(1)), True),
        (lambda: PyOndo.X1.Create(PyOndo.SystemFindDevice("none"), 1), False),
    ],
)
def test_enumeration_arguments_take_members_not_integers(call, accepted):
    if accepted:
        assert call() == "Mono8"
    else:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()


@pytest.mark.parametrize("cls", ["Device", "DeviceInfo"])
def test_classes_without_a_constructor(cls):
    with pytest.raises(TypeError, match=f"^PyOndo.{cls}: No constructor defined!$"):
        getattr(PyOndo, cls)()


def test_handle_functions_return_new_objects_naming_the_same_device(sdk):
    first, second = (PyOndo.SystemFindDevice("M1A2304017") for _ in range(2))
    assert first is not second
    assert first.GetDeviceInfo()[1].sn == second.GetDeviceInfo()[1].sn == "M1A2304017"


@pytest.mark.parametrize(
    "function, keywords, parameters",
    [
        (PyOndo.ImageCreate, dict(type=PyOndo.Mono8, size=PyOndo.Size(2, 2)),
         "(arg0: PyOndo.ImageTypeEnum, arg1: PyOndo.Size)"),
        (PyOndo.ImageTypeToString, dict(type=PyOndo.Mono8), "(arg0: PyOndo.ImageTypeEnum)"),
        (PyOndo.SystemListDevices, dict(filter=PyOndo.All), "(arg0: PyOndo.SystemListDeviceTypeEnum)"),
        (PyOndo.PointMap.CreateFromFile, dict(path="a.ply", size=PyOndo.Size(), unit=PyOndo.Meter),
         "(arg0: str, arg1: PyOndo.Size, arg2: PyOndo.PointMapUnitEnum)"),
        (PyOndo.X1.Destroy, dict(camera=PyOndo.X1()), "(arg0: PyOndo.X1)"),
        (PyOndo.Mesh.CreateFromPointMap, dict(point_map=PyOndo.PointMap(), max_edge_mm=1.0),
         "(arg0: PyOndo.PointMap, arg1: float)"),
    ],
    ids=["ImageCreate", "ImageTypeToString", "SystemListDevices", "PointMap.CreateFromFile", "X1.Destroy",
         "Mesh.CreateFromPointMap"],
)
def test_positional_parameters_show_default_names_and_refuse_keywords(function, keywords, parameters):
    assert function.__doc__.startswith(function.__name__ + parameters)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        function(**keywords)


# The only parameters with keyword names; every other shows as arg0, arg1, ...
NAMED_PARAMETERS = {
    "ImageDestroy": {"img", "no_reuse"},
    "SystemFindDevice": {"serialNumber"},
    "PointMap.Save": {"filename", "unit", "isBinary"},
    "PointMap.SaveWithImage": {"filename", "image", "unit", "isBinary"},
    "X1.Create": {"device", "camid"},
    "X2.Create": {"device"},
    "X1.Capture2D": {"opts"},
    "X2.Capture2D": {"cid", "opts"},
    **{f"{handle}.{name}": {"opts", "roi"} for handle in ("X1", "X2")
       for name in ("GetAutoCaptureSetting", "GetAutoHdrCaptureSetting", "GetAuto2DExposureTime")},
}
ENUMERATION_PARAMETERS = {"__init__": {"value"}, "__eq__": {"other"}, "__ne__": {"other"}, "__setstate__": {"state"}}


def test_every_runtime_signature_names_only_the_parameters_that_have_keywords():
    callables = runtime_callables("PyOndo")
    assert set(NAMED_PARAMETERS) <= set(callables)
    wrong = []
    for name, function in callables.items():
        owner, _, member = name.rpartition(".")
        is_enum = bool(owner) and hasattr(getattr(PyOndo, owner), "__members__")
        allowed = ENUMERATION_PARAMETERS.get(member, set()) if is_enum else NAMED_PARAMETERS.get(name, set())
        for line in signature_lines(function):
            labels = [part.split(":")[0].split("=")[0].strip()
                      for part in split_top_level(line[line.index("(") + 1: line.rindex(") -> ")])]
            labels = labels[1:] if owner and labels[:1] == ["self"] else labels
            unnamed = [label for label in labels if label not in allowed]
            if unnamed != [f"arg{index}" for index in range(len(unnamed))] or "/" in labels:
                wrong.append(f"{name}: {line}")
    assert not wrong, "\n".join(wrong)


@pytest.mark.parametrize("function, result", [
    (PyOndo.GetExternalCameraExtrinsicMatrix, "tuple[bool, list[float], float]"),
    (PyOndo.GetTwoCameraTransformByCodedCircleMarker,
     "tuple[int, numpy.ndarray[numpy.float64], numpy.ndarray[numpy.float64]]"),
    (PyOndo.X1.GetUserSetName, "tuple[bool, bytes]"),
    (PyOndo.X2.GetUserSetName, "tuple[bool, bytes]"),
])
def test_tuple_results_show_their_element_types(function, result):
    assert signature_lines(function) == [signature_lines(function)[0].split(" -> ")[0] + " -> " + result]


def test_no_signature_shows_a_bare_tuple():
    bare = [line for function in runtime_callables("PyOndo").values() for line in signature_lines(function)
            if re.search(r"-> tuple$|\btuple\b(?!\[)", line)]
    assert not bare, "\n".join(bare)


def signature_lines(function):
    """The signature line of each overload of a pybind11 callable."""
    lines = function.__doc__.splitlines()
    if lines[0].startswith(function.__name__ + "(*args, **kwargs)"):
        return [line.split(". ", 1)[1] for line in lines if line[:1].isdigit() and ". " in line]
    return lines[:1]


# --- Nothing thrown inside the SDK leaves it -----------------------------------------

ERROR_OUT_OF_MEMORY = 10
ERROR_INTERNAL = 12

# (SDK function, a call of it, the failure result for the last error's code)
BOUNDARY_CALLS = [
    ("Ondo::GetVersion", lambda camera: PyOndo.GetVersion(), lambda code: None),
    ("Ondo::SystemInit", lambda camera: PyOndo.SystemInit(), lambda code: False),
    ("Ondo::SystemShutdown", lambda camera: PyOndo.SystemShutdown(), lambda code: None),
    ("Ondo::SystemListDevices", lambda camera: PyOndo.SystemListDevices(PyOndo.All), lambda code: (code, [])),
    ("Ondo::Device::AutoConfigureNetwork",
     lambda camera: PyOndo.SystemFindDevice("D2C2211080").AutoConfigureNetwork(), lambda code: -code),
    ("Ondo::ImageType::GetPixelSize", lambda camera: PyOndo.ImageTypeGetPixelSize(PyOndo.Mono8), lambda code: 0),
    ("Ondo::Image::Create",
     lambda camera: PyOndo.ImageCreate(PyOndo.Mono8, PyOndo.Size(4, 4)).IsValid(), lambda code: False),
    ("Ondo::PointMap::CreateFromFile",
     lambda camera: PyOndo.PointMap.CreateFromFile("scan.ply", PyOndo.Size(0, 0), PyOndo.Millimeter).IsValid(),
     lambda code: False),
    ("Ondo::X1::Capture", lambda camera: camera.Capture(PyOndo.X1_CaptureOptions()), lambda code: False),
    ("Ondo::X1::GetPointMap", lambda camera: camera.GetPointMap().IsValid(), lambda code: False),
    ("Ondo::X1::LoadSettingFromFile", lambda camera: camera.LoadSettingFromFile("settings.json"),
     lambda code: False),
    ("Ondo::X1::Close", lambda camera: camera.Close(), lambda code: None),
]
THROWN = [("bad_alloc", ERROR_OUT_OF_MEMORY, "out of memory"),
          ("runtime_error", ERROR_INTERNAL, "internal error: wire fault")]


@pytest.mark.parametrize("exception, code, message", THROWN, ids=[t[0] for t in THROWN])
@pytest.mark.parametrize("function, call, failure", BOUNDARY_CALLS, ids=[c[0] for c in BOUNDARY_CALLS])
def test_an_exception_inside_the_sdk_is_a_failure_status(camera, function, call, failure, exception, code, message):
    ondo_virtual.inject_fault(function, exception=exception, message="wire fault", count=1)
    assert call(camera) == failure(code)
    assert PyOndo.GetLastError() == code
    assert PyOndo.GetLastErrorMessage().startswith(message)


def test_an_unknown_exception_kind_is_refused():
    with pytest.raises(ValueError, match="bad_alloc"):
        ondo_virtual.inject_fault("Ondo::GetVersion", exception="overflow_error")


def entry_point_names():
    """The names of every OV_ENTER in the library's sources."""
    import pathlib
    import re

    root = pathlib.Path(__file__).resolve().parents[1] / "virtual"
    return {entry.group(1) for source in root.rglob("*.cpp")
            for entry in re.finditer(r'OV_ENTER\(\w[^,]*, "([^"]+)"', source.read_text())}


def test_fault_names_are_the_entry_points_and_every_one_can_be_armed(camera):
    names = ondo_virtual.fault_names()
    assert names == sorted(entry_point_names()) and len(names) > 150
    ondo_virtual.record_calls()
    camera.Capture(PyOndo.X1_CaptureOptions())
    PyOndo.GetVersion()
    ondo_virtual.record_calls(False)
    reported = {function for function, _ in ondo_virtual.calls()}
    assert {"Ondo::X1::Capture", "Ondo::GetVersion"} <= reported <= set(names)
    for name in names:
        ondo_virtual.inject_fault(name, count=1)
    ondo_virtual.clear_faults()


UNKNOWN_FAULTS = [
    # (a name no SDK call reports, a real name the refusal must suggest)
    ("Ondo::X1::Captur", "Ondo::X1::Capture"),
    ("Ondo::PointMap::SaveWithImage", "Ondo::PointMap::Save"),
    ("X2::Capture2D", "Ondo::X2::Capture2D"),
    ("ondo::getversion", "Ondo::GetVersion"),
]


@pytest.mark.parametrize("name, closest", UNKNOWN_FAULTS, ids=[u[0] for u in UNKNOWN_FAULTS])
def test_a_fault_for_no_sdk_call_is_refused_naming_the_closest(name, closest):
    with pytest.raises(ValueError) as raised:
        ondo_virtual.inject_fault(name)
    message = str(raised.value)
    assert message.startswith(f"no SDK call is named '{name}'")
    assert f"'{closest}'" in message.split("closest are", 1)[1]


def test_every_entry_point_catches_at_its_boundary():
    """The function-try-block is what keeps exceptions in: no entry point may lack it."""
    import pathlib
    import re

    root = pathlib.Path(__file__).resolve().parents[1] / "virtual"
    missing = []
    for source in sorted(root.rglob("*.cpp")):
        text = source.read_text()
        for entry in re.finditer(r'OV_ENTER\(\w[^,]*, "([^"]+)"', text):
            opening = text[:entry.start()].rstrip()
            if not opening.endswith("try {"):
                missing.append(f"{source.name}: {entry.group(1)}")
        if text.count("OV_ENTER(") != text.count("OV_CATCH("):
            missing.append(f"{source.name}: {text.count('OV_ENTER(')} OV_ENTER, {text.count('OV_CATCH(')} OV_CATCH")
    assert not missing


# --- Last-error texts are always text ------------------------------------------------

@pytest.mark.parametrize(
    "message, shown",
    [
        ("ünïcode ✓ stays", "ünïcode ✓ stays"),
        ("tab\there", "tab\\x09here"),
        ("\x00 starts", "\\x00 starts"),
    ],
)
def test_control_characters_in_a_message_are_escaped(message, shown):
    ondo_virtual.set_last_error(4, message)
    assert PyOndo.GetLastErrorMessage() == shown


@pytest.mark.parametrize(
    "load",
    [
        lambda path: PyOndo.Image.CreateFromFile(path).IsValid(),
        lambda path: PyOndo.PointMap.CreateFromFile(path, PyOndo.Size(0, 0), PyOndo.Millimeter).IsValid(),
    ],
    ids=["image", "point map"],
)
def test_a_path_that_is_not_utf8_is_escaped_in_the_message(tmp_path, load):
    path = bytes(tmp_path) + b"/scan-\xff\xfe.png"
    assert load(path) is False
    message = PyOndo.GetLastErrorMessage()
    assert "scan-\\xff\\xfe.png" in message and str(tmp_path) in message
