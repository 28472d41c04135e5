"""What a type checker sees of the installed package.

mypy checks a small user file against site-packages: _kalvexon through its
stub-only package, kalvexon through its own annotations and the stub of its
native module. A stub that is not installed, or installed where mypy does not
look, turns every name into Any; these tests then fail on the revealed types
and on the wrong calls that go unreported.
"""

from __future__ import annotations

import ast
import importlib
import re
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

import pytest

import kalvexon

T = "_kalvexon.Tensor"
INT = "typing.SupportsInt | typing.SupportsIndex"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"
STR = "str | bytes | bytearray"
PATH = f"{STR} | os.PathLike[str] | os.PathLike[bytes]"
IMAGE = (
    f"{T} | _collections_abc.Buffer | kalvexon._image_arguments.SupportsArray | "
    "kalvexon._image_arguments.SupportsArrayInterface"
)
TENSOR = f"Overload(def () -> {T}, def (rank: {INT}, dims: typing.Sequence[{INT}]) -> {T}, def (*dims: int) -> {T})"

# Expression of the user file, and the type mypy must reveal for it.
REVEALED = [
    ("_kalvexon.add_ints", f"def ({INT}, {INT}) -> int"),
    ("_kalvexon.make_tensor", "def () -> int"),
    ("_kalvexon.scalar", f"def (value: {FLOAT}) -> {T}"),
    ("_kalvexon.from_list", f"def (data: object) -> {T}"),
    ("_kalvexon.imread", f"def (path: {STR}) -> {T}"),
    ("_kalvexon.imshow", f"def (tensor: {T}, title: {STR} =, delay_ms: {INT} =)"),
    ("_kalvexon.gaussian_blur", f"def (image: {T}, times: {INT} =) -> {T}"),
    ("_kalvexon.sobel_operator", f"def (image: {T}) -> {T}"),
    ("_kalvexon.non_max_suppression", f"def (image: {T}) -> {T}"),
    ("_kalvexon.double_threshold", f"def (image: {T}, low: {FLOAT}, high: {FLOAT}) -> {T}"),
    ("_kalvexon.hysterisis", f"def (image: {T}, low: {FLOAT}, high: {FLOAT}) -> {T}"),
    ("_kalvexon.Tensor", TENSOR),
    ("t", T),
    ("t.rank", "int"),
    ("t.length", "int"),
    ("t.dims", "list[int]"),
    ("t.get", "def (*indices: int) -> float"),
    ("t.set", "def (*indices_then_value: int | typing.SupportsFloat | typing.SupportsIndex)"),
    # The package: its own functions, the names it passes on from
    # _kalvexon, and those of its native module.
    ("kalvexon.__version__", "str"),
    # edges: one overload per kind of input, each returning its own kind.
    ("kalvexon.edges(t, 20, 60, 2, threads=None)", T),
    ("kalvexon.edges(memoryview(b''), 20, 60)", "memoryview[int]"),
    ("kalvexon.edges(numpy.zeros((9, 9)), 20, 60).item(0)", "int"),  # an array of uint8
    # Both thresholds or neither, and the options by keyword.
    ("kalvexon.edges(t, sigma=1.5, thin=True, pad=True)", T),
    ("kalvexon.edges(numpy.zeros((9, 9)), times=2).item(0)", "int"),
    ("kalvexon.edges(memoryview(b''), 20, 60, sigma=2.0)", "memoryview[int]"),
    ("kalvexon.thresholds(t, 2)", "tuple[float, float]"),
    (
        "kalvexon.thresholds",
        f"def (image: {IMAGE}, times: int | None =, *, sigma: float | None =, "
        "units: Literal['relative'] | Literal['absolute'] =, "
        "colour: Literal['grey'] | Literal['gray'] | Literal['strongest'] | Literal['tensor'] | None =, "
        "border: Literal['reflect'] | Literal['nearest'] | Literal['constant'] | Literal['none'] =, "
        "mask: _collections_abc.Buffer | None =, threads: int | None =, "
        "quantile: float | None =, share: float | None =, ratio: float | None =, noise_factor: float | None =) "
        "-> tuple[float, float]",
    ),
    ("kalvexon.noise(numpy.zeros((9, 9)), threads=2)", "float"),
    ("kalvexon.edges(t, 20, 60, units='absolute')", T),
    ("kalvexon._native.edges_file('a', 'b', {'sigma': 1.0})", "tuple[int, int, float, float, bool]"),
    ("kalvexon._native.AUTO_RATIO", "float"),
    ("kalvexon._native.AUTO_SHARE", "float"),
    ("kalvexon.edge_stages", f"def (image: {IMAGE}, low: float, high: float, times: int =) -> list[tuple[str, {T}]]"),
    ("kalvexon.stage_panel", f"def (stages: typing.Sequence[tuple[str, {IMAGE}]]) -> {T}"),
    ("kalvexon.imread", f"def (path: {PATH}) -> {T}"),
    (
        "kalvexon.read_image",
        f"def (source: {PATH} | _collections_abc.Buffer | kalvexon._image_files.SupportsRead, colour: bool =) "
        "-> memoryview[int]",
    ),
    ("kalvexon.read_image(io.BytesIO(b''), colour=True)", "memoryview[int]"),
    ("kalvexon.read_image(memoryview(b''))", "memoryview[int]"),
    (
        "kalvexon.ImageTooLargeError",
        "def (reason: str, filename: str | bytes | None =) -> kalvexon._errors.ImageTooLargeError",
    ),
    ("kalvexon.hysterisis", f"def (image: {T}, low: {FLOAT}, high: {FLOAT}) -> {T}"),
    ("kalvexon.Tensor", TENSOR),
    (
        "kalvexon.imwrite",
        f"def (image: {IMAGE}, target: {PATH} | kalvexon._image_files.SupportsWrite, *, format: str | None =)",
    ),
    ("kalvexon.imwrite(t, io.BytesIO(), format='png')", "None"),
    ("kalvexon.imwrite(numpy.zeros((2, 2), numpy.uint16), 'a.png')", "None"),
    ("kalvexon.display_available", "def () -> bool"),
    ("kalvexon.view", f"def (tensor: {T}) -> kalvexon._native.TensorView"),
    ("kalvexon.from_array", f"def (obj: _collections_abc.Buffer) -> {T}"),
    ("kalvexon.view(t).tensor", T),
    ("kalvexon.view(t).__dlpack__(max_version=(1, 0), copy=False)", "types.CapsuleType"),
    ("kalvexon.view(t).__dlpack_device__()", "tuple[int, int]"),
    ("kalvexon.from_array(memoryview(b'ab'))", T),
    ("kalvexon.edges(t, 20, 60)", T),
    ("kalvexon.edge_stages(t, low=20, high=60, times=2)[0]", f"tuple[str, {T}]"),
]

