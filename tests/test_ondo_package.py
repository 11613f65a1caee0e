"""The Pythonic package `ondo`: installed beside PyOndo, typed, and silent unless configured."""
import logging
import pathlib

import ondo
import PyOndo


def test_ondo_is_installed_beside_pyondo_with_its_type_marker():
    package = pathlib.Path(ondo.__file__).parent
    assert package.parent == pathlib.Path(PyOndo.__file__).parent
    assert (package / "py.typed").is_file()
    assert ondo.__version__ and all(part.isdigit() for part in ondo.__version__.split("."))


def test_the_package_logger_has_a_null_handler():
    assert any(isinstance(handler, logging.NullHandler) for handler in logging.getLogger("ondo").handlers)
