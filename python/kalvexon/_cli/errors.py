"""The program's name, its exit statuses and the failures it reports in one line."""

from __future__ import annotations

PROG = "kalvexon"

# Exit statuses: argparse uses 2 for bad arguments.
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


class UserError(Exception):
    """A failure to report in one line, without a traceback."""

    status = EXIT_FAILED


class SetupError(UserError):
    """A run that cannot start as asked (a cluster that cannot be reached or
    cannot see the files, an OUT that tune could not write): one line, exit
    status 2, before any work."""

    status = EXIT_USAGE


class UsageError(Exception):
    """A request that contradicts itself: reported as argparse reports a bad
    argument, in one line that says where the usage is, exit status 2."""
