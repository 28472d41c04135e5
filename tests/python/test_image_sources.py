"""The images users hold beyond files, Tensors and buffers of numbers: bool
maps, objects that NumPy converts (``__array__``, ``__array_interface__``),
image files held in memory (bytes, bytes-like objects, file objects), and
colour images, bool maps and file objects given to imwrite."""

from __future__ import annotations

import io
import json
import os
import struct
import subprocess
import sys
import textwrap
import zlib

import image_files as f
import numpy as np
import pytest

import kalvexon


def disc(rows: int = 40, cols: int = 48) -> np.ndarray:
    """A bool map of a disc and a bar: edges in every direction."""
    y, x = np.mgrid[0:rows, 0:cols]
    inside = (y - 18) ** 2 + (x - 20) ** 2 < 11**2
    inside[5:35, 38:42] = True
    return inside


MAP = disc()
BYTES = MAP.astype(np.uint8) * 255  # the reference: the same map as uint8 0 and 255


class ArrayOnly:
    """Offers __array__ and nothing else, as an xarray or a torch tensor does."""

    def __init__(self, array: np.ndarray) -> None:
        self._array = array

    def __array__(self, dtype=None, copy=None):
        return self._array


class InterfaceOnly:
    """Offers __array_interface__ alone, as a PIL image does."""

    def __init__(self, array: np.ndarray) -> None:
        self._array = array  # keeps the memory the interface points to
        self.__array_interface__ = array.__array_interface__


# How each kind of image is made from the uint8 reference, and whether
# edges gives a NumPy array for it.
KINDS = {
    "bool": lambda: BYTES != 0,
    "__array__ only": lambda: ArrayOnly(BYTES),
    "__array_interface__ only": lambda: InterfaceOnly(BYTES),
    "__array__ of bools": lambda: ArrayOnly(BYTES != 0),
    "bool, reversed and strided": lambda: (np.ascontiguousarray(BYTES[::-1, ::-1]) != 0)[::-1, ::-1],
}

ROUTINES = {
    "edges": lambda image: np.asarray(kalvexon.edges(image)),
    "edges at given thresholds": lambda image: np.asarray(kalvexon.edges(image, 20, 60, 1, thin=False, pad=False)),
    "contours": lambda image: [np.asarray(c).tolist() for c in kalvexon.contours(image)],
    "thresholds": kalvexon.thresholds,
    "noise": kalvexon.noise,
}


@pytest.mark.parametrize("routine", list(ROUTINES.values()), ids=list(ROUTINES))
@pytest.mark.parametrize("kind", list(KINDS.values()), ids=list(KINDS))
def test_every_kind_of_image_gives_the_result_of_its_uint8_copy(kind, routine):
    want = routine(BYTES)
    got = routine(kind())
    if isinstance(want, np.ndarray):
        assert want.any()  # the fixture has edges
        np.testing.assert_array_equal(got, want)
    else:
        assert got == want


def test_an_object_numpy_converts_gives_a_numpy_map_read_without_a_copy():
    from kalvexon._image_arguments import image_argument

    held = InterfaceOnly(BYTES)
    assert np.shares_memory(image_argument(held), BYTES)
    found = kalvexon.edges(ArrayOnly(BYTES))
    assert isinstance(found, np.ndarray) and found.dtype == np.uint8


def test_a_colour_bool_image_is_read_as_its_uint8_copy():
    colour = np.stack([MAP, ~MAP, MAP], axis=-1)
    np.testing.assert_array_equal(kalvexon.edges(colour), kalvexon.edges(colour.astype(np.uint8) * 255))


def test_the_dask_road_takes_bools():
    da = pytest.importorskip("dask.array")
    import kalvexon.dask

    got = kalvexon.dask.edges(da.from_array(MAP, chunks=(20, 24))).compute()
    want = kalvexon.dask.edges(da.from_array(BYTES, chunks=(20, 24))).compute()
    assert want.any()
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("kind", list(KINDS.values()), ids=list(KINDS))
def test_the_single_steps_take_every_kind_of_image(kind):
    reference = kalvexon.edge_stages(kalvexon.from_array(BYTES), 20, 60)
    stages = kalvexon.edge_stages(kind(), 20, 60)
    assert [label for label, _ in stages] == [label for label, _ in reference]
    for (_, got), (_, want) in zip(stages, reference, strict=True):
        np.testing.assert_array_equal(kalvexon.view(got), kalvexon.view(want))
    panel = kalvexon.stage_panel([("in", kind()), ("edges", BYTES)])
    want_panel = kalvexon.stage_panel([("in", kalvexon.from_array(BYTES)), ("edges", kalvexon.from_array(BYTES))])
    np.testing.assert_array_equal(kalvexon.view(panel), kalvexon.view(want_panel))


