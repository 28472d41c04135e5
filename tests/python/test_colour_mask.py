"""Colour images and masks through kalvexon.edges, contours and thresholds:
how the channels make one gradient, what the layouts and types of a colour
array give, and a region outside which no edge is made."""

from __future__ import annotations

import numpy as np
import pytest

import kalvexon

MODES = ("grey", "strongest", "tensor")

# ------------------------------------------------------------------- pictures

SHAPE = (64, 72)
BOX = (slice(18, 46), slice(20, 52))  # the shape in each picture


def luma(rgb: np.ndarray) -> np.ndarray:
    return 0.299 * rgb[..., 0] + 0.587 * rgb[..., 1] + 0.114 * rgb[..., 2]


def isoluminant(noise: float = 2.0, seed: int = 0) -> np.ndarray:
    """A red rectangle on green of the same luma (70.6 against 70.4): a grey
    road sees no boundary."""
    rng = np.random.default_rng(seed)
    a = np.empty((*SHAPE, 3))
    a[:] = (0, 120, 0)
    a[BOX] = (236, 0, 0)
    a += rng.normal(0, noise, a.shape)
    return np.clip(np.round(a), 0, 255).astype(np.uint8)


def photo(seed: int = 3, shape: tuple[int, int] = SHAPE) -> np.ndarray:
    """Smooth colour shading, a few rectangles of other colours and noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0 : shape[0], 0 : shape[1]]
    a = np.stack([128 + 50 * np.sin(x / (9 + 4 * c) + c) * np.cos(y / (7 + 3 * c)) for c in range(3)], -1)
    for _ in range(4):
        r, c = rng.integers(4, shape[0] - 20), rng.integers(4, shape[1] - 20)
        a[r : r + rng.integers(8, 18), c : c + rng.integers(8, 18)] = rng.integers(0, 256, 3)
    a += rng.normal(0, 3, a.shape)
    return np.clip(np.round(a), 0, 255).astype(np.uint8)


def outline_of(box: tuple[slice, slice], shape: tuple[int, int] = SHAPE, by: int = 2) -> np.ndarray:
    """The pixels within `by` of the box's border, on either side."""
    inside = np.zeros(shape, bool)
    inside[box] = True
    near = np.zeros(shape, bool)
    rows, cols = box
    near[max(rows.start - by, 0) : rows.stop + by, max(cols.start - by, 0) : cols.stop + by] = True
    core = np.zeros(shape, bool)
    core[rows.start + by : rows.stop - by, cols.start + by : cols.stop - by] = True
    return near & ~core


def on(edge_map) -> np.ndarray:
    return np.asarray(edge_map) != 0


# ------------------------------------------------------------------- channels


