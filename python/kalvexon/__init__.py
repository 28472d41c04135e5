"""Edge detection on top of _kalvexon.

The native module ``_kalvexon`` holds the tensor and the single steps of the
detector; this package strings them together, writes image files and offers
the command line ``python -m kalvexon``.

Examples
--------
>>> import kalvexon
>>> image = kalvexon.imread("photo.png")              # doctest: +SKIP
>>> edges = kalvexon.edges(image, low=20, high=60)    # doctest: +SKIP
>>> kalvexon.imwrite(edges, "edges.png")              # doctest: +SKIP
"""

from __future__ import annotations

import warnings

from kalvexon._version import __version__ as __version__

# _kalvexon does not declare that it runs without the interpreter lock, so a
# free-threaded interpreter turns the lock on when it is loaded and warns
# about it. The lock is on by design; the warning would only repeat that on
# every run of the command line.
with warnings.catch_warnings():
    warnings.filterwarnings("ignore", message="The global interpreter lock", category=RuntimeWarning)
    import _kalvexon  # noqa: F401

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

from kalvexon._native import display_available, imwrite
from kalvexon._native import stage_panel as _stage_panel

__all__ = [
    "Tensor",
    "display_available",
    "double_threshold",
    "edge_stages",
    "edges",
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
]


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
    blurred = gaussian_blur(image, times)
    magnitude = sobel_operator(blurred)
    thin = non_max_suppression(magnitude)
    return hysterisis(thin, low, high)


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
    blurred = gaussian_blur(image, times)
    magnitude = sobel_operator(blurred)
    thin = non_max_suppression(magnitude)
    final = hysterisis(thin, low, high)
    marks = double_threshold(thin, low, high)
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
    labels = []
    images = []
    for entry in stages:
        if not (isinstance(entry, tuple) and len(entry) == 2
                and isinstance(entry[0], str) and isinstance(entry[1], Tensor)):
            raise TypeError(f"stage_panel: expected (str, Tensor) pairs, got {entry!r}")
        labels.append(entry[0])
        images.append(entry[1])
    return _stage_panel(images, labels)
