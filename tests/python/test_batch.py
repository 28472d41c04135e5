"""Many images in one run: `kalvexon edges INPUT... --out-dir DIR`, its plan,
its refusals, its failures, its interruptions, and the same run on Dask."""

from __future__ import annotations

import errno
import fcntl
import glob
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

import numpy as np
import pytest
from helpers import unprivileged, usage_error

import kalvexon
from kalvexon import batch

try:
    import distributed
except ImportError:  # the dask extra is not installed
    distributed = None

needs_dask = pytest.mark.skipif(distributed is None, reason="needs the dask extra, kalvexon[dask]")

SETTINGS = batch.Settings(20.0, 60.0, 1, overwrite=False)
KEEP = batch.Settings(None, None, None, overwrite=False)
REDO = batch.Settings(None, None, None, overwrite=True)


# ------------------------------------------------------------------- helpers


def picture(seed: int, rows: int = 40, cols: int = 48) -> np.ndarray:
    """A small 8-bit picture with edges: a bright disc and a bar on noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols]
    img = 40 + rng.integers(0, 12, size=(rows, cols))
    cy, cx = rows // 2 + seed % 5, cols // 3 + seed % 7
    img[(y - cy) ** 2 + (x - cx) ** 2 < (min(rows, cols) // 4) ** 2] = 220
    img[rows // 5 : rows - rows // 5, cols - cols // 4 : cols - cols // 4 + 6] = 140
    return img.astype(np.uint8)


def write_picture(path: Path, seed: int, rows: int = 40, cols: int = 48) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    kalvexon.imwrite(kalvexon.from_array(picture(seed, rows, cols)), str(path))
    return path


def pixels(path: Path) -> np.ndarray:
    return np.asarray(kalvexon.view(kalvexon.imread(str(path))))


def expected_edges(src: Path, low: float | None = None, high: float | None = None) -> np.ndarray:
    """The edges of a file computed in memory, apart from the file-to-file road;
    without thresholds, they are chosen from the image as the command line's are."""
    return np.asarray(kalvexon.view(kalvexon.edges(kalvexon.imread(str(src)), low, high)))


def files_under(root: Path) -> list[str]:
    """Every file below root (not directories), relative, sorted."""
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir())


# How a refusal of an option names the ways an edges run goes.
WHOLE = "a single IMAGE read whole"
STREAMED = "an image streamed in chunks"


def run_cli(*args: str, prefix: list[str] | None = None, **kwargs) -> subprocess.CompletedProcess:
    """`python -m kalvexon edges ARGS`, after the command `prefix` if given;
    output captured unless stdout is given."""
    if "stdout" not in kwargs:
        kwargs["capture_output"] = True
    argv = [*(prefix or []), sys.executable, "-m", "kalvexon", "edges", *args]
    return subprocess.run(argv, text=True, timeout=300, **kwargs)


def our_lines(stderr: str) -> list[str]:
    """The command's own lines; the decoders print warnings of their own."""
    return [line for line in stderr.splitlines() if line.startswith("kalvexon")]


def text_file(path: Path, text: str = "not an image\n") -> Path:
    path.write_text(text)
    return path


def directory(path: Path) -> Path:
    path.mkdir()
    return path


def counts(stdout: str) -> str:
    """The summary line's counts, without the timing."""
    found = re.search(r"(\d+ input\(s\): \d+ done, \d+ skipped, \d+ failed)", stdout)
    assert found, stdout
    return found.group(1)


@pytest.fixture
def tree(tmp_path) -> Path:
    """tree/ with images at three depths, upper-case extensions, and files
    that are no images by their names."""
    root = tmp_path / "tree"
    write_picture(root / "a.png", 1)
    write_picture(root / "b.JPG", 2)
    write_picture(root / "sub" / "c.tif", 3)
    write_picture(root / "sub" / "deep" / "d.webp", 4)
    (root / "notes.txt").write_text("not an image\n")
    (root / "sub" / "readme.md").write_text("# not an image\n")
    return root


# ------------------------------------------------------------------- the plan