# Calls a checker must refuse, and the error code it refuses them with.
WRONG = [
    ('_kalvexon.gaussian_blur("x")', "arg-type"),
    ('_kalvexon.scalar("1")', "arg-type"),
    ("_kalvexon.hysterisis(t, 20)", "call-arg"),
    ("_kalvexon.imshow(t, delay=5)", "call-arg"),
    ("_kalvexon.from_list()", "call-arg"),
    ('t.set(0, 0, "1")', "arg-type"),
    ("t.shape", "attr-defined"),
    ("t.dims + 1", "operator"),
    ("kalvexon.edges(t, 20)", "call-overload"),
    ("kalvexon.edges(t, high=60)", "call-overload"),
    ('kalvexon.edges(t, sigma="2")', "call-overload"),
    ("kalvexon.edges(t, 20, 60, 1, 2)", "call-overload"),  # threads and the options by keyword only
    ("kalvexon.thresholds(t, no_such_option=1)", "call-arg"),
    ("kalvexon.contours(t, thin=False)", "call-arg"),  # an option of edges alone
    ('kalvexon.thresholds(t, quantile="0.9")', "arg-type"),
    ('kalvexon.thresholds(t, units="levels")', "arg-type"),
    ('kalvexon.edges(t, 20, 60, units="levels")', "call-overload"),
    ('kalvexon.edges(t, 20, 60, threads="2")', "call-overload"),
    ("kalvexon.edges([[1.0]], 20, 60)", "call-overload"),
    ("kalvexon.edges(numpy.zeros((9, 9)), 20, 60).release()", "attr-defined"),
    ("kalvexon.imwrite(t, 3)", "arg-type"),
    ("kalvexon.imwrite([[1]], 'a.png')", "arg-type"),
    ("kalvexon.read_image(3)", "arg-type"),
    ("kalvexon.imwrite(t, io.StringIO(), format='png')", "arg-type"),
    ("kalvexon.read_image('a.tif').tensor", "attr-defined"),
    ("kalvexon.NotAnImageError(3)", "arg-type"),
    ("kalvexon.stage_panel([t])", "list-item"),
    ("kalvexon.display_available(1)", "call-arg"),
    ("kalvexon.from_array([1.0])", "arg-type"),
    ("kalvexon.view(memoryview(b'ab'))", "arg-type"),
    ("kalvexon.view(t).__dlpack__(copy=1)", "arg-type"),
    ("kalvexon.__version__ + 1", "operator"),
    ("kalvexon.no_such_name", "attr-defined"),
]

