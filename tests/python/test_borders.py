"""The border: what the road sees beyond the image's frame, through
kalvexon.edges, contours, thresholds, the command line and the folder run's
manifest, against the road of no border on an image padded by numpy."""

from __future__ import annotations

import json
import subprocess
import sys

import numpy as np
import pytest

import kalvexon

# numpy's modes of the road's borders.
NUMPY_MODES = {"reflect": "reflect", "nearest": "edge", "constant": "constant"}
BORDERS = [*NUMPY_MODES, "none"]


def step(side: int = 64) -> np.ndarray:
    """The vertical step whose edge runs from the top of the frame to its bottom."""
    a = np.zeros((side, side), np.uint8)
    a[:, side // 2 :] = 200
    return a


def picture() -> np.ndarray:
    """Shapes that touch the frame, on noise."""
    rng = np.random.default_rng(4)
    a = rng.normal(90, 3, (60, 75))
    a[:25, :30] = 200
    y, x = np.mgrid[0:60, 0:75]
    a[(y - 50) ** 2 + (x - 70) ** 2 < 150] = 20
    return np.clip(a, 0, 255).astype(np.uint8)


def rows_with_edges(found) -> tuple[int, int]:
    rows = np.flatnonzero(np.asarray(found).any(axis=1))
    return int(rows[0]), int(rows[-1])


@pytest.mark.parametrize("border, first, last", [("reflect", 0, 63), ("nearest", 0, 63), ("constant", 0, 63),
                                                 ("none", 4, 59)])  # fmt: skip
def test_the_step_reaches_the_frame(border, first, last):
    assert rows_with_edges(kalvexon.edges(step(), border=border)) == (first, last)


def test_reflect_is_the_default():
    a = picture()
    assert np.array_equal(kalvexon.edges(a), kalvexon.edges(a, border="reflect"))
    assert not np.array_equal(kalvexon.edges(a), kalvexon.edges(a, border="none"))


@pytest.mark.parametrize("border", list(NUMPY_MODES))
@pytest.mark.parametrize("blur", [{}, {"times": 2}, {"sigma": 1.5}], ids=["1 pass", "2 passes", "sigma"])
@pytest.mark.parametrize("thin", [True, False], ids=["thin", "four lines"])
def test_the_map_of_the_image_padded_by_numpy(border, blur, thin):
    """In grey levels (no scale), the frame of the map of the image padded
    by the margin and one pixel, through the road of no border, is the
    border's map."""
    a = picture()
    margin = kalvexon._native.check_settings({"border": "none", **blur})[1]
    p = margin + 1
    padded = np.pad(a, p, mode=NUMPY_MODES[border])
    options = dict(blur, thin=thin, units="absolute")
    want = np.asarray(kalvexon.edges(padded, 20, 50, border="none", **options))[p:-p, p:-p]
    got = np.asarray(kalvexon.edges(a, 20, 50, border=border, **options))
    assert got.shape == a.shape
    assert want[0].any() and want[:, 0].any(), "the fixture has edges on the frame"
    assert np.array_equal(got, want)


@pytest.mark.parametrize("border", BORDERS)
def test_automatic_thresholds_are_the_same_in_every_road(border):
    a = picture()
    found, used = kalvexon.edges(a, border=border, return_thresholds=True)
    assert kalvexon.thresholds(a, border=border) == used
    assert np.array_equal(found, kalvexon.edges(a, *used, border=border))


@pytest.mark.parametrize("border", BORDERS)
def test_without_pad_the_map_is_the_single_steps(border):
    a = picture()
    steps = kalvexon.edges(a, 20, 60, 1, thin=False, pad=False, border="none")
    assert np.array_equal(kalvexon.edges(a, 20, 60, 1, thin=False, pad=False, border=border), steps)
    single = kalvexon.hysterisis(
        kalvexon.non_max_suppression(kalvexon.sobel_operator(kalvexon.gaussian_blur(kalvexon.from_array(a), 1))),
        20,
        60,
    )
    assert np.array_equal(np.asarray(kalvexon.view(single)).astype(np.uint8), steps)


def test_contours_reach_the_frame():
    found = kalvexon.contours(step())
    ys = np.concatenate([np.asarray(c)[:, 1] for c in found])
    assert ys.min() == 0 and ys.max() == 63
    trimmed = np.concatenate([np.asarray(c)[:, 1] for c in kalvexon.contours(step(), border="none")])
    assert (trimmed.min(), trimmed.max()) == (4, 59)


@pytest.mark.parametrize("routine", [kalvexon.edges, kalvexon.contours, kalvexon.thresholds])
def test_another_border_is_refused_in_one_line(routine):
    name = routine.__name__
    with pytest.raises(ValueError, match=rf"^{name}: border must be 'reflect', 'nearest', 'constant' or 'none', "
                                         r"got 'wrap'$"):  # fmt: skip
        routine(step(), border="wrap")
    with pytest.raises(TypeError, match=rf"^{name}: border must be 'reflect', 'nearest', 'constant' or 'none', "
                                        r"not int$"):  # fmt: skip
        routine(step(), border=3)


def run_cli(*args: str, cwd) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "kalvexon", "edges", *args], capture_output=True, text=True, timeout=300, cwd=cwd
    )


def test_the_command_line_takes_the_border_and_the_manifest_records_it(tmp_path):
    kalvexon.imwrite(step(), str(tmp_path / "step.png"))
    for border in BORDERS:
        done = run_cli("step.png", "-o", f"{border}.png", "--border", border, "--depth", "8", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert np.array_equal(
            np.asarray(kalvexon.read_image(str(tmp_path / f"{border}.png"))), kalvexon.edges(step(), border=border)
        )
    (tmp_path / "in").mkdir()
    (tmp_path / "step.png").rename(tmp_path / "in" / "step.png")
    done = run_cli("in", "--out-dir", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert json.loads((tmp_path / "out" / "kalvexon-run.json").read_text())["settings"]["border"] == "reflect"
    assert rows_with_edges(kalvexon.read_image(str(tmp_path / "out" / "step.png"))) == (0, 63)
    done = run_cli("in", "--out-dir", "out", "--border", "none", cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert "--border reflect, not --border none: give --overwrite" in done.stderr


@pytest.mark.parametrize("border", BORDERS)
def test_a_mask_is_extended_as_its_edge_pixels(border):
    """A mask of everything is no mask; a mask that reaches the frame has
    edges up to it with a border, as the image has."""
    a = picture()
    everything = np.ones(a.shape, bool)
    assert np.array_equal(kalvexon.edges(a, border=border, mask=everything), kalvexon.edges(a, border=border))
    whole = kalvexon.contours(a, border=border)
    masked = kalvexon.contours(a, border=border, mask=everything)
    assert len(whole) == len(masked) > 0
    assert all(np.array_equal(np.asarray(x), np.asarray(y)) for x, y in zip(whole, masked, strict=True))
    corner = np.zeros(a.shape, bool)
    corner[:40, :50] = True
    found = np.asarray(kalvexon.edges(a, border=border, mask=corner))
    assert not found[40:].any() and not found[:, 50:].any()
    assert found[0].any() == (border != "none")
