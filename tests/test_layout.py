"""The SDK records' layouts are checked at compile time: a wrong offset fails the build."""
import pathlib
import re
import shutil
import subprocess

import pytest

HEADER = pathlib.Path(__file__).resolve().parents[1] / "sdk" / "Ondo.h"
COMPILER = shutil.which("g++") or shutil.which("c++")


def compile_header(text, folder):
    copy = folder / "Ondo.h"
    copy.write_text(text)
    return subprocess.run(
        [COMPILER, "-std=c++17", "-fsyntax-only", "-x", "c++", str(copy)], capture_output=True, text=True
    )


@pytest.mark.skipif(COMPILER is None, reason="no C++ compiler")
def test_the_interface_compiles_as_it_is(tmp_path):
    result = compile_header(HEADER.read_text(), tmp_path)
    assert result.returncode == 0, result.stderr


# Each mutation moves one field; the build must stop naming it.
MUTATIONS = [
    ("int32_t boardmodel;\n    bool support_x2;", "bool support_x2;\n    int32_t boardmodel;", "DeviceInfo::boardmodel"),
    ("uint8_t reserved1[128];", "uint8_t reserved1[124];", "DeviceInfo::support_capture_mode"),
    ("bool calc_normal;\n        bool transform_to_camera;\n        int32_t filter_range;",
     "bool transform_to_camera;\n        bool calc_normal;\n        int32_t filter_range;", "X1CaptureOptions::calc_normal"),
    ("int32_t hdr_scan_times_content[kHdrSlots];\n        int32_t bilateral_filter_kernal_size;",
     "int32_t bilateral_filter_kernal_size;\n        int32_t hdr_scan_times_content[kHdrSlots];",
     "X2CaptureOptions::hdr_scan_times_content"),
    ("double y;\n    int32_t code;", "float y;\n    int32_t code;", "CodedCircleMarker::code"),
]


@pytest.mark.skipif(COMPILER is None, reason="no C++ compiler")
@pytest.mark.parametrize("before, after, field", MUTATIONS, ids=[m[2] for m in MUTATIONS])
def test_a_moved_field_fails_the_build(tmp_path, before, after, field):
    text = HEADER.read_text()
    assert text.count(before) == 1
    result = compile_header(text.replace(before, after), tmp_path)
    assert result.returncode != 0
    assert re.search(re.escape(field) + r" must lie at offset|is \d+ bytes", result.stderr), result.stderr
