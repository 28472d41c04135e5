"""The README's examples run as written: its Python blocks in order, in one
interpreter (each builds on the ones before it, as a reader's session does),
and its `python -m kalvexon edges` commands, in a directory holding the
files they name."""

from __future__ import annotations

import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import image_files
import numpy as np
import pytest
from helpers import ROOT

import kalvexon

BLOCK = re.compile(r"^```(\w*)\n(.*?)^```", re.S | re.M)

needs_display = pytest.mark.skipif(
    not kalvexon.display_available(), reason="needs an X display: run through scripts/with-display.sh (make test)"
)


def blocks(language: str) -> list[str]:
    text = (ROOT / "README.md").read_text()
    return [body for lang, body in BLOCK.findall(text) if lang == language]


def commands() -> list[str]:
    """The edges commands of the shell blocks. `tune` waits for a person at
    its window, and `make` and `pip` set up rather than show the package."""
    lines = [line.strip() for body in blocks("") for line in body.splitlines()]
    return [line for line in lines if line.startswith("python -m kalvexon edges ")]


@pytest.fixture
def workdir(tmp_path, camera) -> Path:
    """A directory with every file the examples read: photo.png and a mask of
    its size, a folder of photos, TIFF scans in subfolders, a JPEG, and a
    tiled TIFF and a Zarr array to stream."""
    shutil.copy(camera, tmp_path / "photo.png")
    (tmp_path / "photos").mkdir()
    shutil.copy(camera, tmp_path / "photos" / "a.png")
    picture = kalvexon.imread(str(camera))
    (tmp_path / "scans" / "2024").mkdir(parents=True)
    kalvexon.imwrite(picture, str(tmp_path / "scans" / "2024" / "s.tif"))
    kalvexon.imwrite(picture, str(tmp_path / "extra.jpg"))
    mask = np.zeros((picture.dims[0], picture.dims[1]), np.uint8)
    mask[picture.dims[0] // 4 :, : picture.dims[1] // 2] = 255
    kalvexon.imwrite(mask, str(tmp_path / "mask.png"))
    # A colour photo: the picture with its channels shifted apart.
    grey = np.asarray(kalvexon.read_image(str(camera)))
    rgb = np.stack([grey, np.roll(grey, 9, axis=1), 255 - grey], axis=-1)
    (tmp_path / "photo-colour.png").write_bytes(image_files.png_colour(rgb))
    # The streamed examples' tiled TIFF and Zarr array.
    tifffile = pytest.importorskip("tifffile")
    from kalvexon import _stream

    pixels = np.asarray(kalvexon.read_image(str(camera)))
    tifffile.imwrite(tmp_path / "scan.tif", pixels, tile=(128, 128))
    _stream._quiet_zarr().create_array(str(tmp_path / "mosaic.zarr"), data=pixels, chunks=(200, 200))
    return tmp_path


def test_the_readme_has_examples_of_both_kinds():
    assert len(blocks("python")) >= 4
    assert len(commands()) >= 5


@needs_display
def test_every_python_example_runs_as_written(workdir):
    script = "\n".join(blocks("python"))
    done = subprocess.run([sys.executable, "-c", script], cwd=workdir, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("command", commands())
def test_every_command_runs_as_written(workdir, command):
    argv = shlex.split(command)
    assert argv[:3] == ["python", "-m", "kalvexon"]
    done = subprocess.run([sys.executable, *argv[1:]], cwd=workdir, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "error" not in done.stderr, done.stderr