@pytest.mark.parametrize(
    "arguments, expected",
    [
        # A directory: every image below it, in name order, named by its path under it.
        (["tree"], [("tree/a.png", "a.png"), ("tree/b.JPG", "b.JPG"), ("tree/sub/c.tif", "sub/c.tif"),
                    ("tree/sub/deep/d.webp", "sub/deep/d.webp")]),
        (["tree/sub"], [("tree/sub/c.tif", "c.tif"), ("tree/sub/deep/d.webp", "deep/d.webp")]),
        # A file is taken whatever its name, and named by its name.
        (["tree/sub/c.tif", "tree/notes.txt"], [("tree/sub/c.tif", "c.tif"), ("tree/notes.txt", "notes.txt")]),
        # A pattern: named by the path under its leading directories.
        (["tree/*.png"], [("tree/a.png", "a.png")]),
        (["tree/**/*.tif"], [("tree/sub/c.tif", "sub/c.tif")]),
        (["tree/**/*.[tw][ie]*"], [("tree/sub/c.tif", "sub/c.tif"), ("tree/sub/deep/d.webp", "sub/deep/d.webp")]),
        # A directory matched by a pattern is walked.
        (["tree/s*"], [("tree/sub/c.tif", "sub/c.tif"), ("tree/sub/deep/d.webp", "sub/deep/d.webp")]),
        # Each input once, where it first appears.
        (["tree/sub/c.tif", "tree"], [("tree/sub/c.tif", "c.tif"), ("tree/a.png", "a.png"), ("tree/b.JPG", "b.JPG"),
                                      ("tree/sub/deep/d.webp", "sub/deep/d.webp")]),
    ],
)  # fmt: skip
def test_inputs_from_files_directories_and_patterns(tree, arguments, expected, monkeypatch):
    monkeypatch.chdir(tree.parent)
    sources, failed = batch.expand_inputs(arguments)
    assert failed == []
    assert [(s.path, s.relative) for s in sources] == expected


def test_arguments_that_name_no_input_are_reported(tree, monkeypatch):
    monkeypatch.chdir(tree.parent)
    os.mkfifo(tree / "pipe.png")
    (tree / "gone.png").symlink_to(tree / "nowhere.png")
    sources, failed = batch.expand_inputs(["tree", "missing.png", "tree/*.bmp"])
    assert [s.path for s in sources] == ["tree/a.png", "tree/b.JPG", "tree/sub/c.tif", "tree/sub/deep/d.webp"]
    assert [(r["src"], r["status"], r["reason"]) for r in failed] == [
        ("tree/gone.png", "failed", "is a link to nothing"),
        ("tree/pipe.png", "failed", "is not a regular file"),
        ("missing.png", "failed", "no such file"),
        ("tree/*.bmp", "failed", "no file matches this pattern"),
    ]


def test_directories_are_walked_whatever_their_names(tree, monkeypatch):
    """A folder named x.jpg is a folder: its images are found, by walks and by
    patterns alike."""
    monkeypatch.chdir(tree.parent)
    write_picture(tree / "album.jpg" / "inside.png", 5)
    for arguments in (["tree"], ["tree/*"]):
        sources, failed = batch.expand_inputs(arguments)
        assert failed == []
        assert ("tree/album.jpg/inside.png", "album.jpg/inside.png") in [(s.path, s.relative) for s in sources]


def test_outputs_keep_the_relative_paths_as_png(tree, tmp_path):
    plan = batch.plan_out_dir([str(tree), str(tree / "sub" / "c.tif")], str(tmp_path / "out"), KEEP)
    out = tmp_path / "out"
    assert plan.jobs == [
        (str(tree / "a.png"), str(out / "a.png")),
        (str(tree / "b.JPG"), str(out / "b.png")),
        (str(tree / "sub" / "c.tif"), str(out / "sub" / "c.png")),
        (str(tree / "sub" / "deep" / "d.webp"), str(out / "sub" / "deep" / "d.png")),
    ]
    assert plan.skipped == plan.failed == []
    assert not out.exists(), "planning creates nothing"


def test_existing_outputs_are_skipped_unless_overwritten(tree, tmp_path):
    out = tmp_path / "out"
    write_picture(out / "b.png", 9)
    plan = batch.plan_out_dir([str(tree)], str(out), KEEP)
    assert [r["src"] for r in plan.skipped] == [str(tree / "b.JPG")]
    assert [src for src, _ in plan.jobs] == [str(tree / p) for p in ("a.png", "sub/c.tif", "sub/deep/d.webp")]
    plan = batch.plan_out_dir([str(tree)], str(out), REDO)
    assert plan.skipped == [] and len(plan.jobs) == 4


def test_an_output_directory_inside_the_input_is_not_read(tree):
    """A rerun into tree/edges does not take the edges of the first run for photos."""
    out = tree / "edges"
    write_picture(out / "a.png", 9)
    write_picture(out / "sub" / "c.png", 9)
    for arguments in (["tree"], ["tree/**/*.png"]):
        plan = batch.plan_out_dir([str(tree.parent / a) for a in arguments], str(out), KEEP)
        sources = [r["src"] for r in plan.skipped] + [src for src, _ in plan.jobs]
        assert not any("edges" in src for src in sources), sources


