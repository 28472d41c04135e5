"""A folder of photographs end to end: the batch command against OpenCV loops.

Run with the project's interpreter (scripts/python bench/batch.py). OpenCV's
Python bindings live in the system Python 3.11 (python3-opencv), so that side
runs in child /usr/bin/python3 processes executing this same file. Every
figure is the wall time of a whole process, started cold, reading the folder
and writing one edge image per photo, the commands taking turns so that all
see the same machine load:

1. ``kalvexon edges DIR --out-dir OUT -j 2`` against the faster of a Python
   loop of OpenCV (imread gray, GaussianBlur((5, 5), 1.0), Canny, imwrite)
   and the same loop over ProcessPoolExecutor(2): images per second, target
   at least 1.8x;
2. the same command with ``--scheduler local`` (a LocalCluster of one worker
   process per core, started and stopped by the command): within 1.3x of the
   time of the threaded run;
3. the threaded command again over a full output directory (every output
   present, so every photo is skipped): under a tenth of the first run.

The folder: the scikit-image sample photographs, each scaled to four sizes
from 2 to 3 megapixels, half PNG and half JPEG (colour where the photograph
is), 64 files unless --photos says otherwise.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SYSTEM_PYTHON = "/usr/bin/python3"
LOW, HIGH = 20, 60

# The real photographs among the samples (not the drawings, charts and
# test patterns).
PHOTOS = (
    "astronaut.png",
    "brick.png",
    "camera.png",
    "cell.png",
    "chelsea.png",
    "coffee.png",
    "coins.png",
    "grass.png",
    "gravel.png",
    "hubble_deep_field.jpg",
    "ihc.png",
    "moon.png",
    "motorcycle_left.png",
    "page.png",
    "retina.jpg",
    "rocket.jpg",
)
MEGAPIXELS = (2.0, 2.35, 2.65, 3.0)


# --- the OpenCV side (system Python) ------------------------------------------


def make_photos(source, dest, count):
    """``count`` photographs scaled to 2-3 megapixels, PNG and JPEG in turn."""
    import cv2

    os.makedirs(dest, exist_ok=True)
    for i in range(count):
        name = PHOTOS[i % len(PHOTOS)]
        mp = MEGAPIXELS[(i // len(PHOTOS)) % len(MEGAPIXELS)]
        image = cv2.imread(os.path.join(source, name), cv2.IMREAD_UNCHANGED)
        if image.ndim == 3 and image.shape[2] == 4:
            image = cv2.cvtColor(image, cv2.COLOR_BGRA2BGR)
        h, w = image.shape[:2]
        scale = (mp * 1e6 / (w * h)) ** 0.5
        big = cv2.resize(image, (round(w * scale), round(h * scale)), interpolation=cv2.INTER_CUBIC)
        ext = ".png" if (i + i // len(PHOTOS)) % 2 == 0 else ".jpg"
        cv2.imwrite(os.path.join(dest, f"{i:03d}-{os.path.splitext(name)[0]}{ext}"), big)


def opencv_one(job):
    """What an OpenCV user writes for one file."""
    import cv2

    src, dst = job
    gray = cv2.imread(src, cv2.IMREAD_GRAYSCALE)
    cv2.imwrite(dst, cv2.Canny(cv2.GaussianBlur(gray, (5, 5), 1.0), LOW, HIGH, L2gradient=True))


def opencv_run(src_dir, out_dir, processes):
    """The loop over the folder, in this process or over a process pool."""
    import cv2

    cv2.setNumThreads(1)  # one image per core, as the pool of processes has it
    jobs = [
        (os.path.join(src_dir, name), os.path.join(out_dir, os.path.splitext(name)[0] + ".png"))
        for name in sorted(os.listdir(src_dir))
    ]
    if processes <= 1:
        for job in jobs:
            opencv_one(job)
        return
    from concurrent.futures import ProcessPoolExecutor

    with ProcessPoolExecutor(processes) as pool:
        list(pool.map(opencv_one, jobs))


# --- the driver (project interpreter) -------------------------------------------


def run_child(argv, check=True):
    """Wall seconds of one child process."""
    t0 = time.perf_counter()
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - t0
    if check and done.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr}")
    return wall


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--photos", type=int, default=64)
    parser.add_argument("--make-photos", nargs=3, metavar=("SRC", "DEST", "COUNT"), help=argparse.SUPPRESS)
    parser.add_argument("--opencv", nargs=3, metavar=("SRC", "DEST", "PROCESSES"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make_photos:
        return make_photos(args.make_photos[0], args.make_photos[1], int(args.make_photos[2]))
    if args.opencv:
        return opencv_run(args.opencv[0], args.opencv[1], int(args.opencv[2]))

    here = os.path.dirname(os.path.abspath(__file__))
    photos = subprocess.run(["bash", os.path.join(here, "..", "scripts", "photos.sh")], capture_output=True, text=True)
    if photos.returncode != 0 or not os.path.isdir(photos.stdout.strip()):
        raise SystemExit("the sample photographs are not available")
    me = os.path.abspath(__file__)
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, "photos")
        subprocess.run(
            [SYSTEM_PYTHON, me, "--make-photos", photos.stdout.strip(), folder, str(args.photos)],
            check=True,
            stderr=subprocess.DEVNULL,  # libpng's notes on the samples' colour profiles
        )
        names = sorted(os.listdir(folder))
        pixels = subprocess.run(
            [
                SYSTEM_PYTHON,
                "-c",
                "import cv2, os, sys; d = sys.argv[1]; "
                "print(sum(cv2.imread(os.path.join(d, n), cv2.IMREAD_GRAYSCALE).size for n in os.listdir(d)))",
                folder,
            ],
            capture_output=True,
            text=True,
            check=True,
        )
        mp = int(pixels.stdout) / len(names) / 1e6
        size = sum(os.path.getsize(os.path.join(folder, n)) for n in names) / 2**20
        print(
            f"{len(names)} photographs, {sum(n.endswith('.png') for n in names)} PNG and "
            f"{sum(n.endswith('.jpg') for n in names)} JPEG, {mp:.2f} megapixels on average, {size:.0f} MiB"
        )

        out = os.path.join(tmp, "out")
        one = os.path.join(tmp, "one")
        subprocess.run(
            [SYSTEM_PYTHON, me, "--make-photos", photos.stdout.strip(), one, "1"], check=True, stderr=subprocess.DEVNULL
        )
        ours = [sys.executable, "-m", "kalvexon", "edges"]
        commands = {
            "OpenCV loop": [SYSTEM_PYTHON, me, "--opencv", folder, out, "1"],
            "OpenCV loop, ProcessPoolExecutor(2)": [SYSTEM_PYTHON, me, "--opencv", folder, out, "2"],
            "kalvexon edges -j 2": [*ours, folder, "--out-dir", out, "-j", "2"],
            "kalvexon edges --scheduler local": [*ours, folder, "--out-dir", out, "--scheduler", "local"],
            # What the cluster costs whatever the work: starting and stopping it.
            "--scheduler local, one photograph": [*ours, one, "--out-dir", out, "--scheduler", "local"],
        }
        rerun = "kalvexon edges -j 2, every output present"
        times = {name: [] for name in [*commands, rerun]}
        for round in range(args.rounds + 1):  # the first warms the page cache and the libraries
            for name, argv in commands.items():
                fresh(out)
                wall = run_child(argv)
                if round:
                    times[name].append(wall)
                if name == "kalvexon edges -j 2":
                    # Every output is there now: every photograph is skipped.
                    wall = run_child(argv)
                    if len(os.listdir(out)) != len(names):
                        raise SystemExit(f"{len(os.listdir(out))} outputs for {len(names)} photographs")
                    if round:
                        times[rerun].append(wall)

    med = {name: statistics.median(ts) for name, ts in times.items()}
    print(f"\n{len(names)} photographs end to end, median wall time of {args.rounds} runs each, alternating")
    for name, t in med.items():
        count = 1 if name.endswith("one photograph") else len(names)
        print(f"  {name:45s} {t:7.3f} s  {count / t:7.1f} images/s")
    best = min(med["OpenCV loop"], med["OpenCV loop, ProcessPoolExecutor(2)"])
    ratios = [
        ("images/s: -j 2 / the faster OpenCV run", best / med["kalvexon edges -j 2"], ">=", 1.8),
        (
            "time: --scheduler local / -j 2",
            med["kalvexon edges --scheduler local"] / med["kalvexon edges -j 2"],
            "<=",
            1.3,
        ),
        (
            "time: rerun, all present / first run",
            med["kalvexon edges -j 2, every output present"] / med["kalvexon edges -j 2"],
            "<",
            0.1,
        ),
    ]
    for label, r, op, target in ratios:
        met = {">=": r >= target, "<=": r <= target, "<": r < target}[op]
        print(f"  {label:45s} {r:7.3f}  ({op} {target})  {'met' if met else 'NOT met'}")


if __name__ == "__main__":
    sys.exit(main())
