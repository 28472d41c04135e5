"""Exact edges chunk by chunk (kalvexon.dask.edges) against the road in memory.

1. Throughput at 8192 x 8192 in chunks of 2048 (the command line's) and of
   4096: kalvexon.edges of the whole array against kalvexon.dask.edges of the
   same array, on the same cores (both threads), in turns; then, on one
   thread, where the chunked road's time goes: the pass that only gathers
   the stats of the image (the price of an exact scale and exact
   thresholds) against the rest.
2. With --huge: a 40,000 x 40,000 8-bit tiled TIFF (1.6 gigapixels, past
   OpenCV's limit; made once under build/bench-data) from file to file by
   the command line, timed, with the peak resident memory of the process.

Run with the project's interpreter: scripts/python bench/chunks.py [--huge].
"""

from __future__ import annotations

import argparse
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

import dask.array as da
import numpy as np

import kalvexon
import kalvexon.dask as kd

HERE = Path(__file__).resolve().parent
SIZE = 8192
CHUNKS = (2048, 4096)
HUGE = 40_000
PEAK_GOAL = 3 << 30


def photo_like(rows: int, cols: int, seed: int) -> np.ndarray:
    """Patches of many contrasts, 16 pixels across, with noise: about the
    density of edges and noise of a photograph."""
    rng = np.random.default_rng(seed)
    small = rng.normal(128, 40, (rows // 16 + 1, cols // 16 + 1))
    img = np.kron(small, np.ones((16, 16), np.float32))[:rows, :cols] + rng.normal(0, 4, (rows, cols))
    return np.clip(img, 0, 255).astype(np.uint8)


def timed(fn) -> float:
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def throughput(rounds: int, chunk: int) -> None:
    img = photo_like(SIZE, SIZE, 0)
    chunked = kd.edges(da.from_array(img, chunks=chunk))
    assert np.array_equal(chunked.compute(scheduler="threads"), np.asarray(kalvexon.edges(img)))
    memory, dask_times = [], []
    for _ in range(rounds):
        memory.append(timed(lambda: kalvexon.edges(img)))
        dask_times.append(timed(lambda: chunked.compute(scheduler="threads")))
    m, d = statistics.median(memory), statistics.median(dask_times)
    print(f"{SIZE} x {SIZE}, chunks of {chunk}, {os.cpu_count()} threads, median of {rounds} rounds in turns:")
    print(f"  in memory {m * 1e3:.0f} ms, chunked {d * 1e3:.0f} ms (the same map, bit for bit)")
    verdict = "met" if m / d >= 0.5 else "NOT met"
    print(f"  throughput chunked / in memory: {m / d:.2f}  (>= 0.5)  {verdict}")

    # One thread: the stats pass alone, against the whole chunked road and
    # the road in memory.
    from dask.delayed import Delayed

    whole, scale = kd.edges_and_scale(da.from_array(img, chunks=chunk))
    assert isinstance(scale, Delayed)
    one_memory = statistics.median(timed(lambda: kalvexon.edges(img, threads=1)) for _ in range(3))
    one_stats = statistics.median(timed(lambda: scale.compute(scheduler="sync")) for _ in range(3))
    one_whole = statistics.median(timed(lambda: whole.compute(scheduler="sync")) for _ in range(3))
    print(f"  one thread: in memory {one_memory * 1e3:.0f} ms; chunked {one_whole * 1e3:.0f} ms, of which the "
          f"stats pass (scale and thresholds) {one_stats * 1e3:.0f} ms ({one_stats / one_whole:.0%})")  # fmt: skip


def make_huge(path: Path) -> None:
    """A 40,000 x 40,000 tiled TIFF written a band of tiles at a time."""
    import tifffile

    tile = 512
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_suffix(".partial.tif")

    def tiles():
        for y in range(0, HUGE, tile):
            band = photo_like(tile, HUGE + tile, y)
            for x in range(0, HUGE, tile):
                yield band[:, x : x + tile]

    tifffile.imwrite(partial, tiles(), shape=(HUGE, HUGE), dtype=np.uint8, tile=(tile, tile), bigtiff=True)
    partial.replace(path)


def huge() -> None:
    data = HERE.parent / "build" / "bench-data"
    source = data / "huge-40000.tif"
    if not source.exists():
        print(f"making {source} (1.6 gigapixels) once ...", flush=True)
        make_huge(source)
    target = data / "huge-40000-edges.tif"
    command = [sys.executable, "-m", "kalvexon", "edges", str(source), "-o", str(target)]
    t0 = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True)
    seconds = time.perf_counter() - t0
    if done.returncode != 0:
        sys.exit(f"the run failed:\n{done.stderr}")
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
    print(f"{HUGE} x {HUGE} 8-bit tiled TIFF to a tiled TIFF, {os.cpu_count()} threads: {seconds:.0f} s, "
          f"{HUGE * HUGE / seconds / 1e6:.0f} megapixels/s")  # fmt: skip
    verdict = "met" if peak <= PEAK_GOAL else "NOT met"
    print(f"  peak resident memory {peak / 2**30:.2f} GiB  (<= 3 GiB)  {verdict}")
    target.unlink()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--huge", action="store_true", help="also the 40,000 x 40,000 TIFF from file to file")
    args = parser.parse_args()
    for chunk in CHUNKS:
        throughput(args.rounds, chunk)
    if args.huge:
        huge()


if __name__ == "__main__":
    main()
