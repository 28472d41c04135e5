"""Hostile arguments for every function and constructor of _kalvexon.

Every case names the exception it expects. After each one the shared input
tensors must hold exactly what they held before. That failing calls leave
nothing behind is measured over many calls by tests/stress/leaks.py.
"""

import math
import os
import struct
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import pytest
from helpers import contents, f32, swapping
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _kalvexon as kx

BIG = settings(deadline=None, database=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


# --- hostile objects -------------------------------------------------------


class RaisingIndex:
    def __index__(self):
        raise LookupError("no index")


class RaisingFloat:
    def __float__(self):
        raise ArithmeticError("no float")


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class RaisingLen:
    def __len__(self):
        raise ValueError("no length")

    def __getitem__(self, i):
        return 1.0


class ClaimedLength:
    """Claims `n` items but has only three."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return 1.0


class NoLen:
    def __getitem__(self, i):
        return 1.0


class KeyErrorItems:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise KeyError(i)


def deep(levels):
    v = [1.0]
    for _ in range(levels):
        v = [v]
    return v


# --- shared inputs and their exact contents --------------------------------


@pytest.fixture
def t():
    img = kx.from_list([[float((r * 13 + c * 7) % 23) for c in range(7)] for r in range(6)])
    with_zero = kx.gaussian_blur(kx.Tensor(4, 9))  # extents [0, 5]
    return SimpleNamespace(
        img=img, vec=kx.from_list([1.0, -2.0, 3.5]), cube=kx.Tensor(3, 3, 3), scalar=kx.scalar(4.0), zero=with_zero
    )


def snapshot(ns):
    return {k: contents(v) for k, v in vars(ns).items()}


CAST = "Unable to cast"
ARGS = "incompatible function arguments"
CTOR = "incompatible constructor arguments"

# (call on the inputs, expected exception, message pattern)
CASES = {
    # add_ints: only 32-bit ints
    "add_ints float": (lambda t: kx.add_ints(1.5, 2), TypeError, ARGS),
    "add_ints None": (lambda t: kx.add_ints(None, 2), TypeError, ARGS),
    "add_ints 2**31": (lambda t: kx.add_ints(2**31, 0), TypeError, ARGS),
    "add_ints -2**31-1": (lambda t: kx.add_ints(-(2**31) - 1, 0), TypeError, ARGS),
    "add_ints 2**64": (lambda t: kx.add_ints(2**64, 0), TypeError, ARGS),
    "add_ints raising __index__": (lambda t: kx.add_ints(RaisingIndex(), 0), TypeError, ARGS),
    "add_ints str": (lambda t: kx.add_ints("1", 0), TypeError, ARGS),
    "add_ints keyword": (lambda t: kx.add_ints(a=1, b=2), TypeError, ARGS),
    "make_tensor argument": (lambda t: kx.make_tensor(1), TypeError, ARGS),
    # scalar: anything that is not a float-convertible number
    "scalar None": (lambda t: kx.scalar(None), TypeError, ARGS),
    "scalar str": (lambda t: kx.scalar("2"), TypeError, ARGS),
    "scalar complex": (lambda t: kx.scalar(1j), TypeError, ARGS),
    "scalar list": (lambda t: kx.scalar([1.0]), TypeError, ARGS),
    "scalar raising __float__": (lambda t: kx.scalar(RaisingFloat()), TypeError, ARGS),
    "scalar raising __index__": (lambda t: kx.scalar(RaisingIndex()), TypeError, ARGS),
    "scalar int beyond double": (lambda t: kx.scalar(10**400), TypeError, ARGS),
    "scalar tensor": (lambda t: kx.scalar(t.scalar), TypeError, ARGS),
    # from_list: not a sequence
    "from_list None": (lambda t: kx.from_list(None), RuntimeError, "expected a sequence"),
    "from_list int": (lambda t: kx.from_list(5), RuntimeError, "expected a sequence"),
    "from_list dict": (lambda t: kx.from_list({0: 1.0}), RuntimeError, "expected a sequence"),
    "from_list set": (lambda t: kx.from_list({1.0}), RuntimeError, "expected a sequence"),
    "from_list generator": (lambda t: kx.from_list(x for x in [1.0]), RuntimeError, "expected a sequence"),
    "from_list iterator": (lambda t: kx.from_list(iter([1.0])), RuntimeError, "expected a sequence"),
    "from_list tensor": (lambda t: kx.from_list(t.vec), RuntimeError, "expected a sequence"),
    # from_list: empty, ragged, nested
    "from_list []": (lambda t: kx.from_list([]), RuntimeError, "from_list: empty list"),
    "from_list ''": (lambda t: kx.from_list(""), RuntimeError, "from_list: empty list"),
    "from_list b''": (lambda t: kx.from_list(b""), RuntimeError, "from_list: empty list"),
    "from_list range(0)": (lambda t: kx.from_list(range(0)), RuntimeError, "from_list: empty list"),
    "from_list [[]]": (lambda t: kx.from_list([[]]), RuntimeError, "empty row in 2D list"),
    "from_list later empty row": (lambda t: kx.from_list([[1.0], []]), RuntimeError, "all rows must have same length"),
    "from_list ragged": (lambda t: kx.from_list([[1, 2], [3]]), RuntimeError, "all rows must have same length"),
    "from_list row not a sequence": (lambda t: kx.from_list([[1, 2], 3]), RuntimeError, "expected list of lists"),
    "from_list list after number": (lambda t: kx.from_list([1.0, [2.0]]), RuntimeError, CAST),
    "from_list three levels": (lambda t: kx.from_list([[[1.0]]]), RuntimeError, CAST),
    "from_list 10000 levels": (lambda t: kx.from_list(deep(10000)), RuntimeError, CAST),
    "from_list str": (lambda t: kx.from_list("abc"), RuntimeError, CAST),
    "from_list shape before element": (lambda t: kx.from_list([["x", 2], [3]]), RuntimeError, "same length"),
    # from_list: elements
    "from_list None element": (lambda t: kx.from_list([1.0, None]), RuntimeError, CAST),
    "from_list str element": (lambda t: kx.from_list([1.0, "2"]), RuntimeError, CAST),
    "from_list complex element": (lambda t: kx.from_list([[1.0, 1j]]), RuntimeError, CAST),
    "from_list raising __float__": (lambda t: kx.from_list([RaisingFloat()]), RuntimeError, CAST),
    "from_list raising __index__": (lambda t: kx.from_list([[RaisingIndex()]]), RuntimeError, CAST),
    "from_list int beyond double": (lambda t: kx.from_list([10**400]), RuntimeError, CAST),
    "from_list tensor element": (lambda t: kx.from_list([t.scalar]), RuntimeError, CAST),
    # from_list: lengths that lie or fail, sequences that change while read
    "from_list raising __len__": (lambda t: kx.from_list(RaisingLen()), ValueError, "no length"),
    "from_list no __len__": (lambda t: kx.from_list(NoLen()), TypeError, "len"),
    "from_list raising __getitem__": (lambda t: kx.from_list(KeyErrorItems()), KeyError, None),
    "from_list claims 2**31-1 items": (lambda t: kx.from_list(ClaimedLength(2**31 - 1)), IndexError, "3"),
    "from_list claims 2**31 items": (lambda t: kx.from_list(ClaimedLength(2**31)), RuntimeError, "longer than"),
    "from_list claims 2**63 items": (lambda t: kx.from_list(ClaimedLength(2**63)), OverflowError, None),
    "from_list claims -1 items": (lambda t: kx.from_list(ClaimedLength(-1)), ValueError, ">= 0"),
    "from_list row claims 2**31-1 items": (lambda t: kx.from_list([ClaimedLength(2**31 - 1)]), IndexError, "3"),
    "from_list rows claim 2**32 items": (lambda t: kx.from_list([ClaimedLength(2**31 - 1)] * 2), MemoryError, None),
    "from_list row raising __len__": (lambda t: kx.from_list([[1.0], RaisingLen()]), ValueError, "no length"),
    "from_list row becomes a number": (
        lambda t: kx.from_list(swapping(lambda o: o.__setitem__(1, 5))),
        TypeError,
        "is not an instance of 'sequence'",
    ),
    "from_list outer list emptied": (lambda t: kx.from_list(swapping(lambda o: o.clear())), IndexError, None),
    "from_list row shortened": (lambda t: kx.from_list(swapping(lambda o: o[1].pop())), IndexError, None),
    # Tensor(*dims)
    "Tensor(0)": (lambda t: kx.Tensor(0), RuntimeError, r"Tensor\(\*dims\): dims must be > 0"),
    "Tensor(3, -1)": (lambda t: kx.Tensor(3, -1), RuntimeError, "dims must be > 0"),
    "Tensor(2.0)": (lambda t: kx.Tensor(2.0), RuntimeError, "all dims must be int"),
    "Tensor(nan)": (lambda t: kx.Tensor(math.nan), RuntimeError, "all dims must be int"),
    "Tensor(None)": (lambda t: kx.Tensor(None), RuntimeError, "all dims must be int"),
    "Tensor(__index__)": (lambda t: kx.Tensor(Index(2)), RuntimeError, "all dims must be int"),
    "Tensor(raising __index__)": (lambda t: kx.Tensor(RaisingIndex()), RuntimeError, "all dims must be int"),
    "Tensor(2**31)": (lambda t: kx.Tensor(2**31), RuntimeError, CAST),
    "Tensor(2**64)": (lambda t: kx.Tensor(2**64), RuntimeError, CAST),
    "Tensor(-2**31-1)": (lambda t: kx.Tensor(-(2**31) - 1), RuntimeError, CAST),
    "Tensor(65536, 65536)": (lambda t: kx.Tensor(65536, 65536), MemoryError, None),
    "Tensor(46341, 46341)": (lambda t: kx.Tensor(46341, 46341), MemoryError, None),
    "Tensor(2**16, 2**16, 2**16)": (lambda t: kx.Tensor(2**16, 2**16, 2**16), MemoryError, None),
    "Tensor(dims with float)": (lambda t: kx.Tensor(2, [2, 3.5]), RuntimeError, "all dims must be int"),
    "Tensor(unknown keyword)": (lambda t: kx.Tensor(size=3), TypeError, CTOR),
    # Tensor(rank, dims)
    "Tensor(2, [2])": (lambda t: kx.Tensor(2, [2]), RuntimeError, "len\\(dims\\) must equal rank"),
    "Tensor(0, [])": (lambda t: kx.Tensor(0, []), RuntimeError, "Incorrect type"),
    "Tensor(-1, [])": (lambda t: kx.Tensor(-1, []), RuntimeError, "rank must be >= 0"),
    "Tensor(1, [0])": (lambda t: kx.Tensor(1, [0]), RuntimeError, r"Tensor\(rank, dims\): dims must be > 0"),
    "Tensor(2, [2, 2**31])": (lambda t: kx.Tensor(2, [2, 2**31]), RuntimeError, "all dims must be int"),
    "Tensor(2, [46341, 46341])": (lambda t: kx.Tensor(2, [46341, 46341]), MemoryError, None),
    "Tensor(rank=2, dims=[2, 2**31])": (lambda t: kx.Tensor(rank=2, dims=[2, 2**31]), TypeError, CTOR),
    "Tensor(rank=2**31)": (lambda t: kx.Tensor(rank=2**31, dims=[1]), TypeError, CTOR),
    "Tensor(rank=raising)": (lambda t: kx.Tensor(rank=RaisingIndex(), dims=[1]), TypeError, CTOR),
    "Tensor(dims=[raising])": (lambda t: kx.Tensor(rank=1, dims=[RaisingIndex()]), TypeError, CTOR),
    "Tensor(dims=None)": (lambda t: kx.Tensor(rank=1, dims=None), TypeError, CTOR),
    "Tensor(dims=str)": (lambda t: kx.Tensor(rank=2, dims="ab"), TypeError, CTOR),
    "Tensor(dims=huge claimed)": (lambda t: kx.Tensor(rank=1, dims=ClaimedLength(2**28)), TypeError, CTOR),
    "Tensor(rank=3, dims=2**32 elements)": (lambda t: kx.Tensor(rank=3, dims=[2048, 2048, 1024]), MemoryError, None),
    # get / set
    "get float index": (lambda t: t.img.get(0, 1.0), RuntimeError, "All indices must be int"),
    "get __index__": (lambda t: t.img.get(0, Index(1)), RuntimeError, "All indices must be int"),
    "get None": (lambda t: t.img.get(None, 0), RuntimeError, "All indices must be int"),
    "get negative": (lambda t: t.img.get(0, -1), RuntimeError, "Index must be >= 0"),
    "get past the end": (lambda t: t.img.get(6, 0), RuntimeError, "axis 0: idx=6, dim=6"),
    "get 2**31": (lambda t: t.img.get(2**31, 0), RuntimeError, CAST),
    "get 2**70": (lambda t: t.img.get(0, 2**70), RuntimeError, CAST),
    "get -2**70": (lambda t: t.img.get(-(2**70), 0), RuntimeError, CAST),
    "get nan": (lambda t: t.img.get(math.nan, 0), RuntimeError, "All indices must be int"),
    "get too few": (lambda t: t.img.get(1), RuntimeError, "Expected exactly 2 indices, got 1"),
    "get too many": (lambda t: t.cube.get(0, 0, 0, 0), RuntimeError, "Expected exactly 3 indices, got 4"),
    "get keyword": (lambda t: t.img.get(i=0), TypeError, ARGS),
    "get on zero extent": (lambda t: t.zero.get(0, 0), RuntimeError, "axis 0: idx=0, dim=0"),
    "get scalar index": (lambda t: t.scalar.get(0), RuntimeError, "use get\\(\\) with no indices"),
    "set bad value": (lambda t: t.img.set(0, 0, None), RuntimeError, CAST),
    "set str value": (lambda t: t.img.set(0, 0, "1"), RuntimeError, CAST),
    "set raising __float__": (lambda t: t.img.set(0, 0, RaisingFloat()), RuntimeError, CAST),
    "set int beyond double": (lambda t: t.img.set(0, 0, 10**400), RuntimeError, CAST),
    "set bad index and value": (lambda t: t.img.set(0, 9, None), RuntimeError, "axis 1: idx=9, dim=7"),
    "set 2**31 index": (lambda t: t.img.set(2**31, 0, 1.0), RuntimeError, CAST),
    "set too few": (lambda t: t.img.set(0, 0), RuntimeError, "Expected 2 indices \\+ value, got 2"),
    "set scalar two": (lambda t: t.scalar.set(1, 2), RuntimeError, "use set\\(value\\)"),
    "set scalar none": (lambda t: t.scalar.set(), RuntimeError, "use set\\(value\\)"),
    "set scalar raising": (lambda t: t.scalar.set(RaisingFloat()), RuntimeError, CAST),
    "assign rank": (lambda t: setattr(t.img, "rank", 3), AttributeError, None),
    "assign dims": (lambda t: setattr(t.img, "dims", [1, 42]), AttributeError, None),
    "new attribute": (lambda t: setattr(t.img, "extra", 1), AttributeError, None),
    "get unbound on None": (lambda t: kx.Tensor.get(None), TypeError, ARGS),
    "set unbound on None": (lambda t: kx.Tensor.set(None, 1.0), TypeError, ARGS),
    "rank unbound on None": (lambda t: kx.Tensor.rank.fget(None), TypeError, ARGS),
    # imread / imshow arguments (file contents are in test_bad_images.py)
    "imread None": (lambda t: kx.imread(None), TypeError, ARGS),
    "imread int": (lambda t: kx.imread(3), TypeError, ARGS),
    "imread path object": (lambda t: kx.imread(__import__("pathlib").Path("a.png")), TypeError, ARGS),
    "imread lone surrogate": (lambda t: kx.imread("\udcff.png"), TypeError, ARGS),
    "imread ''": (lambda t: kx.imread(""), RuntimeError, "imread: path is empty"),
    "imread b''": (lambda t: kx.imread(b""), RuntimeError, "imread: path is empty"),
    "imread bytearray()": (lambda t: kx.imread(bytearray()), RuntimeError, "imread: path is empty"),
    "imshow None": (lambda t: kx.imshow(None), TypeError, ARGS),
    "imshow list": (lambda t: kx.imshow([[1.0]]), TypeError, ARGS),
    "imshow title None": (lambda t: kx.imshow(t.img, None), TypeError, ARGS),
    "imshow title surrogate": (lambda t: kx.imshow(t.img, "\udcff"), TypeError, ARGS),
    "imshow delay float": (lambda t: kx.imshow(t.img, "bad", 1.5), TypeError, ARGS),
    "imshow delay 2**31": (lambda t: kx.imshow(t.img, "bad", 2**31), TypeError, ARGS),
    "imshow delay raising": (lambda t: kx.imshow(t.img, "bad", RaisingIndex()), TypeError, ARGS),
    # filters: wrong kinds of image and of numbers
    "gaussian_blur times 0": (lambda t: kx.gaussian_blur(t.img, 0), RuntimeError, "times must be >= 1"),
    "gaussian_blur times -2**31": (lambda t: kx.gaussian_blur(t.img, -(2**31)), RuntimeError, "times must be >= 1"),
    "gaussian_blur times 2**31": (lambda t: kx.gaussian_blur(t.img, 2**31), TypeError, ARGS),
    "gaussian_blur times 2**64": (lambda t: kx.gaussian_blur(t.img, 2**64), TypeError, ARGS),
    "gaussian_blur times float": (lambda t: kx.gaussian_blur(t.img, 1.0), TypeError, ARGS),
    "gaussian_blur times nan": (lambda t: kx.gaussian_blur(t.img, math.nan), TypeError, ARGS),
    "gaussian_blur times raising": (lambda t: kx.gaussian_blur(t.img, RaisingIndex()), TypeError, ARGS),
    "gaussian_blur too many passes": (lambda t: kx.gaussian_blur(t.img, 2**31 - 1), RuntimeError, "conv"),
    "gaussian_blur zero extent": (lambda t: kx.gaussian_blur(t.zero), RuntimeError, "conv"),
    "gaussian_blur scalar": (lambda t: kx.gaussian_blur(t.scalar), RuntimeError, "conv: must have rank 2"),
    "gaussian_blur rank 3": (lambda t: kx.gaussian_blur(t.cube), RuntimeError, "conv: must have rank 2"),
    "sobel_operator rank 1": (lambda t: kx.sobel_operator(t.vec), RuntimeError, "conv: must have rank 2"),
    "sobel_operator zero extent": (lambda t: kx.sobel_operator(t.zero), RuntimeError, "conv"),
    "non_max_suppression scalar": (lambda t: kx.non_max_suppression(t.scalar), RuntimeError, "incorrect number"),
    "non_max_suppression rank 3": (lambda t: kx.non_max_suppression(t.cube), RuntimeError, "incorrect number"),
    "double_threshold rank 1": (lambda t: kx.double_threshold(t.vec, 1, 2), RuntimeError, "incorrect number"),
    "double_threshold rank 3": (lambda t: kx.double_threshold(t.cube, 1, 2), RuntimeError, "incorrect number"),
    "double_threshold str": (lambda t: kx.double_threshold(t.img, "1", 2), TypeError, ARGS),
    "double_threshold None": (lambda t: kx.double_threshold(t.img, 1, None), TypeError, ARGS),
    "double_threshold raising": (lambda t: kx.double_threshold(t.img, RaisingFloat(), 2), TypeError, ARGS),
    "double_threshold beyond double": (lambda t: kx.double_threshold(t.img, 0, 10**400), TypeError, ARGS),
    "hysterisis -1e-30": (lambda t: kx.hysterisis(t.img, -1e-30, 1), RuntimeError, "thresholds must be >= 0"),
    "hysterisis -inf": (lambda t: kx.hysterisis(t.img, -math.inf, 1), RuntimeError, "thresholds must be >= 0"),
    "hysterisis high -1": (lambda t: kx.hysterisis(t.img, 0, -1), RuntimeError, "thresholds must be >= 0"),
    "hysterisis low > high": (lambda t: kx.hysterisis(t.img, 10, 5), RuntimeError, "low must be <= high"),
    "hysterisis low inf": (lambda t: kx.hysterisis(t.img, math.inf, 5), RuntimeError, "low must be <= high"),
    "hysterisis rank 1": (lambda t: kx.hysterisis(t.vec, 1, 2), RuntimeError, "incorrect number"),
    "hysterisis rank 3": (lambda t: kx.hysterisis(t.cube, 1, 2), RuntimeError, "incorrect number"),
    "hysterisis complex": (lambda t: kx.hysterisis(t.img, 1j, 2), TypeError, ARGS),
}

TENSOR_FUNCTIONS = {
    "gaussian_blur": lambda x: kx.gaussian_blur(x),
    "sobel_operator": lambda x: kx.sobel_operator(x),
    "non_max_suppression": lambda x: kx.non_max_suppression(x),
    "double_threshold": lambda x: kx.double_threshold(x, 1, 2),
    "hysterisis": lambda x: kx.hysterisis(x, 1, 2),
    "imshow": lambda x: kx.imshow(x, "bad", 1),
}
NOT_TENSORS = {"None": None, "int": 1, "float": 1.5, "str": "img", "list": [[1.0, 2.0]], "object": object()}
for fname, fcall in TENSOR_FUNCTIONS.items():
    for vname, value in NOT_TENSORS.items():
        CASES[f"{fname} {vname}"] = (lambda t, f=fcall, v=value: f(v), TypeError, ARGS)


@pytest.mark.parametrize("call, exc, match", list(CASES.values()), ids=list(CASES))
def test_hostile_argument_is_refused_and_inputs_kept(t, call, exc, match):
    before = snapshot(t)
    with pytest.raises(exc, match=match):
        call(t)
    assert snapshot(t) == before


# --- odd but valid arguments ----------------------------------------------


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda t: kx.add_ints(True, True), 2),
        (lambda t: kx.add_ints(Index(3), 4), 7),
        (lambda t: kx.add_ints(2**31 - 1, 1), -(2**31)),
        (lambda t: kx.scalar(math.nan).get(), "nan"),
        (lambda t: kx.scalar(1e300).get(), math.inf),
        (lambda t: kx.scalar(-(10**300)).get(), -math.inf),
        (lambda t: kx.scalar(Index(7)).get(), 7.0),
        (lambda t: kx.from_list([math.inf, -math.inf, 1e-46]).dims, [3]),
        (lambda t: kx.from_list(b"ab").get(1), 98.0),
        (lambda t: kx.from_list([b"ab", bytearray(b"cd")]).get(1, 0), 99.0),
        (lambda t: kx.from_list(range(3)).get(2), 2.0),
        (lambda t: kx.Tensor(True, True).dims, [1, 1]),
        (lambda t: kx.Tensor(rank=Index(2), dims=(d for d in [2, 3])).dims, [2, 3]),
        (lambda t: kx.Tensor(rank=2, dims={4: 0, 5: 0}.keys()).dims, [4, 5]),
        (lambda t: t.img.get(True, False), 13.0),
        (lambda t: kx.gaussian_blur(kx.Tensor(9, 9), True).dims, [5, 5]),
        (lambda t: kx.non_max_suppression(t.zero).dims, [0, 5]),
        (lambda t: kx.double_threshold(t.zero, 1, 2).dims, [0, 5]),
        (lambda t: kx.hysterisis(t.zero, 1, 2).dims, [0, 5]),
        (lambda t: kx.non_max_suppression(kx.Tensor(2, 2, 5)).dims, [2, 2]),
        (lambda t: repr(t.zero), "tensor(2D)<f>:\n"),
        (lambda t: kx.double_threshold(t.img, math.nan, math.nan).get(2, 2), 0.0),
        (lambda t: kx.double_threshold(t.img, -math.inf, math.inf).get(2, 2), 50.0),
        (lambda t: kx.hysterisis(t.img, math.nan, math.nan).get(0, 0), 0.0),
        (lambda t: kx.hysterisis(t.img, -1e-50, 0).get(0, 0), 255.0),
        (lambda t: kx.hysterisis(t.img, 1e39, math.inf).get(0, 0), 0.0),
    ],
)
def test_odd_but_valid_argument_is_accepted(t, call, expected):
    before = snapshot(t)
    got = call(t)
    if expected == "nan":
        assert math.isnan(got)
    else:
        assert got == expected
    assert snapshot(t) == before


# --- faults found here, kept as regressions -----------------------------------


def run_isolated(code):
    """Runs `code` in a fresh interpreter (a crash must not take the suite down)."""
    env = dict(os.environ, PYTHONWARNINGS="ignore")
    return subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
    )


def test_unbound_repr_with_none_self_raises_instead_of_crashing():
    r = run_isolated(
        """
        import _kalvexon as kx
        try:
            kx.Tensor.__repr__(None)
        except TypeError:
            print("refused")
        """
    )
    assert (r.returncode, r.stdout) == (0, "refused\n"), r.stderr


def test_instance_without_init_is_a_null_tensor_not_garbage():
    r = run_isolated(
        """
        import _kalvexon as kx
        u = kx.Tensor.__new__(kx.Tensor)
        print(u.rank, u.dims, repr(u))
        for f in (lambda: u.get(), lambda: u.set(1.0), lambda: kx.sobel_operator(u),
                  lambda: kx.gaussian_blur(u), lambda: kx.non_max_suppression(u),
                  lambda: kx.double_threshold(u, 1, 2), lambda: kx.hysterisis(u, 1, 2)):
            try:
                f()
            except RuntimeError as e:
                print(e)
        """
    )
    assert r.returncode == 0, r.stderr
    assert [line for line in r.stdout.splitlines() if line != "gaussian_blur"] == [
        "-1 [] tensor(null)",
        "Expected exactly -1 indices, got 0",
        "Expected -1 indices + value, got 1",
        "conv: must have rank 2",
        "conv: must have rank 2",
        "Error: incorrect number of indexes",
        "Error: incorrect number of indexes",
        "Error: incorrect number of indexes",
    ]


# --- rules that hold for all inputs ------------------------------------------

floats = st.floats(width=32, allow_nan=True, allow_infinity=True)
small_ints = st.integers(min_value=-3, max_value=9)
any_ints = st.one_of(small_ints, st.sampled_from([2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**63, 2**64]))


@BIG
@given(st.lists(floats | st.integers(-(2**53), 2**53) | st.booleans(), min_size=1, max_size=40))
def test_from_list_keeps_every_value_as_float32(values):
    v = kx.from_list(values)
    assert (v.rank, v.dims) == (1, [len(values)])
    for i, x in enumerate(values):
        got, want = v.get(i), f32(float(x))
        assert (math.isnan(got) and math.isnan(want)) or got == want


@BIG
@given(st.integers(1, 6).flatmap(lambda c: st.lists(st.lists(floats, min_size=c, max_size=c), min_size=1, max_size=6)))
def test_from_list_rows_give_their_shape_and_values(rows):
    m = kx.from_list(rows)
    assert m.dims == [len(rows), len(rows[0])]
    assert all(
        struct.pack("<f", m.get(i, j)) == struct.pack("<f", x) or math.isnan(x)
        for i, row in enumerate(rows)
        for j, x in enumerate(row)
    )


@BIG
@given(st.lists(any_ints, min_size=1, max_size=4))
def test_extents_either_build_a_tensor_or_are_refused_by_rule(dims):
    for d in dims:
        if not -(2**31) <= d < 2**31:
            with pytest.raises(RuntimeError, match=CAST):
                kx.Tensor(*dims)
            return
        if d <= 0:
            with pytest.raises(RuntimeError, match="dims must be > 0"):
                kx.Tensor(*dims)
            return
    if math.prod(dims) >= 2**31:
        with pytest.raises(MemoryError):
            kx.Tensor(*dims)
        return
    if math.prod(dims) > 1 << 20:
        return  # valid, but not worth allocating here
    x = kx.Tensor(*dims)
    assert (x.rank, x.dims, x.length) == (len(dims), dims, math.prod(dims))


@BIG
@given(st.lists(any_ints, min_size=0, max_size=4), floats)
def test_get_and_set_check_every_index_and_write_nothing_on_failure(t, idx, value):
    cube = t.cube
    before = contents(cube)
    in_range = len(idx) == 3 and all(0 <= i < 3 for i in idx)
    if in_range:
        cube.set(*idx, value)
        got = cube.get(*idx)
        assert (math.isnan(got) and math.isnan(value)) or got == value
        return
    with pytest.raises(RuntimeError):
        cube.get(*idx)
    with pytest.raises(RuntimeError):
        cube.set(*idx, value)
    assert contents(cube) == before


image_rows = st.integers(1, 9).flatmap(
    lambda c: st.lists(st.lists(floats, min_size=c, max_size=c), min_size=1, max_size=9)
)


@BIG
@given(image_rows, floats, floats)
def test_double_threshold_marks_follow_the_rule(rows, low, high):
    img = kx.from_list(rows)
    before = contents(img)
    out = kx.double_threshold(img, low, high)
    for i, row in enumerate(rows):
        for j, v in enumerate(row):
            assert out.get(i, j) == (255.0 if v >= high else 50.0 if v >= low else 0.0)
    assert contents(img) == before


@BIG
@given(image_rows, floats, floats)
def test_hysterisis_checks_thresholds_then_marks_only_0_and_255(rows, low, high):
    img = kx.from_list(rows)
    before = contents(img)
    if low < 0 or high < 0:
        with pytest.raises(RuntimeError, match="thresholds must be >= 0"):
            kx.hysterisis(img, low, high)
    elif low > high:
        with pytest.raises(RuntimeError, match="low must be <= high"):
            kx.hysterisis(img, low, high)
    else:
        out = kx.hysterisis(img, low, high)
        for i, row in enumerate(rows):
            for j, v in enumerate(row):
                assert out.get(i, j) == (255.0 if v >= high else out.get(i, j) if v >= low else 0.0)
                assert out.get(i, j) in (0.0, 255.0)
    assert contents(img) == before


@BIG
@given(image_rows)
def test_filters_shrink_by_their_rule_or_refuse_a_small_image(rows):
    img = kx.from_list(rows)
    before = contents(img)
    h, w = img.dims
    for f, trim in ((kx.gaussian_blur, 4), (kx.sobel_operator, 2)):
        if h < trim or w < trim:
            with pytest.raises(RuntimeError, match="conv"):
                f(img)
        else:
            assert f(img).dims == [h - trim, w - trim]
    assert kx.non_max_suppression(img).dims == [h, w]
    assert contents(img) == before
