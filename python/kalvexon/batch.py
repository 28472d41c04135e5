"""Many images in one run: the plan, the work on one file, and the threaded run.

The command line ``kalvexon edges INPUT... --out-dir DIR`` is built from the
pieces here, and so are the tasks of a Dask cluster (``kalvexon.cluster``):
workers import :func:`process_partition` from this module, so it never needs
the command line, a terminal or anything beyond the package's native module.

A plan turns the arguments into jobs, pairs of an input path and an output
path, and refuses what cannot be meant before any image is touched: an output
that is also an input, two inputs with one output, an output directory that
is a file. :func:`process_file` then never raises for a bad input; it returns
a record saying what became of it, and the outputs are written the way the
native writer writes every file (complete or not at all).
"""

from __future__ import annotations

import contextlib
import glob
import os
import stat
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field, replace
from typing import Literal, TypedDict

from kalvexon._contour_files import ContourFormat
from kalvexon._replace import replace_file

# The extensions of the files OpenCV's readers decode. A directory walk takes
# only these; a file named on the command line is tried whatever its name.
IMAGE_EXTENSIONS = frozenset(
    ".png .jpg .jpeg .jpe .bmp .dib .tif .tiff .pgm .pbm .ppm .pnm .pxm .webp .jp2 .sr .ras .hdr .pic .exr".split()
)

# Left in the output directory by a run in which some inputs failed.
FAILURES_NAME = "kalvexon-failures.jsonl"

# Left in every output directory: the settings its edges were made with. It
# also marks the directory as outputs, which a walk of the inputs passes by.
MANIFEST_NAME = "kalvexon-run.json"

# What became of an input.
type Status = Literal["done", "skipped", "failed"]


class Record(TypedDict):
    """What became of one input: what process_file returns, and what the
    list of failures holds, one a line."""

    src: str
    # The output; None for an argument that names no input.
    dst: str | None
    status: Status
    # Why it failed or was counted done, in words; None when nothing needs saying.
    reason: str | None
    seconds: float


# An input path and its output path.
type Job = tuple[str, str]


@dataclass(frozen=True)
class Settings:
    """What every file of a run is processed with.

    Attributes
    ----------
    low, high : float or None
        Hysteresis thresholds, ``0 <= low <= high``; both None to have them
        chosen from each image.
    times : int or None
        Passes of the blur; None with ``sigma``.
    overwrite : bool
        Replace an output that exists; when False such an input is skipped.
    sigma : float or None
        One Gaussian blur of this sigma instead of the passes.
    thin : bool
        Suppression along the gradient direction (the default, as
        :func:`kalvexon.edges`); False keeps the single steps' suppression.
    pad : bool
        Outputs of the input's size, the edges at their places in it (the
        default, as :func:`kalvexon.edges`); False writes the single steps'
        map, without the border the road trims.
    units : str
        What ``low`` and ``high`` measure, as for :func:`kalvexon.edges`.
    contours : str or None
        Also write each image's contours (:func:`kalvexon.contours`, with
        the same thresholds and blur) beside its edges, in this format:
        "svg", "json" or "geojson" (:func:`contours_name`). None writes the
        edges alone.
    one_bit : bool
        PNG edge maps at one bit a pixel (the default); False writes 8.
    """

    low: float | None
    high: float | None
    times: int | None
    overwrite: bool = False
    sigma: float | None = None
    thin: bool = True
    pad: bool = True
    units: Literal["relative", "absolute"] = "relative"
    contours: ContourFormat | None = None
    one_bit: bool = True
    stale_before: int | None = None
    """Outputs last modified before this time (ns, the file system's clock)
    were made with other settings and are made again; None keeps them."""


class PlanError(Exception):
    """A request that contradicts itself; refused before any work."""


def is_image_name(path: str) -> bool:
    """Whether the extension of ``path`` is one OpenCV reads (any case)."""
    return os.path.splitext(path)[1].lower() in IMAGE_EXTENSIONS


def make_record(src: str, dst: str | None, status: Status, reason: str | None, seconds: float = 0.0) -> Record:
    return {"src": src, "dst": dst, "status": status, "reason": reason, "seconds": seconds}


# --- what went wrong, in words ---------------------------------------------------


def _message(err: OSError) -> str:
    """An OSError's own message: strerror when it carries an errno."""
    return err.strerror if err.errno is not None and err.strerror else str(err)


def is_write_error(err: OSError, dst: str | bytes) -> bool:
    """Whether an OSError of ``edges_file`` comes from writing ``dst`` (not
    from reading the input)."""
    from kalvexon._errors import ImageReadError

    if isinstance(err, ImageReadError):
        return False
    if _message(err).startswith("imwrite"):
        return True
    return err.filename is not None and os.fsdecode(err.filename) == os.fsdecode(dst)


def write_error_text(err: Exception) -> str:
    """What a failed write says: the writer's message, naming the file,
    without the writer's own name ("imwrite: "), which tells a user of the
    command line nothing."""
    if not isinstance(err, OSError):
        return str(err).removeprefix("imwrite: ")
    text = _message(err).removeprefix("imwrite: ")
    if err.filename is not None:
        name = os.fsdecode(err.filename)
        if name not in text:
            text = f"{text}: {name}"
    return text


