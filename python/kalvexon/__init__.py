"""Edge detection on top of _kalvexon.

The native module ``_kalvexon`` holds the tensor and the single steps of the
detector; this package strings them together, writes image files, lends
tensors to NumPy and other array libraries (``view``, ``from_array``) and
offers the command line ``python -m kalvexon``. Importing the package leaves
the interpreter lock of a free-threaded Python off; the first use of a name
from ``_kalvexon`` (``Tensor``, ``imread``...) loads that module, which turns
it on.

Examples
--------
>>> import kalvexon
>>> image = kalvexon.imread("photo.png")              # doctest: +SKIP
>>> edges = kalvexon.edges(image, low=20, high=60)    # doctest: +SKIP
>>> kalvexon.imwrite(edges, "edges.png")              # doctest: +SKIP
"""

from __future__ import annotations

import sys
import warnings
from types import ModuleType
from typing import TYPE_CHECKING

from kalvexon._native import TensorView, display_available, from_array, imwrite, view
from kalvexon._native import stage_panel as _stage_panel
from kalvexon._version import __version__ as __version__

if TYPE_CHECKING:
    from _kalvexon import (
        Tensor,
        double_threshold,
        from_list,
        gaussian_blur,
        hysterisis,
        imread,
        imshow,
        non_max_suppression,
        scalar,
        sobel_operator,
    )

__all__ = [
    "Tensor",
    "TensorView",
    "display_available",
    "double_threshold",
    "edge_stages",
    "edges",
    "from_array",
    "from_list",
    "gaussian_blur",
    "hysterisis",
    "imread",
    "imshow",
    "imwrite",
    "non_max_suppression",
    "scalar",
    "sobel_operator",
    "stage_panel",
    "view",
]

# The names the package passes on from _kalvexon.
_CORE_NAMES = frozenset(
    {
        "Tensor",
        "double_threshold",
        "from_list",
        "gaussian_blur",
        "hysterisis",
        "imread",
        "imshow",
        "non_max_suppression",
        "scalar",
        "sobel_operator",
    }
)


def _core() -> ModuleType:
    """_kalvexon, imported on first use.

    _kalvexon does not declare that it runs without the interpreter lock, so a
    free-threaded interpreter turns the lock on when it is loaded, and warns
    about it. The package itself (its native module included) runs without
    the lock, so it loads _kalvexon only when one of its names is used. The
    lock is then on by design; the warning would only repeat that on every run
    of the command line.
    """
    loaded = sys.modules.get("_kalvexon")
    if loaded is not None:
        return loaded
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="The global interpreter lock", category=RuntimeWarning)
        import _kalvexon
    return _kalvexon


# Hidden from type checkers, which see the names through the imports above
# and keep reporting every other name as missing.
if not TYPE_CHECKING:

    def __getattr__(name: str) -> object:
        if name in _CORE_NAMES:
            value = getattr(_core(), name)
            globals()[name] = value  # later lookups find it directly
            return value
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))


def edges(image: Tensor, low: float, high: float, times: int = 1) -> Tensor:
    """Run the edge detector on a grayscale image.

    The road is ``gaussian_blur`` (``times`` passes), ``sobel_operator``,
    ``non_max_suppression`` and ``hysterisis`` with the two thresholds.

    Parameters
    ----------
    image : Tensor
        Rank-2 grayscale image, values 0 to 255 (as ``imread`` returns it).
    low, high : float
        Thresholds of the hysteresis on the gradient magnitude, which the
        Sobel step scales to a largest value of 255. Pixels at or above
        ``high`` are edges; pixels at or above ``low`` are edges when they
        are joined to one. ``0 <= low <= high``.
    times : int, optional
        Passes of the 5 x 5 Gaussian blur, at least 1. Each pass trims two
        pixels from every border and prints the line "gaussian_blur".

    Returns
    -------
    Tensor
        255.0 on edge pixels, 0.0 elsewhere; ``2 + 4 * times`` rows and
        columns fewer than ``image``.

    Raises
    ------
    RuntimeError
        For a threshold below 0, ``low`` above ``high``, ``times`` below 1,
        an image whose rank is not 2, or an image too small for the kernels.
    TypeError
        When ``image`` is not a Tensor.
    """
    kx = _core()
    blurred = kx.gaussian_blur(image, times)
    magnitude = kx.sobel_operator(blurred)
    thin = kx.non_max_suppression(magnitude)
    return kx.hysterisis(thin, low, high)


def edge_stages(image: Tensor, low: float, high: float, times: int = 1) -> list[tuple[str, Tensor]]:
    """Run the edge detector and keep every intermediate image.

    Parameters
    ----------
    image, low, high, times
        As for :func:`edges`.

    Returns
    -------
    list of (str, Tensor)
        The input, then the results of ``gaussian_blur``, ``sobel_operator``,
        ``non_max_suppression``, ``double_threshold`` (255 strong, 50 weak)
        and ``hysterisis``, each with a label naming the step. The last
        tensor equals ``edges(image, low, high, times)``.

    Raises
    ------
    RuntimeError, TypeError
        As for :func:`edges`.
    """
    kx = _core()
    blurred = kx.gaussian_blur(image, times)
    magnitude = kx.sobel_operator(blurred)
    thin = kx.non_max_suppression(magnitude)
    final = kx.hysterisis(thin, low, high)
    marks = kx.double_threshold(thin, low, high)
    return [
        ("input", image),
        (f"gaussian_blur x{times}", blurred),
        ("sobel_operator", magnitude),
        ("non_max_suppression", thin),
        (f"double_threshold {low:g}/{high:g}", marks),
        (f"hysterisis {low:g}/{high:g}", final),
    ]


def stage_panel(stages: list[tuple[str, Tensor]]) -> Tensor:
    """Lay labelled images side by side in one image.

    Parameters
    ----------
    stages : list of (str, Tensor)
        Label and rank-2 image of each cell, left to right, for example the
        result of :func:`edge_stages`.

    Returns
    -------
    Tensor
        A rank-2 image: each image centred in its cell under its label, on a
        dark gray background, ready for :func:`imwrite`.

    Raises
    ------
    TypeError
        When an entry is not a pair of a str and a Tensor.
    RuntimeError
        For no stages or an image whose rank is not 2.
    """
    tensor_type = _core().Tensor
    labels = []
    images = []
    for entry in stages:
        if not (isinstance(entry, tuple) and len(entry) == 2
                and isinstance(entry[0], str) and isinstance(entry[1], tensor_type)):
            raise TypeError(f"stage_panel: expected (str, Tensor) pairs, got {entry!r}")
        labels.append(entry[0])
        images.append(entry[1])
    return _stage_panel(images, labels)
