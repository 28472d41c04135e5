"""The argument parser of the command line, and which option goes with which way of running edges."""

from __future__ import annotations

import argparse
from collections.abc import Callable, Sequence
from typing import Any, NoReturn

from kalvexon._cli.errors import EXIT_USAGE, PROG, UsageError
from kalvexon._options import Described, choices, flags


def number(text: str) -> float:
    """An argparse type: any number; the package checks its range."""
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None


def whole(low: int, high: int) -> Callable[[str], int]:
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


def count(text: str) -> int:
    """An argparse type: any whole number; the package checks its range."""
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None


delay = whole(0, 2**31 - 1)
jobs_count = whole(1, 4096)


class Parser(argparse.ArgumentParser):
    """A parser whose usage error is one line: what is wrong, and where the
    usage is. The usage itself is nine lines that hide the one that says
    what went wrong."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (try '{self.prog} --help')\n")


def parse(parser: argparse.ArgumentParser, argv: Sequence[str] | None) -> argparse.Namespace:
    """The arguments of `argv` (``sys.argv[1:]`` when None); an argument
    no parser takes is refused by the command's own parser, whose options
    it was meant for, rather than by the program's."""
    args, extra = parser.parse_known_args(argv)
    if extra:
        getattr(args, "parser", parser).error(f"unrecognized arguments: {' '.join(extra)}")
    return args


# What the road's messages call its settings on the command line: their flags.
SETTING_NAMES = {"low": "--low", "high": "--high", "times": "--blur"}


