"""The road's options above the C++ road: sigma, thin, pad, automatic
thresholds and the overlay, through kalvexon.edges, kalvexon.thresholds and
the command line, on drawn shapes whose outline is known."""

from __future__ import annotations

import array
import math
import re
import subprocess
import sys
import warnings
from collections import deque
from pathlib import Path

import cv2_reference as ref
import image_files
import numpy as np
import pytest
from helpers import usage_error

import kalvexon
from kalvexon import _native
from kalvexon._cli import edges as cli_edges
from kalvexon._cli import errors as cli_errors
from kalvexon._cli import parser as cli_parser

# ------------------------------------------------------------------- drawn shapes

SHAPE = (48, 52)
SQUARE = (slice(14, 34), slice(12, 40))  # rows 14..33, columns 12..39


def square(noise: int = 3, dtype=np.uint8, top: int = 255) -> np.ndarray:
    """A bright square on a dark ground, with a little noise so that the
    magnitudes along the outline do not tie; in 0..top."""
    rng = np.random.default_rng(1)
    a = np.full(SHAPE, 30.0)
    a[SQUARE] = 200.0
    a += rng.integers(-noise, noise + 1, SHAPE)
    return np.clip(np.round(a * top / 255), 0, top).astype(dtype)


def square_mask() -> np.ndarray:
    m = np.zeros(SHAPE, bool)
    m[SQUARE] = True
    return m


def grow(mask: np.ndarray, by: int = 1) -> np.ndarray:
    """The pixels within `by` pixels (8-neighbourhood steps) of the mask."""
    for _ in range(by):
        p = np.pad(mask, 1)
        mask = np.zeros_like(mask)
        for di in range(3):
            for dj in range(3):
                mask |= p[di : di + mask.shape[0], dj : dj + mask.shape[1]]
    return mask


def outline(mask: np.ndarray) -> np.ndarray:
    """The pixels on either side of the mask's border: the step itself."""
    return mask & grow(~mask) | ~mask & grow(mask)


def margin(times: int | None, sigma: float | None) -> int:
    """The road's margin, computed here: 1 + 2 * times, or 1 + ceil(3 *
    sigma) of the float32 nearest sigma."""
    if sigma is None:
        return 1 + 2 * (times or 1)
    return 1 + math.ceil(3 * array.array("f", [sigma])[0])


def as_array(result) -> np.ndarray:
    """Any result of edges as an array of 0 and 255."""
    if isinstance(result, kalvexon.Tensor):
        return np.asarray(kalvexon.view(result)).astype(np.uint8)
    return np.asarray(result)


def as_input(a: np.ndarray, kind: str):
    if kind == "tensor":
        return kalvexon.from_array(a.astype(np.float32))
    if kind == "buffer":
        return memoryview(a.tobytes()).cast(a.dtype.char, a.shape)
    return a


def components(mask: np.ndarray, diagonal: bool) -> int:
    """Connected components of the set pixels (8-connected with `diagonal`)."""
    steps = [(-1, 0), (1, 0), (0, -1), (0, 1)]
    if diagonal:
        steps += [(-1, -1), (-1, 1), (1, -1), (1, 1)]
    seen = np.zeros_like(mask)
    count = 0
    for start in zip(*np.nonzero(mask), strict=True):
        if seen[start]:
            continue
        count += 1
        seen[start] = True
        todo = deque([start])
        while todo:
            i, j = todo.popleft()
            for di, dj in steps:
                n = (i + di, j + dj)
                if 0 <= n[0] < mask.shape[0] and 0 <= n[1] < mask.shape[1] and mask[n] and not seen[n]:
                    seen[n] = True
                    todo.append(n)
    return count


def run_cli(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "kalvexon", "edges", *args], capture_output=True, text=True, timeout=300
    )


@pytest.fixture
def square_png(tmp_path) -> tuple[Path, np.ndarray]:
    pixels = square()
    path = tmp_path / "square.png"
    path.write_bytes(image_files.png(pixels.tolist()))
    return path, pixels


# ------------------------------------------------------------------- pad

BLURS = [(1, None), (2, None), (None, 1.5), (None, 0.7)]
BLUR_IDS = ["times 1", "times 2", "sigma 1.5", "sigma 0.7"]


