"""What the distribution carries: one version, the licence, the type stubs."""

from __future__ import annotations

import email
import importlib.metadata
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

import kalvexon

ROOT = Path(__file__).resolve().parents[2]
LICENSE = (ROOT / "LICENSE").read_text()


@pytest.fixture(scope="module")
def dist():
    return importlib.metadata.distribution("kalvexon")


def test_version_is_the_distribution_version(dist):
    assert kalvexon.__version__ == importlib.metadata.version("kalvexon") == dist.version


def test_license_file_matches_the_declared_licence():
    assert LICENSE.startswith("MIT License\n")
    assert "Copyright (c) " in LICENSE and " The kalvexon developers\n" in LICENSE


def test_installed_metadata_carries_the_licence(dist):
    assert dist.metadata["License-Expression"] == "MIT"
    assert dist.metadata.get_all("License-File") == ["LICENSE"]
    assert dist.read_text("licenses/LICENSE") == LICENSE


def test_installed_files_include_every_stub(dist):
    """_kalvexon's stub package, and every stub and marker of the package."""
    installed = {f.as_posix() for f in dist.files}
    native_stubs = [f"kalvexon/{p.name}" for p in (ROOT / "python/kalvexon").glob("*.pyi")]
    assert native_stubs, "no stub of the package's native module in the checkout"
    wanted = {"_kalvexon-stubs/__init__.pyi", "kalvexon/py.typed", "kalvexon/_version.py", *native_stubs}
    assert wanted <= installed, sorted(wanted - installed)
    assert "_kalvexon.pyi" not in installed


def test_sdist_carries_the_licence(tmp_path):
    """The source archive has the licence file and declares it."""
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            f"from scikit_build_core.build import build_sdist; print(build_sdist({str(tmp_path)!r}))",
        ],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    name = done.stdout.split()[-1]
    with tarfile.open(tmp_path / name) as sdist:
        top = name.removesuffix(".tar.gz")
        assert sdist.extractfile(f"{top}/LICENSE").read().decode() == LICENSE
        meta = email.message_from_bytes(sdist.extractfile(f"{top}/PKG-INFO").read())
    assert meta["License-Expression"] == "MIT"
    assert meta.get_all("License-File") == ["LICENSE"]


# Each extension module: its run path, and whether it links the windows
# library (the tuner's module; _kalvexon's imshow loads it when it shows).
MODULES = {"_kalvexon": ("$ORIGIN/kalvexon", False), "_native": ("$ORIGIN", False), "_windows": ("$ORIGIN", True)}


def _dynamic(path: object) -> str:
    return subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout


def test_every_module_finds_the_one_core_and_only_the_tuner_links_the_windows(dist):
    """The core and the windows library are installed once, in the package;
    each extension module names the core and finds it through its run path,
    only the tuner's module links the windows library, and only that library
    links the window system (Qt, under OpenCV's windows, which are linked in
    as the rest of OpenCV is: no file needs a shared OpenCV)."""
    libraries = sorted(f.as_posix() for f in dist.files if f.name.endswith(".so"))
    assert [f for f in libraries if "libkalvexon" in f] == [
        "kalvexon/libkalvexon_core.so",
        "kalvexon/libkalvexon_windows.so",
    ]
    for module, (runpath, windows) in MODULES.items():
        [name] = [f for f in libraries if f.split("/")[-1].startswith(module + ".")]
        dynamic = _dynamic(dist.locate_file(name))
        assert f"[{runpath}]" in dynamic, name
        assert "[libkalvexon_core.so]" in dynamic, name
        assert ("[libkalvexon_windows.so]" in dynamic) == windows, name
        assert "libQt5" not in dynamic, name
    core = _dynamic(dist.locate_file("kalvexon/libkalvexon_core.so"))
    assert "libQt5" not in core
    assert "libkalvexon_windows" not in core
    windows = _dynamic(dist.locate_file("kalvexon/libkalvexon_windows.so"))
    assert "[$ORIGIN]" in windows
    assert "[libkalvexon_core.so]" in windows
    assert "[libQt5Widgets.so.5]" in windows
    for name in libraries:
        assert "libopencv_" not in _dynamic(dist.locate_file(name)), name


def test_the_windows_library_exports_only_its_windows(dist):
    """Its tool windows and imshow's entry; OpenCV's and Qt's symbols, and
    the templates they instantiate, stay inside."""
    path = dist.locate_file("kalvexon/libkalvexon_windows.so")
    listed = subprocess.run(
        ["nm", "-D", "-C", "--defined-only", str(path)], capture_output=True, text=True, check=True
    ).stdout
    names = [line.split(" ", 2)[2] for line in listed.splitlines() if line.count(" ") >= 2]
    assert "kalvexon_windows_imshow" in names
    assert any(name.startswith("imageio::Window::Window(") for name in names)
    others = [name for name in names if name != "kalvexon_windows_imshow" and not name.startswith("imageio::Window::")]
    assert others == []
