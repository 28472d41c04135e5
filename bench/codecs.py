"""The file codecs against OpenCV's, on the batch benchmark's folder of photographs.

Run with the project's interpreter after ``scripts/bench.sh`` has built the
C++ benchmarks (or give --bench): makes the folder of bench/batch.py (64
photographs at four sizes from 2 to 3 megapixels, half PNG and half JPEG),
the command's edge maps of it, and runs build/bench/kalvexon_codecs_bench on
both, which prints, side by side in one run, the decode times of OpenCV's PNG
reader against the one on libdeflate, and the time and size of the edge
maps' one-bit PNG by OpenCV and by libspng at several settings.
"""

import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", default=os.path.join(HERE, "..", "build", "bench", "kalvexon_codecs_bench"))
    parser.add_argument("--photos", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    photos = subprocess.run(["bash", os.path.join(HERE, "..", "scripts", "photos.sh")], capture_output=True, text=True)
    if photos.returncode != 0 or not os.path.isdir(photos.stdout.strip()):
        raise SystemExit("the sample photographs are not available")
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, "photos")
        edges = os.path.join(tmp, "edges")
        subprocess.run(
            [SYSTEM_PYTHON, os.path.join(HERE, "batch.py"), "--make-photos", photos.stdout.strip(), folder,
             str(args.photos)],
            check=True,
            stderr=subprocess.DEVNULL,  # libpng's notes on the samples' colour profiles
        )  # fmt: skip
        subprocess.run(
            [sys.executable, "-m", "kalvexon", "edges", folder, "--out-dir", edges],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        print(f"{args.photos} photographs of bench/batch.py and their edge maps\n", flush=True)
        return subprocess.run([args.bench, folder, edges, str(args.rounds)]).returncode


if __name__ == "__main__":
    sys.exit(main())
