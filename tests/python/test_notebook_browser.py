"""kalvexon.notebook in a browser: a notebook with the tuner served as a Voila
page, shown by headless Chromium driven through its DevTools protocol; a
slider dragged with the mouse redraws the map.

With KALVEXON_SCREENSHOTS=DIR its two screenshots are kept as
DIR/notebook-before.png and DIR/notebook-after.png: the README's pictures
are docs/'s, made so."""

from __future__ import annotations

import base64
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from collections.abc import Callable, Iterator
from pathlib import Path

import numpy as np
import pytest

import kalvexon

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="needs Debian's chromium (scripts/setup.sh installs it)")

# How long the page may take to come up, and a redraw to arrive, on two
# busy cores.
DEADLINE = 60.0


def poll[T](what: str, probe: Callable[[], T | None], deadline: float = DEADLINE) -> T:
    """The first value of `probe` that is not None (or False), within the
    deadline."""
    end = time.monotonic() + deadline
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"gave up waiting for {what} after {deadline:.0f} s")
        time.sleep(0.1)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def stop(proc: subprocess.Popen[bytes]) -> None:
    """Ends a process this test started, and the processes it started (the
    kernel of the page), by their ids."""
    import psutil

    try:
        children = psutil.Process(proc.pid).children(recursive=True)
    except psutil.NoSuchProcess:
        children = []
    proc.terminate()
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    for child in children:
        try:
            child.terminate()
            child.wait(timeout=10)
        except psutil.NoSuchProcess:
            pass
        except psutil.TimeoutExpired:
            child.kill()


class Page:
    """One tab of Chromium, spoken to over its DevTools websocket."""

    def __init__(self, url: str) -> None:
        import websocket

        self.ws = websocket.create_connection(url, timeout=DEADLINE)
        self.count = 0

    def call(self, method: str, **params: object) -> dict:
        self.count += 1
        self.ws.send(json.dumps({"id": self.count, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.count:
                assert "error" not in message, (method, message["error"])
                return message["result"]

    def js(self, expression: str) -> object:
        done = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        assert "exceptionDetails" not in done, done["exceptionDetails"]
        return done["result"].get("value")

    def screenshot(self, path: Path) -> np.ndarray:
        data = base64.b64decode(self.call("Page.captureScreenshot", format="png")["data"])
        path.write_bytes(data)
        return np.asarray(kalvexon.read_image(str(path), colour=True))

    def mouse(self, kind: str, x: float, y: float) -> None:
        self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)


@pytest.fixture
def served(tmp_path) -> Iterator[str]:
    """The URL of a Voila page of a notebook that builds the tuner of a
    picture of waves, a disc and a bar."""
    import nbformat

    rng = np.random.default_rng(5)
    y, x = np.mgrid[0:120, 0:160]
    img = 110 + 40 * np.sin(x / 7.0) * np.cos(y / 11.0) + rng.normal(0, 6, size=(120, 160))
    img[(y - 60) ** 2 + (x - 50) ** 2 < 30**2] += 70
    img[20:100, 100:130] -= 60
    kalvexon.imwrite(np.clip(np.rint(img), 0, 255).astype(np.uint8), str(tmp_path / "waves.png"))
    cell = "import kalvexon.notebook\nkalvexon.notebook.tune('waves.png')"
    nbformat.write(nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(cell)]), tmp_path / "tune.ipynb")
    # Jupyter's own files of this run in the test's directory, not the home's.
    env = dict(os.environ)
    for name in ("JUPYTER_CONFIG_DIR", "JUPYTER_DATA_DIR", "JUPYTER_RUNTIME_DIR", "IPYTHONDIR"):
        env[name] = str(tmp_path / "jupyter" / name.lower())
    port = free_port()
    log = open(tmp_path / "voila.log", "wb")  # closed below, once the server has stopped
    proc = subprocess.Popen(
        [sys.executable, "-m", "voila", "tune.ipynb", "--no-browser", f"--port={port}", "--Voila.ip=127.0.0.1"],
        cwd=tmp_path,
        env=env,
        stdout=log,
        stderr=subprocess.STDOUT,
    )
    url = f"http://127.0.0.1:{port}/"

    def answers() -> bool:
        assert proc.poll() is None, (tmp_path / "voila.log").read_text()
        try:
            with urllib.request.urlopen(url, timeout=5):
                return True
        except urllib.error.URLError, ConnectionError, TimeoutError:
            return False

    try:
        poll("the Voila server", answers)
        yield url
    finally:
        stop(proc)
        log.close()


