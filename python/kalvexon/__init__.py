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

import operator
import os
import sys
import warnings
from types import ModuleType
from typing import TYPE_CHECKING, Literal, overload

from kalvexon._arguments import plain
from kalvexon._errors import DamagedImageError as DamagedImageError
from kalvexon._errors import ImageReadError as ImageReadError
from kalvexon._errors import ImageTooLargeError as ImageTooLargeError
from kalvexon._errors import NotAnImageError as NotAnImageError
from kalvexon._version import __version__ as __version__

# numpy is never imported here: an array argument means it already is.
# Type checkers see the names of the other modules through these imports; a
# test holds them to the table below.
if TYPE_CHECKING:
    from collections.abc import Buffer

    import numpy
    from numpy.typing import NDArray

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
    from kalvexon._native import Contour as Contour
    from kalvexon._native import TensorView as TensorView
    from kalvexon._native import display_available as display_available
    from kalvexon._native import from_array as from_array

# A path as the package takes it: str, bytes or an os.PathLike of either.
type PathArg = str | bytes | bytearray | os.PathLike[str] | os.PathLike[bytes]

# What thresholds measure: see edges.
type Units = Literal["relative", "absolute"]

# How a colour image's channels make one gradient: see edges.
type ColourMode = Literal["grey", "strongest", "tensor"]

# Every public name and the module that defines it. A name of another module
# is looked up there on first use (__getattr__), so that importing the package
# loads neither _kalvexon, which turns the interpreter lock on, nor the native
# module, which brings OpenCV.
_PUBLIC: dict[str, str] = {
    "Contour": "kalvexon._native",
    "DamagedImageError": "kalvexon._errors",
    "ImageReadError": "kalvexon._errors",
    "ImageTooLargeError": "kalvexon._errors",
    "NotAnImageError": "kalvexon._errors",
    "Tensor": "_kalvexon",
    "TensorView": "kalvexon._native",
    "ThresholdWarning": __name__,
    "contours": __name__,
    "display_available": "kalvexon._native",
    "double_threshold": "_kalvexon",
    "edge_stages": __name__,
    "edges": __name__,
    "from_array": "kalvexon._native",
    "from_list": "_kalvexon",
    "gaussian_blur": "_kalvexon",
    "hysterisis": "_kalvexon",
    "imread": __name__,
    "imshow": "_kalvexon",
    "imwrite": __name__,
    "non_max_suppression": "_kalvexon",
    "read_image": __name__,
    "scalar": "_kalvexon",
    "sobel_operator": "_kalvexon",
    "stage_panel": __name__,
    "noise": __name__,
    "thresholds": __name__,
    "view": __name__,
    "write_contours": "kalvexon._contour_files",
}

__all__ = sorted(_PUBLIC)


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
        module = _PUBLIC.get(name, __name__)
        if module == __name__:
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        if module == "_kalvexon":
            value = getattr(_core(), name)
        else:
            import importlib

            value = getattr(importlib.import_module(module), name)
        globals()[name] = value  # later lookups find it directly
        return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_PUBLIC))


# Where the package's own frames are: a warning names the caller's line.
_HERE = (os.path.dirname(__file__),)


def _path_bytes(path: PathArg) -> bytes | bytearray:
    """A path as the native functions take it: bytes, which carry any file
    name (os.fsencode's); TypeError for anything but a path."""
    if isinstance(path, (bytes, bytearray)):
        return path
    return os.fsencode(path)


def _usable(path: bytes | bytearray) -> bool:
    """Whether a path can name a file at all: not empty, no NUL byte."""
    return len(path) > 0 and b"\0" not in path


