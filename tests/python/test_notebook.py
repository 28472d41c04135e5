"""kalvexon.notebook: the tuner widget and the inline pictures, first in this
process, then in a real kernel that runs a notebook."""

from __future__ import annotations

import json
import shlex
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import kalvexon
import kalvexon.notebook as nb


@pytest.fixture(scope="module")
def picture(tmp_path_factory) -> Path:
    """A 120 x 160 picture of smooth waves, noise, a disc and a bar: every
    setting changes its edges."""
    rng = np.random.default_rng(5)
    y, x = np.mgrid[0:120, 0:160]
    img = 110 + 40 * np.sin(x / 7.0) * np.cos(y / 11.0) + rng.normal(0, 6, size=(120, 160))
    img[(y - 60) ** 2 + (x - 50) ** 2 < 30**2] += 70
    img[20:100, 100:130] -= 60
    path = tmp_path_factory.mktemp("notebook") / "waves.png"
    kalvexon.imwrite(np.clip(np.rint(img), 0, 255).astype(np.uint8), str(path))
    return path


def decoded(data: bytes, tmp_path: Path, name: str = "shown.png") -> np.ndarray:
    """The pixels of PNG bytes, as the package's own reader gives them."""
    path = tmp_path / name
    path.write_bytes(data)
    return np.asarray(kalvexon.read_image(str(path), colour=True))


def run_command(command: str, cwd: Path) -> np.ndarray:
    """Runs a `python -m kalvexon edges ...` line and gives the map it wrote."""
    words = shlex.split(command)
    assert words[:3] == ["python", "-m", "kalvexon"], command
    done = subprocess.run([sys.executable, *words[1:]], cwd=cwd, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    out = words[words.index("-o") + 1]
    return np.asarray(kalvexon.read_image(str(cwd / out)))


# ------------------------------------------------------------------ pictures


@pytest.mark.parametrize(
    "pixels",
    [
        np.arange(12 * 7, dtype=np.uint8).reshape(12, 7) * 3,
        np.random.default_rng(1).integers(0, 256, size=(5, 9, 3), dtype=np.uint8),
        np.array([[255]], np.uint8),
    ],
    ids=["grey", "rgb", "one-pixel"],
)
def test_png_gives_the_pixels_back(pixels, tmp_path):
    assert np.array_equal(decoded(nb.png(pixels), tmp_path), pixels)


@pytest.mark.parametrize("width", [1, 7, 8, 9, 23])
def test_png_of_bools_is_one_bit_a_pixel_and_reads_as_0_and_255(width, tmp_path):
    """Rows of any width, their last byte partly filled."""
    found = np.random.default_rng(width).random((5, width)) < 0.4
    data = nb.png(found)
    assert data[24] == 1  # the header's bit depth
    assert np.array_equal(decoded(data, tmp_path), found.astype(np.uint8) * 255)


@pytest.mark.parametrize(
    "pixels, words",
    [(np.zeros((3, 4, 2), np.uint8), "got shape"), (np.zeros((0, 4), np.uint8), "no pixels")],
    ids=["two-channels", "empty"],
)
def test_png_refuses_what_it_cannot_write(pixels, words):
    with pytest.raises(ValueError, match=words):
        nb.png(pixels)


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: np.array([[0, 255], [255, 0]], np.uint8), [[0, 255], [255, 0]]),
        (lambda: np.array([[0, 65535], [257, 514]], np.uint16), [[0, 255], [1, 2]]),
        (lambda: np.array([[0.0, 1.0], [0.5, np.nan]], np.float32), [[0, 255], [128, 0]]),
        (lambda: kalvexon.from_list([[0, 255], [7, 300]]), [[0, 255], [7, 255]]),
    ],
    ids=["uint8", "uint16", "float", "tensor"],
)
def test_a_picture_shows_each_kind_of_pixels_as_8_bit_levels(make, expected, tmp_path):
    shown = nb.picture(make())
    assert (shown.width, shown.height) == (2, 2)
    assert decoded(shown._repr_png_(), tmp_path).tolist() == expected


def test_show_hands_ipython_a_picture_of_the_map(picture, monkeypatch):
    import IPython.display

    shown = []
    monkeypatch.setattr(IPython.display, "display", lambda obj: shown.append(obj))
    found = kalvexon.edges(kalvexon.read_image(str(picture)))
    assert nb.show(found) is None
    assert len(shown) == 1 and shown[0]._repr_png_() == nb.png(np.asarray(found))


