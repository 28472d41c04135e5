"""Calls every Python-facing function of _kalvexon and the exchange functions
of kalvexon._native, on their success paths and their error paths,
round-robin for --total calls (100 000 by default), then prints the growth of
the resident set and of sys.getallocatedblocks().

  leaks.py [--total N] [--smoke]

--smoke makes one call per case and prints no figures (for valgrind).
Exits 1 when RSS grew by 1 MiB or more, or when the allocated blocks kept
growing in the second half of the run (by BLOCK_SLACK or more) and again in
up to two more halves. Caches and the free-threaded build's deferred frees
move the count by a few hundred blocks once; a leak grows it every time.
"""

import argparse
import array
import gc
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

import image_files  # noqa: E402

import _kalvexon as kx  # noqa: E402

try:
    from kalvexon import _native, _windows
except ImportError:
    _native = None
try:
    import numpy as np
except ImportError:
    np = None

RSS_LIMIT = 1 << 20
# One leaked object per call of any single case would add at least
# total / (2 * cases) blocks (over 1000) in the second half; caches and
# free lists settle far below this.
BLOCK_SLACK = 256


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class LyingLength:
    """A sequence whose length query fails."""

    def __len__(self):
        raise ValueError("no length")

    def __getitem__(self, i):
        return 1.0


class RaisingFloat:
    def __float__(self):
        raise ArithmeticError("no float")


