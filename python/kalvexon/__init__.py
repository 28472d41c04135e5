"""Edge detection on top of _kalvexon.

The native module ``_kalvexon`` holds the tensor and the single steps of the
detector; this package strings them together, writes image files, lends
tensors to NumPy and other array libraries (``view``, ``from_array``), reads
image files at their full precision (``read_image``) and offers the command
line ``python -m kalvexon``. Importing the package leaves
the interpreter lock of a free-threaded Python off; the first use of a name
from ``_kalvexon`` (``Tensor``, ``imread``...) loads that module, which turns
it on. ``read_image``, ``edges`` and ``imwrite`` of what they return run a
whole job without it.

Examples
--------
>>> import kalvexon
>>> image = kalvexon.imread("photo.png")              # doctest: +SKIP
>>> edges = kalvexon.edges(image)                     # doctest: +SKIP
>>> kalvexon.imwrite(edges, "edges.png")              # doctest: +SKIP
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from kalvexon._errors import DamagedImageError as DamagedImageError
from kalvexon._errors import ImageReadError as ImageReadError
from kalvexon._errors import ImageTooLargeError as ImageTooLargeError
from kalvexon._errors import NotAnImageError as NotAnImageError
from kalvexon._errors import RoutineError as RoutineError
from kalvexon._version import __version__ as __version__

# Type checkers see the names of the other modules through these imports; a
# test holds them to the table below.
if TYPE_CHECKING:
    from _kalvexon import Tensor as Tensor
    from _kalvexon import double_threshold as double_threshold
    from _kalvexon import from_list as from_list
    from _kalvexon import gaussian_blur as gaussian_blur
    from _kalvexon import hysterisis as hysterisis
    from _kalvexon import imshow as imshow
    from _kalvexon import non_max_suppression as non_max_suppression
    from _kalvexon import scalar as scalar
    from _kalvexon import sobel_operator as sobel_operator

    from kalvexon._contour_files import write_contours as write_contours
    from kalvexon._image_files import imread as imread
    from kalvexon._image_files import imwrite as imwrite
    from kalvexon._image_files import read_image as read_image
    from kalvexon._native import Contour as Contour
    from kalvexon._native import TensorView as TensorView
    from kalvexon._native import display_available as display_available
    from kalvexon._native import from_array as from_array
    from kalvexon._road import ThresholdWarning as ThresholdWarning
    from kalvexon._road import contours as contours
    from kalvexon._road import edges as edges
    from kalvexon._road import noise as noise
    from kalvexon._road import thresholds as thresholds
    from kalvexon._stages import edge_stages as edge_stages
    from kalvexon._stages import stage_panel as stage_panel
    from kalvexon._views import view as view

# Every public name and the module that defines it: the package's functions
# are in modules of one concern each, ``_image_files`` (reading and writing
# image files), ``_road`` (the edge road), ``_stages`` (the single steps'
# panel) and ``_views`` (tensors lent to array libraries). A name is looked up
# in its module on first use (__getattr__), so that importing the package
# loads neither _kalvexon, which turns the interpreter lock on, nor the native
# module, which brings OpenCV.
_PUBLIC: dict[str, str] = {
    "Contour": "kalvexon._native",
    "DamagedImageError": "kalvexon._errors",
    "ImageReadError": "kalvexon._errors",
    "ImageTooLargeError": "kalvexon._errors",
    "NotAnImageError": "kalvexon._errors",
    "RoutineError": "kalvexon._errors",
    "Tensor": "_kalvexon",
    "TensorView": "kalvexon._native",
    "ThresholdWarning": "kalvexon._road",
    "contours": "kalvexon._road",
    "display_available": "kalvexon._native",
    "double_threshold": "_kalvexon",
    "edge_stages": "kalvexon._stages",
    "edges": "kalvexon._road",
    "from_array": "kalvexon._native",
    "from_list": "_kalvexon",
    "gaussian_blur": "_kalvexon",
    "hysterisis": "_kalvexon",
    "imread": "kalvexon._image_files",
    "imshow": "_kalvexon",
    "imwrite": "kalvexon._image_files",
    "non_max_suppression": "_kalvexon",
    "read_image": "kalvexon._image_files",
    "scalar": "_kalvexon",
    "sobel_operator": "_kalvexon",
    "stage_panel": "kalvexon._stages",
    "noise": "kalvexon._road",
    "thresholds": "kalvexon._road",
    "view": "kalvexon._views",
    "write_contours": "kalvexon._contour_files",
}

# The aliases of the package's annotations: found as before, though not
# public names.
_ALIASES: dict[str, str] = {
    "PathArg": "kalvexon._image_files",
    "ImageSource": "kalvexon._image_files",
    "ImageTarget": "kalvexon._image_files",
    "ImageArg": "kalvexon._image_arguments",
    "Units": "kalvexon._options",
    "ColourMode": "kalvexon._options",
    "BorderMode": "kalvexon._options",
}

__all__ = sorted(_PUBLIC)


# Hidden from type checkers, which see the names through the imports above
# and keep reporting every other name as missing.
if not TYPE_CHECKING:

    def __getattr__(name: str) -> object:
        module = _PUBLIC.get(name) or _ALIASES.get(name)
        if module is None:
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        if module == "_kalvexon":
            from kalvexon._lazy_core import core

            value = getattr(core(), name)
        else:
            import importlib

            value = getattr(importlib.import_module(module), name)
        globals()[name] = value  # later lookups find it directly
        return value


def __dir__() -> list[str]:
    """The public names (__all__) and the module's own dunder names."""
    dunder = (name for name in globals() if name.startswith("__") and name.endswith("__"))
    return sorted(set(_PUBLIC).union(dunder))
