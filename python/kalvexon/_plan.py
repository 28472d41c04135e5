"""The plan of a run: the arguments turned into jobs, pairs of an input path
and an output path, with what cannot be meant refused before any image is
touched (an output that is also an input, two inputs with one output, an
output directory that is a file), and what is already done set aside.
"""

from __future__ import annotations

import glob
import os
import stat
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field, replace

from kalvexon._batch_jobs import MANIFEST_NAME, Job, PlanError, Record, Settings, is_image_name, make_record
from kalvexon._mask_files import mask_digest
from kalvexon._out_dir import (
    Manifest,
    as_made,
    contours_name,
    is_marked,
    made_with,
    modified_time,
    option_words,
    output_name,
    read_manifest,
    up_to_date,
)


@dataclass
class Source:
    """One input file and the name its output gets under the output directory."""

    path: str
    relative: str
    inode: int | None = None


@dataclass
class Plan:
    """The jobs of a run, and what was decided without running them.

    Attributes
    ----------
    jobs : list of (str, str)
        Input and output paths to process, in input order.
    skipped : list of dict
        Records of the inputs whose output exists (not with ``overwrite``).
    failed : list of dict
        Records of arguments that name no input: no such file, no match of a
        pattern, a directory that cannot be listed.
    notes : list of str
        A line for each directory passed by as another run's outputs.
    settings : Settings or None
        The run's settings, with ``stale_before`` from the manifest.
    manifest : bool or None
        Whether the manifest is to be written (None: it names these settings
        already), and if so whether it says that older outputs are stale.
    todo : dict
        For each job's output path, the outputs it is to write, each with
        its time of modification at planning (None: missing).
    """

    jobs: list[Job] = field(default_factory=list)
    skipped: list[Record] = field(default_factory=list)
    failed: list[Record] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    settings: Settings | None = None
    manifest: bool | None = None
    todo: dict[str, list[tuple[str, int | None]]] = field(default_factory=dict)

    @property
    def total(self) -> int:
        return len(self.jobs) + len(self.skipped) + len(self.failed)


def _same_dir(entry: os.DirEntry[str], target: tuple[int, int] | None) -> bool:
    if target is None or entry.inode() != target[1]:
        return False
    try:
        st = entry.stat(follow_symlinks=False)
    except OSError:
        return False
    return (st.st_dev, st.st_ino) == target


def _walk(
    top: str, base: str, skip_dir: tuple[int, int] | None, failed: list[Record], note: Callable[[str], None]
) -> Iterator[Source]:
    """The image files under ``top``, depth first in name order.

    Every directory is entered whatever its name (a folder ``x.jpg`` too),
    but for the output directory ``skip_dir`` and a directory that holds the
    outputs of another run (:func:`is_marked`), which is given to ``note``.
    Entries named like images that are not regular files, and directories
    that cannot be listed, are reported in ``failed``. Links to directories
    are not followed; links to files are taken.
    """
    try:
        with os.scandir(top) as listing:
            entries = sorted(listing, key=lambda e: e.name)
    except OSError as err:
        failed.append(make_record(top, None, "failed", f"cannot list the directory ({err.strerror or err})"))
        return
    for entry in entries:
        try:
            is_dir = entry.is_dir(follow_symlinks=False)
            is_file = entry.is_file()
        except OSError:
            is_dir = is_file = False
        if is_dir:
            if _same_dir(entry, skip_dir):
                continue
            if is_marked(entry.path):
                note(entry.path)
                continue
            yield from _walk(entry.path, base, skip_dir, failed, note)
        elif is_image_name(entry.name):
            if is_file:
                yield Source(entry.path, os.path.relpath(entry.path, base), entry.inode())
            elif not entry.is_symlink() or os.path.exists(entry.path):
                failed.append(make_record(entry.path, None, "failed", "is not a regular file"))
            else:
                failed.append(make_record(entry.path, None, "failed", "is a link to nothing"))


def _passed_by(directory: str) -> str:
    return f"{directory} holds the outputs of an earlier run ({MANIFEST_NAME}): not read as input"


def _in_marked(path: str, base: str, marked: dict[str, bool]) -> str | None:
    """The directory between ``base`` and the file ``path`` (a pattern's
    match) that holds another run's outputs, if any."""
    stop = os.path.normpath(base)
    folder = os.path.dirname(os.path.normpath(path))
    found = None
    while folder and folder != stop and _inside(folder, stop):
        if folder not in marked:
            marked[folder] = is_marked(folder)
        if marked[folder]:
            found = folder
        folder = os.path.dirname(folder)
    return found


