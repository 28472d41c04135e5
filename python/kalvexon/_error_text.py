"""What went wrong with an input or an output, in the words of a line about it."""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Literal

# What an error of the single-image road is about: see road_failure.
type RoadFailure = Literal["read", "write", "refused", "memory"]


def error_message(err: OSError) -> str:
    """An OSError's own message: strerror when it carries an errno."""
    return err.strerror if err.errno is not None and err.strerror else str(err)


def is_write_error(err: OSError, dst: str | bytes) -> bool:
    """Whether an OSError of ``edges_file`` comes from writing ``dst`` (not
    from reading the input)."""
    from kalvexon._errors import ImageReadError, RoutineError

    if isinstance(err, ImageReadError):
        return False
    if isinstance(err, RoutineError) and err.routine == "imwrite":
        return True
    return err.filename is not None and os.fsdecode(err.filename) == os.fsdecode(dst)


def reason_of(err: Exception) -> str:
    """Why a routine refused, without its name, which tells a user of the
    command line nothing; the whole message of any other error."""
    from kalvexon._errors import RoutineError

    return err.reason if isinstance(err, RoutineError) else str(err)


def write_error_text(err: Exception) -> str:
    """What a failed write says: the writer's reason, naming the file."""
    from kalvexon._errors import RoutineError

    if not isinstance(err, OSError):
        return reason_of(err)
    text = err.reason if isinstance(err, RoutineError) else error_message(err)
    if err.filename is not None:
        name = os.fsdecode(err.filename)
        if name not in text:
            text = f"{text}: {name}"
    return text


def read_error_text(err: OSError) -> str:
    """Why an input could not be read, in the words that follow its path on
    a line: the system's reason when the file cannot be opened, else the
    reader's (not an image, damaged data, beyond OpenCV's size limit)."""
    from kalvexon._errors import ImageReadError

    if isinstance(err, ImageReadError):
        return str(err.strerror)
    if isinstance(err, FileNotFoundError):
        return "no such file"
    if isinstance(err, IsADirectoryError):
        return "is a directory, not an image"
    if err.errno is not None:
        return f"cannot be opened ({err.strerror or err})"
    return f"cannot be read as an image ({err})"


def road_failure(err: Exception, written: Sequence[str | bytes]) -> tuple[RoadFailure, str]:
    """The one ladder of the errors of the single-image road (and of the
    contours beside it), on a request whose settings and outputs were
    checked: what failed, and why in the words of a line about it.

    "read": the input could not be read (:func:`read_error_text`); "write":
    one of the files ``written`` (or any the writer refused) could not be
    written, or an image not encoded (:func:`write_error_text`);
    "refused": the road refused the image or its mask (too small for the
    blur, a mask of another size: the reason); "memory": not enough of it.
    """
    if isinstance(err, MemoryError):
        return "memory", "not enough memory"
    if isinstance(err, OSError):
        if any(is_write_error(err, path) for path in written):
            return "write", write_error_text(err)
        return "read", read_error_text(err)
    if isinstance(err, ValueError):
        return "refused", reason_of(err)
    return "write", write_error_text(err)
