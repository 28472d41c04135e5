"""The edge road: edges, contours, thresholds and noise of an image, and the
warning of thresholds that find no edge."""

from __future__ import annotations

import operator
import os
import sys
import typing
import warnings
from collections.abc import Mapping
from typing import TYPE_CHECKING, Literal, Unpack, overload

from kalvexon._arguments import one_line_type_errors
from kalvexon._image_arguments import image_argument
from kalvexon._options import ContourOptions, EdgeOptions, NoiseOptions, ThresholdOptions, road_function

if TYPE_CHECKING:
    from collections.abc import Buffer

    import numpy
    from numpy.typing import NDArray

    from _kalvexon import Tensor

    from kalvexon._image_arguments import ImageArg, SupportsArray, SupportsArrayInterface
    from kalvexon._native import Contour

# Where the package's own frames are: a warning names the caller's line.
_HERE = (os.path.dirname(__file__),)

# The native module's range of a thread count (a C long long): every count
# beyond the cores is the same as the cores, and the road checks the rest.
_MOST_THREADS = 2**63 - 1

# The largest scaled gradient magnitude: the strongest gradient of every image.
_TOP = 255.0


class ThresholdWarning(UserWarning):
    """Thresholds that find no edge, or hardly any: a ``high`` at or above
    255, the largest scaled gradient magnitude (no edge above 255, edges
    only from the pixels of the image's strongest gradient at 255), or
    automatic ones of an image without a finite pixel; or thresholds in
    absolute units on float pixels above 1, which are read as 0 to 1."""


def _thread_count(routine: str, threads: int | None) -> int | None:
    """``threads`` as the native road takes it: None (every core) or an int,
    whose range the road checks."""
    if threads is None:
        return None
    try:
        count = operator.index(threads)
    except TypeError:
        from kalvexon._errors import RoutineTypeError

        raise RoutineTypeError(routine, f"threads must be an int or None, got {type(threads).__name__}") from None
    return max(min(count, _MOST_THREADS), -_MOST_THREADS)


def high_threshold_problem(name: str, high: float) -> str | None:
    """What is wrong with a ``high`` threshold at or above 255, in words
    that begin with ``name``; None for any other (NaN included)."""
    import array

    # As the road reads it: the nearest float32.
    rounded = array.array("f", [high])[0]
    if rounded > _TOP:
        return f"{name} {high:.10g} is above 255, the largest scaled gradient: nothing can be an edge"
    if rounded == _TOP:
        return (
            f"{name} {high:.10g} is the largest scaled gradient: only the pixels of the strongest gradient "
            "can start an edge"
        )
    return None


def blind_problem(name: str) -> str:
    """The words of an image without a finite pixel (the road's
    has_finite_pixel), named `name`, whose thresholds are automatic."""
    return (
        f"{name} has no finite pixel (all are NaN or infinite), so its automatic thresholds come from no "
        "gradient and it has no edges"
    )


def bright_float_problem(name: str, largest: float) -> str:
    """The words of float pixels above 1 (the largest is `largest`) met by
    thresholds in absolute units, where they make every gradient that many
    times too strong, in words that begin with `name`."""
    return (
        f"{name} float pixels are read as 0 to 1, and the largest here is {largest:.6g}: in absolute units "
        f"its gradients read up to {largest:.6g} times too strong. Divide an image of 0 to 255 by 255, or read "
        "the file with kalvexon.read_image, which keeps its 8 or 16 bits"
    )


def _road_of(
    routine: str, options: Mapping[str, object], low: float | None, high: float | None, times: int | None
) -> dict[str, object]:
    """The dict of the native road: `options` (each given or at its
    default) with the thresholds, the blur passes and the thread count as
    it takes them."""
    road = dict(options, low=low, high=high, times=times)
    road["threads"] = _thread_count(routine, typing.cast("int | None", road["threads"]))
    road["colour"] = road["colour"] or ""
    return road


def _warn(routine: str, image: Tensor | Buffer, road: Mapping[str, object]) -> None:
    """The ThresholdWarning of a call the road took: a ``high`` at or above
    255, automatic thresholds of an image without a finite pixel, which
    come from no gradient at all, or absolute units on float pixels above
    1. In relative units the scale of the pixels does not matter (the
    strongest gradient is 255 whatever they are: the same map from given
    thresholds, and from automatic ones all but a few pixels in ten
    thousand, from rounding), so there they are not looked at."""
    from kalvexon import _native

    high = road["high"]
    absolute = road["units"] == "absolute"
    if high is not None and not absolute:
        problem = high_threshold_problem(f"{routine}: high", float(typing.cast(float, high)))
        if problem is not None:
            warnings.warn(problem, ThresholdWarning, skip_file_prefixes=_HERE)
    # One pass finds both: None for integer pixels, NaN when none is finite.
    largest = _native.largest_finite_pixel(image, typing.cast("int | None", road["threads"])) if absolute else None
    if road["low"] is None and high is None:
        finite = largest == largest if largest is not None else _native.has_finite_pixel(image)
        if not finite:
            warnings.warn(f"{routine}: {blind_problem('the image')}", ThresholdWarning, skip_file_prefixes=_HERE)
    if largest is not None and largest > 1.0:
        warnings.warn(bright_float_problem(f"{routine}:", largest), ThresholdWarning, skip_file_prefixes=_HERE)