def cases(tmp: Path):
    """(label, call, expected exception or None) for every function."""
    img = kx.from_list([[float((r * 7 + c * 3) % 50) for c in range(12)] for r in range(12)])
    vec = kx.from_list([1.0, 2.0, 3.0])
    cube = kx.Tensor(3, 3, 3)
    good = tmp / "good.png"
    good.write_bytes(image_files.png(image_files.GRADIENT))
    square = tmp / "square.png"
    square.write_bytes(image_files.png([[(r * 29 + c * 11) % 256 for c in range(12)] for r in range(12)]))
    broken = tmp / "broken.png"
    broken.write_bytes(image_files.png(image_files.GRADIENT)[:40])
    display = bool(os.environ.get("DISPLAY"))

    c = [
        ("add_ints", lambda: kx.add_ints(2, 3), None),
        ("add_ints float", lambda: kx.add_ints(1.5, 2), TypeError),
        ("make_tensor", lambda: kx.make_tensor(), None),
        ("scalar", lambda: kx.scalar(2.5), None),
        ("scalar None", lambda: kx.scalar(None), TypeError),
        ("from_list 1d", lambda: kx.from_list([1, 2.5, True]), None),
        ("from_list 2d", lambda: kx.from_list([[1, 2], (3, 4)]), None),
        ("from_list empty", lambda: kx.from_list([]), RuntimeError),
        ("from_list ragged", lambda: kx.from_list([[1, 2], [3]]), RuntimeError),
        ("from_list bad item 1d", lambda: kx.from_list([1.0, 2.0, "x"]), RuntimeError),
        ("from_list bad item 2d", lambda: kx.from_list([[1.0, 2.0], [3.0, None]]), RuntimeError),
        (
            "from_list raising __float__",
            lambda: kx.from_list([1.0, RaisingFloat()]),
            (ArithmeticError, RuntimeError, TypeError),
        ),
        ("from_list raising len", lambda: kx.from_list(LyingLength()), ValueError),
        ("Tensor()", lambda: kx.Tensor(), None),
        ("Tensor(*dims)", lambda: kx.Tensor(4, 5), None),
        ("Tensor(rank, dims)", lambda: kx.Tensor(2, [4, 5]), None),
        ("Tensor bad rank", lambda: kx.Tensor(2, [4]), RuntimeError),
        ("Tensor zero extent", lambda: kx.Tensor(3, 0), RuntimeError),
        ("Tensor wide extent", lambda: kx.Tensor(2**40), RuntimeError),
        ("Tensor huge count", lambda: kx.Tensor(65536, 65536), MemoryError),
        ("properties", lambda: (img.rank, img.length, img.dims), None),
        ("get", lambda: img.get(3, 4), None),
        ("get out of range", lambda: img.get(12, 0), RuntimeError),
        ("set", lambda: img.set(0, 0, 0.0), None),
        ("set bad value", lambda: img.set(0, 0, None), RuntimeError),
        ("repr", lambda: repr(img), None),
        ("imread", lambda: kx.imread(str(good)), None),
        ("imread empty path", lambda: kx.imread(""), RuntimeError),
        ("imread missing", lambda: kx.imread(str(tmp / "missing.png")), RuntimeError),
        ("imread truncated", lambda: kx.imread(str(broken)), RuntimeError),
        ("imshow bad rank", lambda: kx.imshow(vec, "leaks", 1), RuntimeError) if display else None,
        ("gaussian_blur", lambda: kx.gaussian_blur(img, 2), None),
        ("gaussian_blur times", lambda: kx.gaussian_blur(img, 0), RuntimeError),
        ("gaussian_blur rank", lambda: kx.gaussian_blur(vec), RuntimeError),
        ("sobel_operator", lambda: kx.sobel_operator(img), None),
        ("sobel_operator rank", lambda: kx.sobel_operator(cube), RuntimeError),
        ("non_max_suppression", lambda: kx.non_max_suppression(img), None),
        ("non_max_suppression rank", lambda: kx.non_max_suppression(vec), RuntimeError),
        ("double_threshold", lambda: kx.double_threshold(img, 10, 30), None),
        ("double_threshold rank", lambda: kx.double_threshold(cube, 10, 30), RuntimeError),
        ("hysterisis", lambda: kx.hysterisis(img, 10, 30), None),
        ("hysterisis negative", lambda: kx.hysterisis(img, -1, 30), RuntimeError),
        ("hysterisis order", lambda: kx.hysterisis(img, 30, 10), RuntimeError),
        ("hysterisis rank", lambda: kx.hysterisis(vec, 10, 30), RuntimeError),
    ]
    if _native is not None:
        out = tmp / "out.png"
        c += [
            ("imwrite", lambda: _native.imwrite(img, str(out)), None),
            ("imwrite rank", lambda: _native.imwrite(vec, str(out)), RuntimeError),
            (
                "imwrite buffer",
                lambda: _native.imwrite(memoryview(bytes(range(144))).cast("B", (12, 12)), str(out)),
                None,
            ),
            ("imwrite buffer rank", lambda: _native.imwrite(memoryview(bytes(144)), str(out)), ValueError),
            ("has_finite_pixel", lambda: _native.has_finite_pixel(memoryview(bytes(144)).cast("B", (12, 12))), None),
            ("edges tensor", lambda: _native.edges(img, {"low": 10, "high": 30, "times": 1, "threads": 1}), None),
            (
                "edges buffer",
                lambda: _native.edges(memoryview(bytes(range(144))).cast("B", (12, 12)), {"low": 10, "high": 30}),
                None,
            ),
            (
                "edges thresholds",
                lambda: _native.edges(memoryview(bytes(144)).cast("B", (12, 12)), {"low": 30, "high": 10}),
                ValueError,
            ),
            (
                "edges format",
                lambda: _native.edges(memoryview(bytes(144)).cast("b", (12, 12)), {"low": 10, "high": 30}),
                TypeError,
            ),
            ("edges rank", lambda: _native.edges(vec, {"low": 10, "high": 30}), ValueError),
            (
                "contours",
                lambda: [
                    bytes(c) + bytes(c.strength)
                    for c in _native.contours(img, {"low": 5, "high": 20, "times": 1, "threads": 1})
                ],
                None,
            ),
            ("contours rank", lambda: _native.contours(vec, {"low": 10, "high": 30}), ValueError),
            (
                "edges_file",
                lambda: _native.edges_file(str(square), str(out), {"low": 10, "high": 30, "times": 1, "threads": 1}),
                None,
            ),
            (
                "edges_file truncated",
                lambda: _native.edges_file(str(broken), str(out), {"low": 10, "high": 30, "times": 1, "threads": 1}),
                OSError,
            ),
            (
                "edges_file format",
                lambda: _native.edges_file(
                    str(square), str(tmp / "o.x"), {"low": 10, "high": 30, "times": 1, "threads": 1}
                ),
                ValueError,
            ),
            (
                "edges_file small",
                lambda: _native.edges_file(str(good), str(out), {"low": 10, "high": 30, "times": 1, "threads": 1}),
                ValueError,
            ),
            (
                "edges_image",
                lambda: _native.edges_image(
                    _native.read_image(str(square)), str(out), {"low": 10, "high": 30, "times": 1, "threads": 1}
                ),
                None,
            ),
            # The tuner's failures before any window.
            ("tune truncated", lambda: _windows.tune(str(broken), "leaks", str(out), print), OSError),
            ("tune format", lambda: _windows.tune(str(square), "leaks", str(tmp / "o.x"), print), ValueError),
            ("view", lambda: bytes(memoryview(_native.view(img))), None),
            ("view null", lambda: _native.view(kx.Tensor.__new__(kx.Tensor)), ValueError),
            # Capsules nobody consumes: their destructor releases the tensor.
            ("__dlpack__", lambda: _native.view(img).__dlpack__(), None),
            ("__dlpack__ versioned copy", lambda: _native.view(img).__dlpack__(max_version=(1, 0), copy=True), None),
            ("__dlpack__ device", lambda: _native.view(img).__dlpack__(dl_device=(2, 0)), BufferError),
            ("from_array bytes", lambda: _native.from_array(b"\x01\x02\x03"), None),
            ("from_array strided", lambda: _native.from_array(memoryview(array.array("d", range(12)))[::-3]), None),
            ("from_array view", lambda: _native.from_array(_native.view(img)), None),
            ("from_array format", lambda: _native.from_array(array.array("i", [1])), TypeError),
            ("from_array no buffer", lambda: _native.from_array([1.0]), TypeError),
        ]
        if np is not None:
            # Capsules NumPy consumes: its array calls the deleter.
            c += [
                ("from_dlpack", lambda: np.from_dlpack(_native.view(img)), None),
                ("from_dlpack copy", lambda: np.from_dlpack(_native.view(img), copy=True), None),
            ]
    return [x for x in c if x is not None]


