"""Reading image files at their full precision (read_image, and the command
line's road), and the errors of a file that cannot be read, through the
package and through the command line."""

from __future__ import annotations

import errno
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import image_files as f
import numpy as np
import pytest
from helpers import unprivileged

import _kalvexon

import kalvexon

HERE = Path(__file__).parent

# 16-bit values using both bytes, 0 and 65535 among them.
WORDS = (np.arange(37 * 53, dtype=np.int64).reshape(37, 53) * 4099 % 65536).astype(np.uint16)
WORDS[0, :2] = (0, 65535)
# Floats with fractions, negatives and large magnitudes: no 8 or 16-bit decode keeps them.
FLOATS = ((WORDS.astype(np.float64) - 30000.5) / 7.25).astype(np.float32)
FLOATS[1, :3] = (1e30, -1e-30, 0.1)
DOUBLES = (WORDS.astype(np.float64) - 30000.5) / 7.25 + 1e-9
BYTES = (WORDS >> 8).astype(np.uint8)


def scene(rows: int, cols: int) -> np.ndarray:
    """A ramp across the full 16-bit range with a bright disc and a dim bar
    on it: edges at the disc and the bar whatever the thresholds, and values
    an 8-bit decode would merge."""
    y, x = np.mgrid[0:rows, 0:cols]
    img = x * (30000.0 / cols) + y * 7.0
    img[(y - rows * 0.45) ** 2 + (x - cols * 0.4) ** 2 < (min(rows, cols) * 0.3) ** 2] += 30000
    img[rows // 5 : rows - rows // 5, cols * 2 // 3 : cols * 2 // 3 + 4] -= 9000
    return np.clip(img, 0, 65535)


# (file name, contents, the values read back, format of the view)
FULL_PRECISION = {
    "16-bit png": ("w.png", f.png16(WORDS.tolist()), WORDS, "H"),
    "16-bit tiff": ("w.tif", f.tiff(WORDS), WORDS, "H"),
    "16-bit big-endian tiff": ("w.tiff", f.tiff(WORDS, little=False), WORDS, "H"),
    "float32 tiff": ("f.tif", f.tiff(FLOATS, kind="float"), FLOATS, "f"),
    "float32 big-endian tiff": ("f.tif", f.tiff(FLOATS, kind="float", little=False), FLOATS, "f"),
    "float64 tiff": ("d.tif", f.tiff(DOUBLES, kind="float"), DOUBLES, "d"),
    "8-bit png": ("b.png", f.png(BYTES.tolist()), BYTES, "B"),
}


@pytest.mark.parametrize(
    "name, data, want, fmt", list(FULL_PRECISION.values()), ids=list(FULL_PRECISION)
)  # fmt: skip
def test_read_image_gives_the_stored_values(tmp_path, name, data, want, fmt):
    path = tmp_path / name
    path.write_bytes(data)
    view = kalvexon.read_image(path)
    assert isinstance(view, memoryview)
    assert (view.format, view.shape, view.ndim, view.readonly) == (fmt, want.shape, 2, True)
    got = np.asarray(view)
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)
    assert not got.flags.owndata  # a view of the native pixels, not a copy


RGB8 = np.dstack([BYTES, BYTES[::-1], 255 - BYTES])
RGB16 = np.dstack([WORDS, WORDS[:, ::-1], 65535 - WORDS])
RGBF = np.dstack([FLOATS, FLOATS[::-1] * 0.5, np.abs(FLOATS) * 0.25])
RGBD = np.dstack([DOUBLES, DOUBLES[::-1] * 0.5, np.abs(DOUBLES) * 0.25])
ALPHA = (WORDS & 0xFF).astype(np.uint8)

