"""Checks a repaired wheel and its installation: the modules, their type stubs and the
libraries they need are in the wheel, the modules import from the installation, and every
library they load comes from it or from the base system every Linux has.

Usage: python -I scripts/check_wheel.py WHEEL SITE_PACKAGES
"""
import pathlib
import re
import subprocess
import sys
import zipfile

# What every manylinux system provides (auditwheel's list, zlib included); anything else
# must come with the wheel.
BASE_SYSTEM = {"libc.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libpthread.so.0", "libstdc++.so.6",
               "libgcc_s.so.1", "libz.so.1", "ld-linux-x86-64.so.2", "linux-vdso.so.1"}
IN_THE_WHEEL = [r"PyOndo\..*\.so", r"ondo_virtual\..*\.so", r"PyOndo\.pyi", r"ondo_virtual\.pyi",
                r"PyOndo-stubs/__init__\.pyi", r"PyOndo-stubs/py\.typed", r"ondo_virtual-stubs/__init__\.pyi",
                r"ondo_virtual-stubs/py\.typed", r".*\.libs/libOndo.*\.so.*", r".*\.libs/libembree.*\.so.*",
                r".*\.libs/libpng.*\.so.*"]


def main(wheel, site):
    problems = []
    names = zipfile.ZipFile(wheel).namelist()
    problems += [f"the wheel holds no {pattern}" for pattern in IN_THE_WHEEL
                 if not any(re.fullmatch(pattern, name) for name in names)]

    import PyOndo
    import ondo_virtual
    for module in (PyOndo, ondo_virtual):
        if not pathlib.Path(module.__file__).resolve().is_relative_to(site.resolve()):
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
                    not pathlib.Path(found).resolve().is_relative_to(site.resolve()):
                problems.append(f"{library.name} loads {name} from {found}, outside the wheel")
    print(f"check_wheel: {len(names)} files in the wheel, {len(libraries)} libraries installed, "
          f"modules from {site}")
    for problem in problems:
        print(f"check_wheel: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], pathlib.Path(sys.argv[2])))
