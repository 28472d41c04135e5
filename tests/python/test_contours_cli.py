"""Contours as files: `python -m kalvexon edges ... --contours FILE` (SVG,
JSON, GeoJSON), the same beside each edge map with --out-dir, and
kalvexon.write_contours."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np
import pytest
from helpers import unprivileged

import kalvexon
from kalvexon import batch

try:
    import distributed
except ImportError:  # the dask extra is not installed
    distributed = None

ROWS, COLS = 56, 72
# A point read back lies within half of the last decimal written.
SVG_TOLERANCE = 0.5e-3 + 1e-9
DATA_TOLERANCE = 0.5e-4 + 1e-9


def disc_and_square(seed: int = 3) -> np.ndarray:
    """A bright disc and a darker square on a noisy ground."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:ROWS, 0:COLS]
    img = 40 + rng.integers(0, 10, size=(ROWS, COLS))
    img[(y - 28) ** 2 + (x - 22) ** 2 < 14**2] = 210
    img[16:40, 46:64] = 130
    return img.astype(np.uint8)


def write_picture(path: Path, seed: int = 3) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    kalvexon.imwrite(kalvexon.from_array(disc_and_square(seed)), str(path))
    return path


@pytest.fixture(scope="module")
def photo(tmp_path_factory) -> Path:
    return write_picture(tmp_path_factory.mktemp("contours") / "photo.png")


def run_cli(*args: str, prefix: list[str] | None = None, **kwargs) -> subprocess.CompletedProcess:
    argv = [*(prefix or []), sys.executable, "-m", "kalvexon", "edges", *args]
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, **kwargs)


# --------------------------------------------------------------- reading back


def read_svg(path: Path) -> tuple[int, int, list[tuple[bool, np.ndarray]]]:
    root = ET.parse(path).getroot()
    assert root.tag == "{http://www.w3.org/2000/svg}svg"
    width, height = int(root.get("width")), int(root.get("height"))
    assert root.get("viewBox") == f"-0.5 -0.5 {width} {height}"
    found = []
    for element in root.iter("{http://www.w3.org/2000/svg}path"):
        d = element.get("d")
        assert re.fullmatch(r"M[-\d. ]+L[-\d. ]+Z?", d), d
        numbers = [float(v) for v in re.findall(r"-?\d+\.\d+", d)]
        found.append((d.endswith("Z"), np.array(numbers).reshape(-1, 2)))
    return width, height, found


def read_json(path: Path) -> tuple[int, int, list[tuple[bool, np.ndarray]]]:
    text = path.read_text()
    assert text.count("\n") == 1, "one line"
    data = json.loads(text)
    found = []
    for c in data["contours"]:
        points = np.array(c["points"], dtype=float).reshape(-1, 2)
        assert len(c["strength"]) == len(c["direction"]) == len(points)
        found.append((c["closed"], points))
    return data["width"], data["height"], found


def read_geojson(path: Path) -> tuple[int, int, list[tuple[bool, np.ndarray]]]:
    data = json.loads(path.read_text())
    assert data["type"] == "FeatureCollection"
    found = []
    for feature in data["features"]:
        assert feature["type"] == "Feature" and feature["geometry"]["type"] == "LineString"
        points = np.array(feature["geometry"]["coordinates"], dtype=float)
        closed = feature["properties"]["closed"]
        assert len(points) >= 2
        assert len(feature["properties"]["strength"]) == len(points)
        if closed:
            np.testing.assert_array_equal(points[-1], points[0])
            points = points[:-1]
        found.append((closed, points))
    x0, y0, x1, y1 = data["bbox"]
    assert (x0, y0) == (-0.5, -0.5)
    return round(x1 - x0), round(y1 - y0), found


READERS = {
    "svg": (read_svg, SVG_TOLERANCE),
    "json": (read_json, DATA_TOLERANCE),
    "geojson": (read_geojson, DATA_TOLERANCE),
}

OPTIONS = {
    "automatic": ([], {}),
    "absolute-blur2": (
        ["--low", "6", "--high", "18", "--units", "absolute", "--blur", "2"],
        {"low": 6, "high": 18, "times": 2, "units": "absolute"},
    ),
    "sigma": (["--sigma", "1.5", "--no-thin", "--no-pad"], {"sigma": 1.5}),
}


def assert_same_contours(found, expected, tolerance):
    assert len(found) == len(expected)
    for (closed, points), contour in zip(found, expected, strict=True):
        assert closed == contour.closed
        np.testing.assert_allclose(points, np.asarray(contour), rtol=0, atol=tolerance)


