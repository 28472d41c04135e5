"""python -m kalvexon tune IMAGE: the window, its trackbars, what it shows,
the keys that save and close, Ctrl-C, and the failures before any window.

Each tuner runs in a child process, watched and driven from here with
xdotool and xwd."""

from __future__ import annotations

import os
import queue
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import image_files
import numpy as np
import pytest
import x11_probe as x11
from helpers import unprivileged

import kalvexon

needs_display = pytest.mark.skipif(
    not kalvexon.display_available(), reason="needs an X display: run through scripts/with-display.sh (make test)"
)

# The centre line of each trackbar, in pixels above the bottom edge of the
# window (Qt's default font, the status line below them), and the x where
# the slider's groove starts.
TRACKBAR_ABOVE_BOTTOM = {"low": 108, "high": 83, "blur": 58, "thin": 33}
GROOVE_LEFT = 140


@pytest.fixture(scope="module")
def picture(tmp_path_factory) -> Path:
    """A 240 x 320 picture with smooth waves, noise, a disc and a bar: its
    edge map changes with every setting."""
    rng = np.random.default_rng(11)
    y, x = np.mgrid[0:240, 0:320]
    img = 110 + 40 * np.sin(x / 9.0) * np.cos(y / 13.0) + rng.normal(0, 6, size=(240, 320))
    img[(y - 120) ** 2 + (x - 100) ** 2 < 50**2] += 70
    img[40:200, 200:260] -= 60
    path = tmp_path_factory.mktemp("tune") / "waves.png"
    kalvexon.imwrite(kalvexon.from_list(np.clip(np.rint(img), 0, 255).tolist()), str(path))
    return path


class Tuner:
    """A `kalvexon tune` child: its window, its lines of output, the keys."""

    def __init__(
        self, image: Path, output: Path, env: dict[str, str] | None = None, extra: tuple[str, ...] = ()
    ) -> None:
        self.image = image
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "kalvexon", "tune", str(image), "-o", str(output), *extra],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
        )
        self.lines: queue.Queue[str] = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.title = f"kalvexon tune: {image.name}"
        found = x11.windows_named(self.title)
        assert len(found) == 1, f"no window, or more than one, named {self.title!r}"
        self.window = found[0]

    def _read(self) -> None:
        for line in self.proc.stdout:
            self.lines.put(line)

    def line(self, timeout: float = 30) -> str:
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            pytest.fail(f"no line on standard output in {timeout} s")

    def key(self, key: str) -> None:
        x11.press_key(self.window, key)

    def save(self) -> list[str]:
        """Presses s; returns the command line printed, split into words."""
        self.key("s")
        return shlex.split(self.line())

    def trackbar(self, name: str, end: str, button: int) -> None:
        """Clicks on the trackbar near one end of its groove: button 1 moves
        it a page towards that end, button 2 sets it there."""
        width, height = x11.size(self.window)
        x = GROOVE_LEFT if end == "left" else width - 6
        subprocess.run(
            ["xdotool", "mousemove", "--window", str(self.window), str(x), str(height - TRACKBAR_ABOVE_BOTTOM[name])]
            + ["click", str(button)],
            capture_output=True,
            timeout=30,
        )

    def finish(self, timeout: float = 30) -> tuple[int, str]:
        try:
            _, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
            pytest.fail(f"the tuner did not end in {timeout} s; stderr:\n{err}")
        return self.proc.returncode, err

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()


@pytest.fixture
def tuner(picture, tmp_path):
    started: list[Tuner] = []

    def start(output: Path | None = None, env: dict[str, str] | None = None) -> Tuner:
        t = Tuner(picture, output or tmp_path / "saved.png", env)
        started.append(t)
        return t

    yield start
    for t in started:
        t.kill()


def settings(command: list[str]) -> dict[str, str]:
    """The options of a printed edges command: {"--low": "20", ...}."""
    assert command[:5] == ["python", "-m", "kalvexon", "edges", command[4]]
    options = {}
    words = iter(command[5:])
    for word in words:
        options[word] = "" if word in ("--thin", "--no-thin", "--no-pad") else next(words)
    return options


