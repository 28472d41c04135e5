"""Where the time of one image goes: file reading, decoding, the road,
encoding and file writing, on one core, over the benchmark's photo folder.

Run with the project's interpreter (scripts/python bench/phases.py). The
decoding and encoding are OpenCV's, timed in a child /usr/bin/python3 with
python3-opencv: the package reads JPEG files with the same libraries, but
most PNG files through libdeflate and writes its edge maps through libspng,
both faster (bench/codecs.py compares them), which only the whole
``edges_file`` column shows; the road and
the file system calls are timed here. Every file is in the page cache (read
once before), so "file I/O" is the system calls and copies, not a disk.
Prints the median of each phase per image and its share, the sum of the
phases beside one whole ``edges_file`` call, and images per second per core.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from batch import SYSTEM_PYTHON

LOW, HIGH = 20, 60
ROUNDS = 3


def best(fn):
    """The shortest of ROUNDS timings of fn(): the least disturbed by the
    machine's other work."""
    times = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


# --- the OpenCV side (system Python) ------------------------------------------


def opencv_decode(folder, scratch):
    """Times the decode of each photo (from memory) and saves its pixels."""
    import cv2
    import numpy as np

    cv2.setNumThreads(1)
    flags = cv2.IMREAD_GRAYSCALE | cv2.IMREAD_ANYDEPTH
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            data = np.frombuffer(f.read(), np.uint8)
        out[name] = best(lambda data=data: cv2.imdecode(data, flags))
        np.save(os.path.join(scratch, name + ".npy"), cv2.imdecode(data, flags))
    json.dump(out, sys.stdout)


def opencv_encode(scratch):
    """Times the encode of each edge map as a one-bit PNG, as the package
    writes it, and as the 8-bit PNG cv2.imwrite makes by default."""
    import cv2
    import numpy as np

    cv2.setNumThreads(1)
    bilevel = [cv2.IMWRITE_PNG_BILEVEL, 1]
    out = {}
    for npy in sorted(f for f in os.listdir(scratch) if f.endswith(".edges.npy")):
        edges = np.load(os.path.join(scratch, npy))
        name = npy.removesuffix(".edges.npy")
        out[name] = {
            "encode": best(lambda edges=edges: cv2.imencode(".png", edges, bilevel)),
            "encode 8-bit": best(lambda edges=edges: cv2.imencode(".png", edges)),
            "bytes": len(cv2.imencode(".png", edges, bilevel)[1]),
        }
    json.dump(out, sys.stdout)


# --- the driver (project interpreter) -------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--photos", type=int, default=64)
    parser.add_argument("--decode", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--encode", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.decode:
        return opencv_decode(*args.decode)
    if args.encode:
        return opencv_encode(args.encode)

    import numpy as np

    import kalvexon
    from kalvexon import _native

    here = os.path.dirname(os.path.abspath(__file__))
    me = os.path.abspath(__file__)
    photos = subprocess.run(["bash", os.path.join(here, "..", "scripts", "photos.sh")], capture_output=True, text=True)
    with tempfile.TemporaryDirectory() as tmp:
        folder, scratch = os.path.join(tmp, "photos"), os.path.join(tmp, "scratch")
        os.makedirs(scratch)
        batch_py = os.path.join(here, "batch.py")
        subprocess.run(
            [SYSTEM_PYTHON, batch_py, "--make-photos", photos.stdout.strip(), folder, str(args.photos)],
            check=True,
            stderr=subprocess.DEVNULL,
        )
        names = sorted(os.listdir(folder))
        decode = json.loads(
            subprocess.run(
                [SYSTEM_PYTHON, me, "--decode", folder, scratch], capture_output=True, text=True, check=True
            ).stdout
        )
        phases = {name: {"decode": decode[name]} for name in names}
        for name in names:
            src = os.path.join(folder, name)
            gray = np.load(os.path.join(scratch, name + ".npy"))
            edges = kalvexon.edges(gray, LOW, HIGH, 1, thin=False, pad=False, threads=1)
            np.save(os.path.join(scratch, name + ".edges.npy"), edges)

            def read(src=src):
                with open(src, "rb") as f:
                    f.read()

            phases[name]["read file"] = best(read)
            phases[name]["road"] = best(
                lambda gray=gray: kalvexon.edges(gray, LOW, HIGH, 1, thin=False, pad=False, threads=1)
            )
            dst = os.fsencode(os.path.join(tmp, "whole.png"))
            phases[name]["whole edges_file"] = best(
                lambda src=src, dst=dst: _native.edges_file(
                    os.fsencode(src), dst, {"low": LOW, "high": HIGH, "times": 1, "threads": 1}
                )
            )
            phases[name]["pixels"] = gray.size
        encode = json.loads(
            subprocess.run([SYSTEM_PYTHON, me, "--encode", scratch], capture_output=True, text=True, check=True).stdout
        )
        for name in names:
            phases[name].update(encode[name])
            payload = os.urandom(encode[name]["bytes"])
            target = os.path.join(tmp, "written.png")

            def write(payload=payload, target=target):
                with open(target, "wb") as f:
                    f.write(payload)

            phases[name]["write file"] = best(write)

    mp = statistics.mean(p["pixels"] for p in phases.values()) / 1e6
    order = ["read file", "decode", "road", "encode", "write file"]
    med = {k: statistics.median(p[k] for p in phases.values()) for k in [*order, "whole edges_file", "encode 8-bit"]}
    total = sum(med[k] for k in order)
    print(f"\nwhere the time of one image goes: {len(names)} photographs of {mp:.2f} megapixels on average, one core")
    print(f"  {'phase':30s} {'median ms':>10s} {'share':>7s}")
    for k in order:
        print(f"  {k:30s} {med[k] * 1e3:10.2f} {med[k] / total:7.1%}")
    print(f"  {'sum of the phases':30s} {total * 1e3:10.2f}")
    print(f"  {'one whole edges_file call':30s} {med['whole edges_file'] * 1e3:10.2f}")
    print(f"  {'(an 8-bit PNG encode instead)':30s} {med['encode 8-bit'] * 1e3:10.2f}")
    print(
        f"  images per second per core: {1 / med['whole edges_file']:.1f} "
        f"({mp / med['whole edges_file']:.0f} megapixels/s)"
    )
    by_kind = {}
    for name, p in phases.items():
        by_kind.setdefault(os.path.splitext(name)[1], []).append(p["decode"] / p["pixels"] * 1e6)
    print(
        "  decode per megapixel: " + ", ".join(f"{k} {statistics.median(v) * 1e3:.1f} ms" for k, v in by_kind.items())
    )


if __name__ == "__main__":
    sys.exit(main())
