"""A machine without the window system's libraries (Qt 5, and the X libraries
under it): the package still imports, imshow raises its RuntimeError before
any window, and the commands that would open one end in one line.

Of the package's files only libkalvexon_windows.so links the window system,
so a copy of the installed package without it, or with one whose window
library is not to be found, stands for such a machine while a display
answers. Each case runs in a child interpreter with PYTHONPATH at the copy.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import kalvexon

needs_display = pytest.mark.skipif(
    not kalvexon.display_available(), reason="needs an X display: run through scripts/with-display.sh (make test)"
)

pytestmark = needs_display

WINDOWS_LIBRARY = "libkalvexon_windows.so"


def _without_library(library: Path) -> None:
    library.unlink()


def _without_its_window_system(library: Path) -> None:
    """The library stays, but the window system it needs is not found: the
    names of its needed libraries are changed (to ones of the same length)."""
    data = library.read_bytes()
    changed = data.replace(b"libQt5", b"libQx5")
    assert changed != data, "the windows library names no window system"
    library.write_bytes(changed)


MACHINES = {"no windows library": _without_library, "no window system under it": _without_its_window_system}


@pytest.fixture(params=MACHINES.values(), ids=MACHINES.keys(), scope="module")
def site(request, tmp_path_factory) -> Path:
    """A copy of the installed package directory and of _kalvexon beside it,
    with the windows library taken away or broken."""
    package = Path(kalvexon.__file__).parent
    [module] = package.parent.glob("_kalvexon.*.so")
    site = tmp_path_factory.mktemp("site")
    shutil.copytree(package, site / "kalvexon", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy2(module, site)
    request.param(site / "kalvexon" / WINDOWS_LIBRARY)
    return site


def _run(site: Path, *args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, PYTHONPATH=str(site))
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=120, env=env, cwd=cwd)


def test_the_module_imports_and_imshow_raises_before_any_window(site, tmp_path):
    code = textwrap.dedent(f"""
        import kalvexon, _kalvexon
        for module in (kalvexon, _kalvexon):
            assert module.__file__.startswith({str(site)!r}), module.__file__
        print(kalvexon.display_available())
        t = _kalvexon.from_list([[1.0, 2.0], [3.0, 4.0]])
        for _ in range(2):
            try:
                _kalvexon.imshow(t, "kx-no-window-system", 1)
                print("shown")
            except RuntimeError as e:
                print(e)
        with open("/proc/self/maps") as maps:
            print(sorted({{line.split()[-1] for line in maps if "libQt" in line or "highgui" in line}}))
    """)
    done = _run(site, "-c", code, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["True"] + ["imshow: no display available"] * 2 + ["[]"]


@pytest.fixture(scope="module")
def photo(tmp_path_factory) -> Path:
    path = tmp_path_factory.mktemp("photo") / "ramp.png"
    ramp = np.add.outer(np.arange(40), np.arange(48)).astype(np.uint8) * 5
    kalvexon.imwrite(kalvexon.from_array(ramp), str(path))
    return path


COMMANDS = {
    "tune": (
        ["tune", "{photo}", "-o", "out.png"],
        "kalvexon tune: error: tune needs the window system's libraries (Qt 5), which could not be loaded: ",
        False,
    ),
    "edges --show": (
        ["edges", "{photo}", "-o", "out.png", "--show", "--delay", "1"],
        "kalvexon edges: error: imshow: no display available",
        True,
    ),
    "edges --show, read whole": (
        ["edges", "{photo}", "-o", "out.png", "--colour", "grey", "--show", "--delay", "1"],
        "kalvexon edges: error: imshow: no display available",
        True,
    ),
}


@pytest.mark.parametrize("words, says, writes", COMMANDS.values(), ids=COMMANDS.keys())
def test_a_command_that_opens_a_window_ends_in_one_line_and_status_1(site, photo, words, says, writes, tmp_path):
    """tune names the libraries and the loader's reason; --show writes its
    files first, then reports imshow's error."""
    done = _run(site, "-m", "kalvexon", *(w.format(photo=photo) for w in words), cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    [line] = done.stderr.splitlines()
    assert line.startswith(says)
    if words[0] == "tune":
        # The loader's message: the library it could not open.
        assert line.endswith("cannot open shared object file: No such file or directory"), line
    assert (tmp_path / "out.png").exists() == writes
