"""The batch command on a Dask cluster: how the files are cut into tasks, and
what the user sees when one task fails for good."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import kalvexon
from kalvexon import batch, cluster

distributed = pytest.importorskip("distributed", reason="needs the dask extra, kalvexon[dask]")


class FailPartition(distributed.WorkerPlugin):
    """Makes the task of every partition that holds the input ``name`` raise
    on its worker, as a fault in the task itself would."""

    def __init__(self, name: str):
        self.name = name

    def setup(self, worker):
        # Tasks name their function by reference: replacing it in the
        # worker's module is what the worker runs.
        real = batch.process_partition

        def process_partition(jobs, settings):
            if any(os.path.basename(src) == self.name for src, _ in jobs):
                raise OSError(f"the partition of {self.name} breaks")
            return real(jobs, settings)

        batch.process_partition = process_partition


@pytest.fixture
def workers():
    """Two worker processes of one thread each."""
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
    ) as c:
        yield c


def test_a_failed_partition_fails_exactly_its_files(workers, tmp_path):
    folder, out = tmp_path / "in", tmp_path / "out"
    folder.mkdir()
    # Eleven: the last partition is a short one.
    names = [f"{letter}.png" for letter in "abcdefghijk"]
    rng = np.random.default_rng(5)
    for name in names:
        kalvexon.imwrite(kalvexon.from_array(rng.integers(0, 256, (24, 24), dtype=np.uint8)), str(folder / name))
    # The jobs go in name order, cut into consecutive partitions of `size`.
    size = cluster.partition_size(len(names), 2)
    assert 1 < size < len(names) // 2, "several partitions of several files"
    first = names.index("c.png") // size * size
    broken = names[first : first + size]

    with distributed.Client(workers) as client:
        client.register_plugin(FailPartition("c.png"))
        done = subprocess.run(
            [sys.executable, "-m", "kalvexon", "edges", str(folder), "--out-dir", str(out)],
            env=dict(os.environ, DASK_SCHEDULER_ADDRESS=workers.scheduler_address),
            capture_output=True,
            text=True,
            timeout=300,
        )

    assert done.returncode == 1, done.stderr
    assert re.search(
        rf"{len(names)} input\(s\): {len(names) - size} done, 0 skipped, {size} failed .*"
        rf"; failures listed in {re.escape(str(out / batch.FAILURES_NAME))}$",
        done.stdout.strip(),
    ), done.stdout
    reason = "the cluster failed the task: OSError: the partition of c.png breaks"
    errors = [line for line in done.stderr.splitlines() if line.startswith("kalvexon")]
    assert sorted(errors) == [f"kalvexon edges: error: {folder / name}: {reason}" for name in broken]
    listed = [json.loads(line) for line in (out / batch.FAILURES_NAME).read_text().splitlines()]
    assert [(r["src"], r["status"], r["reason"]) for r in listed] == [
        (str(folder / name), "failed", reason) for name in broken
    ]
    written = sorted(p.name for p in out.iterdir())
    assert written == sorted([batch.FAILURES_NAME, batch.MANIFEST_NAME] + [n for n in names if n not in broken])
