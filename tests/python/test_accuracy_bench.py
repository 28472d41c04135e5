"""The subpixel accuracy benchmark's pieces (bench/accuracy.py): the exact
renderers against analytic areas and fine supersampling, the signed scoring
of known points, and one run through kalvexon.contours."""

import importlib
import math
import sys

import numpy as np
import pytest
from helpers import ROOT

import kalvexon

ACCURACY = ROOT / "bench" / "accuracy.py"


@pytest.fixture(scope="module")
def acc():
    sys.path.insert(0, str(ACCURACY.parent))
    try:
        yield importlib.import_module("accuracy")
    finally:
        sys.path.remove(str(ACCURACY.parent))
        sys.modules.pop("accuracy", None)


def supersampled(inside, height, width, n=64):
    """Each pixel's share of n x n sample points (cell midpoints) for which
    inside(x, y) holds: within 2 / n of the area per side crossing a pixel."""
    offsets = (np.arange(n) + 0.5) / n - 0.5
    ys = (np.arange(height)[:, None] + offsets[None, :]).reshape(-1)
    xs = (np.arange(width)[:, None] + offsets[None, :]).reshape(-1)
    hits = inside(xs[None, :], ys[:, None]).astype(np.float64)
    return hits.reshape(height, n, width, n).mean(axis=(1, 3))


def assert_unit_range(cov):
    assert cov.min() >= -1e-9 and cov.max() <= 1 + 1e-9


# --- renderers ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("r", "cx", "cy"),
    [(5.0, 30.0, 30.0), (5.0, 30.37, 29.81), (20.0, 44.5, 44.5), (100.0, 120.13, 121.77)],
)
def test_a_discs_coverage_sums_to_its_area(acc, r, cx, cy):
    size = int(2 * r) + 42
    cov = acc.disc_coverage(size, size, cx, cy, r)
    assert abs(cov.sum() - math.pi * r * r) < 1e-9
    assert_unit_range(cov)
    # Pixels wholly inside or outside are exactly 1 and 0.
    rows, cols = np.indices(cov.shape)
    rho = np.hypot(cols - cx, rows - cy)
    assert np.allclose(cov[rho < r - 0.75], 1.0, rtol=0, atol=1e-9)
    assert np.allclose(cov[rho > r + 0.75], 0.0, rtol=0, atol=1e-9)


def test_a_discs_pixels_match_supersampling(acc):
    cx, cy, r = 12.3, 11.6, 7.4
    cov = acc.disc_coverage(24, 24, cx, cy, r)
    fine = supersampled(lambda x, y: np.hypot(x - cx, y - cy) <= r, 24, 24, n=128)
    assert np.abs(cov - fine).max() < 2 / 128


@pytest.mark.parametrize(("outer", "inner"), [(20.0, 10.0), (50.0, 38.0)])
def test_a_rings_coverage_sums_to_its_area(acc, outer, inner):
    ring = acc.Ring(60.41, 59.62, outer, inner)
    cov = ring.coverage(121, 121)
    assert abs(cov.sum() - math.pi * (outer**2 - inner**2)) < 1e-9
    assert_unit_range(cov)
    assert cov[60, 60] == 0.0  # the hole


@pytest.mark.parametrize("degrees", [0.0, 90.0, 180.0, 1e-4, 17.0, 45.0, 63.4, 135.0, 250.0])
def test_a_half_plane_matches_supersampling(acc, degrees):
    angle = math.radians(degrees)
    offset = 11.3 * math.cos(angle) + 9.7 * math.sin(angle)  # through (11.3, 9.7)
    cov = acc.half_plane_coverage(22, 22, angle, offset)
    n = 64
    fine = supersampled(lambda x, y: x * math.cos(angle) + y * math.sin(angle) <= offset, 22, 22, n)
    assert np.abs(cov - fine).max() < 2 / n
    assert_unit_range(cov)
    assert 0 < cov.sum() < cov.size


