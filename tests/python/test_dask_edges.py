"""kalvexon.dask.edges against kalvexon.edges of the whole image in memory:
bit for bit, for the modes and for chunks of many shapes, smaller than the
road's margin too."""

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


@pytest.mark.parametrize(
    "options",
    [{}, {"thin": False, "pad": False, "low": 20, "high": 60}, {"sigma": 2.0}, {"times": 6}, {"units": "absolute"},
     {"thin": True, "pad": False}],
    ids=["default", "steps", "sigma", "six passes", "absolute", "unpadded"],
)  # fmt: skip
@pytest.mark.parametrize("chunks", [(150, 170), (40, 33), (64, 170), (150, 25), (9, 7)])
def test_the_same_map_as_in_memory(picture, options, chunks):
    expected = np.asarray(kalvexon.edges(picture, **options))
    got = kd.edges(da.from_array(picture, chunks=chunks), **options).compute(scheduler="threads")
    assert got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)
