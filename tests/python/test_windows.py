"""imshow: the window named by the title, what it shows, how long it waits,
how Ctrl-C ends the wait, and what happens without a display.

imshow holds the interpreter lock while it waits, and OpenCV's Qt backend
aborts the whole process when it cannot reach a display, so every window is
opened by a child interpreter and watched from here with xdotool and xwd.
"""

from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time

import cv2_reference as ref
import numpy as np
import pytest
import x11_probe as x11
from helpers import f32

import kalvexon

needs_display = pytest.mark.skipif(
    not kalvexon.display_available(), reason="needs an X display: run through scripts/with-display.sh (make test)"
)

# Values whose display bytes wrap or truncate: 256 -> 0, 300.7 -> 44, -1 -> 255, NaN -> 0.
WRAP_VALUES = [300.7, 255.0, 255.9, 256.0, -0.5, -1.0, -2.0, float("nan"), 1e10, -257.0, 511.0, 17.5]


def pattern(rows: int, cols: int, shift: int = 0) -> list[list[float]]:
    """A ramp with the wrap-around values in its first columns. The window's
    toolbar makes it wider than a small image, and Qt then scales the image
    up: at 100 rows or more it is drawn 1:1."""
    return [
        [
            WRAP_VALUES[(5 * i + j) % len(WRAP_VALUES)] if j < 24 else float((7 * i + 13 * j + shift) % 256)
            for j in range(cols)
        ]
        for i in range(rows)
    ]


def display_bytes(values: list[list[float]]) -> np.ndarray:
    return np.array([[ref.display_byte(f32(v)) for v in row] for row in values], dtype=np.int16)


@pytest.fixture
def child():
    """Starts Python children that import kalvexon and run some code; any
    still running when the test ends (a failed one) are killed."""
    started: list[subprocess.Popen] = []

    def start(code: str, env: dict[str, str] | None = None, tensors: list | None = None) -> subprocess.Popen:
        # `tensors` reach the child through its standard input, as the list
        # `tensors` of Tensor objects.
        script = "import json, sys, time\nimport kalvexon\n"
        if tensors is not None:
            script += "tensors = [kalvexon.from_list(v) for v in json.loads(sys.stdin.readline())]\n"
        proc = subprocess.Popen(
            [sys.executable, "-c", script + textwrap.dedent(code)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
        )
        started.append(proc)
        if tensors is not None:
            proc.stdin.write(json.dumps(tensors) + "\n")
            proc.stdin.flush()
        return proc

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.communicate()


def finish(proc: subprocess.Popen, timeout: float = 60) -> tuple[str, str]:
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"the child did not finish in {timeout} s; stderr:\n{err}")
    assert proc.returncode == 0, f"child exit status {proc.returncode}; stderr:\n{err}"
    return out, err


@pytest.fixture
def title(request) -> str:
    return f"kx-{os.getpid()}-{request.node.name}".replace("[", "-").replace("]", "")


# ------------------------------------------------------------------- with a display


@needs_display
def test_window_shows_the_display_bytes_while_imshow_waits(title, child):
    """With delay_ms 0 the child waits in imshow until a key; meanwhile the
    window holds the tensor 1:1, wrap-around values included."""
    values = pattern(160, 240)
    proc = child(
        f"""
        kalvexon.imshow(tensors[0], {title!r}, 0)
        print("returned", flush=True)
    """,
        tensors=[values],
    )
    try:
        found = x11.windows_named(title)
        assert len(found) == 1, "no window, or more than one, named by the title"
        expected = display_bytes(values)
        shot = x11.wait_for_image(found[0], expected)
        assert shot is not None, "the image area never held the expected bytes"
        assert proc.poll() is None, "imshow returned before a key was pressed"
        assert len(x11.locate(shot, expected)) == 1, "the expected bytes appear more than once"
    finally:
        for w in x11.windows_named(title, sync=False):
            x11.press_key(w)
    out, _ = finish(proc)
    assert out == "returned\n"