@pytest.mark.parametrize("kind", ["array", "tensor", "buffer"])
@pytest.mark.parametrize("times, sigma", BLURS, ids=BLUR_IDS)
def test_the_padded_map_lies_on_the_square(kind, times, sigma):
    a = square()
    image = as_input(a, kind)
    padded = as_array(kalvexon.edges(image, 50, 150, times, sigma=sigma, thin=False))
    plain = as_array(kalvexon.edges(image, 50, 150, times, sigma=sigma, thin=False, pad=False))
    m = margin(times, sigma)
    assert padded.shape == a.shape
    assert plain.shape == (a.shape[0] - 2 * m, a.shape[1] - 2 * m)
    np.testing.assert_array_equal(padded[m:-m, m:-m], plain)
    inner = np.zeros(a.shape, bool)
    inner[m:-m, m:-m] = True
    assert not padded[~inner].any(), "the trimmed border is zeros"
    # The suppression of the single steps leaves some pixels beside the
    # outline; along each side, the row or column with the most edges is on it.
    e = padded > 0
    rows, cols = SQUARE
    mid_cols = slice(cols.start + 4, cols.stop - 4)
    mid_rows = slice(rows.start + 4, rows.stop - 4)
    top = np.argmax(e[: rows.start + 4, mid_cols].sum(axis=1))
    bottom = rows.stop - 4 + np.argmax(e[rows.stop - 4 :, mid_cols].sum(axis=1))
    left = np.argmax(e[mid_rows, : cols.start + 4].sum(axis=0))
    right = cols.stop - 4 + np.argmax(e[mid_rows, cols.stop - 4 :].sum(axis=0))
    # The step lies between the last dark and the first bright pixel; within
    # one pixel of either.
    assert rows.start - 2 <= top <= rows.start + 1
    assert rows.stop - 2 <= bottom <= rows.stop + 1
    assert cols.start - 2 <= left <= cols.start + 1
    assert cols.stop - 2 <= right <= cols.stop + 1


@pytest.mark.parametrize("times, sigma", BLURS, ids=BLUR_IDS)
def test_thin_edges_of_the_square_are_on_its_outline(times, sigma):
    e = as_array(kalvexon.edges(square(), 50, 150, times, sigma=sigma, thin=True, pad=True)) > 0
    near = grow(outline(square_mask()))
    assert e.sum() > 80, "the outline is found"
    assert not (e & ~near).any(), np.argwhere(e & ~near)[:10].tolist()


# ------------------------------------------------------------------- thin


def disc(radius: float = 13.0) -> np.ndarray:
    y, x = np.mgrid[0:48, 0:48]
    inside = (y - 23.5) ** 2 + (x - 23.5) ** 2 <= radius**2
    return np.where(inside, 210, 40).astype(np.uint8)


def has_a_2x2_block(e: np.ndarray) -> bool:
    return bool((e[:-1, :-1] & e[1:, :-1] & e[:-1, 1:] & e[1:, 1:]).any())


@pytest.mark.parametrize("times, sigma", BLURS, ids=BLUR_IDS)
def test_thin_on_a_disc_is_one_closed_contour_one_pixel_wide(times, sigma):
    a = disc()
    e = as_array(kalvexon.edges(a, times=times, sigma=sigma, thin=True, pad=True)) > 0
    assert components(e, diagonal=True) == 1, "one contour"
    assert components(~e, diagonal=False) == 2, "closed: it parts the inside from the outside"
    assert not has_a_2x2_block(e), "one pixel wide"
    y, x = np.nonzero(e)
    assert np.all(np.abs(np.hypot(y - 23.5, x - 23.5) - 13) <= 1.5), "on the circle"
    # The suppression of the single steps leaves thick runs on the same disc.
    assert has_a_2x2_block(as_array(kalvexon.edges(a, times=times, sigma=sigma, thin=False)) > 0)


@pytest.mark.parametrize("kind", ["array", "tensor", "buffer"])
def test_the_default_is_thin_automatic_and_of_the_image_shape(kind):
    """edges(image) alone: one contour one pixel wide, on the circle in the
    image's own coordinates, at the thresholds that thresholds() gives; the
    steps' options on the same thresholds give the smaller, thicker map."""
    a = disc()
    image = as_input(a, kind)
    e = as_array(kalvexon.edges(image)) > 0
    assert e.shape == a.shape
    assert components(e, diagonal=True) == 1 and not has_a_2x2_block(e)
    y, x = np.nonzero(e)
    assert np.all(np.abs(np.hypot(y - 23.5, x - 23.5) - 13) <= 1.5), "at its place in the image"
    low, high = kalvexon.thresholds(image)
    np.testing.assert_array_equal(as_array(kalvexon.edges(image, low, high)) > 0, e)
    steps = as_array(kalvexon.edges(image, low, high, thin=False, pad=False)) > 0
    m = margin(1, None)
    assert steps.shape == (a.shape[0] - 2 * m, a.shape[1] - 2 * m)
    assert has_a_2x2_block(steps)


# ------------------------------------------------------------------- automatic thresholds