@pytest.mark.parametrize("options", OPTIONS, ids=list(OPTIONS))
@pytest.mark.parametrize("form", READERS)
def test_the_file_holds_the_contours_of_the_library(form, options, photo, tmp_path):
    """Whatever the format, a standard parser reads back the points and
    closed flags of kalvexon.contours with the command's settings (whatever
    --thin and --pad), at the image's size; the edge map is written too."""
    arguments, settings = OPTIONS[options]
    target = tmp_path / f"curves.{form}"
    done = run_cli(str(photo), "-o", str(tmp_path / "edges.png"), "--contours", str(target), *arguments)
    assert done.returncode == 0, done.stderr
    expected = kalvexon.contours(kalvexon.read_image(photo), **settings)
    assert len(expected) >= 2 and any(c.closed for c in expected)
    assert f"{len(expected)} contours" in done.stdout
    read, tolerance = READERS[form]
    width, height, found = read(target)
    assert (width, height) == (COLS, ROWS)
    assert_same_contours(found, expected, tolerance)
    assert sorted(os.listdir(tmp_path)) == sorted(["edges.png", target.name])


def test_json_keeps_strength_direction_and_thresholds(photo, tmp_path):
    target = tmp_path / "curves.json"
    done = run_cli(str(photo), "-o", str(tmp_path / "edges.png"), "--contours", str(target))
    assert done.returncode == 0, done.stderr
    data = json.loads(target.read_text())
    image = kalvexon.read_image(photo)
    assert data["units"] == "relative"
    np.testing.assert_allclose(data["thresholds"], kalvexon.thresholds(image), rtol=1e-12)
    for written, contour in zip(data["contours"], kalvexon.contours(image), strict=True):
        np.testing.assert_allclose(written["strength"], contour.strength, rtol=1e-5)
        np.testing.assert_allclose(written["direction"], contour.direction, rtol=0, atol=DATA_TOLERANCE)


@pytest.mark.parametrize("form", READERS)
def test_write_contours_from_python_matches_the_command(form, photo, tmp_path):
    """The public writer gives the very bytes the command line writes."""
    image = kalvexon.read_image(photo)
    found = kalvexon.contours(image)
    kalvexon.write_contours(found, tmp_path / f"lib.{form}", COLS, ROWS, thresholds=kalvexon.thresholds(image),
                            units="relative")  # fmt: skip
    done = run_cli(str(photo), "-o", str(tmp_path / "e.png"), "--contours", str(tmp_path / f"cli.{form}"))
    assert done.returncode == 0, done.stderr
    assert (tmp_path / f"lib.{form}").read_bytes() == (tmp_path / f"cli.{form}").read_bytes()


def test_json_numbers_are_rounded_as_printf_rounds_them(photo):
    """The native formatter against Python's own %-formatting of every value."""
    from kalvexon import _contour_files

    found = kalvexon.contours(kalvexon.read_image(photo))
    text = _contour_files.contours_text(found, "json", COLS, ROWS).decode()
    pieces = []
    for contour in found:
        xy = np.asarray(contour)
        points = ",".join(f"[{x:.4f},{y:.4f}]" for x, y in xy)
        strength = ",".join(f"{v:.6g}" for v in contour.strength.tolist())
        direction = ",".join(f"{v:.4f}" for v in contour.direction.tolist())
        closed = "true" if contour.closed else "false"
        pieces.append(f'{{"closed":{closed},"points":[{points}],"strength":[{strength}],"direction":[{direction}]}}')
    assert text == f'{{"width":{COLS},"height":{ROWS},"contours":[{",".join(pieces)}]}}\n'


# ------------------------------------------------------------------- folders


def snapshot(root: Path) -> dict[str, int]:
    """Every output under root (not the run's list of settings) and its
    inode: a replaced file gets a new one."""
    return {
        str(p.relative_to(root)): p.stat().st_ino
        for p in sorted(root.rglob("*"))
        if p.is_file() and p.name != batch.MANIFEST_NAME
    }


@pytest.mark.skipif(distributed is None, reason="needs the dask extra, kalvexon[dask]")
def test_a_cluster_writes_the_same_files(tmp_path):
    write_picture(tmp_path / "in" / "a.png")
    done = run_cli(
        str(tmp_path / "in"), "--out-dir", str(tmp_path / "out"), "--contours", "svg", "--scheduler", "local"
    )
    assert done.returncode == 0, done.stderr
    expected = kalvexon.contours(kalvexon.read_image(tmp_path / "in" / "a.png"))
    assert_same_contours(read_svg(tmp_path / "out" / "a.svg")[2], expected, SVG_TOLERANCE)
    assert (tmp_path / "out" / "a.png").exists()


