"""Looking at X11 windows from outside: find them by name, take screenshots,
press keys, click, and close them as a window manager does. Uses xdotool and
xwd (Debian's xdotool and x11-apps), and libX11 for the close."""

from __future__ import annotations

import ctypes
import re
import socket
import struct
import subprocess
import time

import numpy as np


def windows_named(title: str, timeout: float = 30.0, sync: bool = True) -> list[int]:
    """Visible windows whose name is exactly `title`; with `sync`, waits for one."""
    cmd = ["xdotool", "search"] + (["--sync"] if sync else []) + ["--onlyvisible", "--name", f"^{re.escape(title)}$"]
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return []
    return [int(w) for w in done.stdout.split()]


def screenshot(window: int) -> np.ndarray:
    """The window's pixels as an H x W x 3 array of R, G, B bytes."""
    data = subprocess.run(["xwd", "-id", str(window), "-silent"], capture_output=True, check=True, timeout=30).stdout
    return parse_xwd(data)


def parse_xwd(data: bytes) -> np.ndarray:
    """Decodes an XWD dump of a 24- or 32-bit TrueColor window."""
    (
        header_size,
        _version,
        _format,
        _depth,
        width,
        height,
        _xoff,
        byte_order,
        _unit,
        _bit_order,
        _pad,
        bits_per_pixel,
        bytes_per_line,
        _visual,
        red_mask,
        green_mask,
        blue_mask,
        _bits_rgb,
        _cmap_entries,
        ncolors,
        *_rest,
    ) = struct.unpack(">25I", data[:100])
    if bits_per_pixel != 32:
        raise ValueError(f"screenshot has {bits_per_pixel} bits per pixel; 32 are supported")
    start = header_size + 12 * ncolors
    rows = np.frombuffer(data, dtype=np.uint8, count=bytes_per_line * height, offset=start)
    words = (
        rows.reshape(height, bytes_per_line)[:, : 4 * width]
        .copy()
        .view("<u4" if byte_order == 0 else ">u4")
        .reshape(height, width)
    )

    def channel(mask: int) -> np.ndarray:
        shift = (mask & -mask).bit_length() - 1
        return ((words & mask) >> shift).astype(np.uint8)

    return np.stack([channel(red_mask), channel(green_mask), channel(blue_mask)], axis=-1)


def locate(shot: np.ndarray, gray: np.ndarray) -> list[tuple[int, int]]:
    """Top-left corners where the gray image appears in the screenshot at 1:1,
    exactly, with equal red, green and blue."""
    h, w = gray.shape
    H, W, _ = shot.shape
    neutral = (shot[:, :, 0] == shot[:, :, 1]) & (shot[:, :, 1] == shot[:, :, 2])
    lum = np.where(neutral, shot[:, :, 0].astype(np.int16), -1)
    hits = []
    for y, x in zip(*np.nonzero(lum[: H - h + 1, : W - w + 1] == gray[0, 0]), strict=True):
        # The first row rules out most places at a fraction of the cost.
        if np.array_equal(lum[y, x : x + w], gray[0]) and np.array_equal(lum[y : y + h, x : x + w], gray):
            hits.append((int(y), int(x)))
    return hits


def wait_for_image(window: int, gray: np.ndarray, timeout: float = 30.0) -> np.ndarray | None:
    """The first screenshot of the window that holds the gray image at 1:1,
    taken again and again until one does: a window is mapped before it is
    painted, and painted again as it settles. None after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        shot = screenshot(window)
        if locate(shot, gray):
            return shot
        if time.monotonic() > deadline:
            return None
        time.sleep(0.1)


def press_key(window: int, key: str = "space") -> None:
    subprocess.run(["xdotool", "key", "--window", str(window), key], capture_output=True, timeout=30)


def size(window: int) -> tuple[int, int]:
    """Width and height of the window."""
    done = subprocess.run(
        ["xdotool", "getwindowgeometry", "--shell", str(window)], capture_output=True, text=True, check=True, timeout=30
    )
    fields = dict(line.split("=", 1) for line in done.stdout.split())
    return int(fields["WIDTH"]), int(fields["HEIGHT"])


def click(window: int, x: int, y: int) -> None:
    """A click of the first button at (x, y) of the window."""
    subprocess.run(
        ["xdotool", "mousemove", "--window", str(window), str(x), str(y), "click", "1"], capture_output=True, timeout=30
    )


class _ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def close(window: int) -> None:
    """Asks the window to close as a window manager's close button does: a
    WM_DELETE_WINDOW message (this xdotool has no command for it)."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_Event)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the X display")
    try:
        event = _Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        if not x.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
            raise RuntimeError("XSendEvent failed")
        x.XFlush(display)
    finally:
        x.XCloseDisplay(display)


def unused_tcp_display() -> int:
    """A display number N whose TCP port 6000 + N takes no connection on
    this machine's loopback addresses."""
    for number in range(99, 1000):
        taken = False
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            try:
                with socket.socket(family) as s:
                    s.settimeout(2)
                    taken = taken or s.connect_ex((host, 6000 + number)) == 0
            except OSError:
                pass  # no IPv6 here
        if not taken:
            return number
    raise RuntimeError("every port from 6099 to 6999 takes connections")
