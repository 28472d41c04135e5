"""The package and the interpreter lock. `import kalvexon` leaves the lock of
the free-threaded interpreter off; only the first use of a name of
_kalvexon (or a Tensor made by kalvexon._native) loads _kalvexon, which turns
it on, without a warning. Then eight threads released together by a barrier
call the exchange functions and the package's native functions on shared
inputs, with the lock as _kalvexon leaves it and with it forced off: every
result must equal the one a single thread computes afterwards."""

import json
import os
import subprocess
import sys
import threading
from pathlib import Path

import pytest
from helpers import hammer as hammer_jobs

HERE = Path(__file__).parent
THREADS = 8
ROUNDS = 25
JOIN_TIMEOUT = 120

CORE_NAMES = [
    "Tensor",
    "from_list",
    "scalar",
    "imshow",
    "gaussian_blur",
    "sobel_operator",
    "non_max_suppression",
    "double_threshold",
    "hysterisis",
]


def run(code: str, gil: str | None = None) -> dict:
    """Runs `code` in a fresh interpreter with every warning an error, the
    lock as the modules ask for it (or PYTHON_GIL=`gil`); returns the JSON
    object it prints last."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    if gil is not None:
        env["PYTHON_GIL"] = gil
    prelude = f"import json, sys; sys.path.insert(0, {str(HERE)!r})\n"
    done = subprocess.run(
        [sys.executable, "-W", "error", "-c", prelude + code], capture_output=True, text=True, timeout=600, env=env
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stderr == ""
    return json.loads(done.stdout.strip().splitlines()[-1])


STATE = "{'gil': sys._is_gil_enabled(), 'core': '_kalvexon' in sys.modules, 'numpy': 'numpy' in sys.modules}"


def test_the_package_alone_leaves_the_lock_off():
    report = run(
        "import kalvexon\n"
        f"after_import = {STATE}\n"
        "import kalvexon._native\n"
        "kalvexon.display_available()\n"
        "names = dir(kalvexon)\n"
        "for name in ['__version__', 'view', 'from_array', 'TensorView', 'imwrite', 'stage_panel', 'edges', "
        "'edge_stages', 'display_available', 'imread', 'read_image', 'ImageReadError', 'contours', 'Contour']:\n"
        "    getattr(kalvexon, name)\n"
        "found = kalvexon.contours(memoryview(bytes(range(256)) * 8).cast('B', (32, 64)))\n"
        "missing = hasattr(kalvexon, 'no_such_name')\n"
        f"print(json.dumps({{'after_import': after_import, 'after_use': {STATE}, 'names': names, "
        "'missing': missing}))"
    )
    off = {"gil": False, "core": False, "numpy": False}
    assert report["after_import"] == off
    assert report["after_use"] == off
    assert report["missing"] is False
    # dir() lists every public name without loading them.
    import kalvexon

    assert set(kalvexon.__all__) <= set(report["names"])


def test_a_whole_job_of_buffers_leaves_the_lock_off():
    """Write a picture, read it back, find its edges and write them: no
    Tensor, no NumPy, and no _kalvexon, whose import turns the lock on."""
    report = run(
        "import kalvexon, os, tempfile\n"
        "folder = tempfile.mkdtemp()\n"
        "src, dst = os.path.join(folder, 'in.png'), os.path.join(folder, 'edges.png')\n"
        "picture = bytearray(48 * 64)\n"
        "for i in range(12, 36):\n"
        "    picture[i * 64 + 16:i * 64 + 48] = b'\\xc8' * 32\n"
        "kalvexon.imwrite(memoryview(picture).cast('B', (48, 64)), src)\n"
        "found = kalvexon.edges(kalvexon.read_image(src))\n"
        "kalvexon.imwrite(found, dst)\n"
        "back = kalvexon.read_image(dst)\n"
        f"print(json.dumps({{'state': {STATE}, 'edges': found.tobytes().count(255), "
        "'same': back.tobytes() == found.tobytes()}))"
    )
    assert report["state"] == {"gil": False, "core": False, "numpy": False}
    assert report["edges"] > 0 and report["same"]


@pytest.mark.parametrize("name", CORE_NAMES)
def test_a_name_of_kalvexon_core_turns_the_lock_on(name):
    report = run(
        "import kalvexon\n"
        f"before = {STATE}\n"
        f"value = kalvexon.{name}\n"
        "import _kalvexon\n"
        f"same = value is getattr(_kalvexon, {name!r})\n"
        f"print(json.dumps({{'before': before, 'after': {STATE}, 'same': same, "
        f"'cached': {name!r} in vars(kalvexon)}}))"
    )
    assert report["before"] == {"gil": False, "core": False, "numpy": False}
    assert report["after"] == {"gil": True, "core": True, "numpy": False}
    assert report["same"] and report["cached"]


@pytest.mark.parametrize(
    "use",
    [
        "from kalvexon import Tensor",
        "kalvexon.from_array(b'\\x01\\x02')",
        "kalvexon.stage_panel([])",
        "kalvexon.from_list([1.0])",
        # The package's imread checks the file, then decodes it with _kalvexon's.
        "import image_files, pathlib, tempfile; p = pathlib.Path(tempfile.mkdtemp(), 'a.png'); "
        "p.write_bytes(image_files.png(image_files.GRADIENT)); kalvexon.imread(p)",
    ],
)
def test_first_use_loads_kalvexon_core_without_a_warning(use):
    """Every warning is an error here: the one of the lock being turned on is
    silenced, by the package and by its native module alike."""
    report = run(
        "import kalvexon\n"
        "try:\n"
        f"    {use}\n"
        "except ValueError as e:\n"
        "    assert str(e) == 'stage_panel: no images', e\n"
        f"print(json.dumps({STATE}))"
    )
    assert report == {"gil": True, "core": True, "numpy": False}


RACE = """
import threading, kalvexon
barrier = threading.Barrier(8)
got = [None] * 8

