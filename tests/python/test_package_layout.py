"""How the package is put together: the names ``dir(kalvexon)`` shows, each
module importable on its own, and no import cycle among the modules of the
package or of the benchmarks."""

from __future__ import annotations

import ast
import json
import subprocess
import sys
from pathlib import Path

import pytest
from helpers import ROOT

import kalvexon

PACKAGE = Path(kalvexon.__file__).parent
SOURCE = ROOT / "python" / "kalvexon"
BENCH = ROOT / "bench"


def run_child(code: str, cwd: Path | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd=cwd)


# ------------------------------------------------------------------ dir(kalvexon)


def test_dir_lists_the_public_names_and_the_dunder_names_only():
    """In a fresh interpreter: dir() before any name is used and after every
    one has been, and every public name resolves; dir() alone loads neither
    native module."""
    code = (
        "import json, sys\n"
        "import kalvexon\n"
        "before = dir(kalvexon)\n"
        "loaded = sorted(m for m in ('_kalvexon', 'kalvexon._native', 'numpy') if m in sys.modules)\n"
        "missing = [name for name in kalvexon.__all__ if getattr(kalvexon, name, None) is None]\n"
        "print(json.dumps([before, dir(kalvexon), kalvexon.__all__, loaded, missing]))\n"
    )
    done = run_child(code)
    assert done.returncode == 0, done.stderr
    before, after, public, loaded, missing = json.loads(done.stdout)
    assert loaded == []
    assert missing == []
    assert public == sorted(set(public)) and len(public) > 20
    for shown in (before, after):
        assert shown == sorted(shown)
        others = [name for name in shown if not (name.startswith("__") and name.endswith("__"))]
        assert others == public
        assert {"__all__", "__doc__", "__name__", "__version__"} <= set(shown)


def test_help_documents_every_public_function():
    """help(kalvexon) shows each function of the package with its docstring,
    wherever the function is defined."""
    import pydoc

    text = pydoc.render_doc(kalvexon, renderer=pydoc.plaintext)
    for name in ("edges", "contours", "thresholds", "noise", "read_image", "imread", "imwrite", "view"):
        summary = getattr(kalvexon, name).__doc__.strip().splitlines()[0]
        assert summary in text, name


# ------------------------------------------------------------- modules on their own


def package_modules() -> list[str]:
    """Every module of the installed package, native ones included."""
    names = []
    for path in sorted(PACKAGE.rglob("*")):
        if "__pycache__" in path.parts or path.suffix not in (".py", ".so"):
            continue
        if path.name.startswith("lib"):  # the shared libraries the modules load
            continue
        parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
        parts[-1] = parts[-1].split(".")[0]  # _native.cpython-314t-x86_64-linux-gnu
        if parts[-1] == "__init__":
            parts.pop()
        names.append(".".join(parts))
    return sorted(set(names))


MODULES = package_modules()


def test_the_table_of_modules_holds_the_package():
    assert {"kalvexon", "kalvexon.__main__", "kalvexon._cli", "kalvexon._cli.parser", "kalvexon.batch"} <= set(MODULES)
    assert {"kalvexon._native", "kalvexon._windows", "kalvexon._replace"} <= set(MODULES)


@pytest.mark.parametrize("module", MODULES)
def test_each_module_imports_alone_in_a_fresh_interpreter(module):
    done = run_child(f"import importlib\nimportlib.import_module({module!r})")
    assert done.returncode == 0, done.stderr


# ------------------------------------------------------------------- import cycles


def imports_of(path: Path, own: dict[str, Path], package: str | None) -> set[str]:
    """The modules of `own` that the file `path` imports anywhere in it (at
    the top, in a function, or for type checkers alone). With `package`, the
    names are dotted names under it; else bare names, as bench/ imports its
    modules."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            named = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                here = module_name(path, own).split(".")
                keep = len(here) - node.level + (1 if path.name == "__init__.py" else 0)
                base = ".".join(here[:keep] + ([base] if base else []))
            # "from kalvexon import batch" imports the module kalvexon.batch.
            named = [f"{base}.{alias.name}" if f"{base}.{alias.name}" in own else base for alias in node.names]
        else:
            continue
        found.update(name for name in named if name in own)
    return found


def module_name(path: Path, own: dict[str, Path]) -> str:
    return next(name for name, where in own.items() if where == path)


def modules_under(root: Path, package: str | None) -> dict[str, Path]:
    """The module name of every Python file under `root`, and of every stub
    without one (a native module's)."""
    own = {}
    for path in sorted([*root.rglob("*.py"), *root.rglob("*.pyi")]):
        if path.suffix == ".pyi" and path.with_suffix(".py").exists():
            continue
        parts = list(path.relative_to(root).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        own[".".join([package, *parts] if package else parts)] = path
    return own


def import_cycle(own: dict[str, Path], package: str | None) -> list[str] | None:
    """One cycle of the import graph of the modules `own`, as the modules
    along it (the first again at the end), or None."""
    graph = {name: sorted(imports_of(path, own, package) - {name}) for name, path in own.items()}
    state: dict[str, str] = {}
    trail: list[str] = []

    def visit(name: str) -> list[str] | None:
        state[name] = "open"
        trail.append(name)
        for other in graph[name]:
            if state.get(other) == "open":
                return trail[trail.index(other) :] + [other]
            if other not in state:
                cycle = visit(other)
                if cycle:
                    return cycle
        state[name] = "done"
        trail.pop()
        return None

    for name in graph:
        if name not in state:
            cycle = visit(name)
            if cycle:
                return cycle
    return None


@pytest.mark.parametrize(
    "root, package",
    [(SOURCE, "kalvexon"), (BENCH, None)],
    ids=["python/kalvexon", "bench"],
)
def test_no_import_cycle(root, package):
    own = modules_under(root, package)
    assert len(own) > 5
    assert import_cycle(own, package) is None


@pytest.mark.parametrize(
    "files, cycle",
    [
        # An import inside a function closes a cycle as much as one at the top.
        (
            {"a.py": "import b\n", "b.py": "def f():\n    from c import x\n", "c.py": "import a\nx = 1\n"},
            ["a", "b", "c", "a"],
        ),
        ({"a.py": "import b\n", "b.py": "import c\n", "c.py": "x = 1\n"}, None),
        ({"a.py": "from b import y\n", "b.py": "if False:\n    import a\ny = 2\n"}, ["a", "b", "a"]),
    ],
    ids=["through-a-function", "a-chain", "for-type-checkers"],
)
def test_the_cycle_finder_finds_cycles_of_bare_modules(files, cycle, tmp_path):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    assert import_cycle(modules_under(tmp_path, None), None) == cycle


def test_the_cycle_finder_finds_a_cycle_through_a_package(tmp_path):
    """`from pkg import mod` and a relative import are edges to the module."""
    (tmp_path / "__init__.py").write_text("")
    (tmp_path / "one.py").write_text("from pkg import two\n")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "__init__.py").write_text("from . import three\n")
    (tmp_path / "sub" / "three.py").write_text("def f():\n    from ..one import g\n")
    (tmp_path / "two.py").write_text("import pkg.sub\n")
    assert import_cycle(modules_under(tmp_path, "pkg"), "pkg") == [
        "pkg.one",
        "pkg.two",
        "pkg.sub",
        "pkg.sub.three",
        "pkg.one",
    ]
