"""kalvexon.edges, the fused road, against the single steps of _kalvexon run
one after another: bit for bit on every input kind, thread count, size and
memory layout; its errors; the command line's native job on 8- and 16-bit
files; and many threads at once, with the lock off too."""

from __future__ import annotations

import ctypes
import json
import math
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import image_files
import numpy as np
import pytest
from cv2_reference import tensor_to_array
from helpers import contents

import _kalvexon as kx

import kalvexon

HERE = Path(__file__).resolve().parent

# Pixel range of each array kind the road reads.
TOP = {np.uint8: 255, np.uint16: 65535, np.float32: 255.0, np.float64: 255.0}


def picture(rows: int, cols: int, dtype=np.float32, seed: int = 0) -> np.ndarray:
    """A noisy ground with a bright disc and a darker bar, in the range of
    `dtype`, so that every size has strong, weak and no edges. Float pictures
    have fractions that float32 cannot always hold exactly."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols]
    img = 0.15 + rng.random((rows, cols)) * 0.08
    img[(y - rows * 0.45) ** 2 + (x - cols * 0.4) ** 2 < (min(rows, cols) * 0.3) ** 2] = 0.85
    img[rows // 5 : rows - rows // 5, cols * 2 // 3 : cols * 2 // 3 + max(2, cols // 10)] = 0.55
    img += rng.random((rows, cols)) * 0.05
    top = TOP[dtype]
    if np.issubdtype(dtype, np.integer):
        return np.clip(np.round(img * top), 0, top).astype(dtype)
    return (img * top * 1.0000001).astype(dtype)


def tensor_of(a: np.ndarray):
    """The Tensor of an array's values, each rounded to the nearest float32
    (from_list takes Python floats)."""
    return kx.from_list(a.astype(np.float64).tolist())


def chain(image, low: float, high: float, times: int):
    """The single steps one after another: what edges must equal."""
    return kx.hysterisis(kx.non_max_suppression(kx.sobel_operator(kx.gaussian_blur(image, times))), low, high)


def chain_bytes(a: np.ndarray, low: float, high: float, times: int) -> np.ndarray:
    """The chain on an array's values, as the byte map edges gives for arrays."""
    c = tensor_to_array(chain(tensor_of(a), low, high, times))
    assert set(np.unique(c)) <= {0.0, 255.0}
    return np.where(c == 255.0, 255, 0).astype(np.uint8)


def check_bytes(got, want: np.ndarray) -> None:
    assert isinstance(got, np.ndarray)
    assert got.dtype == np.uint8 and got.flags.c_contiguous
    assert got.shape == want.shape
    np.testing.assert_array_equal(got, want)


# ------------------------------------------------------------------- bit-exact against the chain

# The options under which the road gives the single steps' map.
STEPS = {"thin": False, "pad": False}

KINDS = ["tensor", np.float32, np.float64, np.uint16, np.uint8]
KIND_IDS = ["tensor", "float32", "float64", "uint16", "uint8"]


@pytest.mark.parametrize("kind", KINDS, ids=KIND_IDS)
@pytest.mark.parametrize(
    "rows, cols, low, high, times",
    [
        (48, 64, 20, 60, 1),
        (41, 37, 0, 0, 1),  # every nonzero magnitude is an edge
        (53, 45, 30, 30, 2),
        (40, 51, 5.5, 200, 1),
        (60, 33, 10, 40, 3),
    ],
)
def test_edges_equals_the_chain(kind, rows, cols, low, high, times):
    if kind == "tensor":
        image = tensor_of(picture(rows, cols))
        got = kalvexon.edges(image, low, high, times, **STEPS)
        assert isinstance(got, kx.Tensor)
        assert contents(got) == contents(chain(image, low, high, times))
        return
    a = picture(rows, cols, kind, seed=rows)
    check_bytes(kalvexon.edges(a, low, high, times, **STEPS), chain_bytes(a, low, high, times))


# Over 128 output rows: the road splits its first sweep into chunks.
THREAD_PICTURE = picture(300, 40, np.float32, seed=3)


@pytest.mark.parametrize("threads", [1, 2, 3, 7, None])
def test_every_thread_count_gives_the_chain(threads):
    got = kalvexon.edges(THREAD_PICTURE, 20, 60, 1, threads=threads, **STEPS)
    check_bytes(got, chain_bytes(THREAD_PICTURE, 20, 60, 1))
    t = tensor_of(THREAD_PICTURE)
    assert contents(kalvexon.edges(t, 20, 60, 1, threads=threads, **STEPS)) == contents(chain(t, 20, 60, 1))


