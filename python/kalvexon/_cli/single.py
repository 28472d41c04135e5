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
from kalvexon._cli.output import flush_stdout, output_problem, say, summary, warn_if_empty, warn_of_high, write_tensor
from kalvexon._error_text import reason_of

if TYPE_CHECKING:
    from _kalvexon import Tensor

    from kalvexon._native import ImagePixels

# A byte's truth as a mask pixel: nonzero is inside. The second table is of
# a float's byte that holds its sign, which alone does not make it nonzero.
_NONZERO = bytes([0]) + bytes([1]) * 255
_NONZERO_BUT_SIGN = bytes(1 if value & 0x7F else 0 for value in range(256))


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
    if args.colour is not None or args.mask is not None:
        return run_colour_or_mask_road(args)
    from kalvexon import _native

    # The plain job stays native from the file to the file: no Tensor of the
    # whole image, and the lock is free while it runs. With --stages or
    # --show, the image is read once, at its own depth, and the same road
    # writes the same files from those pixels before the diagnostics look
    # at them: a diagnostic option never changes the main output.
    pixels = None
    if args.stages or args.show or args.contours:
        try:
            pixels = _native.read_image(os.fsencode(args.image))
        except OSError as err:
            raise UserError(f"{args.image}: {batch.read_error_text(err)}") from None
    road = {"sigma": args.sigma, "thin": args.thin, "pad": args.pad, "units": args.units, "one_bit": args.depth == 1}
    overlay = os.fsencode(args.overlay) if args.overlay else None
    try:
        if pixels is None:
            rows, cols, low, high = _native.edges_file(
                os.fsencode(args.image), os.fsencode(args.output), args.low, args.high, args.blur, None,
                overlay=overlay, **road,
            )  # fmt: skip
        else:
            rows, cols, low, high = _native.edges_image(
                pixels, os.fsencode(args.output), args.low, args.high, args.blur, None, overlay=overlay, **road
            )
    except OSError as err:
        if batch.is_write_error(err, args.output):
            raise UserError(batch.write_error_text(err)) from None
        raise UserError(f"{args.image}: {batch.read_error_text(err)}") from None
    except ValueError as err:
        # The settings and outputs were checked above: the image is too small.
        raise UserError(f"{args.image}: {reason_of(err)}") from None
    except RuntimeError as err:
        raise UserError(str(err)) from None
    summary(args, rows, cols, low, high)
    warn_if_empty(args, high)
    if args.overlay:
        say(f"{PROG}: overlay written to {args.overlay}")
    if pixels is None:
        return 0
    if args.contours:
        write_contours(args, pixels, rows, cols, low, high)
    if not (args.stages or args.show):
        return 0

    # The pixels as the road reads them: each the nearest float32.
    image = kalvexon.from_array(pixels)
    # The blur of the stages prints to the process's standard output itself;
    # keep the order of our own lines with its lines.
    flush_stdout()
    with warnings.catch_warnings():
        # Said once already, in the command line's words.
        warnings.simplefilter("ignore", kalvexon.ThresholdWarning)
        if args.stages:
            stages = kalvexon.edge_stages(image, low, high, args.blur)
            write_tensor(kalvexon, kalvexon.stage_panel(stages), args.stages)
            say(f"{PROG}: stage panel written to {args.stages}")
        if args.show:
            result = kalvexon.edges(
                image, low, high, args.blur, sigma=args.sigma, thin=args.thin, pad=args.pad, units=args.units
            )
            wait = "until a key is pressed in it" if args.delay == 0 else f"for {args.delay} ms or until a key"
            say(f"{PROG}: showing the edges in a window {wait}")
            show_edges(kalvexon, result, args)
    return 0


def show_edges(kalvexon: ModuleType, edges: Tensor, args: argparse.Namespace) -> None:
    """--show: the window of the edges. A window that cannot be opened (the
    display went away, or the window system's libraries are missing) is a
    failure in one line, after the files are written."""
    try:
        kalvexon.imshow(edges, f"{PROG} edges: {os.path.basename(args.image)}", args.delay)
    except RuntimeError as err:
        raise UserError(str(err)) from None


