"""What an output directory holds besides the edges: where each input's
outputs go, the manifest of the settings they were made with, and the list
of the inputs that failed. The files are replaced whole (:mod:`kalvexon._replace`).
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterable, Sequence
from dataclasses import dataclass

from kalvexon._batch_jobs import FAILURES_NAME, MANIFEST_NAME, PlanError, Record, Settings
from kalvexon._error_text import error_message
from kalvexon._replace import replace_file


def modified_time(path: str) -> int | None:
    """When the file ``path`` was last modified (ns), or None if it cannot be
    looked at."""
    try:
        return os.stat(path).st_mtime_ns
    except OSError:
        return None


def up_to_date(
    output: str, input_modified: int | None, stale_before: int | None = None, found: os.stat_result | None = None
) -> bool:
    """Whether an existing ``output`` can be kept: it is not older than its
    input (modified at ``input_modified``, ns) nor than ``stale_before``.
    ``found`` is the output's stat when the caller has it.

    What cannot be looked at is judged by its presence alone: a link to
    nothing is kept (the writer would refuse it), an unreadable input leaves
    its output as it is.
    """
    if found is None:
        try:
            found = os.stat(output)
        except OSError:
            return os.path.lexists(output)
    return found.st_mtime_ns >= max(input_modified or 0, stale_before or 0)


def made_with(settings: Settings) -> dict[str, object]:
    """The settings that decide an edge map's pixels, as the manifest of an
    output directory holds them; a default is written as its value, so that
    ``--blur 1`` and no ``--blur`` agree."""
    from kalvexon._options import recorded

    times = settings.times if settings.times is not None or settings.sigma is not None else 1
    made: dict[str, object] = {"low": settings.low, "high": settings.high, "blur": times}
    made.update((o.name, getattr(settings, o.name)) for o in recorded())
    made["mask"] = settings.mask_sha256
    made["depth"] = 1 if settings.one_bit else 8
    return made


def as_made(settings: dict[str, object]) -> dict[str, object]:
    """A manifest's settings with those it does not name at their defaults:
    a manifest written before a setting was recorded (the colour mode, the
    mask) was made without it, and stays up to date for a run without it."""
    from kalvexon._options import recorded

    defaults: dict[str, object] = {o.name: o.option.default for o in recorded()}
    defaults["mask"] = None
    return {**defaults, **settings}


def option_words(values: dict[str, object], keys: Iterable[str]) -> str:
    """Settings of :func:`made_with` as the command line's options."""
    words: list[str] = []
    for key in keys:
        value = values.get(key)
        if key in ("low", "high"):
            low, high = values.get("low"), values.get("high")
            if low is None and high is None:
                words.append("automatic thresholds")
            else:
                words.append(f"--{key} {value:g}" if isinstance(value, (int, float)) else f"automatic --{key}")
        elif key in ("thin", "pad"):
            words.append(f"--{key}" if value else f"--no-{key}")
        elif key == "mask":
            words.append(
                f"a --mask of SHA-256 {value[:16]}..." if isinstance(value, str) else "the whole image (no --mask)"
            )
        elif key == "colour" and value is None:
            words.append("the grey read (no --colour)")
        elif value is not None:
            words.append(f"--{key} {value:g}" if isinstance(value, float) else f"--{key} {value}")
    return " ".join(dict.fromkeys(words))


@dataclass
class Manifest:
    """What an output directory's manifest says.

    Attributes
    ----------
    settings : dict
        :func:`made_with` of the run that made the outputs.
    modified : int or None
        When the manifest was written (ns, the file system's clock), when it
        says that older outputs were made with other settings.
    """

    settings: dict[str, object]
    modified: int | None


def read_manifest(out_dir: str) -> Manifest | None:
    """The manifest of ``out_dir``; None when it has none.

    Raises
    ------
    PlanError
        When it cannot be read or is not one.
    """
    import json

    path = os.path.join(out_dir, MANIFEST_NAME)
    try:
        with open(path, "rb") as f:
            stamp = os.fstat(f.fileno()).st_mtime_ns
            data = json.loads(f.read())
        settings = data["settings"]
        if not isinstance(settings, dict):
            raise TypeError("settings must be an object")
    except FileNotFoundError:
        return None
    except OSError as err:
        raise PlanError(f"{path} cannot be read ({error_message(err)})") from None
    except (ValueError, KeyError, TypeError) as err:
        raise PlanError(
            f"{path} is not a list of settings ({err}): "
            "give --overwrite to make the outputs again, or another --out-dir"
        ) from None
    return Manifest(settings, stamp if data.get("older_outputs_are_stale") else None)


def write_manifest(out_dir: str, settings: Settings, *, older_are_stale: bool) -> int:
    """Leave the settings of a run in ``out_dir`` (:func:`replace_file`);
    with ``older_are_stale``, outputs older than the manifest are known to be
    another run's. Returns the manifest's time of modification (ns)."""
    import json

    from kalvexon import __version__

    data = {"kalvexon": __version__, "settings": made_with(settings), "older_outputs_are_stale": older_are_stale}
    path = os.path.join(out_dir, MANIFEST_NAME)
    replace_file(path, (json.dumps(data, indent=1) + "\n").encode())
    return os.stat(path).st_mtime_ns


def is_marked(directory: str) -> bool:
    """Whether ``directory`` holds the outputs of a run (its manifest)."""
    return os.path.isfile(os.path.join(directory, MANIFEST_NAME))


def output_name(out_dir: str, relative: str) -> str:
    """Where the edges of an input go: its relative path under ``out_dir``,
    with the extension ``.png``."""
    return os.path.join(out_dir, os.path.splitext(relative)[0] + ".png")


def contours_name(dst: str, form: str) -> str:
    """Where the contours of an input go: beside its edge map ``dst``, with
    the format's extension (``photo.png`` and ``photo.svg``)."""
    return os.path.splitext(dst)[0] + "." + form


def write_failures(out_dir: str, failures: Sequence[Record]) -> str | None:
    """Leave the list of failed inputs in ``out_dir`` as JSON lines (one
    record a line, by input path), or remove an old list when nothing failed.
    Returns the list's path when written.

    The list replaces the old one whole or not at all (:func:`replace_file`).
    """
    import json

    path = os.path.join(out_dir, FAILURES_NAME)
    if not failures:
        with contextlib.suppress(FileNotFoundError):
            os.remove(path)
        return None
    lines = [json.dumps(record, ensure_ascii=False) + "\n" for record in sorted(failures, key=lambda r: r["src"])]
    replace_file(path, "".join(lines).encode())
    return path
