"""Which libraries a process maps: importing _kalvexon, reading images, the
edge road and the batch command load no window system; only the windows
module, or a first imshow, brings it in, from beside the core."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import kalvexon

WINDOW_LIBRARIES = ("libQt", "libopencv_highgui", "libgtk", "libkalvexon_windows")

# A ramp with edges along its diagonals, as code for a child and as an array.
PICTURE = "np.add.outer(np.arange(40), np.arange(48)).astype(np.uint8) * 5"


def picture() -> np.ndarray:
    return np.add.outer(np.arange(40), np.arange(48)).astype(np.uint8) * 5


def mapped_paths(code: str, cwd: Path, env: dict[str, str] | None = None) -> set[str]:
    """The files a fresh interpreter maps after running `code`."""
    script = f"{code}\nwith open('maps.txt', 'w') as out, open('/proc/self/maps') as maps:\n    out.write(maps.read())"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=cwd, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    lines = (cwd / "maps.txt").read_text().splitlines()
    return {line.split()[5] for line in lines if len(line.split()) >= 6}


def mapped(code: str, cwd: Path) -> set[str]:
    """The names of the files of mapped_paths."""
    return {os.path.basename(path) for path in mapped_paths(code, cwd)}


@pytest.fixture
def images(tmp_path: Path) -> Path:
    (tmp_path / "in").mkdir()
    for name in ("a.png", "b.png"):
        kalvexon.imwrite(kalvexon.from_array(picture()), str(tmp_path / "in" / name))
    return tmp_path


@pytest.mark.parametrize(
    "code",
    [
        pytest.param(
            f"import numpy as np, kalvexon\n"
            f"m = np.asarray(kalvexon.edges({PICTURE}, 20, 60))\n"
            f"assert m.shape == (40, 48) and m.max() == 255",
            id="edges-of-an-array",
        ),
        pytest.param(
            "import kalvexon\nassert memoryview(kalvexon.read_image('in/a.png')).shape == (40, 48)",
            id="read_image",
        ),
        pytest.param(
            "import os\nfrom kalvexon.__main__ import main\n"
            "assert main(['edges', 'in', '--out-dir', 'out']) == 0\n"
            "assert sorted(os.listdir('out')) == ['a.png', 'b.png', 'kalvexon-run.json']",
            id="batch-command",
        ),
        pytest.param("import kalvexon\nkalvexon.display_available()", id="display_available"),
        pytest.param("import _kalvexon\nassert _kalvexon.imread('in/a.png').dims == [40, 48]", id="import-_kalvexon"),
    ],
)
def test_no_window_library_is_mapped(images: Path, code: str) -> None:
    names = mapped(code, images)
    assert any(name.startswith("libkalvexon_core") for name in names)
    assert sorted(name for name in names if name.startswith(WINDOW_LIBRARIES)) == []


def test_the_windows_module_maps_the_window_system(images: Path) -> None:
    # The check above sees a window library when one is there.
    names = mapped("import kalvexon._windows", images)
    for prefix in ("libkalvexon_windows.so", "libQt5Widgets", "libQt5Gui"):
        assert any(name.startswith(prefix) for name in names), prefix


PACKAGE = os.path.dirname(kalvexon.__file__)
CORE_AND_WINDOWS = [os.path.join(PACKAGE, "libkalvexon_core.so"), os.path.join(PACKAGE, "libkalvexon_windows.so")]


def _ours(paths: set[str]) -> list[str]:
    return sorted(path for path in paths if os.path.basename(path).startswith("libkalvexon"))


def test_every_module_maps_the_one_core(images: Path) -> None:
    """One core, the package's, whichever modules are loaded; the windows
    library beside it is the tuner module's."""
    paths = mapped_paths("import kalvexon._native, _kalvexon, kalvexon._windows", images)
    assert _ours(paths) == CORE_AND_WINDOWS


def test_imshow_loads_the_windows_library_beside_the_core_once(images: Path) -> None:
    """The first imshow loads the windows library from the core's directory,
    and the tuner's module, imported after, finds that same copy. Qt's
    offscreen platform shows the window without a display."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["QT_QPA_PLATFORM"] = "offscreen"
    code = (
        "import _kalvexon\n"
        "_kalvexon.imshow(_kalvexon.from_list([[1.0, 2.0], [3.0, 4.0]]), 'kx-maps', 1)\n"
        "shown = [line for line in open('/proc/self/maps') if 'libkalvexon_windows' in line]\n"
        "assert shown, 'imshow returned without loading the windows library'\n"
        "import kalvexon._windows"
    )
    assert _ours(mapped_paths(code, images, env)) == CORE_AND_WINDOWS
