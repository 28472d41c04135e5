"""An argument of the wrong type to a function of the package: one line that
names the function and the argument, what it got and what it takes, never
pybind11's signatures or a dump of the values."""

from __future__ import annotations

import numpy as np
import pytest

import kalvexon

IMAGE = np.zeros((16, 16), np.float32)
CUBE = np.zeros((4, 16, 16), np.uint8)
TENSOR = kalvexon.from_array(IMAGE)
SOURCE = "a str, bytes or os.PathLike path, a bytes-like object or a binary file object"

# (function, positional arguments, keyword arguments, the message's start).
CASES = [
    ("edges", (IMAGE,), {"low": "a", "high": 3}, "edges: low must be a number, not str"),
    ("edges", (IMAGE, 1, [3]), {}, "edges: high must be a number, not list"),
    ("edges", (IMAGE,), {"times": 1.5}, "edges: times must be an int, not float"),
    ("edges", (IMAGE,), {"sigma": "2"}, "edges: sigma must be a number, not str"),
    ("edges", (IMAGE,), {"thin": "yes"}, "edges: thin must be a bool, not str"),
    ("edges", (IMAGE,), {"pad": []}, "edges: pad must be a bool, not list"),
    ("edges", (IMAGE,), {"units": None}, "edges: units must be 'relative' or 'absolute', not None"),
    ("edges", (IMAGE,), {"threads": "2"}, "edges: threads must be an int or None, got str"),
    ("edges", ("photo.png",), {}, "edges: expected a Tensor or a 2-D buffer of"),
    (
        "edges",
        (CUBE,),
        {},
        "edges: a colour image is rows x columns x 3 or 4 channels (channels last), got 4 x 16 x 16",
    ),
    ("edges", (None,), {}, "edges: expected a Tensor or a 2-D buffer of"),
    ("contours", (IMAGE, "1", 3), {}, "contours: low must be a number, not str"),
    ("contours", (IMAGE,), {"refine": [1]}, "contours: refine must be a bool, not list"),
    ("contours", (CUBE,), {}, "contours: a colour image is rows x columns x 3 or 4 channels (channels last)"),
    ("thresholds", (IMAGE,), {"quantile": "0.9"}, "thresholds: quantile must be a number, not str"),
    ("thresholds", (IMAGE, [1]), {}, "thresholds: times must be an int, not list"),
    ("thresholds", (IMAGE,), {"noise_factor": None, "ratio": "x"}, "thresholds: ratio must be a number, not str"),
    ("thresholds", (CUBE,), {}, "thresholds: a colour image is rows x columns x 3 or 4 channels (channels last)"),
    ("noise", ([[1.0]],), {}, "noise: expected a Tensor or a 2-D buffer of"),
    ("noise", (IMAGE,), {"threads": 1.0}, "noise: threads must be an int or None, got float"),
    (
        "read_image",
        (3,),
        {},
        f"read_image: source must be {SOURCE}, not int",
    ),
    (
        "read_image",
        (None,),
        {},
        f"read_image: source must be {SOURCE}, not None",
    ),
    ("imread", ([b"a.png"],), {}, "imread: path must be a str, bytes or os.PathLike, not list"),
    ("imwrite", (IMAGE, None), {}, "imwrite: target must be a str, bytes, os.PathLike or binary file object, not None"),
    ("imwrite", ("edges", "a.png"), {}, "imwrite: expected a Tensor or a 2-D buffer of"),
    ("imwrite", (CUBE, "a.png"), {}, "imwrite: a colour image is rows x columns x 3 or 4 channels (channels last)"),
    ("edge_stages", ("photo.png", 20, 60), {}, "edge_stages: expected a Tensor or a 2-D buffer of"),
    ("edge_stages", (TENSOR, None, None), {}, "edge_stages: low must be a number, not None"),
    ("edge_stages", (TENSOR, 20, 60, "2"), {}, "edge_stages: times must be an int, not str"),
    ("stage_panel", (None,), {}, "stage_panel: stages must be a list of (str, image) pairs, not None"),
    ("stage_panel", ([("a", "photo.png")],), {}, "stage_panel: expected (str, image) pairs, got (str, str)"),
    ("stage_panel", ([("a", CUBE)],), {}, "stage_panel: expected a 2-D image, got 3 axes"),
    ("view", (IMAGE,), {}, "view: tensor must be a Tensor, not ndarray"),
    ("view", (None,), {}, "view: tensor must be a Tensor, not None"),
    ("from_array", ("abc",), {}, "from_array: expected an object with the buffer protocol"),
    ("write_contours", ([], None, 4, 4), {}, "write_contours: path must be a str or os.PathLike, not None"),
    ("write_contours", ([], "c.svg", None, 4), {}, "write_contours: width must be an int, not None"),
    ("write_contours", (None, "c.svg", 4, 4), {}, "write_contours: contours must be a sequence of Contour, not None"),
]


@pytest.mark.parametrize(
    "name, args, kwargs, start", CASES, ids=[f"{name}-{start.split(':')[1].split()[0]}" for name, _, _, start in CASES]
)
def test_a_wrong_argument_is_named_in_one_line(name, args, kwargs, start, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # nothing is written anywhere else
    with pytest.raises((TypeError, ValueError)) as caught:
        getattr(kalvexon, name)(*args, **kwargs)
    message = str(caught.value)
    assert message.startswith(start)
    assert "\n" not in message
    for dump in ("->", "Invoked with", "incompatible function arguments", "array(", "Tensor object at"):
        assert dump not in message
    assert caught.value.__suppress_context__ or caught.value.__context__ is None, "no dump chained behind it"
    assert list(tmp_path.iterdir()) == []


def test_every_public_function_is_covered():
    """A new public function joins the table above."""
    functions = {
        name
        for name in kalvexon.__all__
        if callable(getattr(kalvexon, name))
        and not isinstance(getattr(kalvexon, name), type)
        and getattr(kalvexon, name).__module__.startswith("kalvexon")
    }
    assert functions - {"display_available"} == {name for name, *_ in CASES}


def test_a_right_call_and_python_s_own_errors_are_left_alone():
    assert kalvexon.edges(IMAGE, 1, 3).shape == IMAGE.shape
    with pytest.raises(TypeError, match=r"^edges\(\) got an unexpected keyword argument 'lo'"):
        kalvexon.edges(IMAGE, lo=3)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'image'"):
        kalvexon.edges()


def test_every_annotation_is_checked_here_or_below():
    """Each parameter of a public function is either checked by its
    annotation here or left to the native module by name: an annotation
    spelled anew ("float|None") would otherwise drop out of the one-line
    TypeError without a word."""
    import inspect

    from kalvexon import _arguments

    wrapped = [name for name in kalvexon.__all__ if hasattr(getattr(kalvexon, name), "__wrapped__")]
    assert wrapped, "no function of the package has its TypeErrors rewritten"
    unknown = [
        (name, p.name, p.annotation)
        for name in wrapped
        for p in inspect.signature(getattr(kalvexon, name)).parameters.values()
        if p.annotation not in _arguments._KINDS and p.annotation not in _arguments._WORDED_BELOW
    ]
    assert unknown == []
