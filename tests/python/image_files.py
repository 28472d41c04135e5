"""Small image files made in memory: valid ones to read back, and the raw
material for damaged ones."""

import struct
import zlib


def _chunk(kind: bytes, body: bytes) -> bytes:
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png(rows: list[list[int]], *, width: int | None = None, height: int | None = None) -> bytes:
    """8-bit grayscale PNG of `rows`; `width`/`height` override the header only."""
    h, w = len(rows), len(rows[0])
    raw = b"".join(b"\x00" + bytes(r) for r in rows)
    ihdr = struct.pack(">IIBBBBB", width or w, height or h, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", ihdr) + _chunk(b"IDAT", zlib.compress(raw)) + _chunk(b"IEND", b"")


def bmp(rows: list[list[int]], *, width: int | None = None, height: int | None = None) -> bytes:
    """8-bit paletted grayscale BMP of `rows` (bottom-up, rows padded to 4 bytes)."""
    h, w = len(rows), len(rows[0])
    stride = (w + 3) & ~3
    pixels = b"".join(bytes(r) + b"\x00" * (stride - w) for r in reversed(rows))
    palette = b"".join(bytes((i, i, i, 0)) for i in range(256))
    offset = 14 + 40 + len(palette)
    info = struct.pack("<IiiHHIIiiII", 40, width or w, height or h, 1, 8, 0, len(pixels), 2835, 2835, 256, 0)
    head = b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset)
    return head + info + palette + pixels


# An 8 x 8 baseline grayscale JPEG of a gradient (quality 90).
JPEG_8X8 = bytes.fromhex(
    "ffd8ffe000104a46494600010100000100010000ffdb0043000302020302020303030304030304050805050404"
    "050a070706080c0a0c0c0b0a0b0b0d0e12100d0e110e0b0b1016101113141515150c0f171816141812141514ff"
    "c0000b080008000801011100ffc4001f0000010501010101010100000000000000000102030405060708090a0b"
    "ffc400b5100002010303020403050504040000017d01020300041105122131410613516107227114328191a108"
    "2342b1c11552d1f02433627282090a161718191a25262728292a3435363738393a434445464748494a53545556"
    "5758595a636465666768696a737475767778797a838485868788898a92939495969798999aa2a3a4a5a6a7a8a9"
    "aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7"
    "f8f9faffda0008010100003f008bc35ff04dbfb9ff0012bffc875fffd9"
)


def jpeg_claiming(width: int, height: int) -> bytes:
    """The 8 x 8 JPEG with its frame header rewritten to claim another size."""
    sof = JPEG_8X8.index(b"\xff\xc0")
    data = bytearray(JPEG_8X8)
    data[sof + 5 : sof + 9] = struct.pack(">HH", height, width)
    return bytes(data)


GRADIENT = [[(r * 16 + c * 4) % 256 for c in range(6)] for r in range(5)]


def png16(rows: list[list[int]]) -> bytes:
    """16-bit grayscale PNG of `rows` (values 0 to 65535, stored big-endian)."""
    h, w = len(rows), len(rows[0])
    raw = b"".join(b"\x00" + struct.pack(f">{w}H", *r) for r in rows)
    ihdr = struct.pack(">IIBBBBB", w, h, 16, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", ihdr) + _chunk(b"IDAT", zlib.compress(raw)) + _chunk(b"IEND", b"")


def png_colour(pixels) -> bytes:
    """PNG of a numpy array of rows x cols x 3 (RGB) or x 4 (RGBA), of uint8
    or uint16 (stored big-endian)."""
    import numpy as np

    a = np.asarray(pixels)
    h, w, channels = a.shape
    bits = a.dtype.itemsize * 8
    data = a.astype(a.dtype.newbyteorder(">")).reshape(h, w * channels)
    raw = b"".join(b"\x00" + row.tobytes() for row in data)
    ihdr = struct.pack(">IIBBBBB", w, h, bits, 2 if channels == 3 else 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", ihdr) + _chunk(b"IDAT", zlib.compress(raw)) + _chunk(b"IEND", b"")


def png_gray_alpha(gray, alpha) -> bytes:
    """8-bit gray and alpha PNG (colour type 4) of two uint8 numpy arrays."""
    import numpy as np

    a = np.dstack([gray, alpha]).astype(np.uint8)
    h, w, _ = a.shape
    raw = b"".join(b"\x00" + row.tobytes() for row in a.reshape(h, w * 2))
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 4, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", ihdr) + _chunk(b"IDAT", zlib.compress(raw)) + _chunk(b"IEND", b"")


def tiff(pixels, *, kind: str = "uint", little: bool = True) -> bytes:
    """Uncompressed one-strip TIFF of a numpy array (rows x cols, or rows x
    cols x 3 for RGB): unsigned integers (kind "uint") or IEEE floats (kind
    "float") of the array's own width, in either byte order."""
    import numpy as np

    a = np.asarray(pixels)
    rows, cols = a.shape[:2]
    samples = 1 if a.ndim == 2 else a.shape[2]
    order = "<" if little else ">"
    data = a.astype(a.dtype.newbyteorder(order)).tobytes()
    bits = a.dtype.itemsize * 8
    entries = [
        (256, 4, [cols]),  # ImageWidth
        (257, 4, [rows]),  # ImageLength
        (258, 3, [bits] * samples),  # BitsPerSample
        (259, 3, [1]),  # Compression: none
        (262, 3, [1 if samples == 1 else 2]),  # Photometric: BlackIsZero, RGB
        (273, 4, [0]),  # StripOffsets, set below
        (277, 3, [samples]),  # SamplesPerPixel
        (278, 4, [rows]),  # RowsPerStrip
        (279, 4, [len(data)]),  # StripByteCounts
        (284, 3, [1]),  # PlanarConfiguration: interleaved
        (339, 3, [3 if kind == "float" else 1] * samples),  # SampleFormat
    ]
    ifd_at = 8
    ifd_size = 2 + 12 * len(entries) + 4
    extra = b""  # values longer than 4 bytes, after the directory
    data_at = ifd_at + ifd_size + 6 * samples + 2
    body = b""
    for tag, kind_code, values in entries:
        if tag == 273:
            values = [data_at]
        fmt = "H" if kind_code == 3 else "I"
        packed = struct.pack(f"{order}{len(values)}{fmt}", *values)
        if len(packed) <= 4:
            field = packed.ljust(4, b"\0")
        else:
            field = struct.pack(f"{order}I", ifd_at + ifd_size + len(extra))
            extra += packed
        body += struct.pack(f"{order}HHI", tag, kind_code, len(values)) + field
    head = (b"II*\0" if little else b"MM\0*") + struct.pack(f"{order}I", ifd_at)
    ifd = struct.pack(f"{order}H", len(entries)) + body + struct.pack(f"{order}I", 0)
    out = head + ifd + extra
    out = out.ljust(data_at, b"\0")
    return out + data