def _glob_base(pattern: str) -> str:
    """The leading directories of a pattern that hold no wildcard."""
    head: list[str] = []
    parts = pattern.split(os.sep)
    for part in parts[:-1]:
        if glob.has_magic(part):
            break
        head.append(part)
    if not head:
        return "."
    return os.sep.join(head) or os.sep


def _inside(path: str, directory: str) -> bool:
    return path == directory or path.startswith(directory.rstrip(os.sep) + os.sep)


def expand_inputs(
    arguments: Sequence[str], out_dir: str | None = None, notes: list[str] | None = None
) -> tuple[list[Source], list[Record]]:
    """The input files the arguments name, and the arguments that name none.

    Parameters
    ----------
    arguments : sequence of str
        Image files (taken whatever their extension), directories (walked for
        files with an image extension) and glob patterns (expanded with
        ``**`` spanning directories; a matched directory is walked, a matched
        file taken). A path that exists is never read as a pattern.
    out_dir : str, optional
        The output directory: walks and patterns take nothing from inside it,
        so that a rerun does not read its own outputs.
    notes : list of str, optional
        Gets a line for each directory passed by because it holds another
        run's outputs (found by a walk or a pattern; a directory named by an
        argument is read).

    Returns
    -------
    sources : list of Source
        Each input once, in argument order, each argument's files in name
        order. ``relative`` is the path under the directory argument, or
        under the pattern's leading directories, or the file's name.
    failed : list of dict
        Records of the arguments and entries that name no input.
    """
    skip_dir: tuple[int, int] | None = None
    out_real = None
    if out_dir is not None and os.path.isdir(out_dir):
        st = os.stat(out_dir)
        skip_dir = (st.st_dev, st.st_ino)
        out_real = os.path.realpath(out_dir)
    sources: list[Source] = []
    failed: list[Record] = []
    seen: set[str] = set()
    notes = [] if notes is None else notes
    marked: dict[str, bool] = {}
    noted: set[str] = set()

    def note(directory: str) -> None:
        if directory not in noted:
            noted.add(directory)
            notes.append(_passed_by(directory))

    def add(found: Iterable[Source]) -> None:
        for source in found:
            key = os.path.abspath(source.path)
            if key not in seen:
                seen.add(key)
                sources.append(source)

    def take(path: str, base: str | None) -> None:
        """A path named by an argument or a pattern."""
        try:
            st = os.stat(path)
        except FileNotFoundError:
            reason = "is a link to nothing" if os.path.islink(path) else "no such file"
            failed.append(make_record(path, None, "failed", reason))
            return
        except OSError as err:
            failed.append(make_record(path, None, "failed", f"cannot be opened ({err.strerror or err})"))
            return
        if stat.S_ISDIR(st.st_mode):
            if base is not None and is_marked(path):
                note(path.rstrip(os.sep))
                return
            add(_walk(path, path if base is None else base, skip_dir, failed, note))
        elif stat.S_ISREG(st.st_mode):
            relative = os.path.basename(path) if base is None else os.path.relpath(path, base)
            if relative.startswith(os.pardir):
                relative = os.path.basename(path)
            add([Source(path, relative, st.st_ino)])
        else:
            failed.append(make_record(path, None, "failed", "is not a regular file"))

    for argument in arguments:
        if os.path.lexists(argument) or not glob.has_magic(argument):
            take(argument, None)
            continue
        base = _glob_base(argument)
        matches = sorted(glob.glob(argument, recursive=True))
        if out_real is not None:
            matches = [m for m in matches if not _inside(os.path.realpath(m), out_real)]
        kept = []
        for match in matches:
            holder = _in_marked(match, base, marked)
            if holder is None:
                kept.append(match)
            else:
                note(holder)
        matches = kept
        if not matches:
            failed.append(make_record(argument, None, "failed", "no file matches this pattern"))
        for match in matches:
            take(match, base)
    return sources, failed


def check_output(path: str) -> None:
    """Raise ValueError with the writer's message when ``path`` names no image
    format or is malformed; creates nothing."""
    from kalvexon import _native

    _native.check_output(os.fsencode(path))