@overload
def edges(
    image: Tensor,
    low: None = None,
    high: None = None,
    times: int | None = None,
    *,
    return_thresholds: Literal[False] = False,
    **options: Unpack[EdgeOptions],
) -> Tensor: ...
@overload
def edges(
    image: Tensor,
    low: float,
    high: float,
    times: int | None = None,
    *,
    return_thresholds: Literal[False] = False,
    **options: Unpack[EdgeOptions],
) -> Tensor: ...
# An array is also a Buffer: the array overloads come first and win.
@overload
def edges(  # type: ignore[overload-overlap]
    image: NDArray[numpy.generic],
    low: None = None,
    high: None = None,
    times: int | None = None,
    *,
    return_thresholds: Literal[False] = False,
    **options: Unpack[EdgeOptions],
) -> NDArray[numpy.uint8]: ...
@overload
def edges(  # type: ignore[overload-overlap]
    image: NDArray[numpy.generic],
    low: float,
    high: float,
    times: int | None = None,
    *,
    return_thresholds: Literal[False] = False,
    **options: Unpack[EdgeOptions],
) -> NDArray[numpy.uint8]: ...
@overload
def edges(
    image: Buffer,
    low: None = None,
    high: None = None,
    times: int | None = None,
    *,
    return_thresholds: Literal[False] = False,
    **options: Unpack[EdgeOptions],
) -> memoryview: ...
@overload
def edges(
    image: Buffer,
    low: float,
    high: float,
    times: int | None = None,
    *,
    return_thresholds: Literal[False] = False,
    **options: Unpack[EdgeOptions],
) -> memoryview: ...
# What NumPy converts comes back as NumPy's.
@overload
def edges(
    image: SupportsArray | SupportsArrayInterface,
    low: None = None,
    high: None = None,
    times: int | None = None,
    *,
    return_thresholds: Literal[False] = False,
    **options: Unpack[EdgeOptions],
) -> NDArray[numpy.uint8]: ...
@overload
def edges(
    image: SupportsArray | SupportsArrayInterface,
    low: float,
    high: float,
    times: int | None = None,
    *,
    return_thresholds: Literal[False] = False,
    **options: Unpack[EdgeOptions],
) -> NDArray[numpy.uint8]: ...
@overload
def edges(
    image: ImageArg,
    low: float | None = None,
    high: float | None = None,
    times: int | None = None,
    *,
    return_thresholds: Literal[True],
    **options: Unpack[EdgeOptions],
) -> tuple[Tensor | NDArray[numpy.uint8] | memoryview, tuple[float, float]]: ...
@one_line_type_errors
@road_function(EdgeOptions)
def edges(
    image: ImageArg,
    low: float | None = None,
    high: float | None = None,
    times: int | None = None,
    *,
    return_thresholds: bool = False,
    **options: Unpack[EdgeOptions],
) -> (
    Tensor | NDArray[numpy.uint8] | memoryview | tuple[Tensor | NDArray[numpy.uint8] | memoryview, tuple[float, float]]
):
    """Run the edge detector on a grey or colour image.

    The whole detector runs in one native pass over the image, spread over
    the cores, with the interpreter lock released: the blur, the Sobel
    magnitude, non-maximum suppression and hysteresis. ``edges(image)`` is
    the recommended mode: suppression along the gradient direction (thin
    contours), thresholds chosen from the image and a map of the image's
    shape. ``edges(image, low, high, times, thin=False, pad=False)`` is bit
    for bit, and in shape, the single steps run one after another,
    ``hysterisis(non_max_suppression(sobel_operator(gaussian_blur(image,
    times))), low, high)``. The bits never depend on the thread count, and
    nothing is printed. :func:`edge_stages` runs the single steps and keeps
    each result.

    Parameters
    ----------
    image : Tensor or array-like
        A rank-2 Tensor (as ``imread`` returns it), or any 2-D object with
        the buffer protocol (a numpy array, a memoryview) of uint8, uint16,
        float32 or float64 pixels, in any memory layout: sliced, transposed,
        reversed or read-only. Each pixel is read as the nearest float32.
        A colour image is rows x columns x 3 or 4, channels last, in the
        order red, green, blue (and alpha, which is not read), as NumPy,
        PIL and :func:`read_image` with ``colour=True`` hold it; OpenCV's
        blue, green, red is ``image[..., ::-1]``, a view.
    low, high : float or None, optional
        Thresholds of the hysteresis on the gradient magnitude, which is
        scaled to a largest value of 255 whatever the pixel range. Pixels at
        or above ``high`` are edges; pixels at or above ``low`` are edges
        when they are joined to one. ``0 <= low <= high``. Both None (the
        default): chosen from the image, as :func:`thresholds` gives them.
        A ``high`` at or above 255 gives a :class:`ThresholdWarning`.
    times : int or None, optional
        Passes of the 5 x 5 Gaussian blur, at least 1; None is one pass,
        unless ``sigma`` is given. Each pass trims two pixels from every
        border.
    {road options}
    return_thresholds : bool, optional
        Also return the thresholds the map was found with, as
        ``(map, (low, high))``: the automatic ones are chosen from the
        gradient of this very call (the pair :func:`thresholds` gives,
        without a second pass over the image); given ones come back as the
        road reads them, the nearest float32. False (the default): the map
        alone.

    Returns
    -------
    Tensor, numpy.ndarray or memoryview
        255 on edge pixels, 0 elsewhere: a Tensor of floats for a Tensor, a
        C-contiguous uint8 array for a numpy array, and a memoryview of
        bytes (format ``"B"``) for any other buffer. It has the image's
        shape, with edges up to its frame; with ``border="none"``, zeros
        in a border of ``margin`` pixels, where the margin is ``1 + 2 *
        times``, or ``1 + ceil(3 * sigma)``; with ``pad=False`` it has
        ``2 * margin`` rows and columns fewer than ``image``. With
        ``return_thresholds``, ``(map, (low, high))``.

    Raises
    ------
    TypeError
        "edges: ..." when ``image`` is neither a Tensor nor a buffer, when
        its pixels are of another type, or when ``threads`` is not an int.
    ValueError
        "edges: ..." for an image whose rank is not 2 (or 3, with 3 or 4
        channels last), that is empty or that is too small for the blur
        (``2 * margin + 1`` rows and columns); for one threshold without the
        other, a NaN or negative threshold, ``low`` above ``high``, both
        ``times`` and ``sigma``, ``times`` below 1, ``sigma`` outside 0.5 to
        10 or NaN, ``threads`` below 1, another ``colour``, or a ``mask`` of
        another size ("edges: the mask is R x C but the image is R x C").
    """
    from kalvexon import _native

    image = image_argument(image)
    road = _road_of("edges", options, low, high, times)
    result, used = _native.edges(image, road, with_thresholds=True)
    _warn("edges", image, road)
    edge_map: Tensor | NDArray[numpy.uint8] | memoryview
    if not isinstance(result, _native.EdgeMap):
        edge_map = result  # a Tensor, for a Tensor
    else:
        np = sys.modules.get("numpy")
        if np is not None and isinstance(image, np.ndarray):
            edge_map = np.asarray(result)  # a view of the EdgeMap's bytes
        else:
            edge_map = memoryview(result)
    return (edge_map, used) if return_thresholds else edge_map


