"""Tensors to and from NumPy at 4096 x 4096: kalvexon.from_array beside
NumPy's own copy into a new C-ordered float32 array, and kalvexon.view,
which copies nothing.

Run with the project's interpreter (scripts/python bench/exchange.py).
Prints the median of each case in milliseconds and the ratio to NumPy; the
goals are from_array within a few percent of NumPy on C-ordered and
reversed sources and faster on Fortran-ordered ones (ratio below 1.0), and
a view in microseconds whatever the size.
"""

import statistics
import time

import numpy as np

import kalvexon

SIZE = 4096
ROUNDS = 15


def median_ms(fn, rounds=ROUNDS):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1e3


def main():
    rng = np.random.default_rng(7)
    base = rng.random((SIZE, SIZE)) * 255
    print(f"from_array at {SIZE} x {SIZE}, median of {ROUNDS} (ms)")
    print(f"{'source':<22}{'from_array':>12}{'numpy':>10}{'ratio':>8}")
    for dtype in (np.uint8, np.uint16, np.float32, np.float64):
        c = base.astype(dtype)
        for order, a in (("C", c), ("Fortran", np.asfortranarray(c)), ("reversed rows", c[::-1])):
            ours = median_ms(lambda a=a: kalvexon.from_array(a))
            theirs = median_ms(lambda a=a: np.array(a, dtype=np.float32, order="C", copy=True))
            print(f"{np.dtype(dtype).name + ' ' + order:<22}{ours:>12.2f}{theirs:>10.2f}{ours / theirs:>8.2f}")
    t = kalvexon.from_array(base.astype(np.float32))
    for name, fn in (
        ("view + np.asarray", lambda: np.asarray(kalvexon.view(t))),
        ("view + np.from_dlpack", lambda: np.from_dlpack(kalvexon.view(t))),
    ):
        print(f"{name:<22}{median_ms(fn, 1000) * 1e3:>12.2f} us")


if __name__ == "__main__":
    main()