@pytest.mark.parametrize("degrees", [0.0, 0.3, 7.0, 45.0, 100.0, 179.9, 300.0])
def test_the_half_plane_and_polygon_clipping_agree_exactly(acc, degrees):
    # Two independent exact methods: the closed form, and the half-plane cut
    # out of a box far larger than the picture and clipped pixel by pixel.
    angle = math.radians(degrees)
    nx, ny = math.cos(angle), math.sin(angle)
    offset = 10.5 * nx + 11.2 * ny  # along a column of pixel sides near the vertical
    box = [(-500.0, -500.0), (500.0, -500.0), (500.0, 500.0), (-500.0, 500.0)]
    cut = acc.ConvexPolygon.of(acc._clip(box, nx, ny, offset))
    closed_form = acc.half_plane_coverage(22, 22, angle, offset)
    assert np.abs(closed_form - cut.coverage(22, 22)).max() < 1e-9


@pytest.mark.parametrize("degrees", [0.0, 10.0, 33.0, 45.0, 80.0])
def test_a_square_matches_supersampling_and_its_area(acc, degrees):
    corners = acc.square_corners(15.3, 14.8, 11.0, math.radians(degrees))
    poly = acc.ConvexPolygon.of(corners)
    shapes = [acc.Polygon(poly)]
    if degrees == 0.0:
        shapes.append(acc.Polygon(poly, axis_aligned=True))
    n = 64
    planes = poly.half_planes()
    fine = supersampled(lambda x, y: np.all([a * x + b * y <= d for a, b, d in planes], axis=0), 32, 32, n)
    for shape in shapes:
        cov = shape.coverage(32, 32)
        assert abs(cov.sum() - 121.0) < 1e-9
        assert np.abs(cov - fine).max() < 4 / n
        assert_unit_range(cov)


def test_a_triangles_coverage_sums_to_its_area(acc):
    tri = acc.ConvexPolygon.of([(5.3, 4.1), (30.7, 9.9), (12.2, 27.6)])
    cov = tri.coverage(34, 34)
    assert abs(cov.sum() - tri.area()) < 1e-9
    assert_unit_range(cov)


def test_cases_depend_only_on_the_seed_and_the_sets_differ(acc):
    a = acc.make_case(2, "rotated square", 40, 3)
    b = acc.make_case(2, "rotated square", 40, 3)
    fit = acc.make_case(1, "rotated square", 40, 3)
    assert np.array_equal(a.image(2, 5.0), b.image(2, 5.0))
    assert a.shape == b.shape and a.shape != fit.shape
    assert not np.array_equal(a.image(2, 5.0), a.image(2, 2.0))
    for case in (a, acc.make_case(2, "disc", 100, 0), *acc.edge_cases(2, 4)):
        image = case.image(2, 0.0)
        assert image.dtype == np.uint8 and set(np.unique(image)) >= {80, 180}
    # The margin: nothing of a shape within MARGIN px of the border.
    for kind, size in (("disc", 100), ("ring", 50), ("rotated square", 40), ("triangle", 0)):
        cov = acc.make_case(2, kind, size, 5).coverage
        m = acc.MARGIN
        assert cov[:m].max() == cov[-m:].max() == cov[:, :m].max() == cov[:, -m:].max() == 0.0


# --- scoring --------------------------------------------------------------------


def circle_points(cx, cy, r, n=90):
    t = np.linspace(0, 2 * math.pi, n, endpoint=False)
    return np.stack([cx + r * np.cos(t), cy + r * np.sin(t)], axis=1)


@pytest.mark.parametrize(("moved", "rms", "mean"), [(0.0, 0.0, 0.0), (0.1, 0.1, 0.1), (-0.25, 0.25, -0.25)])
def test_points_on_a_circle_score_their_offset(acc, moved, rms, mean):
    disc = acc.Disc(40.3, 41.7, 30.0)
    t = acc.score(disc, circle_points(40.3, 41.7, 30.0 + moved))[""]
    assert t.rms == pytest.approx(rms, abs=1e-12)
    assert t.mean == pytest.approx(mean, abs=1e-12)
    assert t.false == 0 and t.points == 90
    assert t.coverage == pytest.approx(90 / (2 * math.pi * 30))


def test_far_points_are_false_and_kept_out_of_the_rms(acc):
    disc = acc.Disc(40.0, 40.0, 20.0)
    points = np.concatenate([circle_points(40, 40, 20.05, 40), [[40.0, 40.0], [40.0, 62.5]]])
    t = acc.score(disc, points)[""]
    assert (t.points, t.false) == (40, 2)
    assert t.mean == pytest.approx(0.05)


