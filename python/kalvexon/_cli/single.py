"""``kalvexon edges IMAGE -o OUT``: one image read whole, with its stage panel, overlay, contours and window."""

from __future__ import annotations

import argparse
import glob
import os
import sys
import warnings
from types import ModuleType
from typing import TYPE_CHECKING, Any

from kalvexon._cli.errors import PROG, UsageError, UserError
from kalvexon._cli.interrupts import HeldInterrupts
from kalvexon._cli.output import flush_stdout, output_problem, say, summary, warn, warn_of_high, write_tensor
from kalvexon._cli.parser import road_of
from kalvexon._error_text import reason_of, road_failure
from kalvexon._road import blind_problem

if TYPE_CHECKING:
    from _kalvexon import Tensor

    from kalvexon._native import ColourPixels, ImagePixels


def run_single(args: argparse.Namespace) -> int:
    """One image to one output, the stage panel and the window."""
    import kalvexon
    from kalvexon import batch

    if args.stages and args.sigma is not None:
        raise UsageError("--stages shows the single steps, which blur in 5 x 5 passes; they have no --sigma")
    if args.stages and args.units == "absolute":
        raise UsageError(
            "--stages shows the single steps, whose thresholds are relative; they have no --units absolute"
        )
    for option, given in (("--colour", args.colour), ("--mask", args.mask)):
        if args.stages and given:
            raise UsageError(
                f"--stages shows the single steps, which read the image in grey and whole; they have no {option}"
            )
    image = args.image[0]
    if not os.path.lexists(image) and glob.has_magic(image):
        matches = sorted(glob.glob(image, recursive=True))
        if len(matches) > 1:
            raise UsageError(f"{image} matches {len(matches)} files; give --out-dir DIR to find the edges of each")
        if matches:
            image = matches[0]
    args.image = image
    args.delay = args.delay if args.delay is not None else 0

    if args.show and not kalvexon.display_available():
        raise UserError("--show needs a display, and none is available (is DISPLAY set?)")
    if not os.path.exists(args.image):
        raise UserError(f"{args.image}: no such file")
    if os.path.isdir(args.image):
        raise UserError(f"{args.image}: is a directory, not an image (give --out-dir DIR for the images in it)")
    outputs = [("-o", args.output)] + [
        (option, path)
        for option, path in (("--stages", args.stages), ("--overlay", args.overlay), ("--contours", args.contours))
        if path
    ]
    for option, path in outputs:
        if batch.same_file(path, args.image):
            raise UsageError(f"{option} {path} is the input image itself")
        if args.mask is not None and batch.same_file(path, args.mask):
            raise UsageError(f"{option} {path} is the --mask file itself")
    for k, (first, path) in enumerate(outputs):
        for second, other in outputs[k + 1 :]:
            if batch.same_file(path, other):
                raise UsageError(f"{first} and {second} both name {other}")
    for option, path in outputs:
        problem = output_problem(option, path, image=option != "--contours")
        if problem is not None:
            raise UserError(problem)

    warn_of_high(args)
    with HeldInterrupts() as held:
        status = _write_outputs(kalvexon, args, held)
        if held.pending:
            # Every output was in place before the interrupt was acted on.
            print(f"{PROG}: interrupted after every output was written", file=sys.stderr)
    return status


def _write_outputs(kalvexon: ModuleType, args: argparse.Namespace, held: HeldInterrupts) -> int:
    """The outputs of one image, each whole before the next begins; a Ctrl-C
    noted by `held` is acted on before each, and once they are all written
    it is not (the window, last, takes it as the end of its wait)."""
    from kalvexon import _native, batch

    # The job stays native from the file to the file when nothing else
    # looks at the pixels: no Tensor of the whole image, and the lock is
    # free while it runs. Otherwise the image is read once, at its own depth
    # (and in its colours with --colour), and the same road writes the same
    # files from those pixels before the diagnostics look at them: a
    # diagnostic option never changes the main output. An image with
    # --colour or --mask is read before the mask, as it always was.
    pixels = None
    if args.stages or args.show or args.contours or args.colour is not None or args.mask is not None:
        try:
            pixels = _native.read_image(os.fsencode(args.image), colour=args.colour is not None)
        except OSError as err:
            raise UserError(f"{args.image}: {batch.read_error_text(err)}") from None
    mask = read_mask(args) if args.mask is not None else None
    held.act()
    rows, cols, low, high, finite = run_road(args, pixels, mask)
    summary(args, rows, cols, low, high)
    if not finite:
        warn(blind_problem(args.image))
    if args.overlay:
        say(f"{PROG}: overlay written to {args.overlay}")
    if pixels is None:
        return 0
    if args.contours:
        held.act()
        write_contours(args, pixels, rows, cols, low, high, mask)
    if not (args.stages or args.show):
        return 0

    # The blur of the stages prints to the process's standard output itself;
    # keep the order of our own lines with its lines.
    flush_stdout()
    with warnings.catch_warnings():
        # Said once already, in the command line's words.
        warnings.simplefilter("ignore", kalvexon.ThresholdWarning)
        if args.stages:
            held.act()
            # The pixels as the road reads them: each the nearest float32.
            image = kalvexon.from_array(pixels)
            stages = kalvexon.edge_stages(image, low, high, args.blur)
            write_tensor(kalvexon, kalvexon.stage_panel(stages), args.stages)
            say(f"{PROG}: stage panel written to {args.stages}")
        if args.show:
            shown = kalvexon.from_array(
                kalvexon.edges(
                    pixels, low, high, args.blur, sigma=args.sigma, thin=args.thin, pad=args.pad, units=args.units,
                    colour=args.colour, mask=mask, border=args.border,
                )
            )  # fmt: skip
            wait = "until a key is pressed in it" if args.delay == 0 else f"for {args.delay} ms or until a key"
            say(f"{PROG}: showing the edges in a window {wait}")
            held.release()
            try:
                show_edges(kalvexon, shown, args)
            except KeyboardInterrupt:
                # The files are all in place: a Ctrl-C only ends the wait.
                say(f"{PROG}: window closed by an interrupt; every output was written")
    return 0


