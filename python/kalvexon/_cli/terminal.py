"""The progress bar of a run on a terminal, and standard error around it."""

from __future__ import annotations

import io
import os
import select
import sys
import threading
from collections.abc import Callable
from typing import Any, TextIO

from kalvexon._cli.errors import PROG

# The bar shows no rate (and so no time left) until the run has lasted this
# long and this many images are counted: the first records can come in a
# burst (inputs refused by the plan, a run that is over in a millisecond),
# and a rate measured over them says nothing of the run's.
RATE_AFTER_SECONDS = 1.0
RATE_AFTER_IMAGES = 3
# What a library's line on standard error becomes while the bar is shown.
LIBRARY_LINE = f"{PROG} edges: warning: "


def _terminal_size(stream: TextIO) -> tuple[int, int]:
    """The columns and rows the bar takes on the terminal of `stream`, one
    column and one row short of it as tqdm's own measure is (a line that
    fills the last column would wrap on some terminals). A terminal that
    reports no size (0 x 0: a serial line, a pseudo-terminal nobody sized)
    has $COLUMNS and $LINES when they are set, else 80 x 24."""
    try:
        columns, lines = os.get_terminal_size(stream.fileno())
    except OSError, ValueError, AttributeError:
        columns = lines = 0
    if columns <= 0:
        columns = _positive_env("COLUMNS") or 80
    if lines <= 0:
        lines = _positive_env("LINES") or 24
    return max(columns - 1, 1), max(lines - 1, 1)


def _positive_env(name: str) -> int | None:
    try:
        value = int(os.environ.get(name, ""))
    except ValueError:
        return None
    return value if value > 0 else None


def progress_bar(total: int, stream: TextIO, unit: str = "image") -> Any:
    """The tqdm bar of a run of `total` images on `stream`: done/total, the
    rate from RATE_AFTER_SECONDS and RATE_AFTER_IMAGES on (tqdm's "?"
    before), time left, and the width of the terminal at each redraw."""
    from tqdm import tqdm

    class Bar(tqdm):  # type: ignore[misc]
        @property
        def format_dict(self) -> dict[str, Any]:
            # tqdm's documented place for what its format shows. The size
            # is measured here, before every redraw, instead of by tqdm's
            # own measure, which draws nothing on a terminal of 0 columns.
            self.ncols, self.nrows = _terminal_size(stream)
            values: dict[str, Any] = super().format_dict
            if values["n"] - values["initial"] < RATE_AFTER_IMAGES or values["elapsed"] < RATE_AFTER_SECONDS:
                values["rate"] = 0  # tqdm's formatter shows "?" for the rate and the time left
            return values

    columns, lines = _terminal_size(stream)
    return Bar(total=total, unit=unit, file=stream, ncols=columns, nrows=lines, mininterval=0.2)


class Progress:
    """A tqdm bar on standard error when that is a terminal (done/total, rate,
    time left), and the lines about failed inputs, which go above the bar.
    tqdm is only imported for a terminal: it costs a tenth of a second.

    While the bar is shown, whatever else is written to standard error comes
    out above it as whole lines, never in the middle of it: Python's writes
    (sys.stderr) line by line as they are, and what a C library prints on
    file descriptor 2 (the image codecs' own messages go through the
    package and print nothing, but a library of a plugin or a Dask worker
    may) as warning lines of the run, read from a pipe that stands in
    for the descriptor meanwhile. Both are given back when the bar closes,
    whatever ends the run. Without a terminal there is no bar, and standard
    error is left alone: the libraries' lines come as they are.
    """

    def __init__(self, total: int, unit: str = "image") -> None:
        self.bar: Any = None
        self._stream: TextIO = sys.stderr  # where the bar and the lines above it go
        self._stderr: TextIO | None = None  # sys.stderr before the bar
        self._python: _LinesAbove | None = None
        self._library: _LinesOfFd | None = None
        if not total or not _is_terminal(sys.stderr):
            return
        if not _is_fd(sys.stderr, 2):
            self.bar = progress_bar(total, self._stream, unit)
            return
        sys.stderr.flush()
        # The terminal under a descriptor of its own: fd 2 is the pipe's
        # while the bar is shown.
        self._stream = open(os.dup(2), "w", encoding=sys.stderr.encoding, errors=sys.stderr.errors, buffering=1)
        self.bar = progress_bar(total, self._stream, unit)
        self._python = _LinesAbove(self.write, self._stream)
        self._stderr, sys.stderr = sys.stderr, self._python
        try:
            self._library = _LinesOfFd(2, lambda text: self.write(LIBRARY_LINE + _library_text(text)))
        except BaseException:
            self.close()
            raise

    def update(self) -> None:
        if self.bar is not None:
            self.bar.update(1)

    def recount(self, total: int) -> None:
        """A new total, when the work is known better than at the start."""
        if self.bar is not None and total != self.bar.total:
            self.bar.total = total
            self.bar.refresh()

    def write(self, line: str) -> None:
        """A line above the bar (on standard error without one)."""
        if self.bar is not None:
            self.bar.write(line, file=self._stream)
        else:
            print(line, file=self._stream, flush=True)

    def close(self) -> None:
        """Closes the bar after the lines written until now; standard error
        is as it was before. Closing again does nothing."""
        if self.bar is None:
            return
        try:
            library, self._library = self._library, None
            if library is not None:
                library.close()
        finally:
            python, self._python = self._python, None
            if python is not None and self._stderr is not None:
                sys.stderr = self._stderr
                python.finish(self._stderr)
            bar, self.bar = self.bar, None
            bar.close()
            if self._stderr is not None:
                self._stream.close()  # the terminal's own descriptor
                self._stream = self._stderr


