"""A refusal of a function of the package names the routine that refused and
why as two fields, ``routine`` and ``reason``, of a kalvexon.RoutineError
that is still the builtin kind it always was: ``str()`` is unchanged, and
``except ValueError`` (TypeError, RuntimeError, OSError and its errno's
subclass) catches what it caught."""

from __future__ import annotations

import errno
import pickle

import numpy as np
import pytest

import kalvexon

IMAGE = np.zeros((16, 16), np.float32)
TENSOR = kalvexon.from_array(IMAGE)

# (function, positional arguments, keyword arguments, builtin kind, reason).
CASES = [
    ("edges", (IMAGE, 1), {}, ValueError, "give both low and high, or neither for automatic thresholds"),
    ("edges", (IMAGE, 5, 1), {}, ValueError, "low must be <= high"),
    ("edges", (IMAGE,), {"times": 0}, ValueError, "times must be >= 1"),
    ("edges", (np.zeros((4, 4), np.uint8),), {}, ValueError, None),  # too small for the blur
    ("edges", (IMAGE,), {"mask": np.zeros((3, 3), bool)}, ValueError, "the mask is 3 x 3 but the image is 16 x 16"),
    ("edges", (IMAGE,), {"mask": np.zeros((16,), bool)}, ValueError, "mask must be 2-D, got 1 axis"),
    ("edges", (IMAGE,), {"colour": "blue"}, ValueError, "colour must be 'grey', 'strongest' or 'tensor', got 'blue'"),
    ("edges", ("photo.png",), {}, TypeError, None),
    ("edges", (IMAGE,), {"threads": "2"}, TypeError, "threads must be an int or None, got str"),
    ("edges", (IMAGE,), {"low": "a", "high": 3}, TypeError, "low must be a number, not str"),
    ("contours", (IMAGE,), {"sigma": 100.0}, ValueError, None),
    ("contours", (IMAGE,), {"times": 1, "sigma": 1.0}, ValueError, "give times or sigma, not both"),
    ("thresholds", (IMAGE,), {"quantile": 2.0}, ValueError, "quantile must be from 0 to 1, got 2"),
    ("thresholds", (IMAGE,), {"units": "metres"}, ValueError, "units must be 'relative' or 'absolute', got 'metres'"),
    ("noise", (IMAGE,), {"threads": 0}, ValueError, "threads must be >= 1 or None, got 0"),
    ("noise", (np.zeros((0, 5), np.uint8),), {}, ValueError, "the image is empty (0 rows, 5 columns)"),
    ("read_image", ("",), {}, ValueError, "path is empty"),
    ("read_image", ("a\0b.png",), {}, ValueError, "path contains a NUL byte"),
    ("imread", ("",), {}, ValueError, "path is empty"),
    ("imread", (b"a\0b.png",), {}, ValueError, "path contains a NUL byte"),
    ("contours", (IMAGE,), {"mask": np.zeros((3, 3), bool)}, ValueError, "the mask is 3 x 3 but the image is 16 x 16"),
    (
        "thresholds",
        (IMAGE,),
        {"mask": np.zeros((3, 3), bool)},
        ValueError,
        "the mask is 3 x 3 but the image is 16 x 16",
    ),
    ("imwrite", (IMAGE, "edges.qqq"), {}, ValueError, "no image format for the file name 'edges.qqq'"),
    ("imwrite", (np.zeros((0, 4), np.uint8), "empty.png"), {}, RuntimeError, "the image has no pixels"),
    (
        "imwrite",
        (np.zeros((2, 2, 2), np.uint8), "a.png"),
        {},
        ValueError,
        "a colour image is rows x columns x 3 or 4 channels (channels last), got 2 x 2 x 2",
    ),
    ("imwrite", (IMAGE, "gone/e.png"), {}, FileNotFoundError, "cannot write 'gone/e.png': No such file or directory"),
    ("stage_panel", ([("a", [[1.0]])],), {}, TypeError, "expected (str, image) pairs, got (str, list)"),
    ("edge_stages", (TENSOR, None, None), {}, TypeError, "low must be a number, not None"),
    ("view", (IMAGE,), {}, TypeError, "tensor must be a Tensor, not ndarray"),
    ("from_array", ("abc",), {}, TypeError, None),
    ("write_contours", ([], "c.svg", None, 4), {}, TypeError, "width must be an int, not None"),
]


def refusal(name, args, kwargs):
    with pytest.raises(kalvexon.RoutineError) as caught:
        getattr(kalvexon, name)(*args, **kwargs)
    return caught.value


@pytest.mark.parametrize(
    "name, args, kwargs, kind, reason", CASES, ids=[f"{case[0]}-{k}" for k, case in enumerate(CASES)]
)
def test_a_refusal_names_its_routine_and_its_reason(name, args, kwargs, kind, reason, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # nothing is written anywhere else
    err = refusal(name, args, kwargs)
    assert isinstance(err, kind)
    assert err.routine == name
    if reason is not None:
        assert err.reason == reason
    assert err.reason and "\n" not in err.reason
    if isinstance(err, OSError):
        # Python's own form of an OSError, its strerror the routine's words.
        assert err.strerror == f"{name}: {err.reason}"
        assert str(err) == f"[Errno {err.errno}] {err.strerror}: {err.filename!r}"
    else:
        assert str(err) == f"{name}: {err.reason}"
        assert err.args == (str(err),)


@pytest.mark.parametrize("kind", [ValueError, TypeError, RuntimeError, OSError])
def test_the_builtin_handlers_catch_what_they_caught(kind, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    cases = [case for case in CASES if issubclass(case[3], kind)]
    assert cases
    for name, args, kwargs, _, _ in cases:
        try:
            getattr(kalvexon, name)(*args, **kwargs)
        except kind as err:
            assert isinstance(err, kalvexon.RoutineError)
        else:
            pytest.fail(f"{name} raised nothing")


@pytest.mark.parametrize(
    "code, kind",
    [
        (errno.EACCES, PermissionError),
        (errno.ENOENT, FileNotFoundError),
        (errno.EISDIR, IsADirectoryError),
        (errno.ENOSPC, OSError),
    ],
)
def test_a_refused_write_is_of_its_errno_s_subclass_and_survives_pickling(code, kind):
    from kalvexon._errors import routine_os_error

    err = routine_os_error("imwrite", "cannot write 'a.png': why", code, "a.png")
    assert isinstance(err, kind) and isinstance(err, kalvexon.RoutineError)
    assert (err.errno, err.filename, err.strerror) == (code, "a.png", "imwrite: cannot write 'a.png': why")
    again = pickle.loads(pickle.dumps(err))
    assert type(again) is type(err)
    assert (again.routine, again.reason, again.errno, again.filename) == (err.routine, err.reason, code, "a.png")
    assert str(again) == str(err)


def test_a_refusal_survives_pickling_whole(tmp_path, monkeypatch):
    """As a worker process hands it back."""
    err = refusal("edges", (IMAGE, 1), {})
    again = pickle.loads(pickle.dumps(err))
    assert type(again) is type(err)
    assert (again.routine, again.reason, str(again)) == (err.routine, err.reason, str(err))


def test_a_directory_in_the_way_is_a_refused_write(tmp_path):
    (tmp_path / "d.png").mkdir()
    err = refusal("imwrite", (IMAGE, str(tmp_path / "d.png")), {})
    assert isinstance(err, IsADirectoryError) and err.errno == errno.EISDIR
    assert err.routine == "imwrite" and err.reason.startswith(f"cannot write '{tmp_path / 'd.png'}': ")
