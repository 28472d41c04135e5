"""The edge detector end to end: kalvexon.edges, the stage panel, the command
line `python -m kalvexon edges` and scripts/edges.sh (what `make edges` runs)."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import warnings
from pathlib import Path

import cv2_reference as ref
import image_files
import numpy as np
import pytest
from helpers import ROOT, usage_error

import kalvexon


def as_array(t) -> np.ndarray:
    return ref.tensor_to_array(t)


@pytest.fixture(scope="module")
def shapes(tmp_path_factory) -> Path:
    """A 48 x 64 picture of a bright disc and a gray bar on a noisy ground."""
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:48, 0:64]
    img = 40 + rng.integers(0, 12, size=(48, 64))
    img[(y - 22) ** 2 + (x - 20) ** 2 < 120] = 220
    img[8:40, 44:52] = 140
    path = tmp_path_factory.mktemp("shapes") / "shapes.png"
    kalvexon.imwrite(kalvexon.from_list(img.astype(float).tolist()), str(path))
    return path


def run_cli(*args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "kalvexon", *args], capture_output=True, text=True, timeout=300, env=env
    )


# ------------------------------------------------------------------- the library


@pytest.mark.parametrize("low, high, times", [(20, 60, 1), (0, 0, 1), (30, 30, 2), (5.5, 200, 1)])
def test_edges_runs_blur_sobel_nms_hysterisis(low, high, times, shapes):
    image = kalvexon.imread(str(shapes))
    manual = kalvexon.hysterisis(
        kalvexon.non_max_suppression(kalvexon.sobel_operator(kalvexon.gaussian_blur(image, times))), low, high
    )
    result = kalvexon.edges(image, low, high, times, thin=False, pad=False)
    assert result.dims == [48 - 2 - 4 * times, 64 - 2 - 4 * times]
    np.testing.assert_array_equal(as_array(result), as_array(manual))
    assert set(np.unique(as_array(result))) <= {0.0, 255.0}


@pytest.mark.parametrize("trim, options", [(0, {}), (3, {"thin": False, "pad": False})], ids=["default", "steps"])
def test_edges_finds_the_disc_and_the_bar(trim, options, shapes):
    """A sanity check on real content: edges lie on the outlines, not on the
    flat ground; the default map is in the image's coordinates, the steps'
    map 3 pixels in (the blur takes 2 pixels per border, the Sobel step 1)."""
    e = as_array(kalvexon.edges(kalvexon.imread(str(shapes)), 20, 60, **options))
    assert e.shape == (48 - 2 * trim, 64 - 2 * trim)
    # Within 6 pixels of the disc's centre (22, 20) there is no edge; its rim
    # (radius 11) and the bar's sides (columns 44 and 51) are edges.
    assert not e[18 - trim : 27 - trim, 16 - trim : 25 - trim].any()
    assert e[22 - trim, 5 - trim : 14 - trim].any() and e[22 - trim, 26 - trim : 35 - trim].any()
    assert e[24 - trim, 41 - trim : 47 - trim].any() and e[24 - trim, 49 - trim : 55 - trim].any()


def test_edge_stages_keep_every_step(shapes):
    image = kalvexon.imread(str(shapes))
    stages = kalvexon.edge_stages(image, 20, 60, 1)
    labels = [label for label, _ in stages]
    assert labels == [
        "input",
        "gaussian_blur x1",
        "sobel_operator",
        "non_max_suppression",
        "double_threshold 20/60",
        "hysterisis 20/60",
    ]
    assert [t.dims for _, t in stages] == [[48, 64], [44, 60], [42, 58], [42, 58], [42, 58], [42, 58]]
    steps = kalvexon.edges(image, 20, 60, 1, thin=False, pad=False)
    np.testing.assert_array_equal(as_array(stages[-1][1]), as_array(steps))
    assert set(np.unique(as_array(stages[4][1]))) <= {0.0, 50.0, 255.0}


def test_stage_panel_holds_each_image(shapes):
    a = kalvexon.imread(str(shapes))
    b = kalvexon.from_list([[300.7, -1.0], [256.0, 7.0]])
    panel = as_array(kalvexon.stage_panel([("", a), ("", b)]))
    hits = [
        (y, x)
        for y in range(panel.shape[0] - 1)
        for x in range(panel.shape[1] - 1)
        if (panel[y : y + 2, x : x + 2] == [[44, 255], [0, 7]]).all()
    ]
    assert len(hits) == 1, "the small image, in display bytes, appears once"
    a_arr = as_array(a)
    assert any(
        (panel[y : y + 48, x : x + 64] == a_arr).all()
        for y in range(panel.shape[0] - 47)
        for x in range(panel.shape[1] - 63)
        if panel[y, x] == a_arr[0, 0]
    )


@pytest.mark.parametrize(
    "stages, error",
    [
        ([], ValueError),
        ([("a", "not a tensor")], TypeError),
        ([("a",)], TypeError),
        ([(1, kalvexon.from_list([[1.0]]))], TypeError),
        ([("line", kalvexon.from_list([1.0, 2.0]))], ValueError),
    ],
)
def test_stage_panel_refuses_bad_stages(stages, error):
    with pytest.raises(error):
        kalvexon.stage_panel(stages)


# ------------------------------------------------------------------- the command line


@pytest.mark.parametrize(
    "options, low, high, blur, road",
    [
        ([], None, None, 1, {}),  # the recommended mode, as kalvexon.edges gives it by default
        (["--low", "10", "--high", "40"], 10, 40, 1, {}),
        (["--low", "35.5", "--high", "90", "--blur", "2"], 35.5, 90, 2, {}),
        (["--no-thin", "--no-pad"], None, None, 1, {"thin": False, "pad": False}),  # the steps' map
        (["--low", "10", "--high", "40", "--no-thin"], 10, 40, 1, {"thin": False}),
        (["--no-pad", "--thin"], None, None, 1, {"pad": False}),
    ],
)
def test_cli_writes_what_edges_returns(options, low, high, blur, road, shapes, tmp_path):
    out = tmp_path / "out.png"
    done = run_cli("edges", str(shapes), "-o", str(out), *options)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    size = "64 x 48" if road.get("pad", True) else f"{64 - 2 - 4 * blur} x {48 - 2 - 4 * blur}"
    assert f"written to {out} ({size}," in done.stdout
    expected = as_array(kalvexon.edges(kalvexon.imread(str(shapes)), low, high, blur, **road))
    written = as_array(kalvexon.imread(str(out)))
    np.testing.assert_array_equal(written, expected)
    if not road:
        assert written.shape == (48, 64), "the default map has the input's size"


def test_cli_on_the_photo_with_a_stage_panel(camera, tmp_path):
    out, panel = tmp_path / "edges.png", tmp_path / "panel.png"
    done = run_cli("edges", str(camera), "-o", str(out), "--stages", str(panel))
    assert done.returncode == 0, done.stderr
    assert f"stage panel written to {panel}" in done.stdout
    image = kalvexon.imread(str(camera))
    np.testing.assert_array_equal(as_array(kalvexon.imread(str(out))), as_array(kalvexon.edges(image)))
    expected_panel = kalvexon.stage_panel(kalvexon.edge_stages(image, *kalvexon.thresholds(image)))
    np.testing.assert_array_equal(as_array(kalvexon.imread(str(panel))), as_array(expected_panel))


@pytest.mark.parametrize(
    "make_args, status, message",
    [
        (lambda d, img: ["edges", str(d / "missing.png")], 1, r"missing\.png: no such file"),
        (lambda d, img: ["edges", str(d)], 1, r"is a directory"),
        (
            lambda d, img: ["edges", str(d / "text.png")],
            1,
            r"text\.png: not an image: no image format that OpenCV reads",
        ),
        (
            lambda d, img: ["edges", str(d / "tiny.png")],
            1,
            r"tiny\.png: an image of 6 rows and 6 columns is too small for 1 blur pass; at least 7 rows and columns",
        ),
        (lambda d, img: ["edges", img, "--low", "70", "--high", "60"], 2, r"edges: error: --low must be <= --high$"),
        (lambda d, img: ["edges", img, "-o", str(d / "x.unknownext")], 1, r"error: no image format for the file"),
        (lambda d, img: ["edges", img, "-o", str(d / "no/dir/x.png")], 1, r"error: cannot write"),
        (lambda d, img: ["edges", img, "-o", str(d)], 1, r"error: -o .* is a directory$"),
        (
            lambda d, img: ["edges", img, "-o", str(d / "ok.png"), "--stages", str(d / "no/dir/p.png")],
            1,
            r"error: cannot write",
        ),
        (lambda d, img: ["edges", img, "--low", "-1", "--high", "1"], 2, r"edges: error: thresholds must be >= 0$"),
        (lambda d, img: ["edges", img, "--high", "abc"], 2, r"argument --high: not a number"),
        (lambda d, img: ["edges", img, "--low", "1", "--high", "nan"], 2, r"edges: error: thresholds must not be NaN$"),
        (lambda d, img: ["edges", img, "--blur", "0"], 2, r"edges: error: --blur must be >= 1$"),
        (lambda d, img: ["edges", img, "--blur", "1.5"], 2, r"argument --blur: not a whole number"),
        # Refused by edges, whose option it was meant to be, not by the program.
        (
            lambda d, img: ["edges", img, "--colur", "grey"],
            2,
            r"^kalvexon edges: error: unrecognized arguments: --colur grey$",
        ),
        (lambda d, img: ["edges"], 2, r"required: IMAGE"),
        (lambda d, img: [], 2, r"required: COMMAND"),
        (lambda d, img: ["sharpen", img], 2, r"invalid choice: 'sharpen'"),
    ],
)
def test_cli_reports_user_mistakes_without_a_traceback(make_args, status, message, shapes, tmp_path):
    (tmp_path / "text.png").write_text("not an image\n")
    kalvexon.imwrite(
        kalvexon.from_list([[float(i + j) for j in range(6)] for i in range(6)]), str(tmp_path / "tiny.png")
    )
    args = make_args(tmp_path, str(shapes))
    done = run_cli(*args)
    assert done.returncode == status, done.stderr
    # A usage error is one line, and says where the usage is: of the command, or of the program without one.
    text = (
        done.stderr
        if status != 2
        else usage_error(done.stderr, "kalvexon edges" if args[:1] == ["edges"] else "kalvexon")
    )
    assert re.search(message, text), done.stderr
    assert "Traceback" not in done.stderr
    assert "imwrite:" not in done.stderr  # the writer's own name means nothing here
    if status == 1:
        assert done.stderr.startswith("kalvexon edges: error: ")


BLAS_CHILD = """
import os, sys
{before}
try:
    {call}