class _LinesAbove(io.TextIOBase):
    """sys.stderr while the bar is shown: each complete line written to it
    goes to `write_line` (above the bar). After finish(), which hands over
    the last unfinished line, what is written goes to the stream given
    there: a logging handler made during the run may hold on to this one."""

    def __init__(self, write_line: Callable[[str], None], terminal: TextIO) -> None:
        super().__init__()
        self._write_line: Callable[[str], None] | None = write_line
        self._stream = terminal
        self._pending = ""
        self._lock = threading.Lock()

    @property
    def encoding(self) -> str:  # type: ignore[override]
        return self._stream.encoding

    @property
    def errors(self) -> str | None:  # type: ignore[override]
        return self._stream.errors

    def writable(self) -> bool:
        return True

    def isatty(self) -> bool:
        return self._stream.isatty()

    def fileno(self) -> int:
        return self._stream.fileno()

    def flush(self) -> None:
        if self._write_line is None:
            self._stream.flush()

    def write(self, text: str) -> int:
        with self._lock:
            write_line = self._write_line
            if write_line is not None:
                *lines, self._pending = (self._pending + text).split("\n")
        if write_line is None:
            return self._stream.write(text)
        for line in lines:
            write_line(line)
        return len(text)

    def finish(self, stream: TextIO) -> None:
        with self._lock:
            write_line, self._write_line = self._write_line, None
            rest, self._pending = self._pending, ""
            self._stream = stream
        if write_line is not None and rest:
            write_line(rest)


class _LinesOfFd:
    """A file descriptor (standard error's, 2) turned into lines: it points
    at a pipe until close(), and a thread hands every complete line written
    to it to `on_line`, without its newline.

    A line ends at its newline, so that the lines of two threads never
    mix: each C library writes a line with one call, and the pipe keeps
    such a write whole. close() points the descriptor back where it was,
    hands over what was written before, the last unfinished line too, and
    waits for the thread.
    """

    def __init__(self, fd: int, on_line: Callable[[str], object]) -> None:
        self._fd = fd
        self._on_line = on_line
        self._saved = os.dup(fd)
        self._pipe, write = os.pipe()
        self._wake, self._woken = os.pipe()
        os.set_blocking(self._pipe, False)
        os.dup2(write, fd)
        os.close(write)
        self._thread = threading.Thread(target=self._forward, name="kalvexon standard error", daemon=True)
        self._thread.start()

    def _forward(self) -> None:
        pending = b""
        closing = False
        while not closing:
            ready, _, _ = select.select([self._pipe, self._wake], [], [])
            closing = self._wake in ready
            while True:
                try:
                    chunk = os.read(self._pipe, 65536)
                except BlockingIOError:
                    break
                if not chunk:  # every writer has closed the pipe
                    closing = True
                    break
                *lines, pending = (pending + chunk).split(b"\n")
                for line in lines:
                    self._hand_over(line)
        self._hand_over(pending)

    def _hand_over(self, line: bytes) -> None:
        text = line.decode(errors="replace").rstrip("\r")
        if not text.strip():
            return
        try:
            self._on_line(text)
        except Exception:
            # The pipe is read to its end whatever becomes of a line: a
            # writer must never wait on a full pipe.
            pass

    def close(self) -> None:
        os.dup2(self._saved, self._fd)
        os.close(self._saved)
        # What was written to the pipe is in it now: the thread reads it to
        # the end and stops.
        os.write(self._woken, b"x")
        self._thread.join()
        for fd in (self._pipe, self._wake, self._woken):
            os.close(fd)


def _library_text(text: str) -> str:
    """A library's line as a warning of the run: "libpng warning: iCCP: ..."
    says "libpng: iCCP: ..." after "warning: ", other lines are kept."""
    name, said, rest = text.partition(" warning: ")
    if said and name.isidentifier():
        return f"{name}: {rest}"
    return text


def _is_fd(stream: TextIO, fd: int) -> bool:
    try:
        return stream.fileno() == fd
    except OSError, ValueError, AttributeError:
        return False


def _is_terminal(stream: TextIO | None) -> bool:
    try:
        return stream is not None and stream.isatty()
    except AttributeError, ValueError:
        return False
