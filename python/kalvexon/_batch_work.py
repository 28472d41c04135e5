"""The work of a run: one file processed into its outputs, never raising for
a bad input (it returns a record saying what became of it), and the jobs run
on threads of this process with their records counted. A cluster's task,
:func:`kalvexon.batch.process_partition`, runs :func:`process_file` over
its partition.
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

from kalvexon._batch_jobs import Job, Record, Settings, Status, make_record, road_of
from kalvexon._error_text import read_error_text, road_failure
from kalvexon._mask_files import MaskChanged
from kalvexon._out_dir import contours_name, modified_time, up_to_date


def process_file(src: str, dst: str, settings: Settings, *, threads: int | None = None) -> Record:
    """Find the edges of the image ``src`` and write them to ``dst``, and
    with ``settings.contours`` its contours beside it (:func:`contours_name`).

    Never raises for a bad input, a bad output or a failed write: the record
    says what happened. The output's directory is made when missing. An
    output is complete or absent: the writers never leave part of a file
    under the output's name. Without ``settings.overwrite`` an output that
    is up to date (:func:`up_to_date`) is kept, and the input is skipped
    when every output is.

    Parameters
    ----------
    src, dst : str
        Paths of the image to read and of the edge image to write.
    settings : Settings
        Thresholds, blur and suppression, whether the edges are padded, and
        whether an existing ``dst`` is replaced.
    threads : int or None, optional
        Most threads the road may use for this image, at least 1; None (the
        default) uses every core.

    Returns
    -------
    Record
        ``{"src", "dst", "status", "reason", "seconds"}``: status "done",
        "skipped" (``dst`` exists and ``settings.overwrite`` is False) or
        "failed" with the reason in words.
    """
    t0 = time.perf_counter()

    def finish(status: Status, reason: str | None = None) -> Record:
        return make_record(src, dst, status, reason, time.perf_counter() - t0)

    outline = contours_name(dst, settings.contours) if settings.contours else None
    made = modified_time(src)
    edges_wanted = settings.overwrite or not up_to_date(dst, made, settings.stale_before)
    outline_wanted = outline is not None and (
        settings.overwrite or not up_to_date(outline, made, settings.stale_before)
    )
    if not edges_wanted and not outline_wanted:
        return finish("skipped")
    parent = os.path.dirname(dst)
    if parent:
        try:
            os.makedirs(parent, exist_ok=True)
        except OSError as err:
            return finish("failed", f"cannot make the directory {parent} ({err.strerror or err})")
    written = [dst] + ([outline] if outline_wanted and outline is not None else [])
    mask = None
    if settings.mask is not None:
        try:
            mask = _mask_of(settings)
        except OSError as err:
            return finish("failed", f"--mask {settings.mask}: {read_error_text(err)}")
        except MaskChanged as err:
            return finish("failed", str(err))
    try:
        _edges_of_file(src, dst if edges_wanted else None, outline, settings, threads, mask)
    except (OSError, ValueError, RuntimeError, MemoryError) as err:
        kind, words = road_failure(err, written)
        if kind == "refused" and words.startswith("the mask "):
            words = f"--mask {settings.mask}: {words}"
        return finish("failed", "not enough memory for this image" if kind == "memory" else words)
    return finish("done")


def _mask_of(settings: Settings) -> memoryview[bool]:
    """The run's mask, read once a process, with the digest it began with."""
    from kalvexon._mask_files import mask_digest, mask_of_run

    assert settings.mask is not None
    return mask_of_run(settings.mask, settings.mask_sha256 or mask_digest(settings.mask))


def _edges_of_file(
    src: str,
    dst: str | None,
    outline: str | None,
    settings: Settings,
    threads: int | None,
    mask: memoryview[bool] | None,
) -> None:
    """The edges of ``src`` to ``dst`` (None: leave the edge map as it is)
    through the native single-image road, in colour and through ``mask``
    as the settings say, and with ``outline`` its contours there, from one
    read of the image and with the thresholds the road used."""
    from kalvexon import _native
    from kalvexon._contour_files import write_contours

    road = road_of(settings, threads)
    road["mask"] = mask
    if outline is None:
        assert dst is not None
        _native.edges_file(os.fsencode(src), os.fsencode(dst), road, one_bit=settings.one_bit)
        return
    pixels = _native.read_image(os.fsencode(src), colour=settings.colour is not None)
    if dst is not None:
        _, _, low, high, _ = _native.edges_image(pixels, os.fsencode(dst), road, one_bit=settings.one_bit)
    elif settings.low is None or settings.high is None:
        low, high = _native.thresholds(pixels, road)
    else:
        low, high = settings.low, settings.high
    found = _native.contours(pixels, dict(road, low=low, high=high))
    rows, cols = (memoryview(pixels).shape or (0, 0))[:2]  # a colour image's channels last
    write_contours(found, outline, cols, rows, thresholds=(low, high), units=settings.units)


@dataclass
class Tally:
    """The records of a run as they arrive: counts, and the failures.

    A job goes to a worker only when its output was not up to date at
    planning, so
    a "skipped" record from a worker means an earlier attempt of this run
    wrote it (a Dask worker that was lost after its task finished): that
    input is counted as done.
    """

    done: int = 0
    skipped: int = 0
    failed: list[Record] = field(default_factory=list)

    def add(self, record: Record, *, planned: bool = True) -> Record:
        if record["status"] == "skipped" and planned:
            record = {**record, "status": "done", "reason": "written by an earlier attempt"}
        if record["status"] == "done":
            self.done += 1
        elif record["status"] == "skipped":
            self.skipped += 1
        else:
            self.failed.append(record)
        return record

    @property
    def count(self) -> int:
        return self.done + self.skipped + len(self.failed)


def default_workers() -> int:
    """Every core this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def run_threaded(jobs: Sequence[Job], settings: Settings, workers: int, on_record: Callable[[Record], object]) -> None:
    """Process the jobs on ``workers`` threads of this process.

    Each image keeps to one thread of the road when there are several
    workers (so that ``workers`` images fill as many cores), and uses every
    core with one. At most two jobs per worker are queued at any time, so a
    huge run holds no more futures than that. ``on_record`` is called in the
    calling thread for each record as it arrives.

    On KeyboardInterrupt (or any exception from ``on_record``) no further job
    starts; the images being worked on are finished, so that no output is
    left half made, and the exception propagates.
    """
    if not jobs:
        return
    import concurrent.futures  # a run with nothing to do goes without

    threads = 1 if workers > 1 else None
    todo = iter(jobs)
    with concurrent.futures.ThreadPoolExecutor(workers, thread_name_prefix="kalvexon") as pool:
        pending: set[concurrent.futures.Future[Record]] = set()

        def fill() -> None:
            while len(pending) < 2 * workers:
                job = next(todo, None)
                if job is None:
                    return
                pending.add(pool.submit(process_file, job[0], job[1], settings, threads=threads))

        try:
            fill()
            while pending:
                finished, still = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
                pending.clear()
                pending.update(still)
                fill()
                for future in finished:
                    on_record(future.result())
        except BaseException:
            for future in pending:
                future.cancel()
            raise