def test_folders_get_contours_beside_each_edge_map(tmp_path):
    inputs = tmp_path / "in"
    write_picture(inputs / "a.png", 1)
    write_picture(inputs / "sub" / "b.png", 2)
    out = tmp_path / "out"
    first = run_cli(str(inputs), "--out-dir", str(out), "--contours", "geojson", "-j", "2")
    assert first.returncode == 0, first.stderr
    assert list(snapshot(out)) == ["a.geojson", "a.png", "sub/b.geojson", "sub/b.png"]
    for name in ("a", "sub/b"):
        expected = kalvexon.contours(kalvexon.read_image(inputs / f"{name}.png"))
        assert_same_contours(read_geojson(out / f"{name}.geojson")[2], expected, DATA_TOLERANCE)
    before = snapshot(out)

    again = run_cli(str(inputs), "--out-dir", str(out), "--contours", "geojson")
    assert again.returncode == 0, again.stderr
    assert "0 done, 2 skipped" in again.stdout
    assert snapshot(out) == before

    # An image is done when both files exist: only the missing one is made.
    written = (out / "a.geojson").read_bytes()
    (out / "a.geojson").unlink()
    partly = run_cli(str(inputs), "--out-dir", str(out), "--contours", "geojson")
    assert "1 done, 1 skipped" in partly.stdout, partly.stdout + partly.stderr
    now = snapshot(out)
    assert {k: v for k, v in now.items() if k != "a.geojson"} == {k: v for k, v in before.items() if k != "a.geojson"}
    assert (out / "a.geojson").read_bytes() == written

    forced = run_cli(str(inputs), "--out-dir", str(out), "--contours", "geojson", "--overwrite")
    assert "2 done, 0 skipped" in forced.stdout, forced.stdout + forced.stderr
    rewritten = snapshot(out)
    assert all(rewritten[k] != now[k] for k in now)


# ---------------------------------------------------------------- refusals


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["-o", "edges.png", "--contours", "curves.txt"], "--contours curves.txt: the extension picks the format: "
         ".svg, .json or .geojson"),
        (["-o", "edges.png", "--contours", "curves"], ".svg, .json or .geojson"),
        (["--out-dir", "out", "--contours", "txt"], "give the format alone (svg, json or geojson)"),
        (["--out-dir", "out", "--contours", "curves.svg"], "give the format alone (svg, json or geojson)"),
    ],
)  # fmt: skip
def test_a_bad_format_is_refused_before_any_work(arguments, message, photo, tmp_path):
    done = run_cli(str(photo), *arguments, cwd=tmp_path)
    assert done.returncode == 2
    assert message in done.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("form", READERS)
def test_write_contours_refuses_another_extension(form, tmp_path):
    with pytest.raises(ValueError, match=r"\.svg, \.json or \.geojson"):
        kalvexon.write_contours([], tmp_path / f"curves.{form}x", 4, 4)
    assert os.listdir(tmp_path) == []


# ------------------------------------------------------------ failed writes


def test_a_directory_in_the_way_fails_that_image_and_leaves_no_file(tmp_path):
    """The contours are written whole to a hidden file that is then renamed:
    when the rename fails, the hidden file goes too."""
    write_picture(tmp_path / "in" / "a.png")
    out = tmp_path / "out"
    (out / "a.svg").mkdir(parents=True)
    done = run_cli(str(tmp_path / "in"), "--out-dir", str(out), "--contours", "svg", "--overwrite")
    assert done.returncode == 1
    assert f"{out / 'a.svg'}" in done.stderr
    assert sorted(os.listdir(out)) == ["a.png", "a.svg", batch.FAILURES_NAME, batch.MANIFEST_NAME]
    assert os.listdir(out / "a.svg") == []


def test_a_read_only_directory_gets_no_file(photo, tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    probe = tmp_path / "probe"
    probe.write_text("x")
    probe.chmod(0)
    prefix = unprivileged(probe)
    locked.chmod(0o555)
    try:
        done = run_cli(
            str(photo), "-o", str(tmp_path / "edges.png"), "--contours", str(locked / "c.json"), prefix=prefix
        )
        assert done.returncode == 1
        assert "--contours" in done.stderr and str(locked / "c.json") in done.stderr
        assert os.listdir(locked) == []
    finally:
        locked.chmod(0o755)
