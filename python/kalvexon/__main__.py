"""``python -m kalvexon``: the command line, whose parts are in :mod:`kalvexon._cli`."""

from __future__ import annotations

import sys

from kalvexon._cli import main

__all__ = ["main"]

if __name__ == "__main__":
    sys.exit(main())
