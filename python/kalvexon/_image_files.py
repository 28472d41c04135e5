"""Image files: read at the precision they store, read as a Tensor, written whole."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Protocol

from kalvexon._arguments import one_line_type_errors
from kalvexon._errors import ImageReadError
from kalvexon._image_arguments import image_argument
from kalvexon._lazy_core import core

if TYPE_CHECKING:
    from collections.abc import Buffer

    from _kalvexon import Tensor

    from kalvexon._image_arguments import ImageArg

# A path as the package takes it: str, bytes or an os.PathLike of either.
type PathArg = str | bytes | bytearray | os.PathLike[str] | os.PathLike[bytes]


class SupportsRead(Protocol):
    """A binary file object to read an image from: ``read()`` gives bytes."""

    def read(self, /) -> Buffer: ...


class SupportsWrite(Protocol):
    """A binary file object to write an image to."""

    def write(self, data: bytes, /) -> object: ...


# What read_image takes: a path, an image file's contents, or a file object.
type ImageSource = PathArg | Buffer | SupportsRead
# Where imwrite writes: a path, or a binary file object.
type ImageTarget = PathArg | SupportsWrite

# The longest path the system takes (Linux's PATH_MAX, with its NUL): bytes
# beyond it can name no file.
_PATH_MAX = 4096


def _path_bytes(path: PathArg) -> bytes | bytearray:
    """A path as the native functions take it: bytes, which carry any file
    name (os.fsencode's); TypeError for anything but a path."""
    if isinstance(path, (bytes, bytearray)):
        return path
    return os.fsencode(path)


def _usable(path: bytes | bytearray) -> bool:
    """Whether a path can name a file at all: not empty, no NUL byte."""
    return len(path) > 0 and b"\0" not in path


def _image_data(source: object) -> Buffer | None:
    """The encoded image `source` holds, or None for a path.

    A file object (anything with ``read()``) gives what it reads; ``bytes``
    and ``bytearray`` are a path, as they always were, unless no path can be
    them: longer than the longest path, or holding a NUL byte and starting
    with an image format's signature; any other buffer (memoryview, a NumPy
    array of bytes, mmap) is data."""
    if isinstance(source, (str, os.PathLike)):
        return None
    if isinstance(source, (bytes, bytearray)):
        if len(source) < _PATH_MAX and b"\0" not in source:
            return None
        from kalvexon import _native

        if len(source) < _PATH_MAX and not _native.has_image_signature(bytes(source[:32])):
            return None  # refused as a path holding a NUL byte
        return source
    if not hasattr(type(source), "__buffer__") and hasattr(source, "read"):
        data = source.read()
        if not hasattr(type(data), "__buffer__") or isinstance(data, str):
            from kalvexon._errors import RoutineTypeError

            raise RoutineTypeError(
                "read_image", f"the file object's read() gave {type(data).__name__}, not bytes: open it in binary mode"
            )
        source = data
    if not hasattr(type(source), "__buffer__"):
        return None  # refused as what is not a path
    view = memoryview(source)  # type: ignore[arg-type]
    return view if view.c_contiguous else view.tobytes()


@one_line_type_errors
def read_image(source: ImageSource, colour: bool = False) -> memoryview:
    """Read an image file at the precision it stores, as grayscale or in colour.

    The file may be named by its path or held in memory: its contents as
    bytes, any bytes-like object or a binary file object, decoded in memory
    to the very pixels the file gives.

    Unlike :func:`imread`, which decodes every file to 8 bits, a 16-bit PNG,
    TIFF or PGM keeps its 16 bits and a float TIFF its floats; without
    ``colour``, colour is turned to gray at the file's own depth. Any other
    file is decoded as :func:`imread` decodes it.

    Parameters
    ----------
    source : str, os.PathLike, bytes-like or binary file object
        The image file: its path (a str or os.PathLike); or its contents, a
        ``memoryview``, ``bytearray``, a NumPy array of bytes or any other
        object with the buffer protocol, or a file object opened for
        binary reading (anything with ``read()``: ``io.BytesIO``, an open
        file, an HTTP response), read to its end. ``bytes`` and
        ``bytearray`` are a path (``os.fsencode``'s) unless no path can be
        them: longer than 4095 bytes, or holding a NUL byte and starting
        with an image format's signature (every PNG, JPEG, TIFF, WebP and
        BMP file does); ``memoryview(data)`` is always data.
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
        When no image format that OpenCV reads matches its contents (or
        there is no data); the message names a format this build cannot
        read (GIF, OpenEXR, ...) when the first bytes are one.
    DamagedImageError
        When the format is known but the data does not decode, or a JPEG
        ends before its image does.
    ImageTooLargeError
        When the image is beyond OpenCV's limit on its pixels (or width, or
        height); the message gives its size and the environment variable
        that raises the limit.
        For data in memory, each of the three has ``filename`` None.
    ValueError
        "read_image: ..." for an empty path or one holding a NUL byte.
    TypeError
        When ``source`` is neither a path nor data, or a file object reads
        text.
    """
    from kalvexon import _native

    data = _image_data(source)
    if data is not None:
        return memoryview(_native.decode_image(data, colour=bool(colour)))
    return memoryview(_native.read_image(_path_bytes(source), colour=bool(colour)))  # type: ignore[arg-type]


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
def imwrite(image: ImageArg, target: ImageTarget, *, format: str | None = None) -> None:
    """Write an image file: a Tensor, or any 2-D or colour image.

    ``kalvexon._native.imwrite`` with any path: the extension picks the
    format, and the file is replaced whole or not at all. The encoding and
    the writing run without the interpreter lock, and a buffer is written
    without loading ``_kalvexon``, so ``imwrite(edges(read_image(src)),
    dst)`` leaves the lock of a free-threaded Python off. To a binary file
    object, the image is encoded in memory in ``format`` and written with
    one ``write()``.

    Parameters
    ----------
    image : Tensor or array-like
        A rank-2 Tensor: each element is written as its display byte, the
        integer it truncates to, modulo 256 (300.7 is 44, -1 is 255, NaN is
        0). Or any 2-D object with the buffer protocol (a numpy array, a
        memoryview, what :func:`edges` and :func:`read_image` return), or
        with ``__array__`` or ``__array_interface__`` (a PIL image), in any
        memory layout: sliced, transposed, reversed or read-only, of

        - bool: False as 0 and True as 255, an edge map's bytes.
        - uint8: written as they are, 8 bits a pixel: an edge map gives the
          very file of the same edges as a Tensor. (The command line writes
          PNG edge maps at one bit a pixel.)
        - uint16: kept whole in a PNG, TIFF, PGM or PNM, which store 16
          bits (``read_image`` gives them back); in any other format scaled
          from 0..65535 to 0..255, rounded.
        - float32 or float64: the nearest float32, written as a Tensor's
          element is (not scaled: floats from 0 to 1 are all but black).

        A colour image is rows x columns x 3 (or 4, whose alpha is not
        written), channels last in the order red, green, blue, as
        :func:`read_image` with ``colour=True`` gives it: the file's colours
        are the pixels' (OpenCV's blue, green, red is ``image[..., ::-1]``),
        each channel written as above.
    target : str, bytes, os.PathLike or binary file object
        Destination: a path, whose extension picks the format, or an object
        with ``write()`` (``io.BytesIO``, a file opened ``"wb"``), which
        needs ``format``.
    format : str or None, optional
        The format of a file object's image, as an extension with or
        without its dot, in any case: ``"png"``, ``".tiff"``, ``"jpg"``.
        For a path, None (the default): its extension says it.

    Raises
    ------
    TypeError
        "imwrite: ..." for an object that is neither a Tensor nor an image,
        or pixels of another type.
    ValueError
        "imwrite: ..." for an image that is neither 2-D nor colour, a path
        that is empty, holds a NUL byte or names no known format, a format
        given with a path, a file object without a format ("imwrite:
        format is needed to write to a file object") and a format that no
        encoder takes ("imwrite: no image format 'X'").
    RuntimeError
        "imwrite: the image has no pixels" for an empty image;
        "tensor2mat: unsupported image format" for a Tensor whose rank is
        not 2 written to a path.
    OSError
        When the system refuses the write ("imwrite: cannot write ...");
        a file object's ``write()`` raises what it raises.
    """
    from kalvexon import _native

    pixels = image_argument(image)
    if not isinstance(target, (str, bytes, bytearray, os.PathLike)) and hasattr(target, "write"):
        if format is None:
            from kalvexon._errors import RoutineValueError

            raise RoutineValueError("imwrite", "format is needed to write to a file object")
        target.write(_native.encode_image(pixels, format))
        return
    if format is not None:
        from kalvexon._errors import RoutineValueError

        raise RoutineValueError("imwrite", "format is for a file object; a path's extension says its format")
    _native.imwrite(pixels, _path_bytes(target))  # type: ignore[arg-type]
