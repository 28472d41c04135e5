"""The edge detector at 4096 x 4096 through _kalvexon, against OpenCV in the
same run.

Run with the project's interpreter (scripts/python bench/road.py). OpenCV's
Python bindings live in the system Python 3.11 (python3-opencv), so that half
runs in a child /usr/bin/python3 executing this same file as a worker. The two
take turns, one round each, so both see the same machine load. Every call
makes a fresh result, as Python callers get it. One thread on both sides.

Prints the median of each step, then the ratios with their targets.
"""

import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

SIZE = 4096
LOW, HIGH = 20, 60
SYSTEM_PYTHON = "/usr/bin/python3"


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def alternate(work, worker, rounds, quiet=contextlib.nullcontext):
    """Times every function of `work` (name -> function), then has the OpenCV
    worker time one round of its own, in turns for `rounds` rounds after one
    warm-up; returns the median of each name on both sides. `quiet` wraps
    our side of each round."""
    times = {}
    with quiet():
        for fn in work.values():
            fn()
    for _ in range(rounds):
        with quiet():
            for name, fn in work.items():
                times.setdefault(name, []).append(timed(fn))
        worker.stdin.write("round\n")
        worker.stdin.flush()
        for name, t in json.loads(worker.stdout.readline()).items():
            times.setdefault(name, []).append(t)
    worker.stdin.close()
    worker.wait()
    return {name: statistics.median(ts) for name, ts in times.items()}


# --- the OpenCV worker (system Python) -------------------------------------

PICTURES = ("photo", "shapes", "noise")


