"""The command line on images streamed in chunks: tiled and striped TIFF and
Zarr in, tiled TIFF and Zarr out, the same edges as the image read whole;
what it refuses; progress on a terminal. A worker killed during a run on a
cluster is in test_cluster.py."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from test_progress import BAR, on_terminal, screen

import kalvexon

tifffile = pytest.importorskip("tifffile", reason="needs the dask extra, kalvexon[dask]")
pytest.importorskip("kalvexon.dask")
from kalvexon import _stream  # noqa: E402  (needs the dask extra)

zarr = _stream._quiet_zarr()


def edges_cli(*args: str, cwd: Path | None = None, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "kalvexon", "edges", *args], capture_output=True, text=True,
                          timeout=600, cwd=cwd, env=env)  # fmt: skip


def photo(rows: int, cols: int, seed: int = 3) -> np.ndarray:
    """Flat patches of many contrasts with noise: chains, corners and noise
    across every chunk."""
    rng = np.random.default_rng(seed)
    small = rng.normal(128, 40, (rows // 16 + 1, cols // 16 + 1))
    img = np.kron(small, np.ones((16, 16)))[:rows, :cols] + rng.normal(0, 4, (rows, cols))
    return np.clip(img, 0, 255).astype(np.uint8)


def read(path: Path) -> np.ndarray:
    if path.suffix == ".zarr":
        return np.asarray(zarr.open_array(str(path), mode="r")[:])
    return tifffile.imread(path)


@pytest.fixture(scope="module")
def image() -> np.ndarray:
    return photo(333, 517)


@pytest.mark.parametrize(
    ("source", "target", "options"),
    [("tiled.tif", "out.tif", []), ("striped.tif", "out.zarr", ["--no-thin"]),
     ("in.zarr", "out.tif", ["--no-pad", "--low", "10", "--high", "30"]), ("in.zarr", "out.zarr", ["--sigma", "2"]),
     ("tiled.tif", "out.tiff", ["--blur", "3", "--units", "absolute"])],
)  # fmt: skip
def test_the_same_edges_as_the_image_read_whole(image, tmp_path, source, target, options):
    tifffile.imwrite(tmp_path / "tiled.tif", image, tile=(64, 64), compression="zlib")
    tifffile.imwrite(tmp_path / "striped.tif", image, rowsperstrip=7)
    zarr.create_array(str(tmp_path / "in.zarr"), data=image, chunks=(50, 70))
    done = edges_cli(source, "-o", target, "--chunk", "96", *options, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert f"written to {target}" in done.stdout
    settings = {"thin": "--no-thin" not in options, "pad": "--no-pad" not in options}
    for flag, key, kind in (("--low", "low", float), ("--high", "high", float), ("--sigma", "sigma", float),
                            ("--blur", "times", int), ("--units", "units", str)):  # fmt: skip
        if flag in options:
            settings[key] = kind(options[options.index(flag) + 1])
    low, high = settings.pop("low", None), settings.pop("high", None)
    expected = np.asarray(kalvexon.edges(image, low, high, **settings))
    np.testing.assert_array_equal(read(tmp_path / target), expected)
    if target.endswith((".tif", ".tiff")):
        with tifffile.TiffFile(tmp_path / target) as tif:
            assert tif.pages.first.is_tiled
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []


def colour_photo(rows: int, cols: int) -> np.ndarray:
    """Patches of many colours, some of one luma with their neighbours, with
    noise of a strength of its own in each channel."""
    rng = np.random.default_rng(5)
    small = rng.normal(128, 40, (rows // 16 + 1, cols // 16 + 1, 3))
    img = np.kron(small, np.ones((16, 16, 1)))[:rows, :cols] + rng.normal(0, (2, 5, 3), (rows, cols, 3))
    return np.clip(img, 0, 255).astype(np.uint8)


@pytest.mark.parametrize(
    ("source", "target", "mode", "extra"),
    [("rgb.tif", "out.tif", "tensor", []), ("rgba.tif", "out.zarr", "strongest", ["--no-pad"]),
     ("rgb.zarr", "out.tif", "grey", ["--sigma", "2"]), ("rgb16.tif", "out.tif", "strongest", ["--units", "absolute"])],
)  # fmt: skip
def test_a_colour_image_streams_with_colour(tmp_path, source, target, mode, extra):
    """A colour TIFF (tiled, or in strips with alpha, or of 16 bits) or Zarr
    array in chunks: the edges of kalvexon.edges of the image in colour."""
    rgb = colour_photo(200, 230)
    alpha = np.concatenate([rgb, np.full((200, 230, 1), 9, np.uint8)], axis=2)
    tifffile.imwrite(tmp_path / "rgb.tif", rgb, photometric="rgb", tile=(64, 64))
    tifffile.imwrite(tmp_path / "rgba.tif", alpha, photometric="rgb", extrasamples=["unassalpha"], rowsperstrip=9)
    tifffile.imwrite(tmp_path / "rgb16.tif", rgb.astype(np.uint16) * 257, photometric="rgb", tile=(64, 64))
    zarr.create_array(str(tmp_path / "rgb.zarr"), data=rgb, chunks=(50, 70, 1))
    done = edges_cli(source, "-o", target, "--chunk", "96", "--colour", mode, *extra, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    pixels = {"rgba.tif": alpha, "rgb16.tif": rgb.astype(np.uint16) * 257}.get(source, rgb)
    settings: dict[str, object] = {"pad": "--no-pad" not in extra}
    if "--sigma" in extra:
        settings["sigma"] = 2.0
    if "--units" in extra:
        settings["units"] = "absolute"
    expected = np.asarray(kalvexon.edges(pixels, colour=mode, **settings))
    assert expected.any()
    np.testing.assert_array_equal(read(tmp_path / target), expected)


def test_a_rerun_replaces_a_zarr_output_whole(image, tmp_path):
    tifffile.imwrite(tmp_path / "in.tif", image, tile=(64, 64))
    assert edges_cli("in.tif", "-o", "out.zarr", "--chunk", "128", cwd=tmp_path).returncode == 0
    done = edges_cli("in.tif", "-o", "out.zarr", "--chunk", "64", "--no-thin", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = zarr.open_array(str(tmp_path / "out.zarr"), mode="r")
    assert out.chunks == (64, 64)
    np.testing.assert_array_equal(out[:], np.asarray(kalvexon.edges(image, thin=False)))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.tif", "out.zarr"]


# How a refusal of an option names the ways an edges run goes.
WHOLE = "a single IMAGE read whole"
STREAMED = "an image streamed in chunks"


@pytest.mark.parametrize(
    ("args", "status", "message"),
    [(["in.zarr", "-o", "out.png"], 1, "a streamed image is written as TIFF"),
     (["rgb.tif", "-o", "out.tif", "--chunk", "64"], 1,
      "rgb.tif: an image of shape 40 x 60 x 3; a streamed image has one channel (rows x columns), or is read in "
      "colour with --colour MODE"),
     (["planes.zarr", "-o", "out.tif", "--colour", "tensor"], 1,
      "planes.zarr: an image of shape 3 x 40 x 60; a streamed image has one channel (rows x columns), or three or "
      "four, channels last (rows x columns x 3 or 4)"),
     (["in.zarr", "-o", "out.tif", "--mask", "mask.png"], 2,
      f"--mask works with {WHOLE} or --out-dir DIR, not with {STREAMED} as in.zarr is"),
     (["in.zarr", "-o", "out.tif", "--stages", "panel.png"], 2,
      f"--stages works with {WHOLE}, not with {STREAMED} as in.zarr is"),
     (["in.zarr", "--out-dir", "outs", "--chunk", "64"], 2, f"--chunk works with {STREAMED}, not with --out-dir DIR"),
     (["in.zarr", "-o", "out.tif", "--delay", "5"], 2,
      f"--delay works with {WHOLE}, not with {STREAMED} as in.zarr is"),
     (["in.zarr", "-o", "out.tif", "--contours", "c.svg"], 2,
      f"--contours works with {WHOLE} or --out-dir DIR, not with {STREAMED} as in.zarr is"),
     (["in.zarr", "-o", "out.tif", "-j", "2"], 2, f"-j works with --out-dir DIR, not with {STREAMED} as in.zarr is"),
     (["in.zarr", "-o", "out.tif", "--overwrite"], 2,
      f"--overwrite works with --out-dir DIR, not with {STREAMED} as in.zarr is"),
     (["in.zarr", "-o", "folder.zarr"], 1, "exists and is not a Zarr array"),
     (["in.zarr", "-o", "missing/out.tif"], 1, "no such directory"),
     (["nothing.zarr", "-o", "out.tif"], 1, "nothing.zarr: no such file"),
     (["in.zarr", "-o", "out.tif", "--blur", "40"], 1, "in.zarr: "),
     (["in.zarr", "-o", "in.zarr"], 2, "is the input image itself"),
     (["photo.png", "-o", "out.zarr"], 2, "a streamed image is read from TIFF (.tif, .tiff) or Zarr")],
)  # fmt: skip
def test_refusals_in_one_line(tmp_path, args, status, message):
    zarr.create_array(str(tmp_path / "in.zarr"), data=photo(40, 60), chunks=(20, 20))
    tifffile.imwrite(tmp_path / "rgb.tif", np.zeros((40, 60, 3), np.uint8), photometric="rgb")
    zarr.create_array(str(tmp_path / "planes.zarr"), data=np.zeros((3, 40, 60), np.uint8), chunks=(3, 20, 20))
    (tmp_path / "folder.zarr").mkdir()
    (tmp_path / "folder.zarr" / "keep.txt").write_text("mine")
    kalvexon.imwrite(photo(40, 60), str(tmp_path / "photo.png"))
    done = edges_cli(*args, cwd=tmp_path)
    assert done.returncode == status, done.stderr
    lines = done.stderr.strip().splitlines()
    assert message in lines[-1] and "Traceback" not in done.stderr
    # A request that contradicts itself too is one line (status 2).
    assert len(lines) == 1
    assert (tmp_path / "folder.zarr" / "keep.txt").read_text() == "mine"
    assert not (tmp_path / "out.tif").exists() and not (tmp_path / "out.png").exists()


def test_progress_on_a_terminal(tmp_path):
    tifffile.imwrite(tmp_path / "in.tif", photo(300, 400), tile=(64, 64))
    status, stdout, shown = on_terminal(
        [sys.executable, "-m", "kalvexon", "edges", str(tmp_path / "in.tif"), "-o", str(tmp_path / "out.tif"),
         "--chunk", "64"]
    )  # fmt: skip
    assert status == 0, shown
    assert "written to" in stdout
    bars = [line for line in screen(shown) if BAR.search(line)]
    assert bars and "100%" in bars[-1]


def test_which_jobs_stream(tmp_path, monkeypatch):
    """A Zarr array either side, --chunk, or a TIFF past the size streams;
    other images, and files tifffile cannot read, go the usual way."""
    tifffile.imwrite(tmp_path / "small.tif", photo(40, 60))
    (tmp_path / "broken.tif").write_bytes(b"not a tiff")
    monkeypatch.setattr(_stream, "STREAM_ABOVE", 40 * 60 - 1)
    cases = {
        ("small.tif", "out.png", None): True,
        ("broken.tif", "out.png", None): False,
        ("photo.png", "out.png", None): False,
        ("photo.png", "out.zarr", None): True,
        ("in.zarr", "out.tif", None): True,
        ("photo.png", "out.tif", 64): True,
    }
    for (image, output, chunk), streams in cases.items():
        assert _stream.wants_stream(str(tmp_path / image), output, chunk) is streams, (image, output, chunk)
    monkeypatch.setattr(_stream, "STREAM_ABOVE", 40 * 60)
    assert not _stream.wants_stream(str(tmp_path / "small.tif"), "out.tif", None)


def test_ctrl_c_leaves_the_target_as_it_was(tmp_path):
    tifffile.imwrite(tmp_path / "in.tif", photo(2000, 2000), tile=(64, 64))
    (tmp_path / "out.tif").write_bytes(b"the old output")
    run = subprocess.Popen([sys.executable, "-m", "kalvexon", "edges", "in.tif", "-o", "out.tif", "--chunk", "64"],
                           cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)  # fmt: skip
    try:
        # Under way: the hidden store of the map is made before the first task.
        deadline = time.monotonic() + 120
        while not any(p.name.endswith(".tmp.zarr") for p in tmp_path.iterdir()):
            assert run.poll() is None, run.communicate()
            assert time.monotonic() < deadline, "the run did not start"
            time.sleep(0.02)
        run.send_signal(signal.SIGINT)
        _, stderr = run.communicate(timeout=120)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    assert run.returncode == 130, stderr
    assert "interrupted" in stderr and "Traceback" not in stderr
    assert (tmp_path / "out.tif").read_bytes() == b"the old output"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.tif", "out.tif"]


def test_a_ctrl_c_while_the_store_is_made_comes_after_it():
    """The store is made whole, then the interrupt is raised: zarr's own
    thread must not be left writing into a store that is being removed."""
    done = []
    with pytest.raises(KeyboardInterrupt):
        with _stream._whole():
            os.kill(os.getpid(), signal.SIGINT)  # handled before the next line
            done.append("made")
    assert done == ["made"]
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