def automatic_trackbars(image: Path, blur: int = 1) -> tuple[int, int]:
    """Where the low and high trackbars stand while the thresholds are
    automatic: the road's own for the blur, rounded half up."""
    low, high = (min(int(v + 0.5), 255) for v in kalvexon.thresholds(kalvexon.read_image(str(image)), blur))
    return low, max(low, high)


def reproduce(command: list[str], tmp_path: Path) -> np.ndarray:
    """Runs the printed command with its output elsewhere; the map it writes."""
    assert command[:3] == ["python", "-m", "kalvexon"]
    args = command[3:]
    again = tmp_path / f"again-{time.monotonic_ns()}.png"
    args[args.index("-o") + 1] = str(again)
    done = subprocess.run([sys.executable, "-m", "kalvexon", *args], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return read_map(again)


def read_map(path: Path) -> np.ndarray:
    t = kalvexon.imread(str(path))
    return np.asarray(kalvexon.view(t)).astype(np.int16)


def on_canvas(edge_map: np.ndarray, blur: int, shape: tuple[int, ...]) -> np.ndarray:
    """The map as the window shows it: at its place in the image, black around."""
    margin = 1 + 2 * blur
    canvas = np.zeros(shape[:2], dtype=np.int16)
    canvas[margin : margin + edge_map.shape[0], margin : margin + edge_map.shape[1]] = edge_map
    return canvas


def shows(t: Tuner, expected: np.ndarray, timeout: float = 30) -> np.ndarray:
    """Waits until the window holds `expected` 1:1; returns the screenshot."""
    shot = x11.wait_for_image(t.window, expected, timeout)
    if shot is None:
        pytest.fail("the window never showed the expected edge map")
    return shot


# ------------------------------------------------------------------- with a display


@needs_display
def test_s_saves_the_map_shown_and_prints_the_command_that_makes_it(tuner, picture, tmp_path):
    t = tuner()
    command = t.save()
    options = settings(command)
    assert command[4] == str(picture) and options["-o"] == str(tmp_path / "saved.png")
    # The tuner starts where edges does without settings: automatic
    # thresholds, one pass, thin.
    assert options == {"-o": str(tmp_path / "saved.png"), "--blur": "1", "--thin": "", "--no-pad": ""}
    saved = read_map(tmp_path / "saved.png")
    np.testing.assert_array_equal(reproduce(command, tmp_path), saved)
    assert set(np.unique(saved)) == {0, 255}
    shows(t, on_canvas(saved, int(options["--blur"]), (240, 320)))
    t.key("q")
    assert t.finish()[0] == 0


@needs_display
@pytest.mark.parametrize("depth", ["uint16 PNG", "float32 TIFF"])
def test_deep_images_are_tuned_at_their_own_depth(depth, picture, tmp_path):
    """A 16-bit or float image starts at the thresholds edges chooses for it
    (the command leaves them to edges), and the map s saves is the map its
    printed command makes."""
    gray = np.asarray(kalvexon.view(kalvexon.imread(str(picture))))
    if depth == "uint16 PNG":
        deep = tmp_path / "waves16.png"
        deep.write_bytes(image_files.png16((gray.astype(np.uint32) * 257).tolist()))
    else:
        # Values of 0 to 1: read as bytes, they would all be 0 or 1.
        deep = tmp_path / "waves.tif"
        deep.write_bytes(image_files.tiff((gray / 255.0).astype(np.float32), kind="float"))
    t = Tuner(deep, tmp_path / "saved.png")
    try:
        command = t.save()
        options = settings(command)
        assert "--low" not in options and "--high" not in options and "--thin" in options
        saved = read_map(tmp_path / "saved.png")
        # The thin map of the waves at the low automatic thresholds of a
        # clean picture.
        assert 0 < np.count_nonzero(saved) < saved.size // 2
        np.testing.assert_array_equal(saved, direct_map(deep, command, None))
        np.testing.assert_array_equal(reproduce(command, tmp_path), saved)
        t.key("q")
        assert t.finish()[0] == 0
    finally:
        t.kill()


@needs_display
def test_moving_trackbars_changes_the_map(tuner, picture, tmp_path):
    """Each move runs the road anew: the window's picture changes, and s
    saves the map of the new settings, which the printed command makes."""
    t = tuner()
    first = t.save()
    before = shows(t, on_canvas(read_map(tmp_path / "saved.png"), int(settings(first)["--blur"]), (240, 320)))
    previous = settings(first)
    for name, end, button, option in [
        ("blur", "right", 2, "--blur"),  # to the last pass
        ("low", "right", 1, "--low"),  # a page up
        ("blur", "left", 2, "--blur"),  # back to one pass
    ]:
        t.trackbar(name, end, button)
        command = t.save()
        now = settings(command)
        assert now.get(option) != previous.get(option), f"the {name} trackbar did not move"
        saved = read_map(tmp_path / "saved.png")
        np.testing.assert_array_equal(reproduce(command, tmp_path), saved)
        after = shows(t, on_canvas(saved, int(now["--blur"]), (240, 320)))
        assert not np.array_equal(after, before)
        previous, before = now, after
    # The page up went from the automatic thresholds of the last pass.
    assert int(previous["--low"]) > automatic_trackbars(picture, 8)[0]
    t.key("q")
    assert t.finish()[0] == 0


@needs_display
def test_thin_suppression_saves_the_map_it_shows(tuner, tmp_path):
    """The tuner starts thin, as edges does; the trackbar turns it off, and
    the map and the command change. Either way the command printed makes
    the map shown."""
    t = tuner()
    first = t.save()
    assert "--thin" in settings(first)
    thin_map = read_map(tmp_path / "saved.png")
    t.trackbar("thin", "left", 2)
    command = t.save()
    assert "--no-thin" in settings(command)
    saved = read_map(tmp_path / "saved.png")
    np.testing.assert_array_equal(reproduce(command, tmp_path), saved)
    assert not np.array_equal(saved, thin_map)
    shows(t, on_canvas(saved, int(settings(command)["--blur"]), (240, 320)))
    t.key("q")
    assert t.finish()[0] == 0


@needs_display
def test_a_large_image_is_shown_scaled_to_the_screen_and_saved_at_full_size(tmp_path):
    rng = np.random.default_rng(5)
    big = tmp_path / "big.png"
    kalvexon.imwrite(kalvexon.from_array(rng.integers(0, 256, (2000, 3000), dtype=np.uint8)), str(big))
    t = Tuner(big, tmp_path / "saved.png")
    try:
        blur = int(settings(t.save())["--blur"])
        screen = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True, check=True)
        screen_w, screen_h = map(int, screen.stdout.split())
        width, height = x11.size(t.window)
        assert width <= screen_w and height <= screen_h
        assert width > screen_w // 2 and height > screen_h // 2, "the window does not use the screen"
        assert read_map(tmp_path / "saved.png").shape == (2000 - 2 - 4 * blur, 3000 - 2 - 4 * blur)
        t.key("q")
        assert t.finish()[0] == 0
    finally:
        t.kill()