@pytest.mark.parametrize(
    "out_rows, times",
    # Output rows around the bands of 16 rows, the tasks of 64 and the chunks
    # of 128, and the smallest image of all (4 * times + 3 input rows).
    [(n, 1) for n in (1, 2, 3, 15, 16, 17, 31, 32, 33, 63, 64, 65, 129, 257)] + [(n, 2) for n in (1, 16, 17, 130)],
)
@pytest.mark.parametrize("threads", [1, None])
def test_sizes_around_the_band_boundaries(out_rows, times, threads):
    rows = out_rows + 4 * times + 2
    for cols in (4 * times + 3, 23):
        a = picture(rows, cols, np.float32, seed=out_rows)
        check_bytes(kalvexon.edges(a, 15, 45, times, threads=threads, **STEPS), chain_bytes(a, 15, 45, times))
        a = a.T.copy()  # the same extents across
        check_bytes(kalvexon.edges(a, 15, 45, times, threads=threads, **STEPS), chain_bytes(a, 15, 45, times))


def special(dtype, where: str) -> np.ndarray:
    """A picture with NaN, infinities or subnormals put in."""
    a = picture(40, 44, dtype, seed=11)
    tiny = np.finfo(dtype).smallest_subnormal
    cells = {
        "nan": [(10, 10, math.nan), (25, 30, math.nan)],
        "inf": [(12, 20, math.inf), (30, 8, -math.inf)],
        "inf and nan": [(12, 20, math.inf), (13, 20, math.nan), (30, 30, -math.inf)],
        "subnormal": [(i, j, tiny * (i + j)) for i in range(40) for j in range(0, 44, 3)],
        "rounding": [(5, 5, 1e-50), (6, 6, 1.1e-45), (7, 7, 1e39), (8, 8, -1e39)],
    }[where]
    for i, j, v in cells:
        a[i, j] = v
    return a


@pytest.mark.parametrize(
    "dtype, where",
    [(np.float32, w) for w in ("nan", "inf", "inf and nan", "subnormal")]
    # float64 values that float32 rounds to zero, to its smallest subnormal or to infinity.
    + [(np.float64, w) for w in ("nan", "inf", "inf and nan", "subnormal", "rounding")],
    ids=lambda v: v if isinstance(v, str) else np.dtype(v).name,
)
def test_special_values_give_the_chain(dtype, where):
    a = special(dtype, where)
    for low, high in ((20, 60), (0, 0)):
        check_bytes(kalvexon.edges(a, low, high, **STEPS), chain_bytes(a, low, high, 1))
    t = tensor_of(a)
    assert contents(kalvexon.edges(t, 20, 60, **STEPS)) == contents(chain(t, 20, 60, 1))


# A high of 1e39 is far above any scaled magnitude, and says so.
@pytest.mark.filterwarnings("ignore::kalvexon.ThresholdWarning")
def test_thresholds_are_rounded_to_float32_as_the_steps_round_them():
    """A threshold between two float32 values acts as its float32 rounding."""
    a = picture(40, 44, np.float32, seed=5)
    for low, high in ((20.000000001, 59.99999999), (0.1, 1e-30 + 60), (1e-50, 1e39)):
        check_bytes(kalvexon.edges(a, low, high, **STEPS), chain_bytes(a, low, high, 1))


# ------------------------------------------------------------------- memory layouts

LAYOUTS = {
    "every other row and third column": lambda a: a[::2, ::3],
    "rows reversed": lambda a: a[::-1, :],
    "columns reversed": lambda a: a[:, ::-1],
    "both reversed, strided": lambda a: a[::-3, ::-2],
    "Fortran order": np.asfortranarray,
    "transposed": lambda a: a.T,
    "a window": lambda a: a[5:-4, 7:-3],
    "read-only": lambda a: _read_only(a),
    "read-only, reversed, Fortran": lambda a: _read_only(np.asfortranarray(a)[::-1]),
}


def _read_only(a: np.ndarray) -> np.ndarray:
    a = a.copy()
    a.flags.writeable = False
    return a


