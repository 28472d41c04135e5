"""The boundary benchmark's pieces (bench/quality.py): the picture generator,
the one-to-one scorer and the ODS / OIS figures, on small hand-made maps."""

import importlib
import subprocess
import sys

import numpy as np
import pytest
from helpers import ROOT

QUALITY = ROOT / "bench" / "quality.py"


def bench_module(name):
    """A module of bench/, imported from there; forgotten again after the
    tests that use it."""
    sys.path.insert(0, str(QUALITY.parent))
    try:
        yield importlib.import_module(name)
    finally:
        sys.path.remove(str(QUALITY.parent))
        sys.modules.pop(name, None)


@pytest.fixture(scope="module")
def qp():
    """The pictures and their true outlines."""
    yield from bench_module("quality_pictures")


@pytest.fixture(scope="module")
def qs():
    """The scorer and its figures."""
    yield from bench_module("quality_scoring")


@pytest.fixture(scope="module")
def qm():
    """The detectors as the benchmark runs them."""
    yield from bench_module("quality_methods")


def vertical_line(column, rows=slice(4, 28), shape=(32, 32)):
    m = np.zeros(shape, dtype=bool)
    m[rows, column] = True
    return m


def figures(qs, detected, truth, tolerance=2.0):
    return qs.prf(qs.score(detected, truth, tolerance))


# --- scoring ------------------------------------------------------------------


def test_a_perfect_map_scores_one(qp, qs):
    labels = np.zeros((32, 32), dtype=np.int32)
    labels[8:20, 5:25] = 1
    labels[12:30, 18:28] = 2
    truth = qp.outlines(labels)
    assert figures(qs, truth, truth) == (1.0, 1.0, 1.0)


@pytest.mark.parametrize(
    ("dx", "tolerance", "expected"),
    [
        (1, 2.0, 1.0),
        (2, 2.0, 1.0),
        (-2, 2.0, 1.0),
        (3, 2.0, 0.0),
        (-3, 2.0, 0.0),
        (2, 1.0, 0.0),
        (1, 1.0, 1.0),
        (3, 3.0, 1.0),
    ],
)
def test_a_shifted_line_scores_by_the_tolerance(qs, dx, tolerance, expected):
    p, r, f = figures(qs, vertical_line(12 + dx), vertical_line(12), tolerance)
    assert (p, r, f) == (expected, expected, expected)


@pytest.mark.parametrize(
    ("dy", "dx", "matched"),
    [
        (0, 0, 1),
        (1, 1, 1),
        (-1, 1, 1),
        (0, -2, 1),
        (2, 0, 1),
        (2, 1, 0),  # sqrt 5
        (-1, -2, 0),
        (2, 2, 0),  # sqrt 8
    ],
)
def test_the_tolerance_is_a_euclidean_distance(qs, dy, dx, matched):
    truth = np.zeros((9, 9), dtype=bool)
    truth[4, 4] = True
    found = np.zeros_like(truth)
    found[4 + dy, 4 + dx] = True
    assert qs.match(found, truth, 2.0) == matched


def test_an_empty_map_has_no_recall_and_no_precision(qs):
    truth = vertical_line(12)
    assert figures(qs, np.zeros_like(truth), truth) == (0.0, 0.0, 0.0)


@pytest.mark.parametrize(
    ("columns", "precision"),
    [
        ((12, 13), 0.5),  # one on the line, one beside it
        ((13, 14), 0.5),  # both beside it, within the tolerance
        ((11, 12, 13), 1 / 3),
    ],
)
def test_a_thick_detection_of_one_line_is_matched_once(qs, columns, precision):
    found = np.zeros((32, 32), dtype=bool)
    for c in columns:
        found |= vertical_line(c)
    p, r, _ = figures(qs, found, vertical_line(12))
    assert r == 1.0
    assert p == pytest.approx(precision)