@needs_display
@pytest.mark.parametrize(
    "moved, end, expect",
    [("high", "left", {"--low": "0", "--high": "0"}), ("low", "right", {"--low": "255", "--high": "255"})],
)
def test_low_never_passes_high(moved, end, expect, tuner):
    """The trackbar that was not moved follows the one that was."""
    t = tuner()
    t.save()  # the window is up, its trackbars too
    t.trackbar(moved, end, 2)
    t.key("Home" if end == "left" else "End")  # to the very end: the slider has the focus
    options = settings(t.save())
    assert {k: options[k] for k in expect} == expect
    t.key("q")
    assert t.finish()[0] == 0


@needs_display
def test_a_failed_save_is_reported_in_full_and_the_window_stays(tuner, tmp_path):
    """The status line has room for the reason only: standard error has the
    whole message, and no command is printed for a file not written."""
    (tmp_path / "gone").mkdir()
    target = tmp_path / "gone" / "edges.png"
    t = tuner(output=target)
    t.save()  # the window takes keys
    shutil.rmtree(tmp_path / "gone")
    t.key("s")
    t.key("s")
    t.key("q")
    closing = shlex.split(t.line())  # the first line: none came of the two s
    status, err = t.finish()
    assert status == 0
    assert settings(closing)["-o"] == str(target)
    assert t.lines.empty()
    errors = [line for line in err.splitlines() if line.startswith("kalvexon tune: error:")]
    assert errors == [f"kalvexon tune: error: cannot write '{target}': No such file or directory"] * 2