@needs_display
def test_imshow_without_a_title_uses_tensor_library(child):
    proc = child("""
        kalvexon.imshow(kalvexon.from_list([[float(j) for j in range(120)] for i in range(100)]))
        print("returned", flush=True)
    """)
    try:
        found = x11.windows_named("Tensor-library")
        assert found, "no window named Tensor-library"
        assert proc.poll() is None, "delay_ms defaults to 0, which waits for a key"
    finally:
        for w in x11.windows_named("Tensor-library", sync=False):
            x11.press_key(w)
    assert finish(proc)[0] == "returned\n"


@needs_display
def test_same_title_draws_into_one_window(title, child):
    first, second = pattern(120, 160), pattern(120, 160, shift=100)
    proc = child(
        f"""
        kalvexon.imshow(tensors[0], {title!r}, 1)
        kalvexon.imshow(tensors[1], {title!r}, 0)
    """,
        tensors=[first, second],
    )
    try:
        found = x11.windows_named(title)
        assert found, "no window named by the title"
        assert x11.wait_for_image(found[0], display_bytes(second)) is not None, "the second tensor never appeared"
        assert proc.poll() is None, "the child ended before a key was pressed"
        assert len(x11.windows_named(title)) == 1
    finally:
        for w in x11.windows_named(title, sync=False):
            x11.press_key(w)
    finish(proc)


@needs_display
@pytest.mark.parametrize("delay_ms", [150, 700])
def test_imshow_returns_after_delay_ms(delay_ms, title, child):
    """No key is pressed: the call returns by itself, and not before the delay."""
    proc = child(f"""
        t = kalvexon.from_list([[float(j) for j in range(64)] for i in range(64)])
        start = time.monotonic()
        kalvexon.imshow(t, {title!r}, {delay_ms})
        print(time.monotonic() - start)
    """)
    out, _ = finish(proc, timeout=120)
    assert float(out) >= delay_ms / 1000


@needs_display
@pytest.mark.parametrize("delay_ms", [0, 3_600_000], ids=["for a key", "an hour"])
def test_ctrl_c_ends_the_wait_with_keyboard_interrupt(delay_ms, title, child):
    """The lock stays held while imshow waits, yet SIGINT raises
    KeyboardInterrupt out of the wait within a second, and the interpreter
    goes on."""
    proc = child(f"""
        t = kalvexon.from_list([[float(j) for j in range(64)] for i in range(64)])
        try:
            kalvexon.imshow(t, {title!r}, {delay_ms})
            print("returned")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic())
        print("after")
    """)
    assert x11.windows_named(title), "no window"
    time.sleep(0.3)  # well into the wait
    assert proc.poll() is None, "imshow returned before the signal"
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, _ = finish(proc, timeout=30)
    first, after = out.splitlines()
    word, at = first.split()
    assert (word, after) == ("interrupted", "after")
    # The monotonic clock is the system's: the child's reading compares with ours.
    assert float(at) - sent < 1.0


@needs_display
@pytest.mark.parametrize(
    "make", ["kalvexon.from_list([1.0, 2.0, 3.0])", "kalvexon.Tensor(2, 3, 4)", "kalvexon.scalar(5.0)"]
)
def test_tensor_of_another_rank_opens_the_window_then_fails(make, title, child):
    proc = child(f"""
        try:
            kalvexon.imshow({make}, {title!r}, 0)
        except RuntimeError as e:
            print(e, flush=True)
        sys.stdin.readline()  # keeps the window until the test is done
    """)
    try:
        assert proc.stdout.readline() == "tensor2mat: unsupported image format\n"
        assert len(x11.windows_named(title)) == 1
    finally:
        proc.stdin.close()
    finish(proc)


# ------------------------------------------------------------------- without one


