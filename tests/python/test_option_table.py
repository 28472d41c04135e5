"""The road's options, each described once (kalvexon._options), reach every
place that takes them: the functions' signatures and docstrings, the native
road's reader, the command line's flags and modes, and the manifest."""

from __future__ import annotations

import inspect

import numpy as np
import pytest

import kalvexon
from kalvexon import _native, _options, batch
from kalvexon._cli import parser as cli_parser
from kalvexon._out_dir import made_with

ROUTINES = [
    (kalvexon.edges, _options.EdgeOptions),
    (kalvexon.contours, _options.ContourOptions),
    (kalvexon.thresholds, _options.ThresholdOptions),
    (kalvexon.noise, _options.NoiseOptions),
]

IMAGE = (np.arange(40 * 40) * 7919 % 251).astype(np.uint8).reshape(40, 40)


def _documented(doc: str) -> set[str]:
    """The names of the Parameters section of a numpydoc docstring; each
    entry's lines below its name are indented by four more spaces."""
    section = doc.split("Parameters\n----------\n")[1].split("\n\n")[0]
    names: set[str] = set()
    lines = section.splitlines()
    base = len(lines[0]) - len(lines[0].lstrip())
    for line in lines:
        depth = len(line) - len(line.lstrip())
        if depth == base:
            names.update(n.strip() for n in line.split(" : ")[0].split(","))
        else:
            assert depth == base + 4, line
    return names


@pytest.mark.parametrize("func, options", ROUTINES, ids=lambda x: getattr(x, "__name__", ""))
def test_each_function_shows_and_documents_its_options(func, options):
    """Every option is a keyword parameter of the function's signature, with
    the table's default and spelling, and the docstring's parameters are
    the signature's, each entry in its place."""
    params = inspect.signature(func).parameters
    table = _options.described(options)
    assert table
    for d in table:
        p = params[d.name]
        assert p.kind is inspect.Parameter.KEYWORD_ONLY
        assert (p.default, p.annotation) == (d.option.default, d.annotation), d.name
    assert _documented(func.__doc__) == set(params)
    assert "{road options}" not in func.__doc__
    assert "VAR_KEYWORD" not in {p.kind.name for p in params.values()}


@pytest.mark.parametrize("func, options", ROUTINES, ids=lambda x: getattr(x, "__name__", ""))
def test_the_native_road_reads_every_option(func, options):
    """Each option, given at its default, is taken by the native road, and
    a name it does not have is refused: a new option the reader lacks fails
    here rather than in a user's call."""
    road = {d.name: d.option.default for d in _options.described(options)}
    road["colour"] = ""
    native = getattr(_native, func.__name__)
    native(IMAGE, road)
    with pytest.raises(ValueError, match=r"^road options: no option 'no_such_option'$"):
        native(IMAGE, dict(road, no_such_option=1))


def test_unknown_and_misspelt_options_are_pythons_own_type_error():
    with pytest.raises(
        TypeError, match=r"^edges\(\) got an unexpected keyword argument 'tin'\. Did you mean 'thin'\?$"
    ):
        kalvexon.edges(IMAGE, tin=False)
    with pytest.raises(TypeError, match=r"^contours\(\) got an unexpected keyword argument 'pad'"):
        kalvexon.contours(IMAGE, pad=False)


def test_the_command_line_has_a_flag_for_each_option_that_names_one():
    """Each flag takes the option's default and choices, and one that goes
    with some ways of running only is in the table of modes."""
    edges = next(a for a in cli_parser.build_parser()._subparsers._group_actions[0].choices.values()
                 if a.prog.endswith("edges"))  # fmt: skip
    actions = {a.dest: a for a in edges._actions}
    for d in _options.flags():
        action = actions[d.name]
        assert action.default == d.option.default, d.name
        assert action.choices == _options.choices(d.kind) or d.annotation == "bool", d.name
        modes = d.option.flag.modes
        rows = [row for row in cli_parser.MODE_OPTIONS if row[1] == d.name]
        assert rows == ([] if modes is None else [(f"--{d.name}", d.name, modes)]), d.name
    parsed = cli_parser.build_parser().parse_args(["edges", "a.png", "--no-thin", "--units", "absolute"])
    road = cli_parser.road_of(parsed)
    assert (road["thin"], road["units"], road["pad"], road["colour"]) == (False, "absolute", True, None)


def test_the_manifest_records_each_recorded_option_under_its_name():
    settings = batch.Settings(None, None, 2, sigma=None, thin=False, pad=False, units="absolute")
    made = made_with(settings)
    for d in _options.recorded():
        assert made[d.name] == getattr(settings, d.name), d.name
    assert made["blur"] == 2
