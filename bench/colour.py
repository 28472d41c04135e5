"""Edges of a colour photograph of 3000 x 2000 with each colour option,
against the grey road on the same pixels, conversion to grey included.

Run with the project's interpreter (scripts/python bench/colour.py). The
picture is a sample colour photograph (coffee.png, through scripts/photos.sh)
scaled up with OpenCV in a child /usr/bin/python3 (the system Python has
python3-opencv), or, without the photographs, the benchmark's colour
pictures (bench/quality_colour.py) laid side by side. Every call runs on one
thread with the automatic thresholds, as kalvexon.edges(image) does; the
cases take turns, one call each per round, so all see the same machine load.

Prints the median of each case and the ratios with their goal: any colour
option at most twice the grey road, which is either NumPy's luma (float32)
and then edges of the grey picture, or edges(image, colour="grey").
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
WIDTH, HEIGHT = 3000, 2000
PHOTO = "coffee.png"
SYSTEM_PYTHON = "/usr/bin/python3"
GOAL = 2.0
LUMA = np.array([0.299, 0.587, 0.114], dtype=np.float32)


def scale_photo(source, out):
    """The child's work: the photograph in RGB order, scaled to WIDTH x HEIGHT."""
    import cv2

    bgr = cv2.imread(source, cv2.IMREAD_COLOR)
    np.save(out, np.ascontiguousarray(cv2.resize(bgr, (WIDTH, HEIGHT), interpolation=cv2.INTER_CUBIC)[..., ::-1]))


def picture():
    """(H x W x 3 uint8 RGB picture, what it is)."""
    found = subprocess.run(["bash", os.path.join(HERE, "..", "scripts", "photos.sh")], capture_output=True, text=True)
    photo = os.path.join(found.stdout.strip(), PHOTO) if found.returncode == 0 else ""
    if os.path.exists(photo):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "photo.npy")
            done = subprocess.run([SYSTEM_PYTHON, os.path.abspath(__file__), "--scale", photo, out])
            if done.returncode == 0:
                return np.load(out), f"{PHOTO} scaled to {WIDTH} x {HEIGHT}"
    sys.path.insert(0, HERE)
    import quality_colour as qc

    tiles = [qc.make_colour_picture(qc.COLOUR_SEED, 8 + k, size=1000)[0] for k in range(6)]
    rows = [np.concatenate(tiles[r * 3 : r * 3 + 3], axis=1) for r in range(2)]
    return np.concatenate(rows, axis=0), "six colour pictures of the quality benchmark side by side"


def numpy_luma(image):
    """0.299 R + 0.587 G + 0.114 B in float32 (NumPy's quickest way found:
    a float32 copy, then one product with the weights)."""
    return image.astype(np.float32) @ LUMA


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--scale", nargs=2, metavar=("PHOTO", "NPY"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.scale:
        return scale_photo(*args.scale)

    warnings.filterwarnings("ignore", message="The global interpreter lock")
    import inspect

    import kalvexon

    image, what = picture()
    has_colour = "colour" in inspect.signature(kalvexon.edges).parameters

    def grey_road():
        kalvexon.edges(numpy_luma(image), threads=1)

    luma = numpy_luma(image)
    work = {
        "NumPy luma (float32)": lambda: numpy_luma(image),
        "edges of the luma": lambda: kalvexon.edges(luma, threads=1),
        "NumPy luma + edges": grey_road,
    }
    if has_colour:
        for colour in ("grey", "strongest", "tensor"):
            work[f'edges colour="{colour}"'] = lambda c=colour: kalvexon.edges(image, colour=c, threads=1)
        work["edges(image), the default"] = lambda: kalvexon.edges(image, threads=1)
    for fn in work.values():  # warm up
        fn()
    times = {name: [] for name in work}
    names = list(work)
    for k in range(args.rounds):
        for name in names[k % len(names) :] + names[: k % len(names)]:
            t0 = time.perf_counter()
            work[name]()
            times[name].append(time.perf_counter() - t0)
    med = {name: statistics.median(ts) for name, ts in times.items()}
    print(f"colour: {what}, {image.shape[1]} x {image.shape[0]} x 3 uint8, one thread, median of {args.rounds} rounds")
    for name, t in med.items():
        print(f"  {name:32s} {t * 1e3:8.2f} ms")
    if not has_colour:
        print("  the colour options: this kalvexon.edges has no colour=; skipped")
        return 0
    grey_roads = ("NumPy luma + edges", 'edges colour="grey"')
    print(f"ratios (goal: a colour option at most {GOAL:g} x the grey road)")
    print(f"  {'conversion alone / NumPy luma + edges':50s} {med['NumPy luma (float32)'] / med[grey_roads[0]]:6.3f}")
    for option in ('edges colour="strongest"', 'edges colour="tensor"', "edges(image), the default"):
        for road in grey_roads:
            r = med[option] / med[road]
            print(f"  {option + ' / ' + road:50s} {r:6.3f}  (<= {GOAL:g})  {'met' if r <= GOAL else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
