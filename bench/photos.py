"""The sample photographs through kalvexon's default mode, beside OpenCV's
Canny and scikit-image's canny: edge density, branch pixels per 1000 edge
pixels, and a side-by-side picture.

Run with the project's interpreter (scripts/python bench/photos.py). OpenCV's
Python bindings live in the system Python 3.11 (python3-opencv), so that half
runs in a child /usr/bin/python3 executing this same file; scikit-image runs
here (the `quality` dependency group).

Methods:
- kalvexon.edges(image), the default mode (thin, automatic thresholds), and
  the same with thin=False, the single steps' suppression;
- kalvexon at 20 / 60 with thin=False, what `make edges` used to show;
- OpenCV: a 5 x 5 Gaussian blur, then Canny with the thresholds of the
  usual recipe (0.66 and 1.33 times the median grey level), and Canny with
  the thresholds that give kalvexon thin's edge count (low = 0.4 high), to
  compare branch pixels at the same density;
- scikit-image: canny with its defaults (sigma 1, thresholds 0.1 and 0.2).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

SYSTEM_PYTHON = "/usr/bin/python3"
PHOTOS = (
    "camera.png",
    "coins.png",
    "astronaut.png",
    "chelsea.png",
    "coffee.png",
    "brick.png",
    "grass.png",
    "moon.png",
    "page.png",
    "rocket.jpg",
    "motorcycle_left.png",
    "horse.png",
)
# The photos shown side by side, and the columns of the picture.
SHOWN = ("camera.png", "coins.png", "chelsea.png")
COLUMNS = ("photo", "kalvexon (default)", "kalvexon thin=False", "OpenCV Canny (median rule)", "scikit-image canny")


def branch_rate(edges):
    """Edge pixels with three or more of their eight neighbours on, per 1000
    edge pixels."""
    import numpy as np

    on = edges > 0
    padded = np.pad(on, 1).astype(np.uint8)
    rows, cols = on.shape
    neighbours = sum(
        padded[1 + dy : 1 + dy + rows, 1 + dx : 1 + dx + cols] for dy in (-1, 0, 1) for dx in (-1, 0, 1) if dy or dx
    )
    count = int(on.sum())
    return 1000.0 * int((on & (neighbours >= 3)).sum()) / count if count else 0.0


# --- the OpenCV worker (system Python) -------------------------------------


def opencv_worker(inputs, outputs, panel):
    import cv2
    import numpy as np

    cv2.setNumThreads(1)
    data = np.load(inputs)
    names = json.loads(str(data["names"]))
    maps = {}
    for i in range(len(names)):
        gray = data[f"photo{i}"]
        blurred = cv2.GaussianBlur(gray, (5, 5), 0)
        median = float(np.median(gray))
        maps[f"median{i}"] = cv2.Canny(blurred, 0.66 * median, 1.33 * median)
        # The high threshold that gives kalvexon's default edge count, by
        # bisection (the count falls as the thresholds rise).
        target = int(data[f"target{i}"])
        lo, hi = 1.0, 2000.0
        for _ in range(30):
            mid = (lo + hi) / 2
            if int((cv2.Canny(blurred, 0.4 * mid, mid) > 0).sum()) > target:
                lo = mid
            else:
                hi = mid
        maps[f"matched{i}"] = cv2.Canny(blurred, 0.4 * hi, hi)
        maps[f"matched_high{i}"] = np.array(hi)
    np.savez_compressed(outputs, **maps)

    # The picture: one row per photo shown, one column per method, labelled.
    rows = []
    for i, name in enumerate(names):
        if name not in SHOWN:
            continue
        tiles = [
            data[f"photo{i}"],
            data[f"default{i}"],
            data[f"four{i}"],
            maps[f"median{i}"],
            data[f"skimage{i}"],
        ]
        height = 256
        scaled = []
        for tile in tiles:
            width = round(tile.shape[1] * height / tile.shape[0])
            # Nearest neighbour keeps one-pixel edges visible as they are.
            scaled.append(
                cv2.resize(
                    tile, (width, height), interpolation=cv2.INTER_AREA if tile is tiles[0] else cv2.INTER_NEAREST
                )
            )
        row = np.hstack([np.pad(t, ((24, 2), (2, 2)), constant_values=255) for t in scaled])
        x = 2
        for label, tile in zip(COLUMNS, scaled, strict=True):
            cv2.putText(row, label, (x + 2, 17), cv2.FONT_HERSHEY_SIMPLEX, 0.45, 0, 1, cv2.LINE_AA)
            x += tile.shape[1] + 4
        rows.append(row)
    width = max(r.shape[1] for r in rows)
    picture = np.vstack([np.pad(r, ((0, 0), (0, width - r.shape[1])), constant_values=255) for r in rows])
    cv2.imwrite(panel, picture)


# --- the driver (project interpreter) ----------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--picture", default=None, metavar="PNG", help="where to write the side-by-side picture")
    parser.add_argument("--opencv-worker", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.opencv_worker:
        return opencv_worker(*args.opencv_worker)

    import numpy as np
    from skimage.feature import canny

    import kalvexon

    here = os.path.dirname(os.path.abspath(__file__))
    picture = args.picture or os.path.join(here, "..", "docs", "photos.png")
    found = subprocess.run(["bash", os.path.join(here, "..", "scripts", "photos.sh")], capture_output=True, text=True)
    if found.returncode != 0:
        raise SystemExit("the sample photographs are not available")
    folder = found.stdout.strip()
    names = [n for n in PHOTOS if os.path.exists(os.path.join(folder, n))]

    inputs, rows = {"names": json.dumps(names)}, []
    for i, name in enumerate(names):
        gray = np.asarray(kalvexon.read_image(os.path.join(folder, name)))
        if gray.dtype != np.uint8:
            raise SystemExit(f"{name}: expected an 8-bit photo")
        low, high = kalvexon.thresholds(gray)
        default = kalvexon.edges(gray)
        four = kalvexon.edges(gray, thin=False)
        fixed = kalvexon.edges(gray, 20, 60, thin=False)
        sk = canny(gray).astype(np.uint8) * 255
        inputs.update({f"photo{i}": gray, f"default{i}": default, f"four{i}": four, f"skimage{i}": sk})
        inputs[f"target{i}"] = np.array(int((default > 0).sum()))
        maps = {
            "kalvexon default": default,
            "kalvexon thin=False": four,
            "kalvexon 20/60 thin=False": fixed,
            "scikit-image default": sk,
        }
        rows.append({"name": name, "size": gray.shape, "auto": (low, high), "maps": maps})

    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in.npz"), os.path.join(tmp, "out.npz")
        np.savez(src, **inputs)
        subprocess.run([SYSTEM_PYTHON, os.path.abspath(__file__), "--opencv-worker", src, dst, picture], check=True)
        theirs = np.load(dst)
        for i, row in enumerate(rows):
            row["maps"]["OpenCV median rule"] = theirs[f"median{i}"]
            row["maps"]["OpenCV at default's count"] = theirs[f"matched{i}"]
            row["matched_high"] = float(theirs[f"matched_high{i}"])

    methods = list(rows[0]["maps"])
    print("Edge pixels per 100 pixels (density) and branch pixels per 1000 edge pixels")
    print(f"{'photo':22s} {'auto low/high':>14s} " + " ".join(f"{m:>26s}" for m in methods))
    totals = {m: [0, 0, 0] for m in methods}
    for row in rows:
        cells = []
        for m in methods:
            e = row["maps"][m] > 0
            count, rate = int(e.sum()), branch_rate(e)
            totals[m][0] += count
            totals[m][1] += e.size
            totals[m][2] += rate * count / 1000
            cells.append(f"{100 * count / e.size:6.2f}% {rate:6.0f}/1000")
        low, high = row["auto"]
        print(f"{row['name']:22s} {low:6.1f}/{high:<7.1f} " + " ".join(f"{c:>26s}" for c in cells))
    print(
        f"{'all':22s} {'':14s} "
        + " ".join(
            f"{100 * t[0] / t[1]:6.2f}% {1000 * t[2] / max(t[0], 1):6.0f}/1000".rjust(26) for t in totals.values()
        )
    )
    print(f"picture: {os.path.normpath(picture)} ({', '.join(SHOWN)}; columns: {', '.join(COLUMNS)})")


if __name__ == "__main__":
    sys.exit(main())
