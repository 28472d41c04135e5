"""Writing contours as SVG, JSON and GeoJSON against finding them, in one run.

Run with the project's interpreter (scripts/python bench/contour_files.py
[--rounds N]). The photograph is bench/production.py's 4096 x 4096 one. Each
round times, in turn, ``contours(image, threads=1)`` and ``write_contours``
of its result in each format (formatted natively, on one thread), so all
see the same machine load; the medians, the ratio of each write to finding
the contours, and the target of a write well under a second are printed.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from road import SIZE, SYSTEM_PYTHON

TARGET_SECONDS = 1.0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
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

        found = kalvexon.contours(image, threads=1)
        work = {"contours threads=1": lambda: kalvexon.contours(image, threads=1)}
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
    print(f"{SIZE} x {SIZE} photograph, median of {args.rounds} rounds: {len(found)} contours, {points} points")
    print("  files: " + ", ".join(f".{form} {size / 1e6:.1f} MB" for form, size in sizes.items()))
    base = med["contours threads=1"]
    for name, t in med.items():
        ratio = "" if name == "contours threads=1" else f"  {t / base:6.3f} of contours threads=1"
        verdict = (
            ""
            if name.startswith("contours")
            else f"  (< {TARGET_SECONDS:g} s)  " + ("met" if t < TARGET_SECONDS else "NOT met")
        )
        print(f"  {name:32s} {t * 1e3:9.2f} ms{ratio}{verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