def test_thinned_maps_score_a_thick_line_as_one(qs):
    """Under the usual protocol's thinning, a three-pixel-wide detection of a
    line scores as the line itself (as returned: precision 1/3); its branch
    pixels are still counted on the map as returned."""
    pytest.importorskip("skimage", reason="the thinning is scikit-image's (make quality installs it)")
    found = vertical_line(11) | vertical_line(12) | vertical_line(13)
    counts = qs.score(found, vertical_line(12), 2.0)
    p, r, _ = qs.prf(counts, "thinned")
    assert p == 1.0
    assert r == pytest.approx(1.0, abs=0.1)  # thinning may shorten the ends by a pixel
    assert qs.prf(counts)[0] == pytest.approx(1 / 3)
    assert counts[qs.BRANCHES] > 0
    assert qs.score(found, vertical_line(12), 2.0, thin_maps=False)[qs.THIN_DETECTED] == 0


@pytest.mark.parametrize("seeds", [0.001, 0.002, 0.05])
def test_the_thinning_is_scikit_images(qs, seeds):
    """The thinned protocol's thinning, on the on pixels only (or on the whole
    picture when many are on), gives what skimage.morphology.thin gives."""
    pytest.importorskip("skimage", reason="the thinning is scikit-image's (make quality installs it)")
    from skimage.morphology import thin

    on = np.random.default_rng(7).random((100, 120)) < seeds
    on = np.logical_or.reduce([np.roll(on, (dy, dx), (0, 1)) for dy in (-1, 0, 1) for dx in (-1, 0, 2)])
    on[0, :] = on[:, -1] = True  # lines along the picture's border
    np.testing.assert_array_equal(qs.skimage_thin()(on), thin(on))


def _pixels(*columns, rows=slice(4, 28)):
    m = np.zeros((32, 40), dtype=bool)
    for c in columns:
        m[rows, c] = True
    return m


@pytest.mark.parametrize(
    ("found", "lenient", "returned"),
    [
        # Three pixels thick: every pixel is near the line, but one to one
        # only a third of them pair.
        (_pixels(11, 12, 13), (1.0, 1.0), (1 / 3, 1.0)),
        # Two lines within the tolerance on either side: all near, half paired.
        (_pixels(10, 14), (1.0, 1.0), (0.5, 1.0)),
        (_pixels(14), (1.0, 1.0), (1.0, 1.0)),
        (_pixels(15), (0.0, 0.0), (0.0, 0.0)),
        # The upper half (rows 4..15): true rows 4..17 have a detected pixel
        # within 2 px.
        (_pixels(12, rows=slice(4, 16)), (1.0, 14 / 24), (1.0, 12 / 24)),
        # The line and a stray line far from it.
        (_pixels(12, 30), (0.5, 1.0), (0.5, 1.0)),
        # One pixel beyond the line's upper end (row 4): 2 px away it is
        # near, sqrt(5) px away it is not.
        (_pixels(12, rows=slice(2, 3)), (1.0, 1 / 24), (1.0, 1 / 24)),
        (_pixels(13, rows=slice(2, 3)), (0.0, 0.0), (0.0, 0.0)),
    ],
    ids=["thick", "doubled", "shifted-2", "shifted-3", "half", "stray", "end-2", "end-sqrt5"],
)
def test_the_lenient_protocol_counts_distance_only(qs, found, lenient, returned):
    counts = qs.score(found, _pixels(12), 2.0)
    assert qs.prf(counts, "lenient")[:2] == pytest.approx(lenient)
    assert qs.prf(counts, "returned")[:2] == pytest.approx(returned)


def test_one_detected_pixel_between_two_lines_matches_one_of_them(qs):
    truth = vertical_line(10) | vertical_line(14)
    p, r, _ = figures(qs, vertical_line(12), truth)
    assert (p, r) == (1.0, 0.5)


def test_nearest_pairs_are_matched_first(qs):
    # True pixels at columns 10 and 12, detected at 11 and 12. Pairing 10-11
    # and 12-12 matches both; taking 12-11 first (also within the tolerance)
    # would leave 10 with nothing at 12 and the detection at 12 unmatched.
    truth = np.zeros((5, 20), dtype=bool)
    truth[2, [10, 12]] = True
    found = np.zeros_like(truth)
    found[2, [11, 12]] = True
    assert qs.match(found, truth, 1.0) == 2