@one_line_type_errors
@road_function(ContourOptions)
def contours(
    image: ImageArg,
    low: float | None = None,
    high: float | None = None,
    times: int | None = None,
    **options: Unpack[ContourOptions],
) -> list[Contour]:
    """Find the edges of a grayscale image as ordered curves of subpixel points.

    The same detector as :func:`edges` in its recommended mode (suppression
    along the gradient, thresholds chosen from the image unless given), run
    without the interpreter lock on every core; each pixel of its map gives
    one point, placed where the gradient magnitude peaks across the edge,
    and the points are linked into chains.

    - Each point lies on the line through its pixel along which suppression
      compared it (its row, its column or a diagonal), at the peak of a
      Gaussian through the gradient magnitudes of the pixel and its two
      neighbours on that line (a parabola through their logarithms); along
      a row or a column mixed with the parabola through the magnitudes
      themselves, which is exact where the edge lies square across them.
    - A blurred curved edge's magnitude peaks inside the curve; each point
      moves out by the blur's spread times the curvature of its chain there
      (``refine=False``: neither correction, a parabola through the
      magnitudes themselves, for comparison).
    - Each point belongs to exactly one chain, and each pixel of the edge
      map gives one point, except knobs: a pixel or two that link to no
      chain and lie beside another chain's points (the tip of a sharp
      corner, a stub at a junction) are left out rather than made spurs. A
      chain keeps the brighter side on its left (x to the right, y down);
      it never turns back on itself, and at a junction one branch goes on
      while the others end. A break of up to two pixels in the map's line
      at a sharp corner is bridged. A chain that comes back to its first
      point is closed.
    - The order of the chains (by their first point, in raster order) and
      of their points is the same for every thread count and instruction
      set.

    On discs of radius 30 px and more and on straight edges the points lie
    within 0.004 to 0.008 px (RMS) of the true outline without noise and
    0.017 px at noise sigma 2 on 8 bits (a contrast of 100 levels), against
    0.32 px for the pixel centres; docs/contours.md describes the method
    and docs/accuracy.md gives the figures by shape, radius and noise.

    Parameters
    ----------
    image, low, high, times
        As for :func:`edges`.
    {road options}

    Returns
    -------
    list of Contour
        ``numpy.asarray(contour)`` is an (N, 2) float64 array of (x, y): x
        the column and y the row in the coordinates of ``image``, pixel
        centres at integers, whatever the blur's margin. ``contour.closed``
        is a bool; ``contour.strength`` (the gradient magnitude, in the
        thresholds' units) and ``contour.direction`` (the gradient
        direction in radians, ``atan2(gy, gx)``, from dark to bright) are
        memoryviews of N doubles. An image without edges gives an empty
        list.

    Raises
    ------
    TypeError, ValueError
        "contours: ..." for what :func:`edges` refuses.
    """
    from kalvexon import _native

    image = image_argument(image)
    road = _road_of("contours", options, low, high, times)
    result = _native.contours(image, road)
    _warn("contours", image, road)
    return result


