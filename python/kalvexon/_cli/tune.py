"""``kalvexon tune IMAGE [-o OUT]``: the call of the tuner's window and what it prints."""

from __future__ import annotations

import argparse
import os
import sys

from kalvexon._cli.errors import PROG, SetupError, UsageError, UserError
from kalvexon._cli.output import output_problem, say
from kalvexon._cli.single import read_mask
from kalvexon._error_text import reason_of


def _mask_output(output: str) -> str:
    """Where tune writes a painted mask: beside OUT, OUT-mask.png."""
    root, _ = os.path.splitext(output)
    return f"{root}-mask.png"


def run_tune(args: argparse.Namespace) -> int:
    """Carry out ``kalvexon tune``; returns the exit status."""
    import shlex

    import kalvexon
    from kalvexon import batch

    if batch.same_file(args.output, args.image):
        raise UsageError(f"-o {args.output} is the input image itself")
    # A painted mask goes over the --mask it started from, when that is
    # OUT-mask.png (a mask painted before, painted further): never over the image.
    mask_output = _mask_output(args.output)
    if batch.same_file(mask_output, args.image):
        raise UsageError(f"a painted mask would be written over the input image {args.image}; give -o another name")
    # Before the window, and before anything is asked of the display: a
    # file s could not write is known at once, not after the settings are
    # chosen.
    problem = output_problem("-o", args.output)
    if problem is not None:
        raise SetupError(problem)
    if not kalvexon.display_available():
        raise UserError("tune needs a display, and none is available (is DISPLAY set?)")
    # The window system is loaded here, and only here: a machine without Qt
    # runs every other command.
    try:
        from kalvexon import _windows
    except ImportError as err:
        raise UserError(f"tune needs the window system's libraries (Qt 5), which could not be loaded: {err}") from None
    if not os.path.exists(args.image):
        raise UserError(f"{args.image}: no such file")
    if os.path.isdir(args.image):
        raise UserError(f"{args.image}: is a directory, not an image")
    mask = read_mask(args) if args.mask is not None else None
    masks = {"loaded": args.mask, "painted": mask_output}

    def command(low: int | None, high: int | None, blur: int, thin: bool, mask: str | None) -> str:
        """The edges command that writes the map of these settings to OUT
        (no --low and --high while the thresholds are automatic); the window
        shows (and saves) the map without the border the road trims, hence
        --no-pad."""
        words = ["edges", args.image, "-o", args.output]
        if low is not None:
            words += ["--low", str(low), "--high", str(high)]
        words += ["--blur", str(blur), "--thin" if thin else "--no-thin", "--no-pad"]
        if mask is not None:
            words += ["--mask", masks[mask]]
        return f"python -m {PROG} " + shlex.join(words)

    # The settings and the mask of the map in the window.
    shown: list[tuple[int | None, int | None, int, bool, str | None]] = []

    def on_save(low: int | None, high: int | None, blur: int, thin: bool, error: str | None, mask: str | None) -> None:
        if error is not None:
            # The window's status line has room for the reason only.
            print(f"{PROG} tune: error: {error}", file=sys.stderr, flush=True)
            return
        say(command(low, high, blur, thin, mask))

    def on_update(
        low: int | None, high: int | None, blur: int, thin: bool, road: float, show: float, mask: str | None
    ) -> None:
        shown[:] = [(low, high, blur, thin, mask)]
        if args.verbose:
            thresholds = "automatic thresholds" if low is None else f"low {low} high {high}"
            print(
                f"{PROG} tune: {thresholds} blur {blur} thin {int(thin)}: "
                f"{1000 * (road + show):.1f} ms (road {1000 * road:.1f} ms, show {1000 * show:.1f} ms)",
                file=sys.stderr,
                flush=True,
            )

    def settings_chosen() -> None:
        """The command of the settings shown last, whether s saved them or
        not: closing the window does not lose them."""
        if shown:
            say(command(*shown[0]))

    title = f"{PROG} tune: {os.path.basename(args.image)}"
    try:
        _windows.tune(
            os.fsencode(args.image), title, os.fsencode(args.output), on_save, on_update, mask=mask,
            mask_output=os.fsencode(mask_output),
        )  # fmt: skip
    except OSError as err:
        if batch.is_write_error(err, mask_output):
            settings_chosen()
            raise UserError(batch.write_error_text(err)) from None
        raise UserError(f"{args.image}: {batch.read_error_text(err)}") from None
    except ValueError as err:
        message = reason_of(err)
        if message.startswith("the mask "):
            raise UserError(f"--mask {args.mask}: {message}") from None
        raise UserError(f"{args.image}: {message}") from None
    except RuntimeError as err:
        raise UserError(str(err)) from None
    except KeyboardInterrupt:
        settings_chosen()
        raise
    settings_chosen()
    return 0
