"""Command line: ``python -m kalvexon edges IMAGE [-o OUT] ...`` for one image,
``python -m kalvexon edges INPUT... --out-dir DIR [-j N] [--scheduler ADDRESS]``
for many (the work itself is in :mod:`kalvexon.batch`), and
``python -m kalvexon tune IMAGE [-o OUT]`` to choose the settings in a window.

Mistakes of the user (a missing or unreadable image, bad thresholds, an
output that cannot be written) end with one line on standard error and a
non-zero exit status, never with a traceback: 1 when something failed, 2 for
a request that contradicts itself, a cluster that cannot do the run or an
OUT that tune could not write (refused before any work), 130 when
interrupted. A closed standard output is not an error.
"""

from __future__ import annotations

import argparse
import contextlib
import glob
import io
import os
import select
import sys
import threading
import time
import warnings
from collections.abc import Callable, Iterator, Sequence
from types import ModuleType
from typing import TYPE_CHECKING, Any, TextIO

if TYPE_CHECKING:
    from distributed import Client

    from _kalvexon import Tensor

    from kalvexon import batch
    from kalvexon._native import ImagePixels

PROG = "kalvexon"

# Exit statuses: argparse uses 2 for bad arguments.
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


class UserError(Exception):
    """A failure to report in one line, without a traceback."""

    status = EXIT_FAILED


class SetupError(UserError):
    """A run that cannot start as asked (a cluster that cannot be reached or
    cannot see the files, an OUT that tune could not write): one line, exit
    status 2, before any work."""

    status = EXIT_USAGE


class UsageError(Exception):
    """A request that contradicts itself: reported with the usage, exit status 2."""


def _number(text: str) -> float:
    """An argparse type: any number; the package checks its range."""
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None


def _whole(low: int, high: int) -> Callable[[str], int]:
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


def _count(text: str) -> int:
    """An argparse type: any whole number; the package checks its range."""
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None


