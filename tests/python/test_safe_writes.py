"""A written image replaces its file whole or not at all.

kalvexon.imwrite and the command line's native job (_native.edges_file)
encode in memory, write a hidden file beside the target and rename it over
the target. A write the system refuses (a file size limit, a full disk, no
permission, a read-only file system, a missing directory) leaves the old
file byte for byte and no hidden file, and raises OSError with errno and
filename set; a bad file name stays RuntimeError (ValueError from
_native.check_output, which checks an output before any work).
"""

from __future__ import annotations

import ast
import contextlib
import errno
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

import kalvexon
from kalvexon import _native, _replace

FORMATS = ["png", "jpg", "bmp", "pgm", "tif"]
WRITERS = ["imwrite", "edges_file"]
ROOT_USER = os.geteuid() == 0
NOBODY = 65534


def noise(rows: int, cols: int, seed: int):
    """A Tensor of uniform noise: every format stores it in about rows * cols bytes."""
    rng = np.random.default_rng(seed)
    return kalvexon.from_array(rng.integers(0, 256, (rows, cols), dtype=np.uint8))


def write(writer: str, target: str | bytes, image, src: Path) -> None:
    """One write of `target`: the tensor through imwrite, or the edges of `src` through edges_file."""
    if writer == "imwrite":
        kalvexon.imwrite(image, target)
    else:
        _native.edges_file(os.fsencode(src), target, {"low": 20, "high": 60, "times": 1, "threads": None})


def hidden_files(directory: Path) -> list[str]:
    return [name for name in os.listdir(directory) if name.startswith(".")]


@pytest.fixture(scope="module")
def source() -> Path:
    """A 1024 x 1024 noise image that any user may read; every format stores
    it, and the edges found in it, in more than 64 KiB."""
    directory = Path(tempfile.mkdtemp(prefix="kalvexon-source-"))
    directory.chmod(0o755)
    src = directory / "noise.png"
    kalvexon.imwrite(noise(1024, 1024, 1), str(src))
    src.chmod(0o644)
    yield src
    shutil.rmtree(directory)


# ----------------------------------------------------------------- refused writes


@dataclass(frozen=True)
class Trap:
    name: str
    errno: int
    exception: str
    reason: str


TRAPS = [
    Trap("file size limit", errno.EFBIG, "OSError", "File too large"),
    Trap("full disk", errno.ENOSPC, "OSError", "No space left on device"),
    Trap("no permission", errno.EACCES, "PermissionError", "Permission denied"),
    Trap("read-only file system", errno.EROFS, "OSError", "Read-only file system"),
]

# Runs every write in a child: a file size limit or another user stays
# there. SIGXFSZ is ignored, as every user of RLIMIT_FSIZE does, so that the
# write fails with EFBIG instead of the signal ending the process.
CHILD = r"""
import json, os, resource, signal, sys
import kalvexon
from kalvexon import _native

src, targets, fsize, user = json.loads(sys.argv[1])
image = kalvexon.imread(src)
if fsize:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
if user is not None:
    os.setgid(user)
    os.setuid(user)
outcomes = []
for writer, target in targets:
    try:
        if writer == "imwrite":
            kalvexon.imwrite(image, target)
        else:
            _native.edges_file(src, target, {"low": 20, "high": 60, "times": 1, "threads": None})
        outcomes.append(None)
    except Exception as e:
        # The builtin kind: the package's refusals are subclasses of it.
        kind = next(c.__name__ for c in type(e).__mro__ if c.__module__ == "builtins")
        outcomes.append([kind, getattr(e, "errno", None), getattr(e, "filename", None), str(e),
                         getattr(e, "strerror", None)])
print(json.dumps(outcomes))
"""