def photo_like(seed: int) -> np.ndarray:
    """Shapes of several contrasts on a noisy ground."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:61, 0:67]
    a = 60 + rng.random((61, 67)) * 20
    a[(y - 25) ** 2 + (x - 22) ** 2 < 150] = 190
    a[10:50, 45:52] = 120
    a[45:55, 5:30] = 95
    return a.astype(np.float32)


@pytest.mark.parametrize("kind", ["array", "tensor", "buffer"])
@pytest.mark.parametrize("times, sigma", BLURS, ids=BLUR_IDS)
@pytest.mark.parametrize("thin", [False, True], ids=["", "thin"])
def test_automatic_thresholds_are_those_thresholds_gives(kind, times, sigma, thin):
    image = as_input(photo_like(times or 3), kind)
    low, high = kalvexon.thresholds(image, times, sigma=sigma)
    assert 0 < low < high <= 255
    auto = as_array(kalvexon.edges(image, times=times, sigma=sigma, thin=thin))
    given = as_array(kalvexon.edges(image, low, high, times, sigma=sigma, thin=thin))
    assert auto.any()
    np.testing.assert_array_equal(auto, given)


@pytest.mark.parametrize("quantile, ratio", [(0.9, 0.4), (0.5, 0.5), (0.99, 0.2), (1.0, 1.0), (0.0, 0.0)])
def test_thresholds_are_a_quantile_of_the_magnitudes_and_a_share_of_it(quantile, ratio):
    """Without the noise term, high is the quantile of the scaled magnitudes
    above 0 (the flat insides of the shapes do not count), rounded down by
    less than 1 %; low is ratio * high."""
    a = photo_like(5)
    blurred = kalvexon.gaussian_blur(kalvexon.from_array(a), 1)
    magnitude = np.sort(np.asarray(kalvexon.view(kalvexon.sobel_operator(blurred))).ravel())
    positive = magnitude[magnitude > 0]
    assert positive.size < 0.95 * magnitude.size, "the fixture has flat areas"
    # The single steps' magnitudes are those of the map without a border.
    low, high = kalvexon.thresholds(a, quantile=quantile, share=1, ratio=ratio, noise_factor=0, border="none")
    at = positive[max(1, math.ceil(quantile * positive.size)) - 1]
    assert at * (1 - 2**-7) <= high <= at
    assert low == pytest.approx(ratio * high, rel=1e-6)


@pytest.mark.parametrize("blur", [{}, {"times": 4}, {"sigma": 2.0}], ids=["1 pass", "4 passes", "sigma 2"])
def test_the_default_rule_is_a_tenth_of_the_strongest_or_five_times_the_noise(blur):
    """The defaults, spelled out, give the same pair; on a clean picture the
    share of the strongest gradient decides (25.5 of 255, rounded down by
    the histogram's bin), on a noisy one the noise."""
    assert (_native.AUTO_QUANTILE, _native.AUTO_SHARE, _native.AUTO_RATIO, _native.AUTO_NOISE_FACTOR) == (
        1.0,
        0.1,
        0.55,
        5.0,
    )
    a = photo_like(6)
    spelled = {"quantile": 1.0, "share": 0.1, "ratio": 0.55, "noise_factor": 5.0}
    assert kalvexon.thresholds(a, **blur) == kalvexon.thresholds(a, **blur, **spelled)
    y, x = np.mgrid[0:160, 0:160]
    clean = np.where((y - 80) ** 2 + (x - 70) ** 2 < 50**2, 200, 50).astype(np.uint8)
    assert kalvexon.noise(clean) == 0
    low, high = kalvexon.thresholds(clean, **blur)
    assert 25.5 * (1 - 2**-7) <= high <= 25.5
    assert low == pytest.approx(0.55 * high, rel=1e-6)
    rng = np.random.default_rng(2)
    noisy = np.clip(clean + rng.normal(0, 25, clean.shape), 0, 255).astype(np.uint8)
    assert kalvexon.thresholds(noisy, **blur)[1] > kalvexon.thresholds(noisy, share=0.1, noise_factor=0, **blur)[1]


# ------------------------------------------------------------------- errors and the warning

GOOD = square()

ERRORS = {
    "low without high": (lambda: kalvexon.edges(GOOD, 20), r"^edges: give both low and high, or neither"),
    "high without low": (lambda: kalvexon.edges(GOOD, high=60), r"^edges: give both low and high"),
    "times and sigma": (lambda: kalvexon.edges(GOOD, 20, 60, 2, sigma=1.0), r"^edges: give times or sigma, not both$"),
    "times 1 and sigma": (lambda: kalvexon.edges(GOOD, times=1, sigma=1.0), r"give times or sigma"),
    "sigma below": (lambda: kalvexon.edges(GOOD, sigma=0.49), r"^edges: sigma must be from 0\.5 to 10, got 0\.49$"),
    "sigma above": (lambda: kalvexon.edges(GOOD, sigma=10.001), r"sigma must be from 0\.5 to 10, got 10\.001$"),
    "sigma 0": (lambda: kalvexon.edges(GOOD, sigma=0.0), r"got 0$"),
    "sigma NaN": (lambda: kalvexon.edges(GOOD, sigma=math.nan), r"got nan$"),
    "sigma infinite": (lambda: kalvexon.edges(GOOD, sigma=math.inf), r"got inf$"),
    "too small for sigma": (
        lambda: kalvexon.edges(GOOD[:18], sigma=2.5),
        r"^edges: an image of 18 rows and 52 columns is too small for a blur of sigma 2\.5; "
        r"at least 19 rows and columns are needed$",
    ),
    "thresholds: times and sigma": (
        lambda: kalvexon.thresholds(GOOD, 2, sigma=1.0),
        r"^thresholds: give times or sigma, not both$",
    ),
    "thresholds: sigma": (lambda: kalvexon.thresholds(GOOD, sigma=11), r"^thresholds: sigma must be from"),
    "quantile above": (lambda: kalvexon.thresholds(GOOD, quantile=1.01), r"^thresholds: quantile must be from 0 to 1"),
    "quantile below": (lambda: kalvexon.thresholds(GOOD, quantile=-0.1), r"quantile must be from 0 to 1, got -0\.1$"),
    "quantile NaN": (lambda: kalvexon.thresholds(GOOD, quantile=math.nan), r"quantile must be .* got nan$"),
    "ratio above": (lambda: kalvexon.thresholds(GOOD, ratio=2), r"^thresholds: ratio must be from 0 to 1, got 2$"),
    "ratio NaN": (lambda: kalvexon.thresholds(GOOD, ratio=math.nan), r"^thresholds: ratio must be"),
    "thresholds: too small": (lambda: kalvexon.thresholds(GOOD[:6]), r"^thresholds: an image of 6 rows"),
    "thresholds: threads": (lambda: kalvexon.thresholds(GOOD, threads=0), r"^thresholds: threads must be >= 1"),
}


@pytest.mark.parametrize("case", list(ERRORS), ids=list(ERRORS))
def test_options_out_of_range_are_refused(case):
    call, message = ERRORS[case]
    with pytest.raises(ValueError, match=message):
        call()


def test_settings_are_checked_before_the_image_is_read(tmp_path):
    missing = str(tmp_path / "missing.png")
    for kwargs, message in (
        ({"low": 20, "high": None}, r"^edges_file: give both low and high"),
        ({"times": 2, "sigma": 1.0}, r"^edges_file: give times or sigma, not both$"),
        ({"sigma": 0.1}, r"^edges_file: sigma must be from 0\.5 to 10"),
    ):
        with pytest.raises(ValueError, match=message):
            _native.edges_file(missing, str(tmp_path / "o.png"), kwargs)
    with pytest.raises(ValueError, match=r"^imwrite: no image format"):
        _native.edges_file(
            missing, str(tmp_path / "o.png"), {"low": 20, "high": 60}, overlay=str(tmp_path / "o.nothing")
        )


@pytest.mark.parametrize(
    "high, words",
    [
        (255, r"^edges: high 255 is the largest scaled gradient: only the pixels of the strongest gradient"),
        (255.000001, r"^edges: high 255\.000001 is the largest"),  # 255 as float32
        (255.0001, r"^edges: high 255\.0001 is above 255, the largest scaled gradient: nothing can be an edge$"),
        (1000, r"high 1000 is above 255"),
    ],
)
def test_a_high_threshold_at_or_above_255_warns_the_caller(high, words):
    with pytest.warns(kalvexon.ThresholdWarning, match=words) as caught:
        got = kalvexon.edges(GOOD, 20, high)
    assert issubclass(kalvexon.ThresholdWarning, UserWarning)
    assert [w.filename for w in caught] == [__file__], "the warning names the line that called edges"
    # What the warning says is so: edges only from a magnitude of 255.
    assert got.any() == (array.array("f", [high])[0] == 255)


@pytest.mark.parametrize(
    "call",
    [
        lambda: kalvexon.edges(GOOD, 20, 254.99),
        lambda: kalvexon.edges(GOOD),
        lambda: pytest.raises(ValueError, kalvexon.edges, GOOD, 300, 256),  # refused, so not warned about
    ],
    ids=["below 255", "automatic", "low above high"],
)
def test_no_warning_otherwise(call):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        call()


NAN, INF = float("nan"), float("inf")


def no_finite_pixel(kind: str) -> np.ndarray:
    image = np.full(SHAPE, NAN, np.float32)
    if kind == "inf":
        image[:] = INF
    elif kind == "mixed":
        image[::2] = INF
        image[1::4] = -INF
    return image


def few_nans() -> np.ndarray:
    image = square(dtype=np.float32)
    image[[0, 20, 47], [3, 30, 51]] = NAN
    return image


BLIND = "the image has no finite pixel"
# The automatic thresholds of every call, with their options.
AUTOMATIC = {
    "edges": lambda image: kalvexon.edges(image),
    "edges sigma absolute": lambda image: kalvexon.edges(image, sigma=1.5, units="absolute"),
    "contours": lambda image: kalvexon.contours(memoryview(image)),
    "thresholds": lambda image: kalvexon.thresholds(np.asfortranarray(image), 2),
}


@pytest.mark.parametrize("kind", ["nan", "inf", "mixed", "float64 nan"])
@pytest.mark.parametrize("name", AUTOMATIC)
def test_an_image_without_a_finite_pixel_is_warned_about(kind, name):
    image = no_finite_pixel(kind.split()[-1])
    if kind.startswith("float64"):
        image = image.astype(np.float64)
    with pytest.warns(kalvexon.ThresholdWarning) as caught:
        AUTOMATIC[name](image)
    [warning] = caught
    assert str(warning.message).startswith(f"{name.split()[0]}: {BLIND} (all are NaN or infinite)")
    assert "\n" not in str(warning.message)
    assert warning.filename == __file__, "the warning names the line that called the package"


@pytest.mark.parametrize(
    "image",
    # Floats in 0 to 1, as they are read: above 1 in absolute units they are warned of.
    [square(), square(dtype=np.float32) / 255, few_nans() / 255, np.zeros(SHAPE, np.float32)],
    ids=["uint8", "float32", "a few NaNs", "flat"],
)
@pytest.mark.parametrize("call", AUTOMATIC.values(), ids=AUTOMATIC.keys())
def test_an_image_with_a_finite_pixel_is_not(image, call):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        call(image)


# The square as floats: 0 to 255, as img.astype(np.float32) gives it, and 0 to 1.
LEVELS = square().astype(np.float32)
FRACTIONS = LEVELS / 255
BRIGHT = f"float pixels are read as 0 to 1, and the largest here is {LEVELS.max():g}:"


@pytest.mark.parametrize(
    "call, warned",
    [
        (lambda: kalvexon.edges(LEVELS, 20, 50, units="absolute"), True),
        (lambda: kalvexon.edges(LEVELS.astype(np.float64)[:, ::-1], units="absolute"), True),
        (lambda: kalvexon.contours(memoryview(LEVELS), units="absolute", threads=1), True),
        (lambda: kalvexon.thresholds(np.dstack([FRACTIONS, LEVELS, FRACTIONS]), units="absolute"), True),
        (lambda: kalvexon.edges(kalvexon.from_array(LEVELS), 20, 50, units="absolute"), True),
        (lambda: kalvexon.edges(FRACTIONS, 20, 50, units="absolute"), False),
        (lambda: kalvexon.edges(np.where(FRACTIONS > 0.5, np.inf, FRACTIONS), units="absolute"), False),
        (lambda: kalvexon.edges(square(), 20, 50, units="absolute"), False),
        (lambda: kalvexon.edges(LEVELS, 20, 50), False),
        (lambda: kalvexon.thresholds(LEVELS), False),
    ],
    ids=["edges", "float64, reversed", "contours", "colour", "Tensor", "0 to 1", "inf above 1", "uint8",
         "relative", "relative, automatic"],
)  # fmt: skip
def test_float_pixels_above_1_are_warned_of_in_absolute_units(call, warned):
    """Float pixels are read as 0 to 1: above 1, absolute thresholds meet
    gradients that many times too strong. In relative units the scale does
    not change the map, and nothing is said."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    said = [w for w in caught if BRIGHT in str(w.message)]
    assert len(said) == warned, [str(w.message) for w in caught]
    assert len(caught) == len(said), "no other warning"
    if warned:
        assert issubclass(said[0].category, kalvexon.ThresholdWarning)
        assert said[0].filename == __file__, "the warning names the line that called the package"
        assert "divide an image of 0 to 255 by 255" in str(said[0].message).lower()


def test_relative_units_give_the_same_map_whatever_the_scale():
    """Why relative units do not warn: the map of given thresholds does not
    depend on the scale of the pixels."""
    np.testing.assert_array_equal(kalvexon.edges(LEVELS, 20, 50), kalvexon.edges(FRACTIONS, 20, 50))
    with pytest.warns(kalvexon.ThresholdWarning, match=BRIGHT):
        absolute = kalvexon.edges(LEVELS, 20, 50, units="absolute")
    assert (absolute != kalvexon.edges(FRACTIONS, 20, 50, units="absolute")).any()


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_the_largest_finite_pixel_is_found_in_any_layout(dtype):
    image = np.linspace(-3, 2, 300 * 301, dtype=dtype).reshape(300, 301)
    image[7, 9], image[8, 9], image[299, 300] = np.nan, np.inf, 2.5
    for threads in (None, 1):
        assert _native.largest_finite_pixel(image, threads) == 2.5
        assert (
            _native.largest_finite_pixel(image[::-2, ::3], threads)
            == image[::-2, ::3][np.isfinite(image[::-2, ::3])].max()
        )
        colour = np.dstack([image, image + 1, image])[:299]
        assert _native.largest_finite_pixel(colour, threads) == colour[np.isfinite(colour)].max()
    assert math.isnan(_native.largest_finite_pixel(np.full((4, 4), -np.inf, dtype)))
    assert _native.largest_finite_pixel(square()) is None


def test_the_command_line_does_not_warn_of_the_floats_of_a_file(tmp_path):
    """A float TIFF of 0 to 255 read by the command line is the user's file,
    read as it is stored: the warning is for a program's arrays."""
    path = tmp_path / "levels.tif"
    path.write_bytes(image_files.tiff(LEVELS, kind="float"))
    done = run_cli(
        str(path), "-o", str(tmp_path / "e.png"), "--units", "absolute", "--contours", str(tmp_path / "c.json")
    )
    assert (done.returncode, done.stderr) == (0, ""), done.stderr


def test_given_thresholds_are_not_warned_about_a_blind_image():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert not kalvexon.edges(no_finite_pixel("nan"), 10, 20).any()


# ------------------------------------------------------------------- the command line


def summary_thresholds(stdout: str) -> tuple[float, float]:
    found = re.search(r", (?:automatic )?low ([0-9.e+-]+), high ([0-9.e+-]+),", stdout)
    assert found, stdout
    return float(found.group(1)), float(found.group(2))


def test_cli_chooses_the_thresholds_and_says_which(square_png, tmp_path):
    src, pixels = square_png
    out = tmp_path / "e.png"
    done = run_cli(str(src), "-o", str(out))
    assert done.returncode == 0, done.stderr
    low, high = kalvexon.thresholds(pixels)
    assert f"(52 x 48, automatic low {low:g}, high {high:g}, blur 1, thin, padded)" in done.stdout
    np.testing.assert_array_equal(ref.read_gray([out], tmp_path / "ref")[0], kalvexon.edges(pixels))


@pytest.mark.parametrize(
    "options, kwargs",
    [
        (["--sigma", "1.5"], {"sigma": 1.5}),
        (["--no-thin", "--blur", "2"], {"times": 2, "thin": False}),
        (["--no-pad", "--low", "30", "--high", "90"], {"low": 30, "high": 90, "pad": False}),
        (["--sigma", "2", "--no-thin", "--no-pad"], {"sigma": 2.0, "thin": False, "pad": False}),
        (["--units", "absolute", "--low", "40", "--high", "300"], {"low": 40, "high": 300, "units": "absolute"}),
        (["--units", "absolute", "--blur", "2"], {"times": 2, "units": "absolute"}),
    ],
    ids=["sigma", "no-thin", "no-pad", "all three", "absolute", "absolute automatic"],
)
@pytest.mark.parametrize("bits", [8, 16])
def test_cli_options_write_what_edges_gives(options, kwargs, bits, tmp_path):
    pixels = square(dtype=np.uint16, top=65535) if bits == 16 else square()
    src = tmp_path / "in.png"
    src.write_bytes(image_files.png16(pixels.tolist()) if bits == 16 else image_files.png(pixels.tolist()))
    out = tmp_path / "e.png"
    done = run_cli(str(src), "-o", str(out), *options)
    assert done.returncode == 0, done.stderr
    low, high = summary_thresholds(done.stdout)
    if "low" not in kwargs:
        units = kwargs.get("units", "relative")
        chosen = kalvexon.thresholds(pixels, kwargs.get("times"), sigma=kwargs.get("sigma"), units=units)
        assert (low, high) == tuple(float(f"{v:g}") for v in chosen)
    want = kalvexon.edges(pixels, **kwargs)
    assert want.any()
    np.testing.assert_array_equal(ref.read_gray([out], tmp_path / "ref")[0], want)
    rows, cols = want.shape
    assert f"written to {out} ({cols} x {rows}," in done.stdout


WHOLE = "a single IMAGE read whole"  # how a refusal names one image read whole


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["--low", "20"], r"edges: error: give both --low and --high, or neither for automatic thresholds$"),
        (["--high", "60"], r"edges: error: give both --low and --high"),
        (["--sigma", "1", "--blur", "2"], r"edges: error: give --blur or --sigma, not both$"),
        (["--sigma", "0.2"], r"edges: error: --sigma must be from 0\.5 to 10, got 0\.2$"),
        (["--sigma", "nan"], r"edges: error: --sigma must be from 0\.5 to 10, got nan$"),
        (["--sigma", "x"], r"argument --sigma: not a number"),
        (["--stages", "p.png", "--sigma", "2"], r"--stages shows the single steps.*no --sigma"),
        (["--stages", "p.png", "--units", "absolute"], r"--stages shows the single steps.*no --units absolute$"),
        (["--units", "levels"], r"argument --units: invalid choice: 'levels'"),
        (["--overlay", "e.png"], r"-o and --overlay both name e\.png"),
        (["--overlay", "square.png"], r"--overlay square\.png is the input image itself"),
        (["--overlay", "o.png", "--out-dir", "out"], rf"--overlay works with {WHOLE}, not with --out-dir DIR$"),
    ],
)
def test_cli_refuses_contradictions_with_status_2(arguments, message, square_png, tmp_path, monkeypatch):
    src, _ = square_png
    monkeypatch.chdir(tmp_path)
    rest = [] if "--out-dir" in arguments else ["-o", "e.png"]
    done = run_cli(src.name, *rest, *arguments)
    assert done.returncode == 2, done.stderr
    assert re.search(message, usage_error(done.stderr)), done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["square.png"], "nothing written"