def first(k):
    barrier.wait()
    # Half the threads load _kalvexon from C++ (a Tensor result), half
    # through the package's __getattr__, all at the same moment.
    if k % 2:
        got[k] = type(kalvexon.from_array(bytes([k, 1, 2])))
    else:
        got[k] = type(kalvexon.from_list([float(k)])) if k % 4 else kalvexon.Tensor

threads = [threading.Thread(target=first, args=(k,)) for k in range(8)]
for th in threads:
    th.start()
for th in threads:
    th.join(60)
import _kalvexon
print(json.dumps({"hung": sum(th.is_alive() for th in threads), "same": [g is _kalvexon.Tensor for g in got],
                  "gil": sys._is_gil_enabled()}))
"""


@pytest.mark.parametrize("gil, on", [(None, True), ("0", False)], ids=["lock as the modules ask", "lock forced off"])
@pytest.mark.parametrize("attempt", range(3))
def test_threads_racing_to_load_kalvexon_core(gil, on, attempt):
    report = run(RACE, gil)
    assert report == {"hung": 0, "same": [True] * THREADS, "gil": on}


# --- eight threads on shared inputs ------------------------------------------


def outcome(job):
    import numpy as np

    import _kalvexon as kx

    import kalvexon

    try:
        r = job()
    except Exception as e:  # noqa: BLE001
        return ["raised", type(e).__name__, str(e)]
    if isinstance(r, kx.Tensor):
        return ["tensor", r.dims, bytes(memoryview(kalvexon.view(r))).hex()]
    if isinstance(r, np.ndarray):
        return ["array", r.dtype.str, list(r.shape), r.tobytes().hex()]
    if isinstance(r, bytes):
        return ["bytes", r.hex()]
    return ["value", repr(r)]


def jobs(shared, tmp: Path):
    import numpy as np

    import kalvexon

    t, u8, f64, u16, f32 = shared["t"], shared["u8"], shared["f64"], shared["u16"], shared["f32"]

    def written(image=t):
        path = tmp / f"{threading.get_ident()}.png"
        kalvexon.imwrite(image, str(path))
        return path.read_bytes()

    def capsules():
        v = kalvexon.view(t)
        return [repr(c).split('"')[1] for c in (v.__dlpack__(), v.__dlpack__(max_version=(1, 0), copy=True))]

    return {
        "from_array uint8": lambda: kalvexon.from_array(u8),
        "from_array float64 Fortran": lambda: kalvexon.from_array(f64),
        "from_array uint16 negative strides": lambda: kalvexon.from_array(u16[::-1, ::-3]),
        "from_array float32 transposed": lambda: kalvexon.from_array(f32.transpose(1, 2, 0)),
        "from_array bytes": lambda: kalvexon.from_array(b"\x00\x10\xff"),
        "from_array error": lambda: kalvexon.from_array(np.zeros(3, np.int32)),
        "view asarray": lambda: np.asarray(kalvexon.view(t)).copy(),
        "view from_dlpack": lambda: np.from_dlpack(kalvexon.view(t)).copy(),
        "view from_dlpack copy": lambda: np.from_dlpack(kalvexon.view(t), copy=True),
        "view memoryview": lambda: bytes(memoryview(kalvexon.view(t))),
        "view capsules": capsules,
        "round trip": lambda: kalvexon.from_array(kalvexon.view(t)),
        "stage_panel": lambda: kalvexon.stage_panel([("a", t), ("b", t)]),
        "imwrite": written,
        "imwrite uint8 reversed": lambda: written(u8[::-1, ::-1]),
        "imwrite uint16 16 bits": lambda: written(u16[:, ::2]),
        "display_available": kalvexon.display_available,
    }


def hammer(tmp: Path) -> dict:
    """Runs the threads first, then one thread alone; returns the differences,
    the errors, the threads still running and the references the shared
    tensor gained."""
    import numpy as np

    import kalvexon

    rng = np.random.default_rng(7)
    shared = {
        "u8": rng.integers(0, 256, (48, 64), dtype=np.uint8),
        "f64": np.asfortranarray(rng.normal(size=(40, 50))),
        "u16": rng.integers(0, 65536, (30, 31), dtype=np.uint16),
        "f32": rng.normal(size=(5, 6, 7)).astype(np.float32),
    }
    shared["t"] = kalvexon.from_array(shared["u8"])
    table = jobs(shared, tmp)
    refs = sys.getrefcount(shared["t"])
    differ, errors, hung, alone = hammer_jobs(table, outcome, THREADS, ROUNDS, JOIN_TIMEOUT)
    raised = sorted(n for n, got in alone.items() if got[0] == "raised")
    return {
        "differ": differ,
        "errors": errors,
        "hung": hung,
        "raised": raised,
        "gained": sys.getrefcount(shared["t"]) - refs,
        "gil": sys._is_gil_enabled(),
    }


@pytest.mark.parametrize("gil, on", [(None, True), ("0", False)], ids=["lock as the modules ask", "lock forced off"])
def test_eight_threads_get_the_single_thread_results(tmp_path, gil, on):
    report = run(
        f"import test_free_threading; from pathlib import Path; "
        f"print(json.dumps(test_free_threading.hammer(Path({str(tmp_path)!r}))))",
        gil,
    )
    assert report == {"differ": [], "errors": [], "hung": 0, "raised": ["from_array error"], "gained": 0, "gil": on}
