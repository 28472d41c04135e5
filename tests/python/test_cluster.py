"""The batch command on a Dask cluster: how the files are cut into tasks,
what the user sees when one task fails for good, how the paths reach workers
that run elsewhere, and a cluster that cannot do the run; and one image
streamed in chunks on a cluster whose worker dies."""

from __future__ import annotations

import contextlib
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import image_files
import numpy as np
import pytest
from helpers import unprivileged

import kalvexon
from kalvexon import batch, cluster

distributed = pytest.importorskip("distributed", reason="needs the dask extra, kalvexon[dask]")
import dask  # noqa: E402  (installed with distributed)


class FailPartition(distributed.WorkerPlugin):
    """Makes the task of every partition that holds the input ``name`` raise
    on its worker, as a fault in the task itself would."""

    def __init__(self, name: str):
        self.name = name

    def setup(self, worker):
        # Tasks name their function by reference: replacing it in the
        # worker's module is what the worker runs.
        real = batch.process_partition

        def process_partition(jobs, settings, **options):
            if any(os.path.basename(src) == self.name for src, _ in jobs):
                raise OSError(f"the partition of {self.name} breaks")
            return real(jobs, settings, **options)

        batch.process_partition = process_partition


@pytest.fixture
def workers():
    """Two worker processes of one thread each."""
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        dashboard_address=cluster.LOOPBACK_ANY_PORT,
        worker_dashboard_address=cluster.LOOPBACK_ANY_PORT,
        silence_logs=40,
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


def _photo(path: Path, seed: int) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    kalvexon.imwrite(kalvexon.from_array(rng.integers(0, 256, (24, 24), dtype=np.uint8)), str(path))
    return path


def _edges(*args: str, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "kalvexon", "edges", *args], capture_output=True, text=True, timeout=300, **kwargs
    )


class Remote:
    """A scheduler and a worker in processes of their own."""

    address: str
    worker_dir: Path
    # Whether a directory of mode 000 hides its files from the worker and
    # not from the client (root's worker runs without root's capabilities).
    hides: bool


@pytest.fixture(scope="module")
def remote(tmp_path_factory):
    """`dask scheduler` and one `dask worker` on 127.0.0.1, each started in a
    directory of its own, not the client's. For root, the worker runs
    without the capabilities that let root read and write any file: a
    directory of mode 000 hides from it what the client still sees, as
    another machine's mounts would."""
    base = tmp_path_factory.mktemp("remote")
    (base / "scheduler").mkdir()
    remote = Remote()
    remote.worker_dir = base / "worker"
    remote.worker_dir.mkdir()
    locked = base / "locked"
    locked.write_bytes(b"")
    locked.chmod(0)
    try:
        prefix = unprivileged(locked)
        remote.hides = True
    except pytest.skip.Exception:
        prefix, remote.hides = [], False
    info = base / "scheduler.json"
    dask = [sys.executable, "-m", "dask"]
    started = []
    try:
        with open(base / "log", "wb") as log:
            started.append(subprocess.Popen(
                [*dask, "scheduler", "--host", "127.0.0.1", "--port", "0", "--dashboard-address", "127.0.0.1:0",
                 "--scheduler-file", str(info)],
                cwd=base / "scheduler", stdout=log, stderr=log,
            ))  # fmt: skip
            deadline = time.monotonic() + 120
            while not info.exists() or not info.read_text().strip().endswith("}"):
                assert time.monotonic() < deadline, (base / "log").read_text()
                assert started[0].poll() is None, (base / "log").read_text()
                time.sleep(0.1)
            remote.address = json.loads(info.read_text())["address"]
            started.append(subprocess.Popen(
                [*prefix, *dask, "worker", remote.address, "--host", "127.0.0.1", "--nthreads", "1",
                 "--no-nanny", "--dashboard-address", "127.0.0.1:0"],
                cwd=remote.worker_dir, stdout=log, stderr=log,
            ))  # fmt: skip
        with distributed.Client(remote.address) as client:
            client.wait_for_workers(n_workers=1, timeout=120)
        yield remote
    finally:
        for process in reversed(started):
            process.terminate()
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def test_relative_paths_work_on_a_worker_in_another_directory(remote, tmp_path):
    here = tmp_path / "client"
    for name, seed in (("a.png", 1), ("sub/b.png", 2)):
        _photo(here / "photos" / name, seed)
    (here / "photos" / "bad.png").write_text("not an image\n")
    done = _edges("photos", "--out-dir", "out", "--scheduler", remote.address, cwd=here)
    assert done.returncode == 1, done.stderr
    assert "3 input(s): 2 done, 0 skipped, 1 failed" in done.stdout
    assert sorted(str(p.relative_to(here / "out")) for p in (here / "out").rglob("*.png")) == ["a.png", "sub/b.png"]
    # The one bad file is named as the user named it, here and in the list.
    reason = "not an image: no image format that OpenCV reads matches its contents"
    assert [line for line in done.stderr.splitlines() if line.startswith("kalvexon")] == [
        f"kalvexon edges: error: photos/bad.png: {reason}"
    ]
    listed = json.loads((here / "out" / batch.FAILURES_NAME).read_text())
    assert (listed["src"], listed["dst"], listed["reason"]) == ("photos/bad.png", "out/bad.png", reason)
    assert list(remote.worker_dir.iterdir()) == [], "nothing is made in the worker's own directory"


