"""ondo: a Pythonic layer over PyOndo.

Cameras are context managers, frames own their data, failed statuses raise exceptions and
settings are values. Only PyOndo's public names are used, so the package works unchanged
over any library that implements the SDK.
"""
import logging

__version__ = "0.1.0"

logging.getLogger(__name__).addHandler(logging.NullHandler())

__all__ = ["__version__"]