@one_line_type_errors
@road_function(ThresholdOptions)
def thresholds(
    image: ImageArg,
    times: int | None = None,
    **options: Unpack[ThresholdOptions],
) -> tuple[float, float]:
    """The thresholds :func:`edges` chooses for an image when given none.

    ``high`` is the larger of two: ``noise_factor`` times the standard
    deviation that the image's noise (:func:`noise`) gives the gradient after
    the blur, which keeps noise from making edges however much of the picture
    it covers; and ``share`` times the ``quantile`` of the gradient
    magnitudes of the pixels the edge map covers, before suppression (by
    default a tenth of the strongest gradient), which keeps a clean
    picture's faint shading from making them. ``low`` is ``ratio`` times
    ``high``. With the same ``units``, ``edges(image, low, high, ...,
    units=units)`` gives the map ``edges(image, ..., units=units)`` gives.

    Parameters
    ----------
    image, times
        As for :func:`edges`; the pair comes in ``units``.
    {road options}

    Returns
    -------
    tuple of float
        ``(low, high)``.

    Raises
    ------
    TypeError, ValueError
        "thresholds: ..." for what :func:`edges` refuses of the image, the
        blur, ``units`` and ``threads``, for a ``quantile``, ``share`` or
        ``ratio`` outside 0 to 1 or NaN, and for a negative ``noise_factor``.
    """
    from kalvexon import _native

    image = image_argument(image)
    road = _road_of("thresholds", options, None, None, times)
    chosen = _native.thresholds(image, road)
    _warn("thresholds", image, road)
    return chosen


@one_line_type_errors
@road_function(NoiseOptions)
def noise(image: ImageArg, **options: Unpack[NoiseOptions]) -> float:
    """The standard deviation of the white noise in an image, estimated.

    The median of the absolute response to the mask ``[[1, -2, 1], [-2, 4,
    -2], [1, -2, 1]]`` over the image's interior (every k-th row of an image
    of more than about a million pixels), divided by ``6 * 0.6745``
    (the mask's norm times the median of a unit normal's absolute value). A
    plane, and light that falls off along one axis, give no response at all;
    edges and texture that cover fewer than half of the pixels barely move
    the median. Automatic thresholds use it (:func:`thresholds`).

    A colour image's noise is the one automatic thresholds take for the same
    ``colour``, so that ``noise(image, colour=mode)`` is what sets their
    noise floor: by default ("strongest") that of its noisiest channel, each
    channel measured on its own (a clean channel must not hide a noisy one,
    as pooling their samples would); with "tensor" the root mean square of
    the channels'; with "grey" the luma's.

    Parameters
    ----------
    image
        As for :func:`edges`, grey or colour; the image needs at least 3
        rows and columns.
    {road options}

    Returns
    -------
    float
        Sigma in the image's own units (grey levels for uint8 and uint16,
        the float values for floats). The same for every thread count.

    Raises
    ------
    TypeError, ValueError
        "noise: ..." as :func:`edges` raises them for the image, ``colour``
        and ``threads``.
    """
    from kalvexon import _native

    image = image_argument(image)
    return _native.noise(image, _road_of("noise", options, None, None, None))