def read_error_text(err: OSError) -> str:
    """Why an input could not be read, in the words that follow its path on
    a line: the system's reason when the file cannot be opened, else the
    reader's (not an image, damaged data, beyond OpenCV's size limit)."""
    from kalvexon._errors import ImageReadError

    if isinstance(err, ImageReadError):
        return str(err.strerror)
    if isinstance(err, FileNotFoundError):
        return "no such file"
    if isinstance(err, IsADirectoryError):
        return "is a directory, not an image"
    if err.errno is not None:
        return f"cannot be opened ({err.strerror or err})"
    return f"cannot be read as an image ({err})"


# --- what an output directory holds ----------------------------------------------


def _modified(path: str) -> int | None:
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
    times = settings.times if settings.times is not None or settings.sigma is not None else 1
    return {
        "low": settings.low,
        "high": settings.high,
        "blur": times,
        "sigma": settings.sigma,
        "thin": settings.thin,
        "pad": settings.pad,
        "units": settings.units,
        "depth": 1 if settings.one_bit else 8,
    }


def _options(values: dict[str, object], keys: Iterable[str]) -> str:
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
        raise PlanError(f"{path} cannot be read ({_message(err)})") from None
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


# --- the work on one file --------------------------------------------------------


def process_file(src: str, dst: str, settings: Settings, *, threads: int | None = None) -> Record:
    """Find the edges of the image ``src`` and write them to ``dst``, and
    with ``settings.contours`` its contours beside it (:func:`contours_name`).

    Never raises for a bad input, a bad output or a failed write: the record
    says what happened. The output's directory is made when missing. An
    output is complete or absent: the writers never leave part of a file
    under the output's name. Without ``settings.overwrite`` an output that
    is up to date (:func:`up_to_date`) is kept, and the input is skipped
    when every output is.

    Parameters
    ----------
    src, dst : str
        Paths of the image to read and of the edge image to write.
    settings : Settings
        Thresholds, blur and suppression, whether the edges are padded, and
        whether an existing ``dst`` is replaced.
    threads : int or None, optional
        Most threads the road may use for this image, at least 1; None (the
        default) uses every core.

    Returns
    -------
    Record
        ``{"src", "dst", "status", "reason", "seconds"}``: status "done",
        "skipped" (``dst`` exists and ``settings.overwrite`` is False) or
        "failed" with the reason in words.
    """
    t0 = time.perf_counter()

    def finish(status: Status, reason: str | None = None) -> Record:
        return make_record(src, dst, status, reason, time.perf_counter() - t0)

    outline = contours_name(dst, settings.contours) if settings.contours else None
    made = _modified(src)
    edges_wanted = settings.overwrite or not up_to_date(dst, made, settings.stale_before)
    outline_wanted = outline is not None and (
        settings.overwrite or not up_to_date(outline, made, settings.stale_before)
    )
    if not edges_wanted and not outline_wanted:
        return finish("skipped")
    parent = os.path.dirname(dst)
    if parent:
        try:
            os.makedirs(parent, exist_ok=True)
        except OSError as err:
            return finish("failed", f"cannot make the directory {parent} ({err.strerror or err})")
    from kalvexon import _native

    if outline is not None:
        try:
            _edges_and_contours(src, dst if edges_wanted else None, outline, settings, threads)
        except OSError as err:
            if is_write_error(err, dst) or (outline_wanted and is_write_error(err, outline)):
                return finish("failed", write_error_text(err))
            return finish("failed", read_error_text(err))
        except ValueError as err:
            return finish("failed", write_error_text(err).removeprefix("edges_image: ").removeprefix("contours: "))
        except RuntimeError as err:
            return finish("failed", write_error_text(err))
        except MemoryError:
            return finish("failed", "not enough memory for this image")
        return finish("done")
    try:
        _native.edges_file(
            os.fsencode(src),
            os.fsencode(dst),
            settings.low,
            settings.high,
            settings.times,
            threads,
            sigma=settings.sigma,
            thin=settings.thin,
            pad=settings.pad,
            units=settings.units,
            one_bit=settings.one_bit,
        )
    except OSError as err:
        if is_write_error(err, dst):
            return finish("failed", write_error_text(err))
        return finish("failed", read_error_text(err))
    except ValueError as err:
        # The settings were checked by the caller: the image is too small, or
        # the output's name has no format.
        return finish("failed", write_error_text(err).removeprefix("edges_file: "))
    except RuntimeError as err:
        return finish("failed", write_error_text(err))
    except MemoryError:
        return finish("failed", "not enough memory for this image")
    return finish("done")