def _env(**values: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env.update(values)
    return env


NO_DISPLAY = {
    "nothing set": {},
    "display server gone": {"DISPLAY": ":59999"},
    "TCP display, nothing listens": {"DISPLAY": f"localhost:{x11.unused_tcp_display()}.0"},
    "TCP display of a name that does not resolve": {"DISPLAY": "kx-no-such-host.invalid:0"},
    "xcb named, no display": {"QT_QPA_PLATFORM": "xcb"},
    "wayland socket missing": {"QT_QPA_PLATFORM": "wayland", "WAYLAND_DISPLAY": "kx-no-such-socket"},
}


@pytest.mark.parametrize("env", NO_DISPLAY.values(), ids=NO_DISPLAY.keys())
def test_no_display_is_a_runtime_error_not_a_crash(env, child):
    """Qt would abort the interpreter (exit status 134); imshow raises first."""
    proc = child(
        """
        for t in (kalvexon.from_list([[1.0, 2.0]]), kalvexon.from_list([1.0])):
            try:
                kalvexon.imshow(t, "kx-no-display", 1)
            except RuntimeError as e:
                print(e)
        print(kalvexon.display_available())
    """,
        env=_env(**env),
    )
    out, _ = finish(proc)
    assert out.splitlines() == ["imshow: no display available"] * 2 + ["False"]


@pytest.fixture
def tcp_listener():
    """A listening socket on 127.0.0.1 at port 6000 + N for a free display
    number N; returns (N, socket)."""
    number = x11.unused_tcp_display()
    with socket.socket(socket.AF_INET) as server:
        server.bind(("127.0.0.1", 6000 + number))
        server.listen(0)
        yield number, server


def test_tcp_display_counts_when_a_connection_is_accepted(tcp_listener, child):
    """What SSH's X forwarding offers: a port that accepts. (Nothing speaks
    X there, so no window is tried.)"""
    number, _ = tcp_listener
    proc = child("print(kalvexon.display_available())", env=_env(DISPLAY=f"localhost:{number}.0"))
    assert finish(proc)[0] == "True\n"


def test_tcp_display_that_never_answers_is_given_up(tcp_listener, child):
    """A host that drops the connection request (a full accept queue does
    too): the probe gives up after its timeout instead of the minutes the
    system's retries take, and imshow raises."""
    number, server = tcp_listener
    # With a backlog of 0 one connection fills the queue; later requests go
    # unanswered until someone accepts, which nobody does.
    clients = []
    try:
        for _ in range(2):
            c = socket.socket(socket.AF_INET)
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", 6000 + number))
            clients.append(c)
        proc = child(
            """
            start = time.monotonic()
            print(kalvexon.display_available(), time.monotonic() - start < 5)
            try:
                kalvexon.imshow(kalvexon.from_list([[1.0]]), "kx-tcp", 1)
            except RuntimeError as e:
                print(e)
            """,
            env=_env(DISPLAY=f"127.0.0.1:{number}"),
        )
        out, _ = finish(proc, timeout=60)
    finally:
        for c in clients:
            c.close()
    assert out.splitlines() == ["False True", "imshow: no display available"]


def test_offscreen_platform_needs_no_display(child):
    """Qt's offscreen platform draws without a display server, so imshow runs."""
    proc = child(
        """
        kalvexon.imshow(kalvexon.from_list([[1.0, 2.0]]), "kx-offscreen", 20)
        print("returned")
        try:
            kalvexon.imshow(kalvexon.from_list([1.0]), "kx-offscreen", 1)
        except RuntimeError as e:
            print(e)
    """,
        env=_env(QT_QPA_PLATFORM="offscreen"),
    )
    out, _ = finish(proc)
    assert out.splitlines() == ["returned", "tensor2mat: unsupported image format"]


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((None,), {"delay_ms": 1}),
        (("not a tensor",), {"delay_ms": 1}),
        (([[1.0]],), {"delay_ms": 1}),
        ((kalvexon.from_list([[1.0]]),), {"delay_ms": 1.5}),
        ((kalvexon.from_list([[1.0]]),), {"delay_ms": 2**31}),
        ((kalvexon.from_list([[1.0]]),), {"title": 5, "delay_ms": 1}),
    ],
)
def test_wrong_arguments_are_type_errors_before_any_window(args, kwargs):
    """Refused by the binding layer, so no display is needed and none is touched."""
    with pytest.raises(TypeError):
        kalvexon.imshow(*args, **kwargs)