except SystemExit:
    pass
print(os.environ.get("OPENBLAS_NUM_THREADS"), os.environ.get("OMP_NUM_THREADS"))
"""


@pytest.mark.parametrize(
    "given, before, call, want",
    [
        ({}, "", "kalvexon._cli.main(['--version'])", "1 1"),
        ({"OPENBLAS_NUM_THREADS": "4"}, "", "kalvexon._cli.main(['--version'])", "4 1"),
        ({}, "import numpy", "kalvexon._cli.main(['--version'])", "None None"),
        ({}, "", "kalvexon.edges(numpy.zeros((9, 9), numpy.uint8))", "None None"),
    ],
    ids=["command line", "the user's own", "numpy loaded first", "the library"],
)
def test_the_command_line_keeps_the_blas_to_one_thread(given, before, call, want):
    """OpenBLAS starts a thread per core as NumPy loads, for matrices the
    command line never multiplies: it gets one, unless the user chose. A
    program that imports kalvexon keeps its own."""
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")}
    code = "import kalvexon, kalvexon._cli\n" + BLAS_CHILD.format(before=before, call=call)
    if "numpy." in call:
        code = "import numpy\n" + code
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env={**env, **given}
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[-2] == want


def test_version_names_the_package_and_its_version():
    done = run_cli("--version")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"kalvexon {kalvexon.__version__}"


def png_depth(path: Path) -> int:
    """The bit depth in a PNG file's header."""
    data = path.read_bytes()
    assert data[12:16] == b"IHDR"
    return data[24]


