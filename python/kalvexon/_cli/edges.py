"""``kalvexon edges``: the checks every run makes, and the way it goes."""

from __future__ import annotations

import argparse

from kalvexon._cli.errors import UsageError
from kalvexon._cli.folders import run_batch
from kalvexon._cli.parser import OUT_DIR, SINGLE, STREAM, check_road, refuse_misplaced
from kalvexon._cli.single import run_single
from kalvexon._cli.stream import run_stream
from kalvexon._error_text import reason_of


def run_edges(args: argparse.Namespace) -> int:
    """Carry out ``kalvexon edges``; returns the exit status."""
    from kalvexon import _stream

    try:
        check_road(args)
    except ValueError as err:
        raise UsageError(reason_of(err)) from None
    args.contour_format = contour_format(args)
    if args.out_dir is not None:
        refuse_misplaced(args, OUT_DIR)
        return run_batch(args)
    if len(args.image) > 1:
        raise UsageError(f"-o takes one IMAGE, got {len(args.image)}; give --out-dir DIR for several")
    args.output = args.output if args.output is not None else "edges.png"
    if _stream.wants_stream(args.image[0], args.output, args.chunk):
        args.image = args.image[0]
        refuse_misplaced(args, STREAM)
        return run_stream(args)
    refuse_misplaced(args, SINGLE)
    return run_single(args)


def contour_format(args: argparse.Namespace) -> str | None:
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