@pytest.mark.parametrize(
    "high, line",
    [
        ("255", "kalvexon edges: warning: --high 255 is the largest scaled gradient: only the pixels of the strongest"),
        (
            "300",
            "kalvexon edges: warning: --high 300 is above 255, the largest scaled gradient: nothing can be an edge",
        ),
    ],
)
@pytest.mark.parametrize("mode", ["native", "stages", "out-dir"])
def test_cli_warns_once_of_a_high_threshold_at_or_above_255(high, line, mode, square_png, tmp_path):
    src, _ = square_png
    where = {
        "native": ["-o", str(tmp_path / "e.png")],
        "stages": ["-o", str(tmp_path / "e.png"), "--stages", str(tmp_path / "p.png")],
        "out-dir": ["--out-dir", str(tmp_path / "out")],
    }[mode]
    done = run_cli(str(src), *where, "--low", "20", "--high", high)
    assert done.returncode == 0, done.stderr
    assert done.stderr.startswith(line)
    assert done.stderr.count("\n") == 1, done.stderr
    # A request refused is not warned about.
    refused = run_cli(str(src), *where, "--low", "20", "--high", high, "--overlay", str(src))
    assert refused.returncode == 2
    assert "warning" not in refused.stderr


def test_cli_takes_the_sigma_bounds_from_the_road(tmp_path):
    def request(sigma):
        # Without a border the road trims the Gaussian's margin, which says what sigma it took.
        return cli_parser.build_parser().parse_args(
            ["edges", str(tmp_path / "missing.png"), "--sigma", repr(sigma), "--border", "none"]
        )

    for sigma in (_native.MIN_SIGMA, _native.MAX_SIGMA):
        args = request(sigma)
        cli_parser.check_road(args)
        assert args.margin == 1 + math.ceil(3 * sigma)
    for sigma in (math.nextafter(_native.MIN_SIGMA, 0), math.nextafter(_native.MAX_SIGMA, math.inf)):
        # Refused as a usage error before the (missing) image is looked for.
        with pytest.raises(cli_errors.UsageError, match=rf"^--sigma must be from 0\.5 to 10, got {sigma:g}$"):
            cli_edges.run_edges(request(sigma))


