"""kalvexon.contours: the chains' shape (one closed contour per closed
outline, no spurs), the objects Python gets, the coordinates whatever the
blur, and the same inputs, options and errors as kalvexon.edges."""

from __future__ import annotations

import gc
import math

import numpy as np
import pytest

import kalvexon


def draw(inside, size: int = 120, noise: float = 0.0, seed: int = 0) -> np.ndarray:
    """80 outside and 180 inside `inside(x, y)` (x the column, y the row),
    each pixel the mean of 8 x 8 samples, with Gaussian noise, as uint8."""
    samples = (np.arange(8) + 0.5) / 8 - 0.5
    y, x = np.mgrid[0:size, 0:size].astype(np.float64)
    cover = np.zeros((size, size))
    for dy in samples:
        for dx in samples:
            cover += inside(x + dx, y + dy)
    image = 80 + 100 * cover / 64 + np.random.default_rng(seed).normal(0, noise, (size, size))
    return np.clip(np.round(image), 0, 255).astype(np.uint8)


def polygon(corners):
    """inside(x, y) of the convex polygon with these corners, clockwise on
    the screen (y down)."""

    def inside(x, y):
        keep = np.ones(np.shape(x), bool)
        for (x0, y0), (x1, y1) in zip(corners, corners[1:] + corners[:1], strict=True):
            keep &= (x1 - x0) * (y - y0) - (y1 - y0) * (x - x0) >= 0
        return keep

    return inside


def regular(n: int, radius: float, turn: float, cx: float = 60.3, cy: float = 59.6):
    return polygon(
        [
            (cx + radius * math.cos(turn + 2 * math.pi * k / n), cy + radius * math.sin(turn + 2 * math.pi * k / n))
            for k in range(n)
        ]
    )


def disc(x, y, cx=60.3, cy=59.6, r=35.0):
    return (x - cx) ** 2 + (y - cy) ** 2 < r * r


def ring(x, y):
    d2 = (x - 60.3) ** 2 + (y - 59.6) ** 2
    return (d2 < 40.0**2) & (d2 > 22.0**2)


SHAPES = {
    "disc": (disc, 1),
    "square": (polygon([(30.4, 30.2), (90.4, 30.2), (90.4, 90.2), (30.4, 90.2)]), 1),
    "turned square": (regular(4, 40.0, 0.3), 1),
    "triangle": (regular(3, 45.0, 0.7), 1),
    "turned triangle": (regular(3, 45.0, 2.1), 1),
    "ring": (ring, 2),
}


@pytest.mark.parametrize("noise", [0.0, 2.0, 5.0])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_each_closed_outline_is_one_closed_contour(shape, noise):
    inside, count = SHAPES[shape]
    found = kalvexon.contours(draw(inside, noise=noise, seed=3))
    assert [(c.closed, len(c) > 40) for c in found] == [(True, True)] * count


def test_contours_hold_points_and_values_through_the_buffer_protocol():
    image = draw(disc)
    (contour,) = kalvexon.contours(image)
    points = np.asarray(contour)
    assert points.dtype == np.float64 and points.shape == (len(contour), 2)
    assert not points.flags.writeable
    assert contour.closed is True
    for values in (contour.strength, contour.direction):
        assert isinstance(values, memoryview)
        assert values.format == "d" and values.readonly and values.shape == (len(contour),)
    radius = np.hypot(points[:, 0] - 60.3, points[:, 1] - 59.6)
    assert np.abs(radius - 35.0).max() < 0.1
    # From dark to bright: into the disc.
    direction = np.asarray(contour.direction)
    towards = (60.3 - points[:, 0]) * np.cos(direction) + (59.6 - points[:, 1]) * np.sin(direction)
    assert (towards > 0).all()
    assert repr(contour) == f"<Contour of {len(contour)} points, closed>"
    # The views outlive the list and every Contour.
    strength = np.asarray(contour.strength)
    del contour
    gc.collect()
    assert np.abs(np.hypot(points[:, 0] - 60.3, points[:, 1] - 59.6) - radius).max() == 0
    assert (strength > 0).all()


@pytest.mark.parametrize(
    "options",
    [{}, {"times": 3}, {"sigma": 2.5}, {"sigma": 0.7}],
    ids=["one pass", "three passes", "sigma 2.5", "sigma 0.7"],
)
def test_points_are_in_the_inputs_coordinates_whatever_the_blur(options):
    (contour,) = kalvexon.contours(draw(disc), **options)
    x, y = np.asarray(contour).T
    # The circle through the points, by least squares: x^2 + y^2 + d x + e y + f = 0.
    d, e, f = np.linalg.lstsq(np.stack([x, y, np.ones_like(x)], 1), -(x * x + y * y), rcond=None)[0]
    assert abs(-d / 2 - 60.3) < 0.01 and abs(-e / 2 - 59.6) < 0.01
    assert abs(math.sqrt(d * d / 4 + e * e / 4 - f) - 35.0) < 0.03


