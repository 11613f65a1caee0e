"""Checks a repaired wheel and its installation: the modules, their type stubs and the
libraries they need are in the wheel, the modules import from the installation, every
library they load comes from it or from the base system every Linux has, and the wheel
carries the project's licence and, for each library bundled into it, a notice naming
that library's licence terms, which are in the wheel too (scripts/add_notices.py).

Usage: python -I scripts/check_wheel.py WHEEL SITE_PACKAGES
"""
import importlib.util
import pathlib
import re
import subprocess
import sys
import zipfile

# The add_notices script decides what counts as bundled; -I keeps scripts/ off the path.
_spec = importlib.util.spec_from_file_location("add_notices", pathlib.Path(__file__).with_name("add_notices.py"))
add_notices = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(add_notices)

# What every manylinux system provides (auditwheel's list, zlib included); anything else
# must come with the wheel.
BASE_SYSTEM = {"libc.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libpthread.so.0", "libstdc++.so.6",
               "libgcc_s.so.1", "libz.so.1", "ld-linux-x86-64.so.2", "linux-vdso.so.1"}
IN_THE_WHEEL = [r"PyOndo\..*\.so", r"ondo_virtual\..*\.so", r"PyOndo\.pyi", r"ondo_virtual\.pyi",
                r"PyOndo-stubs/__init__\.pyi", r"PyOndo-stubs/py\.typed", r"ondo_virtual-stubs/__init__\.pyi",
                r"ondo_virtual-stubs/py\.typed", r".*\.libs/libOndo.*\.so.*", r".*\.libs/libembree.*\.so.*",
                r".*\.libs/libpng.*\.so.*"]


def inside(path, folder):
    """Path.is_relative_to, which Python 3.8 lacks."""
    try:
        path.resolve().relative_to(folder.resolve())
        return True
    except ValueError:
        return False


def licence_problems(archive):
    """What the wheel lacks of its licence and of its bundled libraries' notices."""
    names = archive.namelist()
    dist_info = next(name.split("/")[0] for name in names if re.fullmatch(r"[^/]+\.dist-info/METADATA", name))
    licenses = f"{dist_info}/licenses/"

    def text(name):
        return archive.read(name).decode("utf-8", "replace") if name in names else ""

    problems = []
    licence = text(licenses + "LICENSE")
    if "Apache License" not in licence or "Version 2.0, January 2004" not in licence:
        problems.append(f"the wheel holds no Apache-2.0 text in {licenses}LICENSE")
    metadata = text(f"{dist_info}/METADATA").partition("\n\n")[0].splitlines()
    if "License-Expression: Apache-2.0" not in metadata:
        problems.append("METADATA declares no License-Expression: Apache-2.0")
    problems += [f"METADATA names {line.split(': ', 1)[1]}, which the wheel lacks" for line in metadata
                 if line.startswith("License-File: ") and licenses + line.split(": ", 1)[1] not in names]

    notices = text(licenses + add_notices.NOTICES).split("\n\n")
    for library in add_notices.bundled_libraries(names):
        notice = next((block for block in notices if block.startswith(library + "\n")), None)
        terms = re.search(r"terms in (\S+)", notice or "")
        if notice is None:
            problems.append(f"{library} is bundled without a notice in {licenses}{add_notices.NOTICES}")
        elif not terms or not text(licenses + terms[1]).strip():
            problems.append(f"the notice of {library} names no licence file the wheel holds")
    return problems


def main(wheel, site):
    problems = []
    archive = zipfile.ZipFile(wheel)
    names = archive.namelist()
    problems += [f"the wheel holds no {pattern}" for pattern in IN_THE_WHEEL
                 if not any(re.fullmatch(pattern, name) for name in names)]
    problems += licence_problems(archive)

    import PyOndo
    import ondo_virtual
    for module in (PyOndo, ondo_virtual):
        if not inside(pathlib.Path(module.__file__), site):
            problems.append(f"{module.__name__} imports from {module.__file__}, outside {site}")

    libraries = [site / name for name in names if re.search(r"\.so(\.|$)", name)]
    for library in libraries:
        for line in subprocess.run(["ldd", str(library)], capture_output=True, text=True, check=True).stdout.splitlines():
            name, _, found = line.strip().partition(" => ")
            name = name.split(" (")[0]
            found = found.split(" (")[0].strip()
            if found == "not found":
                problems.append(f"{library.name} needs {name}, which is nowhere")
            elif name not in BASE_SYSTEM and pathlib.Path(name).name not in BASE_SYSTEM and \
                    not inside(pathlib.Path(found), site):
                problems.append(f"{library.name} loads {name} from {found}, outside the wheel")
    print(f"check_wheel: {len(names)} files in the wheel, {len(libraries)} libraries installed, "
          f"modules from {site}")
    for problem in problems:
        print(f"check_wheel: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], pathlib.Path(sys.argv[2])))