@plain
def read_image(path: PathArg, colour: bool = False) -> memoryview:
    """Read an image file at the precision it stores, as grayscale or in colour.

    Unlike :func:`imread`, which decodes every file to 8 bits, a 16-bit PNG,
    TIFF or PGM keeps its 16 bits and a float TIFF its floats; without
    ``colour``, colour is turned to gray at the file's own depth. Any other
    file is decoded as :func:`imread` decodes it.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The image file.
    colour : bool, optional
        Keep the colours of a colour file: its pixels come back rows x
        columns x 3, red, green and blue (alpha is dropped), at the file's
        own depth, uint8, uint16 or float32 (a float64 TIFF is given as
        float32); :func:`edges` takes them as they are (its ``colour``
        says how). A gray file (gray with or without alpha) still comes
        back 2-D, as without ``colour``. False (the default): grayscale.

    Returns
    -------
    memoryview
        A read-only view over the decoded pixels themselves:
        ``numpy.asarray`` views them without a copy, and :func:`edges` takes
        it as it is. 2-D, rows x columns, of format ``"B"`` (uint8),
        ``"H"`` (uint16), ``"f"`` (float32) or ``"d"`` (float64 TIFF); with
        ``colour``, for a colour file, 3-D, rows x columns x 3, of format
        ``"B"``, ``"H"`` or ``"f"``.

    Raises
    ------
    FileNotFoundError, IsADirectoryError, PermissionError, OSError
        When the file cannot be opened, with ``errno`` and ``filename`` as
        ``open()`` sets them.
    NotAnImageError
        When no image format that OpenCV reads matches its contents.
    DamagedImageError
        When the format is known but the data does not decode.
    ImageTooLargeError
        When the image is beyond OpenCV's limit on its pixels (or width, or
        height); the message gives its size and the environment variable
        that raises the limit.
    ValueError
        "read_image: ..." for an empty path or one holding a NUL byte.
    TypeError
        When ``path`` is not a path.
    """
    from kalvexon import _native

    return memoryview(_native.read_image(_path_bytes(path), colour=bool(colour)))


@plain
def imread(path: PathArg) -> Tensor:
    """Read an image file as an 8-bit grayscale Tensor (``_kalvexon.imread``).

    The file is checked first, so that a missing file, a directory and a
    file that is no image are told apart (OpenCV itself only finds no image
    data, and warns on standard error); the decode is ``_kalvexon.imread``'s.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The image file.

    Returns
    -------
    Tensor
        Rank 2, one float per pixel with the value of its byte.

    Raises
    ------
    FileNotFoundError, IsADirectoryError, PermissionError, OSError
        When the file cannot be opened.
    NotAnImageError, DamagedImageError, ImageTooLargeError
        As :func:`read_image` raises them.
    ValueError
        "imread: path is empty", "imread: path contains a NUL byte".
    TypeError
        When ``path`` is not a path.
    """
    name = _path_bytes(path)
    if not _usable(name):
        try:
            refused: Tensor = _core().imread(name)
        except RuntimeError as err:
            # _kalvexon's own message; a bad path is a bad argument here.
            raise ValueError(str(err)) from None
        return refused  # never reached: _kalvexon refuses such a path
    from kalvexon import _native

    _native.check_image(name)
    try:
        image: Tensor = _core().imread(name)
    except RuntimeError as err:
        failure = err
    else:
        return image
    # The file opened and its format is known: its data did not decode.
    try:
        _native.decode_failure(name, str(failure))
    except ImageReadError as err:
        raise err from None
    raise failure


@plain
def imwrite(image: Tensor | Buffer, path: PathArg) -> None:
    """Write a grayscale image file: a Tensor, or any 2-D buffer.

    ``kalvexon._native.imwrite`` with any path: the extension picks the
    format, and the file is replaced whole or not at all. The encoding and
    the writing run without the interpreter lock, and a buffer is written
    without loading ``_kalvexon``, so ``imwrite(edges(read_image(src)),
    dst)`` leaves the lock of a free-threaded Python off.

    Parameters
    ----------
    image : Tensor or array-like
        A rank-2 Tensor: each element is written as its display byte, the
        integer it truncates to, modulo 256 (300.7 is 44, -1 is 255, NaN is
        0). Or any 2-D object with the buffer protocol (a numpy array, a
        memoryview, what :func:`edges` and :func:`read_image` return) in any
        memory layout: sliced, transposed, reversed or read-only, of

        - uint8: written as they are, 8 bits a pixel: an edge map gives the
          very file of the same edges as a Tensor. (The command line writes
          PNG edge maps at one bit a pixel.)
        - uint16: kept whole in a PNG, TIFF, PGM or PNM, which store 16
          bits (``read_image`` gives them back); in any other format scaled
          from 0..65535 to 0..255, rounded.
        - float32 or float64: the nearest float32, written as a Tensor's
          element is (not scaled: floats from 0 to 1 are all but black).
    path : str, bytes or os.PathLike
        Destination.

    Raises
    ------
    TypeError
        "imwrite: ..." for an object that is neither a Tensor nor a buffer,
        or pixels of another type.
    ValueError
        "imwrite: ..." for a buffer that is not 2-D, a path that is empty,
        holds a NUL byte or names no known format.
    RuntimeError
        "imwrite: the image has no pixels" for an empty image;
        "tensor2mat: unsupported image format" for a Tensor whose rank is
        not 2.
    OSError
        When the system refuses the write ("imwrite: cannot write ...").
    """
    from kalvexon import _native

    _native.imwrite(image, _path_bytes(path))


