"""The errors of an image file that opens but cannot be read as an image.

A file that cannot be opened at all raises what ``open()`` raises
(FileNotFoundError, IsADirectoryError, PermissionError). These are OSError
subclasses too, so that one ``except OSError`` covers every file that cannot
be read; ``errno`` is None, ``filename`` the path and ``strerror`` the
reason, and the message is "PATH: REASON".
"""

from __future__ import annotations

import os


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