@pytest.mark.parametrize(
    "where",
    [["-o", "{dir}/e.png"], ["-o", "{dir}/e.png", "--stages", "{dir}/panel.png"], ["--out-dir", "{dir}/out"],
     ["--out-dir", "{dir}/out", "--contours", "svg"]],
    ids=["file", "file, stages", "folder", "folder, contours"],
)  # fmt: skip
def test_depth_8_writes_the_same_edges_at_8_bits(where, camera, tmp_path):
    """A one-bit PNG is the default; --depth 8 is for readers that give such a
    file as booleans. The pixels read back are the same 0 and 255."""
    maps = []
    for depth in ("1", "8"):
        folder = tmp_path / depth
        folder.mkdir()
        done = run_cli("edges", str(camera), *[word.format(dir=folder) for word in where], "--depth", depth)
        assert done.returncode == 0, done.stderr
        written = folder / "e.png" if "-o" in where else folder / "out" / "camera.png"
        assert png_depth(written) == int(depth)
        maps.append(np.asarray(kalvexon.read_image(str(written))))
    np.testing.assert_array_equal(maps[1], maps[0])
    assert set(np.unique(maps[0])) == {0, 255}


@pytest.mark.parametrize(
    "pixels, warned",
    [(np.full((20, 20), np.nan), True), (np.full((20, 20), np.inf), True), (np.full((20, 20), 0.5), False),
     (np.where(np.eye(20) > 0, np.nan, np.add.outer(np.arange(20.0), np.arange(20.0)) / 40), False)],
    ids=["all NaN", "all inf", "flat", "a few NaN"],
)  # fmt: skip
def test_an_image_without_a_finite_pixel_is_warned_of(pixels, warned, tmp_path):
    """The command line warns of the images kalvexon.edges warns of, in its
    words: the file road and the road of pixels read (--contours) alike."""
    path = tmp_path / "odd.tif"
    path.write_bytes(image_files.tiff(pixels.astype(np.float32), kind="float"))
    with warnings.catch_warnings(record=True) as api:
        warnings.simplefilter("always")
        kalvexon.edges(pixels.astype(np.float32))
    assert bool(api) == warned
    for extra in ([], ["--contours", str(tmp_path / "c.json")]):
        done = run_cli("edges", str(path), "-o", str(tmp_path / "e.png"), *extra)
        assert done.returncode == 0, done.stderr
        warning = f"kalvexon edges: warning: {path} has no finite pixel (all are NaN or infinite)"
        assert (warning in done.stderr) == warned, done.stderr
    if warned:
        assert set(np.unique(np.asarray(kalvexon.read_image(str(tmp_path / "e.png"))))) == {0}


