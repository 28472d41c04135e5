"""`python -m kalvexon edges IMAGE --colour MODE --mask FILE`: the map written
is kalvexon.edges's on the file read in colour and through the mask, the
other outputs follow it, and the roads that cannot take either refuse them."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import image_files
import numpy as np
import pytest
from helpers import usage_error

import kalvexon

ROWS, COLS = 48, 64


def run_cli(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "kalvexon", *args], capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def files(tmp_path_factory) -> Path:
    """A colour picture whose red disc and blue bar have the same luma as the
    ground they lie on (edges in colour only), a grey one, and masks of a
    rectangle in four kinds of file."""
    d = tmp_path_factory.mktemp("colour")
    rng = np.random.default_rng(3)
    y, x = np.mgrid[0:ROWS, 0:COLS]
    rgb = np.empty((ROWS, COLS, 3), np.float64)
    rgb[...] = (120, 120, 120)
    disc = (y - 22) ** 2 + (x - 20) ** 2 < 120
    # More red, or more blue, and as much less green as keeps the luma
    # 0.299 R + 0.587 G + 0.114 B at the ground's 120.
    rgb[disc] = (200, 120 - 80 * 0.299 / 0.587, 120)
    rgb[8:40, 44:52] = (120, 120 - 135 * 0.114 / 0.587, 255)
    rgb[36:46, 4:16] = (40, 200, 40)  # a green square a little brighter than the ground
    rgb = np.clip(rgb + rng.normal(0, 2, rgb.shape), 0, 255)
    (d / "colour.png").write_bytes(image_files.png_colour(np.rint(rgb).astype(np.uint8)))
    (d / "colour16.png").write_bytes(image_files.png_colour(np.rint(rgb * 257).astype(np.uint16)))
    (d / "colour.tif").write_bytes(image_files.tiff((rgb / 255).astype(np.float32), kind="float"))
    grey = np.rint(rgb.mean(axis=2)).astype(np.uint8)
    grey[disc] = 220
    (d / "grey.png").write_bytes(image_files.png(grey.tolist()))

    inside = np.zeros((ROWS, COLS), bool)
    inside[5:40, 10:50] = True
    # 8 bits; 16 bits whose inside is 256 (its low byte 0); floats whose
    # outside is -0.0 (only its sign bit set); a one-bit edge map's PNG.
    (d / "mask.png").write_bytes(image_files.png((inside * 255).astype(np.uint8).tolist()))
    (d / "mask16.png").write_bytes(image_files.png16((inside * 256).astype(np.uint16).tolist()))
    (d / "mask.tif").write_bytes(image_files.tiff(np.where(inside, 0.5, -0.0).astype(np.float32), kind="float"))
    (d / "small.png").write_bytes(image_files.png(np.full((10, 12), 255, np.uint8).tolist()))
    np.save(d / "inside.npy", inside)
    return d


def written(path: Path) -> np.ndarray:
    return np.asarray(kalvexon.read_image(path))


# (IMAGE, command line options, kalvexon.edges's arguments besides the image read in colour)
CASES = {
    "tensor": ("colour.png", ["--colour", "tensor"], {"colour": "tensor"}),
    "strongest, thresholds, 2 passes": (
        "colour.png",
        ["--colour", "strongest", "--low", "10", "--high", "30", "--blur", "2"],
        {"colour": "strongest", "low": 10, "high": 30, "times": 2},
    ),
    "grey, sigma, the steps' map": (
        "colour.png",
        ["--colour", "grey", "--sigma", "1.5", "--no-thin", "--no-pad"],
        {"colour": "grey", "sigma": 1.5, "thin": False, "pad": False},
    ),
    "16 bits, absolute": (
        "colour16.png",
        ["--colour", "tensor", "--units", "absolute", "--low", "8", "--high", "20"],
        {"colour": "tensor", "units": "absolute", "low": 8, "high": 20},
    ),
    "float tiff": ("colour.tif", ["--colour", "strongest"], {"colour": "strongest"}),
    "spelt --color gray": ("colour.png", ["--color", "gray"], {"colour": "grey"}),
    "a grey file in colour": ("grey.png", ["--colour", "tensor"], {"colour": "tensor"}),
    "mask": ("grey.png", ["--mask", "mask.png"], {"mask": True}),
    "16-bit mask": ("grey.png", ["--mask", "mask16.png"], {"mask": True}),
    "float mask": ("grey.png", ["--mask", "mask.tif", "--no-pad"], {"mask": True, "pad": False}),
    "colour and mask": (
        "colour.png",
        ["--colour", "strongest", "--mask", "mask.png", "--depth", "8"],
        {"colour": "strongest", "mask": True},
    ),
}


@pytest.mark.parametrize("image, options, call", list(CASES.values()), ids=list(CASES))
def test_the_map_written_is_what_edges_gives(image, options, call, files, tmp_path):
    out = tmp_path / "out.png"
    args = [str(files / word) if word.startswith("mask") else word for word in options]
    done = run_cli("edges", str(files / image), "-o", str(out), *args)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    assert f"written to {out}" in done.stdout
    call = dict(call)
    if call.pop("mask", False):
        call["mask"] = np.load(files / "inside.npy")
    low, high, times = call.pop("low", None), call.pop("high", None), call.pop("times", None)
    pixels = np.asarray(kalvexon.read_image(files / image, colour="colour" in call))
    expected = kalvexon.edges(pixels, low, high, times, **call)
    np.testing.assert_array_equal(written(out), expected)
    assert expected.any()


def test_colour_finds_what_grey_cannot(files, tmp_path):
    """The disc and the bar have the ground's luma: the default grey read
    misses what --colour tensor finds."""
    grey, colour = tmp_path / "grey.png", tmp_path / "colour.png"
    for out, options in ((grey, []), (colour, ["--colour", "tensor"])):
        done = run_cli("edges", str(files / "colour.png"), "-o", str(out), "--low", "20", "--high", "40", *options)
        assert done.returncode == 0, done.stderr
    assert np.count_nonzero(written(colour)) > 4 * np.count_nonzero(written(grey))


def test_the_other_outputs_follow_the_colour_and_the_mask(files, tmp_path):
    """--overlay draws the map written, --contours holds kalvexon.contours's
    curves with the same colour and mask."""
    out, overlay, curves = tmp_path / "out.png", tmp_path / "overlay.png", tmp_path / "curves.json"
    image, mask = files / "colour.png", np.load(files / "inside.npy")
    done = run_cli(
        "edges", str(image), "-o", str(out), "--colour", "tensor", "--mask", str(files / "mask.png"),
        "--overlay", str(overlay), "--contours", str(curves),
    )  # fmt: skip
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    edge_map = written(out)
    red = np.asarray(kalvexon.read_image(overlay, colour=True))
    on_edge = (red[..., 0] == 255) & (red[..., 1] == 0) & (red[..., 2] == 0)
    np.testing.assert_array_equal(on_edge, edge_map != 0)
    found = kalvexon.contours(np.asarray(kalvexon.read_image(image, colour=True)), colour="tensor", mask=mask)
    saved = json.loads(curves.read_text())
    assert len(saved["contours"]) == len(found) > 0


@pytest.mark.parametrize(
    "mask, says",
    [
        ("small.png", "--mask {d}/small.png: the mask is 10 x 12 but the image is 48 x 64"),
        ("missing.png", "--mask {d}/missing.png: no such file"),
    ],
)
def test_a_mask_that_does_not_fit_is_one_line_and_status_1(mask, says, files, tmp_path):
    out = tmp_path / "out.png"
    done = run_cli("edges", str(files / "grey.png"), "-o", str(out), "--mask", str(files / mask))
    assert (done.returncode, done.stdout) == (1, "")
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"kalvexon edges: error: {says.format(d=files)}"), done.stderr
    assert not out.exists()


# How a refusal of an option names the ways an edges run goes.
WHOLE = "a single IMAGE read whole"
STREAMED = "an image streamed in chunks"


@pytest.mark.parametrize(
    "args, says",
    [
        (
            ["-o", "{t}/p.tif", "--chunk", "32", "--mask", "{d}/mask.png"],
            f"--mask works with {WHOLE} or --out-dir DIR, not with {STREAMED} as ",
        ),
        (["-o", "{t}/o.png", "--stages", "{t}/s.png", "--colour", "grey"], "--stages shows the single steps"),
        (["-o", "{t}/o.png", "--stages", "{t}/s.png", "--mask", "{d}/mask.png"], "--stages shows the single steps"),
        (["-o", "{d}/mask.png", "--mask", "{d}/mask.png"], "is the --mask file itself"),
        (["-o", "{t}/o.png", "--colour", "luma"], "argument --colour/--color: invalid choice: 'luma'"),
    ],
)
def test_what_a_road_cannot_take_is_refused_with_status_2(args, says, files, tmp_path):
    before = sorted(files.iterdir())
    image = "colour.tif" if "--chunk" in args else "colour.png"
    args = [word.format(t=tmp_path, d=files) for word in args]
    done = run_cli("edges", str(files / image), *args)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.splitlines()[-1].startswith("kalvexon edges: error: "), done.stderr
    assert says in done.stderr.splitlines()[-1], done.stderr
    assert sorted(files.iterdir()) == before and not any(tmp_path.iterdir())


# The road's native functions, counted in a child that runs the command line.
COUNTED = ("edges", "thresholds", "edges_file", "edges_image", "contours")
COUNTING = """
import collections, json, sys
from kalvexon import _native
from kalvexon._cli import main
calls = collections.Counter()
def counted(name):
    real = getattr(_native, name)
    def call(*args, **kwargs):
        calls[name] += 1
        return real(*args, **kwargs)
    return call