def _other_settings(out_dir: str, then: dict[str, object], now: dict[str, object]) -> str:
    keys = [key for key in now if then.get(key) != now[key]] or list(now)
    if "low" in keys or "high" in keys:
        keys = ["low", "high"] + [key for key in keys if key not in ("low", "high")]
    return (
        f"--out-dir {out_dir} holds edges made with {option_words(then, keys)}, not {option_words(now, keys)}: "
        "give --overwrite to make them again, or another --out-dir"
    )


def plan_out_dir(arguments: Sequence[str], out_dir: str, settings: Settings) -> Plan:
    """The jobs of ``kalvexon edges INPUT... --out-dir DIR``.

    An input is skipped when its output is up to date (:func:`up_to_date`),
    with ``settings.contours`` (a format) when both its edge map and its
    contours are; a job writes whichever is not. The manifest of ``out_dir``
    (:func:`read_manifest`) must name the settings of this run, unless
    ``settings.overwrite`` is given to make every output again.

    Raises
    ------
    PlanError
        For an ``out_dir`` that exists and is not a directory, outputs made
        with other settings (without ``overwrite``), a manifest that cannot
        be read, two inputs with one output (naming both), an output that is
        one of the inputs.
    ValueError
        The writer's message for an output name it cannot write.
    OSError
        As ``open`` raises it for a ``settings.mask`` that cannot be read.
    """
    if os.path.exists(out_dir) and not os.path.isdir(out_dir):
        raise PlanError(f"--out-dir {out_dir} exists and is not a directory")
    try:
        manifest = read_manifest(out_dir) if os.path.isdir(out_dir) else None
    except PlanError:
        if not settings.overwrite:
            raise
        manifest = Manifest({}, None)
    if settings.mask is not None and settings.mask_sha256 is None:
        settings = replace(settings, mask_sha256=mask_digest(settings.mask))
    wanted = made_with(settings)
    plan = Plan()
    if manifest is None:
        plan.manifest = False
    elif as_made(manifest.settings) != wanted:
        if not settings.overwrite:
            raise PlanError(_other_settings(out_dir, as_made(manifest.settings), wanted))
        plan.manifest = True
    else:
        settings = replace(settings, stale_before=manifest.modified)
    plan.settings = settings
    sources, plan.failed = expand_inputs(arguments, out_dir, plan.notes)
    by_output: dict[str, str] = {}
    # Inputs by inode, to find an existing output that is an input.
    inputs_by_inode: dict[int, list[str]] = {}
    for source in sources:
        if source.inode is not None:
            inputs_by_inode.setdefault(source.inode, []).append(source.path)
    for source in sources:
        dst = output_name(out_dir, source.relative)
        key = os.path.normcase(os.path.abspath(dst))
        other = by_output.setdefault(key, source.path)
        if other != source.path:
            raise PlanError(f"{other} and {source.path} would both be written to {dst}")
        made = modified_time(source.path)
        todo: list[tuple[str, int | None]] = []
        for output in [dst] + ([contours_name(dst, settings.contours)] if settings.contours else []):
            try:
                found: os.stat_result | None = os.stat(output)
            except OSError:
                found = None
            if found is not None:
                for path in inputs_by_inode.get(found.st_ino, ()):
                    if os.path.samefile(path, output):
                        raise PlanError(f"the output {output} is the input {path}")
            if settings.overwrite or not up_to_date(output, made, settings.stale_before, found):
                todo.append((output, None if found is None else found.st_mtime_ns))
        if not todo:
            plan.skipped.append(make_record(source.path, dst, "skipped", None))
        else:
            # Only outputs to be written are checked: a run with nothing left
            # to do never loads the native module.
            check_output(dst)
            plan.jobs.append((source.path, dst))
            plan.todo[dst] = todo
    return plan


def written(plan: Plan) -> int:
    """How many of the plan's jobs have written every output they were to
    write: what is on the disk, whichever process wrote it."""
    return sum(
        all(modified_time(output) not in (None, before) for output, before in plan.todo[dst]) for _, dst in plan.jobs
    )


def same_file(a: str, b: str) -> bool:
    """Whether two paths name one file: the same existing file, or the same
    path once links and ``..`` are resolved."""
    try:
        if os.path.samefile(a, b):
            return True
    except OSError:
        pass
    return os.path.realpath(a) == os.path.realpath(b)
