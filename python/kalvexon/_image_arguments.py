"""The images the package takes beyond Tensors and buffers: an object that
offers ``__array__`` or ``__array_interface__`` (a PIL image, an xarray, a
CPU torch tensor) is taken as ``numpy.asarray`` gives it, without a copy
where NumPy can make none. NumPy is imported for such an object alone."""

from __future__ import annotations

import sys
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, Protocol

if TYPE_CHECKING:
    from collections.abc import Buffer

    from _kalvexon import Tensor


class SupportsArray(Protocol):
    """An object NumPy converts through its ``__array__`` method."""

    def __array__(self) -> Any: ...


class SupportsArrayInterface(Protocol):
    """An object NumPy converts through its ``__array_interface__``."""

    @property
    def __array_interface__(self) -> Mapping[str, Any]: ...


# An image as the package's routines take it.
type ImageArg = Tensor | Buffer | SupportsArray | SupportsArrayInterface


def image_argument(image: object) -> Any:
    """``image`` as the native routines read it: a Tensor or an object with
    the buffer protocol as it is; one that offers only ``__array__`` or
    ``__array_interface__`` as ``numpy.asarray(image)``. Anything else is
    left as it is, for the native routine to refuse in its words."""
    if hasattr(type(image), "__buffer__"):
        return image
    core = sys.modules.get("_kalvexon")  # no Tensor exists before it is loaded
    if core is not None and isinstance(image, core.Tensor):
        return image
    if not (hasattr(image, "__array__") or hasattr(image, "__array_interface__")):
        return image
    try:
        import numpy
    except ImportError:
        return image  # refused as an object without the buffer protocol
    return numpy.asarray(image)
