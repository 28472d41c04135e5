"""The jobs of a batch run on a Dask cluster (the ``dask`` extra).

Paths travel in partitions, chunks of consecutive jobs with one task each,
not one task per file; each worker runs
:func:`kalvexon.batch.process_partition` on its chunk, reads its inputs and
writes its outputs itself, with the same writes as a run on one machine, and
sends back only the small records. The paths must therefore mean the same
files on the workers as here (one machine, or a shared file system mounted
alike): they are sent absolute, since a worker's working directory is its
own, and :func:`preflight` has a worker look at the first input and the
output directory before the run.

A worker that is lost costs nothing but time: the scheduler gives its tasks
to another worker, and an output the lost worker had finished is found there
and reported as done (see :class:`kalvexon.batch.Tally`).
"""

from __future__ import annotations

import contextlib
import itertools
import logging
import math
import os
import socket
import tempfile
from collections.abc import Callable, Iterator, Sequence
from typing import TYPE_CHECKING

from kalvexon.batch import Job, Record, Settings, default_workers, make_record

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
# Where a local cluster's HTTP servers listen.
LOOPBACK_ANY_PORT = "127.0.0.1:0"
# Seconds the first look at a scheduler's TCP address may take. A refused
# connection answers at once; a slow or filtered address is left to the
# Client and its own timeout (distributed.comm.timeouts.connect).
PROBE_SECONDS = 2.0
# Seconds an interrupted run waits for the tasks already on the workers to
# stop, each within the image it is on, before it counts what is on the disk.
SETTLE_SECONDS = 60.0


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
    (quiet; its HTTP servers, which distributed starts even without a
    dashboard, listen on the loopback interface at ports of the system's
    choosing, not on every interface at 8787, which another program may
    hold): the road runs without the interpreter lock, so threads use every
    core, and the cluster starts in about a second where worker processes
    took two and a half (each imports distributed anew).
    A TCP address that refuses the connection fails at once; any other
    failure to connect is the Client's, after its connect timeout.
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
                        dashboard_address=LOOPBACK_ANY_PORT,
                        worker_dashboard_address=LOOPBACK_ANY_PORT,
                        silence_logs=logging.ERROR,
                    )
                )
                client = stack.enter_context(Client(cluster))
            else:
                _probe(address)
                client = stack.enter_context(Client(address))
        except (OSError, TimeoutError, ValueError) as err:
            where = "a local cluster" if address == LOCAL else f"the Dask scheduler at {address}"
            raise ClusterError(f"cannot reach {where}: {err}") from None
        yield client


def _probe(address: str) -> None:
    """Raise ClusterError at once when a TCP scheduler address (``tcp://``,
    ``tls://`` or a bare ``host:port``) refuses the connection, instead of
    the Client's retrying until its timeout."""
    from distributed.comm.addressing import parse_address, parse_host_port

    try:
        scheme, location = parse_address(address, strict=False)
        if scheme not in ("tcp", "tls"):
            return
        host, port = parse_host_port(location)
    except ValueError:
        return  # the Client says what is wrong with it
    try:
        with socket.create_connection((host, int(port)), timeout=PROBE_SECONDS):
            pass
    except ConnectionRefusedError:
        raise ClusterError(
            f"cannot reach the Dask scheduler at {address}: connection refused (is a scheduler running there?)"
        ) from None
    except OSError:
        return  # slow, filtered or not resolved here: the Client decides


def check_paths(src: str, out_dir: str) -> str | None:
    """Run on a worker: what of ``src`` (to read) and ``out_dir`` (to write
    in) it cannot see or write, in words; None when it can do both.

    The check writes a temporary file in ``out_dir`` and removes it; it
    makes no directory, so a worker that sees other files than the client
    is left as it was.
    """
    try:
        os.stat(src)
    except OSError as err:
        return f"cannot see the input {src} ({err.strerror or err})"
    try:
        fd, probe = tempfile.mkstemp(prefix=".kalvexon-check-", dir=out_dir)
        os.close(fd)
        os.remove(probe)
    except OSError as err:
        return f"cannot write in the output directory {out_dir} ({err.strerror or err})"
    return None