for name in {names}:
    setattr(_native, name, counted(name))
status = main(sys.argv[1:])
print(json.dumps([status, calls]))
"""


@pytest.mark.parametrize(
    "image, options, call",
    [
        ("colour.png", ["--colour", "tensor"], {"colour": "tensor"}),
        ("grey.png", ["--mask", "mask.png"], {"mask": True}),
        ("colour.png", ["--colour", "strongest", "--mask", "mask.png", "--overlay", "over.png"], {"mask": True}),
        ("grey.png", [], {}),
    ],
    ids=["colour", "mask", "colour, mask and overlay", "grey"],
)
def test_one_pass_of_the_road_gives_the_map_and_its_thresholds(image, options, call, files, tmp_path):
    """The -o run of every mode runs the native road once, which hands back
    the thresholds it chose: the ones kalvexon.thresholds gives, whose map
    is the one written."""
    out = tmp_path / "out.png"
    args = [str(files / w) if w.startswith("mask") else str(tmp_path / w) if w.endswith(".png") else w for w in options]
    code = COUNTING.format(names=COUNTED)
    done = subprocess.run(
        [sys.executable, "-c", code, "edges", str(files / image), "-o", str(out), *args],
        capture_output=True, text=True, timeout=300,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    *lines, counts = done.stdout.splitlines()
    status, calls = json.loads(counts)
    assert status == 0
    assert sum(calls.get(name, 0) for name in ("edges_file", "edges_image")) == 1
    assert calls.get("edges", 0) == calls.get("thresholds", 0) == 0, "no second pass for the thresholds"

    colour = "--colour" in options
    pixels = np.asarray(kalvexon.read_image(files / image, colour=colour))
    road = {"colour": options[options.index("--colour") + 1] if colour else None}
    if call.get("mask"):
        road["mask"] = np.load(files / "inside.npy")
    low, high = kalvexon.thresholds(pixels, **road)
    assert f"automatic low {low:g}, high {high:g}" in lines[0]
    expected = kalvexon.edges(pixels, low, high, **road)
    np.testing.assert_array_equal(written(out), expected)
    assert expected.any()


# ------------------------------------------------------------------- --out-dir


def out_dir_inputs(files: Path, into: Path) -> Path:
    """The colour picture, the grey one, and an image of another size than
    the mask, in one folder."""
    into.mkdir()
    for name in ("colour.png", "grey.png", "small.png"):
        (into / name).write_bytes((files / name).read_bytes())
    return into


@pytest.mark.parametrize("mode", ["tensor", "strongest", None])
def test_an_out_dir_run_takes_the_colour_and_the_mask(mode, files, tmp_path):
    """Each map (and its contours) is kalvexon.edges's of the file read in
    colour and through the one mask; an image of another size fails in one
    line and in the list of failures, and the manifest names the colour
    mode and the mask's digest."""
    photos = out_dir_inputs(files, tmp_path / "photos")
    out = tmp_path / "out"
    colour = ["--colour", mode] if mode else []
    done = run_cli("edges", str(photos), "--out-dir", str(out), "--mask", str(files / "mask.png"),
                   "--contours", "json", "-j", "2", *colour)  # fmt: skip
    assert done.returncode == 1, done.stderr
    assert "3 input(s): 2 done, 0 skipped, 1 failed" in done.stdout
    reason = f"--mask {files / 'mask.png'}: the mask is 48 x 64 but the image is 10 x 12"
    assert [line for line in done.stderr.splitlines() if line.startswith("kalvexon")] == [
        f"kalvexon edges: error: {photos / 'small.png'}: {reason}"
    ]
    listed = [json.loads(line) for line in (out / "kalvexon-failures.jsonl").read_text().splitlines()]
    assert [(r["src"], r["reason"]) for r in listed] == [(str(photos / "small.png"), reason)]
    inside = np.load(files / "inside.npy")
    for name in ("colour", "grey"):
        pixels = np.asarray(kalvexon.read_image(photos / f"{name}.png", colour=mode is not None))
        expected = kalvexon.edges(pixels, colour=mode, mask=inside)
        # In grey the colour picture's shapes have the ground's luma.
        assert expected.any() == (name == "grey" or mode is not None)
        np.testing.assert_array_equal(written(out / f"{name}.png"), expected)
        curves = json.loads((out / f"{name}.json").read_text())["contours"]
        assert len(curves) == len(kalvexon.contours(pixels, colour=mode, mask=inside))
    import hashlib

    made = json.loads((out / "kalvexon-run.json").read_text())["settings"]
    assert made["colour"] == mode
    assert made["mask"] == hashlib.sha256((files / "mask.png").read_bytes()).hexdigest()


