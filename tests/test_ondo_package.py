"""The Pythonic package `ondo`: installed beside PyOndo, typed, and silent unless configured."""
import logging
import os
import pathlib
import subprocess
import sys

import ondo
import PyOndo


def test_ondo_is_installed_beside_pyondo_with_its_type_marker():
    package = pathlib.Path(ondo.__file__).parent
    assert package.parent == pathlib.Path(PyOndo.__file__).parent
    assert (package / "py.typed").is_file()
    assert ondo.__version__ and all(part.isdigit() for part in ondo.__version__.split("."))


def test_the_package_logger_has_a_null_handler():
    assert any(isinstance(handler, logging.NullHandler) for handler in logging.getLogger("ondo").handlers)


def test_the_package_type_checks_strictly_as_installed(tmp_path):
    # As a user's checker sees it: from site-packages, through its py.typed.
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "-p", "ondo"], capture_output=True, text=True,
                            timeout=600, cwd=tmp_path, env={**os.environ, "MYPY_CACHE_DIR": str(tmp_path / "cache")})
    assert result.returncode == 0, result.stdout + result.stderr


def test_every_name_the_package_exports_exists():
    assert all(hasattr(ondo, name) for name in ondo.__all__)