@plain
def view(tensor: Tensor) -> TensorView:
    """Lend a Tensor's memory to NumPy and other array libraries, without a
    copy: ``kalvexon._native.view``, whose documentation tells the rest."""
    from kalvexon import _native

    return _native.view(tensor)


# The native module's range of a thread count (a C long long): every count
# beyond the cores is the same as the cores, and the road checks the rest.
_MOST_THREADS = 2**63 - 1

# The largest scaled gradient magnitude: the strongest gradient of every image.
_TOP = 255.0


class ThresholdWarning(UserWarning):
    """Thresholds that find no edge, or hardly any: a ``high`` at or above
    255, the largest scaled gradient magnitude (no edge above 255, edges
    only from the pixels of the image's strongest gradient at 255), or
    automatic ones of an image without a finite pixel."""


def _thread_count(routine: str, threads: int | None) -> int | None:
    """``threads`` as the native road takes it: None (every core) or an int,
    whose range the road checks."""
    if threads is None:
        return None
    try:
        count = operator.index(threads)
    except TypeError:
        raise TypeError(f"{routine}: threads must be an int or None, got {type(threads).__name__}") from None
    return max(min(count, _MOST_THREADS), -_MOST_THREADS)


def _high_problem(name: str, high: float) -> str | None:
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


def _warn_if_blind(routine: str, image: Tensor | Buffer) -> None:
    """ThresholdWarning when no pixel of `image` is finite: automatic
    thresholds then come from no gradient at all."""
    from kalvexon import _native

    if not _native.has_finite_pixel(image):
        warnings.warn(
            f"{routine}: the image has no finite pixel (all are NaN or infinite), so its automatic thresholds "
            "come from no gradient and it has no edges",
            ThresholdWarning,
            skip_file_prefixes=_HERE,
        )


