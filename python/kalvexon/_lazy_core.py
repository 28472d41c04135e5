"""The tensor module, _kalvexon, loaded on the first use of one of its names."""

from __future__ import annotations

import sys
import warnings
from types import ModuleType


def core() -> ModuleType:
    """_kalvexon, imported on first use.

    _kalvexon does not declare that it runs without the interpreter lock, so a
    free-threaded interpreter turns the lock on when it is loaded, and warns
    about it. The package itself (its native module included) runs without
    the lock, so it loads _kalvexon only when one of its names is used. The
    lock is then on by design; the warning would only repeat that on every run
    of the command line.
    """
    loaded = sys.modules.get("_kalvexon")
    if loaded is not None:
        return loaded
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="The global interpreter lock", category=RuntimeWarning)
        import _kalvexon
    return _kalvexon