# (file name, contents, the values read back with colour=True, format)
COLOUR = {
    "8-bit colour png": ("c.png", f.png_colour(RGB8), RGB8, "B"),
    "16-bit colour png": ("c.png", f.png_colour(RGB16), RGB16, "H"),
    "8-bit colour png with alpha": ("a.png", f.png_colour(np.dstack([RGB8, ALPHA])), RGB8, "B"),
    "16-bit colour tiff": ("c.tif", f.tiff(RGB16), RGB16, "H"),
    "float32 colour tiff": ("c.tif", f.tiff(RGBF, kind="float"), RGBF, "f"),
    # Doubles in colour come back as the float32 colour files do.
    "float64 colour tiff": ("d.tif", f.tiff(RGBD, kind="float"), RGBD.astype(np.float32), "f"),
    "float64 colour tiff with alpha": (
        "d.tif",
        f.tiff(np.dstack([RGBD, RGBD[..., :1]]), kind="float"),
        RGBD.astype(np.float32),
        "f",
    ),
    "gray png": ("g.png", f.png(BYTES.tolist()), BYTES, "B"),
    "gray png with alpha": ("g.png", f.png_gray_alpha(BYTES, ALPHA), BYTES, "B"),
    "16-bit gray tiff": ("g.tif", f.tiff(WORDS), WORDS, "H"),
}


@pytest.mark.parametrize("name, data, want, fmt", list(COLOUR.values()), ids=list(COLOUR))
def test_read_image_in_colour_gives_the_stored_rgb(tmp_path, name, data, want, fmt):
    """Colour comes back rows x cols x 3 in RGB order, alpha dropped, at the
    file's own depth; a gray file (with or without alpha) stays 2-D."""
    path = tmp_path / name
    path.write_bytes(data)
    view = kalvexon.read_image(path, colour=True)
    assert isinstance(view, memoryview)
    assert (view.format, view.shape, view.ndim, view.readonly) == (fmt, want.shape, want.ndim, True)
    got = np.asarray(view)
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)
    assert not got.flags.owndata  # a view of the native pixels, not a copy
    # Without colour, the same file is read as it always was: gray.
    assert kalvexon.read_image(path).ndim == 2


def test_float_colour_tiff_becomes_float_gray(tmp_path):
    """Colour is mixed at the file's depth: the fractions survive."""
    red, green, blue = FLOATS, FLOATS[::-1] * 0.5, np.abs(FLOATS) * 0.25
    path = tmp_path / "c.tif"
    path.write_bytes(f.tiff(np.dstack([red, green, blue]), kind="float"))
    got = np.asarray(kalvexon.read_image(path))
    assert got.dtype == np.float32
    luma = 0.299 * red.astype(np.float64) + 0.587 * green + 0.114 * blue
    np.testing.assert_allclose(got, luma, rtol=1e-5, atol=1e-3)
    assert (got != np.round(got)).any()


@pytest.mark.parametrize("layout", [{}, {"tile": (16, 16)}, {"rowsperstrip": 5, "compression": "zlib"}])
def test_a_colour_tiff_of_doubles_reads_in_any_layout(tmp_path, layout):
    """OpenCV's reader refuses colour doubles (with a dump of its exception);
    they are read through libtiff, in strips or tiles, compressed or not,
    and mixed to grey as the float32 ones are."""
    tifffile = pytest.importorskip("tifffile")
    path = tmp_path / "d.tif"
    tifffile.imwrite(path, RGBD, photometric="rgb", **layout)
    np.testing.assert_array_equal(np.asarray(kalvexon.read_image(path, colour=True)), RGBD.astype(np.float32))
    singles = tmp_path / "f.tif"
    singles.write_bytes(f.tiff(RGBD.astype(np.float32), kind="float"))
    np.testing.assert_array_equal(np.asarray(kalvexon.read_image(path)), np.asarray(kalvexon.read_image(singles)))


def test_read_image_stays_valid_without_the_object_it_came_from(tmp_path):
    """The view holds the native pixels: nothing else needs to be kept."""
    path = tmp_path / "w.png"
    path.write_bytes(f.png16(WORDS.tolist()))
    array = np.asarray(kalvexon.read_image(path))
    other = np.asarray(kalvexon.read_image(path))
    assert not np.shares_memory(array, other)  # each read has its own pixels
    np.testing.assert_array_equal(array, WORDS)