def test_the_border_is_left_out(qs):
    truth = vertical_line(2) | vertical_line(16)
    found = vertical_line(16)
    counts = qs.score(found, truth, 2.0, border=4)
    assert qs.prf(counts) == (1.0, 1.0, 1.0)
    assert qs.prf(qs.score(found, truth, 2.0)) == (1.0, 0.5, pytest.approx(2 / 3))


@pytest.mark.parametrize(
    ("pixels", "expected"),
    [
        ([(5, c) for c in range(2, 12)], 0),  # a straight line
        ([(5 + k, 2 + k) for k in range(8)], 0),  # a diagonal
        ([(5, c) for c in range(2, 12)] + [(6 + k, 7) for k in range(4)], 4),  # a T: where the stem meets the bar
        ([(r, c) for r in (5, 6) for c in range(2, 12)], 20),  # two pixels thick: every pixel
    ],
)
def test_branch_pixels(qs, pixels, expected):
    m = np.zeros((16, 16), dtype=bool)
    for p in pixels:
        m[p] = True
    assert qs.branches(m) == expected


def test_a_cropped_map_is_laid_at_its_margin(qm):
    laid = qm.place(np.full((6, 4), 255, dtype=np.uint8), (10, 10))
    expected = np.zeros((10, 10), dtype=bool)
    expected[2:8, 3:7] = True
    np.testing.assert_array_equal(laid, expected)


# --- ODS and OIS -------------------------------------------------------------


def test_ods_and_ois_on_two_pictures(qs):
    # Rows: [matched, detected, true, branches]; F of a row is 2m / (d + t).
    counts = np.array(
        [
            [[8, 10, 10, 0], [2, 10, 10, 0]],  # setting 0: F 0.8 and 0.2; summed 20/40
            [[5, 5, 10, 0], [6, 8, 10, 0]],  # setting 1: F 10/15 and 12/18; summed 22/33
        ]
    )
    best, total, (p, r, f) = qs.ods(counts)
    assert best == 1
    assert total.tolist() == [11, 13, 20, 0]
    assert (p, r, f) == pytest.approx((11 / 13, 11 / 20, 2 / 3))
    # Each picture's best: setting 0 for the first, setting 1 for the second.
    total, (p, r, f) = qs.ois(counts)
    assert total.tolist() == [14, 18, 20, 0]
    assert (p, r, f) == pytest.approx((14 / 18, 14 / 20, 28 / 38))


# --- the pictures ------------------------------------------------------------


def test_label_changes_follow_the_right_and_lower_neighbour(qp):
    labels = np.zeros((6, 6), dtype=np.int32)
    labels[2:4, 2:5] = 7
    expected = np.zeros((6, 6), dtype=bool)
    expected[1, 2:5] = True  # above the block: the lower neighbour differs
    expected[3, 2:5] = True  # its last row: the lower neighbour differs
    expected[2:4, 1] = True  # left of the block
    expected[2:4, 4] = True  # its last column
    np.testing.assert_array_equal(qp.label_changes(labels), expected)


def diagonal_labels(down_right):
    y, x = np.mgrid[0:16, 0:16]
    return ((x - y > 2) if down_right else (x + y > 12)).astype(np.int32)


@pytest.mark.parametrize("down_right", [True, False])
def test_a_diagonal_outline_has_one_pixel_per_row(qp, down_right):
    labels = diagonal_labels(down_right)
    edge = qp.outlines(labels)
    crossed = qp.label_changes(labels).any(axis=1)
    assert crossed.sum() >= 12
    assert edge.sum(axis=1)[crossed].tolist() == [1] * int(crossed.sum())


def components(m):
    """8-connected components of a small boolean map (a plain flood fill)."""
    seen = np.zeros_like(m)
    count = 0
    for start in zip(*np.nonzero(m), strict=True):
        if seen[start]:
            continue
        count += 1
        stack = [start]
        seen[start] = True
        while stack:
            y, x = stack.pop()
            for dy in (-1, 0, 1):
                for dx in (-1, 0, 1):
                    n = (y + dy, x + dx)
                    if 0 <= n[0] < m.shape[0] and 0 <= n[1] < m.shape[1] and m[n] and not seen[n]:
                        seen[n] = True
                        stack.append(n)
    return count