def test_a_rings_inner_circle_is_outward_toward_its_centre(acc):
    ring = acc.Ring(50.0, 50.0, 30.0, 20.0)
    points = np.concatenate([circle_points(50, 50, 30.1), circle_points(50, 50, 19.9, 60)])
    tallies = acc.score(ring, points)
    assert tallies["outer"].mean == pytest.approx(0.1)
    assert tallies["inner"].mean == pytest.approx(0.1)
    assert (tallies["outer"].points, tallies["inner"].points) == (90, 60)


def test_a_squares_corners_are_left_out_and_its_sides_scored(acc):
    square = acc.Polygon(acc.ConvexPolygon.of(acc.square_corners(30.0, 30.0, 20.0, math.radians(30))))
    corners = np.array(square.shape.corners)
    # Every corner, and the middle of each side moved 0.2 outward.
    centre = np.array([30.0, 30.0])
    mids = (corners + np.roll(corners, -1, axis=0)) / 2
    mids += 0.2 * (mids - centre) / np.linalg.norm(mids - centre, axis=1)[:, None]
    # And points 4 px from each corner along the sides, moved 0.5 inward.
    sides = np.roll(corners, -1, axis=0) - corners
    nears = corners + 4 * sides / 20 - 0.5 * (mids - centre) / np.linalg.norm(mids - centre, axis=1)[:, None]
    tallies = acc.score(square, np.concatenate([corners, mids, nears]))
    t = tallies[""]
    assert (t.points, t.false) == (8, 0)
    assert t.mean == pytest.approx((4 * 0.2 - 4 * 0.5) / 8)
    assert t.length == pytest.approx(80.0 - 24.0)
    bands = [tallies[acc.band_name(lo, hi)] for lo, hi in acc.CORNER_BANDS]
    assert [b.points for b in bands] == [4, 0, 4]
    assert bands[0].mean == pytest.approx(-0.5) and bands[2].mean == pytest.approx(0.2)


def test_a_straight_edge_scores_toward_the_background_inside_its_window(acc):
    edge = acc.HalfPlane(math.radians(30), 40.0, 100)
    c, s = math.cos(edge.angle), math.sin(edge.angle)
    foot = np.array([40.0 * c, 40.0 * s])
    along = np.array([-s, c])
    points = [foot + 0.3 * np.array([c, s]) + k * along for k in np.linspace(-60, 60, 241)]
    t = acc.score(edge, np.array(points))[""]
    assert t.mean == pytest.approx(0.3) and t.false == 0
    # Only the points inside the window count, as does only the line's length there.
    lo, hi = edge.window()
    assert 0 < t.points < 241
    inside = sum(bool(np.all((p >= lo) & (p <= hi))) for p in points)
    assert t.points == inside
    assert t.length == pytest.approx(t.points / 2, abs=1.0)  # points every half pixel


@pytest.mark.parametrize(
    ("degrees", "offset", "length"),
    [(0.0, 40.0, 59.0), (90.0, 79.0, 59.0), (270.0, -50.0, 59.0), (45.0, 49.5 * math.sqrt(2), 59.0 * math.sqrt(2))],
)
def test_a_straight_edges_length_is_measured_inside_the_window(acc, degrees, offset, length):
    assert acc.HalfPlane(math.radians(degrees), offset, 100).window_length() == pytest.approx(length)
    assert acc.HalfPlane(math.radians(degrees), offset + 60.0, 100).window_length() == 0.0


# --- through the detector -------------------------------------------------------


@pytest.mark.skipif(not hasattr(kalvexon, "contours"), reason="kalvexon.contours is not there yet")
def test_a_noise_free_disc_gives_one_closed_contour_on_its_circle(acc):
    case = acc.make_case(2, "disc", 30, 0)
    image = case.image(2, 0.0)
    contours = acc.contour_list(image)
    assert acc.contour_verdict(contours, 1) == "ok"
    t = acc.score(case.shape, np.asarray(contours[0]))[""]
    assert t.false == 0 and t.points > 150
    assert t.rms < 0.1


def test_the_pixel_map_is_scored_within_a_pixel(acc):
    # The yardstick's points are pixel centres: within about half a pixel.
    case = acc.make_case(2, "disc", 30, 0)
    t = acc.score(case.shape, acc.map_points(case.image(2, 0.0)))[""]
    assert t.false == 0 and t.points > 150
    assert 0.1 < t.rms < 0.7