def test_read_image_feeds_edges(tmp_path):
    pixels = scene(48, 64).astype(np.uint16)
    path = tmp_path / "s.png"
    path.write_bytes(f.png16(pixels.tolist()))
    got = kalvexon.edges(kalvexon.read_image(path), 20, 60)
    assert isinstance(got, memoryview)
    want = kalvexon.edges(pixels.astype(np.float32), 20, 60)
    np.testing.assert_array_equal(np.asarray(got), want)
    assert want.any()


def run_cli(*args: str, env: dict[str, str] | None = None, prefix: list[str] | None = None):
    return subprocess.run(
        [*(prefix or []), sys.executable, "-m", "kalvexon", "edges", *args],
        capture_output=True,
        text=True,
        timeout=300,
        env=env,
    )


@pytest.mark.parametrize(
    "name, data",
    [
        ("ramp.png", f.png16(scene(57, 66).astype(np.uint16).tolist())),
        ("ramp.tif", f.tiff(scene(57, 66).astype(np.uint16))),
        ("ramp-float.tif", f.tiff((scene(57, 66) / 65535 - 0.25).astype(np.float32), kind="float")),
    ],
    ids=["16-bit png", "16-bit tiff", "float tiff"],
)
@pytest.mark.parametrize("mode", ["single", "batch"])
def test_cli_edges_are_those_of_the_files_values(tmp_path, name, data, mode):
    """The command line reads the file at its depth: its edges are those of
    the file's values as floats, not of an 8-bit decode."""
    src = tmp_path / name
    src.write_bytes(data)
    values = np.asarray(kalvexon.read_image(src)).astype(np.float32)
    if mode == "single":
        out = tmp_path / "e.png"
        done = run_cli(str(src), "-o", str(out), "--low", "20", "--high", "60")
    else:
        out = tmp_path / "out" / (src.stem + ".png")
        done = run_cli(str(src), "--out-dir", str(tmp_path / "out"), "--low", "20", "--high", "60")
    assert done.returncode == 0, done.stderr
    want = kalvexon.edges(values, 20, 60)
    assert want.any()
    np.testing.assert_array_equal(np.asarray(kalvexon.read_image(out)), want)
    lossy = (values / values.max() * 255).astype(np.uint8) if values.min() >= 0 else None
    if lossy is not None:
        assert (kalvexon.edges(lossy, 20, 60) != want).any(), "an 8-bit decode would give the same edges"


# ------------------------------------------------------------------- paths


