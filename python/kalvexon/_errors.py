"""The package's errors: a routine's refusal in two parts, and the errors of
an image file that opens but cannot be read as an image.

A refusal of one of the package's native routines (a setting out of its
range, an image too small for the blur, a path that names no format, a
file that the system will not let be written) is a :class:`RoutineError`
of the builtin kind it has always had: ValueError, TypeError, RuntimeError
or OSError (with the subclass of its errno), so that ``except ValueError``
catches it as before. ``routine`` names the routine that refused and
``reason`` says why; ``str()`` is "ROUTINE: REASON" (an OSError's own form
for the OSError kinds, whose ``strerror`` is "ROUTINE: REASON").

A file that cannot be opened at all raises what ``open()`` raises
(FileNotFoundError, IsADirectoryError, PermissionError). These are OSError
subclasses too, so that one ``except OSError`` covers every file that cannot
be read; ``errno`` is None, ``filename`` the path and ``strerror`` the
reason, and the message is "PATH: REASON".
"""

from __future__ import annotations

import os
from typing import Any


class RoutineError(Exception):
    """A refusal of one of the package's routines: ``routine`` refused,
    for ``reason``."""

    routine: str
    reason: str

    def __init__(self, routine: str, reason: str) -> None:
        super().__init__(f"{routine}: {reason}")
        self.routine = routine
        self.reason = reason

    def __reduce__(self) -> tuple[Any, ...]:
        return type(self), (self.routine, self.reason)


class RoutineValueError(RoutineError, ValueError):
    """A bad argument: a setting out of its range, an image the routine
    cannot take, a path that names no file or no format."""


class RoutineTypeError(RoutineError, TypeError):
    """An argument of a type the routine does not take."""


class RoutineRuntimeError(RoutineError, RuntimeError):
    """A failure of the work itself, such as an image that cannot be
    encoded."""


class RoutineOSError(RoutineError, OSError):
    """A file that the system refused to write. It is an OSError as
    Python's own file functions raise it, with ``errno``, ``filename`` and
    ``strerror`` ("ROUTINE: REASON"); :func:`routine_os_error` makes the
    kind of its errno, a subclass of PermissionError, FileNotFoundError..."""

    def __init__(self, routine: str, reason: str, errno: int | None = None, filename: str | bytes | None = None):
        OSError.__init__(self, errno, f"{routine}: {reason}", filename)
        self.routine = routine
        self.reason = reason

    def __reduce__(self) -> tuple[Any, ...]:
        return type(self), (self.routine, self.reason, self.errno, self.filename)


# The errno's subclass of OSError of each kind, as OSError(errno, ...) picks
# it; each is a module attribute, so that a pickled one is found again.
_OS_KINDS: dict[type[OSError], type[RoutineOSError]] = {OSError: RoutineOSError}
for _base in (
    BlockingIOError, ChildProcessError, BrokenPipeError, ConnectionAbortedError, ConnectionRefusedError,
    ConnectionResetError, FileExistsError, FileNotFoundError, InterruptedError, IsADirectoryError,
    NotADirectoryError, PermissionError, ProcessLookupError, TimeoutError,
):  # fmt: skip
    _name = "Routine" + _base.__name__
    _OS_KINDS[_base] = globals()[_name] = type(_name, (RoutineOSError, _base), {"__module__": __name__})
del _base, _name


def routine_os_error(routine: str, reason: str, errno: int, filename: str | bytes) -> RoutineOSError:
    """The RoutineOSError of ``errno``: of the subclass of OSError that
    ``OSError(errno, ...)`` would be, as ``except PermissionError`` expects."""
    kind = type(OSError(errno, reason))
    return _OS_KINDS.get(kind, RoutineOSError)(routine, reason, errno, filename)


class ImageReadError(OSError):
    """A file that opens but cannot be read as an image."""

    def __init__(self, reason: str, filename: str | bytes | None = None) -> None:
        super().__init__(reason)
        self.strerror = reason
        self.filename = filename

    def __str__(self) -> str:
        if self.filename is None:
            return str(self.strerror)
        return f"{os.fsdecode(self.filename)}: {self.strerror}"

    def __reduce__(self) -> tuple[type[ImageReadError], tuple[str, str | bytes | None]]:
        # OSError's own reduction passes (errno, strerror, filename).
        return type(self), (str(self.strerror), self.filename)


class NotAnImageError(ImageReadError):
    """No image format that OpenCV reads matches the file's contents (or the
    file is a device or a pipe)."""


class DamagedImageError(ImageReadError):
    """The format is one OpenCV reads, but the data does not decode: cut
    short, or damaged."""


class ImageTooLargeError(ImageReadError):
    """The image is beyond OpenCV's limits on its pixels, width or height;
    the message names the environment variable that raises the limit."""
