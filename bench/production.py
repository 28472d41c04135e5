"""kalvexon.edges, the fused road, against OpenCV as users run them, in one run.

Run with the project's interpreter (scripts/python bench/production.py).
OpenCV's Python bindings live in the system Python 3.11 (python3-opencv), so
that half runs in a child /usr/bin/python3 executing this same file as a
worker. The two take turns, one round each, so both see the same machine
load. Prints medians and the ratios against their targets:

1. a 4096 x 4096 8-bit photograph in memory, against GaussianBlur((5, 5),
   1.0) + Canny(L2gradient=True) on one OpenCV thread and at OpenCV's
   default thread count: the recommended mode (``edges(image)``, its
   defaults) and the single steps' road (``thin=False, pad=False``, 20/60),
   each with threads=1 and threads=None, and what every core gives one call;
2. eight calls in the recommended mode with threads=1 from two Python
   threads against the same eight from one (the lock stays off);
3. a cold one-shot ``python -m kalvexon edges`` with its defaults on an
   8000 x 8000 PNG against OpenCV's script (read, blur, Canny, write): wall
   time and peak memory of each process, alternating;
4. the memory floor: a copy of the 4096 x 4096 image (read it once, write it
   once), the least any road from those pixels to edges can cost;
5. with --stages BINARY (the C++ stage timer, bench/stages.cpp), where one
   call's time goes on the same photograph, stage by stage, with the floor.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from road import HIGH, LOW, SIZE, SYSTEM_PYTHON, alternate, timed

BIG = 8000


# --- the OpenCV side (system Python) ------------------------------------------


def make_photo(path, size, photo):
    """The sample photograph scaled to size x size, with a little noise so the
    enlargement does not leave flat plateaus."""
    import cv2
    import numpy as np

    cam = cv2.imread(photo, cv2.IMREAD_GRAYSCALE)
    big = cv2.resize(cam, (size, size), interpolation=cv2.INTER_CUBIC).astype(np.int16)
    big += np.random.default_rng(3).integers(-3, 4, big.shape, dtype=np.int16)
    pixels = np.clip(big, 0, 255).astype(np.uint8)
    cv2.imwrite(path, pixels)
    np.save(path + ".npy", pixels)


def sample_photo():
    """The path of the sample photograph the big ones are made of."""
    here = os.path.dirname(os.path.abspath(__file__))
    photos = subprocess.run(["bash", os.path.join(here, "..", "scripts", "photos.sh")], capture_output=True, text=True)
    photo = os.path.join(photos.stdout.strip(), "camera.png")
    if photos.returncode != 0 or not os.path.exists(photo):
        raise SystemExit("the sample photographs are not available")
    return photo


def big_photo(tmp, photo):
    """The SIZE x SIZE photograph made of `photo` by the system Python's
    OpenCV into `tmp`: its PNG's path (its pixels beside it as .npy)."""
    png = os.path.join(tmp, "photo.png")
    subprocess.run([SYSTEM_PYTHON, os.path.abspath(__file__), "--make-photo", png, str(SIZE), photo], check=True)
    return png


def opencv_canny(u8):
    import cv2

    return cv2.Canny(cv2.GaussianBlur(u8, (5, 5), 1.0), LOW, HIGH, L2gradient=True)


def opencv_worker(path):
    import cv2

    u8 = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
    default_threads = cv2.getNumThreads()

    def at(threads):
        def run():
            cv2.setNumThreads(threads)
            opencv_canny(u8)

        return run

    work = {"cv2 one thread": at(1), "cv2 default threads": at(default_threads)}
    print(json.dumps({"ready": default_threads}), flush=True)
    for fn in work.values():
        fn()
    for line in sys.stdin:
        if line.strip() != "round":
            break
        print(json.dumps({name: timed(fn) for name, fn in work.items()}), flush=True)


def opencv_script(src, dst):
    """What an OpenCV user writes for one file."""
    import cv2

    cv2.imwrite(dst, opencv_canny(cv2.imread(src, cv2.IMREAD_GRAYSCALE)))


# --- the driver (project interpreter) -------------------------------------------


# Starts a command and reports its wall time, exit status, peak resident
# memory and error output. A process forked from this benchmark begins with
# this process's pages counted as its own, and the kernel keeps that peak
# across exec: a small launcher forks the command instead.
LAUNCHER = """
import json, os, subprocess, sys, time
t0 = time.perf_counter()
proc = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
err = proc.stderr.read().decode(errors="replace")
_, status, usage = os.wait4(proc.pid, 0)
print(json.dumps([time.perf_counter() - t0, os.waitstatus_to_exitcode(status), usage.ru_maxrss / 1024, err]))
"""


def run_child(argv):
    """Wall seconds and peak resident MiB of one child process."""
    done = subprocess.run([SYSTEM_PYTHON, "-c", LAUNCHER, *argv], capture_output=True, text=True, check=True)
    wall, returncode, peak, err = json.loads(done.stdout)
    if returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed: {err}")
    return wall, peak


def report(title, med, ratios):
    print(f"\n{title}")
    for name, t in med.items():
        unit = "MiB" if name.endswith("MiB") else "ms"
        print(f"  {name:50s} {t if unit == 'MiB' else t * 1e3:9.2f} {unit}")
    for label, ours, theirs, target in ratios:
        r = med[ours] / med[theirs]
        print(f"  {label:50s} {r:6.3f}  (<= {target})  {'met' if r <= target else 'NOT met'}")