def make_picture(path, kind, photo):
    """A 4096 x 4096 8-bit picture: a real photograph scaled up, shapes on a
    gradient with some noise, or uniform noise (the densest edges)."""
    import cv2
    import numpy as np

    rng = np.random.default_rng(7)
    if kind == "photo":
        cam = cv2.imread(photo, cv2.IMREAD_GRAYSCALE)
        cv2.imwrite(path, cv2.resize(cam, (SIZE, SIZE), interpolation=cv2.INTER_LINEAR))
        return
    if kind == "noise":
        cv2.imwrite(path, rng.integers(0, 256, (SIZE, SIZE), dtype=np.uint8))
        return
    y, x = np.mgrid[0:SIZE, 0:SIZE]
    img = (40 + 60 * x / SIZE + 30 * y / SIZE).astype(np.float32)
    for _ in range(120):
        cx, cy = rng.integers(0, SIZE, 2)
        r = int(rng.integers(40, 400))
        level = float(rng.integers(0, 256))
        if rng.random() < 0.5:
            cv2.circle(img, (int(cx), int(cy)), r, level, -1)
        else:
            cv2.rectangle(img, (int(cx), int(cy)), (int(cx) + r, int(cy) + r // 2), level, -1)
    img += rng.normal(0, 6, img.shape).astype(np.float32)
    cv2.imwrite(path, np.clip(img, 0, 255).astype(np.uint8))


def opencv_worker(path):
    import cv2
    import numpy as np

    cv2.setNumThreads(1)
    u8 = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
    f32 = u8.astype(np.float32)

    def sobel():
        gx = cv2.Sobel(f32, cv2.CV_32F, 1, 0, ksize=3)
        gy = cv2.Sobel(f32, cv2.CV_32F, 0, 1, ksize=3)
        return cv2.magnitude(gx, gy)

    work = {
        "cv2 GaussianBlur f32": lambda: cv2.GaussianBlur(f32, (5, 5), 0),
        "cv2 Sobel dx+dy+magnitude f32": sobel,
        "cv2 GaussianBlur+Canny u8": lambda: cv2.Canny(cv2.GaussianBlur(u8, (5, 5), 0), LOW, HIGH),
    }
    print("ready", flush=True)
    for fn in work.values():  # warm up
        fn()
    for line in sys.stdin:
        if line.strip() != "round":
            break
        print(json.dumps({name: timed(fn) for name, fn in work.items()}), flush=True)


# --- the driver (project interpreter) ----------------------------------------


class QuietFd1:
    """gaussian_blur writes a line per pass straight to file descriptor 1."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)

    def __exit__(self, *exc):
        os.dup2(self.saved, 1)
        os.close(self.saved)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument(
        "--picture",
        choices=PICTURES,
        action="append",
        help="which pictures to time (default: all; photo needs the sample photos)",
    )
    parser.add_argument("--opencv-worker", metavar="PNG", help=argparse.SUPPRESS)
    parser.add_argument("--make-picture", nargs=3, metavar=("PNG", "KIND", "PHOTO"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make_picture:
        return make_picture(*args.make_picture)
    if args.opencv_worker:
        return opencv_worker(args.opencv_worker)

    here = os.path.dirname(os.path.abspath(__file__))
    photo = subprocess.run(["bash", os.path.join(here, "..", "scripts", "photos.sh")], capture_output=True, text=True)
    photo = os.path.join(photo.stdout.strip(), "camera.png") if photo.returncode == 0 else ""
    for kind in args.picture or PICTURES:
        if kind == "photo" and not os.path.exists(photo):
            print("photo: the sample photographs are not available; skipped")
            continue
        run_picture(kind, photo, args.rounds)


def run_picture(kind, photo, rounds):
    import warnings

    import numpy as np

    # The free-threaded interpreter notes that importing the module enables the GIL.
    warnings.filterwarnings("ignore", message="The global interpreter lock")
    import _kalvexon as kx

    me = os.path.abspath(__file__)
    with tempfile.TemporaryDirectory() as tmp:
        png = os.path.join(tmp, "picture.png")
        subprocess.run([SYSTEM_PYTHON, me, "--make-picture", png, kind, photo], check=True)
        image = kx.imread(png)
        worker = subprocess.Popen(
            [SYSTEM_PYTHON, me, "--opencv-worker", png], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        ready = worker.stdout.readline()  # the worker has read the picture
        if ready.strip() != "ready":
            raise SystemExit("the OpenCV worker did not start")

    copy_source = np.zeros((SIZE, SIZE), dtype=np.float32)
    with QuietFd1():
        blurred = kx.gaussian_blur(image)
        magnitude = kx.sobel_operator(blurred)
        thin = kx.non_max_suppression(magnitude)

    def road():
        kx.hysterisis(kx.non_max_suppression(kx.sobel_operator(kx.gaussian_blur(image))), LOW, HIGH)

    work = {
        "gaussian_blur": lambda: kx.gaussian_blur(image),
        "sobel_operator": lambda: kx.sobel_operator(blurred),
        "non_max_suppression": lambda: kx.non_max_suppression(magnitude),
        "double_threshold": lambda: kx.double_threshold(thin, LOW, HIGH),
        "hysterisis": lambda: kx.hysterisis(thin, LOW, HIGH),
        "road (blur, Sobel, NMS, hysterisis)": road,
        "numpy copy f32": lambda: copy_source.copy(),
    }
    med = alternate(work, worker, rounds, QuietFd1)
    print(f"\n{kind}: {SIZE} x {SIZE}, one thread, median of {rounds} rounds")
    for name, t in med.items():
        print(f"  {name:40s} {t * 1e3:8.2f} ms")
    ratios = [
        ("gaussian_blur / cv2 GaussianBlur f32", "gaussian_blur", "cv2 GaussianBlur f32", 0.5),
        ("sobel_operator / cv2 Sobel+magnitude f32", "sobel_operator", "cv2 Sobel dx+dy+magnitude f32", 0.3),
        ("non_max_suppression / numpy copy", "non_max_suppression", "numpy copy f32", 1.5),
        ("double_threshold / numpy copy", "double_threshold", "numpy copy f32", 1.5),
        ("road / cv2 GaussianBlur+Canny u8", "road (blur, Sobel, NMS, hysterisis)", "cv2 GaussianBlur+Canny u8", 0.5),
    ]
    print("ratios (target)")
    for label, ours, theirs, target in ratios:
        r = med[ours] / med[theirs]
        print(f"  {label:45s} {r:6.3f}  (<= {target})  {'met' if r <= target else 'NOT met'}")


if __name__ == "__main__":
    sys.exit(main())
