"""``kalvexon edges INPUT... --out-dir DIR``: every image the arguments name, each to its own file."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import time
from collections.abc import Iterator
from typing import TYPE_CHECKING

from kalvexon._cli.errors import EXIT_FAILED, EXIT_INTERRUPTED, PROG, SetupError, UsageError, UserError
from kalvexon._cli.output import say, warn_of_high
from kalvexon._cli.terminal import Progress

if TYPE_CHECKING:
    from distributed import Client

    from kalvexon import batch


def run_batch(args: argparse.Namespace) -> int:
    """Every image the arguments name, each to its own file under --out-dir."""
    from kalvexon import batch

    if args.scheduler is not None and args.jobs is not None:
        raise UsageError("-j sets the threads of a run on this machine; a --scheduler's workers have their own")
    scheduler = args.scheduler
    if scheduler is None and args.jobs is None:
        scheduler = os.environ.get("DASK_SCHEDULER_ADDRESS") or None

    mask, mask_sha256 = _mask_of(args)
    settings = batch.Settings(
        args.low,
        args.high,
        args.blur,
        args.overwrite,
        sigma=args.sigma,
        thin=args.thin,
        pad=args.pad,
        units=args.units,
        border=args.border,
        contours=args.contour_format,
        one_bit=args.depth == 1,
        colour=args.colour,
        mask=mask,
        mask_sha256=mask_sha256,
    )
    try:
        plan = batch.plan_out_dir(args.image, args.out_dir, settings)
    except batch.PlanError as err:
        raise UsageError(str(err)) from None
    except ValueError as err:
        raise UserError(str(err)) from None
    # Only a mask under the output directory can be an output.
    if mask is not None and os.path.realpath(mask).startswith(os.path.join(os.path.realpath(args.out_dir), "")):
        for src, dst in plan.jobs:
            if batch.same_file(dst, mask):
                raise UsageError(f"--mask {args.mask} is where the edges of {src} go")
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


def _mask_of(args: argparse.Namespace) -> tuple[str | None, str | None]:
    """The --mask of a run: its absolute path, which every worker reads, and
    the digest of its bytes, which the manifest records; a mask that cannot
    be read ends the run before any image is."""
    if args.mask is None:
        return None, None
    from kalvexon import batch
    from kalvexon._mask_files import mask_digest, read_mask

    path = os.path.abspath(args.mask)
    try:
        read_mask(path)
        return path, mask_digest(path)
    except OSError as err:
        raise UserError(f"--mask {args.mask}: {batch.read_error_text(err)}") from None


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
    warn_of_high(args)
    tally = batch.Tally()
    progress = Progress(len(plan.jobs) + len(plan.failed))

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
    say(
        f"{PROG}: {plan.total} input(s): {tally.done} done, {tally.skipped} skipped, "
        f"{len(tally.failed)} failed in {seconds:.2f} s{rate}; "
        f"{'edges and contours' if args.contour_format else 'edges'} in {args.out_dir}"
        + (f"; failures listed in {listed}" if listed else "")
    )
    return EXIT_FAILED if tally.failed else 0
