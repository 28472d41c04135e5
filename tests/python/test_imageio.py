"""Reading image files as tensors, and writing tensors as image files."""

from __future__ import annotations

import os
import shutil
from pathlib import Path

import cv2_reference as ref
import numpy as np
import pytest
from helpers import f32, values, write_file

import _kalvexon

import kalvexon

# Real photographs of the scikit-image samples: gray, colour, palette, JPEG.
PHOTOS = [
    "camera.png",
    "coins.png",
    "moon.png",
    "page.png",
    "astronaut.png",
    "chelsea.png",
    "coffee.png",
    "palette_color.png",
    "rocket.jpg",
    "retina.jpg",
]


# ------------------------------------------------------------------- reading


@pytest.fixture(scope="module")
def sources() -> dict[str, np.ndarray]:
    """Pixels of the test files, OpenCV's channel order (BGR, BGRA)."""
    rng = np.random.default_rng(1234)
    gray = rng.integers(0, 256, size=(37, 53), dtype=np.uint8)
    colour = rng.integers(0, 256, size=(29, 41, 3), dtype=np.uint8)
    rgba = rng.integers(0, 256, size=(17, 23, 4), dtype=np.uint8)
    smooth = np.add.outer(np.arange(64) * 3, np.arange(80) * 2).astype(np.uint8)
    return {
        "gray.png": gray,
        "gray.bmp": gray,
        "gray.jpg": smooth,
        "gray.pgm": gray,
        "gray.tif": gray,
        "colour.png": colour,
        "colour.bmp": colour,
        "colour.jpg": colour,
        "rgba.png": rgba,
        "gray16.png": (gray.astype(np.uint16) * 257),
        "3x4.png": np.array([[0, 1, 2, 3], [64, 127, 128, 200], [252, 253, 254, 255]], dtype=np.uint8),
    }


@pytest.fixture(scope="module")
def written_files(sources, tmp_path_factory) -> dict[str, Path]:
    """The test files, written by OpenCV itself."""
    d = tmp_path_factory.mktemp("written")
    paths = {name: d / name for name in sources}
    ref.write({paths[n]: a for n, a in sources.items()}, d / "scratch")
    return paths


@pytest.fixture(scope="module")
def reference(written_files, photo_dir, tmp_path_factory) -> dict[str, np.ndarray]:
    """OpenCV's grayscale decode of every written file and every photo."""
    paths = dict(written_files) | {name: photo_dir / name for name in PHOTOS}
    decoded = ref.read_gray(list(paths.values()), tmp_path_factory.mktemp("ref"))
    return dict(zip(paths, decoded, strict=True))


@pytest.mark.parametrize(
    "name",
    [
        "gray.png",
        "gray.bmp",
        "gray.jpg",
        "gray.pgm",
        "gray.tif",
        "colour.png",
        "colour.bmp",
        "colour.jpg",
        "rgba.png",
        "gray16.png",
        "3x4.png",
    ],
)
def test_written_file_reads_as_opencvs_grayscale_decode(name, written_files, reference):
    """Every pixel equals OpenCV's own grayscale decode, colour and 16-bit files included."""
    expected = reference[name]
    assert expected is not None
    t = kalvexon.imread(str(written_files[name]))
    assert t.rank == 2
    assert t.dims == list(expected.shape)
    np.testing.assert_array_equal(ref.tensor_to_array(t), expected.astype(np.float32))


@pytest.mark.parametrize("name", PHOTOS)
def test_photo_reads_as_opencvs_grayscale_decode(name, photo_dir, reference):
    """Real photographs, gray and colour, PNG and JPEG, match OpenCV pixel for pixel."""
    expected = reference[name]
    t = kalvexon.imread(str(photo_dir / name))
    assert t.dims == list(expected.shape)
    np.testing.assert_array_equal(ref.tensor_to_array(t), expected.astype(np.float32))


def test_3x4_png_reads_its_bytes_row_by_row(written_files):
    """A 3 x 4 gray PNG gives dims [3, 4] and its bytes as floats, unscaled."""
    t = kalvexon.imread(str(written_files["3x4.png"]))
    assert (t.rank, t.dims, t.length) == (2, [3, 4], 12)
    assert values(t) == [[0.0, 1.0, 2.0, 3.0], [64.0, 127.0, 128.0, 200.0], [252.0, 253.0, 254.0, 255.0]]


@pytest.mark.parametrize("name", ["colour.png", "colour.bmp"])
def test_colour_file_reads_as_a_mix_of_its_channels(name, sources, written_files):
    """Lossless colour reads as the luma mix of B, G and R, not as any one channel."""
    bgr = sources[name].astype(np.float64)
    t = ref.tensor_to_array(kalvexon.imread(str(written_files[name])))
    for c in range(3):
        assert not np.array_equal(t, bgr[:, :, c])
    luma = 0.114 * bgr[:, :, 0] + 0.587 * bgr[:, :, 1] + 0.299 * bgr[:, :, 2]
    assert np.abs(t - luma).max() < 1.5  # each decoder rounds in its own way