@pytest.fixture
def browser(tmp_path) -> Iterator[Page]:
    """A tab of headless Chromium, 1000 x 900."""
    profile = tmp_path / "chromium"
    assert CHROMIUM is not None
    proc = subprocess.Popen(
        [
            CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--hide-scrollbars",
            "--remote-debugging-port=0", "--remote-allow-origins=*", f"--user-data-dir={profile}",
            "--window-size=1000,900", "--force-device-scale-factor=1", "about:blank",
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )  # fmt: skip
    active = profile / "DevToolsActivePort"
    try:
        port = poll("Chromium's DevTools port", lambda: active.exists() and active.read_text().split("\n")[0])
        targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json", timeout=10))
        page = Page(next(t["webSocketDebuggerUrl"] for t in targets if t["type"] == "page"))
        page.call("Page.enable")
        yield page
        page.ws.close()
    finally:
        stop(proc)


# The picture widget's <img>: its source and whether it is drawn.
IMAGE = "document.querySelector('.widget-image')"
DRAWN = f"(() => {{ const i = {IMAGE}; return i && i.complete && i.naturalWidth > 0 ? i.src : null; }})()"
# The text under the map: the call and the command line.
TEXT = "(() => { const p = document.querySelector('.widget-html pre'); return p ? p.textContent : null; })()"
# After two frames, what is on the page is painted.
PAINTED = "new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))"


def box(page: Page, selector: str, index: int = 0) -> dict:
    return page.js(f"document.querySelectorAll({selector!r})[{index}].getBoundingClientRect().toJSON()")


def test_a_slider_dragged_in_the_browser_redraws_the_map(served, browser, tmp_path):
    browser.call("Page.navigate", url=served)
    first_src = poll("the tuner's picture", lambda: browser.js(DRAWN))
    first_text = poll("the tuner's call", lambda: browser.js(TEXT))
    assert "kalvexon.edges(kalvexon.read_image('waves.png'))" in first_text
    browser.js(PAINTED)
    before = browser.screenshot(tmp_path / "before.png")
    picture = box(browser, ".widget-image")
    assert picture["width"] >= 320 and picture["height"] >= 240

    # The second slider is high: drag its handle to the right.
    handle = box(browser, ".noUi-handle", 1)
    x, y = handle["x"] + handle["width"] / 2, handle["y"] + handle["height"] / 2
    browser.mouse("mouseMoved", x, y)
    browser.mouse("mousePressed", x, y)
    for step in range(1, 11):
        browser.mouse("mouseMoved", x + 6 * step, y)
    browser.mouse("mouseReleased", x + 60, y)

    def settled() -> tuple[str, float, float] | None:
        """The call once it has the high the slider reads: the kernel has
        caught up with the drag."""
        text = browser.js(TEXT)
        found = re.search(r"read_image\('waves\.png'\), ([\d.]+), ([\d.]+)\)", text or "")
        readout = browser.js("document.querySelectorAll('.widget-readout')[1].textContent")
        if found is None or float(found.group(2)) != float(readout):
            return None
        return text, float(found.group(1)), float(found.group(2))

    text, low, high = poll("the call of the slider's value", settled)
    poll("the redrawn picture", lambda: (src := browser.js(DRAWN)) is not None and src != first_src)
    browser.js(PAINTED)
    after = browser.screenshot(tmp_path / "after.png")

    # The slider moved high up, and the thresholds are the sliders' now.
    automatic_high = float(re.search(r"high ([\d.]+) \(automatic\)", first_text).group(1))
    assert high > automatic_high + 10 and low <= high
    assert "automatic" not in text
    # The map's pixels changed, and nothing above it moved.
    top, left = int(picture["y"]) + 1, int(picture["x"]) + 1
    bottom, right = int(picture["y"] + picture["height"]) - 1, int(picture["x"] + picture["width"]) - 1
    region = (slice(top, bottom), slice(left, right))
    changed = (before[region] != after[region]).any(axis=2)
    assert changed.sum() > 100
    assert before[region].std() > 20 and after[region].std() > 20  # a map, not a blank
    kept = os.environ.get("KALVEXON_SCREENSHOTS")
    if kept:
        Path(kept).mkdir(parents=True, exist_ok=True)
        shutil.copy(tmp_path / "before.png", Path(kept) / "notebook-before.png")
        shutil.copy(tmp_path / "after.png", Path(kept) / "notebook-after.png")