@pytest.mark.parametrize(
    "dtype", [np.uint8, np.uint16, np.float32, np.float64], ids=["uint8", "uint16", "float32", "float64"]
)
@pytest.mark.parametrize("layout", list(LAYOUTS), ids=list(LAYOUTS))
def test_every_layout_equals_its_contiguous_copy(layout, dtype):
    view = LAYOUTS[layout](picture(61, 70, dtype, seed=2))
    assert not view.flags.c_contiguous or not view.flags.writeable
    want = kalvexon.edges(np.ascontiguousarray(view), 20, 60)
    assert want.any(), "the picture has edges"
    check_bytes(kalvexon.edges(view, 20, 60), want)


def test_an_array_result_is_a_writable_view_of_its_bytes():
    a = picture(30, 30, np.uint8)
    got = kalvexon.edges(a, 20, 60)
    assert not got.flags.owndata, "np.asarray on the native result copies nothing"
    assert got.flags.writeable
    got[0, 0] = 7  # the caller's own bytes
    assert got[0, 0] == 7


def _ctypes_array(a: np.ndarray):
    """A ctypes array of `a`'s values: a buffer whose format spells the byte
    order ('<H', '<f', ...)."""
    item = {
        np.uint8: ctypes.c_uint8,
        np.uint16: ctypes.c_uint16,
        np.float32: ctypes.c_float,
        np.float64: ctypes.c_double,
    }[a.dtype.type]
    out = (item * a.shape[1] * a.shape[0])()
    ctypes.memmove(out, a.tobytes(), a.nbytes)
    return out


@pytest.mark.parametrize(
    "dtype", [np.uint8, np.uint16, np.float32, np.float64], ids=["uint8", "uint16", "float32", "float64"]
)
@pytest.mark.parametrize("exporter", ["memoryview", "ctypes"])
def test_any_buffer_gives_a_memoryview_of_bytes(exporter, dtype):
    a = picture(33, 29, dtype, seed=4)
    if exporter == "memoryview":  # read-only, native format ('H')
        buf = memoryview(a.tobytes()).cast(a.dtype.char, a.shape)
    else:  # writable, little-endian format ('<H')
        buf = _ctypes_array(a)
        assert memoryview(buf).format == "<" + a.dtype.char
    got = kalvexon.edges(buf, 20, 60)
    assert isinstance(got, memoryview)
    assert (got.format, got.shape, got.strides, got.c_contiguous) == ("B", (33, 29), (29, 1), True)
    want = kalvexon.edges(a, 20, 60)
    assert want.any()
    assert got.tobytes() == want.tobytes()