_delay = _whole(0, 2**31 - 1)
_jobs = _whole(1, 4096)


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of the command line."""
    from kalvexon import _native  # the road's limits, for the help

    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Edge detection with the kalvexon tensor library.",
    )
    from kalvexon._version import __version__

    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    edges = commands.add_parser(
        "edges",
        help="find the edges of images and write them as image files",
        description=(
            "Read each IMAGE as grayscale (in colour with --colour), blur it, take the Sobel gradient "
            "magnitude, keep the pixels that are the largest along their gradient "
            "direction (contours one pixel wide), join them by hysteresis, and "
            "write the edges (255) on black (0) in an image of the input's size. "
            "--no-thin --no-pad give the map of the single steps gaussian_blur, "
            "sobel_operator, non_max_suppression and hysterisis instead: the "
            "largest along any of four lines, and 2 + 4 x N pixels smaller than "
            "the input for N --blur passes. The gradient magnitude is scaled so that its largest "
            "value is 255 (with --units absolute, the gradient in grey levels of 8 bits instead); L and H "
            "are on that scale, and without them both are chosen from each image (H the larger of five times "
            "its noise's gradient and a tenth of its strongest gradient, L 0.55 of H). A 16-bit image keeps its "
            "16 bits and a float TIFF its floats, except with --stages or --show, "
            "which read them as 8 bits. "
            "One IMAGE goes to OUT; with --out-dir, IMAGE may be several files, "
            "directories (searched through for files with an image extension) "
            "and glob patterns (quoted; ** spans directories), and each output "
            "is DIR/<path under the directory or pattern, or the file name> "
            "as PNG."
        ),
        epilog=(
            "With --out-dir, each input that fails gets a line on standard error, and their list is left "
            "in DIR/kalvexon-failures.jsonl. Exit status: 0 when every image was done (or skipped), 1 when "
            "one failed, 2 for a request that contradicts itself (refused before any work), 130 when "
            "interrupted."
        ),
    )
    edges.add_argument(
        "image",
        metavar="IMAGE",
        nargs="+",
        help="image file in any format OpenCV reads; with --out-dir also directories and glob patterns",
    )
    where = edges.add_mutually_exclusive_group()
    where.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        help="edge image of the one IMAGE, replaced if it exists; the extension picks the format (default: edges.png)",
    )
    where.add_argument(
        "--out-dir",
        metavar="DIR",
        help="write the edges of every image under DIR as PNG (made when missing); outputs that exist are skipped",
    )
    edges.add_argument(
        "-j",
        "--jobs",
        type=_jobs,
        metavar="N",
        help="with --out-dir: images at once, as threads of this process (default: every core)",
    )
    edges.add_argument(
        "--overwrite", action="store_true", help="with --out-dir: replace outputs that exist instead of skipping them"
    )
    edges.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help=(
            "with --out-dir: run on the Dask cluster of this scheduler, or on a cluster of this machine's "
            "cores for 'local' (needs kalvexon[dask]; default: $DASK_SCHEDULER_ADDRESS when set and -j is not given)"
        ),
    )
    edges.add_argument(
        "--chunk",
        type=_count,
        metavar="N",
        help="stream the image in chunks of N x N pixels (default: 2048 for a Zarr array on either side or a TIFF "
        "larger than 2^28 pixels, which are streamed whatever the size; other images are read whole). A streamed "
        "image may be larger than memory: the same edges, written to a tiled TIFF or a Zarr array",
    )
    edges.add_argument(
        "--low", type=_number, metavar="L", help="weak edge threshold, with --high (default: chosen from each image)"
    )
    edges.add_argument(
        "--high",
        type=_number,
        metavar="H",
        help="strong edge threshold, at least L, with --low; below 255 (default: chosen from each image)",
    )
    edges.add_argument(
        "--units",
        choices=("relative", "absolute"),
        default="relative",
        help="what L and H measure: relative, 0 to 255 of each image's strongest gradient (the default), or "
        "absolute, the gradient in grey levels of 8 bits whatever the pixel type, the same on every image",
    )
    edges.add_argument("--blur", type=_count, metavar="N", help="passes of the 5 x 5 Gaussian blur (default: 1)")
    edges.add_argument(
        "--sigma",
        type=_number,
        metavar="S",
        help=f"one Gaussian blur of this sigma ({_native.MIN_SIGMA:g} to {_native.MAX_SIGMA:g}) instead of the "
        "--blur passes",
    )
    edges.add_argument(
        "--thin",
        action=argparse.BooleanOptionalAction,
        default=True,
        help="suppress along the gradient direction: contours one pixel wide (the default); --no-thin keeps a "
        "pixel that is the largest along any of four lines, as the single steps do",
    )
    edges.add_argument(
        "--pad",
        action=argparse.BooleanOptionalAction,
        default=True,
        help="write the edges at their places in an image of the input's size, black in the trimmed border (the "
        "default); --no-pad writes the single steps' map, without that border",
    )
    edges.add_argument(
        "--depth",
        type=int,
        choices=(1, 8),
        default=1,
        help="bits a pixel of a PNG edge image: 1, the smallest file (the default), or 8, for readers that give "
        "a one-bit PNG as booleans or 0 and 1 (Pillow, imageio, scikit-image, matplotlib) rather than 0 and 255",
    )
    edges.add_argument(
        "--colour",
        choices=("grey", "strongest", "tensor"),
        help="read a colour IMAGE in colour and find its edges as kalvexon.edges(colour=MODE) does: grey, the "
        "luma's; strongest, at each pixel the gradient of the channel where it is largest; tensor, the colour "
        "structure tensor's (a grey IMAGE is read as it is; one IMAGE and -o only; default: read in grey)",
    )
    edges.add_argument(
        "--mask",
        metavar="FILE",
        help="an image of the IMAGE's size whose nonzero pixels are the inside: edges only there, none along the "
        "mask's own border (one IMAGE and -o only)",
    )
    edges.add_argument(
        "--contours",
        metavar="FILE",
        help="also write the edges as curves of subpixel points (kalvexon.contours, with the same thresholds, "
        "--units and blur; suppression along the gradient whatever --thin, coordinates of the input whatever "
        "--pad) to FILE, whose extension picks the format: .svg (paths over the image), .json (points, "
        "strength and direction of each curve) or .geojson (a LineString per curve, in pixels, y down); the "
        "edge image is written as well. With --out-dir, the format alone (svg, json or geojson): each image's "
        "curves go beside its edges, DIR/photo.png and DIR/photo.svg, and an image is skipped when both exist",
    )
    edges.add_argument(
        "--overlay",
        metavar="FILE",
        help="also write the image in grey with the edges in red over it, aligned (one IMAGE only)",
    )
    edges.add_argument(
        "--stages",
        metavar="PANEL.png",
        help="also write every single step side by side, labelled, to this image file: the steps' map (four-line "
        "suppression, the border trimmed) with the same blur and thresholds, whatever --thin and --pad (one IMAGE "
        "only; the single steps have no --sigma)",
    )
    edges.add_argument(
        "--show", action="store_true", help="show the edges in a window (needs a display; one IMAGE only)"
    )
    edges.add_argument(
        "--delay",
        type=_delay,
        metavar="MS",
        help="with --show: keep the window for MS milliseconds; 0 waits for a key (default: 0)",
    )
    edges.set_defaults(run=run_edges, parser=edges)

    tune = commands.add_parser(
        "tune",
        help="choose the settings of the edges in a window",
        description=(
            "Show the edges of IMAGE in a window with trackbars for low, high, the blur passes and thin "
            "suppression; each change finds the edges of the whole image anew. Keys: s writes the edges "
            "shown to OUT and prints the edges command that makes the same file; q or Esc closes the window, "
            "and closing it (or Ctrl-C) prints that command for the settings shown last, saved or not. OUT is "
            "checked before the window opens. The edges are found inside a mask when there is one (--mask, "
            "or painted; the window shows its outside in dark grey): m turns painting on and off, a left drag "
            "paints the inside and a left drag with Shift the outside (the first stroke starts from nothing "
            "inside, or with Shift from everything), c clears the mask. A painted mask is written beside OUT as "
            "OUT-mask.png (photo-edges.png: photo-edges-mask.png) by s and on closing, and the command names it."
        ),
        epilog="Exit status: 0 when the window is closed, 1 without a display, its libraries (Qt 5) or the image, "
        "2 for an OUT that cannot be written (refused before the window opens), 130 when interrupted.",
    )
    tune.add_argument("image", metavar="IMAGE", help="image file in any format OpenCV reads")
    tune.add_argument(
        "-o", "--output", metavar="OUT", default="edges.png", help="file that s writes (default: %(default)s)"
    )
    tune.add_argument(
        "--mask",
        metavar="FILE",
        help="start with this mask: an image of the IMAGE's size whose nonzero pixels are the inside",
    )
    tune.add_argument("--verbose", action="store_true", help="print the time of every update on standard error")
    tune.set_defaults(run=run_tune, parser=tune)
    return parser


def _check_road(args: argparse.Namespace, rows: int | None = None, cols: int | None = None) -> None:
    """The package's checks of the road's settings (and of an image's
    extents, when given); sets ``args.blur`` to the passes the road runs
    and ``args.margin`` to the pixels it trims from each border."""
    from kalvexon import _native

    passes, args.margin = _native.check_settings(
        args.low, args.high, args.blur, sigma=args.sigma, rows=rows, cols=cols, units=args.units
    )
    if args.blur is None:
        args.blur = passes


def run_edges(args: argparse.Namespace) -> int:
    """Carry out ``kalvexon edges``; returns the exit status."""
    try:
        _check_road(args)
    except ValueError as err:
        raise UsageError(str(err).removeprefix("edges: ")) from None
    args.contour_format = _contour_format(args)
    if args.out_dir is not None:
        if args.chunk is not None:
            raise UsageError("--chunk works with -o: one image streamed in chunks")
        return run_batch(args)
    return run_single(args)


def _contour_format(args: argparse.Namespace) -> str | None:
    """The format of --contours: a file's extension, or with --out-dir the
    format alone; refused before any work."""
    from kalvexon import _contour_files

    if args.contours is None:
        return None
    names = ", ".join(_contour_files.FORMATS[:-1]) + " or " + _contour_files.FORMATS[-1]
    if args.out_dir is not None:
        form: str = args.contours.lower().removeprefix(".")
        if form not in _contour_files.FORMATS:
            raise UsageError(
                f"--contours {args.contours}: with --out-dir, give the format alone ({names}); each image's "
                "contours go beside its edges"
            )
        return form
    try:
        return _contour_files.contour_format(args.contours)
    except ValueError as err:
        raise UsageError(f"--contours {err}") from None


def run_single(args: argparse.Namespace) -> int:
    """One image to one output, the stage panel and the window."""
    import kalvexon
    from kalvexon import _stream, batch

    if len(args.image) > 1:
        raise UsageError(f"-o takes one IMAGE, got {len(args.image)}; give --out-dir DIR for several")
    args.output = args.output if args.output is not None else "edges.png"
    if _stream.wants_stream(args.image[0], args.output, args.chunk):
        return run_stream(args)
    for option, given in (
        ("-j", args.jobs is not None),
        ("--overwrite", args.overwrite),
        ("--scheduler", args.scheduler),
    ):
        if given:
            raise UsageError(f"{option} works with --out-dir DIR")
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
        problem = _output_problem(option, path, image=option != "--contours")
        if problem is not None:
            raise UserError(problem)

    _warn_of_high(args)
    if args.colour is not None or args.mask is not None:
        return _run_read_road(args)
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
        message = str(err).removeprefix("edges_file: ").removeprefix("edges_image: ")
        raise UserError(f"{args.image}: {message}") from None
    except RuntimeError as err:
        raise UserError(str(err)) from None
    _summary(args, rows, cols, low, high)
    _warn_if_empty(args, high)
    if args.overlay:
        _say(f"{PROG}: overlay written to {args.overlay}")
    if pixels is None:
        return 0
    if args.contours:
        _write_contours(args, pixels, rows, cols, low, high)
    if not (args.stages or args.show):
        return 0

    # The pixels as the road reads them: each the nearest float32.
    image = kalvexon.from_array(pixels)
    # The blur of the stages prints to the process's standard output itself;
    # keep the order of our own lines with its lines.
    _flush_stdout()
    with warnings.catch_warnings():
        # Said once already, in the command line's words.
        warnings.simplefilter("ignore", kalvexon.ThresholdWarning)
        if args.stages:
            stages = kalvexon.edge_stages(image, low, high, args.blur)
            _write(kalvexon, kalvexon.stage_panel(stages), args.stages)
            _say(f"{PROG}: stage panel written to {args.stages}")
        if args.show:
            result = kalvexon.edges(
                image, low, high, args.blur, sigma=args.sigma, thin=args.thin, pad=args.pad, units=args.units
            )
            wait = "until a key is pressed in it" if args.delay == 0 else f"for {args.delay} ms or until a key"
            _say(f"{PROG}: showing the edges in a window {wait}")
            _show(kalvexon, result, args)
    return 0


def _show(kalvexon: ModuleType, edges: Tensor, args: argparse.Namespace) -> None:
    """--show: the window of the edges. A window that cannot be opened (the
    display went away, or the window system's libraries are missing) is a
    failure in one line, after the files are written."""
    try:
        kalvexon.imshow(edges, f"{PROG} edges: {os.path.basename(args.image)}", args.delay)
    except RuntimeError as err:
        raise UserError(str(err)) from None


# A byte's truth as a mask pixel: nonzero is inside. The second table is of
# a float's byte that holds its sign, which alone does not make it nonzero.
_NONZERO = bytes([0]) + bytes([1]) * 255
_NONZERO_BUT_SIGN = bytes(1 if value & 0x7F else 0 for value in range(256))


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


def _read_mask(args: argparse.Namespace) -> memoryview[bool]:
    import kalvexon
    from kalvexon import batch

    try:
        return _inside(kalvexon.read_image(args.mask))
    except OSError as err:
        raise UserError(f"--mask {args.mask}: {batch.read_error_text(err)}") from None


def _road_problem(args: argparse.Namespace, err: ValueError) -> str:
    """The line of a ValueError of the road on an accepted request: a mask
    of the wrong size, or an image too small for the blur."""
    message = str(err)
    for routine in ("edges", "contours", "thresholds"):
        message = message.removeprefix(f"{routine}: ")
    if message.startswith("the mask "):
        return f"--mask {args.mask}: {message}"
    return f"{args.image}: {message}"


def _warn_if_empty(args: argparse.Namespace, high: float) -> None:
    """The warning of automatic thresholds that found no finite magnitude
    (high 255): nothing can be an edge."""
    if args.low is None and high == 255.0:
        print(
            f"{PROG} edges: warning: {args.image} has no finite gradient to choose thresholds from (no pixel, "
            "or too few, are finite): the map is empty",
            file=sys.stderr,
            flush=True,
        )


def _run_read_road(args: argparse.Namespace) -> int:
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
    mask = _read_mask(args) if args.mask is not None else None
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
    _summary(args, rows, cols, low, high)
    _warn_if_empty(args, high)
    if args.overlay or args.show:
        shown = kalvexon.from_array(result)
    if args.overlay:
        # The image in grey under the edges, as the native road shows it.
        grey = read if isinstance(read, _native.ImagePixels) else _native.read_image(os.fsencode(args.image))
        try:
            _native.write_overlay(grey, shown, 0 if args.pad else args.margin, os.fsencode(args.overlay))
        except (OSError, ValueError, RuntimeError) as err:
            raise UserError(batch.write_error_text(err)) from None
        _say(f"{PROG}: overlay written to {args.overlay}")
    if args.contours:
        _write_contours(args, pixels, rows, cols, low, high, mask)
    if args.show:
        wait = "until a key is pressed in it" if args.delay == 0 else f"for {args.delay} ms or until a key"
        _say(f"{PROG}: showing the edges in a window {wait}")
        _show(kalvexon, shown, args)
    return 0


def run_stream(args: argparse.Namespace) -> int:
    """One image too large for memory, or a Zarr array, chunk by chunk."""
    from kalvexon import _stream, batch

    image = args.image = args.image[0]
    for option, given in (
        ("-j", args.jobs is not None),
        ("--overwrite", args.overwrite),
        ("--stages", args.stages),
        ("--overlay", args.overlay),
        ("--contours", args.contours),
        ("--show", args.show),
        ("--colour", args.colour),
        ("--mask", args.mask),
    ):
        if given:
            raise UsageError(
                f"{option} works with an image read whole; a streamed image ({image}) gives its edges only"
            )
    if not (_stream.is_tiff(image) or _stream.is_zarr(image)):
        raise UsageError(f"{image}: a streamed image is read from TIFF (.tif, .tiff) or Zarr (.zarr)")
    if os.path.exists(args.output) and batch.same_file(args.output, image):
        raise UsageError(f"-o {args.output} is the input image itself")
    problem = _stream.check_output(args.output)
    if problem is not None:
        raise UserError(problem)
    chunk = args.chunk or _stream.DEFAULT_CHUNK
    try:
        import kalvexon.dask as kd

        pixels = _stream.open_image(image, chunk)
    except ImportError as err:
        raise UserError(f"a streamed image needs kalvexon[dask] ({err.name} is missing)") from None
    except _stream.StreamError as err:
        raise UserError(str(err)) from None
    rows, cols = (int(n) for n in pixels.shape)
    try:
        _check_road(args, rows, cols)
    except ValueError as err:
        raise UserError(f"{image}: {str(err).removeprefix('edges: ')}") from None
    _warn_of_high(args)
    _stream.return_freed_memory()
    # The second pass reads the file again: the first reading is not held
    # while the whole image's stats are summed.
    again = _stream.open_image(image, chunk, 1)
    edges, scale = kd.edges_and_scale(pixels, args.low, args.high, args.blur, sigma=args.sigma, thin=args.thin,
                                      pad=args.pad, units=args.units, again=again)  # fmt: skip
    with contextlib.ExitStack() as stack:
        client = None
        if args.scheduler is not None:
            from kalvexon import cluster

            try:
                client = stack.enter_context(cluster.connect(args.scheduler))
                cluster.preflight(client, image, os.path.dirname(os.path.abspath(args.output)))
            except cluster.ClusterError as err:
                raise SetupError(str(err)) from None
        progress = _Progress(_stream.tasks(edges), unit="task")
        try:
            _, low, high = _stream.write_edges(
                edges, args.output, chunk, extra=scale, client=client, on_task=progress.update,
                on_total=progress.recount,
            )  # fmt: skip
        except OSError as err:
            raise UserError(f"{args.output}: {batch.write_error_text(err)}") from None
        except Exception as err:
            if type(err).__name__ == "KilledWorker":
                raise UserError(f"a Dask worker died during the run ({err}); {args.output} was not written") from None
            raise
        finally:
            progress.close()
    _summary(args, rows, cols, low, high)
    return 0


def _write_contours(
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
        raise UserError(f"{args.image}: {str(err).removeprefix('contours: ')}") from None
    except MemoryError:
        raise UserError(f"{args.image}: not enough memory for its contours") from None
    points = sum(len(contour) for contour in found)
    count = f"{len(found)} contour" + ("" if len(found) == 1 else "s")
    _say(f"{PROG}: {count} ({points} points) written to {args.contours}")


def _output_problem(option: str, path: str, *, image: bool = True) -> str | None:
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
    problem = _output_problem("-o", args.output)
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
    mask = _read_mask(args) if args.mask is not None else None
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
            print(f"{PROG} tune: error: {batch.write_error_text(RuntimeError(error))}", file=sys.stderr, flush=True)
            return
        _say(command(low, high, blur, thin, mask))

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
            _say(command(*shown[0]))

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
        # The road's own words for a mask of another size are the edges'.
        message = str(err).removeprefix("tune: ").removeprefix("edges: ")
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


def run_batch(args: argparse.Namespace) -> int:
    """Every image the arguments name, each to its own file under --out-dir."""
    from kalvexon import batch

    for option, given in (
        ("--stages", args.stages),
        ("--show", args.show),
        ("--delay", args.delay is not None),
        ("--overlay", args.overlay),
        ("--colour", args.colour),
        ("--mask", args.mask),
    ):
        if given:
            raise UsageError(f"{option} works with a single IMAGE and -o, not with --out-dir")
    if args.scheduler is not None and args.jobs is not None:
        raise UsageError("-j sets the threads of a run on this machine; a --scheduler's workers have their own")
    scheduler = args.scheduler
    if scheduler is None and args.jobs is None:
        scheduler = os.environ.get("DASK_SCHEDULER_ADDRESS") or None

    settings = batch.Settings(
        args.low,
        args.high,
        args.blur,
        args.overwrite,
        sigma=args.sigma,
        thin=args.thin,
        pad=args.pad,
        units=args.units,
        contours=args.contour_format,
        one_bit=args.depth == 1,
    )
    try:
        plan = batch.plan_out_dir(args.image, args.out_dir, settings)
    except batch.PlanError as err:
        raise UsageError(str(err)) from None
    except ValueError as err:
        raise UserError(str(err)) from None
    # No cluster for a run with nothing left to do.
    with _out_dir_and_cluster(args.out_dir, scheduler if plan.jobs else None, plan) as client:
        # Marked before the first output is written; a run that writes
        # nothing leaves the directory as it was.
        if plan.manifest is not None and plan.jobs:
            assert plan.settings is not None
            try:
                batch.write_manifest(args.out_dir, plan.settings, older_are_stale=plan.manifest)
            except OSError as err:
                raise UserError(f"cannot write in the directory {args.out_dir} ({err.strerror or err})") from None
        return _run_plan(args, plan, client)


def _make_dirs(path: str) -> list[str]:
    """Make the directory ``path`` with its missing parents; the ones made,
    deepest first."""
    made = []
    head = os.path.abspath(path)
    while not os.path.isdir(head) and os.path.dirname(head) != head:
        made.append(head)
        head = os.path.dirname(head)
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as err:
        raise UserError(f"cannot make the directory {path} ({err.strerror or err})") from None
    return made


@contextlib.contextmanager
def _out_dir_and_cluster(out_dir: str, scheduler: str | None, plan: batch.Plan) -> Iterator[Client | None]:
    """The output directory made, and a Client on the cluster of
    ``scheduler`` (None: the run is on this machine's threads) whose worker
    sees the first input and can write in the output directory; a cluster
    that cannot is a SetupError, and leaves no directory made for it."""
    if scheduler is None:
        _make_dirs(out_dir)
        yield None
        return
    from kalvexon import cluster

    with contextlib.ExitStack() as stack:
        try:
            client = stack.enter_context(cluster.connect(scheduler))
        except cluster.ClusterError as err:
            raise SetupError(str(err)) from None
        made = _make_dirs(out_dir)
        try:
            cluster.preflight(client, plan.jobs[0][0], out_dir)
        except BaseException as err:  # a failed check, or ctrl-C while it waits for a worker
            for directory in made:
                with contextlib.suppress(OSError):
                    os.rmdir(directory)
            if isinstance(err, cluster.ClusterError):
                raise SetupError(str(err)) from None
            raise
        yield client


def _run_plan(args: argparse.Namespace, plan: batch.Plan, client: Client | None) -> int:
    """The jobs of ``plan``, on the cluster of ``client`` or on this
    machine's threads, their records reported and counted."""
    from kalvexon import batch

    assert plan.settings is not None
    settings = plan.settings
    _warn_of_high(args)
    tally = batch.Tally()
    progress = _Progress(len(plan.jobs) + len(plan.failed))

    def on_record(record: batch.Record) -> None:
        record = tally.add(record)
        progress.update()
        if record["status"] == "failed":
            progress.write(f"{PROG} edges: error: {record['src']}: {record['reason']}")

    for note in plan.notes:
        progress.write(f"{PROG} edges: {note}")
    for record in plan.failed:
        on_record(record)
    for record in plan.skipped:
        tally.add(record, planned=False)

    t0 = time.perf_counter()
    try:
        if client is not None:
            from kalvexon import cluster

            cluster.run_on_client(client, plan.jobs, settings, on_record)
        else:
            batch.run_threaded(plan.jobs, settings, args.jobs or batch.default_workers(), on_record)
    except KeyboardInterrupt:
        progress.close()
        # Counted on the disk: the images being worked on were finished
        # after the records stopped coming, and a cluster's may be too.
        print(
            f"{PROG}: interrupted after {batch.written(plan)} done, {tally.skipped} skipped, "
            f"{len(tally.failed)} failed of {plan.total} input(s)",
            file=sys.stderr,
        )
        return EXIT_INTERRUPTED
    finally:
        progress.close()
    seconds = time.perf_counter() - t0

    listed = None
    try:
        listed = batch.write_failures(args.out_dir, tally.failed)
    except OSError as err:
        print(f"{PROG} edges: error: cannot write the list of failures ({err})", file=sys.stderr)
    rate = f", {tally.done / seconds:.1f} images/s" if tally.done and seconds > 0 else ""
    _say(
        f"{PROG}: {plan.total} input(s): {tally.done} done, {tally.skipped} skipped, "
        f"{len(tally.failed)} failed in {seconds:.2f} s{rate}; "
        f"{'edges and contours' if args.contour_format else 'edges'} in {args.out_dir}"
        + (f"; failures listed in {listed}" if listed else "")
    )
    return EXIT_FAILED if tally.failed else 0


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


def _progress_bar(total: int, stream: TextIO, unit: str = "image") -> Any:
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


class _Progress:
    """A tqdm bar on standard error when that is a terminal (done/total, rate,
    time left), and the lines about failed inputs, which go above the bar.
    tqdm is only imported for a terminal: it costs a tenth of a second.

    While the bar is shown, whatever else is written to standard error comes
    out above it as whole lines, never in the middle of it: Python's writes
    (sys.stderr) line by line as they are, and what the C libraries print on
    file descriptor 2 (libpng's and libjpeg's warnings, through OpenCV's
    readers) as warning lines of the run, read from a pipe that stands in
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
            self.bar = _progress_bar(total, self._stream, unit)
            return
        sys.stderr.flush()
        # The terminal under a descriptor of its own: fd 2 is the pipe's
        # while the bar is shown.
        self._stream = open(os.dup(2), "w", encoding=sys.stderr.encoding, errors=sys.stderr.errors, buffering=1)
        self.bar = _progress_bar(total, self._stream, unit)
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


def _drop_stdout() -> None:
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


def _say(line: str) -> None:
    """A line on standard output, written at once; a closed pipe is no error."""
    if sys.stdout is None:
        return
    try:
        print(line, flush=True)
    except BrokenPipeError:
        _drop_stdout()


def _flush_stdout() -> None:
    if sys.stdout is None:
        return
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        _drop_stdout()


def _warn_of_high(args: argparse.Namespace) -> None:
    """A line on standard error for a --high at or above 255, once a request
    is accepted."""
    if args.high is None or args.units != "relative":
        return
    from kalvexon import _high_problem

    problem = _high_problem("--high", args.high)
    if problem is not None:
        _flush_stdout()
        print(f"{PROG} edges: warning: {problem}", file=sys.stderr, flush=True)


def _summary(args: argparse.Namespace, rows: int, cols: int, low: float, high: float) -> None:
    trim = 0 if args.pad else 2 * args.margin
    if args.low is None:
        thresholds = f"automatic low {low:g}, high {high:g}"
    else:
        thresholds = f"low {args.low:g}, high {args.high:g}"
    if args.units != "relative":
        thresholds += f", {args.units} units"
    blur = f"sigma {args.sigma:g}" if args.sigma is not None else f"blur {args.blur}"
    extras = "".join(f", {word}" for word, on in (("thin", args.thin), ("padded", args.pad)) if on)
    _say(
        f"{PROG}: edges of {args.image} ({cols} x {rows}) written to {args.output} "
        f"({cols - trim} x {rows - trim}, {thresholds}, {blur}{extras})"
    )


def _write(kalvexon: ModuleType, tensor: Tensor, path: str) -> None:
    from kalvexon import batch

    try:
        kalvexon.imwrite(tensor, os.fsencode(path))
    except (OSError, ValueError, RuntimeError) as err:
        raise UserError(batch.write_error_text(err)) from None


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of ``python -m kalvexon`` and the ``kalvexon`` script.

    Parameters
    ----------
    argv : sequence of str, optional
        Arguments without the program name; ``sys.argv[1:]`` when omitted.

    Returns
    -------
    int
        The exit status: 0 on success, 1 on a failure, 2 for bad arguments
        or a cluster that cannot do the run, 130 when interrupted.
    """
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        run: Callable[[argparse.Namespace], int] = args.run
        return run(args)
    except UsageError as err:
        _flush_stdout()
        args.parser.error(str(err))  # exits with status 2
        raise
    except UserError as err:
        _flush_stdout()
        print(f"{PROG} {args.command}: error: {err}", file=sys.stderr)
        return err.status
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