def call(label, fn, expected):
    try:
        fn()
    except Exception as e:  # noqa: BLE001
        if expected is None or not isinstance(e, expected):
            raise AssertionError(f"{label}: unexpected {type(e).__name__}: {e}") from e
        return
    if expected is not None:
        raise AssertionError(f"{label}: expected {expected}, nothing raised")


def run(table, total):
    for i in range(total):
        call(*table[i % len(table)])


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--total", type=int, default=100_000)
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()

    # gaussian_blur and make_tensor write to file descriptor 1 on every call,
    # and the image decoders complain on 2 about every damaged file.
    sys.stdout.flush()
    sys.stderr.flush()
    saved, saved_err = os.dup(1), os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.dup2(devnull, 2)
    try:
        with tempfile.TemporaryDirectory() as d:
            table = cases(Path(d))
            if args.smoke:
                run(table, len(table))
                return report_smoke(saved, len(table))
            # Warm-up: first-call caches (pybind11 type info, OpenCV codecs).
            run(table, len(table) * 20)
            gc.collect()
            rss0, blocks0 = rss_bytes(), sys.getallocatedblocks()
            half = args.total // 2
            run(table, half)
            gc.collect()
            rss1, blocks1 = rss_bytes(), sys.getallocatedblocks()
            run(table, args.total - half)
            gc.collect()
            rss2, blocks2 = rss_bytes(), sys.getallocatedblocks()
            growth = [blocks2 - blocks1]
            while growth[-1] >= BLOCK_SLACK and len(growth) < 3:
                before = sys.getallocatedblocks()
                run(table, half)
                gc.collect()
                growth.append(sys.getallocatedblocks() - before)
    finally:
        os.dup2(saved, 1)
        os.dup2(saved_err, 2)
        os.close(devnull)
    ok = rss2 - rss0 < RSS_LIMIT and growth[-1] < BLOCK_SLACK
    again = "".join(f", then {g:+d}" for g in growth[1:])
    print(
        f"leaks: {args.total} calls over {len(table)} cases; "
        f"RSS growth {(rss2 - rss0) / 1024:.0f} KiB ({(rss1 - rss0) / 1024:.0f} KiB first half); "
        f"allocated blocks {blocks1 - blocks0:+d} first half, {blocks2 - blocks1:+d} second half{again}: "
        f"{'ok' if ok else 'LEAK'}"
    )
    return 0 if ok else 1


def report_smoke(saved_fd, n):
    os.write(saved_fd, f"smoke: {n} cases called once each\n".encode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
