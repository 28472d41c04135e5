"""OpenCV's own reading and writing, as an independent reference.

Debian's python3-opencv runs on the system interpreter, not on the project's
free-threaded one, so the work is done in a subprocess and arrays travel as
.npy files.
"""

from __future__ import annotations

import json
import math
import subprocess
from pathlib import Path

import numpy as np
from helpers import values

SYSTEM_PYTHON = "/usr/bin/python3"

_WORKER = r"""
import json, sys
import cv2, numpy as np
out = []
for job in json.load(sys.stdin):
    if job["op"] == "read":
        m = cv2.imread(job["path"], cv2.IMREAD_COLOR if job.get("color") else cv2.IMREAD_GRAYSCALE)
        if m is None:
            out.append(False)
        else:
            np.save(job["npy"], m)
            out.append(True)
    else:
        out.append(bool(cv2.imwrite(job["path"], np.load(job["npy"]))))
json.dump(out, sys.stdout)
"""


def _run(jobs: list[dict]) -> list[bool]:
    done = subprocess.run(
        [SYSTEM_PYTHON, "-c", _WORKER], input=json.dumps(jobs), capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def read_gray(paths: list[Path], scratch: Path) -> list[np.ndarray | None]:
    """cv2.imread(path, IMREAD_GRAYSCALE) of each path; None where it fails."""
    scratch.mkdir(parents=True, exist_ok=True)
    jobs = [{"op": "read", "path": str(p), "npy": str(scratch / f"ref{k}.npy")} for k, p in enumerate(paths)]
    ok = _run(jobs)
    return [np.load(j["npy"]) if good else None for j, good in zip(jobs, ok, strict=True)]


def read_color(path: Path, scratch: Path) -> np.ndarray | None:
    """cv2.imread(path, IMREAD_COLOR): rows x cols x 3, in BGR order."""
    scratch.mkdir(parents=True, exist_ok=True)
    job = {"op": "read", "path": str(path), "npy": str(scratch / "color.npy"), "color": True}
    return np.load(job["npy"]) if _run([job])[0] else None


def write(images: dict[Path, np.ndarray], scratch: Path) -> None:
    """cv2.imwrite each array (uint8, H x W or H x W x 3/4 in BGR order)."""
    scratch.mkdir(parents=True, exist_ok=True)
    jobs = []
    for k, (path, array) in enumerate(images.items()):
        npy = scratch / f"src{k}.npy"
        np.save(npy, array)
        jobs.append({"op": "write", "path": str(path), "npy": str(npy)})
    assert all(_run(jobs)), "OpenCV could not write a test image"


def tensor_to_array(t) -> np.ndarray:
    """The elements of a rank-2 Tensor as a float32 array."""
    rows, cols = t.dims
    return np.array(values(t), dtype=np.float32).reshape(rows, cols)


def display_byte(v: float) -> int:
    """The byte a float is shown as: truncation toward zero, then the low 8
    bits; NaN and integer parts outside the signed 32-bit range give 0."""
    if not math.isfinite(v) or not -(2**31) <= math.trunc(v) < 2**31:
        return 0
    return math.trunc(v) & 0xFF
