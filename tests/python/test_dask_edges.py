"""kalvexon.dask.edges against kalvexon.edges of the whole image in memory:
bit for bit, for the modes and for chunks of many shapes, smaller than the
road's margin too; hysteresis along chains that cross many chunks."""

from __future__ import annotations

import numpy as np
import pytest

import kalvexon

da = pytest.importorskip("dask.array")
kd = pytest.importorskip("kalvexon.dask")


@pytest.fixture(scope="module")
def picture() -> np.ndarray:
    """A disc and faint slanted lines on noise: chains that cross many chunks."""
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:150, 0:170]
    img = 60 + rng.normal(0, 6, (150, 170))
    img[(y - 70) ** 2 + (x - 90) ** 2 < 50**2] += 90
    img[(x + 2 * y) % 41 == 0] += 25
    return np.clip(img, 0, 255).astype(np.uint8)


def same(image: np.ndarray, chunks: object, **options: object) -> None:
    expected = np.asarray(kalvexon.edges(image, **options))
    got = kd.edges(da.from_array(image, chunks=chunks), **options).compute(scheduler="threads")
    assert got.shape == expected.shape and got.dtype == np.uint8
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize(
    "options",
    [{}, {"thin": False, "pad": False, "low": 20, "high": 60}, {"sigma": 2.0}, {"times": 6}, {"units": "absolute"},
     {"thin": True, "pad": False}],
    ids=["default", "steps", "sigma", "six passes", "absolute", "unpadded"],
)  # fmt: skip
@pytest.mark.parametrize("chunks", [(150, 170), (40, 33), (64, 170), (150, 25), (9, 7)])
def test_the_same_map_as_in_memory(picture, options, chunks):
    same(picture, chunks, **options)


@pytest.mark.parametrize("border", ["reflect", "nearest", "constant", "none"])
@pytest.mark.parametrize(
    "options", [{}, {"sigma": 2.0, "thin": False}, {"times": 6, "units": "absolute"}, {"low": 0, "high": 40}],
    ids=["default", "sigma", "six passes", "low 0"],
)  # fmt: skip
@pytest.mark.parametrize("chunks", [(150, 170), (40, 33), (9, 7)])
def test_every_border_is_extended_at_the_frame_alone(picture, border, options, chunks):
    """The frame's edges, the scale and the thresholds of the frame alone,
    and no edge beyond it, whatever chunks cut the image."""
    same(cornered(picture), chunks, border=border, **options)


@pytest.mark.parametrize("chunks", [(40, 40), (13, 9)])
def test_the_scale_is_the_frames_alone(chunks):
    """A bright corner pixel: under nearest the quadrant beyond it has a
    side in the ring steeper than anything in the frame, which must not
    set the scale or the thresholds."""
    image = np.full((40, 40), 10, np.uint8)
    image[0, 0] = 250
    expected, used = kalvexon.edges(image, border="nearest", return_thresholds=True)
    lazy, scale = kd.edges_and_scale(da.from_array(image, chunks=chunks), border="nearest")
    got, (_, low, high) = lazy.compute(scheduler="threads"), scale.compute(scheduler="threads")
    assert (low, high) == pytest.approx(used, rel=1e-6)
    np.testing.assert_array_equal(got, expected)


def cornered(picture: np.ndarray) -> np.ndarray:
    """The picture with a block on its corner: edges along two sides of the frame."""
    out = picture.copy()
    out[:40, :30] = 250
    return out


def test_the_borders_differ_at_the_frame(picture):
    image = cornered(picture)
    maps = {b: np.asarray(kalvexon.edges(image, border=b)) for b in ("reflect", "nearest", "constant", "none")}
    assert not maps["none"][:3].any() and maps["reflect"][:3].any()
    assert len({m.tobytes() for m in maps.values()}) == 4


@pytest.mark.parametrize("dtype", [np.uint16, np.float32, np.float64])
def test_other_pixel_types(picture, dtype):
    scaled = picture.astype(dtype) * (257 if dtype == np.uint16 else 1 / 255)
    scaled[5, 7] = np.nan if dtype != np.uint16 else scaled[5, 7]
    same(scaled.astype(dtype), (37, 51))


def spiral(size: int, gap: bool = False) -> np.ndarray:
    """A faint band wound in a spiral, whose contrast rises only over its
    last turn's end: its outline is weak everywhere but there, and is an
    edge only where hysteresis follows it from there, through every chunk
    it crosses. With ``gap``, a cut just inside the strong end stops it."""
    img = np.full((size, size), 100.0)
    c = size / 2
    turns = np.linspace(0, 8 * np.pi, 20000)
    end = turns[-1]
    for t in turns:
        r = 6 + (c - 14) * t / (8 * np.pi)
        y, x = int(c + r * np.sin(t)), int(c + r * np.cos(t))
        rise = min(1.0, t - end + 1.0) if t > end - 1.0 else 0.0
        if gap and end - 1.3 < t < end - 1.1:
            continue
        img[y - 1 : y + 2, x - 1 : x + 2] = 120 + 130 * rise
    return img.astype(np.float32)