def test_the_overlay_is_the_grey_image_with_the_edges_in_red():
    rgb = np.zeros((4, 5, 3), np.uint8)
    rgb[..., 0], rgb[..., 1], rgb[..., 2] = 100, 200, 50
    small = np.zeros((2, 3), np.uint8)
    small[0, 1] = 255  # pad=False: the map lies one pixel in from every side
    out = nb.overlay(rgb, small)
    grey = round(0.299 * 100 + 0.587 * 200 + 0.114 * 50)
    red = np.zeros((4, 5), bool)
    red[1, 2] = True
    assert out[red].tolist() == [[255, 0, 0]]
    assert (out[~red] == grey).all()
    with pytest.raises(ValueError, match="larger than the image"):
        nb.overlay(small, rgb[..., 0])


# ----------------------------------------------------------------- the tuner


def set_values(tuner, values: dict) -> None:
    """Sets controls as a person would, one after another."""
    for name, value in values.items():
        tuner.controls[name].value = value


# Each row: the settings a person moves, and the call's words they must give.
MOVES = [
    ({"high": 90.0}, ["kalvexon.edges(kalvexon.read_image('waves.png'), ", ", 90)"]),
    ({"low": 20.0, "high": 40.5}, ["20, 40.5)"]),
    ({"times": 3}, ["times=3"]),
    ({"blur": "sigma", "sigma": 2.5}, ["sigma=2.5"]),
    ({"thin": False}, ["thin=False"]),
    ({"low": 30.0, "high": 60.0, "units": "absolute"}, ["30, 60", "units='absolute'"]),
]


@pytest.mark.parametrize("moves, words", MOVES, ids=lambda m: "-".join(m) if isinstance(m, dict) else None)
def test_a_moved_control_redraws_a_map_its_call_and_command_give(moves, words, picture, tmp_path, monkeypatch):
    """Each control changes the map shown; the call shown, run by Python,
    and the command line shown, run by the shell, give that map bit for bit."""
    monkeypatch.chdir(picture.parent)
    tuner = nb.tune("waves.png")
    first_map, first_png, first_call = tuner.map.copy(), tuner.picture.value, tuner.call
    set_values(tuner, moves)
    assert tuner.error is None
    assert tuner.picture.value != first_png
    assert not np.array_equal(tuner.map, first_map)
    assert tuner.call != first_call
    for word in words:
        assert word in tuner.call
    assert np.array_equal(decoded(tuner.picture.value, tmp_path), tuner.map)
    assert np.array_equal(eval(tuner.call, {"kalvexon": kalvexon}), tuner.map)
    assert np.array_equal(run_command(tuner.command, picture.parent), tuner.map)


def test_it_starts_at_the_edges_defaults_and_shows_the_automatic_thresholds(picture):
    tuner = nb.tune(picture)
    found, (low, high) = kalvexon.edges(kalvexon.read_image(picture), return_thresholds=True)
    assert np.array_equal(tuner.map, found)
    assert tuner.controls["automatic"].value is True
    assert tuner.thresholds == (low, high)
    # To the sliders' step, and moving neither.
    assert tuner.controls["low"].value == round(low * 2) / 2
    assert tuner.controls["high"].value == round(high * 2) / 2
    assert tuner.call == f"kalvexon.edges(kalvexon.read_image({str(picture)!r}))"
    assert tuner.command == f"python -m kalvexon edges {shlex.quote(str(picture))} -o waves-edges.png"


def test_a_threshold_moved_by_hand_turns_the_automatic_ones_off_and_keeps_low_at_most_high(picture):
    tuner = nb.tune(picture, low=10, high=20)
    assert tuner.controls["automatic"].value is False
    tuner.controls["low"].value = 50.0
    assert (tuner.controls["low"].value, tuner.controls["high"].value) == (50.0, 50.0)
    tuner.controls["high"].value = 5.0
    assert (tuner.controls["low"].value, tuner.controls["high"].value) == (5.0, 5.0)
    assert tuner.thresholds == (5.0, 5.0)


