"""The single steps of the road, one image each, and a panel of them side by side."""

from __future__ import annotations

from typing import TYPE_CHECKING

from kalvexon._arguments import one_line_type_errors
from kalvexon._image_arguments import image_argument
from kalvexon._lazy_core import core

if TYPE_CHECKING:
    from collections.abc import Sequence

    from _kalvexon import Tensor

    from kalvexon._image_arguments import ImageArg


@one_line_type_errors
def edge_stages(image: ImageArg, low: float, high: float, times: int = 1) -> list[tuple[str, Tensor]]:
    """Run the edge detector and keep every intermediate image.

    Unlike :func:`edges`, this runs the single steps one after another;
    ``gaussian_blur`` prints the line "gaussian_blur" for each pass.

    Parameters
    ----------
    image : Tensor or array-like
        A rank-2 grayscale Tensor, or a 2-D image as :func:`edges` takes it
        (a buffer or an object with ``__array__`` of bool, uint8, uint16,
        float32 or float64 pixels), which is made a Tensor of its pixels'
        values first (True is 255), the first stage.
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
        "edge_stages: ..." when ``image`` is neither a Tensor nor an image
        :func:`edges` takes.
    """
    kx = core()
    from kalvexon import _native

    image = _native.image_tensor("edge_stages", image_argument(image))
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
def stage_panel(stages: Sequence[tuple[str, ImageArg]]) -> Tensor:
    """Lay labelled images side by side in one image.

    Parameters
    ----------
    stages : list of (str, Tensor or array-like)
        Label and rank-2 image of each cell, left to right, for example the
        result of :func:`edge_stages`; an image that is no Tensor is taken
        as :func:`edge_stages` takes it.

    Returns
    -------
    Tensor
        A rank-2 image: each image centred in its cell under its label, on a
        dark gray background, ready for :func:`imwrite`.

    Raises
    ------
    TypeError
        When an entry is not a pair of a str and an image.
    ValueError
        "stage_panel: ..." for no stages, an image whose rank is not 2, or a
        panel larger than a Tensor holds.
    """
    tensor_type = core().Tensor
    from kalvexon import _native

    labels = []
    images = []
    for entry in stages:
        if not (
            isinstance(entry, tuple)
            and len(entry) == 2
            and isinstance(entry[0], str)
            and (isinstance(entry[1], tensor_type) or _image_like(entry[1]))
        ):
            # Types, not the entry's repr: an array's is many lines long.
            got = type(entry).__name__
            if isinstance(entry, tuple):
                got = "(" + ", ".join(type(part).__name__ for part in entry) + ")"
            from kalvexon._errors import RoutineTypeError

            raise RoutineTypeError("stage_panel", f"expected (str, image) pairs, got {got}")
        labels.append(entry[0])
        images.append(_native.image_tensor("stage_panel", image_argument(entry[1])))
    return _native.stage_panel(images, labels)


def _image_like(image: object) -> bool:
    """Whether an object is an image other than a Tensor: a buffer, or an
    object NumPy converts."""
    return any(hasattr(image, name) for name in ("__buffer__", "__array__", "__array_interface__"))