@pytest.mark.parametrize(
    "make, arguments, message",
    [
        (lambda d: (write_picture(d / "x" / "a.png", 1), write_picture(d / "y" / "a.png", 2)),
         ["x/a.png", "y/a.png"], r"x/a\.png and y/a\.png would both be written to out/a\.png"),
        (lambda d: (write_picture(d / "x" / "a.png", 1), write_picture(d / "x" / "a.jpg", 2)),
         ["x"], r"x/a\.jpg and x/a\.png would both be written to out/a\.png"),
        (lambda d: (write_picture(d / "x" / "s" / "a.png", 1), write_picture(d / "y" / "s" / "a.bmp", 2)),
         ["x", "y"], r"x/s/a\.png and y/s/a\.bmp would both be written to out/s/a\.png"),
        (lambda d: (d / "out").write_text("a file"), ["x"], r"--out-dir out exists and is not a directory"),
        (lambda d: write_picture(d / "out" / "a.png", 1), ["out/a.png"],
         r"the output out/a\.png is the input out/a\.png"),
        (lambda d: os.link(write_picture(d / "x" / "a.png", 1), directory(d / "out") / "a.png"),
         ["x"], r"the output out/a\.png is the input x/a\.png"),
    ],
)  # fmt: skip
def test_contradictions_are_refused_before_any_work(tmp_path, monkeypatch, make, arguments, message):
    monkeypatch.chdir(tmp_path)
    make(tmp_path)
    before = files_under(tmp_path)
    with pytest.raises(batch.PlanError, match=message):
        batch.plan_out_dir(arguments, "out", KEEP)
    done = run_cli(*arguments, "--out-dir", "out", cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert re.search(message, usage_error(done.stderr)), done.stderr
    assert "Traceback" not in done.stderr
    assert files_under(tmp_path) == before, "nothing written, nothing made"


# ------------------------------------------------------------------- the work on one file


@pytest.mark.parametrize(
    "make_src, make_dst, status, reason",
    [
        (lambda d: write_picture(d / "a.png", 1), lambda d: d / "o" / "deeper" / "a.png", "done", None),
        (lambda d: write_picture(d / "a.png", 1), lambda d: write_picture(d / "b.png", 2), "skipped", None),
        (lambda d: d / "missing.png", lambda d: d / "o.png", "failed", r"^no such file$"),
        (lambda d: directory(d / "dir.png"), lambda d: d / "o.png", "failed", r"is a directory"),
        (lambda d: text_file(d / "t.png"), lambda d: d / "o.png", "failed",
         r"^not an image: no image format that OpenCV reads matches its contents$"),
        (lambda d: write_picture(d / "small.png", 1, 6, 40), lambda d: d / "o.png", "failed",
         r"^an image of 6 rows and 40 columns is too small for 1 blur pass; at least 7 rows and columns"),
        (lambda d: write_picture(d / "a.png", 1), lambda d: d / "o.unknownext", "failed", r"^no image format"),
        (lambda d: write_picture(d / "a.png", 1), lambda d: text_file(d / "f") / "o.png", "failed",
         r"cannot make the directory .*/f \(File exists\)"),
    ],
)  # fmt: skip
def test_process_file_says_what_became_of_each_input(tmp_path, make_src, make_dst, status, reason):
    src, dst = make_src(tmp_path), make_dst(tmp_path)
    before = dst.read_bytes() if dst.is_file() else None
    record = batch.process_file(str(src), str(dst), SETTINGS)
    assert set(record) == {"src", "dst", "status", "reason", "seconds"}
    assert (record["src"], record["dst"], record["status"]) == (str(src), str(dst), status)
    assert record["seconds"] >= 0
    if reason is None:
        assert record["reason"] is None
    else:
        assert re.search(reason, record["reason"]), record["reason"]
    if status == "done":
        np.testing.assert_array_equal(pixels(dst), expected_edges(src, SETTINGS.low, SETTINGS.high))
    elif status == "skipped":
        assert dst.read_bytes() == before
    else:
        assert not dst.is_file() or dst.read_bytes() == before


def test_a_partition_is_its_files_in_order(tmp_path):
    jobs = [(str(write_picture(tmp_path / f"{i}.png", i)), str(tmp_path / "o" / f"{i}.png")) for i in range(3)]
    jobs.insert(1, (str(tmp_path / "missing.png"), str(tmp_path / "o" / "m.png")))
    records = batch.process_partition(jobs, SETTINGS)
    assert [(r["src"], r["dst"], r["status"]) for r in records] == [
        (s, d, "failed" if "missing" in s else "done") for s, d in jobs
    ]


def test_a_late_skip_counts_as_done():
    """A job planned because its output was missing, found written when it
    runs (a lost Dask worker had finished it), is done by this run."""
    tally = batch.Tally()
    tally.add(batch.make_record("a", "x/a.png", "skipped", None))
    tally.add(batch.make_record("b", "x/b.png", "skipped", None), planned=False)
    tally.add(batch.make_record("c", "x/c.png", "failed", "no such file"))
    assert (tally.done, tally.skipped, [r["src"] for r in tally.failed]) == (1, 1, ["c"])


def _failures(*sources: str) -> list[batch.Record]:
    return [batch.make_record(src, None, "failed", "no such file") for src in sources]


@pytest.mark.parametrize("mask, old_mode", [(0o022, None), (0o077, None), (0o002, None), (0o022, 0o600)])
def test_the_failures_list_gets_the_mode_of_a_new_file_or_keeps_the_old(tmp_path, mask, old_mode):
    listed = tmp_path / batch.FAILURES_NAME
    if old_mode is not None:
        listed.write_text("old\n")
        listed.chmod(old_mode)
    old = os.umask(mask)
    try:
        assert batch.write_failures(str(tmp_path), _failures("b", "a")) == str(listed)
    finally:
        os.umask(old)
    assert stat.S_IMODE(listed.stat().st_mode) == (0o666 & ~mask if old_mode is None else old_mode)
    assert [json.loads(line)["src"] for line in listed.read_text().splitlines()] == ["a", "b"]
    assert os.listdir(tmp_path) == [batch.FAILURES_NAME], "no temporary file remains"


def test_a_failed_write_of_the_failures_list_leaves_the_old_one(tmp_path):
    """A list that runs into the file size limit (EFBIG) is never half
    written over the old one."""
    batch.write_failures(str(tmp_path), _failures("old"))
    before = (tmp_path / batch.FAILURES_NAME).read_bytes()
    code = (
        "import resource, signal, sys\n"
        "from kalvexon import batch\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))\n"
        "failures = [batch.make_record(f'{i:05}' * 20, None, 'failed', 'no such file') for i in range(1000)]\n"
        "try:\n"
        "    batch.write_failures(sys.argv[1], failures)\n"
        "except OSError as err:\n"
        "    print(err.errno)\n"
    )
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(errno.EFBIG)
    assert (tmp_path / batch.FAILURES_NAME).read_bytes() == before
    assert os.listdir(tmp_path) == [batch.FAILURES_NAME], "no temporary file remains"


# ------------------------------------------------------------------- the command line


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["a.png", "b.png"], r"-o takes one IMAGE, got 2; give --out-dir DIR"),
        (["a.png", "b.png", "-o", "e.png"], r"-o takes one IMAGE, got 2"),
        (["*.png"], r"\*\.png matches 2 files; give --out-dir DIR"),
        (["a.png", "--out-dir", "out", "-o", "e.png"], r"argument -o/--output: not allowed with argument --out-dir"),
        (["a.png", "--out-dir", "out", "--stages", "p.png"], rf"--stages works with {WHOLE}, not with --out-dir DIR$"),
        (["a.png", "--out-dir", "out", "--show"], rf"--show works with {WHOLE}, not with --out-dir DIR$"),
        (["a.png", "--out-dir", "out", "--delay", "5"], rf"--delay works with {WHOLE}, not with --out-dir DIR$"),
        (["a.png", "--out-dir", "out", "--delay", "0"], rf"--delay works with {WHOLE}, not with --out-dir DIR$"),
        (["a.png", "--out-dir", "out", "--chunk", "0"], rf"--chunk works with {STREAMED}, not with --out-dir DIR$"),
        (["a.png", "--out-dir", "out", "-j", "2", "--scheduler", "local"], r"-j sets the threads of a run"),
        (["a.png", "-o", "e.png", "-j", "2"], rf"-j works with --out-dir DIR, not with {WHOLE}$"),
        (["a.png", "-o", "e.png", "--overwrite"], rf"--overwrite works with --out-dir DIR, not with {WHOLE}$"),
        (
            ["a.png", "-o", "e.png", "--scheduler", "local"],
            rf"--scheduler works with {STREAMED} or --out-dir DIR, not with {WHOLE}$",
        ),
        (["a.png", "-o", "a.png"], r"-o a\.png is the input image itself"),
        (["a.png", "-o", "./sub/../a.png"], r"-o \./sub/\.\./a\.png is the input image itself"),
        (["a.png", "-o", "e.png", "--stages", "a.png"], r"--stages a\.png is the input image itself"),
        (["a.png", "-o", "e.png", "--stages", "./e.png"], r"-o and --stages both name \./e\.png"),
        (["a.png", "--out-dir", "out", "-j", "0"], r"argument -j/--jobs: must be from 1 to 4096"),
    ],
)
def test_usage_errors_exit_2_and_touch_nothing(tmp_path, arguments, message):
    write_picture(tmp_path / "a.png", 1)
    write_picture(tmp_path / "b.png", 2)
    (tmp_path / "sub").mkdir()
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    done = run_cli(*arguments, cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert re.search(message, usage_error(done.stderr)), done.stderr
    assert "Traceback" not in done.stderr
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before


def test_single_glob_match_is_the_one_image(tmp_path):
    write_picture(tmp_path / "only.png", 3)
    done = run_cli("o*.png", "-o", "e.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "edges of only.png" in done.stdout
    np.testing.assert_array_equal(pixels(tmp_path / "e.png"), expected_edges(tmp_path / "only.png"))


def test_a_folder_of_photos_with_resume_and_overwrite(tree, tmp_path):
    out = tmp_path / "out"
    done = run_cli(str(tree), "--out-dir", str(out), "-j", "2")
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert counts(done.stdout) == "4 input(s): 4 done, 0 skipped, 0 failed"
    outputs = {"a.png": "a.png", "b.png": "b.JPG", "sub/c.png": "sub/c.tif", "sub/deep/d.png": "sub/deep/d.webp"}
    assert files_under(out) == sorted([*outputs, batch.MANIFEST_NAME])
    for output, source in outputs.items():
        np.testing.assert_array_equal(pixels(out / output), expected_edges(tree / source))

    # A run that was stopped: one output missing, one replaced by something else.
    (out / "sub" / "c.png").unlink()
    marker = write_picture(out / "a.png", 7).read_bytes()
    done = run_cli(str(tree), "--out-dir", str(out), "-j", "1")
    assert done.returncode == 0, done.stderr
    assert counts(done.stdout) == "4 input(s): 1 done, 3 skipped, 0 failed"
    assert (out / "a.png").read_bytes() == marker, "an existing output is left alone"
    np.testing.assert_array_equal(pixels(out / "sub" / "c.png"), expected_edges(tree / "sub" / "c.tif"))

    # Other settings are refused, naming the way out; the defaults spelled out are the same settings.
    before = {name: (out / name).read_bytes() for name in files_under(out)}
    done = run_cli(str(tree), "--out-dir", str(out), "--no-thin", "--low", "10", "--high", "30")
    assert done.returncode == 2, done.stderr
    assert usage_error(done.stderr) == (
        f"kalvexon edges: error: --out-dir {out} holds edges made with automatic thresholds --thin, "
        "not --low 10 --high 30 --no-thin: give --overwrite to make them again, or another --out-dir"
    )
    done = run_cli(str(tree), "--out-dir", str(out), "--blur", "1", "--thin", "--units", "relative")
    assert counts(done.stdout) == "4 input(s): 0 done, 4 skipped, 0 failed", done.stderr
    assert {name: (out / name).read_bytes() for name in files_under(out)} == before

    # An input changed after its output was made is made again.
    later = (out / "b.png").stat().st_mtime_ns + 1000
    os.utime(tree / "b.JPG", ns=(later, later))
    done = run_cli(str(tree), "--out-dir", str(out))
    assert counts(done.stdout) == "4 input(s): 1 done, 3 skipped, 0 failed", done.stderr
    assert (out / "b.png").stat().st_mtime_ns >= later

    done = run_cli(str(tree), "--out-dir", str(out), "--overwrite", "--low", "10", "--high", "30")
    assert done.returncode == 0, done.stderr
    assert counts(done.stdout) == "4 input(s): 4 done, 0 skipped, 0 failed"
    np.testing.assert_array_equal(pixels(out / "a.png"), expected_edges(tree / "a.png", 10, 30))
    assert json.loads((out / batch.MANIFEST_NAME).read_text())["settings"]["low"] == 10
    done = run_cli(str(tree), "--out-dir", str(out), "--low", "10", "--high", "30")
    assert counts(done.stdout) == "4 input(s): 0 done, 4 skipped, 0 failed", done.stderr

    # An output left older than the settings (an overwrite that was stopped) is made again.
    old = (out / batch.MANIFEST_NAME).stat().st_mtime_ns - 10**9
    os.utime(out / "sub" / "c.png", ns=(old, old))
    os.utime(tree / "sub" / "c.tif", ns=(old - 10**9, old - 10**9))
    done = run_cli(str(tree), "--out-dir", str(out), "--low", "10", "--high", "30")
    assert counts(done.stdout) == "4 input(s): 1 done, 3 skipped, 0 failed", done.stderr
    np.testing.assert_array_equal(pixels(out / "sub" / "c.png"), expected_edges(tree / "sub" / "c.tif", 10, 30))


@pytest.mark.parametrize("text", ["", "{not json", '{"settings": 3}', "[]"])
def test_a_manifest_that_is_no_list_of_settings_is_refused_but_overwritten(tree, tmp_path, text):
    out = tmp_path / "out"
    write_picture(out / "a.png", 9)
    (out / batch.MANIFEST_NAME).write_text(text)
    done = run_cli(str(tree), "--out-dir", str(out))
    assert done.returncode == 2, done.stderr
    assert re.search(r"kalvexon-run\.json is not a list of settings .*give --overwrite", done.stderr), done.stderr
    done = run_cli(str(tree), "--out-dir", str(out), "--overwrite")
    assert counts(done.stdout) == "4 input(s): 4 done, 0 skipped, 0 failed", done.stderr
    assert json.loads((out / batch.MANIFEST_NAME).read_text())["settings"]["thin"] is True


def test_the_outputs_of_another_run_are_not_read_as_photos(tree, tmp_path):
    """A first run into tree/first, a second into tree/second: the second
    passes tree/first by, with one line, by a walk or by a pattern; named
    itself, it is read."""
    first, second = tree / "first", tree / "second"
    assert run_cli(str(tree), "--out-dir", str(first)).returncode == 0
    for arguments in ([str(tree)], [f"{tree}/**/*.png"]):
        done = run_cli(*arguments, "--out-dir", str(second), "--overwrite")
        assert done.returncode == 0, done.stderr
        assert our_lines(done.stderr) == [
            f"kalvexon edges: {first} holds the outputs of an earlier run (kalvexon-run.json): not read as input"
        ]
        assert not (second / "first").exists()
    done = run_cli(str(first), "--out-dir", str(tmp_path / "again"))
    assert counts(done.stdout) == "4 input(s): 4 done, 0 skipped, 0 failed", done.stderr


def _broken_png(d: Path) -> Path:
    data = (write_picture(d / "whole.png", 3)).read_bytes()
    (d / "whole.png").unlink()
    (d / "broken.png").write_bytes(data[: len(data) // 2])
    return d / "broken.png"


def _unreadable(d: Path) -> Path:
    path = write_picture(d / "locked.png", 4)
    path.chmod(0)
    return path


# One bad file among good ones: what it is, and how its failure is put.
BAD_FILES = [
    ("broken", _broken_png, r"damaged image data: the PNG file is cut short"),
    ("too small", lambda d: write_picture(d / "tiny.png", 1, 5, 5), r"an image of 5 rows and 5 columns is too small"),
    ("not an image", lambda d: text_file(d / "notes.png"), r"not an image: no image format that OpenCV reads"),
    ("unreadable", _unreadable, r"cannot be opened \(Permission denied\)"),
]  # fmt: skip


@pytest.mark.parametrize("make_bad, reason", [case[1:] for case in BAD_FILES], ids=[case[0] for case in BAD_FILES])
def test_exactly_the_good_images_are_written_and_each_bad_one_named(tmp_path, make_bad, reason):
    photos, out = tmp_path / "photos", tmp_path / "out"
    good = [write_picture(photos / "a.png", 1), write_picture(photos / "z" / "b.png", 2)]
    (photos / "readme.txt").write_text("not an image by its name: not taken\n")
    bad = make_bad(photos)
    prefix = unprivileged(bad) if bad.is_file() and bad.stat().st_mode & 0o777 == 0 else []
    done = run_cli(str(photos), "--out-dir", str(out), "-j", "2", prefix=prefix)
    assert done.returncode == 1, done.stderr
    [line] = our_lines(done.stderr)
    assert re.fullmatch(f"kalvexon edges: error: {re.escape(str(bad))}: {reason}.*", line), line
    assert counts(done.stdout) == "3 input(s): 2 done, 0 skipped, 1 failed"
    listed = [json.loads(line) for line in (out / batch.FAILURES_NAME).read_text().splitlines()]
    assert [(r["src"], r["status"]) for r in listed] == [(str(bad), "failed")]
    assert re.search(reason, listed[0]["reason"])
    assert files_under(out) == ["a.png", batch.FAILURES_NAME, batch.MANIFEST_NAME, "z/b.png"]
    for src in good:
        np.testing.assert_array_equal(pixels(out / src.relative_to(photos)), expected_edges(src))

    # Fixed: the rerun does the rest, and the list of failures goes.
    if bad.is_dir():
        bad.rmdir()
    else:
        bad.chmod(0o644)
        bad.unlink()
    done = run_cli(str(photos), "--out-dir", str(out))
    assert done.returncode == 0, done.stderr
    assert counts(done.stdout) == "2 input(s): 0 done, 2 skipped, 0 failed"
    assert files_under(out) == ["a.png", batch.MANIFEST_NAME, "z/b.png"]


@pytest.fixture
def big_copies(photo_dir, tmp_path) -> tuple[Path, bytes]:
    """200 links to one 2048 x 2048 photograph, and the bytes of its edges."""
    cam = pixels(photo_dir / "camera.png").astype(np.uint8)
    big = np.kron(cam, np.ones((4, 4), np.uint8))
    folder = tmp_path / "copies"
    folder.mkdir()
    first = folder / "p000.png"
    kalvexon.imwrite(kalvexon.from_array(big), str(first))
    for i in range(1, 200):
        os.link(first, folder / f"p{i:03d}.png")
    reference = tmp_path / "reference.png"
    done = run_cli(str(first), "-o", str(reference))
    assert done.returncode == 0, done.stderr
    return folder, reference.read_bytes()


@pytest.mark.parametrize(
    "where",
    [["-j", "2"], pytest.param(["--scheduler", "local"], marks=needs_dask)],
    ids=["threads", "local cluster"],
)
def test_ctrl_c_stops_promptly_with_130_and_no_partial_file(big_copies, tmp_path, where):
    """The count said is what is on the disk once the run has stopped: the
    images being worked on are finished, on this machine's threads or on a
    cluster's workers, and no other starts."""
    folder, reference = big_copies
    out = tmp_path / "out"
    proc = subprocess.Popen(
        [sys.executable, "-X", "faulthandler", "-m", "kalvexon", "edges", str(folder), "--out-dir", str(out), *where],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        deadline = time.monotonic() + 60
        while not (out.is_dir() and len(glob.glob(str(out / "p*.png"))) >= 3) and time.monotonic() < deadline:
            time.sleep(0.01)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        try:
            stdout, stderr = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            # Where each of its threads waits, from the fault handler.
            proc.send_signal(signal.SIGABRT)
            pytest.fail(f"it did not stop after the interrupt:\n{proc.communicate(timeout=30)[1][-6000:]}")
        stopped = time.monotonic() - sent
    finally:
        proc.kill()
    assert proc.returncode == 130, stderr
    # A cluster also closes its workers.
    assert stopped < (5 if "-j" in where else 30), f"took {stopped:.1f} s to stop"
    said = re.match(r"kalvexon: interrupted after (\d+) done, 0 skipped, 0 failed of 200 input\(s\)", stderr)
    assert said, stderr
    assert "Traceback" not in stderr
    written = [name for name in os.listdir(out) if name != batch.MANIFEST_NAME]
    assert 3 <= len(written) < 200, "it stopped in the middle"
    assert int(said.group(1)) == len(written), "the count is what is on the disk"
    assert all(re.fullmatch(r"p\d{3}\.png", name) for name in written), written
    for name in written:
        assert (out / name).read_bytes() == reference, f"{name} is not whole"


def _closed_pipe() -> int:
    """The write end of a pipe whose reader is gone."""
    read, write = os.pipe()
    os.close(read)
    return write


@pytest.mark.parametrize("stages", [False, True])
def test_a_closed_stdout_is_no_error(tmp_path, stages):
    src = write_picture(tmp_path / "a.png", 1)
    write_picture(tmp_path / "more" / "b.png", 2)
    extra = ["--stages", str(tmp_path / "panel.png")] if stages else []
    stdout = _closed_pipe()
    try:
        single = run_cli(str(src), "-o", str(tmp_path / "e.png"), *extra, stdout=stdout, stderr=subprocess.PIPE)
        several = run_cli(
            str(tmp_path / "more"), str(src), "--out-dir", str(tmp_path / "out"), stdout=stdout, stderr=subprocess.PIPE
        )
    finally:
        os.close(stdout)
    for done in (single, several):
        assert done.returncode == 0, done.stderr
        assert done.stderr == ""
    np.testing.assert_array_equal(pixels(tmp_path / "e.png"), expected_edges(src))
    if stages:
        image = kalvexon.imread(str(src))
        panel = kalvexon.stage_panel(kalvexon.edge_stages(image, *kalvexon.thresholds(image)))
        np.testing.assert_array_equal(pixels(tmp_path / "panel.png"), np.asarray(kalvexon.view(panel)))
    assert files_under(tmp_path / "out") == ["a.png", "b.png", batch.MANIFEST_NAME]


def _stderr_on_a_terminal(argv: list[str]) -> tuple[int, str, str]:
    """Runs argv with standard error on a pseudo-terminal; returns the status,
    standard output and what the terminal showed."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=slave, text=True)
    os.close(slave)
    shown = b""
    while True:
        ready, _, _ = select.select([master], [], [], 60)
        if not ready:
            break
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: the child closed the terminal
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    stdout = proc.stdout.read()
    proc.stdout.close()
    return proc.wait(timeout=60), stdout, shown.decode(errors="replace")


def test_progress_only_on_a_terminal(tree, tmp_path):
    (tree / "bad.png").write_text("no image")
    argv = [sys.executable, "-m", "kalvexon", "edges", str(tree), "--out-dir"]
    status, stdout, shown = _stderr_on_a_terminal([*argv, str(tmp_path / "tty")])
    assert status == 1
    # A run this short shows no rate (see test_progress.py).
    assert re.search(r"5/5 \[[0-9:]+<[0-9:?]+, +(?:[0-9.]+|\?) ?\w*image/s\]", shown), shown
    assert f"kalvexon edges: error: {tree / 'bad.png'}: not an image: no image format" in shown
    assert counts(stdout) == "5 input(s): 4 done, 0 skipped, 1 failed"

    done = run_cli(str(tree), "--out-dir", str(tmp_path / "pipe"))
    assert done.returncode == 1
    assert done.stderr == f"kalvexon edges: error: {tree / 'bad.png'}: not an image: no image format that " \
                          "OpenCV reads matches its contents\n"  # fmt: skip
    assert files_under(tmp_path / "tty") == files_under(tmp_path / "pipe")


# ------------------------------------------------------------------- Dask


def _photos(photo_dir: Path, folder: Path) -> Path:
    """Real photographs (colour, gray, PNG, JPEG) in two levels, and one broken file."""
    names = ["astronaut.png", "camera.png", "chelsea.png", "coffee.png", "coins.png", "moon.png", "page.png"]
    for i, name in enumerate(names):
        target = folder / ("nested" if i % 2 else "") / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(photo_dir / name, target)
    for name in ["rocket.jpg", "retina.jpg"]:
        shutil.copyfile(photo_dir / name, folder / name)
    return folder


@pytest.fixture(scope="module")
def threaded_run(photo_dir, tmp_path_factory):
    """The photographs, and the outputs, status and summary of a threaded run."""
    root = tmp_path_factory.mktemp("photos")
    folder = _photos(photo_dir, root / "in")
    (folder / "truncated.jpg").write_bytes((photo_dir / "rocket.jpg").read_bytes()[:300])
    done = run_cli(str(folder), "--out-dir", str(root / "threaded"), "-j", "2")
    assert done.returncode == 1, done.stderr
    return folder, root / "threaded", done


def _same_outputs(a: Path, b: Path) -> None:
    images = [p for p in files_under(a) if p != batch.FAILURES_NAME]
    assert files_under(b) == files_under(a)
    for name in images:
        assert (b / name).read_bytes() == (a / name).read_bytes(), name
    if (a / batch.FAILURES_NAME).exists():

        def listed(d):
            return [
                {k: v.replace(str(d), "OUT") if isinstance(v, str) else v for k, v in json.loads(line).items()
                 if k != "seconds"}
                for line in (d / batch.FAILURES_NAME).read_text().splitlines()
            ]  # fmt: skip

        assert listed(b) == listed(a)


@pytest.fixture
def cluster():
    """Two worker processes of one thread each."""
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        dashboard_address="127.0.0.1:0",
        worker_dashboard_address="127.0.0.1:0",
        silence_logs=40,
    ) as c:
        yield c


@needs_dask
def test_a_dask_cluster_writes_what_the_threaded_run_writes(threaded_run, cluster, tmp_path):
    folder, threaded, expected = threaded_run
    out = tmp_path / "dask"
    # The scheduler from the environment, as dask's own tools take it.
    done = run_cli(
        str(folder), "--out-dir", str(out), env=dict(os.environ, DASK_SCHEDULER_ADDRESS=cluster.scheduler_address)
    )
    assert done.returncode == expected.returncode, done.stderr
    assert counts(done.stdout) == counts(expected.stdout) == "10 input(s): 9 done, 0 skipped, 1 failed"
    assert sorted(our_lines(done.stderr)) == sorted(our_lines(expected.stderr))
    _same_outputs(threaded, out)
    with distributed.Client(cluster) as client:
        # Both workers are still (or again) in the cluster; one the run
        # left busy, as a slow machine can, has a minute to report back.
        client.wait_for_workers(n_workers=2, timeout=60)
        assert len(client.scheduler_info()["workers"]) == 2


class KillOnce(distributed.WorkerPlugin if distributed else object):
    """Ends its worker's process (as a crash would) when a task of it has
    finished and its result is not yet fetched; once in a cluster's life,
    as the marker file tells."""

    def __init__(self, marker: str, after: int):
        self.marker, self.after, self.finished = marker, after, 0

    def transition(self, key, start, finish, **kwargs):
        if start == "executing" and finish == "memory":
            self.finished += 1
            if self.finished == self.after:
                try:
                    os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
                except FileExistsError:
                    return
                os._exit(1)


@needs_dask
def test_a_worker_lost_in_the_middle_costs_nothing(threaded_run, cluster, tmp_path):
    folder, threaded, expected = threaded_run
    marker = tmp_path / "killed"
    with distributed.Client(cluster) as client:
        client.register_plugin(KillOnce(str(marker), after=1))
        out = tmp_path / "dask"
        done = run_cli(str(folder), "--out-dir", str(out), "--scheduler", cluster.scheduler_address)
    assert marker.exists(), "a worker was killed"
    assert done.returncode == expected.returncode, done.stderr
    assert counts(done.stdout) == counts(expected.stdout)
    _same_outputs(threaded, out)
    assert not [p for p in out.rglob(".*")], "no temporary file remains"


@needs_dask
def test_scheduler_local_runs_on_this_machine(threaded_run, tmp_path):
    folder, threaded, expected = threaded_run
    out = tmp_path / "local"
    done = run_cli(str(folder), "--out-dir", str(out), "--scheduler", "local")
    assert done.returncode == expected.returncode, done.stderr
    assert counts(done.stdout) == counts(expected.stdout)
    _same_outputs(threaded, out)


@needs_dask
def test_an_unreachable_scheduler_is_named(tree, tmp_path):
    with socket.socket() as s:  # a port nothing listens on
        s.bind(("127.0.0.1", 0))
        address = f"tcp://127.0.0.1:{s.getsockname()[1]}"
    # A refused connection fails at once, not after the Client's timeout.
    env = dict(os.environ, DASK_SCHEDULER_ADDRESS=address, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="60s")
    t0 = time.monotonic()
    done = run_cli(str(tree), "--out-dir", str(tmp_path / "out"), env=env)
    assert time.monotonic() - t0 < 30
    assert done.returncode == 2
    assert done.stderr.splitlines() == [
        f"kalvexon edges: error: cannot reach the Dask scheduler at {address}: "
        "connection refused (is a scheduler running there?)"
    ]
    assert not (tmp_path / "out").exists()
    # -j asks for a run on this machine, whatever the environment says.
    done = run_cli(str(tree), "--out-dir", str(tmp_path / "out"), "-j", "2", env=env)
    assert done.returncode == 0, done.stderr
    assert counts(done.stdout) == "4 input(s): 4 done, 0 skipped, 0 failed"