def test_a_rerun_with_another_colour_or_mask_is_not_taken_as_up_to_date(files, tmp_path):
    """The same mask (by its bytes, under another name) and colour skip
    every image; another mask file, the same one changed, no mask or
    another colour mode are other settings, refused with status 2."""
    photos = tmp_path / "photos"
    photos.mkdir()
    (photos / "colour.png").write_bytes((files / "colour.png").read_bytes())
    mask, out = tmp_path / "mask.png", tmp_path / "out"
    mask.write_bytes((files / "mask.png").read_bytes())
    first = run_cli("edges", str(photos), "--out-dir", str(out), "--colour", "tensor", "--mask", str(mask))
    assert first.returncode == 0, first.stderr
    renamed = tmp_path / "same.png"
    renamed.write_bytes(mask.read_bytes())
    again = run_cli("edges", str(photos), "--out-dir", str(out), "--colour", "tensor", "--mask", str(renamed))
    assert again.returncode == 0, again.stderr
    assert "1 input(s): 0 done, 1 skipped, 0 failed" in again.stdout
    mask.write_bytes(files.joinpath("mask16.png").read_bytes())
    for options, says in (
        (["--colour", "tensor", "--mask", str(mask)], "made with a --mask of SHA-256"),
        (["--colour", "tensor"], "not the whole image (no --mask)"),
        (["--colour", "grey", "--mask", str(renamed)], "made with --colour tensor, not --colour grey"),
        (["--mask", str(renamed)], "made with --colour tensor, not the grey read (no --colour)"),
    ):
        done = run_cli("edges", str(photos), "--out-dir", str(out), *options)
        assert done.returncode == 2, (options, done.stderr)
        assert says in done.stderr.splitlines()[-1], done.stderr


