"""One line for an argument of the wrong type.

The native functions take their arguments through pybind11, whose TypeError
lists every overload's signature and dumps the values it was given (a whole
array, for an image). The package's functions are wrapped in
``one_line_type_errors``: when one raises a TypeError that is not already in
its own words ("NAME: ..."), its arguments are held to the kinds their annotations name, and the first
that is not of its kind is named in one line, "edges: low must be a number,
not str". Nothing is checked on a call that succeeds, and pybind11 stays the
judge of what converts: the kinds below only find the argument to blame.
"""

from __future__ import annotations

import functools
import operator
import os
import sys
from collections.abc import Callable
from typing import SupportsIndex


def _number(value: object) -> bool:
    # pybind11 takes what float() takes from a number: __float__ or __index__.
    kind = type(value)
    return hasattr(kind, "__float__") or hasattr(kind, "__index__")


def _int(value: object) -> bool:
    # The native functions' ints are 64 bits (a C long long).
    if not isinstance(value, SupportsIndex):
        return False
    try:
        return -(2**63) <= operator.index(value) < 2**63
    except Exception:  # an __index__ that fails is no int either
        return False


def _bool(value: object) -> bool:
    # pybind11 takes None (as False) and anything with a truth of its own.
    return value is None or hasattr(type(value), "__bool__")


def _text(value: object) -> bool:
    return isinstance(value, (str, bytes))


def _path(value: object) -> bool:
    return isinstance(value, (str, bytes, bytearray, os.PathLike))


def _source(value: object) -> bool:
    return _path(value) or hasattr(type(value), "__buffer__") or hasattr(value, "read")


def _target(value: object) -> bool:
    return _path(value) or hasattr(value, "write")


def _tensor(value: object) -> bool:
    # No Tensor exists before _kalvexon is loaded; this never loads it.
    core = sys.modules.get("_kalvexon")
    return core is not None and isinstance(value, core.Tensor)


def _iterable(value: object) -> bool:
    return hasattr(type(value), "__iter__") and not isinstance(value, (str, bytes))


def _optional(test: Callable[[object], bool]) -> Callable[[object], bool]:
    return lambda value: value is None or test(value)


# The annotations of the package's functions, as written, and what each takes.
# An annotation of _WORDED_BELOW is never blamed: the native module checks it
# and words its own refusal. Every annotation is in one of the two (a test
# holds them to it), so that one spelled anew cannot fall out of the check.
_KINDS: dict[str, tuple[str, Callable[[object], bool]]] = {
    "float": ("a number", _number),
    "float | None": ("a number", _optional(_number)),
    "int": ("an int", _int),
    "int | None": ("an int", _optional(_int)),
    "bool": ("a bool", _bool),
    "Units": ("'relative' or 'absolute'", _text),
    "BorderMode": ("'reflect', 'nearest', 'constant' or 'none'", _text),
    "str | None": ("a str", _optional(_text)),
    "PathArg": ("a str, bytes or os.PathLike", _path),
    "str | os.PathLike[str]": ("a str or os.PathLike", _path),
    "Tensor": ("a Tensor", _tensor),
    "Sequence[tuple[str, ImageArg]]": ("a list of (str, image) pairs", _iterable),
    "ImageSource": ("a str, bytes or os.PathLike path, a bytes-like object or a binary file object", _source),
    "ImageTarget": ("a str, bytes, os.PathLike or binary file object", _target),
    "Sequence[Contour]": ("a sequence of Contour", _iterable),
}
_WORDED_BELOW = frozenset({"ImageArg", "Buffer | None", "ColourMode | None", "tuple[float, float] | None"})


def _got(value: object) -> str:
    """What an argument is, in a word: its type, or an int too large."""
    if value is None:
        return "None"
    if isinstance(value, int) and not -(2**63) <= value < 2**63:
        return f"{value} (more than 64 bits)"
    return type(value).__name__


def _blame(func: Callable[..., object], err: TypeError, args: tuple[object, ...], kwargs: dict[str, object]) -> None:
    """Raises the one-line TypeError for `err`, if it is not in the words of
    `func` already and an argument is not of its kind."""
    from kalvexon._errors import RoutineError, RoutineTypeError

    routine = func.__name__
    if isinstance(err, RoutineError) and err.routine == routine:
        return
    import inspect

    signature = inspect.signature(func)
    try:
        bound = signature.bind(*args, **kwargs)
    except TypeError:
        return  # the call itself was wrong: Python's message names it
    for name, value in bound.arguments.items():
        annotation = signature.parameters[name].annotation
        kind = _KINDS.get(annotation) if isinstance(annotation, str) else None
        if kind is not None and not kind[1](value):
            raise RoutineTypeError(routine, f"{name} must be {kind[0]}, not {_got(value)}") from None
    if "incompatible function arguments" in str(err) or str(err).startswith("road options: "):
        # pybind11's dump, or the road's reader of options, for an argument
        # the kinds above let pass.
        raise RoutineTypeError(routine, "an argument is of a type it does not take") from None


def one_line_type_errors[**P, R](func: Callable[P, R]) -> Callable[P, R]:
    """`func`, whose TypeErrors for an argument of the wrong type are one
    line that names it (see the module's doc)."""

    @functools.wraps(func)
    def call(*args: P.args, **kwargs: P.kwargs) -> R:
        try:
            return func(*args, **kwargs)
        except TypeError as err:
            _blame(func, err, args, kwargs)
            raise

    return call