def test_cli_out_dir_applies_the_options_per_image(tmp_path):
    """Each image gets its own automatic thresholds, in the library's default
    mode (thin, the input's size)."""
    folder = tmp_path / "in"
    folder.mkdir()
    images = {"square": square(), "disc": disc()}
    for name, pixels in images.items():
        (folder / f"{name}.png").write_bytes(image_files.png(pixels.tolist()))
    out = tmp_path / "out"
    done = run_cli(str(folder), "--out-dir", str(out), "--sigma", "1.2")
    assert done.returncode == 0, done.stderr
    assert kalvexon.thresholds(images["square"], sigma=1.2) != kalvexon.thresholds(images["disc"], sigma=1.2)
    got = ref.read_gray([out / f"{name}.png" for name in images], tmp_path / "ref")
    for (name, pixels), written in zip(images.items(), got, strict=True):
        want = kalvexon.edges(pixels, sigma=1.2)
        assert want.any() and want.shape == pixels.shape
        np.testing.assert_array_equal(written, want, err_msg=name)


# ------------------------------------------------------------------- the overlay

RED = [0, 0, 255]  # BGR


OVERLAYS = {
    "native": (["--low", "50", "--high", "150"], {"low": 50, "high": 150}),
    "steps' map": (["--low", "50", "--high", "150", "--no-thin", "--no-pad"], {"low": 50, "high": 150, "thin": False}),
    "stages": (
        ["--low", "50", "--high", "150", "--blur", "2", "--stages", "PANEL"],
        {"low": 50, "high": 150, "times": 2},
    ),
    "sigma": (["--sigma", "1.5"], {"sigma": 1.5}),
}


