"""The release's licence files: the metadata of the installed package, the notices
scripts/add_notices.py puts into a repaired wheel and the check scripts/check_wheel.py
makes of them (scripts/test_wheel.sh runs both on the real wheel)."""
import base64
import hashlib
import importlib.metadata
import importlib.util
import pathlib
import shutil
import subprocess
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DIST_INFO = "pyondo-0.1.0.dist-info"
METADATA = "Metadata-Version: 2.4\nName: pyondo\nVersion: 0.1.0\nLicense-Expression: Apache-2.0\n" \
           "License-File: LICENSE\n\nThe description.\n"


def load_script(name):
    module_spec = importlib.util.spec_from_file_location(name, ROOT / "scripts" / f"{name}.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


add_notices = load_script("add_notices")
check_wheel = load_script("check_wheel")


def system_libpng():
    """The file name of the system's libpng, as auditwheel bundles it, and its package."""
    if shutil.which("dpkg-query") is None:
        pytest.skip("needs Debian's dpkg-query")
    for folder in add_notices.LIBRARY_FOLDERS:
        for path in sorted(pathlib.Path(folder).glob("libpng16.so.16.*")):
            package = add_notices.owning_package(path.name)
            return path.name.replace("libpng16.so", "libpng16-0a0c6ccf.so"), package
    pytest.skip("libpng16 is not installed")


def make_wheel(path, libraries=(), licence=True, metadata=METADATA):
    """A repaired wheel as auditwheel leaves it, its libraries' contents made up."""
    with zipfile.ZipFile(path, "w") as wheel:
        wheel.writestr("PyOndo.cpython-311-x86_64-linux-gnu.so", b"module")
        wheel.writestr("PyOndo.libs/libOndo.so", b"ours")
        for library in libraries:
            wheel.writestr(f"pyondo.libs/{library}", b"bundled")
        wheel.writestr(f"{DIST_INFO}/METADATA", metadata)
        if licence:
            wheel.writestr(f"{DIST_INFO}/licenses/LICENSE", (ROOT / "LICENSE").read_bytes())
        wheel.writestr(f"{DIST_INFO}/RECORD", "")
    return path


def problems_of(path):
    with zipfile.ZipFile(path) as wheel:
        return check_wheel.licence_problems(wheel)


def test_installed_metadata_declares_the_licence():
    metadata = importlib.metadata.metadata("pyondo")
    assert metadata["License-Expression"] == "Apache-2.0"
    assert "LICENSE" in metadata.get_all("License-File")
    assert (ROOT / "LICENSE").read_text().split()[:4] == ["Apache", "License", "Version", "2.0,"]


def test_notices_cover_every_bundled_library(tmp_path):
    library, package = system_libpng()
    wheel = make_wheel(tmp_path / "pyondo.whl", [library])
    wheel.chmod(0o644)
    assert problems_of(wheel) == [f"pyondo.libs/{library} is bundled without a notice in "
                                  f"{DIST_INFO}/licenses/THIRD_PARTY_NOTICES"]
    added = add_notices.add_notices(wheel)
    assert problems_of(wheel) == []
    assert wheel.stat().st_mode & 0o777 == 0o644
    assert list(tmp_path.iterdir()) == [wheel]  # no temporary file left beside it

    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        licenses = f"{DIST_INFO}/licenses/"
        notices = archive.read(licenses + "THIRD_PARTY_NOTICES").decode()
        # The package's own copyright file, not a summary of it; libOndo is ours, not a third party's.
        assert archive.read(f"{licenses}{package}/copyright") == (add_notices.DOC / package / "copyright").read_bytes()
        assert f"pyondo.libs/{library}\n" in notices and f"Debian package {package} " in notices
        assert "libOndo" not in notices
        # Every added file is declared in METADATA, beside the project's LICENSE, and the
        # description stays after the header.
        metadata = archive.read(f"{DIST_INFO}/METADATA").decode()
        header, _, body = metadata.partition("\n\n")
        declared = [line.split(": ", 1)[1] for line in header.splitlines() if line.startswith("License-File: ")]
        assert sorted(declared) == sorted(["LICENSE"] + [name[len(licenses):] for name in added])
        assert body == "The description.\n"
        # RECORD lists every file with its true hash and size, itself last without one.
        record = archive.read(f"{DIST_INFO}/RECORD").decode().splitlines()
        assert names[-1] == f"{DIST_INFO}/RECORD" and record[-1] == f"{DIST_INFO}/RECORD,,"
        for line in record[:-1]:
            name, digest, size = line.split(",")
            data = archive.read(name)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert (digest, int(size)) == (f"sha256={expected}", len(data)), name
        assert sorted(line.split(",")[0] for line in record) == sorted(names)


def rewrite(path, drop=(), replace=None, extra=None):
    """The wheel at `path` without its members ending in one of `drop`, those ending in a
    key of `replace` given its value, and the members of `extra` added."""
    with zipfile.ZipFile(path) as archive:
        members = {name: archive.read(name) for name in archive.namelist()}
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in members.items():
            if not name.endswith(tuple(drop)):
                archive.writestr(name, next((new for end, new in (replace or {}).items() if name.endswith(end)), data))
        for name, data in (extra or {}).items():
            archive.writestr(name, data)


@pytest.mark.parametrize("spoiled, problem", [
    (dict(drop=["licenses/LICENSE"]), "no Apache-2.0 text in"),
    (dict(replace={"licenses/LICENSE": b"All rights reserved."}), "no Apache-2.0 text in"),
    (dict(replace={"METADATA": METADATA.replace("Apache-2.0", "MIT").encode()}), "no License-Expression: Apache-2.0"),
    (dict(drop=["/THIRD_PARTY_NOTICES"]), "is bundled without a notice"),
    (dict(drop=["/copyright"]), "names no licence file the wheel holds"),
    (dict(replace={"/copyright": b"\n"}), "names no licence file the wheel holds"),
    (dict(extra={"pyondo.libs/libextra-1234abcd.so.2": b"x"}),
     "pyondo.libs/libextra-1234abcd.so.2 is bundled without a notice"),
    (dict(drop=["common-licenses/Apache-2.0"]), "common-licenses/Apache-2.0, which the wheel lacks"),
], ids=["no LICENSE", "another LICENSE", "another expression", "no notices", "no copyright file",
        "empty copyright file", "a library added later", "a declared file missing"])
def test_check_finds_what_the_wheel_lacks(tmp_path, spoiled, problem):
    library, _ = system_libpng()
    wheel = make_wheel(tmp_path / "pyondo.whl", [library])
    add_notices.add_notices(wheel)
    rewrite(wheel, **spoiled)
    problems = problems_of(wheel)
    assert any(problem in line for line in problems), problems


def test_a_library_of_no_package_stops_the_notices(tmp_path):
    wheel = make_wheel(tmp_path / "pyondo.whl", ["libnowhere-1234abcd.so.1"])
    before = wheel.read_bytes()
    with pytest.raises(add_notices.NoticeError, match="no Debian package holds libnowhere.so.1"):
        add_notices.add_notices(wheel)
    assert wheel.read_bytes() == before
    result = subprocess.run(["python3", str(ROOT / "scripts" / "add_notices.py"), str(wheel)],
                            capture_output=True, text=True)
    assert result.returncode == 1 and "libnowhere.so.1" in result.stderr


@pytest.mark.parametrize("bundled, system", [
    ("pyondo.libs/libtbb-4d79fbbd.so.12.8", "libtbb.so.12.8"),
    ("pyondo.libs/libgomp-f9a9ad78.so.1.0.0", "libgomp.so.1.0.0"),
    ("pyondo.libs/libpng16-0a0c6ccf.so.16.39.0", "libpng16.so.16.39.0"),
    ("pyondo.libs/libfoo-bar.so.1", "libfoo-bar.so.1"),  # no hash: as it is
])
def test_system_name_drops_auditwheels_hash(bundled, system):
    assert add_notices.system_name(bundled) == system


@pytest.mark.parametrize("names, bundled", [
    (["PyOndo.libs/libOndo.so", "pyondo.libs/libtbb-4d79fbbd.so.12.8", "pyondo.libs/readme.txt",
      "pyondo.dist-info/licenses/LICENSE", "PyOndo.cpython-311-x86_64-linux-gnu.so"],
     ["pyondo.libs/libtbb-4d79fbbd.so.12.8"]),
    (["PyOndo.libs/libOndo.so"], []),
])
def test_bundled_libraries_are_the_third_parties_in_libs(names, bundled):
    assert add_notices.bundled_libraries(names) == bundled


@pytest.mark.parametrize("text, summary", [
    ("Format: x\nUpstream-Name: oneTBB\n\nFiles: *\nCopyright: Intel\nLicense: Apache-2.0\n\n"
     "Files: python/*\nLicense: GPL-2\n", ("oneTBB", "Apache-2.0")),
    ("Upstream-Name: libpng\n\nFiles: arm/*\nLicense: libpng-2.0\n", ("libpng", None)),
    ("The GNU compiler collection...\nGCC RUNTIME LIBRARY EXCEPTION\n",
     (None, "GPL-3.0-or-later WITH GCC-exception-3.1")),
    ("Copyright nobody knows.\n", (None, None)),
])
def test_licence_summary(text, summary):
    assert add_notices.licence_summary(text) == summary
