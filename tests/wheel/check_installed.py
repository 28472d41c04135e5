"""Checks an installed kalvexon against this tree's own build, bit for bit.

Two modes, the same code computing every result in both:

    python check_installed.py reference --photos DIR --inputs DIR --out REF.json
        With this tree's build (the project's venv): copies the photographs
        the checks read into --inputs, makes the 16-bit one, and writes the
        digest of every result to REF.json.

    python check_installed.py check --inputs DIR --reference REF.json
        With an installed wheel (a venv in the clean root): computes the same
        results from the same inputs and compares each with REF.json. One line
        per check; the exit status is 1 when any differs or fails.

A result is the SHA-256 of an edge map's, a Tensor's or a contour's bytes
(with its shape and format), or of a written file's bytes (and of the pixels
read back from it, so that a file that differs says whether its pixels do).
"""

from __future__ import annotations

import argparse
import hashlib
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import traceback
from collections.abc import Callable, Iterator
from typing import Any

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

# The photographs the checks read, from scripts/photos.sh's directory: a grey
# PNG, a colour PNG and a JPEG (each decoder of the wheel's OpenCV), plus the
# 16-bit PNG made from the first (the package's own PNG reader at 16 bits).
PHOTOS = ("camera.png", "coffee.png", "rocket.jpg")
SIXTEEN = "camera16.png"
# Grey edge cases of kalvexon.edges: (image, keyword arguments).
EDGE_CASES: dict[str, tuple[str, dict[str, Any]]] = {
    "camera.png default": ("camera.png", {}),
    "camera.png steps 20/60": ("camera.png", {"low": 20, "high": 60, "times": 1, "thin": False, "pad": False}),
    "camera.png absolute sigma 2": ("camera.png", {"sigma": 2.0, "units": "absolute"}),
    "camera16.png default": (SIXTEEN, {}),
    "camera16.png steps 20/60": (SIXTEEN, {"low": 20, "high": 60, "times": 2, "thin": False, "pad": False}),
    "rocket.jpg default": ("rocket.jpg", {}),
    "coffee.png colour default": ("coffee.png", {"colour": "strongest"}),
    "coffee.png colour tensor": ("coffee.png", {"colour": "tensor"}),
}
THREADS = {"threads=1": 1, "threads=all": None}
CLI_CASES = {
    "default": [],
    "steps": ["--low", "20", "--high", "60", "--no-thin", "--no-pad"],
}


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def digest(buffer: Any) -> dict[str, Any]:
    """Shape, format and SHA-256 of the logical bytes (C order) of a buffer."""
    view = memoryview(buffer)
    return {"shape": list(view.shape or ()), "format": view.format, "sha256": sha(view.tobytes())}


def tensor_digest(tensor: Any) -> dict[str, Any]:
    import kalvexon

    return digest(kalvexon.view(tensor))


def file_digest(path: str) -> dict[str, Any]:
    """The file's bytes, and the pixels kalvexon reads back from it."""
    import kalvexon

    with open(path, "rb") as f:
        data = f.read()
    return {"file": sha(data), "bytes": len(data), "pixels": digest(kalvexon.read_image(path))}


class Checks:
    """Every check, in the order they run: name -> a function giving a JSON
    value. The first ones must run before _kalvexon is imported."""

    def __init__(self, inputs: str, scratch: str) -> None:
        self.inputs = inputs
        self.scratch = scratch
        self.items: list[tuple[str, Callable[[], Any]]] = []

    def add(self, name: str, fn: Callable[[], Any]) -> None:
        self.items.append((name, fn))

    def path(self, name: str) -> str:
        return os.path.join(self.inputs, name)

    def out(self, name: str) -> str:
        return os.path.join(self.scratch, name)


