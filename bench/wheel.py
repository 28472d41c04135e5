"""The installed wheels in the clean root against this tree's build on the host.

Run by `bash scripts/wheel-test.sh --bench`, which installs each wheel into a
venv in the root of scripts/clean-root.sh and gives this script a command
that runs a program there. Prints, per wheel and for the host's build side by
side, with the ratio wheel / host:

- the wheel file's size and the package's installed size (its RECORD);
- in a fresh process: `import kalvexon`, then the first
  `edges(read_image(...))` of a 512 x 512 photograph (which loads the native
  module and its libraries);
- warm `edges` of a 4096 x 4096 photograph, all threads and one.

Fresh processes run in turn (host, then each wheel, over and over), and each
figure is the median over them; a warm figure is each process's median of
several calls first. The page cache is warm for all but the first round, so
"cold" means a new process, not a new boot. The host's build is the
free-threaded one, so the wheel with the lock is compared with it too.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

# One fresh process: what it measures, as one JSON line.
CHILD = r"""
import json, statistics, sys, time, warnings
warnings.filterwarnings("ignore", message="The global interpreter lock")
small, big, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
t0 = time.perf_counter()
import kalvexon
t1 = time.perf_counter()
kalvexon.edges(kalvexon.read_image(small))
t2 = time.perf_counter()
from importlib import metadata
installed = sum(f.size or 0 for f in metadata.files("kalvexon") or [])
image = kalvexon.read_image(big)
warm = {}
for label, threads in (("all", None), ("one", 1)):
    kalvexon.edges(image, threads=threads)
    times = []
    for _ in range(calls):
        s = time.perf_counter()
        kalvexon.edges(image, threads=threads)
        times.append(time.perf_counter() - s)
    warm[label] = statistics.median(times)
print(json.dumps({"import": t1 - t0, "first": t2 - t1, "warm all": warm["all"], "warm one": warm["one"],
                  "installed": installed, "shape": list(image.shape)}))
"""


def big_photo(source, path, size):
    """`source` scaled up to size x size (each pixel a block, with a little
    seeded noise so that the blocks' insides are not flat), as a PNG."""
    import numpy as np

    import kalvexon

    pixels = np.asarray(kalvexon.read_image(source))
    reps = -(-size // min(pixels.shape))
    big = np.kron(pixels, np.ones((reps, reps), dtype=np.uint8))[:size, :size].astype(np.int16)
    big += np.random.default_rng(7).integers(-3, 4, big.shape, dtype=np.int16)
    kalvexon.imwrite(np.clip(big, 0, 255).astype(np.uint8), path)


def measure(command, small, big, calls):
    done = subprocess.run([*command, "-c", CHILD, small, big, str(calls)], capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise SystemExit(f"wheel bench: {' '.join(command)} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", required=True, help="the clean root")
    parser.add_argument("--runner", required=True, help="a command that runs its arguments in the root")
    parser.add_argument("--wheel", action="append", required=True, help="TAG=WHEEL=VENV (the venv's path in the root)")
    parser.add_argument("--photo", required=True, help="a 512 x 512 photograph")
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=7)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kalvexon-bench-", dir=os.path.join(args.root, "tmp")) as work:
        inside = "/" + os.path.relpath(work, args.root)  # the same directory, seen from the root
        shutil.copyfile(args.photo, os.path.join(work, "small.png"))
        big_photo(args.photo, os.path.join(work, "big.png"), args.size)
        sides = {"host build": ([sys.executable], work)}
        files = {}
        for entry in args.wheel:
            tag, wheel, venv = entry.split("=", 2)
            sides[f"{tag} wheel"] = ([args.runner, f"{venv}/bin/python"], inside)
            files[f"{tag} wheel"] = os.path.getsize(wheel)
        runs = {side: [] for side in sides}
        for _ in range(args.rounds):
            for side, (command, where) in sides.items():
                runs[side].append(measure(command, f"{where}/small.png", f"{where}/big.png", args.calls))

    shape = "x".join(map(str, runs["host build"][0]["shape"]))
    rows = [
        ("wheel file (MB)", lambda side, r: files[side] / 1e6 if side in files else None),
        ("installed (MB)", lambda side, r: r[0]["installed"] / 1e6),
        ("import kalvexon (ms)", lambda side, r: 1e3 * statistics.median(x["import"] for x in r)),
        ("first read_image + edges 512x512 (ms)", lambda side, r: 1e3 * statistics.median(x["first"] for x in r)),
        (f"warm edges {shape}, all threads (ms)", lambda side, r: 1e3 * statistics.median(x["warm all"] for x in r)),
        (f"warm edges {shape}, one thread (ms)", lambda side, r: 1e3 * statistics.median(x["warm one"] for x in r)),
    ]
    names = list(sides)
    print(f"wheels in the clean root against the host's build ({os.cpu_count()} cores): medians of {args.rounds}")
    print(f"fresh processes, a warm figure each process's median of {args.calls} calls; ratio = wheel / host build")
    header = f"{'':40}" + "".join(f"{n:>14}" + ("" if n == "host build" else f"{'ratio':>8}") for n in names)
    print(header)
    for label, value in rows:
        line = f"{label:40}"
        host = value("host build", runs["host build"])
        for side in names:
            v = value(side, runs[side])
            line += f"{'-' if v is None else f'{v:.1f}':>14}"
            if side != "host build":
                line += f"{'-' if v is None or host is None else f'{v / host:.2f}':>8}"
        print(line)


if __name__ == "__main__":
    main()
