"""Exception classes raised by velmarind.

The extension module imports these lazily, on the first error of each kind.
"""


class VelmarindError(Exception):
    """A library error: invalid parameters, dimensions, names and the like."""


class ModelFormatError(VelmarindError):
    """Model bytes or a model document that cannot be read or written."""


class InvalidDataError(VelmarindError):
    """Labels, weights, margins or other data outside what is accepted."""


class IncompatibleModelError(VelmarindError):
    """Data or settings that do not fit the model they are used with."""


__all__ = ["VelmarindError", "ModelFormatError", "InvalidDataError", "IncompatibleModelError"]