def preflight(client: Client, src: str, out_dir: str) -> None:
    """Have one worker of ``client``'s cluster check that it sees the input
    ``src`` and can write in ``out_dir`` (which exists here), as the run
    needs; raise ClusterError naming what it cannot, else return."""
    future = client.submit(check_paths, os.path.abspath(src), os.path.abspath(out_dir), pure=False)
    try:
        problem = future.result()
    except Exception as err:
        raise ClusterError(f"a worker failed to check the paths: {type(err).__name__}: {err}") from None
    if problem:
        raise ClusterError(
            f"a Dask worker {problem}: the workers need the same files at the same paths as this machine "
            "(run them here, or on a shared file system mounted alike)"
        )


def _threads(client: Client) -> int:
    workers = client.scheduler_info().get("workers", {})
    return sum(w.get("nthreads", 1) for w in workers.values()) or 1


def partitions(jobs: Sequence[Job], size: int) -> Iterator[Sequence[Job]]:
    """The jobs in order, cut into chunks of ``size`` (the last one shorter)."""
    for first in range(0, len(jobs), size):
        yield jobs[first : first + size]


def _partition(jobs: Sequence[Job], settings: Settings, stop_name: str) -> list[Record]:
    """A worker's task: :func:`kalvexon.batch.process_partition`, stopping
    before the next image once the run's event ``stop_name`` is set."""
    from distributed import Event

    from kalvexon import batch

    stop = Event(stop_name)
    # Looked up in its module when the task runs, as a task naming it would.
    return batch.process_partition(jobs, settings, stop=stop.is_set)


def run_on_client(
    client: Client, jobs: Sequence[Job], settings: Settings, on_record: Callable[[Record], object], *, size: int = 0
) -> None:
    """Process the jobs on the cluster of ``client``, ``size`` files a task
    (0: :func:`partition_size`'s).

    The workers get the paths made absolute here, whatever their own
    working directory; ``on_record`` is called here for each record, as each
    partition finishes, with the paths as ``jobs`` gives them. A partition
    whose task fails for good (it raised, or its workers kept dying) gives a
    failed record for each of its files. On
    KeyboardInterrupt (or an exception from ``on_record``) the partitions not
    yet started start no image, those running stop after the image each is
    on, and once all have (or ``SETTLE_SECONDS`` have passed) the rest are
    cancelled and the exception propagates: what is on the disk then stays.
    """
    import uuid

    from distributed import Event, as_completed, wait

    if not jobs:
        return
    threads = _threads(client)
    size = size or partition_size(len(jobs), threads)
    in_flight = max(LEAST_WINDOW, WINDOW_PER_THREAD * threads)
    chunks = partitions(jobs, size)
    parts: dict[Future[list[Record]], Sequence[Job]] = {}
    # Set when the run is interrupted; every task asks it between images.
    stop = Event(f"kalvexon-stop-{uuid.uuid4().hex}", client=client)

    def submit() -> list[Future[list[Record]]]:
        """The futures of the next window of partitions, one each."""
        futures = []
        for chunk in itertools.islice(chunks, in_flight):
            # Not pure: each chunk is work to do, even one of equal jobs
            # (a rerun in the same client) whose result the cluster holds.
            absolute = [(os.path.abspath(src), os.path.abspath(dst)) for src, dst in chunk]
            future = client.submit(_partition, absolute, settings, stop.name, pure=False)
            parts[future] = chunk
            futures.append(future)
        return futures

    pending = as_completed(submit())
    try:
        for future in pending:
            if future.status == "finished":
                records: list[Record] = future.result()
                for record, (src, dst) in zip(records, parts[future], strict=True):
                    record["src"], record["dst"] = src, dst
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
        # Not cancelled at once: a cancelled task that runs goes on, and
        # writes, unseen. Every task stops before its next image once the
        # event is set, so waiting for them takes about one image.
        stop.set()
        with contextlib.suppress(Exception):
            wait(list(parts), timeout=SETTLE_SECONDS)
        client.cancel(list(parts))
        raise
