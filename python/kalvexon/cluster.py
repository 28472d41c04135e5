"""The jobs of a batch run on a Dask cluster (the ``dask`` extra).

Paths travel in partitions, chunks of consecutive jobs with one task each,
not one task per file; each worker runs
:func:`kalvexon.batch.process_partition` on its chunk, reads its inputs and
writes its outputs itself, with the same writes as a run on one machine, and
sends back only the small records. The paths must therefore mean the same
files on the workers as here (one machine, or a shared file system mounted
alike).

A worker that is lost costs nothing but time: the scheduler gives its tasks
to another worker, and an output the lost worker had finished is found there
and reported as done (see :class:`kalvexon.batch.Tally`).
"""

from __future__ import annotations

import contextlib
import itertools
import logging
import math
from collections.abc import Callable, Iterator, Sequence
from typing import TYPE_CHECKING

from kalvexon.batch import Job, Record, Settings, default_workers, make_record, process_partition

if TYPE_CHECKING:
    from distributed import Client, Future

LOCAL = "local"

# Files per task at most: 10^3 images of a few megapixels are minutes of one
# core, long enough to hide the scheduler's few milliseconds per task, short
# enough that a lost worker costs little.
MOST_PER_PARTITION = 1000
# Partitions per worker thread, for the partition size.
PARTITIONS_PER_THREAD = 4
# Partitions sent to the scheduler at once, at least, and per worker thread:
# enough to keep every thread fed while records come back and to spread the
# cost of building a graph, few enough that a huge run never holds more than
# a window of its graph in the scheduler.
LEAST_WINDOW = 64
WINDOW_PER_THREAD = 8


class ClusterError(Exception):
    """The cluster could not be started or reached."""


def partition_size(jobs: int, threads: int) -> int:
    """Files per partition: about four partitions per worker thread, so that
    the work spreads evenly and progress moves, at most MOST_PER_PARTITION."""
    return max(1, min(MOST_PER_PARTITION, math.ceil(jobs / (PARTITIONS_PER_THREAD * max(1, threads)))))


@contextlib.contextmanager
def connect(address: str) -> Iterator[Client]:
    """A distributed Client: on a LocalCluster of this machine for
    ``"local"``, else on the scheduler at ``address``.

    The local cluster is one worker in this process with a thread per core
    (no dashboard, quiet): the road runs without the interpreter lock, so
    threads use every core, and the cluster starts in about a second where
    worker processes took two and a half (each imports distributed anew).
    """
    try:
        from distributed import Client, LocalCluster
    except ImportError as err:
        raise ClusterError(f"--scheduler needs the dask extra: pip install 'kalvexon[dask]' ({err})") from None
    with contextlib.ExitStack() as stack:
        try:
            if address == LOCAL:
                cluster = stack.enter_context(
                    LocalCluster(
                        n_workers=1,
                        threads_per_worker=default_workers(),
                        processes=False,
                        dashboard_address=None,
                        silence_logs=logging.ERROR,
                    )
                )
                client = stack.enter_context(Client(cluster))
            else:
                client = stack.enter_context(Client(address))
        except (OSError, TimeoutError, ValueError) as err:
            where = "a local cluster" if address == LOCAL else f"the Dask scheduler at {address}"
            raise ClusterError(f"cannot reach {where}: {err}") from None
        yield client


def _threads(client: Client) -> int:
    workers = client.scheduler_info().get("workers", {})
    return sum(w.get("nthreads", 1) for w in workers.values()) or 1


def partitions(jobs: Sequence[Job], size: int) -> Iterator[Sequence[Job]]:
    """The jobs in order, cut into chunks of ``size`` (the last one shorter)."""
    for first in range(0, len(jobs), size):
        yield jobs[first : first + size]


def run_on_client(
    client: Client, jobs: Sequence[Job], settings: Settings, on_record: Callable[[Record], object], *, size: int = 0
) -> None:
    """Process the jobs on the cluster of ``client``, ``size`` files a task
    (0: :func:`partition_size`'s).

    ``on_record`` is called here for each record, as each partition
    finishes. A partition whose task fails for good (it raised, or its
    workers kept dying) gives a failed record for each of its files. On
    KeyboardInterrupt (or an exception from ``on_record``) the partitions not
    yet finished are cancelled and the exception propagates.
    """
    from distributed import as_completed

    if not jobs:
        return
    threads = _threads(client)
    size = size or partition_size(len(jobs), threads)
    in_flight = max(LEAST_WINDOW, WINDOW_PER_THREAD * threads)
    chunks = partitions(jobs, size)
    parts: dict[Future[list[Record]], Sequence[Job]] = {}

    def submit() -> list[Future[list[Record]]]:
        """The futures of the next window of partitions, one each."""
        futures = []
        for chunk in itertools.islice(chunks, in_flight):
            # Not pure: each chunk is work to do, even one of equal jobs
            # (a rerun in the same client) whose result the cluster holds.
            future = client.submit(process_partition, chunk, settings, pure=False)
            parts[future] = chunk
            futures.append(future)
        return futures

    pending = as_completed(submit())
    try:
        for future in pending:
            if future.status == "finished":
                records = future.result()
            else:
                try:
                    future.result()
                    reason = f"the cluster lost the task ({future.status})"
                except KeyboardInterrupt, SystemExit:
                    raise
                except BaseException as err:  # cancelled futures raise a BaseException
                    reason = f"the cluster failed the task: {type(err).__name__}: {err}"
                records = [make_record(src, dst, "failed", reason) for src, dst in parts[future]]
            del parts[future]
            if len(parts) <= in_flight // 2:
                pending.update(submit())
            for record in records:
                on_record(record)
    except BaseException:
        client.cancel(list(parts))
        raise