def build_checks(inputs: str, scratch: str) -> Checks:
    c = Checks(inputs, scratch)

    def installed() -> dict[str, Any]:
        # The package and both native modules come from this venv's
        # site-packages, the shared core beside them.
        import kalvexon
        from kalvexon import _native

        site = sysconfig.get_paths()["platlib"]
        here = os.path.dirname(kalvexon.__file__)
        return {
            "version": kalvexon.__version__,
            "in venv": sys.prefix != sys.base_prefix,
            "package in site-packages": here.startswith(site + os.sep),
            "_native beside it": os.path.dirname(_native.__file__) == here,
            "core library": os.path.isfile(os.path.join(here, "libkalvexon_core.so")),
            # Installed as a dependency of the wheel, not by name.
            "tqdm": importlib.util.find_spec("tqdm") is not None,
        }

    c.add("import kalvexon", installed)

    def plain_job_keeps_lock_off() -> Any:
        # read_image, edges and imwrite of buffers never load _kalvexon, so a
        # free-threaded interpreter keeps its lock off.
        import kalvexon

        kalvexon.imwrite(kalvexon.edges(kalvexon.read_image(c.path("camera.png"))), c.out("plain.png"))
        if "_kalvexon" in sys.modules:
            return "_kalvexon loaded"
        return {"lock on": sys._is_gil_enabled()} if FREE_THREADED else None

    c.add("lock off through read_image, edges, imwrite", plain_job_keeps_lock_off)

    for name in PHOTOS + (SIXTEEN,):
        c.add(f"read_image {name}", lambda name=name: digest(__import__("kalvexon").read_image(c.path(name))))
    c.add(
        "read_image coffee.png colour",
        lambda: digest(__import__("kalvexon").read_image(c.path("coffee.png"), colour=True)),
    )

    def edge_map(photo: str, options: dict[str, Any], threads: int | None) -> dict[str, Any]:
        import kalvexon

        colour = "colour" in options
        image = kalvexon.read_image(c.path(photo), colour=colour)
        return digest(kalvexon.edges(image, threads=threads, **options))

    for case, (photo, options) in EDGE_CASES.items():
        for label, threads in THREADS.items():
            c.add(f"edges {case} {label}", lambda p=photo, o=options, t=threads: edge_map(p, o, t))

    def edges_numpy() -> dict[str, Any]:
        # A NumPy array in, a NumPy array out; a transposed view is read in
        # its own layout.
        import numpy as np

        import kalvexon

        pixels = np.asarray(kalvexon.read_image(c.path("camera.png")))
        found = kalvexon.edges(pixels.T)
        if not isinstance(found, np.ndarray) or found.dtype != np.uint8:
            return f"not a uint8 array: {type(found).__name__}"
        return digest(found)

    c.add("edges numpy transposed", edges_numpy)

    def contour_digest(threads: int | None) -> dict[str, Any]:
        import numpy as np

        import kalvexon

        found = kalvexon.contours(kalvexon.read_image(c.path("camera.png")), threads=threads)
        h = hashlib.sha256()
        points = 0
        for contour in found:
            xy = np.asarray(contour)
            points += len(xy)
            h.update(xy.tobytes())
            h.update(b"closed" if contour.closed else b"open")
            h.update(memoryview(contour.strength).tobytes())
            h.update(memoryview(contour.direction).tobytes())
        return {"contours": len(found), "points": points, "sha256": h.hexdigest()}

    for label, threads in THREADS.items():
        c.add(f"contours camera.png {label}", lambda t=threads: contour_digest(t))

    def write_png(source: str, name: str, edges: bool) -> dict[str, Any]:
        import kalvexon

        image = kalvexon.read_image(c.path(source))
        if edges:
            image = kalvexon.edges(image)
        kalvexon.imwrite(image, c.out(name))
        return file_digest(c.out(name))

    c.add("imwrite edge map PNG", lambda: write_png("camera.png", "edges.png", True))
    c.add("imwrite 16-bit PNG", lambda: write_png(SIXTEEN, "sixteen.png", False))

    def dask_edges() -> Any:
        try:
            import dask.array as da
        except ImportError:
            return None  # no dask extra: skipped
        import numpy as np

        import kalvexon.dask

        pixels = np.asarray(kalvexon.read_image(c.path("camera.png")))
        lazy = kalvexon.dask.edges(da.from_array(pixels, chunks=(200, 170)))
        found = lazy.compute(scheduler="threads")
        return {"chunks": [list(map(int, axis)) for axis in lazy.chunks], "map": digest(np.ascontiguousarray(found))}

    c.add("kalvexon.dask.edges camera.png", dask_edges)

    def cli(args: list[str], name: str) -> Any:
        out = c.out(name)
        done = subprocess.run(
            [sys.executable, "-m", "kalvexon", "edges", c.path("camera.png"), "-o", out, *args],
            capture_output=True,
            text=True,
            timeout=300,
        )
        if done.returncode != 0:
            return {"status": done.returncode, "stderr": done.stderr.strip().splitlines()[-3:]}
        return {"status": 0, **file_digest(out)}

    for case, args in CLI_CASES.items():
        c.add(f"python -m kalvexon edges {case}", lambda a=args, n=f"cli-{case}.png": cli(a, n))

    # _kalvexon from here on (the lock turns on in a free-threaded build).
    def native_module() -> dict[str, Any]:
        import _kalvexon

        site = sysconfig.get_paths()["platlib"]
        return {"in site-packages": os.path.dirname(_kalvexon.__file__) == site}

    c.add("import _kalvexon", native_module)

    steps: dict[str, Any] = {}

    def step(name: str) -> dict[str, Any]:
        import _kalvexon as kx

        if not steps:
            image = kx.imread(c.path("camera.png"))
            blurred = kx.gaussian_blur(image, 1)
            grad = kx.sobel_operator(blurred)
            thin = kx.non_max_suppression(grad)
            steps.update(
                imread=image,
                gaussian_blur=blurred,
                sobel_operator=grad,
                non_max_suppression=thin,
                double_threshold=kx.double_threshold(thin, 20, 60),
                hysterisis=kx.hysterisis(thin, 20, 60),
            )
        return tensor_digest(steps[name])

    for name in ("imread", "gaussian_blur", "sobel_operator", "non_max_suppression", "double_threshold", "hysterisis"):
        c.add(f"_kalvexon.{name}", lambda n=name: step(n))

    def tensor_edges() -> dict[str, Any]:
        # The fused road on a Tensor gives the single steps' bits.
        import kalvexon

        image = kalvexon.imread(c.path("camera.png"))
        return tensor_digest(kalvexon.edges(image, 20, 60, 1, thin=False, pad=False))

    c.add("edges Tensor steps 20/60", tensor_edges)
    return c


