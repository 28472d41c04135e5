"""The progress bar of `kalvexon edges INPUT... --out-dir DIR` on a terminal:
its width on any terminal, the rate it shows, and the lines written while it
is up (the run's, Python's and the C libraries'), which come out whole above
it. Each run is a child on a pseudo-terminal, read here until it ends."""

from __future__ import annotations

import fcntl
import io
import os
import pty
import re
import select
import struct
import subprocess
import sys
import termios
import time
import zlib
from pathlib import Path

import numpy as np
import pytest

import kalvexon
from kalvexon._cli.terminal import progress_bar

# A bar line as the terminal shows it: " 40%|████      | 2/5 [00:00<?, ?image/s]".
BAR = re.compile(r" *\d+%\|[^|]*\| *\d+/\d+ \[[^\]]*\]")
WARNING = "kalvexon edges: warning: "


def on_terminal(argv: list[str], rows: int = 24, cols: int = 100, env: dict[str, str] | None = None,
                timeout: float = 120) -> tuple[int, str, str]:  # fmt: skip
    """Runs argv with standard error on a pseudo-terminal of rows x cols;
    returns the status, standard output and all the terminal was sent."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=slave, env=env)
    os.close(slave)
    shown = bytearray()
    deadline = time.monotonic() + timeout
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                pytest.fail(f"the run did not end in {timeout} s; the terminal showed:\n{shown.decode()}")
            ready, _, _ = select.select([master], [], [], min(left, 1.0))
            if not ready:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: every holder of the terminal has closed it
                break
            if not chunk:
                break
            shown += chunk
        stdout = proc.stdout.read().decode()
        return proc.wait(timeout=60), stdout, shown.decode()
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.stdout.close()
        proc.wait()
        os.close(master)


def screen(shown: str) -> list[str]:
    """The lines a terminal ends up showing: each carriage return starts the
    line over, and what is written covers what was there."""
    lines = []
    for line in shown.replace("\r\n", "\n").split("\n"):
        cells: list[str] = []
        for part in line.split("\r"):
            cells[: len(part)] = part
        lines.append("".join(cells).rstrip())
    return lines


def redraws(shown: str) -> list[str]:
    """Every drawing of the bar the terminal was sent, as drawn."""
    return [part.rstrip() for part in re.split(r"[\r\n]", shown) if BAR.fullmatch(part.rstrip())]


def clean_env(**values: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in ("COLUMNS", "LINES")}
    env.update(values)
    return env


def write_picture(path: Path, seed: int) -> Path:
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:60, 0:80]
    img = 50 + rng.integers(0, 10, size=(60, 80)) + 150 * ((y - 30) ** 2 + (x - 25 - seed) ** 2 < 300)
    kalvexon.imwrite(kalvexon.from_array(img.astype(np.uint8)), str(path))
    return path


# ------------------------------------------------------------------- images the libraries warn about


def _crc_change(length: int, start: int, bits: int) -> list[int]:
    """How the CRC-32 of `length` bytes changes when each of `bits` bits from
    byte `start` is flipped (the same change whatever the bytes are)."""
    zero = zlib.crc32(bytes(length))
    changes = []
    for bit in range(bits):
        data = bytearray(length)
        data[start + bit // 8] = 1 << (bit % 8)
        changes.append(zlib.crc32(data) ^ zero)
    return changes


def _flips(changes: list[int], target: int) -> tuple[int | None, list[int]]:
    """Over GF(2): the bits to flip whose changes add up to `target` (None if
    none do), and a basis of the flips that change nothing."""
    basis: list[tuple[int, int, int]] = []  # (top bit, change, flips)
    unseen = []
    for k, change in enumerate(changes):
        flips = 1 << k
        for top, c, f in basis:
            if change >> top & 1:
                change, flips = change ^ c, flips ^ f
        if change:
            basis.append((change.bit_length() - 1, change, flips))
        else:
            unseen.append(flips)
    found = 0
    for top, c, f in sorted(basis, reverse=True):
        if target >> top & 1:
            target, found = target ^ c, found ^ f
    return (found if target == 0 else None), unseen


def icc_profile_with_sums(length: int, intent: int, adler: int, crc: int) -> bytes:
    """An RGB display profile of `length` bytes, without an MD5 in its
    header, whose Adler-32 and CRC-32 are the ones given: libpng recognises
    a profile it knows by these alone. Four bytes set the CRC; then the sum
    of the bytes is set by the XOR patterns of four 5-byte windows that the
    CRC does not see, found by meeting in the middle."""
    mod = 65521
    windows = [600, 1200, 1800, 2400]
    head = bytearray(length)
    struct.pack_into(">I4s4s4s4s", head, 0, length, b"kalv", bytes((2, 0x10, 0, 0)), b"mntr", b"RGB ")
    head[20:24], head[36:40] = b"XYZ ", b"acsp"
    struct.pack_into(">I3i", head, 64, intent, 0xF6D6, 0x10000, 0xD32D)  # the D50 white of the PCS
    # The bytes after the header bring the sum of all (Adler's A) to 2500
    # short of the target; the windows, zero, can only add.
    rest = [i for i in range(400, length) if not any(w <= i < w + 5 for w in windows)]
    step, extra = divmod(((adler & 0xFFFF) - 1 - 2500 - sum(head)) % mod, len(rest))
    for k, i in enumerate(rest):
        head[i] = step + (k < extra)
    for knob in range(256):  # a byte of the header's padding, until the CRC's bytes leave the windows 1000 to 4000
        data = bytearray(head)
        data[250] = knob
        flips, _ = _flips(_crc_change(length, 200, 32), zlib.crc32(data) ^ crc)
        assert flips is not None
        data[200:204] = (int.from_bytes(data[200:204], "little") ^ flips).to_bytes(4, "little")
        need_a = ((adler & 0xFFFF) - (zlib.adler32(data) & 0xFFFF)) % mod
        need_b = ((adler >> 16) - (zlib.adler32(data) >> 16)) % mod
        if 1000 <= need_a <= 4000:
            break
    options = []  # per window: (pattern, change of A, change of B)
    for w in windows:
        _, unseen = _flips(_crc_change(length, w, 40), 0)
        window = []
        for pick in range(1 << len(unseen)):
            pattern = 0
            for j, flips in enumerate(unseen):
                if pick >> j & 1:
                    pattern ^= flips
            added = pattern.to_bytes(5, "little")
            window.append((pattern, sum(added) % mod, sum((length - w - i) * b for i, b in enumerate(added)) % mod))
        options.append(window)
    half = {((a0 + a1) % mod, (b0 + b1) % mod): (p0, p1) for p0, a0, b0 in options[0] for p1, a1, b1 in options[1]}
    for p2, a2, b2 in options[2]:
        for p3, a3, b3 in options[3]:
            pair = half.get(((need_a - a2 - a3) % mod, (need_b - b2 - b3) % mod))
            if pair is not None:
                for w, pattern in zip(windows, (*pair, p2, p3), strict=True):
                    data[w : w + 5] = pattern.to_bytes(5, "little")
                assert (zlib.adler32(data), zlib.crc32(data)) == (adler, crc)
                return bytes(data)
    raise AssertionError("no profile found: try other windows")


def _chunk(kind: bytes, body: bytes) -> bytes:
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png_with_profile(profile: bytes) -> bytes:
    """A 64 x 48 RGB PNG with `profile` in its iCCP chunk."""
    y, x = np.mgrid[0:48, 0:64]
    rgb = np.stack([(x * 4) % 256, np.full_like(x, 100), 200 * ((x - 32) ** 2 + (y - 24) ** 2 < 200)], axis=-1)
    raw = b"".join(b"\x00" + row.astype(np.uint8).tobytes() for row in rgb)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 48, 8, 2, 0, 0, 0))
            + _chunk(b"iCCP", b"sRGB\x00\x00" + zlib.compress(profile)) + _chunk(b"IDAT", zlib.compress(raw))
            + _chunk(b"IEND", b""))  # fmt: skip


# The old HP and Microsoft sRGB profile (perceptual): libpng 1.6 knows its
# sums and says "known incorrect sRGB profile" of it.
KNOWN_INCORRECT_SRGB = (3144, 0, 0xF784F3FB, 0x182EA552)


@pytest.fixture(scope="module")
def noisy(tmp_path_factory) -> Path:
    """Four clean pictures, a PNG with the known incorrect sRGB profile and a
    JPEG cut short before its end marker."""
    folder = tmp_path_factory.mktemp("noisy")
    for seed in range(4):
        write_picture(folder / f"clean{seed}.png", seed)
    (folder / "srgb.png").write_bytes(png_with_profile(icc_profile_with_sums(*KNOWN_INCORRECT_SRGB)))
    write_picture(folder / "whole.jpg", 7)
    whole = (folder / "whole.jpg").read_bytes()
    (folder / "cut.jpg").write_bytes(whole[: len(whole) * 2 // 3])
    (folder / "whole.jpg").unlink()
    return folder


# ------------------------------------------------------------------- tests


@pytest.mark.parametrize(
    "rows, cols, env, width",
    [
        (24, 100, {}, 99),
        (0, 0, {}, 79),  # a terminal that reports no size: 80 columns
        (0, 0, {"COLUMNS": "50"}, 49),  # ... or $COLUMNS
        (24, 100, {"COLUMNS": "50"}, 99),  # a size the terminal reports comes first
    ],
)
def test_the_bar_takes_the_width_of_any_terminal(rows, cols, env, width, tmp_path):
    (tmp_path / "in").mkdir()
    for seed in range(5):
        write_picture(tmp_path / "in" / f"{seed}.png", seed)
    argv = [sys.executable, "-m", "kalvexon", "edges", str(tmp_path / "in"), "--out-dir", str(tmp_path / "out")]
    status, stdout, shown = on_terminal(argv, rows, cols, clean_env(**env))
    assert status == 0, shown
    drawn = redraws(shown)
    assert drawn and drawn[-1].startswith("100%|") and "5/5" in drawn[-1], shown
    assert {len(line) for line in drawn} == {width}, drawn


@pytest.mark.parametrize(
    "done, seconds, rate",
    [
        (0, 5.0, None),
        (2, 30.0, None),  # too few images
        (80, 0.5, None),  # too soon
        (3, 1.0, " 3.00"),
        (10, 5.0, " 2.00"),
    ],
)
def test_no_rate_is_shown_before_a_second_and_three_images(done, seconds, rate):
    """The bar as drawn after `done` images in `seconds` (its clock set back,
    not waited for): a burst at the start gives no absurd rate."""
    bar = progress_bar(100, io.StringIO())
    try:
        bar.mininterval = 1e9  # the rate is the average: no redraw in between
        bar.update(done)
        bar.start_t -= seconds
        shown = str(bar)
    finally:
        bar.close()
    assert f"{done}/100" in shown
    if rate is None:
        assert shown.endswith("<?, ?image/s]"), shown
    else:
        assert re.search(rf"<\d\d:\d\d, {rate}image/s\]$", shown), shown


def test_the_codecs_say_nothing_and_a_cut_jpeg_is_one_failure(noisy, tmp_path):
    """libpng's warning of the known incorrect sRGB profile, whose pixels it
    decodes right, and libjpeg's of a JPEG cut short reached standard error
    as they were: the first says nothing now, and the second is the one line
    of a failed input, with the bar or without it."""
    argv = [sys.executable, "-m", "kalvexon", "edges", str(noisy), "--out-dir"]
    failed = f"kalvexon edges: error: {noisy / 'cut.jpg'}: damaged image data: the JPEG file is cut short"
    plain = subprocess.run([*argv, str(tmp_path / "plain")], capture_output=True, text=True, timeout=300)
    assert (plain.returncode, plain.stderr) == (1, failed + "\n"), plain.stderr

    status, stdout, shown = on_terminal([*argv, str(tmp_path / "tty")], env=clean_env())
    assert status == 1, shown
    assert "6 input(s): 5 done, 0 skipped, 1 failed" in stdout
    lines = [line for line in screen(shown) if line]
    assert [line for line in lines if not BAR.fullmatch(line)] == [failed], shown
    assert lines[-1].startswith("100%|") and "6/6" in lines[-1]


END_OF_THE_BAR = """
import os, sys
from kalvexon._cli.terminal import Progress

