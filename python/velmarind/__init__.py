"""velmarind: gradient boosting for tabular data.

The computation lives in the compiled extension ``velmarind._native``; this
package re-exports its classes and functions with the exception classes.
"""

from ._exceptions import (
    IncompatibleModelError,
    InvalidDataError,
    ModelFormatError,
    VelmarindError,
)
from . import _native
from ._native import *  # noqa: F401,F403

__version__ = "0.1.0"

__all__ = [
    "VelmarindError",
    "ModelFormatError",
    "InvalidDataError",
    "IncompatibleModelError",
    *getattr(_native, "__all__", []),
]