@pytest.mark.parametrize("path_type", [str, os.fsencode, lambda p: bytearray(os.fsencode(p))])
def test_path_may_be_str_bytes_or_bytearray(path_type, written_files):
    """The three string kinds name the same file."""
    t = kalvexon.imread(path_type(str(written_files["3x4.png"])))
    assert t.get(2, 3) == 255.0


def test_bytes_path_that_is_not_utf8_is_read(tmp_path, written_files):
    """A file name that is not valid UTF-8 is passed through byte for byte."""
    name = write_file(os.fsencode(str(tmp_path)) + b"/\xff\xfe.png", written_files["3x4.png"].read_bytes())
    assert kalvexon.imread(name).dims == [3, 4]


def test_reading_then_showing_bytes_round_trips(written_files, tmp_path):
    """Every byte read maps back to itself: imwrite of an imread gives the same file pixels."""
    src = written_files["gray.png"]
    kalvexon.imwrite(kalvexon.imread(str(src)), str(tmp_path / "back.png"))
    original, back = ref.read_gray([src, tmp_path / "back.png"], tmp_path / "scratch")
    np.testing.assert_array_equal(back, original)


def _damaged(tmp_path: Path, name: str, written_files) -> Path:
    good = written_files["gray.png"].read_bytes()
    contents = {
        "missing.png": None,
        "zero-bytes.png": b"",
        "truncated.png": good[: len(good) // 2],
        "header-only.png": good[:40],
        "not-an-image.png": b"this is text, not pixels\n" * 20,
        "no-extension": b"\x00\x01\x02" * 50,
    }[name]
    path = tmp_path / name
    if contents is not None:
        path.write_bytes(contents)
    return path


@pytest.mark.parametrize(
    "name", ["missing.png", "zero-bytes.png", "truncated.png", "header-only.png", "not-an-image.png", "no-extension"]
)
def test_unreadable_file_has_no_image_data(name, tmp_path, written_files):
    """Files OpenCV cannot decode fail in _kalvexon with read_gray's message,
    as OpenCV itself fails (the package tells them apart: test_read_errors.py)."""
    path = _damaged(tmp_path, name, written_files)
    assert ref.read_gray([path], tmp_path / "scratch") == [None]
    with pytest.raises(RuntimeError, match=r"^read_gray: No image data$"):
        _kalvexon.imread(str(path))


def test_directory_has_no_image_data(tmp_path):
    with pytest.raises(RuntimeError, match=r"^read_gray: No image data$"):
        _kalvexon.imread(str(tmp_path))


@pytest.mark.parametrize("path", ["", b"", bytearray()])
def test_empty_path_is_refused(path):
    with pytest.raises(ValueError, match=r"^imread: path is empty$"):
        kalvexon.imread(path)


@pytest.mark.parametrize("path", [b"secret\x00.png", "secret\x00.png", b"secret\x00", b"\x00secret"])
def test_nul_byte_path_is_refused_not_cut_short(path, tmp_path, monkeypatch, written_files):
    """A readable file 'secret' exists, so a path cut at the NUL would open it."""
    monkeypatch.chdir(tmp_path)
    shutil.copyfile(written_files["3x4.png"], tmp_path / "secret")
    assert kalvexon.imread("secret").dims == [3, 4]
    with pytest.raises(ValueError, match=r"^imread: path contains a NUL byte$"):
        kalvexon.imread(path)


@pytest.mark.parametrize("bad", [None, 3, 1.5, ["x.png"]])
@pytest.mark.parametrize("read", [kalvexon.imread, _kalvexon.imread], ids=["package", "core"])
def test_path_of_another_kind_is_a_type_error(read, bad):
    with pytest.raises(TypeError):
        read(bad)


def test_core_imread_takes_no_path_object(written_files):
    """_kalvexon.imread stays as it is; the package's imread takes os.PathLike."""
    with pytest.raises(TypeError):
        _kalvexon.imread(written_files["3x4.png"])


def test_imread_is_core_imread_after_the_checks(written_files):
    """The package hands out _kalvexon's functions themselves, except imread:
    the package checks the file first, then decodes it with _kalvexon.imread."""
    assert kalvexon.imshow is _kalvexon.imshow
    assert kalvexon.Tensor is _kalvexon.Tensor
    assert kalvexon.imread is not _kalvexon.imread
    for name in ["gray.png", "colour.jpg", "gray16.png"]:
        path = str(written_files[name])
        assert values(kalvexon.imread(path)) == values(_kalvexon.imread(path)), name


# ------------------------------------------------------------------- writing

WRAP_VALUES = [
    0.0,
    17.9,
    255.0,
    255.9,
    256.0,
    300.7,
    -0.5,
    -1.0,
    -2.0,
    float("nan"),
    1e10,
    -1e10,
    float("inf"),
    -256.0,
    511.0,
    127.0,
]


def test_imwrite_writes_the_display_bytes(tmp_path):
    """Wrap-around and truncation as in imshow: 256 -> 0, 300.7 -> 44, -1 -> 255, NaN -> 0."""
    t = kalvexon.from_list([WRAP_VALUES[:8], WRAP_VALUES[8:]])
    kalvexon.imwrite(t, str(tmp_path / "w.png"))
    [back] = ref.read_gray([tmp_path / "w.png"], tmp_path / "scratch")
    expected = np.array(
        [[ref.display_byte(v) for v in WRAP_VALUES[:8]], [ref.display_byte(v) for v in WRAP_VALUES[8:]]]
    )
    np.testing.assert_array_equal(back, expected)
    assert back[0, 5] == 44 and back[0, 7] == 255 and back[0, 4] == 0


@pytest.mark.parametrize("ext", ["png", "bmp", "pgm", "tif"])
def test_imwrite_lossless_formats_keep_every_byte(ext, tmp_path):
    values = [[float((i * 16 + j) % 256) for j in range(16)] for i in range(16)]
    path = tmp_path / f"all.{ext}"
    kalvexon.imwrite(kalvexon.from_list(values), os.fsencode(path))
    [back] = ref.read_gray([path], tmp_path / "scratch")
    np.testing.assert_array_equal(back, np.array(values))


def test_imwrite_jpeg_is_close(tmp_path):
    values = [[float(4 * i + 2 * j) for j in range(40)] for i in range(32)]
    kalvexon.imwrite(kalvexon.from_list(values), str(tmp_path / "a.jpg"))
    [back] = ref.read_gray([tmp_path / "a.jpg"], tmp_path / "scratch")
    assert np.abs(back.astype(int) - np.array(values)).max() <= 8


def test_imwrite_leaves_the_tensor_unchanged(tmp_path):
    t = kalvexon.from_list([[300.7, -1.0]])
    kalvexon.imwrite(t, str(tmp_path / "a.png"))
    assert values(t) == [[f32(300.7), -1.0]]


@pytest.mark.parametrize(
    "case, error, message",
    [
        ("empty", ValueError, r"^imwrite: path is empty$"),
        ("nul", ValueError, r"^imwrite: path contains a NUL byte$"),
        ("unknown extension", ValueError, r"^imwrite: no image format for the file name '.*\.unknownext'$"),
        ("no extension", ValueError, r"^imwrite: no image format for the file name '.*noext'$"),
        ("rank 1", RuntimeError, r"^tensor2mat: unsupported image format$"),
        ("rank 3", RuntimeError, r"^tensor2mat: unsupported image format$"),
    ],
)
def test_imwrite_failure_messages(case, error, message, tmp_path):
    image = kalvexon.from_list([[1.0, 2.0]])
    path = {
        "empty": "",
        "nul": str(tmp_path / "a\x00.png"),
        "unknown extension": str(tmp_path / "a.unknownext"),
        "no extension": str(tmp_path / "noext"),
    }
    tensor = {"rank 1": kalvexon.from_list([1.0, 2.0]), "rank 3": kalvexon.Tensor(2, 2, 2)}.get(case, image)
    with pytest.raises(error, match=message) as caught:
        kalvexon.imwrite(tensor, path.get(case, str(tmp_path / "ok.png")))
    assert not isinstance(caught.value, OSError)
    assert not (tmp_path / "ok.png").exists()
    assert not (tmp_path / "a").exists()


def test_imwrite_into_a_read_only_directory_fails(tmp_path):
    if os.geteuid() == 0:
        target = "/proc/kalvexon-test.png"  # not writable even by root
    else:
        (tmp_path / "ro").mkdir(mode=0o555)
        target = str(tmp_path / "ro" / "a.png")
    # A refusal of the system; test_safe_writes.py covers each reason.
    with pytest.raises(OSError) as caught:
        kalvexon.imwrite(kalvexon.from_list([[1.0]]), target)
    assert caught.value.filename == target
    assert caught.value.strerror.startswith(f"imwrite: cannot write '{target}': ")


@pytest.mark.parametrize("bad", [None, [[1.0]], 3])
def test_imwrite_needs_a_tensor(bad, tmp_path):
    with pytest.raises(TypeError):
        kalvexon.imwrite(bad, str(tmp_path / "a.png"))


# ------------------------------------------------------------------- writing buffers

# Every byte, in a grid whose rows and columns differ.
BYTES = (np.arange(7 * 9) * 37 % 256).astype(np.uint8).reshape(7, 9)


def read_back(path) -> np.ndarray:
    return np.asarray(kalvexon.read_image(path))


@pytest.mark.parametrize(
    "layout",
    [
        lambda a: a,
        np.asfortranarray,
        lambda a: a[::-1, ::2],
        lambda a: a.T,
        lambda a: memoryview(a.copy()).toreadonly(),
        lambda a: np.lib.stride_tricks.as_strided(a, (3, 9), (0, 1)),  # one row, three times
    ],
    ids=["C", "F", "reversed and sliced", "transposed", "read-only memoryview", "zero row stride"],
)
@pytest.mark.parametrize("ext", ["png", "bmp", "pgm", "tif"])
def test_imwrite_writes_bytes_as_they_are_in_any_layout(layout, ext, tmp_path):
    image = layout(BYTES)
    kalvexon.imwrite(image, tmp_path / f"b.{ext}")
    np.testing.assert_array_equal(read_back(tmp_path / f"b.{ext}"), np.asarray(image))


@pytest.mark.parametrize("ext", ["png", "bmp", "pgm", "tif"])
def test_an_edge_map_is_the_file_of_its_tensor_and_round_trips(ext, tmp_path):
    image = np.zeros((40, 56), np.float32)
    image[10:30, 12:40] = 200
    kalvexon.imwrite(kalvexon.edges(kalvexon.from_array(image)), tmp_path / f"t.{ext}")
    for i, found in enumerate([kalvexon.edges(image), kalvexon.edges(memoryview(image))]):
        assert np.asarray(found).any()
        path = tmp_path / f"e{i}.{ext}"
        kalvexon.imwrite(found, path)
        assert path.read_bytes() == (tmp_path / f"t.{ext}").read_bytes()
        np.testing.assert_array_equal(read_back(path), np.asarray(found))


WIDE = np.array([[0, 1, 128, 257], [32768, 40000, 65280, 65535]], np.uint16)


@pytest.mark.parametrize("ext", ["png", "tif", "pgm", "pnm", "PNG"])
def test_uint16_keeps_its_16_bits_where_the_format_stores_them(ext, tmp_path):
    kalvexon.imwrite(WIDE[:, ::-1], tmp_path / f"w.{ext}")
    back = read_back(tmp_path / f"w.{ext}")
    assert back.dtype == np.uint16
    np.testing.assert_array_equal(back, WIDE[:, ::-1])


def test_uint16_is_scaled_to_8_bits_elsewhere(tmp_path):
    kalvexon.imwrite(WIDE, tmp_path / "w.bmp")
    expected = (WIDE.astype(np.int64) * 255 + 32767) // 65535
    np.testing.assert_array_equal(read_back(tmp_path / "w.bmp"), expected)
    assert expected.tolist() == [[0, 0, 0, 1], [128, 156, 254, 255]]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_float_buffers_are_written_as_a_tensor_of_their_values(dtype, tmp_path):
    grid = np.array(WRAP_VALUES, dtype).reshape(2, 8)
    kalvexon.imwrite(kalvexon.from_array(grid), tmp_path / "tensor.png")
    kalvexon.imwrite(np.asfortranarray(grid), tmp_path / "buffer.png")
    assert (tmp_path / "buffer.png").read_bytes() == (tmp_path / "tensor.png").read_bytes()


@pytest.mark.parametrize(
    "image, error, message",
    [
        (
            np.zeros((2, 2), np.int32),
            TypeError,
            r"^imwrite: pixels of format 'i' are not supported; expected bool, uint8, ",
        ),
        (np.zeros((2, 2), np.float16), TypeError, r"^imwrite: pixels of format 'e' are not supported"),
        (
            np.zeros((2, 2, 2), np.uint8),
            ValueError,
            r"^imwrite: a colour image is rows x columns x 3 or 4 channels \(channels last\), got 2 x 2 x 2$",
        ),
        (
            np.zeros(4, np.uint8),
            ValueError,
            r"^imwrite: expected a 2-D image or a colour one \(rows x columns x channels\), got 1 axis$",
        ),
        (np.zeros((0, 4), np.uint8), RuntimeError, r"^imwrite: the image has no pixels$"),
        (np.zeros((4, 0), np.float32), RuntimeError, r"^imwrite: the image has no pixels$"),
        ([[1, 2]], TypeError, r"^imwrite: expected a Tensor or a 2-D buffer of .* pixels, got list$"),
    ],
    ids=["int32", "float16", "3-D", "1-D", "no rows", "no columns", "list"],
)
def test_imwrite_refuses_a_buffer_it_cannot_write_in_one_line(image, error, message, tmp_path):
    with pytest.raises(error, match=message):
        kalvexon.imwrite(image, tmp_path / "a.png")
    assert not (tmp_path / "a.png").exists()