@overload
def edges(
    image: Tensor,
    low: None = None,
    high: None = None,
    times: int | None = None,
    *,
    sigma: float | None = None,
    thin: bool = True,
    pad: bool = True,
    units: Units = "relative",
    colour: ColourMode | None = None,
    mask: Buffer | None = None,
    threads: int | None = None,
) -> Tensor: ...
@overload
def edges(
    image: Tensor,
    low: float,
    high: float,
    times: int | None = None,
    *,
    sigma: float | None = None,
    thin: bool = True,
    pad: bool = True,
    units: Units = "relative",
    colour: ColourMode | None = None,
    mask: Buffer | None = None,
    threads: int | None = None,
) -> Tensor: ...
# An array is also a Buffer: the array overloads come first and win.
@overload
def edges(  # type: ignore[overload-overlap]
    image: NDArray[numpy.generic],
    low: None = None,
    high: None = None,
    times: int | None = None,
    *,
    sigma: float | None = None,
    thin: bool = True,
    pad: bool = True,
    units: Units = "relative",
    colour: ColourMode | None = None,
    mask: Buffer | None = None,
    threads: int | None = None,
) -> NDArray[numpy.uint8]: ...
@overload
def edges(  # type: ignore[overload-overlap]
    image: NDArray[numpy.generic],
    low: float,
    high: float,
    times: int | None = None,
    *,
    sigma: float | None = None,
    thin: bool = True,
    pad: bool = True,
    units: Units = "relative",
    colour: ColourMode | None = None,
    mask: Buffer | None = None,
    threads: int | None = None,
) -> NDArray[numpy.uint8]: ...
@overload
def edges(
    image: Buffer,
    low: None = None,
    high: None = None,
    times: int | None = None,
    *,
    sigma: float | None = None,
    thin: bool = True,
    pad: bool = True,
    units: Units = "relative",
    colour: ColourMode | None = None,
    mask: Buffer | None = None,
    threads: int | None = None,
) -> memoryview: ...
@overload
def edges(
    image: Buffer,
    low: float,
    high: float,
    times: int | None = None,
    *,
    sigma: float | None = None,
    thin: bool = True,
    pad: bool = True,
    units: Units = "relative",
    colour: ColourMode | None = None,
    mask: Buffer | None = None,
    threads: int | None = None,
) -> memoryview: ...
@plain
def edges(
    image: Tensor | Buffer,
    low: float | None = None,
    high: float | None = None,
    times: int | None = None,
    *,
    sigma: float | None = None,
    thin: bool = True,
    pad: bool = True,
    units: Units = "relative",
    colour: ColourMode | None = None,
    mask: Buffer | None = None,
    threads: int | None = None,
) -> Tensor | NDArray[numpy.uint8] | memoryview:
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
    sigma : float or None, optional
        One Gaussian blur of this sigma, from 0.5 to 10, instead of the
        passes; it trims ``ceil(3 * sigma)`` pixels from every border. Not
        with ``times``.
    thin : bool, optional
        True (the default): keep a pixel only where it is the largest along
        its gradient direction, which leaves contours one pixel wide. False:
        a pixel that is the largest along any of the four lines through it
        stays, as ``non_max_suppression`` keeps it.
    pad : bool, optional
        True (the default): a map of the image's shape, each edge at its
        place in the image, with zeros in the border the road trims. False:
        the map of the single steps, without that border.
    units : {"relative", "absolute"}, optional
        What ``low`` and ``high`` measure. "relative" (the default): the
        gradient magnitude scaled so that the image's strongest is 255, as
        the single steps scale it; the same numbers mean a different
        gradient on every image. "absolute": the Sobel magnitude of the
        blurred image in grey levels of 8 bits, whatever the pixel type
        (uint16 pixels are divided by 257, floats, taken as 0 to 1, times
        255), so the same numbers mean the same gradient on every image and
        the same picture as uint8, uint16 or float gives the same map. A
        step of 100 levels peaks at 218 after one blur pass and at 150 at
        sigma 2: the scale of the thresholds OpenCV's Canny (with its L2
        gradient) takes for an 8-bit image.
    colour : {"strongest", "tensor", "grey"} or None, optional
        How the channels of a colour image make one gradient; a grey image
        has one way. "strongest" (None, the default): at each pixel the
        gradient of the channel where it is largest, as OpenCV's Canny
        takes a colour image, so that a boundary between two colours of the
        same brightness is an edge. "tensor": the colour structure tensor,
        whose largest eigenvalue gives the magnitude (the root mean square
        of the channels' gradients across the edge) and its eigenvector the
        direction. "grey": the luma, ``0.299 R + 0.587 G + 0.114 B`` in
        float32, then the grey road. Automatic thresholds take the noise of
        the noisiest channel ("strongest") or the root mean square of the
        channels' ("tensor"). In absolute units all three are in grey levels
        of 8 bits. docs/quality.md compares them: with automatic thresholds
        "strongest" scores best.
    mask : array-like of bool or None, optional
        The region to find edges in: a 2-D array of bools (or of uint8,
        nonzero inside) of the image's rows and columns, in any layout.
        A pixel can be an edge only where the pixels its gradient and its
        suppression read, within ``margin + 1`` of it, are all inside, so
        the mask's own border makes no edge; the scale and the automatic
        thresholds come from the region alone. An all-true mask gives the
        map of none, and a rectangle the map of the image cut to it, in
        place. Outside, the map is 0.
    threads : int or None, optional
        Most threads the call may use, at least 1; None (the default) uses
        every core. The result does not depend on it.

    Returns
    -------
    Tensor, numpy.ndarray or memoryview
        255 on edge pixels, 0 elsewhere: a Tensor of floats for a Tensor, a
        C-contiguous uint8 array for a numpy array, and a memoryview of
        bytes (format ``"B"``) for any other buffer. It has the image's
        shape, with zeros in a border of ``margin`` pixels, where the margin
        is ``1 + 2 * times``, or ``1 + ceil(3 * sigma)``; with
        ``pad=False`` it has ``2 * margin`` rows and columns fewer than
        ``image``.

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
    count = _thread_count("edges", threads)
    from kalvexon import _native

    result = _native.edges(
        image, low, high, times, count, sigma=sigma, thin=thin, pad=pad, units=units, colour=colour or "", mask=mask
    )
    # Only a call that was right in every other way is warned about.
    if high is not None and units == "relative":
        problem = _high_problem("edges: high", float(high))
        if problem is not None:
            warnings.warn(problem, ThresholdWarning, skip_file_prefixes=_HERE)
    if low is None and high is None:
        _warn_if_blind("edges", image)
    if not isinstance(result, _native.EdgeMap):
        return result  # a Tensor, for a Tensor
    np = sys.modules.get("numpy")
    if np is not None and isinstance(image, np.ndarray):
        array: NDArray[numpy.uint8] = np.asarray(result)  # a view of the EdgeMap's bytes
        return array
    return memoryview(result)


@plain
def contours(
    image: Tensor | Buffer,
    low: float | None = None,
    high: float | None = None,
    times: int | None = None,
    *,
    sigma: float | None = None,
    units: Units = "relative",
    colour: ColourMode | None = None,
    mask: Buffer | None = None,
    threads: int | None = None,
    refine: bool = True,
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
    image, low, high, times, sigma, units, colour, mask, threads
        As for :func:`edges`.
    refine : bool, optional
        True (the default): the corrections above. False: the plain
        parabola along the gradient line.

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
    count = _thread_count("contours", threads)
    from kalvexon import _native

    result = _native.contours(
        image, low, high, times, count, sigma=sigma, units=units, refine=refine, colour=colour or "", mask=mask
    )
    if high is not None and units == "relative":
        problem = _high_problem("contours: high", float(high))
        if problem is not None:
            warnings.warn(problem, ThresholdWarning, skip_file_prefixes=_HERE)
    if low is None and high is None:
        _warn_if_blind("contours", image)
    return result


@plain
def thresholds(
    image: Tensor | Buffer,
    times: int | None = None,
    *,
    sigma: float | None = None,
    quantile: float | None = None,
    share: float | None = None,
    ratio: float | None = None,
    noise_factor: float | None = None,
    units: Units = "relative",
    colour: ColourMode | None = None,
    mask: Buffer | None = None,
    threads: int | None = None,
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
    image, times, sigma, units, colour, mask, threads
        As for :func:`edges`; the pair comes in ``units``.
    quantile, share : float or None, optional
        Each from 0 to 1; None is the default, 1 (the strongest gradient)
        and 0.1 (``kalvexon._native.AUTO_QUANTILE`` and ``AUTO_SHARE``).
        ``share=0`` leaves the noise alone to decide.
    ratio : float or None, optional
        From 0 to 1; None is the default, 0.55
        (``kalvexon._native.AUTO_RATIO``).
    noise_factor : float or None, optional
        At least 0; None is the default, 5
        (``kalvexon._native.AUTO_NOISE_FACTOR``). 0 leaves the quantile alone
        to decide.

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
    count = _thread_count("thresholds", threads)
    from kalvexon import _native

    # Only what is given: the defaults live in the native module.
    chosen: dict[str, float] = {}
    if quantile is not None:
        chosen["quantile"] = quantile
    if share is not None:
        chosen["share"] = share
    if ratio is not None:
        chosen["ratio"] = ratio
    if noise_factor is not None:
        chosen["noise_factor"] = noise_factor
    chosen_pair = _native.thresholds(
        image, times, count, sigma=sigma, units=units, colour=colour or "", mask=mask, **chosen
    )
    _warn_if_blind("thresholds", image)
    return chosen_pair


@plain
def noise(image: Tensor | Buffer, *, threads: int | None = None) -> float:
    """The standard deviation of the white noise in an image, estimated.

    The median of the absolute response to the mask ``[[1, -2, 1], [-2, 4,
    -2], [1, -2, 1]]`` over the image's interior (every k-th row of an image
    of more than about a million pixels), divided by ``6 * 0.6745``
    (the mask's norm times the median of a unit normal's absolute value). A
    plane, and light that falls off along one axis, give no response at all;
    edges and texture that cover fewer than half of the pixels barely move
    the median. Automatic thresholds use it (:func:`thresholds`).

    Parameters
    ----------
    image, threads
        As for :func:`edges`; the image needs at least 3 rows and columns.

    Returns
    -------
    float
        Sigma in the image's own units (grey levels for uint8 and uint16,
        the float values for floats). The same for every thread count.

    Raises
    ------
    TypeError, ValueError
        "noise: ..." as :func:`edges` raises them for the image and
        ``threads``.
    """
    count = _thread_count("noise", threads)
    from kalvexon import _native

    return _native.noise(image, count)


@plain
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
    kx = _core()
    from kalvexon import _native

    dims = image.dims if isinstance(image, kx.Tensor) else []
    rows, cols = dims if len(dims) == 2 else (None, None)
    _native.check_settings(low, high, times, rows=rows, cols=cols, routine="edge_stages")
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


@plain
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
    tensor_type = _core().Tensor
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
            raise TypeError(f"stage_panel: expected (str, Tensor) pairs, got {got}")
        labels.append(entry[0])
        images.append(entry[1])
    from kalvexon import _native

    return _native.stage_panel(images, labels)
