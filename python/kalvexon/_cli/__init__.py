"""Command line: ``python -m kalvexon edges IMAGE [-o OUT] ...`` for one image,
``python -m kalvexon edges INPUT... --out-dir DIR [-j N] [--scheduler ADDRESS]``
for many (the work itself is in :mod:`kalvexon.batch`), and
``python -m kalvexon tune IMAGE [-o OUT]`` to choose the settings in a window.

Mistakes of the user (a missing or unreadable image, bad thresholds, an
output that cannot be written) end with one line on standard error and a
non-zero exit status, never with a traceback: 1 when something failed, 2 for
a request that contradicts itself, a cluster that cannot do the run or an
OUT that tune could not write (refused before any work), 130 when
interrupted. A closed standard output is not an error.

The modules of this package: ``parser`` (the options, and which goes with
which way of running), ``edges`` (the checks of every edges run, and which
way it goes), ``single`` (one image read whole), ``stream`` (one image in
chunks), ``folders`` (many images under --out-dir), ``tune`` (the tuner's
window), ``terminal`` (the progress bar, and standard error around it),
``output`` (lines and files besides the work) and ``errors``.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Sequence

from kalvexon._cli.errors import EXIT_INTERRUPTED, PROG, UsageError, UserError
from kalvexon._cli.output import flush_stdout
from kalvexon._cli.parser import build_parser, parse


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of ``python -m kalvexon`` and the ``kalvexon`` script.

    Parameters
    ----------
    argv : sequence of str, optional
        Arguments without the program name; ``sys.argv[1:]`` when omitted.

    Returns
    -------
    int
        The exit status: 0 on success, 1 on a failure, 2 for bad arguments
        or a cluster that cannot do the run, 130 when interrupted.
    """
    single_threaded_blas()
    args = parse(build_parser(), argv)
    try:
        if args.command == "tune":
            from kalvexon._cli.tune import run_tune

            return run_tune(args)
        from kalvexon._cli.edges import run_edges

        return run_edges(args)
    except UsageError as err:
        flush_stdout()
        args.parser.error(str(err))  # exits with status 2
        raise
    except UserError as err:
        flush_stdout()
        print(f"{PROG} {args.command}: error: {err}", file=sys.stderr)
        return err.status
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED


def single_threaded_blas() -> None:
    """Keeps NumPy's BLAS (OpenBLAS) to one thread, unless the user said
    otherwise: the command line multiplies no matrices, and OpenBLAS starts
    a thread per core when NumPy loads, which costs a many-core machine more
    system time than the whole run. Only the command line does this; a
    program that imports kalvexon keeps its own BLAS. Too late once NumPy
    is loaded (the BLAS reads the variables as it starts), so left alone
    then."""
    if "numpy" in sys.modules:
        return
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
        os.environ.setdefault(name, "1")