@contextlib.contextmanager
def tmpfs(size: str):
    """A tmpfs of `size` mounted on a new directory; skips unless this process may mount."""
    if not ROOT_USER:
        pytest.skip("mounting a tmpfs needs root")
    where = Path(tempfile.mkdtemp(prefix="kalvexon-tmpfs-"))
    done = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", str(where)], capture_output=True, text=True
    )
    if done.returncode != 0:
        where.rmdir()
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    try:
        yield where
    finally:
        subprocess.run(["umount", "-l", str(where)], check=True)
        where.rmdir()


@dataclass
class Refused:
    trap: Trap
    directory: Path
    outcomes: dict[tuple[str, str], list | None]
    before: dict[tuple[str, str], bytes]
    after: dict[tuple[str, str], bytes]
    names: list[str]


@pytest.fixture(scope="module", params=TRAPS, ids=lambda t: t.name)
def refused(request, source):
    """Old files of every writer and format in a directory set up for the
    trap, one child that tries to replace each with an image too large or
    not allowed, and what the directory holds afterwards."""
    trap: Trap = request.param
    fsize = None
    user = None
    with contextlib.ExitStack() as stack:
        if trap.errno in (errno.ENOSPC, errno.EROFS):
            directory = stack.enter_context(tmpfs("64k"))
        else:
            directory = Path(tempfile.mkdtemp(prefix="kalvexon-refused-"))
            stack.callback(shutil.rmtree, directory)
            stack.callback(directory.chmod, 0o700)
        keys = [(w, f) for w in WRITERS for f in FORMATS]
        small = noise(16, 16, 2)
        for w, f in keys:
            kalvexon.imwrite(small, str(directory / f"{w}.{f}"))
        before = {k: (directory / f"{k[0]}.{k[1]}").read_bytes() for k in keys}
        if trap.errno == errno.EFBIG:
            fsize = 16 * 1024
        elif trap.errno == errno.EACCES:
            # Root passes every permission check: the child becomes nobody,
            # who may enter the directory but not write in it.
            if ROOT_USER:
                directory.chmod(0o755)
                user = NOBODY
            else:
                directory.chmod(0o555)
        elif trap.errno == errno.EROFS:
            subprocess.run(["mount", "-o", "remount,ro", str(directory)], check=True)
        targets = [(w, str(directory / f"{w}.{f}")) for w, f in keys]
        done = subprocess.run(
            [sys.executable, "-c", CHILD, json.dumps([str(source), targets, fsize, user])],
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert done.returncode == 0, done.stderr
        outcomes = dict(zip(keys, json.loads(done.stdout), strict=True))
        after = {k: (directory / f"{k[0]}.{k[1]}").read_bytes() for k in keys}
        yield Refused(trap, directory, outcomes, before, after, sorted(os.listdir(directory)))


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("writer", WRITERS)
def test_a_refused_write_leaves_the_old_file_and_no_hidden_file(refused, writer, fmt):
    target = str(refused.directory / f"{writer}.{fmt}")
    outcome = refused.outcomes[writer, fmt]
    assert outcome is not None, "the write went through"
    kind, number, filename, _, message = outcome
    assert (kind, number, filename) == (refused.trap.exception, refused.trap.errno, target)
    assert message == f"imwrite: cannot write '{target}': {refused.trap.reason}"
    assert refused.after[writer, fmt] == refused.before[writer, fmt]
    assert refused.names == sorted(f"{w}.{f}" for w in WRITERS for f in FORMATS), "a hidden file was left"


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize(
    "make_target, error, reason",
    [
        (lambda d: str(d / "no" / "such" / "dir" / "a.png"), FileNotFoundError, "No such file or directory"),
        (lambda d: str(d / "sub.png"), IsADirectoryError, "Is a directory"),  # a directory is never replaced
        (lambda d: str(d / "x.png") + "/", IsADirectoryError, "Is a directory"),
        (lambda d: os.fsencode(d) + b"/no/\xff.png", FileNotFoundError, "No such file or directory"),
    ],
    ids=["missing directory", "a directory", "trailing slash", "undecodable name"],
)
def test_a_refusal_is_an_oserror_with_errno_and_filename(writer, make_target, error, reason, source, tmp_path):
    (tmp_path / "sub.png").mkdir()
    target = make_target(tmp_path)
    with pytest.raises(error) as caught:
        write(writer, target, noise(8, 8, 3), source)
    # The file name as os.fsdecode gives it, whether a str or bytes was passed.
    name = os.fsdecode(target)
    assert caught.value.filename == name
    assert caught.value.strerror == f"imwrite: cannot write '{name}': {reason}"
    assert sorted(os.listdir(tmp_path)) == ["sub.png"]
    assert os.listdir(tmp_path / "sub.png") == []


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize(
    "name, message",
    [
        ("a.unknownext", r"^imwrite: no image format for the file name '.*a\.unknownext'$"),
        ("", r"^imwrite: path is empty$"),
        ("a\x00.png", r"^imwrite: path contains a NUL byte$"),
    ],
)
def test_a_bad_file_name_is_a_value_error(writer, name, message, source, tmp_path):
    target = str(tmp_path / name) if name else name
    with pytest.raises(ValueError, match=message) as caught:
        write(writer, target, noise(8, 8, 3), source)
    assert not isinstance(caught.value, OSError)
    assert os.listdir(tmp_path) == []


def test_edges_file_checks_its_output_before_reading(tmp_path):
    """A name no encoder takes is reported, not the missing image that would take a decode to find."""
    with pytest.raises(ValueError, match=r"^imwrite: no image format"):
        _native.edges_file(
            str(tmp_path / "missing.png"),
            str(tmp_path / "out.unknownext"),
            {"low": 20, "high": 60, "times": 1, "threads": None},
        )


# ------------------------------------------------------------------ check_output


@pytest.mark.parametrize(
    "path, message",
    [
        ("", r"^imwrite: path is empty$"),
        (b"", r"^imwrite: path is empty$"),
        ("a\x00.png", r"^imwrite: path contains a NUL byte$"),
        ("a.unknownext", r"^imwrite: no image format for the file name 'a\.unknownext'$"),
        ("noext", r"^imwrite: no image format for the file name 'noext'$"),
        ("a.png.bak", r"^imwrite: no image format for the file name 'a\.png\.bak'$"),
    ],
)
def test_check_output_refuses_what_imwrite_refuses(path, message, tmp_path):
    with pytest.raises(ValueError, match=message):
        _native.check_output(path)
    with pytest.raises(ValueError, match=message):
        kalvexon.imwrite(noise(2, 2, 4), path)


def test_check_output_names_an_undecodable_path_as_os_fsdecode_does():
    with pytest.raises(ValueError) as caught:
        _native.check_output(b"/x/\xff.unknownext")
    assert str(caught.value) == "imwrite: no image format for the file name '/x/\udcff.unknownext'"


@pytest.mark.parametrize("name", ["a.png", "b.JPG", "c.tif", "d.pgm", "e.bmp", "no/such/dir/f.png"])
def test_check_output_passes_a_good_name_and_creates_nothing(name, tmp_path):
    """Whether the directory exists is only known by writing."""
    assert _native.check_output(str(tmp_path / name)) is None
    assert _native.check_output(os.fsencode(tmp_path / name)) is None
    assert os.listdir(tmp_path) == []


# ------------------------------------------------------------------- replacement


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("writer", WRITERS)
def test_a_write_replaces_the_file_whole(writer, fmt, source, tmp_path):
    """The new file holds exactly the encoding a fresh write gives, and a
    reader that opened the old file keeps reading the old bytes: the file is
    replaced, not written over in place."""
    target = tmp_path / "here" / f"out.{fmt}"
    fresh = tmp_path / "fresh" / f"out.{fmt}"
    target.parent.mkdir()
    fresh.parent.mkdir()
    image = noise(200, 300, 5)
    write(writer, str(fresh), image, source)
    kalvexon.imwrite(noise(16, 16, 6), str(target))
    old = target.read_bytes()
    with open(target, "rb") as reader:
        write(writer, str(target), image, source)
        assert reader.read() == old
    assert target.read_bytes() == fresh.read_bytes()
    assert os.listdir(target.parent) == [target.name]


@pytest.mark.parametrize("mask", [0o022, 0o077, 0o002, 0o000])
def test_a_new_file_gets_the_mode_the_umask_leaves(mask, tmp_path):
    old = os.umask(mask)
    try:
        kalvexon.imwrite(noise(4, 4, 7), str(tmp_path / "new.png"))
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.lstat(tmp_path / "new.png").st_mode) == 0o666 & ~mask


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o444, 0o666])
def test_a_replaced_file_keeps_its_permissions(mode, source, tmp_path):
    """A private output stays private when it is written again."""
    target = tmp_path / "out.png"
    for writer in WRITERS:
        kalvexon.imwrite(noise(4, 4, 8), str(target))
        target.chmod(mode)
        write(writer, str(target), noise(9, 9, 9), source)
        assert stat.S_IMODE(os.lstat(target).st_mode) == mode, writer