def test_colour_and_a_relative_mask_on_a_worker_in_another_directory(remote, tmp_path):
    """The worker reads the images in colour and the one mask, named
    relative to the client's directory, as a run on this machine does."""
    here = tmp_path / "client"
    rng = np.random.default_rng(4)
    colour = np.clip(np.kron(rng.normal(128, 50, (4, 4, 3)), np.ones((8, 8, 1))) + rng.normal(0, 3, (32, 32, 3)),
                     0, 255).astype(np.uint8)  # fmt: skip
    (here / "photos").mkdir(parents=True)
    (here / "photos" / "c.png").write_bytes(image_files.png_colour(colour))
    _photo(here / "photos" / "small.png", 3)
    inside = np.zeros((32, 32), np.uint8)
    inside[2:30, 4:28] = 255
    kalvexon.imwrite(inside, str(here / "mask.png"))
    done = _edges("photos", "--out-dir", "out", "--scheduler", remote.address, "--colour", "tensor", "--mask",
                  "mask.png", cwd=here)  # fmt: skip
    assert done.returncode == 1, done.stderr
    assert "2 input(s): 1 done, 0 skipped, 1 failed" in done.stdout
    assert f"photos/small.png: --mask {here / 'mask.png'}: the mask is 32 x 32 but the image is 24 x 24" in done.stderr
    expected = kalvexon.edges(colour, colour="tensor", mask=inside != 0)
    assert expected.any()
    np.testing.assert_array_equal(np.asarray(kalvexon.read_image(here / "out" / "c.png")), expected)


def test_a_streamed_image_on_a_worker_in_another_directory(remote, tmp_path):
    """One TIFF in chunks, on the worker: the edges of the image read whole."""
    tifffile = pytest.importorskip("tifffile")
    rng = np.random.default_rng(7)
    image = np.clip(np.kron(rng.normal(128, 40, (20, 25)), np.ones((16, 16))) + rng.normal(0, 4, (320, 400)), 0,
                    255).astype(np.uint8)  # fmt: skip
    here = tmp_path / "client"
    here.mkdir()
    tifffile.imwrite(here / "scan.tif", image, tile=(64, 64))
    done = _edges("scan.tif", "-o", "scan-edges.tif", "--chunk", "128", "--scheduler", remote.address, cwd=here)
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(tifffile.imread(here / "scan-edges.tif"), np.asarray(kalvexon.edges(image)))
    assert sorted(p.name for p in here.iterdir()) == ["scan-edges.tif", "scan.tif"]
    assert list(remote.worker_dir.iterdir()) == [], "nothing is made in the worker's own directory"


@pytest.mark.parametrize("hidden", ["input", "output"])
def test_a_worker_that_cannot_see_the_files_stops_the_run_at_once(remote, tmp_path, hidden):
    if not remote.hides:
        pytest.skip("needs a worker that cannot read what this user can (root without its capabilities)")
    folder = tmp_path / "photos"
    _photo(folder / "a.png", 1)
    out = tmp_path / "new" / "out"
    if hidden == "input":
        folder.chmod(0)
        problem = f"cannot see the input {folder / 'a.png'} (Permission denied)"
    else:
        out.mkdir(parents=True)
        out.chmod(0o555)
        problem = f"cannot write in the output directory {out} (Permission denied)"
    try:
        done = _edges(str(folder), "--out-dir", str(out), "--scheduler", remote.address)
    finally:
        folder.chmod(0o755)
    assert done.returncode == 2, done.stderr
    assert done.stderr.splitlines() == [
        f"kalvexon edges: error: a Dask worker {problem}: the workers need the same files at the same paths "
        "as this machine (run them here, or on a shared file system mounted alike)"
    ]
    # Nothing written, and no directory the run made is left.
    assert done.stdout == ""
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")) == (
        ["photos", "photos/a.png"] if hidden == "input" else ["new", "new/out", "photos", "photos/a.png"]
    )


