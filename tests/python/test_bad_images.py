"""Damaged, hostile and odd image files given to imread: each one is refused
with RuntimeError and the interpreter survives."""

import os
import subprocess
import sys
import textwrap

import image_files as f
import pytest
from helpers import write_file

import _kalvexon as kx

PNG = f.png(f.GRADIENT)
BMP = f.bmp(f.GRADIENT)
JPEG = f.JPEG_8X8
NO_DATA = "read_gray: No image data"
PIXEL_LIMIT = "CV_IO_MAX_IMAGE"


def flipped(data: bytes, at: int) -> bytes:
    b = bytearray(data)
    b[at] ^= 0xFF
    return bytes(b)


def bmp_with(offset: int, value: bytes) -> bytes:
    b = bytearray(BMP)
    b[offset : offset + len(value)] = value
    return bytes(b)


# (file name, contents, message pattern)
BAD_FILES = {
    "zero-byte png": ("a.png", b"", NO_DATA),
    "zero-byte jpeg": ("a.jpg", b"", NO_DATA),
    "zero-byte bmp": ("a.bmp", b"", NO_DATA),
    "png signature only": ("a.png", PNG[:8], NO_DATA),
    "png cut in the header": ("a.png", PNG[:30], NO_DATA),
    "png cut in the data": ("a.png", PNG[: len(PNG) // 2], NO_DATA),
    "png without its end": ("a.png", PNG[:-12], NO_DATA),
    "png header crc": ("a.png", flipped(PNG, 20), NO_DATA),
    "png width out of range": ("a.png", flipped(PNG, 16), NO_DATA),
    "png compressed data": ("a.png", flipped(PNG, 50), NO_DATA),
    "jpeg markers only": ("a.jpg", JPEG[:8], NO_DATA),
    "jpeg cut in the tables": ("a.jpg", JPEG[:100], NO_DATA),
    "jpeg cut before the scan": ("a.jpg", JPEG[: len(JPEG) // 2], NO_DATA),
    "jpeg quantisation table": ("a.jpg", flipped(JPEG, 20), NO_DATA),
    "jpeg huffman table": ("a.jpg", flipped(JPEG, 114), NO_DATA),
    "jpeg scan header": ("a.jpg", flipped(JPEG, len(JPEG) - 20), NO_DATA),
    "bmp cut in the header": ("a.bmp", BMP[:30], NO_DATA),
    "bmp cut in the pixels": ("a.bmp", BMP[:-1], NO_DATA),
    "bmp 7 bits per pixel": ("a.bmp", bmp_with(28, b"\x07\x00"), NO_DATA),
    "bmp pixels past the end": ("a.bmp", bmp_with(10, (10**6).to_bytes(4, "little")), NO_DATA),
    "text named png": ("a.png", b"not an image at all\n" * 10, NO_DATA),
    "png claiming 50000 x 50000": ("a.png", f.png(f.GRADIENT, width=50000, height=50000), PIXEL_LIMIT),
    "jpeg claiming 60000 x 60000": ("a.jpg", f.jpeg_claiming(60000, 60000), PIXEL_LIMIT),
    "bmp claiming 50000 x 50000": ("a.bmp", f.bmp(f.GRADIENT, width=50000, height=50000), PIXEL_LIMIT),
    "bmp claiming 2**31-1 columns": ("a.bmp", bmp_with(18, (2**31 - 1).to_bytes(4, "little")), PIXEL_LIMIT),
}


@pytest.mark.parametrize("name, data, message", list(BAD_FILES.values()), ids=list(BAD_FILES))
def test_bad_file_is_refused(tmp_path, name, data, message):
    path = tmp_path / name
    path.write_bytes(data)
    with pytest.raises(RuntimeError, match=message):
        kx.imread(str(path))


@pytest.mark.parametrize("data", [PNG, BMP, JPEG], ids=["png", "bmp", "jpeg"])
def test_the_undamaged_originals_read(tmp_path, data):
    path = tmp_path / "good"
    path.write_bytes(data)
    assert kx.imread(str(path)).rank == 2


@pytest.mark.parametrize(
    "path, message",
    [
        ("a\0b.png", "NUL"),
        (b"a\0b.png", "NUL"),
        (b"/nonexistent/\xff\xfe.png", NO_DATA),
        ("/dev/null", NO_DATA),
        (".", NO_DATA),
    ],
    ids=["nul in str", "nul in bytes", "missing non-utf-8", "device", "directory"],
)
def test_bad_path_is_refused(path, message):
    with pytest.raises(RuntimeError, match=message):
        kx.imread(path)


def test_directory_named_like_an_image_is_refused(tmp_path):
    (tmp_path / "dir.png").mkdir()
    with pytest.raises(RuntimeError, match=NO_DATA):
        kx.imread(str(tmp_path / "dir.png"))


def test_non_utf8_bytes_path_reads_its_file(tmp_path):
    img = kx.imread(write_file(os.fsencode(tmp_path) + b"/\xff\xfe.png", PNG))
    assert img.dims == [len(f.GRADIENT), len(f.GRADIENT[0])]
    assert img.get(1, 2) == f.GRADIENT[1][2]


@pytest.mark.parametrize("ext", ["png", "jpg", "bmp"])
def test_huge_claimed_image_fails_with_small_peak_memory(tmp_path, ext):
    # A fresh interpreter, so the peak resident set is this read's alone.
    data = {
        "png": f.png(f.GRADIENT, width=50000, height=50000),
        "jpg": f.jpeg_claiming(60000, 60000),
        "bmp": f.bmp(f.GRADIENT, width=50000, height=50000),
    }[ext]
    bomb = tmp_path / f"bomb.{ext}"
    bomb.write_bytes(data)
    good = tmp_path / "good.png"
    good.write_bytes(PNG)
    code = f"""
        import resource, _kalvexon as kx
        kx.imread({str(good)!r})
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            kx.imread({str(bomb)!r})
        except RuntimeError:
            print("refused", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
        """
    r = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ, PYTHONWARNINGS="ignore"),
    )
    assert r.returncode == 0, r.stderr
    word, grown_kib = r.stdout.split()
    assert word == "refused"
    assert int(grown_kib) < 16 * 1024