# The grey the tuner shows outside its mask.
OUTSIDE = 48


def through_mask(canvas: np.ndarray, mask: np.ndarray) -> np.ndarray:
    """The canvas as the window shows it with a mask: the outside dark grey
    where it has no edge."""
    shown = canvas.copy()
    shown[(mask == 0) & (canvas == 0)] = OUTSIDE
    return shown


def direct_map(picture: Path, command: list[str], mask: np.ndarray | None) -> np.ndarray:
    """kalvexon.edges itself with the settings of a printed command (automatic
    thresholds where it gives none)."""
    options = settings(command)
    low, high = (float(options[k]) if k in options else None for k in ("--low", "--high"))
    found = kalvexon.edges(
        np.asarray(kalvexon.read_image(picture)), low, high,
        int(options["--blur"]), thin="--thin" in options, pad=False, mask=None if mask is None else mask != 0,
    )  # fmt: skip
    return found.astype(np.int16)


@needs_display
def test_a_mask_file_is_tuned_through_and_named_in_the_command(picture, tmp_path):
    """The map shown and saved is edges(..., mask=...), the outside shown
    in dark grey; the commands printed by s and on closing name the mask."""
    mask = np.zeros((240, 320), np.uint8)
    mask[30:200, 40:180] = 255  # the disc's left half and the waves around it
    mask_file = tmp_path / "mask.png"
    kalvexon.imwrite(mask, str(mask_file))
    t = Tuner(picture, tmp_path / "saved.png", extra=("--mask", str(mask_file)))
    try:
        command = t.save()
        assert settings(command)["--mask"] == str(mask_file)
        saved = read_map(tmp_path / "saved.png")
        np.testing.assert_array_equal(saved, direct_map(picture, command, mask))
        np.testing.assert_array_equal(reproduce(command, tmp_path), saved)
        assert not np.array_equal(saved, direct_map(picture, command, None)), "the mask changed nothing"
        shows(t, through_mask(on_canvas(saved, int(settings(command)["--blur"]), (240, 320)), mask))
        t.key("q")
        assert shlex.split(t.line()) == command
        assert t.finish()[0] == 0
    finally:
        t.kill()


def drag(window: int, points: list[tuple[int, int]], shift: bool = False) -> None:
    """Presses the left button at the first (x, y) of the window (with
    Shift held), moves through the others and lets go at the last."""
    words = ["mousemove", "--window", str(window), str(points[0][0]), str(points[0][1])]
    words += ["keydown", "shift"] if shift else []
    words += ["mousedown", "1"]
    for x, y in points[1:]:
        words += ["mousemove", "--window", str(window), str(x), str(y)]
    words += ["mouseup", "1"] + (["keyup", "shift"] if shift else [])
    subprocess.run(["xdotool", *words], capture_output=True, timeout=30, check=True)


@needs_display
def test_a_painted_mask_is_saved_beside_the_output_and_cleared_by_c(tuner, picture, tmp_path):
    """m, then a left drag: the map is found inside the stroke alone; s
    writes the mask to OUT-mask.png and the command names it; a drag with
    Shift erases; c goes back to the whole image."""
    t = tuner()
    first = t.save()
    blur = int(settings(first)["--blur"])
    whole = read_map(tmp_path / "saved.png")
    shot = shows(t, on_canvas(whole, blur, (240, 320)))
    ((top, left),) = x11.locate(shot, on_canvas(whole, blur, (240, 320)))
    t.key("m")
    # Along row 120 from column 40 to 160, across the disc's left rim.
    drag(t.window, [(left + x, top + 120) for x in range(40, 161, 10)])
    command = t.save()
    mask_file = tmp_path / "saved-mask.png"
    assert settings(command)["--mask"] == str(mask_file)
    mask = np.asarray(kalvexon.read_image(mask_file))
    assert mask[120, 40:161].all() and not mask[:90].any() and not mask[150:].any()
    assert set(np.unique(mask)) == {0, 255}
    saved = read_map(tmp_path / "saved.png")
    np.testing.assert_array_equal(saved, direct_map(picture, command, mask))
    np.testing.assert_array_equal(reproduce(command, tmp_path), saved)
    assert 0 < np.count_nonzero(saved) < np.count_nonzero(whole)
    shows(t, through_mask(on_canvas(saved, blur, (240, 320)), mask))
    # A drag with Shift across the stroke's middle takes it out of the mask.
    drag(t.window, [(left + 100, top + y) for y in range(90, 151, 10)], shift=True)
    assert t.save() == command
    erased = np.asarray(kalvexon.read_image(mask_file))
    assert not erased[120, 95:106].any() and erased[120, 40:60].all() and erased[120, 140:161].all()
    np.testing.assert_array_equal(read_map(tmp_path / "saved.png"), direct_map(picture, command, erased))
    t.key("c")
    assert t.save() == first
    t.key("q")
    assert t.finish()[0] == 0