def run_checks(checks: Checks) -> Iterator[tuple[str, Any]]:
    """Each check's name and result, as it runs; an exception is a result."""
    for name, fn in checks.items:
        try:
            value = fn()
        except Exception as err:
            value = {"error": f"{type(err).__name__}: {err}", "trace": traceback.format_exc(limit=4)}
        yield name, value


def no_display() -> tuple[bool, str]:
    """imshow in a root without a display or Qt refuses in one line."""
    import kalvexon

    try:
        shown = kalvexon.display_available()
    except Exception as err:
        return False, f"display_available: {type(err).__name__}: {err}"
    if shown:
        return False, "display_available() is True"
    try:
        kalvexon.imshow(kalvexon.from_list([[0, 255], [255, 0]]), "check", 1)
    except RuntimeError as err:
        if str(err) == "imshow: no display available":
            return True, str(err)
        return False, f"RuntimeError {str(err)!r}"
    except Exception as err:
        return False, f"{type(err).__name__}: {err}"
    return False, "imshow returned"


def make_inputs(photos: str, inputs: str) -> None:
    import numpy as np

    import kalvexon

    os.makedirs(inputs, exist_ok=True)
    for name in PHOTOS:
        shutil.copyfile(os.path.join(photos, name), os.path.join(inputs, name))
    camera = np.asarray(kalvexon.read_image(os.path.join(inputs, "camera.png"))).astype(np.uint16)
    # Low bytes that vary from pixel to pixel, so that a reader that keeps
    # only the high byte gives other edges.
    low = (np.arange(camera.size, dtype=np.uint32).reshape(camera.shape) * 7919 % 256).astype(np.uint16)
    kalvexon.imwrite(camera * 256 + low, os.path.join(inputs, SIXTEEN))


