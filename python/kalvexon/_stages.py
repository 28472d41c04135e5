"""The single steps of the road, one image each, and a panel of them side by side."""

from __future__ import annotations

from typing import TYPE_CHECKING

from kalvexon._arguments import one_line_type_errors
from kalvexon._lazy_core import core

if TYPE_CHECKING:
    from _kalvexon import Tensor


@one_line_type_errors
def edge_stages(image: Tensor, low: float, high: float, times: int = 1) -> list[tuple[str, Tensor]]:
    """Run the edge detector and keep every intermediate image.

    Unlike :func:`edges`, this runs the single steps one after another;
    ``gaussian_blur`` prints the line "gaussian_blur" for each pass.

    Parameters
    ----------
    image : Tensor
        Rank-2 grayscale image.
    low, high, times
        As for :func:`edges`.

    Returns
    -------
    list of (str, Tensor)
        The input, then the results of ``gaussian_blur``, ``sobel_operator``,
        ``non_max_suppression``, ``double_threshold`` (255 strong, 50 weak)
        and ``hysterisis``, each with a label naming the step. The last
        tensor equals ``edges(image, low, high, times, thin=False,
        pad=False)``.

    Raises
    ------
    ValueError
        "edge_stages: ..." as :func:`edges` words it, for a NaN or negative
        threshold, ``low`` above ``high``, ``times`` below 1, or an image
        too small for the blur.
    RuntimeError
        From the steps, for an image whose rank is not 2.
    TypeError
        When ``image`` is not a Tensor.
    """
    kx = core()
    from kalvexon import _native

    dims = image.dims if isinstance(image, kx.Tensor) else []
    rows, cols = dims if len(dims) == 2 else (None, None)
    _native.check_settings({"low": low, "high": high, "times": times}, rows=rows, cols=cols, routine="edge_stages")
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


@one_line_type_errors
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
    ValueError
        "stage_panel: ..." for no stages, an image whose rank is not 2, or a
        panel larger than a Tensor holds.
    """
    tensor_type = core().Tensor
    labels = []
    images = []
    for entry in stages:
        if not (
            isinstance(entry, tuple)
            and len(entry) == 2
            and isinstance(entry[0], str)
            and isinstance(entry[1], tensor_type)
        ):
            # Types, not the entry's repr: an array's is many lines long.
            got = type(entry).__name__
            if isinstance(entry, tuple):
                got = "(" + ", ".join(type(part).__name__ for part in entry) + ")"
            from kalvexon._errors import RoutineTypeError

            raise RoutineTypeError("stage_panel", f"expected (str, Tensor) pairs, got {got}")
        labels.append(entry[0])
        images.append(entry[1])
    from kalvexon import _native

    return _native.stage_panel(images, labels)