class FsPath:
    """An os.PathLike that is no pathlib path, giving str or bytes."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize(
    "as_path",
    [Path, lambda p: FsPath(str(p)), lambda p: FsPath(os.fsencode(p)), str, os.fsencode],
    ids=["pathlib", "PathLike of str", "PathLike of bytes", "str", "bytes"],
)
def test_every_kind_of_path_is_taken(tmp_path, as_path):
    src = tmp_path / "w.png"
    src.write_bytes(f.png16(WORDS.tolist()))
    np.testing.assert_array_equal(np.asarray(kalvexon.read_image(as_path(src))), WORDS)
    image = kalvexon.imread(as_path(src))
    assert image.get(0, 1) == 255.0
    kalvexon.imwrite(image, as_path(tmp_path / "back.png"))
    np.testing.assert_array_equal(np.asarray(kalvexon.read_image(tmp_path / "back.png")), BYTES)


def test_a_non_utf8_file_name_is_read_and_written(tmp_path):
    name = os.fsencode(tmp_path) + b"/\xff\xfe.png"
    with open(name, "wb") as out:
        out.write(f.png16(WORDS.tolist()))
    # A str that os.fsdecode gives for it names the same file.
    np.testing.assert_array_equal(np.asarray(kalvexon.read_image(Path(os.fsdecode(name)))), WORDS)
    kalvexon.imwrite(kalvexon.imread(os.fsdecode(name)), FsPath(name + b".out.png"))
    assert os.path.exists(name + b".out.png")


@pytest.mark.parametrize(
    "path, error, message",
    [
        ("", ValueError, r"^read_image: path is empty$"),
        (b"a\0b.png", ValueError, r"^read_image: path contains a NUL byte$"),
        (FsPath("a\0b.png"), ValueError, r"^read_image: path contains a NUL byte$"),
        (None, TypeError, r"os\.PathLike"),
        (3, TypeError, r"os\.PathLike"),
    ],
    ids=["empty", "nul", "nul in a PathLike", "None", "int"],
)
def test_read_image_refuses_what_is_not_a_path(path, error, message):
    with pytest.raises(error, match=message):
        kalvexon.read_image(path)


# ------------------------------------------------------------------- errors

LIMIT = "1000"  # pixels: the limit the child processes run with


def _truncated(d: Path) -> Path:
    data = f.png(f.GRADIENT)
    path = d / "cut.png"
    path.write_bytes(data[: len(data) // 2])
    return path


def _cut_jpeg(d: Path) -> Path:
    """A JPEG without the second half of its scan, which libjpeg decodes
    with grey in place of the rest (within the children's pixel limit)."""
    whole = d / "whole.jpg"
    kalvexon.imwrite(kalvexon.from_array(scene(24, 32).astype(np.float32) / 257), str(whole))
    data = whole.read_bytes()
    whole.unlink()
    scan = data.index(b"\xff\xda")
    path = d / "cut.jpg"
    path.write_bytes(data[: (scan + len(data)) // 2])
    return path


def _gif(d: Path) -> Path:
    path = d / "anim.gif"
    path.write_bytes(b"GIF89a\x02\x00\x02\x00\x00\x00\x00")
    return path


def _beyond_limit(d: Path) -> Path:
    path = d / "big.png"
    path.write_bytes(f.png([[k % 256 for k in range(40)]] * 30))  # 1200 pixels
    return path


def _directory(d: Path) -> Path:
    path = d / "album.png"
    path.mkdir()
    return path


def _text(d: Path) -> Path:
    path = d / "notes.png"
    path.write_text("not an image at all\n")
    return path


# name: (make the file, exception type, errno, message of the exception with
# {path} for the path, the command line's reason after "PATH: ")
ERRORS = {
    "missing": (
        lambda d: d / "missing.png",
        "FileNotFoundError", errno.ENOENT,
        "[Errno 2] No such file or directory: '{path}'",
        "no such file",
    ),
    "directory": (
        _directory,
        "IsADirectoryError", errno.EISDIR,
        "[Errno 21] Is a directory: '{path}'",
        "is a directory, not an image",
    ),
    "text file": (
        _text,
        "NotAnImageError", None,
        "{path}: not an image: no image format that OpenCV reads matches its contents",
        "not an image: no image format that OpenCV reads matches its contents",
    ),
    "truncated png": (
        _truncated,
        "DamagedImageError", None,
        "{path}: damaged image data: the PNG file is cut short",
        "damaged image data: the PNG file is cut short",
    ),
    "truncated jpeg": (
        _cut_jpeg,
        "DamagedImageError", None,
        "{path}: damaged image data: the JPEG file is cut short",
        "damaged image data: the JPEG file is cut short",
    ),
    "gif": (
        _gif,
        "NotAnImageError", None,
        "{path}: a GIF image, which this build cannot read",
        "a GIF image, which this build cannot read",
    ),
    "beyond the pixel limit": (
        _beyond_limit,
        "ImageTooLargeError", None,
        "{path}: 40 x 30 pixels is beyond OpenCV's limit of 1000 pixels; set the environment variable "
        "OPENCV_IO_MAX_IMAGE_PIXELS to 1200 or more before the program starts to read it",
        "40 x 30 pixels is beyond OpenCV's limit of 1000 pixels; set the environment variable "
        "OPENCV_IO_MAX_IMAGE_PIXELS to 1200 or more before the program starts to read it",
    ),
}  # fmt: skip

APIS = ["read_image", "imread", "edges_file"]

CHILD = textwrap.dedent("""
    import json, os, pathlib, sys
    import kalvexon
    from kalvexon import _native

    calls = {
        "read_image": kalvexon.read_image,
        "imread": kalvexon.imread,
        "edges_file": lambda p: _native.edges_file(os.fsencode(p), sys.argv[2], {"low": 20, "high": 60, "times": 1}),
    }
    out = {}
    for name, path in json.loads(sys.argv[1]).items():
        for api, call in calls.items():
            try:
                call(pathlib.Path(path))
                out[name + "/" + api] = None
            except Exception as e:
                out[name + "/" + api] = {
                    "type": type(e).__name__,
                    "message": str(e),
                    "errno": getattr(e, "errno", "none"),
                    "filename": getattr(e, "filename", "none"),
                    "oserror": isinstance(e, OSError),
                    "image_error": isinstance(e, kalvexon.ImageReadError),
                }
    print(json.dumps(out))
    """)


def limited_env() -> dict[str, str]:
    return dict(os.environ, OPENCV_IO_MAX_IMAGE_PIXELS=LIMIT)


@pytest.fixture(scope="module")
def bad_files(tmp_path_factory) -> dict[str, Path]:
    d = tmp_path_factory.mktemp("bad")
    return {name: case[0](d) for name, case in ERRORS.items()}


@pytest.fixture(scope="module")
def api_failures(bad_files, tmp_path_factory) -> tuple[dict, str]:
    """What each API raises for each bad file, in a child whose OpenCV has
    the small pixel limit, and the child's standard error."""
    out = tmp_path_factory.mktemp("out") / "o.png"
    paths = {name: str(p) for name, p in bad_files.items()}
    done = subprocess.run(
        [sys.executable, "-c", CHILD, json.dumps(paths), str(out)],
        capture_output=True,
        text=True,
        timeout=300,
        env=limited_env(),
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout), done.stderr


@pytest.mark.parametrize("api", APIS)
@pytest.mark.parametrize("case", list(ERRORS))
def test_api_tells_each_failure_apart(api_failures, bad_files, case, api):
    _, kind, code, message, _ = ERRORS[case]
    path = str(bad_files[case])
    got = api_failures[0][f"{case}/{api}"]
    if (case, api) == ("truncated jpeg", "imread"):
        # imread's decode is _kalvexon.imread's, which gives such a file with grey for the rest.
        assert got is None
        return
    assert got == {
        "type": kind,
        "message": message.format(path=path),
        "errno": code,
        "filename": path,
        "oserror": True,
        "image_error": code is None,
    }


def test_api_failures_print_nothing(api_failures):
    """The checks come before OpenCV, and what its codecs say goes through
    the package: nothing of their own on standard error."""
    assert api_failures[1] == ""


def test_the_codecs_say_nothing_of_pixels_they_decode_right(photo_dir, tmp_path):
    """libpng warns of the known incorrect sRGB profile of these photos, and
    decodes them as they are: nothing is printed, by any reader."""
    paths = {name: str(photo_dir / name) for name in ("astronaut.png", "chelsea.png")}
    done = subprocess.run(
        [sys.executable, "-c", CHILD, json.dumps(paths), str(tmp_path / "o.png")],
        capture_output=True, text=True, timeout=300,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert set(json.loads(done.stdout).values()) == {None}, "each read"
    assert done.stderr == ""
    cli = run_cli(paths["astronaut.png"], "-o", str(tmp_path / "e.png"), "--colour", "strongest")
    assert cli.returncode == 0 and cli.stderr == "", cli.stderr


@pytest.mark.parametrize(
    "case, mode",
    # A folder's walk enters a directory whatever its name: no failure there.
    [
        (case, mode)
        for case in ERRORS
        for mode in ("single", "stages", "batch")
        # nor a file of an extension that is not an image's.
        if (case, mode) not in (("directory", "batch"), ("gif", "batch"))
    ],
)
def test_cli_says_each_failure_in_one_line(tmp_path, case, mode):
    make, _, _, _, reason = ERRORS[case]
    folder = tmp_path / "in"
    folder.mkdir()
    bad = make(folder)
    out = tmp_path / "out"
    if mode == "batch":
        good = folder / "good.png"
        good.write_bytes(f.png16(scene(20, 20).astype(np.uint16).tolist()))
        # A missing file is named on the command line; the others are found in the folder.
        args = [str(folder), *([str(bad)] if case == "missing" else []), "--out-dir", str(out)]
    elif mode == "single":
        args = [str(bad), "-o", str(tmp_path / "e.png")]
    else:
        args = [str(bad), "-o", str(tmp_path / "e.png"), "--stages", str(tmp_path / "p.png")]
    if case == "directory" and mode != "batch":
        reason += " (give --out-dir DIR for the images in it)"
    done = run_cli(*args, env=limited_env())
    assert done.returncode == 1
    assert done.stderr == f"kalvexon edges: error: {bad}: {reason}\n"
    if mode == "batch":
        assert "1 done, 0 skipped, 1 failed" in done.stdout
        [record] = [json.loads(line) for line in (out / "kalvexon-failures.jsonl").read_text().splitlines()]
        assert (record["src"], record["status"], record["reason"]) == (str(bad), "failed", reason)


def test_a_file_that_cannot_be_opened_is_a_permission_error(tmp_path):
    path = tmp_path / "locked.png"
    path.write_bytes(f.png(f.GRADIENT))
    path.chmod(0)
    prefix = unprivileged(path)
    done = subprocess.run(
        [*prefix, sys.executable, "-c", CHILD, json.dumps({"locked": str(path)}), str(tmp_path / "o.png")],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    for api in APIS:
        got = json.loads(done.stdout)[f"locked/{api}"]
        assert (got["type"], got["errno"], got["filename"]) == ("PermissionError", errno.EACCES, str(path)), api
    cli = run_cli(str(path), "-o", str(tmp_path / "e.png"), prefix=prefix)
    assert cli.stderr == f"kalvexon edges: error: {path}: cannot be opened (Permission denied)\n"


def test_what_the_codecs_say_stays_with_the_thread_that_decodes(bad_files, tmp_path):
    """Each thread keeps what libjpeg says of its own file: a JPEG cut short
    is refused and a whole one read, however many decode at once."""
    from concurrent.futures import ThreadPoolExecutor

    whole = tmp_path / "whole.jpg"
    kalvexon.imwrite(kalvexon.from_array(scene(24, 32).astype(np.float32) / 257), str(whole))
    cut = bad_files["truncated jpeg"]

    def read(k: int) -> str:
        try:
            kalvexon.read_image(cut if k % 2 else whole)
            return "whole"
        except kalvexon.DamagedImageError:
            return "cut"

    with ThreadPoolExecutor(8) as pool:
        got = list(pool.map(read, range(400)))
    assert got == ["cut" if k % 2 else "whole" for k in range(400)]


def test_core_imread_is_unchanged(bad_files, capfd):
    """_kalvexon.imread keeps its own message for every file that does not
    decode, and a JPEG cut short decodes as it always did, grey where the
    data ends; the codecs no longer print their reasons on standard error."""
    for case in ["missing", "directory", "text file", "truncated png"]:
        with pytest.raises(RuntimeError, match=r"^read_gray: No image data$"):
            _kalvexon.imread(str(bad_files[case]))
    assert _kalvexon.imread(str(bad_files["truncated jpeg"])).dims == [24, 32]
    assert capfd.readouterr().err == ""


def test_image_read_errors_pickle(tmp_path):
    """Errors travel between processes (a Dask worker's) as they are."""
    import pickle

    path = _text(tmp_path)
    with pytest.raises(kalvexon.NotAnImageError) as caught:
        kalvexon.read_image(path)
    back = pickle.loads(pickle.dumps(caught.value))
    assert (type(back), str(back), back.filename, back.strerror, back.errno) == (
        kalvexon.NotAnImageError,
        str(caught.value),
        str(path),
        caught.value.strerror,
        None,
    )