class TestColourModes:
    def test_isoluminant_boundary(self):
        image = isoluminant()
        assert abs(luma(np.array([236, 0, 0])) - luma(np.array([0, 120, 0]))) < 0.5
        ring = outline_of(BOX)
        for mode in ("strongest", "tensor"):
            found = on(kalvexon.edges(image, colour=mode))
            assert found.any(), mode
            assert not (found & ~ring).any(), f"{mode}: edges away from the boundary"
            # Every side of the rectangle is found.
            rows, cols = BOX
            for side in (found[rows.start - 2 : rows.start + 2], found[rows.stop - 2 : rows.stop + 2]):
                assert side[:, cols.start + 3 : cols.stop - 3].any(axis=0).all(), mode
        assert not on(kalvexon.edges(image, colour="grey")).any()
        # The grey road on the luma the same way sees nothing either.
        assert not on(kalvexon.edges(luma(image).astype(np.float32))).any()

    @pytest.mark.parametrize("options", [{}, {"low": 20, "high": 40, "thin": False, "pad": False}, {"times": 6}])
    def test_grey_is_the_luma(self, options):
        image = photo()
        grey = (np.float32(0.299) * image[..., 0] + np.float32(0.587) * image[..., 1]).astype(np.float32)
        grey = (grey + np.float32(0.114) * image[..., 2].astype(np.float32)).astype(np.float32)
        got = kalvexon.edges(image, colour="grey", **options)
        assert np.array_equal(got, kalvexon.edges(grey, **options))
        assert on(got).any()

    @pytest.mark.parametrize("channel", [0, 1, 2])
    @pytest.mark.parametrize("options", [{}, {"sigma": 2.0, "units": "absolute"}, {"times": 6, "thin": False}])
    def test_one_channel_only(self, channel, options):
        """A picture in one channel is that channel's grey picture to the
        strongest channel, bit for bit, thresholds included; to the tensor it
        differs only by the rounding of its sums."""
        grey = photo()[..., 1]
        image = np.zeros((*grey.shape, 3), np.uint8)
        image[..., channel] = grey
        expected = kalvexon.edges(grey, **options)
        assert np.array_equal(kalvexon.edges(image, colour="strongest", **options), expected)
        tensor = on(kalvexon.edges(image, colour="tensor", **options))
        assert (tensor != on(expected)).mean() < 0.01
        assert kalvexon.thresholds(image, colour="strongest") == kalvexon.thresholds(grey)

    def test_equal_channels_are_the_grey_picture(self):
        grey = photo()[..., 0]
        image = np.repeat(grey[..., None], 3, axis=2)
        expected = on(kalvexon.edges(grey))
        for mode in MODES:
            assert (on(kalvexon.edges(image, colour=mode)) != expected).mean() < 0.01, mode

    def test_default_is_the_strongest_channel(self):
        image = photo()
        assert np.array_equal(kalvexon.edges(image), kalvexon.edges(image, colour="strongest"))
        assert kalvexon.thresholds(image) == kalvexon.thresholds(image, colour="strongest")
        assert not np.array_equal(kalvexon.edges(image), kalvexon.edges(image, colour="tensor"))

    def test_a_grey_image_ignores_colour(self):
        grey = photo()[..., 2]
        for mode in MODES:
            assert np.array_equal(kalvexon.edges(grey, colour=mode), kalvexon.edges(grey))

    def test_automatic_thresholds_follow_the_noisiest_channel(self):
        """A clean channel does not hide a noisy one: the noise floor of the
        strongest channel is the noisy channel's, as for that channel alone."""
        rng = np.random.default_rng(5)
        noisy = np.clip(128 + rng.normal(0, 12, SHAPE), 0, 255).astype(np.uint8)
        image = np.zeros((*SHAPE, 3), np.uint8)
        image[..., 0] = noisy
        image[..., 1:] = 90
        assert kalvexon.thresholds(image, colour="strongest") == kalvexon.thresholds(noisy)
        assert not on(kalvexon.edges(image, colour="tensor")).sum() > 0.01 * noisy.size

    def test_noise_of_a_colour_image_is_the_one_its_thresholds_take(self):
        """Each mode's noise is the one its automatic thresholds take: the
        noisiest channel's, the channels' root mean square, the luma's; and
        noise alone setting them (share 0), high over that noise is the
        same factor in every mode."""
        rng = np.random.default_rng(8)
        image = np.clip(128 + rng.normal(0, (2, 9, 4), (*SHAPE, 3)), 0, 255).astype(np.uint8)
        each = [kalvexon.noise(np.ascontiguousarray(image[..., k])) for k in range(3)]
        lum = (np.float32(0.299) * image[..., 0] + np.float32(0.587) * image[..., 1]) + np.float32(0.114) * image[
            ..., 2
        ]
        expected = {
            "strongest": max(each),
            "tensor": float(np.sqrt(np.mean(np.square(each)))),
            "grey": kalvexon.noise(lum.astype(np.float32)),
        }
        assert kalvexon.noise(image) == kalvexon.noise(image, colour="strongest")
        factors = set()
        for mode, sigma in expected.items():
            assert kalvexon.noise(image, colour=mode) == pytest.approx(sigma, rel=1e-6), mode
            high = kalvexon.thresholds(image, colour=mode, share=0, units="absolute")[1]
            factors.add(round(high / kalvexon.noise(image, colour=mode), 4))
        assert len(factors) == 1


