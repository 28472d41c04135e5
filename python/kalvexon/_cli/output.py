"""What the command line writes besides the work: its lines on standard output and standard error,
the files of a tensor, and the checks of an output before any work."""

from __future__ import annotations

import argparse
import os
import sys
from types import ModuleType
from typing import TYPE_CHECKING

from kalvexon._cli.errors import PROG, UserError

if TYPE_CHECKING:
    from _kalvexon import Tensor


def drop_stdout() -> None:
    """Standard output is a closed pipe: send the rest of the output nowhere.

    The reader's going away is not a failure of the work; pointing the file
    descriptor at /dev/null keeps later writes (and the flush at exit) from
    failing again, as the Python documentation recommends for SIGPIPE.
    """
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, sys.stdout.fileno())
    finally:
        os.close(devnull)


def say(line: str) -> None:
    """A line on standard output, written at once; a closed pipe is no error."""
    if sys.stdout is None:
        return
    try:
        print(line, flush=True)
    except BrokenPipeError:
        drop_stdout()


def flush_stdout() -> None:
    if sys.stdout is None:
        return
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        drop_stdout()


def warn_of_high(args: argparse.Namespace) -> None:
    """A line on standard error for a --high at or above 255, once a request
    is accepted."""
    if args.high is None or args.units != "relative":
        return
    from kalvexon._road import high_threshold_problem

    problem = high_threshold_problem("--high", args.high)
    if problem is not None:
        warn(problem)


def warn(problem: str) -> None:
    """The command line's warning line on standard error, after its lines
    on standard output so far."""
    flush_stdout()
    print(f"{PROG} edges: warning: {problem}", file=sys.stderr, flush=True)


def summary(args: argparse.Namespace, rows: int, cols: int, low: float, high: float) -> None:
    trim = 0 if args.pad else 2 * args.margin
    if args.low is None:
        thresholds = f"automatic low {low:g}, high {high:g}"
    else:
        thresholds = f"low {args.low:g}, high {args.high:g}"
    if args.units != "relative":
        thresholds += f", {args.units} units"
    blur = f"sigma {args.sigma:g}" if args.sigma is not None else f"blur {args.blur}"
    extras = "".join(f", {word}" for word, on in (("thin", args.thin), ("padded", args.pad)) if on)
    say(
        f"{PROG}: edges of {args.image} ({cols} x {rows}) written to {args.output} "
        f"({cols - trim} x {rows - trim}, {thresholds}, {blur}{extras})"
    )


def write_tensor(kalvexon: ModuleType, tensor: Tensor, path: str) -> None:
    from kalvexon import batch

    try:
        kalvexon.imwrite(tensor, os.fsencode(path))
    except (OSError, ValueError, RuntimeError) as err:
        raise UserError(batch.write_error_text(err)) from None


def output_problem(option: str, path: str, *, image: bool = True) -> str | None:
    """What keeps the file of `option` from being written at `path`, in the
    writer's words, or None: a directory at the path; for an image, a name
    of no image format, and a directory that is missing or takes no new
    file (asked of the file system as the writer asks it, leaving nothing)."""
    from kalvexon import _native, batch

    if os.path.isdir(path):
        return f"{option} {path} is a directory"
    if not image:
        return None
    try:
        _native.check_output(os.fsencode(path), writable=True)
    except (ValueError, OSError) as err:
        return batch.write_error_text(err)
    return None
