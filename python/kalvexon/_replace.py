"""Files put in place whole, as the native writer puts every image.

Whatever the package writes besides images (the list of failures, a run's
manifest, contour files, a streamed TIFF or Zarr array) is made under a
hidden name beside its target, ``.NAME.<random>.tmp`` (another suffix for a
streamed output's pieces), and renamed over the target once it is complete:
readers see the old file or the whole new one, never a part, and a write
that fails leaves the old file as it was and nothing behind. The hidden
name is on the target's file system, so the rename never copies.

A symbolic link at the target is replaced by the new file and the file it
pointed to is left alone, as ``mv`` does.
"""

from __future__ import annotations

import contextlib
import errno
import os
import shutil
import stat

# Hidden names keep to 255 bytes, the limit of every common file system:
# at most this many bytes of the target's name, a dot, 12 hex digits and a
# suffix.
_NAME_KEPT = 200

# The suffixes of hidden names: a file being written, a streamed Zarr array
# being written, and an old Zarr array moved aside.
FILE_SUFFIX = ".tmp"
ZARR_SUFFIX = ".tmp.zarr"
ASIDE_SUFFIX = ".old"
# Attempts at a hidden name that no other file has.
_ATTEMPTS = 100


def hidden_name(path: str, suffix: str = FILE_SUFFIX) -> str:
    """A new hidden name beside ``path``: ``DIR/.NAME.<12 hex digits>SUFFIX``,
    NAME cut to its first 200 bytes as the native writer cuts it.

    Only the name is made; :func:`create_hidden` makes the file."""
    folder, name = os.path.split(path)
    kept = os.fsdecode(os.fsencode(name)[:_NAME_KEPT])
    return os.path.join(folder, f".{kept}.{os.urandom(6).hex()}{suffix}")


def create_hidden(path: str) -> tuple[int, str]:
    """A new hidden file beside ``path``, opened for writing: its descriptor
    and its name. It is made as any new file is (the umask applies), and
    never over a file that is there."""
    for _ in range(_ATTEMPTS):
        candidate = hidden_name(path)
        try:
            fd = os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
        return fd, candidate
    raise FileExistsError(errno.EEXIST, "no free name for a temporary file", os.path.dirname(path))


def remove(path: str) -> None:
    """Remove a hidden file or directory, if it is there; never fails."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        with contextlib.suppress(OSError):
            os.remove(path)


def replace_file(path: str, data: bytes) -> None:
    """Put ``data`` at ``path`` whole or not at all.

    The bytes go to a hidden file beside ``path`` (:func:`create_hidden`),
    which is given the permission bits of the regular file it replaces, is
    synced to the disk and renamed over ``path``: after a crash the name
    holds the old file or the new one, each whole. On any failure the hidden
    file is removed and the old file is left as it was.
    """
    try:
        old = os.lstat(path)
    except FileNotFoundError:
        old = None
    fd, temporary = create_hidden(path)
    try:
        try:
            if old is not None and stat.S_ISREG(old.st_mode):
                # Best effort, as for images: a file system without
                # permission bits refuses, and the file is still worth having.
                with contextlib.suppress(OSError):
                    os.fchmod(fd, stat.S_IMODE(old.st_mode) & 0o777)
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view) :]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(temporary, path)
    except BaseException:
        remove(temporary)
        raise


def put_in_place(written: str, path: str) -> None:
    """Rename the complete file ``written`` (a hidden name beside ``path``)
    over ``path``, once its data is on the disk."""
    with open(written, "rb") as f:
        os.fsync(f.fileno())
    os.replace(written, path)


def replace_dir(new: str, path: str) -> None:
    """Put the directory ``new`` (a hidden name beside ``path``) at ``path``:
    what is there is moved aside by a rename first, and removed after; when
    the second rename fails, it is moved back."""
    old = None
    if os.path.lexists(path):
        old = hidden_name(path, ASIDE_SUFFIX)
        os.rename(path, old)
    try:
        os.rename(new, path)
    except BaseException:
        if old is not None:
            os.rename(old, path)
        raise
    if old is not None:
        remove(old)