@pytest.mark.parametrize(
    ("pixels", "kept"),
    [
        ([(5, c) for c in range(2, 12)], 10),  # a line stays whole, ends included
        ([(r, c) for r in (5, 6) for c in range(2, 12)], 9),  # a band two pixels wide: a line a pixel shorter
        ([(4, 4)], 1),  # a lone pixel stays
    ],
)
def test_thinning_keeps_lines_and_their_ends(qp, pixels, kept):
    m = np.zeros((12, 14), dtype=bool)
    for p in pixels:
        m[p] = True
    thin = qp.thin_lines(m)
    assert thin.sum() == kept
    assert thin.sum(axis=0).max() == 1
    assert components(thin) == components(m)
    assert (thin & ~m).sum() == 0


@pytest.mark.parametrize("index", [0, 1, 2, 5])
def test_a_picture_depends_only_on_the_seed_and_its_index(qp, index):
    image, labels, blur, noise = qp.make_picture(11, index, size=64)
    again = qp.make_picture(11, index, size=64)
    np.testing.assert_array_equal(image, again[0])
    np.testing.assert_array_equal(labels, again[1])
    assert (blur, noise) == again[2:]
    assert image.dtype == np.uint8 and image.shape == (64, 64)
    assert qp.BLUR_RANGE[0] <= blur <= qp.BLUR_RANGE[1]
    assert noise == qp.NOISE_LEVELS[index % len(qp.NOISE_LEVELS)]
    other = qp.make_picture(12, index, size=64)
    assert not np.array_equal(image, other[0])


@pytest.mark.parametrize("index", range(4))
def test_outlines_are_thinned_label_changes(qp, index):
    _, labels, _, _ = qp.make_picture(3, index, size=96)
    assert len(np.unique(labels)) > 1
    edge = qp.outlines(labels)
    # Every outline pixel has another label on its right or below...
    changes = np.zeros_like(edge)
    changes[:, :-1] |= labels[:, :-1] != labels[:, 1:]
    changes[:-1, :] |= labels[:-1, :] != labels[1:, :]
    assert not np.any(edge & ~changes)
    # ...every such pixel is at most two steps from an outline pixel (thinning
    # takes the tips of slivers two pixels wide back by a pixel or two)...
    near = np.pad(edge, 2)
    steps = range(-2, 3)
    near = np.logical_or.reduce([near[2 + dy : 98 + dy, 2 + dx : 98 + dx] for dy in steps for dx in steps])
    assert not np.any(changes & ~near)
    # ...the outlines connect as the changes do, and are as thin as they get.
    assert components(edge) == components(changes)
    np.testing.assert_array_equal(qp.thin_lines(edge), edge)
    assert edge.sum() < changes.sum()


def test_the_cached_set_is_the_generated_one(qp, tmp_path):
    made = qp.picture_set(3, size=64, seed=5, cache=str(tmp_path))
    cached = qp.picture_set(3, size=64, seed=5, cache=str(tmp_path))
    assert len(list(tmp_path.iterdir())) == 1
    for k in range(3):
        image, labels, blur, noise = qp.make_picture(5, k, size=64)
        for s in (made, cached):
            np.testing.assert_array_equal(s.images[k], image)
            np.testing.assert_array_equal(s.truth[k], qp.outlines(labels))
            assert (s.blur[k], s.noise[k]) == (blur, noise)
    np.testing.assert_array_equal(np.load(cached.path), made.images)  # what the OpenCV worker reads


def test_the_fit_and_report_pictures_never_overlap(qp, tmp_path):
    assert qp.FIT_SEED != qp.REPORT_SEED
    fit = qp.picture_set(6, size=48, seed=qp.FIT_SEED, cache=str(tmp_path))
    report = qp.picture_set(6, size=48, cache=str(tmp_path))  # the report set is the default
    assert report.path != fit.path
    np.testing.assert_array_equal(report.images[0], qp.make_picture(qp.REPORT_SEED, 0, size=48)[0])
    seen = {image.tobytes() for image in fit.images}
    assert not any(image.tobytes() in seen for image in report.images)