def test_strength_is_in_the_units_of_the_thresholds():
    image = draw(disc)
    relative = np.asarray(kalvexon.contours(image)[0].strength)
    # The strongest gradient scales to 255; the peak between pixels a little more.
    assert 250 <= relative.max() <= 262
    absolute = np.asarray(kalvexon.contours(image, units="absolute")[0].strength)
    # A step of 100 levels peaks at about 218 after one blur pass.
    assert 205 <= np.median(absolute) <= 230


def test_same_contours_for_every_thread_count_and_input_kind():
    image = draw(regular(5, 40.0, 0.2), noise=4.0, seed=9)

    def flat(found):
        return [(np.asarray(c).tobytes(), c.closed, bytes(c.strength), bytes(c.direction)) for c in found]

    want = flat(kalvexon.contours(image, threads=1))
    assert len(want) >= 1
    for threads in (2, 3, None):
        assert flat(kalvexon.contours(image, threads=threads)) == want
    assert flat(kalvexon.contours(image.astype(np.float32))) == want
    assert flat(kalvexon.contours(memoryview(image.copy()))) == want
    assert flat(kalvexon.contours(np.asfortranarray(image))) == want
    # Absolute units read every pixel type as the same levels.
    levels = flat(kalvexon.contours(image, units="absolute"))
    assert flat(kalvexon.contours(image.astype(np.uint16) * 257, units="absolute")) == levels
    assert flat(kalvexon.contours(image.astype(np.float32) / 255, units="absolute")) == levels


def test_given_thresholds_find_what_the_edge_map_holds():
    image = draw(disc, noise=3.0, seed=2)
    found = kalvexon.contours(image, 20, 60)
    edge_pixels = int((np.asarray(kalvexon.edges(image, 20, 60)) > 0).sum())
    # A point per edge pixel, but for the knobs: a pixel or two beside another chain.
    assert 0.99 * edge_pixels <= sum(len(c) for c in found) <= edge_pixels


def test_an_image_without_edges_gives_an_empty_list():
    assert kalvexon.contours(np.full((40, 50), 77, np.uint8)) == []
    assert kalvexon.contours(np.full((40, 50), 77, np.uint8), 10, 20) == []


GOOD = draw(disc, size=40)

# Each bad call, with its positional and keyword arguments: contours must
# refuse it with the error and message edges gives, in its own name.
BAD = {
    "not a buffer": (("image",), {}),
    "int64 pixels": ((np.zeros((9, 9), np.int64),), {}),
    "two channels": ((np.zeros((9, 9, 2), np.uint8),), {}),
    "4-D": ((np.zeros((9, 9, 3, 1), np.uint8),), {}),
    "empty": ((np.zeros((0, 9), np.uint8),), {}),
    "too small": ((np.zeros((4, 40), np.uint8),), {}),
    "one threshold": ((GOOD, 20), {}),
    "negative": ((GOOD, -1, 60), {}),
    "low above high": ((GOOD, 60, 20), {}),
    "NaN": ((GOOD, math.nan, 60), {}),
    "times 0": ((GOOD, 20, 60, 0), {}),
    "times and sigma": ((GOOD,), {"times": 2, "sigma": 1.5}),
    "sigma 11": ((GOOD,), {"sigma": 11.0}),
    "threads 0": ((GOOD,), {"threads": 0}),
    "threads 2.0": ((GOOD,), {"threads": 2.0}),
    "units": ((GOOD,), {"units": "metres"}),
}


@pytest.mark.parametrize("case", list(BAD), ids=list(BAD))
def test_bad_inputs_give_the_errors_of_edges(case):
    args, kwargs = BAD[case]
    with pytest.raises(Exception) as edges_error:
        kalvexon.edges(*args, **kwargs)
    with pytest.raises(type(edges_error.value)) as contours_error:
        kalvexon.contours(*args, **kwargs)
    assert str(contours_error.value) == str(edges_error.value).replace("edges", "contours")


def test_a_high_threshold_at_255_warns_as_edges_does():
    with pytest.warns(kalvexon.ThresholdWarning, match=r"^contours: high 255 is the largest"):
        kalvexon.contours(GOOD, 10, 255)
