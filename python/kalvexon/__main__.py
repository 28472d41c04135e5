"""Command line: ``python -m kalvexon edges IMAGE [-o OUT] ...``.

Mistakes of the user (a missing or unreadable image, bad thresholds, an
output that cannot be written) end with one line on standard error and a
non-zero exit status, never with a traceback.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
from collections.abc import Sequence

PROG = "kalvexon"

# Exit statuses: argparse uses 2 for bad arguments.
EXIT_FAILED = 1
EXIT_INTERRUPTED = 130


class UserError(Exception):
    """A failure to report in one line, without a traceback."""


def _threshold(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"must be a finite number >= 0: {text!r}")
    return value


def _whole(low: int, high: int):
    """An argparse type: a whole number from low to high."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be from {low} to {high}: {text!r}")
        return value

    return parse


_passes = _whole(1, 1000)
_delay = _whole(0, 2**31 - 1)


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of the command line."""
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Edge detection with the kalvexon tensor library.",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    edges = commands.add_parser(
        "edges",
        help="find the edges of an image and write them as an image file",
        description=(
            "Read IMAGE as grayscale, run gaussian_blur, sobel_operator, "
            "non_max_suppression and hysterisis, and write the edges (255) on "
            "black (0) to OUT. The gradient magnitude is scaled so that its "
            "largest value is 255; L and H are on that scale. A 16-bit image "
            "keeps its 16 bits, except with --stages or --show, which read it "
            "as 8 bits."
        ),
    )
    edges.add_argument("image", metavar="IMAGE", help="image file in any format OpenCV reads")
    edges.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        default="edges.png",
        help="edge image to write; the extension picks the format (default: %(default)s)",
    )
    edges.add_argument(
        "--low", type=_threshold, default=20.0, metavar="L", help="weak edge threshold (default: %(default)g)"
    )
    edges.add_argument(
        "--high",
        type=_threshold,
        default=60.0,
        metavar="H",
        help="strong edge threshold, at least L (default: %(default)g)",
    )
    edges.add_argument(
        "--blur", type=_passes, default=1, metavar="N", help="passes of the 5 x 5 Gaussian blur (default: %(default)s)"
    )
    edges.add_argument(
        "--stages", metavar="PANEL.png", help="also write every step side by side, labelled, to this image file"
    )
    edges.add_argument("--show", action="store_true", help="show the edges in a window (needs a display)")
    edges.add_argument(
        "--delay",
        type=_delay,
        default=0,
        metavar="MS",
        help="with --show: keep the window for MS milliseconds; 0 waits for a key (default: %(default)s)",
    )
    edges.set_defaults(run=run_edges)
    return parser


def run_edges(args: argparse.Namespace) -> int:
    """Carry out ``kalvexon edges``; returns the exit status."""
    import kalvexon

    if args.low > args.high:
        raise UserError(f"--low ({args.low:g}) must not be above --high ({args.high:g})")
    if args.show and not kalvexon.display_available():
        raise UserError("--show needs a display, and none is available (is DISPLAY set?)")
    if not os.path.exists(args.image):
        raise UserError(f"{args.image}: no such file")
    if os.path.isdir(args.image):
        raise UserError(f"{args.image}: is a directory, not an image")

    if not (args.stages or args.show):
        # The plain job stays native from the file to the file: no Tensor of
        # the whole image, and the lock is free while it runs.
        from kalvexon import _native

        try:
            rows, cols = _native.edges_file(
                os.fsencode(args.image), os.fsencode(args.output), args.low, args.high, args.blur, 0
            )
        except OSError as err:
            raise UserError(f"{args.image}: cannot be read as an image ({err})") from None
        except ValueError as err:
            # The only one left after the checks above: the image is too small.
            raise UserError(f"{args.image}: {str(err).removeprefix('edges_file: ')}") from None
        except RuntimeError as err:
            raise UserError(str(err)) from None
        _summary(args, rows, cols)
        return 0

    try:
        image = kalvexon.imread(os.fsencode(args.image))
    except RuntimeError as err:
        raise UserError(f"{args.image}: cannot be read as an image ({err})") from None
    rows, cols = image.dims
    trim = 2 + 4 * args.blur
    if rows <= trim or cols <= trim:
        raise UserError(
            f"{args.image}: {cols} x {rows} pixels is too small for {args.blur} blur "
            f"pass(es); more than {trim} rows and columns are needed"
        )

    # The blur of the stages prints to the process's standard output itself;
    # keep the order of our own lines with its lines.
    sys.stdout.flush()
    if args.stages:
        stages = kalvexon.edge_stages(image, args.low, args.high, args.blur)
        result = stages[-1][1]
    else:
        result = kalvexon.edges(image, args.low, args.high, args.blur)

    _write(kalvexon, result, args.output)
    _summary(args, rows, cols)
    if args.stages:
        _write(kalvexon, kalvexon.stage_panel(stages), args.stages)
        print(f"{PROG}: stage panel written to {args.stages}")
    if args.show:
        wait = "until a key is pressed in it" if args.delay == 0 else f"for {args.delay} ms or until a key"
        print(f"{PROG}: showing the edges in a window {wait}", flush=True)
        kalvexon.imshow(result, f"{PROG} edges: {os.path.basename(args.image)}", args.delay)
    return 0


def _summary(args: argparse.Namespace, rows: int, cols: int) -> None:
    trim = 2 + 4 * args.blur
    print(
        f"{PROG}: edges of {args.image} ({cols} x {rows}) written to {args.output} "
        f"({cols - trim} x {rows - trim}, low {args.low:g}, high {args.high:g}, blur {args.blur})"
    )


def _write(kalvexon, tensor, path: str) -> None:
    try:
        kalvexon.imwrite(tensor, os.fsencode(path))
    except RuntimeError as err:
        raise UserError(str(err)) from None


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of ``python -m kalvexon`` and the ``kalvexon`` script.

    Parameters
    ----------
    argv : sequence of str, optional
        Arguments without the program name; ``sys.argv[1:]`` when omitted.

    Returns
    -------
    int
        The exit status: 0 on success, 1 on a failure, 2 for bad arguments,
        130 when interrupted.
    """
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except UserError as err:
        sys.stdout.flush()
        print(f"{PROG} {args.command}: error: {err}", file=sys.stderr)
        return EXIT_FAILED
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