before = os.fstat(2)
progress = Progress(4)
try:
    try:
        os.write(2, b"a line from C\\n")
        print("a line from Python", file=sys.stderr)
        progress.update()
        os.write(2, b"half a line from C")
        sys.stderr.write("half a line from Python")
        {end}
    finally:
        progress.close()
except (RuntimeError, KeyboardInterrupt) as err:
    print("ended by", type(err).__name__, file=sys.stderr)
after = os.fstat(2)
os.write(2, b"fd 2 again\\n")
same = (after.st_dev, after.st_ino) == (before.st_dev, before.st_ino)
print("the same standard error:", sys.stderr is sys.__stderr__ and same, file=sys.stderr)
"""


@pytest.mark.parametrize("end, says", [("pass", []), ("raise RuntimeError", ["ended by RuntimeError"]),
                                       ("raise KeyboardInterrupt", ["ended by KeyboardInterrupt"])])  # fmt: skip
def test_standard_error_is_given_back_however_the_bar_ends(end, says):
    """Python's lines and the C side's (fd 2) go above the bar while it is up,
    whole, the unfinished ones when it closes; then both are as before."""
    status, _, shown = on_terminal([sys.executable, "-c", END_OF_THE_BAR.format(end=end)], env=clean_env())
    assert status == 0, shown
    lines = [line for line in screen(shown) if line and not BAR.fullmatch(line)]
    above = [WARNING + "a line from C", "a line from Python", WARNING + "half a line from C", "half a line from Python"]
    assert sorted(lines[:4]) == sorted(above), shown
    assert lines[4:] == [*says, "fd 2 again", "the same standard error: True"], shown
