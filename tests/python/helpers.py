"""Plain functions the Python tests share. They live outside conftest.py so
that parametrize tables, module-level code and child interpreters that put
this directory on sys.path can import them."""

import itertools
import os
import struct
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def usage_error(stderr: str, prog: str = "kalvexon edges") -> str:
    """The one line of a usage error of the command line, without the
    pointer to the help that ends it: "PROG: error: WHAT"."""
    tail = f" (try '{prog} --help')"
    assert stderr.endswith(tail + "\n") and stderr.count("\n") == 1, stderr
    assert stderr.startswith(f"{prog}: error: "), stderr
    return stderr[: -len(tail) - 1]


def f32(x: float) -> float:
    """x rounded to the nearest single-precision value, computed by struct, not
    by the module under test."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def values(t):
    """The elements of a Tensor as nested lists, one level per axis; a rank-0
    tensor gives its number."""

    def level(index, extents):
        if not extents:
            return t.get(*index)
        return [level(index + (i,), extents[1:]) for i in range(extents[0])]

    return level((), tuple(t.dims))


def contents(t):
    """Rank, extents and the bytes of every element as float32: equal exactly
    when two tensors hold the same bits, -0.0 and NaN payloads included."""
    cells = [t.get(*i) for i in itertools.product(*map(range, t.dims))]
    return (t.rank, t.dims, struct.pack(f"<{len(cells)}f", *cells))


def write_file(path: str | bytes | Path, data: bytes):
    """Writes `data` to `path` and returns the path; unlike Path.write_bytes
    it takes a bytes path, such as one that is not valid UTF-8."""
    with open(path, "wb") as f:
        f.write(data)
    return path


class _Swap:
    def __init__(self, outer, action):
        self.outer, self.action = outer, action

    def __float__(self):
        self.action(self.outer)
        return 1.0


def swapping(action):
    """A 2 x 2 list of rows whose element (0, 1) calls `action(rows)` when it
    is converted to a number: the list changes while it is being read."""
    outer = [[0.0, 0.0], [0.0, 0.0]]
    outer[0][1] = _Swap(outer, action)
    return outer


def hammer(table, outcome, threads=8, rounds=25, timeout=120):
    """Runs every job of `table` (name -> job) from `threads` threads released
    together by a barrier, each thread `rounds` times in its own order, then
    once more from one thread alone. `outcome(job)` gives what a call shows.
    Returns the names whose outcome differed from the lone thread's, the
    errors, the threads still running after `timeout` seconds, and the lone
    thread's outcomes."""
    import threading

    names = sorted(table)
    barrier = threading.Barrier(threads)
    seen = [dict() for _ in range(threads)]
    errors = []

    def worker(k):
        try:
            barrier.wait(timeout=timeout)
            for r in range(rounds):
                for n in names[k + r :] + names[: k + r]:
                    got = outcome(table[n])
                    seen[k].setdefault(n, got)
                    if got != seen[k][n]:
                        errors.append(f"thread {k} round {r}: {n} changed")
        except Exception as e:  # noqa: BLE001
            errors.append(f"thread {k}: {type(e).__name__}: {e}")

    workers = [threading.Thread(target=worker, args=(k,), daemon=True) for k in range(threads)]
    for th in workers:
        th.start()
    for th in workers:
        th.join(timeout)
    hung = sum(th.is_alive() for th in workers)
    alone = {n: outcome(table[n]) for n in names}
    differ = sorted({n for s in seen for n, got in s.items() if got != alone[n]})
    return differ, errors, hung, alone


def unprivileged(path: Path) -> list[str]:
    """A command prefix under which `path` (mode 000) cannot be read: none for
    an ordinary user; for root, setpriv without the capabilities that let it
    read any file."""
    if not os.access(path, os.R_OK):
        return []
    prefix = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"]
    try:
        probe = subprocess.run([*prefix, "cat", str(path)], capture_output=True, timeout=60)
    except OSError:
        probe = None
    if probe is None or probe.returncode == 0:
        pytest.skip("this user reads files whatever their permissions, and cannot give that up")
    return prefix