def run_road(
    args: argparse.Namespace, pixels: ImagePixels | ColourPixels | None, mask: memoryview[bool] | None
) -> tuple[int, int, float, float, bool]:
    """The native single-image road of every mode, grey or colour, with or
    without a mask: from the file when ``pixels`` is None, else from the
    pixels read. Writes the map (and the overlay) and returns the image's
    rows and columns, the thresholds it used, from its one pass, and
    whether any pixel is finite."""
    from kalvexon import _native

    road = road_of(args, mask)
    written: dict[str, Any] = {
        "one_bit": args.depth == 1, "overlay": os.fsencode(args.overlay) if args.overlay else None,
    }  # fmt: skip
    try:
        if pixels is None:
            return _native.edges_file(os.fsencode(args.image), os.fsencode(args.output), road, **written)
        # An overlay shows the image in grey, as the file road shows it.
        grey = None
        if args.overlay and not isinstance(pixels, _native.ImagePixels):
            grey = _native.read_image(os.fsencode(args.image))
        return _native.edges_image(pixels, os.fsencode(args.output), road, grey=grey, **written)
    except (OSError, ValueError, RuntimeError, MemoryError) as err:
        raise UserError(road_problem(args, err)) from None


def road_problem(args: argparse.Namespace, err: Exception) -> str:
    """The line of an error of the road on a request the command line
    accepted: an input that cannot be read, an output that cannot be
    written, a mask of another size, an image too small for the blur."""
    kind, words = road_failure(err, [args.output])
    if kind == "memory":
        return f"{args.image}: not enough memory for its edges"
    if kind == "write":
        return words
    if kind == "refused" and words.startswith("the mask "):
        return f"--mask {args.mask}: {words}"
    return f"{args.image}: {words}"


def show_edges(kalvexon: ModuleType, edges: Tensor, args: argparse.Namespace) -> None:
    """--show: the window of the edges. A window that cannot be opened (the
    display went away, or the window system's libraries are missing) is a
    failure in one line, after the files are written."""
    try:
        kalvexon.imshow(edges, f"{PROG} edges: {os.path.basename(args.image)}", args.delay)
    except RuntimeError as err:
        raise UserError(str(err)) from None


def read_mask(args: argparse.Namespace) -> memoryview[bool]:
    from kalvexon import batch
    from kalvexon._mask_files import read_mask as read

    try:
        return read(args.mask)
    except OSError as err:
        raise UserError(f"--mask {args.mask}: {batch.read_error_text(err)}") from None


def write_contours(
    args: argparse.Namespace,
    pixels: ImagePixels | ColourPixels,
    rows: int,
    cols: int,
    low: float,
    high: float,
    mask: memoryview[bool] | None = None,
) -> None:
    """The contours of the image of --contours, with the edges' settings
    (and their --colour and --mask) and the thresholds the road used."""
    from kalvexon import _contour_files, _native, batch

    try:
        found = _native.contours(pixels, dict(road_of(args, mask), low=low, high=high))
        _contour_files.write_contours(found, args.contours, cols, rows, thresholds=(low, high), units=args.units)
    except OSError as err:
        raise UserError(f"--contours: {batch.write_error_text(err)}") from None
    except ValueError as err:
        raise UserError(f"{args.image}: {reason_of(err)}") from None
    except MemoryError:
        raise UserError(f"{args.image}: not enough memory for its contours") from None
    points = sum(len(contour) for contour in found)
    count = f"{len(found)} contour" + ("" if len(found) == 1 else "s")
    say(f"{PROG}: {count} ({points} points) written to {args.contours}")
