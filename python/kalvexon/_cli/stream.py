"""``kalvexon edges IMAGE -o OUT`` for an image streamed in chunks: a Zarr array or a large TIFF."""

from __future__ import annotations

import argparse
import contextlib
import os

from kalvexon._cli.errors import SetupError, UsageError, UserError
from kalvexon._cli.output import summary, warn_of_high
from kalvexon._cli.parser import check_road
from kalvexon._cli.terminal import Progress
from kalvexon._error_text import reason_of


def run_stream(args: argparse.Namespace) -> int:
    """One image too large for memory, or a Zarr array, chunk by chunk."""
    from kalvexon import _stream, batch

    image = args.image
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

        pixels = _stream.open_image(image, chunk, colour=args.colour is not None)
    except ImportError as err:
        raise UserError(f"a streamed image needs kalvexon[dask] ({err.name} is missing)") from None
    except _stream.StreamError as err:
        raise UserError(str(err)) from None
    rows, cols = (int(n) for n in pixels.shape[:2])
    try:
        check_road(args, rows, cols)
    except ValueError as err:
        raise UserError(f"{image}: {reason_of(err)}") from None
    warn_of_high(args)
    _stream.return_freed_memory()
    # The second pass reads the file again: the first reading is not held
    # while the whole image's stats are summed.
    second_reading = _stream.open_image(image, chunk, 1, colour=args.colour is not None)
    edges, scale = kd.edges_and_scale(pixels, args.low, args.high, args.blur, sigma=args.sigma, thin=args.thin,
                                      pad=args.pad, units=args.units, colour=args.colour, border=args.border,
                                      second_reading=second_reading)  # fmt: skip
    with contextlib.ExitStack() as stack:
        client = None
        if args.scheduler is not None:
            from kalvexon import cluster

            try:
                client = stack.enter_context(cluster.connect(args.scheduler))
                cluster.preflight(client, image, os.path.dirname(os.path.abspath(args.output)))
            except cluster.ClusterError as err:
                raise SetupError(str(err)) from None
        progress = Progress(_stream.tasks(edges), unit="task")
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
    summary(args, rows, cols, low, high)
    return 0