def test_a_manifest_from_before_colour_and_masks_is_up_to_date_without_them(files, tmp_path):
    photos = tmp_path / "photos"
    photos.mkdir()
    (photos / "grey.png").write_bytes((files / "grey.png").read_bytes())
    out = tmp_path / "out"
    assert run_cli("edges", str(photos), "--out-dir", str(out)).returncode == 0
    manifest = out / "kalvexon-run.json"
    data = json.loads(manifest.read_text())
    for key in ("colour", "mask"):
        del data["settings"][key]
    manifest.write_text(json.dumps(data))
    done = run_cli("edges", str(photos), "--out-dir", str(out))
    assert done.returncode == 0, done.stderr
    assert "1 input(s): 0 done, 1 skipped, 0 failed" in done.stdout
    assert run_cli("edges", str(photos), "--out-dir", str(out), "--colour", "grey").returncode == 2


def test_an_out_dir_mask_that_cannot_be_read_ends_the_run_before_any_image(files, tmp_path):
    photos = out_dir_inputs(files, tmp_path / "photos")
    done = run_cli("edges", str(photos), "--out-dir", str(tmp_path / "out"), "--mask", str(tmp_path / "none.png"))
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.splitlines() == [f"kalvexon edges: error: --mask {tmp_path / 'none.png'}: no such file"]
    assert not (tmp_path / "out").exists()


