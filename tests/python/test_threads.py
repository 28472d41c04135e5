"""Eight threads released together by a barrier call every function (windows
aside) on shared input tensors, with the interpreter lock as the module
leaves it and with it forced off. Every result must equal the one computed
by a single thread afterwards, and no thread may hang."""

import json
import os
import subprocess
import sys
from pathlib import Path

import image_files
from helpers import contents
from helpers import hammer as hammer_jobs

import _kalvexon as kx

THREADS = 8
ROUNDS = 40
JOIN_TIMEOUT = 120


def outcome(job):
    try:
        r = job()
    except Exception as e:  # noqa: BLE001
        return ["raised", type(e).__name__, str(e)]
    return [*contents(r), repr(r)] if isinstance(r, kx.Tensor) else ["value", repr(r)]


def jobs(shared, png):
    img, vec = shared["img"], shared["vec"]
    return {
        "add_ints": lambda: kx.add_ints(2**31 - 1, 1),
        "scalar": lambda: kx.scalar(0.1),
        "from_list": lambda: kx.from_list([[float(i * j % 7) for j in range(9)] for i in range(5)]),
        "from_list error": lambda: kx.from_list([[1.0], []]),
        "Tensor": lambda: kx.Tensor(2, [3, 4]),
        "Tensor error": lambda: kx.Tensor(0),
        "get shared": lambda: img.get(5, 6),
        "get error": lambda: img.get(99, 0),
        "repr shared": lambda: repr(vec),
        "set own": lambda: (lambda t: (t.set(1, 2, 7.5), t)[1])(kx.Tensor(2, 3)),
        "imread": lambda: kx.imread(png),
        "imread error": lambda: kx.imread(png + ".missing"),
        "gaussian_blur": lambda: kx.gaussian_blur(img, 2),
        "gaussian_blur error": lambda: kx.gaussian_blur(vec),
        "sobel_operator": lambda: kx.sobel_operator(img),
        "non_max_suppression": lambda: kx.non_max_suppression(kx.sobel_operator(img)),
        "double_threshold": lambda: kx.double_threshold(img, 20, 60),
        "hysterisis": lambda: kx.hysterisis(img, 20, 60),
        "hysterisis error": lambda: kx.hysterisis(img, 60, 20),
        "road": lambda: kx.hysterisis(kx.non_max_suppression(kx.sobel_operator(kx.gaussian_blur(img))), 20, 60),
    }


def hammer(tmp: Path) -> dict:
    """Runs the threads first (so first calls race too), then one thread alone;
    returns the differences, the errors and the threads still running."""
    png = str(tmp / "shared.png")
    Path(png).write_bytes(image_files.png([[(r * 29 + c * 11) % 256 for c in range(24)] for r in range(20)]))
    shared = {
        "img": kx.from_list([[float((r * 37 + c * 17) % 101) for c in range(24)] for r in range(20)]),
        "vec": kx.from_list([1.5, -2.0, 0.1]),
    }
    table = jobs(shared, png)
    differ, errors, hung, _ = hammer_jobs(table, outcome, THREADS, ROUNDS, JOIN_TIMEOUT)
    return {
        "differ": differ,
        "errors": errors,
        "hung": hung,
        "gil": sys._is_gil_enabled(),
        "calls": THREADS * ROUNDS * len(table),
    }


def check(report, gil):
    assert report["gil"] is gil
    assert report["hung"] == 0
    assert report["errors"] == []
    assert report["differ"] == []


def test_threads_with_the_lock_the_module_brings_back(tmp_path):
    check(hammer(tmp_path), gil=True)


def test_threads_with_the_lock_forced_off(tmp_path):
    code = (
        "import json, sys; from pathlib import Path; "
        f"sys.path.insert(0, {str(Path(__file__).parent)!r}); "
        "import test_threads; "
        f"print(json.dumps(test_threads.hammer(Path({str(tmp_path)!r}))))"
    )
    env = dict(os.environ, PYTHON_GIL="0")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600, env=env)
    assert r.returncode == 0, r.stderr[-3000:]
    report = json.loads(r.stdout.strip().splitlines()[-1])
    check(report, gil=False)