class TestColourLayouts:
    @pytest.mark.parametrize("mode", MODES)
    def test_types_give_one_map(self, mode):
        """In absolute units the same picture as uint8, uint16 and float
        (0 to 1) gives the same map, as for grey."""
        image = photo()
        maps = [
            kalvexon.edges(a, colour=mode, units="absolute", low=10, high=30)
            for a in (image, image.astype(np.uint16) * 257, image / np.float32(255), image / 255.0)
        ]
        assert on(maps[0]).any()
        for other in maps[1:]:
            assert np.array_equal(other, maps[0])

    @pytest.mark.parametrize("mode", MODES)
    def test_alpha_is_not_read(self, mode):
        image = photo()
        alpha = np.random.default_rng(9).integers(0, 256, SHAPE, dtype=np.uint8)
        rgba = np.concatenate([image, alpha[..., None]], axis=2)
        assert np.array_equal(kalvexon.edges(rgba, colour=mode), kalvexon.edges(image, colour=mode))

    @pytest.mark.parametrize("mode", MODES)
    def test_any_strides(self, mode):
        image = photo(shape=(90, 100))
        views = {
            "reversed and stepped": image[::-2, 3::2],
            "bgr reversed": np.ascontiguousarray(image[..., ::-1])[..., ::-1],
            "channels first, moved": np.moveaxis(np.ascontiguousarray(np.moveaxis(image, -1, 0)), 0, -1),
            "transposed": image.transpose(1, 0, 2),
            "read-only": np.frombuffer(image.tobytes(), np.uint8).reshape(image.shape),
        }
        for name, view in views.items():
            got = kalvexon.edges(view, colour=mode)
            assert np.array_equal(got, kalvexon.edges(np.ascontiguousarray(view), colour=mode)), name

    @pytest.mark.parametrize("mode", MODES)
    @pytest.mark.parametrize("options", [{}, {"times": 6}, {"sigma": 1.5, "thin": False}])
    def test_threads_do_not_change_the_bits(self, mode, options):
        image = photo(shape=(300, 90))
        one = kalvexon.edges(image, colour=mode, threads=1, **options)
        assert on(one).any()
        assert np.array_equal(kalvexon.edges(image, colour=mode, threads=3, **options), one)

    @pytest.mark.parametrize(
        ("shape", "message"),
        [
            ((3, 40, 50), r"rows x columns x 3 or 4 channels \(channels last\), got 3 x 40 x 50; for channels first"),
            ((40, 50, 2), r"got 40 x 50 x 2$"),
            ((40, 50, 3, 1), r"expected a 2-D image or a colour one .* got 4 axes"),
        ],
    )
    def test_refused_layouts(self, shape, message):
        with pytest.raises(ValueError, match="^edges: .*" + message):
            kalvexon.edges(np.zeros(shape, np.uint8))

    def test_refused_colour(self):
        with pytest.raises(ValueError, match="^edges: colour must be 'grey', 'strongest' or 'tensor', got 'rgb'$"):
            kalvexon.edges(photo(), colour="rgb")  # type: ignore[arg-type]

    @pytest.mark.parametrize("options", [{}, {"low": 5, "high": 10, "thin": False, "units": "absolute"}])
    def test_non_finite_pixels_as_in_grey(self, options):
        """NaN and infinite pixels in one channel: the strongest channel gives
        that channel's grey map, whose rules for them are the road's."""
        grey = photo()[..., 1] / np.float32(255)
        grey[30, 30] = np.nan
        grey[12, 50] = np.inf
        grey[50, 12:15] = -np.inf
        image = np.zeros((*SHAPE, 3), np.float32)
        image[..., 2] = grey
        expected = kalvexon.edges(grey, **options)
        assert np.array_equal(kalvexon.edges(image, colour="strongest", **options), expected)
        assert on(expected).any()


class TestColourContours:
    def test_isoluminant_disc(self):
        rng = np.random.default_rng(2)
        y, x = np.mgrid[0:96, 0:96]
        centre, radius = (47.3, 48.6), 30.0
        inside = (y - centre[0]) ** 2 + (x - centre[1]) ** 2 < radius**2
        image = np.empty((96, 96, 3))
        image[:] = (0, 120, 0)
        image[inside] = (236, 0, 0)
        from_blur = np.stack([_box_blur(image[..., c]) for c in range(3)], -1)
        image = np.clip(np.round(from_blur + rng.normal(0, 1, image.shape)), 0, 255).astype(np.uint8)
        chains = kalvexon.contours(image)
        points = np.concatenate([np.asarray(c) for c in chains])
        distance = np.hypot(points[:, 0] - centre[1], points[:, 1] - centre[0]) - radius
        assert len(points) > 150
        assert np.sqrt(np.mean(distance**2)) < 0.25
        assert not kalvexon.contours(image, colour="grey")


def _box_blur(a: np.ndarray) -> np.ndarray:
    """A 3 x 3 mean, so the drawn edge is not a bare step."""
    p = np.pad(a, 1, mode="edge")
    return sum(p[i : i + a.shape[0], j : j + a.shape[1]] for i in range(3) for j in range(3)) / 9.0


