"""Which libraries a process maps: reading images, the edge road and the batch
command load no window system; only the windows module brings it in."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import kalvexon

WINDOW_LIBRARIES = ("libQt", "libopencv_highgui", "libgtk")

# A ramp with edges along its diagonals, as code for a child and as an array.
PICTURE = "np.add.outer(np.arange(40), np.arange(48)).astype(np.uint8) * 5"


def picture() -> np.ndarray:
    return np.add.outer(np.arange(40), np.arange(48)).astype(np.uint8) * 5


def mapped_paths(code: str, cwd: Path) -> set[str]:
    """The files a fresh interpreter maps after running `code`."""
    script = f"{code}\nwith open('maps.txt', 'w') as out, open('/proc/self/maps') as maps:\n    out.write(maps.read())"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=cwd, timeout=120)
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
    ],
)
def test_no_window_library_is_mapped(images: Path, code: str) -> None:
    names = mapped(code, images)
    assert any(name.startswith("libkalvexon_core") for name in names)
    assert sorted(name for name in names if name.startswith(WINDOW_LIBRARIES)) == []


def test_the_windows_module_maps_the_window_system(images: Path) -> None:
    # The check above sees a window library when one is there.
    names = mapped("import kalvexon._windows", images)
    assert any(name.startswith("libopencv_highgui") for name in names)


def test_every_module_maps_the_one_core(images: Path) -> None:
    paths = mapped_paths("import kalvexon._native, _kalvexon, kalvexon._windows", images)
    cores = [path for path in paths if os.path.basename(path).startswith("libkalvexon")]
    assert cores == [os.path.join(os.path.dirname(kalvexon.__file__), "libkalvexon_core.so")]