def _edges_and_contours(src: str, dst: str | None, outline: str, settings: Settings, threads: int | None) -> None:
    """The edges of ``src`` to ``dst`` (None: leave the edge map as it is)
    and its contours to ``outline``, from one read of the image."""
    from kalvexon import _native
    from kalvexon._contour_files import write_contours

    pixels = _native.read_image(os.fsencode(src))
    if dst is not None:
        _, _, low, high = _native.edges_image(
            pixels, os.fsencode(dst), settings.low, settings.high, settings.times, threads,
            sigma=settings.sigma, thin=settings.thin, pad=settings.pad, units=settings.units,
            one_bit=settings.one_bit,
        )  # fmt: skip
    elif settings.low is None or settings.high is None:
        low, high = _native.thresholds(pixels, settings.times, threads, sigma=settings.sigma, units=settings.units)
    else:
        low, high = settings.low, settings.high
    found = _native.contours(
        pixels, settings.low, settings.high, settings.times, threads, sigma=settings.sigma, units=settings.units,
        refine=True,
    )  # fmt: skip
    rows, cols = memoryview(pixels).shape or (0, 0)
    write_contours(found, outline, cols, rows, thresholds=(low, high), units=settings.units)


def process_partition(jobs: Iterable[Job], settings: Settings) -> list[Record]:
    """:func:`process_file` over a partition of jobs, one thread per image.

    The task of a Dask worker: the worker runs as many of these at once as it
    has threads, so each image keeps to one.
    """
    return [process_file(src, dst, settings, threads=1) for src, dst in jobs]


# --- the plan --------------------------------------------------------------------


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


def output_name(out_dir: str, relative: str) -> str:
    """Where the edges of an input go: its relative path under ``out_dir``,
    with the extension ``.png``."""
    return os.path.join(out_dir, os.path.splitext(relative)[0] + ".png")


def contours_name(dst: str, form: str) -> str:
    """Where the contours of an input go: beside its edge map ``dst``, with
    the format's extension (``photo.png`` and ``photo.svg``)."""
    return os.path.splitext(dst)[0] + "." + form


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
        f"--out-dir {out_dir} holds edges made with {_options(then, keys)}, not {_options(now, keys)}: "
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
    """
    if os.path.exists(out_dir) and not os.path.isdir(out_dir):
        raise PlanError(f"--out-dir {out_dir} exists and is not a directory")
    try:
        manifest = read_manifest(out_dir) if os.path.isdir(out_dir) else None
    except PlanError:
        if not settings.overwrite:
            raise
        manifest = Manifest({}, None)
    wanted = made_with(settings)
    plan = Plan()
    if manifest is None:
        plan.manifest = False
    elif manifest.settings != wanted:
        if not settings.overwrite:
            raise PlanError(_other_settings(out_dir, manifest.settings, wanted))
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
        made = _modified(source.path)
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
        all(_modified(output) not in (None, before) for output, before in plan.todo[dst]) for _, dst in plan.jobs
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


# --- running the jobs -------------------------------------------------------------


@dataclass
class Tally:
    """The records of a run as they arrive: counts, and the failures.

    A job goes to a worker only when its output was not up to date at
    planning, so
    a "skipped" record from a worker means an earlier attempt of this run
    wrote it (a Dask worker that was lost after its task finished): that
    input is counted as done.
    """

    done: int = 0
    skipped: int = 0
    failed: list[Record] = field(default_factory=list)

    def add(self, record: Record, *, planned: bool = True) -> Record:
        if record["status"] == "skipped" and planned:
            record = {**record, "status": "done", "reason": "written by an earlier attempt"}
        if record["status"] == "done":
            self.done += 1
        elif record["status"] == "skipped":
            self.skipped += 1
        else:
            self.failed.append(record)
        return record

    @property
    def count(self) -> int:
        return self.done + self.skipped + len(self.failed)


def default_workers() -> int:
    """Every core this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def run_threaded(jobs: Sequence[Job], settings: Settings, workers: int, on_record: Callable[[Record], object]) -> None:
    """Process the jobs on ``workers`` threads of this process.

    Each image keeps to one thread of the road when there are several
    workers (so that ``workers`` images fill as many cores), and uses every
    core with one. At most two jobs per worker are queued at any time, so a
    huge run holds no more futures than that. ``on_record`` is called in the
    calling thread for each record as it arrives.

    On KeyboardInterrupt (or any exception from ``on_record``) no further job
    starts; the images being worked on are finished, so that no output is
    left half made, and the exception propagates.
    """
    if not jobs:
        return
    import concurrent.futures  # a run with nothing to do goes without

    threads = 1 if workers > 1 else None
    todo = iter(jobs)
    with concurrent.futures.ThreadPoolExecutor(workers, thread_name_prefix="kalvexon") as pool:
        pending: set[concurrent.futures.Future[Record]] = set()

        def fill() -> None:
            while len(pending) < 2 * workers:
                job = next(todo, None)
                if job is None:
                    return
                pending.add(pool.submit(process_file, job[0], job[1], settings, threads=threads))

        try:
            fill()
            while pending:
                finished, still = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
                pending.clear()
                pending.update(still)
                fill()
                for future in finished:
                    on_record(future.result())
        except BaseException:
            for future in pending:
                future.cancel()
            raise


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