def _inside(view: memoryview) -> memoryview[bool]:
    """The pixels of a mask file as booleans, True where nonzero: a 2-D
    memoryview of format "?" of the same shape."""
    data = view.tobytes()
    size = view.itemsize
    if size == 1:
        flags = data.translate(_NONZERO)
    else:
        # An item is nonzero when one of its bytes is (a float's sign bit
        # aside): the bytes at each place of the items, or-ed together.
        sign = size - 1 if sys.byteorder == "little" else 0
        floats = view.format in ("f", "d")
        found = 0
        for k in range(size):
            table = _NONZERO_BUT_SIGN if floats and k == sign else _NONZERO
            found |= int.from_bytes(data[k::size].translate(table), "little")
        flags = found.to_bytes(len(data) // size, "little")
    assert view.shape is not None
    return memoryview(flags).cast("?", view.shape)


def read_mask(args: argparse.Namespace) -> memoryview[bool]:
    import kalvexon
    from kalvexon import batch

    try:
        return _inside(kalvexon.read_image(args.mask))
    except OSError as err:
        raise UserError(f"--mask {args.mask}: {batch.read_error_text(err)}") from None


def _road_problem(args: argparse.Namespace, err: ValueError) -> str:
    """The line of a ValueError of the road on an accepted request: a mask
    of the wrong size, or an image too small for the blur."""
    message = reason_of(err)
    if message.startswith("the mask "):
        return f"--mask {args.mask}: {message}"
    return f"{args.image}: {message}"


def run_colour_or_mask_road(args: argparse.Namespace) -> int:
    """One image with --colour or --mask: read whole (in colour with
    --colour), its map from kalvexon.edges with the same settings, and the
    same files written as the native road writes them."""
    import kalvexon
    from kalvexon import _native, batch

    try:
        read = _native.read_image(os.fsencode(args.image), colour=args.colour is not None)
    except OSError as err:
        raise UserError(f"{args.image}: {batch.read_error_text(err)}") from None
    pixels = memoryview(read)
    mask = read_mask(args) if args.mask is not None else None
    assert pixels.shape is not None
    rows, cols = pixels.shape[0], pixels.shape[1]
    road: dict[str, Any] = {"sigma": args.sigma, "units": args.units, "colour": args.colour, "mask": mask}
    with warnings.catch_warnings():
        # Said once already, in the command line's words.
        warnings.simplefilter("ignore", kalvexon.ThresholdWarning)
        try:
            result = kalvexon.edges(pixels, args.low, args.high, args.blur, thin=args.thin, pad=args.pad, **road)
            if args.low is None:
                low, high = kalvexon.thresholds(pixels, args.blur, **road)
            else:
                low, high = args.low, args.high
        except ValueError as err:
            raise UserError(_road_problem(args, err)) from None
        except MemoryError:
            raise UserError(f"{args.image}: not enough memory for its edges") from None
    try:
        _native.imwrite(result, os.fsencode(args.output), two_level=args.depth == 1)
    except (OSError, ValueError, RuntimeError) as err:
        raise UserError(batch.write_error_text(err)) from None
    summary(args, rows, cols, low, high)
    warn_if_empty(args, high)
    if args.overlay or args.show:
        shown = kalvexon.from_array(result)
    if args.overlay:
        # The image in grey under the edges, as the native road shows it.
        grey = read if isinstance(read, _native.ImagePixels) else _native.read_image(os.fsencode(args.image))
        try:
            _native.write_overlay(grey, shown, 0 if args.pad else args.margin, os.fsencode(args.overlay))
        except (OSError, ValueError, RuntimeError) as err:
            raise UserError(batch.write_error_text(err)) from None
        say(f"{PROG}: overlay written to {args.overlay}")
    if args.contours:
        write_contours(args, pixels, rows, cols, low, high, mask)
    if args.show:
        wait = "until a key is pressed in it" if args.delay == 0 else f"for {args.delay} ms or until a key"
        say(f"{PROG}: showing the edges in a window {wait}")
        show_edges(kalvexon, shown, args)
    return 0


def write_contours(
    args: argparse.Namespace,
    pixels: ImagePixels | memoryview,
    rows: int,
    cols: int,
    low: float,
    high: float,
    mask: memoryview[bool] | None = None,
) -> None:
    """The contours of the image of --contours, with the edges' settings
    (and their --colour and --mask)."""
    import kalvexon
    from kalvexon import _contour_files, _native, batch

    try:
        if args.colour is None and mask is None:
            found = _native.contours(
                pixels, args.low, args.high, args.blur, None, sigma=args.sigma, units=args.units, refine=True
            )
        else:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", kalvexon.ThresholdWarning)  # said once already
                found = kalvexon.contours(
                    pixels, args.low, args.high, args.blur, sigma=args.sigma, units=args.units, colour=args.colour,
                    mask=mask,
                )  # fmt: skip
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