def in_memory(png, rounds):
    import numpy as np

    import kalvexon

    me = os.path.abspath(__file__)
    worker = subprocess.Popen(
        [SYSTEM_PYTHON, me, "--opencv-worker", png], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    cv_threads = json.loads(worker.stdout.readline())["ready"]
    # The pixels as NumPy saved them on the OpenCV side: _kalvexon is never
    # imported here, so the interpreter lock stays off.
    image = np.load(png + ".npy")
    ours = {
        "recommended threads=1": lambda: kalvexon.edges(image, threads=1),
        "recommended threads=None": lambda: kalvexon.edges(image),
        "single steps threads=1": lambda: kalvexon.edges(image, LOW, HIGH, thin=False, pad=False, threads=1),
        "single steps threads=None": lambda: kalvexon.edges(image, LOW, HIGH, thin=False, pad=False),
        "floor: copy of the image": lambda: image.copy(),
    }
    med = alternate(ours, worker, rounds)
    report(
        f"{SIZE} x {SIZE} photograph in memory, median of {rounds} rounds (OpenCV default: {cv_threads} threads)",
        med,
        [
            ("recommended threads=1 / cv2 one thread", "recommended threads=1", "cv2 one thread", 0.5),
            ("recommended threads=None / cv2 default", "recommended threads=None", "cv2 default threads", 0.5),
            ("single steps threads=1 / cv2 one thread", "single steps threads=1", "cv2 one thread", 0.4),
            ("single steps threads=None / cv2 default", "single steps threads=None", "cv2 default threads", 0.4),
        ],
    )
    for mode in ("recommended", "single steps"):
        speedup = med[f"{mode} threads=1"] / med[f"{mode} threads=None"]
        label = f"{mode}: threads=None speed-up over threads=1"
        print(f"  {label:50s} {speedup:6.3f}  (>= 1.85)  {'met' if speedup >= 1.85 else 'NOT met'}")
    cv_speedup = med["cv2 one thread"] / med["cv2 default threads"]
    print(f"  {'OpenCV: default threads speed-up over one':50s} {cv_speedup:6.3f}")
    floor = med["floor: copy of the image"]
    print(
        f"  recommended threads=1 is {med['recommended threads=1'] / floor:.1f}x the floor, "
        f"threads=None {med['recommended threads=None'] / floor:.1f}x"
    )
    return image


def two_threads(image, rounds):
    import kalvexon

    def eight_from(callers):
        barrier = threading.Barrier(callers)

        def work(count):
            barrier.wait()
            for _ in range(count):
                kalvexon.edges(image, threads=1)

        threads = [threading.Thread(target=work, args=(8 // callers,)) for _ in range(callers)]
        t0 = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return time.perf_counter() - t0

    times = {"eight calls, one Python thread": [], "eight calls, two Python threads": []}
    for _ in range(rounds):
        times["eight calls, one Python thread"].append(eight_from(1))
        times["eight calls, two Python threads"].append(eight_from(2))
    med = {name: statistics.median(ts) for name, ts in times.items()}
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    report(
        f"eight calls in the recommended mode with threads=1, median of {rounds} rounds "
        f"(interpreter lock {'ON' if gil else 'off'})",
        med,
        [],
    )
    speedup = med["eight calls, one Python thread"] / med["eight calls, two Python threads"]
    print(
        f"  {'speed-up of two Python threads':50s} {speedup:6.3f}  (>= 1.8)  {'met' if speedup >= 1.8 else 'NOT met'}"
    )


def one_shot(photo, rounds, tmp):
    me = os.path.abspath(__file__)
    src = os.path.join(tmp, "big.png")
    subprocess.run([SYSTEM_PYTHON, me, "--make-photo", src, str(BIG), photo], check=True)
    ours = [
        sys.executable,
        "-m",
        "kalvexon",
        "edges",
        src,
        "-o",
        os.path.join(tmp, "ours.png"),
    ]
    theirs = [SYSTEM_PYTHON, me, "--opencv-script", src, os.path.join(tmp, "theirs.png")]
    run_child(ours)  # the file into the page cache, both programs' libraries too
    run_child(theirs)
    times = {}
    for _ in range(rounds):
        for name, argv in (("kalvexon edges", ours), ("OpenCV script", theirs)):
            wall, rss = run_child(argv)
            times.setdefault(f"{name} wall", []).append(wall)
            times.setdefault(f"{name} peak MiB", []).append(rss)
    med = {name: statistics.median(ts) for name, ts in times.items()}
    report(
        f"cold one-shot on an {BIG} x {BIG} PNG with the command's defaults, median of {rounds} runs each, alternating",
        med,
        [
            ("wall: kalvexon edges / OpenCV script", "kalvexon edges wall", "OpenCV script wall", 0.5),
            ("peak memory: kalvexon edges / OpenCV script", "kalvexon edges peak MiB", "OpenCV script peak MiB", 0.6),
        ],
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--stages", metavar="BINARY", help="the C++ stage timer to run on the same photograph")
    parser.add_argument("--opencv-worker", metavar="PNG", help=argparse.SUPPRESS)
    parser.add_argument("--opencv-script", nargs=2, metavar=("SRC", "DST"), help=argparse.SUPPRESS)
    parser.add_argument("--make-photo", nargs=3, metavar=("PNG", "SIZE", "PHOTO"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make_photo:
        return make_photo(args.make_photo[0], int(args.make_photo[1]), args.make_photo[2])
    if args.opencv_worker:
        return opencv_worker(args.opencv_worker)
    if args.opencv_script:
        return opencv_script(*args.opencv_script)

    photo = sample_photo()
    with tempfile.TemporaryDirectory() as tmp:
        png = big_photo(tmp, photo)
        image = in_memory(png, args.rounds)
        two_threads(image, args.rounds)
        one_shot(photo, max(3, args.rounds // 2), tmp)
        if args.stages:
            print()
            subprocess.run([args.stages, png, str(args.rounds)], check=True)


if __name__ == "__main__":
    sys.exit(main())