def test_depth_is_1_or_8(shapes, tmp_path):
    done = run_cli("edges", str(shapes), "-o", str(tmp_path / "x.png"), "--depth", "4")
    assert done.returncode == 2 and "argument --depth: invalid choice: '4'" in done.stderr, done.stderr
    assert not (tmp_path / "x.png").exists()


@pytest.fixture(scope="module", params=["uint16 PNG", "float32 TIFF"])
def deep_camera(request, camera, tmp_path_factory) -> Path:
    """The camera photo stored at 16 bits, or as floats of 0 to 1 (which an
    8-bit reading would turn into a black picture)."""
    gray = np.asarray(kalvexon.view(kalvexon.imread(str(camera))))
    if request.param == "uint16 PNG":
        path = tmp_path_factory.mktemp("deep") / "camera16.png"
        g = gray.astype(np.uint32)
        path.write_bytes(image_files.png16((g * 257 - g % 7).tolist()))
    else:
        path = tmp_path_factory.mktemp("deep") / "camera.tif"
        path.write_bytes(image_files.tiff((gray / 255.0).astype(np.float32), kind="float"))
    return path


DIAGNOSTICS = [
    pytest.param(["--stages", "{dir}/panel.png"], id="stages"),
    pytest.param(
        ["--show", "--delay", "50"],
        id="show",
        marks=pytest.mark.skipif(not kalvexon.display_available(), reason="needs an X display"),
    ),
    pytest.param(["--stages", "{dir}/panel.png", "--no-thin", "--no-pad"], id="stages, steps' map"),
]