def test_a_faint_spiral_seeded_once_crosses_dozens_of_chunks():
    chunks = (23, 29)
    img = spiral(200)
    expected = np.asarray(kalvexon.edges(img, 8, 60))
    touched = {(y // chunks[0], x // chunks[1]) for y, x in np.argwhere(expected)}
    assert len(touched) > 36
    same(img, chunks, low=8, high=60)
    # Cut off from its strong end, the spiral is no edge: only the end is.
    cut = spiral(200, gap=True)
    only_end = kd.edges(da.from_array(cut, chunks=chunks), 8, 60).compute(scheduler="threads")
    np.testing.assert_array_equal(only_end, np.asarray(kalvexon.edges(cut, 8, 60)))
    assert 0 < np.count_nonzero(only_end) < np.count_nonzero(expected) // 5


def test_a_chunk_holding_only_a_strong_pixel_seeds_its_neighbours():
    # A weak step along row 20 whose one strong pixel, (20, 20), is alone in
    # a 1 x 1 chunk: the rest of the line, across six more chunks, is edges
    # only through it.
    img = np.full((40, 40), 50.0, np.float32)
    img[20:, 4:36] = 80.0
    img[20:, 20] = 120.0
    assert np.argwhere(np.asarray(kalvexon.edges(img, 254, 254.5))).tolist() == [[20, 20]]
    assert np.count_nonzero(np.asarray(kalvexon.edges(img, 5, 254))) > 40
    chunks = ((20, 1, 19), (7, 7, 6, 1, 6, 7, 6))
    same(img, chunks, low=5, high=254)
    same(img, chunks, low=5, high=254, thin=False)


def test_lazy_with_the_inputs_chunks(picture):
    arr = da.from_array(picture, chunks=(40, 33))
    out = kd.edges(arr)
    assert out.chunks == arr.chunks
    margin = (picture.shape[0] - np.asarray(kalvexon.edges(picture, pad=False)).shape[0]) // 2
    flat = kd.edges(arr, pad=False)
    assert flat.shape == (picture.shape[0] - 2 * margin, picture.shape[1] - 2 * margin)


@pytest.mark.parametrize(
    ("array", "options", "message"),
    [(np.zeros((4, 5, 6, 2), np.uint8), {}, "2-D"), (np.zeros((50, 50), np.uint8), {"low": 9}, "high"),
     (np.zeros((50, 50), np.uint8), {"sigma": -1.0}, "sigma"),
     (np.zeros((40, 50, 6), np.uint8), {}, "^edges: a colour image is rows x columns x 3 or 4 channels .*40 x 50 x 6"),
     (np.zeros((50, 50, 3), np.uint8), {"colour": "luma"}, "^edges: colour must be"),
     (np.zeros((50, 50), np.uint8), {"mask": np.ones((50, 49), bool)}, "^edges: the mask is 50 x 49 but the image"),
     (np.zeros((50, 50), np.uint8), {"mask": np.ones(50, bool)}, "^edges: mask must be 2-D")],
)  # fmt: skip
def test_refused_before_any_work(array, options, message):
    with pytest.raises(ValueError, match=message):
        kd.edges(da.from_array(array), **options)


@pytest.mark.parametrize("thin", [True, False])
def test_the_large_image_road_packs_and_reads_again(picture, monkeypatch, thin):
    """Past a size, the parts' class maps travel packed and the input is read
    again for the second pass: the same map."""
    monkeypatch.setattr(kd, "_PACK_ABOVE", 0)
    same(picture, (40, 33), thin=thin)


# ------------------------------------------------------------------- colour and masks


@pytest.fixture(scope="module")
def colour_picture() -> np.ndarray:
    """The picture's disc and lines in colour, each channel with a noise of
    its own: the noisiest channel sets the automatic thresholds."""
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:150, 0:170]
    img = 60 + rng.normal(0, (6, 3, 9), (150, 170, 3))
    img[(y - 70) ** 2 + (x - 90) ** 2 < 50**2] += (90, -30, 10)
    img[(x + 2 * y) % 41 == 0] += (0, 25, 0)
    return np.clip(img, 0, 255).astype(np.uint8)


def region() -> np.ndarray:
    """A rectangle with a hole, off every border."""
    inside = np.zeros((150, 170), bool)
    inside[10:130, 30:160] = True
    inside[50:70, 60:90] = False
    return inside


def same_colour(image: np.ndarray, chunks: object, mask: object = None, **options: object) -> None:
    plain = np.asarray(mask) if mask is not None else None
    expected = np.asarray(kalvexon.edges(image, mask=plain, **options))
    assert expected.any()
    got = kd.edges(da.from_array(image, chunks=chunks), mask=mask, **options)
    np.testing.assert_array_equal(got.compute(scheduler="threads"), expected)


@pytest.mark.parametrize(
    "options",
    [{}, {"colour": "tensor", "times": 6}, {"colour": "grey", "sigma": 2.0, "thin": False},
     {"colour": "strongest", "units": "absolute", "pad": False}],
    ids=["default", "tensor, six passes", "grey, sigma", "strongest, absolute, unpadded"],
)  # fmt: skip
@pytest.mark.parametrize("chunks", [(150, 170, 3), (40, 33, 3), (9, 7, 1)], ids=["one", "many", "small, channels cut"])
@pytest.mark.parametrize("masked", [False, True], ids=["whole", "masked"])
def test_colour_and_masks_give_the_map_in_memory(colour_picture, options, chunks, masked):
    same_colour(colour_picture, chunks, region() if masked else None, **options)


def test_a_grey_image_through_a_dask_mask_and_an_rgba_one(colour_picture):
    """A mask in chunks of its own; alpha is not read."""
    grey = np.ascontiguousarray(colour_picture[..., 0])
    same_colour(grey, (40, 33), da.from_array(region(), chunks=(17, 19)), thin=False)
    rgba = np.concatenate([colour_picture, np.full((150, 170, 1), 7, np.uint8)], axis=2)
    same_colour(rgba, (40, 33, 4), region(), colour="tensor")


def test_a_large_colour_image_samples_its_noise_as_in_memory():
    """Past a million pixels the noise estimate reads every k-th row: of the
    image, or of the mask's bounding box."""
    rng = np.random.default_rng(2)
    image = np.clip(100 + rng.normal(0, (4, 8, 2), (1100, 1000, 3)), 0, 255).astype(np.uint8)
    image[300:700, 200:600] += 40
    inside = np.zeros((1100, 1000), bool)
    inside[20:1090, 5:995] = True
    same_colour(image, (300, 400, 3), colour="tensor")
    same_colour(image, (300, 400, 3), inside)


@pytest.mark.parametrize("pad", [True, False])
def test_a_mask_without_room_for_an_edge_gives_zeros(picture, pad):
    inside = np.zeros(picture.shape, bool)
    inside[40:44, 50:90] = True  # fewer rows than the blur needs
    arr = da.from_array(picture, chunks=(40, 33))
    got = kd.edges(arr, mask=inside, pad=pad)
    expected = np.asarray(kalvexon.edges(picture, mask=inside, pad=pad))
    assert got.chunks == (arr.chunks if pad else kd.edges(arr, pad=pad).chunks)
    np.testing.assert_array_equal(got.compute(), expected)
    assert not expected.any()


def test_the_options_are_those_of_edges():
    """kalvexon.dask.edges takes every option of kalvexon.edges, from the
    one table, and documents each."""
    import inspect

    from kalvexon import _options

    params = inspect.signature(kd.edges).parameters
    for d in _options.described(_options.EdgeOptions):
        assert params[d.name].kind is inspect.Parameter.KEYWORD_ONLY
        assert params[d.name].default == d.option.default
        assert f"\n{d.name} : " in inspect.getdoc(kd.edges)


def test_a_colour_windows_stats_travel_whole(colour_picture):
    """Between the processes of a cluster the stats of a colour window keep
    each channel's noise counts: the thresholds they give are the same."""
    import pickle

    from kalvexon import _native

    where = [150, 170, 0, 0, 0, 0, 150, 170]
    for colour in ("strongest", "tensor"):
        stats = _native.window_stats(colour_picture, where, None, None, None, 1, colour=colour)
        again = pickle.loads(pickle.dumps(stats))
        scale = _native.combine_stats(stats, None, None, None, colour=colour)
        assert _native.combine_stats(again, None, None, None, colour=colour) == scale
        assert scale[1:] == pytest.approx(kalvexon.thresholds(colour_picture, colour=colour), rel=1e-6)


@pytest.mark.parametrize("border", ["reflect", "nearest", "constant"])
def test_a_border_with_a_mask_off_the_frame_gives_the_map_in_memory_and_on_it_is_refused(colour_picture, border):
    """A border extends the mask as its pixels on the frame: off the frame it
    changes nothing, and the chunked road gives the map in memory; a mask
    inside on the frame is refused in one line, border='none' taken."""
    grey = np.ascontiguousarray(colour_picture[..., 0])
    same_colour(grey, (40, 33), region(), border=border)
    on_frame = np.zeros(grey.shape, bool)
    on_frame[0:120, 0:140] = True
    with pytest.raises(ValueError, match=r"^edges: a mask inside on the image's frame takes no border="):
        kd.edges(da.from_array(grey, chunks=(40, 33)), mask=on_frame, border=border)
    same_colour(grey, (40, 33), on_frame, border="none")