def photo_file(kind: str, directory: Path) -> tuple[Path, np.ndarray]:
    """The square as an 8-bit or 16-bit PNG or a float TIFF (0.1 to 0.9)."""
    if kind == "16-bit":
        pixels = square(dtype=np.uint16, top=65535)
        data = image_files.png16(pixels.tolist())
    elif kind == "float":
        pixels = (square().astype(np.float32) / 255 * 0.8 + 0.1).astype(np.float32)
        data = image_files.tiff(pixels, kind="float")
    else:
        pixels = square()
        data = image_files.png(pixels.tolist())
    path = directory / ("in.tif" if kind == "float" else "in.png")
    path.write_bytes(data)
    return path, pixels


def shown_grey(kind: str, pixels: np.ndarray) -> np.ndarray:
    """What the overlay shows of the photo the native road read: 16 bits
    scaled to 8, floats from their least to their largest."""
    if kind == "16-bit":
        return np.round(pixels.astype(float) * 255 / 65535)
    if kind == "float":
        v = pixels.astype(float)
        return np.round((v - v.min()) / (v.max() - v.min()) * 255)
    return pixels


@pytest.mark.parametrize(
    "kind, case",
    [(k, c) for k in ("8-bit", "16-bit", "float") for c in OVERLAYS if (k, c) != ("float", "stages")],
)
def test_overlay_draws_the_edges_in_red_on_the_photo_in_grey(kind, case, tmp_path):
    options, kwargs = OVERLAYS[case]
    src, pixels = photo_file(kind, tmp_path)
    out, overlay = tmp_path / "e.png", tmp_path / "o.png"
    options = [str(tmp_path / "p.png") if o == "PANEL" else o for o in options]
    done = run_cli(str(src), "-o", str(out), "--overlay", str(overlay), *options)
    assert done.returncode == 0, done.stderr
    assert f"overlay written to {overlay}" in done.stdout
    if case == "stages":  # read at 8 bits, shown as read
        read = shown = np.asarray(kalvexon.view(kalvexon.imread(str(src)))).astype(np.uint8)
    else:  # read at the file's depth
        read, shown = pixels, shown_grey(kind, pixels)
    edges = kalvexon.edges(read, **kwargs, pad=True) > 0
    assert edges.sum() > 60
    colour = ref.read_color(overlay, tmp_path / "ref")
    assert colour.shape == (*SHAPE, 3)
    np.testing.assert_array_equal(colour[edges], np.tile(RED, (edges.sum(), 1)))
    grey = colour[~edges]
    assert (grey[:, 0] == grey[:, 1]).all() and (grey[:, 1] == grey[:, 2]).all(), "grey elsewhere"
    np.testing.assert_array_equal(grey[:, 0], shown[~edges])


@pytest.mark.skipif(not kalvexon.display_available(), reason="needs an X display (make test provides one)")
def test_cli_show_takes_the_options(square_png, tmp_path):
    src, pixels = square_png
    out, overlay = tmp_path / "e.png", tmp_path / "o.png"
    options = ["--sigma", "1.5", "--no-thin", "--overlay", str(overlay), "--show", "--delay", "50"]
    done = run_cli(str(src), "-o", str(out), *options)
    assert done.returncode == 0, done.stderr
    want = kalvexon.edges(pixels, sigma=1.5, thin=False)
    np.testing.assert_array_equal(ref.read_gray([out], tmp_path / "ref")[0], want)
    colour = ref.read_color(overlay, tmp_path / "ref")
    np.testing.assert_array_equal(colour[want > 0], np.tile(RED, ((want > 0).sum(), 1)))