@pytest.mark.parametrize("diagnostic", DIAGNOSTICS)
def test_a_diagnostic_option_never_changes_the_main_output(diagnostic, deep_camera, tmp_path):
    """A 16-bit or float image with --stages or --show: read at its own depth,
    the same edges, overlay and thresholds as without the option."""
    extra = [word.format(dir=tmp_path) for word in diagnostic]
    road = [word for word in extra if word in ("--no-thin", "--no-pad")]
    plain = run_cli("edges", str(deep_camera), "-o", str(tmp_path / "plain.png"),
                    "--overlay", str(tmp_path / "plain-ov.png"), *road)  # fmt: skip
    looked = run_cli("edges", str(deep_camera), "-o", str(tmp_path / "looked.png"),
                     "--overlay", str(tmp_path / "looked-ov.png"), *extra)  # fmt: skip
    assert (plain.returncode, looked.returncode) == (0, 0), looked.stderr
    # "(506 x 506, automatic low L, high H, blur 1)": the map's size and the thresholds.
    used = [re.search(r"\(\d+ x \d+, automatic .*\)", done.stdout) for done in (plain, looked)]
    assert used[0] is not None and used[1] is not None and used[0][0] == used[1][0]
    for ours, theirs in (("plain.png", "looked.png"), ("plain-ov.png", "looked-ov.png")):
        written = [np.asarray(kalvexon.read_image(str(tmp_path / name))) for name in (ours, theirs)]
        np.testing.assert_array_equal(written[1], written[0])
    if "--stages" in extra:
        image = kalvexon.from_array(kalvexon.read_image(str(deep_camera)))
        expected = kalvexon.stage_panel(kalvexon.edge_stages(image, *kalvexon.thresholds(image)))
        np.testing.assert_array_equal(as_array(kalvexon.imread(str(tmp_path / "panel.png"))), as_array(expected))


def test_cli_show_without_a_display_is_an_error(shapes, tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    done = run_cli("edges", str(shapes), "-o", str(tmp_path / "e.png"), "--show", env=env)
    assert done.returncode == 1
    assert "--show needs a display" in done.stderr
    assert not (tmp_path / "e.png").exists(), "nothing is written when the request cannot be met"


@pytest.mark.skipif(not kalvexon.display_available(), reason="needs an X display (make test provides one)")
def test_cli_show_returns_after_its_delay(shapes, tmp_path):
    done = run_cli("edges", str(shapes), "-o", str(tmp_path / "e.png"), "--show", "--delay", "50")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "e.png").exists()


def test_console_script_is_installed():
    script = Path(sys.executable).parent / "kalvexon"
    done = subprocess.run([str(script), "edges", "--help"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0
    assert "--stages PANEL.png" in done.stdout


# ------------------------------------------------------------------- make edges


def run_edges_sh(
    image: str, out: Path, low: str = "", high: str = "", blur: str = "", steps: str = ""
) -> subprocess.CompletedProcess:
    env = dict(os.environ, KALVEXON_SHOW_MS="50")
    return subprocess.run(
        ["bash", str(ROOT / "scripts/edges.sh"), image, str(out), low, high, blur, steps],
        capture_output=True,
        text=True,
        timeout=600,
        env=env,
    )


def test_edges_script_shows_the_recommended_mode_on_the_camera_photo(camera, tmp_path):
    out = tmp_path / "edges.png"
    done = run_edges_sh("", out)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == f"edges: the edge image is {out}"
    assert "make edges LOW=20 HIGH=60 STEPS=1" in lines[-2], "how to get the steps' map"
    assert str(camera) in done.stdout
    expected = kalvexon.edges(kalvexon.imread(str(camera)))
    np.testing.assert_array_equal(as_array(kalvexon.imread(str(out))), as_array(expected))


@pytest.mark.parametrize(
    "steps, road", [("1", {"thin": False, "pad": False}), ("0", {}), ("", {})], ids=["steps", "0", "empty"]
)
def test_edges_script_takes_image_thresholds_and_the_steps_switch(steps, road, shapes, tmp_path):
    out = tmp_path / "e.png"
    done = run_edges_sh(str(shapes), out, "12", "50", "2", steps)
    assert done.returncode == 0, done.stderr
    expected = kalvexon.edges(kalvexon.imread(str(shapes)), 12, 50, 2, **road)
    np.testing.assert_array_equal(as_array(kalvexon.imread(str(out))), as_array(expected))


def test_edges_script_fails_on_a_bad_image(tmp_path):
    done = run_edges_sh(str(tmp_path / "missing.png"), tmp_path / "e.png")
    assert done.returncode != 0
    assert "no such file" in done.stderr
    assert "Traceback" not in done.stderr