def add_flag(parser: argparse.ArgumentParser, option: Described, limits: object) -> None:
    """The flag of one of the road's options (kalvexon._options): its type,
    choices and default are the option's, its help the flag's, with the
    ways of running it goes with, and the road's limits filled in."""
    flag = option.option.flag
    assert flag is not None
    words = flag.help.format(**{name: getattr(limits, name) for name in ("MIN_SIGMA", "MAX_SIGMA")})
    if flag.modes is not None:
        words += f" (only with {' or '.join(MODE_WORDS[m] for m in MODE_WORDS if m in flag.modes)})"
    name = "--" + option.name.replace("_", "-")
    default = option.option.default
    if option.annotation == "bool":
        parser.add_argument(name, *flag.aliases, action=argparse.BooleanOptionalAction, default=default, help=words)
        return
    given: dict[str, Any] = {"default": default, "help": words}
    allowed = choices(option.kind)
    if allowed is not None:
        given["choices"] = allowed
    elif option.annotation.startswith("float"):
        given["type"] = number
    elif option.annotation.startswith("int"):
        given["type"] = count
    if flag.metavar is not None:
        given["metavar"] = flag.metavar
    parser.add_argument(name, *flag.aliases, **given)


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of the command line."""
    from kalvexon import _native, _options  # the road's options and limits

    parser = Parser(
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
        type=jobs_count,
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
        type=count,
        metavar="N",
        help="stream the image in chunks of N x N pixels (default: 2048 for a Zarr array on either side or a TIFF "
        "larger than 2^28 pixels, which are streamed whatever the size; other images are read whole). A streamed "
        "image may be larger than memory: the same edges, written to a tiled TIFF or a Zarr array",
    )
    edges.add_argument(
        "--low", type=number, metavar="L", help="weak edge threshold, with --high (default: chosen from each image)"
    )
    edges.add_argument(
        "--high",
        type=number,
        metavar="H",
        help="strong edge threshold, at least L, with --low; below 255 (default: chosen from each image)",
    )
    edges.add_argument("--blur", type=count, metavar="N", help="passes of the 5 x 5 Gaussian blur (default: 1)")
    for option in _options.flags():
        add_flag(edges, option, _native)
    edges.add_argument(
        "--depth",
        type=int,
        choices=(1, 8),
        default=1,
        help="bits a pixel of a PNG edge image: 1, the smallest file (the default), or 8, for readers that give "
        "a one-bit PNG as booleans or 0 and 1 (Pillow, imageio, scikit-image, matplotlib) rather than 0 and 255",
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
        type=delay,
        metavar="MS",
        help="with --show: keep the window for MS milliseconds; 0 waits for a key (default: 0)",
    )
    edges.set_defaults(parser=edges)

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
    tune.set_defaults(parser=tune)
    return parser


def road_of(args: argparse.Namespace, mask: object = None) -> dict[str, object]:
    """The native road's options of the parsed arguments: the thresholds,
    the blur, each of the road's flags (kalvexon._options) and the mask
    read from its file, `mask`."""
    road: dict[str, object] = {o.name: getattr(args, o.name) for o in flags()}
    road.update(low=args.low, high=args.high, times=args.blur, threads=None, mask=mask)
    return road


def check_road(args: argparse.Namespace, rows: int | None = None, cols: int | None = None) -> None:
    """The package's checks of the road's settings (and of an image's
    extents, when given); sets ``args.blur`` to the passes the road runs
    and ``args.margin`` to the pixels it trims from each border."""
    from kalvexon import _native

    names = SETTING_NAMES | {o.name: "--" + o.name.replace("_", "-") for o in flags()}
    passes, args.margin = _native.check_settings(road_of(args), rows=rows, cols=cols, names=names)
    if args.blur is None:
        args.blur = passes


# The ways an edges run goes: one IMAGE read whole to -o OUT, one image
# streamed in chunks (a Zarr array on either side, a TIFF larger than
# memory should hold, or --chunk), and many images under --out-dir DIR;
# and how a refusal names each.
SINGLE = "single"
STREAM = "stream"
OUT_DIR = "out-dir"
MODE_WORDS = {
    SINGLE: "a single IMAGE read whole",
    STREAM: "an image streamed in chunks",
    OUT_DIR: "--out-dir DIR",
}

# Every option that goes with some of the ways only: its name, the
# attribute of the parsed arguments that holds it, and the ways it goes
# with (the road's own options say theirs in kalvexon._options). A run
# refuses the first option here that it does not go with.
MODE_OPTIONS: tuple[tuple[str, str, frozenset[str]], ...] = (
    ("--chunk", "chunk", frozenset({STREAM})),
    ("-j", "jobs", frozenset({OUT_DIR})),
    ("--overwrite", "overwrite", frozenset({OUT_DIR})),
    ("--scheduler", "scheduler", frozenset({STREAM, OUT_DIR})),
    ("--stages", "stages", frozenset({SINGLE})),
    ("--show", "show", frozenset({SINGLE})),
    ("--delay", "delay", frozenset({SINGLE})),
    ("--overlay", "overlay", frozenset({SINGLE})),
    ("--contours", "contours", frozenset({SINGLE, OUT_DIR})),
) + tuple(
    ("--" + o.name.replace("_", "-"), o.name, o.option.flag.modes)
    for o in flags()
    if o.option.flag is not None and o.option.flag.modes is not None
)


def misplaced_option(args: argparse.Namespace, mode: str) -> str | None:
    """The refusal of the first option given that does not go with
    ``mode`` (see MODE_OPTIONS), or None."""
    for option, attribute, modes in MODE_OPTIONS:
        value = getattr(args, attribute)
        if mode in modes or value is None or value is False:  # --delay 0 and --chunk 0 are given
            continue
        works = " or ".join(MODE_WORDS[m] for m in MODE_WORDS if m in modes)
        this = MODE_WORDS[mode]
        if mode == STREAM:
            this += f" as {args.image} is"
        return f"{option} works with {works}, not with {this}"
    return None


def refuse_misplaced(args: argparse.Namespace, mode: str) -> None:
    """Raises the UsageError of misplaced_option, if any."""
    problem = misplaced_option(args, mode)
    if problem is not None:
        raise UsageError(problem)
