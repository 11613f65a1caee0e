"""Puts the licence terms of every library auditwheel bundled into a repaired wheel into
its .dist-info/licenses/: each library's Debian copyright file (the build machine's
/usr/share/doc/<package>/copyright), the full texts of the licences those files refer to
in /usr/share/common-licenses/, and THIRD_PARTY_NOTICES, which names each bundled file,
its package and version and where its terms are. The wheel is rewritten in place, with
METADATA naming the new files (License-File) and RECORD their hashes. A bundled library
whose package or copyright file cannot be found stops the script: a wheel is never left
without a library's notice. Standard library only.

Usage: python3 scripts/add_notices.py WHEEL
"""
import base64
import hashlib
import pathlib
import re
import subprocess
import sys
import tempfile
import zipfile

# Where the libraries auditwheel copies come from, on Debian and its kin.
LIBRARY_FOLDERS = ["/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu",
                   "/lib/aarch64-linux-gnu", "/usr/lib", "/lib", "/usr/local/lib"]
DOC = pathlib.Path("/usr/share/doc")
COMMON_LICENSES = pathlib.Path("/usr/share/common-licenses")
# Our own library, covered by the project's LICENSE.
OWN_LIBRARY = re.compile(r"libOndo\b")
NOTICES = "THIRD_PARTY_NOTICES"


class NoticeError(Exception):
    pass


def bundled_libraries(names):
    """The third-party libraries auditwheel copied into the wheel (its *.libs/ folder)."""
    return sorted(name for name in names if re.fullmatch(r"[^/]+\.libs/[^/]+\.so(\.[0-9.]+)?", name)
                  and not OWN_LIBRARY.match(name.split("/")[-1]))


def system_name(bundled):
    """libtbb-1a2b3c4d.so.12.8 -> libtbb.so.12.8: auditwheel adds a hash before .so."""
    return re.sub(r"-[0-9a-f]{8}(?=\.so)", "", pathlib.PurePosixPath(bundled).name)


def owning_package(library):
    for folder in LIBRARY_FOLDERS:
        path = pathlib.Path(folder) / library
        if path.exists():
            found = subprocess.run(["dpkg-query", "-S", str(path.resolve())], capture_output=True, text=True)
            if found.returncode == 0:
                return found.stdout.split(":")[0].strip()
    raise NoticeError(f"no Debian package holds {library} (looked in {', '.join(LIBRARY_FOLDERS)})")


def package_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True, text=True,
                          check=True).stdout.strip()


def licence_summary(copyright_text):
    """Upstream name and licence of the whole package, from a machine-readable copyright
    file's header and its `Files: *` stanza; None for either where the file says neither."""
    upstream = re.search(r"(?m)^Upstream-Name:\s*(.+)$", copyright_text)
    whole = re.search(r"(?ms)^Files:\s*\*\s*$.*?^License:\s*(.+?)$", copyright_text)
    licence = whole[1].strip() if whole else None
    # GCC's file is free-form; its runtime libraries (libgomp, libstdc++) are under the
    # GPL with the runtime library exception, which the file quotes.
    if licence is None and "GCC RUNTIME LIBRARY EXCEPTION" in copyright_text:
        licence = "GPL-3.0-or-later WITH GCC-exception-3.1"
    return (upstream[1].strip() if upstream else None), licence


def referenced_licences(copyright_text):
    """The full licence texts a Debian copyright file points to instead of quoting them."""
    names = set(re.findall(r"/usr/share/common-licenses/([A-Za-z0-9+.-]*[A-Za-z0-9+])", copyright_text))
    return sorted(name for name in names if (COMMON_LICENSES / name).is_file())


def notices_for(libraries):
    """{path under licenses/: bytes} for the given bundled libraries, THIRD_PARTY_NOTICES included."""
    files = {}
    lines = ["Third-party libraries in this wheel",
             "",
             "PyOndo itself is under the Apache License 2.0 (LICENSE). auditwheel copied these",
             "libraries into the wheel from the build machine's Debian packages; each one's",
             "copyright file is that package's own, and the licences it refers to are in",
             "common-licenses/.",
             ""]
    for bundled in libraries:
        library = system_name(bundled)
        package = owning_package(library)
        copyright_file = DOC / package / "copyright"
        if not copyright_file.is_file():
            raise NoticeError(f"{package}, which holds {library}, has no {copyright_file}")
        text = copyright_file.read_text(encoding="utf-8", errors="replace")
        files[f"{package}/copyright"] = copyright_file.read_bytes()
        for name in referenced_licences(text):
            files[f"common-licenses/{name}"] = (COMMON_LICENSES / name).read_bytes()
        upstream, licence = licence_summary(text)
        lines += [f"{bundled}",
                  f"    {upstream or library} from the Debian package {package} {package_version(package)}",
                  f"    licence: {licence or 'as its copyright file says'}; terms in {package}/copyright", ""]
    files[NOTICES] = "\n".join(lines).encode()
    return files


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def add_notices(wheel):
    wheel = pathlib.Path(wheel)
    with zipfile.ZipFile(wheel) as source:
        entries = [(info, source.read(info)) for info in source.infolist()]
    names = [info.filename for info, _ in entries]
    dist_info = next(name.split("/")[0] for name in names if re.fullmatch(r"[^/]+\.dist-info/METADATA", name))
    added = {f"{dist_info}/licenses/{path}": data for path, data in notices_for(bundled_libraries(names)).items()}
    clash = sorted(set(added) & set(names))
    if clash:
        raise NoticeError(f"the wheel already holds {', '.join(clash)}")

    contents = {info.filename: data for info, data in entries}
    metadata = contents[f"{dist_info}/METADATA"].decode()
    header, blank, body = metadata.partition("\n\n")
    header += "".join(f"\nLicense-File: {name.split('/licenses/', 1)[1]}" for name in sorted(added))
    contents[f"{dist_info}/METADATA"] = (header + blank + body).encode()
    contents.update(added)
    record = f"{dist_info}/RECORD"
    lines = [record_line(name, data) for name, data in contents.items() if name != record and not name.endswith("/")]
    contents[record] = ("\n".join(lines + [f"{record},,"]) + "\n").encode()

    infos = {info.filename: info for info, _ in entries}
    with tempfile.NamedTemporaryFile(dir=wheel.parent, suffix=".whl", delete=False) as handle:
        temporary = pathlib.Path(handle.name)
    try:
        with zipfile.ZipFile(temporary, "w", zipfile.ZIP_DEFLATED) as target:
            # RECORD last, as wheels keep it.
            for name in sorted(contents, key=lambda name: name == record):
                info = infos.get(name) or zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                if name not in infos:
                    info.external_attr = 0o644 << 16
                target.writestr(info, contents[name])
        # The new file's mode is tempfile's private one: the wheel keeps its own.
        temporary.chmod(wheel.stat().st_mode & 0o7777)
        temporary.replace(wheel)
    finally:
        temporary.unlink(missing_ok=True)
    return sorted(added)


def main(wheel):
    try:
        added = add_notices(wheel)
    except NoticeError as error:
        print(f"add_notices: {error}", file=sys.stderr)
        return 1
    print(f"add_notices: {len(added)} licence files in {pathlib.Path(wheel).name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