def shown_until_it_changes(t: Tuner, old: np.ndarray, timeout: float = 30) -> np.ndarray:
    """Screenshots of the window until two in a row are the same and hold
    the map `old` no more (not one taken while the window was repainted);
    returns the last."""
    deadline = time.monotonic() + timeout
    previous = None
    while True:
        shot = x11.screenshot(t.window)
        if previous is not None and np.array_equal(shot, previous) and not x11.locate(shot, old):
            return shot
        if time.monotonic() > deadline:
            pytest.fail(f"the window did not settle on another map in {timeout} s")
        previous = shot
        time.sleep(0.1)


@needs_display
@pytest.mark.parametrize("how, status", [("q", 0), ("Escape", 0), ("window manager", 0), ("Ctrl-C", 130)])
def test_closing_prints_the_command_of_the_map_shown_saved_or_not(how, status, tuner, picture, tmp_path):
    """However the window ends, the settings chosen are not lost: the edges
    command of the map it showed last is printed, whether s saved it or not."""
    t = tuner()
    first = t.save()
    blur = int(settings(first)["--blur"])
    old = on_canvas(read_map(tmp_path / "saved.png"), blur, (240, 320))
    shows(t, old)
    t.trackbar("low", "right", 1)  # a page up, not saved
    last = shown_until_it_changes(t, old)
    if how == "window manager":
        x11.close(t.window)
    elif how == "Ctrl-C":
        t.proc.send_signal(signal.SIGINT)
    else:
        t.key(how)
    closing = shlex.split(t.line())
    code, err = t.finish()
    assert code == status
    if how == "Ctrl-C":
        assert "kalvexon: interrupted" in err.splitlines()
    assert not x11.windows_named(t.title, sync=False)
    assert "--low" not in settings(first)
    assert int(settings(closing)["--low"]) > automatic_trackbars(picture)[0]
    assert x11.locate(last, on_canvas(reproduce(closing, tmp_path), blur, (240, 320))), "not the map shown last"


# ------------------------------------------------------------------- failures


def run_tune(*args: str, env: dict[str, str] | None = None, cwd: Path | None = None) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "kalvexon", "tune", *args], capture_output=True, text=True, timeout=120, env=env, cwd=cwd
    )


