"""Many images in one run: the plan, the work on one file, and the threaded run.

The command line ``kalvexon edges INPUT... --out-dir DIR`` is built from the
pieces here, and so are the tasks of a Dask cluster (``kalvexon.cluster``):
workers import :func:`process_partition` from this module, so it never needs
the command line, a terminal or anything beyond the package's native module.

A plan turns the arguments into jobs, pairs of an input path and an output
path, and refuses what cannot be meant before any image is touched: an output
that is also an input, two inputs with one output, an output directory that
is a file. :func:`process_file` then never raises for a bad input; it returns
a record saying what became of it, and the outputs are written the way the
native writer writes every file (complete or not at all).

The pieces are in modules of one concern each: ``_batch_jobs`` (settings,
jobs and records), ``_plan`` (the plan), ``_batch_work`` (the work on one
file and the threaded run), ``_out_dir`` (what an
output directory holds besides the edges), ``_mask_files`` (the one mask
of a run, read once a process and known by its digest) and ``_error_text``
(what went wrong, in words). This module is where they are found, and holds the task
of a cluster's workers, which name it by reference.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable

from kalvexon._batch_jobs import (
    FAILURES_NAME,
    IMAGE_EXTENSIONS,
    MANIFEST_NAME,
    Job,
    PlanError,
    Record,
    Settings,
    Status,
    is_image_name,
    make_record,
)
from kalvexon._batch_work import Tally, default_workers, process_file, run_threaded
from kalvexon._error_text import is_write_error, read_error_text, write_error_text
from kalvexon._out_dir import (
    Manifest,
    contours_name,
    is_marked,
    made_with,
    output_name,
    read_manifest,
    up_to_date,
    write_failures,
    write_manifest,
)
from kalvexon._plan import Plan, Source, check_output, expand_inputs, plan_out_dir, same_file, written
from kalvexon._replace import replace_file

__all__ = [
    "FAILURES_NAME",
    "IMAGE_EXTENSIONS",
    "Job",
    "MANIFEST_NAME",
    "Manifest",
    "Plan",
    "PlanError",
    "Record",
    "Settings",
    "Source",
    "Status",
    "Tally",
    "check_output",
    "contours_name",
    "default_workers",
    "expand_inputs",
    "is_image_name",
    "is_marked",
    "is_write_error",
    "made_with",
    "make_record",
    "output_name",
    "plan_out_dir",
    "process_file",
    "process_partition",
    "read_error_text",
    "read_manifest",
    "replace_file",
    "run_threaded",
    "same_file",
    "up_to_date",
    "write_error_text",
    "write_failures",
    "write_manifest",
    "written",
]


def process_partition(
    jobs: Iterable[Job], settings: Settings, *, stop: Callable[[], bool] | None = None
) -> list[Record]:
    """:func:`process_file` over a partition of jobs, one thread per image.

    The task of a Dask worker: the worker runs as many of these at once as it
    has threads, so each image keeps to one. ``stop``, when given, is asked
    before each image; once it says True the rest are left undone (and have
    no record), so that an interrupted run stops within one image.
    """
    records = []
    for src, dst in jobs:
        if stop is not None and stop():
            break
        records.append(process_file(src, dst, settings, threads=1))
    return records