def test_numpy_stays_unimported_for_other_buffers():
    code = textwrap.dedent("""
        import sys, kalvexon
        before = "_kalvexon" in sys.modules
        img = memoryview(bytes(range(256)) * 4).cast("B", (32, 32))
        out = kalvexon.edges(img, 20, 60)
        assert type(out) is memoryview and out.shape == (32, 32), out
        assert "numpy" not in sys.modules, "edges imported numpy"
        assert ("_kalvexon" in sys.modules) == before, "edges imported _kalvexon to check for a Tensor"
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


# ------------------------------------------------------------------- errors

GOOD = picture(20, 20, np.float32)

ERRORS = {
    # What the image is.
    "a list": (
        lambda: kalvexon.edges([[1.0] * 9] * 9, 20, 60),
        TypeError,
        r"^edges: expected a Tensor or a 2-D buffer of bool, uint8, uint16, float32 or float64 pixels, got list$",
    ),
    "None": (lambda: kalvexon.edges(None, 20, 60), TypeError, r"^edges: expected a Tensor .* got NoneType$"),
    "int32": (
        lambda: kalvexon.edges(np.zeros((9, 9), np.int32), 20, 60),
        TypeError,
        r"^edges: pixels of format 'i' are not supported; expected bool, uint8, uint16, float32 or float64$",
    ),
    "int8": (lambda: kalvexon.edges(np.zeros((9, 9), np.int8), 20, 60), TypeError, r"format 'b' are not supported"),
    "float16": (lambda: kalvexon.edges(np.zeros((9, 9), np.float16), 20, 60), TypeError, r"format 'e'"),
    "complex": (lambda: kalvexon.edges(np.zeros((9, 9), np.complex64), 20, 60), TypeError, r"^edges: pixels of"),
    "big-endian float32": (lambda: kalvexon.edges(np.zeros((9, 9), ">f4"), 20, 60), TypeError, r"format '>f'"),
    "big-endian uint16": (lambda: kalvexon.edges(np.zeros((9, 9), ">u2"), 20, 60), TypeError, r"format '>H'"),
    "rank 1 array": (
        lambda: kalvexon.edges(np.zeros(81, np.float32), 20, 60),
        ValueError,
        r"^edges: expected a 2-D image or a colour one \(rows x columns x channels\), got 1 axis$",
    ),
    "rank 3 array": (
        lambda: kalvexon.edges(np.zeros((9, 9, 1), np.uint8), 20, 60),
        ValueError,
        r"^edges: a colour image is rows x columns x 3 or 4 channels \(channels last\), got 9 x 9 x 1$",
    ),
    "rank 0 array": (lambda: kalvexon.edges(np.float32(3.0), 20, 60), ValueError, r"got 0 axes$"),
    "rank 1 Tensor": (
        lambda: kalvexon.edges(kx.from_list([1.0] * 9), 20, 60),
        ValueError,
        r"^edges: expected a 2-D image, got a Tensor of rank 1$",
    ),
    "rank 3 Tensor": (lambda: kalvexon.edges(kx.Tensor(9, 9, 9), 20, 60), ValueError, r"Tensor of rank 3$"),
    "no rows": (
        lambda: kalvexon.edges(np.zeros((0, 9), np.uint8), 20, 60),
        ValueError,
        r"^edges: the image is empty \(0 rows, 9 columns\)$",
    ),
    "no columns": (
        lambda: kalvexon.edges(np.zeros((9, 0), np.float64), 20, 60),
        ValueError,
        r"^edges: the image is empty \(9 rows, 0 columns\)$",
    ),
    "one row short": (
        lambda: kalvexon.edges(np.zeros((6, 9), np.uint8), 20, 60),
        ValueError,
        r"^edges: an image of 6 rows and 9 columns is too small for 1 blur pass; "
        r"at least 7 rows and columns are needed$",
    ),
    "one column short for 2 passes": (
        lambda: kalvexon.edges(np.zeros((30, 10), np.uint8), 20, 60, 2),
        ValueError,
        r"^edges: an image of 30 rows and 10 columns is too small for 2 blur passes; "
        r"at least 11 rows and columns",
    ),
    "Tensor too small": (lambda: kalvexon.edges(kx.Tensor(9, 6), 20, 60), ValueError, r"too small for 1 blur pass"),
    "2**40 passes": (lambda: kalvexon.edges(GOOD, 20, 60, 2**40), ValueError, r"too small for 1099511627776 blur"),
    # The thresholds, passes and threads.
    "low NaN": (lambda: kalvexon.edges(GOOD, math.nan, 60), ValueError, r"^edges: thresholds must not be NaN$"),
    "high NaN": (lambda: kalvexon.edges(GOOD, 20, math.nan), ValueError, r"^edges: thresholds must not be NaN$"),
    "low negative": (lambda: kalvexon.edges(GOOD, -1, 60), ValueError, r"^edges: thresholds must be >= 0$"),
    "low a tiny negative": (lambda: kalvexon.edges(GOOD, -1e-50, 60), ValueError, r"^edges: thresholds must be >= 0$"),
    "both negative": (lambda: kalvexon.edges(GOOD, -5, -1), ValueError, r"^edges: thresholds must be >= 0$"),
    "low above high": (lambda: kalvexon.edges(GOOD, 60, 20), ValueError, r"^edges: low must be <= high$"),
    "low above infinity": (lambda: kalvexon.edges(GOOD, math.inf, 1e300), ValueError, r"low must be <= high"),
    "times 0": (lambda: kalvexon.edges(GOOD, 20, 60, 0), ValueError, r"^edges: times must be >= 1$"),
    "times -3": (lambda: kalvexon.edges(GOOD, 20, 60, -3), ValueError, r"^edges: times must be >= 1$"),
    "times 2**70": (
        lambda: kalvexon.edges(GOOD, 20, 60, 2**70),
        TypeError,
        r"^edges: times must be an int, not 1180591620717411303424 \(more than 64 bits\)$",
    ),
    "times 1.0": (lambda: kalvexon.edges(GOOD, 20, 60, 1.0), TypeError, r"^edges: times must be an int, not float$"),
    "low a string": (lambda: kalvexon.edges(GOOD, "20", 60), TypeError, r"^edges: low must be a number, not str$"),
    "threads 0": (
        lambda: kalvexon.edges(GOOD, 20, 60, threads=0),
        ValueError,
        r"^edges: threads must be >= 1 or None, got 0$",
    ),
    "threads -1": (lambda: kalvexon.edges(GOOD, 20, 60, threads=-1), ValueError, r"threads must be >= 1 or None"),
    "threads 2.0": (
        lambda: kalvexon.edges(GOOD, 20, 60, threads=2.0),
        TypeError,
        r"^edges: threads must be an int or None, got float$",
    ),
    "threads '2'": (lambda: kalvexon.edges(GOOD, 20, 60, threads="2"), TypeError, r"got str$"),
    "native threads -1": (
        lambda: kalvexon._native.edges(GOOD, {"low": 20, "high": 60, "times": 1, "threads": -1}),
        ValueError,
        r"^edges: threads must be >= 1 or None, got -1$",
    ),
    # The image is checked first, then the settings, then the size.
    "bad type and bad thresholds": (
        lambda: kalvexon.edges(np.zeros((9, 9), np.int64), 60, 20),
        TypeError,
        r"format 'l'",
    ),
    "small and bad thresholds": (
        lambda: kalvexon.edges(np.zeros((5, 5), np.uint8), 60, 20),
        ValueError,
        r"low must be <= high",
    ),
}


@pytest.mark.parametrize("case", list(ERRORS), ids=list(ERRORS))
def test_errors_name_edges(case):
    call, error, message = ERRORS[case]
    with pytest.raises(error, match=message):
        call()


def test_huge_thread_counts_mean_every_core():
    check_bytes(kalvexon.edges(GOOD, 20, 60, threads=2**100), kalvexon.edges(GOOD, 20, 60, threads=1))


def test_the_input_buffer_is_given_back_on_every_path():
    a = np.zeros((9, 9), np.float32)
    held = sys.getrefcount(a)
    for low, high, times in ((60, 20, 1), (20, 60, 2), (math.nan, 1, 1), (20, 60, 1)):
        try:
            kalvexon.edges(a, low, high, times)
        except ValueError:
            pass
        assert sys.getrefcount(a) == held, (low, high, times)
    a.resize((3, 3))  # numpy refuses while another reference is held


# ------------------------------------------------------------------- the command line


def run_cli(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "kalvexon", *args], capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize(
    "bits, low, high, blur",
    [(8, 20, 60, 1), (8, 10, 40, 2), (16, 20, 60, 1), (16, 35.5, 90, 2)],
)
def test_cli_writes_the_edges_of_the_decoded_pixels(bits, low, high, blur, tmp_path):
    if bits == 8:
        pixels = picture(57, 66, np.uint8, seed=9)
        data = image_files.png(pixels.tolist())
    else:
        # All within two steps of the high byte: an 8-bit decode sees an
        # almost flat image, the 16 bits hold the disc and the bar.
        pixels = (4000 + picture(57, 66, np.uint16, seed=9) // 128).astype(np.uint16)
        data = image_files.png16(pixels.tolist())
    src, out = tmp_path / "in.png", tmp_path / "out.png"
    src.write_bytes(data)
    done = run_cli("edges", str(src), "-o", str(out), "--low", f"{low:g}", "--high", f"{high:g}", "--blur", str(blur))
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert done.stdout == (
        f"kalvexon: edges of {src} (66 x 57) written to {out} "
        f"(66 x 57, low {low:g}, high {high:g}, blur {blur}, thin, padded)\n"
    )
    written = tensor_to_array(kalvexon.imread(str(out)))
    want = kalvexon.edges(pixels, low, high, blur)
    assert want.any()
    np.testing.assert_array_equal(written, want)
    if bits == 16:
        assert (kalvexon.edges((pixels >> 8).astype(np.uint8), low, high, blur) != want).any(), (
            "the 16-bit picture would give other edges at 8 bits"
        )


def test_cli_stages_still_run_the_single_steps(tmp_path):
    src = tmp_path / "in.png"
    pixels = picture(40, 40, np.uint8)
    src.write_bytes(image_files.png(pixels.tolist()))
    done = run_cli("edges", str(src), "-o", str(tmp_path / "e.png"), "--stages", str(tmp_path / "p.png"))
    assert done.returncode == 0, done.stderr
    # The edges are written first, then the steps run (and print) for the panel.
    lines = done.stdout.splitlines()
    assert lines[0].startswith("kalvexon: edges of ") and lines[1] == "gaussian_blur"
    # Without --low and --high, the thresholds are chosen from the image.
    np.testing.assert_array_equal(tensor_to_array(kalvexon.imread(str(tmp_path / "e.png"))), kalvexon.edges(pixels))


def test_edges_file_reports_its_failures_by_kind(tmp_path):
    good = tmp_path / "good.png"
    good.write_bytes(image_files.png(picture(20, 20, np.uint8).tolist()))
    (tmp_path / "text.png").write_text("not an image\n")
    small = tmp_path / "small.png"
    small.write_bytes(image_files.png16([[1] * 11] * 12))
    edges_file = kalvexon._native.edges_file
    with pytest.raises(kalvexon.NotAnImageError, match=r"text\.png: not an image: "):
        edges_file(
            str(tmp_path / "text.png"), str(tmp_path / "o.png"), {"low": 20, "high": 60, "times": 1, "threads": None}
        )
    with pytest.raises(
        ValueError,
        match=r"^edges_file: an image of 12 rows and 11 columns is too small for 3 blur passes; "
        r"at least 15 rows and columns are needed$",
    ):
        edges_file(str(small), str(tmp_path / "o.png"), {"low": 20, "high": 60, "times": 3, "threads": None})
    with pytest.raises(ValueError, match=r"^edges_file: low must be <= high$"):
        edges_file(str(good), str(tmp_path / "o.png"), {"low": 60, "high": 20, "times": 1, "threads": None})
    with pytest.raises(ValueError, match=r"^edges_file: threads must be >= 1 or None, got 0$"):
        edges_file(str(good), str(tmp_path / "o.png"), {"low": 20, "high": 60, "times": 1, "threads": 0})
    with pytest.raises(ValueError, match=r"^imwrite: no image format"):
        edges_file(str(good), str(tmp_path / "o.unknownext"), {"low": 20, "high": 60, "times": 1, "threads": None})
    assert not any(p.name.startswith("o.") for p in tmp_path.iterdir())
    done = edges_file(os.fsencode(good), os.fsencode(tmp_path / "o.png"), {"low": 20, "high": 60})
    assert done == (20, 20, 20.0, 60.0, True)


# ------------------------------------------------------------------- threads

THREAD_SCRIPT = textwrap.dedent("""
    import json, sys, threading
    sys.path.insert(0, {here!r})
    import numpy as np
    import kalvexon
    from test_road import picture

    inputs = [picture(90 + 7 * k, 60 + 5 * k, dtype, seed=k)
              for k, dtype in enumerate([np.uint8, np.uint16, np.float32, np.float64] * 2)]
    alone = [kalvexon.edges(a, 20, 60, 1 + k % 2, threads=1) for k, a in enumerate(inputs)]
    barrier = threading.Barrier(8)
    errors, differ = [], []

    def worker(k):
        try:
            barrier.wait(timeout=120)
            for r in range(12):
                j = (k + r) % 8
                got = kalvexon.edges(inputs[j], 20, 60, 1 + j % 2, threads=[None, 1, 2, 3][(k + r) % 4])
                if not np.array_equal(got, alone[j]):
                    differ.append((k, r))
        except Exception as e:
            errors.append(f"{{k}}: {{type(e).__name__}}: {{e}}")

    threads = [threading.Thread(target=worker, args=(k,), daemon=True) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    print(json.dumps({{"gil": sys._is_gil_enabled(), "hung": sum(t.is_alive() for t in threads),
                      "errors": errors, "differ": differ}}))
""")


@pytest.mark.parametrize("gil", ["as the modules leave it", "forced off"])
def test_eight_threads_at_once_get_the_single_threaded_results(gil):
    env = dict(os.environ, PYTHON_GIL="0") if gil == "forced off" else None
    code = THREAD_SCRIPT.format(here=str(HERE))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert (report["hung"], report["errors"], report["differ"]) == (0, [], [])
    if gil == "forced off":
        assert report["gil"] is False


MUTATION_SCRIPT = textwrap.dedent("""
    import sys, threading
    import numpy as np
    import _kalvexon as kx
    import kalvexon

    rng = np.random.default_rng(0)
    shared = {"f32": rng.random((300, 200), dtype=np.float32) * 255,
              "u16": rng.integers(0, 65535, (300, 200), dtype=np.uint16)}
    tensor = kx.from_list((rng.random((60, 50)) * 255).tolist())
    stop = threading.Event()

    def mutate():
        r = np.random.default_rng(1)
        specials = np.array([np.nan, np.inf, -np.inf, 1e-45, -0.0, 3e38], dtype=np.float32)
        while not stop.is_set():
            a = shared["f32"]
            a[r.integers(0, 300), :] = r.choice(specials)
            a[:, r.integers(0, 200)] = r.random() * 255
            shared["u16"][r.integers(0, 300)] = r.integers(0, 65535)
            tensor.set(int(r.integers(0, 60)), int(r.integers(0, 50)), float(r.choice(specials)))

    def call(k):
        for _ in range(15):
            for name in ("f32", "u16"):
                out = kalvexon.edges(shared[name], 20, 60, threads=[None, 1, 2][k % 3])
                assert out.shape == (294, 194) and out.dtype == np.uint8
                assert set(np.unique(out)) <= {0, 255}
            t = kalvexon.edges(tensor, 20, 60)
            assert t.dims == [54, 44]

    mutator = threading.Thread(target=mutate, daemon=True)
    mutator.start()
    callers = [threading.Thread(target=call, args=(k,)) for k in range(4)]
    for t in callers:
        t.start()
    for t in callers:
        t.join(300)
    stop.set()
    mutator.join(60)
    print("hung" if any(t.is_alive() for t in callers) else "done")
""")


@pytest.mark.parametrize("gil", ["as the modules leave it", "forced off"])
def test_a_thread_writing_the_input_meanwhile_does_not_crash(gil):
    env = dict(os.environ, PYTHON_GIL="0") if gil == "forced off" else None
    done = subprocess.run([sys.executable, "-c", MUTATION_SCRIPT], capture_output=True, text=True, timeout=600, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[-1] == "done"


POOL_SCRIPT = textwrap.dedent("""
    import json, os, sys, threading
    import numpy as np
    import kalvexon

    callers = int(sys.argv[1])
    image = np.random.default_rng(3).integers(0, 256, (700, 500), dtype=np.uint8)
    # The threads of the process before any call: the main thread, and those
    # that NumPy's BLAS starts on import, one per core on some machines.
    before = len(os.listdir("/proc/self/task"))
    barrier = threading.Barrier(callers)
    most = [0]
    running = threading.Event()
    running.set()

    def watch():
        while running.is_set():
            most[0] = max(most[0], len(os.listdir("/proc/self/task")))

    def call():
        barrier.wait()
        for _ in range(6):
            kalvexon.edges(image, 20, 60)

    watcher = threading.Thread(target=watch)
    watcher.start()
    threads = [threading.Thread(target=call) for _ in range(callers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    running.clear()
    watcher.join()
    # Whatever the calls started: the threads beyond those of before, the
    # watcher and the callers.
    print(json.dumps({"workers": most[0] - before - 1 - callers}))
""")


def _workers_started_by(callers: int) -> int:
    done = subprocess.run(
        [sys.executable, "-c", POOL_SCRIPT, str(callers)],
        capture_output=True,
        text=True,
        timeout=600,
        env=dict(os.environ, PYTHON_GIL="0"),
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return int(json.loads(done.stdout.strip().splitlines()[-1])["workers"])


def test_many_callers_share_one_pool_of_workers():
    """Eight Python threads asking for every core at once run on one shared
    pool: they start no more workers than one caller does (or one per core
    besides the caller), where a pool per call would start eight times as
    many. One caller's count is the pool's size as the scheduler sees the
    machine, which need not be the affinity mask's count of cores."""
    cores = len(os.sched_getaffinity(0))
    alone = _workers_started_by(1)
    together = _workers_started_by(8)
    assert together <= max(alone, cores - 1), (alone, together, cores)
    if cores > 1:
        assert alone > 0, "one caller asking for every core started no worker"


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32, np.float64])
@pytest.mark.parametrize("axis", [0, 1])
def test_broadcast_arrays_equal_their_contiguous_copy(dtype, axis):
    """An array that repeats one line along an axis (a stride of 0) is read
    element by element, as its contiguous copy is."""
    line = (np.arange(45) * 37 % 200).astype(dtype)
    shape = (30, 45) if axis == 0 else (45, 30)
    a = np.broadcast_to(line if axis == 0 else line[:, None], shape)
    assert 0 in a.strides
    assert np.array_equal(kalvexon.edges(a, 5, 30, threads=2), kalvexon.edges(np.ascontiguousarray(a), 5, 30))