def test_an_out_dir_run_does_not_write_over_its_mask(files, tmp_path):
    """A mask where an image's edges would go is refused before any work."""
    photos = out_dir_inputs(files, tmp_path / "photos")
    out = tmp_path / "out"
    out.mkdir()
    (out / "grey.png").write_bytes((files / "mask.png").read_bytes())
    done = run_cli("edges", str(photos), "--out-dir", str(out), "--mask", str(out / "grey.png"), "--overwrite")
    assert (done.returncode, done.stdout) == (2, "")
    assert usage_error(done.stderr) == (
        f"kalvexon edges: error: --mask {out / 'grey.png'} is where the edges of {photos / 'grey.png'} go"
    )
    assert (out / "grey.png").read_bytes() == (files / "mask.png").read_bytes()


@pytest.mark.parametrize(
    "change, says",
    [("rewrite", "the mask {m} has changed since the run began"), ("remove", "--mask {m}: no such file")],
)
def test_a_mask_changed_or_gone_during_a_run_fails_its_images(files, tmp_path, change, says):
    """An image is never made with another mask than the one the manifest
    names: each fails in one line."""
    from kalvexon import _mask_files, batch

    mask = tmp_path / "mask.png"
    mask.write_bytes((files / "mask.png").read_bytes())
    settings = batch.Settings(None, None, None, mask=str(mask), mask_sha256=_mask_files.mask_digest(mask))
    if change == "rewrite":
        mask.write_bytes((files / "mask16.png").read_bytes())
    else:
        mask.unlink()
    record = batch.process_file(str(files / "grey.png"), str(tmp_path / "out.png"), settings)
    assert (record["status"], record["reason"]) == ("failed", says.format(m=mask))
    assert not (tmp_path / "out.png").exists()
