"""Thresholds that mean the same on every image, and automatic thresholds
that follow the noise: kalvexon.noise, units="absolute" and the noise term
of kalvexon.thresholds, on pictures whose noise is known."""

from __future__ import annotations

import numpy as np
import pytest

import kalvexon
from kalvexon import _native

SIZE = 256


def scene(seed: int = 0) -> np.ndarray:
    """Discs of several greys on a tilted and vignetted ground, in 40..215,
    so that noise up to sigma 30 is hardly ever clipped."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:SIZE, 0:SIZE].astype(np.float64)
    a = 90 + 0.15 * x + 0.08 * y - 30 * ((x - 128) ** 2 + (y - 128) ** 2) / 128**2
    for _ in range(8):
        cy, cx = rng.integers(30, SIZE - 30, 2)
        r = rng.integers(8, 30)
        a[(y - cy) ** 2 + (x - cx) ** 2 < r * r] = rng.integers(60, 200)
    return a


def noisy(sigma: float, seed: int = 1, base: np.ndarray | None = None) -> np.ndarray:
    rng = np.random.default_rng(seed)
    a = scene() if base is None else base
    return np.clip(np.round(a + rng.normal(0.0, sigma, a.shape)), 0, 255).astype(np.uint8)


# ------------------------------------------------------------------- the noise estimate


@pytest.mark.parametrize("sigma", [2, 5, 12, 20, 30])
def test_the_noise_estimate_is_within_a_tenth_of_the_truth(sigma):
    """Shapes, a slope and a vignette do not count as noise."""
    assert kalvexon.noise(noisy(sigma)) == pytest.approx(sigma, rel=0.1)


def test_the_noise_estimate_is_in_the_pixels_units_and_the_same_on_any_threads():
    """Scaled pixels, scaled noise (to the histogram's bins, 1/128 wide)."""
    a = noisy(6)
    n = kalvexon.noise(a)
    assert kalvexon.noise(a.astype(np.uint16) * 257) == pytest.approx(257 * n, rel=1 / 128)
    assert kalvexon.noise(a / 255.0) == pytest.approx(n / 255, rel=1 / 128)
    assert kalvexon.noise(np.ascontiguousarray(a.T)) == pytest.approx(n, rel=0.05)
    assert {kalvexon.noise(a, threads=t) for t in (1, 2, 3)} == {n}


def test_a_large_picture_is_estimated_from_some_of_its_rows_the_same_on_any_threads():
    """Above about a million pixels every k-th row is read: the estimate
    stays true and does not depend on how the rows are split."""
    rng = np.random.default_rng(8)
    big = np.clip(np.round(np.tile(scene(), (6, 5)) + rng.normal(0, 7, (6 * SIZE, 5 * SIZE))), 0, 255)
    big = big.astype(np.uint8)
    estimates = {kalvexon.noise(big, threads=t) for t in (1, 2, 5)}
    assert len(estimates) == 1
    assert estimates.pop() == pytest.approx(7, rel=0.05)


def test_a_picture_without_noise_has_none():
    assert kalvexon.noise(scene().round().astype(np.uint8)) < 0.5
    assert kalvexon.noise(np.full((5, 5), 7, np.uint8)) == 0.0


@pytest.mark.parametrize(
    "image, message",
    [
        (np.zeros((2, 9), np.uint8), r"^noise: an image of at least 3 rows and 3 columns is needed$"),
        (np.zeros((0, 9), np.uint8), r"^noise: the image is empty"),
        (np.zeros((4, 4, 5), np.uint8), r"^noise: a colour image is rows x columns x 3 or 4 channels"),
        (np.zeros((2, 9, 3), np.uint8), r"^noise: an image of at least 3 rows and 3 columns is needed$"),
    ],
)
def test_the_noise_estimate_refuses_what_it_cannot_read(image, message):
    with pytest.raises(ValueError, match=message):
        kalvexon.noise(image)


# ------------------------------------------------------------------- automatic thresholds


@pytest.mark.parametrize("sigma", [2, 10, 30])
@pytest.mark.parametrize("blur", [{}, {"times": 3}, {"sigma": 2.0}], ids=["1 pass", "3 passes", "sigma 2"])
def test_noise_alone_makes_no_edges(sigma, blur):
    """A flat picture of noise: the quantile alone would call its strongest
    4 % edges; the noise term leaves the map empty or nearly so."""
    rng = np.random.default_rng(sigma)
    flat = np.clip(np.round(128 + rng.normal(0, sigma, (SIZE, SIZE))), 0, 255).astype(np.uint8)
    for thin in (False, True):
        found = np.count_nonzero(kalvexon.edges(flat, thin=thin, **blur))
        assert found <= 0.0005 * flat.size, (thin, found)
        low, high = kalvexon.thresholds(flat, quantile=0.96, share=1, noise_factor=0, **blur)
        assert np.count_nonzero(kalvexon.edges(flat, low, high, thin=thin, **blur)) > 0.01 * flat.size


@pytest.mark.parametrize("blur", [{}, {"times": 6}, {"sigma": 2.0}], ids=["1 pass", "6 passes", "sigma 2"])
def test_the_noise_term_is_the_noise_of_the_gradient_after_the_blur(blur):
    """On white noise, quantile 0 and noise_factor 1 give high = the
    standard deviation of one Sobel sum after the blur, in absolute units;
    here measured directly on the blurred noise (float pixels, so nothing
    is rounded away)."""
    rng = np.random.default_rng(3)
    white = rng.normal(0.0, 4.0 / 255, (400, 400)).astype(np.float32)
    _, high = kalvexon.thresholds(white, share=0, ratio=1, noise_factor=1, units="absolute", **blur)
    blurred = np.asarray(kalvexon.view(kalvexon.gaussian_blur(kalvexon.from_array(white * 255), blur.get("times", 1))))
    if "sigma" in blur:
        s = blur["sigma"]
        k = np.exp(-(np.arange(-6, 7) ** 2) / (2 * s * s))
        k /= k.sum()
        rows = sum(k[i] * white[i : white.shape[0] - 12 + i] for i in range(13)) * 255
        blurred = sum(k[j] * rows[:, j : rows.shape[1] - 12 + j] for j in range(13))
    gx = (
        (blurred[:-2, 2:] - blurred[:-2, :-2])
        + 2 * (blurred[1:-1, 2:] - blurred[1:-1, :-2])
        + (blurred[2:, 2:] - blurred[2:, :-2])
    )
    assert high == pytest.approx(float(gx.std()), rel=0.06)


def test_the_noise_raises_the_thresholds_where_the_quantile_would_not():
    """The same shapes under more noise: the quantile's threshold hardly
    moves, the automatic one follows the noise, and the map keeps to about
    the true outlines' share of pixels."""
    quiet, loud = noisy(2), noisy(24)
    # A high quantile, whose share of strong pixels the shapes' edges fill.
    q_quiet = kalvexon.thresholds(quiet, quantile=0.96, share=1, noise_factor=0, units="absolute")[1]
    q_loud = kalvexon.thresholds(loud, quantile=0.96, share=1, noise_factor=0, units="absolute")[1]
    a_loud = kalvexon.thresholds(loud, units="absolute")[1]
    assert a_loud > 1.5 * q_loud
    assert q_loud < 4 * q_quiet
    thin_quiet = np.count_nonzero(kalvexon.edges(quiet, thin=True))
    thin_loud = np.count_nonzero(kalvexon.edges(loud, thin=True))
    assert thin_loud < 1.5 * thin_quiet


@pytest.mark.parametrize("noise_factor", [-1.0, float("nan")])
def test_a_noise_factor_below_zero_is_refused(noise_factor):
    with pytest.raises(ValueError, match=r"^thresholds: noise_factor must be from 0 to 1e\+06, got "):
        kalvexon.thresholds(noisy(3), noise_factor=noise_factor)


# ------------------------------------------------------------------- units


def as_types(a: np.ndarray) -> dict[str, np.ndarray]:
    """One 8-bit picture in every pixel type, each at the same place in its
    range."""
    return {
        "uint8": a,
        "uint16": a.astype(np.uint16) * 257,
        "float32": a.astype(np.float32) / np.float32(255),
        "float64": a / 255.0,
        "float64 strided": (np.repeat(a, 2, axis=1) / 255.0)[:, ::2],
    }


@pytest.mark.parametrize(
    "options",
    [
        {"low": 40, "high": 100},
        {"low": 40, "high": 100, "thin": True, "sigma": 2.0},
        {"low": 10, "high": 30, "times": 6},
        {},
        {"thin": True, "times": 2},
    ],
    ids=["fixed", "fixed thin sigma", "fixed 6 passes", "automatic", "automatic thin"],
)
def test_absolute_units_give_one_map_for_one_picture_in_any_pixel_type(options):
    maps = {name: np.asarray(kalvexon.edges(a, units="absolute", **options)) for name, a in as_types(noisy(4)).items()}
    first = maps["uint8"]
    assert first.any()
    for name, m in maps.items():
        np.testing.assert_array_equal(m, first, err_msg=name)
    blur = {k: v for k, v in options.items() if k in ("times", "sigma")}
    chosen = {name: kalvexon.thresholds(a, units="absolute", **blur) for name, a in as_types(noisy(4)).items()}
    assert len(set(chosen.values())) == 1


def test_absolute_thresholds_do_not_follow_the_strongest_gradient():
    """One bright disc added to a picture: relative thresholds now miss the
    faint shapes, absolute ones find the same edges as before."""
    base = scene()
    plain = noisy(2, base=base)
    y, x = np.mgrid[0:SIZE, 0:SIZE]
    bright = plain.copy()
    bright[(y - 20) ** 2 + (x - 20) ** 2 < 100] = 255
    bright[(y - 20) ** 2 + (x - 20) ** 2 < 64] = 0
    away = (slice(60, None), slice(60, None))
    for units, same in (("absolute", True), ("relative", False)):
        before = np.asarray(kalvexon.edges(plain, 30, 80, units=units))[away]
        after = np.asarray(kalvexon.edges(bright, 30, 80, units=units))[away]
        assert np.array_equal(before, after) == same, units


def test_automatic_thresholds_in_either_units_are_those_thresholds_gives():
    a = noisy(8)
    for units in ("relative", "absolute"):
        low, high = kalvexon.thresholds(a, units=units)
        np.testing.assert_array_equal(
            np.asarray(kalvexon.edges(a, thin=True, units=units)),
            np.asarray(kalvexon.edges(a, low, high, thin=True, units=units)),
        )


def test_a_step_of_100_levels_after_one_pass_peaks_at_218():
    """What one absolute unit is: the Sobel magnitude of grey levels, here
    the strongest on a clean step (as the README says)."""
    for step in (np.zeros((40, 40), np.uint8), np.zeros((40, 40), np.float32)):
        step[:, 20:] = 100 if step.dtype == np.uint8 else 100 / 255
        low, high = kalvexon.thresholds(step, quantile=1.0, share=1.0, ratio=1.0, noise_factor=0, units="absolute")
        assert high == pytest.approx(218, abs=1)


@pytest.mark.parametrize("call", ["edges", "thresholds"])
def test_unknown_units_are_refused(call):
    with pytest.raises(ValueError, match=rf"^{call}: units must be 'relative' or 'absolute', got 'levels'$"):
        getattr(kalvexon, call)(noisy(3), units="levels")


def test_absolute_high_thresholds_are_not_warned_about():
    """255 is no limit of absolute thresholds."""
    import warnings

    step = np.zeros((40, 40), np.uint8)
    step[:, 20:] = 255  # peaks at 2.18 * 255 = 556
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert np.asarray(kalvexon.edges(step, 300, 500, units="absolute")).any()
    assert _native.AUTO_NOISE_FACTOR > 0
