"""How long one update of `python -m kalvexon tune` takes at 1, 4 and 16
megapixels: the fused road on the whole image (every core) and the showing
of the map scaled to the screen.

Needs an X display: scripts/with-display.sh scripts/python bench/tune.py.
Each size gets its own tuner, run with --verbose, which prints the time of
every update; the low trackbar is moved a page at a time by clicks, and the
median of those updates is printed beside the first one.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import kalvexon

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import x11_probe as x11  # noqa: E402

# The low trackbar's centre line above the window's bottom edge (Qt's default font).
LOW_ABOVE_BOTTOM = 108
# The first update is of automatic thresholds, the later ones of given ones.
UPDATE = re.compile(r"(automatic thresholds|low \d+ high \d+) .*: ([\d.]+) ms \(road ([\d.]+) ms, show ([\d.]+) ms\)")


def picture(megapixels: int, path: Path) -> tuple[int, int]:
    """A 4:3 picture of waves and noise: edges everywhere, as in a photo."""
    rows = int(round((megapixels * 1e6 * 3 / 4) ** 0.5))
    cols = int(round(rows * 4 / 3))
    rng = np.random.default_rng(megapixels)
    y = np.arange(rows, dtype=np.float32)[:, None]
    x = np.arange(cols, dtype=np.float32)[None, :]
    img = 110 + 40 * np.sin(x / 23.0) * np.cos(y / 31.0) + rng.normal(0, 8, size=(rows, cols)).astype(np.float32)
    kalvexon.imwrite(kalvexon.from_array(np.clip(img, 0, 255).astype(np.float32)), str(path))
    return rows, cols


def updates(image: Path, moves: int) -> list[tuple[float, float, float]]:
    """(total, road, show) milliseconds of the first update and of one per move."""
    proc = subprocess.Popen(
        [sys.executable, "-m", "kalvexon", "tune", str(image), "-o", str(image.with_name("edges.png")), "--verbose"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:

        def next_update() -> tuple[float, float, float]:
            for line in proc.stderr:
                m = UPDATE.search(line)
                if m:
                    return float(m[2]), float(m[3]), float(m[4])
            raise RuntimeError("the tuner ended before an update")

        found = x11.windows_named(f"kalvexon tune: {image.name}", timeout=120)
        if not found:
            raise RuntimeError("no tuner window")
        times = [next_update()]
        width, height = x11.size(found[0])
        for _ in range(moves):
            x11.click(found[0], width - 6, height - LOW_ABOVE_BOTTOM)  # a page up
            times.append(next_update())
        x11.press_key(found[0], "q")
        proc.wait(timeout=60)
        return times
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--moves", type=int, default=7, help="trackbar moves at each size (default: %(default)s)")
    args = parser.parse_args()
    print(f"kalvexon tune: one update (blur 1, every core; {len(os.sched_getaffinity(0))} here)")
    print(f"{'size':>20}  {'first':>9}  {'median':>9}  {'road':>9}  {'show':>9}")
    with tempfile.TemporaryDirectory() as tmp:
        for megapixels in (1, 4, 16):
            path = Path(tmp) / f"waves-{megapixels}mp.png"
            h, w = picture(megapixels, path)
            t0 = time.perf_counter()
            times = updates(path, args.moves)
            rest = times[1:]
            median = statistics.median(t for t, _, _ in rest)
            road = statistics.median(r for _, r, _ in rest)
            show = statistics.median(s for _, _, s in rest)
            label = f"{w} x {h} ({megapixels} MP)"
            print(
                f"{label:>20}  {times[0][0]:7.1f} ms  {median:7.1f} ms  {road:7.1f} ms  {show:7.1f} ms"
                f"   ({time.perf_counter() - t0:.1f} s in all)"
            )


if __name__ == "__main__":
    main()