def test_the_module_imports_without_the_optional_libraries(tmp_path):
    blocker = (
        "import sys\n"
        "for name in ('cv2', 'skimage', 'matplotlib', 'kalvexon', '_kalvexon'):\n"
        "    sys.modules[name] = None\n"
        f"sys.path.insert(0, {str(QUALITY.parent)!r})\n"
        "import quality, quality_colour\n"
        "from quality_pictures import make_picture, outlines\n"
        "from quality_scoring import prf, score\n"
        "t = outlines(make_picture(1, 0, size=48)[1])\n"
        "print(prf(score(t, t)))\n"
    )
    done = subprocess.run([sys.executable, "-c", blocker], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "(1.0, 1.0, 1.0)"


# --- the detectors, as the benchmark runs them ----------------------------------


@pytest.fixture
def step_pictures(qp, tmp_path):
    """A flat picture and one with a vertical step, 64 x 64, saved where the
    OpenCV worker reads them."""
    labels = np.zeros((64, 64), dtype=np.int32)
    labels[:, 40:] = 1
    step = np.where(labels == 1, 170, 60).astype(np.uint8)
    images = np.stack([np.full((64, 64), 100, dtype=np.uint8), step])
    truth = np.stack([np.zeros((64, 64), dtype=bool), qp.outlines(labels)])
    path = tmp_path / "images.npy"
    np.save(path, images)
    return qp.PictureSet(images, truth, np.ones(2), np.zeros(2), str(path))


def run_one(qm, method, pictures, params):
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(2) as pool:
        ((counts, seconds),) = list(method.run(pictures, [qm.Setting(params, "", "")], pool))
    return counts, seconds


@pytest.mark.parametrize(
    ("make", "params"),
    [
        (lambda qm: qm.KalvexonFixed("road", "times", False), {"times": 3, "high": 40.0, "low": 16.0}),
        (lambda qm: qm.OpenCV(), {"sigma": 1.4, "l2": True, "high": 60.0, "low": 24.0}),
    ],
    ids=["kalvexon", "opencv"],
)
def test_a_detector_finds_the_step_where_it_is(qs, qm, step_pictures, make, params):
    method = make(qm)
    why = method.missing()
    if why:
        pytest.skip(why)
    counts, seconds = run_one(qm, method, step_pictures, params)
    assert not counts[0].any()  # nothing on the flat picture
    # The step's outline is column 39, rows 0..63, every pixel scored; a map
    # laid at the wrong offset would miss it, and one without a border would
    # miss its ends.
    assert counts[1][qs.TRUE] == 64
    assert qs.prf(counts[1])[1] == 1.0
    assert seconds >= 0


# --- the colour set (bench/quality_colour.py) -------------------------------------


@pytest.fixture(scope="module")
def qc():
    yield from bench_module("quality_colour")


def steps_across(image):
    """For each pixel and its right neighbour: (luma difference, largest
    channel difference)."""
    a = np.asarray(image, dtype=np.float64)
    luma = np.abs(np.diff(a @ np.array([0.299, 0.587, 0.114]), axis=1))
    return luma, np.abs(np.diff(a, axis=1)).max(axis=-1)


# Pictures 0 and 1: few large shapes; 4 and 5: a few hundred small ones.
@pytest.mark.parametrize("pair", [0, 2])
def test_a_colour_pair_shares_its_outlines_and_only_the_isoluminant_one_hides_them_from_luma(qc, pair):
    iso, iso_labels, _, _ = qc.make_colour_picture(9, 2 * pair, size=128, clean=True)
    ordinary, labels, _, _ = qc.make_colour_picture(9, 2 * pair + 1, size=128, clean=True)
    assert (qc.kind_of(2 * pair), qc.kind_of(2 * pair + 1)) == ("isoluminant", "ordinary")
    np.testing.assert_array_equal(iso_labels, labels)
    change = labels[:, :-1] != labels[:, 1:]
    assert change.sum() > 50
    luma, colour = steps_across(iso)
    # Rounding three channels moves luma by 0.5 at most; the lit background's
    # slope adds a little.
    assert luma[change].max() <= 1.5
    assert np.percentile(colour[change], 1) >= 10
    luma, colour = steps_across(ordinary)
    assert np.percentile(luma[change], 5) >= 3
    # Within a shape or the background only the lighting changes.
    for image in (iso, ordinary):
        assert steps_across(image)[1][~change].max() <= 2


def test_the_colour_truth_is_the_outline_of_the_labels_on_the_noisy_picture(qp, qc, tmp_path):
    pictures = qc.colour_set(4, size=96, seed=9, cache=str(tmp_path))
    assert pictures.images.shape == (4, 96, 96, 3) and pictures.images.dtype == np.uint8
    for k in range(4):
        image, labels, blur, noise = qc.make_colour_picture(9, k, size=96)
        np.testing.assert_array_equal(pictures.images[k], image)
        np.testing.assert_array_equal(pictures.truth[k], qp.outlines(labels))
        assert noise == qc.COLOUR_NOISE[(k // 2) % len(qc.COLOUR_NOISE)]
        # The clean picture has the noisy one's scene.
        np.testing.assert_array_equal(qc.make_colour_picture(9, k, size=96, clean=True)[1], labels)


def test_colour_noise_is_drawn_for_each_channel_on_its_own(qc):
    quiet = qc.make_colour_picture(4, 6, size=128, noise=0.0)[0].astype(np.float64)
    noisy = qc.make_colour_picture(4, 6, size=128, noise=12.0)[0].astype(np.float64)
    residual = (noisy - quiet).reshape(-1, 3)
    assert np.allclose(residual.std(axis=0), 12.0, rtol=0.05)
    correlation = np.corrcoef(residual.T)
    assert np.abs(correlation[np.triu_indices(3, 1)]).max() < 0.05


@pytest.fixture
def isoluminant_step(qp, tmp_path):
    """A flat colour picture and an isoluminant vertical step (green beside
    red of the same luma), 64 x 64 x 3, saved where the OpenCV worker reads
    them."""
    labels = np.zeros((64, 64), dtype=np.int32)
    labels[:, 40:] = 1
    green, red = np.array([90.0, 150.0, 100.0]), np.array([167.0, 111.0, 99.0])
    assert abs((red - green) @ np.array([0.299, 0.587, 0.114])) < 0.1
    step = np.where(labels[..., None] == 1, red, green).astype(np.uint8)
    images = np.stack([np.broadcast_to(green, step.shape).astype(np.uint8), step])
    truth = np.stack([np.zeros((64, 64), dtype=bool), qp.outlines(labels)])
    path = tmp_path / "colour.npy"
    np.save(path, images)
    return qp.PictureSet(images, truth, np.ones(2), np.zeros(2), str(path))


@pytest.mark.parametrize(
    ("make", "params", "found"),
    [
        (lambda qc: qc.ColourFixed("grey"), {"times": 1, "high": 20.0, "low": 8.0, "units": "absolute"}, False),
        (lambda qc: qc.ColourFixed("strongest"), {"times": 1, "high": 20.0, "low": 8.0, "units": "absolute"}, True),
        (lambda qc: qc.ColourFixed("tensor"), {"times": 1, "high": 20.0, "low": 8.0, "units": "absolute"}, True),
        (lambda qc: qc.OpenCVColour(), {"sigma": 1.4, "l2": True, "high": 60.0, "low": 24.0}, True),
    ],
    ids=["grey", "strongest", "tensor", "opencv"],
)
def test_colour_detectors_see_an_isoluminant_step_and_grey_does_not(qs, qm, qc, isoluminant_step, make, params, found):
    method = make(qc)
    why = method.missing()
    if why:
        pytest.skip(why)
    if hasattr(method, "colour"):
        params = dict(params, colour=method.colour)
    counts, _ = run_one(qm, method, isoluminant_step, params)
    assert not counts[0].any()
    if found:
        assert counts[1][qs.TRUE] == 64
        assert qs.prf(counts[1])[2] == 1.0
    else:
        assert counts[1][qs.DETECTED] == 0


# --- strong marks ------------------------------------------------------------


@pytest.fixture(scope="module")
def plain_picture(qp):
    return qp.make_picture(qp.REPORT_SEED, 1, size=96)[0]


@pytest.mark.parametrize("kind", ["caption", "frame", "seam", "saturated"])
def test_a_mark_changes_its_picture_only_under_its_mask(qp, plain_picture, kind):
    marked, mask, offset = qp.marked_picture(plain_picture, kind, 1)
    changed = marked != plain_picture
    assert changed.any()
    outside = ~mask
    # Outside the mask the picture is the plain one, moved by the offset alone.
    assert np.array_equal(marked[outside].astype(np.int32), plain_picture[outside] + offset[outside].astype(np.int32))
    moved = set(np.unique(offset).tolist())
    if kind == "seam":
        assert moved in ({0, qp.SEAM_OFFSET}, {0, -qp.SEAM_OFFSET})
    else:
        assert moved == {0}
        assert not changed[outside].any()


@pytest.mark.parametrize("kind", ["caption", "frame", "seam", "saturated"])
def test_a_marks_mask_covers_its_pixels_with_the_margin(qp, plain_picture, kind):
    marked, mask, offset = qp.marked_picture(plain_picture, kind, 1)
    # The pixels the mark set itself (all but the seam's moved half).
    own = (marked != plain_picture) & (offset == 0)
    assert own.any()
    reach = qp.TOLERANCE + qp.MARK_MARGIN
    if kind == "seam":
        # The seam and the clipped pixels are where the change differs from
        # a neighbour's (a step is marked on the pixel before it, which may
        # lie one pixel outside the mark): masked with the reach, and
        # nothing much farther.
        diff = marked.astype(np.int32) - plain_picture
        steps = qp.label_changes(diff)
        assert steps.any()
        assert not (qp.grow(steps, reach - 1) & ~mask).any()
        assert not (mask & ~qp.grow(steps, reach + 2)).any()
    else:
        assert np.array_equal(mask, qp.grow(own, reach))


def test_a_mark_depends_only_on_its_picture_index_and_kind(qp, plain_picture):
    a = qp.marked_picture(plain_picture, "caption", 3)
    b = qp.marked_picture(plain_picture, "caption", 3)
    c = qp.marked_picture(plain_picture, "caption", 4)
    assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
    assert not np.array_equal(a[1], c[1])


def line_map(rows, cols, size=12):
    on = np.zeros((size, size), dtype=bool)
    on[rows, cols] = True
    return on


@pytest.mark.parametrize(
    ("found", "mask", "expected"),
    [
        # A true vertical line at column 2, rows 0-11; the mask and the map vary.
        ("same", "none", (12, 12, 12)),
        ("same", "rows 0-5", (6, 6, 6)),  # half the line masked: half of each side counts
        ("none", "rows 0-5", (0, 0, 6)),
        ("extra under mask", "rows 0-5", (6, 6, 6)),  # the mark's own edges are not scored
        ("extra outside", "rows 0-5", (6, 12, 6)),
        ("same", "all", (0, 0, 0)),
        # A detected pixel outside next to a true one under the mask is not matched to it.
        ("next column", "column 2", (0, 12, 0)),
    ],
)
def test_scoring_outside_a_mask_ignores_its_pixels(qs, found, mask, expected):
    truth = line_map(slice(None), 2)
    maps = {
        "same": truth,
        "none": np.zeros_like(truth),
        "extra under mask": truth | line_map(slice(0, 6), slice(6, 12)),
        "extra outside": truth | line_map(slice(6, 12), 8),
        "next column": line_map(slice(None), 3),
    }
    masks = {
        "none": np.zeros_like(truth),
        "rows 0-5": line_map(slice(0, 6), slice(None)),
        "all": np.ones_like(truth),
        "column 2": line_map(slice(None), 2),
    }
    counts = qs.score_outside(maps[found], truth, masks[mask], thin_maps=False)
    assert (counts[qs.MATCHED], counts[qs.DETECTED], counts[qs.TRUE]) == expected
