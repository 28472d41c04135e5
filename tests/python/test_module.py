"""Module entry: docstring, function table, signatures, import behaviour."""

import importlib
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _kalvexon

TABLE = [
    "add_ints",
    "make_tensor",
    "scalar",
    "from_list",
    "Tensor",
    "imread",
    "imshow",
    "gaussian_blur",
    "sobel_operator",
    "non_max_suppression",
    "double_threshold",
    "hysterisis",
]

INT = "typing.SupportsInt | typing.SupportsIndex"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"


def test_module_doc_and_registration_order():
    """The module body registers exactly the table, in its order."""
    assert _kalvexon.__doc__ == "Tensor-library Python bindings"
    public = [n for n in vars(_kalvexon) if not n.startswith("__")]
    assert public == TABLE
    assert _kalvexon.Tensor.__doc__ is None


@pytest.mark.parametrize(
    "name, doc",
    [
        ("add_ints", f"add_ints(arg0: {INT}, arg1: {INT}) -> int\n\nA test function\n"),
        ("make_tensor", "make_tensor() -> int\n"),
        ("imread", "imread(path: str) -> _kalvexon.Tensor\n\nRead an image as grayscale Tensor<float>.\n"),
        (
            "imshow",
            f"imshow(tensor: _kalvexon.Tensor, title: str = 'Tensor-library', delay_ms: {INT} = 0)"
            " -> None\n\nShow a tensor in an OpenCV window.\n",
        ),
        ("gaussian_blur", f"gaussian_blur(image: _kalvexon.Tensor, times: {INT} = 1) -> _kalvexon.Tensor\n"),
        ("sobel_operator", "sobel_operator(image: _kalvexon.Tensor) -> _kalvexon.Tensor\n"),
        ("non_max_suppression", "non_max_suppression(image: _kalvexon.Tensor) -> _kalvexon.Tensor\n"),
        (
            "double_threshold",
            f"double_threshold(image: _kalvexon.Tensor, low: {FLOAT}, high: {FLOAT}) -> _kalvexon.Tensor\n",
        ),
        ("hysterisis", f"hysterisis(image: _kalvexon.Tensor, low: {FLOAT}, high: {FLOAT}) -> _kalvexon.Tensor\n"),
    ],
)
def test_signatures_and_docstrings(name, doc):
    assert getattr(_kalvexon, name).__doc__ == doc


def test_builder_signatures():
    assert _kalvexon.scalar.__doc__.startswith(f"scalar(value: {FLOAT}) -> ")
    assert _kalvexon.from_list.__doc__.startswith("from_list(data: object) -> ")


@pytest.mark.parametrize(
    "a, b, expected",
    [
        (2, 3, 5),
        (2147483647, 1, -2147483648),
        (-2147483648, -1, 2147483647),
        (True, 1, 2),
    ],
)
def test_add_ints(a, b, expected):
    assert _kalvexon.add_ints(a, b) == expected


@pytest.mark.parametrize("args", [(1.5, 2), (2**31, 0), ("1", 2), (1,)])
def test_add_ints_refuses(args):
    with pytest.raises(TypeError):
        _kalvexon.add_ints(*args)


def test_add_ints_is_positional_only():
    with pytest.raises(TypeError):
        _kalvexon.add_ints(a=1, b=2)


def test_repeated_import_returns_same_module():
    """A second import, even after losing the sys.modules entry, reuses the module."""
    first = sys.modules["_kalvexon"]
    assert importlib.import_module("_kalvexon") is first
    del sys.modules["_kalvexon"]
    try:
        again = importlib.import_module("_kalvexon")
    finally:
        sys.modules["_kalvexon"] = first
    assert again is first


def run_python(exe, code, **kw):
    return subprocess.run([exe, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120, **kw)


def test_import_turns_the_interpreter_lock_on():
    """The module does not declare free-threading support."""
    r = run_python(
        sys.executable,
        """
        import sys, warnings
        warnings.simplefilter("ignore")
        before = sys._is_gil_enabled()
        import _kalvexon
        print(before, sys._is_gil_enabled())
    """,
        env={**os.environ, "PYTHON_GIL": ""},
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["False", "True"]


def other_interpreters():
    """Non-3.14 CPythons on this machine (pyenv's, the system one)."""
    found = []
    roots = [Path.home() / ".pyenv" / "versions"]
    for root in roots:
        if root.is_dir():
            found += sorted(root.glob("3.1[0-3]*/bin/python3"))
    system = shutil.which("python3", path="/usr/bin")
    if system:
        found.append(Path(system))
    return found


def test_version_mismatch_is_an_import_error(tmp_path):
    """Loaded into another CPython, the entry refuses with the mismatch text."""
    candidates = other_interpreters()
    if not candidates:
        pytest.skip("no other CPython on this machine")
    exe = str(candidates[0])
    shutil.copy(_kalvexon.__file__, tmp_path / "_kalvexon.so")
    # It finds the shared core in the package directory beside it.
    (tmp_path / "kalvexon").mkdir()
    core = os.path.join(os.path.dirname(_kalvexon.__file__), "kalvexon", "libkalvexon_core.so")
    shutil.copy(core, tmp_path / "kalvexon")
    r = run_python(
        exe,
        """
        import os, sys
        # The free-threaded build's symbols are missing from this interpreter;
        # lazy binding lets the entry point run its version check first.
        sys.setdlopenflags(os.RTLD_LAZY)
        sys.path.insert(0, os.getcwd())
        try:
            import _kalvexon
        except ImportError as e:
            print(e)
        else:
            print("imported")
    """,
        cwd=tmp_path,
    )
    version = run_python(exe, "import sys; print(sys.version)").stdout.strip()
    assert r.stdout.strip() == (
        "Python version mismatch: module was compiled for Python 3.14, "
        f"but the interpreter version is incompatible: {version}."
    )
