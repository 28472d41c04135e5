"""Ctrl-C between a run's outputs, not in the middle of one.

The native road does not look at signals while it works: a Ctrl-C that
arrives meanwhile is seen when it returns, by then with its file in place.
A run holds the interrupt from its start to its last output and acts on it
only between outputs, so that its exit status says what is on the disk: 130
when an output it was asked for is missing (the old file, if any, is still
there), and success when every one was written before the interrupt was
acted on.
"""

from __future__ import annotations

import signal
import threading
from types import FrameType, TracebackType


class HeldInterrupts:
    """A context in which SIGINT is noted rather than raised; ``act()``
    raises the KeyboardInterrupt of one that was noted. Outside the main
    thread (where Python takes no signal) it holds nothing."""

    def __init__(self) -> None:
        self.pending = False
        self._before: object = None
        self._held = False

    def __enter__(self) -> HeldInterrupts:
        if threading.current_thread() is threading.main_thread():
            self._before = signal.signal(signal.SIGINT, self._note)
            self._held = True
        return self

    def _note(self, signum: int, frame: FrameType | None) -> None:
        self.pending = True

    def act(self) -> None:
        """Between two outputs: the interrupt noted so far, raised."""
        if self.pending:
            raise KeyboardInterrupt

    def release(self) -> None:
        """The handler of before, back in place: for a wait that a Ctrl-C
        must end (a window)."""
        if self._held:
            signal.signal(signal.SIGINT, self._before)  # type: ignore[arg-type]
            self._held = False

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        self.release()