def test_only_the_blur_of_its_kind_is_shown(picture):
    tuner = nb.tune(picture, sigma=1.5)
    assert tuner.controls["blur"].value == "sigma"
    assert (tuner.controls["times"].layout.display, tuner.controls["sigma"].layout.display) == ("none", None)
    tuner.controls["blur"].value = "passes"
    assert (tuner.controls["times"].layout.display, tuner.controls["sigma"].layout.display) == (None, "none")
    assert "sigma" not in tuner.call and "--sigma" not in tuner.command


def test_the_overlay_toggle_shows_the_edges_in_red_over_the_image(picture, tmp_path):
    tuner = nb.tune(picture)
    tuner.controls["overlay"].value = True
    shown = decoded(tuner.picture.value, tmp_path)
    grey = np.asarray(kalvexon.read_image(picture))
    assert shown.shape == (*grey.shape, 3)
    red = (shown == (255, 0, 0)).all(axis=2)
    assert np.array_equal(red, tuner.map == 255)
    assert np.array_equal(shown[~red][:, 0], grey[~red])


def test_a_colour_array_has_a_colour_control_and_a_call_on_the_array(picture):
    grey = np.asarray(kalvexon.read_image(picture))
    image = np.stack([grey, np.roll(grey, 7, axis=1), 255 - grey], axis=-1)
    tuner = nb.tune(image, thin=False)
    assert "colour" in tuner.controls
    tuner.controls["colour"].value = "tensor"
    assert tuner.call == "kalvexon.edges(image, colour='tensor', thin=False)"
    assert np.array_equal(eval(tuner.call, {"kalvexon": kalvexon, "image": image}), tuner.map)
    # No file, so no command line; a grey image has no colour control.
    assert tuner.command == ""
    assert "colour" not in nb.tune(grey).controls


@pytest.mark.parametrize("mode", [None, "grey", "strongest", "tensor"])
def test_a_colour_file_is_tuned_in_colour_and_its_call_and_command_give_the_map(mode, picture, tmp_path):
    import image_files

    grey = np.asarray(kalvexon.read_image(picture))
    (tmp_path / "colour.png").write_bytes(image_files.png_colour(np.stack([grey, grey[::-1], 255 - grey], axis=-1)))
    tuner = nb.tune(tmp_path / "colour.png", high=50, low=20)
    tuner.controls["colour"].value = mode
    assert "colour=True" in tuner.call and f"--colour {mode or 'strongest'}" in tuner.command
    assert np.array_equal(eval(tuner.call, {"kalvexon": kalvexon}), tuner.map)
    assert np.array_equal(run_command(tuner.command, tmp_path), tuner.map)


def test_the_controls_are_those_of_the_road_options(picture):
    """Every bool or choice of words among the options of edges has a
    control, described as the option is; the rest are passed through."""
    from kalvexon._options import EdgeOptions, choices, described

    tuner = nb.tune(np.stack([np.asarray(kalvexon.read_image(picture))] * 3, axis=-1))
    for option in described(EdgeOptions):
        if option.name == "sigma":  # the blur's own slider
            continue
        wanted = option.annotation == "bool" or choices(option.kind) is not None
        wanted = wanted and option.name != "pad"
        assert (option.name in tuner.controls) == wanted, option.name
        if choices(option.kind) is not None:
            assert [v for _, v in tuner.controls[option.name].options if v is not None] == list(choices(option.kind))


def test_a_refused_setting_is_shown_in_words_and_the_last_map_stays(picture):
    tuner = nb.tune(np.asarray(kalvexon.read_image(picture))[:12, :12])
    shown = tuner.picture.value
    tuner.controls["times"].value = 5  # a margin of 11 leaves no pixel
    assert tuner.error is not None and "edges:" in tuner.error
    assert tuner.error in tuner.text.value.replace("&lt;", "<").replace("&gt;", ">")
    assert tuner.picture.value == shown


@pytest.mark.parametrize(
    "options, kind, words",
    [
        ({"colur": "grey"}, TypeError, "colur"),
        ({"low": 10}, ValueError, "edges:"),
        ({"times": 2, "sigma": 1.5}, ValueError, "edges:"),
        ({"units": "percent"}, ValueError, "edges:"),
        ({"return_thresholds": True}, TypeError, "tune: return_thresholds"),
    ],
    ids=["misspelt", "one-threshold", "times-and-sigma", "units", "return-thresholds"],
)
def test_a_starting_setting_the_road_refuses_is_refused_before_any_widget(options, kind, words, picture):
    with pytest.raises(kind, match=words):
        nb.tune(picture, **options)


