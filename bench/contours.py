"""kalvexon.contours against kalvexon.edges, and writing the contours as
files against finding them, on the same photograph in one run.

Run with the project's interpreter (scripts/python bench/contours.py
[--rounds N]). The photograph is bench/production.py's: the sample camera
picture scaled to 4096 x 4096 with a little noise. Each round times, in
turn, ``edges(image)`` and ``contours(image)`` with one thread and with
every core, and ``write_contours`` of the contours as SVG, JSON and
GeoJSON, so all see the same machine load. Prints the medians, the ratio of
contours to edges against its target, and each write against finding the
contours and against a second.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

from production import big_photo, sample_photo
from road import SIZE

TARGET = 1.5
WRITE_SECONDS = 1.0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()

    import numpy as np

    import kalvexon

    photo = sample_photo()
    with tempfile.TemporaryDirectory() as tmp:
        image = np.load(big_photo(tmp, photo) + ".npy")
        found = kalvexon.contours(image)
        work = {
            "edges threads=1": lambda: kalvexon.edges(image, threads=1),
            "contours threads=1": lambda: kalvexon.contours(image, threads=1),
            "edges threads=None": lambda: kalvexon.edges(image),
            "contours threads=None": lambda: kalvexon.contours(image),
        }
        for form in ("svg", "json", "geojson"):
            target = os.path.join(tmp, f"contours.{form}")
            work[f"write .{form}"] = lambda target=target: kalvexon.write_contours(
                found, target, SIZE, SIZE, thresholds=(1.0, 2.0), units="relative"
            )
        times: dict[str, list[float]] = {name: [] for name in work}
        for fn in work.values():  # warm up
            fn()
        for _ in range(args.rounds):
            for name, fn in work.items():
                start = time.perf_counter()
                fn()
                times[name].append(time.perf_counter() - start)
        sizes = {form: os.path.getsize(os.path.join(tmp, f"contours.{form}")) for form in ("svg", "json", "geojson")}
    med = {name: statistics.median(t) for name, t in times.items()}

    points = sum(len(c) for c in found)
    closed = sum(c.closed for c in found)
    print(f"{SIZE} x {SIZE} photograph, median of {args.rounds} rounds")
    print(f"  {len(found)} contours ({closed} closed), {points} points")
    print("  files: " + ", ".join(f".{form} {size / 1e6:.1f} MB" for form, size in sizes.items()))
    for name, t in med.items():
        print(f"  {name:40s} {t * 1e3:9.2f} ms")
    for threads in ("threads=1", "threads=None"):
        r = med[f"contours {threads}"] / med[f"edges {threads}"]
        label = f"contours / edges, {threads}"
        print(f"  {label:40s} {r:6.3f}  (<= {TARGET})  {'met' if r <= TARGET else 'NOT met'}")
    for form in ("svg", "json", "geojson"):
        t = med[f"write .{form}"]
        label = f"write .{form} / contours threads=None"
        verdict = f"(< {WRITE_SECONDS:g} s)  {'met' if t < WRITE_SECONDS else 'NOT met'}"
        print(f"  {label:40s} {t / med['contours threads=None']:6.3f}  {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