def short(value: Any) -> str:
    text = json.dumps(value, sort_keys=True)
    return text if len(text) <= 300 else text[:300] + "..."


def failure(value: Any) -> str | None:
    return value["error"] if isinstance(value, dict) and "error" in value else None


def reference(photos: str, inputs: str, out: str) -> int:
    make_inputs(photos, inputs)
    with tempfile.TemporaryDirectory(prefix="kalvexon-check-") as scratch:
        results = dict(run_checks(build_checks(inputs, scratch)))
    broken = {name: value for name, value in results.items() if failure(value)}
    for name, value in broken.items():
        print(f"reference: {name}: {value['error']}\n{value['trace']}", file=sys.stderr)
    if broken:
        return 1
    with open(out, "w") as f:
        json.dump({"python": sys.version, "results": results}, f, indent=1, sort_keys=True)
    print(f"reference: {len(results)} results of {sys.executable} in {out}")
    return 0


def check(inputs: str, reference_file: str) -> int:
    with open(reference_file) as f:
        want = json.load(f)["results"]
    flavour = "free-threaded" if FREE_THREADED else "with the lock"
    print(f"checking kalvexon under Python {sys.version.split()[0]} ({flavour}) in {sys.prefix}", flush=True)
    counts = {"ok": 0, "FAIL": 0, "skip": 0}
    traced: set[str] = set()  # each error's trace is printed once

    def report(verdict: str, name: str, note: str = "") -> None:
        counts[verdict] += 1
        print(f"{verdict:4}  {name}" + (f": {note}" if note else ""), flush=True)

    with tempfile.TemporaryDirectory(prefix="kalvexon-check-") as scratch:
        # Judged as each one runs, so that a crash leaves the lines before it.
        for name, value in run_checks(build_checks(inputs, scratch)):
            error = failure(value)
            if name not in want:
                report("FAIL", name, "no reference result")
            elif error:
                if error not in traced:
                    traced.add(error)
                    print(value["trace"].rstrip(), file=sys.stderr, flush=True)
                report("FAIL", name, error)
            elif value is None or (name.startswith("lock off") and not FREE_THREADED):
                report("skip", name, "no dask extra" if "dask" in name else "interpreter with the lock")
            elif value == want[name]:
                report("ok", name)
            else:
                report("FAIL", name, f"got {short(value)}, host build gives {short(want[name])}")
    ok, note = no_display()
    report("ok" if ok else "FAIL", "imshow without a display", note)
    print(f"check_installed: {counts['ok']} passed, {counts['FAIL']} failed, {counts['skip']} skipped")
    return 1 if counts["FAIL"] else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=("reference", "check"))
    parser.add_argument("--inputs", required=True)
    parser.add_argument("--photos", help="reference: scripts/photos.sh's directory")
    parser.add_argument("--out", help="reference: the JSON file to write")
    parser.add_argument("--reference", help="check: the reference JSON file")
    args = parser.parse_args()
    if args.mode == "reference":
        if not (args.photos and args.out):
            parser.error("reference needs --photos and --out")
        return reference(args.photos, args.inputs, args.out)
    if not args.reference:
        parser.error("check needs --reference")
    return check(args.inputs, args.reference)


if __name__ == "__main__":
    sys.exit(main())