def test_the_starting_settings_are_those_shown(picture):
    tuner = nb.tune(picture, low=12.5, high=30, times=12, thin=False, units="absolute")
    assert (
        tuner.call
        == f"kalvexon.edges(kalvexon.read_image({str(picture)!r}), 12.5, 30, times=12, units='absolute', thin=False)"
    )
    assert [tuner.controls[n].value for n in ("low", "high", "times", "thin", "units")] == [
        12.5,
        30,
        12,
        False,
        "absolute",
    ]
    assert np.array_equal(eval(tuner.call, {"kalvexon": kalvexon}), tuner.map)


def test_checking_automatic_again_goes_back_to_the_automatic_map(picture):
    tuner = nb.tune(picture)
    first, call = tuner.map.copy(), tuner.call
    set_values(tuner, {"low": 1.0, "high": 2.0})
    assert not np.array_equal(tuner.map, first)
    tuner.controls["automatic"].value = True
    assert np.array_equal(tuner.map, first) and tuner.call == call


def test_importing_the_package_loads_neither_the_notebook_nor_its_widgets(tmp_path):
    code = (
        "import sys, kalvexon\n"
        "kalvexon.edges(kalvexon.read_image(sys.argv[1]))\n"
        "print(sorted(m for m in ('kalvexon.notebook', 'ipywidgets', 'IPython', 'numpy') if m in sys.modules))\n"
    )
    image = tmp_path / "flat.png"
    kalvexon.imwrite(np.full((16, 16), 9, np.uint8), str(image))
    done = subprocess.run([sys.executable, "-c", code, str(image)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


# ---------------------------------------------------------------- in a kernel

KERNEL_CELLS = [
    "import hashlib, json\nimport kalvexon, kalvexon.notebook\ntuner = kalvexon.notebook.tune(PATH)\ntuner",
    "before = hashlib.sha256(tuner.picture.value).hexdigest()\n"
    "tuner.controls['low'].value = 25.0\ntuner.controls['high'].value = 55.5\ntuner.controls['thin'].value = False",
    "import numpy as np\nnp.save(MAP, tuner.map)\n"
    "print(json.dumps({'before': before, 'after': hashlib.sha256(tuner.picture.value).hexdigest(),"
    " 'call': tuner.call, 'command': tuner.command, 'same': bool(np.array_equal(eval(tuner.call), tuner.map))}))",
]


def test_a_kernel_runs_the_tuner_and_its_call_gives_the_map_shown(picture, tmp_path):
    """A notebook run by a real kernel builds the widget, moves two sliders
    and a checkbox; the picture changes, and the call and the command line
    shown give the map the kernel holds."""
    import nbclient
    import nbformat

    saved = tmp_path / "map.npy"
    setup = f"PATH = {str(picture)!r}\nMAP = {str(saved)!r}"
    book = nbformat.v4.new_notebook(
        cells=[nbformat.v4.new_code_cell(setup), *(nbformat.v4.new_code_cell(c) for c in KERNEL_CELLS)]
    )
    client = nbclient.NotebookClient(
        book, timeout=120, kernel_name="python3", resources={"metadata": {"path": tmp_path}}
    )
    client.execute()
    widget = book.cells[1].outputs
    assert any("application/vnd.jupyter.widget-view+json" in out.get("data", {}) for out in widget), widget
    report = json.loads(book.cells[3].outputs[0]["text"])
    assert report["before"] != report["after"]
    assert report["same"] is True
    shown = np.load(saved)
    assert "25, 55.5" in report["call"] and "thin=False" in report["call"]
    assert np.array_equal(eval(report["call"], {"kalvexon": kalvexon}), shown)
    assert np.array_equal(run_command(report["command"], tmp_path), shown)


def test_a_high_threshold_that_finds_no_edge_is_said_under_the_map(picture):
    tuner = nb.tune(picture, low=10, high=255)
    assert tuner.error is None
    assert "largest scaled gradient" in tuner.text.value
    tuner.controls["high"].value = 100.0
    assert "largest scaled gradient" not in tuner.text.value
