"""kalvexon.contours against kalvexon.edges on the same photograph, in one run.

Run with the project's interpreter (scripts/python bench/contours.py
[--rounds N]). The photograph is bench/production.py's: the sample camera
picture scaled to 4096 x 4096 with a little noise, made by the system
Python's OpenCV. Each round times, in turn, ``edges(image)`` and
``contours(image)`` with one thread and with every core, so all four see
the same machine load; the medians, their ratios against the target, and
what the contours hold are printed.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from road import SIZE, SYSTEM_PYTHON

TARGET = 1.5


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()

    import numpy as np

    import kalvexon

    here = os.path.dirname(os.path.abspath(__file__))
    photos = subprocess.run(["bash", os.path.join(here, "..", "scripts", "photos.sh")], capture_output=True, text=True)
    photo = os.path.join(photos.stdout.strip(), "camera.png")
    if photos.returncode != 0 or not os.path.exists(photo):
        raise SystemExit("the sample photographs are not available")
    with tempfile.TemporaryDirectory() as tmp:
        png = os.path.join(tmp, "photo.png")
        production = os.path.join(here, "production.py")
        subprocess.run([SYSTEM_PYTHON, production, "--make-photo", png, str(SIZE), photo], check=True)
        image = np.load(png + ".npy")

    work = {
        "edges threads=1": lambda: kalvexon.edges(image, threads=1),
        "contours threads=1": lambda: kalvexon.contours(image, threads=1),
        "edges threads=None": lambda: kalvexon.edges(image),
        "contours threads=None": lambda: kalvexon.contours(image),
    }
    times: dict[str, list[float]] = {name: [] for name in work}
    for fn in work.values():  # warm up
        fn()
    for _ in range(args.rounds):
        for name, fn in work.items():
            start = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - start)
    med = {name: statistics.median(t) for name, t in times.items()}

    found = kalvexon.contours(image)
    points = sum(len(c) for c in found)
    closed = sum(c.closed for c in found)
    print(f"{SIZE} x {SIZE} photograph, median of {args.rounds} rounds")
    print(f"  {len(found)} contours ({closed} closed), {points} points")
    for name, t in med.items():
        print(f"  {name:40s} {t * 1e3:9.2f} ms")
    for threads in ("threads=1", "threads=None"):
        r = med[f"contours {threads}"] / med[f"edges {threads}"]
        label = f"contours / edges, {threads}"
        print(f"  {label:40s} {r:6.3f}  (<= {TARGET})  {'met' if r <= TARGET else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