def test_imwrite_writes_a_bool_map_as_its_bytes(tmp_path):
    kalvexon.imwrite(MAP, tmp_path / "bool.png")
    kalvexon.imwrite(BYTES, tmp_path / "bytes.png")
    assert (tmp_path / "bool.png").read_bytes() == (tmp_path / "bytes.png").read_bytes()
    np.testing.assert_array_equal(np.asarray(kalvexon.read_image(tmp_path / "bool.png")), BYTES)


# ---------------------------------------------------------- read_image

WORDS = (np.arange(37 * 53, dtype=np.int64).reshape(37, 53) * 4099 % 65536).astype(np.uint16)
RGB = (np.arange(7 * 9 * 3).reshape(7, 9, 3) * 37 % 256).astype(np.uint8)

# (name, file contents, colour)
FILES = {
    "8-bit png": (f.png(BYTES.tolist()), False),
    "16-bit png": (f.png16(WORDS.tolist()), False),
    "float tiff": (f.tiff(WORDS.astype(np.float32) / 7, kind="float"), False),
    "colour png in colour": (f.png_colour(RGB), True),
    "colour png in gray": (f.png_colour(RGB), False),
    "bmp": (f.bmp(BYTES[:8, :8].tolist()), False),
}

# How each in-memory kind is made of a file's contents.
SOURCES = {
    "bytes": bytes,
    "bytearray": bytearray,
    "memoryview": memoryview,
    "numpy uint8 buffer": lambda data: np.frombuffer(data, np.uint8),
    "BytesIO": io.BytesIO,
    "a slice of a memoryview": lambda data: memoryview(b"xx" + data)[2:],
}


@pytest.mark.parametrize("source", list(SOURCES.values()), ids=list(SOURCES))
@pytest.mark.parametrize("data, colour", list(FILES.values()), ids=list(FILES))
def test_an_image_in_memory_gives_the_pixels_of_its_file(tmp_path, data, colour, source):
    path = tmp_path / "image"
    path.write_bytes(data)
    want = kalvexon.read_image(path, colour=colour)
    got = kalvexon.read_image(source(data), colour=colour)
    assert (got.format, got.shape) == (want.format, want.shape)
    np.testing.assert_array_equal(np.asarray(got), np.asarray(want))


def test_an_open_file_is_read_to_its_end(tmp_path):
    path = tmp_path / "image.png"
    path.write_bytes(f.png16(WORDS.tolist()))
    with open(path, "rb") as file:
        np.testing.assert_array_equal(np.asarray(kalvexon.read_image(file)), WORDS)
    (tmp_path / "notes.pgm").write_text("P2\n1 1\n255\n7\n")
    with open(tmp_path / "notes.pgm") as text:
        with pytest.raises(TypeError, match=r"^read_image: the file object's read\(\) gave str, not bytes"):
            kalvexon.read_image(text)