def test_preflight_names_what_a_worker_cannot_reach(workers, tmp_path):
    photo = _photo(tmp_path / "a.png", 1)
    with distributed.Client(workers) as client:
        cluster.preflight(client, str(photo), str(tmp_path))
        for src, out_dir, problem in [
            (tmp_path / "gone.png", tmp_path, f"cannot see the input {tmp_path / 'gone.png'} (No such file"),
            (photo, tmp_path / "gone", f"cannot write in the output directory {tmp_path / 'gone'} (No such file"),
        ]:
            with pytest.raises(cluster.ClusterError, match=re.escape(f"a Dask worker {problem}")):
                cluster.preflight(client, str(src), str(out_dir))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.png"], "the check leaves nothing behind"


def _refused_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_refused_connection_fails_at_once():
    port = _refused_port()
    # The Client's own timeout is long: only the probe can fail this fast.
    with dask.config.set({"distributed.comm.timeouts.connect": "60s"}):
        for address in (f"tcp://127.0.0.1:{port}", f"127.0.0.1:{port}", f"localhost:{port}"):
            t0 = time.monotonic()
            with pytest.raises(cluster.ClusterError) as caught, cluster.connect(address):
                pass
            assert time.monotonic() - t0 < 5, address
            assert str(caught.value) == (
                f"cannot reach the Dask scheduler at {address}: connection refused (is a scheduler running there?)"
            )


def test_the_local_cluster_listens_on_the_loopback_interface_only():
    psutil = pytest.importorskip("psutil")

    def listening():
        return {c.laddr for c in psutil.Process().net_connections("inet") if c.status == psutil.CONN_LISTEN}

    before = listening()
    with socket.socket() as held:
        # Another program on the dashboard's usual port of every interface
        # (if one holds it already, the case is the same).
        held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        with contextlib.suppress(OSError):
            held.bind(("0.0.0.0", 8787))
            held.listen()
        with cluster.connect(cluster.LOCAL) as client:
            assert client.submit(sum, [1, 2]).result() == 3
            opened = listening() - before - {held.getsockname()}
    assert opened, "the cluster's HTTP servers are found"
    assert {address.ip for address in opened} == {"127.0.0.1"}, opened


def test_a_worker_killed_during_a_run_leaves_no_output(tmp_path):
    """A scheduler that gives up on a task whose worker died (no retries),
    and one worker, killed while the run is under way: the run fails in one
    line, and neither the output nor any hidden file of the run is left."""
    tifffile = pytest.importorskip("tifffile")
    rng = np.random.default_rng(5)
    small = rng.normal(128, 40, (100, 100))
    image = np.clip(np.kron(small, np.ones((10, 10))) + rng.normal(0, 4, (1000, 1000)), 0, 255).astype(np.uint8)
    tifffile.imwrite(tmp_path / "in.tif", image, tile=(64, 64))
    info = tmp_path / "scheduler.json"
    env = dict(os.environ, DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES="0")
    dask = [sys.executable, "-m", "dask"]
    log = open(tmp_path / "log", "wb")  # noqa: SIM115 - closed with the processes below
    started = [subprocess.Popen(
        [*dask, "scheduler", "--host", "127.0.0.1", "--port", "0", "--dashboard-address", "127.0.0.1:0",
         "--scheduler-file", str(info)], cwd=tmp_path, stdout=log, stderr=log, env=env,
    )]  # fmt: skip
    run = None
    try:
        deadline = time.monotonic() + 120
        while not info.exists() or not info.read_text().strip().endswith("}"):
            assert time.monotonic() < deadline, (tmp_path / "log").read_text()
            time.sleep(0.1)
        address = json.loads(info.read_text())["address"]
        worker = subprocess.Popen(
            [*dask, "worker", address, "--host", "127.0.0.1", "--nthreads", "1", "--no-nanny",
             "--dashboard-address", "127.0.0.1:0"], cwd=tmp_path, stdout=log, stderr=log,
        )  # fmt: skip
        started.append(worker)
        out = tmp_path / "out"
        out.mkdir()
        run = subprocess.Popen(
            [sys.executable, "-m", "kalvexon", "edges", "in.tif", "-o", "out/edges.tif", "--chunk", "40",
             "--scheduler", address], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )  # fmt: skip
        # Under way: the worker holds tasks of the run.
        deadline = time.monotonic() + 600
        with distributed.Client(address) as client:
            # Past the check of the paths: a task of the image's own.
            while not any(
                not str(key).startswith("check_paths") for keys in client.processing().values() for key in keys
            ):
                assert run.poll() is None, run.communicate()
                assert time.monotonic() < deadline, "the run did not start"
                time.sleep(0.05)
            worker.send_signal(signal.SIGKILL)
        stdout, stderr = run.communicate(timeout=600)
        assert run.returncode == 1, stderr
        assert "a Dask worker died during the run" in stderr and "Traceback" not in stderr
        assert list(out.iterdir()) == []
    finally:
        for process in [*reversed(started), *([run] if run else [])]:
            if process.poll() is None:
                process.kill()
            process.wait()
        log.close()