HEAD = ["import io", "import _kalvexon", "import numpy", "import kalvexon", "", 't = _kalvexon.imread("photo.png")']
FIRST_REVEAL = len(HEAD) + 1
FIRST_WRONG = FIRST_REVEAL + len(REVEALED)
# Then every public name of the package, each revealed on a line of its own.
FIRST_PUBLIC = FIRST_WRONG + len(WRONG)

MESSAGE = re.compile(r"^user\.py:(\d+): (note|error): (.*?)(?:  \[([a-z-]+)\])?$")


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """mypy's notes and errors on the user file, by line number."""
    work = tmp_path_factory.mktemp("typing")
    lines = HEAD + [f"reveal_type({expr})" for expr, _ in REVEALED] + [expr for expr, _ in WRONG]
    lines += [f"reveal_type(kalvexon.{name})" for name in kalvexon.__all__]
    (work / "user.py").write_text("\n".join(lines) + "\n")
    # An empty --config-file reads no configuration, the project's or the user's.
    options = ["--strict", "--config-file", "", "--no-error-summary", "--no-pretty", "--no-color-output"]
    done = subprocess.run(
        [sys.executable, "-m", "mypy", *options, "--cache-dir", str(work / "cache"), "user.py"],
        cwd=work,
        capture_output=True,
        text=True,
        timeout=300,
    )
    # 1 is mypy's status for errors found; anything else is a crash or bad usage.
    assert done.returncode == 1, done.stdout + done.stderr
    report = defaultdict(list)
    for line in done.stdout.splitlines():
        match = MESSAGE.match(line)
        assert match, f"unexpected mypy output: {line!r}"
        number, kind, text, code = match.groups()
        # Older mypy spells out the builtins module in revealed types.
        report[int(number)].append((kind, text.replace("builtins.", ""), code))
    return dict(report)


@pytest.mark.parametrize(
    "index, expr, revealed", [(i, e, r) for i, (e, r) in enumerate(REVEALED)], ids=[e for e, _ in REVEALED]
)
def test_revealed_type(mypy_report, index, expr, revealed):
    assert mypy_report.get(FIRST_REVEAL + index) == [("note", f'Revealed type is "{revealed}"', None)]


@pytest.mark.parametrize("index, expr, code", [(i, e, c) for i, (e, c) in enumerate(WRONG)], ids=[e for e, _ in WRONG])
def test_wrong_call_is_reported(mypy_report, index, expr, code):
    found = mypy_report.get(FIRST_WRONG + index, [])
    assert [c for kind, _, c in found if kind == "error"] == [code], found


def test_the_imports_resolve(mypy_report):
    """Nothing is reported on the import lines: both modules are found, typed."""
    assert [mypy_report.get(n) for n in range(1, FIRST_REVEAL)] == [None] * len(HEAD)


def test_every_public_name_is_typed(mypy_report):
    """A name the package exports at run time that type checkers do not see
    is reported missing and revealed as Any."""
    for index, name in enumerate(kalvexon.__all__):
        found = mypy_report.get(FIRST_PUBLIC + index)
        assert found and found != [("note", 'Revealed type is "Any"', None)], (name, found)
        assert [kind for kind, _, _ in found] == ["note"], (name, found)


def test_the_names_type_checkers_see_are_those_of_the_package():
    """Each name the package imports for type checkers alone is a public
    name, and at run time the very object of the module it is imported from."""
    tree = ast.parse(Path(kalvexon.__file__).read_text())
    shown = [
        (alias.name, node.module)
        for node in ast.walk(tree)
        if isinstance(node, ast.ImportFrom)
        for alias in node.names
        if alias.asname == alias.name and alias.name != "__version__"
    ]
    assert shown
    for name, module in shown:
        assert name in kalvexon.__all__
        assert getattr(kalvexon, name) is getattr(importlib.import_module(module), name), name
    assert all(hasattr(kalvexon, name) for name in kalvexon.__all__)