def test_bytes_name_a_file_unless_no_path_can_be_them(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    png = f.png(BYTES.tolist())
    # A file whose name is a PNG signature without a NUL byte: still a path.
    name = b"\x89PNG\r\n.png"
    (tmp_path / os.fsdecode(name)).write_bytes(png)
    np.testing.assert_array_equal(np.asarray(kalvexon.read_image(name)), BYTES)
    np.testing.assert_array_equal(np.asarray(kalvexon.read_image(png)), BYTES)  # a NUL and a signature
    with pytest.raises(ValueError, match=r"^read_image: path contains a NUL byte$"):
        kalvexon.read_image(b"a\0b.png")  # a NUL, no signature: the path it always was
    with pytest.raises(kalvexon.NotAnImageError):
        kalvexon.read_image(b"x" * 5000)  # longer than any path


# Heads of each reader's signature, and of near misses: an in-memory image is
# told to be no image exactly when its file is (OpenCV's haveImageReader).
HEADS = {
    "pgm": b"P5\n4 4\n255\n",
    "pam": b"P7\nWIDTH 4\n",
    "pfm": b"Pf\n4 4\n-1\n",
    "P8": b"P8\n4 4\n",
    "P5 without a space": b"P5x4 4\n",
    "radiance": b"#?RADIANCE\n",
    "rgbe": b"#?RGBE\n",
    "sun raster": b"\x59\xa6\x6a\x95",
    "jpeg 2000 codestream": b"\xff\x4f\xff\x51",
    "jp2": b"\0\0\0\x0cjP  \r\n\x87\n",
    "tiff": b"II*\0",
    "big tiff": b"II+\0",
    "big-endian big tiff": b"MM\0+",
    "webp header": b"RIFF\x24\0\0\0WEBPVP8 \x18\0\0\0\x30\x01\0\x9d\x01\x2a\x08\0\x08\0",
    "bmp": b"BM",
    "jpeg": b"\xff\xd8\xff",
    "webp": b"RIFF\x24\0\0\0WEBPVP8 ",
    "gif": b"GIF89a",
    "text": b"hello",
}


@pytest.mark.parametrize("head", list(HEADS.values()), ids=list(HEADS))
def test_data_is_no_image_exactly_when_its_file_is_none(tmp_path, head):
    data = head + bytes(range(256)) * 4

    def kind(source):
        try:
            kalvexon.read_image(source)
        except kalvexon.ImageReadError as err:
            return type(err)
        return None

    path = tmp_path / "head"
    path.write_bytes(data)
    from_file = kind(path)
    assert (kind(memoryview(data)) is kalvexon.NotAnImageError) == (from_file is kalvexon.NotAnImageError)


CHILD = textwrap.dedent("""
    import json, pathlib, sys
    import kalvexon

    out = {}
    for name, path in json.loads(sys.argv[1]).items():
        data = pathlib.Path(path).read_bytes()
        for source, value in (("file", pathlib.Path(path)), ("memory", memoryview(data))):
            try:
                kalvexon.read_image(value)
                out[name + "/" + source] = None
            except kalvexon.ImageReadError as e:
                out[name + "/" + source] = [type(e).__name__, e.strerror, e.filename is None, str(e)]
    print(json.dumps(out))
    """)

# name: (contents, the reason for the data in memory)
BAD_DATA = {
    "empty": (b"", "not an image: the data is empty"),
    "text": (b"not an image at all\n", "not an image: no image format that OpenCV reads matches its contents"),
    "truncated png": (f.png(f.GRADIENT)[:60], "damaged image data: the PNG data is cut short"),
    "damaged jpeg": (
        f.jpeg_claiming(8, 8)[:40] + bytes(64),
        "damaged image data: OpenCV recognises a JPEG image but cannot decode it",
    ),
    "beyond the pixel limit": (
        f.png([[k % 256 for k in range(40)]] * 30),
        "40 x 30 pixels is beyond OpenCV's limit of 1000 pixels; set the environment variable "
        "OPENCV_IO_MAX_IMAGE_PIXELS to 1200 or more before the program starts to read it",
    ),
}


def test_data_in_memory_fails_as_its_file_fails_without_a_file_name(tmp_path):
    paths = {}
    for name, (data, _) in BAD_DATA.items():
        paths[name] = str(tmp_path / name.replace(" ", "_"))
        (tmp_path / name.replace(" ", "_")).write_bytes(data)
    env = dict(os.environ, OPENCV_IO_MAX_IMAGE_PIXELS="1000")  # read when OpenCV loads
    run = subprocess.run(
        [sys.executable, "-c", CHILD, json.dumps(paths)], env=env, capture_output=True, text=True, check=True
    )
    out = json.loads(run.stdout)
    for name, (_, reason) in BAD_DATA.items():
        from_file, in_memory = out[name + "/file"], out[name + "/memory"]
        assert in_memory == [from_file[0], reason, True, reason], name


def test_read_image_decodes_without_holding_the_source_open():
    # A view of a bytearray that is released after the call can be resized.
    data = bytearray(f.png(BYTES.tolist()))
    pixels = kalvexon.read_image(memoryview(data))
    data.extend(b"more")
    np.testing.assert_array_equal(np.asarray(pixels), BYTES)


# -------------------------------------------------------------- imwrite


def png_rgb(data: bytes) -> np.ndarray:
    """The pixels of an 8 or 16-bit RGB PNG of filter-0 rows, decoded here,
    apart from OpenCV: the file's own colours."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, header = 8, b"", None
    while at < len(data):
        (length,) = struct.unpack(">I", data[at : at + 4])
        kind, body = data[at + 4 : at + 8], data[at + 8 : at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour_type = header
    assert colour_type == 2
    size = depth // 8
    raw = zlib.decompress(idat)
    stride = 1 + width * 3 * size
    rows = []
    previous = bytearray(stride - 1)
    for i in range(height):
        line = bytearray(raw[i * stride + 1 : (i + 1) * stride])
        kind = raw[i * stride]
        bpp = 3 * size
        for k in range(len(line)):
            left = line[k - bpp] if k >= bpp else 0
            up = previous[k]
            upleft = previous[k - bpp] if k >= bpp else 0
            if kind == 1:
                line[k] = (line[k] + left) & 255
            elif kind == 2:
                line[k] = (line[k] + up) & 255
            elif kind == 3:
                line[k] = (line[k] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - upleft
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - upleft)
                line[k] = (line[k] + (left if pa <= pb and pa <= pc else up if pb <= pc else upleft)) & 255
        rows.append(bytes(line))
        previous = line
    dtype = np.uint8 if size == 1 else ">u2"
    return np.frombuffer(b"".join(rows), dtype).reshape(height, width, 3).astype(np.uint16 if size == 2 else np.uint8)


COLOURS = {
    "uint8": RGB,
    "uint16": (np.arange(5 * 6 * 3).reshape(5, 6, 3) * 2791 % 65536).astype(np.uint16),
    "uint8 with alpha": np.concatenate([RGB, np.full((7, 9, 1), 9, np.uint8)], axis=-1),
    "uint8, channels reversed (a view)": RGB[..., ::-1],
}


@pytest.mark.parametrize("image", list(COLOURS.values()), ids=list(COLOURS))
def test_a_colour_image_is_written_in_its_own_colours(tmp_path, image):
    rgb = image[..., :3]
    kalvexon.imwrite(image, tmp_path / "c.png")
    data = (tmp_path / "c.png").read_bytes()
    np.testing.assert_array_equal(png_rgb(data), rgb)  # the file's colours
    back = kalvexon.read_image(tmp_path / "c.png", colour=True)
    np.testing.assert_array_equal(np.asarray(back), rgb)
    stream = io.BytesIO()
    kalvexon.imwrite(image, stream, format="png")
    assert stream.getvalue() == data


def test_a_16_bit_colour_tiff_round_trips(tmp_path):
    image = COLOURS["uint16"]
    kalvexon.imwrite(image, tmp_path / "c.tif")
    np.testing.assert_array_equal(np.asarray(kalvexon.read_image(tmp_path / "c.tif", colour=True)), image)


@pytest.mark.parametrize(
    "image",
    [BYTES, MAP, WORDS, InterfaceOnly(BYTES)],
    ids=["uint8", "bool", "uint16", "__array_interface__ only"],
)
@pytest.mark.parametrize("format", ["png", ".PNG", "tiff", "bmp"])
def test_a_file_object_gets_the_bytes_of_the_file(tmp_path, image, format):
    path = tmp_path / ("image." + format.lstrip(".").lower())
    kalvexon.imwrite(image, path)
    stream = io.BytesIO()
    kalvexon.imwrite(image, stream, format=format)
    assert stream.getvalue() == path.read_bytes()


def test_a_tensor_is_written_to_a_file_object_as_to_a_file(tmp_path):
    tensor = kalvexon.from_array(np.array([[300.7, -1.0], [np.nan, 17.0]], np.float32))
    kalvexon.imwrite(tensor, tmp_path / "t.png")
    stream = io.BytesIO()
    kalvexon.imwrite(tensor, stream, format="png")
    assert stream.getvalue() == (tmp_path / "t.png").read_bytes()


def _write(image, target, **kwargs):
    return lambda d: kalvexon.imwrite(image, target(d) if callable(target) else target, **kwargs)


def _stream(d):
    return io.BytesIO()


def _a_png(d):
    return d / "a.png"


# name: (the call, of the folder, the error, its message)
REFUSALS = {
    "no format": (_write(BYTES, _stream), ValueError, r"^imwrite: format is needed to write to a file object$"),
    "unknown format": (_write(BYTES, _stream, format="qqq"), ValueError, r"^imwrite: no image format 'qqq'$"),
    "a path for a format": (_write(BYTES, _stream, format="a/b"), ValueError, r"^imwrite: no image format 'a/b'$"),
    "format with a path": (_write(BYTES, _a_png, format="png"), ValueError, r"^imwrite: format is for a file object"),
    "no pixels": (_write(BYTES[:0], _stream, format="png"), RuntimeError, r"^imwrite: the image has no pixels$"),
    "two channels": (
        _write(np.zeros((2, 2, 2), np.uint8), _stream, format="png"),
        ValueError,
        r"^imwrite: a colour image is rows x columns x 3 or 4 channels",
    ),
    "int32 colour": (_write(np.zeros((2, 2, 3), np.int32), _a_png), TypeError, r"^imwrite: pixels of format 'i'"),
    "a text stream": (_write(BYTES, lambda d: io.StringIO(), format="png"), TypeError, r"string argument expected"),
}


@pytest.mark.parametrize("call, error, message", list(REFUSALS.values()), ids=list(REFUSALS))
def test_imwrite_refuses_in_one_line(tmp_path, call, error, message):
    with pytest.raises(error, match=message):
        call(tmp_path)
    assert not (tmp_path / "a.png").exists()
