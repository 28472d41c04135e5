"""Image files: read at the precision they store, read as a Tensor, written whole."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING

from kalvexon._arguments import one_line_type_errors
from kalvexon._errors import ImageReadError
from kalvexon._lazy_core import core

if TYPE_CHECKING:
    from collections.abc import Buffer

    from _kalvexon import Tensor

# A path as the package takes it: str, bytes or an os.PathLike of either.
type PathArg = str | bytes | bytearray | os.PathLike[str] | os.PathLike[bytes]


def _path_bytes(path: PathArg) -> bytes | bytearray:
    """A path as the native functions take it: bytes, which carry any file
    name (os.fsencode's); TypeError for anything but a path."""
    if isinstance(path, (bytes, bytearray)):
        return path
    return os.fsencode(path)


def _usable(path: bytes | bytearray) -> bool:
    """Whether a path can name a file at all: not empty, no NUL byte."""
    return len(path) > 0 and b"\0" not in path


@one_line_type_errors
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
        When no image format that OpenCV reads matches its contents; the
        message names a format this build cannot read (GIF, OpenEXR, ...)
        when the first bytes are one.
    DamagedImageError
        When the format is known but the data does not decode, or a JPEG
        ends before its image does.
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


@one_line_type_errors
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
            refused: Tensor = core().imread(name)
        except RuntimeError as err:
            # _kalvexon's own words ("imread: REASON"); a bad path is a bad
            # argument here, refused by the routine as the others are.
            from kalvexon._errors import RoutineValueError

            routine, _, reason = str(err).partition(": ")
            raise RoutineValueError(routine, reason) from None
        return refused  # never reached: _kalvexon refuses such a path
    from kalvexon import _native

    _native.check_image(name)
    try:
        image: Tensor = core().imread(name)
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


@one_line_type_errors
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
