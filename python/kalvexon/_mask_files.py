"""Mask files: an image whose nonzero pixels are the inside, read as the
booleans the road takes, and what identifies one in an output directory's
manifest (the digest of its bytes), so that a run with another mask is not
taken for the one its outputs were made with."""

from __future__ import annotations

import functools
import os
import sys

# A byte's truth as a mask pixel: nonzero is inside. The second table is of
# a float's byte that holds its sign, which alone does not make it nonzero.
_NONZERO = bytes([0]) + bytes([1]) * 255
_NONZERO_BUT_SIGN = bytes(1 if value & 0x7F else 0 for value in range(256))


def inside(view: memoryview) -> memoryview[bool]:
    """The pixels of a mask file as booleans, True where nonzero: a 2-D
    memoryview of format "?" of the same shape."""
    data = view.tobytes()
    size = view.itemsize
    if size == 1:
        flags = data.translate(_NONZERO)
    else:
        # An item is nonzero when one of its bytes is (a float's sign bit
        # aside): the bytes at each place of the items, or-ed together.
        sign = size - 1 if sys.byteorder == "little" else 0
        floats = view.format in ("f", "d")
        found = 0
        for k in range(size):
            table = _NONZERO_BUT_SIGN if floats and k == sign else _NONZERO
            found |= int.from_bytes(data[k::size].translate(table), "little")
        flags = found.to_bytes(len(data) // size, "little")
    assert view.shape is not None
    return memoryview(flags).cast("?", view.shape)


def read_mask(path: str | os.PathLike[str]) -> memoryview[bool]:
    """The mask in the image file ``path``; raises OSError as
    :func:`kalvexon.read_image` does."""
    from kalvexon._image_files import read_image

    return inside(read_image(path))


def mask_digest(path: str | os.PathLike[str]) -> str:
    """The SHA-256 of the file's bytes, in hex: the mask's identity, whatever
    its name or its time of modification. Raises OSError as ``open`` does."""
    import hashlib

    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


class MaskChanged(ValueError):
    """A mask file whose bytes are no longer those the run began with."""


@functools.lru_cache(maxsize=4)
def mask_of_run(path: str, digest: str) -> memoryview[bool]:
    """The mask of a run, read once a process: every image of the run takes
    the one the manifest names, and a file changed since is refused."""
    if mask_digest(path) != digest:
        raise MaskChanged(f"the mask {path} has changed since the run began")
    return read_mask(path)