# ------------------------------------------------------------------- masks

CUT = (slice(9, 55), slice(11, 63))


def margin_of(options: dict) -> int:
    if "sigma" in options:
        return 1 + int(np.ceil(3 * options["sigma"]))
    return 1 + 2 * options.get("times", 1)


MASK_OPTIONS = [
    {},
    {"low": 20, "high": 40, "thin": False},
    {"times": 6},
    {"sigma": 1.5, "units": "absolute"},
    {"pad": False},
]


class TestMasks:
    @pytest.mark.parametrize("options", MASK_OPTIONS)
    @pytest.mark.parametrize("colour", [None, "grey", "strongest", "tensor"])
    def test_all_true_is_no_mask(self, options, colour):
        image = photo() if colour else photo()[..., 0]
        everywhere = np.ones(SHAPE, bool)
        expected = kalvexon.edges(image, colour=colour, **options)
        assert np.array_equal(kalvexon.edges(image, colour=colour, mask=everywhere, **options), expected)

    @pytest.mark.parametrize("options", MASK_OPTIONS)
    @pytest.mark.parametrize("colour", [None, "tensor"])
    def test_rectangle_is_the_cut(self, options, colour):
        image = photo() if colour else photo()[..., 0]
        mask = np.zeros(SHAPE, bool)
        mask[CUT] = True
        # The cut image's own frame has no border beyond it, as the mask's.
        got = np.asarray(kalvexon.edges(image, colour=colour, mask=mask, border="none", **options))
        cut = np.asarray(kalvexon.edges(image[CUT], colour=colour, border="none", **options))
        expected = np.zeros_like(got)
        if options.get("pad", True):
            expected[CUT] = cut
        else:
            expected[CUT[0].start : CUT[0].start + cut.shape[0], CUT[1].start : CUT[1].start + cut.shape[1]] = cut
        assert on(cut).any()
        assert np.array_equal(got, expected)
        assert kalvexon.thresholds(image, colour=colour, mask=mask, border="none") == kalvexon.thresholds(
            image[CUT], colour=colour, border="none"
        )

    @pytest.mark.parametrize("options", [{}, {"low": 5, "high": 10, "thin": False}, {"sigma": 2.0}])
    def test_no_edge_outside_or_from_the_border(self, options):
        """A bright disc of mask on a picture whose outside is black: the
        border is the strongest step of the picture, and still no edge is on
        it, outside it, or within the margin inside it."""
        y, x = np.mgrid[0 : SHAPE[0], 0 : SHAPE[1]]
        mask = (y - 32) ** 2 + (x - 36) ** 2 < 28**2
        image = photo()[..., 1].copy()
        image[~mask] = 0
        found = on(kalvexon.edges(image, mask=mask, **options))
        keep = mask.copy()
        for _ in range(margin_of(options) + 1):  # pixels that are in with all their neighbours
            p = np.pad(keep, 1)
            keep = np.logical_and.reduce([p[i : i + SHAPE[0], j : j + SHAPE[1]] for i in range(3) for j in range(3)])
        assert found.any()
        assert not (found & ~keep).any()
        # Without the mask the border is an edge.
        assert (on(kalvexon.edges(image, **options)) & ~keep).any()

    def test_mask_types_and_layouts(self):
        image = photo()[..., 0]
        mask = np.zeros(SHAPE, bool)
        mask[CUT] = True
        expected = kalvexon.edges(image, mask=mask)
        assert np.array_equal(kalvexon.edges(image, mask=mask.astype(np.uint8) * 7), expected)
        flipped = np.ascontiguousarray(mask[::-1, ::-1])[::-1, ::-1]
        assert np.array_equal(kalvexon.edges(image, mask=flipped), expected)
        assert np.array_equal(kalvexon.edges(image, mask=memoryview(mask.view(np.uint8))), expected)

    @pytest.mark.parametrize("box", [None, (slice(10, 14), slice(10, 60))])
    def test_a_mask_without_room_has_no_edges(self, box):
        image = photo()[..., 0]
        mask = np.zeros(SHAPE, bool)
        if box is not None:
            mask[box] = True  # 4 rows: fewer than the blur needs
        assert not on(kalvexon.edges(image, mask=mask)).any()
        assert kalvexon.contours(image, mask=mask) == []

    def test_contours_inside(self):
        image = photo()
        mask = np.zeros(SHAPE, bool)
        mask[CUT] = True
        inside = kalvexon.contours(image, mask=mask, border="none")
        cut = kalvexon.contours(image[CUT], border="none")
        assert len(inside) == len(cut) > 0
        for a, b in zip(inside, cut, strict=True):
            # The same points, but for the rounding of the shift to the image.
            assert np.allclose(np.asarray(a), np.asarray(b) + (CUT[1].start, CUT[0].start), rtol=0, atol=1e-9)
            assert np.array_equal(np.asarray(a.strength), np.asarray(b.strength))

    @pytest.mark.parametrize(
        ("mask", "error", "message"),
        [
            (np.ones((64, 71), bool), ValueError, "^edges: the mask is 64 x 71 but the image is 64 x 72$"),
            (np.ones(SHAPE, np.float32), TypeError, "^edges: mask must be a 2-D array of bool .*format 'f'"),
            (np.ones((*SHAPE, 1), bool), ValueError, "^edges: mask must be 2-D, got 3 axes$"),
            ("everywhere", TypeError, "^edges: mask must be a 2-D array of bool .*got str$"),
        ],
    )
    def test_refused_masks(self, mask, error, message):
        with pytest.raises(error, match=message):
            kalvexon.edges(photo()[..., 0], mask=mask)

    @pytest.mark.parametrize("routine", ["edges", "contours", "thresholds"])
    @pytest.mark.parametrize(
        ("mask", "message"),
        [
            (np.ones((64, 71), bool), "the mask is 64 x 71 but the image is 64 x 72"),
            (np.ones((65, 72), np.uint8), "the mask is 65 x 72 but the image is 64 x 72"),
        ],
        ids=["narrower", "taller"],
    )
    def test_a_mask_of_another_size_names_the_routine(self, routine, mask, message):
        # Each function reaches the road's check of the mask by its own way
        # (contours through the road that keeps the gradients, thresholds
        # through the thresholds alone), and each is named in its message.
        with pytest.raises(ValueError, match=f"^{routine}: {message}$") as refused:
            getattr(kalvexon, routine)(photo(), mask=mask)
        assert (refused.value.routine, refused.value.reason) == (routine, message)