def _no_display_env(**values: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env.update(values)
    return env


@pytest.mark.parametrize(
    "env",
    [{}, {"DISPLAY": ":59999"}, {"DISPLAY": f"localhost:{x11.unused_tcp_display()}.0"}],
    ids=["nothing set", "display server gone", "TCP display, nothing listens"],
)
def test_without_a_display_one_line_and_status_1(env, picture):
    done = run_tune(str(picture), env=_no_display_env(**env))
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.splitlines() == [
        "kalvexon tune: error: tune needs a display, and none is available (is DISPLAY set?)"
    ]


@needs_display
@pytest.mark.parametrize(
    "make, name, says",
    [
        (None, "missing.png", "missing.png: no such file"),
        ("dir", "album", "album: is a directory, not an image"),
        ("junk", "junk.png", "junk.png: not an image: no image format that OpenCV reads matches its contents"),
        ("cut", "cut.png", "cut.png: damaged image data"),
        ("tiny", "tiny.png", "tiny.png: an image of 6 rows and 5 columns is too small"),
    ],
)
def test_bad_input_is_one_line_naming_it_once_and_status_1_before_any_window(make, name, says, picture, tmp_path):
    if make == "dir":
        (tmp_path / name).mkdir()
    elif make == "junk":
        (tmp_path / name).write_bytes(b"not an image")
    elif make == "cut":
        (tmp_path / name).write_bytes(picture.read_bytes()[:200])
    elif make == "tiny":
        kalvexon.imwrite(kalvexon.from_list([[float(i * j) for j in range(5)] for i in range(6)]), str(tmp_path / name))
    done = run_tune(name, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (1, "")
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"kalvexon tune: error: {says}"), done.stderr
    assert lines[0].count(name) == 1, lines[0]


@needs_display
def test_a_mask_of_another_size_is_one_line_and_status_1(picture, tmp_path):
    small = tmp_path / "small.png"
    kalvexon.imwrite(np.ones((10, 12), np.uint8), str(small))
    done = run_tune(str(picture), "-o", str(tmp_path / "saved.png"), "--mask", str(small))
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.splitlines() == [
        f"kalvexon tune: error: --mask {small}: the mask is 10 x 12 but the image is 240 x 320"
    ]


@pytest.mark.parametrize(
    "mask, error, says",
    [
        (
            np.ones((240, 320), np.int8),
            "TypeError",
            "tune: mask must be a 2-D array of bool (or of uint8, nonzero inside), got items of format 'b'",
        ),
        (np.ones((240, 320, 1), bool), "ValueError", "tune: mask must be 2-D, got 3 axes"),
        (np.ones((10, 12), bool), "ValueError", "edges: the mask is 10 x 12 but the image is 240 x 320"),
    ],
    ids=["int8 items", "3-D", "another size"],
)
def test_the_mask_is_taken_and_refused_as_edges_takes_it(mask, error, says, picture, tmp_path):
    """The same items as edges(..., mask=...) and the same refusals, in the
    tuner's name, or the road's for a mask of another size; before any
    window (there is no display here)."""
    np.save(tmp_path / "mask.npy", mask)
    code = (
        "import numpy as np\n"
        "from kalvexon import _windows\n"
        "try:\n"
        f"    _windows.tune({str(picture)!r}, 't', {str(tmp_path / 'saved.png')!r}, print,\n"
        f"                  mask=np.load({str(tmp_path / 'mask.npy')!r}))\n"
        "except Exception as err:\n"
        "    kind = next(c for c in type(err).__mro__ if c.__module__ == 'builtins')\n"
        "    print(kind.__name__, err)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=_no_display_env()
    )
    assert (done.returncode, done.stdout.splitlines()) == (0, [f"{error} {says}"]), done.stderr
    with pytest.raises((TypeError, ValueError)) as refused:
        kalvexon.edges(np.asarray(kalvexon.read_image(picture)), mask=mask)
    assert isinstance(refused.value, kalvexon.RoutineError)
    kind = next(c for c in type(refused.value).__mro__ if c.__module__ == "builtins")
    assert (kind.__name__, str(refused.value)) == (error, says.replace("tune: ", "edges: ", 1))


@pytest.mark.parametrize(
    "output, says",
    [
        ("no-such-dir/edges.png", "cannot write 'no-such-dir/edges.png': No such file or directory"),
        ("album", "-o album is a directory"),
        ("edges.xyz", "no image format for the file name 'edges.xyz'"),
        ("read-only/edges.png", "cannot write 'read-only/edges.png': Permission denied"),
    ],
)
def test_an_output_that_cannot_be_written_is_refused_before_anything_else(output, says, picture, tmp_path):
    """One line and status 2, before the display is even looked for (there
    is none here) and without a file left behind."""
    (tmp_path / "album").mkdir()
    (tmp_path / "read-only").mkdir(mode=0o555)
    prefix = []
    if output.startswith("read-only"):
        locked = tmp_path / "locked"
        locked.touch(mode=0o000)
        prefix = unprivileged(locked)
    before = sorted(tmp_path.rglob("*"))
    done = subprocess.run(
        [*prefix, sys.executable, "-m", "kalvexon", "tune", str(picture), "-o", output],
        capture_output=True, text=True, timeout=120, env=_no_display_env(), cwd=tmp_path,
    )  # fmt: skip
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.splitlines() == [f"kalvexon tune: error: {says}"]
    assert sorted(tmp_path.rglob("*")) == before