@pytest.mark.parametrize("writer", WRITERS)
def test_a_symbolic_link_is_replaced_and_its_target_left_alone(writer, source, tmp_path):
    real = tmp_path / "real.png"
    kalvexon.imwrite(noise(4, 4, 10), str(real))
    kept = real.read_bytes()
    (tmp_path / "link.png").symlink_to("real.png")
    (tmp_path / "dangling.png").symlink_to("missing.png")
    image = noise(30, 30, 11)
    write(writer, str(tmp_path / "fresh.png"), image, source)
    for link in ["link.png", "dangling.png"]:
        write(writer, str(tmp_path / link), image, source)
        assert not (tmp_path / link).is_symlink()
        assert (tmp_path / link).read_bytes() == (tmp_path / "fresh.png").read_bytes()
    assert real.read_bytes() == kept
    assert sorted(os.listdir(tmp_path)) == ["dangling.png", "fresh.png", "link.png", "real.png"]


@pytest.mark.parametrize("writer", WRITERS)
def test_concurrent_writers_of_one_path_leave_one_whole_file(writer, source, tmp_path):
    """Eight threads write eight different images to one path, five times
    each: the file ends as one of the images, whole, and no hidden file stays."""
    images = [noise(64 + k, 96, 20 + k) for k in range(8)]
    sources = []
    expected = set()
    for k, image in enumerate(images):
        # edges_file needs each image as a file to read.
        sources.append(tmp_path / f"src{k}.png")
        kalvexon.imwrite(image, str(sources[-1]))
        write(writer, str(tmp_path / f"alone{k}.png"), image, sources[-1])
        expected.add((tmp_path / f"alone{k}.png").read_bytes())
    assert len(expected) == 8
    shared = tmp_path / "shared" / "out.png"
    shared.parent.mkdir()
    start = threading.Barrier(8)
    failures = []

    def run(k: int) -> None:
        start.wait()
        try:
            for _ in range(5):
                write(writer, str(shared), images[k], sources[k])
        except Exception as e:  # reported below, with the thread's number
            failures.append((k, e))

    threads = [threading.Thread(target=run, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert shared.read_bytes() in expected
    assert os.listdir(shared.parent) == ["out.png"]
    assert hidden_files(tmp_path) == []


# ----------------------------------------------------- the package's own files
#
# What the package writes besides images (the list of failures, a run's
# manifest, contour files, streamed outputs) goes through kalvexon._replace,
# under the same rule as the native writer: a hidden file beside the target,
# renamed over it once complete.

HIDDEN = re.compile(r"^\.(?P<name>.+)\.[0-9a-f]{12}(?P<suffix>\.tmp|\.tmp\.zarr|\.old)$")


def lay_out(directory: Path, kind: str) -> Path:
    """The target `out.json` in `directory`, as `kind` has it before the write."""
    target = directory / "out.json"
    if kind == "regular file":
        target.write_bytes(b"old")
        target.chmod(0o640)
    elif kind == "private file":
        target.write_bytes(b"old")
        target.chmod(0o600)
    elif kind == "symbolic link":
        (directory / "real.json").write_bytes(b"kept")
        target.symlink_to("real.json")
    elif kind == "dangling link":
        target.symlink_to("missing.json")
    return target


class TestReplaceFile:
    @pytest.mark.parametrize(
        "kind, mode, names",
        [
            ("no file", 0o666 & ~0o027, ["out.json"]),
            ("regular file", 0o640, ["out.json"]),
            ("private file", 0o600, ["out.json"]),
            ("symbolic link", 0o666 & ~0o027, ["out.json", "real.json"]),
            ("dangling link", 0o666 & ~0o027, ["out.json"]),
        ],
    )
    def test_the_target_is_replaced_whole(self, kind, mode, names, tmp_path):
        """The new bytes under the name, as a regular file; a replaced file's
        permission bits, or a new file's under the umask; a link is replaced,
        and the file it pointed to left alone; no hidden file stays."""
        target = lay_out(tmp_path, kind)
        data = bytes(range(256)) * 1000
        old_umask = os.umask(0o027)
        try:
            _replace.replace_file(str(target), data)
        finally:
            os.umask(old_umask)
        assert target.read_bytes() == data
        assert not target.is_symlink()
        assert stat.S_IMODE(os.lstat(target).st_mode) == mode
        assert sorted(os.listdir(tmp_path)) == names
        if kind == "symbolic link":
            assert (tmp_path / "real.json").read_bytes() == b"kept"

    @pytest.mark.parametrize(
        "fails, error",
        [
            ("write", OSError(errno.ENOSPC, "No space left on device")),
            ("fsync", OSError(errno.EIO, "Input/output error")),
            ("replace", OSError(errno.EXDEV, "Invalid cross-device link")),
            ("write", KeyboardInterrupt()),
        ],
        ids=["full disk", "failed sync", "failed rename", "interrupted"],
    )
    @pytest.mark.parametrize("kind", ["no file", "regular file", "symbolic link"])
    def test_a_failed_write_keeps_the_old_file_and_leaves_nothing(self, kind, fails, error, tmp_path, monkeypatch):
        target = lay_out(tmp_path, kind)
        before = {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path) if (tmp_path / name).exists()}
        listed = sorted(os.listdir(tmp_path))

        def fail(*args, **kwargs):
            raise error

        monkeypatch.setattr(_replace.os, fails, fail)
        with pytest.raises(type(error)):
            _replace.replace_file(str(target), b"new" * 10000)
        monkeypatch.undo()
        assert sorted(os.listdir(tmp_path)) == listed
        assert {name: (tmp_path / name).read_bytes() for name in before} == before
        assert target.is_symlink() == (kind == "symbolic link")

    @pytest.mark.parametrize(
        "make_target, error",
        [
            (lambda d: d / "no" / "such" / "out.json", FileNotFoundError),
            (lambda d: d / "sub", IsADirectoryError),
        ],
        ids=["missing directory", "a directory"],
    )
    def test_a_refused_target_is_left_as_it_was(self, make_target, error, tmp_path):
        (tmp_path / "sub").mkdir()
        (tmp_path / "sub" / "inside").write_bytes(b"mine")
        with pytest.raises(error):
            _replace.replace_file(str(make_target(tmp_path)), b"new")
        assert sorted(os.listdir(tmp_path)) == ["sub"]
        assert os.listdir(tmp_path / "sub") == ["inside"]

    @pytest.mark.parametrize(
        "name, kept",
        [("out.json", "out.json"), ("é" * 120 + ".json", "é" * 100), ("x" * 250, "x" * 200)],
        ids=["short", "not ascii", "long"],
    )
    @pytest.mark.parametrize("relative", [False, True])
    def test_the_hidden_file_is_beside_the_target_and_named_for_it(self, name, kept, relative, tmp_path, monkeypatch):
        """`.NAME.<12 hex digits>.tmp` in the target's directory, at most 200
        bytes of the name kept, and renamed over the target."""
        renamed = []
        real_replace = os.replace

        def spy(src, dst):
            renamed.append((os.path.abspath(src), os.path.abspath(dst)))
            real_replace(src, dst)

        monkeypatch.setattr(_replace.os, "replace", spy)
        (tmp_path / "sub").mkdir()
        target = tmp_path / "sub" / name
        if relative:
            monkeypatch.chdir(tmp_path)
        _replace.replace_file(os.path.join("sub", name) if relative else str(target), b"data")
        ((hidden, dst),) = renamed
        assert dst == str(target)
        assert os.path.dirname(hidden) == str(tmp_path / "sub")
        found = HIDDEN.match(os.path.basename(hidden))
        assert found and (found["name"], found["suffix"]) == (kept, ".tmp")
        assert len(os.fsencode(os.path.basename(hidden))) <= 255
        assert os.listdir(tmp_path / "sub") == [name]

    def test_hidden_names_differ_and_keep_their_suffix(self, tmp_path):
        names = {_replace.hidden_name(str(tmp_path / "out.zarr"), ".tmp.zarr") for _ in range(50)}
        assert len(names) == 50
        for path in names:
            found = HIDDEN.match(os.path.basename(path))
            assert found and (found["name"], found["suffix"]) == ("out.zarr", ".tmp.zarr")
            assert os.path.dirname(path) == str(tmp_path)
        assert os.listdir(tmp_path) == []


class TestReplaceDir:
    """A streamed Zarr output: a directory put in place of another."""

    def test_the_new_directory_takes_the_place_of_the_old(self, tmp_path):
        (tmp_path / "out.zarr").mkdir()
        (tmp_path / "out.zarr" / "old").write_bytes(b"old")
        new = Path(_replace.hidden_name(str(tmp_path / "out.zarr"), ".tmp.zarr"))
        new.mkdir()
        (new / "new").write_bytes(b"new")
        _replace.replace_dir(str(new), str(tmp_path / "out.zarr"))
        assert os.listdir(tmp_path) == ["out.zarr"]
        assert os.listdir(tmp_path / "out.zarr") == ["new"]

    def test_a_failed_rename_puts_the_old_directory_back(self, tmp_path, monkeypatch):
        (tmp_path / "out.zarr").mkdir()
        (tmp_path / "out.zarr" / "old").write_bytes(b"old")
        new = tmp_path / ".out.zarr.0123456789ab.tmp.zarr"
        new.mkdir()
        real_rename = os.rename

        def rename(src, dst):
            if os.fspath(src) == str(new):
                raise OSError(errno.EIO, "Input/output error")
            real_rename(src, dst)

        monkeypatch.setattr(_replace.os, "rename", rename)
        with pytest.raises(OSError):
            _replace.replace_dir(str(new), str(tmp_path / "out.zarr"))
        assert sorted(os.listdir(tmp_path)) == [".out.zarr.0123456789ab.tmp.zarr", "out.zarr"]
        assert os.listdir(tmp_path / "out.zarr") == ["old"]


def test_no_module_but_the_replacement_names_or_renames_hidden_files():
    """The rule of hidden names and the renames over a target are in
    kalvexon._replace alone: no other module of the package makes a random
    name or renames a file."""
    source = Path(_replace.__file__).parent
    offenders = []
    for path in sorted(source.rglob("*.py")):
        if path.name == "_replace.py":
            continue
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.Attribute) and node.attr in ("urandom", "replace", "rename"):
                if isinstance(node.value, ast.Name) and node.value.id == "os":
                    offenders.append(f"{path.relative_to(source)}:{node.lineno}: {node.value.id}.{node.attr}")
            if isinstance(node, ast.Constant) and isinstance(node.value, str) and ".tmp" in node.value:
                offenders.append(f"{path.relative_to(source)}:{node.lineno}: {node.value!r}")
    assert offenders == []