# ------------------------------------------------------- the thresholds used


@pytest.mark.parametrize("kind", ["ndarray", "memoryview", "Tensor"])
@pytest.mark.parametrize(
    "road",
    [{}, {"colour": "tensor"}, {"colour": "grey", "mask": True}, {"mask": True, "sigma": 1.5, "units": "absolute"}],
    ids=["grey", "colour", "colour and mask", "mask, sigma, absolute"],
)
def test_edges_hands_back_the_thresholds_it_chose(kind, road):
    """return_thresholds gives the pair thresholds() gives for the same
    call, and the map is the one those thresholds find."""
    road = dict(road)
    if road.pop("mask", False):
        inside = np.zeros(SHAPE, bool)
        inside[10:50, 8:60] = True
        road["mask"] = inside
    image = photo() if "colour" in road else photo()[..., 1]
    if kind == "Tensor":
        if "colour" in road:
            pytest.skip("a Tensor is grey")
        # Floats in 0 to 1, as absolute units read them (above 1 they are warned of).
        scale = 255 if road.get("units") == "absolute" else 1
        image = kalvexon.from_array(image.astype(np.float32) / scale)
    elif kind == "memoryview":
        image = memoryview(image)
    edge_map, (low, high) = kalvexon.edges(image, return_thresholds=True, **road)
    sigma = {"sigma": road.pop("sigma")} if "sigma" in road else {}
    assert (low, high) == kalvexon.thresholds(image, **sigma, **road)
    again = kalvexon.edges(image, low, high, **sigma, **road)
    assert type(edge_map) is type(again)

    def values(m):
        return np.asarray(kalvexon.view(m) if isinstance(m, kalvexon.Tensor) else m)

    np.testing.assert_array_equal(values(edge_map), values(again))
    assert values(edge_map).any()
    assert type(kalvexon.edges(image, **sigma, **road)) is type(again), "the map alone without it"


def test_given_thresholds_come_back_as_the_road_reads_them():
    _, used = kalvexon.edges(photo(), 0.1, 30.7, colour="strongest", return_thresholds=True)
    assert used == (float(np.float32(0.1)), float(np.float32(30.7)))
